// The device manifest at scale: one save of a 20,000-record manifest, and a confirmed plan of 20,000
// recorded deletions carried out on a device folder (its files present, the manifest saved while the
// run goes on and at its end).
#include "application/sync/sync_execute.h"
#include "application/sync/sync_plan.h"
#include "devices/layout.h"
#include "storage/manifest.h"
#include "support/device_io_support.h"
#include "util/hash.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <fstream>

using namespace corvalen;
using namespace corvalen::application;
namespace stdfs = std::filesystem;

namespace {

// Times the writing of a large manifest and the running of a plan that deletes the files it
// records. big_manifest() gives both cases their records; the deletion case also puts the matching
// files on disk and names its temporary folder as a mount point. Each of its passes uses up the
// files, so folder, context and plan are made anew with the clock stopped.
constexpr int RECORDS = 20000;

QString name_of(int i) { return QStringLiteral("歌手 %1 - 曲目 %2.mp3").arg(i % 97).arg(i); }

// All records share one digest and size, those of body, so a caller that writes the files must
// fill them with the same body for them to agree with the manifest. name_of() puts i in every
// name, which keeps the records apart.
storage::DeviceManifest big_manifest(int n, const std::string& body) {
  const QString sha = QString::fromStdString(hash::sha256_hex(body));
  storage::DeviceManifest m;
  for (int i = 0; i < n; ++i)
    m.record(domain::DeviceFile{.device_name = name_of(i),
                                .sha256 = sha,
                                .size = static_cast<int64_t>(body.size()),
                                .source_path = QStringLiteral("/music/library/") + name_of(i)});
  return m;
}

}  // namespace

static void BM_SaveManifest20000(benchmark::State& state) {
  QTemporaryDir tmp;
  const stdfs::path data = stdfs::path(tmp.path().toStdString()) / "data";
  const auto m = big_manifest(RECORDS, "x");
  for (auto _ : state) storage::save_manifest(test::device_of(data), data, m);
  state.SetItemsProcessed(state.iterations() * RECORDS);
  state.counters["bytes"] = static_cast<double>(stdfs::file_size(storage::manifest_path(data)));
}
BENCHMARK(BM_SaveManifest20000)->Unit(benchmark::kMillisecond);

static void BM_Deletions20000(benchmark::State& state) {
  QTemporaryDir tmp;
  const stdfs::path root = devices::resolved(stdfs::path(tmp.path().toStdString())) / "dev";
  stdfs::create_directories(root);
  // This source is state shared beyond the function, so the old one is kept and put back after the
  // loop. A return added in between would leave later cases with a mount point whose folder is
  // gone.
  const devices::MountPointsSource prev = devices::set_mount_points_source([root] {
    return std::vector<stdfs::path>{"/", root};
  });
  const std::string body = "tiny";
  const auto m = big_manifest(RECORDS, body);
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& e : stdfs::directory_iterator(root)) stdfs::remove_all(e.path());
    for (const auto& [name, df] : m.files) std::ofstream(root / name.toStdString(), std::ios::binary) << body;
    SyncContext ctx(root, {}, int64_t(1) << 40,
                    {.data_root = stdfs::path(tmp.path().toStdString()) / "data", .manifest = m});
    const auto plan = build_plan(ctx);
    state.ResumeTiming();
    const auto results = execute_plan(ctx, plan, {.confirm_deletions = true});
    // One result per record is expected; a plan that left files out would otherwise just look
    // faster.
    if (results.size() != static_cast<size_t>(RECORDS)) state.SkipWithError("not every record deleted");
    for (const auto& r : results)
      if (!r.ok) state.SkipWithError(r.error.toStdString().c_str());
  }
  devices::set_mount_points_source(prev);
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_Deletions20000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
