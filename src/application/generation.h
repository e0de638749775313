#pragma once
// Late results are dropped: a job takes a token when it starts and hands it back with its
// result; a result whose token is no longer the current version is discarded. The version
// changes (bump) whenever the facts that pending results depend on change.
#include <cstdint>
#include <mutex>

namespace corvalen::application {

class Generation {
 public:
  Generation() = default;
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  // The current version; 0 at construction, only ever grows by one.
  int64_t value() const;
  // Increases the version by one and returns the new version.
  int64_t bump();
  // The current version, taken when an asynchronous job starts.
  int64_t token() const { return value(); }
  // True exactly when `token` is the current version; changes nothing.
  bool accept(int64_t token) const { return token == value(); }

 private:
  mutable std::mutex lock_;
  int64_t value_ = 0;
};

}  // namespace corvalen::application
