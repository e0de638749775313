/*
 * Points APPDATA, HOME and the working folder at a temporary tree and checks which data folder
 * follows from them. The variables change between calls, even within one test, so a folder
 * remembered from an earlier call would fail. data_dir creates its folder, while data_dir_path and
 * default_log_dir only compute theirs.
 */
#include "base/paths.h"

#include "base/logging_setup.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace corvalen::paths {
namespace {

namespace stdfs = std::filesystem;

// Restores APPDATA, HOME and the working folder after each test.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = qgetenv("HOME");
    cwd_ = stdfs::current_path();
  }
  void TearDown() override {
    // Runs before appdata_ is destroyed, so the process no longer stands in the temporary folder
    // by then.
    stdfs::current_path(cwd_);
    qputenv("HOME", home_);
  }
  test::TempAppData appdata_;  // APPDATA comes back when the test ends
  const stdfs::path root_ = appdata_.root();
  QByteArray home_;
  stdfs::path cwd_;
};

TEST_F(PathsTest, DataFolderFollowsAppData) {
  qputenv("APPDATA", QByteArray::fromStdString((root_ / "base").string()));
  const stdfs::path expected = root_ / "base" / "corvalen";
  EXPECT_EQ(data_base(), root_ / "base");
  EXPECT_FALSE(stdfs::exists(expected));
  EXPECT_EQ(data_dir(), expected);
  EXPECT_TRUE(stdfs::is_directory(expected));
  EXPECT_EQ(data_dir(), expected);  // a second call finds it and fails nothing
  EXPECT_EQ(db_path(), expected / "corvalen.db");
  EXPECT_EQ(config_path(), expected / "config.json");
  EXPECT_FALSE(stdfs::exists(expected / "corvalen.db"));
  EXPECT_FALSE(stdfs::exists(expected / "config.json"));
}

TEST_F(PathsTest, WithoutAppDataTheHomeRoamingFolderIsUsed) {
  qunsetenv("APPDATA");
  qputenv("HOME", QByteArray::fromStdString(root_.string()));
  EXPECT_EQ(data_dir(), root_ / "AppData" / "Roaming" / "corvalen");
  EXPECT_TRUE(stdfs::is_directory(root_ / "AppData" / "Roaming" / "corvalen"));
}

TEST_F(PathsTest, EmptyAppDataMeansTheWorkingFolder) {
  qputenv("APPDATA", "");
  // An empty value is not the same as an unset one: the base is an empty path and the result the
  // relative "corvalen". The working folder is moved first so that it is created inside root_.
  stdfs::current_path(root_);
  EXPECT_EQ(data_dir(), stdfs::path("corvalen"));
  EXPECT_TRUE(stdfs::is_directory(root_ / "corvalen"));
  EXPECT_EQ(db_path(), stdfs::path("corvalen") / "corvalen.db");
}

TEST_F(PathsTest, AFileInTheWayIsAFileSystemError) {
  qputenv("APPDATA", QByteArray::fromStdString(root_.string()));
  std::ofstream(root_ / "corvalen") << "x";
  EXPECT_THROW(data_dir(), stdfs::filesystem_error);
  // These two fail as well because they create the folder before naming a file in it.
  EXPECT_THROW(db_path(), stdfs::filesystem_error);
  EXPECT_THROW(config_path(), stdfs::filesystem_error);
}

TEST_F(PathsTest, EveryUserComputesTheSameDataFolder) {
  // An absolute, a relative and an empty base; the last two resolve against the working folder set
  // below.
  const QByteArray bases[] = {QByteArray::fromStdString((root_ / "a").string()), QByteArray("rel"), QByteArray("")};
  stdfs::current_path(root_);
  for (const auto& base : bases) {
    qputenv("APPDATA", base);
    EXPECT_EQ(default_log_dir(), data_dir_path() / "logs") << base.toStdString();
    EXPECT_EQ(data_dir(), data_dir_path()) << base.toStdString();
  }
  qunsetenv("APPDATA");
  qputenv("HOME", QByteArray::fromStdString(root_.string()));
  EXPECT_EQ(default_log_dir(), root_ / "AppData" / "Roaming" / "corvalen" / "logs");
}

TEST_F(PathsTest, ComputingPathsCreatesNothing) {
  qputenv("APPDATA", QByteArray::fromStdString((root_ / "base").string()));
  (void)data_dir_path();
  (void)default_log_dir();
  // Checks the base itself, so not even a parent folder may appear.
  EXPECT_FALSE(stdfs::exists(root_ / "base"));
}

}  // namespace
}  // namespace corvalen::paths
