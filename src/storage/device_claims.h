#pragma once
// What the playlist backups in a device's data folder say about the files of its music folder,
// read once and compared as the medium compares names (letter case folded on FAT and exFAT). Any
// entry of any backup protects the file it names, whatever its status; only an entry of the
// playlist's own backup whose file the manifest records as written from that entry's track (the
// same digest, and the same source and library file where both say) lets the playlist remove
// it; a backup that cannot be read protects everything. A backup states the library that wrote
// it: one of another library is never the playlist's own, whatever its id, and is never written
// over (the playlist's backup then takes an id of its own beside it).
#include "domain/models.h"
#include "storage/manifest.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace corvalen::storage {

// One entry of a backup, of its tracks or of the files of its removed rows; absent members are
// empty texts.
struct BackupEntry {
  QString device_name{};  // trimmed
  QString sha256{};
  QString source_path{};
  QString origin{};
};

// Whether the entry records writing the file the manifest records as `file`: the same digest (an
// entry without one records nothing), and the same source and library file where both say.
bool entry_wrote(const BackupEntry& entry, const domain::DeviceFile& file);

struct ClaimsQuery {
  // The playlist whose own backup is looked for (decimal text); absent: every backup is another's.
  std::optional<QString> playlist_id{};
  // The library the reader is; absent: a backup's library is not looked at (every backup with the
  // playlist's id is its own).
  std::optional<QString> library{};
  // Names compare with letter case folded (the medium ignores it).
  bool folds_case = false;
  // Asked as the backups are read and their entries taken in; what it throws (CancelledError)
  // goes on, the one failure the read lets through.
  std::function<void()> check_cancelled{};
};

class DeviceClaims {
 public:
  DeviceClaims() = default;
  // Reads the backups of the data folder; never throws but for a cancellation: what cannot be read
  // is unreadable().
  static DeviceClaims read(const std::filesystem::path& data_root, const ClaimsQuery& query);

  // A name as the medium compares it: trimmed, backslashes as "/", folded where case is ignored.
  QString key(const QString& name) const;
  bool folds_case() const { return folds_case_; }

  // The file names of the backups that could not be read (cut short, no JSON, a wrong shape), or
  // of the folder itself when it cannot be listed: while there is one, no file is anybody's to
  // delete.
  const QStringList& unreadable() const { return unreadable_; }
  bool blocked() const { return !unreadable_.isEmpty(); }
  // The reason a deletion is refused while blocked():
  // "歌单备份损坏（<up to three file names>），无法确认共享关系：本次不删除任何文件".
  QString blocked_text() const;

  // Whether a backup other than the playlist's own names the file, or lists the source it was
  // made from (`file`, when given: a backup that named another file of that source twice left
  // this one out).
  bool protects(const QString& name, const domain::DeviceFile* file = nullptr) const;
  // Whether the playlist's own backup names the file, and whether one of its entries records
  // writing it (entry_wrote).
  bool own_names(const QString& name) const { return own_.contains(key(name)); }
  bool own_wrote(const QString& name, const domain::DeviceFile& file) const;
  // The entries of the other backups that name the file.
  std::vector<BackupEntry> others_at(const QString& name) const { return others_.value(key(name)); }

  // The id the playlist's backup is written under: the playlist's own, or, while a backup of
  // another library holds that id (or the playlist was written beside one before), the id
  // followed by "-" and the first eight characters of the library's.
  const QString& own_id() const { return own_id_; }
  // The playlist names of the backups of another library that hold the playlist's id: they stay
  // as they are.
  const QStringList& foreign_names() const { return foreign_names_; }

 private:
  bool folds_case_ = false;
  QStringList unreadable_{};
  QHash<QString, std::vector<BackupEntry>> own_{};
  QHash<QString, std::vector<BackupEntry>> others_{};
  QSet<QString> other_sources_{};
  QString own_id_{};
  QStringList foreign_names_{};
};

// "（a.json、b.json、c.json）": up to three file names of damaged backups, as the texts that refuse
// a deletion for them show them.
QString damaged_backups_text(const QStringList& files);

}  // namespace corvalen::storage
