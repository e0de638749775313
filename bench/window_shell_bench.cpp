// Main window figures (offscreen): the interface-thread cost of 100,000 progress events, one
// availability refresh with 500 selected library rows and a 10,000-file target device (whose
// parked files a worker counted when it read the device), the
// diagnostic page fill from a 1 MB and a 200 MB log, and the time from construction to the
// first shown frame.
#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "support/temp_appdata.h"
#include "ui/main_window_access.h"
#include "ui/library/library_view.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTableWidget>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using corvalen::ui::MainWindow;
using corvalen::ui::MainWindowAccess;
using corvalen::ui::MainWindowSeams;
using A = MainWindowAccess;

QApplication& app() {
  static QApplication* instance = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("CORVALEN_UPDATE_DISABLE", "1");
    static int argc = 1;
    static char name[] = "window_shell_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *instance;
}

struct Fixture {
  corvalen::test::TempAppData appdata;
  std::vector<corvalen::devices::DiscoveredDevice> devices;
  std::unique_ptr<MainWindow> window;

  Fixture() {
    app();
    MainWindowSeams::discover().set([this](bool) { return devices; });
  }
  ~Fixture() {
    window.reset();
    MainWindowSeams::discover().set({});
  }
  // `settled`: once the discovery of the construction is shown (it runs on a worker).
  MainWindow& make(bool settled = true) {
    window = std::make_unique<MainWindow>(appdata.data_dir() / "corvalen.db");
    if (settled) corvalen::test::discovery_settled(*window);
    return *window;
  }
};

void BM_ProgressEvents(benchmark::State& state) {
  Fixture f;
  MainWindow& w = f.make();
  const QString phases[] = {QStringLiteral("transfer"), QStringLiteral("download"), QStringLiteral("扫描")};
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i)
      w._on_progress_event(phases[i % 3], i, 100000, QStringLiteral("1.2 MB/s · /music/歌手/第%1首.flac").arg(i));
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ProgressEvents)->Unit(benchmark::kMillisecond);

void BM_AvailabilityRefresh(benchmark::State& state) {
  Fixture f;
  const std::filesystem::path root = f.appdata.root() / "dev";
  std::filesystem::create_directories(root / "Music");
  for (int i = 0; i < 10000; ++i) std::ofstream(root / "Music" / (std::to_string(i) + (i % 10 ? ".mp3" : ".mp3.off")));
  corvalen::devices::DiscoveredDevice d;
  d.mount_path = QString::fromStdString(root.string());
  d.device_key = QStringLiteral("dev");
  d.writable = true;
  d.free_bytes = 1 << 30;
  d.music_dir = QStringLiteral("Music");
  f.devices = {d};
  MainWindow& w = f.make();
  QTableWidget* table = A::ui(w).track_table;
  table->setRowCount(500);
  for (int r = 0; r < 500; ++r) table->setItem(r, 0, new QTableWidgetItem(QString::number(r)));
  table->selectAll();
  for (auto _ : state) w._update_action_states();
}
BENCHMARK(BM_AvailabilityRefresh)->Unit(benchmark::kMicrosecond);

// A log of `megabytes` MB with one INFO line in twenty, the rest DEBUG.
void write_log(const std::filesystem::path& logs, int64_t megabytes) {
  std::filesystem::create_directories(logs);
  std::ofstream out(logs / "corvalen.log");
  const std::string line = "2026-12-15 10:00:00.000 DEBUG   [corvalen.sync] 复制 /music/歌手/专辑/第几首歌曲.flac ok\n";
  const std::string info = "2026-12-15 10:00:00.000 INFO    [corvalen.ui] UI 任务启动: 同步中...\n";
  int64_t written = 0;
  for (int64_t i = 0; written < megabytes * 1024 * 1024; ++i) {
    const std::string& l = i % 20 == 0 ? info : line;
    out << l;
    written += int64_t(l.size());
  }
}

void BM_PageFill(benchmark::State& state) {
  Fixture f;
  write_log(f.appdata.data_dir() / "logs", state.range(0));
  MainWindow& w = f.make();
  for (auto _ : state) A::render_feedback_page(w);
}
BENCHMARK(BM_PageFill)->Arg(1)->Arg(200)->ArgName("MB")->Unit(benchmark::kMillisecond);

// For comparison: reading the whole log and keeping its last 100 INFO lines (n = 0 reads it all).
void BM_WholeLogRead(benchmark::State& state) {
  Fixture f;
  write_log(f.appdata.data_dir() / "logs", state.range(0));
  for (auto _ : state) {
    QStringList all = corvalen::recent_lines(std::nullopt, 0, QStringLiteral("INFO"));
    benchmark::DoNotOptimize(all.mid(std::max<qsizetype>(0, all.size() - 100)));
  }
}
BENCHMARK(BM_WholeLogRead)->Arg(1)->Arg(200)->ArgName("MB")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FirstShow(benchmark::State& state) {
  for (auto _ : state) {
    Fixture f;
    QElapsedTimer clock;
    clock.start();
    MainWindow& w = f.make(false);
    w.show();
    QCoreApplication::processEvents();
    state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
  }
}
BENCHMARK(BM_FirstShow)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
