/*
 * Hooks a handler into the logging system that collects matching records in a list guarded by a
 * mutex. The query methods work on a copy taken by records(), so later records do not alter a
 * result already returned.
 */
#include "support/log_capture.h"

#include <mutex>

namespace corvalen::test {

struct LogCapture::Handler : LogHandler {
  // `below` is built from the member, since `p` has been moved from; this needs `prefix` declared
  // first.
  explicit Handler(QString p) : prefix(std::move(p)), below(prefix + QLatin1Char('.')) {}
  bool wanted(const QString& logger) const { return logger == prefix || logger.startsWith(below); }
  void emit(const LogRecord& r) override {
    if (!wanted(r.logger)) return;
    std::lock_guard lock(m);
    got.push_back(r);
  }
  std::vector<LogRecord> copy() const {
    std::lock_guard lock(m);
    return got;
  }

  const QString prefix;
  const QString below;
  mutable std::mutex m;
  std::vector<LogRecord> got;
};

LogCapture::LogCapture(QString prefix)
    : handler_(std::make_shared<Handler>(std::move(prefix))), old_level_(root_level()) {
  set_root_level(DEBUG);
  add_handler(handler_);
}

// Captures that overlap must end in reverse order: if the outer one ended first, the inner one
// would put back the DEBUG it found.
LogCapture::~LogCapture() {
  remove_handler(handler_);
  set_root_level(old_level_);
}

std::vector<LogRecord> LogCapture::records() const { return handler_->copy(); }

QStringList LogCapture::lines() const {
  QStringList out;
  for (const LogRecord& r : records()) out.push_back(level_name(r.level) + QLatin1Char(' ') + r.message);
  return out;
}

QStringList LogCapture::messages(int level) const {
  QStringList out;
  for (const LogRecord& r : records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

bool LogCapture::has(int level, const QString& message) const { return messages(level).contains(message); }

std::vector<LogRecord> LogCapture::of(const QString& logger, int level) const {
  std::vector<LogRecord> out;
  for (const LogRecord& r : records())
    if (r.logger == logger && r.level == level) out.push_back(r);
  return out;
}

void LogCapture::clear() {
  // Takes the handler's own mutex, as another thread may be appending in emit().
  std::lock_guard lock(handler_->m);
  handler_->got.clear();
}

}  // namespace corvalen::test
