// The client behind a forward proxy of our own (tests/support/proxy_stand_in.h): an https answer
// is the target's, not the tunnel's; a hop judged by the address rule reaches the address judged
// whether or not the proxy allows tunnels, while the target still sees its own name in Host.
// The proxy knows a decoy under the target's name, as a proxy whose own lookup of the name
// answers otherwise than the client's did: a request that leaves it the name reaches the decoy.
#include "providers/http_client.h"

#include "support/http_stand_in.h"
#include "support/proxy_stand_in.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace corvalen;
using namespace corvalen::http;
using corvalen::test::HttpStandIn;
using corvalen::test::ProxyStandIn;
using corvalen::test::StandInAnswer;
using corvalen::test::TestCertificates;

namespace {

// Sets an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const std::string PUBLIC = "203.0.113.7";

std::string hosts_of(const HttpStandIn& server) {
  std::string out;
  for (const auto& r : server.requests())
    out += (out.empty() ? "" : " ") + r.target + "@" + r.headers.get("Host").value_or("-");
  return out;
}

TEST(HttpClientProxy, HttpsThroughAProxyReadsTheTargetsAnswer) {
  TestCertificates certs({"api.example"});
  HttpStandIn target(certs);
  StandInAnswer answer = StandInAnswer::json(R"({"ok":1})");
  answer.headers.add("X-From", "target");
  target.set("/v", answer);
  ProxyStandIn proxy({.routes = {{"api.example:443", "127.0.0.1:" + std::to_string(target.port())}}});
  ScopedEnv via("https_proxy", proxy.url());

  std::vector<std::pair<int, std::string>> heads;
  Request r{.url = "https://api.example/v", .ca_bundle = certs.ca_file()};
  r.on_head = [&](int status, const Headers& h) {
    heads.emplace_back(status, h.get("Content-Type").value_or("-"));
    return true;
  };
  const Response resp = perform(r);
  ASSERT_TRUE(resp.ok()) << resp.error->message;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"ok":1})");
  EXPECT_EQ(resp.header("X-From"), "target");
  EXPECT_FALSE(resp.headers.contains("Proxy-Agent"));
  // One head, the target's: a sink opened per head opens once.
  EXPECT_EQ(heads, (std::vector<std::pair<int, std::string>>{{200, "application/json"}}));
  EXPECT_EQ(proxy.asked(), "CONNECT api.example:443");
}

struct ForwardCase {
  const char* name;
  bool tunnels;
  std::string proxy_asked;
};

void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class HttpClientForwardProxy : public ::testing::TestWithParam<ForwardCase> {};

// A plain http cover with a redirect, judged by the address rule: both hops go to the address
// judged, never by name, and each names its target in Host.
TEST_P(HttpClientForwardProxy, ReachesTheAddressJudged) {
  const ForwardCase& c = GetParam();
  HttpStandIn target, decoy;
  target.set("/c.jpg", StandInAnswer::redirect(302, "/d.jpg"));
  target.set("/d.jpg", StandInAnswer::text("picture", 200, "image/jpeg"));
  decoy.set("*", StandInAnswer::text("inside", 200, "image/jpeg"));
  ProxyStandIn proxy({.tunnels = c.tunnels,
                      .routes = {{PUBLIC + ":80", "127.0.0.1:" + std::to_string(target.port())},
                                 {"cover.example:80", "127.0.0.1:" + std::to_string(decoy.port())}}});
  ScopedEnv via("http_proxy", proxy.url());

  std::vector<std::string> judged;
  Request r{.url = "http://cover.example/c.jpg",
            .follow_redirects = true,
            .address_rule =
                [&](const std::string& ip) {
                  judged.push_back(ip);
                  return ip != "127.0.0.1";
                },
            .resolve = {"cover.example:80:" + PUBLIC}};
  const Response resp = perform(r);
  ASSERT_TRUE(resp.ok()) << resp.error->message;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "picture");
  EXPECT_EQ(resp.url, "http://cover.example/d.jpg");
  EXPECT_EQ(judged, (std::vector<std::string>{PUBLIC, PUBLIC}));
  EXPECT_EQ(proxy.asked(), c.proxy_asked);
  EXPECT_EQ(hosts_of(target), "/c.jpg@cover.example /d.jpg@cover.example");
  EXPECT_EQ(decoy.requests().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientForwardProxy,
    ::testing::Values(ForwardCase{"through_a_tunnel", true, "CONNECT 203.0.113.7:80; CONNECT 203.0.113.7:80"},
                      ForwardCase{"to_a_proxy_without_tunnels", false,
                                  "CONNECT 203.0.113.7:80; GET http://203.0.113.7/c.jpg (Host cover.example); "
                                  "CONNECT 203.0.113.7:80; GET http://203.0.113.7/d.jpg (Host cover.example)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
