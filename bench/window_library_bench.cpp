// The window's library figures (offscreen): the full table refresh over 20,000 and 50,000 tracks
// per sort key, with a folder filter and with a search, cold (cache invalidated) and cached; the
// rendering of 500 rows; one in-scan refresh while a writer stores batches; and the folder
// chips' rebuild check, unchanged groups against 2,000 new chips.
#include "ui/main_window/main_window.h"

#include "storage/db.h"
#include "storage/library_repo.h"
#include "support/library_db_support.h"
#include "support/temp_appdata.h"
#include "ui/library/library_filter.h"
#include "ui/library/library_view.h"
#include "ui/main_window_access.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

namespace {

using namespace corvalen;
using ui::MainWindow;
using A = ui::MainWindowAccess;

QApplication& app() {
  static QApplication* instance = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("CORVALEN_UPDATE_DISABLE", "1");
    static int argc = 1;
    static char name[] = "window_library_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *instance;
}

// One window per library size, over a database of that many tracks (built once).
struct Library {
  test::TempAppData appdata;
  std::unique_ptr<MainWindow> window;
  int64_t source = 0;
  QString root;

  explicit Library(int tracks) {
    app();
    ui::MainWindowSeams::discover().set([](bool) { return std::vector<devices::DiscoveredDevice>{}; });
    auto conn = storage::connect(appdata.data_dir() / "corvalen.db");
    storage::LibraryRepo repo(*conn);
    root = QString::fromStdString((appdata.root() / "music").string());
    source = repo.add_source("local", root);
    for (int i = 0; i < tracks; i += 1000)
      repo.upsert_tracks(source, test::numbered_tracks(root, i, std::min(1000, tracks - i)));
    window = std::make_unique<MainWindow>(appdata.data_dir() / "corvalen.db");
  }
  static Library& of(int tracks) {
    static std::map<int, std::unique_ptr<Library>> libraries;
    auto& slot = libraries[tracks];
    if (!slot) slot = std::make_unique<Library>(tracks);
    return *slot;
  }
};

// Puts the table into the order of column `key_index` (-1: the default order).
void order_by(ui::LibraryTable* table, int key_index, bool descending) {
  while (table->ordering().first.value_or(QString()) !=
             (key_index < 0 ? QString() : ui::library_view::COLUMN_KEYS()[key_index]) ||
         table->ordering().second != descending) {
    if (key_index < 0) return;  // the default order cannot be clicked back
    table->_on_header_clicked(key_index);
  }
}

// range(0): tracks; range(1): sort column (-1 default); range(2): 1 = cached, 0 = cold.
void BM_ReloadTracks(benchmark::State& state) {
  Library& lib = Library::of(static_cast<int>(state.range(0)));
  MainWindow& w = *lib.window;
  order_by(A::ui(w).library_view, static_cast<int>(state.range(1)), false);
  const bool cached = state.range(2) != 0;
  w.reload_tracks();
  for (auto _ : state) {
    if (!cached) A::library(w).library_cache->invalidate();
    benchmark::DoNotOptimize(w.reload_tracks());
  }
  state.SetLabel(state.range(1) < 0 ? "default" : ui::library_view::COLUMN_KEYS()[state.range(1)].toStdString());
}
BENCHMARK(BM_ReloadTracks)
    ->ArgsProduct({{20000, 50000}, {-1, 0, 1, 2, 3, 4, 5, 6}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// range(1): 0 = one folder of the 40 unticked, 1 = search "abc5"; range(2) as above.
void BM_ReloadFilteredOrSearched(benchmark::State& state) {
  Library& lib = Library::of(static_cast<int>(state.range(0)));
  MainWindow& w = *lib.window;
  order_by(A::ui(w).library_view, -1, false);
  auto* tree = A::ui(w).folder_filter->tree;
  w.reload_tracks();
  if (state.range(1) == 0) {
    tree->set_node_checked(lib.root + "/歌手3", false);
  } else {
    A::library(w).search_text = "abc5";
  }
  const bool cached = state.range(2) != 0;
  w.reload_tracks();
  for (auto _ : state) {
    if (!cached) A::library(w).library_cache->invalidate();
    benchmark::DoNotOptimize(w.reload_tracks());
  }
  tree->set_all_checked(true);
  A::library(w).search_text.clear();
  state.SetLabel(state.range(1) == 0 ? "folder filter" : "search");
}
BENCHMARK(BM_ReloadFilteredOrSearched)->ArgsProduct({{20000, 50000}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_RenderRows500(benchmark::State& state) {
  app();
  test::TempAppData appdata;
  auto conn = storage::connect(appdata.data_dir() / "corvalen.db");
  storage::LibraryRepo repo(*conn);
  const int64_t source = repo.add_source("local", "/music");
  repo.upsert_tracks(source, test::numbered_tracks("/music", 0, 500));
  const std::vector<storage::Row> rows = repo.tracks();
  const application::RootMap roots = {{source, "/music"}};
  ui::LibraryTable table;
  for (auto _ : state) benchmark::DoNotOptimize(table.render_rows(rows, roots, ui::TRACK_TABLE_MAX_ROWS));
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_RenderRows500)->Unit(benchmark::kMillisecond);

// One in-scan refresh (read-only connection, query, render, scroll back) while another thread
// stores batches of 100 tracks, as a scan does.
void BM_InScanTickDuringWrites(benchmark::State& state) {
  Library& lib = Library::of(20000);
  MainWindow& w = *lib.window;
  order_by(A::ui(w).library_view, -1, false);
  std::atomic<bool> stop{false};
  ui::Operation hold{"hold", [&](ui::TaskCall&) {
                       while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       return QVariant();
                     }};
  w._run_async("扫描中...", hold);
  std::atomic<int> batches{0};
  std::thread writer([&] {
    auto conn = storage::connect(lib.appdata.data_dir() / "corvalen.db");
    storage::LibraryRepo repo(*conn);
    for (int i = 0; !stop; ++i) {
      repo.upsert_tracks(lib.source, test::numbered_tracks(lib.root + "/scan", 1000000 + (i % 50) * 100, 100));
      ++batches;
    }
  });
  A::library(w).scan_in_progress = true;
  for (auto _ : state) {
    A::library(w).scan_dirty = true;
    w._refresh_tracks_during_scan();
  }
  stop = true;
  writer.join();
  while (A::tasks(w).busy) QCoreApplication::processEvents();
  A::library(w).scan_in_progress = false;
  state.counters["batches_written"] = batches.load();
}
BENCHMARK(BM_InScanTickDuringWrites)->Unit(benchmark::kMillisecond);

std::vector<application::RootGroup> groups_of(int chips, int64_t count) {
  std::vector<application::RootGroup> out;
  for (int g = 0; g < 20; ++g) {
    application::RootGroup group{QString("/music/根%1").arg(g), {}};
    for (int i = 0; i < chips / 20; ++i)
      group.nodes.push_back(
          {QString("/music/根%1/文件夹%2").arg(g).arg(i), QString("文件夹%1").arg(i), application::KIND_SUB, count});
    out.push_back(group);
  }
  return out;
}

// range(0): 0 = the same groups again (the usual reload), 1 = new counts, so 2,000 chips anew.
void BM_SetGroups(benchmark::State& state) {
  app();
  ui::LibraryFilterPanel panel;
  panel.resize(900, 300);
  const auto a = groups_of(2000, 1);
  const auto b = groups_of(2000, 2);
  panel.set_groups(a);
  bool flip = false;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      panel.set_groups(a);
    } else {
      panel.set_groups(flip ? a : b);
      flip = !flip;
      state.PauseTiming();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the old chips
      state.ResumeTiming();
    }
  }
  state.SetLabel(state.range(0) == 0 ? "unchanged" : "2000 chips rebuilt");
}
BENCHMARK(BM_SetGroups)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
