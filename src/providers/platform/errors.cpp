#include "providers/platform/errors.h"

#include "providers/platform/redact.h"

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

}  // namespace corvalen::providers::platform
