/*
 * Checks label decoding, drive listing, volume facts and discovery on Linux against a made-up
 * system, so the results do not depend on the disks of the machine running the tests. Before each
 * fixture test, a temporary folder is filled with sysfs entries, device nodes, label links and a
 * mount table that refer to each other by device number and name. The drive source is rooted in
 * that folder, and the tests query it directly or hand it to discovery.
 */
#include "devices/drives.h"

#include "support/devices_support.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace corvalen;
using namespace corvalen::devices;
using corvalen::test::devices_write;
namespace stdfs = std::filesystem;

// Each \xHH stands for one byte, so the bytes must be joined before UTF-8 decoding: \xe8\x80\xb3
// is a single character. Malformed escapes stay as written, whether the digit is not hexadecimal
// (\xg1) or the text ends too early (\x2).
TEST(DrivesParsing, DecodesLabelEscapes) {
  const std::pair<const char*, const char*> label_cases[] = {
      {"MY\\x20STICK", "MY STICK"}, {"\\xe8\\x80\\xb3\\xe6\\x9c\\xba", "耳机"},
      {"a\\x2fb", "a/b"},           {"bad\\xg1", "bad\\xg1"},
      {"end\\x2", "end\\x2"},
  };
  for (const auto& [in, out] : label_cases) EXPECT_EQ(detail::decode_label_escapes(in), QString::fromUtf8(out)) << in;
}

namespace {

// A small system: sysfs, /dev and a mount table whose mount points lie in a temporary folder.
struct DrivesFixture : ::testing::Test {
  // Declaration order matters: the path is built from this folder, and the source from the path.
  // The folder is deleted with the fixture.
  QTemporaryDir dir;
  stdfs::path t = fs::to_path(dir.path());
  LinuxDriveSource source{LinuxDriveSource::Roots{t / "proc", t / "sys", t / "dev"}};
  QString mnt(const char* name) { return fs::from_path(t / "mnt" / name); }

  // A block device at sys/devices/<where>/block/<disk>[/<part>] with its class and number links.
  void block(const std::string& where, const std::string& disk, const std::string& part, const char* removable,
             const std::string& devno) {
    const stdfs::path disk_dir = t / "sys" / "devices" / where / "block" / disk;
    // The flag exists only in the disk's folder, so for a partition it has to be found one level
    // up.
    devices_write(disk_dir / "removable", std::string(removable) + "\n");
    stdfs::path node = disk_dir;
    std::string name = disk;
    if (!part.empty()) {
      node = disk_dir / part;
      name = part;
      devices_write(node / "partition", "1\n");
    }
    stdfs::create_directories(t / "sys" / "class" / "block");
    stdfs::create_directories(t / "sys" / "dev" / "block");
    stdfs::create_directory_symlink(node, t / "sys" / "class" / "block" / name);
    // The mount table names devices by number, so 8:17 reaches sdb1 through this link.
    stdfs::create_directory_symlink(node, t / "sys" / "dev" / "block" / devno);
    devices_write(t / "dev" / name, "");
  }
  void label(const std::string& escaped, const std::string& name) {
    stdfs::create_directories(t / "dev" / "disk" / "by-label");
    // The target is relative to dev/disk/by-label, so two steps up lead to dev/<name>.
    stdfs::create_symlink("../../" + name, t / "dev" / "disk" / "by-label" / escaped);
  }

  void SetUp() override {
    // The removable flag is 0 here, so only the usb1 part of the path can mark this disk as
    // removable.
    block("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0", "sdb", "sdb1", "0", "8:17");
    block("pci0000:00/ata1/host0", "sda", "sda1", "0", "8:1");
    block("platform/mmc0/mmc_host/mmc0/mmc0:0001", "mmcblk0", "mmcblk0p1", "1", "179:1");
    block("virtual", "loop0", "", "0", "7:0");
    block("pci0000:00/ata2/host1", "sr0", "", "1", "11:0");
    block("pci0000:00/nvme/nvme0", "nvme0n1", "nvme0n1p2", "1", "259:2");
    label("MY\\x20STICK", "sdb1");
    label("DATA", "sda1");
    label("\\xe8\\x80\\xb3\\xe6\\x9c\\xba", "mmcblk0p1");
    // The folders must exist because sizes are queried on them.
    for (const char* m : {"STICK ONE", "data", "card", "snap", "net", "cd", "bind", "a-bind", "over"})
      stdfs::create_directories(t / "mnt" / m);
    const std::string m = (t / "mnt").string();
    // The third field is the device number, the fourth the mounted subtree and the fifth the mount
    // point, where \040 encodes a space. Rows 5 and 6 mount a subtree, not "/", and row 6 precedes
    // the full mount of 8:1, so taking the first row per device would give a-bind instead of data.
    // Rows 12 and 13 share one mount point, where the later tmpfs hides the vfat volume.
    devices_write(t / "proc" / "self" / "mountinfo",
                  "1 0 259:2 / / rw - ext4 /dev/root rw\n"
                  "2 1 0:22 / /proc rw - proc proc rw\n"
                  "3 1 0:23 / /run rw - tmpfs tmpfs rw\n"
                  "4 1 8:17 / " +
                      m +
                      "/STICK\\040ONE rw - vfat /dev/sdb1 rw\n"
                      "5 1 8:17 /Music " +
                      m +
                      "/bind rw - vfat /dev/sdb1 rw\n"
                      "6 1 8:1 /sub " +
                      m +
                      "/a-bind rw - ext4 /dev/sda1 rw\n"
                      "7 1 8:1 / " +
                      m +
                      "/data rw - ext4 /dev/sda1 rw\n"
                      "8 1 179:1 / " +
                      m +
                      "/card rw - exfat /dev/mmcblk0p1 rw\n"
                      "9 1 7:0 / " +
                      m +
                      "/snap ro - squashfs /dev/loop0 ro\n"
                      "10 1 0:50 / " +
                      m +
                      "/net rw - nfs4 server:/export rw\n"
                      "11 1 11:0 / " +
                      m +
                      "/cd ro - iso9660 /dev/sr0 ro\n"
                      "12 1 8:33 / " +
                      m +
                      "/over rw - vfat /dev/sdc1 rw\n"
                      "13 1 0:24 / " +
                      m + "/over rw - tmpfs tmpfs rw\n");
  }
};

}  // namespace

TEST_F(DrivesFixture, ListsVisibleMountsWithTheirTypes) {
  // The comparison includes order: card precedes data although its row comes later, and uppercase
  // STICK ONE sorts before the lowercase names.
  EXPECT_EQ(source.drives(),
            (std::vector<DriveEntry>{
                {"/", DRIVE_FIXED},  // the system's root is never a device, even when flagged removable
                {mnt("STICK ONE"), DRIVE_REMOVABLE},  // on USB
                {mnt("card"), DRIVE_REMOVABLE},       // removable flag of its disk
                {mnt("cd"), DRIVE_CDROM},
                {mnt("data"), DRIVE_FIXED},  // the whole file system, not its bind mount
                {mnt("net"), DRIVE_REMOTE},
                {mnt("snap"), DRIVE_FIXED},  // loop device
            }));
}

TEST_F(DrivesFixture, ReadsVolumeFacts) {
  const DriveInfo stick = source.drive_info(mnt("STICK ONE"));
  EXPECT_EQ(stick.label, "MY STICK");
  EXPECT_EQ(stick.filesystem, "vfat");
  // Sizes come from the real file system holding the temporary folder, so only their bounds can be
  // checked.
  EXPECT_GT(stick.total_bytes, 0);
  EXPECT_GE(stick.free_bytes, 0);
  EXPECT_LE(stick.free_bytes, stick.total_bytes);
  EXPECT_EQ(source.drive_info(mnt("card")).label, "耳机");
  EXPECT_EQ(source.drive_info(mnt("data")).label, "DATA");
  EXPECT_EQ(source.drive_info(mnt("snap")).label, "");
  EXPECT_EQ(source.drive_info(mnt("snap")).filesystem, "squashfs");
  // This path was never created, and the result is a default entry rather than an exception.
  EXPECT_EQ(source.drive_info(fs::from_path(t / "gone")), DriveInfo{});
}

TEST_F(DrivesFixture, DiscoveryOverTheFixture) {
  test::TempAppData appdata;
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  const auto found = discover({true, &source});
  // Of the seven listed drives only the two removable ones remain. The assertion stops the test
  // here on a mismatch, before the indexing below.
  ASSERT_EQ(found.size(), 2);
  EXPECT_EQ(found[0].mount_path, mnt("STICK ONE"));
  EXPECT_EQ(found[0].label, "MY STICK");
  EXPECT_EQ(found[0].device_key, detail::device_key("MY STICK", found[0].total_bytes, mnt("STICK ONE")));
  EXPECT_EQ(found[1].mount_path, mnt("card"));
  EXPECT_EQ(found[1].filesystem, "exfat");
  EXPECT_TRUE(logs.has(DEBUG, "跳过非可移动盘 " + mnt("net") + " type=4"));
  // Discovery must leave the drive's own folder empty.
  EXPECT_TRUE(test::devices_tree(t / "mnt" / "STICK ONE").isEmpty());
}

TEST_F(DrivesFixture, MissingMountTableFails) {
  stdfs::remove(t / "proc" / "self" / "mountinfo");
  EXPECT_THROW(source.drives(), stdfs::filesystem_error);
  // Capture starts after the direct call above, so the single error counted below belongs to
  // discovery, which turns the exception into an empty result.
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  test::TempAppData appdata;
  EXPECT_TRUE(discover({false, &source}).empty());
  EXPECT_EQ(logs.messages(ERROR).size(), 1);
}
