#pragma once
// Logging: one tree of named loggers under the root "corvalen", handlers on the root only.
// Every module takes its logger from get_log() and logs printf-style (%s, %d, %r):
//   static auto& log = get_log("sync");
//   log.info("同步开始: %s", path);
#include "util/fmt.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen {

enum LogLevel : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

struct LogRecord {
  int level = INFO;
  QString logger;     // full name, such as "corvalen.sync"
  QString message;    // arguments already put in
  QString traceback;  // lines that follow the record (a failure's trace), may be empty
  QDateTime time;     // local time of the record
};

// A destination of records; handle() is called under the handler's own lock.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  int level = NOTSET;
  void dispatch(const LogRecord& r);
  virtual void close() {}

 protected:
  virtual void emit(const LogRecord& r) = 0;

 private:
  std::mutex mutex_;
};

// The one line layout: "%(asctime)s.%(msecs)03d %(levelname)-7s [%(name)s] %(message)s".
QString format_record(const LogRecord& r);
QString level_name(int level);

class Logger {
 public:
  explicit Logger(QString name) : name_(std::move(name)) {}
  const QString& name() const { return name_; }
  bool is_enabled_for(int level) const;

  template <class... A>
  void debug(const char* f, const A&... a) {
    log(DEBUG, f, a...);
  }
  template <class... A>
  void info(const char* f, const A&... a) {
    log(INFO, f, a...);
  }
  template <class... A>
  void warning(const char* f, const A&... a) {
    log(WARNING, f, a...);
  }
  template <class... A>
  void error(const char* f, const A&... a) {
    log(ERROR, f, a...);
  }
  template <class... A>
  void critical(const char* f, const A&... a) {
    log(CRITICAL, f, a...);
  }
  // ERROR with the failure being handled (std::current_exception()) on the following lines.
  template <class... A>
  void exception(const char* f, const A&... a) {
    if (is_enabled_for(ERROR)) emit_record(ERROR, pyfmt(f, a...), trace_of(std::current_exception()));
  }
  template <class... A>
  void log(int level, const char* f, const A&... a) {
    if (is_enabled_for(level)) emit_record(level, pyfmt(f, a...));
  }
  // A record with a failure's trace at any level.
  template <class... A>
  void log_failure(int level, const std::exception_ptr& e, const char* f, const A&... a) {
    if (is_enabled_for(level)) emit_record(level, pyfmt(f, a...), trace_of(e));
  }
  void emit_record(int level, const QString& message, const QString& traceback = {});

  static QString trace_of(const std::exception_ptr& e);

 private:
  QString name_;
};

// The logger "corvalen.<rest>": a leading "corvalen." is removed up to twice first, so a module
// name, a short word and a full logger name all give the same logger.
Logger& get_log(const QString& name);
inline Logger& get_log(const char* name) { return get_log(QString::fromUtf8(name)); }
Logger& root_logger();

// Root level and handlers. Records below the root level are dropped. While no handler is
// attached, WARNING and above go to standard error as the bare message.
int root_level();
void set_root_level(int level);
void add_handler(std::shared_ptr<LogHandler> h);
void remove_handler(const std::shared_ptr<LogHandler>& h);
std::vector<std::shared_ptr<LogHandler>> handlers();

constexpr const char* LOG_DIR_NAME = "logs";
constexpr const char* LOG_FILE_NAME = "corvalen.log";
constexpr int KEEP_DAYS = 14;

// The number of a level name as recent_lines reads it ("WARN" and "FATAL" included); absent for
// any other text. The name is matched exactly, in upper case.
std::optional<int> level_number(const QString& name);

// Local time now; tests hand the file handler a clock of their own.
using LogClock = std::function<QDateTime()>;

// Appends records to "<dir>/corvalen.log" (UTF-8, one write per record, LF line ends) and
// rotates it at the first record at or after local midnight into "corvalen.log.<YYYY-MM-DD>",
// the day the file covers, keeping `backup_count` rotated files. The first rotation is due at the
// midnight after the existing file's last change, so a file left from an earlier day is rotated
// by the first record. Several processes may share the file: a dated file that exists is never
// replaced (the next free "<name>.<N>" is taken), and a file another process has rotated already
// is not rotated again, only reopened. Failing writes or rotations notify standard error and
// never fail the caller.
class RotatingFileHandler : public LogHandler {
 public:
  // Opens the file for appending; throws std::filesystem::filesystem_error.
  explicit RotatingFileHandler(const std::filesystem::path& dir, int backup_count = KEEP_DAYS, LogClock clock = {});
  ~RotatingFileHandler() override;
  void close() override;
  const std::filesystem::path& path() const { return path_; }
  QDateTime rollover_at() const;

 protected:
  void emit(const LogRecord& r) override;

 private:
  void rotate(const QDateTime& now);
  void reopen();
  void delete_extra_backups();

  std::filesystem::path dir_;
  std::filesystem::path path_;
  int backup_count_;
  LogClock clock_;
  mutable std::mutex io_;
  int fd_ = -1;
  QDateTime rollover_at_;
};

// Writes each record, formatted, to standard error.
class ConsoleHandler : public LogHandler {
 protected:
  void emit(const LogRecord& r) override;
};

// The first local midnight after `t`.
QDateTime next_midnight(const QDateTime& t);

// The default log folder (APPDATA rule, then "corvalen", then "logs"); creates nothing.
std::filesystem::path default_log_dir();
struct SetupOptions {
  std::optional<std::filesystem::path> log_dir;
  int console_level = WARNING;
};
// Creates the folder; on the first call attaches the file and console handlers. Returns the folder.
std::filesystem::path setup_logging(const SetupOptions& options = {});
void reset_logging();
bool logging_configured();
// The last `n` lines of the current log file whose level is at least `level` (a level name in
// any case; another text means ERROR). A line's level is its third blank-separated field when
// that is an upper-case level name, else 0, so trace lines come back only for NOTSET. As with a
// slice from -n, n = 0 gives all kept lines and n = -k all but the first k. A missing file gives
// an empty list; an unreadable one throws std::filesystem::filesystem_error. With `tail_bytes`
// (n > 0 only) no more than that many bytes from the file's end are read, however few lines
// qualify: a log of any size costs the same.
QStringList recent_lines(const std::optional<std::filesystem::path>& log_dir = std::nullopt, int n = 100,
                         const QString& level = QStringLiteral("ERROR"),
                         std::optional<int64_t> tail_bytes = std::nullopt);
// "<local time> | <msg> | name=value | …"; logs nothing.
QString mark_milestone(const QString& msg, const std::vector<std::pair<QString, PyValue>>& fields = {});
// Deletes rotated log files older than 14 days; returns how many.
int purge_old(const std::optional<std::filesystem::path>& log_dir = std::nullopt);

}  // namespace corvalen
