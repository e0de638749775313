#pragma once
// The NetEase Cloud Music provider. It never talks to NetEase itself: every request is a plain
// GET to the local api-enhanced server, with a `timestamp` parameter that keeps the server from
// answering from its cache, and the session cookie only in the Cookie header. Every failure of a
// request reaches the caller as an error of the PlatformError family carrying the (redacted)
// address; log lines name the request path, never the address, headers, body or cookie.
//
// Threads: login and session operations come from one thread at a time; playback() may run on
// several threads of one instance at once. The credential cache sits behind a mutex that is
// never held across a request; the request counter is atomic.
#include "providers/platform/api_common.h"
#include "providers/platform/base.h"
#include "providers/platform/credentials.h"
#include "providers/platform/errors.h"
#include "providers/platform/settings.h"
#include "util/json.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace corvalen::providers::platform::netease {

// Codes of the QR check answer.
inline constexpr int QR_EXPIRED = 800;
inline constexpr int QR_WAITING = 801;
inline constexpr int QR_SCANNED = 802;
inline constexpr int QR_SUCCESS = 803;
inline constexpr int QR_LOGIN_TIMEOUT_S = 180;
inline constexpr double DEFAULT_TIMEOUT_S = 5.0;
inline constexpr int TRANSIENT_RETRIES = 2;
inline constexpr double TRANSIENT_BACKOFF_S[] = {0.25, 0.8};
// Sent with every request.
inline constexpr const char* USER_AGENT = "corvalen/0.1 (+https://corvalen.example.org)";
inline constexpr const char* REFERER = "https://music.163.com/";
// Cookie attribute names (lower case) that never name a cookie.
inline const QSet<QString> COOKIE_ATTRIBUTES = {
    QStringLiteral("expires"), QStringLiteral("max-age"),  QStringLiteral("domain"),   QStringLiteral("path"),
    QStringLiteral("secure"),  QStringLiteral("httponly"), QStringLiteral("samesite"), QStringLiteral("priority"),
};

using api::QueryParams;
using api::QueryValue;

// A sendable Cookie header from pasted Set-Cookie text: attributes dropped, pairs in order of
// first occurrence (a repeated name keeps its first place and takes the last value), joined by
// "; ". Empty when no pair survives.
QString normalize_cookie(const std::optional<QString>& raw);

// The image bytes of a QR data address ("data:...;base64,<data>") or of bare Base64. Throws
// std::invalid_argument "二维码图片为空", "二维码 dataURL 缺少 base64 内容" or
// "二维码 base64 解码失败: <reason>"; no message quotes the input.
QByteArray decode_qr_image(const std::optional<QString>& image_url);

// The list under `key` at the top level, else under data.`key`; none when the answer has neither
// (a page without its list, which no listing may take for an empty one).
const Json* _extract_list(const Json& payload, const char* key);
// Throws PlatformAuthExpiredError (with `url`) when code or data.code is 301 or 401 and no
// data.profile object proves the login.
void _raise_if_unauthorized(const Json& payload, const QString& url);
// Empty after trimming ASCII white space, or an HTML page ("<").
bool _looks_transient_body(std::string_view raw);

struct NeteaseOptions {
  double timeout = DEFAULT_TIMEOUT_S;
  int qr_timeout_s = QR_LOGIN_TIMEOUT_S;
  api::Seams seams{};
};

class NeteaseProvider : public PlatformProvider {
 public:
  using Options = NeteaseOptions;
  // Used when playback() is given no quality.
  static inline const QStringList PLAYBACK_LEVELS = {QStringLiteral("exhigh"), QStringLiteral("standard")};

  // Throws std::invalid_argument for an address that is not http(s) with a host (empty: the
  // default). Sends nothing and reads no file.
  explicit NeteaseProvider(const QString& base_url = DEFAULT_BASE_URL,
                           std::optional<CredentialStore> store = std::nullopt, Options options = {});

  QString base_url() const override;
  // Re-targets the provider (an INFO line when the address really changes); an invalid address
  // throws std::invalid_argument and changes nothing.
  void set_base_url(const QString& base_url);
  int qr_timeout_s() const { return qr_timeout_s_; }
  double timeout() const { return timeout_; }
  // _get_json calls that received a JSON object.
  long long request_count() const { return request_count_.load(); }
  // The account profile last read from the server.
  Json profile() const;

  LoginState login_status() override;
  LoginChallenge login_start(bool force = false) override;
  LoginState login_poll() override;
  void logout() override;
  QString session_cookie() override;
  // Always a value: the address, or the reason in `code`.
  std::optional<PlaybackSource> playback(const QString& track_id,
                                         const std::optional<QString>& quality = std::nullopt) override;
  bool playback_takes_quality() const override { return true; }
  std::pair<bool, QString> check_connection() override;
  std::vector<PlaylistMeta> list_playlists(int offset = 0, int limit = 50) override;
  std::vector<TrackMeta> list_tracks(const QString& playlist_id, int offset = 0, int limit = 100,
                                     const std::optional<PlaylistMeta>& meta = std::nullopt) override;

  // Transport, open for the provider's own tests and diagnostics.
  QString _build_url(const QString& path, const QueryParams& params = {}) const;
  // The answer's top-level object; throws the PlatformError family.
  Json _get_json(const QString& path, const QueryParams& params = {}, const QString& cookie = {});
  // The error of an HTTP status, returned for the caller to throw (its type kept).
  static std::exception_ptr _http_error(int status, const QString& url);
  std::optional<PlatformCredential> _load_credential();
  // Guard of requests that need the account; no request.
  PlatformCredential _require_session(const QString& url);

 private:
  QString build_url(const QString& base, const QString& path, const QueryParams& params, long long timestamp,
                    const QSet<QString>& masked = {}) const;
  std::pair<std::string, int> fetch_once(const std::string& url, const http::Headers& headers, const QString& path,
                                         const QString& error_url);
  Json fetch_profile(const QString& cookie);
  void apply_profile(const PlatformCredential& credential, const Json& profile);
  void complete_login(const QString& cookie);
  std::pair<QString, QString> classify_unavailable(const QString& track_id, const QString& cookie);
  LoginState state() const;
  void set_state(LoginState state);

  CredentialStore store_;
  double timeout_;
  int qr_timeout_s_;
  api::Seams seams_;

  mutable std::mutex mutex_;  // everything below but the counter; never held across a request
  QString base_url_;
  LoginState state_ = DEFAULT_STATE;
  std::optional<PlatformCredential> credential_;
  bool credential_loaded_ = false;
  QString qr_key_;
  double qr_started_at_ = 0.0;
  Json profile_ = Json::object();

  std::atomic<long long> request_count_{0};
};

}  // namespace corvalen::providers::platform::netease

namespace corvalen::providers::platform {
using netease::decode_qr_image;
using netease::NeteaseProvider;
}  // namespace corvalen::providers::platform
