// The handlers that setup_logging attaches: the daily rotated log file and standard error.
#include "base/logging_setup.h"

#include "util/errors.h"
#include "util/fs.h"

#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvalen {
namespace {

// Writes all bytes with as few write(2) calls as the kernel allows; false with errno on failure.
bool write_all(int fd, const QByteArray& bytes) {
  const char* p = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

// Logging must never fail the code that logs: trouble with the log itself goes to standard error.
void notify(const QString& what, int err) {
  QByteArray b =
      (QStringLiteral("日志写入失败: ") + what + QStringLiteral(": ") + QString::fromUtf8(std::strerror(err)) + '\n')
          .toUtf8();
  write_all(STDERR_FILENO, b);
}

int open_append(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

QByteArray line_bytes(const LogRecord& r) { return (format_record(r) + '\n').toUtf8(); }

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat a {
  }, b{};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

QDateTime next_midnight(const QDateTime& t) {
  const QDateTime local = t.toLocalTime();
  return QDateTime(local.date().addDays(1), QTime(0, 0), Qt::LocalTime);
}

RotatingFileHandler::RotatingFileHandler(const std::filesystem::path& dir, int backup_count, LogClock clock)
    : dir_(dir), path_(dir / LOG_FILE_NAME), backup_count_(backup_count), clock_(std::move(clock)) {
  struct stat st {};
  const bool existed = ::stat(path_.c_str(), &st) == 0;
  fd_ = open_append(path_);
  if (fd_ < 0) throw_fs_error("cannot open the log file", path_.string(), errno);
  rollover_at_ = next_midnight(existed  ? QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec)
                               : clock_ ? clock_()
                                        : QDateTime::currentDateTime());
}

RotatingFileHandler::~RotatingFileHandler() { close(); }

void RotatingFileHandler::close() {
  std::lock_guard<std::mutex> lock(io_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

QDateTime RotatingFileHandler::rollover_at() const {
  std::lock_guard<std::mutex> lock(io_);
  return rollover_at_;
}

void RotatingFileHandler::emit(const LogRecord& r) {
  std::lock_guard<std::mutex> lock(io_);
  // Without a clock of its own the record's time serves: reading the local time again for every
  // line costs as much as the rest of writing it.
  const QDateTime now = clock_ ? clock_() : r.time;
  if (now >= rollover_at_) rotate(now);
  if (fd_ < 0) reopen();
  if (fd_ < 0) return;
  if (!write_all(fd_, line_bytes(r))) notify(fs::from_path(path_), errno);
}

void RotatingFileHandler::reopen() {
  fd_ = open_append(path_);
  if (fd_ < 0) notify(fs::from_path(path_), errno);
}

void RotatingFileHandler::rotate(const QDateTime& now) {
  // The day the file covers is the day before the midnight that ends it.
  const QString day = rollover_at_.addDays(-1).date().toString(QStringLiteral("yyyy-MM-dd"));
  rollover_at_ = next_midnight(now);
  if (fd_ >= 0) {
    // The window and a command line share the file: the lock on it makes one of them rotate
    // while the other waits and then finds the new file in place.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (same_file(fd_, path_)) {
      const std::string base = path_.string() + "." + day.toStdString();
      std::string target = base;
      for (int i = 1;; ++i) {
        std::error_code ec;
        if (fs::rename_noreplace(path_, target, ec)) break;
        if (ec.value() != EEXIST || i > 9999) {
          notify(fs::from_path(path_), ec.value());
          break;
        }
        target = base + "." + std::to_string(i);
      }
    }
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
  reopen();
  delete_extra_backups();
}

void RotatingFileHandler::delete_extra_backups() {
  if (backup_count_ <= 0) return;
  static const QRegularExpression dated(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}(\\.\\d+)?$"));
  const std::string prefix = std::string(LOG_FILE_NAME) + ".";
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    if (dated.match(QString::fromStdString(name.substr(prefix.size()))).hasMatch()) names.push_back(name);
  }
  if (static_cast<int>(names.size()) <= backup_count_) return;
  std::sort(names.begin(), names.end());
  const size_t extra = names.size() - static_cast<size_t>(backup_count_);
  for (size_t i = 0; i < extra; ++i) ::unlink((dir_ / names[i]).c_str());
}

void ConsoleHandler::emit(const LogRecord& r) { write_all(STDERR_FILENO, line_bytes(r)); }

}  // namespace corvalen
