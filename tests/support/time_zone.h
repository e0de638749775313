#pragma once
// Sets the process's time zone (TZ, then tzset) for a scope and restores the previous one. The
// test programs run with TZ=UTC, which hides mix-ups of local time and UTC; a test that reads or
// writes local times sets a zone with an offset.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace corvalen::test {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace corvalen::test
