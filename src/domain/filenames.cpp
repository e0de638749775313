/*
 * Turns a source name into one a FAT device takes and keeps it apart from the names already used
 * there. device_safe_name replaces and trims characters first and measures afterwards; unique_name
 * adds a number when UsedNames already holds the name. Both cut through fitting_prefix, against
 * limits that leave room for the write suffix. Cutting works on UTF-32 text, so a surrogate pair
 * is never split. is_unique_variant replays unique_name instead of repeating its numbering rules.
 */
#include "domain/filenames.h"

#include "util/hash.h"
#include "util/text.h"

#include <QRegularExpression>
#include <string>

namespace corvalen::domain {
namespace {

// Counted in code points after the full stop; a longer ending is treated as part of the name and
// may be cut.
constexpr int EXT_MAX = 8;
// The suffix takes 9 bytes and 9 units, so both budgets come to 255 - 9 = 246.
const int NAME_BYTES_BUDGET = MAX_NAME_BYTES - static_cast<int>(WRITE_SUFFIX_ROOM.toUtf8().size());
const int NAME_UNITS_BUDGET = MAX_NAME_UNITS - static_cast<int>(WRITE_SUFFIX_ROOM.size());

bool is_forbidden(char32_t c) {
  switch (c) {
    case U'<':
    case U'>':
    case U':':
    case U'"':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*': return true;
    default: return c < 32;
  }
}

int utf8_len(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }
int utf16_len(char32_t c) { return c < 0x10000 ? 1 : 2; }

// One text measured in the three ways that limits are set: "中" is 1 point, 3 bytes and 1 unit,
// while a character beyond U+FFFF is 1 point, 4 bytes and 2 units.
struct Size {
  int points = 0, bytes = 0, units = 0;
  void add(char32_t c) {
    ++points;
    bytes += utf8_len(c);
    units += utf16_len(c);
  }
  void add(std::u32string_view s) {
    for (char32_t c : s) add(c);
  }
  Size plus(const Size& o) const { return {points + o.points, bytes + o.bytes, units + o.units}; }
};

Size size_of(std::u32string_view s) {
  Size z;
  z.add(s);
  return z;
}

bool fits(const Size& s, int max_points) {
  // A negative max_points turns the code point limit off; the byte and unit budgets hold
  // regardless.
  return (max_points < 0 || s.points <= max_points) && s.bytes <= NAME_BYTES_BUDGET && s.units <= NAME_UNITS_BUDGET;
}

// The longest prefix of `s` that, followed by text of size `tail`, stays within the limits.
size_t fitting_prefix(std::u32string_view s, const Size& tail, int max_points) {
  // Counting starts at the tail's size, which reserves its room. A tail that already fills the
  // budget gives 0.
  Size z = tail;
  size_t k = 0;
  while (k < s.size()) {
    Size next = z;
    next.add(s[k]);
    if (!fits(next, max_points)) break;
    z = next;
    ++k;
  }
  return k;
}

std::u32string strip_blanks_and_dots(std::u32string_view s, bool left) {
  size_t b = 0, e = s.size();
  if (left)
    while (b < e && (s[b] == U' ' || s[b] == U'.')) ++b;
  while (e > b && (s[e - 1] == U' ' || s[e - 1] == U'.')) --e;
  return std::u32string(s.substr(b, e - b));
}

QString fallback_name(const QString& source, bool* used_fallback) {
  if (used_fallback) *used_fallback = true;
  // Hashes the name as it was given, before trimming, so names of one blank and of two blanks get
  // different results. Empty names all share one.
  return hash_fallback(source.isEmpty() ? QStringLiteral("empty") : source) + QStringLiteral(".bin");
}

}  // namespace

QString hash_fallback(const QString& name) {
  std::string bytes;
  bytes.reserve(static_cast<size_t>(name.size()) * 3);
  // Encoded by hand because QString::toUtf8 replaces an unpaired surrogate, which would give names
  // differing only there the same hash.
  auto put = [&](char32_t c) {
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if (c < 0x800) {
      bytes += static_cast<char>(0xC0 | (c >> 6));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      bytes += static_cast<char>(0xE0 | (c >> 12));
      bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      bytes += static_cast<char>(0xF0 | (c >> 18));
      bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  // to_u32 keeps an unpaired surrogate as its own code point, which put() writes in three bytes.
  for (char32_t c : text::to_u32(name)) put(c);
  return QString::fromStdString(hash::sha256_hex(bytes).substr(0, 10));
}

QString device_safe_name(const QString& name, bool* used_fallback) {
  if (used_fallback) *used_fallback = false;
  const QString trimmed = text::strip(name);
  if (trimmed.isEmpty()) return fallback_name(name, used_fallback);

  std::u32string u = text::to_u32(trimmed);
  // Different names can meet here, "a?b" and "a*b" both becoming "a-b"; telling them apart is left
  // to unique_name.
  for (char32_t& c : u)
    if (is_forbidden(c)) c = U'-';
  // Trimming also takes leading full stops, so ".mp3" becomes "mp3". Afterwards a full stop that
  // is left has text on both sides.
  u = strip_blanks_and_dots(u, true);
  if (u.empty()) return fallback_name(name, used_fallback);

  if (fits(size_of(u), MAX_NAME_LEN)) return text::from_u32(u);

  std::u32string cut;
  const size_t dot = u.rfind(U'.');
  const size_t ext_len = dot == std::u32string::npos ? 0 : u.size() - dot - 1;
  if (dot != std::u32string::npos && ext_len >= 1 && ext_len <= EXT_MAX) {
    const std::u32string_view stem = std::u32string_view(u).substr(0, dot);
    const std::u32string_view dot_ext = std::u32string_view(u).substr(dot);
    // The extension's size is reserved first. For 100 times "中" plus ".mp3", 304 bytes, the stem
    // gets 246 - 4 = 242 bytes, so 80 characters stay and the result has 244 bytes.
    cut = std::u32string(stem.substr(0, fitting_prefix(stem, size_of(dot_ext), MAX_NAME_LEN)));
    cut += dot_ext;
  } else {
    cut = u.substr(0, fitting_prefix(u, {}, MAX_NAME_LEN));
  }
  // Windows drops a trailing full stop or blank, so a cut name must not end in one.
  return text::from_u32(strip_blanks_and_dots(cut, false));
}

UsedNames::UsedNames(std::initializer_list<QString> names) {
  for (const QString& n : names) insert(n);
}

UsedNames::UsedNames(const QStringList& names) {
  for (const QString& n : names) insert(n);
}

bool UsedNames::contains(const QString& name) const {
  // The folded set alone would decide; the exact set answers repeats without folding the name.
  return exact_.contains(name) || folded_.contains(text::casefold(name));
}

void UsedNames::insert(const QString& name) {
  // Only exact repeats are dropped: after inserting "A.mp3" and "a.mp3", names() holds both
  // although they share one folded entry.
  if (exact_.contains(name)) return;
  exact_.insert(name);
  folded_.insert(text::casefold(name));
  names_.append(name);
}

QString unique_name(const QString& name, UsedNames& used) {
  if (!used.contains(name)) {
    used.insert(name);
    return name;
  }
  const std::u32string u = text::to_u32(name);
  // The number goes before the last full stop, so "a.tar.gz" becomes "a.tar-2.gz".
  const size_t dot = u.rfind(U'.');
  const std::u32string_view stem =
      dot == std::u32string::npos ? std::u32string_view(u) : std::u32string_view(u).substr(0, dot);
  const std::u32string_view dot_ext =
      dot == std::u32string::npos ? std::u32string_view() : std::u32string_view(u).substr(dot);
  for (unsigned long long n = 2;; ++n) {
    std::u32string tail = U"-" + text::to_u32(QString::number(n));
    tail += dot_ext;
    std::u32string candidate(stem);
    candidate += tail;
    const Size whole = size_of(candidate);
    // The code point limit is not applied here: a 200-letter ASCII name may grow to 202.
    if (!fits(whole, -1) && fits(size_of(u), -1)) {
      // Only a name that fit before is shortened: the number must not push it past the limit.
      const size_t keep = fitting_prefix(stem, size_of(tail), -1);
      if (keep > 0) {
        candidate = std::u32string(stem.substr(0, keep)) + tail;
      } else {
        // The extension leaves no room for any of the stem, so the whole name is cut as one text
        // and the number goes at its end.
        std::u32string number = U"-" + text::to_u32(QString::number(n));
        candidate = u.substr(0, fitting_prefix(u, size_of(number), -1)) + number;
      }
    }
    const QString c = text::from_u32(candidate);
    if (!used.contains(c)) {
      // Recording the result makes the next call for the same name move on to a later number,
      // which is_unique_variant relies on.
      used.insert(c);
      return c;
    }
  }
}

bool is_unique_variant(const QString& candidate, const QString& name) {
  if (candidate == name) return true;
  // The number is the last run of digits after a "-"; unique_name itself then says which name
  // it gives for that number, shortened stem and all.
  static const QRegularExpression numbered(QStringLiteral("-([2-9]|[1-9][0-9]{1,3})(?:\\.[^.]*)?$"));
  const QRegularExpressionMatch m = numbered.match(candidate);
  if (!m.hasMatch()) return false;
  const int n = m.captured(1).toInt();
  // With only `name` taken, each call yields the next number. For "a-3.mp3" and "a.mp3", n is 3:
  // the calls give "a-2.mp3", then "a-3.mp3", which matches. The comparison respects case.
  UsedNames used{name};
  QString given;
  for (int k = 2; k <= n; ++k) given = unique_name(name, used);
  return given == candidate;
}

}  // namespace corvalen::domain
