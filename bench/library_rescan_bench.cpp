// The library scan run (folder scan, tags, digests and the rows written batch by batch) over
// 3,000 and 10,000 small tagged files: a first scan into an empty library against a rescan of
// the same unchanged folder, which takes digests and tags from the rows while each file's stamp
// is unchanged. Page cache warm in both; the counter gives files/s.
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

namespace {

namespace stdfs = std::filesystem;
using corvalen::test::AudioKind;

struct Library {
  stdfs::path root;
  QString db;
  int files = 0;

  explicit Library(int count) : files(count) {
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
      corvalen::test::write_bytes(p, b);
      corvalen::test::tag_audio(p, kinds[k],
                                {{"TITLE", {"Song " + std::to_string(i)}},
                                 {"ARTIST", {"Artist " + std::to_string(i % 40)}},
                                 {"ALBUM", {"Album " + std::to_string(i % 7)}}});
    }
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

Library& library(int files) {
  static std::map<int, std::unique_ptr<Library>> libraries;
  auto& lib = libraries[files];
  if (!lib) lib = std::make_unique<Library>(files);
  return *lib;
}

void scan(benchmark::State& state, Library& lib) {
  if (corvalen::application::scan_library(lib.db, QStringList{lib.music()}) != lib.files)
    state.SkipWithError("scan lost files");
}

void BM_FirstScan(benchmark::State& state) {
  corvalen::test::TempAppData appdata;
  Library& lib = library(int(state.range(0)));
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
  Library& lib = library(int(state.range(0)));
  lib.forget();
  scan(state, lib);
  for (auto _ : state) scan(state, lib);
  state.counters["files/s"] =
      benchmark::Counter(double(lib.files) * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_FirstScan)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_UnchangedRescan)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
