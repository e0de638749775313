// The playlist views on the interface thread, offscreen:
//  - a list cover from the cache against a fresh render, for a name style and for a generated
//    1000 × 1000 picture (decode, scale, crop);
//  - the overview of a device folder holding 10,000 files in the root and in 20 sub-folders
//    (the limit of 100 stops each walk early, but every listing is read and sorted in full).
#include "ui/playlist_cover.h"
#include "ui/playlist_panel.h"
#include "util/fs.h"

#include <QApplication>
#include <QImage>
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
