/*
 * Checks the Xiaoyuzhou provider end to end against a local HTTP server: address rules, QR login,
 * token refresh, error mapping, subscriptions, episode paging and playback addresses. Tests script
 * answers per path, drive one or more providers, then compare returned values, recorded requests,
 * stored credentials and captured log lines. Providers of a test share one credential store, one
 * manual clock and one server, so a login saved by one instance is seen by the next. Request
 * counts and logs accumulate within a test, so loops take a count first or clear the log.
 */
#include "providers/platform/xiaoyuzhou.h"

#include "support/http_stand_in.h"
#include "support/immutable_file.h"
#include "support/platform_api_scripts.h"
#include "support/qt_print.h"
#include "support/realistic_answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace corvalen;
using namespace corvalen::providers::platform;
using namespace corvalen::providers::platform::xiaoyuzhou;
using test::HttpStandIn;
using test::RecordedRequest;
using test::StandInAnswer;

namespace {

// These paths key the scripted answers and the request counts, so they have to match the paths the
// provider requests.
const std::string LIST = "/v1/subscription/list";
const std::string REFRESH = "/app_auth_tokens.refresh";
const std::string EPISODES = "/v1/episode/list";
const std::string EPISODE = "/v1/episode/get";
const std::string PRIVATE = "/v1/private-media/get";
const std::string QR_CREATE = "/v1/auth/qrcode/create";
const std::string QR_LOGIN = "/v1/auth/qrcode/login";
const QString DEVICE = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

std::string header(const RecordedRequest& r, const char* name) { return r.headers.get(name).value_or("<none>"); }

// The answer is taken by value, so the caller's object keeps its own headers and the result can be
// passed straight on to push or set.
StandInAnswer with_headers(StandInAnswer answer, std::initializer_list<std::pair<std::string, std::string>> headers) {
  for (const auto& [name, value] : headers) answer.headers.add(name, value);
  return answer;
}

// Pages of a podcast with `total` episodes (endless: the platform always offers more), 15 at a
// time, continued by {"skip": n}; `continued`: the last page offers a continuation too, and an
// empty page follows it.
StandInAnswer episode_page(const RecordedRequest& r, int total, bool endless = false, bool continued = false) {
  Json body = parse_json(r.body);
  // A body without loadMoreKey is the first page. Otherwise the skip value handed out by the page
  // before says where this one starts.
  const int skip = body.contains("loadMoreKey") ? body["loadMoreKey"]["skip"].get<int>() : 0;
  // With 40 episodes the pages end at 15, 30 and 40. At skip 30 the end is min(40, 45) = 40, so
  // the last page holds ten rows.
  const int end = endless ? skip + 15 : std::min(total, skip + 15);
  Json rows = Json::array();
  for (int i = skip; i < end; ++i)
    rows.push_back(Json{{"eid", "e" + std::to_string(i)},
                        {"title", "Episode " + std::to_string(i)},
                        {"duration", 60},
                        {"enclosure", {{"url", "https://media.example/e" + std::to_string(i) + ".m4a"}}},
                        {"podcast", {{"title", "Pod"}}}});
  Json answer{{"data", rows}};
  // The test end > skip stops a continued listing. For 3000 episodes the page at skip 2985 ends at
  // 3000 and still offers skip 3000. That next page has end equal to skip, so it is empty and
  // offers nothing further.
  if (endless || end < total || (continued && end > skip)) answer["loadMoreKey"] = Json{{"skip", end}};
  return StandInAnswer::json(dump_json(answer));
}

// Fixture for the tests below. Each test gets a fresh scene and server, while providers are built
// on demand so that a test can run several on the same stored login.
class Xiaoyuzhou : public ::testing::Test {
 protected:
  // Both the interface address and the web home page point at the local server, and time comes
  // from the scene's clock, so expiry is tested by advancing it. The timeout is in seconds and is
  // shortened only where an answer never arrives.
  std::unique_ptr<XiaoyuzhouProvider> provider(double timeout = 5.0) {
    XiaoyuzhouOptions o;
    o.timeout = timeout;
    o.auth_base_url = base();
    o.clock = scene_.clock.fn();
    o.web_home_url = base() + "/home";
    return std::make_unique<XiaoyuzhouProvider>(base(), scene_.store, o);
  }
  QString base() const { return QString::fromStdString(server_.base_url()); }
  // Writes a login straight into the store, skipping the QR steps. An empty refresh token stands
  // for a login that cannot be renewed.
  void store_login(const QString& access, const QString& refresh = QStringLiteral("ref1")) {
    PlatformCredential c;
    c.platform = PLATFORM_ID;
    c.token = access;
    c.extra = {{"refresh_token", refresh}, {"device_id", DEVICE}};
    scene_.store.save(c);
  }
  // Precondition: a credential for the platform is stored. The loaded optional is dereferenced
  // without a check, so this must not be called after the store was cleared.
  PlatformCredential stored() const { return *scene_.store.load(PLATFORM_ID); }
  // The subscription list answers only the access token `good`; anything else is a 401.
  void accept_only(const std::string& good) {
    // The expected token is captured by value because the handler runs later, after this method
    // has returned.
    server_.handle(LIST, [good](const RecordedRequest& r) {
      return header(r, "x-jike-access-token") == good ? StandInAnswer::json(R"({"data":[]})")
                                                      : StandInAnswer::json("{}", 401);
    });
  }
  // A small authenticated call through _api_post, so it passes the login check, the refresh on a
  // 401 and the repeated call. The limit in the body has no influence on the answer of
  // accept_only.
  Json probe(XiaoyuzhouProvider& p) { return p._api_post(QString::fromStdString(LIST), Json{{"limit", 1}}); }

  // Holds the credential store, the clock and the captured log lines that the assertions read.
  test::ProviderScene scene_{QStringLiteral("corvalen.platform.xiaoyuzhou")};
  HttpStandIn server_;
};

// Covers how an interface address is normalised and when a change of address is logged.
TEST_F(Xiaoyuzhou, AddressRules) {
  for (const std::optional<QString>& blank :
       {std::optional<QString>(), std::optional<QString>(""), std::optional<QString>("  ")})
    EXPECT_EQ(XiaoyuzhouProvider::_normalize(blank), API_BASE_URL);
  // Surrounding blanks and all trailing slashes go, while the case of host and path and the port
  // stay as typed.
  EXPECT_EQ(XiaoyuzhouProvider::_normalize(" https://Api.Example:8443/V1/// "),
            QStringLiteral("https://Api.Example:8443/V1"));
  // One address for each way to fail: a scheme other than http(s), a scheme without a host, and a
  // host without a scheme.
  for (const char* bad : {"ftp://api.example", "https://", "api.example"}) {
    try {
      XiaoyuzhouProvider::_normalize(QString::fromLatin1(bad));
      // Reached only when _normalize accepted the address, since the expected exception leaves the
      // try block before this line.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()),
                QStringLiteral("小宇宙 API 地址必须是 http(s)://主机[:端口] 形式：'") + bad + "'");
    }
  }
  // Adding a slash to the current address gives the same address after normalising, so nothing is
  // logged. The later change to another host is then the only info line.
  auto p = provider();
  p->set_base_url(base() + "/");
  EXPECT_TRUE(scene_.infos().isEmpty());
  p->set_base_url("https://other.example");
  EXPECT_EQ(scene_.infos(), QStringList{"小宇宙地址切换: " + base() + " -> https://other.example"});
}

// Follows a whole QR login: create the code, poll through waiting and scanned to confirmed, save
// the tokens, then reuse the saved login from a second instance.
TEST_F(Xiaoyuzhou, QrLoginStoresBothTokensAndTheDeviceId) {
  server_.set(QR_CREATE, StandInAnswer::json(R"({"id":"q1","url":"https://qr.example/q1"})"));
  // Pushed answers are used up one per request in the order given, so the three polls below see
  // WAITING, SCANNED and CONFIRMED in turn.
  server_.push(QR_LOGIN, StandInAnswer::json(R"({"status":"WAITING"})"));
  server_.push(QR_LOGIN, StandInAnswer::json(R"({"status":"SCANNED"})"));
  // The tokens arrive as response headers, not in the body. Their names are in mixed case on
  // purpose: the provider has to find them whatever the case.
  server_.push(QR_LOGIN, with_headers(StandInAnswer::json(R"({"status":"CONFIRMED"})"),
                                      {{"X-Jike-Access-Token", "acc1"}, {"x-JIKE-refresh-token", "ref1"}}));
  auto p = provider();
  const LoginChallenge challenge = p->login_start(true);
  EXPECT_EQ(challenge.kind, QStringLiteral("qr"));
  EXPECT_EQ(challenge.qr_text, QStringLiteral("https://qr.example/q1"));
  EXPECT_EQ(challenge.expires_in_s, 180);
  const RecordedRequest create = server_.requests(QR_CREATE).at(0);
  // The comparison is on the exact text, including the blank after the colon, so a change in how
  // JSON is written out breaks it.
  EXPECT_EQ(create.body, R"({"clientId": "xyz-web"})");
  EXPECT_EQ(header(create, "x-midway-app-id"), MIDWAY_APP_ID);
  EXPECT_EQ(p->login_poll(), LoginState::QR_WAITING);
  EXPECT_EQ(p->login_poll(), LoginState::QR_SCANNED);
  EXPECT_EQ(p->login_poll(), LoginState::LOGGED_IN);
  EXPECT_EQ(server_.requests(QR_LOGIN).at(0).body, R"({"id": "q1"})");

  const PlatformCredential saved = stored();
  EXPECT_EQ(saved.token, QStringLiteral("acc1"));
  EXPECT_EQ(saved.extra_value("refresh_token"), QStringLiteral("ref1"));
  const QString device = saved.extra_value("device_id");
  // No device id was stored beforehand, so the provider made one during the login. 36 characters
  // is the length of a UUID in its hyphenated form.
  EXPECT_EQ(device.size(), 36);
  EXPECT_TRUE(scene_.infos().contains(QStringLiteral("小宇宙扫码登录成功（token 已保存）")));
  // The login is over: a further poll asks nothing.
  EXPECT_EQ(p->login_poll(), LoginState::LOGGED_OUT);
  EXPECT_EQ(server_.count(QR_LOGIN), 3u);

  // Another instance reads the store: the same login, sent with the stored device id.
  accept_only("acc1");
  auto other = provider();
  EXPECT_EQ(other->login_status(), LoginState::LOGGED_IN);
  EXPECT_EQ(header(server_.requests(LIST).at(0), "x-jike-device-id"), device.toStdString());
  // With a usable login in the store, a start with false asks for no code. The create count
  // therefore stays at the one request of the first instance.
  EXPECT_EQ(other->login_start(false).kind, QStringLiteral("already_logged_in"));
  EXPECT_EQ(server_.count(QR_CREATE), 1u);
}

// Covers the ways a QR code ends: declared dead by the platform, confirmed without a token, run
// out of time, or never issued.
TEST_F(Xiaoyuzhou, QrCodeEndings) {
  server_.set(QR_CREATE, StandInAnswer::json(R"({"id":"q1","url":"https://qr.example/q1"})"));
  struct Case {
    const char* name;
    StandInAnswer poll;
    LoginState state;
    QString failure;
  };
  // Only the number 21 ends the code. The text "21" is ignored and the status decides, giving
  // QR_WAITING. A 401 ends the code even though its body says CONFIRMED. USED counts as a
  // confirmation, so the missing token headers make it a failed login.
  const Case cases[] = {
      {"code 21", StandInAnswer::json(R"({"code":21})"), LoginState::EXPIRED, "二维码已失效"},
      {"code 21 as text", StandInAnswer::json(R"({"code":"21","status":"WAITING"})"), LoginState::QR_WAITING, ""},
      {"401", StandInAnswer::json(R"({"status":"CONFIRMED"})", 401), LoginState::EXPIRED, "二维码已失效"},
      {"confirmed without a token", StandInAnswer::json(R"({"status":"USED"})"), LoginState::EXPIRED,
       "登录成功但未返回 token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance per case, so that no code or failure text is left over from the case before.
    auto p = provider();
    p->login_start(true);
    server_.push(QR_LOGIN, c.poll);
    EXPECT_EQ(p->login_poll(), c.state);
    EXPECT_EQ(p->last_failure(), c.failure);
  }
  // Only the missing token keeps the code: the next poll asks again.
  const std::size_t polls = server_.count(QR_LOGIN);
  auto p = provider();
  p->login_start(true);
  server_.push(QR_LOGIN, StandInAnswer::json(R"({"status":"USED"})"));
  p->login_poll();
  server_.push(QR_LOGIN, StandInAnswer::json(R"({"status":"WAITING"})"));
  EXPECT_EQ(p->login_poll(), LoginState::QR_WAITING);
  // Both polls reached the server: the USED one and the WAITING one after it. A code that had been
  // dropped would have stopped the second.
  EXPECT_EQ(server_.count(QR_LOGIN), polls + 2);

  // The budget: a poll at exactly 180 s still asks, the next one ends the code without asking.
  server_.set(QR_LOGIN, StandInAnswer::json(R"({"status":"WAITING"})"));
  auto timed = provider();
  timed->login_start(true);
  // The limit is inclusive. At 180 s the poll is still sent and reports waiting; half a second
  // later, at 180.5 s, the provider ends the code by itself and the request count stays put.
  scene_.clock.advance(180);
  EXPECT_EQ(timed->login_poll(), LoginState::QR_WAITING);
  const std::size_t asked = server_.count(QR_LOGIN);
  scene_.clock.advance(0.5);
  EXPECT_EQ(timed->login_poll(), LoginState::EXPIRED);
  EXPECT_EQ(timed->last_failure(), QStringLiteral("二维码已过期"));
  EXPECT_EQ(server_.count(QR_LOGIN), asked);
  EXPECT_EQ(provider()->login_poll(), LoginState::LOGGED_OUT);  // never started

  // An empty id and a missing url are treated alike: without both values there is nothing to show
  // or poll, so the start fails with one message.
  for (const char* body : {R"({"id":"","url":"https://qr.example/x"})", R"({"id":"q2"})"}) {
    server_.push(QR_CREATE, StandInAnswer::json(body));
    // The helper yields an empty optional when nothing was thrown, otherwise the name of the error
    // type in first and the error itself in second.
    const auto failure = test::platform_error_of([&] { provider()->login_start(true); });
    ASSERT_TRUE(failure) << body;
    EXPECT_EQ(failure->second.message(), QStringLiteral("小宇宙未返回二维码，请稍后重试"));
  }
}

// Covers the plain renewal: a 401 leads to one refresh, the new tokens are saved, and the original
// call is sent again.
TEST_F(Xiaoyuzhou, ExpiredTokenIsRefreshedOnceAndTheCallRepeated) {
  store_login("old");
  accept_only("new");
  server_.push(REFRESH, with_headers(StandInAnswer::json("{}"),
                                     {{"X-Jike-Access-Token", "new"}, {"X-Jike-Refresh-Token", "ref2"}}));
  auto p = provider();
  EXPECT_EQ(probe(*p), Json::parse(R"({"data":[]})"));
  // Three requests: the list with the old token gets a 401, the refresh brings the new token, and
  // the repeated list succeeds.
  EXPECT_EQ(p->request_count(), 3);
  EXPECT_EQ(server_.requests().size(), 3u);
  const RecordedRequest refresh = server_.requests(REFRESH).at(0);
  EXPECT_EQ(header(refresh, "x-jike-refresh-token"), "ref1");
  EXPECT_EQ(header(refresh, "x-jike-device-id"), DEVICE.toStdString());
  EXPECT_EQ(header(refresh, "x-jike-app-version"), APP_VERSION);
  EXPECT_EQ(header(refresh, "User-Agent"), UA_APP);
  EXPECT_EQ(header(refresh, "Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  // The refresh identifies itself by the refresh token and the device id alone. The expired access
  // token is left out, and the body is empty despite the form content type.
  EXPECT_FALSE(refresh.headers.contains("x-jike-access-token"));
  EXPECT_EQ(refresh.body, "");
  EXPECT_EQ(stored().token, QStringLiteral("new"));
  EXPECT_EQ(stored().extra_value("refresh_token"), QStringLiteral("ref2"));
  // Saving the new tokens has to carry the device id over, since the credential is stored as a
  // whole.
  EXPECT_EQ(stored().extra_value("device_id"), DEVICE);
  EXPECT_TRUE(scene_.infos().contains(QStringLiteral("小宇宙 token 已刷新")));
}

// Covers what the store, the state and the log look like after each outcome of a refresh.
TEST_F(Xiaoyuzhou, RefreshOutcomes) {
  // One outcome of a refresh. A missing refresh answer means that no refresh request is expected,
  // and the later fields describe what must hold once the call has returned or thrown.
  struct Case {
    const char* name;
    QString stored_refresh;
    std::optional<StandInAnswer> refresh;
    bool ok;
    QString token_after, refresh_after;
    std::size_t refreshes;
    bool warned;
    bool expired;  // the instance now counts the login as expired
  };
  // A refresh that brings only an access token keeps the old refresh token, and tokens may also
  // come in the body. When the renewed token "newer" is refused too, the call fails without a
  // second refresh. It is still saved, and the login does not count as expired; only a refused or
  // impossible refresh does that.
  const Case cases[] = {
      {"only a new access token", "ref1", with_headers(StandInAnswer::json("{}"), {{"x-jike-access-token", "new"}}),
       true, "new", "ref1", 1, false, false},
      {"tokens in the body", "ref1",
       StandInAnswer::json(R"({"x-jike-access-token":"new","x-jike-refresh-token":"ref3"})"), true, "new", "ref3", 1,
       false, false},
      {"refresh refused", "ref1", StandInAnswer::json("{}", 401), false, "old", "ref1", 1, true, true},
      {"still refused after the refresh", "ref1",
       with_headers(StandInAnswer::json("{}"), {{"x-jike-access-token", "newer"}}), false, "newer", "ref1", 1, false,
       false},
      {"no refresh token", "", std::nullopt, false, "old", "", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server counts over the whole test, so each case compares against the count before it.
    const std::size_t refreshes = server_.count(REFRESH);
    // Without this, the warning of the refused case would be counted again in the cases after it.
    scene_.log.clear();
    store_login("old", c.stored_refresh);
    accept_only("new");
    if (c.refresh) server_.push(REFRESH, *c.refresh);
    // The provider is made anew because an expired state is remembered per instance and would
    // otherwise leak into the next case.
    auto p = provider();
    const auto failure = test::platform_error_of([&] { probe(*p); });
    EXPECT_EQ(!failure, c.ok);
    if (failure) {
      EXPECT_EQ(failure->first, "PlatformAuthExpiredError");
      EXPECT_EQ(failure->second.message(), QStringLiteral("小宇宙登录已过期，请重新扫码"));
    }
    EXPECT_EQ(p->state() == LoginState::EXPIRED, c.expired);
    EXPECT_EQ(stored().token, c.token_after);
    EXPECT_EQ(stored().extra_value("refresh_token"), c.refresh_after);
    EXPECT_EQ(server_.count(REFRESH) - refreshes, c.refreshes);
    const QStringList warnings = scene_.warnings();
    EXPECT_EQ(warnings.size(), c.warned ? 1 : 0);
    if (c.warned) {
      // A warning belongs to a refresh that was tried and failed. With no refresh token nothing is
      // sent, so that case is expired without a warning.
      EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("小宇宙 token 刷新失败: ")));
    }
  }
}

// Instances on one credential file refresh one at a time; the ones that waited use the renewed
// token as it is, since the platform rotates the refresh token.
TEST_F(Xiaoyuzhou, ConcurrentExpiriesShareOneRefresh) {
  store_login("old");
  server_.handle(LIST, [](const RecordedRequest& r) {
    if (header(r, "x-jike-access-token") == "new") return StandInAnswer::json(R"({"data":[]})");
    StandInAnswer refused = StandInAnswer::json("{}", 401);
    refused.delay_s = 0.2;  // all three are refused before any refresh ends
    return refused;
  });
  StandInAnswer renewed =
      with_headers(StandInAnswer::json("{}"), {{"x-jike-access-token", "new"}, {"x-jike-refresh-token", "ref2"}});
  renewed.delay_s = 0.2;
  server_.set(REFRESH, renewed);
  std::vector<std::unique_ptr<XiaoyuzhouProvider>> providers;
  for (int i = 0; i < 3; ++i) providers.push_back(provider());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // The pointer is copied into each thread's closure, because the loop variable p is gone before
  // the threads finish.
  for (auto& p : providers)
    threads.emplace_back([&, raw = p.get()] {
      if (!test::platform_error_of([&] { probe(*raw); })) ++ok;
    });
  // Joining comes first, so that the counts below are final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(server_.count(REFRESH), 1u);
  // Three refused calls with the old token and three repeats with the new one. The refresh answer
  // would serve further requests too, so the single refresh is the provider's own doing.
  EXPECT_EQ(server_.count(LIST), 6u);
}

// Covers a refresh whose result cannot be written to the credential file: the instance goes on
// with the new token in memory.
TEST_F(Xiaoyuzhou, UnsavedRefreshKeepsTheNewTokensInMemory) {
  store_login("old");
  // The login has to be stored before the file is locked, since no write gets through afterwards.
  // Where the system cannot lock it, the test is skipped, as the save would succeed.
  test::ImmutableFile locked(scene_.credentials);
  if (!locked.active()) GTEST_SKIP() << "the file system cannot make a file immutable here";
  accept_only("new");
  server_.push(REFRESH, with_headers(StandInAnswer::json("{}"), {{"x-jike-access-token", "new"}}));
  auto p = provider();
  EXPECT_FALSE(test::platform_error_of([&] { probe(*p); }));
  EXPECT_FALSE(test::platform_error_of([&] { probe(*p); }));  // no second refresh
  EXPECT_EQ(server_.count(REFRESH), 1u);
  // The first probe takes two list requests, refused and repeated, and the second takes one
  // because the token in memory is already the new one.
  EXPECT_EQ(server_.count(LIST), 3u);
  EXPECT_EQ(stored().token, QStringLiteral("old"));
  ASSERT_EQ(scene_.warnings().size(), 1);
  EXPECT_TRUE(scene_.warnings()[0].startsWith(QStringLiteral("小宇宙凭据保存失败（本次登录仍可用）")));
  // A logout keeps the file (it cannot be changed) but leaves this instance logged out.
  p->logout();
  // The file still holds the old login, so the logged-out state has to come from the instance and
  // not from the store.
  EXPECT_EQ(p->state(), LoginState::LOGGED_OUT);
}

// Covers how each HTTP answer becomes an error type, a message and a status code, and how bodies
// that are no JSON object are read.
TEST_F(Xiaoyuzhou, AnswersAndTheirFailures) {
  struct Case {
    const char* name;
    StandInAnswer answer;
    std::string type;
    QString message;
    std::optional<int> status;
  };
  // A toast or message from the platform replaces the default text and is trimmed, except for 429,
  // which keeps its fixed message. For 503 the number is only in the message and the status stays
  // empty, whereas the 4xx answers and the redirect report theirs.
  const Case cases[] = {
      {"401 with a toast", StandInAnswer::json(R"({"toast":"请重新登录"})", 401), "PlatformAuthExpiredError",
       "请重新登录", 401},
      {"401 empty", StandInAnswer::text("", 401), "PlatformAuthExpiredError", "小宇宙登录已过期，请重新扫码", 401},
      {"429 with a toast", StandInAnswer::json(R"({"toast":"慢点"})", 429), "PlatformRateLimitError",
       PlatformRateLimitError::DEFAULT_MESSAGE, 429},
      {"503 empty", StandInAnswer::text("", 503), "PlatformError", "小宇宙服务返回 HTTP 503", std::nullopt},
      {"404 empty", StandInAnswer::text("", 404), "PlatformError", "小宇宙请求失败（HTTP 404）", 404},
      {"403 with a message", StandInAnswer::json(R"({"message":"  禁止访问 "})", 403), "PlatformError", "禁止访问",
       403},
      // The tokens travel in headers: a redirect is never followed.
      {"redirect", StandInAnswer::redirect(302, "/elsewhere"), "PlatformError", "小宇宙请求失败（HTTP 302）", 302},
  };
  auto p = provider();
  const QString url = base() + "/x";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push("/x", c.answer);
    // _request is the lowest layer and is called without any stored login, so a 401 surfaces here
    // directly as an error.
    const auto failure = test::platform_error_of([&] { p->_request("GET", url); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->first, c.type);
    EXPECT_EQ(failure->second.message(), c.message);
    EXPECT_EQ(failure->second.status_code(), c.status);
  }
  EXPECT_EQ(server_.count("/elsewhere"), 0u);

  // With allow_401 the caller gets the 401 answer back instead of an error. Header names are in
  // lower case in the result, whatever case the server sent.
  server_.push("/x", with_headers(StandInAnswer::json(R"({"a":1})", 401), {{"X-Jike-Access-Token", "t"}}));
  const Answer allowed = p->_request("GET", url, std::nullopt, {.allow_401 = true});
  EXPECT_EQ(allowed.status, 401);
  EXPECT_EQ(allowed.headers.at("x-jike-access-token"), QStringLiteral("t"));
  EXPECT_EQ(allowed.body, Json::parse(R"({"a":1})"));

  for (const char* raw : {"", "[1,2]", "null", "<html>"})
    EXPECT_EQ(XiaoyuzhouProvider::_parse_body(raw), Json::object());
  // The stray byte does not cost the whole body: the object keeps its one entry instead of turning
  // into an empty one.
  EXPECT_EQ(XiaoyuzhouProvider::_parse_body("{\"a\":\"x\xff\"}").size(), 1u);  // invalid UTF-8 inside a text
}

// Covers what goes out on the wire: nothing without a login, and the exact query, body and headers
// with one.
TEST_F(Xiaoyuzhou, RequestsAndTheirHeaders) {
  auto p = provider();
  const long long before = p->request_count();
  // The missing login is found before anything is sent. The error carries status 401 although no
  // server answered, and the request count is unchanged.
  const auto missing = test::platform_error_of([&] { probe(*p); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->first, "PlatformNotLoggedInError");
  EXPECT_EQ(missing->second.status_code(), 401);
  EXPECT_EQ(p->request_count(), before);

  store_login("tok");
  server_.set("/v1/q", StandInAnswer::json("{}"));
  // A parameter without a value is left out entirely, which gives a=1 alone. An empty parameter
  // list still leaves the question mark at the end of the target.
  p->_api_get("/v1/q", {{"a", "1"}, {"b", std::nullopt}});
  p->_api_get("/v1/q", {});
  server_.set("/v1/p", StandInAnswer::json("{}"));
  p->_api_post("/v1/p", Json{{"title", "中文"}});
  const auto gets = server_.requests("/v1/q");
  EXPECT_EQ(gets.at(0).target, "/v1/q?a=1");
  EXPECT_EQ(gets.at(1).target, "/v1/q?");
  const RecordedRequest post = server_.requests("/v1/p").at(0);
  // Chinese text goes out as it is, not as escape sequences.
  EXPECT_EQ(post.body, R"({"title": "中文"})");
  EXPECT_EQ(header(post, "x-jike-access-token"), "tok");
  EXPECT_EQ(header(post, "x-jike-device-id"), DEVICE.toStdString());
  EXPECT_EQ(header(post, "Content-Type"), "application/json");
}

// Covers the login check and the connection check for a missing, an empty, an expired and an
// unreachable login. One instance is used throughout, so it has to notice logins stored after it
// was made.
TEST_F(Xiaoyuzhou, LoginStatusAndConnection) {
  server_.set("/home", StandInAnswer::html("<html></html>"));
  auto p = provider();
  EXPECT_EQ(p->login_status(), LoginState::LOGGED_OUT);
  EXPECT_FALSE(p->session_ready());
  store_login("");  // an empty token is no login
  EXPECT_EQ(p->login_status(), LoginState::LOGGED_OUT);
  EXPECT_EQ(server_.requests().size(), 0u);
  // Without a login the list cannot be asked for, so the web home page is requested instead to
  // show that the platform can be reached.
  EXPECT_EQ(p->check_connection(), std::pair(true, QStringLiteral("小宇宙接口可用（未登录）")));
  EXPECT_EQ(server_.count("/home"), 1u);

  // Refused with a refresh that fails: expired, with only the refresh's own line.
  store_login("old");
  accept_only("new");
  server_.push(REFRESH, StandInAnswer::json("{}", 500));
  // The list refuses the old token and the refresh answers 500, so the check reports the state as
  // a value and throws nothing.
  EXPECT_EQ(p->login_status(), LoginState::EXPIRED);
  ASSERT_EQ(scene_.warnings().size(), 1);
  EXPECT_TRUE(scene_.warnings()[0].startsWith(QStringLiteral("小宇宙 token 刷新失败: ")));

  // A failure that says nothing about the login is the caller's to see.
  scene_.log.clear();
  test::RefusedPort refused;
  p->set_base_url(QString::fromStdString(refused.base_url()));
  // A refused connection proves nothing about the token, so the check throws the network error
  // instead of returning a state, and logs one warning of its own.
  const auto failure = test::platform_error_of([&] { p->login_status(); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->first, "PlatformNetworkError");
  ASSERT_EQ(scene_.warnings().size(), 1);
  EXPECT_TRUE(scene_.warnings()[0].startsWith(QStringLiteral("小宇宙登录态检查失败: ")));
}

// Covers how subscription entries are turned into playlists and which arguments are handled
// without a request.
TEST_F(Xiaoyuzhou, Subscriptions) {
  store_login("tok");
  // The entries vary one field at a time: no pid drops the entry, a blank title gets a
  // placeholder, a count given as text is parsed and "abc" gives 0. An empty picUrl falls back to
  // largePicUrl, and a null image leaves the cover empty.
  server_.set(LIST, StandInAnswer::json(R"({"data":[
      {"title":"no id"},
      {"pid":"p1","title":"  ","episodeCount":"12","image":{"picUrl":"","largePicUrl":"https://img.example/l.jpg"}},
      {"pid":"p2","title":"B","episodeCount":"abc","image":null}]})"));
  auto p = provider();
  const auto lists = p->list_playlists(0, 500);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].id, QStringLiteral("p1"));
  EXPECT_EQ(lists[0].name, QStringLiteral("未命名播客"));
  EXPECT_EQ(lists[0].track_count, 12);
  EXPECT_EQ(lists[0].cover_url, QStringLiteral("https://img.example/l.jpg"));
  EXPECT_EQ(lists[1].track_count, 0);
  EXPECT_EQ(lists[1].cover_url, QString());
  EXPECT_EQ(p->last_playlist_page_raw_count, 3);  // the entry without an id took its place
  // The caller asked for 500, but the request is capped at 100 per page.
  EXPECT_EQ(parse_json(server_.requests(LIST).at(0).body)["limit"], 100);
  EXPECT_TRUE(p->list_playlists(0, 0).empty());
  EXPECT_EQ(server_.count(LIST), 1u);
  EXPECT_THROW(p->list_playlists(-1, 10), std::invalid_argument);
}

// Covers lazy paging: pages are fetched until the requested range is filled, then kept for later
// ranges of the same podcast.
TEST_F(Xiaoyuzhou, EpisodePagesAreFetchedOnlyAsFarAsNeeded) {
  store_login("tok");
  server_.handle(EPISODES, [](const RecordedRequest& r) { return episode_page(r, 40); });
  auto p = provider();
  const auto all = p->list_tracks("p", 0, 100);
  EXPECT_EQ(all.size(), 40u);
  // 40 episodes come in pages of 15, 15 and 10. The third page offers no continuation, so the
  // podcast is known to be complete.
  EXPECT_EQ(server_.count(EPISODES), 3u);
  EXPECT_EQ(p->last_page_raw_count, 40);
  EXPECT_EQ(all[39].artist, QStringLiteral("Pod"));
  EXPECT_EQ(all[39].duration_ms, 60000);
  // The offset lies beyond the 40 known episodes of a complete listing, so the answer is empty
  // without a fourth request.
  EXPECT_TRUE(p->list_tracks("p", 100, 100).empty());
  EXPECT_EQ(server_.count(EPISODES), 3u);
  EXPECT_EQ(p->known_episode_url("e7"), QStringLiteral("https://media.example/e7.m4a"));

  // A new listing from the start asks again; later pages come from what it fetched.
  EXPECT_EQ(p->list_tracks("p", 0, 10).size(), 10u);
  EXPECT_EQ(server_.count(EPISODES), 4u);
  // Episodes 10 to 19 need 20 rows, but the first page brought only 15, so one more page is
  // fetched, continuing at skip 15.
  const auto second = p->list_tracks("p", 10, 10);
  EXPECT_EQ(second.front().id, QStringLiteral("e10"));
  EXPECT_EQ(server_.count(EPISODES), 5u);
  Json body = parse_json(server_.requests(EPISODES).back().body);
  EXPECT_EQ(body["loadMoreKey"], Json::parse(R"({"skip":15})"));
  EXPECT_EQ(body["pid"], "p");

  // A failed page keeps the pages before it.
  server_.handle(EPISODES, {});
  // The handler was taken away above, so these two answers are used: two episodes with a
  // continuation, then a failure while ten are still wanted.
  server_.push(EPISODES, StandInAnswer::json(R"({"data":[{"eid":"a"},{"eid":"b"}],"loadMoreKey":{"skip":2}})"));
  server_.push(EPISODES, StandInAnswer::json("{}", 500));
  EXPECT_THROW(p->list_tracks("q", 0, 10), PlatformError);
  // Offset 1 with one row lies inside the page that did arrive, so the failure of the page after
  // it does not matter.
  EXPECT_EQ(p->list_tracks("q", 1, 1).at(0).id, QStringLiteral("b"));
}

// At the page cap one more page decides: an empty one ends a podcast of up to 200 full pages
// whole, though its last page still offered a continuation; one that brings more ends it with an
// error that says what to do, never with a list that looks whole. A listing within the cap still
// reads what was fetched.
TEST_F(Xiaoyuzhou, ThePageAfterTheCapDecides) {
  store_login("tok");
  // Both totals fill exactly 200 pages of 15: 3000 is 200 full ones, 2986 is 199 full ones (2985
  // episodes) and a last page with one. With the empty page that follows, 201 requests are made.
  for (const int total : {3000, 2986}) {
    SCOPED_TRACE(total);
    const std::size_t before = server_.count(EPISODES);
    server_.handle(EPISODES, [total](const RecordedRequest& r) { return episode_page(r, total, false, true); });
    auto p = provider();
    EXPECT_EQ(p->all_tracks("p", 100).size(), std::size_t(total));
    EXPECT_EQ(server_.count(EPISODES) - before, 201u);
    EXPECT_TRUE(scene_.warnings().isEmpty());
  }

  // The total of 0 has no effect here, because an endless listing always ends its page at skip +
  // 15.
  server_.handle(EPISODES, [](const RecordedRequest& r) { return episode_page(r, 0, true); });
  const std::size_t before = server_.count(EPISODES);
  auto p = provider();
  const auto failure = test::platform_error_of([&] { p->all_tracks("p", 100); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->second.message(),
            QStringLiteral(
                "该播客的单集超过 200 页（已读 3000 集）仍未读完：请把「每个播客最多导入」设为不超过 3000 集后重试"));
  EXPECT_EQ(server_.count(EPISODES) - before, 201u);
  EXPECT_EQ(scene_.warnings(), QStringList{"小宇宙单集翻页超过上限: pid=p pages=200"});
  EXPECT_EQ(p->list_tracks("p", 2990, 10).size(), 10u);
  EXPECT_EQ(p->all_tracks("p", 100, 3000).size(), 3000u);
  // The read at 2990 came from the fetched pages. The run limited to 3000 episodes started afresh
  // and stopped after 200 pages, without the deciding page: 201 + 200 = 401.
  EXPECT_EQ(server_.count(EPISODES) - before, 401u);
}

// A continuation the platform offers is followed until it ends: a continuation it gave before (the
// pages would go round and round), or one that is no object, ends the listing with an error that
// says which page, never with the episodes read so far as the podcast's. A page of episodes read
// before with a new continuation goes on, and the podcast comes whole, each episode once.
TEST_F(Xiaoyuzhou, AListingThatCannotBeFollowedIsAnError) {
  store_login("tok");
  // Builds a handler that gives the same rows and the same continuation whatever was asked. The
  // continuation is new on page 1 and already known on page 2, which is where the error has to
  // come.
  const auto repeating = [](int episodes) {
    return [episodes](const RecordedRequest& r) {
      const Json body = parse_json(r.body);
      Json rows = Json::array();
      for (int i = 0; i < episodes; ++i) rows.push_back(Json{{"eid", "e" + std::to_string(i)}});
      return StandInAnswer::json(dump_json(Json{{"data", rows}, {"loadMoreKey", Json{{"skip", episodes}}}}));
    };
  };
  const struct {
    const char* name;
    HttpStandIn::Handler pages;
    QString message;
  } cases[] = {
      {"the first 20 again and again", repeating(20),
       "小宇宙第 2 页给出的翻页标记此前已经给过：单集列表无法读完（已读 20 集）"},
      {"the first 100 again and again", repeating(100),
       "小宇宙第 2 页给出的翻页标记此前已经给过：单集列表无法读完（已读 100 集）"},
      {"a continuation as text",
       [](const RecordedRequest&) {
         // The continuation is rejected on the page that carries it, before its two episodes are
         // counted, hence 0 read in the message.
         return StandInAnswer::json(R"({"data":[{"eid":"a"},{"eid":"b"}],"loadMoreKey":"6500aabbccdd15"})");
       },
       "小宇宙第 1 页的翻页标记无法识别（不是对象）：单集列表无法读完（已读 0 集）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.handle(EPISODES, c.pages);
    auto p = provider();
    const auto failure = test::platform_error_of([&] { p->all_tracks("p", 100); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->second.message(), c.message);
  }
  // Each page after the first repeats the page before it once, under a continuation of its own,
  // before the one that leads on: 45 episodes in five pages.
  server_.handle(EPISODES, [](const RecordedRequest& r) {
    const Json body = parse_json(r.body);
    const int step = body.contains("loadMoreKey") ? body["loadMoreKey"]["step"].get<int>() : 0;
    // Steps 0 to 4 start at 0, 0, 15, 15 and 30. Step 3, for example, gives 4 / 2 * 15 - 15 = 15.
    // Integer division matters here: step 2 gives 3 / 2 = 1 and so 15.
    const int first = (step + 1) / 2 * 15 - (step % 2 ? 15 : 0);
    Json rows = Json::array();
    for (int i = first; i < std::min(first + 15, 45); ++i) rows.push_back(Json{{"eid", "e" + std::to_string(i)}});
    Json page{{"data", rows}};
    // Step 4 starts at 30, so 30 + 15 is not below 45 and the step is even: the fifth page offers
    // no continuation and ends the podcast.
    if (first + 15 < 45 || step % 2 == 1) page["loadMoreKey"] = Json{{"step", step + 1}};
    return StandInAnswer::json(dump_json(page));
  });
  {
    auto p = provider();
    const auto all = p->all_tracks("p", 100);
    QStringList ids;
    for (const auto& t : all) ids << t.id;
    EXPECT_EQ(ids.size(), 45);
    // removeDuplicates returns how many entries it removed, so 0 means that the repeated pages
    // added no episode twice.
    EXPECT_EQ(ids.removeDuplicates(), 0);
    EXPECT_EQ(ids.back(), "e44");
  }
  // A last page without a continuation, or with null for one, ends the podcast whole.
  for (const char* last : {R"({"data":[{"eid":"a"}]})", R"({"data":[{"eid":"a"}],"loadMoreKey":null})"}) {
    server_.handle(EPISODES, {});
    server_.set(EPISODES, StandInAnswer::json(last));
    EXPECT_EQ(provider()->all_tracks("p", 100).size(), 1u) << last;
  }
}

// A page that is no answer of the interface ends the listing with an error that says so, the
// pages before it kept; a page that carries more episodes than asked is used whole.
TEST_F(Xiaoyuzhou, EveryPageIsAnAnswerOrAnError) {
  store_login("tok");
  const struct {
    const char* name;
    StandInAnswer tenth;
    QString message;
  } cases[] = {
      {"an HTML page with status 200", StandInAnswer::html("<html><body>维护中</body></html>"),
       "小宇宙返回的是网页而不是接口数据（网络可能被拦截，或服务正在维护）"},
      {"JSON cut short", StandInAnswer::json(R"({"data":[{"eid":"x")"), "小宇宙返回的不是有效 JSON"},
      {"an empty body", StandInAnswer::json(""), "小宇宙返回的不是有效 JSON"},
      {"no list", StandInAnswer::json(R"({"toast":"请稍后再试"})"), "小宇宙返回的单集列表缺少 data 列表：请稍后再试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> pages{0};
    // Nine good pages come first, which is 135 episodes, e0 to e134. The tenth is the broken one,
    // so e134 is the last episode that must survive the error.
    server_.handle(EPISODES, [&](const RecordedRequest& r) { return ++pages == 10 ? c.tenth : episode_page(r, 2000); });
    auto p = provider();
    const auto failure = test::platform_error_of([&] { p->all_tracks("p", 100); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->second.message(), c.message);
    EXPECT_EQ(p->list_tracks("p", 134, 1).at(0).id, QStringLiteral("e134"));  // the nine pages before it
  }

  // The handler of the loop refers to locals that no longer exist, so it has to be removed before
  // the next request.
  server_.handle(EPISODES, {});
  server_.set(EPISODES, StandInAnswer::json(test::xiaoyuzhou_episodes_answer(0, 2000, true)));
  auto p = provider();
  const std::size_t before = server_.count(EPISODES);
  const auto all = p->all_tracks("p", 100);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.back().title, QStringLiteral("第 1999 期：节目的标题"));
  // All 2000 episodes came in a single answer, and one request was enough.
  EXPECT_EQ(server_.count(EPISODES), before + 1);
}

// Covers how single episode fields are read when they are blank, missing or of another type.
TEST_F(Xiaoyuzhou, EpisodeFields) {
  store_login("tok");
  // Durations are in seconds, as a number or as text: 2.5 gives 2500 ms, "61" gives 61000 and a
  // missing one gives 0. The entry without an eid is dropped from the tracks but still counted in
  // the raw page size of 5.
  server_.push(EPISODES, StandInAnswer::json(R"({"data":[
      {"eid":"a","title":" A ","duration":2.5,"podcast":{"title":"P"}},
      {"eid":"b","title":"","duration":"61"},
      {"eid":"c","duration":1.005,"isPrivateMedia":true,"enclosure":{"url":"https://media.example/c.mp3"}},
      {"title":"no id"},
      {"eid":"d"}]})"));
  auto p = provider();
  const auto tracks = p->list_tracks("p", 0, 10);
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(tracks[0].title, QStringLiteral("A"));
  EXPECT_EQ(tracks[0].album, QStringLiteral("P"));
  EXPECT_EQ(tracks[0].duration_ms, 2500);
  EXPECT_EQ(tracks[1].title, QStringLiteral("未命名单集"));
  EXPECT_EQ(tracks[1].duration_ms, 61000);
  EXPECT_EQ(tracks[1].artist, QString());
  EXPECT_EQ(tracks[2].duration_ms, 1004);  // 1.005 * 1000 is just below 1005
  EXPECT_EQ(tracks[3].duration_ms, 0);
  EXPECT_EQ(p->last_page_raw_count, 5);
  EXPECT_EQ(p->known_episode_url("c"), std::nullopt);  // a paid episode's address is not kept
}

// Covers how an episode id becomes an address or a failure code. The episode is asked for first,
// and only one marked isPrivateMedia leads to a second request for its private address.
TEST_F(Xiaoyuzhou, PlaybackSources) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, StandInAnswer>> answers;
    QString id;
    QString code;  // "" for an address
    QString detail_or_url;
    std::size_t requests;
    bool logged_in = true;
  };
  StandInAnswer silent;
  silent.silent = true;
  // The two 403 cases differ only in their message: one that speaks of paid content means a
  // purchase is needed, any other means no source. The last two cases fail before any request, for
  // want of a login or an id.
  const Case cases[] = {
      {"free episode, no suffix",
       {{EPISODE, StandInAnswer::json(R"({"data":{"enclosure":{"url":"https://media.example/a/b"}}})")}},
       "e1",
       "",
       "https://media.example/a/b",
       1},
      {"bought episode",
       {{EPISODE, StandInAnswer::json(R"({"data":{"isPrivateMedia":true}})")},
        {PRIVATE, StandInAnswer::json(R"({"data":{"url":"https://media.example/p.m4a"}})")}},
       "e1",
       "",
       "https://media.example/p.m4a",
       2},
      {"not bought",
       {{EPISODE, StandInAnswer::json(R"({"data":{"isPrivateMedia":true}})")}, {PRIVATE, StandInAnswer::json("{}")}},
       "e1",
       "PURCHASE_REQUIRED",
       "付费单集需先在小宇宙 App 购买",
       2},
      {"refused as paid",
       {{EPISODE, StandInAnswer::json(R"({"data":{"isPrivateMedia":true}})")},
        {PRIVATE, StandInAnswer::json(R"({"message":"付费内容不可用"})", 403)}},
       "e1",
       "PURCHASE_REQUIRED",
       "付费内容不可用",
       2},
      {"refused otherwise",
       {{EPISODE, StandInAnswer::json(R"({"data":{"isPrivateMedia":true}})")},
        {PRIVATE, StandInAnswer::json(R"({"message":"地区不可用"})", 403)}},
       "e1",
       "NO_SOURCE",
       "地区不可用",
       2},
      {"no enclosure",
       {{EPISODE, StandInAnswer::json(R"({"data":{"enclosure":{}}})")}},
       "e1",
       "NO_SOURCE",
       "该单集没有可下载的音频",
       1},
      {"rate limited",
       {{EPISODE, StandInAnswer::json("{}", 429)}},
       "e1",
       "RATE_LIMITED",
       PlatformRateLimitError::DEFAULT_MESSAGE,
       1},
      {"server failure", {{EPISODE, StandInAnswer::text("", 503)}}, "e1", "HTTP_ERROR", "小宇宙服务返回 HTTP 503", 1},
      {"time-out", {{EPISODE, silent}}, "e1", "TIMEOUT", PlatformTimeoutError::DEFAULT_MESSAGE, 1},
      {"not logged in", {}, "e1", "NOT_LOGGED_IN", "尚未登录平台账号", 0, false},
      {"empty id", {}, "", "NO_SOURCE", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    // Clearing first makes the case without a login really start without one, since the cases
    // before it stored a token.
    scene_.store.clear(PLATFORM_ID);
    if (c.logged_in) store_login("tok");
    for (const auto& [path, answer] : c.answers) server_.set(path, answer);
    // The short timeout keeps the case with the silent server quick.
    auto p = provider(0.5);
    // Failures come back as a source with a code and a detail, not as exceptions, so every case
    // has a value to inspect.
    const std::optional<PlaybackSource> source = p->playback(c.id);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->code, c.code);
    EXPECT_EQ(c.code.isEmpty() ? source->url : source->detail, c.detail_or_url);
    EXPECT_EQ(server_.requests().size() - before, c.requests);
    if (c.code.isEmpty()) {
      // An address without a known suffix is taken as mp3.
      EXPECT_EQ(source->ext, c.detail_or_url.endsWith(".m4a") ? "m4a" : "mp3");
      // A free episode's address is kept; a bought one's is asked for again.
      p->playback(c.id);
      // After the second call a free episode still stands at one request, while a bought one goes
      // from 2 to 4.
      EXPECT_EQ(server_.requests().size() - before, c.requests == 1 ? 1u : 2 * c.requests);
    }
  }
}

// Covers playback of episodes already seen in a listing, and of an unlisted one when the server
// cannot be reached.
TEST_F(Xiaoyuzhou, ListedAddressesNeedNoLoginAndNoRequest) {
  store_login("tok");
  server_.handle(EPISODES, [](const RecordedRequest& r) { return episode_page(r, 3); });
  auto p = provider();
  p->list_tracks("p", 0, 10);
  // The login is removed only after the listing, so the playback below can rely on nothing but the
  // address kept from it.
  scene_.store.clear(PLATFORM_ID);
  const std::size_t asked = server_.requests().size();
  const auto source = p->playback("e2");
  EXPECT_EQ(source->url, QStringLiteral("https://media.example/e2.m4a"));
  EXPECT_EQ(source->ext, QStringLiteral("m4a"));
  EXPECT_EQ(server_.requests().size(), asked);

  test::RefusedPort refused;
  // A login is needed again here, otherwise the unlisted e9 would fail as not logged in before the
  // refused connection is tried.
  store_login("tok");
  p->set_base_url(QString::fromStdString(refused.base_url()));
  EXPECT_EQ(p->playback("e9")->code, QStringLiteral("NETWORK"));
}

}  // namespace
