// A sync whose process is killed outright (SIGKILL: no handler, no closing step) must leave a
// device that the next sync can trust and finish: the manifest is whole or absent, no final name
// holds a partial or foreign copy, and a normal run afterwards completes the playlist.
//
// The sync runs in a forked child that only syncs and ends with _exit; every check runs in the
// parent once the child is gone.
#include "application/sync/orchestrator.h"
#include "application/sync/postprocess.h"
#include "application/sync/sync_execute.h"
#include "devices/layout_test_support.h"
#include "domain/device_data.h"
#include "storage/db.h"
#include "storage/manifest.h"
#include "storage/playlist_repo.h"
#include "support/device_io_support.h"
#include "support/library_fixture.h"
#include "support/sync_engine_fixture.h"
#include "support/temp_appdata.h"
#include "util/fs.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvalen::application {
namespace {

namespace stdfs = std::filesystem;
using test::DeviceTree;

constexpr int64_t MiB = 1 << 20;

[[noreturn]] void die_now() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// Distinct, incompressible bytes per file.
std::string noise(int64_t size, uint32_t seed) {
  std::string out(static_cast<size_t>(size), '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

QString sha_of(const std::string& bytes) { return QString::fromStdString(hash::sha256_hex(bytes)); }

// A PCM WAV file (stereo, 44.1 kHz, 16 bits) of about `size` bytes of noise.
std::string wav_of(int64_t size, uint32_t seed) {
  const std::string data = noise(size / 4 * 4, seed);
  const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  return "RIFF" + u32(static_cast<uint32_t>(36 + data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(2) + u32(44100) +
         u32(44100 * 4) + u16(4) + u16(16) + "data" + u32(static_cast<uint32_t>(data.size())) + data;
}

std::vector<std::string> part_files(const stdfs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (e.path().filename().string().ends_with(".part")) out.push_back(e.path().string());
  return out;
}

// Where the child kills itself.
enum class Trigger {
  DuringCopy,  // byte progress of transfer `at` has passed `bytes` into that file
  AfterWrite,  // the `at`-th ".part" is written and flushed, not yet verified
  AfterItem,   // transfer `at` - 1 is renamed onto its name (first progress that counts `at` files)
  BeforeSave,  // the `at`-th manifest save is about to write
  AfterSave,   // the `at`-th manifest save has written (the closing one: the backup is not written yet)
  InProduct,   // the `at`-th copy step of making the post-processing products (none exist yet)
  None,        // the parent kills `delay_ms` after the first byte progress
};

struct Crash {
  const char* name;
  int files;
  int64_t size;
  Trigger trigger;
  int at = 0;
  int64_t bytes = 0;
  int delay_ms = 0;
  // Records the manifest must hold after the kill (the periodic save has run).
  size_t min_records = 0;
  // The files are WAV audio, which reaches the device as post-processing products; else they are
  // copied as they are.
  bool products = false;
};

void PrintTo(const Crash& c, std::ostream* os) { *os << c.name; }

class SyncCrash : public ::testing::TestWithParam<Crash> {
 protected:
  SyncCrash() { dev = tree.volume("vol"); }

  void add(const std::string& name, const std::string& bytes) { library.add(name, bytes); }

  SyncRequest request() const {
    devices::DiscoveredDevice d;
    d.mount_path = fs::from_path(dev);
    d.free_bytes = int64_t(1) << 32;
    d.writable = true;
    return SyncRequest{.device = d, .playlist_id = playlist_id, .db_path = db};
  }

  SyncReport sync(const SyncExecuteOptions& o = {}) const {
    SyncOrchestrator orch(db);
    auto [plan, selected] = orch.preview(request());
    return orch.execute(request(), plan, selected, o);
  }

  // Runs one sync in a child that the trigger (or the parent) kills; returns the wait status.
  int run_and_kill(const Crash& c, const std::vector<QString>& order) {
    int started[2];
    if (::pipe(started) != 0) ADD_FAILURE() << "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) ADD_FAILURE() << "fork failed";
    if (pid == 0) {
      ::close(started[0]);
      // Every periodic save is due as soon as enough items passed, however quick they were.
      test::ScopedSaveClock clock;
      int count = 0;
      SyncExecuteOptions o;
      switch (c.trigger) {
        case Trigger::DuringCopy: {
          const QString target = order.at(static_cast<size_t>(c.at));
          const int64_t from = c.size * c.at + c.bytes;
          o.on_transfer = [=](const TransferProgress& p) {
            if (p.done_files == c.at && p.current_name == target && p.done_bytes >= from) die_now();
          };
          break;
        }
        case Trigger::AfterWrite:
          detail::set_after_write_hook([&](const stdfs::path&) {
            if (++count == c.at) die_now();
          });
          break;
        case Trigger::AfterItem:
          o.on_transfer = [=](const TransferProgress& p) {
            if (p.done_files == c.at) die_now();
          };
          break;
        case Trigger::BeforeSave:
          detail::set_manifest_saver([&](const stdfs::path& base, const storage::DeviceManifest& m) {
            if (++count == c.at) die_now();
            storage::save_manifest(test::device_of(base), base, m);
          });
          break;
        case Trigger::AfterSave:
          detail::set_manifest_saver([&](const stdfs::path& base, const storage::DeviceManifest& m) {
            storage::save_manifest(test::device_of(base), base, m);
            if (++count == c.at) die_now();
          });
          break;
        case Trigger::InProduct:
          detail::set_kernel_copy_fault([&](detail::KernelCopy) {
            if (++count == c.at) die_now();
            return 0;
          });
          break;
        case Trigger::None:
          o.on_transfer = [fd = started[1], told = false](const TransferProgress&) mutable {
            if (!told && ::write(fd, "s", 1) == 1) told = true;
          };
          break;
      }
      try {
        sync(o);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(started[1]);
    if (c.trigger == Trigger::None) {
      char byte = 0;
      if (::read(started[0], &byte, 1) != 1) ADD_FAILURE() << "the child sync never started copying";
      std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
      ::kill(pid, SIGKILL);
    }
    ::close(started[0]);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child sync did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
  }

  // The state a killed run may leave: a whole manifest or none; each file under a final name is
  // either the recorded copy or a full copy of its source that landed after the last save.
  void expect_trustworthy(const std::map<QString, QString>& expected, size_t min_records) {
    const stdfs::path manifest_file = dev / ".corvalen" / domain::MANIFEST_NAME;
    storage::DeviceManifest m;
    if (stdfs::exists(manifest_file)) {
      m = storage::load_manifest(dev / ".corvalen");
      EXPECT_TRUE(m.valid) << "a killed run left a damaged manifest";
    }
    EXPECT_GE(m.files.size(), min_records);
    for (const auto& [name, rec] : m.files) {
      const stdfs::path p = dev / fs::to_path(name);
      ASSERT_TRUE(stdfs::is_regular_file(p)) << "recorded but missing: " << name.toStdString();
      const std::string bytes = fs::read_file(p);
      EXPECT_EQ(static_cast<int64_t>(bytes.size()), rec.size) << name.toStdString();
      EXPECT_EQ(sha_of(bytes).toStdString(), rec.sha256.toStdString()) << name.toStdString();
      EXPECT_EQ(rec.sha256.toStdString(), expected.at(name).toStdString()) << name.toStdString();
    }
    for (const auto& e : stdfs::directory_iterator(dev)) {
      const std::string file = e.path().filename().string();
      if (file == ".corvalen" || file.ends_with(".part")) continue;
      const QString name = fs::from_path(e.path().filename());
      if (m.files.count(name)) continue;
      ASSERT_TRUE(expected.count(name)) << "unexpected file on the device: " << file;
      EXPECT_EQ(sha_of(fs::read_file(e.path())).toStdString(), expected.at(name).toStdString())
          << "an unrecorded file under a final name is not a whole copy: " << file;
    }
  }

  test::TempAppData appdata;
  DeviceTree tree;
  test::LibraryFixture library{appdata.file("corvalen.db"), DeviceTree::dir(tree.root / "lib"), QStringLiteral("夜跑")};
  stdfs::path dev;
  const QString db = library.db_path();
  const int64_t playlist_id = library.playlist_id;
};

TEST_P(SyncCrash, KilledRunLeavesATrustworthyDeviceAndTheNextRunCompletes) {
  const Crash& c = GetParam();
  for (int i = 0; i < c.files; ++i) {
    const std::string stem = "song" + std::to_string(100 + i);
    if (c.products)
      add(stem + ".wav", wav_of(c.size, 7 + i));
    else
      add(stem + ".ogg", noise(c.size, 7 + i));
  }

  // The device names and contents the playlist asks for, in transfer order.
  std::map<QString, QString> expected;
  std::vector<QString> order;
  {
    auto [plan, selected] = SyncOrchestrator(db).preview(request());
    for (const auto* item : plan.transfer_items()) {
      expected[item->device_name] = item->track->sha256;
      order.push_back(item->device_name);
    }
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(c.files));
  if (c.trigger == Trigger::InProduct) stdfs::remove_all(library.music / ".corvalen-postprocess");

  const int status = run_and_kill(c, order);
  if (c.trigger != Trigger::None) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the kill point was never reached (status " << status << ")";
  } else {
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
  }

  expect_trustworthy(expected, c.min_records);

  const SyncReport report = sync();
  EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
  EXPECT_EQ(report.planned_count(QStringLiteral("conflict")), 0) << "a copy the killed run left was not adopted";
  EXPECT_TRUE(part_files(dev).empty());
  EXPECT_FALSE(stdfs::exists(dev / ".corvalen" / PENDING_PARTS_FILE)) << "a finished run left names pending";
  std::map<std::string, std::string> wanted, on_device, recorded;
  for (const auto& [name, sha] : expected) wanted[name.toStdString()] = sha.toStdString();
  for (const auto& e : stdfs::directory_iterator(dev))
    if (e.path().filename() != ".corvalen")
      on_device[e.path().filename().string()] = sha_of(fs::read_file(e.path())).toStdString();
  EXPECT_EQ(on_device, wanted);
  const storage::DeviceManifest m = storage::load_manifest(dev / ".corvalen");
  EXPECT_TRUE(m.valid);
  for (const auto& [name, rec] : m.files) recorded[name.toStdString()] = rec.sha256.toStdString();
  EXPECT_EQ(recorded, wanted);
}

// A run killed between saving its manifest and writing its playlist's backup: the songs it added
// are recorded in the manifest and named by no backup. They are neither lost nor left for good:
// the next run names them, and once the playlist lets them go, a sync with deletions allowed
// deletes them.
class SyncKilledBeforeItsBackup : public SyncCrash {};

TEST_F(SyncKilledBeforeItsBackup, ItsFilesGoOnceThePlaylistLetsThemGo) {
  add("song100.ogg", noise(64 << 10, 1));
  ASSERT_TRUE(sync().ok());
  const stdfs::path backup = dev / ".corvalen" / "playlists" / (std::to_string(playlist_id) + ".json");
  const std::string before = fs::read_file(backup);
  std::vector<int64_t> added;
  for (int i = 1; i <= 3; ++i)
    added.push_back(library.add("song10" + std::to_string(i) + ".ogg", noise(64 << 10, 1 + i)));
  const int status = run_and_kill(
      Crash{.name = "after the closing save", .files = 0, .size = 0, .trigger = Trigger::AfterSave, .at = 1}, {});
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(fs::read_file(backup), before) << "killed before its backup";
  EXPECT_EQ(storage::load_manifest(dev / ".corvalen").files.size(), 4u);

  for (const int64_t id : added) library.remove(id);
  SyncRequest req = request();
  req.confirm_deletions = true;
  SyncOrchestrator orch(db);
  auto [plan, selected] = orch.preview(req);
  const SyncReport report = orch.execute(req, plan, selected);
  EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
  EXPECT_EQ(report.deleted, 3);
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(dev))
    if (e.is_regular_file()) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"song100.ogg"});
  EXPECT_EQ(storage::load_manifest(dev / ".corvalen").files.size(), 1u);
}

// Random edit rounds over two libraries that catalogued one music folder and sync one device: the
// first sync of each is killed after its manifest and before its backup, and so is a random share
// of the later ones; each round toggles a few songs in one library's playlist and syncs it, with
// deletions allowed or not. Once both have synced with deletions allowed (each twice), every song
// a playlist holds is on the device with its bytes, and every song file on the device is held by a
// playlist: none missing, none that nobody holds.
class TwoLibraryRounds : public ::testing::TestWithParam<uint32_t> {
 protected:
  static constexpr int SONGS = 12;

  TwoLibraryRounds() {
    dev = tree.volume("vol");
    for (int i = 0; i < SONGS; ++i) {
      const std::string name = "s" + std::to_string(10 + i) + ".ogg";
      bytes.push_back(noise(16 << 10, 100 + static_cast<uint32_t>(i)));
      ids[0].push_back(libraries[0].add(name, bytes.back(), true));
      ids[1].push_back(libraries[1].add_file(libraries[0].music / name, true));
    }
  }

  SyncRequest request(int which, bool deletions) const {
    devices::DiscoveredDevice d;
    d.mount_path = fs::from_path(dev);
    d.free_bytes = int64_t(1) << 32;
    d.writable = true;
    return SyncRequest{.device = d,
                       .playlist_id = libraries[which].playlist_id,
                       .db_path = libraries[which].db_path(),
                       .confirm_deletions = deletions};
  }

  std::set<std::string> on_device() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dev))
      if (e.is_regular_file()) out.insert(sha_of(fs::read_file(e.path())).toStdString());
    return out;
  }

  // One sync in a child, killed once its closing save has written (before its backup) when `kill`.
  // Whatever it does, no song that the other library's backup names (its playlist held it at its
  // last whole sync) and that was on the device leaves it, nor one the other library wrote while
  // its playlist holds the song.
  void sync(int which, bool deletions, bool kill) {
    const std::set<std::string> before = on_device();
    std::set<std::string> written_by_other;
    if (stdfs::exists(dev / ".corvalen" / "manifest.json")) {
      const QString other = storage::library_id(libraries[1 - which].db);
      for (const auto& [name, rec] : storage::load_manifest(dev / ".corvalen").files)
        if (rec.library == other) written_by_other.insert(rec.sha256.toStdString());
    }
    const auto others_kept = [&] {
      const std::set<std::string> after = on_device();
      for (const auto& [song, held] : holds[1 - which]) {
        const std::string sha = sha_of(bytes[static_cast<size_t>(song)]).toStdString();
        if (!before.count(sha)) continue;
        if (claimed[1 - which].count(song) || (held && written_by_other.count(sha))) {
          EXPECT_TRUE(after.count(sha)) << "the other library's song " << song << " went";
        }
      }
    };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (kill)
        detail::set_manifest_saver([](const stdfs::path& base, const storage::DeviceManifest& m) {
          storage::save_manifest(test::device_of(base), base, m);
          die_now();
        });
      try {
        const SyncOrchestrator orch(libraries[which].db_path());
        auto [plan, selected] = orch.preview(request(which, deletions));
        const SyncReport report = orch.execute(request(which, deletions), plan, selected);
        ::_exit(report.ok() || !deletions ? 0 : 4);
      } catch (...) {
        ::_exit(3);
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    others_kept();
    if (kill && WIFSIGNALED(status)) return;
    claimed[which].clear();
    for (const auto& [song, held] : holds[which])
      if (held) claimed[which].insert(song);
    // A run that changed nothing saves nothing and is not killed; a run asked to delete may end not
    // ok while a backup it cannot read holds deletions back, which these rounds never make.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  void set(int which, int song, bool held) {
    auto conn = libraries[which].open();
    storage::PlaylistRepo playlists(*conn);
    if (held)
      playlists.add_track(libraries[which].playlist_id, ids[which][static_cast<size_t>(song)]);
    else
      playlists.remove_track(libraries[which].playlist_id, ids[which][static_cast<size_t>(song)]);
    holds[which][song] = held;
  }

  test::TempAppData appdata;
  DeviceTree tree;
  stdfs::path dev;
  test::LibraryFixture libraries[2] = {
      {appdata.file("a.db"), DeviceTree::dir(tree.root / "lib"), QStringLiteral("甲")},
      {appdata.file("b.db"), DeviceTree::dir(tree.root / "lib"), QStringLiteral("乙")}};
  std::vector<std::string> bytes;
  std::vector<int64_t> ids[2];
  std::map<int, bool> holds[2];
  std::set<int> claimed[2];
};

TEST_P(TwoLibraryRounds, EndWithNoSongMissingAndNoFileNobodyHolds) {
  uint32_t x = GetParam();
  const auto next = [&x](uint32_t below) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x % below;
  };
  // Overlapping starts: 甲 holds s10-s17, 乙 s14-s21.
  for (int i = 0; i < 8; ++i) set(0, i, true);
  for (int i = 4; i < SONGS; ++i) set(1, i, true);
  sync(0, true, true);
  sync(1, true, true);
  for (int round = 0; round < 14; ++round) {
    const int which = static_cast<int>(next(2));
    for (uint32_t edits = 1 + next(3); edits > 0; --edits) {
      const int song = static_cast<int>(next(SONGS));
      // A playlist never empties: its sync would be refused.
      const int held = static_cast<int>(
          std::count_if(holds[which].begin(), holds[which].end(), [](const auto& h) { return h.second; }));
      if (holds[which][song] && held <= 1) continue;
      set(which, song, !holds[which][song]);
    }
    sync(which, next(4) != 0, next(3) == 0);
  }
  for (int pass = 0; pass < 2; ++pass)
    for (const int which : {0, 1}) sync(which, true, false);

  std::set<std::string> wanted;
  for (const int which : {0, 1})
    for (const auto& [song, held] : holds[which])
      if (held) wanted.insert(sha_of(bytes[static_cast<size_t>(song)]).toStdString());
  const std::set<std::string> there = on_device();
  std::vector<std::string> missing, nobodys;
  std::set_difference(wanted.begin(), wanted.end(), there.begin(), there.end(), std::back_inserter(missing));
  std::set_difference(there.begin(), there.end(), wanted.begin(), wanted.end(), std::back_inserter(nobodys));
  EXPECT_EQ(missing.size(), 0u) << "songs missing";
  EXPECT_EQ(nobodys.size(), 0u) << "files nobody holds";
  EXPECT_TRUE(part_files(dev).empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, TwoLibraryRounds, ::testing::Values(1u, 7u, 42u, 1234u, 99991u, 271828u));

INSTANTIATE_TEST_SUITE_P(
    KillPoints, SyncCrash,
    ::testing::Values(
        Crash{.name = "InsideTheFirstPart", .files = 4, .size = 3 * MiB, .trigger = Trigger::DuringCopy, .bytes = MiB},
        Crash{.name = "InsideALaterPart",
              .files = 4,
              .size = 3 * MiB,
              .trigger = Trigger::DuringCopy,
              .at = 2,
              .bytes = 2 * MiB},
        Crash{.name = "BetweenWriteAndVerify", .files = 4, .size = 3 * MiB, .trigger = Trigger::AfterWrite, .at = 2},
        Crash{.name = "RightAfterARename", .files = 4, .size = 3 * MiB, .trigger = Trigger::AfterItem, .at = 2},
        Crash{.name = "JustBeforeTheClosingSave", .files = 4, .size = 3 * MiB, .trigger = Trigger::BeforeSave, .at = 1},
        Crash{.name = "ManySmallFilesAfterThePeriodicSave",
              .files = MANIFEST_SAVE_EVERY + 5,
              .size = 8 << 10,
              .trigger = Trigger::AfterItem,
              .at = MANIFEST_SAVE_EVERY + 3,
              .min_records = MANIFEST_SAVE_EVERY},
        Crash{.name = "ManySmallFilesJustBeforeThePeriodicSave",
              .files = MANIFEST_SAVE_EVERY + 5,
              .size = 8 << 10,
              .trigger = Trigger::BeforeSave,
              .at = 1},
        Crash{.name = "WhileMakingAProduct",
              .files = 4,
              .size = 3 * MiB,
              .trigger = Trigger::InProduct,
              .at = 4,
              .products = true},
        Crash{.name = "FromOutsideAtOnce", .files = 6, .size = 4 * MiB, .trigger = Trigger::None},
        Crash{.name = "FromOutsideAfter10ms", .files = 6, .size = 4 * MiB, .trigger = Trigger::None, .delay_ms = 10},
        Crash{.name = "FromOutsideAfter30ms", .files = 6, .size = 4 * MiB, .trigger = Trigger::None, .delay_ms = 30},
        Crash{.name = "FromOutsideAfter70ms", .files = 6, .size = 4 * MiB, .trigger = Trigger::None, .delay_ms = 70}),
    [](const ::testing::TestParamInfo<Crash>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvalen::application
