#include "providers/platform/errors.h"

#include "support/qt_print.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace corvalen;
using namespace corvalen::providers::platform;

TEST(PlatformErrors, FieldsAndTexts) {
  struct Case {
    std::function<std::unique_ptr<PlatformError>()> make;
    const char* type;
    const char* message;
    std::optional<int> status;
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {[] { return std::make_unique<PlatformAuthExpiredError>(); }, "PlatformAuthExpiredError",
       "登录状态已过期，请重新登录", 401, "", "登录状态已过期，请重新登录 / HTTP 401"},
      {[] { return std::make_unique<PlatformNotLoggedInError>(); }, "PlatformNotLoggedInError", "尚未登录平台账号", 401,
       "", "尚未登录平台账号 / HTTP 401"},
      {[] { return std::make_unique<PlatformSessionBusyError>(); }, "PlatformSessionBusyError",
       "上一个扫码会话正在确认，请稍候", 409, "", "上一个扫码会话正在确认，请稍候 / HTTP 409"},
      {[] { return std::make_unique<PlatformTimeoutError>("", std::nullopt, "https://h/x?token=abc&limit=5"); },
       "PlatformTimeoutError", "平台请求超时", std::nullopt, "https://h/x?token=***&limit=5",
       "平台请求超时 / url=https://h/x?token=***&limit=5"},
      {[] { return std::make_unique<PlatformRateLimitError>("", 503); }, "PlatformRateLimitError",
       "请求过于频繁（429 限流），请稍后重试", 503, "", "请求过于频繁（429 限流），请稍后重试 / HTTP 503"},
      {[] { return std::make_unique<PlatformError>("boom", 0); }, "PlatformError", "boom", 0, "", "boom / HTTP 0"},
      {[] { return std::make_unique<PlatformNetworkError>("refused token=abc"); }, "PlatformNetworkError",
       "refused token=***", std::nullopt, "", "refused token=***"},
      {[] { return std::make_unique<PlatformError>("  "); }, "PlatformError", "  ", std::nullopt, "", "  "},
      {[] { return std::make_unique<PlatformError>(); }, "PlatformError", "平台请求失败", std::nullopt, "",
       "平台请求失败"},
  };
  for (const auto& c : cases) {
    const auto e = c.make();
    SCOPED_TRACE(c.type);
    EXPECT_EQ(e->message(), QString::fromUtf8(c.message));
    EXPECT_EQ(e->status_code(), c.status);
    EXPECT_EQ(e->url(), QString::fromUtf8(c.url));
    EXPECT_EQ(e->describe(), QString::fromUtf8(c.text));
    EXPECT_STREQ(e->what(), c.text);
    EXPECT_EQ(describe_error(*e), QString::fromUtf8(c.text));
    EXPECT_EQ(error_type_name(*e), QString::fromLatin1(c.type));
  }
}

TEST(PlatformErrors, CaughtAsTheirFamilyAndNamedInFailureTexts) {
  try {
    throw PlatformAuthExpiredError("Cookie: MUSIC_U=abc", std::nullopt, "https://user:pw@h/login");
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.describe(), "Cookie: *** / HTTP 401 / url=https://user:***@h/login");
    EXPECT_EQ(failure_text(std::current_exception()),
              "PlatformAuthExpiredError: Cookie: *** / HTTP 401 / url=https://user:***@h/login");
  }
}

TEST(PlatformErrors, DescribeAnyError) {
  EXPECT_EQ(describe_error(std::runtime_error("server said\nCookie: sid=abc")), "server said\nCookie: ***");
  EXPECT_EQ(describe_error(std::runtime_error("")), "RuntimeError");
  EXPECT_EQ(describe_error(std::invalid_argument("")), "ValueError");
  EXPECT_EQ(describe_error(CancelledError()), "任务已取消");
  EXPECT_EQ(describe_error(std::make_exception_ptr(42)), "Exception");
  EXPECT_EQ(describe_error(std::make_exception_ptr(PlatformRateLimitError())),
            "请求过于频繁（429 限流），请稍后重试 / HTTP 429");
}
