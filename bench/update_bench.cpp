// The update package paths: download_and_verify of a large package from a loopback server
// (address, size and digest from the environment, see update_download_compare.sh), with its
// progress calls and peak memory; and the content check of a 20,000-entry package.
#include "application/updates/download.h"
#include "application/updates/updater.h"

#include <QTemporaryDir>
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>
#include <sys/resource.h>

using namespace corvalen;

namespace {

// Linux reports ru_maxrss in KiB, so 204800 comes back as 200.0 MiB. The value is the high-water
// mark of the whole process and does not fall when memory is freed.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

void BM_DownloadAndVerify(benchmark::State& state) {
  const char* url = std::getenv("CORVALEN_BENCH_URL");
  const char* size = std::getenv("CORVALEN_BENCH_SIZE");
  const char* sha = std::getenv("CORVALEN_BENCH_SHA256");
  // All three variables are needed. Without them the benchmark is marked as failed and returns
  // before the timed loop, so nothing is downloaded.
  if (!url || !size || !sha) {
    state.SkipWithError("set CORVALEN_BENCH_URL, CORVALEN_BENCH_SIZE and CORVALEN_BENCH_SHA256");
    return;
  }
  QTemporaryDir dir;
  // Taken before the first download. As both readings are peaks, the growth stays 0 if the process
  // had already used more memory earlier than the download needs.
  const double rss_before = peak_rss_mib();
  std::int64_t calls = 0;
  for (auto _ : state) {
    updates::DownloadOptions o;
    o.sha256 = QString::fromLatin1(sha);
    o.size = std::stoull(size);
    o.allow_http = true;
    // Captures the counter by reference, so calls adds up over all iterations and is divided by
    // their number below.
    o.on_progress = [&](const QString&, std::uint64_t, std::uint64_t, const QString&) { ++calls; };
    updates::download_and_verify(QString::fromLatin1(url), std::filesystem::path(dir.path().toStdString()) / "p.tar.gz",
                                 o);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(std::stoull(size)));
  state.counters["progress_calls"] = double(calls) / double(state.iterations());
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["rss_growth_MiB"] = peak_rss_mib() - rss_before;
}
// Wall-clock time, because waiting for the socket uses no CPU time and would inflate the byte
// rate.
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CheckPackage20000(benchmark::State& state) {
  QTemporaryDir dir;
  const std::string path = dir.path().toStdString() + "/p.tar.gz";
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  const std::string top = "corvalen-linux-x86_64";
  const std::string body(512, 'x');
  // Entry 0 is the top folder, the other 19,999 are files of 512 bytes below it.
  for (int i = 0; i < 20000; ++i) {
    archive_entry* e = archive_entry_new();
    const std::string name = i == 0 ? top : top + "/lib/file-" + std::to_string(i) + ".so";
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, i == 0 ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, i == 0 ? 0755 : 0644);
    // The size goes into the tar header, so it must be set before the header is written; the
    // folder has no data.
    archive_entry_set_size(e, i == 0 ? 0 : body.size());
    archive_write_header(a, e);
    if (i) archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  }
  // Closing writes out the end of the archive and the gzip stream, which must be on disk before
  // the loop reads the file.
  archive_write_close(a);
  archive_write_free(a);
  for (auto _ : state) updates::check_package(path, QStringLiteral("linux-x86_64"));
  state.SetItemsProcessed(std::int64_t(state.iterations()) * 20000);
}
BENCHMARK(BM_CheckPackage20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
