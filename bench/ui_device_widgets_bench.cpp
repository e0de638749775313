// The device widgets on the interface thread, offscreen:
//  - the device playlist section showing a read of 200 records of 200 tracks each, in normal and
//    in scene mode, against the reads themselves (the records, and the ticks, parking log and
//    covers beside them, which a worker reads and the section is drawn from);
//  - flipping the section between normal and scene mode with 200 rows;
//  - a row cover read ahead from the covers folder, drawn anew (cache cleared) against taken from
//    the cache;
//  - 1,000 repaints of the top-bar chip over a connected device. The stat calls a repaint makes
//    are counted outside the program, e.g.
//      strace -f -c -e trace=stat,lstat,newfstatat,statx build/bench/ui_device_widgets_bench
//        --benchmark_filter=chip
#include "storage/manifest.h"
#include "support/temp_appdata.h"
#include "support/ui/bench_main.h"
#include "ui/devices/device_chip.h"
#include "ui/devices/device_panel_read.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/playlists/playlist_cover.h"
#include "ui/common/theme.h"
#include "util/fs.h"

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <benchmark/benchmark.h>

#include <fstream>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;

struct SampleDevice {
  QTemporaryDir dir;
  stdfs::path root;
  stdfs::path data;
};

// 200 records of 200 tracks, half of them ticked in the parking log, one cover picture.
const SampleDevice& sample_device() {
  static SampleDevice device;
  static bool made = false;
  if (made) return device;
  made = true;
  device.root = fs::to_path(device.dir.path()) / "SWIM";
  device.data = device.root / ".corvalen";
  stdfs::create_directories(device.data / "playlists");
  stdfs::create_directories(device.data / "covers");
  QImage cover(600, 600, QImage::Format_RGB32);
  cover.fill(QColor("#2f7fd1"));
  cover.save(fs::from_path(device.data / "covers" / "c.jpg"));
  Json checked = Json::array();
  for (int r = 0; r < 200; ++r) {
    const std::string id = "p" + std::to_string(r);
    Json tracks = Json::array();
    for (int t = 0; t < 200; ++t)
      tracks.push_back({{"title", "第 " + std::to_string(t) + " 首"},
                        {"artist", "歌手"},
                        {"device_name", id + "-" + std::to_string(t) + ".mp3"},
                        {"status", t % 3 ? "done" : "planned"}});
    Json record = {{"schema", 1},
                   {"id", id},
                   {"name", "歌单 " + std::to_string(r)},
                   {"updated_at", "2025-03-01T07:30:00Z"},
                   {"tracks", tracks}};
    if (r % 10 == 0) record["cover"] = "covers/c.jpg";
    std::ofstream(device.data / "playlists" / (id + ".json")) << record.dump();
    if (r % 2 == 0) checked.push_back(id);
  }
  std::ofstream(device.data / "parked.json") << Json{{"state", "stable"}, {"checked", checked}}.dump();
  // The guide was seen: entering scene mode shows no bubble.
  std::ofstream(device.data / "scene-ui.json") << R"({"version": 1, "guide_seen": true})";
  return device;
}

// The section shown in a host, as the window holds it.
struct Section {
  QWidget host;
  DeviceSyncedPlaylists* panel;
  Section() : panel(new DeviceSyncedPlaylists(LIGHT)) {
    auto* layout = new QVBoxLayout(&host);
    layout->addWidget(panel);
    host.resize(320, 400);
    host.show();
    QApplication::processEvents();
  }
  void show(const storage::BackupLoadResult& result, const DevicePanelRead& read) {
    panel->set_result(result, QStringLiteral("SWIM"), QStringLiteral("swim"),
                      {.device_root = sample_device().root, .can_delete = true, .read = read});
    QApplication::processEvents();
  }
};

devices::DeviceFolders sample_folders() { return {sample_device().root, sample_device().data}; }

void BM_read_200_records(benchmark::State& state) {
  const SampleDevice& device = sample_device();
  for (auto _ : state) benchmark::DoNotOptimize(storage::load_playlist_backups_report(device.data));
}
BENCHMARK(BM_read_200_records)->Unit(benchmark::kMillisecond);

void BM_read_panel_200_records(benchmark::State& state) {
  const storage::BackupLoadResult result = storage::load_playlist_backups_report(sample_device().data);
  for (auto _ : state) benchmark::DoNotOptimize(read_device_panel(sample_folders(), result));
}
BENCHMARK(BM_read_panel_200_records)->Unit(benchmark::kMillisecond);

// Arg 0: normal mode, 1: scene mode.
void BM_set_result_200_records(benchmark::State& state) {
  const storage::BackupLoadResult result = storage::load_playlist_backups_report(sample_device().data);
  const DevicePanelRead read = read_device_panel(sample_folders(), result);
  Section section;
  section.show(result, read);
  if (state.range(0)) section.panel->set_scene_mode(true, false, false);
  for (auto _ : state) section.show(result, read);
}
BENCHMARK(BM_set_result_200_records)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_mode_flip_200_rows(benchmark::State& state) {
  const storage::BackupLoadResult result = storage::load_playlist_backups_report(sample_device().data);
  Section section;
  section.show(result, read_device_panel(sample_folders(), result));
  bool scene = false;
  for (auto _ : state) {
    scene = !scene;
    section.panel->set_scene_mode(scene, false, false);
    QApplication::processEvents();
  }
}
BENCHMARK(BM_mode_flip_200_rows)->Unit(benchmark::kMillisecond);

// Arg 0: from the cache, 1: drawn anew from the picture read ahead.
void BM_row_cover(benchmark::State& state) {
  const RowCoverRequest request{.cover_name = QStringLiteral("c.jpg"),
                                .cover = read_cover_image(QStringLiteral("c.jpg"), sample_device().data / "covers"),
                                .device_label = QStringLiteral("SWIM"),
                                .name = QStringLiteral("晨泳")};
  const bool miss = state.range(0) != 0;
  row_cover_pixmap(request, LIGHT);
  for (auto _ : state) {
    if (miss) clear_cover_cache();
    benchmark::DoNotOptimize(row_cover_pixmap(request, LIGHT).cacheKey());
  }
}
BENCHMARK(BM_row_cover)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_chip_1000_repaints(benchmark::State& state) {
  devices::DiscoveredDevice device;
  device.mount_path = fs::from_path(sample_device().root);
  device.label = QStringLiteral("SWIM");
  device.device_key = QStringLiteral("swim");
  device.total_bytes = 100LL << 30;
  device.free_bytes = 63LL << 30;
  device.writable = true;
  DeviceChip chip(LIGHT);
  chip.set_devices({device}, device.device_key);
  chip.resize(chip.sizeHint());
  chip.show();
  QApplication::processEvents();
  for (auto _ : state)
    for (int i = 0; i < 1000; ++i) chip.repaint();
}
BENCHMARK(BM_chip_1000_repaints)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvalen::ui

int main(int argc, char** argv) { return corvalen::test::run_ui_benchmarks(argc, argv); }
