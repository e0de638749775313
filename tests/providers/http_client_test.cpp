#include "providers/http_client.h"

#include "support/http_stand_in.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace corvalen;
using namespace corvalen::http;
using corvalen::test::BlackHole;
using corvalen::test::HttpStandIn;
using corvalen::test::RefusedPort;
using corvalen::test::StandInAnswer;
using corvalen::test::TestCertificates;

namespace {

using Clock = std::chrono::steady_clock;

// The servers one case may use: a recorder, a second recorder as a redirect target, a refused
// port, a black hole and an HTTPS stand-in with its own throw-away authority.
struct Servers {
  HttpStandIn a;
  HttpStandIn b;
  RefusedPort refused;
  BlackHole hole;
  TestCertificates certs;
  HttpStandIn tls{certs};
};

struct Case {
  const char* name;
  std::function<Request(Servers&)> setup;
  std::optional<ErrorKind> error;  // absent: the call succeeds at transport level
  int status;
  std::function<void(const Response&, Servers&, double elapsed_s)> check;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string big(size_t n) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"json_200",
       [](Servers& s) {
         auto a = StandInAnswer::json(R"({"code":200})");
         a.headers.add("X-Mixed-Case", "Value");
         s.a.set("/api", a);
         Request r{.url = s.a.url("/api?b=2&a=%E4%B8%AD+x")};
         r.headers.add("Accept", "application/json");
         r.headers.add("Cookie", "MUSIC_U=1");
         return r;
       },
       std::nullopt, 200,
       [](const Response& r, Servers& s, double) {
         EXPECT_EQ(r.body, R"({"code":200})");
         EXPECT_EQ(r.header("content-type"), "application/json");
         EXPECT_EQ(r.header("x-mixed-case"), "Value");
         bool kept_case = false;
         for (const auto& [n, v] : r.headers.items()) kept_case |= n == "X-Mixed-Case";
         EXPECT_TRUE(kept_case);
         ASSERT_EQ(s.a.count("/api"), 1u);
         auto req = s.a.requests("/api")[0];
         EXPECT_EQ(req.method, "GET");
         ASSERT_EQ(req.query.size(), 2u);
         EXPECT_EQ(req.query[0], (std::pair<std::string, std::string>{"b", "2"}));
         EXPECT_EQ(req.query[1], (std::pair<std::string, std::string>{"a", "中 x"}));
         EXPECT_EQ(req.headers.get("cookie"), "MUSIC_U=1");
         EXPECT_EQ(req.headers.get("accept"), "application/json");
         EXPECT_FALSE(req.headers.contains("Accept-Encoding"));
         ASSERT_EQ(r.hops.size(), 1u);
         EXPECT_EQ(r.hops[0].primary_ip, "127.0.0.1");
       }},
      {"post_raw_body",
       [](Servers& s) {
         s.a.set("/submit", StandInAnswer::json("{}", 201));
         return Request{.method = "POST", .url = s.a.url("/submit"), .body = "k=v&x", .content_type = "text/plain"};
       },
       std::nullopt, 201,
       [](const Response&, Servers& s, double) {
         ASSERT_EQ(s.a.count("/submit"), 1u);
         auto req = s.a.requests("/submit")[0];
         EXPECT_EQ(req.method, "POST");
         EXPECT_EQ(req.body, "k=v&x");
         EXPECT_EQ(req.headers.get("Content-Type"), "text/plain");
         EXPECT_FALSE(req.headers.contains("Expect"));
       }},
      {"refused_port", [](Servers& s) { return Request{.url = s.refused.base_url() + "/x"}; }, ErrorKind::Network, 0,
       [](const Response& r, Servers&, double) {
         EXPECT_EQ(r.error->message, "Connection refused");
         EXPECT_EQ(r.error->os_errno, ECONNREFUSED);
       }},
      {"black_hole_times_out",
       [](Servers& s) { return Request{.url = s.hole.base_url() + "/x", .read_timeout_s = 1.0}; }, ErrorKind::Timeout,
       0, [](const Response&, Servers&, double elapsed) { EXPECT_LT(elapsed, 4.0); }},
      {"silent_route_times_out",
       [](Servers& s) {
         StandInAnswer a;
         a.silent = true;
         s.a.set("/silent", a);
         return Request{.url = s.a.url("/silent"), .read_timeout_s = 0.5};
       },
       ErrorKind::Timeout, 0, [](const Response&, Servers&, double elapsed) { EXPECT_LT(elapsed, 4.0); }},
      {"reset_mid_body",
       [](Servers& s) {
         auto a = StandInAnswer::text(big(200000));
         a.chunk_bytes = 50000;
         a.chunk_delay_s = 0.05;
         a.reset_after = 100000;
         s.a.set("/file", a);
         return Request{.url = s.a.url("/file")};
       },
       ErrorKind::Network, 200,
       [](const Response& r, Servers&, double) {
         EXPECT_EQ(r.error->os_errno, ECONNRESET);
         EXPECT_LT(r.body.size(), 200000u);
       }},
      {"closed_before_announced_length",
       [](Servers& s) {
         auto a = StandInAnswer::text(big(5000));
         a.close_after = 3000;
         s.a.set("/file", a);
         return Request{.url = s.a.url("/file")};
       },
       ErrorKind::Partial, 200,
       [](const Response& r, Servers&, double) {
         EXPECT_EQ(r.body, big(5000).substr(0, 3000));  // what came is kept, but never as complete
         EXPECT_EQ(r.body_bytes, 3000u);
       }},
      {"chunked_body_cut",
       [](Servers& s) {
         auto a = StandInAnswer::text(big(5000));
         a.chunked = true;
         a.chunk_bytes = 1000;
         a.close_after = 3000;
         s.a.set("/file", a);
         return Request{.url = s.a.url("/file")};
       },
       ErrorKind::Partial, 200, nullptr},
      {"closed_without_answer",
       [](Servers& s) {
         StandInAnswer a;
         a.drop = true;
         s.a.set("/drop", a);
         return Request{.url = s.a.url("/drop")};
       },
       ErrorKind::GotNothing, 0, nullptr},
      {"server_error_is_an_answer",
       [](Servers& s) {
         s.a.set("/api", StandInAnswer::json(R"({"code":10004})", 503));
         return Request{.url = s.a.url("/api")};
       },
       std::nullopt, 503, [](const Response& r, Servers&, double) { EXPECT_EQ(r.body, R"({"code":10004})"); }},
      {"html_200",
       [](Servers& s) {
         s.a.set("/api", StandInAnswer::html("<html>login</html>"));
         return Request{.url = s.a.url("/api")};
       },
       std::nullopt, 200,
       [](const Response& r, Servers&, double) {
         EXPECT_EQ(r.body, "<html>login</html>");
         EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
       }},
      {"redirect_not_followed_by_default",
       [](Servers& s) {
         s.a.set("/go", StandInAnswer::redirect(302, s.b.url("/landing")));
         return Request{.url = s.a.url("/go")};
       },
       std::nullopt, 302,
       [](const Response& r, Servers& s, double) {
         EXPECT_EQ(s.b.requests().size(), 0u);
         EXPECT_EQ(r.header("Location"), s.b.url("/landing"));
       }},
      {"redirect_refused_by_rule",
       [](Servers& s) {
         s.a.set("/go", StandInAnswer::redirect(302, s.b.url("/landing")));
         return Request{
             .url = s.a.url("/go"),
             .follow_redirects = true,
             .redirect_rule = [](const Redirect& r) -> std::optional<std::string> { return "refused " + r.to; }};
       },
       ErrorKind::RedirectRefused, 302,
       [](const Response& r, Servers& s, double) {
         EXPECT_EQ(s.b.requests().size(), 0u);
         EXPECT_EQ(r.error->message, "refused " + s.b.url("/landing"));
       }},
      {"redirect_followed_when_allowed",
       [](Servers& s) {
         auto hop = StandInAnswer::redirect(302, s.b.url("/landing?x=1"));
         hop.headers.add("X-Hop", "first");
         s.a.set("/go", hop);
         s.b.set("/landing", StandInAnswer::json("{}"));
         Request r{.url = s.a.url("/go"),
                   .follow_redirects = true,
                   .redirect_rule = [](const Redirect& r) -> std::optional<std::string> {
                     if (r.status != 302 || r.number != 1) return "unexpected hop";
                     return std::nullopt;
                   }};
         r.headers.add("Cookie", "MUSIC_U=secret");
         r.headers.add("User-Agent", "test/1");
         return r;
       },
       std::nullopt, 200,
       [](const Response& r, Servers& s, double) {
         ASSERT_EQ(s.b.count("/landing"), 1u);
         auto landed = s.b.requests("/landing")[0];
         EXPECT_EQ(landed.target, "/landing?x=1");
         EXPECT_EQ(landed.headers.get("User-Agent"), "test/1");
         EXPECT_FALSE(landed.headers.contains("Cookie"));  // another port is another host
         EXPECT_EQ(s.a.requests("/go")[0].headers.get("Cookie"), "MUSIC_U=secret");
         EXPECT_FALSE(r.headers.contains("X-Hop"));  // headers belong to the final answer only
         EXPECT_EQ(r.url, s.b.url("/landing?x=1"));
         ASSERT_EQ(r.hops.size(), 2u);
         EXPECT_EQ(r.hops[0].status, 302);
         EXPECT_EQ(r.hops[0].location, s.b.url("/landing?x=1"));
       }},
      {"relative_redirect_and_303_turns_post_into_get",
       [](Servers& s) {
         s.a.set("/form", StandInAnswer::redirect(303, "done"));
         s.a.set("/done", StandInAnswer::json("{}"));
         return Request{.method = "POST", .url = s.a.url("/form"), .body = "x=1", .follow_redirects = true};
       },
       std::nullopt, 200,
       [](const Response&, Servers& s, double) {
         ASSERT_EQ(s.a.count("/done"), 1u);
         auto req = s.a.requests("/done")[0];
         EXPECT_EQ(req.method, "GET");
         EXPECT_EQ(req.body, "");
       }},
      {"redirect_to_file_scheme_refused",
       [](Servers& s) {
         s.a.set("/go", StandInAnswer::redirect(301, "file:///etc/passwd"));
         return Request{.url = s.a.url("/go"), .follow_redirects = true};
       },
       ErrorKind::RedirectRefused, 301, nullptr},
      {"redirect_loop_stops_at_the_limit",
       [](Servers& s) {
         s.a.set("/loop", StandInAnswer::redirect(307, "/loop"));
         return Request{.url = s.a.url("/loop"), .follow_redirects = true, .max_redirects = 3};
       },
       ErrorKind::TooManyRedirects, 307,
       [](const Response&, Servers& s, double) { EXPECT_EQ(s.a.count("/loop"), 4u); }},
      {"size_cap_exact",
       [](Servers& s) {
         s.a.set("/img", StandInAnswer::text(big(4096), 200, "image/png"));
         return Request{.url = s.a.url("/img"), .max_bytes = 4096};
       },
       std::nullopt, 200, [](const Response& r, Servers&, double) { EXPECT_EQ(r.body, big(4096)); }},
      {"size_cap_over_without_declared_length",
       [](Servers& s) {
         auto a = StandInAnswer::text(big(4097), 200, "image/png");
         a.chunked = true;
         s.a.set("/img", a);
         return Request{.url = s.a.url("/img"), .max_bytes = 4096};
       },
       ErrorKind::TooLarge, 200,
       [](const Response& r, Servers&, double) {
         EXPECT_EQ(r.body_bytes, 4097u);
         EXPECT_LE(r.body.size(), 4096u);
       }},
      {"cancel_during_stall",
       [](Servers& s) {
         auto a = StandInAnswer::text(big(100000));
         a.stall_after = 1000;
         s.a.set("/stall", a);
         auto started = std::make_shared<Clock::time_point>(Clock::now());
         return Request{.url = s.a.url("/stall"), .read_timeout_s = 30, .cancelled = [started] {
                          return Clock::now() - *started > std::chrono::milliseconds(300);
                        }};
       },
       ErrorKind::Cancelled, 200,
       [](const Response& r, Servers&, double elapsed) {
         EXPECT_LT(elapsed, 1.5);
         EXPECT_EQ(r.body_bytes, 1000u);
       }},
      {"total_time_out",
       [](Servers& s) {
         auto a = StandInAnswer::text(big(10));
         a.chunk_bytes = 1;
         a.chunk_delay_s = 0.2;
         s.a.set("/slow", a);
         return Request{.url = s.a.url("/slow"), .total_timeout_s = 0.5};
       },
       ErrorKind::Timeout, 200, [](const Response&, Servers&, double elapsed) { EXPECT_LT(elapsed, 1.5); }},
      {"trickle_below_the_floor_ends_by_the_floor",
       [](Servers& s) {
         auto a = StandInAnswer::text(big(100000));
         a.chunk_bytes = 100;  // 400 bytes a second: never silent for a whole second, always below 1 KiB/s
         a.chunk_delay_s = 0.25;
         s.a.set("/slow", a);
         return Request{.url = s.a.url("/slow"), .read_timeout_s = 1.0, .total_timeout_s = 30};
       },
       ErrorKind::Timeout, 200,
       [](const Response& r, Servers&, double elapsed) {
         EXPECT_NE(r.error->message.find("too slow"), std::string::npos) << r.error->message;
         EXPECT_LT(elapsed, 10.0);
       }},
      {"default_size_cap_without_max_bytes",
       [](Servers& s) {
         s.a.set("/big", StandInAnswer::text(std::string(DEFAULT_MAX_BYTES + 1, 'x'), 200, "application/json"));
         return Request{.url = s.a.url("/big")};
       },
       ErrorKind::TooLarge, 200,
       [](const Response& r, Servers&, double) { EXPECT_EQ(r.body_bytes, DEFAULT_MAX_BYTES + 1); }},
      {"range_206",
       [](Servers& s) {
         s.a.handle("/audio", [](const test::RecordedRequest& req) { return StandInAnswer::ranged(big(100), req); });
         return Request{.url = s.a.url("/audio"), .range = ByteRange{40, std::nullopt}};
       },
       std::nullopt, 206,
       [](const Response& r, Servers&, double) {
         EXPECT_EQ(r.body, big(100).substr(40));
         auto cr = parse_content_range(r.header("content-range").value_or(""));
         ASSERT_TRUE(cr);
         EXPECT_EQ(cr->first, 40u);
         EXPECT_EQ(cr->total, 100u);
       }},
      {"head_check_stops_before_the_body",
       [](Servers& s) {
         s.a.set("/audio", StandInAnswer::html("<html>"));
         return Request{.url = s.a.url("/audio"),
                        .sink = [](std::string_view) -> int { throw std::logic_error("sink reached"); },
                        .on_head =
                            [](int, const Headers& h) {
                              return h.get("Content-Type").value_or("").find("html") == std::string::npos;
                            }};
       },
       ErrorKind::Stopped, 200, nullptr},
      {"sink_write_error_keeps_errno",
       [](Servers& s) {
         s.a.set("/file", StandInAnswer::text(big(1000), 200, "audio/mpeg"));
         int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
         auto sink = fd_sink(fd);
         return Request{.url = s.a.url("/file"), .sink = [fd, sink](std::string_view c) {
                          int rc = sink(c);
                          ::close(fd);
                          return rc;
                        }};
       },
       ErrorKind::WriteError, 200,
       [](const Response& r, Servers&, double) {
         EXPECT_EQ(r.error->os_errno, ENOSPC);
         EXPECT_EQ(r.error->message, "No space left on device");
       }},
      {"address_rule_refuses_before_sending",
       [](Servers& s) {
         s.a.set("/x", StandInAnswer::json("{}"));
         return Request{.url = s.a.url("/x"), .address_rule = [](const std::string& ip) { return ip != "127.0.0.1"; }};
       },
       ErrorKind::AddressRefused, 0, [](const Response&, Servers& s, double) { EXPECT_EQ(s.a.requests().size(), 0u); }},
      {"path_sent_as_is", [](Servers& s) { return Request{.url = s.a.url("/a/../b/%2F.."), .path_as_is = true}; },
       std::nullopt, 404,
       [](const Response&, Servers& s, double) {
         ASSERT_EQ(s.a.requests().size(), 1u);
         EXPECT_EQ(s.a.requests()[0].target, "/a/../b/%2F..");
       }},
      {"path_normalised_by_default", [](Servers& s) { return Request{.url = s.a.url("/a/../b")}; }, std::nullopt, 404,
       [](const Response&, Servers& s, double) { EXPECT_EQ(s.a.requests()[0].target, "/b"); }},
      {"https_with_the_test_authority",
       [](Servers& s) {
         s.tls.set("/v", StandInAnswer::json(R"({"ok":1})"));
         return Request{.url = s.tls.url("/v"), .ca_bundle = s.certs.ca_file()};
       },
       std::nullopt, 200, [](const Response& r, Servers&, double) { EXPECT_EQ(r.body, R"({"ok":1})"); }},
      {"https_without_the_authority_is_refused",
       [](Servers& s) {
         s.tls.set("/v", StandInAnswer::json("{}"));
         return Request{.url = s.tls.url("/v")};
       },
       ErrorKind::Tls, 0, [](const Response&, Servers& s, double) { EXPECT_EQ(s.tls.requests().size(), 0u); }},
  };
  return table;
}

class HttpClientCase : public ::testing::TestWithParam<Case> {};

TEST_P(HttpClientCase, OverRealSockets) {
  const Case& c = GetParam();
  Servers servers;
  Request request = c.setup(servers);
  auto start = Clock::now();
  Response r = perform(request);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (c.error) {
    ASSERT_FALSE(r.ok()) << "status " << r.status;
    EXPECT_EQ(kind_name(r.error->kind), std::string(kind_name(*c.error))) << r.error->message;
    EXPECT_FALSE(r.success());
  } else {
    ASSERT_TRUE(r.ok()) << kind_name(r.error->kind) << ": " << r.error->message;
  }
  EXPECT_EQ(r.status, c.status);
  if (c.check) c.check(r, servers, elapsed);
}

INSTANTIATE_TEST_SUITE_P(Table, HttpClientCase, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, UnusableRequestsSendNothing) {
  HttpStandIn server;
  auto with_header = [&](std::string name, std::string value) {
    Request r{.url = server.url("/x")};
    r.headers.add(std::move(name), std::move(value));
    return r;
  };
  const std::vector<std::pair<Request, ErrorKind>> table = {
      {Request{.url = "//example.invalid/x"}, ErrorKind::BadUrl},
      {Request{.url = ""}, ErrorKind::BadUrl},
      {Request{.url = server.url("/a b")}, ErrorKind::BadUrl},
      {Request{.url = server.url("/\xe4\xb8\xad")}, ErrorKind::BadUrl},
      {Request{.url = "http://127.0.0.1:99999999/"}, ErrorKind::BadUrl},
      {Request{.url = "file:///etc/passwd"}, ErrorKind::UnsupportedScheme},
      {Request{.url = "FTP://127.0.0.1/x"}, ErrorKind::UnsupportedScheme},
      // A line break in a value would start a header of its own.
      {with_header("Cookie", "MUSIC_U=1\r\nX-Injected: 1"), ErrorKind::BadHeader},
      {with_header("Cookie", std::string("a\0b", 3)), ErrorKind::BadHeader},
      {with_header("Bad Name", "v"), ErrorKind::BadHeader},
      {with_header("", "v"), ErrorKind::BadHeader},
  };
  for (const auto& [request, kind] : table) {
    Response r = perform(request);
    ASSERT_FALSE(r.ok()) << request.url;
    EXPECT_EQ(kind_name(r.error->kind), std::string(kind_name(kind))) << request.url;
    EXPECT_TRUE(r.hops.empty()) << request.url;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, PinnedNamesServeOneRequestOnly) {
  HttpStandIn server;
  server.set("/x", StandInAnswer::json("{}"));
  const std::string host = "api.corvalen.test:" + std::to_string(server.port());
  Response pinned = perform(Request{.url = "http://" + host + "/x", .resolve = {host + ":127.0.0.1"}});
  ASSERT_TRUE(pinned.success()) << (pinned.error ? pinned.error->message : "");
  EXPECT_EQ(server.requests("/x")[0].headers.get("Host"), host);

  // A name pinned to a private address is refused before any connection is tried.
  const std::string local = "localhost:" + std::to_string(server.port());
  std::vector<std::string> seen;
  auto record = [&](const std::string& ip) {
    seen.push_back(ip);
    return ip.rfind("10.", 0) != 0;
  };
  Response refused =
      perform(Request{.url = "http://" + local + "/x", .address_rule = record, .resolve = {local + ":10.0.0.1"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(kind_name(refused.error->kind), std::string("AddressRefused"));
  EXPECT_EQ(seen, std::vector<std::string>{"10.0.0.1"});

  // The next request on this thread has forgotten the pin (localhost needs no name server).
  seen.clear();
  Response forgotten = perform(Request{.url = "http://" + local + "/x", .address_rule = record});
  EXPECT_TRUE(forgotten.success());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "10.0.0.1"), 0);
  EXPECT_EQ(server.count("/x"), 2u);
}

TEST(HttpClient, CallbackExceptionsPassThroughUnchanged) {
  HttpStandIn server;
  server.set("/f", StandInAnswer::text(big(10)));
  EXPECT_THROW(perform(Request{.url = server.url("/f"),
                               .sink = [](std::string_view) -> int { throw std::range_error("from the sink"); }}),
               std::range_error);
  server.set("/go", StandInAnswer::redirect(302, "/f"));
  EXPECT_THROW(perform(Request{.url = server.url("/go"),
                               .follow_redirects = true,
                               .redirect_rule = [](const Redirect&) -> std::optional<std::string> {
                                 throw std::range_error("from the rule");
                               }}),
               std::range_error);
  // The thread's handles stay usable afterwards.
  EXPECT_TRUE(perform(Request{.url = server.url("/f")}).success());
}

TEST(HttpClient, ThreadsEachUseTheirOwnHandles) {
  HttpStandIn server;
  auto slow = StandInAnswer::json("{}");
  slow.delay_s = 0.1;
  server.set("/slow", slow);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (perform(Request{.url = server.url("/slow")}).success()) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 20);
  EXPECT_GE(server.peak_connections(), 2);
}

TEST(HttpClient, ContentRangeForms) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> first, last, total;
    bool valid;
  };
  const Row rows[] = {
      {"bytes 0-499/1234", 0, 499, 1234, true},  {"bytes 3145728-5242879/5242880", 3145728, 5242879, 5242880, true},
      {"BYTES 5-9/*", 5, 9, std::nullopt, true}, {"bytes */1234", std::nullopt, std::nullopt, 1234, true},
      {"bytes 9-5/100", {}, {}, {}, false},      {"bytes 0-100/100", {}, {}, {}, false},
      {"bytes */*", {}, {}, {}, false},          {"items 0-1/2", {}, {}, {}, false},
      {"bytes 0-x/10", {}, {}, {}, false},
  };
  for (const auto& row : rows) {
    auto cr = parse_content_range(row.text);
    ASSERT_EQ(cr.has_value(), row.valid) << row.text;
    if (!cr) continue;
    EXPECT_EQ(cr->first, row.first) << row.text;
    EXPECT_EQ(cr->last, row.last) << row.text;
    EXPECT_EQ(cr->total, row.total) << row.text;
  }
  EXPECT_EQ(range_header({3145728, std::nullopt}), "bytes=3145728-");
  EXPECT_EQ(range_header({0, 499}), "bytes=0-499");
}

TEST(HttpClient, LoggableUrlDropsQueryAndUserSecrets) {
  EXPECT_EQ(loggable_url("http://127.0.0.1:3000/login/qr/check?key=abc&timestamp=1"),
            "http://127.0.0.1:3000/login/qr/check");
  EXPECT_EQ(loggable_url("https://user:pw@example.invalid/a#token=x"), "https://user:***@example.invalid/a");
}

}  // namespace
