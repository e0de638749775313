#pragma once
// The short texts of device playlist records (the JSON object the program keeps in a device's
// data folder for each synced playlist): counts and transfer state, the backup time in local
// time, the one-line text and the hover text. Pure functions: they read only their argument and
// the operating system's time zone, and never fail on a record with missing or empty fields.
//
// A track counts as transferred only when its entry says "done"; any other state counts as
// planned, so no text claims more transferred tracks than the record proves.
#include "util/json.h"

#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

namespace corvalen::ui {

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
QString backup_line(const Json& backup);
QString backup_tooltip(const Json& backup);

// An ISO-8601 date or date and time as the records hold it ("Z" or ±hh:mm, or none: local time;
// a date alone is local midnight; fractions kept). Absent when it does not parse.
std::optional<QDateTime> parse_backup_time(const QString& text);

}  // namespace corvalen::ui
