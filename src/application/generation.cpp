#include "application/generation.h"

namespace corvalen::application {

int64_t Generation::value() const {
  std::lock_guard<std::mutex> guard(lock_);
  return value_;
}

int64_t Generation::bump() {
  std::lock_guard<std::mutex> guard(lock_);
  return ++value_;
}

}  // namespace corvalen::application
