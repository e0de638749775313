#pragma once
// Turns a failure into the one description of it that a user may see: a category word for
// programs, a redacted Chinese sentence, a next step, whether retrying can help, and whether the
// failure is fatal. Raw errors and their traces belong in the log only.
#include <QString>
#include <QStringList>
#include <exception>
#include <filesystem>
#include <functional>

namespace corvalen::application {

struct OperationError {
  QString category{};
  QString user_message{};
  QString action{};
  bool recoverable = false;
  bool fatal = false;

  // user_message, then one blank and action when there is an action.
  QString display() const;
  bool operator==(const OperationError&) const = default;
};

// Type names of the failures after which the process cannot be trusted to go on: exhausted
// memory, an internal error of the runtime, exceeded recursion depth.
inline const QStringList FATAL_EXCEPTIONS = {QStringLiteral("MemoryError"), QStringLiteral("SystemError"),
                                             QStringLiteral("RecursionError")};

using Classifier = std::function<OperationError(const std::exception&)>;

OperationError classify_platform_error(const std::exception& exc);
OperationError classify_db_error(const std::exception& exc);
// `path`, when given, is shown (redacted) before the sentence.
OperationError classify_fs_error(const std::exception& exc, const QString& path = {});
OperationError classify_fs_error(const std::exception& exc, const std::filesystem::path& path);
OperationError classify_decode_error(const std::exception& exc);
OperationError classify_unknown_error(const std::exception& exc);

// Picks a classifier by the failure's kind and the caller's context word ("db", "fs", "platform",
// "decode", ...; compared whole after lower-casing).
OperationError classify_error(const std::exception& exc, const QString& context = {}, const QString& path = {});
OperationError classify_error(const std::exception_ptr& exc, const QString& context = {}, const QString& path = {});
OperationError classify_error(const std::exception& exc, const QString& context, const std::filesystem::path& path);

// The display() text of classify_error's record.
QString describe_operation_error(const std::exception& exc, const QString& context = {}, const QString& path = {});
QString describe_operation_error(const std::exception_ptr& exc, const QString& context = {}, const QString& path = {});
QString describe_operation_error(const std::exception& exc, const QString& context, const std::filesystem::path& path);

namespace detail {
// The safe detail of a failure: its describe_error text, redacted once more when it still looks
// like it carries a credential.
QString safe_message(const std::exception& exc);
bool is_token_in_message(const QString& message);
}  // namespace detail

}  // namespace corvalen::application
