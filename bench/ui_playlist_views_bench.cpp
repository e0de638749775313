// The playlist views on the interface thread, offscreen:
//  - a list cover from the cache against a fresh render, for a name style and for a generated
//    1000 × 1000 picture (decode, scale, crop);
//  - the overview of a device folder holding 10,000 files in the root and in 20 sub-folders
//    (the limit of 100 stops each walk early, but every listing is read and sorted in full);
//  - one keystroke in the detail panel's search over 1,000 and 10,000 songs (filter and refill);
//  - 500 library songs added to a playlist one commit each, against one transaction with a
//    savepoint per add (the form a failing add could roll back alone).
#include "storage/db.h"
#include "storage/library_repo.h"
#include "storage/playlist_repo.h"
#include "support/ui/bench_main.h"
#include "ui/playlists/playlist_cover.h"
#include "ui/playlists/playlist_detail.h"
#include "ui/playlists/playlist_panel.h"
#include "util/fs.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <fstream>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;

struct PictureFolder {
  PictureFolder() {
    QImage image(1000, 1000, QImage::Format_RGB32);
    QPainter p(&image);
    for (int i = 0; i < 1000; i += 10) p.fillRect(i, 0, 10, 1000, QColor::fromHsv(i * 359 / 1000, 200, 220));
    p.end();
    image.save(tmp.path() + QStringLiteral("/big.jpg"), "JPG", 90);
  }
  stdfs::path dir() const { return fs::to_path(tmp.path()); }
  QTemporaryDir tmp;
};

void BM_cover(benchmark::State& state, bool image, bool use_cache) {
  PictureFolder folder;
  CoverRequest r;
  r.name = QStringLiteral("晨泳");
  if (image) {
    r.kind = QStringLiteral("image");
    r.value = QStringLiteral("big.jpg");
    r.covers_dir = folder.dir();
  }
  r.use_cache = use_cache;
  clear_cover_cache();
  cover_pixmap(LIGHT, r);
  for (auto _ : state) benchmark::DoNotOptimize(cover_pixmap(LIGHT, r).cacheKey());
  clear_cover_cache();
}
BENCHMARK_CAPTURE(BM_cover, name_hit, false, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_cover, name_miss, false, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_cover, image_1000_hit, true, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_cover, image_1000_miss, true, false)->Unit(benchmark::kMicrosecond);

void BM_scan_device_folders_10k(benchmark::State& state) {
  QTemporaryDir tmp;
  const stdfs::path root = fs::to_path(tmp.path());
  int made = 0;
  for (int f = 0; f <= 20; ++f) {
    const stdfs::path folder = f == 0 ? root : root / ("Folder " + std::to_string(f));
    stdfs::create_directories(folder);
    for (int i = 0; i < 10000 / 21 + 1 && made < 10000; ++i, ++made)
      std::ofstream(folder / ("Track " + std::to_string(i) + (i % 7 == 0 ? ".txt" : ".mp3")));
  }
  for (auto _ : state) benchmark::DoNotOptimize(scan_device_folders(root).size());
  state.counters["files"] = made;
}
BENCHMARK(BM_scan_device_folders_10k)->Unit(benchmark::kMillisecond);

void BM_detail_filter_keystroke(benchmark::State& state) {
  application::PlaylistView view;
  view.name = QStringLiteral("bench");
  for (int64_t i = 0; i < state.range(0); ++i) {
    application::PlaylistRow r;
    r.title = QStringLiteral("Song %1").arg(i);
    r.artist = QStringLiteral("Artist %1").arg(i % 97);
    r.album = QStringLiteral("Album %1").arg(i % 31);
    r.status = application::STATUS_LOCAL_OK;
    r.duration_ms = 200000;
    view.rows.push_back(r);
  }
  view.total = view.available = static_cast<int64_t>(view.rows.size());
  PlaylistDetail detail;
  detail.set_playlist(view);
  bool longer = false;
  for (auto _ : state) {
    // "song 1" keeps about a tenth of the rows, "song" all of them: each keystroke refills.
    detail.search()->setText(longer ? QStringLiteral("song 1") : QStringLiteral("song"));
    longer = !longer;
  }
  state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_detail_filter_keystroke)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A library of 500 songs and an empty playlist in a fresh file.
struct AddFixture {
  AddFixture() {
    conn = storage::connect(fs::to_path(tmp.path()) / "bench.db");
    const int64_t source = storage::LibraryRepo(*conn).add_source(QStringLiteral("local"), tmp.path());
    std::vector<domain::Track> tracks;
    for (int i = 0; i < 500; ++i) {
      domain::Track t;
      t.path = tmp.path() + QStringLiteral("/t%1.mp3").arg(i);
      t.size = 100;
      t.sha256 = QString::number(i);
      t.title = QStringLiteral("t%1").arg(i);
      t.ext = QStringLiteral(".mp3");
      tracks.push_back(t);
    }
    storage::LibraryRepo(*conn).upsert_tracks(source, tracks);
    for (const auto& row : conn->query("SELECT id FROM tracks")) ids.push_back(row.at(0).to_int());
  }
  int64_t fresh_playlist() { return storage::PlaylistRepo(*conn).create(QStringLiteral("p%1").arg(++made)); }
  QTemporaryDir tmp;
  std::unique_ptr<storage::Connection> conn;
  std::vector<int64_t> ids;
  int made = 0;
};

void BM_add_500_commits(benchmark::State& state) {
  AddFixture f;
  for (auto _ : state) {
    const int64_t pid = f.fresh_playlist();
    storage::PlaylistRepo repo(*f.conn);
    for (const int64_t id : f.ids) repo.add_track(pid, id);
  }
}
BENCHMARK(BM_add_500_commits)->Unit(benchmark::kMillisecond);

void BM_add_500_savepoints(benchmark::State& state) {
  AddFixture f;
  for (auto _ : state) {
    const int64_t pid = f.fresh_playlist();
    storage::PlaylistRepo repo(*f.conn);
    f.conn->begin_immediate();
    for (const int64_t id : f.ids) {
      f.conn->savepoint("one_add");
      repo.add_track(pid, id, std::nullopt, false);
      f.conn->release_savepoint("one_add");
    }
    f.conn->commit();
  }
}
BENCHMARK(BM_add_500_savepoints)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvalen::ui

int main(int argc, char** argv) { return corvalen::test::run_ui_benchmarks(argc, argv); }
