// Both API providers over real loopback sockets, one case per kind of failure: what libcurl
// reports must reach the caller as the right member of the platform error family.
#include "providers/platform/netease.h"
#include "providers/platform/qq.h"

#include "support/http_stand_in.h"
#include "support/log_capture.h"
#include "support/platform_api_scripts.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

#include <functional>

using namespace corvalen;
using namespace corvalen::providers::platform;
using test::StandInAnswer;

namespace {

// Built anew for each case in run(), so request counts start from zero and no scripted answer
// leaks into the next case.
struct Servers {
  test::HttpStandIn api;
  test::HttpStandIn elsewhere;  // where a redirect points; must never be reached
  test::RefusedPort refused;
  test::BlackHole black_hole;
};

struct Case {
  const char* name;
  // Scripts the servers for `path` and gives the base address to use.
  std::function<std::string(Servers&, const std::string& path)> setup;
  const char* type;
  // Only the start of the message is compared, so an expected text may stop before a variable
  // tail.
  QString message_prefix;
  // Exact number of hits on `api` for the path, retries included; it is 0 when setup returns the
  // address of another server.
  std::size_t api_requests;
};

const std::string PATH = "/login/status";

// The scenarios are shared; the parameters carry what differs by provider: the wording, the error
// reply and how often a web page answer is requested.
std::vector<Case> common_cases(const QString& refused, const QString& timeout, const QString& reset,
                               const QString& server_error, const QString& page, std::size_t page_requests,
                               const QString& redirect, const std::string& error_body, int error_status) {
  return {
      {"refused port", [](Servers& s, const std::string&) { return s.refused.base_url(); }, "PlatformNetworkError",
       refused, 0},
      {"black hole", [](Servers& s, const std::string&) { return s.black_hole.base_url(); }, "PlatformTimeoutError",
       timeout, 0},
      {"reset mid-body",
       [](Servers& s, const std::string& path) {
         StandInAnswer a = StandInAnswer::json(R"({"code":200,"data":{"profile":{"userId":1}},"pad":")" +
                                               std::string(4000, 'x') + "\"}");
         // The body is over 4000 bytes, so a cut at 100 always leaves it incomplete, even though
         // the reply began as a success.
         a.reset_after = 100;
         s.api.set(path, a);
         return s.api.base_url();
       },
       "PlatformNetworkError", reset, 1},
      {"server error",
       [=](Servers& s, const std::string& path) {
         s.api.set(path, StandInAnswer::json(error_body, error_status));
         return s.api.base_url();
       },
       "PlatformError", server_error, 1},
      {"web page",
       [](Servers& s, const std::string& path) {
         s.api.set(path, StandInAnswer::html("<!doctype html><title>router</title>"));
         return s.api.base_url();
       },
       "PlatformError", page, page_requests},
      {"redirect elsewhere",
       [](Servers& s, const std::string& path) {
         // The target would answer with code 200, so a followed redirect shows up in its request
         // count.
         s.elsewhere.set(path, StandInAnswer::json(R"({"code":200})"));
         s.api.set(path, StandInAnswer::redirect(302, s.elsewhere.url(path)));
         return s.api.base_url();
       },
       "PlatformError", redirect, 1},
  };
}

template <class Provider, class Options>
void run(const std::vector<Case>& cases) {
  test::TempAppData app;
  test::RecordedSleeps sleeps;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Servers servers;
    const std::string base = c.setup(servers, PATH);
    Options o;
    o.timeout = 1.0;
    // Waits requested through this hook go to the recorder instead of the provider's default
    // sleep.
    o.seams.sleep = sleeps.fn();
    Provider p(QString::fromStdString(base), CredentialStore(app.data_dir() / "platform_credentials.json"), o);
    try {
      p._get_json(QString::fromStdString(PATH));
      // Non-fatal, so the request counts below are still checked when nothing was thrown.
      ADD_FAILURE() << "no error";
    } catch (const PlatformError& e) {
      // The catch takes the whole family by base reference, so the name check is what tells a
      // timeout from a network error.
      EXPECT_EQ(e.type_name(), std::string(c.type));
      EXPECT_TRUE(e.message().startsWith(c.message_prefix)) << e.message().toStdString();
    }
    EXPECT_EQ(servers.api.count(PATH), c.api_requests);
    EXPECT_EQ(servers.elsewhere.count(PATH), 0u);
  }
}

}  // namespace

TEST(ProviderSockets, NeteaseFailureKinds) {
  test::LogCapture log;
  // The ">1s" text follows from the 1.0 timeout set in run(); change both together. A web page is
  // requested three times, the 502 only once.
  run<NeteaseProvider, netease::NeteaseOptions>(common_cases(
      "平台网络错误: ", "平台请求超时（>1s）", "平台网络错误: ", "api-enhanced 服务端错误（HTTP 502）",
      "该地址返回的是网页而不是平台接口", 3, "平台请求失败（HTTP 302）", R"({"code":502,"msg":"upstream"})", 502));
}

TEST(ProviderSockets, QQFailureKinds) {
  test::LogCapture log;
  // The server error text repeats the status and both fields of the scripted body, so these must
  // stay in step.
  run<QQMusicProvider, qq::QQMusicOptions>(common_cases(
      "无法连接 QQ音乐内置服务：", "平台请求超时", "无法连接 QQ音乐内置服务：",
      "QQ音乐服务返回 HTTP 500: code 10004，upstreamHttpStatus=500", "QQ音乐服务返回的不是有效 JSON（服务可能未就绪）",
      1, "QQ音乐服务返回 HTTP 302", R"({"code":10004,"upstreamHttpStatus":500})", 500));
}
