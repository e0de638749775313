#include "providers/platform/qq.h"

#include "base/logging_setup.h"
#include "providers/platform/quality.h"
#include "providers/platform/redact.h"
#include "util/errors.h"
#include "util/text.h"

#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

namespace corvalen::providers::platform::qq {

namespace {

Logger& log() { return get_log("providers.platform.qq"); }

// A JSON number (not a boolean) equal to `n`, as Python compares numbers.
bool number_equals(const Json& value, long long n) {
  if (value.is_number_float()) return value.get<double>() == static_cast<double>(n);
  return api::integer_value(value) == n;
}

// A JSON number (not a boolean) above 0, as a double.
std::optional<double> positive_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  if (!(d > 0) || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Lenient whole number of counts: a whole number in any spelling (a fraction cut), a text integer
// parsed, true 1, anything else 0.
long long count_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return api::whole_number(value).value_or(0);
}

// The service's count of a whole list, read as the playlists' counts are; none where it gave
// none, or no count.
std::optional<long long> total_of(const Json& answer) {
  const std::optional<long long> total = api::whole_number(api::member(answer, "total"));
  if (!total || *total < 0) return std::nullopt;
  return total;
}

// How the texts of an answer refused for its size name it.
const QString ANSWER = QStringLiteral("QQ音乐服务的响应");

// Whether a failure is the service refusing the login (its 401 in any spelling, or HTTP 403).
bool refuses_login(const PlatformError& e) {
  return dynamic_cast<const PlatformNotLoggedInError*>(&e) || dynamic_cast<const PlatformAuthExpiredError*>(&e);
}

// What a list answer said of itself: "（code 400：原因）", the parts it has (its code only where it
// is no success, in any spelling); "" when it said nothing.
QString refusal_detail(const Json& answer) {
  QStringList parts;
  if (const Json& code = api::member(answer, "code"); !api::code_is_success(code))
    parts << QStringLiteral("code %1").arg(api::code_text(code));
  const QString message = api::text_or_empty(api::first_non_empty(answer, {"message", "msg"})).trimmed();
  if (!message.isEmpty()) parts << message;
  return parts.isEmpty() ? QString() : QStringLiteral("（") + parts.join(QStringLiteral("：")) + QStringLiteral("）");
}

QString audio_ext_or_mp3(const QString& url) {
  try {
    return audio_ext_from_url(url);
  } catch (const std::invalid_argument&) {
    return QStringLiteral("mp3");
  }
}

}  // namespace

const std::vector<std::pair<QString, QString>>& FAILURE_HINTS() {
  static const std::vector<std::pair<QString, QString>> hints = {
      {QStringLiteral("login.device-limit"),
       QStringLiteral("该账号登录设备数已达上限：请先在 QQ 音乐 App 的设备管理里删除旧设备，再重新扫码")},
      {QStringLiteral("login.wrong-scan-app"),
       QStringLiteral("扫码的 App 与登录通道不匹配：请用 QQ 音乐 App 扫这张码")},
      {QStringLiteral("login.rate-limited"), QStringLiteral("登录尝试太频繁，请稍等片刻再扫码")},
      {QStringLiteral("login.account-restricted"), QStringLiteral("该账号当前受限，无法登录 QQ 音乐")},
      {QStringLiteral("login.account-banned"), QStringLiteral("该账号已被封禁")},
      {QStringLiteral("login.account-binding"), QStringLiteral("该账号绑定异常：请到 QQ 音乐 App 里检查账号绑定")},
      {QStringLiteral("login.rejected"), QStringLiteral("QQ 音乐拒绝了这次登录，请重试")},
  };
  return hints;
}

const std::vector<std::pair<QString, domain::DownloadCode>>& HINT_CODES() {
  using domain::DownloadCode;
  static const std::vector<std::pair<QString, DownloadCode>> codes = {
      {QStringLiteral("playback.maybe-membership"), DownloadCode::VIP_REQUIRED},
      {QStringLiteral("playback.maybe-region-restricted"), DownloadCode::REGION_RESTRICTED},
      {QStringLiteral("playback.maybe-taken-down"), DownloadCode::NO_SOURCE},
      {QStringLiteral("playback.quality-file-unavailable"), DownloadCode::NO_SOURCE},
      {QStringLiteral("playback.preview-unavailable"), DownloadCode::NO_SOURCE},
      {QStringLiteral("playback.preview-missing"), DownloadCode::NO_SOURCE},
  };
  return codes;
}

QString _failure_hint_text(const Json& payload) {
  const QString key = api::text_or_empty(api::member(api::member(payload, "failureHint"), "key")).trimmed();
  if (key.isEmpty()) return {};
  for (const auto& [k, text] : FAILURE_HINTS())
    if (k == key) return text;
  return {};
}

domain::DownloadCode _classify_playback_failure(const QString& hint, const Json& codes) {
  for (const auto& [k, code] : HINT_CODES())
    if (k == hint) return code;
  if (number_equals(api::member(codes, "result"), 104003)) return domain::DownloadCode::NO_SOURCE;
  return domain::DownloadCode::URL_EMPTY;
}

// ---------------------------------------------------------------------------------------------
// Transport

QQMusicProvider::QQMusicProvider(const QString& base_url, std::optional<CredentialStore> store, Options options)
    : store_(store ? std::move(*store) : CredentialStore()),
      timeout_(options.timeout),
      qr_timeout_s_(options.qr_timeout_s),
      seams_(std::move(options.seams)),
      base_url_(normalize_base_url(base_url, PLATFORM_ID)) {
  platform_id = PLATFORM_ID;
  display_name = QStringLiteral("QQ音乐");
  // The service hands out at most 100 songs a page, whatever is asked.
  max_page_size = 100;
}

QString QQMusicProvider::base_url() const {
  std::lock_guard lock(mutex_);
  return base_url_;
}

void QQMusicProvider::set_base_url(const QString& base_url) {
  const QString url = normalize_base_url(base_url, PLATFORM_ID);
  std::lock_guard lock(mutex_);
  if (url != base_url_) log().info("QQ音乐地址切换: %s -> %s", base_url_, url);
  base_url_ = url;
}

Json QQMusicProvider::profile() const {
  std::lock_guard lock(mutex_);
  return profile_;
}

QString QQMusicProvider::last_failure() const {
  std::lock_guard lock(mutex_);
  return last_failure_;
}

QString QQMusicProvider::last_failure_hint() const {
  std::lock_guard lock(mutex_);
  return last_failure_hint_;
}

double QQMusicProvider::retry_after_s() const {
  std::lock_guard lock(mutex_);
  return retry_after_s_;
}

LoginState QQMusicProvider::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

LoginState QQMusicProvider::set_state(LoginState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
  return state;
}

QString QQMusicProvider::build_url(const QString& base, const QString& path, const QueryParams& params,
                                   const QSet<QString>& masked) const {
  QueryParams query;
  bool has_timestamp = false;
  for (const auto& [key, value] : params) {
    if (!value.present()) continue;
    has_timestamp = has_timestamp || key == QLatin1String("timestamp");
    query.emplace_back(key, value);
  }
  if (!has_timestamp) query.emplace_back(QStringLiteral("timestamp"), QueryValue(api::now_ms()));
  const QString separator = path.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?");
  return base + path + separator + QString::fromStdString(api::form_encode(query, masked));
}

QString QQMusicProvider::_build_url(const QString& path, const QueryParams& params) const {
  return build_url(base_url(), path, params);
}

Json QQMusicProvider::_get_json(const QString& path, const QueryParams& params, const GetOptions& options) {
  // One time stamp for the request and its error address.
  QueryParams stamped = params;
  if (std::none_of(params.begin(), params.end(), [](const auto& p) { return p.first == QLatin1String("timestamp"); }))
    stamped.emplace_back(QStringLiteral("timestamp"), QueryValue(api::now_ms()));
  const QString base = base_url();
  http::Request request;
  request.url = build_url(base, path, stamped).toStdString();
  // Errors carry the address with the one-time QR key masked.
  const QString error_url = build_url(base, path, stamped, {QStringLiteral("key")});
  request.headers.add("User-Agent", USER_AGENT);
  request.headers.add("Accept", "application/json");
  const QString cookie = session_cookie();
  if (!cookie.isEmpty()) request.headers.add("Cookie", cookie.toStdString());
  const double timeout = options.timeout.value_or(timeout_);
  request.connect_timeout_s = timeout;
  request.read_timeout_s = timeout;
  // A redirect is answered as the HTTP error it is: the cookie never leaves this address.
  request.follow_redirects = false;
  // Path segments are escaped by us; nothing may fold "." or ".." into another route.
  request.path_as_is = true;

  for (int attempt = 1; attempt <= 2; ++attempt) {
    ++request_count_;
    const http::Response response = seams_.perform(request);
    // An error status wins over a body cut afterwards; its detail then reads as empty.
    if (response.status != 0 && (response.status < 200 || response.status > 299)) {
      if ((response.status == 502 || response.status == 503) && attempt == 1) {
        seams_.pause(TRANSIENT_RETRY_PAUSE_S);
        continue;
      }
      _raise_http_error(response.status, response.error ? std::string_view() : std::string_view(response.body),
                        error_url);
    }
    if (response.error) {
      const http::Error& e = *response.error;
      if (api::is_timeout(e)) throw PlatformTimeoutError({}, std::nullopt, error_url);
      if (e.kind == http::ErrorKind::TooLarge)
        throw PlatformError(api::body_over_cap(ANSWER, api::body_cap(request)), std::nullopt, error_url);
      const QString reason = api::failure_reason(e);
      throw PlatformNetworkError(QStringLiteral("无法连接 QQ音乐内置服务：") + reason, std::nullopt, error_url);
    }
    return _parse_payload(response.body, error_url, options.code_is_status);
  }
  throw PlatformError({}, std::nullopt, error_url);  // not reached: attempt 2 always returns or throws
}

void QQMusicProvider::_raise_http_error(int status, std::string_view body, const QString& url) {
  if (status == 401) throw PlatformNotLoggedInError({}, std::nullopt, url);
  if (status == 409) throw PlatformSessionBusyError({}, std::nullopt, url);
  if (status == 429) throw PlatformRateLimitError({}, std::nullopt, url);
  if (status == 403) throw PlatformAuthExpiredError({}, std::nullopt, url);
  QString message = QStringLiteral("QQ音乐服务返回 HTTP %1").arg(status);
  const QString detail = _upstream_error_detail(body);
  if (!detail.isEmpty()) message += QStringLiteral(": ") + detail;
  throw PlatformError(message, status, url);
}

QString QQMusicProvider::_upstream_error_detail(std::string_view body) {
  if (body.empty()) return {};
  const std::optional<Json> parsed = try_parse_outside_json(body, nullptr, InvalidUtf8::Replaced);
  if (!parsed || !parsed->is_object()) return {};
  QStringList parts;
  if (const auto code = api::integer_value(api::member(*parsed, "code"))) parts << QStringLiteral("code %1").arg(*code);
  for (const char* key : {"message", "msg"}) {
    const Json& v = api::member(*parsed, key);
    if (!v.is_string()) continue;
    const QString t = QString::fromStdString(v.get<std::string>()).trimmed();
    if (t.isEmpty()) continue;
    parts << t;
    break;
  }
  for (const char* key : {"upstreamHttpStatus", "upstreamGlobalCode", "global"})
    if (const auto n = api::integer_value(api::member(*parsed, key)))
      parts << QString::fromUtf8(key) + QLatin1Char('=') + QString::number(*n);
  return parts.join(QStringLiteral("，"));
}

Json QQMusicProvider::_parse_payload(std::string_view raw, const QString& url, bool code_is_status) {
  std::optional<Json> parsed;
  try {
    parsed = parse_outside_json(raw, InvalidUtf8::Replaced);
  } catch (const OutsideJsonBoundError& e) {
    throw PlatformError(api::parse_over_bound(ANSWER, e), std::nullopt, url);
  } catch (const DecodeError&) {
    throw PlatformError(QStringLiteral("QQ音乐服务返回的不是有效 JSON（服务可能未就绪）"), std::nullopt, url);
  }
  if (!parsed->is_object()) throw PlatformError(QStringLiteral("QQ音乐服务返回结构异常"), std::nullopt, url);
  if (!code_is_status) return std::move(*parsed);
  const Json& code = api::member(*parsed, "code");
  // A refused login in any spelling of the number (401, 401.0, "401").
  if (api::whole_number(code) == 401LL) throw PlatformNotLoggedInError({}, std::nullopt, url);
  if (number_equals(code, 409)) throw PlatformSessionBusyError({}, std::nullopt, url);
  if (number_equals(code, 429)) throw PlatformRateLimitError({}, std::nullopt, url);
  if (const auto n = api::integer_value(code); n && *n >= 500) {
    const QString message = api::text_or_empty(api::member(*parsed, "message"));
    throw PlatformError(QStringLiteral("QQ音乐服务错误（code %1）：%2")
                            .arg(*n)
                            .arg(message.isEmpty() ? QStringLiteral("未知") : message),
                        std::nullopt, url);
  }
  return std::move(*parsed);
}

// ---------------------------------------------------------------------------------------------
// Session and login state

std::optional<PlatformCredential> QQMusicProvider::_load_credential() {
  std::lock_guard load(load_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (credential_loaded_) return credential_;
    credential_loaded_ = true;  // a failed read is never repeated
  }
  std::optional<PlatformCredential> credential;
  try {
    credential = store_.load(PLATFORM_ID);
  } catch (const std::system_error& e) {
    log().warning("QQ音乐凭据读取失败（按未登录处理）: %s", error_message(e));
  }
  std::lock_guard lock(mutex_);
  credential_ = std::move(credential);
  return credential_;
}

QString QQMusicProvider::session_cookie() {
  const std::optional<PlatformCredential> credential = _load_credential();
  return credential ? credential->cookie : QString();
}

void QQMusicProvider::_save_credential(const QString& cookie, const Json& profile) {
  const Json& p = api::as_object(profile);
  PlatformCredential credential;
  credential.platform = PLATFORM_ID;
  credential.cookie = cookie;
  credential.user_id = api::text_or_empty(api::first_non_empty(p, {"uin", "musicid"}));
  credential.nickname = api::text_or_empty(api::first_non_empty(p, {"nick", "nickname"}));
  credential.obtained_at = api::wall_time_s();
  try {
    store_.save(credential);
  } catch (const std::system_error& e) {
    log().warning("QQ音乐凭据保存失败（本次登录仍可用）: %s", error_message(e));
  }
  std::lock_guard load(load_mutex_);
  std::lock_guard lock(mutex_);
  credential_ = std::move(credential);
  credential_loaded_ = true;
}

LoginState QQMusicProvider::login_status() {
  const std::optional<PlatformCredential> credential = _load_credential();
  if (!credential || !credential->has_secret()) return set_state(LoginState::LOGGED_OUT);
  Json answer;
  try {
    answer = _get_json(QStringLiteral("/login/status"));
  } catch (const PlatformError& e) {
    log().warning("QQ音乐登录态检查失败: %s", e.describe());
    // Only a refused login is an expired one; an outage or a server fault is no verdict on it.
    if (dynamic_cast<const PlatformNotLoggedInError*>(&e) || dynamic_cast<const PlatformAuthExpiredError*>(&e))
      return set_state(LoginState::EXPIRED);
    throw;
  }
  const Json& profile = api::as_object(api::member(api::member(answer, "data"), "profile"));
  if (profile.empty()) return set_state(LoginState::EXPIRED);
  std::lock_guard lock(mutex_);
  profile_ = profile;
  state_ = LoginState::LOGGED_IN;
  return state_;
}

void QQMusicProvider::_require_login(const QString& url) {
  if (session_cookie().isEmpty()) throw PlatformNotLoggedInError({}, std::nullopt, url);
}

// ---------------------------------------------------------------------------------------------
// QR login start

Json QQMusicProvider::create_qr_key() {
  try {
    return _get_json(QStringLiteral("/login/qr/key"), {{QStringLiteral("channel"), LOGIN_CHANNEL}});
  } catch (const PlatformRateLimitError&) {
    throw;
  } catch (const PlatformError& e) {
    if (!e.describe().contains(QStringLiteral("HTTP 400"))) throw;
    log().warning("QQ音乐服务不认 channel=%s（HTTP 400），退回默认通道；换票通道可能不匹配扫码 App", LOGIN_CHANNEL);
  }
  return _get_json(QStringLiteral("/login/qr/key"));
}

bool QQMusicProvider::_qr_retryable(const std::exception& exc) {
  if (dynamic_cast<const PlatformTimeoutError*>(&exc) || dynamic_cast<const PlatformNetworkError*>(&exc)) return true;
  const auto* platform = dynamic_cast<const PlatformError*>(&exc);
  if (!platform || !platform->status_code()) return false;
  const int status = *platform->status_code();
  return status == 500 || status == 502 || status == 503 || status == 504;
}

void QQMusicProvider::_cancel_qr_key(const QString& key) {
  if (key.isEmpty()) return;
  try {
    _get_json(QStringLiteral("/login/qr/cancel"), {{QStringLiteral("key"), key}},
              {.code_is_status = false, .timeout = QR_CANCEL_TIMEOUT_S});
  } catch (const std::exception& e) {
    log().info("QQ音乐取消旧二维码失败（忽略）: %s", error_type_name(e));
  }
}

LoginChallenge QQMusicProvider::login_start(bool force) {
  if (!force && login_status() == LoginState::LOGGED_IN)
    return LoginChallenge{.kind = QStringLiteral("already_logged_in"), .message = QStringLiteral("已登录")};
  std::exception_ptr last_error;
  for (int attempt = 1; attempt <= QR_CREATE_ATTEMPTS; ++attempt) {
    QString key;
    std::exception_ptr raise;
    try {
      const Json key_answer = create_qr_key();
      key = api::text_or_empty(api::member(api::member(key_answer, "data"), "unikey"));
      if (key.isEmpty()) {
        last_error = std::make_exception_ptr(PlatformError(QStringLiteral("QQ音乐服务未返回二维码 key")));
        log().warning("QQ音乐二维码 key 为空（attempt=%d/%d）", attempt, QR_CREATE_ATTEMPTS);
      } else {
        const Json image = _get_json(QStringLiteral("/login/qr/create"), {{QStringLiteral("key"), key}},
                                     {.timeout = QR_CREATE_TIMEOUT_S});
        const QString qrimg = api::text_or_empty(api::member(api::member(image, "data"), "qrimg"));
        if (!qrimg.isEmpty()) {
          const double started = seams_.now();
          {
            std::lock_guard lock(mutex_);
            qr_key_ = key;
            qr_started_at_ = started;
            last_failure_.clear();
            last_failure_hint_.clear();
            retry_after_s_ = 0.0;
            state_ = LoginState::QR_WAITING;
          }
          return LoginChallenge{.kind = QStringLiteral("qr"),
                                .image_url = qrimg,
                                .expires_in_s = qr_timeout_s_,
                                .message = QStringLiteral("用 QQ 音乐 App / 微信 / 手机 QQ 扫一扫登录 QQ 音乐")};
        }
        last_error = std::make_exception_ptr(PlatformError(QStringLiteral("QQ音乐服务未返回二维码图片")));
        log().warning("QQ音乐二维码图片为空（attempt=%d/%d）", attempt, QR_CREATE_ATTEMPTS);
      }
    } catch (const PlatformRateLimitError&) {
      {
        std::lock_guard lock(mutex_);
        retry_after_s_ = 20.0;
      }
      raise = std::make_exception_ptr(PlatformError(QStringLiteral("QQ音乐暂时限流（429），约 20 秒后再试")));
    } catch (const PlatformError& e) {
      last_error = std::current_exception();
      if (!_qr_retryable(e) || attempt == QR_CREATE_ATTEMPTS)
        raise = last_error;
      else
        log().warning("QQ音乐获取二维码失败（attempt=%d/%d，准备重试）: %s", attempt, QR_CREATE_ATTEMPTS, e.describe());
    } catch (...) {
      raise = std::current_exception();
    }
    // A key that led to no shown QR code is released at once.
    _cancel_qr_key(key);
    if (raise) std::rethrow_exception(raise);
    if (attempt < QR_CREATE_ATTEMPTS)
      seams_.pause(QR_CREATE_RETRY_DELAYS_S[std::min<int>(attempt, std::size(QR_CREATE_RETRY_DELAYS_S)) - 1]);
  }
  std::rethrow_exception(last_error);
}

// ---------------------------------------------------------------------------------------------
// QR login poll and failure hints

LoginState QQMusicProvider::login_poll() {
  QString key;
  double started = 0.0;
  {
    std::lock_guard lock(mutex_);
    if (qr_key_.isEmpty()) {
      state_ = LoginState::LOGGED_OUT;
      return state_;
    }
    key = qr_key_;
    started = qr_started_at_;
  }
  if (seams_.now() - started > qr_timeout_s_) {
    _cancel_qr_key(key);
    std::lock_guard lock(mutex_);
    qr_key_.clear();
    state_ = LoginState::EXPIRED;
    return state_;
  }
  Json answer;
  try {
    answer = _get_json(QStringLiteral("/login/qr/check"), {{QStringLiteral("key"), key}}, {.code_is_status = false});
  } catch (const PlatformError& e) {
    log().warning("QQ音乐扫码轮询失败: %s", e.describe());
    return state();
  }
  const Json& code = api::member(answer, "code");
  if (number_equals(code, QR_SUCCESS)) {
    const QString cookie = api::text_or_empty(api::member(answer, "cookie"));
    if (!cookie.isEmpty()) {
      _save_credential(cookie, api::as_object(api::member(answer, "data")));
      enrich_profile();
    }
    std::lock_guard lock(mutex_);
    qr_key_.clear();
    state_ = LoginState::LOGGED_IN;
    return state_;
  }
  if (number_equals(code, QR_SCANNED)) return set_state(LoginState::QR_SCANNED);
  if (number_equals(code, QR_EXPIRED)) {
    const QString failure = _describe_failure(answer);
    const QString hint = _failure_hint_text(answer);
    {
      std::lock_guard lock(mutex_);
      last_failure_ = failure;
      last_failure_hint_ = hint;
      if (const auto ms = positive_number(api::member(answer, "retryAfterMs")))
        retry_after_s_ = std::min(60.0, *ms / 1000.0);
    }
    log().warning("QQ音乐扫码失败: code=800 %s%s", failure.isEmpty() ? QStringLiteral("（无细节）") : failure,
                  hint.isEmpty() ? QString() : QStringLiteral("｜") + hint);
    std::lock_guard lock(mutex_);
    qr_key_.clear();
    state_ = LoginState::EXPIRED;
    return state_;
  }
  return set_state(LoginState::QR_WAITING);
}

void QQMusicProvider::enrich_profile() {
  Json answer;
  try {
    answer = _get_json(QStringLiteral("/login/status"));
  } catch (const PlatformError& e) {
    log().info("QQ音乐登录后资料获取失败（不影响使用）: %s", e.describe());
    return;
  }
  const Json& profile = api::as_object(api::member(api::member(answer, "data"), "profile"));
  if (profile.empty()) return;
  {
    std::lock_guard lock(mutex_);
    profile_ = profile;
  }
  const std::optional<PlatformCredential> credential = _load_credential();
  if (!credential) return;
  _save_credential(credential->cookie, profile);
}

QString QQMusicProvider::_describe_failure(const Json& payload) {
  const auto stripped = [&](const Json& v) { return api::text_or_empty(v).trimmed(); };
  QStringList parts;
  const QString message = stripped(api::member(payload, "message"));
  if (!message.isEmpty() && message != QLatin1String("QR login failed")) parts << message;
  QStringList stage_reason;
  for (const char* key : {"failureStage", "failureReason"}) {
    const QString t = stripped(api::member(payload, key));
    if (!t.isEmpty()) stage_reason << t;
  }
  if (!stage_reason.isEmpty()) parts << stage_reason.join(QStringLiteral(" / "));
  QStringList codes;
  if (const auto n = api::integer_value(api::member(payload, "upstreamHttpStatus")))
    codes << QStringLiteral("HTTP %1").arg(*n);
  for (const auto& [key, label] : {std::pair{"upstreamCode", "code"}, std::pair{"upstreamGlobalCode", "global"},
                                   std::pair{"upstreamSubCode", "sub"}})
    if (const auto n = api::integer_value(api::member(payload, key)))
      codes << QString::fromUtf8(label) + QLatin1Char('=') + QString::number(*n);
  if (const auto n = api::integer_value(api::member(api::member(payload, "primaryFailure"), "upstreamCode")))
    codes << QStringLiteral("换票环节 code=%1").arg(*n);
  const QString error_key = stripped(api::member(payload, "upstreamErrorKey"));
  if (!error_key.isEmpty()) codes << error_key;
  if (!codes.isEmpty()) parts << QStringLiteral("（") + codes.join(QStringLiteral("，")) + QStringLiteral("）");
  if (const auto ms = positive_number(api::member(payload, "retryAfterMs")))
    parts << QStringLiteral("服务建议 %1 秒后重试").arg(api::clamped_whole(*ms / 1000.0));
  return parts.join(QStringLiteral("："));
}

// ---------------------------------------------------------------------------------------------
// Logout, cancel and connection check

void QQMusicProvider::cancel_login() {
  QString key;
  {
    std::lock_guard lock(mutex_);
    key = qr_key_;
  }
  if (key.isEmpty()) return;
  log().info("QQ音乐取消登录会话");
  try {
    _get_json(QStringLiteral("/login/qr/cancel"), {{QStringLiteral("key"), key}},
              {.code_is_status = false, .timeout = QR_CANCEL_TIMEOUT_S});
  } catch (const std::exception& e) {
    log().info("QQ音乐取消登录会话失败（忽略）: %s", error_type_name(e));
  }
  std::lock_guard lock(mutex_);
  qr_key_.clear();
}

void QQMusicProvider::logout() {
  cancel_login();
  if (!session_cookie().isEmpty()) {
    try {
      _get_json(QStringLiteral("/logout"));
    } catch (const PlatformError& e) {
      log().info("QQ音乐退出登录请求失败（继续本地清理）: %s", e.describe());
    }
  }
  {
    std::lock_guard load(load_mutex_);
    std::lock_guard lock(mutex_);
    qr_key_.clear();
    credential_.reset();
    credential_loaded_ = true;
    state_ = LoginState::LOGGED_OUT;
    last_failure_.clear();
    last_failure_hint_.clear();
    retry_after_s_ = 0.0;
  }
  try {
    store_.clear(PLATFORM_ID);
  } catch (const std::system_error& e) {
    log().warning("QQ音乐凭据清除失败: %s", error_message(e));
  }
}

std::pair<bool, QString> QQMusicProvider::check_connection() {
  Json answer;
  try {
    answer = _get_json(QStringLiteral("/login/status"));
  } catch (const PlatformError& e) {
    return {false, e.describe()};
  }
  const Json& code = api::member(answer, "code");
  if (number_equals(code, 200)) return {true, QStringLiteral("QQ音乐服务可用（") + base_url() + QStringLiteral("）")};
  return {false, QStringLiteral("QQ音乐服务异常（code=") + api::py_str(code) + QStringLiteral("）")};
}

// ---------------------------------------------------------------------------------------------
// Playlists

std::vector<PlaylistMeta> QQMusicProvider::list_playlists(int offset, int limit) {
  api::check_paging(offset, limit);
  const QString url = _build_url(QStringLiteral("/user/playlist"));
  _require_login(url);
  // One page of the account's list at its offset: the list is paged until the server ends it,
  // however many playlists the first page holds.
  const int asked = std::min(limit, 100);
  Json answer;
  try {
    answer = _get_json(
        QStringLiteral("/user/playlist"),
        {{QStringLiteral("offset"), offset}, {QStringLiteral("limit"), asked}, {QStringLiteral("playCount"), 0}});
  } catch (const PlatformError& e) {
    if (refuses_login(e)) throw _login_lost(e);
    throw;
  }
  const Json& entries = api::member(answer, "playlist");
  if (!entries.is_array())
    throw PlatformError(QStringLiteral("QQ音乐返回的歌单列表缺少 playlist 列表") + refusal_detail(answer), std::nullopt,
                        url);
  if (!api::code_is_success(api::member(answer, "code")))
    throw PlatformError(QStringLiteral("QQ音乐拒绝了这一页的歌单列表") + refusal_detail(answer), std::nullopt, url);
  const std::optional<long long> total = total_of(answer);
  if (total) last_playlist_page_end.total = *total;
  // The page from where the answer starts, within the list bound: what was asked, or all the server
  // sends (its whole list at once).
  const std::size_t kept = std::min<std::size_t>(entries.size(), page_room(limit));
  std::vector<PlaylistMeta> page;
  for (std::size_t i = 0; i < kept; ++i) {
    const Json& entry = entries[i];
    if (!entry.is_object()) continue;
    PlaylistMeta meta;
    meta.dir_id = api::text_or_empty(api::first_non_empty(entry, {"dirId", "dissid", "disstid", "dirid"}));
    const Json& tid = api::member(entry, "tid");
    meta.remote_tid = json_is_empty(tid) ? QString() : api::id_text(tid);
    if (meta.remote_tid.isEmpty() && meta.dir_id.isEmpty()) continue;
    meta.id = meta.remote_tid.isEmpty() ? meta.dir_id : meta.remote_tid;
    meta.name = api::text_or_empty(api::first_non_empty(entry, {"dirName", "dissname", "name"})).trimmed();
    if (meta.name.isEmpty()) meta.name = QStringLiteral("未命名歌单");
    meta.track_count =
        api::clamped_int(count_of(api::first_non_empty(entry, {"songNum", "song_count", "songnum", "song_cnt"})));
    meta.cover_url = api::text_or_empty(api::first_non_empty(entry, {"picUrl", "logo", "cover"}));
    page.push_back(std::move(meta));
  }
  // Dropped entries keep their places: the next page starts after every entry of this one.
  last_playlist_page_raw_count = static_cast<int>(kept);
  return page;
}

// ---------------------------------------------------------------------------------------------
// Tracks and search

std::optional<TrackMeta> QQMusicProvider::_track_of(const Json& song) {
  TrackMeta track;
  const Json& mid = api::first_non_empty(song, {"mid", "songmid"});
  track.id = json_is_empty(mid) ? QString() : api::id_text(mid);
  if (track.id.isEmpty()) return std::nullopt;
  track.title = api::text_or_empty(api::first_non_empty(song, {"name", "title"})).trimmed();
  if (track.title.isEmpty()) track.title = QStringLiteral("未命名曲目");
  const Json& singer = api::member(song, "singer");
  if (singer.is_array()) {
    QStringList names;
    for (const Json& s : singer) {
      const QString name = api::text_or_empty(api::member(s, "name"));
      if (!name.isEmpty()) names << name;
    }
    track.artist = names.join(QStringLiteral("、"));
  } else {
    track.artist = api::text_or_empty(api::first_non_empty(song, {"singer", "artist"}));
  }
  const Json& album = api::member(song, "album");
  track.album = album.is_object() ? api::text_or_empty(api::member(album, "name"))
                                  : api::text_or_empty(api::member(song, "albumname"));
  const Json& seconds = api::first_non_empty(song, {"interval", "duration"});
  std::optional<double> s;
  if (seconds.is_number()) {
    s = seconds.get<double>();
  } else if (seconds.is_string()) {
    bool ok = false;
    const double d = QString::fromStdString(seconds.get<std::string>()).trimmed().toDouble(&ok);
    if (ok) s = d;
  }
  if (s && std::isfinite(*s * 1000.0) && std::fabs(*s * 1000.0) < 9.2e18)
    track.duration_ms = static_cast<long long>(std::trunc(*s * 1000.0));
  static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
  const Json& song_id = api::first_non_empty(song, {"id", "songid"});
  const QString numeric = json_is_empty(song_id) ? QString() : api::id_text(song_id).trimmed();
  if (digits.match(numeric).hasMatch()) track.numeric_id = numeric;
  return track;
}

PlatformAuthExpiredError QQMusicProvider::_login_lost(const PlatformError& exc) {
  log().warning("QQ音乐分页时登录已失效: %s", exc.describe());
  return login_lost(display_name);
}

PlatformError QQMusicProvider::_playlist_tracks_error(const QString& playlist_name, const QString& remote_tid,
                                                      const QString& dir_id, const QueryParams& params,
                                                      const PlatformError& exc) {
  const QString context =
      QStringLiteral("歌单=") + (playlist_name.isEmpty() ? QStringLiteral("(未知)") : playlist_name) +
      QStringLiteral(" dirId=") + dir_id + QStringLiteral(" tid=") + remote_tid + QStringLiteral(" params=") +
      QString::fromStdString(api::form_encode(params)) + QStringLiteral(" 原因=") + exc.describe();
  log().error("QQ音乐歌单曲目拉取失败: %s", context);
  return PlatformError(QStringLiteral("QQ音乐歌单曲目拉取失败（") + context + QStringLiteral("）"), exc.status_code(),
                       exc.url());
}

std::vector<TrackMeta> QQMusicProvider::list_tracks(const QString& playlist_id, int offset, int limit,
                                                    const std::optional<PlaylistMeta>& meta) {
  if (playlist_id.isEmpty()) return {};
  api::check_paging(offset, limit);
  QString remote_tid = meta ? meta->remote_tid.trimmed() : QString();
  if (remote_tid.isEmpty()) remote_tid = playlist_id;
  const QString dir_id = meta ? meta->dir_id.trimmed() : QString();
  const QString name = meta ? meta->name : QString();
  const int asked = std::min(limit, 100);
  const QueryParams params = {
      {QStringLiteral("tid"), remote_tid}, {QStringLiteral("offset"), offset}, {QStringLiteral("limit"), asked}};
  Json answer;
  try {
    answer = _get_json(QStringLiteral("/user/playlist-detail"), params);
  } catch (const PlatformError& e) {
    if (refuses_login(e) && session_ready()) throw _login_lost(e);
    const QString text = e.describe();
    if (!text.contains(QStringLiteral("HTTP 404")) && !text.contains(QStringLiteral("HTTP 405")))
      throw _playlist_tracks_error(name, remote_tid, dir_id, params, e);
    // A server without this path offers the older one.
    const QueryParams fallback_params = params;
    try {
      answer = _get_json(QStringLiteral("/user/playlist/tracks"), fallback_params);
    } catch (const PlatformError& fallback_error) {
      if (refuses_login(fallback_error) && session_ready()) throw _login_lost(fallback_error);
      throw _playlist_tracks_error(name, remote_tid, dir_id, fallback_params, fallback_error);
    }
  }
  const Json* songs = &api::member(answer, "songs");
  if (!songs->is_array()) songs = &api::member(answer, "songlist");
  const bool refused = !api::code_is_success(api::member(answer, "code"));
  // The service's count of the whole list (-1: none given): an empty page before it is read is
  // no end.
  long long total = total_of(answer).value_or(-1);
  {
    std::lock_guard lock(mutex_);
    if (total >= 0)
      listed_total_ = {remote_tid, total};
    else if (listed_total_.first == remote_tid)
      total = listed_total_.second;
  }
  if (total >= 0) last_page_end.total = total;
  // A page past the end without a song list is how the service ends a list, once the total it
  // gave (or the playlist's own count) has been read; before that, or on a page it refused, it
  // says nothing of where the list ends.
  const long long count = std::max<long long>(total, meta ? meta->track_count : 0);
  if (!songs->is_array() && !refused && count > 0 && offset >= count) {
    last_page_raw_count = 0;
    return {};
  }
  if (!songs->is_array() || refused)
    throw _playlist_tracks_error(name, remote_tid, dir_id, params,
                                 PlatformError((songs->is_array() ? QStringLiteral("QQ音乐拒绝了这一页的歌曲列表")
                                                                  : QStringLiteral("QQ音乐返回的这一页缺少歌曲列表")) +
                                               refusal_detail(answer)));
  // The page from where the answer starts, within the list bound: what was asked, or all the server
  // sends (its whole playlist at once, or a playlist that grew). Dropped songs keep their places in
  // the raw count.
  const std::size_t kept = std::min<std::size_t>(songs->size(), page_room(limit));
  last_page_raw_count = static_cast<int>(kept);
  std::vector<TrackMeta> out;
  for (std::size_t i = 0; i < kept; ++i) {
    const Json& song = (*songs)[i];
    if (!song.is_object()) continue;
    if (auto track = _track_of(song)) out.push_back(std::move(*track));
  }
  return out;
}

std::vector<TrackMeta> QQMusicProvider::search(const QString& keyword, int limit) {
  const QString word = keyword.trimmed();
  if (word.isEmpty() || limit <= 0) return {};
  const Json answer = _get_json(QStringLiteral("/search"), {{QStringLiteral("keyword"), word},
                                                            {QStringLiteral("type"), "song"},
                                                            {QStringLiteral("page"), 1},
                                                            {QStringLiteral("limit"), std::min(limit, 20)}});
  const Json& items = api::member(answer, "items");
  std::vector<TrackMeta> out;
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    if (static_cast<int>(out.size()) >= limit) break;
    if (!item.is_object()) continue;
    if (auto track = _track_of(item)) out.push_back(std::move(*track));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Playback source

PlaybackSource QQMusicProvider::_playback_once(const QString& track_id, const QString& level, const QString& head) {
  const QString path = QStringLiteral("/getMusicPlay/") + QString::fromStdString(api::quote_segment(track_id));
  bool legacy = quality_unsupported_.load();
  Json answer;
  try {
    answer = _get_json(path, legacy ? QueryParams{} : QueryParams{{QStringLiteral("quality"), level}});
  } catch (const PlatformError& e) {
    const std::optional<int> status = e.status_code();
    if (legacy || (status != 400 && status != 422)) throw;
    quality_unsupported_.store(true);
    legacy = true;
    log().warning("QQ音乐服务不认 quality 参数（HTTP %s）：本次改按服务默认音质重试，本 provider 后续下载不再指定音质",
                  *status);
    answer = _get_json(path);
  }
  const Json& entry =
      api::as_object(api::member(api::member(api::member(answer, "data"), "playUrl"), track_id.toUtf8().constData()));
  const QString url = api::text_or_empty(api::member(entry, "url"));
  const QString service_quality = api::text_or_empty(api::member(entry, "quality")).trimmed();
  const QString obtained = !service_quality.isEmpty() ? service_quality : legacy ? QStringLiteral("128") : level;
  QStringList evidence = {QStringLiteral("quality=") + obtained};
  if (legacy) evidence << QStringLiteral("service_unsupported");
  if (!url.isEmpty()) {
    if (!service_quality.isEmpty() && service_quality != level) evidence << QStringLiteral("req_quality=") + level;
    return PlaybackSource{.url = url,
                          .ext = audio_ext_or_mp3(url),
                          .detail = evidence.join(QLatin1Char(' ')),
                          .level = obtained,
                          .fallback = legacy || level != head};
  }
  const Json& restriction = api::member(entry, "restriction");
  const QString hint = api::text_or_empty(api::member(api::member(restriction, "hint"), "key"));
  const Json& codes = api::as_object(api::member(restriction, "codes"));
  if (!codes.empty()) {
    QStringList keys;
    for (auto it = codes.begin(); it != codes.end(); ++it) keys << QString::fromStdString(it.key());
    text::sort_code_points(keys);
    QStringList pairs;
    for (const QString& key : keys) {
      const Json& v = codes[key.toStdString()];
      pairs << key + QLatin1Char('=') + (v.is_string() ? QString::fromStdString(v.get<std::string>()) : api::py_str(v));
    }
    evidence << pairs.join(QLatin1Char(' '));
  }
  if (!hint.isEmpty()) evidence << QStringLiteral("hint=") + hint;
  return PlaybackSource{.code = domain::to_text(_classify_playback_failure(hint, codes)),
                        .detail = evidence.join(QLatin1Char(' '))};
}

std::optional<PlaybackSource> QQMusicProvider::playback(const QString& track_id,
                                                        const std::optional<QString>& quality) {
  const QString id = track_id.trimmed();
  if (id.isEmpty()) return PlaybackSource{.code = QStringLiteral("NO_SOURCE"), .detail = QStringLiteral("缺少曲目 id")};
  const QStringList chain = quality ? qq_quality_levels(*quality) : QStringList{PLAYBACK_QUALITY};
  const QString& head = chain.front();
  QString last_code = QStringLiteral("URL_EMPTY");
  QStringList probes;
  for (const QString& value : chain) {
    PlaybackSource result = _playback_once(id, value, head);
    if (!result.detail.isEmpty()) probes << result.detail;
    if (!result.url.isEmpty()) return result;
    last_code = result.code;
    if (!LEVEL_FALLBACK_CODES.contains(last_code)) return result;
  }
  return PlaybackSource{.code = last_code, .detail = probes.join(QStringLiteral(" | ")), .chain_exhausted = true};
}

QString QQMusicProvider::song_url(const QString& track_id) {
  const PlaybackSource result = playback(track_id).value_or(PlaybackSource{});
  if (!result.url.isEmpty()) return result.url;
  if (result.code.isEmpty()) return {};
  throw PlatformError(QStringLiteral("QQ音乐无法播放：") + domain::describe(result.code, result.detail));
}

}  // namespace corvalen::providers::platform::qq
