#pragma once
// The sync engine: byte progress with its speed meter, the chunked copy that reports the bytes
// copied as it goes, and the probe that describes any folder as a possible sync target.
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

namespace corvalen {
class Logger;
}

namespace corvalen::application {

// The engine's logger, "corvalen.application.sync_engine".
Logger& sync_engine_log();

// Live byte progress of a transfer. Immutable once built, so a receiver may keep it or hand it
// to another thread.
struct TransferProgress {
  int64_t done_files = 0;
  int64_t total_files = 0;
  int64_t done_bytes = 0;
  int64_t total_bytes = 0;
  double bytes_per_sec = 0.0;
  QString current_name{};

  // 0.0 .. 100.0; 100.0 when there are no bytes to move at all.
  double percent() const;
  bool operator==(const TransferProgress&) const = default;
};

// Seconds on a monotonic clock.
using MonotonicClock = std::function<double()>;
double monotonic_seconds();

namespace detail {

// Transfer speed over a sliding time window. One run on one thread; not thread-safe.
// The result is not clamped: a cumulative count that falls (a retried file starting again from
// zero) gives a negative rate until the larger samples leave the window.
class RateMeter {
 public:
  explicit RateMeter(double window_s = 2.0, MonotonicClock clock = monotonic_seconds);
  // Adds the sample (now, max(0, done_bytes)) and returns bytes per second.
  double rate(int64_t done_bytes);
  size_t sample_count() const { return samples_.size(); }

 private:
  double window_s_;
  MonotonicClock clock_;
  std::deque<std::pair<double, int64_t>> samples_;
  double start_;
};

// Copies src to dst (created or truncated) in 1 MiB chunks and returns the bytes copied. After
// every chunk `on_bytes` gets the cumulative count; its failures are logged and ignored.
// File-system errors propagate; a partly written dst stays for the caller to remove.
int64_t copy_with_progress(const QString& src, const QString& dst, const std::function<void(int64_t)>& on_bytes = {});

}  // namespace detail

// Chunk size of the copy.
constexpr int64_t COPY_CHUNK = 1048576;
// The file written and removed again to test whether a folder takes writes.
inline const QString WRITE_PROBE_NAME = QStringLiteral(".corvalen_write_probe");

// What is known about a possible sync target.
struct DeviceInfo {
  QString root{};
  QString label{};
  int64_t total = 0;
  int64_t free = 0;
  bool writable = false;
  bool operator==(const DeviceInfo&) const = default;
};

// Describes a folder as a sync target: the volume's total and free bytes and whether a file can
// be written in it. Absent when root is not an existing folder. A failure of the second reading
// of the disk usage (after a failed write test) propagates as a file-system error.
std::optional<DeviceInfo> probe_directory(const QString& root);

}  // namespace corvalen::application
