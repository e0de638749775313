// The folder scan over a generated music folder (3,000 tagged MP3/FLAC/WAV files in nested
// folders) against a plain single-threaded reference: TagLib by file name plus SHA-256 of
// every file. Both run on a warm page cache; the counters give files/s and MB/s.
#include "providers/local.h"
#include "support/audio_fixtures.h"
#include "util/fs.h"
#include "util/hash.h"

#include <benchmark/benchmark.h>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using corvalen::test::AudioKind;

constexpr int FILES = 3000;

struct Library {
  stdfs::path root;
  std::vector<std::string> files;
  uint64_t bytes = 0;

  Library() {
    char tmpl[] = "/tmp/corvalen-scan-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    const AudioKind kinds[] = {AudioKind::MP3, AudioKind::FLAC, AudioKind::WAV};
    const char* exts[] = {".mp3", ".flac", ".wav"};
    for (int i = 0; i < FILES; ++i) {
      int k = i % 3;
      stdfs::path p = root / ("artist" + std::to_string(i % 40)) / ("album" + std::to_string(i % 7)) /
                      ("Artist " + std::to_string(i) + " - Song " + std::to_string(i) + exts[k]);
      // 64-200 KiB a file, like small compressed songs: MP3 and WAV as real frames and samples,
      // FLAC as its header with a payload of that size.
      size_t size = size_t(64 * 1024 + (i * 7919) % (136 * 1024));
      std::string bytes = corvalen::test::audio_bytes(kinds[k], kinds[k] == AudioKind::FLAC ? 1.0 : size / 16000.0);
      if (kinds[k] == AudioKind::FLAC) bytes.append(size, char(i & 0x7F));
      corvalen::test::write_bytes(p, bytes);
      corvalen::test::tag_audio(p, kinds[k],
                                {{"TITLE", {"Song " + std::to_string(i)}},
                                 {"ARTIST", {"Artist " + std::to_string(i % 40)}},
                                 {"ALBUM", {"Album " + std::to_string(i % 7)}},
                                 {"TRACKNUMBER", {std::to_string(i % 12 + 1)}}});
      files.push_back(p.string());
      this->bytes += stdfs::file_size(p);
    }
  }
  ~Library() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

static Library& library() {
  static Library lib;
  return lib;
}

static void report(benchmark::State& state, const Library& lib) {
  state.counters["files/s"] =
      benchmark::Counter(double(lib.files.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(double(lib.bytes) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ScanRoots(benchmark::State& state) {
  Library& lib = library();
  corvalen::providers::ScanOptions o;
  o.read_threads = int(state.range(0));
  size_t batches = 0;
  o.on_batch = [&](const std::vector<corvalen::domain::Track>&, const QString&) { ++batches; };
  corvalen::providers::scan_roots({corvalen::fs::from_path(lib.root)}, o);  // warm the cache
  for (auto _ : state) {
    auto tracks = corvalen::providers::scan_roots({corvalen::fs::from_path(lib.root)}, o);
    if (tracks.size() != lib.files.size()) state.SkipWithError("scan lost files");
    benchmark::DoNotOptimize(tracks);
  }
  report(state, lib);
}

// One thread, no ordering, no records: open by name, read the tags and length, hash.
void BM_PlainReference(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) {
    size_t chars = 0;
    for (const auto& f : lib.files) {
      TagLib::FileRef ref(f.c_str());
      if (!ref.isNull() && ref.tag()) chars += ref.tag()->title().size() + ref.tag()->artist().size();
      if (!ref.isNull() && ref.audioProperties()) chars += size_t(ref.audioProperties()->lengthInMilliseconds());
      chars += corvalen::hash::sha256_file(f).size();
    }
    benchmark::DoNotOptimize(chars);
  }
  report(state, lib);
}

}  // namespace

BENCHMARK(BM_PlainReference)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ScanRoots)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

static void BM_ScanFileLoop(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) {
    for (const auto& f : lib.files) benchmark::DoNotOptimize(corvalen::providers::scan_file(QString::fromStdString(f)));
  }
  report(state, lib);
}
BENCHMARK(BM_ScanFileLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
