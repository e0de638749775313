/*
 * Turns playlist data, JSON records and device directories into the texts and lists that widgets
 * show. The record functions are layered: backup_field_text reads one member, backup_track_entries
 * and backup_track_status pick out tracks and their states, and summarize_backup, backup_line and
 * backup_tooltip combine the results. The folder scan reads a directory whole, sorts it by
 * lower-cased name, then filters by extension up to a limit. No result is kept between calls, so a
 * new scan sees the disk as it is then.
 */
#include "ui/playlists/playlist_panel.h"

#include "base/logging_setup.h"
#include "domain/audio_formats.h"
#include "domain/device_data.h"
#include "providers/platform/registry.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/text.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>
#include <algorithm>
#include <tuple>

namespace corvalen::ui {

namespace stdfs = std::filesystem;

namespace {

Logger& log() { return get_log("ui"); }

}  // namespace

QString playlist_badge(const QString& source_type) {
  // An empty source becomes "local" before trimming, while one of blanks only is trimmed to an
  // empty key and caught by the next test. The key serves only for comparison: an unknown source
  // is shown in its original spelling.
  const QString key = text::lower(text::strip(source_type.isEmpty() ? QStringLiteral("local") : source_type));
  if (key.isEmpty() || key == QLatin1String("local")) return QStringLiteral("本地");
  if (key == QLatin1String("device")) return QStringLiteral("设备");
  if (const auto* spec = providers::platform::find_platform(key)) return spec->short_;
  return QStringLiteral("其他来源（") + source_type + QStringLiteral("）");
}

QString computer_playlist_text(const QString& name, qint64 track_count, const QString& source_type) {
  return name + QStringLiteral(" (") + QString::number(track_count) + QStringLiteral(") · ") +
         playlist_badge(source_type);
}

QString backup_field_text(const Json& obj, const char* key) {
  // The type test comes first, so a record that is a list, a number or null reads as having no
  // members.
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it == obj.end() ? QString() : json_text_form(*it);
}

QString BackupSummary::state_text() const {
  // The literal 0 agrees with the count: a single "done" entry would have cleared legacy in
  // summarize_backup.
  if (legacy) return LEGACY_STATUS_HINT + QStringLiteral("（已传输 0/%1）").arg(total);
  return QStringLiteral("已传输 %1/%2").arg(done).arg(total);
}

// The pointers refer into the caller's record, which must outlive the vector and stay unmodified
// while they are used. Entries that are not objects are dropped here, so they are missing from the
// totals and the hover text too.
std::vector<const Json*> backup_track_entries(const Json& backup) {
  std::vector<const Json*> entries;
  if (!backup.is_object()) return entries;
  const auto it = backup.find("tracks");
  if (it == backup.end() || !it->is_array()) return entries;
  for (const Json& entry : *it)
    if (entry.is_object()) entries.push_back(&entry);
  return entries;
}

QString backup_track_status(const Json& entry) { return text::lower(text::strip(backup_field_text(entry, "status"))); }

// States "done", "planned" and "failed" give total 3, done 1 and legacy false. Two entries without
// a state give total 2, done 0 and legacy true. The total > 0 test keeps a record without tracks
// from counting as legacy; it reads 0/0 instead.
BackupSummary summarize_backup(const Json& backup) {
  BackupSummary s;
  bool known = false;
  for (const Json* entry : backup_track_entries(backup)) {
    ++s.total;
    const QString status = backup_track_status(*entry);
    if (status == QLatin1String("done")) ++s.done;
    if (status == QLatin1String("done") || status == QLatin1String("planned")) known = true;
  }
  s.legacy = s.total > 0 && !known;
  return s;
}

std::optional<QDateTime> parse_backup_time(const QString& raw) {
  QString text = text::strip(raw);
  if (text.isEmpty()) return std::nullopt;
  // The pattern knows only numeric offsets, so "10:00Z" has to become "10:00+00:00" before
  // matching.
  text.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
  // Groups 1 to 3 are the date, 4 and 5 hour and minute, 6 the seconds, 7 the fraction and 8 the
  // offset. The offset sits inside the optional time part, so a date followed directly by an
  // offset does not match. Renumbering a group breaks the reads below.
  static const QRegularExpression form(
      QStringLiteral("^([0-9]{4})-([0-9]{2})-([0-9]{2})"
                     "(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\\.([0-9]+))?)?([+-][0-9]{2}:[0-9]{2})?)?$"));
  const QRegularExpressionMatch m = form.match(text);
  if (!m.hasMatch()) return std::nullopt;
  auto number = [&](int group) { return m.captured(group).toInt(); };
  const QDate date(number(1), number(2), number(3));
  if (!date.isValid()) return std::nullopt;
  QTime time(0, 0);
  // Padding with two zeros before cutting to three digits makes ".5" 500 ms rather than 5, and
  // ".123456" 123 ms.
  if (m.hasCaptured(4)) {
    // A fraction is kept to the millisecond (the backups list sorts by it).
    const int ms = m.hasCaptured(7) ? (m.captured(7) + QStringLiteral("00")).left(3).toInt() : 0;
    time = QTime(number(4), number(5), m.hasCaptured(6) ? number(6) : 0, ms);
    if (!time.isValid()) return std::nullopt;
  }
  if (!m.hasCaptured(8)) return QDateTime(date, time, Qt::LocalTime);
  const QString offset = m.captured(8);
  const int hours = offset.mid(1, 2).toInt();
  const int minutes = offset.mid(4, 2).toInt();
  // The pattern checks digits, not ranges, so "+24:00" and "+05:60" get this far and are refused
  // here.
  if (hours > 23 || minutes > 59) return std::nullopt;
  // The sign applies to the whole sum: "-05:30" gives -(18000 + 1800) = -19800 seconds.
  const int seconds = (offset.startsWith(QLatin1Char('-')) ? -1 : 1) * (hours * 3600 + minutes * 60);
  return QDateTime(date, time, QTimeZone(seconds));
}

QString format_backup_time(const Json& raw) {
  const QString text = text::strip(json_text_form(raw));
  if (text.isEmpty()) return QStringLiteral("时间未知");
  if (const std::optional<QDateTime> when = parse_backup_time(text)) {
    // A time with an offset is shown in local time; one without stays as written. A result
    // outside four-digit years cannot be shown and falls back to the text.
    const QDateTime local = when->timeSpec() == Qt::LocalTime ? *when : when->toLocalTime();
    if (local.isValid() && local.date().year() >= 1 && local.date().year() <= 9999)
      return local.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
  }
  // Reached when the text does not parse or its local time cannot be shown. "2024-13-01T10:20:30"
  // has no valid month, so it is cut to 16 characters and shown as "2024-13-01 10:20".
  QString cut = text::left_code_points(text, 16);
  cut.replace(QLatin1Char('T'), QLatin1Char(' '));
  return cut;
}

QString backup_name(const Json& backup) {
  const QString name = backup_field_text(backup, "name");
  if (!name.isEmpty()) return name;
  // backup_field_text returns an empty text for a missing member and for an empty one alike, so
  // presence is tested separately: "?" stands only for a missing id.
  const bool has_id = backup.is_object() && backup.contains("id");
  return QStringLiteral("歌单 ") + (has_id ? backup_field_text(backup, "id") : QStringLiteral("?"));
}

Json backup_updated_at(const Json& backup) {
  return backup.is_object() && backup.contains("updated_at") ? backup["updated_at"] : Json();
}

QString backup_cover_name(const Json& backup) {
  const QString cover = backup_field_text(backup, "cover");
  // lastIndexOf gives -1 when a separator is absent, so a plain name starts at -1 + 1 = 0 and is
  // kept whole. "a/b\c.png" gives "c.png".
  return cover.mid(std::max(cover.lastIndexOf(QLatin1Char('/')), cover.lastIndexOf(QLatin1Char('\\'))) + 1);
}

QString backup_line(const Json& backup) {
  const BackupSummary s = summarize_backup(backup);
  return backup_name(backup) + QStringLiteral(" · %1 首 · ").arg(s.total) + s.state_text() +
         QStringLiteral(" · 备份 ") + format_backup_time(backup_updated_at(backup));
}

QString backup_tooltip(const Json& backup) {
  QString name = backup_field_text(backup, "name");
  if (name.isEmpty()) name = QStringLiteral("设备歌单");
  QStringList lines{name};
  // The budget counts code points of the name and the track lines; line breaks and the closing
  // "more" line are not counted, so the joined text can run slightly past the limit.
  qsizetype used = text::code_points(name);
  const std::vector<const Json*> entries = backup_track_entries(backup);
  int shown = 0;
  for (const Json* entry : entries) {
    const QString label =
        backup_track_status(*entry) == QLatin1String("done") ? QStringLiteral("已传输") : QStringLiteral("计划");
    QString title = backup_field_text(*entry, "title");
    if (title.isEmpty()) title = backup_field_text(*entry, "device_name");
    if (title.isEmpty()) title = QStringLiteral("?");
    const QString artist = backup_field_text(*entry, "artist");
    QString line = QStringLiteral("· ") + title;
    if (!artist.isEmpty()) line += QStringLiteral(" — ") + artist;
    line += QStringLiteral(" [") + label + QLatin1Char(']');
    qsizetype length = text::code_points(line);
    // An overlong line is cut to 1199 code points plus the ellipsis, exactly the 1200 allowed for
    // one line.
    if (length > TOOLTIP_MAX_CHARS) {
      line = text::left_code_points(line, TOOLTIP_MAX_CHARS - 1) + QStringLiteral("…");
      length = TOOLTIP_MAX_CHARS;
    }
    // The shown > 0 condition lets the first track appear even when a long name has used up the
    // budget. With 20 short entries, 12 are listed and the last line reports 20 - 12 = 8 more;
    // with exactly 12 the loop ends without that line.
    if (shown >= TOOLTIP_MAX_TRACKS || (shown > 0 && used + length > TOOLTIP_MAX_CHARS)) {
      lines << QStringLiteral("…还有 %1 首").arg(static_cast<qsizetype>(entries.size()) - shown);
      break;
    }
    lines << line;
    used += length;
    ++shown;
  }
  return lines.join(QLatin1Char('\n'));
}

// ---- device folder overview ----

QString DeviceFolder::label() const {
  return name + QStringLiteral("  ·  ") + QString::number(audio_count) + (capped ? QStringLiteral("+") : QString()) +
         QStringLiteral(" 个音频文件");
}

namespace {

// The extension from the last dot, only when that dot is neither the name's first nor its last
// character (".mp3" alone and "a." have none), lower-cased.
QString suffix_of(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0 || dot == name.size() - 1) return {};
  return text::lower(name.mid(dot));
}

// The key is computed once per entry, which spares the sort from lower-casing names at every
// comparison.
struct Entry {
  QString key;  // the lower-cased name
  QString name;
  stdfs::directory_entry entry;
};

// Every entry of a folder, sorted by lower-cased name (code points, stable); throws on a failure
// to read the folder.
std::vector<Entry> sorted_entries(const stdfs::path& folder) {
  // A directory iterator promises no order, hence the sort. Names that differ only in case have
  // equal keys and keep the order in which they were read.
  std::vector<Entry> out;
  for (const stdfs::directory_entry& e : stdfs::directory_iterator(folder)) {
    const QString name = fs::from_path(e.path().filename());
    out.push_back({text::lower(name), name, e});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return text::code_point_less(a.key, b.key); });
  return out;
}

// An unreadable folder and one without audio files give the same empty value; only the log tells
// them apart.
struct AudioFiles {
  int count = 0;
  bool capped = false;
  std::vector<QString> names;
};

AudioFiles audio_files(const stdfs::path& folder, int limit) {
  std::vector<Entry> entries;
  try {
    // The failure is caught per folder, so one unreadable folder does not end the whole scan.
    entries = sorted_entries(folder);
  } catch (const stdfs::filesystem_error& e) {
    log().warning("设备目录不可读，跳过: %s (%s)", fs::from_path(folder), error_message(e));
    return {};
  }
  AudioFiles out;
  for (const Entry& e : entries) {
    // The error_code overload skips an entry whose type cannot be read instead of throwing out of
    // the loop.
    std::error_code ec;
    if (!e.entry.is_regular_file(ec) || ec) continue;
    if (!domain::AUDIO_EXTS.contains(suffix_of(e.name))) continue;
    // Stops at the first file past the limit: a folder of thousands is read only that far.
    if (static_cast<int>(out.names.size()) >= limit) {
      // With a limit of 100, the 101st audio file sets the mark, while exactly 100 files leave it
      // unset. As the entries are already sorted, the names kept are the first in that order.
      out.capped = true;
      break;
    }
    out.names.push_back(e.name);
  }
  out.count = static_cast<int>(out.names.size());
  return out;
}

}  // namespace

std::vector<DeviceFolder> scan_device_folders(const std::optional<stdfs::path>& root, int limit) {
  std::vector<DeviceFolder> out;
  if (!root) return out;
  const stdfs::path base = *root;
  std::error_code ec;
  const stdfs::file_status status = stdfs::status(base, ec);
  // Absence is an ordinary result and gives an empty list. A failure that fs::is_absent_error does
  // not recognise as absence goes to the caller as an exception.
  if (ec && !fs::is_absent_error(ec)) throw stdfs::filesystem_error("scan_device_folders", base, ec);
  if (ec || !stdfs::is_directory(status)) return out;

  AudioFiles in_root = audio_files(base, limit);
  if (in_root.count != 0)
    out.push_back({ROOT_GROUP_NAME, base, in_root.count, in_root.capped, std::move(in_root.names)});

  // The folders are gathered completely before one is scanned, so a failure halfway returns just
  // the root group, if there is one, and never a partial folder list.
  std::vector<Entry> folders;
  try {
    for (Entry& e : sorted_entries(base)) {
      if (e.entry.is_directory()) folders.push_back(std::move(e));  // a failing test throws here
    }
  } catch (const stdfs::filesystem_error& e) {
    log().warning("设备目录列举失败（只显示根目录分组）: %s (%s)", fs::from_path(base), error_message(e));
    return out;
  }
  for (const Entry& e : folders) {
    if (e.name == QLatin1String(domain::CANONICAL_DATA_DIR_NAME)) continue;
    // Unlike the root group, a subfolder with a count of 0 stays in the result.
    AudioFiles found = audio_files(e.entry.path(), limit);
    out.push_back({e.name, e.entry.path(), found.count, found.capped, std::move(found.names)});
  }
  return out;
}

std::vector<DeviceFolder> scan_device_folders(const QString& root, int limit) {
  return scan_device_folders(std::optional<stdfs::path>(fs::to_path(root)), limit);
}

}  // namespace corvalen::ui
