// The window's tables and lists filled again while they are shown: the main window is shown at
// 1366 × 768 (offscreen, with its style sheet, as a user sees it), the dialogs over it, and every
// figure includes the events the fill leaves behind (layout, the header's sizes, the paint).
//
// Each table is filled with 500 and with 10,000 rows (the first argument), in three ways (the
// second):
//  0  the same rows again (a refresh after a sync, a scan or an edit),
//  1  after other rows of the same count (a switch between two playlists of the same size),
//  2  after a fill of another count (half as many rows; that fill is not timed).
// The tables:
//  - the playlist detail, through the window: a refresh of the current playlist, or a click on
//    another playlist in the list (its songs are read from the library database and shown);
//  - the library table, its rows rendered (the window shows at most 500; 10,000 shows the scale);
//  - the device playlist panel, records of 3 tracks each;
//  - the backups window: the track table of a selected record (a draw of the same read for 0),
//    and the list of records (read again from the device but for 0);
//  - the import dialog: the entry table, and the list of platform playlists;
//  - the computer playlist list of the left column, read again from the library (as after every
//    add, import or restore), with that many playlists besides the window's own.
#include "ui/main_window/main_window.h"

#include "providers/platform/fake.h"
#include "storage/db.h"
#include "storage/library_repo.h"
#include "storage/playlist_repo.h"
#include "support/import_fixture.h"
#include "support/library_db_support.h"
#include "support/temp_appdata.h"
#include "support/ui/bench_main.h"
#include "ui/devices/device_backups_dialog.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/library/library_view.h"
#include "ui/main_window_access.h"
#include "ui/platforms/import_playlist_dialog.h"
#include "ui/playlists/playlist_detail.h"

#include <QApplication>
#include <QListWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QWindow>
#include <array>
#include <benchmark/benchmark.h>
#include <functional>
#include <map>
#include <memory>

namespace {

using namespace corvalen;
using ui::MainWindow;
using A = ui::MainWindowAccess;
namespace platform = providers::platform;

constexpr int LIBRARY_TRACKS = 20000;

// What the event loop does once the slot that filled a table returns: the posted events (layout,
// the header's sizes, the paint) and the deletion of the widgets the fill let go (processEvents
// alone, outside a running loop, keeps them).
void settle() {
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The rows of a fill: the first set, another set of the same count, or half as many.
enum class Rows { FIRST, SECOND, HALF };

struct Refill {
  std::function<void(Rows)> fill;  // timed
  // Untimed, before each fill: what the fill then reads (the library database) is made so.
  std::function<void(Rows)> prepare = {};
  // Mode 0 runs this instead of filling the first rows again, where the window has a refresh.
  std::function<void()> again = {};
};

// The benchmark loop of every table, by the mode in range(1); range(0) rows per fill.
void run(benchmark::State& state, const Refill& r) {
  const int64_t mode = state.range(1);
  const auto fill = [&](Rows rows, bool timed) {
    if (r.prepare) {
      if (timed) state.PauseTiming();
      r.prepare(rows);
      if (timed) state.ResumeTiming();
    }
    r.fill(rows);
    settle();
  };
  // Mode 1 starts from the second rows, so that its first timed fill is a switch as well.
  fill(mode == 1 ? Rows::SECOND : Rows::FIRST, false);
  bool second = false;
  for (auto _ : state) {
    if (mode == 0 && r.again) {
      r.again();
      settle();
      continue;
    }
    if (mode == 2) {
      state.PauseTiming();
      fill(Rows::HALF, false);
      state.ResumeTiming();
    }
    fill(mode == 1 && second ? Rows::SECOND : Rows::FIRST, true);
    second = !second;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel(mode == 0   ? "the same rows again"
                 : mode == 1 ? "after other rows of the same count"
                             : "after a fill of another count");
}

void expect_rows(benchmark::State& state, int shown) {
  if (shown != state.range(0)) state.SkipWithError("the table shows another count");
}

Json record(const QString& id, int tracks) {
  Json entries = Json::array();
  for (int t = 0; t < tracks; ++t)
    entries.push_back({{"title", "第 " + std::to_string(t) + " 首"},
                       {"artist", "歌手 " + std::to_string(t % 37)},
                       {"device_name", id.toStdString() + "-" + std::to_string(t) + ".mp3"},
                       {"status", t % 3 ? "done" : "planned"}});
  return {{"id", id.toStdString()},
          {"name", "歌单 " + id.toStdString()},
          {"updated_at", "2025-03-01T07:" + std::to_string(10 + tracks % 50) + ":00Z"},
          {"tracks", std::move(entries)}};
}

// `count` records of 3 tracks each; `tag` tells two sets of the same count apart.
storage::BackupLoadResult records(int count, const QString& tag) {
  storage::BackupLoadResult result;
  for (int i = 0; i < count; ++i) result.backups.push_back(record(tag + QString::number(i), 3));
  return result;
}

// The first, second and half sets of rows of a benchmark of range(0) rows, made by `make`.
template <class Made>
std::array<Made, 3> three_sets(const benchmark::State& state, const std::function<Made(int, const QString&)>& make) {
  const int n = static_cast<int>(state.range(0));
  return {make(n, QStringLiteral("甲")), make(n, QStringLiteral("乙")), make(n / 2, QStringLiteral("半"))};
}

template <class Made>
const Made& of(const std::array<Made, 3>& sets, Rows rows) {
  return sets[static_cast<size_t>(rows)];
}

// The window over a library of 20,000 tracks and, per size, two playlists of that size and one of
// half of it, an empty playlist, and a device folder as the sync target. Built once, shown at
// 1366 × 768.
struct Window {
  test::TempAppData appdata;
  QTemporaryDir device_dir;
  std::vector<devices::DiscoveredDevice> devices;
  std::unique_ptr<MainWindow> window;
  std::map<int, std::array<int64_t, 3>> playlists;  // size -> first, second, half
  int64_t empty_playlist = 0;
  std::vector<storage::Row> rows;
  application::RootMap roots;

  Window() {
    qputenv("CORVALEN_UPDATE_DISABLE", "1");
    {
      auto conn = storage::connect(db());
      storage::LibraryRepo library(*conn);
      const QString root = QString::fromStdString((appdata.root() / "music").string());
      const int64_t source = library.add_source("local", root);
      for (int i = 0; i < LIBRARY_TRACKS; i += 1000)
        library.upsert_tracks(source, test::numbered_tracks(root, i, 1000));
      rows = library.tracks();
      roots = {{source, root}};
      std::vector<int64_t> ids;
      for (const storage::Row& row : rows) ids.push_back(row.at(0).to_int());
      storage::PlaylistRepo repo(*conn);
      for (const int n : {500, 10000}) {
        const auto make = [&](const QString& name, int from, int count) {
          const int64_t pid = repo.create(name);
          repo.add_tracks(pid, std::vector<int64_t>(ids.begin() + from, ids.begin() + from + count));
          return pid;
        };
        playlists[n] = {make(QStringLiteral("%1 首 甲").arg(n), 0, n), make(QStringLiteral("%1 首 乙").arg(n), n, n),
                        make(QStringLiteral("%1 首 半").arg(n), 0, n / 2)};
      }
      empty_playlist = repo.create(QStringLiteral("空歌单"));
    }
    devices::DiscoveredDevice d;
    d.device_key = QStringLiteral("swim");
    d.label = QStringLiteral("SWIM");
    d.mount_path = device_dir.path();
    d.writable = true;
    d.total_bytes = int64_t(8) << 30;
    d.free_bytes = int64_t(4) << 30;
    devices = {d};
    ui::MainWindowSeams::discover().set([this](bool) { return devices; });
    window = std::make_unique<MainWindow>(db());
    test::discovery_settled(*window);
    window->_set_target_device(QStringLiteral("swim"));
    test::device_jobs_settled(*window);
    window->resize(1366, 768);
    window->show();
    test::wait_until([this] { return window->windowHandle() && window->windowHandle()->isExposed(); });
    settle();
  }
  ~Window() {
    window.reset();
    ui::MainWindowSeams::discover().set({});
  }
  // Built on first use and kept until the benchmarks are done.
  static std::unique_ptr<Window>& slot() {
    static std::unique_ptr<Window> instance;
    return instance;
  }
  static Window& get() {
    if (!slot()) slot() = std::make_unique<Window>();
    return *slot();
  }
  std::filesystem::path db() const { return appdata.data_dir() / "corvalen.db"; }
  void show_tab(int index) {
    A::ui(*window).content_tabs->setCurrentIndex(index);
    settle();
  }
};

void BM_PlaylistDetail(benchmark::State& state) {
  Window& f = Window::get();
  MainWindow& w = *f.window;
  const std::array<int64_t, 3> ids = f.playlists.at(static_cast<int>(state.range(0)));
  f.show_tab(0);
  run(state, {.fill = [&](Rows rows) { w._select_playlist_id(of(ids, rows)); },
              .again = [&] { w._refresh_playlist_detail(); }});
  expect_rows(state, A::ui(w).playlist_detail->table()->rowCount());
}
BENCHMARK(BM_PlaylistDetail)->ArgsProduct({{500, 10000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

void BM_LibraryTable(benchmark::State& state) {
  Window& f = Window::get();
  MainWindow& w = *f.window;
  const int n = static_cast<int>(state.range(0));
  const std::array<std::vector<storage::Row>, 3> sets = {
      std::vector<storage::Row>(f.rows.begin(), f.rows.begin() + n),
      std::vector<storage::Row>(f.rows.begin() + n, f.rows.begin() + 2 * n),
      std::vector<storage::Row>(f.rows.begin(), f.rows.begin() + n / 2)};
  f.show_tab(1);
  ui::LibraryTable* table = A::ui(w).library_view;
  run(state, {.fill = [&](Rows rows) { table->render_rows(of(sets, rows), f.roots, n); }});
  expect_rows(state, table->rowCount());
  w.reload_tracks();
  f.show_tab(0);
}
BENCHMARK(BM_LibraryTable)->ArgsProduct({{500, 10000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

void BM_DevicePlaylistPanel(benchmark::State& state) {
  Window& f = Window::get();
  MainWindow& w = *f.window;
  const auto sets = three_sets<storage::BackupLoadResult>(state, records);
  const devices::DiscoveredDevice target = *w._selected_device();
  run(state, {.fill = [&](Rows rows) { w._render_device_playlists(of(sets, rows), target); }});
  expect_rows(state, A::ui(w).device_playlists->list_widget->count());
  w._render_device_playlists(records(2, QStringLiteral("z")), target);
  settle();
}
BENCHMARK(BM_DevicePlaylistPanel)->ArgsProduct({{500, 10000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// The backups window of the target device over the window, reading what `loaded` holds.
struct Backups {
  std::shared_ptr<storage::BackupLoadResult> loaded = std::make_shared<storage::BackupLoadResult>();
  std::unique_ptr<ui::DeviceBackupsDialog> dialog;

  explicit Backups(storage::BackupLoadResult first) {
    *loaded = std::move(first);
    ui::DeviceBackupsDialog::set_loader(
        [loaded = loaded](const devices::DeviceFolders&) { return QVariant::fromValue(*loaded); });
    Window& f = Window::get();
    const std::filesystem::path root = f.device_dir.path().toStdString();
    dialog = std::make_unique<ui::DeviceBackupsDialog>(devices::DeviceFolders{root, root / ".corvalen"},
                                                       QStringLiteral("SWIM"), f.db(),
                                                       ui::DeviceBackupsOptions{.parent = f.window.get()});
    dialog->show();
    read_done(loaded->total());
  }
  ~Backups() {
    dialog.reset();
    ui::DeviceBackupsDialog::set_loader({});
  }
  void read_done(int total) {
    test::wait_until(
        [this, total] {
          return !dialog->is_busy() && dialog->load_result() && dialog->load_result()->total() == total;
        },
        120000);
    settle();
  }
  void read(const storage::BackupLoadResult& result) {
    if (dialog->load_result() && dialog->backups() == result.backups) return;  // read already
    *loaded = result;
    dialog->reload();
    read_done(result.total());
  }
};

// The track table of the selected record: records of n, n and n/2 tracks, newest first.
void BM_BackupsTracks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  storage::BackupLoadResult three;
  three.backups = {record(QStringLiteral("a"), n), record(QStringLiteral("b"), n), record(QStringLiteral("h"), n / 2)};
  for (int i = 0; i < 3; ++i)
    three.backups[size_t(i)]["updated_at"] = "2025-03-0" + std::to_string(3 - i) + "T07:00:00Z";
  Backups backups(three);
  run(state, {.fill = [&](Rows rows) { backups.dialog->list_widget->setCurrentRow(static_cast<int>(rows)); },
              .again = [&] { backups.dialog->set_scene_mode(false); }});
  expect_rows(state, backups.dialog->track_table->rowCount());
}
BENCHMARK(BM_BackupsTracks)->ArgsProduct({{500, 10000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

void BM_BackupsRecords(benchmark::State& state) {
  const auto sets = three_sets<storage::BackupLoadResult>(state, records);
  Backups backups(of(sets, Rows::FIRST));
  run(state, {.fill = [&](Rows rows) { backups.read(of(sets, rows)); },
              .again = [&] { backups.dialog->set_scene_mode(false); }});
  expect_rows(state, backups.dialog->list_widget->count());
}
BENCHMARK(BM_BackupsRecords)->ArgsProduct({{500, 10000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// The import dialog over the window, with a logged-in, consenting account of a fake platform.
struct Import {
  std::unique_ptr<ui::ImportPlaylistDialog> dialog;

  Import() {
    Window& f = Window::get();
    dialog = std::make_unique<ui::ImportPlaylistDialog>(f.db(), test::consenting_netease(), f.window.get());
    dialog->resize(860, 720);
    dialog->show();
    test::wait_until([this] { return !dialog->busy(); });
    settle();
  }
};

std::vector<ui::ImportPlaylistDialog::EntryRow> entries(int n, const QString& tag) {
  std::vector<ui::ImportPlaylistDialog::EntryRow> out;
  for (int i = 0; i < n; ++i)
    out.push_back({QStringLiteral("%1 曲目 %2").arg(tag).arg(i), QStringLiteral("歌手 %1").arg(i % 97),
                   QStringLiteral("专辑 %1").arg(i % 31), 20000 + (i * 104729) % 4000000, i % 3 != 0});
  return out;
}

void BM_ImportEntries(benchmark::State& state) {
  Import import;
  const auto sets = three_sets<std::vector<ui::ImportPlaylistDialog::EntryRow>>(state, entries);
  run(state, {.fill = [&](Rows rows) { import.dialog->_render_entries(of(sets, rows)); }});
  expect_rows(state, import.dialog->entry_row_count());
}
BENCHMARK(BM_ImportEntries)->ArgsProduct({{500, 10000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

QVariant platform_playlists(int n, const QString& tag) {
  ui::PlaylistLoadResult loaded;
  loaded.state = platform::LoginState::LOGGED_IN;
  for (int i = 0; i < n; ++i)
    loaded.metas.push_back({tag + QString::number(i), QStringLiteral("%1 歌单 %2").arg(tag).arg(i), 20 + i % 50});
  return QVariant::fromValue(loaded);
}

void BM_ImportPlaylists(benchmark::State& state) {
  Import import;
  const auto sets = three_sets<QVariant>(state, platform_playlists);
  run(state, {.fill = [&](Rows rows) { import.dialog->_on_playlists_loaded(of(sets, rows)); }});
  expect_rows(state, import.dialog->playlist_count());
}
BENCHMARK(BM_ImportPlaylists)->ArgsProduct({{500, 10000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// The library holds range(0) playlists besides the window's own (named "甲 …", or "乙 …" for the
// second set), or half as many. The empty playlist is the chosen one: the detail stays empty.
void BM_PlaylistList(benchmark::State& state) {
  Window& f = Window::get();
  MainWindow& w = *f.window;
  const int n = static_cast<int>(state.range(0));
  auto conn = storage::connect(f.db());
  storage::PlaylistRepo repo(*conn);
  int64_t first = 0;  // the id of the first of them; the first half keep theirs
  int held = 0;
  QString prefix = QStringLiteral("甲");
  const auto prepare = [&](Rows rows) {
    const int wanted = rows == Rows::HALF ? n / 2 : n;
    const QString named = rows == Rows::SECOND ? QStringLiteral("乙") : QStringLiteral("甲");
    if (held > wanted) conn->execute("DELETE FROM playlists WHERE id >= ?", {first + wanted});
    if (named != prefix)
      conn->execute("UPDATE playlists SET name = ? || substr(name, 2) WHERE id >= ?", {named, first});
    storage::CreatePlaylistOptions quiet;
    quiet.commit = false;
    for (int i = held; i < wanted; ++i) {
      const int64_t id = repo.create(named + QStringLiteral(" 列表 %1").arg(i), quiet);
      if (i == 0) first = id;
    }
    conn->commit();
    held = wanted;
    prefix = named;
  };
  f.show_tab(0);
  w._select_playlist_id(f.empty_playlist);
  run(state, {.fill = [&](Rows) { w.reload_playlists(); }, .prepare = prepare});
  expect_rows(state, A::ui(w).playlist_list->count() - 7);
  conn->execute("DELETE FROM playlists WHERE id >= ?", {first});
  conn->commit();
  w.reload_playlists();
  settle();
}
BENCHMARK(BM_PlaylistList)->ArgsProduct({{500, 10000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return corvalen::test::run_ui_benchmarks(argc, argv, [] { Window::slot().reset(); });
}
