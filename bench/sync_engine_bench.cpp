// The sync engine on a device folder: a first execution of about 300 MB of mixed files (every file
// copied through its ".part", flushed, verified by size and SHA-256 as the medium holds it), a first
// execution of many small files (2,000 and 8,000: the cost per file, and whether it stays flat as
// the count grows), and an unchanged second plan of 1,000 tracks (decided from the manifest and
// file sizes alone). SYNC_BENCH_SRC names a folder of source files to use instead of generated ones
// (the comparison script passes the files it times cp with); SYNC_BENCH_DEVICE_DIR a folder to make
// the device in (a tmpfs such as /dev/shm leaves the medium's flush out of the figure).
#include "application/sync/sync_execute.h"
#include "application/sync/sync_plan.h"
#include "devices/layout.h"
#include "util/fs.h"
#include "util/hash.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <random>

using namespace corvalen;
using namespace corvalen::application;
namespace stdfs = std::filesystem;

namespace {

domain::Track catalogue(const stdfs::path& p) {
  return domain::Track{.path = fs::from_path(p),
                       .size = static_cast<int64_t>(stdfs::file_size(p)),
                       .sha256 = QString::fromStdString(hash::sha256_file(p))};
}

// Mixed sizes from 64 KiB to 12 MiB, about `total` bytes in all.
std::vector<domain::Track> make_library(const stdfs::path& dir, int64_t total) {
  stdfs::create_directories(dir);
  std::mt19937_64 rng(7);
  std::vector<domain::Track> out;
  int64_t sum = 0;
  for (int i = 0; sum < total; ++i) {
    static const int64_t sizes[] = {64 << 10, 900 << 10, 3 << 20, 5 << 20, 8 << 20, 12 << 20};
    const int64_t n = std::min<int64_t>(sizes[i % 6], total - sum);
    std::string bytes(static_cast<size_t>(n), '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    const stdfs::path p = dir / ("曲目 " + std::to_string(i) + (i % 3 ? ".mp3" : ".flac"));
    fs::write_file_atomic(p, bytes);
    out.push_back(catalogue(p));
    sum += n;
  }
  return out;
}

std::vector<domain::Track> library_from(const stdfs::path& dir) {
  std::vector<domain::Track> out;
  std::vector<stdfs::path> files;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& p : files) out.push_back(catalogue(p));
  return out;
}

QString device_parent() {
  const char* given = std::getenv("SYNC_BENCH_DEVICE_DIR");
  return given ? QString::fromLocal8Bit(given) + QStringLiteral("/sync-bench-XXXXXX") : QString();
}

struct Device {
  QTemporaryDir tmp;
  stdfs::path root;
  devices::MountPointsSource prev;
  Device()
      : tmp(device_parent().isEmpty() ? QTemporaryDir() : QTemporaryDir(device_parent())),
        root(devices::resolved(stdfs::path(tmp.path().toStdString())) / "dev") {
    stdfs::create_directories(root);
    const stdfs::path r = root;
    prev = devices::set_mount_points_source([r] { return std::vector<stdfs::path>{"/", r}; });
  }
  ~Device() { devices::set_mount_points_source(prev); }
  void wipe() const {
    for (const auto& e : stdfs::directory_iterator(root)) stdfs::remove_all(e.path());
  }
};

int64_t total_size(const std::vector<domain::Track>& t) {
  int64_t s = 0;
  for (const auto& x : t) s += x.size;
  return s;
}

}  // namespace

static void BM_FirstExecution300MB(benchmark::State& state) {
  QTemporaryDir lib;
  const char* given = std::getenv("SYNC_BENCH_SRC");
  const auto tracks = given ? library_from(given) : make_library(stdfs::path(lib.path().toStdString()), 300LL << 20);
  Device dev;
  for (auto _ : state) {
    state.PauseTiming();
    dev.wipe();
    state.ResumeTiming();
    SyncContext ctx(dev.root, tracks, int64_t(1) << 40);
    const auto plan = build_plan(ctx);
    const auto results = execute_plan(ctx, plan);
    for (const auto& r : results)
      if (!r.ok) state.SkipWithError(r.error.toStdString().c_str());
  }
  state.SetBytesProcessed(state.iterations() * total_size(tracks));
  state.counters["files"] = static_cast<double>(tracks.size());
}
BENCHMARK(BM_FirstExecution300MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

static void BM_FirstExecutionSmallFiles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  QTemporaryDir lib;
  const stdfs::path dir = stdfs::path(lib.path().toStdString());
  std::vector<domain::Track> tracks;
  for (int i = 0; i < n; ++i) {
    const stdfs::path p = dir / ("歌手 - 曲目 " + std::to_string(i) + ".wav");
    fs::write_file_atomic(p, std::string(4000 + i % 97, static_cast<char>('a' + i % 26)));
    tracks.push_back(catalogue(p));
  }
  Device dev;
  for (auto _ : state) {
    state.PauseTiming();
    dev.wipe();
    SyncContext ctx(dev.root, tracks, int64_t(1) << 40);
    const auto plan = build_plan(ctx);
    state.ResumeTiming();
    const auto results = execute_plan(ctx, plan);
    for (const auto& r : results)
      if (!r.ok) state.SkipWithError(r.error.toStdString().c_str());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["us_per_file"] = benchmark::Counter(
      static_cast<double>(n) / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FirstExecutionSmallFiles)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_UnchangedSecondPlan1000(benchmark::State& state) {
  QTemporaryDir lib;
  const stdfs::path dir = stdfs::path(lib.path().toStdString());
  std::vector<domain::Track> tracks;
  for (int i = 0; i < 1000; ++i) {
    const stdfs::path p = dir / ("歌 " + std::to_string(i) + ".mp3");
    fs::write_file_atomic(p, std::string(4096 + i, static_cast<char>('a' + i % 26)));
    tracks.push_back(catalogue(p));
  }
  Device dev;
  {
    SyncContext ctx(dev.root, tracks, int64_t(1) << 40);
    execute_plan(ctx, build_plan(ctx));
  }
  for (auto _ : state) {
    SyncContext ctx(dev.root, tracks, int64_t(1) << 40);
    const auto plan = build_plan(ctx);
    for (const auto& it : plan.items)
      if (it.action != domain::PreviewAction::SKIP) state.SkipWithError("not all SKIP");
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_UnchangedSecondPlan1000)->Unit(benchmark::kMillisecond);
