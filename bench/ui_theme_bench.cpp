// The theme on the interface thread, offscreen:
//  - 100k current_theme() while following the system (one system read in the 2-second cache)
//    against a fixed "light" mode (no read);
//  - restyling a window that holds a 500-row table, against building the application sheet alone;
//  - a 200-chip folder group resized from 1000 to 300 px and back.
#include "support/ui/theme_state.h"
#include "ui/common/display_settings.h"
#include "ui/common/folder_chip.h"
#include "ui/common/theme.h"

#include <QApplication>
#include <QMainWindow>
#include <QTableWidget>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

namespace corvalen::ui {
namespace {

void BM_current_theme_100k(benchmark::State& state, const QString& mode) {
  test::ThemeTestState theme_state;
  set_monotonic_clock({});  // the real clock: 100k calls fit well inside the 2-second cache
  theme_state.appearance.value = Appearance::dark;
  set_theme_mode(mode);
  for (auto _ : state) {
    theme_state.appearance.reads = 0;
    invalidate_system_theme_cache();
    for (int i = 0; i < 100000; ++i) benchmark::DoNotOptimize(&current_theme());
  }
  state.counters["system_reads_per_100k"] = theme_state.appearance.reads;
}
BENCHMARK_CAPTURE(BM_current_theme_100k, system, THEME_SYSTEM)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_current_theme_100k, light, THEME_LIGHT)->Unit(benchmark::kMillisecond);

void BM_app_qss(benchmark::State& state) {
  bool dark = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(app_qss(dark ? DARK : LIGHT));
    dark = !dark;
  }
}
BENCHMARK(BM_app_qss)->Unit(benchmark::kMicrosecond);

// A whole restyle as the window does it on a theme change: the new application sheet, re-polish
// of every widget, and the repaint.
void BM_restyle_window_500_rows(benchmark::State& state) {
  QMainWindow window;
  auto* table = new QTableWidget(500, 4);
  for (int r = 0; r < 500; ++r)
    for (int c = 0; c < 4; ++c)
      table->setItem(r, c, new QTableWidgetItem(QStringLiteral("第 %1 首 · 列 %2").arg(r).arg(c)));
  table->setAlternatingRowColors(true);
  window.setCentralWidget(table);
  window.resize(1000, 700);
  window.show();
  QApplication::processEvents();
  bool dark = false;
  for (auto _ : state) {
    dark = !dark;
    apply_app_stylesheet(dark ? &DARK : &LIGHT);
    window.repaint();
    QApplication::processEvents();
  }
  qApp->setStyleSheet(QString());
}
BENCHMARK(BM_restyle_window_500_rows)->Unit(benchmark::kMillisecond);

void BM_chip_group_resize_1000_to_300(benchmark::State& state) {
  QWidget panel;
  auto* group = new FolderChipGroup(&panel);
  for (int i = 0; i < 200; ++i) {
    group->add_chip(new FolderChip(QStringLiteral("音乐文件夹 %1 号（精选集）").arg(i),
                                   QStringLiteral("/music/%1").arg(i), QStringLiteral("root"), i % 2 == 0));
  }
  panel.resize(1100, 4000);
  panel.show();
  group->resize(1000, 4000);
  QApplication::processEvents();
  for (auto _ : state) {
    group->resize(300, 4000);
    QApplication::processEvents();
    group->resize(1000, 4000);
    QApplication::processEvents();
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_chip_group_resize_1000_to_300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvalen::ui

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
