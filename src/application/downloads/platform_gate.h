#pragma once
// The gate between the downloader's worker pool and one platform.
#include <condition_variable>
#include <mutex>

namespace corvalen::application {

// A counting gate between the worker pool and one platform: at most limit() holders inside.
// throttle() lowers the limit to 1 for good.
class PlatformGate {
 public:
  // The limit taken as a whole number (the fraction dropped), at least 1.
  explicit PlatformGate(double limit);
  int limit() const;
  int active() const;
  // Waits while the gate is full. No time-out.
  void acquire();
  // Never lets the count of holders fall below 0; wakes one waiter.
  void release();
  // Lowers the limit to 1 with one WARNING; nothing when it already is 1.
  void throttle();

  // Holds a place for its lifetime.
  class Scope {
   public:
    explicit Scope(PlatformGate& gate) : gate_(gate) { gate_.acquire(); }
    ~Scope() { gate_.release(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    PlatformGate& gate_;
  };

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  int limit_;
  int active_ = 0;
};

}  // namespace corvalen::application
