#pragma once
// The main of a window benchmark program: one QApplication on the offscreen platform, without
// the session bus, over a temporary APPDATA. For benchmark programs only (needs Google Benchmark).
#include "support/temp_appdata.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <benchmark/benchmark.h>

namespace corvalen::test {

// The longest gap between two ticks of a 1 ms timer on the interface thread since the meter was
// made, that is, the longest time the interface stood still while the event loop ran.
class StallMeter {
 public:
  StallMeter() {
    clock_.start();
    last_ = clock_.nsecsElapsed();
    ticker_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker_, &QTimer::timeout, [this] { tick(); });
    ticker_.start(1);
  }
  qint64 elapsed_ms() const { return clock_.elapsed(); }
  // The time since the last tick counts too.
  double longest_ms() {
    tick();
    return double(longest_) / 1e6;
  }

 private:
  void tick() {
    const qint64 now = clock_.nsecsElapsed();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 longest_ = 0;
  QTimer ticker_;
};

// `at_end` runs once the benchmarks are done, while the application object still exists (to
// close windows a benchmark keeps for the whole run).
inline int run_ui_benchmarks(int argc, char** argv, const std::function<void()>& at_end = {}) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  TempAppData appdata;
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (at_end) at_end();
  benchmark::Shutdown();
  return 0;
}

}  // namespace corvalen::test
