#include "providers/platform/service_probes.h"

#include "support/http_stand_in.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace corvalen;
using namespace corvalen::providers::platform;
using test::HttpStandIn;
using test::StandInAnswer;

namespace {

QString base_of(const HttpStandIn& server) { return QString::fromStdString(server.base_url()); }

// The version is pasted in as raw JSON, so the caller decides its type: with escaped quotes it is
// a string, without them a number.
StandInAnswer version_answer(const std::string& version_json) {
  return StandInAnswer::json(R"({"code": 200, "data": {"version": )" + version_json + "}}");
}

// A listening socket on `address` (an ephemeral port), closed with the object.
class Listener {
 public:
  explicit Listener(in_addr_t address) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Zeroed, so the port stays 0 and bind lets the system choose a free one; getsockname then
    // reads back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket call fills the port in network byte order.
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(LocalPort, OnlyLoopbackHostsWithAnExplicitPort) {
  struct Case {
    const char* url;
    std::optional<int> port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:39100", 39100},
      {"http://LOCALHOST:3000/", 3000},
      {"https://user:pw@localhost:8443/x", 8443},
      {"http://localhost", std::nullopt},
      {"http://192.168.1.5:3000", std::nullopt},
      {"http://[::1]:3000", std::nullopt},
      {"http://127.0.0.2:3000", std::nullopt},
      {"127.0.0.1:3000", std::nullopt},
      {"http://127.0.0.1:70000", std::nullopt},
      {"http://127.0.0.1:30a0", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://[127.0.0.1:3000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(local_port(QString::fromUtf8(c.url)), c.port) << c.url;
}

TEST(PortFree, AListenerOnLoopbackOrTheWildcardTakesThePort) {
  // Both constants are in host byte order, which is why Listener converts them.
  for (in_addr_t address : {INADDR_LOOPBACK, INADDR_ANY}) {
    Listener l(address);
    EXPECT_FALSE(port_free(l.port())) << address;
    EXPECT_FALSE(port_free(l.port(), true)) << address;  // a bind with SO_REUSEADDR alone would succeed
  }
  int port = 0;
  {
    // The listener closes at the end of this block without having accepted a connection, so
    // nothing should hold its port afterwards.
    Listener l(INADDR_LOOPBACK);
    port = l.port();
  }
  EXPECT_TRUE(port_free(port));
  EXPECT_TRUE(port_free(port));  // the test reserved nothing
  // A number that cannot be a port is a caller's mistake and throws; it is not reported as a taken
  // port.
  EXPECT_THROW(port_free(70000), std::invalid_argument);
}

TEST(ChoosePort, DrawsFromTheRangeAndGivesUpAfterTwoHundred) {
  // The upper end is exclusive: with a range of 40000 to 49000 the highest port drawn is 48999.
  const std::optional<int> port = choose_port(PORT_RANGE, [](int p) { return port_free(p); });
  ASSERT_TRUE(port);
  EXPECT_GE(*port, 40000);
  EXPECT_LE(*port, 48999);
  int tested = 0;
  // A test that refuses each port forces the drawing to its end: no port comes back, and the
  // counter shows 200 tries.
  EXPECT_FALSE(choose_port(PORT_RANGE, [&](int p) {
    EXPECT_TRUE(p >= 40000 && p < 49000) << p;
    ++tested;
    return false;
  }));
  EXPECT_EQ(tested, 200);
}

TEST(Probe, VersionRouteFirstThenTheLoginKey) {
  EXPECT_FALSE(probe(QString()));
  struct Case {
    const char* name;
    std::optional<StandInAnswer> version;  // absent: 404
    std::optional<StandInAnswer> key;      // absent: 404
    bool want;
    size_t key_requests;
  };
  // A version must open with number, dot, number: \"4.28-beta\" and the bare number 4.28 pass,
  // \"v4.28\" and \"4\" do not. A refused version is treated like a missing route, so the login
  // key is asked once. For \"v4.28\" that route answers 404 and the probe ends false with one key
  // request.
  const Case cases[] = {
      {"current server", version_answer("\"4.28.0\""), std::nullopt, true, 0},
      {"beta version", version_answer("\"4.28-beta\""), std::nullopt, true, 0},
      {"numeric version", version_answer("4.28"), std::nullopt, true, 0},
      {"version with a letter", version_answer("\"v4.28\""), std::nullopt, false, 1},
      {"bare major", version_answer("\"4\""), std::nullopt, false, 1},
      {"code as text", StandInAnswer::json(R"({"code": "200", "data": {"version": "4.28.0"}})"), std::nullopt, false,
       1},
      {"data not an object", StandInAnswer::json(R"({"code": 200, "data": "4.28.0"})"), std::nullopt, false, 1},
      {"older server", std::nullopt, StandInAnswer::json(R"({"code": 200, "data": {"unikey": "k"}})"), true, 1},
      {"empty unikey", std::nullopt, StandInAnswer::json(R"({"data": {"unikey": ""}})"), false, 1},
      {"unikey zero", std::nullopt, StandInAnswer::json(R"({"data": {"unikey": 0}})"), false, 1},
      {"key data not an object", std::nullopt, StandInAnswer::json(R"({"data": ["k"]})"), false, 1},
      {"an HTML page", StandInAnswer::html("<html></html>"), StandInAnswer::html("<html></html>"), false, 1},
  };
  for (const Case& c : cases) {
    // A new server for each case, so its request counts start at zero.
    HttpStandIn server;
    if (c.version) server.set("/inner/version", *c.version);
    if (c.key) server.set("/login/qr/key", *c.key);
    // The slashes added here have to be dropped before a route is appended, which the check of the
    // recorded paths below confirms.
    EXPECT_EQ(probe(base_of(server) + "//"), c.want) << c.name;
    EXPECT_EQ(server.count("/inner/version"), 1u) << c.name;
    EXPECT_EQ(server.count("/login/qr/key"), c.key_requests) << c.name;
    for (const auto& r : server.requests()) {
      EXPECT_EQ(r.path.find("//"), std::string::npos) << c.name;
      EXPECT_TRUE(r.query_value("timestamp")) << c.name;
    }
  }
}

// An older server (no version route) whose login key takes `delay_s` to come. The three cases run
// as tests of their own so that their waits overlap.
bool probe_slow_key(double delay_s, double timeout) {
  HttpStandIn server;
  StandInAnswer slow = StandInAnswer::json(R"({"data": {"unikey": "k"}})");
  slow.delay_s = delay_s;
  server.set("/login/qr/key", slow);
  return probe(base_of(server), timeout);
}

// The key comes after 2.5 s, well past the caller's 0.5 s, yet the probe succeeds because the
// fallback waits five seconds at least.
TEST(Probe, SlowFallbackGetsAtLeastFiveSeconds) { EXPECT_TRUE(probe_slow_key(2.5, 0.5)); }

// 5.6 s is beyond the five seconds, so the same answer now comes too late.
TEST(Probe, FallbackGivesUpAtFiveSecondsByDefault) { EXPECT_FALSE(probe_slow_key(5.6, PROBE_TIMEOUT_S)); }

// Here the caller's 6.5 s exceeds the minimum and becomes the limit, so 5.6 s is in time.
TEST(Probe, LongerCallerTimeOutBoundsTheFallback) { EXPECT_TRUE(probe_slow_key(5.6, 6.5)); }

TEST(ProbeQq, RefusesTheNeteaseServer) {
  EXPECT_FALSE(probe_qq(QString()));
  struct Case {
    const char* name;
    std::optional<StandInAnswer> version, channels, status;
    bool want;
  };
  const StandInAnswer ok = StandInAnswer::json(R"({"code": 200})");
  // A valid version answer marks the other server and decides against it, even with a good status.
  // Otherwise a channel list is enough, empty or not. Without a list the status code decides: 200
  // passes, 301 does not.
  const Case cases[] = {
      {"api-enhanced", version_answer("\"4.40.0\""), std::nullopt, ok, false},
      {"empty channel list", std::nullopt, StandInAnswer::json(R"({"code": 200, "data": {"channels": []}})"),
       std::nullopt, true},
      {"channels not a list", std::nullopt, StandInAnswer::json(R"({"code": 200, "data": {"channels": {}}})"), ok,
       true},
      {"older server", std::nullopt, std::nullopt, ok, true},
      {"nothing answers", std::nullopt, std::nullopt, std::nullopt, false},
      {"status not 200", std::nullopt, StandInAnswer::json(R"({"code": 200, "data": {}})"),
       StandInAnswer::json(R"({"code": 301})"), false},
  };
  for (const Case& c : cases) {
    HttpStandIn server;
    if (c.version) server.set("/inner/version", *c.version);
    if (c.channels) server.set("/login/channels", *c.channels);
    if (c.status) server.set("/login/status", *c.status);
    EXPECT_EQ(probe_qq(base_of(server)), c.want) << c.name;
  }
}

TEST(DescribeOccupant, SaysWhatAnswers) {
  test::RefusedPort refused;
  // Just the start is compared, because the reason in the brackets depends on the system.
  EXPECT_TRUE(describe_occupant(QString::fromStdString(refused.base_url())).startsWith(QStringLiteral("无法连接（")));

  struct Case {
    StandInAnswer answer;
    QString want;
  };
  const std::string long_json = "{\"message\": \"" + std::string(200, 'x') + "\"}";
  // An error status is reported whatever the body holds, and HTML is recognised behind leading
  // blanks. Other text is cut to 80 characters: the long message keeps its 13 opening characters
  // and 67 of the 200 x's. An empty body gives an empty text.
  const Case cases[] = {
      {StandInAnswer::json("{}", 404), QStringLiteral("返回 HTTP 404（不是 api-enhanced 的正常应答）")},
      {StandInAnswer::html("  \n <!doctype html><html>" + std::string(500, ' ') + "</html>"),
       QStringLiteral("返回 HTML 页面")},
      {StandInAnswer::json(long_json), QString::fromStdString(long_json.substr(0, 80))},
      {StandInAnswer::json(""), QString()},
  };
  for (const Case& c : cases) {
    HttpStandIn server;
    server.set("/login/qr/key", c.answer);
    EXPECT_EQ(describe_occupant(base_of(server)), c.want);
    // Fatal on another count, since the first request is read next.
    ASSERT_EQ(server.count("/login/qr/key"), 1u);
    EXPECT_EQ(server.requests()[0].raw_query, "timestamp=1");
  }
}

TEST(JsonGet, OnlyObjects) {
  HttpStandIn server;
  // A list and null are valid JSON but not objects, so they give no value, just like the missing
  // route at the end.
  server.set("/list", StandInAnswer::json("[1, 2]"));
  server.set("/null", StandInAnswer::json("null"));
  // \xE9 on its own is not valid UTF-8. One badly encoded name must not cost the caller the rest
  // of the object, so the code is still expected to be readable.
  server.set("/latin", StandInAnswer::json("{\"name\": \"caf\xE9\", \"code\": 200}"));
  EXPECT_FALSE(json_get(base_of(server) + "/list", 2.0));
  EXPECT_FALSE(json_get(base_of(server) + "/null", 2.0));
  const auto latin = json_get(base_of(server) + "/latin", 2.0);
  ASSERT_TRUE(latin);
  EXPECT_EQ((*latin)["code"], 200);
  EXPECT_FALSE(json_get(base_of(server) + "/missing", 2.0));
}

}  // namespace
