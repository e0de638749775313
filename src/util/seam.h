#pragma once
// A replaceable function that tests swap in (a clock, a hook, a platform query). Setting
// returns the previous function so a test can restore it; an empty function means "use the
// default", which the caller supplies.
#include <mutex>
#include <utility>

namespace corvalen {

template <class Fn>
class Seam {
 public:
  Fn set(Fn fn) {
    std::lock_guard lock(mutex_);
    Fn old = std::move(fn_);
    fn_ = std::move(fn);
    return old;
  }
  Fn get() const {
    std::lock_guard lock(mutex_);
    return fn_;
  }

 private:
  mutable std::mutex mutex_;
  Fn fn_;
};

}  // namespace corvalen
