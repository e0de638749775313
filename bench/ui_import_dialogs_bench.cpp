// The import dialogs on the interface thread, offscreen:
//  - the playlist list rebuilt from a load of 1,000 playlists (rows with their row widgets),
//    beside a bare QListWidget filled with 1,000 texts;
//  - ticking all 1,000 rows one after another, each as a click would (the row's circle and the
//    availability follow every tick);
//  - 5,000 entries rendered into the entry table with their colours, beside a bare table fill
//    of the same 5,000 × 5 texts;
//  - the failure list of 10,000 failed songs written as CSV, beside one write() of as many bytes;
//  - the longest time the interface thread stands still while the dialog's first load waits for
//    a built-in service that takes 45 s to start (the argument; a 1 ms timer measures the gaps
//    between its ticks).
#include "providers/platform/fake.h"
#include "support/import_fixture.h"
#include "support/ui/bench_main.h"
#include "ui/platforms/download_result_dialog.h"
#include "ui/platforms/import_playlist_dialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QListWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace corvalen::ui {
namespace {

namespace platform = providers::platform;
using platform::PlaylistMeta;

void wait_idle(ImportPlaylistDialog& d) {
  while (d.busy()) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A library with a logged-in, consenting NetEase account; the dialog's provider lists `playlists`.
struct Scene {
  test::ImportLibrary lib;
  std::shared_ptr<platform::FakeProvider> fake = test::consenting_netease();

  explicit Scene(int playlists = 0) {
    for (int i = 0; i < playlists; ++i)
      fake->playlists.push_back({QStringLiteral("p%1").arg(i), QStringLiteral("歌单 %1").arg(i), 20 + i % 50});
  }
  std::unique_ptr<ImportPlaylistDialog> open(ImportPlaylistDialog::Options options = {}) {
    auto d = std::make_unique<ImportPlaylistDialog>(lib.db(), fake, nullptr, std::move(options));
    wait_idle(*d);
    return d;
  }
};

std::vector<PlaylistMeta> metas(int n) {
  std::vector<PlaylistMeta> out;
  for (int i = 0; i < n; ++i)
    out.push_back({QStringLiteral("p%1").arg(i), QStringLiteral("歌单 %1").arg(i), 20 + i % 50});
  return out;
}

void BM_list_rebuild_1000(benchmark::State& state) {
  Scene scene;
  auto d = scene.open();
  PlaylistLoadResult loaded;
  loaded.state = platform::LoginState::LOGGED_IN;
  loaded.metas = metas(1000);
  for (int i = 0; i < 1000; i += 10) loaded.imported[loaded.metas[size_t(i)].id] = i + 1;
  const QVariant payload = QVariant::fromValue(loaded);
  for (auto _ : state) d->_on_playlists_loaded(payload);
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetLabel("dialog rows with row widgets");
}
BENCHMARK(BM_list_rebuild_1000)->Unit(benchmark::kMillisecond);

void BM_bare_list_fill_1000(benchmark::State& state) {
  QListWidget list;
  const auto all = metas(1000);
  for (auto _ : state) {
    list.clear();
    for (const PlaylistMeta& m : all) list.addItem(m.name + QStringLiteral("（%1 首）").arg(m.track_count));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetLabel("bare QListWidget texts");
}
BENCHMARK(BM_bare_list_fill_1000)->Unit(benchmark::kMillisecond);

void BM_tick_1000_rows(benchmark::State& state) {
  Scene scene(1000);
  auto d = scene.open();
  bool checked = true;
  for (auto _ : state) {
    for (int row = 0; row < 1000; ++row) d->set_item_checked(row, checked);
    checked = !checked;
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_tick_1000_rows)->Unit(benchmark::kMillisecond);

std::vector<ImportPlaylistDialog::EntryRow> entries(int n) {
  std::vector<ImportPlaylistDialog::EntryRow> out;
  for (int i = 0; i < n; ++i)
    out.push_back({QStringLiteral("曲目 %1").arg(i), QStringLiteral("歌手 %1").arg(i % 97),
                   QStringLiteral("专辑 %1").arg(i % 31), 180000 + i, i % 3 != 0});
  return out;
}

void BM_render_5000_entries(benchmark::State& state) {
  Scene scene;
  auto d = scene.open();
  const auto rows = entries(5000);
  for (auto _ : state) d->_render_entries(rows);
  state.SetItemsProcessed(state.iterations() * 5000);
  state.SetLabel("dialog entries with colours");
}
BENCHMARK(BM_render_5000_entries)->Unit(benchmark::kMillisecond);

void BM_bare_table_fill_5000(benchmark::State& state) {
  QTableWidget table(0, 5);
  const auto rows = entries(5000);
  for (auto _ : state) {
    table.setRowCount(0);
    table.setRowCount(5000);
    for (int r = 0; r < 5000; ++r) {
      const auto& e = rows[size_t(r)];
      const QString cells[] = {e.matched ? STATUS_MATCHED : STATUS_UNMATCHED, e.title, e.artist, e.album,
                               QStringLiteral("03:00")};
      for (int c = 0; c < 5; ++c) table.setItem(r, c, new QTableWidgetItem(cells[c]));
    }
  }
  state.SetItemsProcessed(state.iterations() * 5000);
  state.SetLabel("bare QTableWidget texts");
}
BENCHMARK(BM_bare_table_fill_5000)->Unit(benchmark::kMillisecond);

application::DownloadSummary failures(int n) {
  application::DownloadSummary s;
  s.platform = QStringLiteral("netease");
  const char* codes[] = {"NO_SOURCE", "URL_EXPIRED", "RATE_LIMITED", "DISK_FULL", "VIP_REQUIRED"};
  for (int i = 0; i < n; ++i) {
    application::TrackDownload r;
    r.track_id = QString::number(100000 + i);
    r.title = QStringLiteral("曲目 %1, 现场版").arg(i);
    r.code = QString::fromLatin1(codes[i % 5]);
    r.retryable = i % 5 == 1 || i % 5 == 2;
    r.reason = QStringLiteral("原因 %1").arg(i);
    r.detail = QStringLiteral("HTTP 403 \"forbidden\"");
    r.at = QStringLiteral("2026-12-19 12:30:00");
    s.results.push_back(r);
  }
  s.total = s.failed = n;
  return s;
}

void BM_failure_csv_10000(benchmark::State& state) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("list.csv"));
  const auto summary = failures(10000);
  for (auto _ : state) write_failure_csv(path, summary);
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetBytesProcessed(state.iterations() * QFileInfo(path).size());
}
BENCHMARK(BM_failure_csv_10000)->Unit(benchmark::kMillisecond);

// The same number of bytes in one write() of a buffer made beforehand.
void BM_one_write_of_the_same_size(benchmark::State& state) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("list.csv"));
  write_failure_csv(path, failures(10000));
  const std::string bytes(size_t(QFileInfo(path).size()), 'x');
  const std::string target = path.toStdString();
  for (auto _ : state) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) state.SkipWithError("write");
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_one_write_of_the_same_size)->Unit(benchmark::kMillisecond);

void BM_longest_stall_during_service_start(benchmark::State& state) {
  const auto start = std::chrono::seconds(state.range(0));
  Scene scene(50);
  double worst = 0;
  for (auto _ : state) {
    ImportPlaylistDialog::Options options;
    options.ensure_ready = [start](const std::optional<QString>&) {
      std::this_thread::sleep_for(start);
      return std::pair<bool, QString>(true, QString());
    };
    test::StallMeter meter;
    ImportPlaylistDialog d(scene.lib.db(), scene.fake, nullptr, std::move(options));
    d.show();
    while (d.busy()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    // The list of 50 rows arrives and is painted once.
    const qint64 end = meter.elapsed_ms() + 200;
    while (meter.elapsed_ms() < end) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    worst = std::max(worst, meter.longest_ms());
    if (d.playlist_count() != 50) state.SkipWithError("the list did not load");
  }
  state.counters["longest_stall_ms"] = worst;
  state.SetLabel("service start of " + std::to_string(state.range(0)) + " s");
}
BENCHMARK(BM_longest_stall_during_service_start)->Arg(45)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace corvalen::ui

int main(int argc, char** argv) { return corvalen::test::run_ui_benchmarks(argc, argv); }
