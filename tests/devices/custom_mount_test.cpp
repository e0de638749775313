// The mount a user-added device's record remembers, and what discovery and the device handle make
// of a folder that lies on another mount now. A record that names a mount its folder is not on
// stands for an unplugged device without mounting anything: the folder is then the disk beneath.
#include "devices/custom.h"
#include "devices/device_io.h"
#include "devices/discovery.h"
#include "devices/drives.h"
#include "support/devices_support.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>

using namespace corvalen;
using namespace corvalen::devices;
using corvalen::test::devices_tree;
namespace stdfs = std::filesystem;

namespace {

// A mount table of a fixture tree, one line per (mount point, file system).
stdfs::path write_mountinfo(const QTemporaryDir& dir, const std::vector<std::pair<std::string, std::string>>& mounts) {
  const stdfs::path proc = fs::to_path(dir.path()) / "proc";
  stdfs::create_directories(proc / "self");
  std::ofstream out(proc / "self" / "mountinfo");
  int id = 20;
  for (const auto& [point, type] : mounts) {
    out << id << " 1 0:" << id << " / " << point << " rw,relatime - " << type << " src rw\n";
    ++id;
  }
  return proc;
}

TEST(MountOf, TheDeepestMountAboveTheFolderAndTheLastOnOnePoint) {
  QTemporaryDir dir;
  const stdfs::path proc = write_mountinfo(dir, {{"/", "ext4"},
                                                 {"/media", "tmpfs"},
                                                 {"/media/me/SWIM", "vfat"},
                                                 {"/media/me/SWIM", "exfat"},
                                                 {"/media/me/SWIM2", "ntfs3"},
                                                 {"/media/me/with\\040space", "vfat"}});
  struct Case {
    const char* folder;
    const char* point;
    const char* type;
  };
  for (const Case& c :
       {Case{"/media/me/SWIM", "/media/me/SWIM", "exfat"}, Case{"/media/me/SWIM/Music", "/media/me/SWIM", "exfat"},
        Case{"/media/me/SWIM3", "/media", "tmpfs"}, Case{"/media/me/with space/Music", "/media/me/with space", "vfat"},
        Case{"/home/me", "/", "ext4"}}) {
    const std::optional<MountEntry> m = mount_of(c.folder, proc);
    ASSERT_TRUE(m) << c.folder;
    EXPECT_EQ(m->mount_point, QString::fromUtf8(c.point)) << c.folder;
    EXPECT_EQ(m->fstype, QString::fromUtf8(c.type)) << c.folder;
  }
  // A root that is no mount point of its own (a chroot) and an unreadable table name none.
  const stdfs::path chroot = write_mountinfo(dir, {{"/proc", "proc"}});
  EXPECT_FALSE(mount_of("/work/SWIM", chroot));
  EXPECT_FALSE(mount_of("/work/SWIM", fs::to_path(dir.path()) / "missing"));
}

class CustomMount : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.isValid());
    folder_ = stdfs::canonical(fs::to_path(tree_.path())) / "SWIM";
    stdfs::create_directories(folder_);
    path_ = fs::from_path(folder_);
    here_ = mount_of(folder_);
    if (!here_) GTEST_SKIP() << "the mount table names no mount above the test folder (a chroot whose root is none)";
  }
  // The device's record as it is stored now.
  CustomDevice record() const { return *get_custom_device(path_); }
  // Rewrites the device's record as an older version, or as one whose mount is elsewhere.
  void store(const QString& mount_point, const QString& mount_fs = QStringLiteral("vfat")) const {
    CustomDevice d = record();
    d.mount_point = mount_point;
    d.mount_fs = mount_point.isEmpty() ? QString() : mount_fs;
    devices::detail::save({d});
  }
  std::vector<DiscoveredDevice> discovered() const {
    const test::FakeDriveSource none;
    return discover({.quiet = true, .drives = &none});
  }

  test::TempAppData appdata_;
  QTemporaryDir tree_;
  stdfs::path folder_;
  QString path_;
  std::optional<MountEntry> here_;
};

TEST_F(CustomMount, AnAddedDeviceRemembersItsMountAndAnOlderRecordReadsWithout) {
  add_custom_path(path_);
  EXPECT_EQ(record().mount_point, here_->mount_point);
  EXPECT_EQ(record().mount_fs, here_->fstype);
  const Json stored = parse_json(appdata_.read_config())["custom_devices"][0];
  EXPECT_EQ(stored["mount_point"], here_->mount_point.toStdString());
  EXPECT_EQ(stored["mount_fs"], here_->fstype.toStdString());

  // An older record has neither member, and is written back without them.
  store({});
  EXPECT_EQ(parse_json(appdata_.read_config())["custom_devices"][0].size(), 4u);
  EXPECT_TRUE(record().mount_point.isEmpty());
  EXPECT_TRUE(custom_device_connected(record()));
}

TEST_F(CustomMount, AFolderOffItsMountIsListedOfflineRefusedAndNeverWritten) {
  add_custom_path(path_, QStringLiteral("游泳耳机"));
  const QString elsewhere = path_ + QStringLiteral("-mount");
  store(path_ == here_->mount_point ? elsewhere : path_);
  int probes = 0;
  const detail::WriteAccess saved = detail::set_write_access([&](const stdfs::path& p) {
    ++probes;
    return detail::real_write_access(p);
  });

  const std::vector<DiscoveredDevice> found = discovered();
  detail::set_write_access(saved);
  ASSERT_EQ(found.size(), 1u);
  const DiscoveredDevice& d = found[0];
  EXPECT_TRUE(listed_offline(d));
  EXPECT_EQ(d.notes, (QStringList{QStringLiteral("自定义设备"), QStringLiteral("未挂载")}));
  EXPECT_FALSE(d.writable);
  EXPECT_EQ(d.total_bytes, 0);
  EXPECT_EQ(d.free_bytes, 0);
  EXPECT_EQ(d.label, QStringLiteral("游泳耳机"));
  EXPECT_EQ(d.device_key, devices::detail::custom_device_key(path_));
  EXPECT_EQ(probes, 0);

  const QString refusal = not_connected_text(path_);
  EXPECT_EQ(refusal, QStringLiteral("设备未连接：") + path_ + QStringLiteral(" 现在不是它的挂载点（可能已拔出）"));
  for (const stdfs::path& root : {folder_, folder_ / "Music"}) {
    try {
      (void)DeviceIo::open(root);
      ADD_FAILURE() << "opened " << root;
    } catch (const DeviceGoneError& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), refusal);
    }
  }
  EXPECT_TRUE(devices_tree(folder_).isEmpty()) << devices_tree(folder_).join(' ').toStdString();
  // The record keeps the mount it knew.
  EXPECT_NE(record().mount_point, here_->mount_point);
}

TEST_F(CustomMount, AnOlderRecordGainsItsMountWhenSeenWithItsDataFolderAndAddingAgainMovesIt) {
  add_custom_path(path_);
  store({});
  // Seen without its data folder, an older record stays as it is (the mount could be anyone's).
  ASSERT_EQ(discovered().size(), 1u);
  EXPECT_TRUE(record().mount_point.isEmpty());

  stdfs::create_directories(folder_ / ".corvalen");
  std::vector<DiscoveredDevice> found = discovered();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(listed_offline(found[0]));
  EXPECT_TRUE(found[0].writable);
  EXPECT_EQ(record().mount_point, here_->mount_point);
  EXPECT_EQ(record().mount_fs, here_->fstype);

  // A data folder on another mount than the record's proves nothing (an older version may have
  // left one on the disk beneath the mount point): still offline, the record unchanged.
  const QString elsewhere = path_ == here_->mount_point ? path_ + QStringLiteral("-mount") : path_;
  store(elsewhere);
  found = discovered();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(listed_offline(found[0]));
  EXPECT_EQ(record().mount_point, elsewhere);
  EXPECT_THROW((void)DeviceIo::open(folder_), DeviceGoneError);

  // Added again by the user, the device lies where it is now.
  add_custom_path(path_);
  EXPECT_EQ(record().mount_point, here_->mount_point);
  EXPECT_NO_THROW((void)DeviceIo::open(folder_));
  EXPECT_EQ(devices_tree(folder_), QStringList{QStringLiteral(".corvalen")});
}

}  // namespace
