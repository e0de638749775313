#pragma once
// Cooperative cancellation: one thread asks long work on another thread to stop at its next safe
// point. A request only sets a flag and runs the callbacks registered so far; the work stops when
// it next calls check(), which throws CancelledError. A request is no proof that the work has
// stopped: whoever must know waits for the work's own end.
#include "util/errors.h"

#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace corvalen::application {

using corvalen::CancelledError;

// The failure messages that mean a cancellation (compared trimmed and lower-cased, never as a
// part of a longer message): "canceled", "cancelled", "已取消", "取消".
inline const QStringList& CANCELLED_MESSAGES() { return cancelled_messages(); }

class CancellationToken {
 public:
  using Callback = std::function<void()>;

  CancellationToken() = default;
  CancellationToken(const CancellationToken&) = delete;
  CancellationToken& operator=(const CancellationToken&) = delete;

  // Sets the flag, wakes every waiter and runs the registered callbacks once, in registration
  // order, on this thread and outside the lock. A second request does nothing.
  void request_cancel();
  bool is_cancelled() const { return event_.load(std::memory_order_acquire); }
  // Throws CancelledError("任务已取消") once cancellation was requested, at every call.
  void check() const;
  // Blocks until cancellation is requested (true) or `timeout_s` seconds have passed (false);
  // absent waits without limit, zero or less answers at once.
  bool wait(std::optional<double> timeout_s = std::nullopt) const;
  // Runs `callback` once when cancellation is requested; at once, on this thread, when it
  // already was. A callback may call back into this token.
  void on_cancelled(Callback callback);

 private:
  // Runs one callback; a failure is logged on corvalen.tasks and goes no further.
  static void invoke(const Callback& callback);

  std::atomic<bool> event_{false};
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<Callback> callbacks_;
};

}  // namespace corvalen::application
