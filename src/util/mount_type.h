#pragma once
// The type of a mounted file system as the mount table (/proc/self/mountinfo) names it, and what a
// type tells about the numbers (inodes) its driver gives files. Reads only.
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/types.h>

struct stat;

namespace corvalen::mounts {

// One line of the mount table.
struct MountEntry {
  int major = 0;
  int minor = 0;
  QString root;         // the folder of the file system that is mounted (not "/" for a bind mount)
  QString mount_point;  // escapes decoded
  QString fstype;
  QString source;  // escapes decoded
  bool operator==(const MountEntry&) const = default;
};

// "\040"-style octal escapes of mountinfo decoded (UTF-8 bytes).
QString decode_mount_escapes(std::string_view field);
// Every line of a mountinfo text; malformed lines are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The type the mount table names for the file system on the device numbered `dev` ("ext4",
// "fuseblk", "fuse.sshfs", "vfat"); empty when no mount of it is listed (a btrfs subvolume has a
// number of its own) or the table cannot be read. The answer for a device is kept while the mount
// table stays as it was, so a number that a later mount took over is never answered with the type
// of the mount that had it before.
QString type_of_device(dev_t dev);
// The same for the file system that holds `path` (links followed); empty when it cannot be examined.
QString type_of(const std::filesystem::path& path);
// The type a mountinfo text lists for the device numbered `dev`; empty when none.
QString type_in(std::string_view mountinfo, dev_t dev);

// Whether a driver of this type gives each file the same number at every mount. Drivers in user
// space (fuse, fuseblk, fuse.<subtype>: exFAT, NTFS or a remote folder through FUSE) and the
// kernel's FAT and exFAT drivers number files as they come across them: after a remount a file
// has another number, and a FUSE driver may give it another even while mounted, once it forgot it.
bool keeps_file_numbers(const QString& type);
// The same for the file system on the device numbered `dev`; true where the type is not known.
bool keeps_file_numbers(dev_t dev);
// The number (inode, in its signed 64-bit form) of the file of this status where its medium's
// driver keeps file numbers; 0 where it does not.
int64_t lasting_file_number(const struct stat& st);

namespace detail {

// Test seam: the type of the file system on a device, standing in for the mount table (a medium
// of another type than the test's temporary folder); absent: the table answers. Returns the
// previous source; an empty function restores the table.
using TypeSource = std::function<std::optional<QString>(dev_t dev)>;
TypeSource set_type_source(TypeSource source);
// Test seam: the number a driver shows for the file of this status, standing in for a driver
// that numbers files anew at each mount; empty: the status's own. Returns the previous one.
using FileNumber = std::function<int64_t(const struct stat& st)>;
FileNumber set_file_number(FileNumber number);

}  // namespace detail

// lasting_file_number for many files in a row, as a walk meets them: the mount table is asked once
// per device until `renew`, instead of once per file. A walk renews at every folder it lists, so
// that a mount or an unmount since is seen from the next folder on.
class FileNumbers {
 public:
  FileNumbers() { renew(); }
  int64_t of(const struct stat& st);
  void renew();

 private:
  std::vector<std::pair<dev_t, bool>> keeps_;  // the devices asked about since the last renewal
  detail::FileNumber shown_;
};

}  // namespace corvalen::mounts
