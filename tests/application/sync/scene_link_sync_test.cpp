// Syncs of playlists to a device in scene mode, run as the window runs them (the sync flow with
// the scene link planned when the sync starts): which songs end up playable and which parked.
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_mode.h"
#include "application/scenes/visibility_recover.h"
#include "application/scenes/visibility_parked.h"
#include "application/sync/scene_workflow.h"
#include "application/sync/sync_flow.h"
#include "devices/layout_test_support.h"
#include "storage/playlist_repo.h"
#include "support/library_fixture.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <set>
#include <string>

namespace corvalen::application {
namespace {

namespace stdfs = std::filesystem;
using test::DeviceTree;

class SceneLinkSync : public ::testing::Test {
 protected:
  SceneLinkSync() { dev = tree.volume("vol"); }

  devices::DeviceFolders folders() const { return {dev, dev / ".corvalen"}; }
  // A playlist of its own in the library, holding the tracks in order.
  int64_t playlist(const test::LibraryFixture& lib, const QString& name, const std::vector<int64_t>& tracks) const {
    auto conn = lib.open();
    storage::PlaylistRepo playlists(*conn);
    const int64_t id = playlists.create(name);
    for (const int64_t t : tracks) playlists.add_track(id, t);
    return id;
  }
  void leave(const test::LibraryFixture& lib, int64_t playlist_id, int64_t track) const {
    auto conn = lib.open();
    storage::PlaylistRepo(*conn).remove_track(playlist_id, track);
  }
  // A sync request of the playlist to this device.
  SyncRequest request(const test::LibraryFixture& lib, int64_t playlist_id) const {
    devices::DiscoveredDevice d;
    d.mount_path = fs::from_path(dev);
    d.free_bytes = int64_t(1) << 30;
    d.writable = true;
    return {.device = d, .playlist_id = playlist_id, .db_path = lib.db_path()};
  }
  // The scene link of a sync of the playlist with the panel showing this device in scene mode.
  std::optional<SceneLink> link_for(const test::LibraryFixture& lib, int64_t playlist_id, const QString& name) const {
    return plan_sync_link({.device_key = QStringLiteral("swim"),
                           .device = folders(),
                           .playlist_id = playlist_id,
                           .db_path = lib.db_path(),
                           .scene_mode = true,
                           .panel_root = fs::from_path(dev),
                           .scene_name = name,
                           .fallback_checked = {}});
  }
  // A sync of the playlist with the panel showing this device in scene mode.
  SyncFlowResult sync(const test::LibraryFixture& lib, int64_t playlist_id, const QString& name,
                      bool confirm_deletions = false) const {
    SyncFlowRunOptions options{.scene_link = link_for(lib, playlist_id, name), .confirm_deletions = confirm_deletions};
    SyncRequest req = request(lib, playlist_id);
    SyncFlowResult result = SyncFlow(lib.db_path()).run(req, options);
    EXPECT_TRUE(result.report && result.report->ok()) << result.report->errors.join('\n').toStdString();
    EXPECT_TRUE(result.scene && result.scene->report && result.scene->report->ok) << name.toStdString();
    return result;
  }
  // The audio files of the music folder, parked ones with their ".off".
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dev))
      if (e.is_regular_file()) out.insert(e.path().filename().string());
    return out;
  }

  test::TempAppData appdata;
  DeviceTree tree;
  stdfs::path dev;
  test::LibraryFixture library{appdata.file("corvalen.db"), DeviceTree::dir(tree.root / "lib"), QStringLiteral("晨泳")};
};

// On a device in normal mode (it records nothing of scenes and parks nothing) the command line's
// link is told at once: neither the manifest nor a playlist backup is opened for it.
TEST_F(SceneLinkSync, APlainlyNormalDeviceIsToldWithoutReadingItsRecords) {
  library.add("s1.ogg", "one");
  const int64_t other = playlist(library, QStringLiteral("夜跑"), {library.add("s2.ogg", "two", true)});
  const devices::DiscoveredDevice d = request(library, other).device;
  for (const int64_t id : {library.playlist_id, other}) {
    SyncRequest req = request(library, id);
    const SyncFlowResult synced = SyncFlow(library.db_path()).run(req, {});
    ASSERT_TRUE(synced.report && synced.report->ok());
  }
  ASSERT_TRUE(stdfs::exists(dev / ".corvalen" / "manifest.json"));

  const int watch = ::inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  for (const stdfs::path& folder : {dev / ".corvalen", dev / ".corvalen" / "playlists"})
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_OPEN), 0);
  const DeviceSyncLink link =
      plan_device_sync_link({.device = d, .playlist_id = library.playlist_id, .db_path = library.db_path()});
  EXPECT_EQ(link.mode, SCENE_MODE_NORMAL);
  EXPECT_FALSE(link.link);
  std::vector<std::string> opened;
  alignas(struct inotify_event) char buffer[8192];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if (!(e->mask & IN_ISDIR) && e->len > 0) opened.emplace_back(e->name);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  ::close(watch);
  // The layout is read to find the music folder; the manifest and the backups are not.
  EXPECT_EQ(std::count_if(opened.begin(), opened.end(),
                          [](const std::string& n) { return n.ends_with(".json") && n != "layout.json"; }),
            0)
      << [&] {
           std::string all;
           for (const std::string& n : opened) all += n + " ";
           return all;
         }();
}

// A playlist synced for the first time is the one shown, also when the device holds some of its
// songs for another playlist already.
TEST_F(SceneLinkSync, AFirstSyncIsShownWhateverSongsItShares) {
  const int64_t s1 = library.add("s1.ogg", "one");
  const int64_t s2 = library.add("s2.ogg", "two");
  sync(library, library.playlist_id, QStringLiteral("晨泳"));
  ASSERT_EQ(files(), (std::set<std::string>{"s1.ogg", "s2.ogg"}));

  const int64_t s3 = library.add("s3.ogg", "three", true);
  const int64_t night = playlist(library, QStringLiteral("夜跑"), {s2, s3});
  const SyncFlowResult result = sync(library, night, QStringLiteral("夜跑"));
  EXPECT_TRUE(result.scene->link.first_time);
  EXPECT_EQ(format_link_receipt(result.scene), "『夜跑』已同步，设为当前唯一显示场景，其他歌已停放隐藏。");
  EXPECT_EQ(files(), (std::set<std::string>{"s1.ogg.off", "s2.ogg", "s3.ogg"}));
  (void)s1;

  // Synced again, it is a re-sync that follows the ticks.
  EXPECT_FALSE(sync(library, night, QStringLiteral("夜跑")).scene->link.first_time);
  EXPECT_EQ(files(), (std::set<std::string>{"s1.ogg.off", "s2.ogg", "s3.ogg"}));
}

// Another library's playlist of the same id gets a backup, and so a scene, of its own beside this
// one's: its first sync shows it, and a later tick of another scene leaves it shown.
TEST_F(SceneLinkSync, AnotherLibrarysPlaylistIsShownAndStaysTicked) {
  library.add("mine.ogg", "mine");
  sync(library, library.playlist_id, QStringLiteral("晨泳"));
  const test::LibraryFixture other{appdata.file("other.db"), DeviceTree::dir(tree.root / "lib2"),
                                   QStringLiteral("跑步")};
  ASSERT_EQ(other.playlist_id, library.playlist_id);
  other.add("theirs.ogg", "theirs");
  const SyncFlowResult result = sync(other, other.playlist_id, QStringLiteral("跑步"));
  const QString scene = result.scene->link.backup_id;
  EXPECT_TRUE(scene.startsWith(QString::number(other.playlist_id) + QLatin1Char('-'))) << scene.toStdString();
  EXPECT_TRUE(result.scene->link.first_time);
  EXPECT_TRUE(stdfs::exists(dev / ".corvalen" / "playlists" / fs::to_path(scene + QStringLiteral(".json"))));
  EXPECT_EQ(files(), (std::set<std::string>{"mine.ogg.off", "theirs.ogg"}));

  ASSERT_TRUE(apply_ticks(folders(), {{QString::number(library.playlist_id), true}}).ok);
  EXPECT_EQ(files(), (std::set<std::string>{"mine.ogg", "theirs.ogg"}));
}

// A song a hidden playlist lets go is not shown by the sync's link: it stays parked, counted among
// the files that stay while deletions are not allowed, and goes with the sync that allows them.
TEST_F(SceneLinkSync, ASongAHiddenPlaylistLetsGoStaysParkedUntilItGoes) {
  library.add("a.ogg", "a");
  sync(library, library.playlist_id, QStringLiteral("晨泳"));
  const int64_t b = library.add("b.ogg", "b", true);
  const int64_t c = library.add("c.ogg", "c", true);
  const int64_t night = playlist(library, QStringLiteral("夜跑"), {b, c});
  sync(library, night, QStringLiteral("夜跑"));
  ASSERT_TRUE(
      apply_ticks(folders(), {{QString::number(night), false}, {QString::number(library.playlist_id), true}}).ok);
  ASSERT_EQ(files(), (std::set<std::string>{"a.ogg", "b.ogg.off", "c.ogg.off"}));

  leave(library, night, c);
  const SyncFlowResult kept = sync(library, night, QStringLiteral("夜跑"));
  EXPECT_EQ(kept.report->declined, 1);
  EXPECT_EQ(let_go_text(kept.report->kept_for_others, kept.report->held_back, kept.report->declined),
            "已移出歌单的 1 个文件仍在设备上（本次未允许删除 1 个）");
  EXPECT_EQ(files(), (std::set<std::string>{"a.ogg", "b.ogg.off", "c.ogg.off"}));
  EXPECT_EQ(kept.scene->report->moved_to_visible, 0);

  const SyncFlowResult gone = sync(library, night, QStringLiteral("夜跑"), true);
  EXPECT_EQ(gone.report->deleted, 1);
  EXPECT_EQ(files(), (std::set<std::string>{"a.ogg", "b.ogg.off"}));
  EXPECT_FALSE(load_parked(dev / ".corvalen").parked.contains("c.ogg.off"));
}

// A sync stopped after it wrote its backup and before its scene link ran leaves the link's change
// on record as unfinished: the device reads as one to recover, and recovery parks what the link
// would have parked.
TEST_F(SceneLinkSync, ASyncStoppedBeforeItsLinkLeavesTheChangeForRecovery) {
  library.add("a.ogg", "a");
  library.add("b.ogg", "b");
  sync(library, library.playlist_id, QStringLiteral("晨泳"));
  const int64_t c = library.add("c.ogg", "c", true);
  const int64_t night = playlist(library, QStringLiteral("夜跑"), {c});

  SyncRequest req = request(library, night);
  const std::optional<SceneLink> link = link_for(library, night, QStringLiteral("夜跑"));
  ASSERT_TRUE(link && link->first_time);
  struct Stopped {};
  const VisibilityApplier stop = [](const devices::DeviceFolders&, const QStringList&,
                                    const StepProgressFn&) -> VisibilityReport { throw Stopped{}; };
  EXPECT_THROW(SyncFlow(library.db_path(), nullptr, stop).run(req, {.scene_link = link}), Stopped);
  ASSERT_EQ(files(), (std::set<std::string>{"a.ogg", "b.ogg", "c.ogg"}));
  ASSERT_TRUE(stdfs::exists(dev / ".corvalen" / "playlists" / (std::to_string(night) + ".json")));

  const ParkedLog log = load_parked(folders().data_root);
  EXPECT_NE(log.state, STATE_STABLE);
  EXPECT_EQ(log.checked, QStringList{QString::number(night)});
  EXPECT_EQ(detect_scene_mode(folders()), MODE_RECOVERY);
  const std::optional<VisibilityReport> mended = recover(folders());
  ASSERT_TRUE(mended && mended->ok);
  EXPECT_EQ(files(), (std::set<std::string>{"a.ogg.off", "b.ogg.off", "c.ogg"}));
  EXPECT_EQ(load_parked(folders().data_root).state, STATE_STABLE);
}

// A first sync of songs the device holds already copies nothing, but its backup is new and makes
// the songs its scene's: it notes its link before that backup, so that one stopped between the two
// is recovered and shows the playlist.
TEST_F(SceneLinkSync, AFirstSyncOfSongsAlreadyThereStoppedAfterItsBackupIsRecovered) {
  const int64_t a = library.add("a.ogg", "a");
  library.add("b.ogg", "b");
  sync(library, library.playlist_id, QStringLiteral("晨泳"));
  const int64_t night = playlist(library, QStringLiteral("夜跑"), {a});
  const stdfs::path backup = dev / ".corvalen" / "playlists" / (std::to_string(night) + ".json");
  ASSERT_FALSE(stdfs::exists(backup));

  SyncRequest req = request(library, night);
  const std::optional<SceneLink> link = link_for(library, night, QStringLiteral("夜跑"));
  ASSERT_TRUE(link && link->first_time);
  struct Stopped {};
  const VisibilityApplier stop = [](const devices::DeviceFolders&, const QStringList&,
                                    const StepProgressFn&) -> VisibilityReport { throw Stopped{}; };
  EXPECT_THROW(SyncFlow(library.db_path(), nullptr, stop).run(req, {.scene_link = link}), Stopped);
  ASSERT_TRUE(stdfs::exists(backup));
  ASSERT_EQ(files(), (std::set<std::string>{"a.ogg", "b.ogg"})) << "the sync copied nothing";

  const ParkedLog log = load_parked(folders().data_root);
  EXPECT_NE(log.state, STATE_STABLE);
  EXPECT_TRUE(log.after_sync);
  EXPECT_EQ(log.checked, QStringList{QString::number(night)});
  EXPECT_EQ(detect_scene_mode(folders()), MODE_RECOVERY);
  const std::optional<VisibilityReport> mended = recover(folders());
  ASSERT_TRUE(mended && mended->ok);
  EXPECT_EQ(files(), (std::set<std::string>{"a.ogg", "b.ogg.off"}));

  // Synced again, the playlist's backup stands as it is: nothing is noted, nothing changes.
  const std::string parked_before = fs::read_file(folders().data_root / "parked.json");
  const SyncFlowResult again = sync(library, night, QStringLiteral("夜跑"));
  EXPECT_EQ(fs::read_file(folders().data_root / "parked.json"), parked_before);
  EXPECT_EQ(files(), (std::set<std::string>{"a.ogg", "b.ogg.off"}));
}

// A sync that fails after it noted its link (a song that could not be read, the others copied and
// backed up) leaves the link's change unfinished on the device, and says so and what to do.
TEST_F(SceneLinkSync, ASyncThatFailsAfterNotingItsLinkSaysTheChangeIsUnfinished) {
  library.add("a.ogg", "a");
  sync(library, library.playlist_id, QStringLiteral("晨泳"));
  const int64_t c = library.add("c.ogg", "c", true);
  const int64_t lost = library.add("lost.ogg", "lost", true);
  stdfs::remove(library.music / "lost.ogg");
  const int64_t night = playlist(library, QStringLiteral("夜跑"), {c, lost});

  SyncRequest req = request(library, night);
  const std::optional<SceneLink> link = link_for(library, night, QStringLiteral("夜跑"));
  ASSERT_TRUE(link);
  const SyncFlowResult result = SyncFlow(library.db_path()).run(req, {.scene_link = link});
  ASSERT_TRUE(result.report);
  EXPECT_FALSE(result.report->ok());
  EXPECT_EQ(result.report->failed, 1);
  EXPECT_FALSE(result.scene);
  EXPECT_TRUE(result.report->errors.contains(TEXT_SYNC_LEFT_SCENE_CHANGE))
      << result.report->errors.join('\n').toStdString();
  EXPECT_TRUE(load_parked(folders().data_root).after_sync);
  EXPECT_EQ(detect_scene_mode(folders()), MODE_RECOVERY);

  // A failed sync that noted nothing (normal mode: no link) says nothing of scenes.
  const SyncFlowResult plain = SyncFlow(library.db_path()).run(req, {});
  EXPECT_FALSE(plain.report->errors.contains(TEXT_SYNC_LEFT_SCENE_CHANGE));
}

}  // namespace
}  // namespace corvalen::application
