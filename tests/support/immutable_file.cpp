/*
 * Reads the file's flag word with an ioctl, changes one bit and writes it back, on construction
 * and again on destruction if the first change succeeded.
 */
#include "support/immutable_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace corvalen::test {

namespace {

bool set_immutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The set call replaces the whole flag word, so the file's other flags are carried over.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

ImmutableFile::ImmutableFile(std::filesystem::path path)
    : path_(std::move(path)), active_(set_immutable(path_, true)) {}

ImmutableFile::~ImmutableFile() {
  if (active_) set_immutable(path_, false);
}

}  // namespace corvalen::test
