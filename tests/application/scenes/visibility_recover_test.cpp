#include "application/scenes/visibility_recover.h"

#include "application/scenes/visibility_change.h"
#include "application/scenes/scene_init.h"
#include "application/scenes/visibility_cleanup.h"
#include "application/scenes/unwritable_device.h"
#include "application/scenes/visibility_mode.h"
#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_restore.h"
#include "application/scenes/visibility_scene_ui.h"
#include "support/small_tmpfs.h"
#include "support/visibility_engine_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvalen;
using namespace corvalen::application;
using namespace corvalen::test;
namespace stdfs = std::filesystem;

namespace {

// Runs `work` in a child process that kills itself from inside the progress callback at step
// `kill_at`, the way a crash or a pulled cable ends a change. Returns whether it died by SIGKILL.
bool killed_during(const std::function<void(const StepProgressFn&)>& work, int64_t kill_at) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      work([&](int64_t done, int64_t) {
        if (done == kill_at) ::kill(::getpid(), SIGKILL);
      });
    } catch (...) {
    }
    ::_exit(3);  // the work finished without reaching the step
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool killed_during_change(const VisibilityDevice& dev, const QStringList& checked, int64_t kill_at) {
  return killed_during([&](const StepProgressFn& progress) { apply_visibility(dev.folders(), checked, progress); },
                       kill_at);
}

// Fills the file system that holds `dir` until a write fails for lack of space.
void fill_up(const stdfs::path& dir) {
  const fs::UniqueFd fd(::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  const std::string block(4096, 'f');
  for (;;) {
    const ssize_t n = ::write(fd.get(), block.data(), block.size());
    if (n > 0) continue;
    ASSERT_EQ(errno, ENOSPC);
    break;
  }
  ASSERT_EQ(::write(fd.get(), "f", 1), -1);
}

// The scenes "a" and "b" of the files `a` and `b` on the device, with "a" shown.
void show_a_of_two(const VisibilityDevice& dev, const QStringList& a, const QStringList& b) {
  dev.backup("a", "a", "A", a);
  dev.backup("b", "b", "B", b);
  write_all(dev, a + b);
  ASSERT_TRUE(apply_visibility(dev.folders(), QStringList{"a"}).ok);
}

}  // namespace

TEST(VisibilityRecover, KilledChangeIsBroughtToTheExactTarget) {
  const QStringList a = numbered("a", 60), b = numbered("b", 60);
  struct Case {
    bool rollback;
    QStringList visible, hidden, checked;
  };
  for (const Case& c : {Case{false, b, a, {"b"}}, Case{true, a, b, {"a"}}}) {
    SCOPED_TRACE(c.rollback ? "rollback" : "continue");
    VisibilityDevice dev;
    dev.backup("a", "a", "A", a);
    dev.backup("b", "b", "B", b);
    write_all(dev, a + b);
    ASSERT_TRUE(apply_visibility(dev.folders(), QStringList{"a"}).ok);

    // 60 unparks of b, then 60 parks of a; killed after 73 steps, the last save was at 50.
    ASSERT_TRUE(killed_during_change(dev, {"b"}, 73));
    const ParkedLog interrupted = load_parked(dev.data());
    ASSERT_EQ(interrupted.state, STATE_APPLYING);
    EXPECT_EQ(interrupted.done, 50);
    EXPECT_EQ(interrupted.checked, QStringList{"b"});
    EXPECT_EQ(interrupted.previous_checked, QStringList{"a"});
    EXPECT_EQ(recovery_progress(dev.folders()), (std::pair<int64_t, int64_t>{50, 50 + 47}));

    const std::optional<VisibilityReport> report = recover(dev.folders(), c.rollback);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok);
    EXPECT_EQ(report->checked, c.checked);
    EXPECT_EQ(files_on(dev), expected_files(c.visible, c.hidden));
    const ParkedLog log = load_parked(dev.data());
    EXPECT_EQ(log.state, STATE_STABLE);
    EXPECT_EQ(log.checked, c.checked);
    EXPECT_EQ(log.previous_checked, std::nullopt);
    QStringList keys = log.parked.keys(), want;
    for (const QString& n : c.hidden) want << n + ".off";
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, want);
    EXPECT_EQ(load_scene_ui(dev.data()).checked, c.checked);

    const std::string before = VisibilityDevice::read(parked_path(dev.data()));
    EXPECT_EQ(recover(dev.folders(), c.rollback), std::nullopt);
    EXPECT_EQ(recover(dev.folders(), !c.rollback), std::nullopt);
    EXPECT_EQ(VisibilityDevice::read(parked_path(dev.data())), before);
  }
}

TEST(VisibilityRecover, StableOrMissingLogMeansNothingToDo) {
  VisibilityDevice dev;
  dev.backup("a", "a", "A", {"a.mp3"});
  dev.write("a.mp3.off", "x");
  for (bool rollback : {false, true}) EXPECT_EQ(recover(dev.folders(), rollback), std::nullopt);
  EXPECT_FALSE(stdfs::exists(parked_path(dev.data())));
  dev.write_data("parked.json", R"({"state": "stable", "checked": []})");
  for (bool rollback : {false, true}) EXPECT_EQ(recover(dev.folders(), rollback), std::nullopt);
  EXPECT_TRUE(dev.exists("a.mp3.off"));
  EXPECT_TRUE(dev.log.records().empty());
}

TEST(VisibilityRecover, TargetsOfLogsWithoutAList) {
  struct Case {
    const char* log;
    bool rollback;
    std::set<std::string> files;
    bool warned;
  };
  const std::vector<Case> cases = {
      // Rollback without a recorded former set goes to every scene checked.
      {R"({"state": "applying", "checked": [], "done": 1})", true, {"a.mp3", "b.mp3"}, true},
      // A former set that is empty parks everything, without a warning.
      {R"({"state": "inconsistent", "checked": ["a", "b"], "previous_checked": [], "done": 1})",
       true,
       {"a.mp3.off", "b.mp3.off"},
       false},
      // Continuing a log without checks goes toward no scene checked.
      {R"({"state": "applying", "done": 1})", false, {"a.mp3.off", "b.mp3.off"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    VisibilityDevice dev;
    dev.backup("a", "a", "A", {"a.mp3"});
    dev.backup("b", "b", "B", {"b.mp3"});
    write_all(dev, {"a.mp3"});
    write_all(dev, {"b.mp3"}, ".off");
    dev.write_data("parked.json", c.log);
    const std::optional<VisibilityReport> report = recover(dev.folders(), c.rollback);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok);
    EXPECT_EQ(files_on(dev), c.files);
    const QString warning =
        "缺少变更前勾选集，回滚按「全部可见」处理：" + QString::fromStdString(parked_path(dev.data()).string());
    EXPECT_EQ(dev.messages(WARNING).contains(warning), c.warned);
  }
}

TEST(VisibilityRecover, ContinuedRecoveryCountsFromTheStoredDone) {
  VisibilityDevice dev;
  const QStringList songs = numbered("s", 3);
  dev.backup("a", "a", "A", songs);
  write_all(dev, songs);
  dev.write_data("parked.json", R"({"state": "inconsistent", "checked": [], "done": 7, "failed": ["s: x"]})");
  std::vector<std::pair<int64_t, int64_t>> calls;
  const std::optional<VisibilityReport> report =
      recover(dev.folders(), false, [&](int64_t d, int64_t t) { calls.emplace_back(d, t); });
  ASSERT_TRUE(report);
  EXPECT_EQ(calls.front(), (std::pair<int64_t, int64_t>{8, 10}));
  EXPECT_EQ(report->done, 10);
  EXPECT_EQ(load_parked(dev.data()).failed, QStringList{});
  EXPECT_TRUE(dev.messages(INFO).contains("可见性恢复开始: 续跑到勾选=[] 已完成=7 设备=" +
                                          QString::fromStdString(dev.root.string())));
}

TEST(VisibilityRecover, ProgressEstimateReadsTheDiskAgainstTheLogTarget) {
  struct Case {
    const char* log;
    std::pair<int64_t, int64_t> expected;
  };
  // On disk: a1 visible, a2 parked, b1 visible, b2 both, b3 neither.
  const std::vector<Case> cases = {
      {R"({"state": "applying", "checked": ["a"], "done": -5})", {0, 2}},    // a2 back, b1 to park
      {R"({"state": "applying", "done": 4})", {4, 5}},                       // no checks: every scene, a2 back
      {R"({"state": "applying", "checked": [], "done": 100})", {100, 102}},  // a1 and b1 to park
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    VisibilityDevice dev;
    dev.backup("a", "a", "A", {"a1.mp3", "a2.mp3"});
    dev.backup("b", "b", "B", {"b1.mp3", "b2.mp3", "b3.mp3"});
    write_all(dev, {"a1.mp3", "b1.mp3", "b2.mp3", "a2.mp3.off", "b2.mp3.off"});
    dev.write_data("parked.json", c.log);
    EXPECT_EQ(recovery_progress(dev.folders()), c.expected);
  }
}

// Leaving scene mode is recorded as a change: killed midway, the device shows a change to recover;
// continued, every parked file has its name back, the mode is normal and no entry of a file that
// is gone stays; rolled back, the device shows the checks it began from.
TEST(VisibilityRecover, AKilledRestoreOfNormalModeIsContinuedOrRolledBack) {
  const QStringList a = numbered("a", 10), b = numbered("b", 60);
  for (const bool rollback : {false, true}) {
    SCOPED_TRACE(rollback ? "rollback" : "continue");
    VisibilityDevice dev;
    dev.backup("a", "a", "A", a);
    dev.backup("b", "b", "B", b);
    write_all(dev, a + b);
    dev.write("mine.mp3.off", "a file parked by hand");
    ASSERT_TRUE(apply_visibility(dev.folders(), QStringList{"a"}).ok);

    // The 61 parked files in walk order, b00 … b59 and then mine; killed after 55, 50 on record.
    ASSERT_TRUE(killed_during([&](const StepProgressFn& p) { restore_all_visible(dev.folders(), p); }, 55));
    const ParkedLog interrupted = load_parked(dev.data());
    EXPECT_EQ(interrupted.state, STATE_APPLYING);
    EXPECT_TRUE(interrupted.restore);
    EXPECT_EQ(interrupted.done, 50);
    EXPECT_EQ(interrupted.previous_checked, QStringList{"a"});
    EXPECT_EQ(interrupted.parked.size(), 10);  // five of them renamed back since
    EXPECT_EQ(detect_scene_mode(dev.folders()), MODE_RECOVERY);
    EXPECT_EQ(recovery_progress(dev.folders()), (std::pair<int64_t, int64_t>{50, 56}));

    const std::optional<VisibilityReport> report = recover(dev.folders(), rollback);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok) << report->error.toStdString();
    const ParkedLog log = load_parked(dev.data());
    EXPECT_EQ(log.state, STATE_STABLE);
    EXPECT_FALSE(log.restore);
    if (rollback) {
      EXPECT_EQ(files_on(dev), expected_files(a, b + QStringList{"mine.mp3"}));
      EXPECT_EQ(log.checked, QStringList{"a"});
      EXPECT_EQ(log.parked.size(), 60);
      EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_SCENE);
    } else {
      EXPECT_EQ(files_on(dev), expected_files(a + b + QStringList{"mine.mp3"}, {}));
      EXPECT_EQ(report->moved_to_visible, 6);
      EXPECT_EQ(log.checked, std::nullopt);
      EXPECT_TRUE(log.parked.empty());
      EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_NORMAL);
    }
    EXPECT_EQ(recover(dev.folders(), rollback), std::nullopt);
  }
}

// A restore puts itself on record only when it renames something: one cut short whose parked
// copies all have their visible twins leaves the device stable, as it found it.
TEST(VisibilityRecover, AKilledRestoreIsOnRecordOnlyWhereANameIsFree) {
  struct Case {
    const char* name;
    bool twin;
    const QString& state;
  };
  for (const Case& c : {Case{"visible name free", false, STATE_APPLYING}, Case{"twin visible", true, STATE_STABLE}}) {
    SCOPED_TRACE(c.name);
    VisibilityDevice dev;
    dev.backup("a", "a", "A", {"a.mp3"});
    write_all(dev, {"a.mp3"});
    ASSERT_TRUE(apply_visibility(dev.folders(), QStringList{}).ok);
    if (c.twin) dev.write("a.mp3", "a visible copy");

    ASSERT_TRUE(killed_during([&](const StepProgressFn& p) { restore_all_visible(dev.folders(), p); }, 1));
    const ParkedLog log = load_parked(dev.data());
    EXPECT_EQ(log.state, c.state);
    EXPECT_EQ(log.restore, !c.twin);
  }
}

// A change cut short on a device that has filled up since: continuing it and rolling it back
// rename and record without a byte of new space, and nothing on the device is deleted.
TEST(VisibilityRecover, AFullDeviceIsBroughtToEitherTargetWithoutNewSpace) {
  const QStringList a = numbered("a", 60), b = numbered("b", 60);
  for (const bool rollback : {false, true}) {
    SCOPED_TRACE(rollback ? "rollback" : "continue");
    test::SmallTmpfs disk(1024 * 1024);
    if (!disk.active()) GTEST_SKIP() << disk.reason();
    VisibilityDevice dev(disk.root());
    ASSERT_NO_FATAL_FAILURE(show_a_of_two(dev, a, b));
    ASSERT_TRUE(killed_during_change(dev, {"b"}, 73));
    fill_up(disk.root());

    const std::optional<VisibilityReport> report = recover(dev.folders(), rollback);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok) << report->error.toStdString();
    const QStringList shown = rollback ? a : b, hidden = rollback ? b : a;
    EXPECT_EQ(files_on(dev), expected_files(shown, hidden));
    const ParkedLog log = load_parked(dev.data());
    EXPECT_EQ(log.state, STATE_STABLE);
    EXPECT_EQ(log.checked, QStringList{rollback ? "a" : "b"});
    EXPECT_EQ(log.parked.size(), 60);
    EXPECT_TRUE(stdfs::exists(disk.root() / "filler"));
    for (const auto& e : stdfs::directory_iterator(dev.data()))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// Leaving scene mode only renames files: a device that is full, with no room to put the restore
// on record first, still leaves it, and the log it ends with is stable.
TEST(VisibilityRecover, AFullDeviceLeavesSceneMode) {
  const QStringList a = numbered("a", 10), b = numbered("b", 10);
  test::SmallTmpfs disk(256 * 1024);
  if (!disk.active()) GTEST_SKIP() << disk.reason();
  VisibilityDevice dev(disk.root());
  ASSERT_NO_FATAL_FAILURE(show_a_of_two(dev, a, b));
  fill_up(disk.root());

  const RestoreReport report = restore_all_visible(dev.folders());
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.restored, 10);
  EXPECT_EQ(files_on(dev), expected_files(a + b, {}));
  const ParkedLog log = load_parked(dev.data());
  EXPECT_EQ(log.state, STATE_STABLE);
  EXPECT_FALSE(log.restore);
  EXPECT_TRUE(log.parked.empty());
  EXPECT_TRUE(stdfs::exists(disk.root() / "filler"));
  // No room to note the mode: the device stays in scene mode with the ticks it had, and says so
  // in the user's words.
  EXPECT_FALSE(report.mode_saved);
  EXPECT_EQ(report.mode_error,
            "文件已恢复，但常规模式没能记下（设备空间已满），设备仍按场景模式显示勾选：腾出空间或关闭写保护后再切回常规"
            "模式一次");
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_SCENE);
  EXPECT_EQ(log.checked, QStringList{"a"});
  EXPECT_EQ(resolve_checked_ids(dev.folders()), QSet<QString>{"a"});
}

// A device that is full before a change begins, or read-only, changes nothing and says so in the
// user's words, with what to do.
TEST(VisibilityRecover, AFullOrReadOnlyDeviceIsSaidPlainly) {
  test::SmallTmpfs disk(256 * 1024);
  if (!disk.active()) GTEST_SKIP() << disk.reason();
  VisibilityDevice dev(disk.root());
  dev.backup("a", "a", "A", {"a.mp3"});
  write_all(dev, {"a.mp3"});
  fill_up(disk.root());
  const QString root = QString::fromStdString(dev.root.string());
  try {
    apply_visibility(dev.folders(), QStringList{});
    ADD_FAILURE() << "went ahead";
  } catch (const UnwritableDeviceError& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()),
              "设备空间已满，设备上没有改动：" + root + "。请先在设备上删除一些不需要的文件、腾出空间后再试");
    EXPECT_STREQ(e.type_name(), "DeviceFullError");
  }
  EXPECT_EQ(files_on(dev), expected_files({"a.mp3"}, {}));

  stdfs::remove(disk.root() / "filler");
  dev.write_data("parked.json", R"({"state": "applying", "checked": [], "previous_checked": ["a"], "done": 0})");
  const std::string options = "size=" + std::to_string(256 * 1024);
  ASSERT_EQ(::mount("tmpfs", disk.root().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options.c_str()), 0)
      << std::strerror(errno);
  for (const bool rollback : {false, true}) {
    try {
      (void)recover(dev.folders(), rollback);
      ADD_FAILURE() << "went ahead";
    } catch (const UnwritableDeviceError& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), "设备是只读的（写保护已打开，或以只读方式挂载），设备上没有改动：" + root +
                                                 "。请关闭写保护或重新插好设备后再试");
      EXPECT_STREQ(e.type_name(), "DeviceReadOnlyError");
    }
  }
  EXPECT_EQ(files_on(dev), expected_files({"a.mp3"}, {}));
}

// On a read-only device the clean-up, the scene initialisation and the restore say what the tick
// change says, in the user's words, and change nothing.
TEST(VisibilityRecover, EveryStepOnAReadOnlyDeviceSaysItAsTheTickChangeDoes) {
  test::SmallTmpfs disk(256 * 1024);
  if (!disk.active()) GTEST_SKIP() << disk.reason();
  VisibilityDevice dev(disk.root());
  dev.backup("a", "a", "A", {"a.mp3"});
  write_all(dev, {"a.mp3", "own.mp3"});
  dev.write("lone.mp3.off", "x");
  dev.write_data("manifest.json", R"({"version": 1, "files": {"lone.mp3": {"size": 1, "sha256": "ab"}}})");
  const std::set<std::string> before = files_on(dev);
  const std::string options = "size=" + std::to_string(256 * 1024);
  ASSERT_EQ(::mount("tmpfs", disk.root().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options.c_str()), 0)
      << std::strerror(errno);
  const auto said = [](const std::function<void()>& step) -> QString {
    try {
      step();
    } catch (const UnwritableDeviceError& e) {
      EXPECT_STREQ(e.type_name(), "DeviceReadOnlyError");
      return QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
      return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("went ahead");
  };
  const KeepsSong keeps = [](const domain::DeviceFile&) { return true; };
  const QString tick_change = said([&] { apply_visibility(dev.folders(), QStringList{}); });
  EXPECT_EQ(tick_change, "设备是只读的（写保护已打开，或以只读方式挂载），设备上没有改动：" +
                             QString::fromStdString(dev.root.string()) + "。请关闭写保护或重新插好设备后再试");
  const struct {
    const char* what;
    std::function<void()> step;
  } steps[] = {
      {"clean-up", [&] { (void)cleanup_parked(dev.folders(), keeps); }},
      {"initialisation", [&] { (void)ensure_device_scene(dev.folders()); }},
      {"restore", [&] { (void)restore_all_visible(dev.folders()); }},
  };
  for (const auto& s : steps) EXPECT_EQ(said(s.step), tick_change) << s.what;
  EXPECT_EQ(files_on(dev), before);
}
