#pragma once
// Where a track, an episode, a playlist or a podcast lives on its platform's official web site,
// with the texts of the action that opens it there. Pure: no network, no database, no browser;
// the caller opens the address or copies it.
#include <QString>
#include <optional>

namespace corvalen::application {

// One platform page action.
struct PlatformOpenTarget {
  QString platform_id;  // the registry's id, whatever case and blanks the caller used
  QString url;
  QString label;
  QString tooltip;
  bool has_external_id = false;            // the item's own page (true) or a search page (false)
  QString kind = QStringLiteral("track");  // "track" or "playlist"
  QString external_id;                     // the id after the id rule; empty when it failed
  QString numeric_id;                      // the numeric track id after the numeric rule; empty for a playlist
  bool operator==(const PlatformOpenTarget&) const = default;
};

// The trimmed id when it is ASCII letters, digits and hyphens, not starting with a hyphen; else "".
QString clean_external_id(const std::optional<QString>& external_id);
// The trimmed value when it is a non-empty run of ASCII digits 0-9; else "".
QString clean_numeric_id(const std::optional<QString>& value);

std::optional<QString> build_platform_url(const std::optional<QString>& platform_id,
                                          const std::optional<QString>& external_id = std::nullopt,
                                          const QString& title = {}, const QString& artist = {});
std::optional<QString> platform_open_label(const std::optional<QString>& platform_id);
std::optional<QString> platform_open_tooltip(const std::optional<QString>& platform_id);
std::optional<PlatformOpenTarget> platform_open_target(const std::optional<QString>& platform_id,
                                                       const std::optional<QString>& external_id = std::nullopt,
                                                       const QString& title = {}, const QString& artist = {},
                                                       const std::optional<QString>& numeric_id = std::nullopt);

std::optional<QString> build_playlist_url(const std::optional<QString>& platform_id,
                                          const std::optional<QString>& external_id);
std::optional<QString> playlist_open_label(const std::optional<QString>& platform_id);
std::optional<QString> playlist_open_tooltip(const std::optional<QString>& platform_id);
std::optional<PlatformOpenTarget> playlist_open_target(const std::optional<QString>& platform_id,
                                                       const std::optional<QString>& external_id = std::nullopt);

}  // namespace corvalen::application
