#include "util/drive_identity.h"

#include "support/mount_namespace.h"
#include "util/fs.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace corvalen;
using namespace corvalen::mounts;
namespace stdfs = std::filesystem;

namespace {

// A udev database, /dev/disk/by-uuid and sysfs's block devices as fixture trees.
class SystemTree {
 public:
  SystemTree() {
    base_ = stdfs::path(dir_.path().toStdString());
    roots.dev = base_ / "dev";
    roots.sys = base_ / "sys";
    roots.udev = base_ / "udev";
    for (const stdfs::path& p : {roots.dev / "disk" / "by-uuid", roots.udev, roots.sys / "class" / "block"})
      stdfs::create_directories(p);
  }
  void udev(dev_t dev, const std::string& lines) {
    std::ofstream(roots.udev / ("b" + std::to_string(::major(dev)) + ":" + std::to_string(::minor(dev)))) << lines;
  }
  // A block device `name` numbered `dev` whose file system /dev/disk/by-uuid names `uuid`.
  void by_uuid(const std::string& name, dev_t dev, const std::string& uuid) {
    stdfs::create_directories(roots.sys / "class" / "block" / name);
    std::ofstream(roots.sys / "class" / "block" / name / "dev") << ::major(dev) << ":" << ::minor(dev) << "\n";
    stdfs::create_symlink("../../" + name, roots.dev / "disk" / "by-uuid" / uuid);
  }
  DriveRoots roots;

 private:
  QTemporaryDir dir_;
  stdfs::path base_;
};

// The f_fsid a driver gives when it gives its device number (huge_encode_dev).
unsigned long long number_as_fsid(dev_t dev) {
  return (::minor(dev) & 0xffULL) | (static_cast<unsigned long long>(::major(dev)) << 8) |
         ((::minor(dev) & ~0xffULL) << 12);
}

}  // namespace

// A drive is told by what it is: the file system's own f_fsid, else its block device's UUID from
// the udev database or /dev/disk/by-uuid, else (nothing readable) its device number, which is no
// lasting identity.
TEST(DriveIdentity, ToldByTheFileSystemsOwnIdentityWhereOneCanBeRead) {
  SystemTree tree;
  const dev_t sdb1 = ::makedev(8, 17), loop3 = ::makedev(7, 3), sdc1 = ::makedev(8, 33);
  tree.udev(sdb1, "S:disk/by-uuid/ABCD-1234\nE:ID_FS_TYPE=vfat\nE:ID_FS_UUID=ABCD-1234\n");
  tree.by_uuid("loop3", loop3, "5E1F-0A2B");
  tree.by_uuid("sdc1", ::makedev(8, 34), "not-this-one");
  struct Case {
    const char* what;
    dev_t dev;
    unsigned long long fsid;
    QString id;
  };
  const Case cases[] = {
      {"ext4: f_fsid from its UUID", sdb1, 0xeddf2b51876e6f15ULL, QStringLiteral("fsid:eddf2b51876e6f15")},
      {"FAT: f_fsid is the number, the udev database names it", sdb1, number_as_fsid(sdb1),
       QStringLiteral("uuid:ABCD-1234")},
      {"no f_fsid at all, the udev database names it", sdb1, 0, QStringLiteral("uuid:ABCD-1234")},
      {"no udev entry: /dev/disk/by-uuid names it", loop3, number_as_fsid(loop3), QStringLiteral("uuid:5E1F-0A2B")},
      {"nothing names it", sdc1, number_as_fsid(sdc1), QStringLiteral("dev:8:33")},
      {"no block device (a network share)", ::makedev(0, 44), 0, QStringLiteral("dev:0:44")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DriveIdentity identity = identity_of(c.dev, c.fsid, tree.roots);
    EXPECT_EQ(identity.id, c.id);
    EXPECT_EQ(identity.dev, c.dev);
    EXPECT_EQ(identity.lasting(), !c.id.startsWith(QLatin1String("dev:")));
  }
}

// Recorded and now, without other evidence: the same lasting identity is the same drive, whatever
// number it was given; another identity at the same number is another drive; a number alone, a
// lost drive and nothing recorded are no drive (the scan asks the files).
TEST(DriveIdentity, SongsRecordedOnADriveAreOnItWhateverItsNumber) {
  const DriveIdentity a_on_sdb1{QStringLiteral("uuid:A"), ::makedev(8, 17)};
  const DriveIdentity a_on_sdc1{QStringLiteral("uuid:A"), ::makedev(8, 33)};
  const DriveIdentity b_on_sdb1{QStringLiteral("uuid:B"), ::makedev(8, 17)};
  const DriveIdentity share{QStringLiteral("dev:0:45"), ::makedev(0, 45)};
  EXPECT_TRUE(same_drive(QStringLiteral("uuid:A"), a_on_sdb1));
  EXPECT_TRUE(same_drive(QStringLiteral("uuid:A"), a_on_sdc1));
  EXPECT_FALSE(same_drive(QStringLiteral("uuid:A"), b_on_sdb1));
  EXPECT_FALSE(same_drive(QStringLiteral("dev:8:17"), b_on_sdb1));
  EXPECT_FALSE(same_drive(QStringLiteral("dev:0:45"), share));
  EXPECT_FALSE(same_drive(QString(), a_on_sdc1));
  EXPECT_FALSE(same_drive(QStringLiteral("lost:uuid:A"), a_on_sdb1));
  EXPECT_EQ(lost_drive(QStringLiteral("dev:0:45")), QStringLiteral("lost:dev:0:45"));
  EXPECT_EQ(lost_drive(QStringLiteral("lost:dev:0:45")), QStringLiteral("lost:dev:0:45"));
  EXPECT_EQ(lost_drive(QString()), QStringLiteral("lost:"));
  EXPECT_FALSE(lasting_identity(QStringLiteral("lost:uuid:A")));
  EXPECT_TRUE(lasting_identity(QStringLiteral("fsid:00000000000000ab")));
}

// Whether a stored song's drive is attached at its path: the drive of its folder, or of the
// nearest folder above it that is there (a mount point removed with its drive); a lost drive
// never, nothing recorded always (a library not scanned since drives were recorded).
TEST(DriveIdentity, ASongsDriveIsAttachedWhereItsFolderIsOnIt) {
  QTemporaryDir dir;
  const QString music = dir.filePath(QStringLiteral("music"));
  stdfs::create_directories(fs::to_path(music + QStringLiteral("/usb/album")));
  std::map<QString, QString> at = {{music, QStringLiteral("uuid:HOME")},
                                   {music + QStringLiteral("/usb"), QStringLiteral("uuid:USB")}};
  const detail::DriveQuery previous = detail::set_drive_query([&](const QString& folder) -> std::optional<QString> {
    for (QString d = folder; d.size() >= music.size(); d = fs::parent_of(d))
      if (const auto it = at.find(d); it != at.end()) return it->second;
    return std::nullopt;
  });
  {
    SongDrives drives;
    EXPECT_TRUE(drives.attached(QStringLiteral("uuid:USB"), music + QStringLiteral("/usb/album/y.wav")));
    EXPECT_TRUE(drives.attached(QStringLiteral("uuid:HOME"), music + QStringLiteral("/a.wav")));
    EXPECT_FALSE(drives.attached(QStringLiteral("uuid:USB"), music + QStringLiteral("/a.wav")));
    EXPECT_FALSE(drives.attached(QStringLiteral("lost:uuid:USB"), music + QStringLiteral("/usb/x.wav")));
    EXPECT_TRUE(drives.attached(QString(), music + QStringLiteral("/usb/x.wav")));
  }
  stdfs::remove_all(fs::to_path(music + QStringLiteral("/usb")));
  {
    SongDrives drives;
    EXPECT_FALSE(drives.attached(QStringLiteral("uuid:USB"), music + QStringLiteral("/usb/album/y.wav")));
    EXPECT_EQ(drives.at(music + QStringLiteral("/usb/album/y.wav")).id, QStringLiteral("uuid:HOME"));
  }
  detail::set_drive_query(previous);
  // The system's answer for a real folder is the drive the scan records for it.
  SongDrives drives;
  EXPECT_EQ(drives.at(music + QStringLiteral("/a.wav")), drive_identity(music));
}

// The real answer for the test's own folder: a path and its open folder agree, a folder below on
// the same drive has the same identity, and a path that cannot be examined has none.
TEST(DriveIdentity, AFolderAndThePathToItAgree) {
  QTemporaryDir dir;
  const stdfs::path base = stdfs::path(dir.path().toStdString());
  stdfs::create_directories(base / "sub");
  const DriveIdentity of_path = drive_identity(dir.path());
  ASSERT_FALSE(of_path.id.isEmpty());
  const int fd = ::open((base / "sub").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  DriveIdentities walk;
  EXPECT_EQ(walk.of(fs::from_path(base / "sub"), fd, st.st_dev), of_path);
  EXPECT_EQ(drive_identity(fd), of_path);
  ::close(fd);
  EXPECT_TRUE(drive_identity(dir.filePath(QStringLiteral("missing"))).id.isEmpty());
}

namespace {

// Two tmpfs mounted one after the other at the same folder get the same device number; where the
// kernel gives each its own f_fsid (from a UUID of its own), they are two drives. A bind mount of
// one is that drive.
void two_drives_at_one_mount_point() {
  test::enter_mount_namespace();
  QTemporaryDir dir;
  const stdfs::path at = stdfs::path(dir.path().toStdString()) / "drive",
                    other = stdfs::path(dir.path().toStdString()) / "other";
  stdfs::create_directories(at);
  stdfs::create_directories(other);
  DriveIdentity first, second, bound;
  {
    test::Mounts mounts;
    mounts.tmpfs(at);
    first = drive_identity(fs::from_path(at));
    mounts.bind(at, other);
    bound = drive_identity(fs::from_path(other));
  }
  {
    test::Mounts mounts;
    mounts.tmpfs(at);
    second = drive_identity(fs::from_path(at));
  }
  NS_EXPECT(bound == first);
  // A kernel that gives tmpfs no f_fsid of its own tells them by number alone.
  if (first.lasting()) {
    NS_EXPECT(first.id != second.id);
    NS_EXPECT(!same_drive(first.id, second));
  }
}

}  // namespace

TEST(DriveIdentityDeathTest, TwoDrivesAtOneMountPointAreTwo) { RUN_IN_MOUNT_NAMESPACE(two_drives_at_one_mount_point); }
