#include "application/scenes/visibility_change.h"

#include "application/scenes/visibility_cleanup.h"
#include "application/scenes/visibility_mode.h"
#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scene_ui.h"
#include "application/scenes/visibility_scenes.h"
#include "support/case_blind_medium.h"
#include "support/visibility_engine_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace corvalen;
using namespace corvalen::application;
using namespace corvalen::test;
namespace stdfs = std::filesystem;

namespace {

// Scene "a" holds a1 and shared, scene "b" holds b1 and shared; loose.mp3 belongs to no scene.
void two_scenes(const VisibilityDevice& dev) {
  dev.backup("a", "a", "A", {"a1.mp3", "shared.mp3"});
  dev.backup("b", "b", "B", {"b1.mp3", "shared.mp3"});
  write_all(dev, {"a1.mp3", "b1.mp3", "shared.mp3", "loose.mp3"});
}

}  // namespace

TEST(VisibilityChange, FilesFollowTheCheckedSet) {
  struct Case {
    std::optional<QStringList> checked;
    std::set<std::string> files;
    QStringList report_checked;
    int64_t moved_to_parked;
    QStringList ticked;  // the log and the memory: an id without a backup stays ticked
  };
  const std::vector<Case> cases = {
      {QStringList{"a"}, {"a1.mp3", "b1.mp3.off", "shared.mp3", "loose.mp3"}, {"a"}, 1, {"a"}},
      {QStringList{}, {"a1.mp3.off", "b1.mp3.off", "shared.mp3.off", "loose.mp3"}, {}, 3, {}},
      {std::nullopt, {"a1.mp3", "b1.mp3", "shared.mp3", "loose.mp3"}, {"a", "b"}, 0, {"a", "b"}},
      {QStringList{"zz", "b", "b", "zz"}, {"a1.mp3.off", "b1.mp3", "shared.mp3", "loose.mp3"}, {"b"}, 1, {"zz", "b"}},
  };
  for (const Case& c : cases) {
    VisibilityDevice dev;
    two_scenes(dev);
    const VisibilityReport report = apply_visibility(dev.folders(), c.checked);
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.state, STATE_STABLE);
    EXPECT_EQ(files_on(dev), c.files);
    EXPECT_EQ(report.checked, c.report_checked);
    EXPECT_EQ(report.moved_to_parked, c.moved_to_parked);
    EXPECT_EQ(report.visible, 3 - c.moved_to_parked);
    EXPECT_EQ(report.parked, c.moved_to_parked);

    const ParkedLog log = load_parked(dev.data());
    EXPECT_EQ(log.state, STATE_STABLE);
    EXPECT_EQ(log.checked, c.ticked);
    EXPECT_EQ(log.previous_checked, std::nullopt);
    EXPECT_EQ(log.parked.size(), c.moved_to_parked);
    EXPECT_EQ(load_scene_ui(dev.data()).checked, c.ticked);
    EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_SCENE);

    // Going back to every scene restores every file, and repeating it renames nothing.
    const VisibilityReport back = apply_visibility(dev.folders(), std::nullopt);
    EXPECT_EQ(back.moved_to_visible, c.moved_to_parked);
    EXPECT_EQ(files_on(dev), (std::set<std::string>{"a1.mp3", "b1.mp3", "shared.mp3", "loose.mp3"}));
    int calls = 0;
    const VisibilityReport again = apply_visibility(dev.folders(), std::nullopt, [&](int64_t, int64_t) { ++calls; });
    EXPECT_EQ(again.total, 0);
    EXPECT_EQ(calls, 0);
  }
}

// An id whose backup is not on the device changes no file, and stays ticked: once its backup is
// there (a sync wrote it, or it was mended), its songs are shown, not parked by the next change.
TEST(VisibilityChange, UnknownIdsChangeNoFileButStayTicked) {
  VisibilityDevice dev;
  two_scenes(dev);
  const VisibilityReport report = apply_visibility(dev.folders(), QStringList{"gone", "a", "gone", "a"});
  EXPECT_EQ(report.unknown_checked, QStringList{"gone"});
  EXPECT_EQ(report.checked, QStringList{"a"});
  EXPECT_EQ(dev.messages(WARNING), QStringList{"未知场景 id，已忽略：'gone'（设备上无此备份）"});
  EXPECT_EQ(load_parked(dev.data()).checked, (QStringList{"gone", "a"}));

  dev.backup("gone", "gone", "Back", {"g.mp3"});
  write_all(dev, {"g.mp3"});
  const VisibilityReport ticked = apply_ticks(dev.folders(), {{"a", true}});
  EXPECT_EQ(ticked.checked, (QStringList{"a", "gone"}));
  EXPECT_TRUE(dev.exists("g.mp3"));
}

TEST(VisibilityChange, LogIsSavedAtTheStartEveryFiftyStepsAndAtTheEnd) {
  VisibilityDevice dev;
  const QStringList songs = numbered("s", 120);
  dev.backup("a", "a", "A", songs);
  write_all(dev, songs);
  std::vector<std::pair<int64_t, qsizetype>> seen;  // (log done, log entries) at each progress call
  std::vector<std::pair<int64_t, int64_t>> calls;
  const VisibilityReport report = apply_visibility(dev.folders(), QStringList{}, [&](int64_t d, int64_t t) {
    calls.emplace_back(d, t);
    const ParkedLog log = load_parked(dev.data());
    EXPECT_EQ(log.state, calls.size() <= 120 ? STATE_APPLYING : STATE_STABLE);
    seen.emplace_back(log.done, log.parked.size());
  });
  ASSERT_TRUE(report.ok);
  EXPECT_EQ(report.done, 120);
  EXPECT_EQ(report.total, 120);
  ASSERT_EQ(calls.size(), 121u);  // one per step and the closing repeat
  EXPECT_EQ(calls.front(), (std::pair<int64_t, int64_t>{1, 120}));
  EXPECT_EQ(calls.back(), (std::pair<int64_t, int64_t>{120, 120}));
  // Between saves the file on the device does not move: any extra save would show more entries.
  for (int k = 1; k <= 120; ++k) {
    const int64_t saved = (k - 1) / 50 * 50;
    EXPECT_EQ(seen[k - 1], (std::pair<int64_t, qsizetype>{saved, saved})) << "step " << k;
  }
  int heartbeats = 0;
  for (const QString& m : dev.messages(INFO)) heartbeats += m.startsWith("可见性变更心跳: ");
  EXPECT_EQ(heartbeats, 2);
  EXPECT_TRUE(dev.messages(INFO).contains("可见性变更心跳: 100/120 已停放=100 已恢复=0"));
}

TEST(VisibilityChange, FailedRenameLeavesTheLogInconsistent) {
  VisibilityDevice dev;
  const QStringList songs = numbered("s", 5);
  dev.backup("a", "a", "A", songs);
  write_all(dev, songs);
  int calls = 0;
  RenameHookGuard guard(refuse_rename(3, &calls));
  const VisibilityReport report = apply_visibility(dev.folders(), QStringList{});
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.state, STATE_INCONSISTENT);
  EXPECT_EQ(report.done, 2);
  EXPECT_EQ(report.total, 5);
  EXPECT_EQ(report.visible, 0);
  EXPECT_EQ(report.parked, 0);
  EXPECT_EQ(report.moved_to_parked, 2);
  EXPECT_EQ(report.error, "s02.mp3: 没有访问权限");
  EXPECT_EQ(files_on(dev), (std::set<std::string>{"s00.mp3.off", "s01.mp3.off", "s02.mp3", "s03.mp3", "s04.mp3"}));

  const ParkedLog log = load_parked(dev.data());
  EXPECT_EQ(log.state, STATE_INCONSISTENT);
  EXPECT_EQ(log.done, 2);
  EXPECT_EQ(log.failed, QStringList{"s02.mp3: PermissionError: Permission denied"});
  EXPECT_EQ(log.parked.keys(), (QStringList{"s00.mp3.off", "s01.mp3.off"}));
  EXPECT_EQ(log.previous_checked, std::nullopt);
  EXPECT_FALSE(stdfs::exists(scene_ui_path(dev.data())));
  EXPECT_EQ(dev.log.of("corvalen.application.visibility", ERROR).at(0).message,
            "可见性变更失败，state=inconsistent：停放 s02.mp3");
}

TEST(VisibilityChange, NameTakenDuringTheRenameIsNeverReplaced) {
  VisibilityDevice dev;
  dev.backup("a", "a", "A", {"a.mp3"});
  dev.write("a.mp3", "song");
  RenameHookGuard guard([&](const stdfs::path&, const stdfs::path& to) { fs::write_file_atomic(to, "other"); });
  const VisibilityReport report = apply_visibility(dev.folders(), QStringList{});
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(VisibilityDevice::read(dev.at("a.mp3.off")), "other");
  EXPECT_EQ(VisibilityDevice::read(dev.at("a.mp3")), "song");
  EXPECT_EQ(load_parked(dev.data()).state, STATE_INCONSISTENT);
}

TEST(VisibilityChange, DiskStatesThatNeedNoRenameRepairTheLogOnly) {
  VisibilityDevice dev;
  dev.backup("a", "a", "A", {"both_vis.mp3", "stray_vis.mp3", "gone_vis.mp3"});
  dev.backup("b", "b", "B", {"both_hid.mp3", "stray_hid.mp3", "missing.mp3"});
  write_all(dev, {"both_vis.mp3", "both_vis.mp3.off", "stray_vis.mp3.off", "both_hid.mp3", "both_hid.mp3.off",
                  "stray_hid.mp3.off", "orphan.mp3.off", "old_scene.mp3.off"});
  dev.write_data("parked.json", R"({"state": "stable", "checked": ["a"], "parked": {
      "both_vis.mp3.off": {"scene": "a", "original": "both_vis.mp3"},
      "gone_vis.mp3.off": {"scene": "a", "original": "gone_vis.mp3"},
      "lost.mp3.off": {"scene": "b", "original": "lost.mp3"},
      "old_scene.mp3.off": {"scene": "deleted", "original": "old_scene.mp3"}}})");
  std::vector<int64_t> dones;
  const VisibilityReport report =
      apply_visibility(dev.folders(), QStringList{"a"}, [&](int64_t d, int64_t) { dones.push_back(d); });
  ASSERT_TRUE(report.ok);
  // Visible and parked twins: the entry goes, both files stay. A stray copy of a visible member
  // and an entry whose scene is gone are renamed back; the unknown orphan stays parked.
  EXPECT_EQ(files_on(dev),
            (std::set<std::string>{"both_vis.mp3", "both_vis.mp3.off", "stray_vis.mp3", "both_hid.mp3",
                                   "both_hid.mp3.off", "stray_hid.mp3.off", "orphan.mp3.off", "old_scene.mp3"}));
  EXPECT_EQ(report.moved_to_visible, 2);
  EXPECT_EQ(report.moved_to_parked, 0);
  EXPECT_EQ(report.dropped, 3);  // both_vis (a step), gone_vis and lost (at the close, no step)
  EXPECT_EQ(report.total, 3);
  EXPECT_EQ(dones, (std::vector<int64_t>{1, 2, 3, 3}));
  EXPECT_EQ(report.skipped, QStringList{"both_hid.mp3"});
  EXPECT_EQ(report.playable, QStringList{"both_hid.mp3"}) << "a song to hide stays playable";
  const ParkedLog log = load_parked(dev.data());
  EXPECT_EQ(log.parked.keys(), QStringList{"stray_hid.mp3.off"});
  EXPECT_EQ(*log.parked.find("stray_hid.mp3.off"), (ParkedEntry{"b", "stray_hid.mp3", VisibilityDevice::STAMP}));
  EXPECT_EQ(report.parked, 1);
  EXPECT_TRUE(dev.messages(INFO).contains("补登记停放残留：stray_hid.mp3.off"));
  EXPECT_TRUE(dev.messages(WARNING).contains("可见与停放副本同时存在，跳过（需人工确认）：both_hid.mp3"));
  EXPECT_TRUE(dev.messages(WARNING).contains("停放条目失真（磁盘无 gone_vis.mp3.off），丢弃：gone_vis.mp3"));
  EXPECT_TRUE(dev.messages(WARNING).contains("停放条目失真（磁盘无 lost.mp3.off），丢弃：lost.mp3"));
}

TEST(VisibilityChange, NamesThatMayNotBeJoinedOntoTheRootAreNeverTouched) {
  VisibilityDevice dev;
  const stdfs::path outside = dev.root.parent_path() / "outside";
  stdfs::create_directories(outside);
  fs::write_file_atomic(outside / "x.mp3", "theirs");
  fs::write_file_atomic(outside / "y.mp3.off", "theirs");
  stdfs::create_directory_symlink(outside, dev.root / "link");
  dev.backup("a", "a", "A", {"../outside/x.mp3", "/abs.mp3", "C:x.mp3", "link/x.mp3", "ok.mp3"});
  dev.write("ok.mp3", "x");
  dev.write_data("parked.json", R"({"state": "stable", "parked": {
      "link/y.mp3.off": {"original": "link/y.mp3"}, "../outside/y.mp3.off": {}}})");
  const VisibilityReport report = apply_visibility(dev.folders(), QStringList{});
  ASSERT_TRUE(report.ok);
  EXPECT_TRUE(stdfs::exists(outside / "x.mp3"));
  EXPECT_TRUE(stdfs::exists(outside / "y.mp3.off"));
  EXPECT_FALSE(stdfs::exists(outside / "x.mp3.off"));
  EXPECT_FALSE(stdfs::exists(outside / "y.mp3"));
  EXPECT_EQ(report.moved_to_parked, 1);
  EXPECT_EQ(report.skipped, (QStringList{"../outside/y.mp3", "link/x.mp3", "link/y.mp3"}));
  EXPECT_TRUE(dev.messages(WARNING).contains("场景成员文件名非法，跳过：'link/x.mp3'"));
  // The entries that point outside are not kept as parked copies of this device.
  EXPECT_EQ(load_parked(dev.data()).parked.keys(), QStringList{"ok.mp3.off"});
}

TEST(VisibilityChange, NameLengthLimitCountsUtf8BytesOfTheCreatedName) {
  struct Case {
    QString name;
    bool too_long;
  };
  const std::vector<Case> cases = {
      {QString(255, 'a'), false},
      {QString(256, 'a'), true},
      {QString(84, QChar(0x6B4C)) + ".mp3", true},  // 252 + 4 bytes
      {QString(83, QChar(0x6B4C)) + ".mp3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::name_too_long(c.name), c.too_long) << c.name.size();

  VisibilityDevice dev;
  const QString fits = QString(247, 'p') + ".mp3";  // 251 bytes: parks as 255
  const QString over = QString(248, 'q') + ".mp3";  // 252 bytes: would park as 256
  dev.backup("a", "a", "A", {fits, over});
  for (const QString& n : {fits, over}) std::ofstream(dev.at(n.toStdString())) << "x";  // no room for a ".tmp" name
  const VisibilityReport report = apply_visibility(dev.folders(), QStringList{});
  EXPECT_EQ(report.moved_to_parked, 1);
  EXPECT_EQ(report.skipped, QStringList{over});
  EXPECT_TRUE(dev.exists((fits + ".off").toStdString()));
  EXPECT_TRUE(dev.exists(over.toStdString()));
  EXPECT_TRUE(dev.messages(WARNING).contains("停放名超过 255 字节，跳过：'" + over + "'"));
}

TEST(VisibilityChange, ResumedChangeKeepsTheRollbackTargetAndCountsOn) {
  VisibilityDevice dev;
  const QStringList songs = numbered("s", 30);
  dev.backup("a", "a", "A", songs);
  write_all(dev, songs);
  dev.write_data("parked.json", R"({"state": "applying", "checked": ["a"], "previous_checked": ["x"], "done": 120})");
  std::vector<std::pair<int64_t, int64_t>> calls;
  std::optional<QStringList> rollback_seen;
  const VisibilityReport report = apply_visibility(dev.folders(), QStringList{}, [&](int64_t d, int64_t t) {
    if (calls.empty()) rollback_seen = load_parked(dev.data()).previous_checked;
    calls.emplace_back(d, t);
  });
  ASSERT_TRUE(report.ok);
  EXPECT_EQ(calls.front(), (std::pair<int64_t, int64_t>{121, 150}));
  EXPECT_EQ(calls.back(), (std::pair<int64_t, int64_t>{150, 150}));
  EXPECT_EQ(rollback_seen, QStringList{"x"});
  EXPECT_EQ(load_parked(dev.data()).previous_checked, std::nullopt);
  EXPECT_EQ(dev.messages(WARNING).at(0), "发现未完成的场景变更（state=applying done=120），按新目标续跑");
  EXPECT_TRUE(dev.messages(INFO).contains("可见性变更开始: 目标勾选=[] 已完成(续跑)=120 设备=" +
                                          QString::fromStdString(dev.root.string())));
}

TEST(VisibilityChange, NoOperationStillClosesTheTransactionAndWritesTheMemory) {
  VisibilityDevice dev;
  dev.backup("a", "a", "A", {"a.mp3"});
  dev.write_data("playlists/scene-ui.json", R"({"checked": null, "guide_seen": true, "mode": "normal"})");
  const VisibilityReport report = apply_visibility(dev.folders(), std::nullopt);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.visible, 0);
  EXPECT_EQ(load_parked(dev.data()).state, STATE_STABLE);
  EXPECT_EQ(load_scene_ui(dev.data()), (SceneUiMemory{QStringList{"a"}, true}));
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_SCENE);
  EXPECT_TRUE(dev.messages(INFO).contains("可见性变更开始: 目标勾选=全部 已完成(续跑)=0 设备=" +
                                          QString::fromStdString(dev.root.string())));
}

// A change that moves no file and decides nothing new (a re-sync that added nothing, a tick the
// device shows already) leaves the device's records as they are: the files are not even written
// again with the same bytes.
TEST(VisibilityChange, AChangeThatChangesNothingWritesNothing) {
  VisibilityDevice dev;
  two_scenes(dev);
  ASSERT_TRUE(apply_visibility(dev.folders(), QStringList{"a"}).ok);
  const std::vector<stdfs::path> records = {parked_path(dev.data()), scene_ui_path(dev.data())};
  const auto written = [&] {
    std::vector<std::pair<ino_t, std::string>> out;
    for (const stdfs::path& p : records) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
      out.emplace_back(st.st_ino, VisibilityDevice::read(p));
    }
    return out;
  };
  const auto before = written();
  const VisibilityReport again = apply_visibility(dev.folders(), QStringList{"a"});
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.total, 0);
  EXPECT_EQ(apply_ticks(dev.folders(), {{"a", true}}).total, 0);
  EXPECT_EQ(written(), before);

  // A tick that changes what is shown is recorded, also when no file moves.
  dev.backup("c", "c", "C", {"a1.mp3"});
  ASSERT_TRUE(apply_ticks(dev.folders(), {{"c", true}}).ok);
  EXPECT_EQ(load_parked(dev.data()).checked, (QStringList{"a", "c"}));
  EXPECT_EQ(load_scene_ui(dev.data()).checked, (QStringList{"a", "c"}));
}

TEST(VisibilityChange, SceneMemoryFailureDoesNotChangeTheResult) {
  VisibilityDevice dev;
  dev.backup("a", "a", "A", {"a.mp3"});
  dev.write("a.mp3", "x");
  stdfs::create_directories(scene_ui_path(dev.data()));  // a folder where the memory file must go
  const VisibilityReport report = apply_visibility(dev.folders(), QStringList{});
  EXPECT_TRUE(report.ok);
  EXPECT_TRUE(dev.exists("a.mp3.off"));
  bool warned = false;
  for (const QString& m : dev.messages(WARNING)) warned |= m.startsWith("界面记忆写入失败（可见性结果不受影响）：");
  EXPECT_TRUE(warned);
}

TEST(VisibilityTicks, StartFromTheDeviceChecksAndChangeOnlyTheNamedScenes) {
  // Scene "c" stands for one the caller does not list (the device-songs scene of a panel read
  // before it existed): no tick names it, so it keeps what the device remembers.
  struct Case {
    const char* what;
    const char* parked_log;  // empty: none (every scene checked)
    std::vector<Tick> ticks;
    QStringList checked;
    std::set<std::string> files;
  };
  const std::vector<Case> cases = {
      {"nothing recorded: every scene, one unticked",
       "",
       {{"a", false}},
       {"b", "c"},
       {"a1.mp3.off", "b1.mp3", "c1.mp3"}},
      {"recorded checks, one ticked",
       R"({"state": "stable", "checked": ["a"]})",
       {{"b", true}},
       {"a", "b"},
       {"a1.mp3", "b1.mp3", "c1.mp3.off"}},
      {"a batch in its order: a off, b on, a on again",
       R"({"state": "stable", "checked": ["c"]})",
       {{"a", false}, {"b", true}, {"a", true}},
       {"a", "b", "c"},
       {"a1.mp3", "b1.mp3", "c1.mp3"}},
      {"unticking what is not checked changes nothing",
       R"({"state": "stable", "checked": ["a", "c"]})",
       {{"b", false}},
       {"a", "c"},
       {"a1.mp3", "b1.mp3.off", "c1.mp3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VisibilityDevice dev;
    for (const char* id : {"a", "b", "c"}) dev.backup(id, id, id, {QString::fromLatin1(id) + "1.mp3"});
    write_all(dev, {"a1.mp3", "b1.mp3", "c1.mp3"});
    if (*c.parked_log) {
      dev.write_data("parked.json", c.parked_log);
      // The files as the recorded checks left them.
      for (const char* id : {"a", "b", "c"})
        if (!load_parked(dev.data()).checked->contains(QString::fromLatin1(id)))
          stdfs::rename(dev.at(std::string(id) + "1.mp3"), dev.at(std::string(id) + "1.mp3.off"));
    }
    const VisibilityReport report = apply_ticks(dev.folders(), c.ticks);
    ASSERT_TRUE(report.ok);
    EXPECT_EQ(report.checked, c.checked);
    EXPECT_EQ(files_on(dev), c.files);
    EXPECT_EQ(load_parked(dev.data()).checked, c.checked);
  }
}

// A backup and the parking log damaged and mended between ticks: while a record cannot be read,
// every change stops before anything moves and names the record; the ticks the user gave are
// still there once it is mended, so nothing the user ticked is parked.
TEST(VisibilityTicks, ARecordThatCannotBeReadStopsTheChangeAndLosesNoTick) {
  VisibilityDevice dev;
  dev.backup("1", "1", "晨泳", {"a1.mp3", "shared.mp3"});
  dev.backup("2", "2", "夜跑", {"b1.mp3", "shared.mp3"});
  dev.backup("3", "3", "游泳课", {"c1.mp3"});
  write_all(dev, {"a1.mp3", "b1.mp3", "shared.mp3", "c1.mp3"});
  ASSERT_TRUE(apply_visibility(dev.folders(), QStringList{"1", "2"}).ok);
  const std::set<std::string> before = files_on(dev);
  ASSERT_EQ(before, (std::set<std::string>{"a1.mp3", "b1.mp3", "shared.mp3", "c1.mp3.off"}));
  const auto records = [&] {
    return std::make_pair(VisibilityDevice::read(dev.data() / "parked.json"),
                          VisibilityDevice::read(dev.data() / "playlists" / "scene-ui.json"));
  };
  const auto stored = records();

  const std::string backup = VisibilityDevice::read(dev.data() / "playlists" / "2.json");
  dev.write_data("playlists/2.json", backup.substr(0, backup.size() / 2));
  EXPECT_EQ(resolve_checked_ids(dev.folders()), (QSet<QString>{"1", "2"}));
  try {
    apply_ticks(dev.folders(), {{"3", true}});
    ADD_FAILURE() << "the change ran";
  } catch (const SceneRecordError& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), "「夜跑」的歌单备份损坏（2.json）：场景未切换，设备上没有改动");
  }
  EXPECT_EQ(files_on(dev), before);
  EXPECT_EQ(records(), stored);

  dev.write_data("playlists/2.json", backup);
  ASSERT_TRUE(apply_ticks(dev.folders(), {{"3", true}}).ok);
  EXPECT_EQ(files_on(dev), (std::set<std::string>{"a1.mp3", "b1.mp3", "shared.mp3", "c1.mp3"}));

  // The log cut short: the panel shows the memory's ticks and leaves it as it is.
  const std::string log = VisibilityDevice::read(dev.data() / "parked.json");
  const auto mended = records();
  dev.write_data("parked.json", log.substr(0, log.size() / 2));
  EXPECT_EQ(resolve_checked_ids(dev.folders()), (QSet<QString>{"1", "2", "3"}));
  EXPECT_EQ(VisibilityDevice::read(dev.data() / "playlists" / "scene-ui.json"), mended.second);
  try {
    apply_ticks(dev.folders(), {{"1", false}});
    ADD_FAILURE() << "the change ran";
  } catch (const SceneRecordError& e) {
    const QString text = QString::fromUtf8(e.what());
    EXPECT_TRUE(text.startsWith("停放记录 parked.json 损坏（")) << text.toStdString();
    EXPECT_TRUE(text.endsWith("）：场景未切换，设备上没有改动；切回常规模式可恢复全部歌曲")) << text.toStdString();
  }
  EXPECT_EQ(files_on(dev), (std::set<std::string>{"a1.mp3", "b1.mp3", "shared.mp3", "c1.mp3"}));

  dev.write_data("parked.json", log);
  ASSERT_TRUE(apply_ticks(dev.folders(), {{"1", false}}).ok);
  EXPECT_EQ(files_on(dev), (std::set<std::string>{"a1.mp3.off", "b1.mp3", "shared.mp3", "c1.mp3"}));
  EXPECT_EQ(load_parked(dev.data()).checked, (QStringList{"2", "3"}));
}

// On a medium that ignores letter case, two backups that spell one file differently hold one
// member: the file plays while either playlist is ticked, counts once, and a clean-up keeps it.
TEST(VisibilityChange, TwoSpellingsOfOneFileAreOneMemberOnACaseBlindMedium) {
  VisibilityDevice dev;
  const CaseBlindLookups case_blind;
  dev.backup("1", "1", "晨泳", {"Song.mp3"});
  dev.backup("3", "3", "夜跑", {"song.mp3", "only3.mp3"});
  dev.write("song.mp3", "one file");
  dev.write("only3.mp3", "x");
  dev.write_data("manifest.json", R"({"version": 1, "files": {"Song.mp3": {"size": 8, "sha256": "ab"},
      "only3.mp3": {"size": 1, "sha256": "cd"}}})");
  const std::vector<Scene> scenes = load_scenes(dev.folders());
  EXPECT_EQ(managed_members(scenes), (QSet<QString>{"song.mp3", "only3.mp3"})) << "the spelling on the device";

  const VisibilityReport report = apply_ticks(dev.folders(), {{"3", false}});
  ASSERT_TRUE(report.ok);
  EXPECT_EQ(files_on(dev), (std::set<std::string>{"song.mp3", "only3.mp3.off"}));
  EXPECT_EQ(report.visible, 1);
  EXPECT_EQ(report.parked, 1);

  const CleanupReport cleaned = cleanup_parked(dev.folders(), [](const domain::DeviceFile&) { return true; });
  EXPECT_EQ(cleaned.count, 1);
  EXPECT_EQ(files_on(dev), (std::set<std::string>{"song.mp3"}));

  // Unticked both, the file parks once; ticked again through either spelling's playlist, it plays.
  ASSERT_TRUE(apply_ticks(dev.folders(), {{"1", false}}).ok);
  EXPECT_EQ(files_on(dev), (std::set<std::string>{"song.mp3.off"}));
  EXPECT_EQ(load_parked(dev.data()).parked.keys(), QStringList{"song.mp3.off"});
  ASSERT_TRUE(apply_ticks(dev.folders(), {{"3", true}}).ok);
  EXPECT_EQ(files_on(dev), (std::set<std::string>{"song.mp3"}));
}

// A file a playlist let go (its backup's removed row) belongs to no scene: parked, it stays parked
// until a sync deletes it; visible, it stays visible.
TEST(VisibilityChange, AFileAPlaylistLetGoStaysAsItIs) {
  VisibilityDevice dev;
  dev.write_data("playlists/3.json", R"({"schema": 1, "id": "3", "name": "夜跑",
      "tracks": [{"device_name": "kept.mp3"}],
      "removed": [{"device_name": "gone-hidden.mp3", "sha256": "s"}, {"device_name": "gone-shown.mp3", "sha256": "t"}]})");
  dev.backup("1", "1", "晨泳", {"a.mp3"});
  write_all(dev, {"a.mp3", "gone-shown.mp3"});
  write_all(dev, {"kept.mp3", "gone-hidden.mp3"}, ".off");
  dev.write_data("parked.json", R"({"state": "stable", "checked": ["1"],
      "parked": {"kept.mp3.off": {"scene": "3"}, "gone-hidden.mp3.off": {"scene": "3"}}})");
  for (const QStringList& ticks : {QStringList{"1"}, QStringList{}, QStringList{"1", "3"}}) {
    SCOPED_TRACE(ticks.join(',').toStdString());
    ASSERT_TRUE(apply_visibility(dev.folders(), ticks).ok);
    EXPECT_TRUE(dev.exists("gone-hidden.mp3.off"));
    EXPECT_TRUE(dev.exists("gone-shown.mp3"));
    EXPECT_TRUE(load_parked(dev.data()).parked.contains("gone-hidden.mp3.off"));
  }
  EXPECT_TRUE(dev.exists("kept.mp3")) << "a member follows its ticks";
}

// A member whose folder cannot even be resolved (a link that leads back to itself) is neither there
// nor gone: the change is not ok and names the folder, rather than passing the member over as a
// name that is not allowed.
TEST(VisibilityChange, AMemberWhoseFolderCannotBeResolvedIsNamedAndNotOk) {
  VisibilityDevice dev;
  dev.backup("mine", "mine", "M", {"Mine/x.mp3"});
  dev.backup("a", "a", "A", {"a.mp3"});
  write_all(dev, {"a.mp3"});
  stdfs::create_symlink("Mine", dev.root / "Mine");
  const VisibilityReport report = apply_visibility(dev.folders(), QStringList{"a"});
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.unlisted, QStringList{"Mine"});
  EXPECT_TRUE(report.skipped.isEmpty());
  EXPECT_EQ(report.error, "无法读取文件夹「Mine」，其中的歌曲没有按勾选切换：重新插好或恢复访问权限后再切换一次场景");
  EXPECT_TRUE(dev.exists("a.mp3"));
  EXPECT_FALSE(dev.exists("a.mp3.off"));
}

// A tick change over a folder that cannot be looked into moves what it can and says which folder
// kept its songs as they were; the parking records of those songs stay, and the same change,
// once the folder can be read, brings them in line.
TEST(VisibilityChange, AFolderThatCannotBeReadIsNotOkAndTheSameChangeMendsItLater) {
  VisibilityDevice dev;
  const QStringList mine{"Mine/x.mp3", "Mine/y.mp3"};
  dev.backup("mine", "mine", "M", mine);
  dev.backup("a", "a", "A", {"a.mp3"});
  write_all(dev, mine + QStringList{"a.mp3"});
  ASSERT_TRUE(apply_visibility(dev.folders(), QStringList{"a"}).ok);
  ASSERT_EQ(files_on(dev), expected_files({"a.mp3"}, mine));

  UnlistableFolder unlistable(dev.at("Mine"));
  const VisibilityReport report = apply_visibility(dev.folders(), QStringList{"mine"});
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.unlisted, QStringList{"Mine"});
  EXPECT_EQ(report.error, "无法读取文件夹「Mine」，其中的歌曲没有按勾选切换：重新插好或恢复访问权限后再切换一次场景");
  EXPECT_EQ(report.moved_to_parked, 1);
  EXPECT_EQ(report.moved_to_visible, 0);
  const ParkedLog log = load_parked(dev.data());
  EXPECT_EQ(log.state, STATE_STABLE);
  EXPECT_EQ(log.parked.keys(), (QStringList{"Mine/x.mp3.off", "Mine/y.mp3.off", "a.mp3.off"}));
  EXPECT_TRUE(dev.messages(WARNING).filter("停放条目失真").isEmpty());

  unlistable.lift();
  const VisibilityReport again = apply_visibility(dev.folders(), QStringList{"mine"});
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.moved_to_visible, 2);
  EXPECT_EQ(files_on(dev), expected_files(mine, {"a.mp3"}));
  EXPECT_EQ(load_parked(dev.data()).parked.keys(), QStringList{"a.mp3.off"});
}
