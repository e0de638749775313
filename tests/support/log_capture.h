#pragma once
// Captures the log records of a test: every record, from DEBUG up, of the loggers at or below a
// name ("corvalen" = all of them; "corvalen.device" takes "corvalen.device.x" but not
// "corvalen.devices"). Records may come from any thread. The root level is lowered to DEBUG
// while the capture lives and restored afterwards.
#include "base/logging_setup.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace corvalen::test {

class LogCapture {
 public:
  explicit LogCapture(QString prefix = QStringLiteral("corvalen"));
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every captured record, in order.
  std::vector<LogRecord> records() const;
  // "LEVEL message" of every record, in order.
  QStringList lines() const;
  // The messages of the records at exactly `level`, in order.
  QStringList messages(int level) const;
  // Whether a record at `level` has exactly this message.
  bool has(int level, const QString& message) const;
  // The records of one logger (full name) at exactly `level`.
  std::vector<LogRecord> of(const QString& logger, int level) const;
  void clear();

 private:
  struct Handler;
  std::shared_ptr<Handler> handler_;
  int old_level_;
};

}  // namespace corvalen::test
