#pragma once
// Display rules shared by the window and the command line: one line of artists, the stored
// artist list read back, and durations as minutes and seconds.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace corvalen::domain {

inline const QString ARTIST_SEP = QStringLiteral(" / ");
inline const QString UNKNOWN_ARTIST = QStringLiteral("未知艺术家");
inline const QString UNKNOWN_DURATION = QStringLiteral("--:--");

namespace detail {
// Stripped names (all Unicode white space), empty ones and exact repeats dropped, in order of
// first occurrence. A single text is one name and is never split.
QStringList clean(const QStringList& values);
QStringList clean(const QString& value);
}  // namespace detail

// The artists joined by ARTIST_SEP; else the stripped album artist; else UNKNOWN_ARTIST.
QString display_artist(const QStringList& artists, const QString& album_artist = {});
QString display_artist(const QString& artist, const QString& album_artist = {});

// The names stored in the library's artists_json column. Never throws: text that is not JSON,
// or JSON that is neither an array nor a string, gives an empty list. A JSON string is one name;
// integers keep all their digits.
QStringList parse_artists_json(const QString& raw);
QStringList parse_artists_json(const std::optional<QString>& raw);

// "mm:ss", from one hour on "h:mm:ss"; absent, zero or negative gives UNKNOWN_DURATION.
QString format_duration(std::optional<int64_t> duration_ms);

}  // namespace corvalen::domain
