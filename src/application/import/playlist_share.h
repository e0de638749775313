#pragma once
// Importing a NetEase Cloud Music playlist from a pasted share link without a login: the link is
// recognised inside any share text, the playlist and its songs are read from the local NetEase API
// service, and a read-only provider hands them to the playlist importer, so a shared playlist is
// stored, matched and refreshed like one imported from an account. QQ Music links are recognised
// only to be answered with a fixed text.
#include "application/import/playlist_import.h"
#include "providers/platform/api_common.h"
#include "providers/platform/base.h"
#include "util/json.h"

#include <QRegularExpression>
#include <QString>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvalen::application::playlist_share {

using providers::platform::LoginChallenge;
using providers::platform::LoginState;
using providers::platform::PlaylistMeta;
using providers::platform::TrackMeta;

inline const QString QQ_NOT_SUPPORTED = QStringLiteral("QQ 音乐歌单导入将在后续版本支持（本轮先支持网易云分享歌单）");
inline constexpr double DEFAULT_TIMEOUT_S = 12.0;
// Ids per "/song/detail" request.
inline constexpr int SONG_BATCH = 200;
// The largest answer body read.
inline constexpr std::uint64_t MAX_BODY_BYTES = std::uint64_t{32} << 20;

struct ShareRef {
  QString platform;     // "netease" or "qq"
  QString playlist_id;  // the digits as written, leading zeros kept
  bool operator==(const ShareRef&) const = default;
};

// Tried in order; capture group 1 is the playlist id.
const std::vector<QRegularExpression>& NETEASE_PATTERNS();
const std::vector<QRegularExpression>& QQ_PATTERNS();

// The first NetEase link of the text by pattern order, else the first QQ Music one; none when
// nothing is recognised.
std::optional<ShareRef> parse_share_text(const std::optional<QString>& text);

// A detail or song answer the platform refused. Its text is safe to show as it is (a redaction
// would mask the "code=" in it).
class ShareReadError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One GET of base_url + path with the parameters form-encoded; the decoded JSON answer. No
// redirect is followed (the cookie never leaves the configured address) and the body is capped at
// MAX_BODY_BYTES. Throws PlatformError with the status for a non-2xx answer, PlatformTimeoutError,
// PlatformNetworkError for other transport failures, PlatformError "响应超过 33554432 字节上限" or
// "响应过大：…" for a body over the cap or one whose values the parse bound refuses, PlatformError
// "响应不是有效 JSON" for a body that cannot be read as JSON.
Json _get_json(const QString& base_url, const QString& path, const providers::platform::api::QueryParams& params = {},
               double timeout = DEFAULT_TIMEOUT_S, const QString& cookie = {});

// A shared playlist as the platform gave it: its songs in the order of its track ids (the first
// MAX_LIST_ITEMS of them), how many of those ids the song details did not answer (the platform
// drops songs that are gone). The count in
// `meta` is how many songs the playlist counts: its trackCount, or its track ids where they are
// more (each id once, and each entry whose id cannot be read as one).
struct SharedPlaylist {
  PlaylistMeta meta;
  std::vector<TrackMeta> tracks;
  int not_returned = 0;
  // It lists more songs than any playlist here holds: only the first MAX_LIST_ITEMS were asked for.
  bool over_bound = false;
};

// The playlist and its songs: "/playlist/detail", then "/song/detail" per 200 track ids. Songs are
// taken by id, each id once: each id asked gets the song answered for it, or counts as not
// returned; a song answered for an id not asked is none of the playlist's. A track id entry whose
// id cannot be read is a song the playlist counts that did not come. A detail answer whose code
// (200 in any spelling of a whole number, or none, is good) is not 200
// throws ShareReadError "歌单读取失败（code=…）：…"; a batch of song details refused (a code
// other than 200, or no list of songs) throws ShareReadError "歌单的歌曲读取失败（第 201–400 首，
// code=…）：…".
SharedPlaylist fetch_netease_shared(const QString& base_url, const QString& playlist_id, const QString& cookie = {});

// "歌单另有 200 首平台未返回（可能已下架）", for the end of an import's summary; "" for none.
QString not_returned_text(int songs);
// What the import of a shared playlist left out, for the end of its summary: the shortfall against
// the playlist's count where the songs the platform did not return do not account for all of it,
// and those songs, joined by `separator` ("平台记有 300 首，只收到 250 首，歌单另有 20 首平台未返回
// （可能已下架）"); "" when nothing is missing.
QString missing_text(const ImportResult& result, int not_returned, const QString& separator = QStringLiteral("，"));

// One shared playlist as a read-only platform ("netease"); it reads the playlist once, at the
// first data operation, and serves every later call from memory. A QQ Music reference fails
// every data operation with QQ_NOT_SUPPORTED before any request.
class ShareProvider : public providers::platform::PlatformProvider {
 public:
  ShareProvider(QString base_url, ShareRef ref, QString cookie = {});

  void _load();

  std::vector<PlaylistMeta> list_playlists(int offset = 0, int limit = 50) override;
  std::vector<TrackMeta> list_tracks(const QString& playlist_id, int offset = 0, int limit = 50,
                                     const std::optional<PlaylistMeta>& meta = std::nullopt) override;
  std::vector<PlaylistMeta> all_playlists(int page_size = 50) override;
  std::vector<TrackMeta> all_tracks(const QString& playlist_id, int page_size = 200, int max_tracks = 0,
                                    const std::optional<PlaylistMeta>& meta = std::nullopt) override;
  LoginState login_status() override { return LoginState::LOGGED_OUT; }
  // Always throws std::invalid_argument "分享歌单导入不需要登录".
  LoginChallenge login_start(bool force = false) override;
  LoginState login_poll() override { return LoginState::LOGGED_OUT; }
  void logout() override {}

  const ShareRef& ref() const { return ref_; }
  // The playlist's songs the platform did not return, once it was read.
  int not_returned() const { return not_returned_; }

 private:
  QString base_url_;
  ShareRef ref_;
  QString cookie_;
  std::optional<PlaylistMeta> meta_;
  std::vector<TrackMeta> tracks_;
  int not_returned_ = 0;
  bool over_bound_ = false;
};

namespace detail {
// Python's int() of an answer value: integers, decimal texts (blanks around allowed) and reals
// (the fraction dropped); anything else throws std::invalid_argument.
long long to_integer(const Json& value);
}  // namespace detail

}  // namespace corvalen::application::playlist_share
