// The shared capture and APPDATA scope: other suites' "nothing was logged" and "nothing leaked"
// checks are only as good as these two.
#include "support/log_capture.h"
#include "support/temp_appdata.h"

#include "base/paths.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvalen::test {
namespace {

// A prefix matches whole dotted parts of a name: corvalen.device takes device and device.x but not
// devices, and corvalen.dev takes nothing.
TEST(LogCapture, TakesTheLoggersAtOrBelowItsNameOnly) {
  struct Case {
    const char* prefix;
    QStringList want;
  };
  const std::vector<Case> cases = {
      {"corvalen", {"INFO device", "INFO device.x", "INFO devices", "INFO sync"}},
      {"corvalen.device", {"INFO device", "INFO device.x"}},
      {"corvalen.devices", {"INFO devices"}},
      {"corvalen.dev", {}},
  };
  for (const Case& c : cases) {
    LogCapture logs(QString::fromLatin1(c.prefix));
    // Each logger logs its own name, so the captured lines show which loggers got through.
    for (const char* name : {"device", "device.x", "devices", "sync"}) get_log(name).info("%s", name);
    EXPECT_EQ(logs.lines(), c.want) << c.prefix;
  }
}

TEST(LogCapture, TakesDebugAndRestoresTheRootLevel) {
  // At this level a debug record would normally be dropped, so finding "d" below shows that the
  // capture lowers the level. The inner block ends the capture before the level is checked again.
  set_root_level(WARNING);
  {
    LogCapture logs;
    get_log("sync").debug("d");
    get_log("sync").error("e");
    EXPECT_EQ(logs.messages(DEBUG), QStringList{"d"});
    EXPECT_TRUE(logs.has(ERROR, "e"));
    EXPECT_EQ(logs.of("corvalen.sync", ERROR).size(), 1u);
    logs.clear();
    EXPECT_TRUE(logs.records().empty());
  }
  EXPECT_EQ(root_level(), WARNING);
}

TEST(LogCapture, KeepsEveryRecordFromManyThreads) {
  LogCapture logs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) get_log("sync").info("x");
    });
  // All threads are joined before the count is read, so exactly 8 * 200 = 1600 records must be
  // there.
  for (auto& t : threads) t.join();
  EXPECT_EQ(logs.records().size(), 8u * 200u);
}

TEST(TempAppData, PointsAppDataAtAFreshFolderAndRestoresThePreviousState) {
  // The test changes APPDATA itself, so the value the program started with is kept for the end.
  const bool had = qEnvironmentVariableIsSet("APPDATA");
  const QByteArray old = qgetenv("APPDATA");
  // Both starting states are tried, because a variable that was unset must come back unset and not
  // as an empty value.
  for (const bool was_set : {true, false}) {
    if (was_set)
      qputenv("APPDATA", "/before");
    else
      qunsetenv("APPDATA");
    // Kept outside the block so that the folder's removal can be checked after the object is gone.
    std::filesystem::path root;
    {
      TempAppData appdata;
      root = appdata.root();
      EXPECT_EQ(paths::data_dir_path(), root / "corvalen");
      EXPECT_EQ(appdata.read_config(), "");
      appdata.write_config("{}");
      EXPECT_EQ(appdata.read_config(), "{}");
      EXPECT_EQ(appdata.config(), paths::config_path());
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(qEnvironmentVariableIsSet("APPDATA"), was_set);
    if (was_set) {
      EXPECT_EQ(qgetenv("APPDATA"), "/before");
    }
  }
  if (had)
    qputenv("APPDATA", old);
  else
    qunsetenv("APPDATA");
}

}  // namespace
}  // namespace corvalen::test
