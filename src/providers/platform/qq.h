#pragma once
// The QQ Music provider. It reaches QQ Music only through a QQ Music API server (the built-in
// local service, or one the user names in qq_api_base_url): plain GET requests with a
// `timestamp` parameter, the session cookie only in the Cookie header, one retry of HTTP 502 and
// 503, and every failure mapped onto the PlatformError family with the (redacted) address. The
// transport logs nothing; the operations log the errors' safe texts, never a body, header,
// cookie or whole QR key.
//
// Threads: login and session operations come from one thread at a time; playback() may run on
// several threads of one instance at once. Shared fields sit behind a mutex that is never held
// across a request; the request counter and the quality flag are atomic.
#include "domain/download_result.h"
#include "providers/platform/api_common.h"
#include "providers/platform/base.h"
#include "providers/platform/credentials.h"
#include "providers/platform/errors.h"
#include "providers/platform/settings.h"
#include "util/json.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalen::providers::platform::qq {

inline const QString PLATFORM_ID = QStringLiteral("qq");
inline constexpr double DEFAULT_TIMEOUT_S = 12.0;
inline constexpr double QR_CREATE_TIMEOUT_S = 30.0;
inline constexpr int QR_CREATE_ATTEMPTS = 5;
inline constexpr double QR_CREATE_RETRY_DELAYS_S[] = {0.5, 1.0, 2.0, 3.0};
inline constexpr double QR_CANCEL_TIMEOUT_S = 2.0;
inline constexpr double TRANSIENT_RETRY_PAUSE_S = 0.6;  // before the one retry of HTTP 502/503
inline constexpr int QR_LOGIN_TIMEOUT_S = 180;
// Codes of the QR check answer.
inline constexpr int QR_EXPIRED = 800;
inline constexpr int QR_WAITING = 801;
inline constexpr int QR_SCANNED = 802;
inline constexpr int QR_SUCCESS = 803;
inline constexpr const char* LOGIN_CHANNEL = "qqmusic";
inline constexpr const char* USER_AGENT = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) corvalen/qq";

// The advice shown for a failureHint key of a failed QR login.
const std::vector<std::pair<QString, QString>>& FAILURE_HINTS();
// The download outcome of a playback hint key.
const std::vector<std::pair<QString, domain::DownloadCode>>& HINT_CODES();
// Refusals after which the next quality of a chain is worth a try.
inline const QSet<QString> LEVEL_FALLBACK_CODES = {QStringLiteral("NO_SOURCE"), QStringLiteral("VIP_REQUIRED"),
                                                   QStringLiteral("URL_EMPTY")};

using api::QueryParams;
using api::QueryValue;

// The FAILURE_HINTS text of payload.failureHint.key (trimmed), or "".
QString _failure_hint_text(const Json& payload);
// The outcome of a refused play address: the hint's code, else NO_SOURCE for result 104003,
// else URL_EMPTY.
domain::DownloadCode _classify_playback_failure(const QString& hint, const Json& codes);

struct QQMusicOptions {
  double timeout = DEFAULT_TIMEOUT_S;
  int qr_timeout_s = QR_LOGIN_TIMEOUT_S;
  api::Seams seams{};
};

// How one _get_json call treats its answer.
struct GetOptions {
  bool code_is_status = true;       // false: the body's `code` is a QR state, never judged
  std::optional<double> timeout{};  // absent: the provider's
};

class QQMusicProvider : public PlatformProvider {
 public:
  using Options = QQMusicOptions;
  // The service quality asked for when playback() is given no quality.
  static inline const QString PLAYBACK_QUALITY = QStringLiteral("best");

  // Throws std::invalid_argument for an address that is not http(s) with a host (empty: the
  // QQ Music default). Sends nothing and reads no file.
  explicit QQMusicProvider(const QString& base_url = DEFAULT_QQ_BASE_URL,
                           std::optional<CredentialStore> store = std::nullopt, Options options = {});

  QString base_url() const override;
  void set_base_url(const QString& base_url);
  int qr_timeout_s() const { return qr_timeout_s_; }
  // HTTP attempts sent, retries included.
  long long request_count() const { return request_count_.load(); }
  Json profile() const;
  QString last_failure() const override;
  QString last_failure_hint() const override;
  double retry_after_s() const override;
  // The server refused the quality parameter once; play requests go without it from then on.
  bool quality_unsupported() const { return quality_unsupported_.load(); }

  LoginState login_status() override;
  LoginChallenge login_start(bool force = false) override;
  LoginState login_poll() override;
  void logout() override;
  void cancel_login() override;
  QString session_cookie() override;
  // Always a value: the address, or the refusal in `code`.
  std::optional<PlaybackSource> playback(const QString& track_id,
                                         const std::optional<QString>& quality = std::nullopt) override;
  bool playback_takes_quality() const override { return true; }
  std::pair<bool, QString> check_connection() override;
  std::vector<PlaylistMeta> list_playlists(int offset = 0, int limit = 50) override;
  std::vector<TrackMeta> list_tracks(const QString& playlist_id, int offset = 0, int limit = 100,
                                     const std::optional<PlaylistMeta>& meta = std::nullopt) override;
  // Songs by keyword, without a login.
  std::vector<TrackMeta> search(const QString& keyword, int limit = 10);
  // The address of the best quality; "" when there is none and no reason; throws PlatformError
  // "QQ音乐无法播放：..." for a refusal.
  QString song_url(const QString& track_id) override;
  bool offers_song_url() const override { return true; }

  // Transport and pieces, open for the provider's own tests and diagnostics.
  QString _build_url(const QString& path, const QueryParams& params = {}) const;
  Json _get_json(const QString& path, const QueryParams& params = {}, const GetOptions& options = {});
  [[noreturn]] static void _raise_http_error(int status, std::string_view body, const QString& url);
  static QString _upstream_error_detail(std::string_view body);
  static Json _parse_payload(std::string_view raw, const QString& url, bool code_is_status);
  static QString _describe_failure(const Json& payload);
  static std::optional<TrackMeta> _track_of(const Json& song);
  // The failure of a page whose login the service refused, for a user to act on; the cause is logged.
  PlatformAuthExpiredError _login_lost(const PlatformError& exc);
  static PlatformError _playlist_tracks_error(const QString& playlist_name, const QString& remote_tid,
                                              const QString& dir_id, const QueryParams& params,
                                              const PlatformError& exc);
  static bool _qr_retryable(const std::exception& exc);
  PlaybackSource _playback_once(const QString& track_id, const QString& level, const QString& head);
  std::optional<PlatformCredential> _load_credential();
  void _save_credential(const QString& cookie, const Json& profile = Json());
  void _require_login(const QString& url);
  void _cancel_qr_key(const QString& key);

 private:
  QString build_url(const QString& base, const QString& path, const QueryParams& params,
                    const QSet<QString>& masked = {}) const;
  Json create_qr_key();
  void enrich_profile();
  LoginState state() const;
  LoginState set_state(LoginState state);

  CredentialStore store_;
  double timeout_;
  int qr_timeout_s_;
  api::Seams seams_;

  std::mutex load_mutex_;     // one read of the credential file at a time
  mutable std::mutex mutex_;  // the fields below; never held across a request
  QString base_url_;
  LoginState state_ = DEFAULT_STATE;
  std::optional<PlatformCredential> credential_;
  bool credential_loaded_ = false;
  QString qr_key_;
  double qr_started_at_ = 0.0;
  Json profile_ = Json::object();
  QString last_failure_;
  QString last_failure_hint_;
  double retry_after_s_ = 0.0;
  // The total the service gave with the last track page of a playlist (by its tid): a later page
  // without a song list ends that list once the total has been read.
  std::pair<QString, long long> listed_total_{};

  std::atomic<long long> request_count_{0};
  std::atomic<bool> quality_unsupported_{false};
};

}  // namespace corvalen::providers::platform::qq

namespace corvalen::providers::platform {
using qq::QQMusicProvider;
}  // namespace corvalen::providers::platform
