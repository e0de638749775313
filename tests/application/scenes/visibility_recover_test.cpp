#include "application/scenes/visibility_recover.h"

#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scene_ui.h"
#include "support/visibility_engine_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvalen;
using namespace corvalen::application;
using namespace corvalen::test;
namespace stdfs = std::filesystem;

namespace {

// Runs a change in a child process that kills itself from inside the progress callback at step
// `kill_at`, the way a crash or a pulled cable ends a change. Returns whether it died by SIGKILL.
bool killed_during_change(const VisibilityDevice& dev, const QStringList& checked, int64_t kill_at) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      apply_visibility(dev.folders(), checked, [&](int64_t done, int64_t) {
        if (done == kill_at) ::kill(::getpid(), SIGKILL);
      });
    } catch (...) {
    }
    ::_exit(3);  // the change finished without reaching the step
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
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
