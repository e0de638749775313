/*
 * Pins the behaviour of a music platform provider and its free helper functions: cookie and QR
 * image decoding, transport errors, session state, QR login, paging, and the search for a playable
 * address. Most tests queue answers on a scripted fetch, call the provider, then compare the
 * result with the requests sent, the lines logged and the credential file; a few run against a
 * local HTTP server, where real headers or threads count. The fixture's store, log, fetch queue
 * and clock are shared by all the steps of one test. So a cookie has to be stored before the call
 * that reads it, and answers have to be queued in the order in which requests will consume them.
 */
#include "providers/platform/netease.h"

#include "support/http_stand_in.h"
#include "support/log_capture.h"
#include "support/platform_api_scripts.h"
#include "support/qt_print.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QUrlQuery>
#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using namespace corvalen;
using namespace corvalen::providers::platform;
using namespace corvalen::providers::platform::netease;
using test::query_of;
using test::ScriptedFetch;
using test::StandInAnswer;
namespace stdfs = std::filesystem;

namespace {

// The user id is a JSON number here and becomes the text "123" in the credential. Id and nickname
// equal the defaults of store_cookie, so a login check against a default credential sees an
// unchanged profile; change one without the other and the tests on profile writes lose their
// meaning.
const std::string PROFILE_OK = R"({"code":200,"data":{"code":200,"profile":{"userId":123,"nickname":"测试"}}})";

// The store, credentials path, scripted fetch, clock and log used in the tests come from
// ProviderScene. GoogleTest builds a new fixture for each test, so nothing leaks between tests,
// but the blocks inside one test do share the stored file and the log.
class Netease : public ::testing::Test, public test::ProviderScene {
 protected:
  Netease() : ProviderScene(QStringLiteral("corvalen.providers.platform.netease")) {}

  // A provider on the scripted fetch, or on a real server when `base` is given.
  std::unique_ptr<NeteaseProvider> make(const std::string& base = {}) {
    // This address is written out in expected URLs and log lines all through the tests, and it is
    // also what an empty base address resolves to, so it can't be changed alone.
    return make_provider<NeteaseProvider, NeteaseOptions>(QStringLiteral("http://127.0.0.1:39100"), base);
  }

  // An empty user_id gives a credential that has a cookie but no account, the state in which
  // playlists can't be asked for.
  void store_cookie(const QString& cookie, const QString& user_id = QStringLiteral("123"),
                    const QString& nickname = QStringLiteral("测试")) {
    // The qualifier is required: the three-parameter function here hides the base one, so an
    // unqualified call with four arguments would not compile.
    ProviderScene::store_cookie(QStringLiteral("netease"), cookie, user_id, nickname);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module functions

TEST(NeteaseCookie, NormalizesPastedSetCookieText) {
  // Attributes such as Path or Max-Age are dropped in any letter case, while cookie names keep
  // theirs, so "Sid" and "sid" are two cookies. A line break separates pairs as a semicolon does.
  // Only the first "=" splits a pair, so "c=d=e==" has the value "d=e==". A repeated name keeps
  // its first place but takes the last value: "a=1; b=2; a=3" gives "a=3; b=2". A pair without a
  // name or without "=" goes, an empty value stays.
  struct Case {
    std::optional<QString> raw;
    QString expected;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"Path=/; Expires=Wed, 01 Jan 2031 00:00:00 GMT; Max-Age=100; Secure; HttpOnly", ""},
      {"MUSIC_U=abc; Expires=Thu, 01 Jan 2031 00:00:00 GMT; Max-Age=1296000; Domain=.music.example; Path=/\r\n"
       "NMTID=xyz; Expires=Thu, 01 Jan 2031 00:00:00 GMT; Max-Age=315360000; Domain=.music.example; Path=/",
       "MUSIC_U=abc; NMTID=xyz"},
      {"a=1; PATH=/; max-AGE=3; SameSite=Lax; Priority=High", "a=1"},
      {"Sid=1; sid=2", "Sid=1; sid=2"},
      {" a = b ; c=d=e==", "a=b; c=d=e=="},
      {"a=1; b=2; a=3", "a=3; b=2"},
      {"=orphan; novalue; x=", "x="},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_cookie(c.raw), c.expected) << c.raw.value_or("<none>").toStdString();
}

// Strict means that the payload has to be complete standard base64 with its padding; white space
// around it or inside it is still accepted.
TEST(NeteaseQrImage, DecodesDataAddressesStrictly) {
  const std::string png = test::tiny_png();
  std::string b64 = test::base64(png);
  std::string wrapped = b64;
  // Puts a line break after every 16 characters. The step is 17 because the break just inserted
  // takes a place too: 16, 33, 50 and so on.
  for (std::size_t i = 16; i < wrapped.size(); i += 17) wrapped.insert(i, "\n");
  EXPECT_EQ(decode_qr_image(QString::fromStdString(" data:image/png;base64," + wrapped + " \n")).toStdString(), png);
  // Without a data prefix the whole text is taken as base64.
  EXPECT_EQ(decode_qr_image(QString::fromStdString(b64)).toStdString(), png);

  // "data:,QUJD" decodes although its header doesn't say base64, since what follows the comma is
  // what counts. With a data prefix, a missing comma and an empty payload share one message. The
  // URL-safe characters in "ab-_" and padding in the middle, as in "QUJD=A==", are refused.
  struct Case {
    std::optional<QString> input;
    // A null message marks input that must decode. Otherwise this is the start of the expected
    // error text.
    const char* message;
  } cases[] = {
      {std::nullopt, "二维码图片为空"},
      {"  \t ", "二维码图片为空"},
      {"data:image/png;base64", "二维码 dataURL 缺少 base64 内容"},
      {"data:image/png;base64,", "二维码 dataURL 缺少 base64 内容"},
      {"data:image/png;base64,ab-_", "二维码 base64 解码失败: "},
      {"data:,QUJD", nullptr},
      {"QUJDRA", "二维码 base64 解码失败: "},  // padding left out
      {"QUJD=A==", "二维码 base64 解码失败: "},
      {"QUJDRA==", nullptr},
  };
  for (const auto& c : cases) {
    const std::string label = c.input.value_or("<none>").toStdString();
    if (!c.message) {
      EXPECT_NO_THROW(decode_qr_image(c.input)) << label;
      continue;
    }
    // An exception of another type is not caught here and fails the test, so the type is part of
    // what is checked.
    try {
      decode_qr_image(c.input);
      ADD_FAILURE() << label << " decoded";
    } catch (const std::invalid_argument& e) {
      // Compared as a prefix because a decoding failure appends its own reason after the colon.
      EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QString::fromUtf8(c.message))) << label << ": " << e.what();
      // The two fragments are pieces of the refused payloads in the table, so finding one would
      // show that the error repeats image data.
      for (const char* payload : {"QUJD", "ab-_"}) {
        EXPECT_FALSE(QString::fromUtf8(e.what()).contains(payload)) << "quotes its input";
      }
    }
  }
}

TEST(NeteaseAnswers, LenientIntegersListsAndLostLogins) {
  // Numbers are cut toward zero, so 12.9 gives 12 and -3.7 gives -3. Text is trimmed and may carry
  // a sign, but has to be a whole number: "4.2" as text gives nothing, though 4.2 as a number
  // would be cut. A boolean is not read as 1 or 0, which the QR poll relies on when it reports an
  // unknown state.
  struct IntCase {
    const char* json;
    std::optional<long long> expected;
  } ints[] = {{"true", std::nullopt},
              {"12.9", 12},
              {"-3.7", -3},
              {"\" 42 \"", 42},
              {"\"+7\"", 7},
              {"\"4.2\"", std::nullopt},
              {"null", std::nullopt},
              {"[1]", std::nullopt},
              {"\"abc\"", std::nullopt},
              {"801", 801}};
  for (const auto& c : ints) EXPECT_EQ(api::whole_number(Json::parse(c.json)), c.expected) << c.json;

  // The list is looked for at the top first, then inside "data". A null at the top doesn't end the
  // search, so inner yields [3].
  const Json top = Json::parse(R"({"playlist":[1,2]})"),
             inner = Json::parse(R"({"playlist":null,"data":{"playlist":[3]}})");
  // Has to be a fatal check, since the next two lines dereference the results.
  ASSERT_TRUE(_extract_list(top, "playlist") && _extract_list(inner, "playlist"));
  EXPECT_EQ(*_extract_list(top, "playlist"), Json::parse("[1,2]"));
  EXPECT_EQ(*_extract_list(inner, "playlist"), Json::parse("[3]"));
  // "data" is searched only when it is an object; an array that holds a matching object is not
  // entered.
  EXPECT_EQ(_extract_list(Json::parse(R"({"data":[{"playlist":[3]}]})"), "playlist"), nullptr);
  EXPECT_EQ(_extract_list(Json::parse(R"("text")"), "playlist"), nullptr);

  // A code of 301 or 401, as number or text, at the top or inside "data", means a lost login. A
  // profile that is present outweighs the code, even an empty one: 301 beside "profile":{} passes,
  // while 401 beside "profile":null raises.
  struct AuthCase {
    const char* json;
    bool raises;
  } auth[] = {
      {R"({"code":301})", true},
      {R"({"code":200,"data":{"code":401}})", true},
      {R"({"code":301,"data":{"profile":{}}})", false},
      {R"({"code":"401","data":{"profile":null}})", true},
      {R"({"code":200})", false},
      {R"({"code":301,"data":[1]})", true},
  };
  for (const auto& c : auth) {
    const auto err =
        test::platform_error_of([&] { _raise_if_unauthorized(Json::parse(c.json), "http://127.0.0.1:39100/x"); });
    EXPECT_EQ(err.has_value(), c.raises) << c.json;
    if (err) {
      EXPECT_EQ(err->first, "PlatformAuthExpiredError");
      // The status is 401 for a body code of 301 as well, so callers see one value for a lost
      // login.
      EXPECT_EQ(err->second.status_code(), 401);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Transport

TEST_F(Netease, BuildsAddressesWithTheCurrentTimestamp) {
  // The timestamp is read from the real clock, so the test brackets it between two readings
  // instead of expecting one value.
  auto p = make();
  const long long before = api::now_ms();
  const QString url = p->_build_url("/login/qr/key");
  const long long after = api::now_ms();
  ASSERT_TRUE(url.startsWith("http://127.0.0.1:39100/login/qr/key?timestamp="));
  // Works because the address has a single "=" here; with a further parameter, section 1 would
  // hold the wrong text.
  const long long ts = url.section('=', 1).toLongLong();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);

  // A path that already has a query is continued with "&", and the timestamp is put last.
  EXPECT_TRUE(p->_build_url("/a?x=1", {{"y", "2"}}).startsWith("http://127.0.0.1:39100/a?x=1&y=2&timestamp="));
  // A list repeats its key once per element. A space becomes "+", and "ü" is escaped as its two
  // UTF-8 bytes.
  EXPECT_TRUE(p->_build_url("/a", {{"ids", QStringList{"1", "2"}}, {"q", "a b/ü"}})
                  .startsWith("http://127.0.0.1:39100/a?ids=1&ids=2&q=a+b%2F%C3%BC&timestamp="));
  // A timestamp given by the caller is overwritten in its own place, so it stays ahead of z. The
  // expected "timestamp=1" is the first digit of the present time in milliseconds, which holds
  // until 2033; the value 5 must be gone.
  const QString replaced = p->_build_url("/a", {{"timestamp", 5}, {"z", 1}});
  EXPECT_TRUE(replaced.startsWith("http://127.0.0.1:39100/a?timestamp=1")) << replaced.toStdString();
  EXPECT_TRUE(replaced.endsWith("&z=1"));
  EXPECT_FALSE(replaced.contains("timestamp=5&"));
}

// An empty body or a web page is asked for again up to twice; the other failures here are raised
// at once. A page is known by its first character after white space being "<", and that is decided
// before the bytes are checked as UTF-8, so "<\xff" is retried while a broken string inside an
// object is not.
TEST_F(Netease, TransportOutcomes) {
  using K = http::ErrorKind;
  const QString empty_msg = "api-enhanced 返回了空响应（已重试 2 次）。稍后再试；若持续出现，检查内置服务是否异常退出";
  const QString html_msg =
      "该地址返回的是网页而不是平台接口：端口可能被其它程序占用，或「平台 API 地址」填错了（已重试 2 次）";
  // A body code of 429 is turned into an error by the transport, but 301 is handed back as an
  // ordinary object, because whether it means a lost login is settled by _raise_if_unauthorized.
  struct Case {
    const char* name;
    std::vector<http::Response> answers;
    const char* type;  // nullptr: the object comes back
    QString message;
    std::optional<int> status;
    // Attempts made, the first one included; there is one pause fewer than there are fetches.
    std::size_t fetches;
    // Seconds asked of the sleep function. The log shows one decimal, so the pause of 0.25 reads
    // "0.2s" in the expected warnings.
    std::vector<double> pauses;
    // The request counter moves only for a successful HTTP answer whose body is an object. It goes
    // up for {"code":429} although an error follows, and stays at 0 for HTTP 401 or an array.
    long long counted;
    // One prefix per warning, in order; an empty list means that no warning may be logged, as for
    // an array or HTTP 204. The byte count in the text is that of the raw body, so three
    // characters of white space read "bytes=3".
    QStringList warning_prefixes;
  } cases[] = {
      {"empty three times",
       {ScriptedFetch::body(""), ScriptedFetch::body(" \n\t"), ScriptedFetch::body("")},
       "PlatformError",
       empty_msg,
       std::nullopt,
       3,
       {0.25, 0.8},
       0,
       {"平台响应为空/非 JSON，0.2s 后重试 1/2: path=/login/status bytes=0 reason=",
        "平台响应为空/非 JSON，0.8s 后重试 2/2: path=/login/status bytes=3 reason=",
        "平台响应不是 JSON: path=/login/status bytes=0 reason="}},
      {"html three times",
       {ScriptedFetch::body("\n <html>busy</html>"), ScriptedFetch::body("<!doctype html>"),
        ScriptedFetch::body("<p>")},
       "PlatformError",
       html_msg,
       std::nullopt,
       3,
       {0.25, 0.8},
       0,
       {"平台响应为空/非 JSON", "平台响应为空/非 JSON", "平台响应不是 JSON: path=/login/status bytes=3"}},
      {"empty then an object",
       {ScriptedFetch::body(""), ScriptedFetch::json(R"({"code":200})")},
       nullptr,
       {},
       std::nullopt,
       2,
       {0.25},
       1,
       {"平台响应为空/非 JSON，0.2s 后重试 1/2"}},
      {"letters",
       {ScriptedFetch::body("abc")},
       "PlatformError",
       "api-enhanced 返回的不是有效 JSON",
       std::nullopt,
       1,
       {},
       0,
       {"平台响应不是 JSON: path=/login/status bytes=3 reason="}},
      {"cut object",
       {ScriptedFetch::body("{")},
       "PlatformError",
       "api-enhanced 返回的不是有效 JSON",
       std::nullopt,
       1,
       {},
       0,
       {"平台响应不是 JSON"}},
      {"invalid UTF-8",
       {ScriptedFetch::body("{\"a\":\"\xff\"}")},
       "PlatformError",
       "api-enhanced 返回的不是有效 JSON",
       std::nullopt,
       1,
       {},
       0,
       {"平台响应不是 JSON"}},
      {"invalid UTF-8 page",
       {ScriptedFetch::body("<\xff"), ScriptedFetch::body("<\xff"), ScriptedFetch::body("<\xff")},
       "PlatformError",
       html_msg,
       std::nullopt,
       3,
       {0.25, 0.8},
       0,
       {"平台响应为空", "平台响应为空", "平台响应不是 JSON"}},
      {"array",
       {ScriptedFetch::json("[1]")},
       "PlatformError",
       "api-enhanced 响应格式异常（顶层不是对象）",
       std::nullopt,
       1,
       {},
       0,
       {}},
      {"number",
       {ScriptedFetch::json("42")},
       "PlatformError",
       "api-enhanced 响应格式异常（顶层不是对象）",
       std::nullopt,
       1,
       {},
       0,
       {}},
      {"code 429",
       {ScriptedFetch::json(R"({"code":429})")},
       "PlatformRateLimitError",
       "请求过于频繁（429 限流），请稍后重试",
       429,
       1,
       {},
       1,
       {}},
      {"code 429 as text",
       {ScriptedFetch::json(R"({"code":" 429"})")},
       "PlatformRateLimitError",
       "请求过于频繁（429 限流），请稍后重试",
       429,
       1,
       {},
       1,
       {}},
      {"code 301 is the caller's", {ScriptedFetch::json(R"({"code":301})")}, nullptr, {}, std::nullopt, 1, {}, 1, {}},
      {"HTTP 401",
       {ScriptedFetch::json("{}", 401)},
       "PlatformAuthExpiredError",
       "登录状态已过期，请重新登录",
       401,
       1,
       {},
       0,
       {"平台请求 HTTP 失败: path=/login/status status=401"}},
      {"HTTP 403",
       {ScriptedFetch::json("{}", 403)},
       "PlatformAuthExpiredError",
       "登录状态已过期，请重新登录",
       403,
       1,
       {},
       0,
       {"平台请求 HTTP 失败: path=/login/status status=403"}},
      {"HTTP 404",
       {ScriptedFetch::body("", 404)},
       "PlatformError",
       "接口不存在（api-enhanced 版本可能过旧）",
       404,
       1,
       {},
       0,
       {"平台请求 HTTP 失败: path=/login/status status=404"}},
      {"HTTP 502",
       {ScriptedFetch::json(R"({"code":502})", 502)},
       "PlatformError",
       "api-enhanced 服务端错误（HTTP 502）",
       502,
       1,
       {},
       0,
       {"平台请求 HTTP 失败: path=/login/status status=502"}},
      {"HTTP 418",
       {ScriptedFetch::body("", 418)},
       "PlatformError",
       "平台请求失败（HTTP 418）",
       418,
       1,
       {},
       0,
       {"平台请求 HTTP 失败: path=/login/status status=418"}},
      {"HTTP 204", {ScriptedFetch::body("", 204)}, "PlatformError", "平台请求失败（HTTP 204）", 204, 1, {}, 0, {}},
      {"HTTP 302",
       {ScriptedFetch::body("", 302)},
       "PlatformError",
       "平台请求失败（HTTP 302）",
       302,
       1,
       {},
       0,
       {"平台请求 HTTP 失败: path=/login/status status=302"}},
      {"time-out",
       {ScriptedFetch::failure(K::Timeout, "Operation timed out")},
       "PlatformTimeoutError",
       "平台请求超时（>5s）",
       std::nullopt,
       1,
       {},
       0,
       {"平台请求超时: path=/login/status timeout=5.0s"}},
      {"connect time-out",
       {ScriptedFetch::failure(K::ConnectTimeout, "Connection timed out")},
       "PlatformTimeoutError",
       "平台请求超时（>5s）",
       std::nullopt,
       1,
       {},
       0,
       {"平台请求超时: path=/login/status timeout=5.0s"}},
      {"refused",
       {ScriptedFetch::failure(K::Network, "Connection refused", ECONNREFUSED)},
       "PlatformNetworkError",
       "平台网络错误: Connection refused",
       std::nullopt,
       1,
       {},
       0,
       {"平台网络失败: path=/login/status reason=Connection refused"}},
      {"cut body",
       {ScriptedFetch::failure(K::Partial, "transfer closed with 10 bytes remaining")},
       "PlatformNetworkError",
       "平台网络错误: transfer closed with 10 bytes remaining",
       std::nullopt,
       1,
       {},
       0,
       {"平台网络失败: path=/login/status"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fetch and a new provider for each case let the attempt and request counts start at
    // zero, and an answer left unused can't reach the next case.
    test::ScriptedFetch local;
    test::RecordedSleeps pauses;
    NeteaseOptions o;
    o.seams.fetch = local.fn();
    // The provider's pauses go to the recorder, so they can be compared below.
    o.seams.sleep = pauses.fn();
    NeteaseProvider p("http://127.0.0.1:39100", store, o);
    local.push(c.answers);
    // The fixture's log is shared by all the cases; without this, warnings of earlier cases would
    // be counted in this one.
    log.clear();
    const auto err = test::platform_error_of([&] { p._get_json("/login/status"); });
    if (c.type) {
      // A fatal check, because err is dereferenced next. It ends the whole test, so later cases
      // don't run after it.
      ASSERT_TRUE(err);
      EXPECT_EQ(err->first, c.type);
      EXPECT_EQ(err->second.message(), c.message);
      EXPECT_EQ(err->second.status_code(), c.status);
      EXPECT_TRUE(err->second.url().startsWith("http://127.0.0.1:39100/login/status?timestamp="));
    } else {
      EXPECT_FALSE(err) << err->second.describe().toStdString();
    }
    EXPECT_EQ(local.count(), c.fetches);
    // Exact comparison of doubles is fine here: the recorded values are the constants that were
    // passed, with no arithmetic in between.
    EXPECT_EQ(pauses.values(), c.pauses);
    EXPECT_EQ(p.request_count(), c.counted);
    const QStringList w = warnings();
    // The sizes have to match before the loop, which indexes the prefixes by the number of
    // warnings.
    ASSERT_EQ(w.size(), c.warning_prefixes.size()) << w.join("\n").toStdString();
    for (int i = 0; i < w.size(); ++i) EXPECT_TRUE(w[i].startsWith(c.warning_prefixes[i])) << w[i].toStdString();
    // Every attempt of one call sends the same address.
    const auto requests = local.requests();
    // The timestamp is therefore taken once per call, not once per attempt.
    for (const auto& r : requests) EXPECT_EQ(r.url, requests.front().url);
  }
}

// Uses a local server so that the headers are read as they arrive after passing through the real
// HTTP client.
TEST_F(Netease, RequestsCarryFixedHeadersAndTheCookieOnlyWhenGiven) {
  test::HttpStandIn server;
  server.set("/login/status", StandInAnswer::json(R"({"code":200})"));
  auto p = make(server.base_url());
  p->_get_json("/login/status");
  // The cookie is an argument of the call. _get_json doesn't add a stored one by itself, which is
  // what lets QR requests go out without it.
  p->_get_json("/login/status", {{"a", 1}}, "MUSIC_U=x");
  const auto requests = server.requests("/login/status");
  ASSERT_EQ(requests.size(), 2u);
  const auto& plain = requests[0].headers;
  EXPECT_EQ(plain.get("Accept"), "application/json");
  EXPECT_EQ(plain.get("User-Agent"), std::string(USER_AGENT));
  EXPECT_EQ(plain.get("Referer"), std::string(REFERER));
  EXPECT_FALSE(plain.contains("Cookie"));
  EXPECT_EQ(requests[1].headers.get("Cookie"), "MUSIC_U=x");
  EXPECT_EQ(requests[1].query.front().first, "a");
  // The timestamp follows the caller's parameters.
  EXPECT_EQ(requests[1].query.back().first, "timestamp");
}

TEST_F(Netease, SetBaseUrlLogsRealChangesOnly) {
  auto p = make();
  // Surrounding spaces and the closing slash are removed before the comparison, so this is the
  // address already in use and nothing is logged.
  p->set_base_url(" http://127.0.0.1:39100/ ");
  EXPECT_TRUE(infos().isEmpty());
  p->set_base_url("http://127.0.0.1:41000");
  // An empty address selects the default, which is the one make() started with; hence the second
  // log line leads back to it.
  p->set_base_url("");
  EXPECT_EQ(p->base_url(), DEFAULT_BASE_URL);
  EXPECT_EQ(infos(), QStringList({"平台地址切换: http://127.0.0.1:39100 -> http://127.0.0.1:41000",
                                  "平台地址切换: http://127.0.0.1:41000 -> http://127.0.0.1:39100"}));
  // An address without a scheme is refused before anything is changed, and the next line confirms
  // that the old one is still in force.
  EXPECT_THROW(p->set_base_url("127.0.0.1:5000"), std::invalid_argument);
  EXPECT_EQ(p->base_url(), DEFAULT_BASE_URL);
  // The constructor applies the same check, so a provider with an unusable address can't come into
  // being.
  EXPECT_THROW(NeteaseProvider("ftp://host"), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Session and login state

TEST_F(Netease, StoredCookieIsNormalizedOnceAndWrittenBack) {
  // A credential whose cookie still has its attributes is cleaned on the first read, and the clean
  // form replaces the text in the file.
  store_cookie("MUSIC_U=abc; Path=/; HttpOnly\nNMTID=n1; Max-Age=10");
  auto p = make();
  EXPECT_EQ(p->session_cookie(), "MUSIC_U=abc; NMTID=n1");
  EXPECT_EQ(store.load()->cookie, "MUSIC_U=abc; NMTID=n1");
  EXPECT_EQ(infos().count("平台凭据已规范化（剔除历史 Cookie 属性）"), 1);
  // With the file gone, the next read can succeed only from the provider's memory, and a second
  // write would show up as a new file.
  stdfs::remove(credentials);
  EXPECT_EQ(p->session_cookie(), "MUSIC_U=abc; NMTID=n1");  // from memory
  EXPECT_FALSE(stdfs::exists(credentials));
  // Reading and cleaning the cookie needs no contact with the platform.
  EXPECT_EQ(fetch.count(), 0u);
}

TEST_F(Netease, UnreadableStoreIsAPlatformErrorAndIsTriedAgain) {
  stdfs::create_directories(credentials);  // a folder where the file belongs: reading fails
  auto p = make();
  // A store that can't be read is an error and not "logged out", which would wrongly tell the user
  // that no credential exists.
  const auto err = test::platform_error_of([&] { p->login_status(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->first, "PlatformError");
  EXPECT_TRUE(err->second.message().startsWith("凭据文件读取失败: ")) << err->second.message().toStdString();
  // Removes the folder, which is empty, so that a real file can take its place.
  stdfs::remove(credentials);
  store_cookie("MUSIC_U=abc");
  fetch.push(ScriptedFetch::json(PROFILE_OK));
  // The same provider is asked again, so this passes only if the earlier read failure was not
  // remembered.
  EXPECT_EQ(p->login_status(), LoginState::LOGGED_IN);
}

// Each block makes its own provider, so no login state carries over, while the stored credential
// and the log do.
TEST_F(Netease, LoginStatusDecisions) {
  {  // nothing stored, or a credential without a secret: no request
    auto p = make();
    EXPECT_EQ(p->login_status(), LoginState::LOGGED_OUT);
    // A user id with an empty cookie counts as no credential at all.
    store_cookie("", "9");
    // A second provider is made so that the answer can't come from what the first one remembers.
    auto q = make();
    EXPECT_EQ(q->login_status(), LoginState::LOGGED_OUT);
    EXPECT_EQ(fetch.count(), 0u);
  }
  // No user id is stored, which the log below shows as "-".
  store_cookie("MUSIC_U=abc", "");
  {  // 401 means expired
    auto p = make();
    fetch.push(ScriptedFetch::json("{}", 401));
    EXPECT_EQ(p->login_status(), LoginState::EXPIRED);
    EXPECT_TRUE(infos().contains("平台登录态已过期: platform=netease user_id=-"));
    EXPECT_TRUE(infos().filter("平台登录态校验失败: 登录状态已过期，请重新登录 / HTTP 401").size() == 1);
    // An expired state blocks the playlist guard
    EXPECT_THROW(p->_require_session("http://127.0.0.1:39100/user/playlist"), PlatformAuthExpiredError);
  }
  {  // a time-out propagates and keeps the state
    auto p = make();
    fetch.push(ScriptedFetch::json(PROFILE_OK));
    ASSERT_EQ(p->login_status(), LoginState::LOGGED_IN);
    // A time-out says nothing about the login, so the state must stay as it was; if it changed to
    // expired, a slow network would force a new login.
    fetch.push(ScriptedFetch::failure(http::ErrorKind::Timeout));
    EXPECT_THROW(p->login_status(), PlatformTimeoutError);
    EXPECT_NO_THROW(p->_require_session("u"));
  }
  {  // an answer without a profile is an expired login
    auto p = make();
    // Success by its code, yet without a profile: the profile decides, not the code.
    fetch.push(ScriptedFetch::json(R"({"code":200,"data":{"profile":null}})"));
    EXPECT_EQ(p->login_status(), LoginState::EXPIRED);
  }
}

TEST_F(Netease, ProfileChangesAreWrittenOnceAndOnlyWhenChanged) {
  store_cookie("MUSIC_U=abc", "123", "测试");
  auto p = make();
  fetch.push(ScriptedFetch::json(PROFILE_OK));
  ASSERT_EQ(p->login_status(), LoginState::LOGGED_IN);
  // Deleting the file turns a needless write into something visible, because any write would
  // create it again.
  stdfs::remove(credentials);
  fetch.push(ScriptedFetch::json(PROFILE_OK));
  p->login_status();
  EXPECT_FALSE(stdfs::exists(credentials)) << "an unchanged profile was written";
  // This answer has no "code" at all and is still accepted, since a profile is present.
  fetch.push(ScriptedFetch::json(R"({"data":{"profile":{"userId":123,"nickname":"新名字"}}})"));
  p->login_status();
  ASSERT_TRUE(store.load());
  // The file was deleted above, so the whole credential is written from memory, with the user id
  // as well as the new nickname.
  EXPECT_EQ(store.load()->nickname, "新名字");
  EXPECT_EQ(store.load()->user_id, "123");
  EXPECT_EQ(p->profile()["nickname"], "新名字");
}

TEST_F(Netease, RequireSessionAndLogout) {
  auto none = make();
  // No credential raises a different type from an expired one, so callers can tell the two apart.
  EXPECT_THROW(none->_require_session("u"), PlatformNotLoggedInError);
  store_cookie("MUSIC_U=abc");
  auto p = make();
  // The guard loads the credential and returns it without checking it with the platform, as the
  // fetch count below confirms.
  EXPECT_EQ(p->_require_session("u").cookie, "MUSIC_U=abc");
  EXPECT_EQ(fetch.count(), 0u);

  auto fresh = make();
  // This provider hasn't read the store yet, so it reports that it had no credential although the
  // file exists: logout looks at memory only.
  fresh->logout();
  EXPECT_TRUE(infos().contains("平台退出登录: platform=netease had_credential=False"));
  // After a logout the file is not read again; otherwise the provider would log itself back in
  // from the credential that is still there.
  EXPECT_EQ(fresh->session_cookie(), "");
  EXPECT_TRUE(store.load());  // the file is the dialog's business
  // This one loaded its credential in the guard call above, hence "True" in the log.
  p->logout();
  EXPECT_TRUE(infos().contains("平台退出登录: platform=netease had_credential=True"));
  EXPECT_EQ(p->login_status(), LoginState::LOGGED_OUT);
}

TEST_F(Netease, CheckConnection) {
  auto p = make();
  // No profile is needed: an answer that is a JSON object is enough to call the address usable.
  fetch.push(ScriptedFetch::json(R"({"code":200,"data":{}})"));
  EXPECT_EQ(p->check_connection(), std::make_pair(true, QStringLiteral("API 可用（http://127.0.0.1:39100）")));
  // Three pages are queued because a web page uses up the first attempt and both retries.
  fetch.push({ScriptedFetch::body("<html>"), ScriptedFetch::body("<html>"), ScriptedFetch::body("<html>")});
  // A failure is returned as false with its text and not thrown, so the caller can show it
  // directly.
  const auto [ok, text] = p->check_connection();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(text.startsWith("该地址返回的是网页而不是平台接口")) << text.toStdString();
  EXPECT_TRUE(text.contains(" / url=http://127.0.0.1:39100/login/status?timestamp="));
  EXPECT_TRUE(infos().last().startsWith("平台连通性检测失败: base_url=http://127.0.0.1:39100 detail=该地址"));
  // The probe never sends the stored cookie and never makes a QR key.
  for (const auto& r : fetch.requests()) EXPECT_FALSE(r.headers.contains("Cookie"));
}

// ---------------------------------------------------------------------------------------------
// QR login

TEST_F(Netease, QrLoginStoresTheNormalizedCookieAndLogsNoSecret) {
  // Runs the whole login against a local server, then checks the credential, the log file and the
  // requests for the same secrets.
  test::HttpStandIn server;
  const std::string cookie =
      "MUSIC_U=secretvalue0123; Max-Age=1296000; Expires=Sat, 01 Feb 2031 00:00:00 GMT; Path=/; HttpOnly\n"
      "NMTID=nmtid9876; Path=/; Max-Age=315360000";
  // One status per poll, in this order; the repeated 802 shows that a state which doesn't change
  // is logged only once.
  test::netease_routes::qr_login(server, {801, 802, 802, 803}, cookie);
  server.set("/login/status", StandInAnswer::json(PROFILE_OK));
  server.set("/user/playlist", StandInAnswer::json(R"({"code":200,"playlist":[]})"));
  // Ties file logging to a scope, so it is switched off even when a fatal check leaves the test
  // early.
  struct LogFile {
    LogFile() { setup_logging(); }
    ~LogFile() { reset_logging(); }
  };
  // Held in an optional so that logging can be ended in mid-test, before the log file is read.
  std::optional<LogFile> file{std::in_place};
  auto p = make(server.base_url());

  // With force set, the check of a stored session is skipped and a new code is asked for.
  const LoginChallenge challenge = p->login_start(true);
  EXPECT_EQ(challenge.kind, "qr");
  EXPECT_EQ(challenge.expires_in_s, 180);
  EXPECT_EQ(challenge.message, "请使用网易云音乐 App 扫码登录");
  EXPECT_EQ(decode_qr_image(challenge.image_url).toStdString(), test::tiny_png());
  std::vector<LoginState> states;
  for (int i = 0; i < 4; ++i) states.push_back(p->login_poll());
  EXPECT_EQ(states, (std::vector<LoginState>{LoginState::QR_WAITING, LoginState::QR_SCANNED, LoginState::QR_SCANNED,
                                             LoginState::LOGGED_IN}));
  // Sends the cookie and user id of the new login, which shows that the provider takes over the
  // session without being rebuilt.
  p->list_playlists();
  // Ends logging here so that the file read below is finished.
  file.reset();

  const auto saved = store.load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->platform, "netease");
  EXPECT_EQ(saved->cookie, "MUSIC_U=secretvalue0123; NMTID=nmtid9876");
  EXPECT_EQ(saved->user_id, "123");
  EXPECT_EQ(saved->nickname, "测试");
  // The time comes from the real clock, so 30 seconds of tolerance are allowed.
  EXPECT_NEAR(saved->obtained_at, api::wall_time_s(), 30);
  struct stat st {};
  ASSERT_EQ(::stat(credentials.c_str(), &st), 0);
  // The mask leaves only the permission bits. The file holds a login secret, so nobody but its
  // owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(app.data_dir() / "logs" / "corvalen.log");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const QString logged = QString::fromStdString(text);
  EXPECT_TRUE(logged.contains("平台二维码就绪: expires_in_s=180 image=yes"));
  // Two polls answered 802, but only the change from waiting to scanned writes a line.
  EXPECT_EQ(logged.count("平台二维码已扫码，等待手机端确认"), 1);
  EXPECT_TRUE(logged.contains("平台登录成功: platform=netease user_id=123 nickname=测试 cookie=***"));
  // The cookie values and the QR key are searched for in the whole log, since leaving them out of
  // the success line alone would not be enough.
  EXPECT_FALSE(logged.contains("secretvalue0123"));
  EXPECT_FALSE(logged.contains("nmtid9876"));
  EXPECT_FALSE(logged.contains("unikey-0001"));

  // Taken after all the requests, so the 5000 ms below have to cover the run of the whole login.
  const long long now = api::now_ms();
  for (const auto& r : server.requests()) {
    SCOPED_TRACE(r.target);
    ASSERT_FALSE(r.query.empty());
    EXPECT_EQ(r.query.back().first, "timestamp");
    EXPECT_NEAR(std::stoll(r.query.back().second), now, 5000);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    if (r.path.rfind("/login/qr/", 0) == 0) {
      EXPECT_FALSE(r.headers.contains("Cookie"));
    }
  }
  const auto lists = server.requests("/user/playlist");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].headers.get("Cookie"), "MUSIC_U=secretvalue0123; NMTID=nmtid9876");
  EXPECT_EQ(lists[0].query_value("uid"), "123");
  // The key from the first answer has to be passed on to the request that makes the code.
  EXPECT_EQ(server.requests("/login/qr/create")[0].query_value("key"), "unikey-0001");
  EXPECT_EQ(server.requests("/login/qr/create")[0].query_value("qrimg"), "true");
}

// A code lasts 180 seconds by the fixture's clock, which the test moves by hand, so no real time
// has to pass.
TEST_F(Netease, QrDeadlineIsCheckedBeforeEveryRequest) {
  auto p = make();
  fetch.push({ScriptedFetch::json(R"({"data":{"unikey":"k1"}})"),
              ScriptedFetch::json(R"({"data":{"qrurl":"https://q/k1","qrimg":""}})")});
  // Either an address or an image is enough to start; an empty image is passed through and logged
  // as "image=no".
  const LoginChallenge c = p->login_start(true);
  EXPECT_EQ(c.url, "https://q/k1");
  EXPECT_EQ(c.image_url, "");
  EXPECT_TRUE(infos().contains("平台二维码就绪: expires_in_s=180 image=no"));
  fetch.push(ScriptedFetch::json(R"({"code":801})"));
  // At 179.9 s the code is still valid, so the poll goes out and uses the queued 801.
  clock.advance(179.9);
  EXPECT_EQ(p->login_poll(), LoginState::QR_WAITING);
  clock.advance(0.1);  // exactly 180 s after the code was made
  // Counted after the last permitted poll. Both polls that follow must answer from the deadline
  // alone, so the count may not move.
  const std::size_t sent = fetch.count();
  EXPECT_EQ(p->login_poll(), LoginState::EXPIRED);
  EXPECT_EQ(p->login_poll(), LoginState::EXPIRED);
  EXPECT_EQ(fetch.count(), sent);
  EXPECT_TRUE(infos().contains("平台二维码轮询超时，停止轮询: elapsed=180.0s"));
}

TEST_F(Netease, QrStartOutcomes) {
  {  // a valid stored session: only /login/status, no QR
    store_cookie("MUSIC_U=abc");
    auto p = make();
    fetch.push(ScriptedFetch::json(PROFILE_OK));
    // Without force, the stored session is checked first and login ends there if it is still
    // valid.
    const LoginChallenge c = p->login_start();
    EXPECT_EQ(c, (LoginChallenge{.kind = "already_logged_in", .message = "已登录"}));
    EXPECT_EQ(fetch.count(), 1u);
    EXPECT_TRUE(infos().contains("平台登录跳过（已登录）: user_id=123"));
    EXPECT_TRUE(infos().contains("平台登录开始: platform=netease base_url=http://127.0.0.1:39100 force=False"));
  }
  // A key that is absent, blank or beneath a null "data" fails at the first request; a code with
  // neither address nor image fails at the second. The path tells which of the two requests the
  // error has to name.
  struct Case {
    std::vector<http::Response> answers;
    QString message;
    const char* path;
  } failures[] = {
      {{ScriptedFetch::json(R"({"data":{}})")}, "二维码接口未返回 unikey", "/login/qr/key"},
      {{ScriptedFetch::json(R"({"data":{"unikey":"   "}})")}, "二维码接口未返回 unikey", "/login/qr/key"},
      {{ScriptedFetch::json(R"({"data":null})")}, "二维码接口未返回 unikey", "/login/qr/key"},
      {{ScriptedFetch::json(R"({"data":{"unikey":"k"}})"), ScriptedFetch::json(R"({"data":{"qrurl":""}})")},
       "二维码接口未返回 qrurl/qrimg",
       "/login/qr/create"},
  };
  for (auto& c : failures) {
    auto p = make();
    fetch.push(c.answers);
    const auto err = test::platform_error_of([&] { p->login_start(true); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->second.message(), c.message);
    EXPECT_TRUE(err->second.url().startsWith(QStringLiteral("http://127.0.0.1:39100") + c.path + "?timestamp="));
    // In the last case a key had already been received, yet the failed start must not leave it
    // behind for polling.
    EXPECT_EQ(p->login_poll(), LoginState::LOGGED_OUT);  // nothing pending
  }
}

TEST_F(Netease, QrPollOutcomes) {
  // Gives a provider with a pending key. It uses up the two answers it queues, so what a test
  // pushes afterwards goes to the polls.
  const auto started = [&] {
    auto p = make();
    fetch.push({ScriptedFetch::json(R"({"data":{"unikey":"k"}})"),
                ScriptedFetch::json(R"({"data":{"qrimg":"data:image/png;base64,AAAA"}})")});
    p->login_start(true);
    return p;
  };
  // Polling without a start is no error: it reports "logged out" and sends nothing.
  auto fresh = make();
  EXPECT_EQ(fresh->login_poll(), LoginState::LOGGED_OUT);
  EXPECT_EQ(fetch.count(), 0u);

  {  // "801" as text counts, 801 after 802 goes back; 800 ends the key
    auto p = started();
    // The state follows the latest answer, even backwards from scanned to waiting.
    fetch.push({ScriptedFetch::json(R"({"code":802})"), ScriptedFetch::json(R"({"code":"801"})"),
                ScriptedFetch::json(R"({"code":800})")});
    EXPECT_EQ(p->login_poll(), LoginState::QR_SCANNED);
    EXPECT_EQ(p->login_poll(), LoginState::QR_WAITING);
    EXPECT_EQ(p->login_poll(), LoginState::EXPIRED);
    EXPECT_TRUE(infos().contains("平台二维码已过期（800），需刷新"));
    const std::size_t sent = fetch.count();
    // After 800 the provider remembers that the key has ended, so further polls send nothing.
    EXPECT_EQ(p->login_poll(), LoginState::EXPIRED);
    EXPECT_EQ(fetch.count(), sent);
  }
  {  // 803 with the cookie inside data; /login/status timing out still completes the login
    auto p = started();
    // The cookie is saved before the profile is asked for. A profile request that fails then costs
    // only the user id and nickname, and leaves a warning instead of losing a login the user has
    // already confirmed.
    fetch.push({ScriptedFetch::json(R"({"code":803,"data":{"cookie":"MUSIC_U=zz; Path=/"}})"),
                ScriptedFetch::failure(http::ErrorKind::Timeout)});
    EXPECT_EQ(p->login_poll(), LoginState::LOGGED_IN);
    EXPECT_EQ(store.load()->cookie, "MUSIC_U=zz");
    EXPECT_EQ(store.load()->user_id, "");
    EXPECT_TRUE(infos().contains("平台登录 Cookie 已规范化（剔除 Set-Cookie 属性）"));
    EXPECT_TRUE(infos().contains("平台登录成功: platform=netease user_id=- nickname=- cookie=***"));
    EXPECT_EQ(warnings().filter("平台登录成功但用户信息拉取失败: 平台请求超时（>5s）").size(), 1);
  }
  // A cookie made of attributes alone is empty after cleaning, and is reported separately from a
  // missing one. An absent code and the boolean true both appear as "None", since neither is a
  // whole number.
  struct Case {
    const char* answer;
    QString message;
  } failures[] = {
      {R"({"code":803})", "扫码成功但服务端未返回会话 Cookie"},
      {R"({"code":803,"cookie":"Path=/; HttpOnly; Max-Age=3"})", "扫码成功但服务端返回的 Cookie 无法解析"},
      {R"({"code":805})", "二维码状态码未知: 805"},
      {R"({"message":"?"})", "二维码状态码未知: None"},
      {R"({"code":true})", "二维码状态码未知: None"},
  };
  for (const auto& c : failures) {
    // The login above stored a credential; left in place, it would hide whether this failure saved
    // one.
    stdfs::remove(credentials);
    auto p = started();
    fetch.push(ScriptedFetch::json(c.answer));
    const auto err = test::platform_error_of([&] { p->login_poll(); });
    ASSERT_TRUE(err) << c.answer;
    EXPECT_EQ(err->second.message(), c.message);
    EXPECT_TRUE(err->second.url().startsWith("http://127.0.0.1:39100/login/qr/check?timestamp="));
    EXPECT_FALSE(store.load()) << c.answer;
    // The key stays pending: the next poll asks again.
    fetch.push(ScriptedFetch::json(R"({"code":801})"));
    EXPECT_EQ(p->login_poll(), LoginState::QR_WAITING);
  }
}

// The error's address can reach the user or the log, so the pending key must be hidden there while
// the request itself still carries it.
TEST_F(Netease, QrKeyNeverReachesAnErrorText) {
  auto p = make();
  // The first answer supplies the key and the second request times out, so the error is raised for
  // an address that contains the key.
  fetch.push({ScriptedFetch::json(R"({"data":{"unikey":"secret-key-42"}})"),
              ScriptedFetch::failure(http::ErrorKind::Timeout)});
  const auto err = test::platform_error_of([&] { p->login_start(true); });
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->second.describe().contains("secret-key-42")) << err->second.describe().toStdString();
  // The key's value is masked; the other parameters stay.
  EXPECT_TRUE(err->second.url().contains("/login/qr/create?key=%2A%2A%2A&qrimg=true&timestamp="))
      << err->second.url().toStdString();
  EXPECT_EQ(query_of(fetch.requests().back().url).queryItemValue("key"), "secret-key-42");
}

// ---------------------------------------------------------------------------------------------
// Playlists and tracks

TEST_F(Netease, PagingArgumentsAndMissingSessionSendNothing) {
  auto p = make();
  // Nothing is stored yet, so getting invalid_argument and not a login error proves that the
  // arguments are checked first.
  EXPECT_THROW(p->list_playlists(-1, 50), std::invalid_argument);
  EXPECT_THROW(p->list_tracks("1", 0, 0), std::invalid_argument);
  EXPECT_THROW(p->list_playlists(), PlatformNotLoggedInError);
  // Playlists are asked for by user id, so a cookie alone is not enough and the user is told to
  // log in again.
  store_cookie("MUSIC_U=abc", "");
  auto q = make();
  const auto err = test::platform_error_of([&] { q->list_playlists(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->first, "PlatformNotLoggedInError");
  EXPECT_EQ(err->second.message(), "缺少用户 ID，请重新登录");
  // Covers all the calls above: a bad argument or missing session is noticed before any request.
  EXPECT_EQ(fetch.count(), 0u);
  // Tracks need no login: without a credential the request goes out without a cookie.
  stdfs::remove(credentials);
  auto r = make();
  fetch.push(ScriptedFetch::json(R"({"songs":[]})"));
  EXPECT_TRUE(r->list_tracks("77").empty());
  ASSERT_EQ(fetch.count(), 1u);
  EXPECT_FALSE(fetch.requests()[0].headers.contains("Cookie"));
  EXPECT_EQ(query_of(fetch.requests()[0].url).queryItemValue("id"), "77");
}

// Records are read leniently, with one spelling of a field standing in for another, but an entry
// without an id is dropped because nothing could refer to it.
TEST_F(Netease, PlaylistAndTrackRecords) {
  store_cookie("MUSIC_U=abc", "123");
  auto p = make();
  // Ids become text whether they came as number or text. A count may be text too, "12" giving 12;
  // a trackCount of 0 gives way to a track_count of 7, and "many" counts as 0. A missing name or
  // cover is left empty.
  fetch.push(ScriptedFetch::json(R"({"code":200,"playlist":[
      {"id":5,"trackCount":"12"},
      {"id":"6","name":"B","trackCount":0,"track_count":7,"cover_url":"http://c/6.jpg"},
      {"id":null,"name":"dropped"}, "not an object",
      {"id":8,"name":"C","coverImgUrl":"http://c/8.jpg","trackCount":"many"},
      {"id":9,"name":"over the limit"}]})"));
  // The limit applies to the records kept. The third one is "8", the fifth entry, so reading stops
  // before "9".
  const auto lists = p->list_playlists(0, 3);
  EXPECT_EQ(lists, (std::vector<PlaylistMeta>{
                       {"5", "", 12, ""}, {"6", "B", 7, "http://c/6.jpg"}, {"8", "C", 0, "http://c/8.jpg"}}));
  // The entries read, the dropped ones among them: the next page asks from the one after "8".
  EXPECT_EQ(p->last_playlist_page_raw_count, 5);
  const QUrlQuery q = query_of(fetch.requests()[0].url);
  EXPECT_EQ(q.queryItemValue("uid"), "123");
  EXPECT_EQ(q.queryItemValue("limit"), "3");
  EXPECT_EQ(q.queryItemValue("offset"), "0");
  EXPECT_EQ(fetch.requests()[0].headers.get("Cookie"), "MUSIC_U=abc");

  // Artists without a name and entries that aren't objects are skipped, and the rest are joined
  // with " / ". An empty "ar" falls back to "artists", a null "al" to "album", and "dt" to
  // "duration". The list itself is found inside "data".
  fetch.push(ScriptedFetch::json(R"({"data":{"songs":[
      {"id":1,"name":"T","ar":[{"name":"A"},{"name":""},"bare",{"name":"B"}],"al":{"name":"Al"},"dt":1000},
      {"id":2,"ar":[],"artists":[{"name":"X"}],"al":null,"album":{"name":"Al2"},"duration":215000},
      {"id":3,"al":"text"},
      {"name":"no id"}]}})"));
  const auto tracks = p->list_tracks("42", 100, 50);
  EXPECT_EQ(tracks, (std::vector<TrackMeta>{
                        {"1", "T", "A / B", "Al", 1000}, {"2", "", "X", "Al2", 215000}, {"3", "", "", "", 0}}));
  // The song without an id counts here, so paging moves past it.
  EXPECT_EQ(p->last_page_raw_count, 4);

  // A page without its list, or beside a code that is no success in any spelling, is no empty page:
  // no listing could tell where the list ends.
  const struct {
    // A refusing code wins even when a list is present, and text that isn't a number, like "busy",
    // counts as a refusal. The code is shown as a whole number where it is one, so 403.0 reads
    // 403. The platform's own words are taken from "msg" or "message" and left out if there are
    // none.
    const char* answer;
    bool playlists;
    QString message;
  } listless[] = {
      {R"({"code":200})", false, "网易云返回的歌单曲目缺少 songs 列表（offset=100）"},
      {R"({"code":404,"msg":"歌单不存在"})", false,
       "网易云返回的歌单曲目缺少 songs 列表（offset=100，code 404：歌单不存在）"},
      {R"({"code":200,"playlist":{}})", true, "网易云返回的歌单列表缺少 playlist 列表（offset=100）"},
      {R"({"code":-460,"message":"Cheating","songs":[]})", false,
       "网易云拒绝了这一页的歌单曲目（offset=100，code -460：Cheating）"},
      {R"({"code":"403","songs":[{"id":1}]})", false, "网易云拒绝了这一页的歌单曲目（offset=100，code 403）"},
      {R"({"code":403.0,"playlist":[]})", true, "网易云拒绝了这一页的歌单列表（offset=100，code 403）"},
      {R"({"code":"busy","playlist":[]})", true, "网易云拒绝了这一页的歌单列表（offset=100，code busy）"},
  };
  for (const auto& c : listless) {
    fetch.push(ScriptedFetch::json(c.answer));
    // The two calls return different list types, so both are cast to void to give the conditional
    // a single type. Both ask from offset 100, the number found in the messages.
    const auto err = test::platform_error_of(
        [&] { c.playlists ? (void)p->list_playlists(100, 50) : (void)p->list_tracks("42", 100); });
    ASSERT_TRUE(err) << c.answer;
    EXPECT_EQ(err->second.message(), c.message);
  }
  for (const char* path : {"playlists", "tracks"}) {
    // This answer has no list either, but the lost login has to be reported in preference to the
    // missing list.
    fetch.push(ScriptedFetch::json(R"({"code":301})"));
    if (std::string(path) == "playlists")
      EXPECT_THROW(p->list_playlists(), PlatformAuthExpiredError);
    else
      EXPECT_THROW(p->list_tracks("42"), PlatformAuthExpiredError);
  }
}

// A page is read from where the answer starts and keeps all the server sent, whatever the
// playlist's count, up to the list bound; ids are the numbers they are.
TEST_F(Netease, APageKeepsAllTheServerSent) {
  auto p = make();
  std::string songs;
  // The ids are written as 700.0 and so on, and must come out as "700" without the decimals.
  for (int i = 0; i < 300; ++i) songs += (i ? "," : "") + (R"({"id":)" + std::to_string(700 + i) + ".0}");
  // With 250 tracks and an offset of 200, only 50 would be expected, and the limit is 100; all 300
  // records must still be kept. A count of 0 must not empty the page.
  for (const int track_count : {0, 250, 1000}) {
    SCOPED_TRACE(track_count);
    fetch.push(ScriptedFetch::json(R"({"code":200,"songs":[)" + songs + "]}"));
    const auto tracks = p->list_tracks("42", 200, 100, PlaylistMeta{.id = "42", .track_count = track_count});
    ASSERT_EQ(tracks.size(), 300u);
    EXPECT_EQ(tracks.front().id, "700");
    EXPECT_EQ(p->last_page_raw_count, 300);
  }
}

TEST_F(Netease, WholeListsAdvanceByTheRecordsReturned) {
  store_cookie("MUSIC_U=abc", "123");
  auto p = make();
  // Page of 3 raw songs, one without id: the next page starts 3 further on, where the answer ended.
  fetch.push({ScriptedFetch::json(R"({"songs":[{"id":1},{"name":"x"},{"id":2}]})"),
              ScriptedFetch::json(R"({"songs":[{"id":3}]})"), ScriptedFetch::json(R"({"songs":[]})")});
  // The second page has one record for a limit of 3 and doesn't end the listing; only the empty
  // page does.
  const auto tracks = p->all_tracks("42", 3);
  EXPECT_EQ(tracks.size(), 3u);
  const auto requests = fetch.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(query_of(requests[1].url).queryItemValue("offset"), "3");
  EXPECT_EQ(query_of(requests[2].url).queryItemValue("offset"), "4");
}

// ---------------------------------------------------------------------------------------------
// Playback source

namespace {
// Wraps the given fields in one successful entry; the caller leaves out the braces around them.
std::string url_item(const std::string& fields) { return R"({"code":200,"data":[{)" + fields + "}]}"; }
// The outer code is 200 while the entry inside carries the refusal, so this is an answer to move
// on from and not a failed request.
const std::string NO_URL = R"({"code":200,"data":[{"url":null,"code":404,"fee":1}]})";
}  // namespace

TEST_F(Netease, PlaybackWalksTheChainAndClassifiesTheRefusal) {
  store_cookie("MUSIC_U=abc");
  auto p = make();
  // A blank id is answered as a result with a code, not as an exception, and before anything is
  // sent.
  EXPECT_EQ(*p->playback("   "), (PlaybackSource{.code = "NO_SOURCE", .detail = "缺少曲目 id"}));
  EXPECT_EQ(fetch.count(), 0u);

  // Four answers for the quality levels, then one for the query that explains the refusal. An
  // empty list and an entry that isn't an object are passed over like a null address, and appear
  // in the notes as "None".
  fetch.push({ScriptedFetch::json(NO_URL), ScriptedFetch::json(NO_URL), ScriptedFetch::json(R"({"data":[]})"),
              ScriptedFetch::json(R"({"data":["x"]})"),
              ScriptedFetch::json(R"({"privileges":[{"st":-200,"fee":0}],"songs":[{"fee":8}]})")});
  // The id is trimmed before use, as the requests checked below show.
  const PlaybackSource none = *p->playback(" 186016 ", QStringLiteral("auto"));
  EXPECT_EQ(none.code, "NO_SOURCE");
  EXPECT_TRUE(none.chain_exhausted);
  // Notes from all the levels come in the order asked, then the entitlement. The fee of 0 from
  // "privileges" is used although "songs" says 8, because the song's fee only fills in for a
  // missing one.
  EXPECT_EQ(none.detail,
            "level=lossless code=404 fee=1 level=exhigh code=404 fee=1 level=higher code=None fee=None "
            "level=standard code=None fee=None st=-200 fee=0");
  const auto requests = fetch.requests();
  ASSERT_EQ(requests.size(), 5u);
  QStringList levels;
  for (int i = 0; i < 4; ++i) {
    levels << query_of(requests[i].url).queryItemValue("level");
    EXPECT_EQ(query_of(requests[i].url).queryItemValue("id"), "186016");
    EXPECT_EQ(requests[i].headers.get("Cookie"), "MUSIC_U=abc");
  }
  EXPECT_EQ(levels, QStringList({"lossless", "exhigh", "higher", "standard"}));
  EXPECT_TRUE(requests[4].url.find("/song/detail?ids=186016&") != std::string::npos);

  // No wish and an unknown wish both start at "exhigh". The named quality "lossless" passes over
  // "higher", which only "auto" tries.
  struct Chain {
    std::optional<QString> quality;
    QStringList levels;
  } chains[] = {{std::nullopt, {"exhigh", "standard"}},
                {QStringLiteral("lossless"), {"lossless", "exhigh", "standard"}},
                {QStringLiteral("bogus"), {"exhigh", "standard"}}};
  for (const auto& c : chains) {
    test::ScriptedFetch local;
    NeteaseOptions o;
    o.seams.fetch = local.fn();
    NeteaseProvider q("", store, o);
    // One refusal per expected level; the answer pushed after the loop then has to meet the
    // entitlement query, so a chain of another length would misplace it.
    for (int i = 0; i < c.levels.size(); ++i) local.push(ScriptedFetch::json(NO_URL));
    local.push(ScriptedFetch::json(R"({"privileges":[{"st":0,"fee":8}]})"));
    const PlaybackSource r = *q.playback("1", c.quality);
    EXPECT_EQ(r.code, "URL_EMPTY");
    QStringList asked;
    // Leaves out the entitlement query, which asks for no level.
    for (const auto& req : local.requests())
      if (req.url.find("/song/url/v1") != std::string::npos) asked << query_of(req.url).queryItemValue("level");
    EXPECT_EQ(asked, c.levels) << c.quality.value_or("None").toStdString();
  }
}

// The provider stops at the first level that yields an address, then works out the extension and
// the level really delivered from what the answer says.
TEST_F(Netease, PlaybackAddresses) {
  store_cookie("MUSIC_U=abc");
  struct Case {
    const char* name;
    QString quality;
    std::vector<std::string> answers;
    // The extension comes from "type" in lower case, else from the path without its query, so
    // "f.FLAC?name=x.mp3" gives "flac", else it is "mp3". The level is the answer's own, trimmed,
    // if it has one; an mp3 answer to "lossless" is recorded as "exhigh". In the detail, a bit
    // rate that is 0 or absent shows as "-", and resp_level appears only where it differs from the
    // level asked.
    QString ext, level, detail;
    // True when less was delivered than asked for, whether the answer came from a later level or
    // the first one gave a lower quality. "hires" for "lossless" is not a fallback.
    bool fallback;
  } cases[] = {
      {"exhigh mp3",
       "exhigh",
       {url_item(R"("url":"http://m/a.mp3?x=1","type":"MP3","br":320000)")},
       "mp3",
       "exhigh",
       "level=exhigh br=320000",
       false},
      {"second level",
       "exhigh",
       {NO_URL, url_item(R"("url":"http://m/b","type":"mp3","br":128000)")},
       "mp3",
       "standard",
       "level=standard br=128000",
       true},
      {"hires flac",
       "lossless",
       {url_item(R"("url":"http://m/c.flac","type":"flac","level":"hires","br":1900000)")},
       "flac",
       "hires",
       "level=lossless br=1900000 resp_level=hires",
       false},
      {"lossless gives mp3",
       "lossless",
       {url_item(R"("url":"http://m/d.mp3","type":"mp3","br":320000)")},
       "mp3",
       "exhigh",
       "level=lossless br=320000",
       true},
      {"answer level differs",
       "exhigh",
       {url_item(R"("url":"http://m/e","type":"mp3","br":128000,"level":" standard ")")},
       "mp3",
       "standard",
       "level=exhigh br=128000 resp_level=standard",
       true},
      {"equal answer level",
       "exhigh",
       {url_item(R"("url":"http://m/e","type":"mp3","br":320000,"level":"exhigh")")},
       "mp3",
       "exhigh",
       "level=exhigh br=320000",
       false},
      {"extension from the path",
       "exhigh",
       {url_item(R"("url":"http://m/f.FLAC?name=x.mp3","type":"","br":0)")},
       "flac",
       "exhigh",
       "level=exhigh br=-",
       false},
      {"no known extension",
       "exhigh",
       {url_item(R"("url":"http://m/g.bin","type":null)")},
       "mp3",
       "exhigh",
       "level=exhigh br=-",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedFetch local;
    NeteaseOptions o;
    o.seams.fetch = local.fn();
    NeteaseProvider p("", store, o);
    for (const auto& a : c.answers) local.push(ScriptedFetch::json(a));
    const PlaybackSource r = *p.playback("9", c.quality);
    EXPECT_TRUE(r.code.isEmpty()) << r.code.toStdString();
    EXPECT_FALSE(r.url.isEmpty());
    EXPECT_EQ(r.ext, c.ext);
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.fallback, c.fallback);
    EXPECT_FALSE(r.chain_exhausted);
    // Each queued answer has to be used and no further request made; an entitlement query after a
    // success would show here.
    EXPECT_EQ(local.count(), c.answers.size());
  }
}

// When no level gives an address, the entitlement answer decides the code that the caller sees.
TEST_F(Netease, PlaybackEntitlementCodes) {
  store_cookie("MUSIC_U=abc");
  struct Case {
    // A status of -200 gives NO_SOURCE. With status 0 the fee decides: 1 gives VIP_REQUIRED, 4
    // gives PURCHASE_REQUIRED, and 8 leaves URL_EMPTY. A fee missing from "privileges" is taken
    // from "songs", and with neither present the evidence reads "st=None fee=0".
    const char* detail_answer;
    QString code;
    QString evidence;
  } cases[] = {
      {R"({"privileges":[{"st":-200,"fee":0}]})", "NO_SOURCE", "st=-200 fee=0"},
      {R"({"privileges":[{"st":0,"fee":1}]})", "VIP_REQUIRED", "st=0 fee=1"},
      {R"({"privileges":[{"st":0,"fee":4}]})", "PURCHASE_REQUIRED", "st=0 fee=4"},
      {R"({"privileges":[{"st":0,"fee":8}]})", "URL_EMPTY", "st=0 fee=8"},
      {R"({"privileges":[{"st":0}],"songs":[{"fee":1}]})", "VIP_REQUIRED", "st=0 fee=1"},
      {R"({"code":200})", "URL_EMPTY", "st=None fee=0"},
  };
  for (const auto& c : cases) {
    test::ScriptedFetch local;
    NeteaseOptions o;
    o.seams.fetch = local.fn();
    NeteaseProvider p("", store, o);
    // Without a quality the chain has two levels, so two refusals come before the entitlement
    // answer.
    local.push({ScriptedFetch::json(NO_URL), ScriptedFetch::json(NO_URL), ScriptedFetch::json(c.detail_answer)});
    const PlaybackSource r = *p.playback("9");
    EXPECT_EQ(r.code, c.code) << c.detail_answer;
    EXPECT_TRUE(r.chain_exhausted);
    EXPECT_EQ(r.detail, "level=exhigh code=404 fee=1 level=standard code=404 fee=1 " + c.evidence);
  }
  // A failing entitlement query: UNKNOWN with the probe notes alone and one INFO line.
  auto p = make();
  // The third answer fails, so the reason for the refusal stays unknown. The error is logged and
  // not thrown, because the chain itself was walked without trouble.
  fetch.push({ScriptedFetch::json(NO_URL), ScriptedFetch::json(NO_URL), ScriptedFetch::json("{}", 500)});
  const PlaybackSource r = *p->playback("9");
  EXPECT_EQ(r.code, "UNKNOWN");
  EXPECT_EQ(r.detail, "level=exhigh code=404 fee=1 level=standard code=404 fee=1");
  EXPECT_EQ(infos().filter("平台权限查询失败（按可重试处理）: api-enhanced 服务端错误（HTTP 500）").size(), 1);
}

TEST_F(Netease, PlaybackFailuresAreRaisedAfterOneRequest) {
  auto none = make();
  EXPECT_THROW(none->playback("9"), PlatformNotLoggedInError);
  // A credential with an empty cookie is treated like none, and again nothing is sent.
  store_cookie("", "1");
  EXPECT_THROW(make()->playback("9"), PlatformNotLoggedInError);
  EXPECT_EQ(fetch.count(), 0u);

  store_cookie("MUSIC_U=abc");
  // A failed request is not a refusal of one quality level, so the chain must stop and raise
  // instead of trying the next level.
  struct Case {
    http::Response answer;
    const char* type;
  } cases[] = {
      {ScriptedFetch::failure(http::ErrorKind::Network, "Connection refused"), "PlatformNetworkError"},
      {ScriptedFetch::failure(http::ErrorKind::Timeout), "PlatformTimeoutError"},
      {ScriptedFetch::json("{}", 429), "PlatformRateLimitError"},
      // A session lost in the middle of a batch.
      {ScriptedFetch::json(R"({"code":301,"data":[]})"), "PlatformAuthExpiredError"},
  };
  for (auto& c : cases) {
    test::ScriptedFetch local;
    NeteaseOptions o;
    o.seams.fetch = local.fn();
    NeteaseProvider p("", store, o);
    local.push(c.answer);
    // "auto" has four levels to try, so a count of one shows that the error ended the chain at the
    // first.
    const auto err = test::platform_error_of([&] { p.playback("9", QStringLiteral("auto")); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->first, c.type);
    EXPECT_EQ(local.count(), 1u) << c.type;
  }
}

// The provider is shared by the threads without any locking here, so its counter has to stay exact
// by its own means.
TEST_F(Netease, PlaybackFromThreeThreadsCountsEveryRequest) {
  store_cookie("MUSIC_U=abc");
  test::HttpStandIn server;
  // Answers depend on the request and not on a queue, so the order in which the threads arrive
  // doesn't matter. "exhigh" is refused and "standard" is served, which makes each playback cost
  // two requests.
  server.handle("/song/url/v1", [](const test::RecordedRequest& r) {
    if (r.query_value("level") == "exhigh") return StandInAnswer::json(NO_URL);
    return StandInAnswer::json(url_item(R"("url":"http://m/x.mp3","type":"mp3","br":128000)"));
  });
  server.set("/login/status", StandInAnswer::json(PROFILE_OK));
  auto p = make(server.base_url());
  ASSERT_EQ(p->check_login(), LoginState::LOGGED_IN);  // the downloader's preflight, before the pool
  constexpr int per_thread = 20;
  std::vector<std::thread> threads;
  // Atomic because all three threads add to it.
  std::atomic<int> fallbacks{0};
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i)
        if (p->playback(QString::number(i), QStringLiteral("exhigh"))->fallback) ++fallbacks;
    });
  // The totals below are final only once every thread has ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(fallbacks.load(), 3 * per_thread);
  // One request for the login check, then 3 threads with 20 playbacks of 2 requests each: 1 + 120
  // = 121. An update lost between threads would make the number smaller.
  EXPECT_EQ(p->request_count(), 1 + 3 * per_thread * 2);
  // The server's own count, 120 without the login check, confirms the provider's number
  // independently.
  EXPECT_EQ(server.count("/song/url/v1"), static_cast<std::size_t>(3 * per_thread * 2));
}
