// The two deciders the scene panel runs on every refresh, on a device with 20 playlist backups of
// 100 songs each (2,000 managed names), a 2,000-entry manifest and no parked copies: the worst
// case of the mode detection, which tests every managed name once.
#include "application/scenes/visibility_mode.h"
#include "devices/layout.h"
#include "util/fs.h"
#include "util/json.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

using namespace corvalen;
namespace stdfs = std::filesystem;

namespace {

struct Device {
  Device() {
    root = devices::resolved(stdfs::path(tmp.path().toStdString())) / "dev";
    stdfs::create_directories(root / ".corvalen" / "playlists");
    Json files = Json::object();
    for (int p = 0; p < 20; ++p) {
      Json tracks = Json::array();
      for (int i = 0; i < 100; ++i) {
        const std::string name = "歌单 " + std::to_string(p) + "/曲目 " + std::to_string(i) + ".mp3";
        tracks.push_back(Json{{"device_name", name}});
        files[name] = Json{{"sha256", std::string(64, 'a')}, {"size", 4000000 + i}};
      }
      const std::string id = "p" + std::to_string(p);
      fs::write_file_atomic(root / ".corvalen" / "playlists" / (id + ".json"),
                            dump_json(Json{{"id", id}, {"name", id}, {"tracks", tracks}}, {1, false, "\r\n"}));
    }
    fs::write_file_atomic(root / ".corvalen" / "manifest.json", dump_json(Json{{"version", 1}, {"files", files}}));
    prev = devices::set_mount_points_source([this] { return std::vector<stdfs::path>{"/", root}; });
  }
  ~Device() { devices::set_mount_points_source(prev); }
  QTemporaryDir tmp;
  stdfs::path root;
  devices::MountPointsSource prev;
};

}  // namespace

static void BM_DetectSceneModeAllManagedNames(benchmark::State& state) {
  Device dev;
  for (auto _ : state) {
    const QString mode = application::detect_scene_mode(devices::device_folders(dev.root));
    if (mode != application::SCENE_MODE_NORMAL) state.SkipWithError("expected normal");
  }
}
BENCHMARK(BM_DetectSceneModeAllManagedNames)->Unit(benchmark::kMillisecond);

static void BM_ResolveCheckedIds(benchmark::State& state) {
  Device dev;
  for (auto _ : state) benchmark::DoNotOptimize(application::resolve_checked_ids(devices::device_folders(dev.root)));
}
BENCHMARK(BM_ResolveCheckedIds)->Unit(benchmark::kMillisecond);
