#pragma once
// Every slot and callback that Qt calls runs through guarded(): a failure that escaped it would
// end the program, so it is logged (with its trace) at ERROR and goes no further.
#include "base/logging_setup.h"

#include <utility>

namespace corvalen::ui {

template <class Fn>
void guarded(const char* what, Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
    try {
      get_log("ui").exception("界面操作失败: %s", QString::fromUtf8(what));
    } catch (...) {
    }
  }
}

}  // namespace corvalen::ui
