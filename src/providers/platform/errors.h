#pragma once
// Failures of requests to a music platform. An error is made safe when it is built: its message
// and its address are redacted, so neither its text nor any field holds a credential in clear.
#include "util/errors.h"

#include <QString>
#include <exception>
#include <optional>
#include <stdexcept>

namespace corvalen::providers::platform {

class PlatformError : public std::runtime_error, public NamedError {
 public:
  static constexpr std::optional<int> DEFAULT_STATUS_CODE = std::nullopt;
  static constexpr const char* DEFAULT_MESSAGE = "平台请求失败";

  // An empty message gives the class's default message; an absent status code the class's own.
  explicit PlatformError(const QString& message = {}, std::optional<int> status_code = std::nullopt,
                         const QString& url = {})
      : PlatformError(Defaults{DEFAULT_STATUS_CODE, DEFAULT_MESSAGE}, message, status_code, url) {}

  const QString& message() const noexcept { return message_; }
  std::optional<int> status_code() const noexcept { return status_code_; }
  const QString& url() const noexcept { return url_; }
  // "<message> / HTTP <status> / url=<url>", the parts that are present.
  const QString& describe() const noexcept { return description_; }
  const char* type_name() const noexcept override { return "PlatformError"; }

 protected:
  // Subclasses hand their class constants in here: the texts are fixed at construction, never
  // looked up through virtual calls while the object is being built.
  struct Defaults {
    std::optional<int> status_code;
    const char* message;
  };
  PlatformError(const Defaults& defaults, const QString& message, std::optional<int> status_code, const QString& url);

 private:
  struct Fields {
    QString message;
    std::optional<int> status_code;
    QString url;
    QString description;
  };
  static Fields make_fields(const Defaults& defaults, const QString& message, std::optional<int> status_code,
                            const QString& url);
  explicit PlatformError(Fields f);

  QString message_;
  std::optional<int> status_code_;
  QString url_;
  QString description_;
};

// Builds a failure of a class whose status code is its default without that code: the answer came
// with another status (HTTP 200), and the text must not name one.
struct WithoutStatus {};

#define CORVALEN_PLATFORM_ERROR(Name, Status, Message)                                                                 \
  class Name : public PlatformError {                                                                                  \
   public:                                                                                                             \
    static constexpr std::optional<int> DEFAULT_STATUS_CODE = Status;                                                  \
    static constexpr const char* DEFAULT_MESSAGE = Message;                                                            \
    explicit Name(const QString& message = {}, std::optional<int> status_code = std::nullopt, const QString& url = {}) \
        : PlatformError(Defaults{DEFAULT_STATUS_CODE, DEFAULT_MESSAGE}, message, status_code, url) {}                  \
    Name(WithoutStatus, const QString& message, const QString& url = {})                                               \
        : PlatformError(Defaults{std::nullopt, DEFAULT_MESSAGE}, message, std::nullopt, url) {}                        \
    const char* type_name() const noexcept override { return #Name; }                                                  \
  };

// The login has expired; a new login is needed.
CORVALEN_PLATFORM_ERROR(PlatformAuthExpiredError, 401, "登录状态已过期，请重新登录")
// An interface that needs a login was called without one.
CORVALEN_PLATFORM_ERROR(PlatformNotLoggedInError, 401, "尚未登录平台账号")
// The server limits the request rate.
CORVALEN_PLATFORM_ERROR(PlatformRateLimitError, 429, "请求过于频繁（429 限流），请稍后重试")
// The previous QR-code login is still being confirmed.
CORVALEN_PLATFORM_ERROR(PlatformSessionBusyError, 409, "上一个扫码会话正在确认，请稍候")
// The network or the server did not answer in time.
CORVALEN_PLATFORM_ERROR(PlatformTimeoutError, std::nullopt, "平台请求超时")
// Name lookup, refused connection or no network.
CORVALEN_PLATFORM_ERROR(PlatformNetworkError, std::nullopt, "平台网络错误")

#undef CORVALEN_PLATFORM_ERROR

// A page of a list refused because the platform no longer takes the login (a code 301 or 401 in
// any spelling, an HTTP 401 or 403): the text says that the login of `platform_name` expired and how
// to log in again; it names no status the answer did not carry and no address (the caller logs it).
PlatformAuthExpiredError login_lost(const QString& platform_name);

// The safe text of any failure: a platform error's description, otherwise the redacted message,
// or the bare type name when that is empty.
QString describe_error(const std::exception& exc);
QString describe_error(const std::exception_ptr& exc);

// The line shown under a failure whose likely cause is that this computer cannot reach the
// platform at all, where nothing else in the failure's text says so.
inline const QString UNREACHABLE_HINT = QStringLiteral("可能是这台电脑连不上该平台：请检查网络连接后重试");

// Whether a failure says that the platform cannot be reached: a name lookup or connection failure,
// or a 502, 503 or 504 answer of the local API server, which answers so when it cannot reach the
// platform itself. The text form reads a failure text handed across a thread ("<type name>:
// <message>"); the exception form decides on that same text.
bool platform_unreachable(const QString& failure_text);
bool platform_unreachable(const std::exception& exc);

// `text`, followed by UNREACHABLE_HINT on a line of its own when `unreachable`.
QString with_unreachable_hint(const QString& text, bool unreachable);

}  // namespace corvalen::providers::platform
