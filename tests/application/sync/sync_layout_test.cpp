/*
 * Checks how a sync request is turned into folders on a device. device_root picks the music folder
 * from the request alone, while layout_for also weighs what the volume already records, and its
 * second argument decides whether it may write. The tests therefore pair a call with false, which
 * must leave the volume untouched, with a call with true, which creates folders and the record.
 * Every test builds its own DeviceTree volume, and within a test the order of calls matters
 * because later calls read what earlier ones left.
 */
#include "application/sync/sync_layout.h"

#include "devices/layout_test_support.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::DeviceTree;
namespace stdfs = std::filesystem;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

SyncRequest request(const stdfs::path& mount, const QString& music = {}, const QString& override_dir = {},
                    const QString& target = {}) {
  SyncRequest r;
  r.device.mount_path = DeviceTree::q(mount);
  r.device.music_dir = music;
  r.device.music_dir_override = override_dir;
  r.device.writable = true;
  r.device.free_bytes = 1 << 30;
  r.target_subdir = target;
  return r;
}

}  // namespace

// The order is target_subdir, then the override, then the detected music folder, then the mount
// itself. The third row sets all three and the target wins; in the second, an override of "."
// selects the volume root although "Music" was detected.
TEST(SyncLayout, DeviceRootByPriority) {
  DeviceTree t;
  const stdfs::path m = t.volume("vol");
  struct Case {
    const char *music, *override_dir, *target;
    stdfs::path want;
    const char* log;
  };
  for (const Case& c : std::vector<Case>{
           {"Music", "", "", m / "Music", "（自动识别: 'Music'）"},
           {"Music", ".", "", m, "（自定义音乐目录覆盖: '.'）"},
           {"Music", "Own", "Sync\\Here", m / "Sync" / "Here", "（显式 target_subdir: 'Sync\\\\Here'）"},
           {"", "", "", m, "（根目录）"},
       }) {
    // The log outlives a loop pass, so without this the count of one below would fail from the
    // second row on.
    t.log.clear();
    EXPECT_EQ(device_root(request(m, c.music, c.override_dir, c.target)), c.want);
    ASSERT_EQ(t.log.messages(DEBUG).size(), 1u);
    EXPECT_EQ(t.log.messages(DEBUG)[0], u("设备根: ") + DeviceTree::q(c.want) + u(c.log));
  }
}

TEST(SyncLayout, PreviewWritesNothingAndExecuteCreatesTheDataFolder) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  DeviceTree::dir(vol / "Music");
  auto req = request(vol, "Music");
  auto read = layout_for(req, false);
  EXPECT_EQ(read.sync_root, vol / "Music");
  EXPECT_FALSE(read.migrated);
  EXPECT_FALSE(stdfs::exists(vol / ".corvalen"));
  auto write = layout_for(req, true);
  EXPECT_EQ(write.sync_root, vol / "Music");
  EXPECT_EQ(write.data_root, vol / ".corvalen");
  EXPECT_TRUE(stdfs::exists(vol / ".corvalen" / "layout.json"));
}

TEST(SyncLayout, ARequestFolderIsMadeOnFirstUseAndNeverMovesARecordedOne) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  // No record yet: the folder is honoured, made by the execution and recorded.
  EXPECT_EQ(layout_for(request(vol, {}, {}, "Songs"), false).sync_root, vol / "Songs");
  EXPECT_FALSE(stdfs::exists(vol / "Songs"));
  EXPECT_EQ(layout_for(request(vol, {}, {}, "Songs"), true).sync_root, vol / "Songs");
  EXPECT_TRUE(stdfs::is_directory(vol / "Songs"));
  // With no target in the request, the recorded folder is used rather than the volume root.
  EXPECT_EQ(layout_for(request(vol), true).sync_root, vol / "Songs");

  // The recorded folder again is fine; another one is refused, naming the recorded one, for
  // preview and execution alike and before anything is written.
  stdfs::remove(vol / "Songs");
  // The spelling differs from the recorded "Songs", so this passes only if both are compared in a
  // normalised form.
  EXPECT_EQ(layout_for(request(vol, {}, {}, "./Songs/"), true).sync_root, vol / "Songs");
  EXPECT_TRUE(stdfs::is_directory(vol / "Songs"));  // a recorded folder that went is made again
  for (bool execute : {false, true}) {
    try {
      layout_for(request(vol, {}, {}, "Other"), execute);
      // Reached only when nothing was thrown; the streamed value tells which mode went ahead.
      ADD_FAILURE() << execute;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(u(e.what()),
                u("设备已记录音乐目录 ") + DeviceTree::q(vol / "Songs") + u("，不能改用目标子目录 'Other'"));
    }
  }
  EXPECT_FALSE(stdfs::exists(vol / "Other"));
}

TEST(SyncLayout, RefusesDamagedOrNewerLayouts) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  auto req = request(vol);
  DeviceTree::write(vol / ".corvalen" / "layout.json", R"({"kind": "corvalen-layout", "schema": 3})");
  for (bool migrate : {false, true}) {
    try {
      layout_for(req, migrate);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(u(e.what()), u("设备布局版本过新（schema=3），请升级应用"));
    }
  }
  DeviceTree::write(vol / ".corvalen" / "layout.json", "{broken");
  try {
    layout_for(req, false);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // Only the prefix is compared, so the detail after it may vary.
    EXPECT_TRUE(u(e.what()).startsWith(u("设备布局文件损坏: "))) << e.what();
  }
}

TEST(SyncLayout, OlderDataFolderServesPreviewAndIsMigratedByExecute) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  DeviceTree::write(vol / "A" / "corvalen" / "manifest.json", R"({"files": {"a.mp3": {}}})");
  DeviceTree::write(vol / "B" / "corvalen" / "manifest.json", R"({"files": {"b.mp3": {}}})");
  // Must follow both writes, since creating a file in a folder renews its modification time. With
  // A two hours back, B is the newer one and the preview has to choose it.
  stdfs::last_write_time(vol / "A" / "corvalen", stdfs::file_time_type::clock::now() - std::chrono::hours(2));
  auto req = request(vol);
  auto read = layout_for(req, false);
  EXPECT_EQ(read.data_root, vol / "B" / "corvalen");
  EXPECT_EQ(read.sync_root, vol / "B");
  EXPECT_FALSE(stdfs::exists(vol / ".corvalen"));

  // The inner catch checks the message and rethrows, so the outer macro still sees the exception
  // and checks its type.
  EXPECT_THROW(
      {
        try {
          layout_for(req, true, [](const devices::DeviceLayout&) {
            return MigrationOutcome{false, u("迁移后 manifest 不可读")};
          });
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(u(e.what()), u("设备数据整理失败: 迁移后 manifest 不可读"));
          throw;
        }
      },
      std::runtime_error);

  int runs = 0;
  // Renaming the old folders stands in for the real migration, and a default MigrationOutcome
  // counts as success. That it runs once here shows the failed attempt above did not mark the
  // volume as migrated.
  auto migrated = layout_for(req, true, [&](const devices::DeviceLayout& l) {
    ++runs;
    for (const auto& r : l.legacy) stdfs::rename(fs::to_path(r.path), fs::to_path(r.path + ".legacy-1"));
    return MigrationOutcome{};
  });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(migrated.migrated);
  // The preview answered B, the parent of the old data folder; after migration the root follows
  // the request again.
  EXPECT_EQ(migrated.sync_root, vol);
  EXPECT_TRUE(stdfs::exists(vol / ".corvalen" / "layout.json"));
}
