/*
 * Feeds failure texts to classify_error_text and checks the category, the line shown to the user
 * and the recoverable and fatal flags. The table gives fixed texts, each with three contexts, and
 * expects describe_error_text to return the same line as display(). The second test gets its texts
 * from failure_text on exception objects, so it also covers the step from a thrown error to its
 * text.
 */
#include "application/operation_error_text.h"

#include "providers/platform/errors.h"
#include "support/qt_print.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace corvalen;
using namespace corvalen::application;

namespace {
QString u(const char* s) { return QString::fromUtf8(s); }
}  // namespace

// The rows show that both the type name and the message can decide: "RuntimeError: 导入被取消了" is
// cancelled through its message alone, while a bare "PermissionError" is enough for fs. Matching
// ignores case, as "[ERRNO 13]" and "No Space left" show.
TEST(OperationErrorText, Table) {
  struct Case {
    const char* text;
    const char* category;
    const char* line;
  };
  // Where a line carries a detail, it is the text after the type name and colon, so
  // "HTTPUnauthorizedError: no" ends in "no", and a bare name or a trailing colon gives no detail
  // part. Unknown errors keep the whole text, type name included.
  const Case cases[] = {
      {"", "unknown", "操作失败（没有错误详情）。 请重试或查看诊断日志。"},
      {" \u3000\t", "unknown", "操作失败（没有错误详情）。 请重试或查看诊断日志。"},
      {"CancelledError: 任务已取消", "cancelled", "操作已取消。"},
      {"RuntimeError: 导入被取消了", "cancelled", "操作已取消。"},
      {"PlatformNotLoggedInError: 尚未登录平台账号 / HTTP 401", "auth",
       "尚未登录平台账号，请先登录。 详情：尚未登录平台账号 / HTTP 401"},
      {"PlatformNotLoggedInError", "auth", "尚未登录平台账号，请先登录。"},
      {"PlatformNotLoggedInError:", "auth", "尚未登录平台账号，请先登录。"},
      {"PlatformAuthExpiredError: 登录状态已过期，请重新登录 / HTTP 401", "auth",
       "登录状态已过期，请重新登录平台账号。 详情：登录状态已过期，请重新登录 / HTTP 401"},
      {"HTTPUnauthorizedError: no", "auth", "登录状态已过期，请重新登录平台账号。 详情：no"},
      {"PlatformRateLimitError: 请求过于频繁", "rate_limit", "平台请求过于频繁，被暂时限流。 请稍后再试。"},
      {"HTTP 429 Too Many Requests", "rate_limit", "平台请求过于频繁，被暂时限流。 请稍后再试。"},
      {"PlatformTimeoutError: 平台请求超时", "network", "网络或平台服务不可用。 请检查网络后重试。"},
      {"ConnectionRefusedError: connect: Connection refused", "network", "网络或平台服务不可用。 请检查网络后重试。"},
      {"OperationalError: database is locked", "db", "本地数据库正忙，本次操作未完成。 请稍后重试。"},
      {"PermissionError", "fs", "没有权限或磁盘空间不足，操作未完成。"},
      {"OSError: [ERRNO 13] denied", "fs", "没有权限或磁盘空间不足，操作未完成。 详情：[ERRNO 13] denied"},
      {"OSError: No Space left on device", "fs", "没有权限或磁盘空间不足，操作未完成。 详情：No Space left on device"},
      {"RuntimeError: the request timed out", "network", "网络或平台服务不可用。 请检查网络后重试。"},
      {"ValueError: bad value: 7", "unknown", "操作失败：ValueError: bad value: 7 请重试；若反复失败请查看诊断日志。"},
      // A gateway answer of the local API server: the platform is likely out of reach.
      {"PlatformError: api-enhanced 服务端错误（HTTP 502） / HTTP 502 / url=http://127.0.0.1:40123/login/qr/key",
       "unknown",
       "操作失败：PlatformError: api-enhanced 服务端错误（HTTP 502） / HTTP 502 / "
       "url=http://127.0.0.1:40123/login/qr/key\n"
       "可能是这台电脑连不上该平台：请检查网络连接后重试 请重试；若反复失败请查看诊断日志。"},
      {"PlatformError: 服务返回错误状态 / HTTP 500 / url=http://127.0.0.1:40123/playlist/detail", "unknown",
       "操作失败：PlatformError: 服务返回错误状态 / HTTP 500 / url=http://127.0.0.1:40123/playlist/detail "
       "请重试；若反复失败请查看诊断日志。"},
      // Every rule reads the redacted text only.
      {"PlatformAuthExpiredError: token=abc123", "auth", "登录状态已过期，请重新登录平台账号。 详情：token=***"},
      {"RuntimeError: Cookie: MUSIC_U=abc; __csrf=x", "unknown",
       "操作失败：RuntimeError: Cookie: *** 请重试；若反复失败请查看诊断日志。"},
  };
  for (const auto& c : cases) {
    // The same line is expected for each context, so for these texts the context must not change
    // the wording or the category.
    for (const char* ctx : {"", "backup", "import"}) {
      const OperationError r = classify_error_text(u(c.text), u(ctx));
      EXPECT_EQ(r.category, c.category) << c.text;
      EXPECT_EQ(r.display(), u(c.line)) << c.text;
      EXPECT_EQ(describe_error_text(u(c.text), u(ctx)), u(c.line));
      EXPECT_TRUE(r.recoverable);
      EXPECT_FALSE(r.fatal);
    }
  }
  // An absent text is treated like an empty one. user_message holds the first sentence only; the
  // retry hint seen in the table rows is added by display().
  EXPECT_EQ(classify_error_text(std::nullopt).user_message, "操作失败（没有错误详情）。");
}

// The texts that workers hand back for real failures.
TEST(OperationErrorText, FailureTextsOfRealErrors) {
  std::exception_ptr denied;
  try {
    // Linux refuses to unlink entries of /proc, so the throwing overload of remove yields a
    // genuine filesystem_error with the system's own wording.
    std::filesystem::remove("/proc/self/status");
  } catch (...) {
    denied = std::current_exception();
  }
  // Had nothing been thrown, the pointer would be null; stopping here keeps failure_text from
  // receiving it.
  ASSERT_TRUE(denied);
  EXPECT_EQ(classify_error_text(failure_text(denied)).category, "fs");
  EXPECT_EQ(classify_error_text(failure_text(DatabaseBusyError("database is locked"))).category, "db");
  // The exception is built without arguments, so the detail comes from its default message and
  // status.
  EXPECT_EQ(classify_error_text(failure_text(providers::platform::PlatformNotLoggedInError())).display(),
            "尚未登录平台账号，请先登录。 详情：尚未登录平台账号 / HTTP 401");
  EXPECT_EQ(describe_error_text(failure_text(CancelledError())), "操作已取消。");
}
