// The preview of the sync command: a playlist of 2,000 tracks planned against a device that
// already holds 10,000 files (the playlist's 2,000 among them, all recorded in its manifest) and
// 50 playlist backups. Three runs: the unchanged re-sync (every track already on the device), the
// first sync of a second playlist of 2,000 new tracks onto the same full device, and the first sync
// of a new playlist of 2,000 beside 1, 10 and 30 other playlists of 2,000.
#include "application/sync/orchestrator.h"
#include "devices/layout.h"
#include "storage/db.h"
#include "storage/library_repo.h"
#include "storage/manifest.h"
#include "storage/playlist_repo.h"
#include "util/fs.h"
#include "util/hash.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <fstream>

using namespace corvalen;
using namespace corvalen::application;
namespace stdfs = std::filesystem;

namespace {

constexpr int TRACKS = 2000;
constexpr int DEVICE_FILES = 10000;
constexpr int BACKUPS = 50;

void write_plain(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string bytes_of(int i) { return std::string(2048 + i % 512, static_cast<char>('a' + i % 26)) + std::to_string(i); }

// A temporary library folder and database, and a device folder that counts as a mounted volume.
struct BenchDevice {
  QTemporaryDir tmp;
  stdfs::path root, lib, dev;
  QString db;
  devices::MountPointsSource previous_mounts;

  BenchDevice() {
    root = devices::resolved(fs::to_path(tmp.path()));
    lib = root / "lib";
    dev = root / "dev";
    stdfs::create_directories(dev);
    const stdfs::path d = dev;
    previous_mounts = devices::set_mount_points_source([d] { return std::vector<stdfs::path>{"/", d}; });
    db = fs::from_path(root / "corvalen.db");
  }
  ~BenchDevice() { devices::set_mount_points_source(previous_mounts); }

  SyncRequest request(int64_t playlist) const {
    devices::DiscoveredDevice d;
    d.mount_path = fs::from_path(dev);
    d.device_key = QStringLiteral("bench");
    d.free_bytes = int64_t(1) << 36;
    d.writable = true;
    return SyncRequest{.device = d, .playlist_id = playlist, .db_path = db};
  }
};

struct Setup : BenchDevice {
  int64_t synced_playlist = 0, new_playlist = 0;

  Setup() {
    auto conn = storage::connect(db);
    storage::LibraryRepo repo(*conn);
    storage::PlaylistRepo playlists(*conn);
    const int64_t source = repo.add_source(QStringLiteral("local"), fs::from_path(lib));
    synced_playlist = playlists.create(QStringLiteral("已同步"));
    new_playlist = playlists.create(QStringLiteral("新歌单"));

    std::vector<domain::Track> tracks;
    storage::DeviceManifest manifest;
    for (int i = 0; i < 2 * TRACKS; ++i) {
      const std::string name = "歌 " + std::to_string(i) + ".ogg";
      const std::string bytes = bytes_of(i);
      write_plain(lib / name, bytes);
      const QString sha = QString::fromStdString(hash::sha256_hex(bytes));
      tracks.push_back(domain::Track{.path = fs::from_path(lib / name),
                                     .size = static_cast<int64_t>(bytes.size()),
                                     .sha256 = sha,
                                     .title = QString::fromStdString("歌 " + std::to_string(i)),
                                     .artist = QStringLiteral("歌手"),
                                     .ext = QStringLiteral(".ogg")});
      if (i < TRACKS) {
        // The first playlist is on the device already, as an earlier sync left it.
        write_plain(dev / name, bytes);
        manifest.record(domain::DeviceFile{.device_name = QString::fromStdString(name),
                                           .sha256 = sha,
                                           .size = static_cast<int64_t>(bytes.size()),
                                           .source_path = tracks.back().path});
      }
    }
    repo.upsert_tracks(source, tracks);
    std::vector<int64_t> first, second;
    for (int i = 0; i < 2 * TRACKS; ++i) {
      const int64_t id = conn->query_one("SELECT id FROM tracks WHERE path = ?", {tracks[i].path})->at(0).to_int();
      (i < TRACKS ? first : second).push_back(id);
    }
    playlists.add_tracks(synced_playlist, first);
    playlists.add_tracks(new_playlist, second);

    // The rest of the device: files of other playlists, in folders, recorded too.
    for (int i = TRACKS; i < DEVICE_FILES; ++i) {
      const std::string name = "其他/" + std::to_string(i / 500) + "/旧歌 " + std::to_string(i) + ".mp3";
      const std::string bytes = bytes_of(i + 7);
      write_plain(dev / name, bytes);
      manifest.record(domain::DeviceFile{.device_name = QString::fromStdString(name),
                                         .sha256 = QString::fromStdString(hash::sha256_hex(bytes)),
                                         .size = static_cast<int64_t>(bytes.size()),
                                         .source_path = QString::fromStdString("/old/" + std::to_string(i) + ".mp3")});
    }
    storage::save_manifest(fs::Beneath(dev), dev / ".corvalen", manifest);

    // Backups of the synced playlist and of 49 others, 200 entries each.
    for (int b = 0; b < BACKUPS; ++b) {
      Json entries = Json::array();
      for (int k = 0; k < 200; ++k) {
        const int i = b == 0 ? k : TRACKS + (b * 200 + k) % (DEVICE_FILES - TRACKS);
        entries.push_back(
            {{"device_name", i < TRACKS ? "歌 " + std::to_string(i) + ".ogg"
                                        : "其他/" + std::to_string(i / 500) + "/旧歌 " + std::to_string(i) + ".mp3"},
             {"status", "done"}});
      }
      const QString id = b == 0 ? QString::number(synced_playlist) : QString::number(1000 + b);
      storage::save_playlist_backup(fs::Beneath(dev), dev / ".corvalen", id, QStringLiteral("歌单 %1").arg(b), entries);
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void run_preview(benchmark::State& state, int64_t playlist, domain::PreviewAction expected) {
  Setup& s = setup();
  const SyncOrchestrator orchestrator(s.db);
  const SyncRequest req = s.request(playlist);
  for (auto _ : state) {
    auto [plan, selected] = orchestrator.preview(req);
    if (selected.size() != static_cast<size_t>(TRACKS)) state.SkipWithError("wrong selection");
    for (const auto& item : plan.items)
      if (item.track && item.action != expected) {
        state.SkipWithError(("unexpected action " + domain::to_text(item.action).toStdString()).c_str());
        break;
      }
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * TRACKS);
}

}  // namespace

static void BM_PreviewUnchanged2000On10000(benchmark::State& state) {
  run_preview(state, setup().synced_playlist, domain::PreviewAction::SKIP);
}
BENCHMARK(BM_PreviewUnchanged2000On10000)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_PreviewNew2000On10000(benchmark::State& state) {
  run_preview(state, setup().new_playlist, domain::PreviewAction::ADD);
}
BENCHMARK(BM_PreviewNew2000On10000)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace {

// The first sync of a new playlist of 2,000 songs onto a device that holds N other playlists of
// 2,000 songs each, every one recorded in the manifest and named in its playlist's backup, all in
// the flat sync root. Planning should cost in proportion to the songs and the device's records,
// so the time per N grows linearly.
constexpr int PLAYLIST_SONGS = 2000;

struct BesideBackups : BenchDevice {
  int64_t new_playlist = 0;

  explicit BesideBackups(int backups) {
    auto conn = storage::connect(db);
    storage::LibraryRepo repo(*conn);
    storage::PlaylistRepo playlists(*conn);
    const int64_t source = repo.add_source(QStringLiteral("local"), fs::from_path(lib));
    new_playlist = playlists.create(QStringLiteral("新歌单"));
    const QString library = storage::library_id(*conn);

    std::vector<domain::Track> tracks;
    for (int i = 0; i < PLAYLIST_SONGS; ++i) {
      const std::string name = "新歌 " + std::to_string(i) + ".ogg";
      const std::string bytes = bytes_of(i);
      write_plain(lib / name, bytes);
      tracks.push_back(domain::Track{.path = fs::from_path(lib / name),
                                     .size = static_cast<int64_t>(bytes.size()),
                                     .sha256 = QString::fromStdString(hash::sha256_hex(bytes)),
                                     .title = QString::fromStdString("新歌 " + std::to_string(i)),
                                     .artist = QStringLiteral("歌手"),
                                     .ext = QStringLiteral(".ogg")});
    }
    repo.upsert_tracks(source, tracks);
    std::vector<int64_t> ids;
    for (const domain::Track& t : tracks)
      ids.push_back(conn->query_one("SELECT id FROM tracks WHERE path = ?", {t.path})->at(0).to_int());
    playlists.add_tracks(new_playlist, ids);

    storage::DeviceManifest manifest;
    for (int b = 0; b < backups; ++b) {
      Json entries = Json::array();
      for (int k = 0; k < PLAYLIST_SONGS; ++k) {
        const int i = b * PLAYLIST_SONGS + k;
        const std::string name = "旧歌 " + std::to_string(i) + ".mp3";
        const std::string bytes = std::to_string(i);  // small: what matters is the count of records
        write_plain(dev / name, bytes);
        const std::string sha = hash::sha256_hex(bytes);
        const std::string from = fs::from_path(root / "old" / name).toStdString();
        manifest.record(domain::DeviceFile{.device_name = QString::fromStdString(name),
                                           .sha256 = QString::fromStdString(sha),
                                           .size = static_cast<int64_t>(bytes.size()),
                                           .source_path = QString::fromStdString(from)});
        entries.push_back({{"device_name", name},
                           {"title", "旧歌 " + std::to_string(i)},
                           {"artist", "歌手"},
                           {"sha256", sha},
                           {"source_path", from},
                           {"status", "done"}});
      }
      storage::save_playlist_backup(fs::Beneath(dev), dev / ".corvalen", QString::number(1000 + b),
                                    QStringLiteral("歌单 %1").arg(b), entries, QString(), 0, Json(), library);
    }
    storage::save_manifest(fs::Beneath(dev), dev / ".corvalen", manifest);
  }
};

}  // namespace

static void BM_PreviewNew2000BesideBackups(benchmark::State& state) {
  // Made for each run (a fixed count of iterations runs the function once), and gone with it.
  const BesideBackups s(static_cast<int>(state.range(0)));
  const SyncOrchestrator orchestrator(s.db);
  const SyncRequest req = s.request(s.new_playlist);
  for (auto _ : state) {
    auto [plan, selected] = orchestrator.preview(req);
    if (selected.size() != static_cast<size_t>(PLAYLIST_SONGS)) state.SkipWithError("wrong selection");
    for (const auto& item : plan.items)
      if (item.action != domain::PreviewAction::ADD) {
        state.SkipWithError(("unexpected action " + domain::to_text(item.action).toStdString()).c_str());
        break;
      }
    benchmark::DoNotOptimize(plan);
  }
  state.counters["device_files"] = static_cast<double>(state.range(0) * PLAYLIST_SONGS);
  state.SetItemsProcessed(state.iterations() * PLAYLIST_SONGS);
}
BENCHMARK(BM_PreviewNew2000BesideBackups)
    ->Arg(1)
    ->Arg(10)
    ->Arg(30)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
