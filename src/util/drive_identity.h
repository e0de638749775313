#pragma once
// Which drive (file system) a file or folder lies on, told by what the drive is rather than by the
// device number the kernel gives it: that number goes to whatever drive takes the same device node
// next (a reused /dev/sdb1 or /dev/loop3), so two drives mounted one after the other at the same
// place may show the same number. Reads only.
//
// An identity is one of:
//   "fsid:<16 hex digits>"  statfs's f_fsid where the file system derives it from its own UUID or
//                           serial (ext2/3/4, btrfs, tmpfs, NTFS), which statfs gives without any
//                           outside database;
//   "uuid:<text>"           the file system's UUID or volume serial of its block device, as the
//                           udev database or /dev/disk/by-uuid names it (FAT, exFAT, XFS: their
//                           f_fsid is the device number);
//   "dev:<major>:<minor>"   the device number alone, where neither can be read: it tells only which
//                           drive is there now, so it is no lasting identity;
//   "lost:<what it was>"    recorded for songs whose drive had no lasting identity (or none was
//                           recorded) once a scan found them on no drive it could prove theirs:
//                           no drive has it, and only songs shown again as they were stored (see
//                           the library scan) take a drive again.
#include "util/seam.h"

#include <QHash>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <unordered_map>

namespace corvalen::mounts {

struct DriveIdentity {
  QString id;     // empty when nothing could be examined
  dev_t dev = 0;  // the device number it had when it was asked
  bool lasting() const;
  bool operator==(const DriveIdentity&) const = default;
};

// Where the system tells about block devices; tests give fixture trees.
struct DriveRoots {
  std::filesystem::path dev = "/dev";
  std::filesystem::path sys = "/sys";
  std::filesystem::path udev = "/run/udev/data";
};

// The identity of the drive that holds the open file or folder `fd`.
DriveIdentity drive_identity(int fd, const DriveRoots& roots = {});
// The same for a path (links followed); an empty identity when it cannot be examined.
DriveIdentity drive_identity(const QString& path, const DriveRoots& roots = {});

// The identity from what statfs and stat gave: the file system's own f_fsid where it is not the
// device number, else its block device's UUID, else the device number.
DriveIdentity identity_of(dev_t dev, unsigned long long fsid, const DriveRoots& roots);
// The UUID (or volume serial) of the file system on the block device numbered `dev`: from the udev
// database first, then from /dev/disk/by-uuid and the devices' numbers in sysfs; empty when
// neither names it.
QString block_device_uuid(dev_t dev, const DriveRoots& roots);
// "dev:<major>:<minor>".
QString device_number_identity(dev_t dev);

// Whether an identity lasts: a UUID or an f_fsid, not a device number, a lost drive or nothing.
bool lasting_identity(const QString& id);
// "lost:<recorded>" (see above); a lost one stays as it is.
QString lost_drive(const QString& recorded);
// Whether an identity is a lost drive's ("lost:<recorded>").
bool is_lost_drive(const QString& id);

// Whether songs recorded as read from the drive `recorded` lie on the drive `now` without any
// other evidence: only the same lasting identity is. A device number is no identity (another
// drive may have it now), and nothing recorded (rows from before drives were told apart) names no
// drive: such songs are on the drive there only as far as it shows them (the library scan).
bool same_drive(const QString& recorded, const DriveIdentity& now);

// The identities of the folders a walk lists, asked of the system once per device number for the
// life of the object (a scan), so that a walk over many folders of one drive asks once.
class DriveIdentities {
 public:
  explicit DriveIdentities(DriveRoots roots = {}) : roots_(std::move(roots)) {}
  // The drive of the folder at `path`, open as `fd`, whose status gave `dev`.
  DriveIdentity of(const QString& path, int fd, dev_t dev);

 private:
  DriveRoots roots_;
  std::unordered_map<dev_t, DriveIdentity> known_;
};

// The question other parts ask of a stored song: is the drive it was read from the one attached
// at its path now? Its answer is the drive of the nearest folder at or above the song's folder
// that is there, asked of the system once per folder and once per device number for the life of
// the object. True for a song that records no drive (a library from before drives were recorded,
// not scanned since: as it always was) and where the system cannot tell (the file cannot be read
// either, and its reader says so); false for a lost drive (see above). A device number names the
// drive that has it now: the scan records a song whose drive it could not prove there as lost.
class SongDrives {
 public:
  explicit SongDrives(DriveRoots roots = {}) : known_(std::move(roots)) {}
  bool attached(const QString& recorded, const QString& path);
  // The drive at the path's folder as `attached` sees it: empty when nothing there can be examined.
  DriveIdentity at(const QString& path);

 private:
  QHash<QString, DriveIdentity> folders_;
  DriveIdentities known_;
};

namespace detail {
// Test seam: the identity of the drive a folder lies on, by the folder's path, standing in for the
// system (another drive at the same mount point, a drive mounted on a folder below another);
// absent: the system answers. Returns the previous one; {} restores the system.
using DriveQuery = std::function<std::optional<QString>(const QString& folder)>;
DriveQuery set_drive_query(DriveQuery query);
}  // namespace detail

}  // namespace corvalen::mounts
