#pragma once
// Scripts for the tests of the platform API providers: a hand-moved clock, a recorder of
// pauses, an in-memory fetch that answers from a queue and records every request, a small PNG
// made at test time and the route scripts of the local API servers' login, playlist and play
// address answers on the loopback stand-in.
#include "providers/http_client.h"
#include "providers/platform/api_common.h"
#include "providers/platform/credentials.h"
#include "providers/platform/errors.h"
#include "support/http_stand_in.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"

#include <QString>
#include <QUrlQuery>
#include <optional>
#include <utility>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvalen::test {

// A monotonic clock that moves only when told.
class ManualClock {
 public:
  explicit ManualClock(double start = 1000.0) : now_(start) {}
  std::function<double()> fn();
  void advance(double seconds);
  double now() const;

 private:
  mutable std::mutex mutex_;
  double now_;
};

// The pauses a provider asked for; it returns at once.
class RecordedSleeps {
 public:
  std::function<void(double)> fn();
  std::vector<double> values() const;

 private:
  mutable std::mutex mutex_;
  std::vector<double> values_;
};

// Answers in the order pushed, each once; a call with nothing queued fails with a Protocol
// error that names the request's path. Every request is recorded.
class ScriptedFetch {
 public:
  static http::Response json(std::string body, int status = 200);
  static http::Response body(std::string body, int status = 200);
  static http::Response failure(http::ErrorKind kind, std::string message = {}, int os_errno = 0);

  void push(http::Response response);
  void push(const std::vector<http::Response>& responses);
  http::Fetch fn();
  std::vector<http::Request> requests() const;
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::deque<http::Response> queue_;
  std::vector<http::Request> requests_;
};

// What a provider test stands on: a temporary data folder with the credential store in it, the
// provider module's log lines, and the seams.
class ProviderScene {
 public:
  explicit ProviderScene(const QString& logger) : log(logger) {}

  TempAppData app;
  LogCapture log;
  ScriptedFetch fetch;
  RecordedSleeps sleeps;
  ManualClock clock;
  std::filesystem::path credentials = app.data_dir() / "platform_credentials.json";
  providers::platform::CredentialStore store{credentials};

  // The clock and the pause recorder, with the scripted fetch unless `real_network`.
  providers::platform::api::Seams seams(bool real_network = false);
  // A provider of type P (options type O) with the scene's seams and credential store: on the
  // scripted fetch at `scripted_base`, or on a real server when `base` is given.
  template <class P, class O>
  std::unique_ptr<P> make_provider(const QString& scripted_base, const std::string& base) {
    O options;
    options.seams = seams(!base.empty());
    return std::make_unique<P>(base.empty() ? scripted_base : QString::fromStdString(base), store, options);
  }
  void store_cookie(const QString& platform, const QString& cookie, const QString& user_id,
                    const QString& nickname = {});
  QStringList warnings() const { return log.messages(WARNING); }
  QStringList infos() const { return log.messages(INFO); }
};

// The query of an address.
QUrlQuery query_of(const std::string& url);
// The platform error a call throws (its type name and a copy), or nothing.
template <class F>
std::optional<std::pair<std::string, providers::platform::PlatformError>> platform_error_of(F&& call) {
  try {
    call();
  } catch (const providers::platform::PlatformError& e) {
    return std::pair<std::string, providers::platform::PlatformError>{e.type_name(), e};
  }
  return std::nullopt;
}

// A valid PNG of gray pixels.
std::string tiny_png(int width = 4, int height = 4);
// Standard Base64 with padding.
std::string base64(const std::string& bytes);

// How a stand-in's pages of a playlist go wrong, from one page on.
enum class PageFault {
  None,
  IgnoresOffset,  // every page is the first one
  NoList,         // {"code":200} and no songs
  Refused,        // {"code":400,"message":"参数错误"} with status 200
  Alternates,     // the first page and the second by turns
  Empty,          // the page's answer with nothing in its list, its count and its word of more as before
};

// Answers of the NetEase API server.
namespace netease_routes {
// /login/status of a logged-in account.
StandInAnswer profile(const std::string& user_id, const std::string& nickname);
// /login/status of a cookie that belongs to nobody.
StandInAnswer no_profile();
// /login/qr/key, /login/qr/create (a data address of tiny_png) and /login/qr/check codes in order;
// the 803 answer carries `cookie`.
void qr_login(HttpStandIn& server, const std::vector<int>& codes, const std::string& cookie,
              const std::string& key = "unikey-0001");

struct SharedSong {
  long long id = 0;
  std::string name{};
  std::vector<std::string> artists{};
  std::string album{};
  long long dt = 0;
};
// Songs 1..n named "歌<i>" by "歌手<i>", 200000 ms long.
std::vector<SharedSong> numbered_songs(int n);
// /playlist/detail answers the playlist (name and trackIds, the ids of `gone` after the songs');
// /song/detail answers the songs among the ids asked, in the order asked, and leaves out the gone
// ones as the platform does.
void shared_playlist(HttpStandIn& server, const std::string& name, const std::vector<SharedSong>& songs,
                     const std::vector<long long>& gone = {});
// /user/playlist answers these entries (raw JSON objects) as its "playlist" list.
void user_playlists(HttpStandIn& server, const std::vector<std::string>& entries);
// /user/playlist of an account of `playlists` playlists (ids 1000 on) as the server pages them by
// offset and limit, each page saying whether more follow; from page `from` on as `fault` says.
void account_playlists(HttpStandIn& server, int playlists, PageFault fault = PageFault::None, int from = 1);
// /song/url/v1 with one address.
StandInAnswer song_url(const std::string& url, int br = 320000, const std::string& type = "mp3");
// /playlist/track/all of a playlist of `songs` songs as the server sends them, paged by offset and
// limit; from page `from` on (1 is the first) as `fault` says.
void playlist_tracks(HttpStandIn& server, int songs, PageFault fault = PageFault::None, int from = 1);
}  // namespace netease_routes

// Answers of the QQ Music API server.
namespace qq_routes {
StandInAnswer profile(const std::string& uin, const std::string& nick);
// /login/qr/key and /login/qr/create (a data address of tiny_png).
void qr_start(HttpStandIn& server, const std::string& key = "qqkey-0123456789abcdef");
// /user/playlist-detail of a playlist of `songs` songs as the service lists them with their total,
// paged by offset and limit; from page `from` on (1 is the first) as `fault` says.
void playlist_songs(HttpStandIn& server, int songs, PageFault fault = PageFault::None, int from = 1);
// /user/playlist of an account of `playlists` playlists (tids 1000 on) with their total, paged by
// offset and limit; from page `from` on as `fault` says.
void account_playlists(HttpStandIn& server, int playlists, PageFault fault = PageFault::None, int from = 1);
}  // namespace qq_routes

}  // namespace corvalen::test
