/*
 * Builds the web addresses, labels and tooltips that open a platform's track, episode or list
 * page. A request first finds the platform in the registry, which supplies names and action texts,
 * then its templates in a table here, and fills one with a cleaned, percent-encoded id. A platform
 * needs both sources to get an address; a failed step gives an absent result. Tracks can fall back
 * to a search page, lists cannot. The id cleaners also serve the desktop-client links, so a change
 * to what they accept affects both.
 */
#include "application/platforms/platform_links.h"

#include "providers/platform/registry.h"

#include <QUrl>
#include <map>

namespace corvalen::application {
namespace {

using providers::platform::PlatformSpec;

// One platform's address templates: a track or episode page ({track_id}), the search page used
// as a fallback ({query}, absent: no fallback) and a playlist or podcast page ({playlist_id}).
struct UrlRoutes {
  QString song;
  std::optional<QString> search;
  // Absent: the platform gets no list address, whatever the id.
  std::optional<QString> playlist;
};

// Keyed by the registry's own platform id, so the spelling must match it exactly. An episode
// without a usable id gets no address, as its platform has no search template.
const std::map<QString, UrlRoutes>& url_routes() {
  static const std::map<QString, UrlRoutes> routes = {
      {QStringLiteral("netease"),
       {QStringLiteral("https://music.163.com/#/song?id={track_id}"),
        QStringLiteral("https://music.163.com/#/search/m/?s={query}&type=1"),
        QStringLiteral("https://music.163.com/#/playlist?id={playlist_id}")}},
      {QStringLiteral("qq"),
       {QStringLiteral("https://y.qq.com/n/ryqq/songDetail/{track_id}"),
        QStringLiteral("https://y.qq.com/n/ryqq/search?w={query}"),
        QStringLiteral("https://y.qq.com/n/ryqq/playlist/{playlist_id}")}},
      {QStringLiteral("xiaoyuzhou"),
       {QStringLiteral("https://www.xiaoyuzhoufm.com/episode/{track_id}"), std::nullopt,
        QStringLiteral("https://www.xiaoyuzhoufm.com/podcast/{playlist_id}")}},
  };
  return routes;
}

// Plain ASCII ranges, so full-width digits or accented letters are refused. A hyphen may not come
// first: "ab-1" passes, "-ab1" does not.
bool id_char(QChar c, bool first) {
  const char16_t u = c.unicode();
  if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) return true;
  return !first && u == '-';
}

// Registry lookup by the trimmed, lower-cased id; never raises.
const PlatformSpec* spec_of(const std::optional<QString>& platform_id) {
  // An absent id is looked up as "". Callers must be ready for null.
  return providers::platform::find_platform(platform_id.value_or(QString()).trimmed().toLower());
}

// Null when the registry knows the platform but the table has no row for it. Otherwise the pointer
// refers to a static table and stays valid.
const UrlRoutes* routes_of(const PlatformSpec& spec) {
  const auto it = url_routes().find(spec.id);
  return it == url_routes().end() ? nullptr : &it->second;
}

// UTF-8 bytes, unreserved ASCII kept, everything else as %XX (a blank is %20).
QString encode(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

// Blank parts are left out, so a title without an artist gives no trailing blank: " Song " and ""
// give "Song".
QString query_of(const QString& title, const QString& artist) {
  QStringList parts;
  for (const QString& part : {title.trimmed(), artist.trimmed()})
    if (!part.isEmpty()) parts << part;
  return parts.join(QLatin1Char(' '));
}

// The track address and whether it is the item's own page.
std::pair<std::optional<QString>, bool> build_url(const PlatformSpec& spec, const std::optional<QString>& external_id,
                                                  const QString& title, const QString& artist) {
  const UrlRoutes* routes = routes_of(spec);
  if (!routes) return {std::nullopt, false};
  // An invalid id such as "a/b" comes back empty and is treated like a missing one, which leads to
  // the search page.
  const QString id = clean_external_id(external_id);
  if (!id.isEmpty()) return {QString(routes->song).replace(QStringLiteral("{track_id}"), encode(id)), true};
  // The title is required for a search; an artist alone gives no address.
  if (!routes->search || title.trimmed().isEmpty()) return {std::nullopt, false};
  // Encoding keeps the text inside its parameter: the title "R&B" goes in as R%26B, so its "&"
  // does not start another one. False marks the result as a search, not the item's page.
  return {QString(*routes->search).replace(QStringLiteral("{query}"), encode(query_of(title, artist))), false};
}

// Without a usable id there is nothing to open, as no title is at hand to search for.
std::optional<QString> build_list_url(const PlatformSpec& spec, const std::optional<QString>& external_id) {
  const UrlRoutes* routes = routes_of(spec);
  if (!routes || !routes->playlist) return std::nullopt;
  const QString id = clean_external_id(external_id);
  if (id.isEmpty()) return std::nullopt;
  return QString(*routes->playlist).replace(QStringLiteral("{playlist_id}"), encode(id));
}

QString track_tooltip(const PlatformSpec& spec) {
  return QStringLiteral("打开") + spec.label + QStringLiteral("官方页面；是否可下载、是否需要会员由平台决定");
}

QString list_tooltip(const PlatformSpec& spec) {
  return QStringLiteral("打开") + spec.label + QStringLiteral("官方歌单页面；是否可下载、是否需要会员由平台决定");
}

// Turns an empty registry text into an absent one, so callers test for one thing only.
std::optional<QString> non_empty(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  return text;
}

}  // namespace

// One wrong character refuses the whole id rather than being dropped: " 123 " gives "123", but "12
// 3" gives "". The empty result is the only sign of refusal.
QString clean_external_id(const std::optional<QString>& external_id) {
  const QString id = external_id.value_or(QString()).trimmed();
  if (id.isEmpty()) return {};
  for (qsizetype i = 0; i < id.size(); ++i)
    if (!id_char(id[i], i == 0)) return {};
  return id;
}

// The number stays text, so leading zeros are kept and no length can overflow.
QString clean_numeric_id(const std::optional<QString>& value) {
  const QString id = value.value_or(QString()).trimmed();
  if (id.isEmpty()) return {};
  for (QChar c : id)
    if (c.unicode() < '0' || c.unicode() > '9') return {};
  return id;
}

// The flag that tells the item's own page from a search is dropped here; platform_open_target()
// keeps it.
std::optional<QString> build_platform_url(const std::optional<QString>& platform_id,
                                          const std::optional<QString>& external_id, const QString& title,
                                          const QString& artist) {
  const PlatformSpec* spec = spec_of(platform_id);
  if (!spec) return std::nullopt;
  return build_url(*spec, external_id, title, artist).first;
}

// Depends on the platform alone: a label does not mean that an address can be built for a given
// item.
std::optional<QString> platform_open_label(const std::optional<QString>& platform_id) {
  const PlatformSpec* spec = spec_of(platform_id);
  return spec ? non_empty(spec->open_action) : std::nullopt;
}

std::optional<QString> platform_open_tooltip(const std::optional<QString>& platform_id) {
  const PlatformSpec* spec = spec_of(platform_id);
  if (!spec) return std::nullopt;
  return track_tooltip(*spec);
}

// Needs both an action text and an address; without either there is no target.
std::optional<PlatformOpenTarget> platform_open_target(const std::optional<QString>& platform_id,
                                                       const std::optional<QString>& external_id, const QString& title,
                                                       const QString& artist,
                                                       const std::optional<QString>& numeric_id) {
  const PlatformSpec* spec = spec_of(platform_id);
  if (!spec || spec->open_action.isEmpty()) return std::nullopt;
  const auto [url, exact] = build_url(*spec, external_id, title, artist);
  if (!url) return std::nullopt;
  PlatformOpenTarget target;
  // The registry's id is stored, not the caller's text, which may differ in case or blanks.
  target.platform_id = spec->id;
  target.url = *url;
  target.label = spec->open_action;
  target.tooltip = track_tooltip(*spec);
  target.has_external_id = exact;
  // With an address at hand, this is empty exactly when has_external_id is false, that is, when
  // the address is a search.
  target.external_id = clean_external_id(external_id);
  // A bad numeric id becomes "" and does not prevent the target.
  target.numeric_id = clean_numeric_id(numeric_id);
  return target;
}

std::optional<QString> build_playlist_url(const std::optional<QString>& platform_id,
                                          const std::optional<QString>& external_id) {
  const PlatformSpec* spec = spec_of(platform_id);
  return spec ? build_list_url(*spec, external_id) : std::nullopt;
}

std::optional<QString> playlist_open_label(const std::optional<QString>& platform_id) {
  const PlatformSpec* spec = spec_of(platform_id);
  return spec ? non_empty(spec->open_playlist_action) : std::nullopt;
}

std::optional<QString> playlist_open_tooltip(const std::optional<QString>& platform_id) {
  const PlatformSpec* spec = spec_of(platform_id);
  if (!spec) return std::nullopt;
  return list_tooltip(*spec);
}

// Mirrors the track version with the list's own action text and template; the numeric id is left
// at its default.
std::optional<PlatformOpenTarget> playlist_open_target(const std::optional<QString>& platform_id,
                                                       const std::optional<QString>& external_id) {
  const PlatformSpec* spec = spec_of(platform_id);
  if (!spec || spec->open_playlist_action.isEmpty()) return std::nullopt;
  const std::optional<QString> url = build_list_url(*spec, external_id);
  if (!url) return std::nullopt;
  PlatformOpenTarget target;
  target.platform_id = spec->id;
  target.url = *url;
  target.label = spec->open_playlist_action;
  target.tooltip = list_tooltip(*spec);
  // Can be fixed to true because build_list_url() gives an address only for a valid id.
  target.has_external_id = true;
  target.kind = QStringLiteral("playlist");
  target.external_id = clean_external_id(external_id);
  return target;
}

}  // namespace corvalen::application
