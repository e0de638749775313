#include "application/downloads/platform_gate.h"

#include "application/downloads/downloader.h"
#include "base/logging_setup.h"

#include <algorithm>
#include <cmath>

namespace corvalen::application {

PlatformGate::PlatformGate(double limit) {
  const double whole = std::isfinite(limit) ? std::trunc(limit) : 1.0;
  limit_ = whole < 1.0 ? 1 : static_cast<int>(std::min(whole, 1e6));
}

int PlatformGate::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

int PlatformGate::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void PlatformGate::acquire() {
  std::unique_lock lock(mutex_);
  cond_.wait(lock, [this] { return active_ < limit_; });
  ++active_;
}

void PlatformGate::release() {
  {
    std::lock_guard lock(mutex_);
    active_ = std::max(0, active_ - 1);
  }
  cond_.notify_one();
}

void PlatformGate::throttle() {
  std::lock_guard lock(mutex_);
  if (limit_ == 1) return;
  limit_ = 1;
  download_log().warning("平台连续限流: 本批并发降为 1");
}

}  // namespace corvalen::application
