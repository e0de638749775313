/*
 * Tests three layers of device set-up: the texts a result builds from its recorded steps, the
 * runner that executes a list of steps, and the whole set-up on a temporary folder. Hand-made
 * steps go through detail::run_steps with a small context; the steps write into that context and
 * the runner carries the values over to the result. The fixture tests call run_device_setup with a
 * database path and a device folder, then compare counts, texts and progress. Log captures are
 * created before the call under test, because the assertions read the lines and records logged
 * during it.
 */
#include "application/device/device_setup.h"

#include "support/device_setup_support.h"
#include "support/devices_support.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace corvalen::application {
namespace {

namespace stdfs = std::filesystem;

// The key is the title with "k_" in front, so a log line that names a step by key can be told from
// one that names it by title.
SetupStep step(const char* title, std::function<StepResult(SetupContext&)> run) {
  return {QStringLiteral("k_") + QString::fromUtf8(title), QString::fromUtf8(title), std::move(run)};
}

// Members not given here keep their defaults, so a run whose steps set nothing ends with no
// playlist and zero counts.
SetupContext context() { return {"db", "/dev/root", "Player", "key-1"}; }

TEST(DeviceSetupResultTexts, SuccessFailureAndNoSteps) {
  // The numbers all differ, so a swapped field shows in the summary: 7 is the playlist id, 120
  // scanned, 80 listed, 30 matched.
  DeviceSetupResult ok{"P", "k", {{"建立设备歌单", true, "x"}}, 7, 120, 80, 30};
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(ok.failed_titles().isEmpty());
  EXPECT_EQ(ok.failure_detail(), "");
  EXPECT_EQ(ok.summary(), "设备初始化完成：扫描 120 首，建立歌单 80 首（可匹配 30）");

  // With no steps nothing has failed, so ok() holds, but the summary has a text of its own instead
  // of reporting zero songs.
  DeviceSetupResult none{"P"};
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.summary(), "设备初始化没有可执行的步骤");
  EXPECT_EQ(none.failure_detail(), "");

  // The successful middle step must appear in neither list. The third step gives no reason, so
  // failure_detail() puts a placeholder after its title.
  DeviceSetupResult two{"P", "k", {{"一", false, "坏了"}, {"二", true, ""}, {"三", false, ""}}};
  EXPECT_FALSE(two.ok());
  EXPECT_EQ(two.failed_titles(), (QStringList{"一", "三"}));
  EXPECT_EQ(two.summary(), "设备初始化未完成：一、三失败");
  EXPECT_EQ(two.failure_detail(), "一：坏了\n三：未说明原因");
}

TEST(DeviceSetupRunner, FailingStepsAreRecordedAndTheChainGoesOn) {
  std::vector<QString> ran;
  const std::vector<SetupStep> steps = {
      step("抛出",
           [&](SetupContext&) -> StepResult {
             ran.push_back("1");
             // The message is trimmed before it is recorded: the spaces and the newline around the
             // words are gone from the expected outcome.
             throw std::runtime_error("  出错了 \n");
           }),
      step("空白",
           [&](SetupContext&) -> StepResult {
             ran.push_back("2");
             // Blank after trimming, so the kind of the exception stands in: "RuntimeError" here,
             // "ValueError" for the empty invalid_argument in the next step.
             throw std::runtime_error(" ");
           }),
      step("参数",
           [&](SetupContext&) -> StepResult {
             ran.push_back("3");
             throw std::invalid_argument("");
           }),
      step("未说明",
           [&](SetupContext&) {
             ran.push_back("4");
             // A returned failure without a reason keeps its empty detail in the outcome; the
             // placeholder text is added only by failure_detail().
             return StepResult{false, ""};
           }),
      step("成功",
           [&](SetupContext& ctx) {
             ran.push_back("5");
             // What a step writes to the context must reach the result. The entry and match counts
             // are left alone, hence the zeros in the closing log line.
             ctx.playlist_id = 9;
             ctx.scanned = 3;
             return StepResult{true, "好"};
           }),
  };
  test::LogCapture logs(QStringLiteral("corvalen.application"));
  const DeviceSetupResult r = detail::run_steps(steps, context());
  EXPECT_EQ(ran, (std::vector<QString>{"1", "2", "3", "4", "5"}));
  const std::vector<StepOutcome> expected = {{"抛出", false, "出错了"},
                                             {"空白", false, "RuntimeError"},
                                             {"参数", false, "ValueError"},
                                             {"未说明", false, ""},
                                             {"成功", true, "好"}};
  EXPECT_EQ(r.steps, expected);
  EXPECT_EQ(r.playlist_id, 9);
  EXPECT_EQ(r.scanned, 3);
  EXPECT_EQ(r.device_key, "key-1");
  EXPECT_EQ(r.failure_detail(), "抛出：出错了\n空白：RuntimeError\n参数：ValueError\n未说明：未说明原因");

  const QStringList lines = logs.lines();
  EXPECT_EQ(lines.first(), "INFO 设备初始化开始: Player（/dev/root）");
  EXPECT_TRUE(lines.contains("ERROR 设备初始化步骤失败: k_抛出"));
  EXPECT_TRUE(lines.contains("INFO 设备初始化步骤: 成功 ok=True 好"));
  // Only the beginning is compared because the elapsed time that follows differs from run to run.
  EXPECT_TRUE(lines.last().startsWith("INFO 设备初始化结束: ok=False 歌单=9 扫描 3 首 / 条目 0（匹配 0），耗时 "));
}

TEST(DeviceSetupRunner, NoStepsAndAbsentPlaylistInTheLog) {
  test::LogCapture logs(QStringLiteral("corvalen.application"));
  // An unset playlist id is logged as "None", which keeps it apart from a real number.
  const DeviceSetupResult r = detail::run_steps({}, context());
  EXPECT_TRUE(r.steps.empty());
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(logs.lines().last().startsWith("INFO 设备初始化结束: ok=True 歌单=None 扫描 0 首"));
}

class DeviceSetupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
    // unusable folder.
    ASSERT_TRUE(device_.isValid());
    db_ = fs::from_path(app_.file("library.db"));
  }
  test::TempAppData app_;
  QTemporaryDir device_;
  QString db_;
};

TEST_F(DeviceSetupRun, BuildsTheDevicePlaylistWithProgress) {
  const stdfs::path root = fs::to_path(device_.path());
  test::device_touch(root / "a.mp3");
  test::device_touch(root / "b.mp3");
  int reports = 0;
  const DeviceSetupResult r = run_device_setup(db_, device_.path(), "Player", "key-1",
                                               [&](const QString&, int64_t, int64_t, const QString&) { ++reports; });
  EXPECT_TRUE(r.ok());
  // Fatal on purpose: the next lines index steps[0].
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].title, "建立设备歌单");
  EXPECT_EQ(r.steps[0].detail, "设备已有 2 首，其中 2 首不在歌单中（已建立兼容歌单，可匹配 0 首）");
  EXPECT_TRUE(r.playlist_id.has_value());
  EXPECT_EQ(r.scanned, 2);
  EXPECT_EQ(r.total, 2);
  // Two files give one report, since progress comes at the first file and then at each 25th.
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(r.summary(), "设备初始化完成：扫描 2 首，建立歌单 2 首（可匹配 0）");
  // Set up again: the same playlist, found by the device key.
  EXPECT_EQ(run_device_setup(db_, device_.path(), "Player", "key-1").playlist_id, r.playlist_id);
}

TEST_F(DeviceSetupRun, FailedImportLeavesTheCountsEmpty) {
  // The folder is never created, so the import throws inside its step and the runner turns that
  // into a failed outcome.
  const QString missing = device_.path() + "/gone";
  test::LogCapture logs(QStringLiteral("corvalen.application"));
  const DeviceSetupResult r = run_device_setup(db_, missing, "Player", "key-1");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.failed_titles(), QStringList{"建立设备歌单"});
  EXPECT_EQ(r.failure_detail(), "建立设备歌单：设备音乐目录不可访问：" + missing);
  EXPECT_EQ(r.summary(), "设备初始化未完成：建立设备歌单失败");
  EXPECT_FALSE(r.playlist_id.has_value());
  EXPECT_EQ(r.scanned + r.total + r.matched, 0);
  bool traced = false;
  // The records are searched, not the text lines, because the traceback is a field of the record.
  for (const LogRecord& rec : logs.records())
    if (rec.level == ERROR && rec.message == "设备初始化步骤失败: device_playlist" && !rec.traceback.isEmpty())
      traced = true;
  EXPECT_TRUE(traced);
}

}  // namespace
}  // namespace corvalen::application
