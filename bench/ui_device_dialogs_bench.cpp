// The device dialogs on the interface thread, offscreen:
//  - a 20,000-item sync preview from construction to its first paint, against filling the same
//    table bare (no colours, no summary, no confirmation);
//  - selecting a record of 5,000 tracks in the backups window (the track table refilled);
//  - rendering 200 records, normal against scene mode (scene mode reads the device's ticks);
//  - the longest stall of the interface thread while the window reads and shows 500 records
//    (a 1 ms timer measures the gaps between its ticks).
#include "support/temp_appdata.h"
#include "support/ui/bench_main.h"
#include "ui/devices/device_backups_dialog.h"
#include "ui/devices/preview_dialog.h"
#include "ui/tasks/task_host.h"
#include "ui/common/theme.h"
#include "ui/ui_test_support.h"
#include "util/fs.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

#include <fstream>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;
using domain::PreviewAction;

domain::SyncPlan big_plan(int n) {
  domain::SyncPlan plan;
  plan.device_free = 64'000'000'000;
  const PreviewAction actions[] = {PreviewAction::ADD, PreviewAction::SKIP, PreviewAction::UPDATE, PreviewAction::SKIP,
                                   PreviewAction::DELETE};
  for (int i = 0; i < n; ++i) {
    domain::PreviewItem item;
    item.action = actions[i % 5];
    item.device_name = QStringLiteral("歌单/第 %1 首 · 很长的歌名也要显示完整.mp3").arg(i);
    item.bytes = 3'000'000 + i;
    item.reason = i % 3 ? QString() : QStringLiteral("内容已变");
    plan.items.push_back(std::move(item));
  }
  return plan;
}

void first_paint(QWidget& w) {
  w.show();
  QApplication::processEvents();
  w.repaint();
}

void BM_preview_20000_to_first_paint(benchmark::State& state) {
  const domain::SyncPlan plan = big_plan(20000);
  for (auto _ : state) {
    PreviewDialog dialog(plan, nullptr, &LIGHT);
    first_paint(dialog);
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_preview_20000_to_first_paint)->Unit(benchmark::kMillisecond);

void BM_bare_table_fill_20000(benchmark::State& state) {
  const domain::SyncPlan plan = big_plan(20000);
  for (auto _ : state) {
    QDialog dialog;
    dialog.setStyleSheet(dialog_qss(LIGHT));
    dialog.resize(760, 480);
    auto* layout = new QVBoxLayout(&dialog);
    auto* table = new QTableWidget(static_cast<int>(plan.items.size()), 4);
    int row = 0;
    for (const auto& item : plan.items) {
      table->setItem(row, 0, new QTableWidgetItem(preview_action_label(item.action)));
      table->setItem(row, 1, new QTableWidgetItem(item.device_name));
      table->setItem(row, 2, new QTableWidgetItem(QString::number(item.bytes)));
      table->setItem(row, 3, new QTableWidgetItem(item.reason));
      ++row;
    }
    table->resizeColumnsToContents();
    layout->addWidget(table);
    first_paint(dialog);
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_bare_table_fill_20000)->Unit(benchmark::kMillisecond);

Json backup_record(int i, int tracks) {
  Json entries = Json::array();
  for (int t = 0; t < tracks; ++t)
    entries.push_back({{"title", "第 " + std::to_string(t) + " 首"},
                       {"artist", "歌手 " + std::to_string(t % 37)},
                       {"device_name", "t" + std::to_string(t) + ".mp3"},
                       {"status", t % 3 ? "done" : "planned"}});
  return {{"id", "p" + std::to_string(i)},
          {"name", "歌单 " + std::to_string(i)},
          {"updated_at", "2025-03-01T07:" + std::to_string(10 + i % 50) + ":00Z"},
          {"tracks", std::move(entries)}};
}

// A device folder with `records` records of `tracks` tracks each, and a parking log that shows
// every other one.
struct SampleDevice {
  QTemporaryDir dir;
  devices::DeviceFolders folders;
  SampleDevice(int records, int tracks) {
    const stdfs::path root = fs::to_path(dir.path()) / "SWIM";
    folders = {root, root / ".corvalen"};
    stdfs::create_directories(folders.data_root / "playlists");
    Json shown = Json::array();
    for (int i = 0; i < records; ++i) {
      std::ofstream(folders.data_root / "playlists" / ("p" + std::to_string(i) + ".json")) << backup_record(i, tracks);
      if (i % 2 == 0) shown.push_back("p" + std::to_string(i));
    }
    std::ofstream(folders.data_root / "parked.json") << Json{{"state", "stable"}, {"checked", shown}};
  }
};

std::unique_ptr<DeviceBackupsDialog> loaded_window(const devices::DeviceFolders& device) {
  auto window = std::make_unique<DeviceBackupsDialog>(device, QStringLiteral("SWIM"), device.data_root / "library.db",
                                                      DeviceBackupsOptions{.theme = &LIGHT});
  window->show();
  test::wait_until([&] { return !window->is_busy(); }, 60000);
  return window;
}

void BM_select_5000_track_record(benchmark::State& state) {
  SampleDevice device(0, 0);
  std::ofstream(device.folders.data_root / "playlists" / "big.json") << backup_record(0, 5000);
  std::ofstream(device.folders.data_root / "playlists" / "small.json") << backup_record(1, 3);
  auto window = loaded_window(device.folders);
  for (auto _ : state) {
    state.PauseTiming();
    window->list_widget->setCurrentRow(window->list_widget->currentRow() == 0 ? 1 : 0);
    QApplication::processEvents();
    const int big = window->backups()[0]["tracks"].size() == 5000 ? 0 : 1;
    state.ResumeTiming();
    window->list_widget->setCurrentRow(big);
    QApplication::processEvents();
  }
}
BENCHMARK(BM_select_5000_track_record)->Unit(benchmark::kMillisecond);

void BM_render_200_records(benchmark::State& state) {
  const bool scene = state.range(0) != 0;
  SampleDevice device(200, 20);
  auto window = loaded_window(device.folders);
  for (auto _ : state) {
    window->set_scene_mode(scene);
    QApplication::processEvents();
  }
  state.SetItemsProcessed(state.iterations() * 200);
  state.SetLabel(scene ? "scene" : "normal");
}
BENCHMARK(BM_render_200_records)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// From construction until the 500 rows are shown; the counter is the longest gap between two
// ticks of a 1 ms timer on the interface thread, that is, the longest time the window froze.
void BM_longest_stall_loading_500_records(benchmark::State& state) {
  SampleDevice device(500, 20);
  double worst = 0;
  double sum = 0;
  for (auto _ : state) {
    test::StallMeter meter;
    DeviceBackupsDialog window(device.folders, QStringLiteral("SWIM"), device.folders.data_root / "library.db",
                               {.theme = &LIGHT});
    window.show();
    test::wait_until([&] { return !window.is_busy() && window.list_widget->count() == 500; }, 60000);
    QApplication::processEvents();
    const double longest = meter.longest_ms();
    worst = std::max(worst, longest);
    sum += longest;
  }
  state.counters["stall_ms_mean"] = sum / static_cast<double>(state.iterations());
  state.counters["stall_ms_worst"] = worst;
}
BENCHMARK(BM_longest_stall_loading_500_records)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace corvalen::ui

int main(int argc, char** argv) { return corvalen::test::run_ui_benchmarks(argc, argv); }
