// discover() as the 10-second poll runs it: one removable drive and ten user-added folders, one
// of them unplugged.
#include "devices/custom.h"
#include "devices/discovery.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <fstream>

namespace {

using namespace corvalen;
using namespace corvalen::devices;
namespace stdfs = std::filesystem;

// Times discover() with a fixed drive list from OneDrive, so the machine's own drives do not enter
// through that source. The drive and the custom folders are filled alike by fill(), and the
// folders are registered before the loop. The number of devices found goes out as a counter and is
// not checked.
class OneDrive : public DriveSource {
 public:
  QString root;
  std::vector<DriveEntry> drives() const override { return {{root, DRIVE_REMOVABLE}, {"/", DRIVE_FIXED}}; }
  // The LL suffix matters: 32 << 30 is 34,359,738,368, too large for a 32-bit int.
  DriveInfo drive_info(const QString&) const override { return {32LL << 30, 16LL << 30, "vfat", "SWIM"}; }
};

void fill(const stdfs::path& dir) {
  for (const char* sub : {"Music", "Podcasts", "Recordings"}) {
    stdfs::create_directories(dir / sub);
    for (int i = 0; i < 8; ++i) std::ofstream(dir / sub / ("track" + std::to_string(i) + ".mp3")) << "x";
  }
}

void BM_DiscoverPoll(benchmark::State& state) {
  test::TempAppData appdata;
  QTemporaryDir devices;
  const stdfs::path root = fs::to_path(devices.path());
  OneDrive source;
  source.root = fs::from_path(root / "drive");
  fill(root / "drive");
  for (int i = 0; i < 10; ++i) {
    const stdfs::path folder = root / ("custom" + std::to_string(i));
    fill(folder);
    add_custom_path(fs::from_path(folder));
  }
  // Renamed only after add_custom_path(), so the registered path custom9 no longer exists while
  // its files remain under another name.
  stdfs::rename(root / "custom9", root / "custom9.unplugged");
  size_t found = 0;
  for (auto _ : state) {
    const auto list = discover({true, &source});
    found = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["devices"] = static_cast<double>(found);
}
BENCHMARK(BM_DiscoverPoll)->Unit(benchmark::kMicrosecond);

}  // namespace
