/*
 * Drives the QQ music provider through its public calls and some underscore-named helpers,
 * comparing return values, thrown errors, log lines and the exact requests sent. Most tests queue
 * answers on a scripted fetch in the order the provider will ask for them, run one operation, then
 * read back paths, query values, headers, time-outs and recorded pauses. Sleeping and time are
 * scripted too, so retries and the QR expiry run without waiting. The fixture's store, log, clock
 * and fetch are shared by the providers a test makes from it, so request counts add up over the
 * whole test unless a case builds its own fetch. Two playback tests use a local HTTP server
 * instead, to see the path as it arrives and to run several threads.
 */
#include "providers/platform/qq.h"

#include "support/http_stand_in.h"
#include "support/immutable_file.h"
#include "support/log_capture.h"
#include "support/platform_api_scripts.h"
#include "support/qt_print.h"
#include "support/realistic_answers.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

#include <QUrlQuery>
#include <thread>

using namespace corvalen;
using namespace corvalen::providers::platform;
using namespace corvalen::providers::platform::qq;
using test::query_of;
using test::ScriptedFetch;
using test::StandInAnswer;
namespace stdfs = std::filesystem;

namespace {

const std::string PROFILE_OK = R"({"code":200,"data":{"profile":{"uin":"10001","nick":"小明"}}})";
const std::string KEY = "qqkey-0123456789abcdef0123456789ab";
const std::string IMAGE = R"({"code":200,"data":{"qrimg":"data:image/png;base64,AAAA"}})";

// The key is spliced into the JSON as it stands, so it must not hold quotes or backslashes.
std::string key_answer(const std::string& key = KEY) { return R"({"code":200,"data":{"unikey":")" + key + R"("}})"; }

std::string path_of(const http::Request& r) {
  const std::string u = r.url.substr(r.url.find("//") + 2);
  const std::string p = u.substr(u.find('/'));
  return p.substr(0, p.find('?'));
}

std::vector<std::string> paths_of(const std::vector<http::Request>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(path_of(r));
  return out;
}

// The scene base supplies fetch, sleeps, clock, log, store and credentials, which the tests use
// unqualified. Answers left in the shared fetch by one step would be taken by the next provider's
// request, so each step has to queue just what it will use.
class QQ : public ::testing::Test, public test::ProviderScene {
 protected:
  QQ() : ProviderScene(QStringLiteral("corvalen.providers.platform.qq")) {}

  // A base address is passed by the tests that run a local HttpStandIn; without one the provider
  // sits at the default address and takes its answers from the scripted fetch.
  std::unique_ptr<QQMusicProvider> make(const std::string& base = {}) {
    return make_provider<QQMusicProvider, QQMusicOptions>(QStringLiteral("http://127.0.0.1:3200"), base);
  }

  // Writes to the store, not to a provider. A provider keeps the result of its first read, so a
  // cookie stored after that read is not noticed by it; CredentialFileFailures pins this down.
  void store_cookie(const QString& cookie, const QString& uin = QStringLiteral("10001")) {
    ProviderScene::store_cookie(QStringLiteral("qq"), cookie, uin);
  }

  // A provider whose QR code is on show (two requests made).
  std::unique_ptr<QQMusicProvider> started() {
    // Both answers are queued first because login_start makes its two requests before it returns.
    // The argument true skips the check of an existing session; with a cookie stored, that check
    // would otherwise take the key answer for itself.
    auto p = make();
    fetch.push({ScriptedFetch::json(key_answer()), ScriptedFetch::json(IMAGE)});
    p->login_start(true);
    return p;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Transport

TEST_F(QQ, TransportOutcomes) {
  using K = http::ErrorKind;
  // One row is one _get_json call. The answers hold exactly as many entries as attempts expected,
  // so a row with a single answer also states that its failure is not repeated.
  struct Case {
    const char* name;
    std::vector<http::Response> answers;
    // True lets a numeric code in the body decide the outcome as an HTTP status would; false hands
    // the code back as data, which the QR poll needs. {"code":401} thus throws in one row and
    // returns the object in another. Even when true, a code written as text ("500") or the number
    // 403 is no error, while 401.0 counts as 401.
    bool code_is_status;
    const char* type;  // nullptr: the object comes back
    QString message;
    // The status the error carries, which may differ from the one received: an HTTP 403 is
    // reported as 401. Body codes 401, 409 and 429 fill it as well, but other failing body codes,
    // time-outs and connection failures leave it empty.
    std::optional<int> status;
    // HTTP 502 and 503 are tried once more; 500 and 504 are not, so these two pairs must not be
    // treated as one group of server errors.
    std::size_t attempts;
    // Seconds slept between attempts. Two attempts leave one pause of 0.6, and none follows the
    // last attempt, even when it failed too.
    std::vector<double> pauses;
  } cases[] = {
      {"502 then 200",
       {ScriptedFetch::json("{}", 502), ScriptedFetch::json(R"({"code":200})")},
       true,
       nullptr,
       {},
       std::nullopt,
       2,
       {0.6}},
      {"503 twice",
       {ScriptedFetch::json(R"({"message":"down"})", 503), ScriptedFetch::json(R"({"message":"down"})", 503)},
       true,
       "PlatformError",
       "QQ音乐服务返回 HTTP 503: down",
       503,
       2,
       {0.6}},
      {"500 with the upstream code",
       {ScriptedFetch::json(R"({"code":10004,"upstreamHttpStatus":500})", 500)},
       true,
       "PlatformError",
       "QQ音乐服务返回 HTTP 500: code 10004，upstreamHttpStatus=500",
       500,
       1,
       {}},
      {"504", {ScriptedFetch::body("gateway", 504)}, true, "PlatformError", "QQ音乐服务返回 HTTP 504", 504, 1, {}},
      {"400 detail",
       {ScriptedFetch::json(R"({"message":"  ","msg":" bad ","global":3,"upstreamGlobalCode":true})", 400)},
       true,
       "PlatformError",
       "QQ音乐服务返回 HTTP 400: bad，global=3",
       400,
       1,
       {}},
      {"404 empty", {ScriptedFetch::body("", 404)}, true, "PlatformError", "QQ音乐服务返回 HTTP 404", 404, 1, {}},
      {"404 page", {ScriptedFetch::body("<html>", 404)}, true, "PlatformError", "QQ音乐服务返回 HTTP 404", 404, 1, {}},
      {"302", {ScriptedFetch::body("", 302)}, true, "PlatformError", "QQ音乐服务返回 HTTP 302", 302, 1, {}},
      {"403",
       {ScriptedFetch::json("{}", 403)},
       true,
       "PlatformAuthExpiredError",
       "登录状态已过期，请重新登录",
       401,
       1,
       {}},
      {"401", {ScriptedFetch::json("{}", 401)}, false, "PlatformNotLoggedInError", "尚未登录平台账号", 401, 1, {}},
      {"409",
       {ScriptedFetch::json("{}", 409)},
       true,
       "PlatformSessionBusyError",
       "上一个扫码会话正在确认，请稍候",
       409,
       1,
       {}},
      {"429",
       {ScriptedFetch::json("{}", 429)},
       true,
       "PlatformRateLimitError",
       "请求过于频繁（429 限流），请稍后重试",
       429,
       1,
       {}},
      {"body code 500",
       {ScriptedFetch::json(R"({"code":500})")},
       true,
       "PlatformError",
       "QQ音乐服务错误（code 500）：未知",
       std::nullopt,
       1,
       {}},
      {"body code 10004 with message",
       {ScriptedFetch::json(R"({"code":10004,"message":"无权限"})")},
       true,
       "PlatformError",
       "QQ音乐服务错误（code 10004）：无权限",
       std::nullopt,
       1,
       {}},
      {"body code 500 as a QR state",
       {ScriptedFetch::json(R"({"code":500})")},
       false,
       nullptr,
       {},
       std::nullopt,
       1,
       {}},
      {"body code 401",
       {ScriptedFetch::json(R"({"code":401.0})")},
       true,
       "PlatformNotLoggedInError",
       "尚未登录平台账号",
       401,
       1,
       {}},
      {"body code 401 as a QR state",
       {ScriptedFetch::json(R"({"code":401})")},
       false,
       nullptr,
       {},
       std::nullopt,
       1,
       {}},
      {"body code 409",
       {ScriptedFetch::json(R"({"code":409})")},
       true,
       "PlatformSessionBusyError",
       "上一个扫码会话正在确认，请稍候",
       409,
       1,
       {}},
      {"body code 429",
       {ScriptedFetch::json(R"({"code":429})")},
       true,
       "PlatformRateLimitError",
       "请求过于频繁（429 限流），请稍后重试",
       429,
       1,
       {}},
      {"body code as text", {ScriptedFetch::json(R"({"code":"500"})")}, true, nullptr, {}, std::nullopt, 1, {}},
      {"body code 403", {ScriptedFetch::json(R"({"code":403})")}, true, nullptr, {}, std::nullopt, 1, {}},
      {"list", {ScriptedFetch::json("[]")}, true, "PlatformError", "QQ音乐服务返回结构异常", std::nullopt, 1, {}},
      {"empty body",
       {ScriptedFetch::body("")},
       true,
       "PlatformError",
       "QQ音乐服务返回的不是有效 JSON（服务可能未就绪）",
       std::nullopt,
       1,
       {}},
      {"invalid UTF-8 is replaced",
       {ScriptedFetch::json("{\"name\":\"a\xff\"}")},
       true,
       nullptr,
       {},
       std::nullopt,
       1,
       {}},
      {"time-out",
       {ScriptedFetch::failure(K::Timeout, "timed out")},
       true,
       "PlatformTimeoutError",
       "平台请求超时",
       std::nullopt,
       1,
       {}},
      {"connect time-out",
       {ScriptedFetch::failure(K::ConnectTimeout, "timed out")},
       true,
       "PlatformTimeoutError",
       "平台请求超时",
       std::nullopt,
       1,
       {}},
      {"time-out as the reason",
       {ScriptedFetch::failure(K::Network, "Connection timed out", ETIMEDOUT)},
       true,
       "PlatformTimeoutError",
       "平台请求超时",
       std::nullopt,
       1,
       {}},
      {"refused",
       {ScriptedFetch::failure(K::Network, "Connection refused", ECONNREFUSED)},
       true,
       "PlatformNetworkError",
       "无法连接 QQ音乐内置服务：Connection refused",
       std::nullopt,
       1,
       {}},
      {"reset",
       {ScriptedFetch::failure(K::Network, "Connection reset by peer", ECONNRESET)},
       true,
       "PlatformNetworkError",
       "无法连接 QQ音乐内置服务：Connection reset by peer",
       std::nullopt,
       1,
       {}},
  };
  // A fresh fetch, sleep recorder and provider per row keep request_count at zero before the call
  // and stop one row's spare answers from reaching the next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedFetch local;
    test::RecordedSleeps pauses;
    QQMusicOptions o;
    o.seams.fetch = local.fn();
    o.seams.sleep = pauses.fn();
    QQMusicProvider p("http://127.0.0.1:3200", store, o);
    local.push(c.answers);
    log.clear();
    // Runs the call and turns a thrown platform error into a pair of type name and error; the
    // result is empty when nothing was thrown.
    const auto err = test::platform_error_of([&] { p._get_json("/x", {}, {.code_is_status = c.code_is_status}); });
    if (c.type) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->first, c.type);
      EXPECT_EQ(err->second.message(), c.message);
      EXPECT_EQ(err->second.status_code(), c.status);
      // Only the start is compared, since the timestamp after it changes from run to run.
      EXPECT_TRUE(err->second.url().startsWith("http://127.0.0.1:3200/x?timestamp="));
    } else {
      // The streamed text is evaluated only if the expectation fails, which is when err holds a
      // value; on success the empty optional is not touched.
      EXPECT_FALSE(err) << err->second.describe().toStdString();
    }
    EXPECT_EQ(local.count(), c.attempts);
    EXPECT_EQ(p.request_count(), static_cast<long long>(c.attempts));
    EXPECT_EQ(pauses.values(), c.pauses);
    // The transport logs nothing itself, not even a retry. Reporting is left to the callers, so a
    // failure is not logged twice.
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join("\n").toStdString();
  }
}

TEST_F(QQ, AddressesHeadersAndTimeOuts) {
  auto p = make();
  // A parameter without a value is left out altogether, a space becomes "+", and a timestamp is
  // added at the end.
  EXPECT_TRUE(
      p->_build_url("/a", {{"x", std::nullopt}, {"y", "a b"}}).startsWith("http://127.0.0.1:3200/a?y=a+b&timestamp="));
  // A path that already has a query is continued with "&", and a timestamp given by the caller
  // replaces the automatic one instead of being joined by a second.
  EXPECT_EQ(p->_build_url("/a?k=1", {{"timestamp", 7}}), "http://127.0.0.1:3200/a?k=1&timestamp=7");

  fetch.push({ScriptedFetch::json("{}"), ScriptedFetch::json("{}")});
  p->_get_json("/a");
  p->_get_json("/a", {}, {.timeout = 2.0});
  auto requests = fetch.requests();
  EXPECT_EQ(requests[0].headers.get("User-Agent"), std::string(USER_AGENT));
  EXPECT_EQ(requests[0].headers.get("Accept"), "application/json");
  EXPECT_FALSE(requests[0].headers.contains("Cookie"));
  EXPECT_EQ(requests[0].read_timeout_s, 12.0);
  EXPECT_EQ(requests[1].read_timeout_s, 2.0);
  // The time-out given for a call bounds the connect phase as well as the read, so a 2 second call
  // cannot spend the longer default on connecting.
  EXPECT_EQ(requests[1].connect_timeout_s, 2.0);
  // With redirects not followed, a 302 reaches the status check and becomes an error, as the "302"
  // row of TransportOutcomes expects.
  EXPECT_FALSE(requests[0].follow_redirects);

  // A new provider is needed here: the first one has already sent requests with no cookie. The
  // stored text goes into the header unchanged.
  store_cookie("uin=1; qm_keyst=secret");
  auto q = make();
  fetch.push(ScriptedFetch::json("{}"));
  q->_get_json("/a");
  EXPECT_EQ(fetch.requests().back().headers.get("Cookie"), "uin=1; qm_keyst=secret");
}

TEST_F(QQ, EmptyAddressIsTheQQDefault) {
  QQMusicProvider p("", store);
  EXPECT_EQ(p.base_url(), DEFAULT_QQ_BASE_URL);
  // The trailing slash is dropped before comparing, so this is the address already in use and no
  // change is logged.
  p.set_base_url("http://127.0.0.1:3200/");
  EXPECT_TRUE(infos().isEmpty());
  p.set_base_url("http://127.0.0.1:42000");
  // Blank text reads like an empty address and leads back to the default, which is why the second
  // log line names port 3200 as its target.
  p.set_base_url("  ");
  EXPECT_EQ(p.base_url(), DEFAULT_QQ_BASE_URL);
  EXPECT_EQ(infos(), QStringList({"QQ音乐地址切换: http://127.0.0.1:3200 -> http://127.0.0.1:42000",
                                  "QQ音乐地址切换: http://127.0.0.1:42000 -> http://127.0.0.1:3200"}));
  // The scheme is checked before anything is assigned, so the refused address leaves the former
  // one in place.
  EXPECT_THROW(p.set_base_url("file:///x"), std::invalid_argument);
  EXPECT_EQ(p.base_url(), DEFAULT_QQ_BASE_URL);
}

// ---------------------------------------------------------------------------------------------
// Session and login state

TEST_F(QQ, LoginStatusDecisions) {
  // A stored credential with an empty cookie is as good as none: the answer is LOGGED_OUT without
  // a request.
  store_cookie("");
  EXPECT_EQ(make()->login_status(), LoginState::LOGGED_OUT);
  EXPECT_EQ(fetch.count(), 0u);

  store_cookie("uin=1");
  // With a cookie present, only a profile that is an object with something in it proves the login.
  // A missing, null, empty or list-shaped profile reads as EXPIRED, and so do a body code 401 and
  // an HTTP 403.
  struct Case {
    http::Response answer;
    LoginState state;
  } cases[] = {
      {ScriptedFetch::json(R"({"code":200,"data":{"profile":{"nick":"A"}}})"), LoginState::LOGGED_IN},
      {ScriptedFetch::json(R"({"code":200,"data":{}})"), LoginState::EXPIRED},
      {ScriptedFetch::json(R"({"code":200,"data":{"profile":null}})"), LoginState::EXPIRED},
      {ScriptedFetch::json(R"({"code":200,"data":{"profile":{}}})"), LoginState::EXPIRED},
      {ScriptedFetch::json(R"({"code":200,"data":{"profile":[1]}})"), LoginState::EXPIRED},
      {ScriptedFetch::json(R"({"code":200,"data":[]})"), LoginState::EXPIRED},
      {ScriptedFetch::json(R"({"code":401})"), LoginState::EXPIRED},
      {ScriptedFetch::json("{}", 403), LoginState::EXPIRED},
  };
  // Each row gets a new provider, so a profile or state left by the row before cannot influence
  // the result.
  for (auto& c : cases) {
    auto p = make();
    fetch.push(c.answer);
    EXPECT_EQ(p->login_status(), c.state) << c.answer.body;
    if (c.state == LoginState::LOGGED_IN) {
      EXPECT_EQ(p->profile(), Json::parse(R"({"nick":"A"})"));
    }
  }
  // Just the last two rows fail as errors inside the check and are logged. The rows whose profile
  // is merely unusable become EXPIRED silently.
  EXPECT_EQ(warnings().size(), 2);
  EXPECT_TRUE(warnings()[0].startsWith("QQ音乐登录态检查失败: 尚未登录平台账号 / HTTP 401 / url="));

  // An outage is no verdict on the login: it propagates, with the WARNING, and the state stays.
  auto p = make();
  // Brings the provider into a confirmed login first, so that the failures below have a state they
  // could wrongly overwrite.
  fetch.push(ScriptedFetch::json(PROFILE_OK));
  ASSERT_EQ(p->login_status(), LoginState::LOGGED_IN);
  log.clear();
  // One answer per failure is enough because the transport repeats neither a time-out, nor a
  // failed connection, nor an HTTP 500.
  for (auto answer :
       {ScriptedFetch::failure(http::ErrorKind::Timeout),
        ScriptedFetch::failure(http::ErrorKind::Network, "Connection refused"), ScriptedFetch::json("{}", 500)}) {
    fetch.push(answer);
    EXPECT_THROW(p->login_status(), PlatformError);
  }
  EXPECT_EQ(warnings().size(), 3);
  EXPECT_TRUE(warnings()[0].startsWith("QQ音乐登录态检查失败: 平台请求超时 / url=http://127.0.0.1:3200/login/status?"));
  // The session must still be usable after three failed checks; treating an outage as a logout
  // would make this throw.
  EXPECT_NO_THROW(p->_require_login("u"));
}

TEST_F(QQ, CredentialFileFailures) {
  stdfs::create_directories(credentials);  // a folder where the file belongs
  auto p = make();
  // The unreadable file is not an error for the caller: the cookie is empty and a single warning
  // tells why.
  EXPECT_EQ(p->session_cookie(), "");
  EXPECT_EQ(warnings().filter("QQ音乐凭据读取失败（按未登录处理）: ").size(), 1);
  // Removes the empty folder, so the store works again and the cookie saved next is really on
  // disk. What follows is therefore the provider's own memory of the failed read.
  stdfs::remove(credentials);
  store_cookie("uin=1");
  EXPECT_EQ(p->login_status(), LoginState::LOGGED_OUT);  // the store is not read again
  EXPECT_EQ(warnings().size(), 1);
  // The address is only carried into the error; the check itself works from the session in memory
  // and sends nothing.
  EXPECT_THROW(p->_require_login("http://127.0.0.1:3200/user/playlist"), PlatformNotLoggedInError);
  EXPECT_EQ(fetch.count(), 0u);

  // A save that fails keeps the new session in memory.
  stdfs::remove(credentials);
  // Blocks the path again, this time to make the write fail.
  stdfs::create_directories(credentials);
  auto q = make();
  // The new cookie is taken into memory even though it cannot be written, so the login lasts as
  // long as this provider.
  q->_save_credential("uin=2; key=v", Json::parse(R"({"uin":0,"musicid":12345,"nickname":"N"})"));
  EXPECT_EQ(q->session_cookie(), "uin=2; key=v");
  EXPECT_EQ(warnings().filter("QQ音乐凭据保存失败（本次登录仍可用）: ").size(), 1);
}

TEST_F(QQ, SavedCredentialFields) {
  auto p = make();
  // Zero and empty text count as absent, and the next field is tried: uin 0 gives way to musicid
  // 12345, an empty nick to nickname. The id is stored as text although it arrives as a number.
  p->_save_credential("c1", Json::parse(R"({"uin":0,"musicid":12345,"nick":"","nickname":"昵称"})"));
  auto saved = store.load("qq");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->user_id, "12345");
  EXPECT_EQ(saved->nickname, "昵称");
  EXPECT_EQ(saved->token, "");
  // The time is in seconds since the epoch; the margin of 30 allows for a slow run, and a value in
  // milliseconds would miss it by far.
  EXPECT_NEAR(saved->obtained_at, api::wall_time_s(), 30);
  // Saving without a profile replaces the whole record. The id and name of the previous account
  // must go with its cookie, or they would be shown for the new one.
  p->_save_credential("c2");
  saved = store.load("qq");
  EXPECT_EQ(saved->cookie, "c2");
  EXPECT_EQ(saved->user_id, "");
  EXPECT_EQ(saved->nickname, "");
  EXPECT_NO_THROW(p->_require_login("u"));
  EXPECT_EQ(fetch.count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// QR login start

TEST_F(QQ, QrStartRetriesTimeOutsOnTheImageAndReleasesEveryKey) {
  auto p = make();
  // One attempt uses three answers: the key, the time-out on the image, and the reply to releasing
  // that key. Five attempts therefore need fifteen, with a different key in each so that a
  // mixed-up release would show.
  for (int i = 0; i < QR_CREATE_ATTEMPTS; ++i)
    fetch.push({ScriptedFetch::json(key_answer("k" + std::to_string(i) + "-long-key-value")),
                ScriptedFetch::failure(http::ErrorKind::Timeout), ScriptedFetch::json(R"({"code":0})")});
  const auto err = test::platform_error_of([&] { p->login_start(true); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->first, "PlatformTimeoutError");
  // Four pauses for five attempts: the last failure is thrown at once instead of being waited out.
  EXPECT_EQ(sleeps.values(), (std::vector<double>{0.5, 1.0, 2.0, 3.0}));
  const QStringList w = warnings();
  // The fifth failure has no warning of its own, because it reaches the caller as the error.
  ASSERT_EQ(w.size(), 4);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(w[i].startsWith(
        QStringLiteral("QQ音乐获取二维码失败（attempt=%1/5，准备重试）: 平台请求超时 / url=").arg(i + 1)))
        << w[i].toStdString();
  // The image request carries the key in its query and the warnings print an address, so the key
  // has to be masked there. The common tail of the test keys makes one search cover all five.
  for (const QString& line : log.lines()) EXPECT_FALSE(line.contains("-long-key-value")) << line.toStdString();
  const auto requests = fetch.requests();
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i)
    expected.insert(expected.end(), {"/login/qr/key", "/login/qr/create", "/login/qr/cancel"});
  EXPECT_EQ(paths_of(requests), expected);
  // Requests come in groups of three, so 3 * i is the key request of attempt i, followed by its
  // image and its release. Only the key request names the channel. The image may take 30 seconds,
  // the release just 2, so that a dead service does not hold up the retry for long.
  for (int i = 0; i < 5; ++i) {
    const QString key = QStringLiteral("k%1-long-key-value").arg(i);
    EXPECT_EQ(query_of(requests[3 * i].url).queryItemValue("channel"), "qqmusic");
    EXPECT_EQ(query_of(requests[3 * i + 1].url).queryItemValue("key"), key);
    EXPECT_FALSE(query_of(requests[3 * i + 1].url).hasQueryItem("channel"));
    EXPECT_EQ(requests[3 * i + 1].read_timeout_s, 30.0);
    EXPECT_EQ(query_of(requests[3 * i + 2].url).queryItemValue("key"), key);
    EXPECT_EQ(requests[3 * i + 2].read_timeout_s, 2.0);
  }
  // The failed start leaves no key behind; otherwise this poll would ask about a code that has
  // already been released.
  EXPECT_EQ(p->login_poll(), LoginState::LOGGED_OUT);  // nothing pending
}

TEST_F(QQ, QrStartFailuresThatEndAtOnce) {
  {  // 429 in attempt 2
    auto p = make();
    // The 500 on the image costs attempt 1 its key, which is released, and leads to a 0.5 second
    // pause. The 429 then hits the key request of attempt 2, where there is no key yet, so no
    // second release follows.
    fetch.push({ScriptedFetch::json(key_answer()), ScriptedFetch::json("{}", 500), ScriptedFetch::json("{}"),
                ScriptedFetch::json("{}", 429)});
    const auto err = test::platform_error_of([&] { p->login_start(true); });
    ASSERT_TRUE(err);
    // The rate limit is rewrapped as a plain PlatformError with a text for the user, and the wait
    // is given separately through retry_after_s.
    EXPECT_EQ(err->first, "PlatformError");
    EXPECT_EQ(err->second.describe(), "QQ音乐暂时限流（429），约 20 秒后再试");
    EXPECT_EQ(p->retry_after_s(), 20.0);
    EXPECT_EQ(paths_of(fetch.requests()),
              (std::vector<std::string>{"/login/qr/key", "/login/qr/create", "/login/qr/cancel", "/login/qr/key"}));
    EXPECT_EQ(sleeps.values(), std::vector<double>{0.5});
  }
  struct Case {
    const char* name;
    std::vector<http::Response> answers;
    const char* type;
    // The requests expected, in order. The release is there exactly when a key had been received:
    // a refusal of the key request itself ends with that one path.
    std::vector<std::string> paths;
  } cases[] = {
      {"409 on the key", {ScriptedFetch::json("{}", 409)}, "PlatformSessionBusyError", {"/login/qr/key"}},
      {"409 on the image",
       {ScriptedFetch::json(key_answer()), ScriptedFetch::json(R"({"code":409})"), ScriptedFetch::json("{}")},
       "PlatformSessionBusyError",
       {"/login/qr/key", "/login/qr/create", "/login/qr/cancel"}},
      {"400 on the image",
       {ScriptedFetch::json(key_answer()), ScriptedFetch::json("{}", 400), ScriptedFetch::json("{}")},
       "PlatformError",
       {"/login/qr/key", "/login/qr/create", "/login/qr/cancel"}},
      {"a failure in the answer body",
       {ScriptedFetch::json(key_answer()), ScriptedFetch::json(R"({"code":502})"), ScriptedFetch::json("{}")},
       "PlatformError",
       {"/login/qr/key", "/login/qr/create", "/login/qr/cancel"}},
      {"401", {ScriptedFetch::json("{}", 401)}, "PlatformNotLoggedInError", {"/login/qr/key"}},
  };
  // Unlike time-outs and HTTP 500 or 504 on the image, these failures would not go away by asking
  // again, so there is no further attempt. A code 502 inside an answer of status 200 belongs here
  // too; it is not handled like an HTTP 502.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedFetch local;
    test::RecordedSleeps pauses;
    QQMusicOptions o;
    o.seams.fetch = local.fn();
    o.seams.sleep = pauses.fn();
    QQMusicProvider p("", store, o);
    local.push(c.answers);
    const auto err = test::platform_error_of([&] { p.login_start(true); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->first, c.type);
    EXPECT_EQ(paths_of(local.requests()), c.paths);
    EXPECT_TRUE(pauses.values().empty());
  }
}

TEST_F(QQ, QrStartRecoveries) {
  {  // a server that does not know the channel parameter
    auto p = make();
    // The 400 answers the key request that named the channel. The key is asked for again without
    // it, and the image follows in the same attempt.
    fetch.push({ScriptedFetch::json("{}", 400), ScriptedFetch::json(key_answer()), ScriptedFetch::json(IMAGE)});
    const LoginChallenge c = p->login_start(true);
    EXPECT_EQ(c.kind, "qr");
    EXPECT_EQ(c.image_url, "data:image/png;base64,AAAA");
    EXPECT_EQ(c.url, "");
    EXPECT_EQ(c.expires_in_s, 180);
    EXPECT_EQ(c.message, "用 QQ 音乐 App / 微信 / 手机 QQ 扫一扫登录 QQ 音乐");
    EXPECT_EQ(warnings(),
              QStringList({"QQ音乐服务不认 channel=qqmusic（HTTP 400），退回默认通道；换票通道可能不匹配扫码 App"}));
    // Request 1 is the repeated key request; request 0 is the one that was refused.
    EXPECT_FALSE(query_of(fetch.requests()[1].url).hasQueryItem("channel"));
  }
  {  // 500 and 504 on the image are retried; an empty image releases its key
    auto p = make();
    // The block above has already used the shared fetch, so the requests of this block are counted
    // from here.
    const std::size_t before = fetch.count();
    // Three failed attempts take three requests each and the fourth succeeds with two: 3 + 3 + 3 +
    // 2 = 11. An empty image is treated like a failed one, including the release of its key.
    fetch.push({ScriptedFetch::json(key_answer("a")), ScriptedFetch::json("{}", 500), ScriptedFetch::json("{}"),
                ScriptedFetch::json(key_answer("b")), ScriptedFetch::json("{}", 504), ScriptedFetch::json("{}"),
                ScriptedFetch::json(key_answer("c")), ScriptedFetch::json(R"({"data":{"qrimg":""}})"),
                ScriptedFetch::json("{}"), ScriptedFetch::json(key_answer("d")), ScriptedFetch::json(IMAGE)});
    EXPECT_EQ(p->login_start(true).kind, "qr");
    // The recorder is shared with the first block, so this also shows that falling back to the
    // default channel did not pause.
    EXPECT_EQ(sleeps.values(), (std::vector<double>{0.5, 1.0, 2.0}));
    EXPECT_TRUE(warnings().contains("QQ音乐二维码图片为空（attempt=3/5）"));
    EXPECT_EQ(fetch.count() - before, 11u);
  }
}

TEST_F(QQ, QrStartWithoutKeysGivesUp) {
  auto p = make();
  // A unikey of 0 is no key: it must not be turned into the text "0" and used.
  for (int i = 0; i < 5; ++i) fetch.push(ScriptedFetch::json(R"({"data":{"unikey":0}})"));
  const auto err = test::platform_error_of([&] { p->login_start(true); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->second.describe(), "QQ音乐服务未返回二维码 key");
  QStringList expected;
  for (int i = 1; i <= 5; ++i) expected << QStringLiteral("QQ音乐二维码 key 为空（attempt=%1/5）").arg(i);
  EXPECT_EQ(warnings(), expected);
  EXPECT_EQ(sleeps.values().size(), 4u);
  EXPECT_EQ(fetch.count(), 5u);  // no key, nothing to release
}

TEST_F(QQ, QrStartSkipsALiveSessionUnlessForced) {
  store_cookie("uin=1");
  auto p = make();
  fetch.push(ScriptedFetch::json(PROFILE_OK));
  // Without force a confirmed session ends the start early; the only request is the status check
  // and no QR code is created.
  EXPECT_EQ(p->login_start(), (LoginChallenge{.kind = "already_logged_in", .message = "已登录"}));
  EXPECT_EQ(paths_of(fetch.requests()), std::vector<std::string>{"/login/status"});
  fetch.push({ScriptedFetch::json(key_answer()), ScriptedFetch::json(IMAGE)});
  // Forcing skips that check although the session is known to be good, so two requests are added
  // to the one before.
  EXPECT_EQ(p->login_start(true).kind, "qr");
  EXPECT_EQ(fetch.count(), 3u);
}

TEST_F(QQ, ReleasingKeys) {
  auto p = make();
  // Nothing to release, so no request is made.
  p->_cancel_qr_key("");
  EXPECT_EQ(fetch.count(), 0u);
  fetch.push(ScriptedFetch::failure(http::ErrorKind::Timeout));
  p->_cancel_qr_key("abc");
  // Releasing is best effort and does not throw. The line names only the error type, because the
  // full description has the address, and the address has the key.
  EXPECT_EQ(infos(), QStringList({"QQ音乐取消旧二维码失败（忽略）: PlatformTimeoutError"}));
}

// ---------------------------------------------------------------------------------------------
// QR login poll and failure hints

TEST_F(QQ, QrPollAtTheBudget) {
  auto p = started();
  // This answer is for the poll at 180 seconds, the lifetime that login_start reports. The limit
  // is exclusive, so the code is still checked at that moment.
  fetch.push(ScriptedFetch::json(R"({"code":801})"));
  clock.advance(180.0);
  EXPECT_EQ(p->login_poll(), LoginState::QR_WAITING);  // exactly at the budget it still asks
  clock.advance(0.1);
  // Past the limit the service is not asked about the code any more; the one answer queued here is
  // for releasing the key.
  fetch.push(ScriptedFetch::json(R"({"code":0})"));
  EXPECT_EQ(p->login_poll(), LoginState::EXPIRED);
  EXPECT_EQ(paths_of(fetch.requests()),
            (std::vector<std::string>{"/login/qr/key", "/login/qr/create", "/login/qr/check", "/login/qr/cancel"}));
  EXPECT_EQ(query_of(fetch.requests().back().url).queryItemValue("key"), QString::fromStdString(KEY));
  // Running out of time is not a failure reported by the service, so there is no failure text.
  EXPECT_EQ(p->last_failure(), "");
  EXPECT_EQ(p->login_poll(), LoginState::LOGGED_OUT);
  // Two requests from the start, one check and one release; the final poll added none.
  EXPECT_EQ(fetch.count(), 4u);
}

TEST_F(QQ, QrPollStates) {
  auto fresh = make();
  EXPECT_EQ(fresh->login_poll(), LoginState::LOGGED_OUT);
  EXPECT_EQ(fetch.count(), 0u);

  auto p = started();
  // Only numeric codes move the state. A body without a code and the text "803" both count as
  // still waiting, so a login is not assumed from a malformed answer. The first two bodies also
  // show that a scanned code can go back to waiting.
  for (const char* body : {R"({"code":802})", R"({"code":801})", R"({"message":"x"})", R"({"code":"803"})"})
    fetch.push(ScriptedFetch::json(body));
  EXPECT_EQ(p->login_poll(), LoginState::QR_SCANNED);
  EXPECT_EQ(p->login_poll(), LoginState::QR_WAITING);
  EXPECT_EQ(p->login_poll(), LoginState::QR_WAITING);
  EXPECT_EQ(p->login_poll(), LoginState::QR_WAITING);
  // A failed poll keeps the state and the key.
  fetch.push({ScriptedFetch::json(R"({"code":802})"), ScriptedFetch::failure(http::ErrorKind::Timeout),
              ScriptedFetch::json("{}", 429)});
  EXPECT_EQ(p->login_poll(), LoginState::QR_SCANNED);
  EXPECT_EQ(p->login_poll(), LoginState::QR_SCANNED);
  EXPECT_EQ(p->login_poll(), LoginState::QR_SCANNED);
  EXPECT_EQ(warnings().filter("QQ音乐扫码轮询失败: ").size(), 2);
  // The last two requests are the one that timed out and the one refused with 429; both still
  // asked about the original key.
  const auto requests = fetch.requests();
  EXPECT_EQ(query_of(requests.back().url).queryItemValue("key"), QString::fromStdString(KEY));
  EXPECT_EQ(query_of(requests[requests.size() - 2].url).queryItemValue("key"), QString::fromStdString(KEY));
}

TEST_F(QQ, QrPollSuccess) {
  {
    auto p = started();
    // Success takes two answers: the 803 with the cookie, then a profile request. The two differ
    // on purpose in id and name, and the profile's 8 wins over the 7 of the poll.
    fetch.push({ScriptedFetch::json(R"({"code":803,"cookie":"uin=7; qm_keyst=s3cret","data":{"uin":7,"nick":"七"}})"),
                ScriptedFetch::json(R"({"code":200,"data":{"profile":{"uin":"8","nick":"八"}}})")});
    EXPECT_EQ(p->login_poll(), LoginState::LOGGED_IN);
    const auto saved = store.load("qq");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->cookie, "uin=7; qm_keyst=s3cret");
    EXPECT_EQ(saved->user_id, "8");
    EXPECT_EQ(saved->nickname, "八");
    EXPECT_EQ(p->profile(), Json::parse(R"({"uin":"8","nick":"八"})"));
    // The new cookie must be in place before the profile is requested, or the service would answer
    // for nobody.
    EXPECT_EQ(fetch.requests().back().headers.get("Cookie"), "uin=7; qm_keyst=s3cret");
    EXPECT_EQ(p->login_poll(), LoginState::LOGGED_OUT);  // the key is gone
    for (const QString& line : log.lines()) EXPECT_FALSE(line.contains("s3cret"));
  }
  {  // the profile request failing keeps the 803 answer's fields
    // Clears what the block above saved, so the record read below can only come from this login.
    stdfs::remove(credentials);
    auto p = started();
    fetch.push({ScriptedFetch::json(R"({"code":803,"cookie":"uin=7","data":{"uin":7,"nick":"七"}})"),
                ScriptedFetch::failure(http::ErrorKind::Timeout)});
    EXPECT_EQ(p->login_poll(), LoginState::LOGGED_IN);
    EXPECT_EQ(store.load("qq")->user_id, "7");
    EXPECT_EQ(infos().filter("QQ音乐登录后资料获取失败（不影响使用）: 平台请求超时").size(), 1);
  }
  {  // no cookie: logged in, nothing stored, no profile request
    stdfs::remove(credentials);
    auto p = started();
    // 803.0 equals 803 as a number. The count is taken after the two start requests, so before + 1
    // allows for the check alone.
    fetch.push(ScriptedFetch::json(R"({"code":803.0})"));
    const std::size_t before = fetch.count();
    EXPECT_EQ(p->login_poll(), LoginState::LOGGED_IN);
    EXPECT_EQ(fetch.count(), before + 1);
    EXPECT_FALSE(store.load("qq"));
  }
}

TEST_F(QQ, QrPollFailureFields) {
  // The expected failure text, hint, single warning line and wait in seconds after one failed
  // poll. The hint comes from a known key, trimmed first; an unknown key gives no hint, and the
  // message the service sends beside the key is not used.
  struct Case {
    const char* answer;
    QString failure, hint, warning;
    // The wait in seconds comes from retryAfterMs but is capped at 60, while the text keeps the
    // figure given: 90000 reads "90 秒" and yields 60.0. The text drops fractions where the value
    // keeps them, so 1500 reads "1 秒" and yields 1.5. Zero, negative and textual values are
    // ignored.
    double retry_after;
  } cases[] = {
      {R"({"code":800})", "", "", "QQ音乐扫码失败: code=800 （无细节）", 0.0},
      {R"({"code":800,"failureHint":{"key":" login.device-limit ","message":"not shown"}})", "",
       "该账号登录设备数已达上限：请先在 QQ 音乐 App 的设备管理里删除旧设备，再重新扫码",
       "QQ音乐扫码失败: code=800 （无细节）｜该账号登录设备数已达上限：请先在 QQ 音乐 App "
       "的设备管理里删除旧设备，再重新扫码",
       0.0},
      {R"({"code":800,"failureHint":{"key":"login.unknown"},"message":"QR login failed"})", "", "",
       "QQ音乐扫码失败: code=800 （无细节）", 0.0},
      {R"({"code":800,"retryAfterMs":90000})", "服务建议 90 秒后重试", "",
       "QQ音乐扫码失败: code=800 服务建议 90 秒后重试", 60.0},
      {R"({"code":800,"retryAfterMs":1500,"message":"扫码超时"})", "扫码超时：服务建议 1 秒后重试", "",
       "QQ音乐扫码失败: code=800 扫码超时：服务建议 1 秒后重试", 1.5},
      {R"({"code":800,"retryAfterMs":0})", "", "", "QQ音乐扫码失败: code=800 （无细节）", 0.0},
      {R"({"code":800,"retryAfterMs":-5})", "", "", "QQ音乐扫码失败: code=800 （无细节）", 0.0},
      {R"({"code":800,"retryAfterMs":"100"})", "", "", "QQ音乐扫码失败: code=800 （无细节）", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto p = started();
    // Drops what the start logged, so that warnings() holds the poll's line alone.
    log.clear();
    fetch.push(ScriptedFetch::json(c.answer));
    EXPECT_EQ(p->login_poll(), LoginState::EXPIRED);
    EXPECT_EQ(p->last_failure(), c.failure);
    EXPECT_EQ(p->last_failure_hint(), c.hint);
    EXPECT_EQ(p->retry_after_s(), c.retry_after);
    EXPECT_EQ(warnings(), QStringList{c.warning});
    // The service has ended this code itself, so the key is simply forgotten: the next poll
    // neither checks nor releases it.
    EXPECT_EQ(p->login_poll(), LoginState::LOGGED_OUT);  // no cancel is sent for a failed code
    EXPECT_EQ(path_of(fetch.requests().back()), "/login/qr/check");
  }
  // A new start clears what a failed poll left.
  auto p = started();
  // Sets the failure text, the hint and the wait together, so each of them has something to lose
  // in the next start.
  fetch.push(ScriptedFetch::json(R"({"code":800,"retryAfterMs":5000,"failureHint":{"key":"login.rejected"}})"));
  p->login_poll();
  ASSERT_FALSE(p->last_failure_hint().isEmpty());
  fetch.push({ScriptedFetch::json(key_answer()), ScriptedFetch::json(IMAGE)});
  p->login_start(true);
  EXPECT_EQ(p->last_failure(), "");
  EXPECT_EQ(p->last_failure_hint(), "");
  EXPECT_EQ(p->retry_after_s(), 0.0);
}

TEST(QQFailureText, DescribesTheServersStatusFields) {
  // The parts are put together in a fixed order: message, stage and reason, codes in brackets,
  // suggested wait. The stock message "QR login failed" is dropped because it says nothing.
  struct Case {
    const char* payload;
    QString text;
  } cases[] = {
      {R"({"message":"QR login failed","failureStage":"S","failureReason":"R","upstreamCode":10004,
          "primaryFailure":{"upstreamCode":2},"upstreamErrorKey":" k ","retryAfterMs":30000})",
       "S / R：（code=10004，换票环节 code=2，k）：服务建议 30 秒后重试"},
      {R"({"upstreamHttpStatus":500,"upstreamSubCode":7})", "（HTTP 500，sub=7）"},
      {R"({"message":"QR login failed"})", ""},
      {R"({"message":" 失败 ","failureReason":"R","upstreamGlobalCode":-1,"upstreamCode":"7","primaryFailure":[1]})",
       "失败：R：（global=-1）"},
      {R"({"retryAfterMs":999})", "服务建议 0 秒后重试"},
  };
  // In the first row " k " is trimmed and 30000 ms becomes 30 seconds. In the fourth, upstreamCode
  // "7" is text and primaryFailure is a list, so both are passed over and only global=-1 remains.
  // 999 ms is cut down to 0 seconds, not rounded up.
  for (const auto& c : cases)
    EXPECT_EQ(QQMusicProvider::_describe_failure(Json::parse(c.payload)), c.text) << c.payload;
  // The hint has to be an object with a key; the bare key as text is not looked up.
  EXPECT_EQ(_failure_hint_text(Json::parse(R"({"failureHint":"login.rejected"})")), "");
  EXPECT_EQ(_failure_hint_text(Json::parse(R"({"failureHint":{"key":"login.rejected"}})")),
            "QQ 音乐拒绝了这次登录，请重试");
}

// ---------------------------------------------------------------------------------------------
// Logout, cancel and connection check

TEST_F(QQ, CancelLogin) {
  // With no code on show, cancelling neither sends nor logs anything.
  auto idle = make();
  idle->cancel_login();
  EXPECT_EQ(fetch.count(), 0u);
  EXPECT_TRUE(log.lines().isEmpty());

  auto p = started();
  log.clear();
  // A failed release must not stop the cancellation: it is logged as ignored, and the key is gone
  // afterwards.
  fetch.push(ScriptedFetch::failure(http::ErrorKind::Network, "Connection refused"));
  p->cancel_login();
  EXPECT_EQ(infos(), QStringList({"QQ音乐取消登录会话", "QQ音乐取消登录会话失败（忽略）: PlatformNetworkError"}));
  EXPECT_EQ(fetch.requests().back().read_timeout_s, 2.0);
  EXPECT_EQ(p->login_poll(), LoginState::LOGGED_OUT);
  p->cancel_login();  // twice is harmless

  test::ScriptedFetch local;
  QQMusicOptions o;
  o.seams.fetch = local.fn();
  QQMusicProvider q("", store, o);
  // The key is only five characters long, so a log line that printed just the beginning of a key
  // would be caught by the search for "abc" below.
  local.push({ScriptedFetch::json(key_answer("abcde")), ScriptedFetch::json(IMAGE), ScriptedFetch::json("{}")});
  q.login_start(true);
  log.clear();
  q.cancel_login();
  // No part of the key reaches the log.
  EXPECT_EQ(infos(), QStringList({"QQ音乐取消登录会话"}));
  for (const QString& line : log.lines()) EXPECT_FALSE(line.contains(QStringLiteral("abc"))) << line.toStdString();
}

TEST_F(QQ, Logout) {
  {  // without a cookie: no /logout, memory and store cleared all the same
    auto p = started();
    // Logging out with a code on show also releases that code, and this answer serves that
    // request. Without a cookie there is no session for the service to end.
    fetch.push(ScriptedFetch::json("{}"));  // the cancel
    p->logout();
    EXPECT_EQ(paths_of(fetch.requests()).back(), "/login/qr/cancel");
    EXPECT_EQ(p->login_poll(), LoginState::LOGGED_OUT);
  }
  store_cookie("uin=1");
  {  // a failing /logout still cleans up
    auto p = make();
    fetch.push(ScriptedFetch::failure(http::ErrorKind::Network, "Connection refused"));
    // The request goes out before the local cleanup, since it needs the cookie that the cleanup
    // removes; the last check in this block finds "uin=1" in its header.
    p->logout();
    EXPECT_TRUE(infos().last().startsWith(
        "QQ音乐退出登录请求失败（继续本地清理）: 无法连接 QQ音乐内置服务：Connection refused"));
    EXPECT_FALSE(store.load("qq"));
    EXPECT_EQ(p->session_cookie(), "");
    EXPECT_EQ(p->login_status(), LoginState::LOGGED_OUT);
    EXPECT_EQ(fetch.requests().back().headers.get("Cookie"), "uin=1");
  }
  {  // the dialog cleared the store first
    store_cookie("uin=1");
    auto p = make();
    // Loads the cookie into memory before the store is emptied. The logout can then still tell the
    // service, and clearing a record that is already gone must not raise a warning.
    p->session_cookie();
    store.clear("qq");
    fetch.push(ScriptedFetch::json(R"({"code":200})"));
    p->logout();
    EXPECT_TRUE(warnings().isEmpty());
  }
  {  // a store that cannot be written
    store_cookie("uin=1");
    PlatformCredential other;
    other.platform = "netease";
    other.cookie = "x";
    store.save(other);
    // Created after the writes to the store, because from here on the file cannot be changed. The
    // lock lasts until the end of the block.
    test::ImmutableFile lock(credentials);
    // GTEST_SKIP returns from the whole test, so checks placed after this block would not run on
    // systems without immutable files.
    if (!lock.active()) GTEST_SKIP() << "immutable files are not available here";
    auto p = make();
    fetch.push(ScriptedFetch::json(R"({"code":200})"));
    p->logout();
    EXPECT_EQ(warnings().filter("QQ音乐凭据清除失败: ").size(), 1);
    // Memory is cleared although the file could not be, so this provider does not go on using the
    // old cookie.
    EXPECT_EQ(p->login_status(), LoginState::LOGGED_OUT);
  }
}

TEST_F(QQ, CheckConnection) {
  auto p = make();
  // Failures come back as false with a text instead of being thrown, so a caller can show them
  // directly. Only the number 200 counts as good: the text "200" is refused although the message
  // prints it the same way, and a missing code prints as None.
  struct Case {
    http::Response answer;
    bool ok;
    QString text_prefix;
  } cases[] = {
      {ScriptedFetch::json(R"({"code":200})"), true, "QQ音乐服务可用（http://127.0.0.1:3200）"},
      {ScriptedFetch::json(R"({"code":301})"), false, "QQ音乐服务异常（code=301）"},
      {ScriptedFetch::json(R"({"code":"200"})"), false, "QQ音乐服务异常（code=200）"},
      {ScriptedFetch::json(R"({})"), false, "QQ音乐服务异常（code=None）"},
      {ScriptedFetch::json(R"({"code":401})"), false, "尚未登录平台账号 / HTTP 401 / url="},
      {ScriptedFetch::failure(http::ErrorKind::Network, "Connection refused"), false,
       "无法连接 QQ音乐内置服务：Connection refused / url="},
  };
  for (auto& c : cases) {
    fetch.push(c.answer);
    const auto [ok, text] = p->check_connection();
    EXPECT_EQ(ok, c.ok);
    EXPECT_TRUE(text.startsWith(c.text_prefix)) << text.toStdString();
  }
}

// ---------------------------------------------------------------------------------------------
// Playlists

TEST_F(QQ, PlaylistRecords) {
  // With no cookie the call fails locally, before a request is built.
  EXPECT_THROW(make()->list_playlists(), PlatformNotLoggedInError);
  EXPECT_EQ(fetch.count(), 0u);
  store_cookie("uin=1");
  auto p = make();
  // Seven entries, of which five give records: the one without any id and the bare number 5 are
  // dropped.
  fetch.push(ScriptedFetch::json(R"({"code":200,"playlist":[
      {"tid":731,"dirId":3,"dirName":"Mine","songNum":"12"},
      {"dirId":201,"dissname":"  ","songNum":0,"song_cnt":9,"picUrl":"","logo":"http://l/201"},
      {"tid":0,"dissid":88,"songNum":"lots","song_cnt":4},
      {"dirName":"no ids"}, 5,
      {"tid":"731","name":" Twice ","songNum":2.9,"cover":"c"},
      {"tid":true,"dirId":1}]})"));
  const auto lists = p->list_playlists(0, 50);
  // The last two fields are the tid and the dirId. A tid is preferred as the id; a tid of 0 is no
  // id, so dissid 88 serves, filed as dirId. A songNum of 0 gives way to song_cnt 9, but the
  // unreadable "lots" becomes 0 and does not. 2.9 is cut to 2, blank names get the placeholder,
  // and the repeated 731 is kept.
  EXPECT_EQ(lists, (std::vector<PlaylistMeta>{{"731", "Mine", 12, "", "731", "3"},
                                              {"201", "未命名歌单", 9, "http://l/201", "", "201"},
                                              {"88", "未命名歌单", 0, "", "", "88"},
                                              {"731", "Twice", 2, "c", "731", ""},
                                              {"True", "未命名歌单", 0, "", "True", "1"}}));
  const QUrlQuery q = query_of(fetch.requests()[0].url);
  // The query is cut at the timestamp, which differs on each run; the order of the parameters
  // before it is part of the check.
  EXPECT_EQ(q.toString(QUrl::FullyDecoded).section("&timestamp=", 0, 0), "offset=0&limit=50&playCount=0");
  // Dropped entries take their places: the next page starts after all seven.
  EXPECT_EQ(p->last_playlist_page_raw_count, 7);

  // playlist is an object here, not a list. The answer has status 200, so the code and message
  // from the body are what explains the failure.
  fetch.push(ScriptedFetch::json(R"({"code":400,"message":"bad uin","playlist":{"a":1}})"));
  const auto err = test::platform_error_of([&] { p->list_playlists(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->second.message(), "QQ音乐返回的歌单列表缺少 playlist 列表（code 400：bad uin）");
}

// The account's list is paged by the server until it ends it: each page is asked at its offset,
// at most 100 at a time, and an empty page before the server's total is no end.
TEST_F(QQ, PlaylistPagesFollowTheServersOffsets) {
  store_cookie("uin=1");
  // Makes count entries whose tid is 1000 plus their position, so an id shows which place in the
  // list it came from.
  const auto entries = [](int first, int count) {
    std::string out;
    for (int i = first; i < first + count; ++i)
      out += std::string(i > first ? "," : "") + R"({"tid":)" + std::to_string(1000 + i) + "}";
    return out;
  };
  const auto page = [&](int first, int count, int total) {
    return ScriptedFetch::json(R"({"code":200,"total":)" + std::to_string(total) + R"(,"playlist":[)" +
                               entries(first, count) + "]}");
  };
  auto p = make();
  // After 100 and 50 entries the total of 150 has been read, yet one more page is asked for; its
  // being empty at the total is what ends the listing.
  fetch.push({page(0, 100, 150), page(100, 50, 150), page(150, 0, 150)});
  const auto all = p->all_playlists(100);
  ASSERT_EQ(all.size(), 150u);
  EXPECT_EQ(all.back().id, "1149");
  QStringList asked;
  for (const auto& r : fetch.requests())
    asked << query_of(r.url).queryItemValue("offset") + "/" + query_of(r.url).queryItemValue("limit");
  EXPECT_EQ(asked, (QStringList{"0/100", "100/100", "150/100"}));

  // The empty page comes at offset 50 while the service counts 500. Returning the 50 entries would
  // pass off a partial list as complete.
  fetch.push({page(0, 50, 500), page(50, 0, 500)});
  const auto failure = test::platform_error_of([&] { p->all_playlists(50); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->second.message(),
            "QQ音乐的歌单列表未读完：offset=50 的一页是空的，平台却记有 500 个（已读 50 个）");
  // A limit of 500 is lowered to 100 in the request, as the check below reads back.
  fetch.push(page(0, 100, 500));
  EXPECT_EQ(p->list_playlists(0, 500).size(), 100u);
  EXPECT_EQ(query_of(fetch.requests().back().url).queryItemValue("limit"), "100");

  // An answer larger than asked is read from where it starts and kept whole, whatever the service's
  // total says, up to the list bound.
  const struct {
    // Rows are offset, entries sent, total claimed and entries kept. The totals 0, 80 and 500 are
    // all below what was sent and cut nothing; only the bound does, which keeps 10000 of the
    // 12000.
    int offset, sent, total;
    std::size_t kept;
  } larger[] = {{0, 600, 0, 600}, {40, 600, 80, 600}, {60, 12000, 500, 10000}};
  for (const auto& c : larger) {
    SCOPED_TRACE(c.offset);
    fetch.push(page(c.offset, c.sent, c.total));
    const auto lists = p->list_playlists(c.offset, 50);
    ASSERT_EQ(lists.size(), c.kept);
    // The first entry sent is already the one at the offset, so the answer must not be shifted by
    // the offset a second time.
    EXPECT_EQ(lists.front().id, QString::number(1000 + c.offset));
    // The raw count follows what was kept, not what was sent, so the next page starts right after
    // the last kept entry.
    EXPECT_EQ(p->last_playlist_page_raw_count, static_cast<int>(c.kept));
  }
}

// ---------------------------------------------------------------------------------------------
// Tracks and search

TEST(QQTrack, SongRecords) {
  // The expected fields are id, title, artist, album, duration in milliseconds and numeric id. No
  // value means the song is dropped, which happens when neither mid nor songmid has text.
  struct Case {
    const char* song;
    std::optional<TrackMeta> track;
  } cases[] = {
      {R"({"songmid":"M1"})", TrackMeta{"M1", "未命名曲目"}},
      {R"({"mid":"","songmid":"","name":"x"})", std::nullopt},
      {R"({"mid":"M2","name":"  Song ","singer":[{"name":"A"},{"name":""},"text",{"name":"B"}],
          "album":{"title":"x"},"albumname":"ignored","interval":245,"id":123})",
       TrackMeta{"M2", "Song", "A、B", "", 245000, "123"}},
      {R"({"mid":"M3","singer":"Solo","album":"text","albumname":"Al","interval":"0.5","songid":" 456 "})",
       TrackMeta{"M3", "未命名曲目", "Solo", "Al", 500, "456"}},
      {R"({"mid":"M4","singer":null,"artist":"Art","interval":0,"duration":200,"id":"12a"})",
       TrackMeta{"M4", "未命名曲目", "Art", "", 200000, ""}},
      {R"({"mid":"M5","title":"T","interval":"soon"})", TrackMeta{"M5", "T", "", "", 0, ""}},
  };
  // Seconds become milliseconds: 245 gives 245000, the text "0.5" gives 500, an interval of 0
  // falls back to duration 200, and "soon" gives 0. Singers without a usable name are skipped. An
  // album object is decisive even without a name, so albumname serves only where album is no
  // object. The id " 456 " is trimmed, while "12a" is refused.
  for (const auto& c : cases) EXPECT_EQ(QQMusicProvider::_track_of(Json::parse(c.song)), c.track) << c.song;
}

TEST_F(QQ, TrackPagesReportTheirRawCount) {
  auto p = make();
  std::string songs;
  // Three of the hundred songs have no mid, so a page holds 100 raw entries but gives 97 records.
  for (int i = 0; i < 100; ++i) {
    const bool no_mid = i == 10 || i == 50 || i == 99;
    songs += (i ? "," : "") + (no_mid ? std::string(R"({"name":"x"})") : R"({"mid":"m)" + std::to_string(i) + R"("})");
  }
  fetch.push({ScriptedFetch::json(R"({"songs":[)" + songs + "]}"), ScriptedFetch::json(R"({"songs":[{"mid":"last"}]})"),
              ScriptedFetch::json(R"({"songs":[]})")});
  // The tid and dirId in the record carry blanks; the trimmed tid 9731 is sent in place of the
  // playlist id 731.
  const PlaylistMeta meta{"731", "我的歌单", 0, "", " 9731 ", " 201 "};
  const auto tracks = p->all_tracks("731", 100, 0, meta);
  // 97 from the first page and 1 from the second. The offsets checked below advance by raw
  // entries, to 100 and then 101; stepping by records would ask for offset 97 and read three songs
  // again.
  EXPECT_EQ(tracks.size(), 98u);
  const auto requests = fetch.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(query_of(requests[0].url).queryItemValue("tid"), "9731");
  EXPECT_EQ(query_of(requests[1].url).queryItemValue("offset"), "100");
  EXPECT_EQ(query_of(requests[2].url).queryItemValue("offset"), "101");

  fetch.push(ScriptedFetch::json(R"({"songs":[)" + songs + "]}"));
  EXPECT_EQ(p->list_tracks("731", 0, 100).size(), 97u);
  EXPECT_EQ(p->last_page_raw_count, 100);

  // songlist is accepted in place of songs. The raw count includes entries that give no record, so
  // a page of unusable entries still moves the listing forward.
  struct Case {
    const char* answer;
    std::size_t records;
    int raw;
  } shapes[] = {
      {R"({"songlist":[{"mid":"a"},{"songmid":"b"}]})", 2, 2},
      {R"({"songs":[1,2,{"name":"no id"}]})", 0, 3},
  };
  for (const auto& c : shapes) {
    fetch.push(ScriptedFetch::json(c.answer));
    EXPECT_EQ(p->list_tracks("1").size(), c.records) << c.answer;
    EXPECT_EQ(p->last_page_raw_count, c.raw) << c.answer;
  }
  // A page without its song list, or one the service refused in an answer of status 200, says
  // nothing of where the list ends: the listing ends with an error that names the page.
  const struct {
    const char* answer;
    QString reason;
  } refused[] = {
      {R"({"code":200})", "QQ音乐返回的这一页缺少歌曲列表"},
      {R"({"songs":{"mid":"a"}})", "QQ音乐返回的这一页缺少歌曲列表"},
      {R"({"code":400,"message":"参数错误"})", "QQ音乐返回的这一页缺少歌曲列表（code 400：参数错误）"},
      {R"({"code":403,"songs":[]})", "QQ音乐拒绝了这一页的歌曲列表（code 403）"},
  };
  // Offset 300 lies in a playlist for which no total or count is known, so a missing list cannot
  // be taken for the end. Code 403 is refused even with an empty songs list, which would otherwise
  // look like a normal last page.
  for (const auto& c : refused) {
    fetch.push(ScriptedFetch::json(c.answer));
    const auto err = test::platform_error_of([&] { p->list_tracks("1", 300, 100); });
    ASSERT_TRUE(err) << c.answer;
    EXPECT_EQ(
        err->second.message(),
        "QQ音乐歌单曲目拉取失败（歌单=(未知) dirId= tid=1 params=tid=1&offset=300&limit=100 原因=" + c.reason + "）");
  }
  // A page without its song list past the end is how the service ends a list: once its total
  // (given with an earlier page of the playlist) or the playlist's own count has been read.
  fetch.push({ScriptedFetch::json(R"({"code":200,"total":150,"songs":[{"mid":"a"}]})"),
              ScriptedFetch::json(R"({"code":200})")});
  // This page makes the provider remember the total 150 for playlist 9. The next call, at offset
  // 150, relies on it to read the answer without songs as the end.
  p->list_tracks("9", 0, 100);
  EXPECT_TRUE(p->list_tracks("9", 150, 100).empty());
  EXPECT_EQ(p->last_page_raw_count, 0);
  EXPECT_EQ(p->last_page_end.total, 150);
  fetch.push(ScriptedFetch::json(R"({"code":200})"));
  // No total has been given for playlist 8; its own count of 40 has been reached at offset 40,
  // which serves the same purpose.
  EXPECT_TRUE(p->list_tracks("8", 40, 100, PlaylistMeta{.id = "8", .track_count = 40}).empty());
  // No playlist id: nothing sent, the raw count untouched.
  p->last_page_raw_count = 7;
  const std::size_t sent = fetch.count();
  EXPECT_TRUE(p->list_tracks("").empty());
  EXPECT_EQ(p->last_page_raw_count, 7);
  EXPECT_EQ(fetch.count(), sent);
  // The server is asked for at most 100.
  fetch.push(ScriptedFetch::json(R"({"songs":[]})"));
  // The record has no tid, so the playlist id 201 is sent as tid.
  p->list_tracks("201", 0, 150, PlaylistMeta{"201", "x"});
  EXPECT_EQ(query_of(fetch.requests().back().url).queryItemValue("limit"), "100");
  EXPECT_EQ(query_of(fetch.requests().back().url).queryItemValue("tid"), "201");
}

// A server that ignores the page size sends every song it has: all of it is used and the next page
// starts after it; where the service's total or the playlist's own count says the answer was the
// whole list, the same list again ends it, and without a count it is an error.
TEST_F(QQ, AnAnswerLargerThanAskedIsUsedWholeWhereItIsTheWholeList) {
  auto p = make();
  // A page of 100 is asked for and 1000 songs arrive, with a total of 1000 in the same answer.
  const std::string all = test::qq_songs_answer(0, 1000);
  fetch.push({ScriptedFetch::json(all), ScriptedFetch::json(R"({"songs":[]})")});
  const auto tracks = p->all_tracks("731", 100);
  ASSERT_EQ(tracks.size(), 1000u);
  EXPECT_EQ(tracks.back().title, QStringLiteral("歌曲名称 999"));
  EXPECT_EQ(query_of(fetch.requests().back().url).queryItemValue("offset"), "1000");

  // The same list again at the next offset: whole by the service's total or the playlist's own
  // count, unfinished with neither.
  fetch.push({ScriptedFetch::json(all), ScriptedFetch::json(all)});
  EXPECT_EQ(p->all_tracks("731", 100).size(), 1000u);
  std::string uncounted = all;
  // Takes the total out of the generated answer. The text must match the generator's exactly: if
  // it is not found, erase gets npos and throws std::out_of_range.
  uncounted.erase(uncounted.find(R"("total":1000,)"), std::string(R"("total":1000,)").size());
  fetch.push({ScriptedFetch::json(uncounted), ScriptedFetch::json(uncounted)});
  // Another playlist id than before, so the total learned for 731 plays no part and the count in
  // the record alone decides.
  EXPECT_EQ(p->all_tracks("732", 100, 0, PlaylistMeta{.id = "732", .track_count = 1000}).size(), 1000u);
  fetch.push({ScriptedFetch::json(uncounted), ScriptedFetch::json(uncounted)});
  // Nothing tells whether 1000 songs are the whole list, and the repeated answer gives no new
  // ones, so the listing fails instead of returning a possibly partial result.
  EXPECT_THROW(p->all_tracks("733", 100), PlatformError);
  fetch.push(ScriptedFetch::json(uncounted));
  // A single page has no such doubt: it returns what came, and the raw count tells the caller
  // where to go on.
  EXPECT_EQ(p->list_tracks("733", 0, 100).size(), 1000u);
  EXPECT_EQ(p->last_page_raw_count, 1000);

  fetch.push(ScriptedFetch::json(test::qq_songs_answer(0, 5000)));
  fetch.push(ScriptedFetch::json(R"({"songs":[]})"));
  EXPECT_EQ(p->all_tracks("731", 100).size(), 5000u);
}

TEST_F(QQ, TrackFetchFallbackAndFailureContext) {
  auto p = make();
  // Each page tries the newer path first.
  fetch.push({ScriptedFetch::body("", 404), ScriptedFetch::json(R"({"songs":[{"mid":"a"}]})"),
              ScriptedFetch::body("", 405), ScriptedFetch::json(R"({"songs":[]})")});
  // Four requests for two pages. A 404 or a 405 on the newer path leads to the older one for that
  // page only; the choice is not remembered, and no line is logged for it.
  EXPECT_EQ(p->all_tracks("731").size(), 1u);
  EXPECT_EQ(paths_of(fetch.requests()), (std::vector<std::string>{"/user/playlist-detail", "/user/playlist/tracks",
                                                                  "/user/playlist-detail", "/user/playlist/tracks"}));
  EXPECT_TRUE(log.lines().isEmpty());

  // The context expected after the opening words: playlist name, dirId, tid, query and the inner
  // reason. Without a playlist record the name reads "(未知)" and the dirId stays empty.
  struct Case {
    const char* name;
    std::vector<http::Response> answers;
    std::optional<PlaylistMeta> meta;
    std::optional<int> status;
    QString context;
  } cases[] = {
      {"500 without fallback",
       {ScriptedFetch::json(R"({"code":10004,"upstreamHttpStatus":500})", 500)},
       PlaylistMeta{"731", "收藏", 0, "", "731", "201"},
       500,
       "歌单=收藏 dirId=201 tid=731 params=tid=731&offset=0&limit=100 原因=QQ音乐服务返回 HTTP 500: code 10004，"
       "upstreamHttpStatus=500 / HTTP 500 / url=http://127.0.0.1:3200/user/playlist-detail?tid=731&offset=0&limit=100&"
       "timestamp="},
      {"failing fallback",
       {ScriptedFetch::body("", 404), ScriptedFetch::json("{}", 401)},
       std::nullopt,
       401,
       "歌单=(未知) dirId= tid=731 params=tid=731&offset=0&limit=100 原因=尚未登录平台账号 / HTTP 401 / "
       "url=http://127.0.0.1:3200/user/playlist/tracks?"},
      {"time-out",
       {ScriptedFetch::failure(http::ErrorKind::Timeout)},
       std::nullopt,
       std::nullopt,
       "歌单=(未知) dirId= tid=731 params=tid=731&offset=0&limit=100 原因=平台请求超时 / url="},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    fetch.push(c.answers);
    const auto err = test::platform_error_of([&] { p->list_tracks("731", 0, 100, c.meta); });
    ASSERT_TRUE(err);
    // The wrapper is a plain PlatformError whatever failed inside, even for a 401 or a time-out.
    // The original kind can be recognised only by the status, which is carried over, and by the
    // reason text.
    EXPECT_EQ(err->first, "PlatformError");
    EXPECT_EQ(err->second.status_code(), c.status);
    EXPECT_TRUE(err->second.message().startsWith("QQ音乐歌单曲目拉取失败（" + c.context))
        << err->second.message().toStdString();
    EXPECT_TRUE(err->second.message().endsWith("）"));
    const QStringList errors = log.messages(ERROR);
    // One error line for each failed page, although the second row made two requests.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith("QQ音乐歌单曲目拉取失败: " + c.context));
  }
}

TEST_F(QQ, Search) {
  auto p = make();
  // Blanks are trimmed first, so this is an empty search and is answered without a request.
  EXPECT_TRUE(p->search("   ").empty());
  EXPECT_EQ(fetch.count(), 0u);
  fetch.push(ScriptedFetch::json(R"({"items":[{"mid":"a","name":"A"},"x",{"name":"no id"},{"mid":"b"}]})"));
  // The keyword is sent without its blanks, and the limit of 50 is lowered to 20, as the query
  // shows below.
  const auto found = p->search(" 晴天 ", 50);
  EXPECT_EQ(found.size(), 2u);
  const QUrlQuery q = query_of(fetch.requests()[0].url);
  EXPECT_EQ(q.queryItemValue("keyword", QUrl::FullyDecoded), "晴天");
  EXPECT_EQ(q.queryItemValue("type"), "song");
  EXPECT_EQ(q.queryItemValue("page"), "1");
  EXPECT_EQ(q.queryItemValue("limit"), "20");
  fetch.push(ScriptedFetch::json(R"({"items":[{"mid":"a"},{"mid":"b"},{"mid":"c"}]})"));
  // The service sent three songs for a limit of two; the surplus is cut here, unlike the playlist
  // pages, which keep a larger answer.
  EXPECT_EQ(p->search("x", 2).size(), 2u);
  // A null list is an empty result for a search, whereas a track page without its list can be an
  // error.
  fetch.push(ScriptedFetch::json(R"({"items":null})"));
  EXPECT_TRUE(p->search("x").empty());
}

// ---------------------------------------------------------------------------------------------
// Playback source

namespace {

// Wraps one entry under the song's id. The entry is inserted as raw JSON, so it has to be a
// complete value, and the id must match the one asked for to be found.
std::string play(const std::string& mid, const std::string& entry) {
  return R"({"code":200,"data":{"playUrl":{")" + mid + R"(":)" + entry + "}}}";
}
// An entry with an empty url and the reason for it. The codes are raw JSON as well and default to
// an empty object.
std::string refused(const std::string& mid, const std::string& hint, const std::string& codes = "{}") {
  return play(mid, R"({"url":"","restriction":{"hint":{"key":")" + hint + R"("},"codes":)" + codes + "}}");
}

}  // namespace

TEST_F(QQ, PlaybackChains) {
  auto p = make();
  EXPECT_EQ(*p->playback("  "), (PlaybackSource{.code = "NO_SOURCE", .detail = "缺少曲目 id"}));
  EXPECT_EQ(fetch.count(), 0u);

  struct Case {
    const char* name;
    std::optional<QString> quality;
    std::vector<std::string> answers;
    // The quality values requested, in order. No quality and "auto" ask for best alone; lossless
    // goes flac, 320, 128; exhigh goes 320, 128; standard asks for 128. Names are matched with
    // their case, so "LOSSLESS" is not lossless and starts at 320, as the empty text does.
    QStringList asked;
    // The flag fallback means that a later value of the chain delivered. A 128 file sent in answer
    // to the first request for 320 does not set it; there the detail names both values.
    // chain_exhausted is set when the last value was refused as well, but not when a region limit
    // ended the chain early.
    PlaybackSource expected;
  } cases[] = {
      {"no quality",
       std::nullopt,
       {play("M", R"({"url":"http://p/a.m4a?vkey=1","quality":"flac"})")},
       {"best"},
       {.url = "http://p/a.m4a?vkey=1", .ext = "m4a", .detail = "quality=flac req_quality=best", .level = "flac"}},
      {"auto",
       "auto",
       {play("M", R"({"url":"http://p/a.mp3"})")},
       {"best"},
       {.url = "http://p/a.mp3", .ext = "mp3", .detail = "quality=best", .level = "best"}},
      {"empty quality reads as exhigh",
       "",
       {refused("M", "playback.maybe-membership"), play("M", R"({"url":"http://p/b"})")},
       {"320", "128"},
       {.url = "http://p/b", .ext = "mp3", .detail = "quality=128", .level = "128", .fallback = true}},
      {"membership then 128 named by the service",
       "LOSSLESS",
       {refused("M", "playback.maybe-membership"), play("M", R"({"url":"http://p/c.mp3","quality":" 128 "})")},
       {"320", "128"},
       {.url = "http://p/c.mp3", .ext = "mp3", .detail = "quality=128", .level = "128", .fallback = true}},
      {"region ends the chain",
       "lossless",
       {refused("M", "playback.maybe-region-restricted")},
       {"flac"},
       {.code = "REGION_RESTRICTED", .detail = "quality=flac hint=playback.maybe-region-restricted"}},
      {"every value refused",
       "lossless",
       {refused("M", "playback.maybe-taken-down", R"({"z":1,"result":104003,"A":"x"})"),
        refused("M", "other", R"({"result":104003})"), play("M", R"({"url":null})")},
       {"flac", "320", "128"},
       {.code = "URL_EMPTY",
        .detail = "quality=flac A=x result=104003 z=1 hint=playback.maybe-taken-down | quality=320 result=104003 "
                  "hint=other | quality=128",
        .chain_exhausted = true}},
      {"lower file for the head",
       "exhigh",
       {play("M", R"({"url":"http://p/d.flac","quality":128})")},
       {"320"},
       {.url = "http://p/d.flac", .ext = "flac", .detail = "quality=128 req_quality=320", .level = "128"}},
      {"entry of another id",
       "standard",
       {play("OTHER", R"({"url":"http://p/e"})")},
       {"128"},
       {.code = "URL_EMPTY", .detail = "quality=128", .chain_exhausted = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedFetch local;
    QQMusicOptions o;
    o.seams.fetch = local.fn();
    // A provider of its own per row, since a provider can remember that the service lacks the
    // quality parameter and would then ask differently.
    QQMusicProvider q("", store, o);
    for (const auto& a : c.answers) local.push(ScriptedFetch::json(a));
    EXPECT_EQ(*q.playback(" M ", c.quality), c.expected);
    QStringList asked;
    for (const auto& r : local.requests()) {
      // The id was passed as " M ", so the path also shows that it is trimmed.
      EXPECT_EQ(path_of(r), "/getMusicPlay/M");
      asked << query_of(r.url).queryItemValue("quality");
    }
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(QQPlaybackCodes, HintsWinOverResultCodes) {
  using domain::DownloadCode;
  const Json result = Json::parse(R"({"result":104003})");
  // A known hint decides alone, even with a result code that would say something else. Only an
  // unknown hint lets the code speak, and the code must be a number: the text "104003" is ignored.
  // Hints are compared with their case.
  EXPECT_EQ(_classify_playback_failure("playback.maybe-membership", result), DownloadCode::VIP_REQUIRED);
  EXPECT_EQ(_classify_playback_failure("other", result), DownloadCode::NO_SOURCE);
  EXPECT_EQ(_classify_playback_failure("", Json::parse(R"({"result":"104003"})")), DownloadCode::URL_EMPTY);
  EXPECT_EQ(_classify_playback_failure("Playback.maybe-membership", Json::object()), DownloadCode::URL_EMPTY);
  EXPECT_EQ(_classify_playback_failure("playback.preview-missing", Json::object()), DownloadCode::NO_SOURCE);
}

TEST_F(QQ, ServiceWithoutTheQualityParameter) {
  auto p = make();
  // The first answer refuses quality=320, the second serves the same song without the parameter.
  // The next two are for song N: an empty url for the first step of its chain and a file for the
  // second.
  fetch.push({ScriptedFetch::json(R"({"message":"bad quality"})", 400),
              ScriptedFetch::json(play("M", R"({"url":"http://p/a.mp3"})"))});
  fetch.push(ScriptedFetch::json(play("N", R"({"url":""})")));
  fetch.push(ScriptedFetch::json(play("N", R"({"url":"http://p/n.mp3"})")));
  const PlaybackSource first = *p->playback("M", QStringLiteral("exhigh"));
  EXPECT_EQ(first, (PlaybackSource{.url = "http://p/a.mp3",
                                   .ext = "mp3",
                                   .detail = "quality=128 service_unsupported",
                                   .level = "128",
                                   .fallback = true}));
  EXPECT_EQ(
      warnings(),
      QStringList(
          {"QQ音乐服务不认 quality 参数（HTTP 400）：本次改按服务默认音质重试，本 provider 后续下载不再指定音质"}));
  // The finding stays with the provider, so the second song does not start with another refused
  // request, and the warning appears once.
  EXPECT_TRUE(p->quality_unsupported());
  const PlaybackSource second = *p->playback("N", QStringLiteral("exhigh"));
  EXPECT_EQ(second.url, "http://p/n.mp3");
  EXPECT_EQ(second.detail, "quality=128 service_unsupported");
  const auto requests = fetch.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(query_of(requests[0].url).queryItemValue("quality"), "320");
  // Only the very first request named a quality. The details still say quality=128, the level
  // assumed for a file whose quality could not be chosen.
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_FALSE(query_of(requests[i].url).hasQueryItem("quality"));
  EXPECT_EQ(warnings().size(), 1);
  // A 400 to a request already without the parameter passes through.
  fetch.push(ScriptedFetch::json("{}", 422));
  EXPECT_THROW(p->playback("N"), PlatformError);
}

TEST_F(QQ, PlaybackErrorsEndTheChain) {
  fetch.push({ScriptedFetch::json(refused("M", "playback.maybe-membership")), ScriptedFetch::json("{}", 401)});
  auto p = make();
  // A membership refusal moves on from flac to 320, but the 401 there is an error and not a
  // refusal: it is thrown as it is, and 128 is not asked for.
  const auto err = test::platform_error_of([&] { p->playback("M", QStringLiteral("lossless")); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->first, "PlatformNotLoggedInError");
  EXPECT_EQ(fetch.count(), 2u);
}

TEST_F(QQ, SongUrl) {
  auto p = make();
  fetch.push(ScriptedFetch::json(play("M", R"({"url":"http://p/a.mp3"})")));
  EXPECT_EQ(p->song_url("M"), "http://p/a.mp3");
  fetch.push(ScriptedFetch::json(refused("M", "playback.maybe-region-restricted")));
  // Where playback returns a code, song_url throws. The error has neither status nor address,
  // since the request itself succeeded and only the answer held a refusal.
  const auto err = test::platform_error_of([&] { p->song_url("M"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->second.message(),
            "QQ音乐无法播放：受地区限制，当前网络无法播放（quality=best hint=playback.maybe-region-restricted）");
  EXPECT_EQ(err->second.status_code(), std::nullopt);
  EXPECT_EQ(err->second.url(), "");
}

TEST_F(QQ, PlayPathsCannotReachOtherRoutes) {
  test::HttpStandIn server;
  // The route that must stay untouched has its own counter; other paths get an answer without
  // playUrl, which playback reports as URL_EMPTY.
  server.set("/logout", StandInAnswer::json(R"({"code":200})"));
  server.set("*", StandInAnswer::json(R"({"code":200,"data":{}})"));
  auto p = make(server.base_url());
  // The id has to stay a single path segment. Slash, blank, question mark and hash are
  // percent-encoded, and ".." is sent literally without being resolved against the path.
  for (const char* mid : {"../logout", "..", "a/b", "a b?c#d"}) EXPECT_EQ(p->playback(mid)->code, "URL_EMPTY") << mid;
  EXPECT_EQ(server.count("/logout"), 0u);
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.path);
  EXPECT_EQ(targets, (std::vector<std::string>{"/getMusicPlay/..%2Flogout", "/getMusicPlay/..", "/getMusicPlay/a%2Fb",
                                               "/getMusicPlay/a%20b%3Fc%23d"}));
}

TEST_F(QQ, PlaybackFromThreeThreadsCountsEveryAttempt) {
  test::HttpStandIn server;
  // Refuses 320 and serves any other quality, so one playback for exhigh always needs two requests
  // and ends with fallback set.
  server.handle("/getMusicPlay/M", [](const test::RecordedRequest& r) {
    if (r.query_value("quality") == "320") return StandInAnswer::json(refused("M", "playback.maybe-membership"));
    return StandInAnswer::json(play("M", R"({"url":"http://p/m.mp3"})"));
  });
  store_cookie("uin=1");
  auto p = make(server.base_url());
  // Reads the stored cookie before the threads start, so they find it in memory and do not make
  // the first read themselves.
  p->session_cookie();
  constexpr int per_thread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      // Inside the lambda a failed ASSERT ends only this thread's loop; the totals below would
      // then fall short as well.
      for (int i = 0; i < per_thread; ++i) ASSERT_TRUE(p->playback("M", QStringLiteral("exhigh"))->fallback);
    });
  // The threads use p and server by reference, so they must be finished before either is read or
  // destroyed.
  for (auto& t : threads) t.join();
  // 3 threads with 25 playbacks of 2 requests give 150. The provider's counter must match the
  // server's exactly, so an increment lost between threads would show here.
  EXPECT_EQ(p->request_count(), 3 * per_thread * 2);
  EXPECT_EQ(server.count("/getMusicPlay/M"), static_cast<std::size_t>(3 * per_thread * 2));
}
