/*
 * Mounts a tmpfs of limited size over a temporary folder, or keeps the reason why it could not.
 */
#include "support/small_tmpfs.h"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

namespace corvalen::test {

SmallTmpfs::SmallTmpfs(std::size_t bytes) {
  if (::geteuid() != 0) {
    reason_ = "a small tmpfs needs root to mount";
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir_.path().toLocal8Bit().constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    reason_ = std::string("tmpfs could not be mounted: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  // This runs before dir_ removes the folder. MNT_DETACH takes the mount off the path even while a
  // file on it is still open.
  if (mounted_) ::umount2(dir_.path().toLocal8Bit().constData(), MNT_DETACH);
}

std::filesystem::path SmallTmpfs::root() const { return std::filesystem::path(dir_.path().toStdString()); }

}  // namespace corvalen::test
