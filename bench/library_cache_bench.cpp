// Library cache figures over 100,000 tracks: the folder grouping, a cache hit (only the version
// queries), the version queries alone (with and without the conversion marks, and against an
// index on scanned_at) and the snapshot file's write and load.
#include "application/library/folder_groups.h"
#include "application/library/library_cache.h"
#include "storage/db.h"
#include "storage/library_repo.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <memory>

namespace {

using namespace corvalen;
using namespace corvalen::application;

// Times the grouping of library paths into folders, the in-memory cache and its snapshot file, all
// on one generated database. library() builds it on first use and keeps it for the whole process,
// so the cases share its connection and rows, and none of them may write to it. Each cache case
// makes its own LibraryCache, so a hit or a rebuild depends on the calls in that case. The index
// cases use a second database, which indexed() copies from the first.
constexpr int TRACKS = 100000;
constexpr int ROOTS = 4;

// dir is declared first so that it is destroyed last: the connection closes before the folder with
// its file is removed.
struct Library {
  QTemporaryDir dir;
  std::unique_ptr<storage::Connection> conn;
  RootMap roots;
  std::vector<GroupRow> group_rows;
  std::vector<PathRow> path_rows;

  Library() {
    conn = storage::connect(QString(dir.path() + "/corvalen.db"));
    storage::LibraryRepo repo(*conn);
    std::vector<int64_t> ids;
    for (int r = 0; r < ROOTS; ++r) {
      QString root = QString("/music/根%1").arg(r);
      ids.push_back(repo.add_source("local", root));
      roots.emplace_back(ids.back(), root);
    }
    std::vector<domain::Track> batch;
    for (int i = 0; i < TRACKS; ++i) {
      domain::Track t;
      // 300 is a multiple of 4, so an artist folder lies under one root only: 75 artists per root,
      // and with 11 albums each 3,300 album folders of about 30 tracks. Track 305 becomes
      // /music/根1/歌手5/专辑8/305 歌曲.mp3.
      t.path = QString("/music/根%1/歌手%2/专辑%3/%4 歌曲.mp3").arg(i % ROOTS).arg(i % 300).arg(i % 11).arg(i);
      t.size = 4000000 + i;
      t.sha256 = QString::number(i, 16).rightJustified(64, '0');
      t.title = QString("Title %1").arg(i);
      t.artist = QString("Artist %1").arg(i % 500);
      t.ext = ".mp3";
      batch.push_back(t);
      if (batch.size() == 1000 || i == TRACKS - 1) {
        // Grouped per root, as a scan stores them.
        for (int r = 0; r < ROOTS; ++r) {
          std::vector<domain::Track> part;
          // The slash ends the folder's name, so that with more than ten roots 根1 would not also
          // take the tracks of 根10.
          for (const auto& b : batch)
            if (b.path.startsWith(roots[size_t(r)].second + "/")) part.push_back(b);
          repo.upsert_tracks(ids[size_t(r)], part);
        }
        batch.clear();
      }
    }
    for (const storage::Row& row : repo.paths()) {
      group_rows.push_back({QVariant(static_cast<qint64>(row["source_id"].to_int())), QVariant(row["path"].to_text())});
      path_rows.push_back({row["source_id"].to_int(), row["path"].to_text()});
    }
  }
};

// Built in the first case that asks for it, before its timed loop starts. The benchmark library
// may call a case several times to find its iteration count, and the rows are still written only
// once.
Library& library() {
  static Library lib;
  return lib;
}

void build_groups(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(build_folder_groups(lib.roots, lib.group_rows));
  state.SetItemsProcessed(state.iterations() * TRACKS);
}
BENCHMARK(build_groups)->Unit(benchmark::kMillisecond);

void build_groups_from_path_rows(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(build_groups_from_paths(lib.roots, lib.path_rows));
}
BENCHMARK(build_groups_from_path_rows)->Unit(benchmark::kMillisecond);

void snapshot_rebuild(benchmark::State& state) {
  Library& lib = library();
  LibraryCache cache;
  for (auto _ : state) {
    // Without this only the first pass would rebuild and the others would be hits, as in
    // snapshot_hit.
    cache.invalidate();
    benchmark::DoNotOptimize(cache.snapshot(*lib.conn));
  }
}
BENCHMARK(snapshot_rebuild)->Unit(benchmark::kMillisecond);

void snapshot_hit(benchmark::State& state) {
  Library& lib = library();
  LibraryCache cache;
  cache.snapshot(*lib.conn);
  for (auto _ : state) benchmark::DoNotOptimize(cache.snapshot(*lib.conn));
}
BENCHMARK(snapshot_hit)->Unit(benchmark::kMillisecond);

void rows_hit(benchmark::State& state) {
  Library& lib = library();
  LibraryCache cache;
  cache.rows(*lib.conn);
  for (auto _ : state) benchmark::DoNotOptimize(cache.rows(*lib.conn));
}
BENCHMARK(rows_hit)->Unit(benchmark::kMillisecond);

void rows_miss(benchmark::State& state) {
  Library& lib = library();
  LibraryCache cache;
  for (auto _ : state) {
    cache.invalidate();
    benchmark::DoNotOptimize(cache.rows(*lib.conn));
  }
}
BENCHMARK(rows_miss)->Unit(benchmark::kMillisecond);

// The version query as the library reads it (with the conversion marks).
void version_query(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(read_library_version(*lib.conn));
}
BENCHMARK(version_query)->Unit(benchmark::kMillisecond);

// COALESCE replaces the NULL that MAX gives for an empty table. COUNT(*) in the same SELECT makes
// SQLite go through all entries, so an index on scanned_at can cut the bytes read, not the number
// of entries.
const char* const SIX_VALUE_TRACKS =
    "SELECT COUNT(*) AS n, COALESCE(MAX(id), 0) AS max_id, COALESCE(MAX(scanned_at), '') AS last_scan FROM tracks";

// The track half without the conversion marks: the cost of MAX(scanned_at) with no index.
void version_query_without_marks(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(lib.conn->query_one(SIX_VALUE_TRACKS));
}
BENCHMARK(version_query_without_marks)->Unit(benchmark::kMillisecond);

void count_and_max_id_only(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state)
    benchmark::DoNotOptimize(lib.conn->query_one("SELECT COUNT(*) AS n, COALESCE(MAX(id), 0) AS max_id FROM tracks"));
}
BENCHMARK(count_and_max_id_only)->Unit(benchmark::kMillisecond);

// The same two forms against an index on scanned_at, made in a copy of the library.
struct Indexed {
  QTemporaryDir dir;
  std::unique_ptr<storage::Connection> conn;
  Indexed() {
    Library& lib = library();
    // VACUUM INTO writes a compact copy and leaves its source as it is, so the index made below
    // does not touch the cases that run on library(). The target must not exist yet or must be
    // empty, which the fresh folder ensures.
    lib.conn->execute_script("VACUUM INTO '" + (dir.path() + "/indexed.db").toStdString() + "'");
    conn = storage::connect(QString(dir.path() + "/indexed.db"));
    conn->execute_script("CREATE INDEX bench_tracks_scanned ON tracks(scanned_at)");
  }
};

Indexed& indexed() {
  static Indexed ix;
  return ix;
}

void version_query_without_marks_indexed(benchmark::State& state) {
  Indexed& ix = indexed();
  for (auto _ : state) benchmark::DoNotOptimize(ix.conn->query_one(SIX_VALUE_TRACKS));
}
BENCHMARK(version_query_without_marks_indexed)->Unit(benchmark::kMillisecond);

void version_query_indexed(benchmark::State& state) {
  Indexed& ix = indexed();
  for (auto _ : state) benchmark::DoNotOptimize(read_library_version(*ix.conn));
}
BENCHMARK(version_query_indexed)->Unit(benchmark::kMillisecond);

void disk_write(benchmark::State& state) {
  Library& lib = library();
  QTemporaryDir dir;
  LibraryCacheOptions o;
  o.cache_dir = dir.path();
  LibraryCache cache(o);
  SnapshotPtr snap = cache.snapshot(*lib.conn);
  for (auto _ : state) cache.write_disk(snap->version.base, *snap);
}
BENCHMARK(disk_write)->Unit(benchmark::kMillisecond);

void disk_load(benchmark::State& state) {
  Library& lib = library();
  QTemporaryDir dir;
  LibraryCacheOptions o;
  o.cache_dir = dir.path();
  LibraryCache cache(o);
  // The loop does not call write_disk, so it depends on this call to leave the file in cache_dir.
  SnapshotPtr snap = cache.snapshot(*lib.conn);
  for (auto _ : state) benchmark::DoNotOptimize(cache.load_disk(snap->version.base, snap->version));
}
BENCHMARK(disk_load)->Unit(benchmark::kMillisecond);

}  // namespace
