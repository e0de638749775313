// Play-address resolution: the provider's structured playback, its plain song_url, and the
// NetEase API server level by level with the entitlement query when no level has an address.
#include "application/downloads/downloader.h"

#include "providers/platform/errors.h"
#include "support/http_stand_in.h"
#include "support/platform_api_scripts.h"
#include "support/qt_print.h"
#include "support/stub_provider.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::application;
using namespace corvalen::providers::platform;
using test::ScriptedFetch;
using test::StubProvider;

namespace {

// Its id appears in the expected request addresses, so changing it means changing those too.
const TrackMeta TRACK{.id = QStringLiteral("186016"), .title = QStringLiteral("T"), .artist = QStringLiteral("A")};

// Holds the scripted HTTP answers and the stub provider. Each case builds its own scene, so call
// counts and leftover answers do not carry over.
struct Scene {
  ScriptedFetch fetch;
  std::shared_ptr<StubProvider> provider = std::make_shared<StubProvider>();

  // Without with_provider the downloader has no provider and goes straight to the API server. The
  // target folder need not exist, because _resolve() only finds an address and writes no file.
  TrackDownloader make(const QString& level = QStringLiteral("exhigh"), bool with_provider = false) {
    TrackDownloaderOptions o;
    o.level = level;
    o.fetch = fetch.fn();
    if (with_provider) o.provider = provider;
    return TrackDownloader(QStringLiteral("http://127.0.0.1:39100"), QStringLiteral("MUSIC_U=abc"), "/nonexistent", o);
  }
};

// Wraps a single item the way the server answers an address query, as the only entry of the data
// list.
std::string url_answer(const std::string& item) { return R"({"code":200,"data":[)" + item + "]}"; }

std::string query_level(const http::Request& r) { return test::query_of(r.url).queryItemValue("level").toStdString(); }

}  // namespace

TEST(DownloaderResolve, StructuredPlaybackGetsTheLevelWhenItTakesOne) {
  Scene s;
  TrackDownloader d = s.make(QStringLiteral("lossless"), true);
  // The answer has a code but no address. That is a valid source, not a failure of the lookup, so
  // the reason reaches the caller as given.
  s.provider->on_playback = [](const QString&, const std::optional<QString>&) {
    return PlaybackSource{.code = QStringLiteral("VIP_REQUIRED"), .detail = QStringLiteral("fee=1")};
  };
  auto [source, failure] = d._resolve(TRACK);
  EXPECT_FALSE(failure);
  EXPECT_EQ(source.code, QStringLiteral("VIP_REQUIRED"));  // passed on as it is
  s.provider->takes_quality = true;
  d._resolve(TRACK);
  // The first call was made while the stub took no quality, so it got none; the second got the
  // level from the options. The API server was not asked in either case.
  EXPECT_EQ(s.provider->qualities(), (std::vector<std::optional<QString>>{std::nullopt, QStringLiteral("lossless")}));
  EXPECT_EQ(s.fetch.count(), 0u);
}

// Exceptions from playback become a failure code and a detail text. Both login errors share one
// code, while platform errors without a code of their own end as UNKNOWN, with their status kept
// only in the detail.
TEST(DownloaderResolve, PlaybackFailuresAskOnce) {
  struct Case {
    std::exception_ptr error;
    const char* code;
    QString detail;
  };
  const QString url = QStringLiteral("http://127.0.0.1:3200/song?key=secret");
  const Case cases[] = {
      {std::make_exception_ptr(PlatformNotLoggedInError()), "NOT_LOGGED_IN",
       QStringLiteral("尚未登录平台账号 / HTTP 401")},
      {std::make_exception_ptr(PlatformAuthExpiredError()), "NOT_LOGGED_IN",
       QStringLiteral("登录状态已过期，请重新登录 / HTTP 401")},
      {std::make_exception_ptr(PlatformRateLimitError({}, std::nullopt, url)), "RATE_LIMITED",
       PlatformRateLimitError({}, std::nullopt, url).describe()},
      {std::make_exception_ptr(PlatformTimeoutError()), "TIMEOUT", QStringLiteral("平台请求超时")},
      {std::make_exception_ptr(PlatformNetworkError(QStringLiteral("断网"))), "NETWORK", QStringLiteral("断网")},
      {std::make_exception_ptr(PlatformSessionBusyError()), "UNKNOWN",
       QStringLiteral("上一个扫码会话正在确认，请稍候 / HTTP 409")},
      {std::make_exception_ptr(PlatformError(QStringLiteral("x"), 500)), "UNKNOWN", QStringLiteral("x / HTTP 500")},
      {std::make_exception_ptr(std::runtime_error(std::string(250, 'e'))), "UNKNOWN", QString(200, QLatin1Char('e'))},
  };
  for (const Case& c : cases) {
    Scene s;
    TrackDownloader d = s.make(QStringLiteral("exhigh"), true);
    s.provider->takes_quality = true;
    // The return type must be written out, since the body only throws and would otherwise be
    // deduced as void.
    s.provider->on_playback = [&](const QString&, const std::optional<QString>&) -> std::optional<PlaybackSource> {
      std::rethrow_exception(c.error);
    };
    auto [source, failure] = d._resolve(TRACK);
    ASSERT_TRUE(failure) << c.code;
    EXPECT_EQ(source, PlaybackSource{});
    EXPECT_EQ(failure->code, QString::fromLatin1(c.code));
    EXPECT_EQ(failure->detail, c.detail) << c.code;
    // This field stays 0 even when the detail names an HTTP status, because the error came from
    // the provider and not from a request of the downloader.
    EXPECT_EQ(failure->http_status, 0);
    // An error is final for this resolution: the provider is not asked a second time without the
    // quality, nor on a rate limit.
    EXPECT_EQ(s.provider->playback_calls, 1) << c.code;
  }
}

// When playback gives no source, the provider's song_url is tried next. An empty address, a
// network error and a rate limit all give NO_SOURCE here, unlike playback, where the last two keep
// codes of their own. An expired login is still told apart.
TEST(DownloaderResolve, PlainSongUrl) {
  struct Case {
    std::function<QString(const QString&)> song_url;
    const char* code;  // "" for an address
    QString detail;
  };
  const Case cases[] = {
      {[](const QString&) { return QStringLiteral("http://cdn/a/b.FLAC?x=1"); }, "", QString()},
      {[](const QString&) { return QString(); }, "NO_SOURCE", QString()},
      {[](const QString&) -> QString { throw PlatformNetworkError(QStringLiteral("网络断了")); }, "NO_SOURCE",
       QStringLiteral("网络断了")},
      {[](const QString&) -> QString { throw PlatformRateLimitError(); }, "NO_SOURCE",
       QStringLiteral("请求过于频繁（429 限流），请稍后重试")},
      {[](const QString&) -> QString { throw PlatformAuthExpiredError(); }, "NOT_LOGGED_IN",
       QStringLiteral("登录状态已过期，请重新登录 / HTTP 401")},
      {[](const QString&) -> QString { throw std::runtime_error(std::string(150, 'r')); }, "UNKNOWN",
       QString(120, QLatin1Char('r'))},
  };
  for (const Case& c : cases) {
    Scene s;
    TrackDownloader d = s.make(QStringLiteral("exhigh"), true);
    s.provider->on_song_url = c.song_url;  // playback gives no source
    auto [source, failure] = d._resolve(TRACK);
    if (*c.code == '\0') {
      EXPECT_FALSE(failure);
      EXPECT_EQ(source,
                (PlaybackSource{.url = QStringLiteral("http://cdn/a/b.FLAC?x=1"), .ext = QStringLiteral("flac")}));
    } else {
      ASSERT_TRUE(failure) << c.code;
      EXPECT_EQ(failure->code, QString::fromLatin1(c.code));
      EXPECT_EQ(failure->detail, c.detail);
    }
    EXPECT_EQ(s.provider->playback_calls, 1);
    // Even an empty song_url settles the matter; the API server is not tried after it.
    EXPECT_EQ(s.fetch.count(), 0u);
  }
}

// Each case scripts the server's answers in order and lists the levels that must be asked. A level
// without an address leads to the next lower one, while an HTTP or transport error ends the chain
// at once.
TEST(DownloaderResolve, NeteaseServerDownTheChain) {
  struct Case {
    const char* name;
    const char* level;
    std::vector<http::Response> answers;
    PlaybackSource source;  // when there is no failure
    const char* code;       // failure code, "" for a source
    QString detail;
    int status;
    std::vector<std::string> levels_asked;
  };
  const auto json = [](const std::string& body) { return ScriptedFetch::json(body); };
  // A level that has no address: the query itself succeeds, but the item's url is null.
  const std::string no_url = url_answer(R"({"url":null,"code":404,"fee":1})");
  const Case cases[] = {
      {"auto, only higher",
       "auto",
       {json(no_url), json(no_url), json(url_answer(R"({"url":"http://cdn/x.mp3","br":192000})"))},
       PlaybackSource{.url = QStringLiteral("http://cdn/x.mp3"),
                      .ext = QStringLiteral("mp3"),
                      .detail = QStringLiteral("level=higher br=192000 actual=higher"),
                      .level = QStringLiteral("higher"),
                      .fallback = true},
       "",
       {},
       0,
       {"lossless", "exhigh", "higher"}},
      {"exhigh answered in a lower quality",
       "exhigh",
       {json(url_answer(R"({"url":"http://cdn/x","br":128000})"))},
       PlaybackSource{.url = QStringLiteral("http://cdn/x"),
                      .ext = QStringLiteral("mp3"),
                      .detail = QStringLiteral("level=exhigh br=128000 actual=standard"),
                      .level = QStringLiteral("standard"),
                      .fallback = true},
       "",
       {},
       0,
       {"exhigh"}},
      {"type FLAC",
       "lossless",
       {json(url_answer(R"({"url":"http://cdn/x.mp3","type":"FLAC","br":999000})"))},
       PlaybackSource{.url = QStringLiteral("http://cdn/x.mp3"),
                      .ext = QStringLiteral("flac"),
                      .detail = QStringLiteral("level=lossless br=999000 actual=lossless"),
                      .level = QStringLiteral("lossless")},
       "",
       {},
       0,
       {"lossless"}},
      {"type mp4, address m4a",
       "standard",
       {json(url_answer(R"({"url":"http://cdn/a.m4a?k=1","type":"mp4"})"))},
       PlaybackSource{.url = QStringLiteral("http://cdn/a.m4a?k=1"),
                      .ext = QStringLiteral("m4a"),
                      .detail = QStringLiteral("level=standard br=- actual=standard"),
                      .level = QStringLiteral("standard")},
       "",
       {},
       0,
       {"standard"}},
      {"429 ends the chain",
       "auto",
       {ScriptedFetch::body("", 429)},
       {},
       "RATE_LIMITED",
       QStringLiteral("HTTP 429"),
       429,
       {"lossless"}},
      {"500 ends the chain",
       "exhigh",
       {ScriptedFetch::body("oops", 500)},
       {},
       "HTTP_ERROR",
       QStringLiteral("HTTP 500"),
       500,
       {"exhigh"}},
      {"302 is not followed",
       "exhigh",
       {ScriptedFetch::body("", 302)},
       {},
       "HTTP_ERROR",
       QStringLiteral("HTTP 302"),
       302,
       {"exhigh"}},
      {"refused",
       "exhigh",
       {ScriptedFetch::failure(http::ErrorKind::Network, "Connection refused", ECONNREFUSED)},
       {},
       "NETWORK",
       QStringLiteral("Connection refused"),
       0,
       {"exhigh"}},
      {"time-out",
       "exhigh",
       {ScriptedFetch::failure(http::ErrorKind::Timeout, "Operation timed out")},
       {},
       "NETWORK",
       QStringLiteral("Operation timed out"),
       0,
       {"exhigh"}},
  };
  for (const Case& c : cases) {
    Scene s;
    s.fetch.push(c.answers);
    TrackDownloader d = s.make(QString::fromLatin1(c.level));
    auto [source, failure] = d._resolve(TRACK);
    if (*c.code == '\0') {
      EXPECT_FALSE(failure) << c.name;
      EXPECT_EQ(source, c.source) << c.name;
    } else {
      ASSERT_TRUE(failure) << c.name;
      EXPECT_EQ(failure->code, QString::fromLatin1(c.code)) << c.name;
      EXPECT_EQ(failure->detail, c.detail) << c.name;
      EXPECT_EQ(failure->http_status, c.status) << c.name;
    }
    std::vector<std::string> asked;
    for (const http::Request& r : s.fetch.requests()) asked.push_back(query_level(r));
    // Comparing the full list catches both a chain that goes on after an error and one that stops
    // too early.
    EXPECT_EQ(asked, c.levels_asked) << c.name;
  }
}

TEST(DownloaderResolve, NeteaseRequestShape) {
  Scene s;
  s.fetch.push(ScriptedFetch::json(url_answer(R"({"url":"http://cdn/x.mp3","br":320000})")));
  TrackDownloader d = s.make();
  d._resolve(TRACK);
  ASSERT_EQ(s.fetch.count(), 1u);
  const http::Request r = s.fetch.requests()[0];
  // The id and the level are the whole query; the login goes in the Cookie header and not in the
  // address.
  EXPECT_EQ(r.url, "http://127.0.0.1:39100/song/url/v1?id=186016&level=exhigh");
  EXPECT_EQ(r.headers.get("Accept"), "application/json");
  EXPECT_EQ(r.headers.get("Cookie"), "MUSIC_U=abc");
  EXPECT_EQ(r.headers.get("User-Agent"), USER_AGENT.toStdString());
  // The request carries the cookie, so a redirect must not be followed automatically.
  EXPECT_FALSE(r.follow_redirects);
  EXPECT_EQ(r.read_timeout_s, 90.0);
}

TEST(DownloaderResolve, AWebPageInsteadOfJson) {
  Scene s;
  s.fetch.push(ScriptedFetch::body("<html>busy</html>"));
  TrackDownloader d = s.make();
  auto [source, failure] = d._resolve(TRACK);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, QStringLiteral("HTML_RESPONSE"));
  EXPECT_FALSE(failure->detail.isEmpty());
  // The page is quoted only in part: the detail is there for diagnosis but must stay within 120
  // characters.
  EXPECT_LE(failure->detail.size(), 120);
}

// When no level has an address, a query to /song/detail decides why. The numbers st and fee from
// its answer choose the code, and the failure's detail lists each probe followed by this evidence.
TEST(DownloaderResolve, ExhaustedChainIsClassified) {
  struct Case {
    const char* detail_answer;
    const char* code;
    const char* evidence;
  };
  const Case cases[] = {
      {R"({"privileges":[{"st":-200,"fee":0}]})", "NO_SOURCE", "st=-200 fee=0"},
      {R"({"privileges":[{"st":0,"fee":1}]})", "VIP_REQUIRED", "st=0 fee=1"},
      {R"({"privileges":[{"st":0,"fee":4}]})", "PURCHASE_REQUIRED", "st=0 fee=4"},
      {R"({"privileges":[],"songs":[{"fee":1}]})", "VIP_REQUIRED", "st=None fee=1"},
      {R"({"privileges":[{"st":"0","fee":"1"}]})", "URL_EMPTY", "st=0 fee=1"},  // texts do not count
      {R"({"code":200})", "URL_EMPTY", "st=None fee=None"},
      {R"([1,2])", "URL_EMPTY", "st=None fee=None"},
  };
  // An empty url counts as no address, even with code 200.
  const std::string empty_item = url_answer(R"({"url":"","code":200,"fee":1})");
  for (const Case& c : cases) {
    Scene s;
    // Starting at exhigh, the chain asks for exhigh and standard, so two empty answers are needed
    // before the one for the detail query.
    s.fetch.push(
        {ScriptedFetch::json(empty_item), ScriptedFetch::json(empty_item), ScriptedFetch::json(c.detail_answer)});
    TrackDownloader d = s.make();
    auto [source, failure] = d._resolve(TRACK);
    ASSERT_TRUE(failure) << c.detail_answer;
    EXPECT_EQ(failure->code, QString::fromLatin1(c.code)) << c.detail_answer;
    EXPECT_EQ(failure->detail, QStringLiteral("level=exhigh code=200 fee=1 level=standard code=200 fee=1 ") +
                                   QString::fromLatin1(c.evidence));
    ASSERT_EQ(s.fetch.count(), 3u);
    EXPECT_EQ(s.fetch.requests()[2].url, "http://127.0.0.1:39100/song/detail?ids=186016");
  }
  // An unreachable entitlement query still shows the probes.
  Scene s;
  // The chain from standard has just one level, so the second answer already belongs to the
  // entitlement query. Fields missing from the empty item show as None.
  s.fetch.push({ScriptedFetch::json(url_answer("{}")),
                ScriptedFetch::failure(http::ErrorKind::Network, "Connection refused", ECONNREFUSED)});
  TrackDownloader d = s.make(QStringLiteral("standard"));
  auto [source, failure] = d._resolve(TRACK);
  ASSERT_TRUE(failure);
  // Without the entitlement there is no evidence to choose a reason, so the code is UNKNOWN rather
  // than URL_EMPTY.
  EXPECT_EQ(failure->code, QStringLiteral("UNKNOWN"));
  EXPECT_EQ(failure->detail, QStringLiteral("level=standard code=None fee=None 权限查询失败"));
}

TEST(DownloaderResolve, ProviderWithoutAnyPlaybackUsesTheServer) {
  Scene s;
  s.fetch.push(ScriptedFetch::json(url_answer(R"({"url":"http://cdn/x.mp3","br":320000})")));
  TrackDownloader d = s.make(QStringLiteral("exhigh"), true);
  auto [source, failure] = d._resolve(TRACK);
  EXPECT_FALSE(failure);
  EXPECT_EQ(source.url, QStringLiteral("http://cdn/x.mp3"));
  // The provider is asked first. Only when it offers neither playback nor a song_url does the
  // downloader turn to the server, with its own cookie.
  EXPECT_EQ(s.provider->playback_calls, 1);
  EXPECT_EQ(s.fetch.requests().at(0).headers.get("Cookie"), "MUSIC_U=abc");
}

// The cookie never follows a redirect to another server.
TEST(DownloaderResolve, ServerRedirectIsNotFollowed) {
  test::HttpStandIn server, elsewhere;
  server.set("/song/url/v1", test::StandInAnswer::redirect(302, elsewhere.url("/song/url/v1")));
  // No fetch is set, so the request goes through the real HTTP client to two local servers. A
  // scripted fetch could only show the flag on the request, not that the second server stays
  // untouched.
  TrackDownloaderOptions o;
  TrackDownloader d(QString::fromStdString(server.base_url()), QStringLiteral("MUSIC_U=abc"), "/nonexistent", o);
  auto [source, failure] = d._resolve(TRACK);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, QStringLiteral("HTTP_ERROR"));
  EXPECT_EQ(failure->http_status, 302);
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}
