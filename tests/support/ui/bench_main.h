#pragma once
// The main of a window benchmark program: one QApplication on the offscreen platform, without
// the session bus, over a temporary APPDATA. For benchmark programs only (needs Google Benchmark).
#include "support/temp_appdata.h"

#include <QApplication>
#include <benchmark/benchmark.h>

namespace corvalen::test {

inline int run_ui_benchmarks(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  TempAppData appdata;
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace corvalen::test
