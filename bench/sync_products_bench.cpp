// A first sync of a playlist of WAV files (the whole preview and execution, as the sync command
// runs them) onto an empty device folder, with the tracks' post-processing products already in
// the library (made by an earlier sync) and without them (the first sync ever); and an unchanged
// re-sync of the same playlist. Besides the time, three counters per byte of the playlist's tracks
// (what a first sync copies) or per track: the bytes that went through SHA-256, the bytes read by
// read-type system calls (/proc/self/io rchar; an in-kernel copy counts there too), and the file
// and folder fsyncs the program asked for.
// SYNC_PRODUCTS_BENCH_LIB and SYNC_PRODUCTS_BENCH_DEV name the folders the library and the device
// are made in (default: the temporary folder, for both); pass a tmpfs or an ext4 folder to
// compare file systems.
#include "application/sync/orchestrator.h"
#include "devices/layout.h"
#include "support/audio_fixtures.h"
#include "support/library_fixture.h"
#include "util/fs.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <openssl/evp.h>
#include <string>

using namespace corvalen;
using namespace corvalen::application;
namespace stdfs = std::filesystem;

namespace {

std::atomic<uint64_t> hashed_bytes{0};

}  // namespace

// Every digest the program takes goes through this one OpenSSL call; the benchmark counts its
// bytes and hands the call on.
extern "C" int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  using Fn = int (*)(EVP_MD_CTX*, const void*, size_t);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "EVP_DigestUpdate"));
  hashed_bytes += count;
  return real(ctx, data, count);
}

namespace {

constexpr int TRACKS = 16;
constexpr double SECONDS = 300.0;  // 8 kHz mono 16-bit: about 4.8 MB a file

uint64_t rchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

QString folder_from(const char* variable) {
  const char* v = std::getenv(variable);
  return v && *v ? QString::fromUtf8(v) : QDir::tempPath();
}

struct Setup {
  QTemporaryDir lib_tmp{folder_from("SYNC_PRODUCTS_BENCH_LIB") + QStringLiteral("/products-bench-lib-XXXXXX")};
  QTemporaryDir dev_tmp{folder_from("SYNC_PRODUCTS_BENCH_DEV") + QStringLiteral("/products-bench-dev-XXXXXX")};
  stdfs::path lib = devices::resolved(fs::to_path(lib_tmp.path())) / "music";
  stdfs::path dev = devices::resolved(fs::to_path(dev_tmp.path())) / "dev";
  test::LibraryFixture library{fs::to_path(lib_tmp.path()) / "corvalen.db", lib};
  devices::MountPointsSource previous_mounts;
  int64_t bytes = 0;

  Setup() {
    stdfs::create_directories(dev);
    const stdfs::path d = dev;
    previous_mounts = devices::set_mount_points_source([d] { return std::vector<stdfs::path>{"/", d}; });
    for (int i = 0; i < TRACKS; ++i) {
      const stdfs::path p = lib / ("曲目 " + std::to_string(i) + ".wav");
      test::write_audio(p, test::AudioKind::WAV, {}, SECONDS);
      library.add_file(p);
      bytes += static_cast<int64_t>(stdfs::file_size(p));
    }
  }
  ~Setup() { devices::set_mount_points_source(previous_mounts); }

  SyncRequest request() const {
    devices::DiscoveredDevice d;
    d.mount_path = fs::from_path(dev);
    d.free_bytes = int64_t(1) << 40;
    d.writable = true;
    return SyncRequest{.device = d, .playlist_id = library.playlist_id, .db_path = library.db_path()};
  }
  void wipe_device() const {
    for (const auto& e : stdfs::directory_iterator(dev)) stdfs::remove_all(e.path());
  }
  void remove_products() const { stdfs::remove_all(lib / ".corvalen-postprocess"); }
  SyncReport sync() const {
    SyncOrchestrator orch(library.db_path());
    auto [plan, selected] = orch.preview(request());
    return orch.execute(request(), plan, selected);
  }
};

enum class Run { PRODUCTS_PRESENT, PRODUCTS_ABSENT, UNCHANGED };

void sync_run(benchmark::State& state, Run run) {
  Setup s;
  if (run != Run::PRODUCTS_ABSENT) s.sync();  // the earlier sync that made the products
  uint64_t hashed = 0, read = 0, fsyncs = 0, synced = 0;
  const fs::IoRecorder previous = fs::set_io_recorder([&](const fs::IoEvent& e) {
    if (e.step == fs::IoStep::FSYNC || e.step == fs::IoStep::SYNC_DIR) ++fsyncs;
  });
  for (auto _ : state) {
    state.PauseTiming();
    if (run != Run::UNCHANGED) s.wipe_device();
    if (run == Run::PRODUCTS_ABSENT) s.remove_products();
    const uint64_t hashed_before = hashed_bytes;
    const uint64_t read_before = rchar();
    state.ResumeTiming();
    const SyncReport report = s.sync();
    state.PauseTiming();
    hashed += hashed_bytes - hashed_before;
    read += rchar() - read_before;
    const int expected = run == Run::UNCHANGED ? 0 : TRACKS;
    if (!report.ok() || report.transferred != expected) state.SkipWithError("the sync did not do what it should");
    synced += static_cast<uint64_t>(s.bytes);
    state.ResumeTiming();
  }
  fs::set_io_recorder(previous);
  state.SetBytesProcessed(static_cast<int64_t>(synced));
  const double runs = static_cast<double>(state.iterations());
  state.counters["hashed_per_track_byte"] = synced ? double(hashed) / double(synced) : 0.0;
  state.counters["read_per_track_byte"] = synced ? double(read) / double(synced) : 0.0;
  state.counters["fsyncs_per_track"] = double(fsyncs) / runs / TRACKS;
  state.counters["MB"] = double(s.bytes) / 1e6;
}

}  // namespace

static void BM_FirstSyncProductsPresent(benchmark::State& state) { sync_run(state, Run::PRODUCTS_PRESENT); }
static void BM_FirstSyncProductsAbsent(benchmark::State& state) { sync_run(state, Run::PRODUCTS_ABSENT); }
static void BM_UnchangedResync(benchmark::State& state) { sync_run(state, Run::UNCHANGED); }
BENCHMARK(BM_FirstSyncProductsPresent)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FirstSyncProductsAbsent)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_UnchangedResync)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
