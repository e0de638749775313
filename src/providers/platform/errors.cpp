#include "providers/platform/errors.h"

#include "providers/platform/redact.h"

#include <QRegularExpression>
#include <QStringList>

namespace corvalen::providers::platform {

PlatformError::Fields PlatformError::make_fields(const Defaults& defaults, const QString& message,
                                                 std::optional<int> status_code, const QString& url) {
  Fields f;
  f.url = url.isEmpty() ? QString() : redact_url(url);
  f.status_code = status_code ? status_code : defaults.status_code;
  f.message = message.isEmpty() ? QString::fromUtf8(defaults.message) : redact(message);
  QStringList parts{f.message};
  if (f.status_code) parts << QStringLiteral("HTTP ") + QString::number(*f.status_code);
  if (!f.url.isEmpty()) parts << QStringLiteral("url=") + f.url;
  f.description = parts.join(QStringLiteral(" / "));
  return f;
}

PlatformError::PlatformError(const Defaults& defaults, const QString& message, std::optional<int> status_code,
                             const QString& url)
    : PlatformError(make_fields(defaults, message, status_code, url)) {}

PlatformError::PlatformError(Fields f)
    : std::runtime_error(f.description.toStdString()),
      message_(std::move(f.message)),
      status_code_(f.status_code),
      url_(std::move(f.url)),
      description_(std::move(f.description)) {}

PlatformAuthExpiredError login_lost(const QString& platform_name) {
  return PlatformAuthExpiredError(WithoutStatus{},
                                  platform_name + QStringLiteral("的登录已过期，请点「平台账号」重新扫码登录"));
}

QString describe_error(const std::exception& exc) {
  if (auto* p = dynamic_cast<const PlatformError*>(&exc)) return p->describe();
  QString text = redact(exc);
  if (text.isEmpty()) text = error_type_name(exc);
  return text;
}

QString describe_error(const std::exception_ptr& exc) {
  if (!exc) return QStringLiteral("Exception");
  try {
    std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    return describe_error(e);
  } catch (...) {
    return QStringLiteral("Exception");
  }
}

bool platform_unreachable(const QString& failure_text) {
  const int sep = failure_text.indexOf(QStringLiteral(": "));
  const QString name = sep < 0 ? QString() : failure_text.left(sep);
  // ConnectionError, ConnectionRefusedError, ConnectionResetError: the socket's own failures.
  if (name == QLatin1String("PlatformNetworkError") || name.startsWith(QLatin1String("Connection"))) return true;
  // A platform error's description: "<message> / HTTP <status> / url=<address>".
  static const QRegularExpression local_gateway(
      QStringLiteral(R"(/ HTTP 50[234] / url=https?://(127\.[0-9.]+|localhost|\[::1\])[:/])"),
      QRegularExpression::CaseInsensitiveOption);
  return local_gateway.match(failure_text).hasMatch();
}

bool platform_unreachable(const std::exception& exc) { return platform_unreachable(failure_text(exc)); }

QString with_unreachable_hint(const QString& text, bool unreachable) {
  return unreachable ? text + QLatin1Char('\n') + UNREACHABLE_HINT : text;
}

}  // namespace corvalen::providers::platform
