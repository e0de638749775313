#pragma once
// Names of the files a sync writes into a device's flat music folder: the source file's name,
// changed only where FAT refuses it, cut to a length the device accepts, and made unique.
#include <QSet>
#include <QString>
#include <QStringList>
#include <initializer_list>

namespace corvalen::domain {

// Longest name device_safe_name returns, in code points.
inline constexpr int MAX_NAME_LEN = 200;
// File systems limit a name to 255 UTF-8 bytes (Linux) and 255 UTF-16 units (FAT, exFAT). A device
// name keeps room for the longest suffix the sync adds while it writes one (".off.part").
inline constexpr int MAX_NAME_BYTES = 255;
inline constexpr int MAX_NAME_UNITS = 255;
inline const QString WRITE_SUFFIX_ROOM = QStringLiteral(".off.part");

// First 10 lower-case hex digits of the SHA-256 of the name's UTF-8 bytes (an unpaired
// surrogate is encoded in its three-byte form).
QString hash_fallback(const QString& name);

// A name that FAT accepts: trimmed, forbidden and control characters replaced by "-", blanks and
// full stops removed at both ends, cut to MAX_NAME_LEN code points and to the byte and unit
// limits with a short extension kept. A name with nothing left becomes hash_fallback + ".bin";
// `used_fallback` (when given) tells whether that happened. A null name counts as empty.
QString device_safe_name(const QString& name, bool* used_fallback = nullptr);

// The names taken in one device folder. FAT and exFAT ignore letter case, so membership is
// decided under full case folding; the names themselves keep their case.
class UsedNames {
 public:
  UsedNames() = default;
  UsedNames(std::initializer_list<QString> names);
  explicit UsedNames(const QStringList& names);

  bool contains(const QString& name) const;
  void insert(const QString& name);
  // The names as inserted, in order of insertion (a name already present is not repeated).
  const QStringList& names() const { return names_; }
  qsizetype size() const { return names_.size(); }

 private:
  QStringList names_;
  QSet<QString> exact_;
  QSet<QString> folded_;
};

// `name` when it is free in `used`, else the first free "<stem>-<n>.<ext>" (n = 2, 3, ...;
// "<name>-<n>" without a full stop). The result is added to `used`. A candidate beyond the byte
// or unit limit gets its stem shortened to make room for the number.
QString unique_name(const QString& name, UsedNames& used);
// True when `candidate` is `name` or a name that unique_name can give for it
// ("<stem>-<n>.<ext>" with n >= 2, its stem possibly shortened to make room for the number).
bool is_unique_variant(const QString& candidate, const QString& name);

}  // namespace corvalen::domain
