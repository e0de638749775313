/*
 * Speaks the podcast platform's HTTP interface for QR login, token renewal, subscription and
 * episode lists, and audio addresses. Requests meet in _request, which turns transport failures
 * and HTTP statuses into exception types; account calls reach it through _with_refresh, which
 * renews a rejected token once and repeats the call. A login begins with login_start, whose QR id
 * login_poll then asks about until tokens arrive and _save_login stores them. Episode lists grow
 * page by page in a cache per podcast, and addresses met on the way spare song_url a request.
 * mutex_ guards the login state and known audio addresses.
 */
#include "providers/platform/xiaoyuzhou.h"

#include "base/logging_setup.h"
#include "providers/platform/errors.h"
#include "providers/platform/redact.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/repr.h"
#include "util/text.h"

#include <QUuid>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace corvalen::providers::platform::xiaoyuzhou {

namespace {

Logger& log() { return get_log("platform.xiaoyuzhou"); }

// A server failure (HTTP 5xx). It is a plain PlatformError to everyone else; playback() tells it
// apart from a refusal of the platform.
class ServerError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

QString text_of(const Json& value) { return api::text_or_empty(value); }

// Python's truth of a stored value.
bool truthy(const Json& value) { return !json_is_empty(value); }

// A whole number in any spelling (a fraction cut toward zero) or a text holding an integer; else 0.
int count_of(const Json& value) { return api::clamped_int(api::whole_number(value).value_or(0)); }

// Seconds (a number or a text holding one) as whole milliseconds, cut toward zero.
long long millis_of(const Json& value) {
  double seconds = 0.0;
  if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    bool ok = false;
    seconds = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
    if (!ok) return 0;
  } else {
    return 0;
  }
  // Testing the multiplied value for being finite covers both steps: 12.5 gives 12500, 1.2345
  // gives 1234, and 1e306 overflows to infinity and gives 0.
  const double ms = seconds * 1000.0;
  return std::isfinite(ms) ? api::clamped_whole(ms) : 0;
}

// What the platform says about a failure in its answer ("toast", else "message"); empty if nothing.
QString server_message(const Json& answer) {
  QString message = text_of(api::member(answer, "toast")).trimmed();
  if (message.isEmpty()) message = text_of(api::member(answer, "message")).trimmed();
  return message;
}

// A list answer without its list: no list can be complete on it.
[[noreturn]] void refuse_list(const Json& answer, const QString& what) {
  const QString message = server_message(answer);
  throw ServerError(QStringLiteral("小宇宙返回的%1列表缺少 data 列表").arg(what) +
                    (message.isEmpty() ? QString() : QStringLiteral("：") + message));
}

// The failure of a successful answer that is no JSON object, said the way users can act on it.
[[noreturn]] void refuse_answer(std::string_view raw, const QString& url) {
  // Skips leading white space to find the first real character, where "<" marks a web page. The
  // cast matters because std::isspace is undefined for negative char values, which UTF-8 bytes can
  // be.
  std::string_view s = raw;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  if (!s.empty() && s.front() == '<')
    throw ServerError(QStringLiteral("小宇宙返回的是网页而不是接口数据（网络可能被拦截，或服务正在维护）"),
                      std::nullopt, url);
  throw ServerError(QStringLiteral("小宇宙返回的不是有效 JSON"), std::nullopt, url);
}

TrackMeta episode_of(const Json& row) {
  TrackMeta t;
  t.id = text_of(api::member(row, "eid"));
  // A row without an id still returns an entry, with the id left empty: list_tracks needs it to
  // fill its position and leaves it out of the result.
  if (t.id.isEmpty()) return t;
  t.title = text_of(api::member(row, "title")).trimmed();
  if (t.title.isEmpty()) t.title = QStringLiteral("未命名单集");
  t.artist = text_of(api::member(api::member(row, "podcast"), "title")).trimmed();
  t.album = t.artist;
  t.duration_ms = millis_of(api::member(row, "duration"));
  return t;
}

std::string json_body(const Json& payload) { return dump_json(payload, {.indent = -1, .ensure_ascii = false}); }

http::Headers web_headers(std::initializer_list<std::pair<std::string, std::string>> items) { return items; }

// The in-process lock of the token refreshes of one credential file.
std::filesystem::path refresh_key(const std::filesystem::path& credentials) {
  // The suffix gives a mutex other than the one for the credential path itself, so code that locks
  // that path during a refresh does not wait for its own caller.
  std::filesystem::path key = credentials;
  key += ".refresh";
  return key;
}

}  // namespace

// Lets a lookup go one level deeper without a type check: null, a list or a text becomes an empty
// object, in which each key is simply missing.
Json _as_dict(const Json& value) { return value.is_object() ? value : Json::object(); }

QString _image_url(const Json& podcast) {
  const Json image = _as_dict(api::member(podcast, "image"));
  const QString pic = text_of(api::member(image, "picUrl"));
  return pic.isEmpty() ? text_of(api::member(image, "largePicUrl")) : pic;
}

// ---------------------------------------------------------------------------------------------
// Construction and the stored login

XiaoyuzhouProvider::XiaoyuzhouProvider(const std::optional<QString>& base_url, std::optional<CredentialStore> store,
                                       Options options)
    : base_url_(_normalize(base_url)),
      auth_base_url_(_normalize(options.auth_base_url)),
      store_(store ? std::move(*store) : CredentialStore()),
      timeout_(options.timeout),
      opener_(std::move(options.opener)),
      clock_(std::move(options.clock)),
      qr_timeout_s_(options.qr_timeout_s),
      web_home_url_(std::move(options.web_home_url)),
      accounts_origin_(std::move(options.accounts_origin)),
      device_id_(QUuid::createUuid().toString(QUuid::WithoutBraces).toLower()) {
  platform_id = PLATFORM_ID;
  display_name = QStringLiteral("小宇宙");
  track_words = {QStringLiteral("单集列表"), QStringLiteral("单集"), QStringLiteral("集")};
}

QString XiaoyuzhouProvider::_normalize(const std::optional<QString>& raw) {
  QString text = raw.value_or(QString()).trimmed();
  while (text.endsWith(QLatin1Char('/'))) text.chop(1);
  if (text.isEmpty()) return API_BASE_URL;
  bool valid = false;
  try {
    const UrlParts parts = split_url(text);
    valid = (parts.scheme == QLatin1String("http") || parts.scheme == QLatin1String("https")) && parts.has_authority &&
            !parts.authority.isEmpty();
  } catch (const std::invalid_argument&) {
  }
  if (!valid)
    throw std::invalid_argument(text::to_utf8(QStringLiteral("小宇宙 API 地址必须是 http(s)://主机[:端口] 形式：") +
                                              repr(raw.value_or(QString()))));
  return text;
}

QString XiaoyuzhouProvider::base_url() const {
  std::lock_guard lock(mutex_);
  return base_url_;
}

void XiaoyuzhouProvider::set_base_url(const QString& base_url) {
  // Normalised before the lock is taken, so an invalid address throws and the old one stays in
  // use.
  const QString fresh = _normalize(base_url);
  std::lock_guard lock(mutex_);
  if (fresh != base_url_) log().info("小宇宙地址切换: %s -> %s", base_url_, fresh);
  base_url_ = fresh;
}

QString XiaoyuzhouProvider::last_failure() const {
  std::lock_guard lock(mutex_);
  return last_failure_;
}

LoginState XiaoyuzhouProvider::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void XiaoyuzhouProvider::set_state(LoginState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

std::optional<PlatformCredential> XiaoyuzhouProvider::_load_credential() {
  try {
    // Only std::system_error counts as not logged in; other exceptions go on to the caller.
    return store_.load(PLATFORM_ID);
  } catch (const std::system_error& e) {
    log().warning("小宇宙凭据读取失败（按未登录处理）: %s", error_message(e));
    return std::nullopt;
  }
}

std::optional<XiaoyuzhouProvider::UnsavedLogin> XiaoyuzhouProvider::unsaved_for(
    const std::optional<PlatformCredential>& stored) {
  // Follows tokens that could not be written. Suppose the store holds A and saving B fails:
  // replaced_token is A, and B stays in use while the store still reads A. Once it reads C,
  // another login has been stored, so B is dropped.
  std::lock_guard lock(mutex_);
  if (!unsaved_) return std::nullopt;
  // Once the store holds another login than the one these tokens replaced, the store wins.
  if ((stored ? stored->token : QString()) != unsaved_->replaced_token) unsaved_.reset();
  return unsaved_;
}

QString XiaoyuzhouProvider::_access_token() {
  const std::optional<PlatformCredential> stored = _load_credential();
  if (const auto unsaved = unsaved_for(stored)) return unsaved->access;
  return stored ? stored->token : QString();
}

// Chooses between the unsaved and the stored login by the same test as _access_token, so that both
// tokens come from one login; a mix would pair an access token with another login's refresh token.
QString XiaoyuzhouProvider::_refresh_token() {
  const std::optional<PlatformCredential> stored = _load_credential();
  if (const auto unsaved = unsaved_for(stored)) return unsaved->refresh;
  return stored ? stored->extra_value(QStringLiteral("refresh_token")) : QString();
}

// Order of choice: the unsaved login's id, the stored one, then the random id made for this
// object. A login thus keeps the id it was obtained with across refreshes.
QString XiaoyuzhouProvider::_current_device_id() {
  const std::optional<PlatformCredential> stored = _load_credential();
  if (const auto unsaved = unsaved_for(stored)) return unsaved->device_id;
  const QString id = stored ? stored->extra_value(QStringLiteral("device_id")) : QString();
  return id.isEmpty() ? device_id_ : id;
}

void XiaoyuzhouProvider::_save_login(const QString& access, const QString& refresh) {
  PlatformCredential credential;
  credential.platform = PLATFORM_ID;
  credential.token = access;
  credential.obtained_at = api::wall_time_s();
  // The device id is looked up while the old login is still in place, so a refresh carries the old
  // id over into the new record.
  credential.extra = {{QStringLiteral("refresh_token"), refresh}, {QStringLiteral("device_id"), _current_device_id()}};
  // Read before the save is tried: if that fails, this is the token the new login was to replace,
  // and unsaved_for compares against it.
  const std::optional<PlatformCredential> before = _load_credential();
  try {
    store_.save(credential);
    std::lock_guard lock(mutex_);
    unsaved_.reset();
  } catch (const std::system_error& e) {
    log().warning("小宇宙凭据保存失败（本次登录仍可用）: %s", error_message(e));
    std::lock_guard lock(mutex_);
    unsaved_ = UnsavedLogin{access, refresh, credential.extra_value(QStringLiteral("device_id")),
                            before ? before->token : QString()};
  }
}

// ---------------------------------------------------------------------------------------------
// Transport

http::Headers XiaoyuzhouProvider::_app_headers(const QString& token) {
  http::Headers h;
  h.add("Content-Type", "application/json");
  h.add("x-jike-device-id", _current_device_id().toStdString());
  h.add("x-jike-app-version", APP_VERSION);
  h.add("User-Agent", UA_APP);
  // The header is left out when there is no token, as for a refresh.
  if (!token.isEmpty()) h.add("x-jike-access-token", token.toStdString());
  return h;
}

namespace {

// How the texts of an answer refused for its size name it.
const QString ANSWER = QStringLiteral("小宇宙的响应");

// The body's JSON object; none for an empty body, one that is not JSON, or another value. A body
// too large for its parse bound also gives none, and the refusal's text in `too_large`.
std::optional<Json> object_of_body(std::string_view raw, QString* too_large = nullptr) {
  if (raw.empty()) return std::nullopt;
  std::optional<Json> parsed;
  try {
    parsed = parse_outside_json(raw, InvalidUtf8::Replaced);
  } catch (const OutsideJsonBoundError& e) {
    if (too_large) *too_large = api::parse_over_bound(ANSWER, e);
    return std::nullopt;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
  if (!parsed->is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

// The shorter form for callers that treat an empty, invalid, oversized or non-object body alike:
// each becomes an empty object.
Json XiaoyuzhouProvider::_parse_body(std::string_view raw) { return object_of_body(raw).value_or(Json::object()); }

Answer XiaoyuzhouProvider::_request(const std::string& method, const QString& url, const std::optional<Json>& payload,
                                    const RequestOptions& options) {
  http::Request r;
  r.method = method;
  r.url = url.toStdString();
  // raw_body wins over the payload, and an empty string counts as given: the token refresh sends
  // an empty body this way.
  if (options.raw_body)
    r.body = *options.raw_body;
  else if (payload)
    r.body = json_body(*payload);
  r.headers = options.headers && !options.headers->empty() ? *options.headers : _app_headers();
  r.connect_timeout_s = timeout_;
  r.read_timeout_s = timeout_;
  r.max_bytes = MAX_BODY_BYTES;
  r.follow_redirects = options.follow_redirects;
  ++request_count_;
  const http::Response resp = opener_ ? opener_(r) : http::perform(r);

  if (resp.error) {
    const http::Error& e = *resp.error;
    using K = http::ErrorKind;
    // A malformed request is the caller's mistake and not the platform's, so it leaves as
    // std::invalid_argument, which handlers for PlatformError do not catch.
    if (e.kind == K::BadUrl || e.kind == K::UnsupportedScheme || e.kind == K::BadHeader)
      throw std::invalid_argument(e.message);
    if (api::is_timeout(e)) throw PlatformTimeoutError({}, std::nullopt, url);
    if (e.kind == K::TooLarge) throw ServerError(api::body_over_cap(ANSWER, api::body_cap(r)), std::nullopt, url);
    throw PlatformNetworkError(QStringLiteral("无法连接小宇宙：") + api::failure_reason(e), std::nullopt, url);
  }
  Answer answer;
  answer.status = resp.status ? resp.status : 200;
  for (const auto& [name, value] : resp.headers.items()) {
    // Names are lower-cased here, so lookups elsewhere must use lower case, as in
    // "x-jike-access-token". Of a header sent twice the first value is kept.
    const QString key = QString::fromStdString(name).toLower();
    if (!answer.headers.contains(key)) answer.headers[key] = QString::fromStdString(value);
  }
  QString too_large;
  std::optional<Json> object = object_of_body(resp.body, &too_large);
  if (object) answer.body = std::move(*object);
  if (answer.status >= 200 && answer.status < 300) {
    // An answer the interface cannot have meant would otherwise read as an empty one: a list
    // that ends there, an episode without audio.
    if (options.json_answer && !too_large.isEmpty()) throw ServerError(too_large, std::nullopt, url);
    if (options.json_answer && !object) refuse_answer(resp.body, url);
    return answer;
  }

  const QString message = server_message(answer.body);
  const int status = answer.status;
  // login_poll asks for this: there a 401 speaks about the QR code and not about the account's
  // login.
  if (status == 401 && options.allow_401) return answer;
  if (status == 401)
    throw PlatformAuthExpiredError(message.isEmpty() ? QStringLiteral("小宇宙登录已过期，请重新扫码") : message,
                                   std::nullopt, url);
  if (status == 429) throw PlatformRateLimitError({}, std::nullopt, url);
  if (status >= 500)
    throw ServerError(message.isEmpty() ? QStringLiteral("小宇宙服务返回 HTTP %1").arg(status) : message, std::nullopt,
                      url);
  // Also the end of a redirect that was not followed: 302 lies outside 200-299 and matches none of
  // the cases above. Here the status travels with the exception.
  throw PlatformError(message.isEmpty() ? QStringLiteral("小宇宙请求失败（HTTP %1）").arg(status) : message, status,
                      url);
}

// Runs `call` at most twice. Say token A is refused: if the store holds B once the lock is ours,
// someone else has renewed it and B is tried at once; otherwise _refresh_tokens fetches a new one.
// `call` must use the token it is given, as one read beforehand would repeat the refused one.
Json XiaoyuzhouProvider::_with_refresh(const std::function<Json(const QString& token)>& call) {
  const QString token = _access_token();
  if (token.isEmpty()) throw PlatformNotLoggedInError({}, std::nullopt, base_url());
  try {
    return call(token);
  } catch (const PlatformAuthExpiredError&) {
    QString fresh;
    bool renewed = false;
    {
      // One refresh at a time per credential file: the platform rotates refresh tokens, so a
      // second refresh with the same one would fail. A token renewed meanwhile is used as it is.
      std::lock_guard lock(fs::file_mutex(refresh_key(store_.path())));
      fresh = _access_token();
      renewed = !fresh.isEmpty() && fresh != token;
      if (!renewed) {
        renewed = _refresh_tokens();
        fresh = _access_token();
      }
    }
    if (!renewed) {
      set_state(LoginState::EXPIRED);
      throw;
    }
    // A second refusal goes to the caller without another refresh, and the lock is already
    // released for this request.
    return call(fresh);
  }
}

Json XiaoyuzhouProvider::_api_post(const QString& path, const Json& payload) {
  const QString url = base_url() + path;
  return _with_refresh([&](const QString& token) {
    // The headers are built inside the lambda, so the repeat after a refresh carries the new
    // token.
    return _request("POST", url, payload, {.headers = _app_headers(token), .json_answer = true}).body;
  });
}

Json XiaoyuzhouProvider::_api_get(const QString& path, const api::QueryParams& params) {
  const QString url = base_url() + path + QLatin1Char('?') + QString::fromStdString(api::form_encode(params));
  return _with_refresh([&](const QString& token) {
    return _request("GET", url, std::nullopt, {.headers = _app_headers(token), .json_answer = true}).body;
  });
}

// Called with the refresh lock held by _with_refresh. False covers a missing refresh token, a
// failed request and an answer without an access token; the stored login is then left untouched.
bool XiaoyuzhouProvider::_refresh_tokens() {
  const QString refresh = _refresh_token();
  if (refresh.isEmpty()) return false;
  http::Headers headers = _app_headers();
  headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  headers.add("x-jike-refresh-token", refresh.toStdString());
  Answer answer;
  try {
    answer = _request("POST", base_url() + QStringLiteral("/app_auth_tokens.refresh"), std::nullopt,
                      {.headers = headers, .raw_body = std::string()});
  } catch (const PlatformError& e) {
    log().warning("小宇宙 token 刷新失败: %s", e.describe());
    return false;
  }
  // Looks in the response headers first and then in the JSON body under the same name.
  const auto token_of = [&](const char* name) {
    const auto it = answer.headers.find(QString::fromLatin1(name));
    if (it != answer.headers.end() && !it->second.isEmpty()) return it->second;
    return text_of(api::member(answer.body, name));
  };
  const QString access = token_of("x-jike-access-token");
  const QString rotated = token_of("x-jike-refresh-token");
  if (access.isEmpty()) {
    log().warning("小宇宙 token 刷新响应没有 access token");
    return false;
  }
  // Without a new refresh token the old one is kept; storing an empty one would make the next
  // refresh give up at its first check.
  _save_login(access, rotated.isEmpty() ? refresh : rotated);
  log().info("小宇宙 token 已刷新");
  return true;
}

// ---------------------------------------------------------------------------------------------
// Login and account state

Json XiaoyuzhouProvider::probe_subscriptions() {
  // Asks for a single subscription: what matters is whether the token is accepted, and
  // login_status and check_connection do not read the answer.
  return _api_post(QStringLiteral("/v1/subscription/list"), Json{{"sortBy", "subscribedAt"}, {"limit", 1}});
}

// Makes no request, so a token the platform would refuse still counts as ready.
bool XiaoyuzhouProvider::session_ready() { return !_access_token().isEmpty(); }

LoginState XiaoyuzhouProvider::login_status() {
  if (_access_token().isEmpty()) {
    set_state(LoginState::LOGGED_OUT);
    return LoginState::LOGGED_OUT;
  }
  try {
    probe_subscriptions();
    set_state(LoginState::LOGGED_IN);
  } catch (const PlatformAuthExpiredError&) {
    set_state(LoginState::EXPIRED);
  } catch (const PlatformNotLoggedInError&) {
    // The token was there at the check above and gone when the call read it again.
    set_state(LoginState::EXPIRED);
  } catch (const PlatformError& e) {
    // Not an answer about the login: the caller learns the failure, the state stays.
    log().warning("小宇宙登录态检查失败: %s", e.describe());
    throw;
  }
  return state();
}

LoginChallenge XiaoyuzhouProvider::login_start(bool force) {
  // `force` skips the status check. Without it, a failure such as no network leaves login_status
  // as an exception, and no QR code is asked for.
  if (!force && login_status() == LoginState::LOGGED_IN)
    return LoginChallenge{.kind = QStringLiteral("already_logged_in"), .message = QStringLiteral("已登录")};
  const http::Headers headers = web_headers({{"Content-Type", "application/json"},
                                             {"Origin", accounts_origin_.toStdString()},
                                             {"Referer", accounts_origin_.toStdString() + "/"},
                                             {"User-Agent", UA_WEB},
                                             {"x-midway-app-id", MIDWAY_APP_ID}});
  Answer answer;
  try {
    answer = _request("POST", auth_base_url_ + QStringLiteral("/v1/auth/qrcode/create"), Json{{"clientId", CLIENT_ID}},
                      {.headers = headers});
  } catch (const PlatformRateLimitError&) {
    throw PlatformError(QStringLiteral("小宇宙二维码创建过于频繁，请稍后重试"));
  }
  const QString qid = text_of(api::member(answer.body, "id"));
  const QString url = text_of(api::member(answer.body, "url"));
  // Checked before the fields below change, so an unusable answer leaves an earlier QR code and
  // its start time in place.
  if (qid.isEmpty() || url.isEmpty()) throw PlatformError(QStringLiteral("小宇宙未返回二维码，请稍后重试"));
  {
    // The id and its start time change together under the lock, so login_poll cannot measure a new
    // code by an old start.
    std::lock_guard lock(mutex_);
    qr_id_ = qid;
    qr_started_at_ = clock_ ? clock_() : api::monotonic_s();
    last_failure_.clear();
    state_ = LoginState::QR_WAITING;
  }
  log().info("小宇宙二维码已创建: expires_in_s=%d", qr_timeout_s_);
  return LoginChallenge{.kind = QStringLiteral("qr"),
                        .url = url,
                        .qr_text = url,
                        .expires_in_s = qr_timeout_s_,
                        .message = QStringLiteral("打开小宇宙 App 扫一扫")};
}

// Copies the id and start time under the lock and makes the request without it, so other threads
// can read the state meanwhile.
LoginState XiaoyuzhouProvider::login_poll() {
  QString qid;
  double started = 0.0;
  {
    std::lock_guard lock(mutex_);
    if (qr_id_.isEmpty()) return state_ = LoginState::LOGGED_OUT;
    qid = qr_id_;
    started = qr_started_at_;
  }
  const double now = clock_ ? clock_() : api::monotonic_s();
  // Clearing the id ends the code for good: the next poll asks nothing and answers LOGGED_OUT
  // until login_start makes a new one.
  const auto end_qr = [&](const QString& why) {
    std::lock_guard lock(mutex_);
    qr_id_.clear();
    last_failure_ = why;
    return state_ = LoginState::EXPIRED;
  };
  // With a limit of 120 s and a start at 1000, a poll at 1120 still asks the server and one at
  // 1121 ends the code here.
  if (now - started > qr_timeout_s_) return end_qr(QStringLiteral("二维码已过期"));
  const http::Headers headers =
      web_headers({{"Content-Type", "application/json"}, {"x-midway-app-id", MIDWAY_APP_ID}, {"User-Agent", UA_WEB}});
  Answer answer;
  try {
    answer = _request("POST", auth_base_url_ + QStringLiteral("/v1/auth/qrcode/login"), Json{{"id", qid.toStdString()}},
                      {.headers = headers, .allow_401 = true});
  } catch (const PlatformError& e) {
    log().warning("小宇宙扫码轮询失败: %s", e.describe());
    // A failed poll says nothing about the code, so id and state stay and the next poll asks
    // again.
    return state();
  }
  const Json& code = api::member(answer.body, "code");
  if (answer.status == 401 || (code.is_number() && code.get<double>() == 21.0))
    return end_qr(QStringLiteral("二维码已失效"));
  const QString status = text_of(api::member(answer.body, "status"));
  if (status == QLatin1String("CONFIRMED") || status == QLatin1String("USED")) {
    // Unlike a refresh, the login takes its tokens from the response headers alone.
    const auto header = [&](const char* name) {
      const auto it = answer.headers.find(QString::fromLatin1(name));
      return it == answer.headers.end() ? QString() : it->second;
    };
    const QString access = header("x-jike-access-token");
    const QString refresh = header("x-jike-refresh-token");
    if (access.isEmpty()) {
      {
        std::lock_guard lock(mutex_);
        last_failure_ = QStringLiteral("登录成功但未返回 token");
        state_ = LoginState::EXPIRED;
      }
      log().error("小宇宙扫码成功但响应头没有 access token");
      return LoginState::EXPIRED;
    }
    // Stored before the state turns to LOGGED_IN, and outside the lock, because _save_login takes
    // mutex_ itself.
    _save_login(access, refresh);
    {
      std::lock_guard lock(mutex_);
      qr_id_.clear();
      state_ = LoginState::LOGGED_IN;
    }
    log().info("小宇宙扫码登录成功（token 已保存）");
    return LoginState::LOGGED_IN;
  }
  std::lock_guard lock(mutex_);
  // Any other status text, an empty one included, reads as still waiting.
  return state_ = status == QLatin1String("SCANNED") ? LoginState::QR_SCANNED : LoginState::QR_WAITING;
}

void XiaoyuzhouProvider::logout() {
  {
    std::lock_guard lock(mutex_);
    qr_id_.clear();
    state_ = LoginState::LOGGED_OUT;
    // Needed even with the store cleared: after a first login that could not be saved,
    // replaced_token is empty and equals an empty store, so _access_token would go on returning
    // the unsaved token.
    unsaved_.reset();
  }
  try {
    store_.clear(PLATFORM_ID);
  } catch (const std::system_error& e) {
    log().warning("小宇宙凭据清除失败: %s", error_message(e));
  }
}

std::pair<bool, QString> XiaoyuzhouProvider::check_connection() {
  // With a token the check covers the account too, so a login that cannot be renewed is reported
  // as a failure although the platform answers.
  if (!_access_token().isEmpty()) {
    try {
      probe_subscriptions();
      return {true, QStringLiteral("小宇宙接口可用（已登录）")};
    } catch (const PlatformError& e) {
      return {false, e.describe()};
    }
  }
  try {
    // The public home page carries no token, so its redirects may be followed.
    _request("GET", web_home_url_, std::nullopt,
             {.headers = web_headers({{"User-Agent", UA_WEB}}), .follow_redirects = true});
    return {true, QStringLiteral("小宇宙接口可用（未登录）")};
  } catch (const PlatformError& e) {
    return {false, e.describe()};
  }
}

// ---------------------------------------------------------------------------------------------
// Podcasts and episodes

std::vector<PlaylistMeta> XiaoyuzhouProvider::list_playlists(int offset, int limit) {
  // Reset first, so a call that throws or returns early leaves 0 and not the count of an earlier
  // page.
  last_playlist_page_raw_count = 0;
  if (offset < 0) throw std::invalid_argument("offset 不能为负");
  if (limit <= 0) return {};
  const Json answer = _api_post(QStringLiteral("/v1/subscription/list"), Json{{"sortBy", "subscribedAt"},
                                                                              {"sortOrder", "desc"},
                                                                              {"limit", std::min(limit, 100)},
                                                                              {"loadMoreKey", Json{{"skip", offset}}}});
  const Json& data = api::member(answer, "data");
  if (!data.is_array()) refuse_list(answer, QStringLiteral("订阅"));
  // At most the page asked for; what the platform sends beyond it is asked again at the next skip.
  const std::size_t kept = std::min<std::size_t>(data.size(), static_cast<std::size_t>(limit));
  std::vector<PlaylistMeta> out;
  for (std::size_t i = 0; i < kept; ++i) {
    const Json& entry = data[i];
    // Skipped entries count in the raw total below: of 20 entries with 2 unusable, 18 are returned
    // and 20 counted, so a caller paging by the count goes on at 20.
    if (!entry.is_object()) continue;
    const QString pid = text_of(api::member(entry, "pid"));
    if (pid.isEmpty()) continue;
    PlaylistMeta p;
    p.id = pid;
    p.name = text_of(api::member(entry, "title")).trimmed();
    if (p.name.isEmpty()) p.name = QStringLiteral("未命名播客");
    p.track_count = count_of(api::member(entry, "episodeCount"));
    p.cover_url = _image_url(entry);
    out.push_back(std::move(p));
  }
  // Entries without an id still took their place in the platform's order.
  last_playlist_page_raw_count = static_cast<int>(kept);
  log().info("小宇宙订阅页: offset=%d 本页=%d", offset, out.size());
  return out;
}

std::vector<TrackMeta> XiaoyuzhouProvider::list_tracks(const QString& playlist_id, int offset, int limit,
                                                       const std::optional<PlaylistMeta>&) {
  last_page_raw_count = 0;
  if (playlist_id.isEmpty()) return {};
  if (offset < 0) throw std::invalid_argument("offset 不能为负");
  if (limit <= 0) return {};
  // Offset 0 starts the podcast afresh. For a later offset with nothing cached, reading also
  // begins at the first page, because the platform continues by key and not by position.
  auto found = episode_cache_.find(playlist_id);
  if (offset == 0 || found == episode_cache_.end())
    found = episode_cache_.insert_or_assign(playlist_id, EpisodeCache{}).first;
  EpisodeCache& cache = found->second;
  // Each int is widened before the sum, so it cannot overflow. Offset 40 and limit 20 need 60
  // entries; with 45 cached, pages are fetched until 60 are there, the list ends or the cap is
  // met.
  const std::size_t need = static_cast<std::size_t>(offset) + static_cast<std::size_t>(limit);
  while (cache.items.size() < need && !cache.done && !cache.full) _fetch_episode_page(playlist_id, cache);
  if (cache.full && cache.items.size() < need)
    throw PlatformError(
        QStringLiteral("该播客的单集超过 %1 集（已读 %2 页）仍未读完：请把「每个播客最多导入」设为不超过 "
                       "%1 集后重试")
            .arg(MAX_EPISODES)
            .arg(cache.pages));
  const std::size_t end = std::min(need, cache.items.size());
  std::vector<TrackMeta> out;
  for (std::size_t i = static_cast<std::size_t>(offset); i < end; ++i)
    if (!cache.items[i].id.isEmpty()) out.push_back(cache.items[i]);
  // Positions consumed, skipped episodes included, so the whole-list reader never reads one twice.
  last_page_raw_count = end > static_cast<std::size_t>(offset) ? static_cast<int>(end - offset) : 0;
  return out;
}

void XiaoyuzhouProvider::_fetch_episode_page(const QString& pid, EpisodeCache& cache) {
  if (cache.done) return;
  Json payload{{"pid", pid.toStdString()}, {"order", "desc"}, {"limit", EPISODE_PAGE_SIZE}};
  if (cache.next_key) payload["loadMoreKey"] = *cache.next_key;
  // An exception from this request or from refuse_list leaves the cache unchanged, so a later call
  // asks for the same page again.
  const Json answer = _api_post(QStringLiteral("/v1/episode/list"), payload);
  const Json& rows = api::member(answer, "data");
  if (!rows.is_array()) refuse_list(answer, QStringLiteral("单集"));
  const int page = cache.pages + 1;
  const auto unfinished = [&](const QString& why) {
    log().warning("小宇宙单集列表未读完: pid=%s page=%d", pid, page);
    throw PlatformError(why + QStringLiteral("：单集列表无法读完（已读 %1 集）").arg(cache.items.size()));
  };
  // Past the cap one more page decides: an empty one ends the list, anything else means the list
  // read so far is not the podcast's, and an import that took it for one would lose the rest.
  if (cache.pages >= MAX_EPISODE_PAGES && !rows.empty()) {
    log().warning("小宇宙单集翻页超过上限: pid=%s pages=%d", pid, cache.pages);
    // Pages that only repeat episodes read before bring no more of the podcast: no cap would help.
    if (cache.repeating_pages > 0)
      throw PlatformError(
          QStringLiteral("该播客的单集超过 %1 页仍未读完：小宇宙最近 %2 页给出的都是读过的单集（已读 %3 集）")
              .arg(MAX_EPISODE_PAGES)
              .arg(cache.repeating_pages)
              .arg(cache.items.size()));
    throw PlatformError(
        QStringLiteral("该播客的单集超过 %1 页（已读 %2 集）仍未读完：请把「每个播客最多导入」设为不超过 "
                       "%2 集后重试")
            .arg(MAX_EPISODE_PAGES)
            .arg(cache.items.size()));
  }
  // The list ends where the platform offers no further page; a continuation it offers in a form
  // this reader cannot send back, or one it gave before (the pages would go round and round),
  // leaves it unfinished. A page of episodes read before with a continuation not seen yet goes on:
  // the pages after it may bring the rest, and the page cap bounds them.
  const Json& more = api::member(answer, "loadMoreKey");
  if (!rows.empty() && !more.is_null() && !more.is_object())
    unfinished(QStringLiteral("小宇宙第 %1 页的翻页标记无法识别（不是对象）").arg(page));
  // The dumped text stands for the continuation in `keys`, so two answers whose continuation has
  // the same text count as offering the same one.
  const std::string key = more.is_object() ? dump_json(more, {.indent = -1}) : std::string();
  if (!rows.empty() && more.is_object() && !cache.keys.insert(key).second)
    unfinished(QStringLiteral("小宇宙第 %1 页给出的翻页标记此前已经给过").arg(page));
  // Compared after the loop: an unchanged size shows a page that brought nothing new.
  const std::size_t read_before = cache.items.size();
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    TrackMeta episode = episode_of(row);
    // A podcast holds an episode once: one the platform repeats is the one read already.
    if (!episode.id.isEmpty() && cache.ids.contains(episode.id)) continue;
    // A podcast's listing holds no more than its pages can: what a platform sends beyond that in
    // pages larger than asked is not kept, and a listing that needs it is unfinished.
    if (cache.items.size() >= static_cast<std::size_t>(MAX_EPISODES)) {
      log().warning("小宇宙单集超过上限，其余未保留: pid=%s 已读=%d", pid, cache.items.size());
      cache.full = true;
      break;
    }
    cache.items.push_back(std::move(episode));
    // `episode` has been moved from, so the id is read from the stored entry. The reference must
    // not be kept past the next push_back.
    const QString& eid = cache.items.back().id;
    if (!eid.isEmpty()) cache.ids.insert(eid);
    // Private episodes are left out of the address cache, since song_url has to ask for theirs on
    // the account's behalf.
    const QString url = text_of(api::member(_as_dict(api::member(row, "enclosure")), "url"));
    if (!eid.isEmpty() && !url.isEmpty() && !truthy(api::member(row, "isPrivateMedia"))) {
      std::lock_guard lock(mutex_);
      episode_urls_[eid] = url;
    }
  }
  cache.pages = page;
  // Counts repeating pages in a row: new, repeat, repeat gives 2, and the next page with something
  // new sets it back to 0.
  cache.repeating_pages = !rows.empty() && cache.items.size() == read_before ? cache.repeating_pages + 1 : 0;
  cache.next_key = more.is_object() ? std::optional<Json>(more) : std::nullopt;
  // An empty page ends the list even if it offers a continuation; a filled one ends it by offering
  // none.
  if (rows.empty() || !cache.next_key) cache.done = true;
  log().info("小宇宙单集页: pid=%s 本页=%d 累计=%d done=%s", pid, rows.size(), cache.items.size(), cache.done);
}

// ---------------------------------------------------------------------------------------------
// Episode audio

std::optional<QString> XiaoyuzhouProvider::known_episode_url(const QString& eid) const {
  std::lock_guard lock(mutex_);
  const auto it = episode_urls_.find(eid);
  if (it == episode_urls_.end() || it->second.isEmpty()) return std::nullopt;
  return it->second;
}

QString XiaoyuzhouProvider::song_url(const QString& track_id) {
  if (track_id.isEmpty()) return {};
  // A known address is returned without a request, and so without a login.
  if (std::optional<QString> known = known_episode_url(track_id)) return *known;
  const api::QueryParams params = {{QStringLiteral("eid"), track_id}};
  const Json answer = _api_get(QStringLiteral("/v1/episode/get"), params);
  const Json& data = api::member(answer, "data");
  const Json& episode = data.is_object() ? data : answer;
  if (truthy(api::member(episode, "isPrivateMedia"))) {
    const Json media = _api_get(QStringLiteral("/v1/private-media/get"), params);
    const QString url = text_of(api::member(_as_dict(api::member(media, "data")), "url"));
    // Bought episodes are asked anew each time: the address belongs to the account.
    if (!url.isEmpty()) return url;
    // playback() searches this text for 购买 or 付费 to report PURCHASE_REQUIRED; a new wording has to
    // keep one of them.
    throw PlatformError(QStringLiteral("付费单集需先在小宇宙 App 购买"));
  }
  const QString url = text_of(api::member(_as_dict(api::member(episode, "enclosure")), "url"));
  if (url.isEmpty()) throw PlatformError(QStringLiteral("该单集没有可下载的音频"));
  // Locked only after the requests, so a slow answer does not hold up other users of the fields.
  std::lock_guard lock(mutex_);
  episode_urls_[track_id] = url;
  return url;
}

// Turns the failures of song_url into a source with a code instead of an exception. The handlers
// run from special to general: ServerError is a PlatformError, so placed after it a server failure
// would be reported as NO_SOURCE.
std::optional<PlaybackSource> XiaoyuzhouProvider::playback(const QString& track_id, const std::optional<QString>&) {
  const auto coded = [](const char* code, const QString& detail) {
    return PlaybackSource{.code = QString::fromLatin1(code), .detail = detail};
  };
  QString url;
  try {
    url = song_url(track_id);
  } catch (const PlatformNotLoggedInError& e) {
    return coded("NOT_LOGGED_IN", e.message());
  } catch (const PlatformAuthExpiredError& e) {
    return coded("NOT_LOGGED_IN", e.message());
  } catch (const PlatformRateLimitError& e) {
    return coded("RATE_LIMITED", e.message());
  } catch (const PlatformTimeoutError& e) {
    return coded("TIMEOUT", e.message());
  } catch (const PlatformNetworkError& e) {
    return coded("NETWORK", e.message());
  } catch (const ServerError& e) {
    return coded("HTTP_ERROR", e.message());
  } catch (const PlatformError& e) {
    const QString& message = e.message();
    const bool paid = message.contains(QStringLiteral("购买")) || message.contains(QStringLiteral("付费"));
    return coded(paid ? "PURCHASE_REQUIRED" : "NO_SOURCE", message);
  } catch (const std::exception& e) {
    // Errors from outside the platform layer can be long, so the detail is cut at 200 code points.
    return coded("UNKNOWN", text::left_code_points(error_message(e), 200));
  }
  // An empty track id arrives here, because song_url answers it with an empty address.
  if (url.isEmpty()) return coded("NO_SOURCE", {});
  PlaybackSource source{.url = url};
  try {
    // An address whose type cannot be told is not an error: the source is kept and the extension
    // set to mp3.
    source.ext = audio_ext_from_url(url);
  } catch (const std::invalid_argument&) {
    source.ext = QStringLiteral("mp3");
  }
  return source;
}

}  // namespace corvalen::providers::platform::xiaoyuzhou
