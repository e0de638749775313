/*
 * Maps an exception to an OperationError from three kinds of evidence: its dynamic type, its errno
 * value and keywords in its lower-cased, redacted text. classify_error routes to one of the
 * narrower classifiers, and describe_operation_error renders the outcome as text. Within a
 * classifier the first matching rule wins, so the order of the rules is part of the behaviour. The
 * classifiers can also be called directly, which is why they test for cancellation themselves
 * before anything else.
 */
#include "application/operation_error.h"

#include "providers/platform/errors.h"
#include "providers/platform/redact.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/text.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <initializer_list>
#include <system_error>

namespace corvalen::application {

namespace platform = providers::platform;

namespace {

// Cancelling has no next step, so the action stays empty and display() gives the sentence alone.
OperationError cancelled(const char* sentence) {
  return {QStringLiteral("cancelled"), QString::fromUtf8(sentence), {}, true, false};
}

// Builds a non-fatal record; classify_unknown_error is the one place that changes the fatal flag
// afterwards.
OperationError make(const char* category, const QString& message, const char* action, bool recoverable) {
  return {QString::fromUtf8(category), message, QString::fromUtf8(action), recoverable, false};
}

// The comparison is case-sensitive: callers pass text that is already lower-cased, and the words
// must be lower case too.
bool contains_any(const QString& l, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (l.contains(QString::fromUtf8(w))) return true;
  return false;
}

bool is_cancellation(const std::exception& e) { return dynamic_cast<const CancelledError*>(&e) != nullptr; }

// Operating-system failures: what file, folder, device and socket calls throw.
const std::system_error* os_error(const std::exception& e) {
  auto* se = dynamic_cast<const std::system_error*>(&e);
  if (!se) return nullptr;
  const auto& cat = se->code().category();
  // Other categories derive from the same class, std::ios_base::failure for one, but their numbers
  // are not errno values. Without this test such a code could be mistaken for ENOENT or EACCES.
  return cat == std::generic_category() || cat == std::system_category() ? se : nullptr;
}

bool os_errno_in(const std::exception& e, std::initializer_list<int> codes) {
  const auto* se = os_error(e);
  if (!se) return false;
  for (int c : codes)
    if (se->code().value() == c) return true;
  return false;
}

bool is_access_denied(const std::exception& e) { return os_errno_in(e, {EACCES, EPERM}); }
bool is_not_found(const std::exception& e) { return os_errno_in(e, {ENOENT}); }
bool is_connection_error(const std::exception& e) {
  return os_errno_in(e,
                     {ECONNREFUSED, ECONNRESET, ECONNABORTED, EPIPE, ESHUTDOWN, ENETUNREACH, EHOSTUNREACH, ENETDOWN});
}

bool is_sqlite_error(const std::exception& e) { return dynamic_cast<const DatabaseError*>(&e) != nullptr; }
// Busy, locked, read-only, I/O and similar: the engine could not carry out the statement.
bool is_sqlite_operational(const std::exception& e) {
  auto* d = dynamic_cast<const DatabaseError*>(&e);
  // Compared by type name, so another kind of database error does not count even if its text
  // sounds alike.
  return d && QLatin1String(d->type_name()) == QLatin1String("OperationalError");
}

bool is_json_parse_error(const std::exception& e) {
  return dynamic_cast<const DecodeError*>(&e) || dynamic_cast<const nlohmann::json::parse_error*>(&e);
}

bool is_fatal(const std::exception& e) { return FATAL_EXCEPTIONS.contains(error_type_name(e)); }

// Detail-based action: "详情：<d>", or nothing without a detail.
QString details_action(const QString& d) { return d.isEmpty() ? QString() : QStringLiteral("详情：") + d; }

// A failure whose exception escaped std::exception: no message, named "Exception".
class UnknownFailure : public std::exception, public NamedError {
 public:
  const char* what() const noexcept override { return ""; }
  const char* type_name() const noexcept override { return "Exception"; }
};

// Calls f with the exception held by the pointer and returns its result. f runs inside the
// handler, while the exception is certainly alive, so it must not keep the reference. A null
// pointer is not rethrown, as std::rethrow_exception requires a non-null one; it reaches the last
// line, as does a thrown value that is not a std::exception, and both are classified as
// UnknownFailure.
template <class F>
auto with_exception(const std::exception_ptr& exc, F&& f) {
  try {
    if (exc) std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    return f(e);
  } catch (...) {
  }
  return f(UnknownFailure());
}

}  // namespace

QString OperationError::display() const {
  return action.isEmpty() ? user_message : user_message + QLatin1Char(' ') + action;
}

namespace detail {

// Lowers the text itself, so "Cookie: a=b" is found by "cookie:" whatever the caller's casing.
bool is_token_in_message(const QString& message) {
  return contains_any(text::lower(message), {"token=", "access_token", "cookie:", "sessionid"});
}

QString safe_message(const std::exception& exc) {
  QString d = platform::describe_error(exc);
  if (is_token_in_message(d)) d = platform::redact(d);
  return d;
}

}  // namespace detail

OperationError classify_platform_error(const std::exception& exc) {
  if (is_cancellation(exc)) return cancelled("操作已取消。");
  const QString d = detail::safe_message(exc);
  const QString l = text::lower(d);
  // Type and status code are tested before any wording, as they say more than keywords that may
  // appear in a message by chance.
  if (auto* p = dynamic_cast<const platform::PlatformError*>(&exc)) {
    // Must come before the next rule, which takes every other 401 as an expired login and would
    // tell a user who never logged in that the session ran out.
    if (p->status_code() == 401 && dynamic_cast<const platform::PlatformNotLoggedInError*>(p))
      return {QStringLiteral("auth"), QStringLiteral("尚未登录平台账号，请先登录。"), details_action(d), true, false};
    // The expired type counts whatever its status code is.
    if (p->status_code() == 401 || dynamic_cast<const platform::PlatformAuthExpiredError*>(p))
      return {QStringLiteral("auth"), QStringLiteral("登录状态已过期，请重新登录平台账号。"), details_action(d), true,
              false};
    if (p->status_code() == 429)
      return make("rate_limit", QStringLiteral("平台请求过于频繁，被暂时限流。"), "请稍后再试。", true);
    if (dynamic_cast<const platform::PlatformTimeoutError*>(p))
      return make("network", QStringLiteral("平台请求超时，可能是网络抖动。"), "请检查网络后重试。", true);
  }
  // This also serves exceptions that are not platform errors, since classify_error sends any
  // failure with a context such as "login" here. It precedes the "http" and "url" rule, so text
  // naming both a connection and a URL is reported as a network problem.
  if (dynamic_cast<const platform::PlatformNetworkError*>(&exc) ||
      contains_any(l, {"network", "timeout", "connection"}))
    return make("network", QStringLiteral("网络或平台服务不可用。"), "请检查网络与本机 API 服务后重试。", true);
  if (contains_any(l, {"platform", "http", "url"}))
    return make(
        "platform",
        platform::with_unreachable_hint(QStringLiteral("平台返回异常数据。"), platform::platform_unreachable(exc)),
        "请稍后重试或检查平台状态。", true);
  // Here the detail becomes part of the sentence, since no rule recognised it.
  return make("platform", QStringLiteral("平台请求失败：") + d, "请稍后重试。", true);
}

OperationError classify_db_error(const std::exception& exc) {
  if (is_cancellation(exc)) return cancelled("数据库操作已取消。");
  const QString d = detail::safe_message(exc);
  const QString l = text::lower(d);
  // Both the type and the word are needed. A "locked" message from another exception type goes on
  // to the rules below.
  if (is_sqlite_operational(exc) && l.contains(QLatin1String("locked")))
    return make("db_busy", QStringLiteral("数据库正被其他进程占用，暂时无法写入。"), "请关闭其他实例后重试。", true);
  if (contains_any(l, {"readonly", "read-only", "disk i/o"}))
    return make("db_readonly", QStringLiteral("数据库处于只读状态或磁盘 I/O 失败。"),
                "请检查磁盘权限与可用空间后重试。", true);
  // Tested before the migration words: "malformed database schema" contains "schema" too, but it
  // is about a damaged file, not a failed upgrade.
  if (contains_any(l, {"corrupt", "malformed", "no such table"}))
    return make("db_corrupt", QStringLiteral("数据库文件可能损坏。"), "请查看诊断日志，必要时从备份恢复。", false);
  if (contains_any(l, {"migrate", "schema"}))
    return make("db_migration", QStringLiteral("数据库升级失败。"), "请查看诊断日志后重启应用；旧数据不会被删除。",
                false);
  return make("db", QStringLiteral("数据库操作失败：") + d, "请稍后重试或查看诊断日志。", true);
}

// Sentences are prefixed with the path when one is given, as in "/music/a.flac：文件或目录不存在。".
// Permission and missing-file rules accept either the errno value or the wording, so exceptions
// that carry only text are still recognised.
OperationError classify_fs_error(const std::exception& exc, const QString& path) {
  if (is_cancellation(exc)) return cancelled("文件操作已取消。");
  const QString d = detail::safe_message(exc);
  const QString l = text::lower(d);
  // A file path is free text, not an address: "?" and "&" in a name must show as they are.
  const QString prefix = path.isEmpty() ? QString() : platform::redact(path) + QStringLiteral("：");
  if (is_access_denied(exc) || l.contains(QLatin1String("permission")))
    return make("fs_permission", prefix + QStringLiteral("无访问权限。"), "请检查文件夹权限后重试。", true);
  // Has to stay above the JSON rule: the message for a missing "list.json" may contain the file
  // name, and the word "json" in it would make the file look corrupt.
  if (is_not_found(exc) || l.contains(QLatin1String("no such file")))
    return make("fs_missing", prefix + QStringLiteral("文件或目录不存在。"), "请检查路径后重试。", true);
  if (contains_any(l, {"json", "decode", "malformed"}) || is_json_parse_error(exc))
    return make("fs_corrupt", prefix + QStringLiteral("文件格式损坏（JSON 解析失败）。"),
                "已跳过该文件，其他文件不受影响。", false);
  // These are broad words, so the rule comes after the more exact ones.
  if (contains_any(l, {"device", "write", "space"}))
    return make("fs_device", prefix + QStringLiteral("设备不可写或空间不足。"), "请检查设备连接与可用空间后重试。",
                true);
  return make("fs", prefix + QStringLiteral("文件操作失败：") + d, "请检查路径与权限后重试。", true);
}

OperationError classify_fs_error(const std::exception& exc, const std::filesystem::path& path) {
  return classify_fs_error(exc, fs::from_path(path));
}

// Apart from cancellation, every failure gets the same category; the detail is what tells them
// apart.
OperationError classify_decode_error(const std::exception& exc) {
  if (is_cancellation(exc)) return cancelled("元数据读取已取消。");
  return make("decode", QStringLiteral("无法读取该文件标签：") + detail::safe_message(exc),
              "已跳过，继续处理其他文件。", false);
}

OperationError classify_unknown_error(const std::exception& exc) {
  if (is_cancellation(exc)) return cancelled("操作已取消。");
  OperationError r = make("unknown", QStringLiteral("发生意外错误：") + detail::safe_message(exc),
                          "请查看诊断日志，必要时重启应用。", false);
  // Fatality is judged by the exception's type name, not by its text.
  r.fatal = is_fatal(exc);
  return r;
}

OperationError classify_error(const std::exception& exc, const QString& context, const QString& path) {
  if (is_cancellation(exc)) return cancelled("操作已取消。");
  const QString ctx = text::lower(context);
  auto ctx_in = [&](std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (ctx == QLatin1String(w)) return true;
    return false;
  };
  // A platform error is routed by its type whatever the context says, so one raised during a "db"
  // step is still described as a platform problem.
  if (dynamic_cast<const platform::PlatformError*>(&exc)) return classify_platform_error(exc);
  // Connection failures are operating-system errors too, so this must precede the file system
  // rule: ECONNRESET with the context "scan" goes to the platform classifier, not to the file one.
  if (ctx_in({"platform", "provider", "login"}) || is_connection_error(exc)) return classify_platform_error(exc);
  // The unredacted text is only searched here and does not enter the result.
  const bool raw_mentions_db = text::lower(QString::fromUtf8(exc.what())).contains(QLatin1String("database"));
  // Without a database context, the word "database" counts only for SQLite and operating-system
  // errors; another exception that happens to mention it is not drawn in.
  if (ctx_in({"db", "database", "migration"}) || ((is_sqlite_error(exc) || os_error(exc)) && raw_mentions_db))
    return classify_db_error(exc);
  if (ctx_in({"decode", "tag", "metadata", "taglib"})) return classify_decode_error(exc);
  // An operating-system error that no earlier rule claimed is taken as a file failure even with an
  // empty or unknown context.
  if (ctx_in({"fs", "file", "backup", "restore", "scan", "sync"}) || os_error(exc)) return classify_fs_error(exc, path);
  return classify_unknown_error(exc);
}

OperationError classify_error(const std::exception_ptr& exc, const QString& context, const QString& path) {
  return with_exception(exc, [&](const std::exception& e) { return classify_error(e, context, path); });
}

OperationError classify_error(const std::exception& exc, const QString& context, const std::filesystem::path& path) {
  return classify_error(exc, context, fs::from_path(path));
}

QString describe_operation_error(const std::exception& exc, const QString& context, const QString& path) {
  return classify_error(exc, context, path).display();
}

QString describe_operation_error(const std::exception_ptr& exc, const QString& context, const QString& path) {
  return classify_error(exc, context, path).display();
}

QString describe_operation_error(const std::exception& exc, const QString& context, const std::filesystem::path& path) {
  return classify_error(exc, context, path).display();
}

}  // namespace corvalen::application
