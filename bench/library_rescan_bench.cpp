// The library scan run (folder scan, tags, digests and the rows written batch by batch) over
// 3,000 and 10,000 small tagged files: a first scan into an empty library against a rescan of
// the same unchanged folder, which takes digests and tags from the rows while each file's stamp
// is unchanged. Two sizes: tiny files (a few KiB, where the walk and the database decide) and
// small songs of 64-200 KiB. Page cache warm in both; the counter gives files/s.
#include "application/library/library_maintenance.h"
#include "support/audio_fixtures.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;
using corvalen::test::AudioKind;

struct Library {
  stdfs::path root;
  QString db;
  int files = 0;

  Library(int count, bool songs) : files(count) {
    char tmpl[] = "/tmp/corvalen-rescan-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    db = corvalen::fs::from_path(root / "library.db");
    const AudioKind kinds[] = {AudioKind::MP3, AudioKind::FLAC, AudioKind::WAV};
    const char* exts[] = {".mp3", ".flac", ".wav"};
    std::string bytes[3];
    for (int k = 0; k < 3; ++k) bytes[k] = corvalen::test::audio_bytes(kinds[k], 0.25);
    for (int i = 0; i < count; ++i) {
      const int k = i % 3;
      const stdfs::path p = root / "music" / ("artist" + std::to_string(i % 40)) / ("album" + std::to_string(i % 7)) /
                            ("Artist " + std::to_string(i) + " - Song " + std::to_string(i) + exts[k]);
      std::string b = bytes[k];
      b.append(std::to_string(i));  // every file its own digest
      if (songs) b.append(size_t(64 * 1024 + (i * 7919) % (136 * 1024)), char(i & 0x7F));
      corvalen::test::write_bytes(p, b);
      corvalen::test::tag_audio(p, kinds[k],
                                {{"TITLE", {"Song " + std::to_string(i)}},
                                 {"ARTIST", {"Artist " + std::to_string(i % 40)}},
                                 {"ALBUM", {"Album " + std::to_string(i % 7)}}});
    }
    // The new files' data goes to the disk now, not as write-back in the middle of a timed scan.
    ::sync();
  }
  ~Library() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  QString music() const { return corvalen::fs::from_path(root / "music"); }
  void forget() {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove(corvalen::fs::to_path(db + suffix), ec);
  }
};

Library& library(const benchmark::State& state) {
  static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<Library>> libraries;
  auto& lib = libraries[{state.range(0), state.range(1)}];
  if (!lib) lib = std::make_unique<Library>(int(state.range(0)), state.range(1) != 0);
  return *lib;
}

void scan(benchmark::State& state, Library& lib) {
  if (corvalen::application::scan_library(lib.db, QStringList{lib.music()}) != lib.files)
    state.SkipWithError("scan lost files");
}

void BM_FirstScan(benchmark::State& state) {
  corvalen::test::TempAppData appdata;
  Library& lib = library(state);
  scan(state, lib);  // warm the page cache
  for (auto _ : state) {
    state.PauseTiming();
    lib.forget();
    state.ResumeTiming();
    scan(state, lib);
  }
  state.counters["files/s"] =
      benchmark::Counter(double(lib.files) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_UnchangedRescan(benchmark::State& state) {
  corvalen::test::TempAppData appdata;
  Library& lib = library(state);
  lib.forget();
  scan(state, lib);
  for (auto _ : state) scan(state, lib);
  state.counters["files/s"] =
      benchmark::Counter(double(lib.files) * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Arguments: files, songs (0: tiny files, 1: 64-200 KiB each).
BENCHMARK(BM_FirstScan)
    ->ArgsProduct({{3000, 10000}, {0, 1}})
    ->ArgNames({"files", "songs"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();
BENCHMARK(BM_UnchangedRescan)
    ->ArgsProduct({{3000, 10000}, {0, 1}})
    ->ArgNames({"files", "songs"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();
