#pragma once
// The program's error family. Callers catch exactly the kinds they are told to:
//   invalid value       std::invalid_argument
//   file system         std::filesystem::filesystem_error / std::system_error (with errno)
//   database            DatabaseError and its kinds (busy, constraint, read-only)
//   runtime             std::runtime_error
//   cancellation        CancelledError (normal control flow, never a failure)
// Errors of our own carry the type name that failure texts across threads use
// ("<type name>: <message>"); error_type_name() names every other kind too.
#include <QString>
#include <QStringList>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>

namespace corvalen {

// Mixed into the program's own error classes so that error_type_name() finds their names.
class NamedError {
 public:
  virtual ~NamedError() = default;
  virtual const char* type_name() const noexcept = 0;
};

// Cooperative cancellation; the message is "任务已取消" unless another is given.
class CancelledError : public std::runtime_error, public NamedError {
 public:
  CancelledError();
  explicit CancelledError(const std::string& message);
  const char* type_name() const noexcept override { return "CancelledError"; }
};

// Failure messages that, trimmed and lower-cased, mean a cancellation: "canceled", "cancelled",
// "已取消", "取消". A message that merely contains one of them does not count.
const QStringList& cancelled_messages();
bool is_cancelled_message(const QString& message);

// Database failures. `code` is the SQLite (extended) result code, 0 when none.
class DatabaseError : public std::runtime_error, public NamedError {
 public:
  explicit DatabaseError(const std::string& message, int code = 0, int extended_code = 0)
      : std::runtime_error(message), code_(code), extended_code_(extended_code) {}
  int code() const noexcept { return code_; }
  int extended_code() const noexcept { return extended_code_; }
  // Busy, locked, I/O and similar operational failures: "OperationalError".
  const char* type_name() const noexcept override { return "OperationalError"; }

 private:
  int code_;
  int extended_code_;
};

// The database is locked or busy beyond the busy time-out.
class DatabaseBusyError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A UNIQUE, FOREIGN KEY, NOT NULL or CHECK constraint refused the change.
class DatabaseConstraintError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  const char* type_name() const noexcept override { return "IntegrityError"; }
};

// The database or its folder cannot be written.
class DatabaseReadOnlyError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// Use of a database connection from a thread other than the one that opened it, or after close.
class DatabaseProgrammingError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  const char* type_name() const noexcept override { return "ProgrammingError"; }
};

// A stored file (JSON) that cannot be parsed.
class DecodeError : public std::runtime_error, public NamedError {
 public:
  using std::runtime_error::runtime_error;
  const char* type_name() const noexcept override { return "JSONDecodeError"; }
};

// An answer from outside refused because its parse would hold more than its bound: valid JSON,
// yet too many values for its bytes. Its message names both ("more values than N bytes of an
// answer may hold (over M MiB)").
class OutsideJsonBoundError : public DecodeError {
 public:
  OutsideJsonBoundError(std::size_t answer_bytes, std::size_t limit_bytes);
  std::size_t answer_bytes() const noexcept { return answer_bytes_; }
  std::size_t limit_bytes() const noexcept { return limit_bytes_; }

 private:
  std::size_t answer_bytes_;
  std::size_t limit_bytes_;
};

// The type name of a failure, in the vocabulary the failure classification reads:
// our own classes by their names; std::system_error/filesystem_error by errno
// (PermissionError, FileNotFoundError, FileExistsError, IsADirectoryError, NotADirectoryError,
// TimeoutError, ConnectionRefusedError, ConnectionResetError, ConnectionError, OSError);
// std::invalid_argument as ValueError; std::bad_alloc as MemoryError; std::bad_exception (a failure
// of the runtime itself) as SystemError; other runtime errors as RuntimeError.
QString error_type_name(const std::exception& e);
QString error_type_name(const std::exception_ptr& e);
// The failure's message as a text (UTF-8 decoded).
QString error_message(const std::exception& e);
// "<type name>: <message>" for a failure handed across a thread boundary.
QString failure_text(const std::exception& e);
QString failure_text(const std::exception_ptr& e);

// Throws std::filesystem::filesystem_error for errno `err` with a message naming `path`.
[[noreturn]] void throw_fs_error(const std::string& what, const std::string& path, int err);

}  // namespace corvalen
