/*
 * Names exceptions and turns them into text that can cross a thread boundary, recognises messages
 * that mean a cancellation, and throws file system errors built from an errno. An exception_ptr is
 * rethrown to reach its object and then takes the path of a plain reference. There error_type_name
 * tries its casts in order and takes the first that fits, and failure_text puts that name before
 * the message.
 */
#include "util/errors.h"

#include "util/text.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace corvalen {

// The shift by 20 gives whole MiB rounded down for the text, so 1,572,864 bytes read as 1 MiB,
// while limit_bytes_ keeps the exact count.
OutsideJsonBoundError::OutsideJsonBoundError(std::size_t answer_bytes, std::size_t limit_bytes)
    : DecodeError("more values than " + std::to_string(answer_bytes) + " bytes of an answer may hold (over " +
                  std::to_string(limit_bytes >> 20) + " MiB)"),
      answer_bytes_(answer_bytes),
      limit_bytes_(limit_bytes) {}

CancelledError::CancelledError() : std::runtime_error("任务已取消") {}
CancelledError::CancelledError(const std::string& message) : std::runtime_error(message) {}

const QStringList& cancelled_messages() {
  // Entries must be in lower case: is_cancelled_message folds only the message it compares.
  static const QStringList m = {QStringLiteral("canceled"), QStringLiteral("cancelled"), QStringLiteral("已取消"),
                                QStringLiteral("取消")};
  return m;
}

bool is_cancelled_message(const QString& message) {
  return cancelled_messages().contains(text::lower(text::strip(message)));
}

namespace {

const char* errno_name(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "PermissionError";
    case ENOENT: return "FileNotFoundError";
    case EEXIST:
    case ENOTEMPTY: return "FileExistsError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    case ETIMEDOUT: return "TimeoutError";
    case ECONNREFUSED: return "ConnectionRefusedError";
    case ECONNRESET: return "ConnectionResetError";
    case ECONNABORTED: return "ConnectionAbortedError";
    case EPIPE: return "BrokenPipeError";
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN: return "ConnectionError";
    default: return "OSError";
  }
}

}  // namespace

QString error_type_name(const std::exception& e) {
  // Must come first: our classes also derive from std::runtime_error, so a CancelledError would
  // otherwise be named RuntimeError.
  if (auto* named = dynamic_cast<const NamedError*>(&e)) return QString::fromLatin1(named->type_name());
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
    // In another category the same number can mean something else, so only these two are read as
    // errno.
    if (se->code().category() == std::generic_category() || se->code().category() == std::system_category())
      return QString::fromLatin1(errno_name(se->code().value()));
    return QStringLiteral("OSError");
  }
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::out_of_range*>(&e) ||
      dynamic_cast<const std::domain_error*>(&e))
    return QStringLiteral("ValueError");
  if (dynamic_cast<const std::bad_alloc*>(&e)) return QStringLiteral("MemoryError");
  // The runtime's own failure while handling a failure.
  if (dynamic_cast<const std::bad_exception*>(&e)) return QStringLiteral("SystemError");
  // Stays below the std::system_error test, because that class is a runtime_error too.
  if (dynamic_cast<const std::runtime_error*>(&e)) return QStringLiteral("RuntimeError");
  return QStringLiteral("Exception");
}

QString error_type_name(const std::exception_ptr& e) {
  // std::rethrow_exception needs a non-null pointer.
  if (!e) return QStringLiteral("Exception");
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_type_name(ex);
  } catch (...) {
    return QStringLiteral("Exception");
  }
}

QString error_message(const std::exception& e) { return QString::fromUtf8(e.what()); }

QString failure_text(const std::exception& e) { return error_type_name(e) + QStringLiteral(": ") + error_message(e); }

QString failure_text(const std::exception_ptr& e) {
  if (!e) return QStringLiteral("Exception: ");
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return failure_text(ex);
  } catch (...) {
    return QStringLiteral("Exception: ");
  }
}

// The generic category lets error_type_name read err back: ENOENT becomes FileNotFoundError.
void throw_fs_error(const std::string& what, const std::string& path, int err) {
  throw std::filesystem::filesystem_error(what, std::filesystem::path(path),
                                          std::error_code(err, std::generic_category()));
}

}  // namespace corvalen
