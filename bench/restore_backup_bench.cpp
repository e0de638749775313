// Restoring a 1,000-entry device playlist backup into a 20,000-track library: a quarter of the
// entries match by the manifest's post-processing product path, a quarter by their own source
// path, a quarter by fingerprint, a fifth by title and artist, the rest stay unmatched.
// "FirstRun" drops the restore's indexes before every run, so it includes building them.
#include "application/device_playlists/playlist_restore.h"
#include "devices/layout.h"
#include "storage/db.h"
#include "storage/manifest.h"
#include "util/fs.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <memory>

namespace {

using namespace corvalen;
namespace stdfs = std::filesystem;

// Times restore_backup on a library and device folder built once per benchmark call. The backup's
// entries fall into groups that each carry a single clue to their track, so every way of matching
// gets its share. Before each timed restore the playlists of the last one are deleted, and the
// first-run variant drops the indexes too.
constexpr int TRACKS = 20000;
constexpr int ENTRIES = 1000;

QString track_path(int i) { return QString("/music/文件夹%1/%2 歌曲.flac").arg(i % 40).arg(i); }

struct Fixture {
  QTemporaryDir tmp;
  stdfs::path device;
  std::unique_ptr<storage::Connection> conn;
  Json backup;
  devices::MountPointsSource previous;

  Fixture() {
    device = devices::resolved(stdfs::path(tmp.path().toStdString())) / "dev";
    stdfs::create_directories(device);
    // Makes the temporary folder count as a mounted volume. The function holds this, so the
    // destructor puts the previous source back before the members go.
    previous = devices::set_mount_points_source([this] { return std::vector<stdfs::path>{"/", device}; });
    conn = storage::connect(QString(tmp.path() + "/corvalen.db"));
    conn->execute("INSERT INTO music_sources (id, provider, root_path) VALUES (1, 'local', '/music')");
    // Titles repeat every 5,000 tracks and artists every 300. Tracks 200, 5200, 10200 and 15200
    // all have title number 200, with artist numbers 200, 100, 0 and 200.
    for (int i = 0; i < TRACKS; ++i)
      conn->execute(
          "INSERT INTO tracks (id, source_id, path, format, size, sha256, title, artist, artists_json) "
          "VALUES (?, 1, ?, '.flac', 1, ?, ?, ?, ?)",
          {i + 1, track_path(i), QString::number(i, 16).rightJustified(64, '0'), QString("标题 %1").arg(i % 5000),
           QString("歌手 %1、嘉宾").arg(i % 300), QString("[\"歌手 %1\", \"嘉宾\"]").arg(i % 300)});
    conn->commit();

    storage::DeviceManifest manifest;
    Json tracks = Json::array();
    for (int e = 0; e < ENTRIES; ++e) {
      // The largest value is 999 * 19 = 18981, below TRACKS, so the entries point at 1,000
      // different tracks.
      const int i = (e * 19) % TRACKS;
      const std::string name = "Music/" + std::to_string(e) + ".mp3";
      // No track has the title "?", so an entry cannot match by title unless its group sets one
      // below.
      Json entry = {{"device_name", name}, {"title", "?"}, {"artist", ""}};
      if (e < 250) {
        const QString product =
            QString("/music/文件夹%1/.corvalen-postprocess/%2 歌曲-processed.flac").arg(i % 40).arg(i);
        manifest.record({QString::fromStdString(name), QString(), 1, product});
      } else if (e < 500) {
        // The added spaces mean the path matches only once it is trimmed.
        entry["source_path"] = (" " + track_path(i) + " ").toStdString();
      } else if (e < 750) {
        entry["sha256"] = QString::number(i, 16).rightJustified(64, '0').toStdString();
      } else if (e < 950) {
        entry["title"] = QString("标题 %1").arg(i % 5000).toStdString();
        // Only the first artist is named, while the track's artist text also holds the guest. The
        // artists_json list has the name on its own.
        entry["artist"] = QString("歌手 %1").arg(i % 300).toStdString();
      } else {
        entry["title"] = "不存在";
      }
      tracks.push_back(entry);
    }
    storage::save_manifest(fs::Beneath(device), device / ".corvalen", manifest, QString(), 1);
    backup = {{"id", "13"}, {"name", "跑步"}, {"tracks", tracks}};
  }
  ~Fixture() { devices::set_mount_points_source(previous); }

  void drop_playlists() {
    conn->execute("DELETE FROM playlists");
    conn->commit();
  }
};

void run(benchmark::State& state, bool drop_indexes) {
  Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    f.drop_playlists();
    if (drop_indexes)
      for (const char* sql : {"DROP INDEX IF EXISTS idx_tracks_path", "DROP INDEX IF EXISTS idx_tracks_title",
                              "DROP INDEX IF EXISTS idx_tracks_converted"})
        f.conn->execute(sql);
    state.ResumeTiming();
    const application::playlist_restore::RestoreReport r =
        application::playlist_restore::restore_backup(*f.conn, f.backup, devices::device_folders(f.device));
    // The last 50 entries have a title no track has, which leaves 950. The sum is checked, so it
    // does not matter how the report divides them.
    if (r.matched + r.duplicates != 950) state.SkipWithError("unexpected match count");
    benchmark::DoNotOptimize(r);
  }
}

void BM_RestoreBackup(benchmark::State& state) { run(state, false); }
void BM_RestoreBackupFirstRun(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_RestoreBackup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreBackupFirstRun)->Unit(benchmark::kMillisecond);
