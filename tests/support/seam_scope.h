#pragma once
// A seam (util/seam.h) replaced for the life of the object, the previous function put back when
// it goes.
#include <utility>

namespace corvalen::test {

template <class SeamT, class Fn>
class SeamScope {
 public:
  SeamScope(SeamT& seam, Fn fn) : seam_(seam), old_(seam.set(std::move(fn))) {}
  ~SeamScope() { seam_.set(std::move(old_)); }
  SeamScope(const SeamScope&) = delete;
  SeamScope& operator=(const SeamScope&) = delete;

 private:
  SeamT& seam_;
  Fn old_;
};

}  // namespace corvalen::test
