// Layout resolution in read mode (the device panel and every sync preview run it) on a device
// whose older data folder carries a 5,000-entry manifest.
#include "devices/layout.h"
#include "util/fs.h"
#include "util/json.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

using namespace corvalen;
namespace stdfs = std::filesystem;

// Builds a small volume in a temporary folder, makes it look mounted through
// set_mount_points_source(), and times resolve_layout() alone. The tree is written once, before
// the loop, so every iteration reads the same files, and the needs_migration check shows that the
// old folder was really found.
static void BM_ResolveLayoutReadLegacyManifest(benchmark::State& state) {
  QTemporaryDir tmp;
  const stdfs::path vol = devices::resolved(stdfs::path(tmp.path().toStdString())) / "vol";
  stdfs::create_directories(vol / "corvalen" / "playlists");
  stdfs::create_directories(vol / "Music");
  Json files = Json::object();
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "曲目 " + std::to_string(i) + ".mp3";
    files[name] = Json{{"sha256", std::string(64, 'a')}, {"size", 4000000 + i}, {"source_path", "C:\\Music\\" + name}};
  }
  fs::write_file_atomic(vol / "corvalen" / "manifest.json",
                        dump_json(Json{{"version", 1}, {"files", files}}, {1, false, "\r\n"}));
  for (int i = 0; i < 20; ++i)
    fs::write_file_atomic(vol / "corvalen" / "playlists" / (std::to_string(i) + ".json"), "{}");
  // The source is replaced for the whole process, so the old one is kept in prev and put back
  // after the loop; otherwise later callers would still be told of a volume that is deleted with
  // tmp. The lambda holds its own copy of vol.
  auto prev = devices::set_mount_points_source([vol] { return std::vector<stdfs::path>{"/", vol}; });

  devices::DiscoveredDevice device;
  device.mount_path = fs::from_path(vol);
  device.label = "SWIM";
  device.total_bytes = 31914983424LL;
  device.music_dir = "Music";
  for (auto _ : state) {
    devices::DeviceLayout layout = devices::resolve_layout(device);
    benchmark::DoNotOptimize(layout);
    if (!layout.needs_migration) state.SkipWithError("legacy manifest not found");
  }
  devices::set_mount_points_source(prev);
}
BENCHMARK(BM_ResolveLayoutReadLegacyManifest)->Unit(benchmark::kMillisecond);
