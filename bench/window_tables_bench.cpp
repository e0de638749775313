// The window's tables and lists filled again while they are shown: the main window is shown at
// 1366 × 768 (offscreen, with its style sheet, as a user sees it) and every figure includes the
// events the fill leaves behind (layout, the header's sizes, the paint).
//
// Each table is filled with 500 and with 10,000 rows, in three ways (the last argument):
//  0  the same rows again (a refresh after a sync, a scan or an edit),
//  1  after other rows of the same count (a switch between two playlists of the same size),
//  2  after a fill of another count (half as many rows).
// The tables:
//  - the playlist detail, through the window: a refresh of the current playlist, or a click on
//    another playlist in the list (its songs are read from the library database and shown);
//  - the library table, its rows rendered (the window shows at most 500; 10,000 shows the scale);
//  - the device playlist panel, records of 3 tracks each;
//  - the backups window: the track table of a selected record, and the list of records;
//  - the import dialog: the entry table, and the list of platform playlists;
//  - the computer playlist list of the left column, read again from the library (as after every
//    add, import or restore), with that many playlists.
#include "ui/main_window/main_window.h"

#include "providers/platform/consent.h"
#include "providers/platform/credentials.h"
#include "providers/platform/fake.h"
#include "storage/db.h"
#include "storage/library_repo.h"
#include "storage/playlist_repo.h"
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
#include <benchmark/benchmark.h>
#include <map>
#include <memory>

namespace {

using namespace corvalen;
using ui::MainWindow;
using A = ui::MainWindowAccess;
namespace platform = providers::platform;

constexpr int LIBRARY_TRACKS = 20000;

const char* mode_label(int64_t mode) {
  switch (mode) {
    case 0: return "the same rows again";
    case 1: return "after other rows of the same count";
    default: return "after a fill of another count";
  }
}

void settle() { QApplication::processEvents(); }

std::vector<domain::Track> make_tracks(const QString& root, int from, int n) {
  std::vector<domain::Track> out;
  for (int i = from; i < from + n; ++i) {
    domain::Track t;
    t.path = QString("%1/歌手%2/专辑%3/%4 歌曲.mp3").arg(root).arg(i % 40).arg(i % 7).arg(i);
    t.size = 4000000 + i;
    t.sha256 = QString::number(i, 16).rightJustified(64, '0');
    t.title = QString("第 %1 首 · 歌名").arg(i);
    t.artist = QString("歌手 %1").arg((i * 7919) % 500);
    t.album = QString("专辑 %1").arg(i % 300);
    t.ext = i % 3 ? ".mp3" : ".flac";
    // Durations of every width: the duration column's size depends on its longest text.
    t.duration_ms = 20000 + (i * 104729) % 4000000;
    t.mtime = 1.7e9 + i;
    out.push_back(t);
  }
  return out;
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

// The window over a library of 20,000 tracks and, per size, two playlists of that size and one of
// half of it; a device folder as the sync target. Built once, shown at 1366 × 768.
struct Window {
  test::TempAppData appdata;
  QTemporaryDir device_dir;
  std::vector<devices::DiscoveredDevice> devices;
  std::unique_ptr<MainWindow> window;
  std::map<int, std::array<int64_t, 3>> playlists;  // size -> (a, b, half)
  int64_t empty_playlist = 0;
  std::vector<storage::Row> rows;
  application::RootMap roots;

  Window() {
    qputenv("CORVALEN_UPDATE_DISABLE", "1");
    {
      auto conn = storage::connect(appdata.data_dir() / "corvalen.db");
      storage::LibraryRepo library(*conn);
      const QString root = QString::fromStdString((appdata.root() / "music").string());
      const int64_t source = library.add_source("local", root);
      for (int i = 0; i < LIBRARY_TRACKS; i += 1000) library.upsert_tracks(source, make_tracks(root, i, 1000));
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
    window = std::make_unique<MainWindow>(appdata.data_dir() / "corvalen.db");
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

// range(0): songs; range(1): the mode.
void BM_PlaylistDetail(benchmark::State& state) {
  Window& f = Window::get();
  MainWindow& w = *f.window;
  const int n = static_cast<int>(state.range(0));
  const int64_t mode = state.range(1);
  const auto [a, b, half] = f.playlists.at(n);
  f.show_tab(0);
  w._select_playlist_id(a);
  settle();
  bool flip = false;
  for (auto _ : state) {
    if (mode == 0) {
      w._refresh_playlist_detail();
      settle();
      continue;
    }
    const int64_t target = flip ? a : b;
    flip = !flip;
    if (mode == 2) {
      state.PauseTiming();
      w._select_playlist_id(half);
      settle();
      state.ResumeTiming();
    }
    w._select_playlist_id(target);
    settle();
  }
  if (A::ui(w).playlist_detail->table()->rowCount() != n) state.SkipWithError("the detail shows another count");
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(mode_label(mode));
}
BENCHMARK(BM_PlaylistDetail)->ArgsProduct({{500, 10000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

void BM_LibraryTable(benchmark::State& state) {
  Window& f = Window::get();
  MainWindow& w = *f.window;
  const int n = static_cast<int>(state.range(0));
  const int64_t mode = state.range(1);
  const std::vector<storage::Row> first(f.rows.begin(), f.rows.begin() + n);
  const std::vector<storage::Row> second(f.rows.begin() + n, f.rows.begin() + 2 * n);
  const std::vector<storage::Row> half(f.rows.begin(), f.rows.begin() + n / 2);
  f.show_tab(1);
  ui::LibraryTable* table = A::ui(w).library_view;
  table->render_rows(first, f.roots, n);
  settle();
  bool flip = false;
  for (auto _ : state) {
    if (mode == 2) {
      state.PauseTiming();
      table->render_rows(half, f.roots, n);
      settle();
      state.ResumeTiming();
    }
    table->render_rows(mode == 1 && flip ? second : first, f.roots, n);
    flip = !flip;
    settle();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(mode_label(mode));
  w.reload_tracks();
  f.show_tab(0);
}
BENCHMARK(BM_LibraryTable)->ArgsProduct({{500, 10000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

void BM_DevicePlaylistPanel(benchmark::State& state) {
  Window& f = Window::get();
  MainWindow& w = *f.window;
  const int n = static_cast<int>(state.range(0));
  const int64_t mode = state.range(1);
  const storage::BackupLoadResult first = records(n, QStringLiteral("a"));
  const storage::BackupLoadResult second = records(n, QStringLiteral("b"));
  const storage::BackupLoadResult half = records(n / 2, QStringLiteral("h"));
  const devices::DiscoveredDevice target = *w._selected_device();
  w._render_device_playlists(first, target);
  settle();
  bool flip = false;
  for (auto _ : state) {
    if (mode == 2) {
      state.PauseTiming();
      w._render_device_playlists(half, target);
      settle();
      state.ResumeTiming();
    }
    w._render_device_playlists(mode == 1 && flip ? second : first, target);
    flip = !flip;
    settle();
  }
  if (A::ui(w).device_playlists->list_widget->count() != n) state.SkipWithError("the panel shows another count");
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(mode_label(mode));
  w._render_device_playlists(records(2, QStringLiteral("z")), target);
  settle();
}
BENCHMARK(BM_DevicePlaylistPanel)->ArgsProduct({{500, 10000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// The backups window of the target device, shown over the window, reading what `loaded` holds.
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
                                                       QStringLiteral("SWIM"), f.appdata.data_dir() / "corvalen.db",
                                                       ui::DeviceBackupsOptions{.parent = f.window.get()});
    dialog->show();
    test::wait_until([this] { return !dialog->is_busy() && dialog->load_result(); }, 120000);
    settle();
  }
  ~Backups() {
    dialog.reset();
    ui::DeviceBackupsDialog::set_loader({});
  }
  void read(const storage::BackupLoadResult& result) {
    *loaded = result;
    dialog->reload();
    test::wait_until(
        [this, &result] {
          return !dialog->is_busy() && dialog->load_result() && dialog->load_result()->total() == result.total();
        },
        120000);
    settle();
  }
};

// The track table of the selected record: records of n, n and n/2 tracks.
void BM_BackupsTracks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int64_t mode = state.range(1);
  storage::BackupLoadResult three;
  // Newest first in the window: the first record, the second, then the half.
  three.backups = {record(QStringLiteral("a"), n), record(QStringLiteral("b"), n), record(QStringLiteral("h"), n / 2)};
  three.backups[0]["updated_at"] = "2025-03-03T07:00:00Z";
  three.backups[1]["updated_at"] = "2025-03-02T07:00:00Z";
  three.backups[2]["updated_at"] = "2025-03-01T07:00:00Z";
  Backups backups(three);
  QListWidget* list = backups.dialog->list_widget;
  bool flip = false;
  for (auto _ : state) {
    if (mode == 0) {
      backups.dialog->set_scene_mode(false);  // drawn again from the same read
      settle();
      continue;
    }
    if (mode == 2) {
      state.PauseTiming();
      list->setCurrentRow(2);
      settle();
      state.ResumeTiming();
    }
    list->setCurrentRow(flip ? 0 : 1);
    flip = !flip;
    settle();
  }
  if (backups.dialog->track_table->rowCount() != n) state.SkipWithError("the table shows another count");
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(mode_label(mode));
}
BENCHMARK(BM_BackupsTracks)->ArgsProduct({{500, 10000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// The list of records (a read of the device each time but for mode 0, which draws the held read).
void BM_BackupsRecords(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int64_t mode = state.range(1);
  const storage::BackupLoadResult first = records(n, QStringLiteral("a"));
  const storage::BackupLoadResult second = records(n, QStringLiteral("b"));
  const storage::BackupLoadResult half = records(n / 2, QStringLiteral("h"));
  Backups backups(first);
  bool flip = false;
  for (auto _ : state) {
    if (mode == 0) {
      backups.dialog->set_scene_mode(false);
      settle();
      continue;
    }
    if (mode == 2) {
      state.PauseTiming();
      backups.read(half);
      state.ResumeTiming();
    }
    backups.read(mode == 1 && flip ? second : first);
    flip = !flip;
  }
  if (backups.dialog->list_widget->count() != n) state.SkipWithError("the list shows another count");
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(mode_label(mode));
}
BENCHMARK(BM_BackupsRecords)->ArgsProduct({{500, 10000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// The import dialog over the window, with a logged-in, consenting account of a fake platform.
struct Import {
  std::shared_ptr<platform::FakeProvider> fake = std::make_shared<platform::FakeProvider>();
  std::unique_ptr<ui::ImportPlaylistDialog> dialog;

  Import() {
    fake->platform_id = QStringLiteral("netease");
    fake->display_name = QStringLiteral("网易云音乐");
    platform::PlatformCredential credential;
    credential.platform = QStringLiteral("netease");
    credential.cookie = QStringLiteral("MUSIC_U=bench");
    credential.user_id = QStringLiteral("42");
    platform::CredentialStore().save(credential);
    platform::ConsentStore().record(QStringLiteral("netease"), platform::account_ref_from_credential(credential),
                                    contracts::ConsentState::GRANTED);
    Window& f = Window::get();
    dialog = std::make_unique<ui::ImportPlaylistDialog>(f.appdata.data_dir() / "corvalen.db", fake, f.window.get());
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
  const int n = static_cast<int>(state.range(0));
  const int64_t mode = state.range(1);
  Import import;
  const auto first = entries(n, QStringLiteral("甲"));
  const auto second = entries(n, QStringLiteral("乙"));
  const auto half = entries(n / 2, QStringLiteral("半"));
  import.dialog->_render_entries(first);
  settle();
  bool flip = false;
  for (auto _ : state) {
    if (mode == 2) {
      state.PauseTiming();
      import.dialog->_render_entries(half);
      settle();
      state.ResumeTiming();
    }
    import.dialog->_render_entries(mode == 1 && flip ? second : first);
    flip = !flip;
    settle();
  }
  if (import.dialog->entry_row_count() != n) state.SkipWithError("the table shows another count");
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(mode_label(mode));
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
  const int n = static_cast<int>(state.range(0));
  const int64_t mode = state.range(1);
  Import import;
  const QVariant first = platform_playlists(n, QStringLiteral("a"));
  const QVariant second = platform_playlists(n, QStringLiteral("b"));
  const QVariant half = platform_playlists(n / 2, QStringLiteral("h"));
  import.dialog->_on_playlists_loaded(first);
  settle();
  bool flip = false;
  for (auto _ : state) {
    if (mode == 2) {
      state.PauseTiming();
      import.dialog->_on_playlists_loaded(half);
      settle();
      state.ResumeTiming();
    }
    import.dialog->_on_playlists_loaded(mode == 1 && flip ? second : first);
    flip = !flip;
    settle();
  }
  if (import.dialog->playlist_count() != n) state.SkipWithError("the list shows another count");
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(mode_label(mode));
}
BENCHMARK(BM_ImportPlaylists)->ArgsProduct({{500, 10000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// range(0): playlists besides the window's own; range(1): the mode (1 renames them all, 2 comes
// from a list of half as many). The empty playlist is the chosen one, so the detail stays empty.
void BM_PlaylistList(benchmark::State& state) {
  Window& f = Window::get();
  MainWindow& w = *f.window;
  const int n = static_cast<int>(state.range(0));
  const int64_t mode = state.range(1);
  auto conn = storage::connect(f.db());
  storage::PlaylistRepo repo(*conn);
  int64_t first = 0;
  const auto add = [&](int from, int to) {
    storage::CreatePlaylistOptions quiet;
    quiet.commit = false;
    for (int i = from; i < to; ++i) {
      const int64_t id = repo.create(QStringLiteral("甲 列表 %1").arg(i), quiet);
      if (i == 0) first = id;
    }
    conn->commit();
  };
  add(0, n);
  f.show_tab(0);
  w._select_playlist_id(f.empty_playlist);
  w.reload_playlists();
  settle();
  bool flip = false;
  for (auto _ : state) {
    if (mode == 1) {
      state.PauseTiming();
      conn->execute(flip ? "UPDATE playlists SET name = '甲' || substr(name, 2) WHERE id >= ?"
                         : "UPDATE playlists SET name = '乙' || substr(name, 2) WHERE id >= ?",
                    {first});
      conn->commit();
      flip = !flip;
      state.ResumeTiming();
    } else if (mode == 2) {
      state.PauseTiming();
      conn->execute("DELETE FROM playlists WHERE id >= ?", {first + n / 2});
      conn->commit();
      w.reload_playlists();
      settle();
      add(n / 2, n);
      state.ResumeTiming();
    }
    w.reload_playlists();
    settle();
  }
  if (A::ui(w).playlist_list->count() != n + 7) state.SkipWithError("the list shows another count");
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(mode_label(mode));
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
