/*
 * Pins the texts and fields of the platform error family and the helpers that turn an arbitrary
 * exception into a line for the log or the window. Table rows build an error through a factory,
 * and the loop checks it through the base class, so type names and defaults have to survive that
 * view. Secrets must be masked in messages and addresses alike. The last test covers the decision
 * whether a failure points to the network, made once from the exception and once from its text
 * alone.
 */
#include "providers/platform/errors.h"

#include "support/qt_print.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <system_error>

using namespace corvalen;
using namespace corvalen::providers::platform;

TEST(PlatformErrors, FieldsAndTexts) {
  // The factory returns the error by pointer to its base, which keeps the derived type alive;
  // copying into a PlatformError would slice it. status is optional because 0 is a value of its
  // own: the row with "boom" prints HTTP 0, while an absent status prints nothing.
  struct Case {
    std::function<std::unique_ptr<PlatformError>()> make;
    const char* type;
    const char* message;
    std::optional<int> status;
    const char* url;
    const char* text;
  };
  // An empty message is replaced by the default of the class, but one made of blanks is kept. A
  // given status overrides the default, as with the rate limit row that carries 503. Masking hits
  // the token value and leaves limit=5 readable.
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
    // what() must carry the same UTF-8 bytes as describe(), for code that knows only
    // std::exception.
    EXPECT_STREQ(e->what(), c.text);
    EXPECT_EQ(describe_error(*e), QString::fromUtf8(c.text));
    // The argument is a reference to the base, so the name has to come from the object's dynamic
    // type.
    EXPECT_EQ(error_type_name(*e), QString::fromLatin1(c.type));
  }
}

TEST(PlatformErrors, CaughtAsTheirFamilyAndNamedInFailureTexts) {
  try {
    // Passing no status leaves the 401 of this class in force. In the address the password is
    // masked and the user name stays.
    throw PlatformAuthExpiredError("Cookie: MUSIC_U=abc", std::nullopt, "https://user:pw@h/login");
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.describe(), "Cookie: *** / HTTP 401 / url=https://user:***@h/login");
    EXPECT_EQ(failure_text(std::current_exception()),
              "PlatformAuthExpiredError: Cookie: *** / HTTP 401 / url=https://user:***@h/login");
  }
}

TEST(PlatformErrors, DescribeAnyError) {
  // Masks the cookie line only; the line before it stays as the server sent it.
  EXPECT_EQ(describe_error(std::runtime_error("server said\nCookie: sid=abc")), "server said\nCookie: ***");
  // With no message the type name stands in, under Python's names: std::invalid_argument becomes
  // ValueError. A thrown value that is no std::exception, such as the 42 below, becomes plain
  // Exception.
  EXPECT_EQ(describe_error(std::runtime_error("")), "RuntimeError");
  EXPECT_EQ(describe_error(std::invalid_argument("")), "ValueError");
  EXPECT_EQ(describe_error(CancelledError()), "任务已取消");
  EXPECT_EQ(describe_error(std::make_exception_ptr(42)), "Exception");
  EXPECT_EQ(describe_error(std::make_exception_ptr(PlatformRateLimitError())),
            "请求过于频繁（429 限流），请稍后重试 / HTTP 429");
}

// The failures after which the window adds the line naming the network as the likely cause.
TEST(PlatformErrors, UnreachableMeansNoConnectionOrAGatewayAnswerOfTheLocalServer) {
  const QString local = QStringLiteral("http://127.0.0.1:40123/login/qr/key?timestamp=1");
  const struct {
    std::function<std::exception_ptr()> make;
    bool unreachable;
  } cases[] = {
      {[] { return std::make_exception_ptr(PlatformNetworkError("Could not resolve host: api.example")); }, true},
      {[&] { return std::make_exception_ptr(PlatformError("api-enhanced 服务端错误（HTTP 502）", 502, local)); }, true},
      {[&] { return std::make_exception_ptr(PlatformError("服务返回错误状态", 503, local)); }, true},
      {[] { return std::make_exception_ptr(PlatformError("x", 504, "http://localhost:3000/a")); }, true},
      {[] { return std::make_exception_ptr(PlatformError("x", 502, "http://[::1]:3000/a")); }, true},
      {[] {
         // A refused connection counts even when it arrives as a standard error from outside the
         // platform family.
         return std::make_exception_ptr(
             std::system_error(ECONNREFUSED, std::generic_category(), "connect: Connection refused"));
       },
       true},
      // An answer of the local server that says something else, or a gateway far away.
      {[&] { return std::make_exception_ptr(PlatformError("api-enhanced 服务端错误（HTTP 500）", 500, local)); },
       false},
      {[] { return std::make_exception_ptr(PlatformError("x", 502, "https://music.example/api")); }, false},
      {[] { return std::make_exception_ptr(PlatformError("x", 502)); }, false},
      {[] { return std::make_exception_ptr(PlatformTimeoutError()); }, false},
      {[] { return std::make_exception_ptr(PlatformAuthExpiredError()); }, false},
      {[] { return std::make_exception_ptr(std::runtime_error("HTTP 502")); }, false},
  };
  // Every row is judged twice, from the failure text and from the exception itself, and both must
  // agree. The text therefore has to keep the status and the address; a bare "HTTP 502" in a
  // runtime_error is not enough.
  for (const auto& c : cases) {
    const std::exception_ptr e = c.make();
    const QString text = failure_text(e);
    SCOPED_TRACE(text.toStdString());
    EXPECT_EQ(platform_unreachable(text), c.unreachable);
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      EXPECT_EQ(platform_unreachable(x), c.unreachable);
    }
  }
  // The hint follows on a line of its own; without it the text comes back unchanged.
  EXPECT_EQ(with_unreachable_hint(QStringLiteral("登录失败"), true),
            QStringLiteral("登录失败\n可能是这台电脑连不上该平台：请检查网络连接后重试"));
  EXPECT_EQ(with_unreachable_hint(QStringLiteral("登录失败"), false), QStringLiteral("登录失败"));
}
