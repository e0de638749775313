// Library database figures: scanning 50,000 tracks in batches of 100 (one transaction per batch)
// and the library table's sorted, filtered query over 50,000 rows.
#include "storage/db.h"
#include "storage/library_repo.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <memory>

namespace {

using corvalen::domain::Track;
using namespace corvalen::storage;

// Times how tracks go into the library database and how the table query reads them back. tracks()
// makes one fixed list in memory, and fill() stores it in slices of BATCH. The two upsert cases
// write to databases of their own, while the query cases go through run_query() and share the one
// that library() fills on first use, so none of them may change it.
constexpr int TRACKS = 50000;
constexpr int BATCH = 100;

std::vector<Track> make_tracks() {
  std::vector<Track> out;
  out.reserve(TRACKS);
  for (int i = 0; i < TRACKS; ++i) {
    Track t;
    t.path = QString("/music/文件夹%1/子%2/%3 歌曲.mp3").arg(i % 50).arg(i % 7).arg(i);
    t.size = 4000000 + i;
    t.sha256 = QString::number(i, 16).rightJustified(64, '0');
    // 7919 has no factor in common with 50,000, so every title number comes up once but out of
    // order (0, 7919, 15838, and 5433 for i = 7), which leaves a sort by title real work to do.
    // The largest product, 49,999 * 7919, fits an int; a TRACKS above about 271,000 would overflow
    // it.
    t.title = QString("Title %1 标题").arg((i * 7919) % TRACKS);
    t.artist = QString("Artist %1").arg(i % 500);
    t.album = QString("Album %1").arg(i % 2000);
    t.track_number = i % 20;
    t.year = 1990 + i % 30;
    t.ext = ".mp3";
    t.duration_ms = 120000 + (i * 31) % 240000;
    t.artists = {t.artist, QString("Guest %1").arg(i % 90)};
    t.mtime = 1700000000.0 + i;
    out.push_back(std::move(t));
  }
  return out;
}

const std::vector<Track>& tracks() {
  static const std::vector<Track> all = make_tracks();
  return all;
}

void fill(LibraryRepo& repo, int64_t source) {
  const auto& all = tracks();
  for (size_t i = 0; i < all.size(); i += BATCH) {
    // The upper end stops at the end of the list, so a last slice shorter than BATCH is stored
    // too. The copy is part of the timed work.
    std::vector<Track> batch(all.begin() + static_cast<long>(i),
                             all.begin() + static_cast<long>(std::min(all.size(), i + BATCH)));
    repo.upsert_tracks(source, batch);
  }
}

void upsert_tracks(benchmark::State& state) {
  // Makes the list before the clock runs; otherwise the first timed fill would include building
  // 50,000 tracks.
  tracks();
  for (auto _ : state) {
    // A new database per pass keeps the writes inserts: in a used one the paths would exist
    // already, the case upsert_tracks_rescan times.
    state.PauseTiming();
    QTemporaryDir dir;
    auto conn = connect(QString(dir.path() + "/corvalen.db"));
    LibraryRepo repo(*conn);
    const int64_t source = repo.add_source("local", "/music");
    state.ResumeTiming();
    fill(repo, source);
  }
  state.SetItemsProcessed(state.iterations() * TRACKS);
}
BENCHMARK(upsert_tracks)->Unit(benchmark::kMillisecond)->Iterations(3);

// A second scan of the same folder: every track exists and is updated in place.
void upsert_tracks_rescan(benchmark::State& state) {
  QTemporaryDir dir;
  auto conn = connect(QString(dir.path() + "/corvalen.db"));
  LibraryRepo repo(*conn);
  const int64_t source = repo.add_source("local", "/music");
  fill(repo, source);
  for (auto _ : state) fill(repo, source);
  state.SetItemsProcessed(state.iterations() * TRACKS);
}
BENCHMARK(upsert_tracks_rescan)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Library {
  QTemporaryDir dir;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<LibraryRepo> repo;
  Library() {
    conn = connect(QString(dir.path() + "/corvalen.db"));
    repo = std::make_unique<LibraryRepo>(*conn);
    fill(*repo, repo->add_source("local", "/music"));
  }
};

Library& library() {
  static Library lib;
  return lib;
}

void run_query(benchmark::State& state, const TrackQuery& q) {
  auto& lib = library();
  size_t rows = 0;
  for (auto _ : state) {
    auto result = lib.repo->tracks(q);
    rows = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void tracks_default_order(benchmark::State& state) { run_query(state, {}); }
void tracks_sorted_by_duration_desc(benchmark::State& state) {
  run_query(state, {.order_by = QString("duration"), .descending = true});
}
void tracks_sorted_by_directory(benchmark::State& state) { run_query(state, {.order_by = QString("directory")}); }
void tracks_folder_filtered(benchmark::State& state) {
  run_query(state, {.order_by = QString("artist"), .path_prefixes = QStringList{"/music/文件夹1", "/music/文件夹2"}});
}
void tracks_direct_folder(benchmark::State& state) {
  // The tracks directly in this folder are those with i % 50 and i % 7 both 3, so 3, 353 and so on
  // up to 49703: 143 of them.
  run_query(state, {.exact_dirs = QStringList{"/music/文件夹3/子3"}});
}
void tracks_searched(benchmark::State& state) {
  run_query(state, {.order_by = QString("title"), .search = QString("artist 12")});
}
// Every title holds the searched text, so only the folder prefix narrows the rows while the search
// still has to be done.
void tracks_filtered_and_searched(benchmark::State& state) {
  run_query(state, {.order_by = QString("artist"),
                    .descending = true,
                    .path_prefixes = QStringList{"/music/文件夹1"},
                    .search = QString("标题")});
}
BENCHMARK(tracks_default_order)->Unit(benchmark::kMillisecond);
BENCHMARK(tracks_sorted_by_duration_desc)->Unit(benchmark::kMillisecond);
BENCHMARK(tracks_sorted_by_directory)->Unit(benchmark::kMillisecond);
BENCHMARK(tracks_folder_filtered)->Unit(benchmark::kMillisecond);
BENCHMARK(tracks_direct_folder)->Unit(benchmark::kMillisecond);
BENCHMARK(tracks_searched)->Unit(benchmark::kMillisecond);
BENCHMARK(tracks_filtered_and_searched)->Unit(benchmark::kMillisecond);

}  // namespace
