/*
 * Runs the restore that leaves scene mode against a device folder built afresh in each test, then
 * compares the returned report with what is left on disk. Setup goes through dev.backup and
 * dev.write for songs, and through write_data or a prior apply_visibility for the parked log and
 * the remembered ticks. The outcomes rest on two stores that must agree: the parked log with its
 * state, ticks and entries, and the scene-ui memory with ticks and mode. Faults are injected by
 * hooks around renames, lookups and listings, so a test has to set them before the restore and
 * lift them before it relies on normal access again.
 */
#include "application/scenes/visibility_restore.h"

#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scene_ui.h"
#include "support/visibility_engine_support.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace corvalen;
using namespace corvalen::application;
using namespace corvalen::test;
namespace stdfs = std::filesystem;

TEST(VisibilityRestore, EveryParkedAudioFileWithAFreeNameBecomesVisible) {
  VisibilityDevice dev;
  dev.backup("a", "a", "A", {"a.mp3", "Music/Album/b.flac"});
  dev.write("a.mp3", "visible twin");
  dev.write("a.mp3.off", "parked");
  dev.write("Music/Album/b.flac.off", "b");
  dev.write("c.mp3.off", "unregistered");
  dev.write("notes.txt.off", "mine");
  // The log starts as an interrupted change with done at 3 and holds an entry for gone.mp3.off,
  // which is never written to disk. The restore has to settle that state as well as rename files.
  dev.write_data("parked.json", R"({"state": "applying", "checked": ["a"], "previous_checked": [], "done": 3,
      "parked": {"a.mp3.off": {"scene": "a"}, "Music/Album/b.flac.off": {"scene": "a"}, "gone.mp3.off": {}}})");
  // The empty tick list here differs from the log's ["a"]. Afterwards the memory holds "a", while
  // guide_seen keeps its value.
  dev.write_data("playlists/scene-ui.json", R"({"checked": [], "guide_seen": true, "mode": "scene"})");

  std::vector<std::pair<int64_t, int64_t>> calls;
  const RestoreReport report =
      restore_all_visible(dev.folders(), [&](int64_t d, int64_t t) { calls.emplace_back(d, t); });
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.restored, 2);
  EXPECT_EQ(report.duplicates, 1);
  EXPECT_EQ(report.failed, QStringList{});
  // Restored, duplicates and failed add up to 2 + 1 + 0 = 3, one less than total, so a counted
  // step need not end in one of those three results.
  EXPECT_EQ(report.total, 4);
  EXPECT_TRUE(report.mode_saved);
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  EXPECT_EQ(files_on(dev),
            (std::set<std::string>{"a.mp3", "a.mp3.off", "Music/Album/b.flac", "c.mp3", "notes.txt.off"}));
  EXPECT_EQ(VisibilityDevice::read(dev.at("a.mp3")), "visible twin");

  const ParkedLog log = load_parked(dev.data());
  EXPECT_EQ(log.state, STATE_STABLE);
  // The ticks leave the log once normal mode is stored; the scene-ui memory checked below is what
  // still holds them.
  EXPECT_EQ(log.checked, std::nullopt);
  EXPECT_EQ(log.previous_checked, std::nullopt);
  // The old done of 3 is replaced by the 2 renames of this run, not added to.
  EXPECT_EQ(log.done, 2);
  // The twin's entry stays with its file; the entry of a file that is gone leaves.
  EXPECT_EQ(log.parked.keys(), QStringList{"a.mp3.off"});
  EXPECT_EQ(load_scene_ui(dev.data()), (SceneUiMemory{QStringList{"a"}, true}));
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_NORMAL);
  // Comparing the whole list also fixes the order: the skipped twin is reported before the stale
  // entry is dropped. Any further warning would fail the test.
  EXPECT_EQ(dev.messages(WARNING), (QStringList{"恢复可见跳过（同名可见副本已存在，保留 .off）: a.mp3.off",
                                                "停放条目失真（磁盘无 gone.mp3.off），丢弃：gone.mp3"}));
  EXPECT_TRUE(dev.messages(INFO).contains("常规模式恢复完成: 恢复=2 重复副本=1 失败=0 模式写入=True 耗时 " +
                                          QString::number(report.elapsed_ms) + "ms"));
}

// Neither a log nor a scene-ui file exists here, so the remembered ticks fall back to both scenes.
// They come out as a, b although b was backed up first.
TEST(VisibilityRestore, DeviceWithoutParkedFilesStillStoresNormalMode) {
  VisibilityDevice dev;
  dev.backup("b", "b", "B", {"x.mp3"});
  dev.backup("a", "a", "A", {"y.mp3"});
  int calls = 0;
  const RestoreReport report = restore_all_visible(dev.folders(), [&](int64_t, int64_t) { ++calls; });
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.total, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(load_parked(dev.data()).state, STATE_STABLE);
  EXPECT_EQ(load_scene_ui(dev.data()).checked, (QStringList{"a", "b"}));
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_NORMAL);
}

TEST(VisibilityRestore, FailedRenameKeepsTheStoredMode) {
  VisibilityDevice dev;
  dev.write("a.mp3.off", "a");
  dev.write("b.mp3.off", "b");
  dev.write_data("playlists/scene-ui.json", R"({"checked": ["x"], "mode": "scene"})");
  int calls = 0;
  // The hook keeps a pointer to calls, so calls is declared first and outlives the guard. One
  // refused rename does not end the run: a.mp3.off fails and b.mp3.off is still restored.
  RenameHookGuard guard(refuse_rename(1, &calls));
  const RestoreReport report = restore_all_visible(dev.folders());
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.restored, 1);
  EXPECT_EQ(report.failed, QStringList{"a.mp3.off: 没有访问权限"});
  EXPECT_FALSE(report.mode_saved);
  EXPECT_EQ(report.mode_error, "文件恢复失败，模式保持不变");
  // The report names the mode that was aimed for, even though it was not stored; mode_saved tells
  // the two cases apart, and the device still reads as scene mode below.
  EXPECT_EQ(report.mode, SCENE_MODE_NORMAL);
  const ParkedLog log = load_parked(dev.data());
  // Stable means the run has ended, not that it succeeded: the failure is kept in the log's failed
  // list.
  EXPECT_EQ(log.state, STATE_STABLE);
  EXPECT_EQ(log.failed, QStringList{"a.mp3.off: 没有访问权限"});
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_SCENE);
  EXPECT_EQ(load_scene_ui(dev.data()).checked, QStringList{"x"});
  EXPECT_TRUE(dev.messages(WARNING).contains("恢复可见失败: a.mp3.off (Permission denied)"));
  EXPECT_TRUE(dev.messages(WARNING).contains("常规模式恢复未完成，保持原模式: 失败=1"));
}

TEST(VisibilityRestore, VisibleNameTakenDuringTheRenameIsNeverReplaced) {
  VisibilityDevice dev;
  dev.write("a.mp3.off", "parked");
  // The hook creates the visible name just as the rename is about to happen, after any earlier
  // check found it free. A plain POSIX rename would silently replace that file, so the rename
  // itself must refuse an existing target.
  RenameHookGuard guard([](const stdfs::path&, const stdfs::path& to) { fs::write_file_atomic(to, "new"); });
  const RestoreReport report = restore_all_visible(dev.folders());
  EXPECT_FALSE(report.ok);
  ASSERT_EQ(report.failed.size(), 1);
  EXPECT_TRUE(report.failed[0].startsWith("a.mp3.off: "));
  EXPECT_EQ(VisibilityDevice::read(dev.at("a.mp3")), "new");
  EXPECT_EQ(VisibilityDevice::read(dev.at("a.mp3.off")), "parked");
}

TEST(VisibilityRestore, RestorableParkedFiles) {
  struct Case {
    std::vector<std::string> files;
    bool restorable;
  };
  // One parked audio file with a free name is enough. The last case has a twin for a.mp3 but a
  // free name for Sub/b.FLAC, which also covers subfolders and upper-case extensions.
  const std::vector<Case> cases = {
      {{}, false},
      {{"notes.txt.off"}, false},
      {{"a.mp3.off", "a.mp3"}, false},
      {{"a.mp3.off", "a.mp3", "Sub/b.FLAC.off"}, true},
  };
  for (const Case& c : cases) {
    VisibilityDevice dev;
    for (const std::string& f : c.files) dev.write(f, "x");
    // The cases hold 0, 1, 2 and 3 files, so the printed size identifies the one that failed.
    EXPECT_EQ(has_restorable_off(dev.root), c.restorable) << c.files.size();
  }
}

TEST(VisibilityRestore, ParkedLinkThatPointsOutsideIsNeverRenamed) {
  VisibilityDevice dev;
  const stdfs::path outside = dev.root.parent_path() / "outside.mp3.off";
  fs::write_file_atomic(outside, "theirs");
  // The link carries a parked song's name but leads out of the device root. Both the link and its
  // target must stay as they are.
  stdfs::create_symlink(outside, dev.root / "a.mp3.off");
  const RestoreReport report = restore_all_visible(dev.folders());
  EXPECT_EQ(report.restored, 0);
  EXPECT_FALSE(dev.exists("a.mp3"));
  EXPECT_TRUE(stdfs::is_symlink(dev.root / "a.mp3.off"));
  EXPECT_EQ(VisibilityDevice::read(outside), "theirs");
}

// A folder that lists but cannot be looked into (no search permission) is named as one that cannot
// be read: its songs are not "文件名非法", they keep their records, and the device its mode and
// its ticks.
TEST(VisibilityRestore, AFolderThatCannotBeSearchedIsNamedAndTheTicksStay) {
  VisibilityDevice dev;
  const QStringList mine{"Mine/x.mp3", "Mine/y.mp3"};
  dev.backup("mine", "mine", "设备已有歌曲", mine);
  dev.backup("a", "a", "A", {"a.mp3"});
  write_all(dev, mine + QStringList{"a.mp3"});
  // Ticking only "a" parks both songs of "mine", which gives the restore something to bring back
  // from Mine.
  ASSERT_TRUE(apply_visibility(dev.folders(), QStringList{"a"}).ok);

  const stdfs::path at = dev.at("Mine");
  // Only paths directly inside Mine get EACCES. The folder itself has the root as its parent and
  // stays reachable, so it can be listed while its songs cannot be examined.
  const detail::LookFault before =
      detail::set_look_fault([at](const stdfs::path& p) { return p.parent_path() == at ? EACCES : 0; });
  const RestoreReport report = restore_all_visible(dev.folders());
  // The former hook goes back before the checks, so that the reads below and later tests do not
  // meet the fault.
  detail::set_look_fault(before);
  EXPECT_FALSE(report.ok);
  // The folder is reported once in unlisted instead of once per song in failed.
  EXPECT_TRUE(report.failed.isEmpty()) << report.failed.join('\n').toStdString();
  EXPECT_EQ(report.unlisted, QStringList{"Mine"});
  EXPECT_EQ(report.mode_error,
            "无法读取文件夹「Mine」，其中停放的歌曲没有恢复：重新插好或恢复访问权限后再切回常规模式");
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_SCENE);
  const ParkedLog log = load_parked(dev.data());
  EXPECT_EQ(log.checked, QStringList{"a"});
  EXPECT_EQ(log.parked.keys(), (QStringList{"Mine/x.mp3.off", "Mine/y.mp3.off"}));
  EXPECT_EQ(files_on(dev), expected_files(QStringList{"a.mp3"}, mine));
}

// A folder of the user's own songs, parked, that cannot be listed when scene mode is left: its
// songs keep their parking records and the device its mode, and the restore says which folder
// and what to do. Once the folder can be listed, the same step brings them back.
TEST(VisibilityRestore, AFolderThatCannotBeListedKeepsItsSongsParkedAndTheMode) {
  VisibilityDevice dev;
  const QStringList mine{"Mine/x.mp3", "Mine/y.mp3", "Mine/z.mp3"};
  dev.backup("mine", "mine", "设备已有歌曲", mine);
  dev.backup("a", "a", "A", {"a.mp3"});
  write_all(dev, mine + QStringList{"a.mp3"});
  ASSERT_TRUE(apply_visibility(dev.folders(), QStringList{}).ok);
  ASSERT_EQ(files_on(dev), expected_files({}, mine + QStringList{"a.mp3"}));

  UnlistableFolder unlistable(dev.at("Mine"));
  const RestoreReport report = restore_all_visible(dev.folders());
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.unlisted, QStringList{"Mine"});
  // The one restored file is a.mp3 in the root; an unreadable folder does not hold back songs
  // elsewhere.
  EXPECT_EQ(report.restored, 1);
  EXPECT_FALSE(report.mode_saved);
  EXPECT_EQ(report.mode_error,
            "无法读取文件夹「Mine」，其中停放的歌曲没有恢复：重新插好或恢复访问权限后再切回常规模式");
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_SCENE);
  const ParkedLog log = load_parked(dev.data());
  EXPECT_EQ(log.state, STATE_STABLE);
  // A song missing from a listing that failed is not proof that it is gone. Dropping these
  // entries, as happens for a file that is really absent, would lose their parking records.
  EXPECT_EQ(log.parked.keys(), (QStringList{"Mine/x.mp3.off", "Mine/y.mp3.off", "Mine/z.mp3.off"}));
  EXPECT_TRUE(dev.messages(WARNING).filter("停放条目失真").isEmpty());

  unlistable.lift();
  EXPECT_EQ(files_on(dev), expected_files({"a.mp3"}, mine));
  const RestoreReport again = restore_all_visible(dev.folders());
  EXPECT_TRUE(again.ok);
  // Only the three songs in Mine are left to rename, since a.mp3 became visible in the first run.
  EXPECT_EQ(again.restored, 3);
  EXPECT_TRUE(again.unlisted.isEmpty());
  EXPECT_EQ(files_on(dev), expected_files(mine + QStringList{"a.mp3"}, {}));
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_NORMAL);
  EXPECT_TRUE(load_parked(dev.data()).parked.empty());
}
