// The window's device side (offscreen), with a 5,000-file target device (500 of them parked as
// ".off") beside an empty second device:
//  - an explicit refresh_devices until its result is shown (discovery and the reads of the
//    devices on a worker, which counts the parked files; the window answers meanwhile);
//  - the interface thread's share of it: the result applied;
//  - the chip refresh with its tooltip (the parked files as the last read counted them);
//  - one render of the device panel from a cached summary;
//  - a poll result that changed nothing.
#include "ui/main_window/main_window.h"

#include "support/temp_appdata.h"
#include "support/ui/bench_main.h"
#include "ui/main_window_access.h"

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using corvalen::devices::DiscoveredDevice;
using corvalen::ui::MainWindow;
using corvalen::ui::MainWindowAccess;
using corvalen::ui::MainWindowSeams;
using A = MainWindowAccess;

DiscoveredDevice device_at(const QString& key, const QString& path) {
  DiscoveredDevice d;
  d.device_key = key;
  d.label = key;
  d.mount_path = path;
  d.writable = true;
  d.total_bytes = int64_t(8) << 30;
  d.free_bytes = int64_t(4) << 30;
  return d;
}

struct Fixture {
  corvalen::test::TempAppData appdata;
  QTemporaryDir full;
  QTemporaryDir empty;
  std::vector<DiscoveredDevice> devices;
  std::unique_ptr<MainWindow> window;

  Fixture() {
    qputenv("CORVALEN_UPDATE_DISABLE", "1");
    const std::filesystem::path root(full.path().toStdString());
    for (int i = 0; i < 5000; ++i) {
      const std::string name = "song-" + std::to_string(i) + (i < 500 ? ".mp3.off" : ".mp3");
      std::ofstream(root / name) << "x";
    }
    devices = {device_at(QStringLiteral("full"), full.path()), device_at(QStringLiteral("empty"), empty.path())};
    MainWindowSeams::discover().set([this](bool) { return devices; });
    window = std::make_unique<MainWindow>(appdata.data_dir() / "corvalen.db");
    corvalen::test::discovery_settled(*window);
    window->_set_target_device(QStringLiteral("full"));
  }
  ~Fixture() {
    window.reset();
    MainWindowSeams::discover().set({});
  }
};

void BM_RefreshDevices(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) corvalen::test::refresh_devices(*f.window);
}
BENCHMARK(BM_RefreshDevices)->Unit(benchmark::kMillisecond);

void BM_ApplyRefresh(benchmark::State& state) {
  Fixture f;
  const corvalen::ui::DeviceReading reading = MainWindow::_read_devices(f.devices);
  for (auto _ : state) f.window->_apply_devices(reading, QStringLiteral("refresh"));
}
BENCHMARK(BM_ApplyRefresh)->Unit(benchmark::kMillisecond);

void BM_SyncDeviceChip(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) f.window->_sync_device_chip();
}
BENCHMARK(BM_SyncDeviceChip)->Unit(benchmark::kMillisecond);

void BM_RenderDevicePlaylists(benchmark::State& state) {
  Fixture f;
  const corvalen::storage::BackupLoadResult result;
  const DiscoveredDevice target = *f.window->_selected_device();
  for (auto _ : state) f.window->_render_device_playlists(result, target);
}
BENCHMARK(BM_RenderDevicePlaylists)->Unit(benchmark::kMillisecond);

void BM_PollWithoutChange(benchmark::State& state) {
  Fixture f;
  const corvalen::ui::DeviceReading found = MainWindow::_read_devices(f.devices);
  for (auto _ : state) f.window->_on_poll_result(found);
}
BENCHMARK(BM_PollWithoutChange)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return corvalen::test::run_ui_benchmarks(argc, argv); }
