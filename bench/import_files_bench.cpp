// Adding chosen files to a playlist: 1,000 small tagged files new to the library (each is read,
// hashed and written as a track), and 1,000 and 3,000 known already (each reuses its track by
// content, so the playlist's memberships are most of the work). Page cache warm; the counter
// gives files/s. The files and the database go below TMPDIR (/tmp unless set), so a run on tmpfs
// leaves the disk's own time out.
#include "application/library/import_files.h"
#include "storage/playlist_repo.h"
#include "support/audio_fixtures.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;
using corvalen::test::AudioKind;

struct Files {
  stdfs::path root;
  QString db;
  QStringList paths;

  explicit Files(int count) {
    std::string tmpl = (stdfs::temp_directory_path() / "corvalen-import-files-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    db = corvalen::fs::from_path(root / "library.db");
    const AudioKind kinds[] = {AudioKind::MP3, AudioKind::WAV};
    const char* exts[] = {".mp3", ".wav"};
    std::string bytes[2];
    for (int k = 0; k < 2; ++k) bytes[k] = corvalen::test::audio_bytes(kinds[k], 0.25);
    for (int i = 0; i < count; ++i) {
      const int k = i % 2;
      const stdfs::path p = root / "picked" / ("Song " + std::to_string(i) + exts[k]);
      std::string b = bytes[k];
      b.append(std::to_string(i));  // every file its own digest
      corvalen::test::write_bytes(p, b);
      corvalen::test::tag_audio(p, kinds[k], {{"TITLE", {"Song " + std::to_string(i)}}, {"ARTIST", {"Ann"}}});
      paths.push_back(corvalen::fs::from_path(p));
    }
    ::sync();
  }
  ~Files() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  void forget() {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove(corvalen::fs::to_path(db + suffix), ec);
  }
  int64_t new_playlist() {
    auto conn = corvalen::storage::connect(db);
    return corvalen::storage::PlaylistRepo(*conn).create(QStringLiteral("bench %1").arg(++playlists));
  }
  int playlists = 0;
};

Files& files(const benchmark::State& state) {
  static std::map<int64_t, std::unique_ptr<Files>> all;
  auto& f = all[state.range(0)];
  if (!f) f = std::make_unique<Files>(int(state.range(0)));
  return *f;
}

void add(benchmark::State& state, Files& f, int64_t playlist) {
  const auto r = corvalen::application::import_files(f.db, f.paths, playlist);
  if (r.added != f.paths.size()) state.SkipWithError("files were not added");
}

void BM_AddNewFiles(benchmark::State& state) {
  corvalen::test::TempAppData appdata;
  Files& f = files(state);
  for (auto _ : state) {
    state.PauseTiming();
    f.forget();
    const int64_t playlist = f.new_playlist();
    state.ResumeTiming();
    add(state, f, playlist);
  }
  state.counters["files/s"] = benchmark::Counter(double(f.paths.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_AddKnownFiles(benchmark::State& state) {
  corvalen::test::TempAppData appdata;
  Files& f = files(state);
  f.forget();
  add(state, f, f.new_playlist());
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t playlist = f.new_playlist();
    state.ResumeTiming();
    add(state, f, playlist);
  }
  state.counters["files/s"] = benchmark::Counter(double(f.paths.size()), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_AddNewFiles)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddKnownFiles)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
