/*
 * Registers a log handler for the lifetime of one object and lets a test read back what it
 * received. The handler keeps each matching record twice, whole and as text, under a mutex that
 * the reading methods also take, so logging from other threads can go on meanwhile.
 */
#pragma once
// Collects the records of one logger during a test (INFO and above), restoring the root level.
#include "base/logging_setup.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>
#include <vector>

namespace corvalen::test {

class LogCapture {
 public:
  explicit LogCapture(QString logger = QStringLiteral("corvalen.providers.local"))
      : handler_(std::make_shared<Handler>(std::move(logger))), old_level_(root_level()) {
    // The old level was saved in the initialiser list, before this change, so the destructor can
    // put it back.
    set_root_level(DEBUG);
    add_handler(handler_);
  }
  ~LogCapture() {
    remove_handler(handler_);
    set_root_level(old_level_);
  }
  // "LEVEL message" lines in order.
  QStringList lines() const {
    std::lock_guard lock(handler_->m);
    return handler_->lines;
  }
  QStringList messages(int level) const {
    std::lock_guard lock(handler_->m);
    QStringList out;
    for (const auto& r : handler_->records)
      if (r.level == level) out.push_back(r.message);
    return out;
  }
  std::vector<LogRecord> records() const {
    std::lock_guard lock(handler_->m);
    return handler_->records;
  }

 private:
  struct Handler : LogHandler {
    explicit Handler(QString n) : name(std::move(n)) {}
    void emit(const LogRecord& r) override {
      // Exact match: records of child loggers are dropped too.
      if (r.logger != name) return;
      std::lock_guard lock(m);
      records.push_back(r);
      lines.push_back(level_name(r.level) + QLatin1Char(' ') + r.message);
    }
    QString name;
    mutable std::mutex m;
    std::vector<LogRecord> records;
    QStringList lines;
  };
  std::shared_ptr<Handler> handler_;
  int old_level_;
};

}  // namespace corvalen::test
