/*
 * Turns the kernel's mount table into typed drives with sizes, file system and label. drives()
 * takes the filtered list from mounts() and gives each entry the type from drive_type(), which
 * finds the block device through block_name() and reads sysfs. drive_info() reads the mount table
 * again for the one root it is given, so nothing is kept between calls but the three root folders.
 * The two mount_of() functions work apart from the class, on the unfiltered table, and find the
 * mount that holds a folder.
 */
#include "devices/drives.h"

#include "util/mount_type.h"

#include "util/fs.h"
#include "util/text.h"

#include <algorithm>
#include <map>
#include <set>
#include <sys/statvfs.h>

namespace corvalen::devices {

namespace stdfs = std::filesystem;

namespace {

// Tested before the source in drive_type(): a source such as "server:/share" does not start with
// "/dev/" and would otherwise be dropped as a pseudo file system.
const std::set<QString> NETWORK_FS_TYPES = {
    "nfs",       "nfs4",         "cifs",        "smb3",           "smbfs",      "ncpfs",
    "afs",       "9p",           "ceph",        "glusterfs",      "lustre",     "gpfs",
    "sshfs",     "davfs",        "fuse.sshfs",  "fuse.glusterfs", "fuse.davfs", "fuse.rclone",
    "fuse.s3fs", "fuse.gcsfuse", "fuse.cephfs", "fuse.smbnetfs"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a small sysfs attribute; empty when it cannot be read.
QString read_attr(const stdfs::path& p) {
  // The strip matters: sysfs ends a value with a newline, and drive_type() compares the text with
  // "1" exactly.
  try {
    return text::strip(QString::fromStdString(fs::read_file_if_exists(p, 4096).value_or(std::string())));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

namespace detail {

// Collects bytes first and converts to text at the end, since one character may span several
// escapes: "\xc3\xa9" is two bytes but one letter. A backslash without "x" and two hex digits
// after it is copied as it stands.
QString decode_label_escapes(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
      const int hi = hex_value(name[i + 2]), lo = hex_value(name[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    out.push_back(name[i]);
  }
  return text::from_utf8(out);
}

}  // namespace detail

// The sysfs name of the mount's block device, such as "sdb1". The source is resolved first because
// it may be a link, as the names in /dev/mapper are. When that name is not in sysfs, the device
// number is looked up instead: 8:17 leads through dev/block/8:17 to the real device folder. The
// result may be empty, or a name sysfs does not know.
QString LinuxDriveSource::block_name(const MountEntry& mount) const {
  std::error_code ec;
  QString name;
  if (mount.source.startsWith(QLatin1String("/dev/"))) {
    const stdfs::path link = roots_.dev / fs::to_path(mount.source.mid(5));
    const stdfs::path real = stdfs::canonical(link, ec);
    name = fs::from_path((ec ? link : real).filename());
  }
  if (name.isEmpty() || !stdfs::exists(roots_.sys / "class" / "block" / fs::to_path(name), ec)) {
    const stdfs::path by_number =
        roots_.sys / "dev" / "block" / (std::to_string(mount.major) + ":" + std::to_string(mount.minor));
    const stdfs::path real = stdfs::canonical(by_number, ec);
    if (!ec) name = fs::from_path(real.filename());
  }
  return name;
}

// The order of the tests decides: network types first, then sources outside /dev/ as pseudo file
// systems, then optical media, and only then the sysfs lookup.
std::optional<int> LinuxDriveSource::drive_type(const MountEntry& mount) const {
  if (NETWORK_FS_TYPES.count(mount.fstype)) return DRIVE_REMOTE;
  if (!mount.source.startsWith(QLatin1String("/dev/"))) return std::nullopt;
  const QString name = block_name(mount);
  if (name.startsWith(QLatin1String("sr")) || mount.fstype == QLatin1String("iso9660") ||
      mount.fstype == QLatin1String("udf"))
    return DRIVE_CDROM;
  std::error_code ec;
  // An empty name would resolve to the class folder itself without an error, hence the separate
  // test for it below.
  const stdfs::path block = stdfs::canonical(roots_.sys / "class" / "block" / fs::to_path(name), ec);
  if (name.isEmpty() || ec) return DRIVE_UNKNOWN;
  // A device folder is never "/": the system's own root counts as fixed whatever it sits on.
  if (mount.mount_point == QLatin1String("/")) return DRIVE_FIXED;
  // A partition's folder lies inside its disk's folder (.../block/sdb/sdb1), and the "removable"
  // attribute belongs to the disk.
  const stdfs::path disk = stdfs::exists(block / "partition", ec) ? block.parent_path() : block;
  // USB hard disks often report removable as 0, so a path component such as "usb1" on the way to
  // the disk is enough.
  bool usb = false;
  for (const stdfs::path& part : disk)
    if (fs::from_path(part).startsWith(QLatin1String("usb"))) usb = true;
  if (usb || read_attr(disk / "removable") == QLatin1String("1")) return DRIVE_REMOVABLE;
  return DRIVE_FIXED;
}

std::vector<MountEntry> LinuxDriveSource::mounts() const {
  const stdfs::path info = roots_.proc / "self" / "mountinfo";
  const std::vector<MountEntry> all = mounts::parse_mountinfo(fs::read_file(info));
  // A later mount on the same point hides the earlier one.
  std::map<QString, size_t> last;
  // Ends up with the highest index for each mount point, so the loop below can tell whether an
  // entry is the top one.
  for (size_t i = 0; i < all.size(); ++i) last[all[i].mount_point] = i;
  std::vector<MountEntry> visible;
  std::map<std::pair<int, int>, size_t> by_device;  // bind mounts share the device number
  for (size_t i = 0; i < all.size(); ++i) {
    const MountEntry& m = all[i];
    if (last[m.mount_point] != i || !drive_type(m)) continue;
    const auto key = std::make_pair(m.major, m.minor);
    // The replacement takes the same slot, which keeps the indexes in by_device valid; for that
    // reason sorting has to wait until the loop is done.
    if (auto hit = by_device.find(key); hit != by_device.end()) {
      // Keep the mount of the whole file system over a bind mount of one of its folders.
      if (visible[hit->second].root != QLatin1String("/") && m.root == QLatin1String("/")) visible[hit->second] = m;
      continue;
    }
    by_device[key] = visible.size();
    visible.push_back(m);
  }
  std::sort(visible.begin(), visible.end(), [](const MountEntry& a, const MountEntry& b) {
    return text::code_point_less(a.mount_point, b.mount_point);
  });
  return visible;
}

std::optional<MountEntry> mount_of(const stdfs::path& folder, const stdfs::path& proc) {
  std::string table;
  try {
    table = fs::read_file(proc / "self" / "mountinfo");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return mount_of(folder, mounts::parse_mountinfo(table));
}

// Compares whole components, so "/media/usb" does not hold "/media/usb2". For "/media/usb/Music"
// both "/" and "/media/usb" match, and the second wins with three components against one.
std::optional<MountEntry> mount_of(const stdfs::path& folder, const std::vector<MountEntry>& table) {
  const MountEntry* best = nullptr;
  size_t best_depth = 0;
  const stdfs::path target = folder.lexically_normal();
  for (const MountEntry& m : table) {
    const stdfs::path point = fs::to_path(m.mount_point).lexically_normal();
    const auto [p, t] = std::mismatch(point.begin(), point.end(), target.begin(), target.end());
    // "/a/" ends in an empty name that "/a/b" does not have.
    if (p != point.end() && !(std::next(p) == point.end() && p->empty())) continue;
    const auto depth = static_cast<size_t>(std::distance(point.begin(), point.end()));
    // Only a smaller depth is skipped: at equal depth the later entry replaces the earlier one,
    // which is the mount on top.
    if (best && depth < best_depth) continue;
    best_depth = depth;
    best = &m;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::vector<DriveEntry> LinuxDriveSource::drives() const {
  std::vector<DriveEntry> out;
  for (const MountEntry& m : mounts()) out.push_back(DriveEntry{m.mount_point, drive_type(m).value_or(DRIVE_UNKNOWN)});
  return out;
}

// The links in by-label point at device nodes, such as "../../sdb1"; the last part of the target
// is compared with the block name, and the link's own name is the label.
QString LinuxDriveSource::label_of(const QString& block) const {
  if (block.isEmpty()) return {};
  std::error_code ec;
  stdfs::directory_iterator it(roots_.dev / "disk" / "by-label", ec);
  if (ec) return {};
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    const stdfs::path target = stdfs::read_symlink(it->path(), ec);
    if (!ec && fs::from_path(target.filename()) == block)
      return detail::decode_label_escapes(it->path().filename().string());
  }
  return {};
}

DriveInfo LinuxDriveSource::drive_info(const QString& root) const {
  DriveInfo info;
  struct statvfs sv {};
  // Sizes are read before the mount table, so they are still returned when the table cannot be
  // read. f_bavail counts the blocks open to unprivileged users, which can be fewer than the free
  // ones.
  if (::statvfs(fs::to_path(root).c_str(), &sv) == 0) {
    info.total_bytes = static_cast<int64_t>(sv.f_blocks) * static_cast<int64_t>(sv.f_frsize);
    info.free_bytes = static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
  }
  std::vector<MountEntry> all;
  try {
    all = mounts();
  } catch (const std::exception&) {
    return info;
  }
  for (const MountEntry& m : all) {
    // Exact text comparison: the root must be spelled as drives() gave it, or file system and
    // label stay empty.
    if (m.mount_point != root) continue;
    info.filesystem = m.fstype;
    info.label = label_of(block_name(m));
    break;
  }
  return info;
}

const DriveSource& default_drive_source() {
  static const LinuxDriveSource source;
  return source;
}

}  // namespace corvalen::devices
