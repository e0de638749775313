#pragma once
// The Xiaoyuzhou podcast provider. There is no local service: every request goes straight to the
// platform over HTTPS, the web-login interface for the QR login and the app interface for
// everything else. Subscribed podcasts are the playlists, their episodes the tracks; paid
// episodes are never obtained any other way than the platform's own answer for the account.
//
// The login is a pair of tokens (access, rotating refresh) kept only in the credential store and
// read anew at every request, so a login, refresh or logout of one instance is seen by every
// other at its next request. An expired access token is refreshed once (one refresh at a time
// per credential file; a token another thread renewed meanwhile is used as it is) and the call
// repeated once. No request follows a redirect: the tokens travel in headers.
//
// Threads: the login operations of one instance run one at a time; playback() may run on several
// threads at once. Shared fields sit behind a mutex that is never held across a request.
#include "providers/http_client.h"
#include "providers/platform/api_common.h"
#include "providers/platform/base.h"
#include "providers/platform/credentials.h"
#include "providers/platform/official_sites.h"
#include "providers/platform/settings.h"
#include "util/json.h"

#include <QSet>
#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalen::providers::platform::xiaoyuzhou {

inline const QString PLATFORM_ID = QStringLiteral("xiaoyuzhou");
// The app interface (a build setting) and the web-login interface.
inline const QString& API_BASE_URL = DEFAULT_XIAOYUZHOU_BASE_URL;
inline const QString& AUTH_BASE_URL = XIAOYUZHOU_AUTH_URL;
// The public home page the connection check loads without a login.
inline const QString& WEB_HOME_URL = XIAOYUZHOU_WEB_URL;
inline constexpr const char* MIDWAY_APP_ID = "Qa7pLm2Xc9Rt";
inline constexpr const char* CLIENT_ID = "xyz-web";
inline constexpr const char* APP_VERSION = "2.7.0";
inline constexpr const char* UA_APP = "Xiaoyuzhou/2.7.0 (build:1234; iOS 17.0.0)";
inline constexpr const char* UA_WEB =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0 "
    "Safari/537.36";
inline constexpr int EPISODE_PAGE_SIZE = 15;
inline constexpr int MAX_EPISODE_PAGES = 200;
// The most episodes one podcast's listing holds, as many as its pages can bring.
inline constexpr int MAX_EPISODES = MAX_EPISODE_PAGES * EPISODE_PAGE_SIZE;
inline constexpr int QR_LOGIN_TIMEOUT_S = 180;
inline constexpr double DEFAULT_TIMEOUT_S = 20.0;
// No answer of the platform is larger; a bigger body is a failure, not a document.
inline constexpr std::uint64_t MAX_BODY_BYTES = 16u << 20;

// `value` itself when it is an object, else an empty object.
Json _as_dict(const Json& value);
// The cover address of a podcast: image.picUrl, else image.largePicUrl, else "".
QString _image_url(const Json& podcast);

struct XiaoyuzhouOptions {
  double timeout = DEFAULT_TIMEOUT_S;
  http::Fetch opener{};  // every request; empty: the program's HTTP client
  std::optional<QString> auth_base_url = AUTH_BASE_URL;
  std::function<double()> clock{};  // monotonic seconds for the QR budget
  int qr_timeout_s = QR_LOGIN_TIMEOUT_S;
  QString web_home_url = WEB_HOME_URL;
  QString accounts_origin = XIAOYUZHOU_ACCOUNTS_ORIGIN;
};

// Answer headers by lower-cased name; of a repeated name the first value.
using HeaderMap = std::map<QString, QString>;

// One answer: status, headers and the body's JSON object (empty when it is none).
struct Answer {
  int status = 0;
  HeaderMap headers{};
  Json body = Json::object();
};

struct RequestOptions {
  std::optional<http::Headers> headers{};  // complete; absent or empty: the app set without a token
  std::optional<std::string> raw_body{};   // sent as it is (also when empty)
  bool allow_401 = false;                  // a 401 answer comes back instead of raising
  bool follow_redirects = false;           // only for requests that carry no token
  bool json_answer = false;                // a 2xx answer that is no JSON object is a failure
};

// One podcast's episode pages fetched so far: each episode as the listing gives it, in answer
// order (an entry without an id keeps its place with an empty id). Only what a track needs is
// kept, not the episode's whole answer with its show notes.
struct EpisodeCache {
  std::vector<TrackMeta> items{};
  QSet<QString> ids{};  // of the items: an episode a page repeats is not read twice
  std::optional<Json> next_key{};
  std::set<std::string> keys{};  // every continuation the platform gave, as one-line JSON
  bool done = false;
  bool full = false;  // it holds MAX_EPISODES and the platform sent more
  int pages = 0;
  int repeating_pages = 0;  // the last pages in a row that brought no episode not read before
};

class XiaoyuzhouProvider : public PlatformProvider {
 public:
  using Options = XiaoyuzhouOptions;

  // Throws std::invalid_argument for an address that is not http(s) with a host. Sends nothing
  // and reads no file.
  explicit XiaoyuzhouProvider(const std::optional<QString>& base_url = API_BASE_URL,
                              std::optional<CredentialStore> store = std::nullopt, Options options = {});

  // Trimmed, trailing "/" removed; empty gives API_BASE_URL. Throws std::invalid_argument
  // "小宇宙 API 地址必须是 http(s)://主机[:端口] 形式：'<raw>'".
  static QString _normalize(const std::optional<QString>& raw);

  QString base_url() const override;
  QString auth_base_url() const { return auth_base_url_; }
  void set_base_url(const QString& base_url);
  int qr_timeout_s() const { return qr_timeout_s_; }
  // Requests handed to the transport, refreshes and failures included.
  long long request_count() const { return request_count_.load(); }
  // Why the last QR code ended without a login.
  QString last_failure() const override;
  LoginState state() const;
  const CredentialStore& store() const { return store_; }

  bool session_ready() override;
  LoginState login_status() override;
  LoginChallenge login_start(bool force = false) override;
  LoginState login_poll() override;
  void logout() override;
  std::pair<bool, QString> check_connection() override;
  std::vector<PlaylistMeta> list_playlists(int offset = 0, int limit = 50) override;
  std::vector<TrackMeta> list_tracks(const QString& playlist_id, int offset = 0, int limit = 100,
                                     const std::optional<PlaylistMeta>& meta = std::nullopt) override;
  // Every failure becomes a coded source; there is no quality choice, `quality` is ignored.
  std::optional<PlaybackSource> playback(const QString& track_id,
                                         const std::optional<QString>& quality = std::nullopt) override;
  bool offers_song_url() const override { return true; }
  // The episode's audio address ("" for an empty id). Throws the PlatformError family.
  QString song_url(const QString& track_id) override;

  // Transport and pieces, open for the provider's own tests.
  std::optional<PlatformCredential> _load_credential();
  QString _access_token();
  QString _refresh_token();
  QString _current_device_id();
  void _save_login(const QString& access, const QString& refresh);
  http::Headers _app_headers(const QString& token = {});
  Answer _request(const std::string& method, const QString& url, const std::optional<Json>& payload = std::nullopt,
                  const RequestOptions& options = {});
  static Json _parse_body(std::string_view raw);
  Json _with_refresh(const std::function<Json(const QString& token)>& call);
  Json _api_post(const QString& path, const Json& payload);
  Json _api_get(const QString& path, const api::QueryParams& params);
  bool _refresh_tokens();
  void _fetch_episode_page(const QString& pid, EpisodeCache& cache);
  // Audio addresses of free episodes seen so far.
  std::optional<QString> known_episode_url(const QString& eid) const;

 private:
  // Tokens whose save failed, used while the store still holds the login they replaced.
  struct UnsavedLogin {
    QString access, refresh, device_id;
    QString replaced_token;
  };
  std::optional<UnsavedLogin> unsaved_for(const std::optional<PlatformCredential>& stored);
  void set_state(LoginState state);
  Json probe_subscriptions();

  QString base_url_;
  QString auth_base_url_;
  CredentialStore store_;
  double timeout_;
  http::Fetch opener_;
  std::function<double()> clock_;
  int qr_timeout_s_;
  QString web_home_url_;
  QString accounts_origin_;
  const QString device_id_;

  mutable std::mutex mutex_;  // the fields below; never held across a request
  LoginState state_ = DEFAULT_STATE;
  QString qr_id_;
  double qr_started_at_ = 0.0;
  QString last_failure_;
  std::map<QString, QString> episode_urls_;
  std::optional<UnsavedLogin> unsaved_;

  std::map<QString, EpisodeCache> episode_cache_;  // listing runs one call at a time
  std::atomic<long long> request_count_{0};
};

}  // namespace corvalen::providers::platform::xiaoyuzhou

namespace corvalen::providers::platform {
using xiaoyuzhou::XiaoyuzhouProvider;
}  // namespace corvalen::providers::platform
