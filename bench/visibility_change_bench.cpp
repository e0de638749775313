// A visibility change of 5,000 managed songs (50 playlist backups of 100 songs each): every
// iteration parks all of them and then makes them visible again, so each run renames 10,000
// files and writes the parking log about every 50 steps. The folder is never listed.
#include "application/scenes/visibility_change.h"
#include "devices/layout.h"
#include "util/fs.h"
#include "util/json.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <fstream>

using namespace corvalen;
namespace stdfs = std::filesystem;

namespace {

struct Device {
  Device() {
    root = devices::resolved(stdfs::path(tmp.path().toStdString())) / "dev";
    stdfs::create_directories(root / ".corvalen" / "playlists");
    for (int p = 0; p < 50; ++p) {
      const std::string folder = "歌单 " + std::to_string(p);
      stdfs::create_directories(root / folder);
      Json tracks = Json::array();
      for (int i = 0; i < 100; ++i) {
        const std::string name = folder + "/曲目 " + std::to_string(i) + ".mp3";
        tracks.push_back(Json{{"device_name", name}});
        std::ofstream(root / name) << "x";
      }
      const std::string id = "p" + std::to_string(p);
      fs::write_file_atomic(root / ".corvalen" / "playlists" / (id + ".json"),
                            dump_json(Json{{"id", id}, {"name", id}, {"tracks", tracks}}, {1, false, "\r\n"}));
    }
    prev = devices::set_mount_points_source([this] { return std::vector<stdfs::path>{"/", root}; });
  }
  ~Device() { devices::set_mount_points_source(prev); }
  QTemporaryDir tmp;
  stdfs::path root;
  devices::MountPointsSource prev;
};

}  // namespace

static void BM_VisibilityChange5000Members(benchmark::State& state) {
  Device dev;
  for (auto _ : state) {
    const auto hidden = application::apply_visibility(devices::device_folders(dev.root), QStringList{});
    const auto shown = application::apply_visibility(devices::device_folders(dev.root), std::nullopt);
    if (!hidden.ok || hidden.moved_to_parked != 5000 || !shown.ok || shown.moved_to_visible != 5000)
      state.SkipWithError("change did not move every member");
  }
  state.counters["changes"] = benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VisibilityChange5000Members)->Unit(benchmark::kMillisecond);
