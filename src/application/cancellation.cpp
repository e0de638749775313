/*
 * Keeps the flag, the callback list and the waiters consistent under one mutex. request_cancel()
 * and on_cancelled() each decide under that mutex who runs a callback and then run it after
 * unlocking, so it runs once, whichever call comes first.
 */
#include "application/cancellation.h"

#include "base/logging_setup.h"

#include <chrono>

namespace corvalen::application {

void CancellationToken::request_cancel() {
  std::vector<Callback> taken;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (event_.load(std::memory_order_relaxed)) return;
    event_.store(true, std::memory_order_release);
    // Emptying the member under the lock hands the callbacks to this call, and a callback can then
    // use the token without deadlock.
    taken.swap(callbacks_);
    // Notified under the mutex, so a waiter between its test of the flag and its sleep
    // cannot miss the wake-up.
    changed_.notify_all();
  }
  for (const auto& cb : taken) invoke(cb);
}

void CancellationToken::check() const {
  if (is_cancelled()) throw CancelledError();
}

bool CancellationToken::wait(std::optional<double> timeout_s) const {
  if (is_cancelled()) return true;
  if (timeout_s && *timeout_s <= 0) return is_cancelled();
  std::unique_lock<std::mutex> guard(lock_);
  auto cancelled = [this] { return event_.load(std::memory_order_acquire); };
  if (!timeout_s) {
    changed_.wait(guard, cancelled);
    return true;
  }
  const auto limit = std::chrono::duration<double>(*timeout_s);
  return changed_.wait_for(guard, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit), cancelled);
}

void CancellationToken::on_cancelled(Callback callback) {
  bool already;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Reading the flag under the lock leaves no gap in which a callback is queued after
    // request_cancel() took the list.
    already = event_.load(std::memory_order_relaxed);
    if (!already) callbacks_.push_back(callback);
  }
  if (already) invoke(callback);
}

void CancellationToken::invoke(const Callback& callback) {
  try {
    if (callback) callback();
  } catch (...) {
    static Logger& log = get_log("tasks");
    log.exception("取消通知失败（继续收尾）");
  }
}

}  // namespace corvalen::application
