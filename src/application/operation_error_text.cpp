/*
 * Rebuilds an OperationError when only the text of a failure is left. The text is stripped,
 * redacted and split into a type name and a detail, then keyword rules run from top to bottom and
 * the first match wins. Rules on the name come largely before those on the whole text, because the
 * name is the firmer evidence. All results are recoverable and non-fatal.
 */
#include "application/operation_error_text.h"

#include "providers/platform/errors.h"
#include "providers/platform/redact.h"
#include "util/text.h"

#include <initializer_list>

namespace corvalen::application {

namespace {

bool contains_any(const QString& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (s.contains(QString::fromUtf8(w))) return true;
  return false;
}

OperationError make(const char* category, const QString& message, const QString& action) {
  return {QString::fromUtf8(category), message, action, true, false};
}

}  // namespace

OperationError classify_error_text(const std::optional<QString>& text, const QString& /*context*/) {
  const QString raw = text::strip(text.value_or(QString()));
  // Absent, empty and blank text end here, so the rules below have something to read.
  if (raw.isEmpty())
    return make("unknown", QStringLiteral("操作失败（没有错误详情）。"), QStringLiteral("请重试或查看诊断日志。"));
  // Every rule reads only the redacted text, so nothing masked can reach the result.
  const QString safe = providers::platform::redact(raw);
  // Splits at the first ": ", so "OSError: read: failed" gives "OSError" and "read: failed".
  // Without a separator the whole text serves as the name and there is no detail.
  const int sep = safe.indexOf(QStringLiteral(": "));
  const QString name = sep < 0 ? safe : safe.left(sep);
  const QString detail = sep < 0 ? QString() : safe.mid(sep + 2);
  const QString key = text::lower(name);
  const QString lower = text::lower(safe);
  const QString details = detail.isEmpty() ? QString() : QStringLiteral("详情：") + detail;

  if (key.contains(QLatin1String("cancel")) || safe.contains(QStringLiteral("取消")))
    return make("cancelled", QStringLiteral("操作已取消。"), {});
  // Worked out first because both "unauthorized" and a name like "AuthExpired" contain "auth";
  // without the exclusion below they would be reported as not logged in.
  const bool expired = contains_any(key, {"expire", "unauthorized"});
  if (key.contains(QLatin1String("notloggedin")) || (key.contains(QLatin1String("auth")) && !expired))
    return make("auth", QStringLiteral("尚未登录平台账号，请先登录。"), details);
  if (expired) return make("auth", QStringLiteral("登录状态已过期，请重新登录平台账号。"), details);
  if (contains_any(key, {"ratelimit", "too many"}))
    return make("rate_limit", QStringLiteral("平台请求过于频繁，被暂时限流。"), QStringLiteral("请稍后再试。"));
  if (contains_any(key, {"timeout", "network", "connection"}))
    return make("network", QStringLiteral("网络或平台服务不可用。"), QStringLiteral("请检查网络后重试。"));
  if (contains_any(key, {"operationalerror", "locked", "busy"}))
    return make("db", QStringLiteral("本地数据库正忙，本次操作未完成。"), QStringLiteral("请稍后重试。"));
  if (key.contains(QLatin1String("permission")) || contains_any(lower, {"errno 13", "no space"}))
    return make("fs", QStringLiteral("没有权限或磁盘空间不足，操作未完成。"), details);
  // A second, wider look for names that say nothing themselves: "OSError: Connection refused"
  // passes the name rules and is recognised here.
  if (contains_any(lower, {"timeout", "timed out", "connection"}))
    return make("network", QStringLiteral("网络或平台服务不可用。"), QStringLiteral("请检查网络后重试。"));
  // A failure that says nothing of the network by its type may still be one the network causes.
  return make("unknown",
              providers::platform::with_unreachable_hint(QStringLiteral("操作失败：") + safe,
                                                         providers::platform::platform_unreachable(safe)),
              QStringLiteral("请重试；若反复失败请查看诊断日志。"));
}

QString describe_error_text(const std::optional<QString>& text, const QString& context) {
  return classify_error_text(text, context).display();
}

}  // namespace corvalen::application
