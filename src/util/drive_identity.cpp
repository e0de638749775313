#include "util/drive_identity.h"

#include "util/fs.h"
#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QByteArray>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace corvalen::mounts {

namespace {

Seam<detail::DriveQuery>& drive_query() {
  static Seam<detail::DriveQuery> s;
  return s;
}

// The number as the kernel encodes a device for statfs where a driver gives its device number as
// f_fsid (huge_encode_dev).
unsigned long long kernel_encoding(dev_t dev) {
  const unsigned long long major = ::major(dev), minor = ::minor(dev);
  return (minor & 0xff) | (major << 8) | ((minor & ~0xffULL) << 12);
}

unsigned long long fsid_of(const struct statfs& st) {
  static_assert(sizeof(st.f_fsid) == 2 * sizeof(int));
  unsigned int val[2];
  std::memcpy(val, &st.f_fsid, sizeof val);
  return (static_cast<unsigned long long>(val[1]) << 32) | val[0];
}

// The first line of a small file, without its line end; empty when it cannot be read.
std::string first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

// The file system UUID a udev database entry records ("E:ID_FS_UUID=…").
QString udev_uuid(dev_t dev, const DriveRoots& roots) {
  std::ifstream in(roots.udev / ("b" + std::to_string(::major(dev)) + ":" + std::to_string(::minor(dev))));
  static const std::string key = "E:ID_FS_UUID=";
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size())
      return text::from_utf8(std::string_view(line).substr(key.size()));
  return {};
}

// The link of /dev/disk/by-uuid whose device (by its name's number in sysfs) is `dev`.
QString by_uuid(dev_t dev, const DriveRoots& roots) {
  const std::string wanted = std::to_string(::major(dev)) + ":" + std::to_string(::minor(dev));
  std::error_code ec;
  for (std::filesystem::directory_iterator it(roots.dev / "disk" / "by-uuid", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), link_ec);
    if (link_ec || target.filename().empty()) continue;
    if (first_line(roots.sys / "class" / "block" / target.filename() / "dev") == wanted)
      return text::from_utf8(it->path().filename().string());
  }
  return {};
}

}  // namespace

bool lasting_identity(const QString& id) {
  return !id.isEmpty() && !id.startsWith(QLatin1String("dev:")) && !is_lost_drive(id);
}

bool is_lost_drive(const QString& id) { return id.startsWith(QLatin1String("lost:")); }

QString lost_drive(const QString& recorded) {
  return is_lost_drive(recorded) ? recorded : QStringLiteral("lost:") + recorded;
}

bool DriveIdentity::lasting() const { return lasting_identity(id); }

QString device_number_identity(dev_t dev) { return QStringLiteral("dev:%1:%2").arg(::major(dev)).arg(::minor(dev)); }

QString block_device_uuid(dev_t dev, const DriveRoots& roots) {
  // A file system without a block device (tmpfs, a network share, FUSE) has major 0.
  if (::major(dev) == 0) return {};
  if (QString uuid = udev_uuid(dev, roots); !uuid.isEmpty()) return uuid;
  return by_uuid(dev, roots);
}

DriveIdentity identity_of(dev_t dev, unsigned long long fsid, const DriveRoots& roots) {
  if (fsid != 0 && fsid != kernel_encoding(dev) && fsid != static_cast<unsigned long long>(dev))
    return {QStringLiteral("fsid:%1").arg(fsid, 16, 16, QLatin1Char('0')), dev};
  if (const QString uuid = block_device_uuid(dev, roots); !uuid.isEmpty()) return {QStringLiteral("uuid:") + uuid, dev};
  return {device_number_identity(dev), dev};
}

DriveIdentity drive_identity(int fd, const DriveRoots& roots) {
  struct stat st {};
  struct statfs sf {};
  if (::fstat(fd, &st) != 0) return {};
  // No statfs answer: the device number is all there is.
  const unsigned long long fsid = ::fstatfs(fd, &sf) == 0 ? fsid_of(sf) : 0;
  return identity_of(st.st_dev, fsid, roots);
}

DriveIdentity drive_identity(const QString& path, const DriveRoots& roots) {
  if (const detail::DriveQuery query = drive_query().get()) {
    struct stat st {};
    if (::stat(text::to_utf8(path).c_str(), &st) != 0) return {};
    if (std::optional<QString> id = query(path)) return {*id, st.st_dev};
  }
  const fs::UniqueFd fd(::open(text::to_utf8(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return {};
  return drive_identity(fd.get(), roots);
}

bool same_drive(const QString& recorded, const DriveIdentity& now) {
  return recorded == now.id && lasting_identity(recorded);
}

DriveIdentity SongDrives::at(const QString& path) {
  QString folder = fs::parent_of(path);
  if (const auto it = folders_.constFind(folder); it != folders_.cend()) return *it;
  DriveIdentity identity;
  // The nearest folder that is there: a folder gone with the drive that held it (a mount point
  // removed) is answered by the drive that holds what is left above it.
  for (QString dir = folder;; dir = fs::parent_of(dir)) {
    if (const detail::DriveQuery query = drive_query().get()) {
      struct stat st {};
      if (::stat(text::to_utf8(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (std::optional<QString> id = query(dir)) {
          identity = {*id, st.st_dev};
          break;
        }
      }
    }
    const fs::UniqueFd fd(::open(text::to_utf8(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (fd) {
      struct stat st {};
      if (::fstat(fd.get(), &st) == 0) identity = known_.of(dir, fd.get(), st.st_dev);
      break;
    }
    if (errno != ENOENT && errno != ENOTDIR) break;  // there, but not to be examined
    if (dir == fs::parent_of(dir)) break;
  }
  folders_.insert(folder, identity);
  return identity;
}

bool SongDrives::attached(const QString& recorded, const QString& path) {
  if (recorded.isEmpty()) return true;
  if (is_lost_drive(recorded)) return false;
  const DriveIdentity now = at(path);
  return now.id.isEmpty() || now.id == recorded;
}

DriveIdentity DriveIdentities::of(const QString& path, int fd, dev_t dev) {
  if (const detail::DriveQuery query = drive_query().get())
    if (std::optional<QString> id = query(path)) return {*id, dev};
  if (auto it = known_.find(dev); it != known_.end()) return it->second;
  DriveIdentity identity = drive_identity(fd, roots_);
  // A folder whose drive could not be examined is told by its number alone.
  if (identity.id.isEmpty()) identity = {device_number_identity(dev), dev};
  return known_.emplace(dev, std::move(identity)).first->second;
}

detail::DriveQuery detail::set_drive_query(DriveQuery query) { return drive_query().set(std::move(query)); }

}  // namespace corvalen::mounts
