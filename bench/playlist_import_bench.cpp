// The playlist import use cases at library scale: a 5,000-entry playlist imported against 50,000
// tracks (first import and refresh), with the longest wait of a one-row writer on another
// connection while it runs (that wait is the import's hold of the write lock); imported_map of
// 1,000 ids; a 1,000-song share read from a loopback stand-in; 100 cover downloads on 3 workers;
// the snapshot of a 10,000-member playlist whose files lie on tmpfs (one stat each).
#include "application/import/platform_covers.h"
#include "application/import/playlist_import.h"
#include "application/import/playlist_share.h"
#include "application/library/playlist_view.h"
#include "providers/platform/fake.h"
#include "providers/platform/settings.h"
#include "storage/db.h"
#include "storage/library_repo.h"
#include "support/http_stand_in.h"
#include "support/import_fixture.h"
#include "support/library_db_support.h"
#include "support/platform_api_scripts.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

using namespace corvalen;
using namespace corvalen::application;

namespace {

// Measures the playlist import and the work around it on data made in the process. A fixed seed
// fills one shared library of random titles, and the import benchmark runs against it while a
// Writer thread commits small rows to the same database and records its slowest write. The other
// benchmarks build a library or server of their own before the timed loop. The import runs depend
// on order: the shared database keeps what one run left, so each iteration first brings it into
// the state it needs.
const QStringList WORDS = {QStringLiteral("晴天"),
                           QStringLiteral("夜曲"),
                           QStringLiteral("ＬＯＶＥ"),
                           "Night",
                           "Rain",
                           "City",
                           "Blue",
                           "Dream",
                           QStringLiteral("Straße"),
                           QStringLiteral("海"),
                           "Home",
                           "Road"};
const QStringList ARTISTS = {
    QStringLiteral("周杰伦"), QStringLiteral("五月天"), "Taylor", "Adele", QStringLiteral("ＡＢＣ"), "Queen"};

QString random_title(std::mt19937& rng) {
  QString t;
  const int n = 1 + static_cast<int>(rng() % 3);
  // One to three words, joined by spaces, then a number from 0 to 999 with no space before it, as
  // in "Night Rain417".
  for (int i = 0; i < n; ++i) t += (i ? " " : "") + WORDS[static_cast<qsizetype>(rng() % WORDS.size())];
  return t + QString::number(rng() % 1000);
}

// 50,000 library tracks and a platform playlist of 5,000 songs, half of them in the library.
struct Library {
  test::ImportLibrary lib;
  std::shared_ptr<providers::platform::FakeProvider> provider;

  Library() {
    // A constant seed, so repeated runs of one build work on the same library and playlist.
    std::mt19937 rng(11);
    std::vector<domain::Track> tracks;
    const QString dir = QString::fromStdString((lib.appdata().root() / "music").string());
    for (int i = 0; i < 50000; ++i) {
      domain::Track t = test::library_track(dir + QStringLiteral("/t%1.mp3").arg(i), random_title(rng),
                                            ARTISTS[static_cast<qsizetype>(rng() % ARTISTS.size())]);
      t.artists = QStringList{t.artist};
      t.duration_ms = 120000 + static_cast<int64_t>(rng() % 240000);
      tracks.push_back(t);
    }
    std::vector<TrackMeta> songs;
    for (int i = 0; i < 5000; ++i) {
      if (i % 2 == 0) {
        const domain::Track& t = tracks[rng() % tracks.size()];
        // The song is a library track in changed form: the title in upper case ("Night7" becomes
        // "NIGHT7", "Straße" becomes "STRASSE") and the duration 500 ms longer. Finding it takes a
        // comparison that ignores case and allows for a small difference in length.
        songs.push_back({QString::number(i), t.title.toUpper(), t.artist, {}, t.duration_ms + 500, {}});
      } else {
        // Drawn from the same words and artists as the library, so a few of these songs can meet a
        // library title by chance. The matched count need not be exactly 2,500.
        songs.push_back({QString::number(i),
                         random_title(rng),
                         ARTISTS[static_cast<qsizetype>(rng() % ARTISTS.size())],
                         {},
                         120000 + static_cast<long long>(rng() % 240000),
                         {}});
      }
    }
    auto conn = lib.connect();
    storage::LibraryRepo repo(*conn);
    repo.upsert_tracks(repo.add_source(QStringLiteral("local"), dir), tracks);
    provider = test::fake_platform("netease", {"p", "大歌单", 0, {}, {}, {}}, songs);
  }
};

Library& library() {
  // Built on first use, then shared by the first-import and refresh runs, because filling it is
  // far too slow to repeat for each.
  static Library l;
  return l;
}

// A writer that commits one row after another on its own connection; the longest single write.
class Writer {
 public:
  // The lambda copies the path, so the thread does not depend on the caller's argument. It does
  // hold this, so the object must stay in place until the thread is joined.
  explicit Writer(const std::filesystem::path& db) : thread_([this, db] { run(db); }) {}
  ~Writer() { stop(); }
  // The maximum is read only after the join, which is what makes a plain double enough for it. A
  // second call, as from the destructor, finds nothing to join and returns the same value.
  double stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return max_ms_;
  }

 private:
  void run(const std::filesystem::path& db) {
    auto conn = storage::connect(db);
    conn->execute("CREATE TABLE IF NOT EXISTS bench_side (v INTEGER)");
    while (!stop_) {
      // The clock covers both the insert and the commit, so time spent waiting for another
      // connection's write lock is included wherever it falls.
      const auto t0 = std::chrono::steady_clock::now();
      conn->execute("INSERT INTO bench_side (v) VALUES (1)");
      conn->commit();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (ms > max_ms_) max_ms_ = ms;
      // A pause between writes leaves the import room to take the lock; without it the writer
      // would compete for the lock almost without a break.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::atomic<bool> stop_{false};
  double max_ms_ = 0.0;
  // Declared last, so stop_ and max_ms_ are initialised before the thread that uses them starts.
  std::thread thread_;
};

void BM_ImportPlaylist_5000x50000(benchmark::State& state) {
  Library& l = library();
  const bool refresh = state.range(0) == 1;
  PlaylistImporter importer(l.lib.db(), l.provider);
  double wait = 0.0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (refresh) {
      // Only the first iteration needs this untimed import. Later ones refresh the playlist that
      // the iteration before left in place.
      if (n == 0) importer.import_playlist(l.provider->playlists[0]);
    } else {
      // Removes what the previous iteration imported, so that each timed run creates the playlist
      // anew.
      l.lib.exec("DELETE FROM playlists");
    }
    state.ResumeTiming();
    // Started after timing resumes, so starting the thread is part of the measured time. So is
    // stopping it, which can last one more write and its 2 ms pause.
    Writer writer(l.lib.db());
    const ImportResult r = importer.import_playlist(l.provider->playlists[0]);
    wait = std::max(wait, writer.stop());
    benchmark::DoNotOptimize(r.matched);
    ++n;
  }
  // The worst wait over all iterations, not an average.
  state.counters["writer_max_wait_ms"] = wait;
}
BENCHMARK(BM_ImportPlaylist_5000x50000)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("refresh")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_ImportedMap_1000(benchmark::State& state) {
  test::ImportLibrary lib;
  QStringList ids;
  {
    // The inner scope ends this connection before the timed loop begins.
    auto conn = lib.connect();
    std::vector<storage::Params> rows;
    for (int i = 0; i < 1000; ++i) {
      ids << QString::number(100000 + i);
      // The source type equals the provider's name and the external id is one of those asked for,
      // so all 1,000 lookups have a row to find.
      rows.push_back({QStringLiteral("单%1").arg(i), QStringLiteral("netease"), ids.back()});
    }
    conn->execute_many("INSERT INTO playlists (name, source_type, external_id) VALUES (?, ?, ?)", rows);
    conn->commit();
  }
  auto provider = test::fake_platform("netease", {"p", "x", 0, {}, {}, {}}, {});
  PlaylistImporter importer(lib.db(), provider);
  for (auto _ : state) benchmark::DoNotOptimize(importer.imported_map(ids).size());
}
BENCHMARK(BM_ImportedMap_1000)->Unit(benchmark::kMillisecond);

void BM_ShareFetch_1000(benchmark::State& state) {
  test::HttpStandIn server;
  test::netease_routes::shared_playlist(server, "分享", test::netease_routes::numbered_songs(1000));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        playlist_share::fetch_netease_shared(QString::fromStdString(server.base_url()), "1").tracks.size());
}
BENCHMARK(BM_ShareFetch_1000)->Unit(benchmark::kMillisecond);

void BM_CoverBatch_100_on_3(benchmark::State& state) {
  test::ImportLibrary lib;
  test::HttpStandIn server;
  providers::platform::save_base_url(QString::fromStdString(server.base_url()), std::nullopt, "netease");
  // A single colour compresses to a very small PNG, so the time goes to requests, decoding and
  // storing more than to moving bytes.
  QImage image(300, 300, QImage::Format_RGB32);
  image.fill(Qt::blue);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  std::vector<covers::CoverTask> tasks;
  for (int i = 0; i < 100; ++i) {
    // A path of its own for each task, "/c0.png" to "/c99.png", so no two tasks ask for the same
    // link.
    const std::string path = "/c" + std::to_string(i) + ".png";
    test::StandInAnswer a;
    a.headers.add("Content-Type", "image/png");
    a.body = png.toStdString();
    server.set(path, a);
    tasks.push_back({lib.add_playlist(QStringLiteral("封面%1").arg(i), "netease", QString::number(i)),
                     QString::fromStdString(server.url(path))});
  }
  int round = 0;
  for (auto _ : state) {
    // A fresh cache folder each round: every task downloads.
    const auto dir = lib.appdata().root() / ("covers" + std::to_string(round++));
    benchmark::DoNotOptimize(
        covers::download_covers(lib.db(), tasks, {.workers = 3, .download = {.directory = dir, .force = true}}));
  }
}
BENCHMARK(BM_CoverBatch_100_on_3)->Unit(benchmark::kMillisecond);

void BM_PlaylistView_10000_tmpfs(benchmark::State& state) {
  test::ImportLibrary lib;
  QTemporaryDir files(QStringLiteral("/dev/shm/corvalen-bench-XXXXXX"));
  const QString dir = files.path();
  std::vector<domain::Track> tracks;
  for (int i = 0; i < 10000; ++i) {
    const QString path = dir + QStringLiteral("/t%1.mp3").arg(i);
    // The temporary stream is closed at the end of the statement, so the one-byte file is complete
    // before the next is made.
    std::ofstream(path.toStdString()) << "x";
    tracks.push_back(test::library_track(path, QStringLiteral("歌%1").arg(i), QStringLiteral("歌手")));
  }
  const int64_t playlist = lib.add_playlist(QStringLiteral("大"));
  {
    auto conn = lib.connect();
    storage::LibraryRepo repo(*conn);
    repo.upsert_tracks(repo.add_source(QStringLiteral("local"), dir), tracks);
    // Puts every track under the temporary folder into the playlist and uses the track id as
    // position, which makes positions distinct without counting.
    conn->execute(
        "INSERT INTO playlist_tracks (playlist_id, track_id, position) SELECT ?, id, id FROM tracks WHERE path LIKE ?",
        {playlist, dir + QStringLiteral("/%")});
    conn->commit();
  }
  for (auto _ : state) benchmark::DoNotOptimize(load_playlist_view(lib.db(), playlist)->available);
}
BENCHMARK(BM_PlaylistView_10000_tmpfs)->Unit(benchmark::kMillisecond);

}  // namespace
