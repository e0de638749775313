#pragma once
// Pure texts and queries behind the playlist panels, free of widgets: the source label and list
// text of a computer playlist; the short texts of device playlist records (the JSON object the
// program keeps in a device's data folder for each synced playlist): counts and transfer state,
// the backup time in local time, the one-line text and the hover text; and a read-only overview
// of a device's first-level folders with their audio counts. They read only their arguments,
// the platform table, the operating system's time zone and (the scan) the file system, never
// fail on a record with missing or empty fields, and may run on any thread.
//
// A track counts as transferred only when its entry says "done"; any other state counts as
// planned, so no text claims more transferred tracks than the record proves.
#include "util/json.h"

#include <QDateTime>
#include <QString>
#include <filesystem>
#include <optional>
#include <vector>

namespace corvalen::ui {

// ---- computer playlists ----

// "本地", "设备", the platform's short name, or "其他来源（<source as given>）" for a source this
// build does not know (never labelled local). Case and surrounding blanks are ignored.
QString playlist_badge(const QString& source_type = QStringLiteral("local"));
// "{name} ({track_count}) · {badge}": the name first, so matching an item by its beginning finds it.
QString computer_playlist_text(const QString& name, qint64 track_count,
                               const QString& source_type = QStringLiteral("local"));

// ---- device playlist records ----

inline const QString LEGACY_STATUS_HINT = QStringLiteral("历史版本·计划");
inline constexpr int TOOLTIP_MAX_TRACKS = 12;
inline constexpr int TOOLTIP_MAX_CHARS = 1200;

struct BackupSummary {
  int total = 0;
  int done = 0;
  bool legacy = false;  // entries, none of them "done" or "planned": written before track states

  QString state_text() const;
  bool operator==(const BackupSummary&) const = default;
};

// A member of a record (or of a track entry) in its text form; "" when missing or empty.
QString backup_field_text(const Json& obj, const char* key);
// The track entries of a record: the objects of a non-empty `tracks` list, in order.
std::vector<const Json*> backup_track_entries(const Json& backup);
// An entry's state: its `status` as text, trimmed, lower-cased ("" when empty).
QString backup_track_status(const Json& entry);

BackupSummary summarize_backup(const Json& backup);
// "%Y-%m-%d %H:%M" in local time; "时间未知" for an empty value; the first 16 characters (each
// "T" a blank) of a text that is no ISO-8601 time.
QString format_backup_time(const Json& raw);
// The record's name, else "歌单 " and its id ("?" when it has no id member).
QString backup_name(const Json& backup);
// The record's `updated_at` member; null when it has none.
Json backup_updated_at(const Json& backup);
// The last component of the record's `cover`, "/" and "\" both separators; "" when it names none. The
// name is not checked here: the cover drawing refuses one that is no safe file name.
QString backup_cover_name(const Json& backup);
QString backup_line(const Json& backup);
QString backup_tooltip(const Json& backup);

// The ISO-8601 forms the records hold: YYYY-MM-DD, optionally followed by "T" or a blank and
// hh:mm, optionally :ss and a fraction, optionally a ±hh:mm offset ("Z" reads as +00:00). A time
// with an offset comes back in that offset, one without in local time (a date alone is
// midnight); a fraction is kept to the millisecond. Absent when it does not parse or a field
// is out of range.
std::optional<QDateTime> parse_backup_time(const QString& text);

// ---- device folder overview ----

inline constexpr int FOLDER_AUDIO_LIMIT = 100;
inline const QString ROOT_GROUP_NAME = QStringLiteral("（根目录 · 未分组）");

struct DeviceFolder {
  QString name;  // ROOT_GROUP_NAME for the files lying directly in the root
  std::filesystem::path path;
  int audio_count = 0;         // at most the limit
  bool capped = false;         // more audio files than the limit
  std::vector<QString> files;  // the counted names, in the order counted

  // "{name}  ·  {audio_count}{+ when capped} 个音频文件"
  QString label() const;
  bool operator==(const DeviceFolder&) const = default;
};

// The audio files directly in the root (as one group, first, only when there are any), then
// every first-level folder but the device's data folder, each with the audio files directly
// in it, names sorted without regard to case. An absent or missing root gives nothing; an
// unreadable folder counts 0 with a WARNING.
std::vector<DeviceFolder> scan_device_folders(const std::optional<std::filesystem::path>& root,
                                              int limit = FOLDER_AUDIO_LIMIT);
std::vector<DeviceFolder> scan_device_folders(const QString& root, int limit = FOLDER_AUDIO_LIMIT);

}  // namespace corvalen::ui
