#include "providers/platform/netease.h"

#include "base/logging_setup.h"
#include "domain/download_result.h"
#include "providers/platform/errors.h"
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

namespace corvalen::providers::platform::netease {

namespace {

Logger& log() { return get_log("providers.platform.netease"); }

// The decoder's reason without the text it stopped at: the reason reaches log lines, the
// answer body must not.
QString decoder_reason(const QString& reason) {
  QString r = reason;
  const int last_read = r.indexOf(QStringLiteral("; last read:"));
  if (last_read >= 0) r = r.left(last_read);
  static const QRegularExpression prefix(QStringLiteral("^\\[json\\.exception\\.[a-z_]+\\.\\d+\\]\\s*"));
  return r.remove(prefix);
}

QString int_or_none(const Json& value) {
  const std::optional<long long> n = api::whole_number(value);
  return n ? QString::number(*n) : QStringLiteral("None");
}

// The first element of a list member when it is an object, else an empty object.
const Json& first_object(const Json& payload, const char* key) {
  const Json& list = api::member(payload, key);
  if (list.is_array() && !list.empty()) return api::as_object(list.front());
  return api::as_object(Json());
}

// How the texts of an answer refused for its size name it.
const QString ANSWER = QStringLiteral("api-enhanced 的响应");

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view strip_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module functions

QString normalize_cookie(const std::optional<QString>& raw) {
  QString text = raw.value_or(QString());
  text.replace(QLatin1Char('\r'), QLatin1Char(';')).replace(QLatin1Char('\n'), QLatin1Char(';'));
  std::vector<std::pair<QString, QString>> pairs;
  for (const QString& piece_raw : text.split(QLatin1Char(';'))) {
    const QString piece = piece_raw.trimmed();
    const int eq = piece.indexOf(QLatin1Char('='));
    if (piece.isEmpty() || eq < 0) continue;
    const QString name = piece.left(eq).trimmed();
    if (name.isEmpty() || COOKIE_ATTRIBUTES.contains(name.toLower())) continue;
    const QString value = piece.mid(eq + 1).trimmed();
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
    if (it != pairs.end())
      it->second = value;
    else
      pairs.emplace_back(name, value);
  }
  QStringList out;
  for (const auto& [name, value] : pairs) out << name + QLatin1Char('=') + value;
  return out.join(QStringLiteral("; "));
}

QByteArray decode_qr_image(const std::optional<QString>& image_url) {
  QString text = image_url.value_or(QString()).trimmed();
  if (text.isEmpty()) throw std::invalid_argument("二维码图片为空");
  if (text.startsWith(QStringLiteral("data:"))) {
    const int comma = text.indexOf(QLatin1Char(','));
    if (comma < 0 || comma + 1 >= text.size()) throw std::invalid_argument("二维码 dataURL 缺少 base64 内容");
    text = text.mid(comma + 1);
  }
  QString compact;
  compact.reserve(text.size());
  for (const QChar c : text)
    if (!c.isSpace()) compact.append(c);
  // Standard alphabet with at most two "=" at the very end, and whole groups of four: Qt's own
  // strict mode lets missing padding through.
  static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9+/]*={0,2}$"));
  if (!alphabet.match(compact).hasMatch())
    throw std::invalid_argument("二维码 base64 解码失败: Non-base64 digit found");
  if (compact.size() % 4 != 0) throw std::invalid_argument("二维码 base64 解码失败: Incorrect padding");
  const auto decoded = QByteArray::fromBase64Encoding(
      compact.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
    throw std::invalid_argument("二维码 base64 解码失败: Incorrect padding");
  return decoded.decoded;
}

const Json* _extract_list(const Json& payload, const char* key) {
  const Json& top = api::member(payload, key);
  if (top.is_array()) return &top;
  const Json& inner = api::member(api::member(payload, "data"), key);
  if (inner.is_array()) return &inner;
  return nullptr;
}

namespace {

// What the server said beside a page, for the end of an error text: "，code -460：原因", the parts it
// has; its code only where it is no success.
QString server_said(const Json& payload) {
  QString text;
  if (const Json& code = api::member(payload, "code"); !api::code_is_success(code))
    text += QStringLiteral("，code %1").arg(api::code_text(code));
  const QString message = api::text_or_empty(api::first_non_empty(payload, {"message", "msg"})).trimmed();
  if (!message.isEmpty()) text += QStringLiteral("：") + message;
  return text;
}

// The list of a page; a page without it, or one beside a code that is no success (-460 is the
// platform's "too many requests"), ends the listing with an error that says which page and what
// the server said, since no list can be complete on it.
const Json& page_list(const Json& payload, const char* key, const QString& what, int offset, const QString& url) {
  const Json* list = _extract_list(payload, key);
  if (list && api::code_is_success(api::member(payload, "code"))) return *list;
  const QString head =
      list ? QStringLiteral("网易云拒绝了这一页的%1（offset=%2").arg(what).arg(offset)
           : QStringLiteral("网易云返回的%1缺少 %2 列表（offset=%3").arg(what, QString::fromLatin1(key)).arg(offset);
  throw PlatformError(head + server_said(payload) + QStringLiteral("）"), std::nullopt, url);
}

// The answer of a page of a list; a login the platform no longer takes, in any of its spellings,
// says so in words a user can act on (the address stays in the log).
template <class Read>
Json page_answer(const QString& platform_name, Read&& read) {
  try {
    return read();
  } catch (const PlatformAuthExpiredError& e) {
    log().warning("平台分页时登录已失效: %s", e.describe());
    throw login_lost(platform_name);
  }
}

}  // namespace

void _raise_if_unauthorized(const Json& payload, const QString& url) {
  std::vector<std::optional<long long>> codes = {api::whole_number(api::member(payload, "code"))};
  const Json& data = api::member(payload, "data");
  if (data.is_object()) {
    codes.push_back(api::whole_number(api::member(data, "code")));
    if (api::member(data, "profile").is_object()) return;
  }
  for (const auto& c : codes)
    if (c == 301 || c == 401) throw PlatformAuthExpiredError({}, std::nullopt, url);
}

bool _looks_transient_body(std::string_view raw) {
  const std::string_view s = strip_ascii(raw);
  return s.empty() || s.front() == '<';
}

// ---------------------------------------------------------------------------------------------
// Transport

NeteaseProvider::NeteaseProvider(const QString& base_url, std::optional<CredentialStore> store, Options options)
    : store_(store ? std::move(*store) : CredentialStore()),
      timeout_(options.timeout),
      qr_timeout_s_(options.qr_timeout_s),
      seams_(std::move(options.seams)),
      base_url_(normalize_base_url(base_url, QStringLiteral("netease"))) {
  platform_id = QStringLiteral("netease");
  display_name = QStringLiteral("网易云音乐");
}

QString NeteaseProvider::base_url() const {
  std::lock_guard lock(mutex_);
  return base_url_;
}

void NeteaseProvider::set_base_url(const QString& base_url) {
  const QString url = normalize_base_url(base_url, QStringLiteral("netease"));
  std::lock_guard lock(mutex_);
  if (url != base_url_) log().info("平台地址切换: %s -> %s", base_url_, url);
  base_url_ = url;
}

Json NeteaseProvider::profile() const {
  std::lock_guard lock(mutex_);
  return profile_;
}

LoginState NeteaseProvider::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void NeteaseProvider::set_state(LoginState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

QString NeteaseProvider::build_url(const QString& base, const QString& path, const QueryParams& params,
                                   long long timestamp, const QSet<QString>& masked) const {
  QueryParams query = params;
  bool replaced = false;
  for (auto& [key, value] : query) {
    if (key == QLatin1String("timestamp")) {
      value = QueryValue(timestamp);
      replaced = true;
    }
  }
  if (!replaced) query.emplace_back(QStringLiteral("timestamp"), QueryValue(timestamp));
  const QString separator = path.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?");
  return base + path + separator + QString::fromStdString(api::form_encode(query, masked));
}

QString NeteaseProvider::_build_url(const QString& path, const QueryParams& params) const {
  return build_url(base_url(), path, params, api::now_ms());
}

std::exception_ptr NeteaseProvider::_http_error(int status, const QString& url) {
  if (status == 429) return std::make_exception_ptr(PlatformRateLimitError({}, std::nullopt, url));
  if (status == 401 || status == 403) return std::make_exception_ptr(PlatformAuthExpiredError({}, status, url));
  if (status == 404)
    return std::make_exception_ptr(PlatformError(QStringLiteral("接口不存在（api-enhanced 版本可能过旧）"), 404, url));
  if (status >= 500)
    return std::make_exception_ptr(
        PlatformError(QStringLiteral("api-enhanced 服务端错误（HTTP %1）").arg(status), status, url));
  return std::make_exception_ptr(PlatformError(QStringLiteral("平台请求失败（HTTP %1）").arg(status), status, url));
}

std::pair<std::string, int> NeteaseProvider::fetch_once(const std::string& url, const http::Headers& headers,
                                                        const QString& path, const QString& error_url) {
  http::Request request;
  request.url = url;
  request.headers = headers;
  request.connect_timeout_s = timeout_;
  request.read_timeout_s = timeout_;
  // A redirect is answered as the HTTP error it is: the cookie never leaves this address.
  request.follow_redirects = false;
  http::Response response = seams_.perform(request);
  // An error status wins over a body cut afterwards.
  const bool error_status = response.status != 0 && (response.status < 200 || response.status > 299);
  if (response.error && !error_status) {
    const http::Error& e = *response.error;
    if (api::is_timeout(e)) {
      log().warning("平台请求超时: path=%s timeout=%.1fs", path, timeout_);
      throw PlatformTimeoutError(
          QStringLiteral("平台请求超时（>%1s）").arg(static_cast<long long>(std::nearbyint(timeout_))), std::nullopt,
          error_url);
    }
    if (e.kind == http::ErrorKind::TooLarge) {
      log().warning("平台响应超过大小上限: path=%s cap=%d", path, api::body_cap(request));
      throw PlatformError(api::body_over_cap(ANSWER, api::body_cap(request)), std::nullopt, error_url);
    }
    const QString reason = api::failure_reason(e);
    log().warning("平台网络失败: path=%s reason=%s", path, redact(reason));
    throw PlatformNetworkError(QStringLiteral("平台网络错误: ") + reason, std::nullopt, error_url);
  }
  if (error_status) {
    log().warning("平台请求 HTTP 失败: path=%s status=%d", path, response.status);
    std::rethrow_exception(_http_error(response.status, error_url));
  }
  return {std::move(response.body), response.status};
}

Json NeteaseProvider::_get_json(const QString& path, const QueryParams& params, const QString& cookie) {
  const long long timestamp = api::now_ms();
  const QString base = base_url();
  const std::string url = build_url(base, path, params, timestamp).toStdString();
  // Errors carry the address with the one-time QR key masked.
  const QString error_url = build_url(base, path, params, timestamp, {QStringLiteral("key")});
  http::Headers headers;
  headers.add("Accept", "application/json");
  headers.add("User-Agent", USER_AGENT);
  headers.add("Referer", REFERER);
  if (!cookie.isEmpty()) headers.add("Cookie", cookie.toStdString());

  std::optional<Json> parsed;
  for (int attempt = 0; attempt <= TRANSIENT_RETRIES; ++attempt) {
    const auto [body, status] = fetch_once(url, headers, path, error_url);
    if (status != 200) std::rethrow_exception(_http_error(status, error_url));
    QString reason;
    try {
      parsed = parse_outside_json(body);
      break;
    } catch (const OutsideJsonBoundError& e) {
      // A valid answer, too large for its bytes: no retry makes it smaller.
      log().warning("平台响应超过解析上限: path=%s bytes=%d", path, body.size());
      throw PlatformError(api::parse_over_bound(ANSWER, e), std::nullopt, error_url);
    } catch (const DecodeError& e) {
      reason = decoder_reason(QString::fromUtf8(e.what()));
    }
    const bool transient = _looks_transient_body(body);
    if (transient && attempt < TRANSIENT_RETRIES) {
      const double pause = TRANSIENT_BACKOFF_S[std::min(attempt, static_cast<int>(std::size(TRANSIENT_BACKOFF_S)) - 1)];
      log().warning("平台响应为空/非 JSON，%.1fs 后重试 %d/%d: path=%s bytes=%d reason=%s", pause, attempt + 1,
                    TRANSIENT_RETRIES, path, body.size(), reason);
      seams_.pause(pause);
      continue;
    }
    log().warning("平台响应不是 JSON: path=%s bytes=%d reason=%s", path, body.size(), reason);
    const std::string_view stripped = strip_ascii(body);
    QString message;
    if (!stripped.empty() && stripped.front() == '<')
      message =
          QStringLiteral(
              "该地址返回的是网页而不是平台接口：端口可能被其它程序占用，或「平台 API 地址」填错了（已重试 %1 次）")
              .arg(TRANSIENT_RETRIES);
    else if (transient)
      message =
          QStringLiteral("api-enhanced 返回了空响应（已重试 %1 次）。稍后再试；若持续出现，检查内置服务是否异常退出")
              .arg(TRANSIENT_RETRIES);
    else
      message = QStringLiteral("api-enhanced 返回的不是有效 JSON");
    throw PlatformError(message, std::nullopt, error_url);
  }
  if (!parsed->is_object())
    throw PlatformError(QStringLiteral("api-enhanced 响应格式异常（顶层不是对象）"), std::nullopt, error_url);
  ++request_count_;
  if (api::whole_number(api::member(*parsed, "code")) == 429) throw PlatformRateLimitError({}, std::nullopt, error_url);
  return std::move(*parsed);
}

// ---------------------------------------------------------------------------------------------
// Session and login state

std::optional<PlatformCredential> NeteaseProvider::_load_credential() {
  {
    std::lock_guard lock(mutex_);
    if (credential_loaded_) return credential_;
  }
  std::optional<PlatformCredential> credential;
  try {
    credential = store_.load();
  } catch (const std::system_error& e) {
    throw PlatformError(QStringLiteral("凭据文件读取失败: ") + error_message(e));
  }
  if (credential && !credential->cookie.isEmpty()) {
    const QString normalized = normalize_cookie(credential->cookie);
    if (!normalized.isEmpty() && normalized != credential->cookie) {
      log().info("平台凭据已规范化（剔除历史 Cookie 属性）");
      credential->cookie = normalized;
      try {
        store_.save(*credential);
      } catch (const std::system_error& e) {
        log().warning("规范化凭据回写失败: %s", error_message(e));
      }
    }
  }
  std::lock_guard lock(mutex_);
  if (!credential_loaded_) {
    credential_ = std::move(credential);
    credential_loaded_ = true;
  }
  return credential_;
}

QString NeteaseProvider::session_cookie() {
  const std::optional<PlatformCredential> credential = _load_credential();
  return credential ? credential->cookie : QString();
}

Json NeteaseProvider::fetch_profile(const QString& cookie) {
  Json answer;
  try {
    answer = _get_json(QStringLiteral("/login/status"), {}, cookie);
  } catch (const PlatformAuthExpiredError& e) {
    log().info("平台登录态校验失败: %s", e.describe());
    return Json::object();
  }
  const Json& profile = api::member(api::member(answer, "data"), "profile");
  if (profile.is_object() && !profile.empty()) return profile;
  return Json::object();
}

void NeteaseProvider::apply_profile(const PlatformCredential& credential, const Json& profile) {
  {
    std::lock_guard lock(mutex_);
    profile_ = profile;
  }
  QString user_id = api::text_or_empty(api::member(profile, "userId"));
  if (user_id.isEmpty()) user_id = credential.user_id;
  QString nickname = api::text_or_empty(api::member(profile, "nickname"));
  if (nickname.isEmpty()) nickname = credential.nickname;
  if (user_id == credential.user_id && nickname == credential.nickname) return;
  PlatformCredential updated = credential;
  updated.user_id = user_id;
  updated.nickname = nickname;
  {
    std::lock_guard lock(mutex_);
    if (credential_) {
      credential_->user_id = user_id;
      credential_->nickname = nickname;
    }
  }
  try {
    store_.save(updated);
  } catch (const std::system_error& e) {
    log().warning("平台凭据更新失败（不影响登录态）: %s", error_message(e));
  }
}

LoginState NeteaseProvider::login_status() {
  const std::optional<PlatformCredential> credential = _load_credential();
  if (!credential || !credential->has_secret()) {
    set_state(LoginState::LOGGED_OUT);
    return LoginState::LOGGED_OUT;
  }
  const Json profile = fetch_profile(credential->cookie);
  if (profile.empty()) {
    log().info("平台登录态已过期: platform=%s user_id=%s", platform_id,
               credential->user_id.isEmpty() ? QStringLiteral("-") : credential->user_id);
    set_state(LoginState::EXPIRED);
    return LoginState::EXPIRED;
  }
  apply_profile(*credential, profile);
  set_state(LoginState::LOGGED_IN);
  return LoginState::LOGGED_IN;
}

PlatformCredential NeteaseProvider::_require_session(const QString& url) {
  const std::optional<PlatformCredential> credential = _load_credential();
  if (!credential || !credential->has_secret()) throw PlatformNotLoggedInError({}, std::nullopt, url);
  if (state() == LoginState::EXPIRED) throw PlatformAuthExpiredError({}, std::nullopt, url);
  return *credential;
}

void NeteaseProvider::logout() {
  bool had_credential = false;
  {
    std::lock_guard lock(mutex_);
    had_credential = credential_.has_value();
    qr_key_.clear();
    credential_.reset();
    credential_loaded_ = true;
    profile_ = Json::object();
    state_ = LoginState::LOGGED_OUT;
  }
  log().info("平台退出登录: platform=%s had_credential=%s", platform_id, had_credential);
}

std::pair<bool, QString> NeteaseProvider::check_connection() {
  try {
    _get_json(QStringLiteral("/login/status"));
  } catch (const PlatformError& e) {
    log().info("平台连通性检测失败: base_url=%s detail=%s", base_url(), e.describe());
    return {false, e.describe()};
  }
  const QString base = base_url();
  log().info("平台连通性检测成功: base_url=%s", base);
  return {true, QStringLiteral("API 可用（") + base + QStringLiteral("）")};
}

// ---------------------------------------------------------------------------------------------
// QR login

LoginChallenge NeteaseProvider::login_start(bool force) {
  log().info("平台登录开始: platform=%s base_url=%s force=%s", platform_id, base_url(), force);
  if (!force && login_status() == LoginState::LOGGED_IN) {
    const QString user_id = api::text_or_empty(api::member(profile(), "userId"));
    log().info("平台登录跳过（已登录）: user_id=%s", user_id.isEmpty() ? QStringLiteral("-") : user_id);
    return LoginChallenge{.kind = QStringLiteral("already_logged_in"), .message = QStringLiteral("已登录")};
  }
  const Json key_answer = _get_json(QStringLiteral("/login/qr/key"));
  const QString key = api::text_or_empty(api::member(api::member(key_answer, "data"), "unikey")).trimmed();
  if (key.isEmpty())
    throw PlatformError(QStringLiteral("二维码接口未返回 unikey"), std::nullopt,
                        _build_url(QStringLiteral("/login/qr/key")));
  const Json created =
      _get_json(QStringLiteral("/login/qr/create"), {{QStringLiteral("key"), key}, {QStringLiteral("qrimg"), "true"}});
  const Json& data = api::member(created, "data");
  const QString qrurl = api::text_or_empty(api::member(data, "qrurl"));
  const QString qrimg = api::text_or_empty(api::member(data, "qrimg"));
  if (qrurl.isEmpty() && qrimg.isEmpty())
    throw PlatformError(QStringLiteral("二维码接口未返回 qrurl/qrimg"), std::nullopt,
                        _build_url(QStringLiteral("/login/qr/create")));
  const double started = seams_.now();
  {
    std::lock_guard lock(mutex_);
    qr_key_ = key;
    qr_started_at_ = started;
    state_ = LoginState::QR_WAITING;
  }
  log().info("平台二维码就绪: expires_in_s=%d image=%s", qr_timeout_s_, qrimg.isEmpty() ? "no" : "yes");
  return LoginChallenge{.kind = QStringLiteral("qr"),
                        .url = qrurl,
                        .image_url = qrimg,
                        .expires_in_s = qr_timeout_s_,
                        .message = QStringLiteral("请使用网易云音乐 App 扫码登录")};
}

LoginState NeteaseProvider::login_poll() {
  QString key;
  double started = 0.0;
  {
    std::lock_guard lock(mutex_);
    if (qr_key_.isEmpty()) return state_;
    key = qr_key_;
    started = qr_started_at_;
  }
  const double elapsed = seams_.now() - started;
  if (elapsed >= qr_timeout_s_) {
    {
      std::lock_guard lock(mutex_);
      qr_key_.clear();
      state_ = LoginState::EXPIRED;
    }
    log().info("平台二维码轮询超时，停止轮询: elapsed=%.1fs", elapsed);
    return LoginState::EXPIRED;
  }
  const Json answer = _get_json(QStringLiteral("/login/qr/check"), {{QStringLiteral("key"), key}});
  const std::optional<long long> code = api::whole_number(api::member(answer, "code"));
  const LoginState before = state();
  if (code == QR_EXPIRED) {
    {
      std::lock_guard lock(mutex_);
      qr_key_.clear();
      state_ = LoginState::EXPIRED;
    }
    log().info("平台二维码已过期（800），需刷新");
    return LoginState::EXPIRED;
  }
  if (code == QR_WAITING) {
    set_state(LoginState::QR_WAITING);
    return LoginState::QR_WAITING;
  }
  if (code == QR_SCANNED) {
    set_state(LoginState::QR_SCANNED);
    if (before != LoginState::QR_SCANNED) log().info("平台二维码已扫码，等待手机端确认");
    return LoginState::QR_SCANNED;
  }
  if (code == QR_SUCCESS) {
    QString cookie = api::text_or_empty(api::member(answer, "cookie"));
    if (cookie.isEmpty()) cookie = api::text_or_empty(api::member(api::member(answer, "data"), "cookie"));
    if (cookie.isEmpty())
      throw PlatformError(QStringLiteral("扫码成功但服务端未返回会话 Cookie"), std::nullopt,
                          _build_url(QStringLiteral("/login/qr/check")));
    complete_login(cookie);
    return LoginState::LOGGED_IN;
  }
  throw PlatformError(QStringLiteral("二维码状态码未知: ") + (code ? QString::number(*code) : QStringLiteral("None")),
                      std::nullopt, _build_url(QStringLiteral("/login/qr/check")));
}

void NeteaseProvider::complete_login(const QString& cookie) {
  const QString normalized = normalize_cookie(cookie);
  if (normalized.isEmpty())
    throw PlatformError(QStringLiteral("扫码成功但服务端返回的 Cookie 无法解析"), std::nullopt,
                        _build_url(QStringLiteral("/login/qr/check")));
  if (normalized != cookie) log().info("平台登录 Cookie 已规范化（剔除 Set-Cookie 属性）");
  Json profile = Json::object();
  try {
    profile = fetch_profile(normalized);
  } catch (const PlatformError& e) {
    log().warning("平台登录成功但用户信息拉取失败: %s", e.describe());
  }
  PlatformCredential credential;
  credential.platform = platform_id;
  credential.cookie = normalized;
  credential.user_id = api::text_or_empty(api::member(profile, "userId"));
  credential.nickname = api::text_or_empty(api::member(profile, "nickname"));
  credential.obtained_at = api::wall_time_s();
  store_.save(credential);
  {
    std::lock_guard lock(mutex_);
    credential_ = credential;
    credential_loaded_ = true;
    profile_ = profile;
    qr_key_.clear();
    state_ = LoginState::LOGGED_IN;
  }
  log().info("平台登录成功: platform=%s user_id=%s nickname=%s cookie=%s", platform_id,
             credential.user_id.isEmpty() ? QStringLiteral("-") : credential.user_id,
             credential.nickname.isEmpty() ? QStringLiteral("-") : credential.nickname, mask_secret(normalized));
}

// ---------------------------------------------------------------------------------------------
// Playlists and tracks

std::vector<PlaylistMeta> NeteaseProvider::list_playlists(int offset, int limit) {
  api::check_paging(offset, limit);
  const QString url = _build_url(QStringLiteral("/user/playlist"));
  const PlatformCredential credential = _require_session(url);
  if (credential.user_id.isEmpty())
    throw PlatformNotLoggedInError(QStringLiteral("缺少用户 ID，请重新登录"), std::nullopt, url);
  const Json answer = page_answer(display_name, [&] {
    const Json a = _get_json(QStringLiteral("/user/playlist"),
                             {{QStringLiteral("uid"), credential.user_id},
                              {QStringLiteral("limit"), limit},
                              {QStringLiteral("offset"), offset}},
                             credential.cookie);
    _raise_if_unauthorized(a, url);
    return a;
  });
  // The account's list says whether more follows this page; an empty page where it does is no end.
  if (const Json& more = api::member(answer, "more"); more.is_boolean()) last_playlist_page_end.more = more.get<bool>();
  std::vector<PlaylistMeta> out;
  const Json& items = page_list(answer, "playlist", QStringLiteral("歌单列表"), offset, url);
  // At most the page asked; the next page asks from the entry after the last one read, dropped
  // ones included.
  int read = 0;
  for (const Json& item : items) {
    if (static_cast<int>(out.size()) >= limit) break;
    ++read;
    if (!item.is_object()) continue;
    const Json& id = api::member(item, "id");
    if (id.is_null()) continue;
    PlaylistMeta meta;
    meta.id = api::id_text(id);
    meta.name = api::text_or_empty(api::member(item, "name"));
    const std::optional<long long> count = api::whole_number(api::first_non_empty(item, {"trackCount", "track_count"}));
    meta.track_count = api::clamped_int(count.value_or(0));
    meta.cover_url = api::text_or_empty(api::first_non_empty(item, {"coverImgUrl", "cover_url"}));
    out.push_back(std::move(meta));
  }
  last_playlist_page_raw_count = read;
  return out;
}

std::vector<TrackMeta> NeteaseProvider::list_tracks(const QString& playlist_id, int offset, int limit,
                                                    const std::optional<PlaylistMeta>&) {
  api::check_paging(offset, limit);
  const std::optional<PlatformCredential> credential = _load_credential();
  const QString cookie = credential ? credential->cookie : QString();
  const QString url = _build_url(QStringLiteral("/playlist/track/all"));
  const Json answer = page_answer(display_name, [&] {
    const Json a = _get_json(
        QStringLiteral("/playlist/track/all"),
        {{QStringLiteral("id"), playlist_id}, {QStringLiteral("limit"), limit}, {QStringLiteral("offset"), offset}},
        cookie);
    _raise_if_unauthorized(a, url);
    return a;
  });
  const Json& songs = page_list(answer, "songs", QStringLiteral("歌单曲目"), offset, url);
  // The page from where the answer starts, within the list bound. Every entry of it counts, one
  // without a usable id too, so that the next page asks from where this answer ended.
  const std::size_t kept = std::min<std::size_t>(songs.size(), page_room(limit));
  last_page_raw_count = static_cast<int>(kept);
  std::vector<TrackMeta> out;
  for (std::size_t i = 0; i < kept; ++i) {
    const Json& item = songs[i];
    if (!item.is_object()) continue;
    const Json& id = api::member(item, "id");
    if (id.is_null()) continue;
    TrackMeta track;
    track.id = api::id_text(id);
    track.title = api::text_or_empty(api::member(item, "name"));
    QStringList artists;
    const Json& artist_list = api::first_non_empty(item, {"ar", "artists"});
    if (artist_list.is_array()) {
      for (const Json& a : artist_list) {
        const QString name = api::text_or_empty(api::member(a, "name"));
        if (!name.isEmpty()) artists << name;
      }
    }
    track.artist = artists.join(QStringLiteral(" / "));
    const Json& album = api::first_non_empty(item, {"al", "album"});
    if (album.is_object()) track.album = api::text_or_empty(api::member(album, "name"));
    track.duration_ms = api::whole_number(api::first_non_empty(item, {"dt", "duration"})).value_or(0);
    out.push_back(std::move(track));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Playback source

std::optional<PlaybackSource> NeteaseProvider::playback(const QString& track_id,
                                                        const std::optional<QString>& quality) {
  const QString id = track_id.trimmed();
  if (id.isEmpty()) return PlaybackSource{.code = QStringLiteral("NO_SOURCE"), .detail = QStringLiteral("缺少曲目 id")};
  const std::optional<PlatformCredential> credential = _load_credential();
  const QString cookie = credential ? credential->cookie : QString();
  if (cookie.isEmpty()) throw PlatformNotLoggedInError({}, std::nullopt, _build_url(QStringLiteral("/song/url/v1")));
  const QStringList chain = quality ? netease_levels(*quality) : PLAYBACK_LEVELS;
  const QString& head = chain.front();
  QStringList notes;
  for (const QString& level : chain) {
    const Json answer = _get_json(QStringLiteral("/song/url/v1"),
                                  {{QStringLiteral("id"), id}, {QStringLiteral("level"), level}}, cookie);
    // A session lost in the middle of a batch is a lost login, not a missing address.
    _raise_if_unauthorized(answer, _build_url(QStringLiteral("/song/url/v1")));
    const Json& item = first_object(answer, "data");
    const QString url = api::text_or_empty(api::member(item, "url"));
    if (url.isEmpty()) {
      notes << QStringLiteral("level=%1 code=%2 fee=%3")
                   .arg(level, int_or_none(api::member(item, "code")), int_or_none(api::member(item, "fee")));
      continue;
    }
    QString ext = api::text_or_empty(api::member(item, "type")).toLower();
    if (!AUDIO_EXTS.contains(ext)) {
      try {
        ext = audio_ext_from_url(url);
      } catch (const std::invalid_argument&) {
        ext = QStringLiteral("mp3");
      }
    }
    const QString obtained = netease_actual_level(item, level);
    const QString br = api::text_or_empty(api::member(item, "br"));
    QString detail = QStringLiteral("level=%1 br=%2").arg(level, br.isEmpty() ? QStringLiteral("-") : br);
    const QString resp_level = api::text_or_empty(api::member(item, "level")).trimmed();
    if (!resp_level.isEmpty() && resp_level != level) detail += QStringLiteral(" resp_level=") + resp_level;
    return PlaybackSource{.url = url,
                          .ext = ext,
                          .detail = detail,
                          .level = obtained,
                          .fallback = netease_rank(obtained) < netease_rank(head)};
  }
  const auto [code, evidence] = classify_unavailable(id, cookie);
  if (!evidence.isEmpty()) notes << evidence;
  return PlaybackSource{.code = code, .detail = notes.join(QLatin1Char(' ')), .chain_exhausted = true};
}

std::pair<QString, QString> NeteaseProvider::classify_unavailable(const QString& track_id, const QString& cookie) {
  Json answer;
  try {
    answer = _get_json(QStringLiteral("/song/detail"), {{QStringLiteral("ids"), track_id}}, cookie);
  } catch (const PlatformError& e) {
    log().info("平台权限查询失败（按可重试处理）: %s", e.describe());
    return {domain::to_text(domain::classify_entitlement(std::nullopt, std::nullopt, false)), {}};
  }
  const Json& privilege = first_object(answer, "privileges");
  const Json& song = first_object(answer, "songs");
  const std::optional<long long> status = api::whole_number(api::member(privilege, "st"));
  std::optional<long long> fee = api::whole_number(api::member(privilege, "fee"));
  if (!fee) fee = api::whole_number(api::member(song, "fee")).value_or(0);
  const QString code = domain::to_text(domain::classify_entitlement(status, fee));
  return {code,
          QStringLiteral("st=%1 fee=%2").arg(status ? QString::number(*status) : QStringLiteral("None")).arg(*fee)};
}

}  // namespace corvalen::providers::platform::netease
