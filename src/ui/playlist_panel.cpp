/*
 * Turns a device playlist record into the texts a list shows for it. The one-line text and the
 * hover text both go through the same filtered list of track entries and the same normalised
 * status, so their counts and labels rest on one reading of the record. Fields are fetched with a
 * check for a missing member, and times that do not parse are shown as shortened text instead.
 */
#include "ui/playlist_panel.h"

#include "util/text.h"

#include <QStringList>

namespace corvalen::ui {

QString backup_field_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it == obj.end() ? QString() : json_text_form(*it);
}

QString BackupSummary::state_text() const {
  if (legacy) return LEGACY_STATUS_HINT + QStringLiteral("（已传输 0/%1）").arg(total);
  return QStringLiteral("已传输 %1/%2").arg(done).arg(total);
}

// The pointers lead into the caller's record: they hold only while it exists unchanged, so never
// pass a temporary and keep the result. List items that are not objects are dropped and count
// nowhere.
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

// One "done" or "planned" is enough to make the record a current one. Five entries with no status
// give total 5, done 0, legacy; an empty list is not legacy. A legacy record therefore has done =
// 0, which is why state_text can write a fixed 0.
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
  // Writes the UTC mark as an offset, so the result is not taken for local time.
  text.replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
  const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  return parsed;
}

QString format_backup_time(const Json& raw) {
  const QString text = text::strip(json_text_form(raw));
  if (text.isEmpty()) return QStringLiteral("时间未知");
  if (const std::optional<QDateTime> when = parse_backup_time(text)) {
    // A time with an offset is shown in local time; one without stays as written.
    const QDateTime local = when->timeSpec() == Qt::LocalTime ? *when : when->toLocalTime();
    if (local.isValid()) return local.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
  }
  // Text that does not parse is still shown: "2024-13-01T10:00:00" becomes "2024-13-01 10:00".
  QString cut = text::left_code_points(text, 16);
  cut.replace(QLatin1Char('T'), QLatin1Char(' '));
  return cut;
}

QString backup_line(const Json& backup) {
  const BackupSummary s = summarize_backup(backup);
  QString name = backup_field_text(backup, "name");
  if (name.isEmpty()) {
    const bool has_id = backup.is_object() && backup.contains("id");
    name = QStringLiteral("歌单 ") + (has_id ? backup_field_text(backup, "id") : QStringLiteral("?"));
  }
  const Json updated = backup.is_object() && backup.contains("updated_at") ? backup["updated_at"] : Json();
  // The count is filled in before the name is joined on, so a "%1" inside a playlist name stays as
  // written.
  return name + QStringLiteral(" · %1 首 · ").arg(s.total) + s.state_text() + QStringLiteral(" · 备份 ") +
         format_backup_time(updated);
}

QString backup_tooltip(const Json& backup) {
  QString name = backup_field_text(backup, "name");
  if (name.isEmpty()) name = QStringLiteral("设备歌单");
  QStringList lines{name};
  // Counts the name and the track lines in code points, without the line breaks or the closing
  // "more" line.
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
    if (length > TOOLTIP_MAX_CHARS) {
      // One character is left for the ellipsis, so the cut line is exactly at the limit.
      line = text::left_code_points(line, TOOLTIP_MAX_CHARS - 1) + QStringLiteral("…");
      length = TOOLTIP_MAX_CHARS;
    }
    // The first track is shown however long the name is; later ones must fit the remaining length.
    // With 15 short entries, 12 are listed and the last line reports 3 more.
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

}  // namespace corvalen::ui
