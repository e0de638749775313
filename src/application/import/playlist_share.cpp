#include "application/import/playlist_share.h"

#include "base/logging_setup.h"
#include "providers/http_client.h"
#include "providers/platform/api_common.h"
#include "providers/platform/errors.h"
#include "providers/platform/redact.h"
#include "util/errors.h"
#include "util/repr.h"
#include "util/text.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace corvalen::application::playlist_share {

namespace api = providers::platform::api;
using providers::platform::PlatformError;
using providers::platform::PlatformNetworkError;
using providers::platform::PlatformTimeoutError;

namespace {

Logger& log() {
  static Logger& l = get_log("application");
  return l;
}

// Unicode-aware \s and \b; matching stays case-sensitive. "{id}" is an id of ASCII digits that no
// other digit follows: the text is NFKC-folded first (full-width digits become ASCII), and any
// other digit ("٢") inside an id makes it no id at all rather than a shorter one.
std::vector<QRegularExpression> compile(std::initializer_list<const char*> patterns) {
  std::vector<QRegularExpression> out;
  for (const char* p : patterns)
    out.emplace_back(QString::fromUtf8(p).replace(QStringLiteral("{id}"), QStringLiteral("([0-9]+)(?!\\d)")),
                     QRegularExpression::UseUnicodePropertiesOption);
  return out;
}

}  // namespace

namespace detail {

long long to_integer(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Numbers from the answer are clamped to the range: 1e300 must not reach a conversion.
  if (v.is_number()) return providers::platform::api::clamped_whole(v);
  if (v.is_string()) {
    const QString s = text::strip(QString::fromStdString(v.get<std::string>()));
    bool ok = false;
    const long long n = s.toLongLong(&ok, 10);
    if (ok) return n;
    throw std::invalid_argument(text::to_utf8(QStringLiteral("invalid literal for int() with base 10: ") +
                                              repr(QString::fromStdString(v.get<std::string>()))));
  }
  throw std::invalid_argument(
      text::to_utf8(QStringLiteral("int() argument must be a string or a number, not ") + api::py_str(v)));
}

}  // namespace detail

namespace {
using detail::to_integer;

// A list member, or an empty list when it is missing or not a list.
const Json& list_of(const Json& object, const char* key) {
  static const Json empty = Json::array();
  const Json& v = api::member(object, key);
  return v.is_array() ? v : empty;
}

// A track id as the platform wrote it: a whole number's digits (above the signed range too), a
// text of digits as it stands; other forms as Python's int() reads them.
QString id_text(const Json& id) {
  if (id.is_number_integer()) return api::py_str(id);
  if (id.is_string()) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const QString s = text::strip(QString::fromStdString(id.get<std::string>()));
    if (digits.match(s).hasMatch()) return s;
  }
  return QString::number(to_integer(id));
}

// The id of an answered song, or of an entry of the playlist's track ids, as the track ids are
// written; none when it has no usable one.
std::optional<QString> song_id(const Json& song) {
  const Json& id = api::member(song, "id");
  if (json_is_empty(id)) return std::nullopt;
  try {
    return id_text(id);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// A batch of song details the platform refused (a code other than 200, or no list of songs) is
// no list of songs taken down: the playlist cannot be read whole. `first`: the batch's first
// position among the track ids, `count`: its ids.
void check_songs_answer(const Json& answer, qsizetype first, qsizetype count) {
  const Json& code = api::member(answer, "code");
  const bool refused = !api::code_is_success(code);
  if (!refused && api::member(answer, "songs").is_array()) return;
  const QString place = QStringLiteral("第 %1–%2 首").arg(first + 1).arg(first + count);
  if (!refused)
    throw ShareReadError(
        text::to_utf8(QStringLiteral("歌单的歌曲读取失败（") + place + QStringLiteral("）：应答里没有歌曲列表")));
  const QString message = api::text_or_empty(api::member(answer, "message"));
  // The server's message is redacted here, so the whole text can be shown as it is.
  throw ShareReadError(text::to_utf8(
      QStringLiteral("歌单的歌曲读取失败（") + place + QStringLiteral("，code=") + api::py_str(code) +
      QStringLiteral("）：") +
      (message.isEmpty() ? QStringLiteral("平台拒绝返回这批歌曲") : providers::platform::redact(message))));
}

// The song answered for the track id `id`: it keeps the id as it was asked for, whatever spelling
// the answer gave it (1800000001.0 is 1800000001).
TrackMeta song_of(const Json& song, const QString& id) {
  TrackMeta t;
  t.id = id;
  t.title = api::text_or_empty(api::member(song, "name"));
  QStringList artists;
  for (const Json& a : list_of(song, "ar")) {
    const QString name = api::text_or_empty(api::member(a, "name"));
    if (!name.isEmpty()) artists << name;
  }
  t.artist = artists.join(QStringLiteral(" / "));
  t.album = api::text_or_empty(api::member(api::member(song, "al"), "name"));
  const Json& dt = api::member(song, "dt");
  t.duration_ms = json_is_empty(dt) ? 0 : to_integer(dt);
  return t;
}

}  // namespace

const std::vector<QRegularExpression>& NETEASE_PATTERNS() {
  static const auto patterns = compile({
      R"(music\.163\.com/(?:#/)?playlist\?[^\s]*?\bid={id})",
      R"(music\.163\.com/(?:#/)?playlist/{id})",
      R"(music\.163\.com/discover/toplist\?[^\s]*?\bid={id})",
      R"(music\.163\.com/[^\s]*[?&]id={id})",
  });
  return patterns;
}

const std::vector<QRegularExpression>& QQ_PATTERNS() {
  static const auto patterns = compile({
      R"(y\.qq\.com/n/ryqq/playlist/{id})",
      R"(taoge\.html\?[^\s]*?\bid={id})",
      R"((?:dissid|disstid)={id})",
  });
  return patterns;
}

std::optional<ShareRef> parse_share_text(const std::optional<QString>& text) {
  const QString s = text::nfkc(text::strip(text.value_or(QString())));
  if (s.isEmpty()) return std::nullopt;
  for (const auto& [platform, patterns] :
       {std::pair{QStringLiteral("netease"), &NETEASE_PATTERNS()}, std::pair{QStringLiteral("qq"), &QQ_PATTERNS()}}) {
    for (const QRegularExpression& re : *patterns) {
      const QRegularExpressionMatch m = re.match(s);
      if (m.hasMatch()) return ShareRef{platform, m.captured(1)};
    }
  }
  return std::nullopt;
}

Json _get_json(const QString& base_url, const QString& path, const api::QueryParams& params, double timeout,
               const QString& cookie) {
  QString base = base_url;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  std::string url = (base + path).toStdString();
  const std::string query = api::form_encode(params);
  if (!query.empty()) url += "?" + query;

  http::Request req;
  req.url = url;
  req.headers.add("Accept", "application/json");
  req.headers.add("User-Agent", "Mozilla/5.0");
  if (!cookie.isEmpty()) req.headers.add("Cookie", cookie.toStdString());
  req.connect_timeout_s = timeout;
  req.read_timeout_s = timeout;
  req.max_bytes = MAX_BODY_BYTES;
  req.follow_redirects = false;
  const http::Response resp = http::perform(req);
  const QString shown = QString::fromStdString(http::loggable_url(url));
  if (resp.error) {
    const http::Error& e = *resp.error;
    const QString reason = QString::fromStdString(e.message);
    switch (e.kind) {
      case http::ErrorKind::BadUrl:
      case http::ErrorKind::BadHeader:
        throw std::invalid_argument(text::to_utf8(reason + QStringLiteral(": ") + shown));
      case http::ErrorKind::TooLarge:
        throw PlatformError(api::body_over_cap(QStringLiteral("响应"), MAX_BODY_BYTES), resp.status, shown);
      default:
        if (api::is_timeout(e)) throw PlatformTimeoutError(QStringLiteral("请求超时: ") + reason, std::nullopt, shown);
        throw PlatformNetworkError(api::failure_reason(e), std::nullopt, shown);
    }
  }
  if (resp.status < 200 || resp.status >= 300)
    throw PlatformError(QStringLiteral("服务返回错误状态"), resp.status, shown);
  // Invalid UTF-8 becomes U+FFFD before the strict reader sees the text.
  try {
    return parse_outside_json(resp.body, InvalidUtf8::Replaced);
  } catch (const OutsideJsonBoundError& e) {
    throw PlatformError(api::parse_over_bound(QStringLiteral("响应"), e), resp.status, shown);
  } catch (const DecodeError&) {
    // The parser's own words (a number it cannot hold, a nesting too deep) are no text for users.
    throw PlatformError(QStringLiteral("响应不是有效 JSON"), resp.status, shown);
  }
}

SharedPlaylist fetch_netease_shared(const QString& base_url, const QString& playlist_id, const QString& cookie) {
  log().info("分享歌单: 拉取网易云歌单 id=%s", playlist_id);
  const Json detail = _get_json(base_url, QStringLiteral("/playlist/detail"), {{QStringLiteral("id"), playlist_id}},
                                DEFAULT_TIMEOUT_S, cookie);
  const Json& code = api::member(detail, "code");
  if (!api::code_is_success(code)) {
    const QString message = api::text_or_empty(api::member(detail, "message"));
    // The server's message is redacted here, so the whole text can be shown as it is.
    throw ShareReadError(text::to_utf8(
        QStringLiteral("歌单读取失败（code=") + api::py_str(code) + QStringLiteral("）：") +
        (message.isEmpty() ? QStringLiteral("可能需要登录或歌单不可见") : providers::platform::redact(message))));
  }
  const Json& playlist = api::as_object(api::member(detail, "playlist"));
  QString name = api::text_or_empty(api::member(playlist, "name"));
  if (name.isEmpty()) name = QStringLiteral("分享歌单 ") + playlist_id;

  // The playlist's songs by their ids, each once; an entry without an id that can be read is a
  // song of the playlist all the same, counted among those that did not come.
  QStringList ids;
  int unreadable = 0;
  for (const Json& entry : list_of(playlist, "trackIds")) {
    if (const std::optional<QString> id = song_id(entry))
      ids << *id;
    else
      ++unreadable;
  }
  ids.removeDuplicates();
  SharedPlaylist shared;
  // The playlist's own count, or as many songs as it lists where it counts fewer (or none).
  const int listed = api::clamped_int(
      std::max<long long>(api::whole_number(api::member(playlist, "trackCount")).value_or(0), ids.size() + unreadable));
  // A playlist longer than any playlist here brings its first songs; the import says how many were
  // left.
  if (ids.size() > providers::platform::MAX_LIST_ITEMS) {
    log().warning("分享歌单: 歌单列出 %d 个曲目 id，只取前 %d 个 id=%s", static_cast<int>(ids.size()),
                  providers::platform::MAX_LIST_ITEMS, playlist_id);
    ids = ids.mid(0, providers::platform::MAX_LIST_ITEMS);
    shared.over_bound = true;
  }
  int not_asked = 0;
  for (qsizetype start = 0; start < ids.size(); start += SONG_BATCH) {
    const QStringList slice = ids.mid(start, SONG_BATCH);
    const Json answer = _get_json(base_url, QStringLiteral("/song/detail"),
                                  {{QStringLiteral("ids"), slice.join(QLatin1Char(','))}}, DEFAULT_TIMEOUT_S, cookie);
    check_songs_answer(answer, start, slice.size());
    // Each song answered, by its id; an answer for an id not asked is no song of this playlist.
    QHash<QString, const Json*> answered;
    const QSet<QString> asked(slice.begin(), slice.end());
    for (const Json& song : api::member(answer, "songs")) {
      const std::optional<QString> id = song_id(song);
      if (id && asked.contains(*id))
        answered.insert(*id, &song);
      else
        ++not_asked;
    }
    // A song that is gone is left out of the answer without a word: asked, and not answered.
    for (const QString& id : slice) {
      if (const auto it = answered.constFind(id); it != answered.constEnd())
        shared.tracks.push_back(song_of(**it, id));
      else
        ++shared.not_returned;
    }
  }
  if (not_asked > 0) log().warning("分享歌单: 平台答了 %d 首未请求的歌曲，未计入歌单 id=%s", not_asked, playlist_id);
  // The count the importer holds the songs against: where fewer came, the import says so.
  shared.meta = PlaylistMeta{playlist_id, name, listed, {}, {}, {}};
  log().info("分享歌单: 拉取完成 id=%s name=%r 共 %d 首", playlist_id, name, static_cast<int>(shared.tracks.size()));
  if (shared.not_returned > 0)
    log().warning("分享歌单: 平台未返回 %d 首 id=%s（歌单共 %d 个曲目 id）", shared.not_returned, playlist_id,
                  static_cast<int>(ids.size()));
  if (!shared.over_bound && listed > static_cast<int>(ids.size()))
    log().warning("分享歌单: 歌单记有 %d 首，只列出 %d 个可读的曲目 id（%d 个无法读取）id=%s", listed,
                  static_cast<int>(ids.size()), unreadable, playlist_id);
  return shared;
}

QString missing_text(const ImportResult& result, int not_returned, const QString& separator) {
  QStringList parts;
  // The songs not returned are part of what falls short of the count: the shortfall is told where
  // they do not account for all of it.
  if (result.over_bound || result.platform_count > result.arrived + not_returned) parts << result.shortfall_text();
  if (not_returned > 0) parts << not_returned_text(not_returned);
  return parts.join(separator);
}

QString not_returned_text(int songs) {
  return songs > 0 ? QStringLiteral("歌单另有 %1 首平台未返回（可能已下架）").arg(songs) : QString();
}

// --- provider --------------------------------------------------------------------------------

ShareProvider::ShareProvider(QString base_url, ShareRef ref, QString cookie)
    : base_url_(std::move(base_url)), ref_(std::move(ref)), cookie_(std::move(cookie)) {
  platform_id = QStringLiteral("netease");
  display_name = QStringLiteral("网易云");
}

void ShareProvider::_load() {
  if (meta_) return;
  if (ref_.platform != QLatin1String("netease")) throw std::invalid_argument(text::to_utf8(QQ_NOT_SUPPORTED));
  SharedPlaylist shared = fetch_netease_shared(base_url_, ref_.playlist_id, cookie_);
  tracks_ = std::move(shared.tracks);
  not_returned_ = shared.not_returned;
  over_bound_ = shared.over_bound;
  meta_ = std::move(shared.meta);
}

namespace {
template <class T>
std::vector<T> slice(const std::vector<T>& items, int offset, int limit) {
  const auto begin = static_cast<size_t>(std::max(0, offset));
  if (begin >= items.size() || limit <= 0) return {};
  const size_t end = std::min(items.size(), begin + static_cast<size_t>(limit));
  return std::vector<T>(items.begin() + static_cast<std::ptrdiff_t>(begin),
                        items.begin() + static_cast<std::ptrdiff_t>(end));
}
}  // namespace

std::vector<PlaylistMeta> ShareProvider::list_playlists(int offset, int limit) {
  return slice(all_playlists(limit), offset, limit);
}

std::vector<TrackMeta> ShareProvider::list_tracks(const QString& playlist_id, int offset, int limit,
                                                  const std::optional<PlaylistMeta>& meta) {
  return slice(all_tracks(playlist_id, 200, 0, meta), offset, limit);
}

std::vector<PlaylistMeta> ShareProvider::all_playlists(int) {
  _load();
  return {*meta_};
}

std::vector<TrackMeta> ShareProvider::all_tracks(const QString&, int, int max_tracks,
                                                 const std::optional<PlaylistMeta>&) {
  _load();
  last_list_cut = false;
  if (max_tracks > 0 && static_cast<size_t>(max_tracks) < tracks_.size())
    return std::vector<TrackMeta>(tracks_.begin(), tracks_.begin() + max_tracks);
  last_list_cut = over_bound_;
  return tracks_;
}

LoginChallenge ShareProvider::login_start(bool) { throw std::invalid_argument("分享歌单导入不需要登录"); }

}  // namespace corvalen::application::playlist_share
