// What a sync leaves in the device's records: a re-sync writes only the records whose content
// changed, and a cancellation, wherever in the run it comes, ends the run as cancelled with its
// records whole.
#include "application/sync/orchestrator.h"

#include "application/sync/sync_execute.h"
#include "base/paths.h"
#include "devices/layout_test_support.h"
#include "storage/manifest.h"
#include "storage/playlist_repo.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvalen::application {
namespace {

namespace stdfs = std::filesystem;
using test::DeviceTree;

// A file or folder as the device holds it: its bytes (a folder none), its inode (a file written anew
// through a temporary has another) and its modification time (a folder's moves when an entry is
// made or renamed in it).
struct Held {
  std::string bytes;
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Held&) const = default;
};

std::map<std::string, Held> device_state(const stdfs::path& root) {
  std::map<std::string, Held> out;
  const auto note = [&](const stdfs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    out[stdfs::relative(p, root).generic_string()] =
        Held{S_ISREG(st.st_mode) ? fs::read_file(p) : std::string(), st.st_ino,
             int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  };
  note(root);
  for (const auto& e : stdfs::recursive_directory_iterator(root)) note(e.path());
  return out;
}

// The paths whose entry differs between the two states (or is in one only).
std::set<std::string> changed_between(const std::map<std::string, Held>& a, const std::map<std::string, Held>& b) {
  std::set<std::string> out;
  for (const auto& [path, held] : a)
    if (!b.count(path) || b.at(path) != held) out.insert(path);
  for (const auto& [path, held] : b)
    if (!a.count(path)) out.insert(path);
  return out;
}

class DeviceRecordsOfASync : public ::testing::Test {
 protected:
  DeviceRecordsOfASync() : dev(tree.volume("vol")) {}

  SyncRequest request() const {
    devices::DiscoveredDevice d;
    d.mount_path = fs::from_path(dev);
    d.free_bytes = int64_t(1) << 30;
    d.writable = true;
    return SyncRequest{.device = d, .playlist_id = library.playlist_id, .db_path = library.db_path()};
  }
  // A preview and its execution, as the window and the command line run them: one cancellation
  // hook for both.
  SyncReport sync(const SyncExecuteOptions& o = {}) const {
    const SyncOrchestrator orch(library.db_path());
    auto [plan, selected] = orch.preview(request(), o.check_cancelled);
    return orch.execute(request(), plan, selected, o);
  }
  // Whether the device lock is held now (by the run: a lock of another open file is refused).
  bool device_held() const {
    const int fd = ::open((dev / ".corvalen" / "device.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }
  std::string backup_name() const { return ".corvalen/playlists/" + std::to_string(library.playlist_id) + ".json"; }

  test::TempAppData appdata;
  DeviceTree tree;
  test::LibraryFixture library{appdata.file("corvalen.db"), DeviceTree::dir(tree.root / "lib"), QStringLiteral("晨泳")};
  stdfs::path dev;
};

// The questions a run asks its cancellation hook on the run's own thread (the products are made
// on threads of their own), each with whether the run held the device then.
std::vector<bool> questions_of(const std::function<void(const SyncExecuteOptions&)>& run,
                               const std::function<bool()>& device_held) {
  const auto me = std::this_thread::get_id();
  std::vector<bool> held;
  SyncExecuteOptions o;
  o.check_cancelled = [&] {
    if (std::this_thread::get_id() == me) held.push_back(device_held());
  };
  run(o);
  return held;
}

// Whether the run has settled the playlist's backup (written it, or found it as it would write it).
bool settled(const test::LogCapture& logs) {
  for (const QString& line : logs.lines())
    if (line.contains(QStringLiteral("歌单备份"))) return true;
  return false;
}

// A hook that cancels at its `k`-th question on the run's own thread.
std::function<void()> cancel_at(size_t k, size_t& asked) {
  const auto me = std::this_thread::get_id();
  return [k, me, &asked] {
    if (std::this_thread::get_id() == me && ++asked == k) throw CancelledError();
  };
}

// A re-sync rewrites the device's records only where what they hold changed: nothing when nothing
// changed (however much later it runs), the backup alone for a renamed playlist, the cover alone
// for a new picture under the same name, and for a new track its copy, the manifest and the backup.
TEST_F(DeviceRecordsOfASync, AResyncRewritesOnlyTheRecordsWhoseContentChanged) {
  library.add("a.ogg", "first song");
  library.add("sub/b.ogg", "second song");
  const QString cover = QStringLiteral("8c1f000000000000000000000000000000000000.png");
  DeviceTree::write(paths::data_dir() / "covers" / cover.toStdString(), "png bytes");
  {
    auto conn = library.open();
    storage::PlaylistRepo(*conn).set_cover(library.playlist_id, QStringLiteral("image"), cover);
  }
  // Every record written gets a later time than the one before.
  int minute = 0;
  const storage::detail::Clock prev =
      storage::detail::set_clock([&] { return QDateTime(QDate(2025, 3, 1), QTime(8, minute++ % 60, 0), Qt::UTC); });
  ASSERT_TRUE(sync().ok());
  const std::string device_cover = ".corvalen/covers/" + std::to_string(library.playlist_id) + ".png";
  ASSERT_TRUE(stdfs::exists(dev / device_cover));

  const std::string backup = backup_name();
  struct Case {
    const char* what;
    std::function<void()> change;
    std::set<std::string> rewritten;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, {}},
      {"the playlist renamed",
       [&] {
         auto conn = library.open();
         storage::PlaylistRepo(*conn).rename(library.playlist_id, QStringLiteral("夜跑"));
       },
       {".corvalen/playlists", backup}},
      {"a new picture under the same name",
       [&] { DeviceTree::write(paths::data_dir() / "covers" / cover.toStdString(), "other png bytes"); },
       {".corvalen/covers", device_cover}},
      {"a track added",
       [&] { library.add("c.ogg", "third song"); },
       {".", "c.ogg", ".corvalen", ".corvalen/manifest.json", ".corvalen/playlists", backup}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = device_state(dev);
    c.change();
    const SyncReport report = sync();
    EXPECT_TRUE(report.ok()) << report.errors.join('\n').toStdString();
    EXPECT_EQ(changed_between(before, device_state(dev)), c.rewritten);
  }
  storage::detail::set_clock(prev);
}

// Wherever a cancellation comes in a re-sync that changes nothing (the products, the plan, the
// recheck under the device lock, the writing of the records, the last moment before the result),
// the run ends as cancelled, without a result, and the device stays as it was.
TEST_F(DeviceRecordsOfASync, ACancellationAnywhereInAnUnchangedResyncEndsItAsCancelled) {
  for (const char* name : {"a.ogg", "b.ogg", "c.ogg", "d.ogg"}) library.add(name, std::string("song ") + name);
  ASSERT_TRUE(sync().ok());
  const auto before = device_state(dev);

  const std::vector<bool> held =
      questions_of([&](const SyncExecuteOptions& o) { EXPECT_TRUE(sync(o).ok()); }, [&] { return device_held(); });
  // While it holds the device the run asks for every track as it decides again and as it goes
  // through the records, and once more when they are written.
  const auto under_lock = std::count(held.begin(), held.end(), true);
  EXPECT_GT(under_lock, 3 * 4);
  EXPECT_TRUE(held.back()) << "the last question comes after the records, under the lock";
  EXPECT_EQ(device_state(dev), before);

  for (size_t k = 1; k <= held.size(); ++k) {
    SCOPED_TRACE(k);
    size_t asked = 0;
    SyncExecuteOptions o;
    o.check_cancelled = cancel_at(k, asked);
    EXPECT_THROW(sync(o), CancelledError);
    EXPECT_EQ(device_state(dev), before);
  }
  // Asked once the backup is settled, the run still ends as cancelled.
  test::LogCapture logs;
  SyncExecuteOptions o;
  o.check_cancelled = [&] {
    if (settled(logs)) throw CancelledError();
  };
  EXPECT_THROW(sync(o), CancelledError);
  EXPECT_EQ(device_state(dev), before);
}

// A cancellation while a run that copied something records it ends the run as cancelled only once
// its records are whole: every song on the device is in the manifest with its digest and in the
// backup as done, whatever was reached.
TEST_F(DeviceRecordsOfASync, ACancellationWhileARunRecordsWhatItCopiedLeavesItsRecordsWhole) {
  std::map<std::string, std::string> songs;
  for (const char* name : {"a.ogg", "b.ogg"}) library.add(name, songs[name] = std::string("song ") + name);
  ASSERT_TRUE(sync().ok());
  for (const char* name : {"c.ogg", "d.ogg"}) library.add(name, songs[name] = std::string("new song ") + name);
  const stdfs::path saved = tree.root / "saved";
  stdfs::copy(dev, saved, stdfs::copy_options::recursive);
  const auto restore = [&] {
    stdfs::remove_all(dev);
    stdfs::copy(saved, dev, stdfs::copy_options::recursive);
  };

  size_t questions = 0;
  {
    const std::vector<bool> held =
        questions_of([&](const SyncExecuteOptions& o) { EXPECT_TRUE(sync(o).ok()); }, [&] { return device_held(); });
    questions = held.size();
    ASSERT_TRUE(held.back());
  }
  for (size_t k = 1; k <= questions; ++k) {
    SCOPED_TRACE(k);
    restore();
    size_t asked = 0;
    SyncExecuteOptions o;
    o.check_cancelled = cancel_at(k, asked);
    EXPECT_THROW(sync(o), CancelledError);

    std::map<std::string, std::string> on_device;
    for (const auto& e : stdfs::directory_iterator(dev)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.ends_with(".part")) << name;
      if (e.is_regular_file()) on_device[name] = fs::read_file(e.path());
    }
    EXPECT_TRUE(on_device.count("a.ogg") && on_device.count("b.ogg"));
    const Json manifest = parse_json(fs::read_file(dev / ".corvalen" / "manifest.json"));
    const Json backup = parse_json(fs::read_file(dev / backup_name()));
    std::map<std::string, std::string> done;
    for (const Json& t : backup["tracks"]) done[t["device_name"].get<std::string>()] = t["status"].get<std::string>();
    EXPECT_EQ(manifest["files"].size(), on_device.size());
    for (const auto& [name, bytes] : on_device) {
      EXPECT_EQ(bytes, songs[name]);
      ASSERT_TRUE(manifest["files"].contains(name)) << name;
      EXPECT_EQ(manifest["files"][name]["sha256"], hash::sha256_hex(bytes)) << name;
      EXPECT_EQ(done[name], "done") << name;
    }
  }
  // Asked once the backup is written, the run still ends as cancelled, with everything recorded.
  restore();
  test::LogCapture logs;
  SyncExecuteOptions o;
  o.check_cancelled = [&] {
    if (settled(logs)) throw CancelledError();
  };
  EXPECT_THROW(sync(o), CancelledError);
  EXPECT_EQ(parse_json(fs::read_file(dev / ".corvalen" / "manifest.json"))["files"].size(), 4u);
  EXPECT_EQ(parse_json(fs::read_file(dev / backup_name()))["tracks"][3]["status"], "done");
}

}  // namespace
}  // namespace corvalen::application
