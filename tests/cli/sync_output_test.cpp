// The lines the preview and sync commands print, and the device choice, in-process.
#include "cli/sync_commands.h"

#include "base/logging_setup.h"
#include "cli/cli.h"
#include "devices/custom.h"
#include "devices/test_system_root.h"
#include "support/library_fixture.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace corvalen::cli {
namespace {

using devices::DiscoveredDevice;
using domain::PreviewAction;
using domain::PreviewItem;

TEST(SyncOutput, PreviewItemLinesMarkEveryAction) {
  struct Case {
    PreviewAction action;
    const char* line;
  };
  const Case cases[] = {
      {PreviewAction::ADD, "  + [add          ] a.ogg 新文件"},
      {PreviewAction::UPDATE, "  ~ [update       ] a.ogg 新文件"},
      {PreviewAction::SKIP, "  = [skip         ] a.ogg 新文件"},
      {PreviewAction::OVER_CAPACITY, "  ! [over_capacity] a.ogg 新文件"},
      {PreviewAction::UNAVAILABLE, "    [unavailable  ] a.ogg 新文件"},
      {PreviewAction::CONFLICT, "  ? [conflict     ] a.ogg 新文件"},
      {PreviewAction::DELETE, "  ! [delete       ] a.ogg 新文件"},
      {PreviewAction::FAILED, "    [failed       ] a.ogg 新文件"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::preview_item_line(PreviewItem{
                  .action = c.action, .device_name = QStringLiteral("a.ogg"), .reason = QStringLiteral("新文件")}),
              QString::fromUtf8(c.line));
  // Without a reason the line ends with the blank after the name.
  EXPECT_EQ(
      detail::preview_item_line(PreviewItem{.action = PreviewAction::ADD, .device_name = QStringLiteral("b.ogg")}),
      QStringLiteral("  + [add          ] b.ogg "));
}

TEST(SyncOutput, CountsFollowTheFirstOccurrence) {
  domain::SyncPlan plan;
  EXPECT_EQ(detail::counts_text(plan), QStringLiteral("{}"));
  for (PreviewAction a : {PreviewAction::ADD, PreviewAction::SKIP, PreviewAction::ADD})
    plan.items.push_back(PreviewItem{.action = a});
  EXPECT_EQ(detail::counts_text(plan), QStringLiteral("{'add': 2, 'skip': 1}"));
  EXPECT_EQ(detail::progress_line(QStringLiteral("sync"), 3, 12, QStringLiteral("歌/a.ogg")),
            QStringLiteral("  [sync] 3/12 歌/a.ogg"));
}

// A scene link that stopped midway or failed says so and what to do; no link says nothing (a link
// that ran is followed end to end in the sync commands' tests).
TEST(SyncOutput, SceneLinesSayWhatTheLinkDid) {
  EXPECT_TRUE(detail::scene_lines(std::nullopt).isEmpty());
  application::SceneLink link{QStringLiteral("swim"), {},    QStringLiteral("2"),
                              QStringLiteral("夜跑"), false, QSet<QString>{QStringLiteral("1")}};
  application::VisibilityReport stopped;
  stopped.ok = false;
  stopped.error = QStringLiteral("b1.mp3: Permission denied");
  EXPECT_EQ(detail::scene_lines(application::SceneOutcome{link, stopped, QString()}),
            (QStringList{QStringLiteral("场景切换未完成: b1.mp3: Permission denied"), TEXT_SCENE_RECOVERY_HINT}));
  EXPECT_EQ(detail::scene_lines(application::SceneOutcome{link, std::nullopt, QStringLiteral("设备不见了")}),
            QStringList{QStringLiteral("场景切换失败: 设备不见了")});
}

TEST(SyncOutput, DeviceChoice) {
  const auto device = [](const char* mount, const char* label, const char* key) {
    DiscoveredDevice d;
    d.mount_path = QString::fromUtf8(mount);
    d.label = QString::fromUtf8(label);
    d.device_key = QString::fromUtf8(key);
    return d;
  };
  const DiscoveredDevice e = device("E:\\", "SWIM", "k1");
  const DiscoveredDevice f = device("G:\\", "k1", "k2");
  struct Case {
    const char* wanted;
    std::vector<DiscoveredDevice> found;
    std::optional<QString> chosen;  // mount path
  };
  const Case cases[] = {
      {"auto", {e}, QStringLiteral("E:\\")},
      {"", {e}, QStringLiteral("E:\\")},
      {"auto", {e, f}, std::nullopt},
      {"", {e, f}, std::nullopt},
      {"k1", {e, f}, QStringLiteral("E:\\")},  // a key of one and a label of another: the earlier
      {"k1", {f, e}, QStringLiteral("G:\\")},
      {"G:\\", {e, f}, QStringLiteral("G:\\")},
      {"g:\\", {e, f}, std::nullopt},  // letter case as typed
      {"auto", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    const auto got = detail::pick_device(QString::fromUtf8(c.wanted), c.found);
    EXPECT_EQ(got ? std::optional<QString>(got->mount_path) : std::nullopt, c.chosen);
  }
}

// Ctrl-C as soon as the run's last record is written, the moment the result is about to be told.
class StopAtRecord : public LogHandler {
 public:
  explicit StopAtRecord(QString prefix) : prefix_(std::move(prefix)) {}

 protected:
  void emit(const LogRecord& r) override {
    if (r.logger == QStringLiteral("corvalen.orchestrator") && r.message.startsWith(prefix_)) std::raise(SIGINT);
  }

 private:
  QString prefix_;
};

// The whole command in this process (a child of its own: the fixture's drives are read once per
// process); ends it with 0 when the outcome is "已取消" alone, else with 1 and what was printed.
[[noreturn]] void interrupted_as_the_result_is_told() {
  QTemporaryDir system, folders;
  const std::filesystem::path sys = fs::to_path(system.path());
  std::filesystem::create_directories(sys / "proc" / "self");
  std::ofstream(sys / "proc" / "self" / "mountinfo").flush();
  std::filesystem::create_directories(sys / "sys" / "class" / "block");
  std::filesystem::create_directories(sys / "dev");
  qputenv(devices::SYSTEM_ROOT_ENV, system.path().toUtf8());
  test::TempAppData appdata;
  const std::filesystem::path root = std::filesystem::canonical(fs::to_path(folders.path()));
  const std::filesystem::path dev = root / "Swim", lib = root / "lib";
  std::filesystem::create_directories(dev);
  std::filesystem::create_directories(lib);
  devices::add_custom_path(fs::from_path(dev));
  const test::LibraryFixture library(appdata.data_dir() / "corvalen.db", lib, QStringLiteral("晨泳"));
  library.add("a.ogg", "aaaa");
  add_handler(std::make_shared<StopAtRecord>(QStringLiteral("同步完成: ")));

  testing::internal::CaptureStdout();
  const int code = run(*build_parser(), {"sync", "--playlist", std::to_string(library.playlist_id)});
  const std::string out = testing::internal::GetCapturedStdout();
  const bool cancelled_alone = code == 130 && out.ends_with("已取消\n") && out.find("结果:") == std::string::npos;
  if (!cancelled_alone) std::fprintf(stderr, "exit %d, printed:\n%s", code, out.c_str());
  std::fflush(nullptr);
  std::_Exit(cancelled_alone ? 0 : 1);
}

// A stop signal that comes after the copies, while the result is about to be told, ends the run as
// cancelled: "已取消" and 130, and no result line before it that reads as a finished sync.
TEST(SyncOutputDeathTest, ACtrlCAsTheResultIsToldPrintsOnlyCancelled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(interrupted_as_the_result_is_told(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvalen::cli
