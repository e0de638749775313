#pragma once
// Collects the log records of a test; restores the root level when it ends.
#include "base/logging_setup.h"

#include <memory>
#include <vector>

namespace corvalen::test {

class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<Handler>()), old_level_(root_level()) {
    set_root_level(DEBUG);
    add_handler(handler_);
  }
  ~LogCapture() {
    remove_handler(handler_);
    set_root_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogRecord>& records() const { return handler_->records; }
  // Records of one logger at one level.
  std::vector<LogRecord> of(const QString& logger, int level) const {
    std::vector<LogRecord> out;
    for (const LogRecord& r : handler_->records)
      if (r.logger == logger && r.level == level) out.push_back(r);
    return out;
  }

 private:
  struct Handler : LogHandler {
    std::vector<LogRecord> records;
    void emit(const LogRecord& r) override { records.push_back(r); }
  };
  std::shared_ptr<Handler> handler_;
  int old_level_;
};

}  // namespace corvalen::test
