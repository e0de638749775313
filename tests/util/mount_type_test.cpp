#include "util/mount_type.h"

#include "support/mount_namespace.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvalen::mounts {
namespace {

namespace stdfs = std::filesystem;

TEST(MountType, DecodesEscapes) {
  const std::pair<const char*, const char*> mount_cases[] = {
      {"/media/u/MY\\040STICK", "/media/u/MY STICK"},
      {"a\\011b\\012c\\134d", "a\tb\nc\\d"},
      {"\\346\\263\\263", "泳"},
      {"trailing\\04", "trailing\\04"},
      {"\\999", "\\999"},
  };
  for (const auto& [in, out] : mount_cases) EXPECT_EQ(decode_mount_escapes(in), QString::fromUtf8(out)) << in;
}

TEST(MountType, ReadsMountinfoLines) {
  const std::string text =
      "36 35 98:0 /mnt1 /mnt/parent\\040dir rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue\n"
      "garbage line\n"
      "37 35 8:1 / /x rw - \n"
      "38 35 8:x / /y rw - ext4 /dev/sda1 rw\n"
      "39 35 0:22 / /proc rw,nosuid - proc proc rw";
  const auto got = parse_mountinfo(text);
  ASSERT_EQ(got.size(), 2);
  EXPECT_EQ(got[0], (MountEntry{98, 0, "/mnt1", "/mnt/parent dir", "ext3", "/dev/root"}));
  EXPECT_EQ(got[1], (MountEntry{0, 22, "/", "/proc", "proc", "proc"}));
}

TEST(MountType, TheTableNamesTheTypeOfEachDevice) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 8:17 / /media/stick rw,nosuid,nodev shared:70 - fuseblk /dev/sdb1 rw,user_id=0,allow_other\n"
      "36 22 0:53 / /mnt/remote rw - fuse.sshfs me@host:/ rw\n"
      "37 22 8:1 /home /srv/home rw shared:1 master:2 - ext4 /dev/sda1 rw\n"
      "not a line of the table\n"
      "38 22 8:33 / /media/fat rw - vfat /dev/sdc1 rw";  // the last line without its end
  struct Case {
    dev_t dev;
    const char* type;
  };
  for (const Case& c : {Case{makedev(8, 1), "ext4"}, Case{makedev(8, 17), "fuseblk"},
                        Case{makedev(0, 53), "fuse.sshfs"}, Case{makedev(8, 33), "vfat"}, Case{makedev(9, 9), ""}}) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(type_in(table, c.dev), QString::fromUtf8(c.type));
  }
}

TEST(MountType, DriversThatNumberFilesAsTheyMeetThemKeepNoNumbers) {
  for (const char* type : {"ext4", "btrfs", "tmpfs", "xfs", "ntfs3", "nfs", ""}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(keeps_file_numbers(QString::fromUtf8(type)));
  }
  for (const char* type : {"fuse", "fuseblk", "fuse.sshfs", "fuseblk.exfat", "vfat", "msdos", "exfat", "FUSEBLK"}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(keeps_file_numbers(QString::fromUtf8(type)));
  }
}

// A device number that a new mount takes over after the old one went is answered for with the new
// mount's type (anonymous numbers are handed out again, lowest first), and a mount made after the
// first answer is seen at once.
void a_number_taken_over(const stdfs::path& at) {
  ::corvalen::test::enter_mount_namespace();
  const auto mount_type = [&](const char* type) {
    if (::mount("stand-in", at.c_str(), type, 0, nullptr) != 0)
      throw std::runtime_error(std::string("mount ") + type + ": " + std::strerror(errno));
  };
  const QString before = type_of(at);  // answered, and kept while the table is unchanged
  mount_type("tmpfs");
  NS_EXPECT(type_of(at) == QStringLiteral("tmpfs"));
  NS_EXPECT(::umount2(at.c_str(), MNT_DETACH) == 0);
  NS_EXPECT(type_of(at) == before);
  mount_type("ramfs");
  NS_EXPECT(type_of(at) == QStringLiteral("ramfs"));
  NS_EXPECT(::umount2(at.c_str(), MNT_DETACH) == 0);
}

TEST(MountType, AnswersFollowTheTableAsMountsComeAndGo) {
  QTemporaryDir tmp;
  const stdfs::path at = stdfs::path(tmp.path().toStdString()) / "point";
  stdfs::create_directories(at);
  RUN_IN_MOUNT_NAMESPACE([at] { a_number_taken_over(at); });
}

// A walk's answers are kept for each device until it renews them (at each folder): a change of
// the table is seen from the next renewal on, and the file numbers are the status's own where the
// type keeps them.
TEST(MountType, FileNumbersKeepEachDevicesAnswerUntilRenewed) {
  QTemporaryDir tmp;
  struct stat st {};
  ASSERT_EQ(::stat(tmp.path().toUtf8().constData(), &st), 0);
  QString type = QStringLiteral("ext4");
  struct Restore {
    detail::TypeSource previous;
    ~Restore() { detail::set_type_source(previous); }
  } restore{detail::set_type_source([&](dev_t dev) -> std::optional<QString> {
    if (dev == st.st_dev) return type;
    return std::nullopt;
  })};
  FileNumbers numbers;
  EXPECT_EQ(numbers.of(st), static_cast<int64_t>(st.st_ino));
  type = QStringLiteral("fuseblk");
  EXPECT_EQ(numbers.of(st), static_cast<int64_t>(st.st_ino));
  EXPECT_EQ(lasting_file_number(st), 0);
  numbers.renew();
  EXPECT_EQ(numbers.of(st), 0);
}

}  // namespace
}  // namespace corvalen::mounts
