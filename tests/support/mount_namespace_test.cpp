// The mount namespace of the root tests inside a chroot, whose "/" is no mount point: the
// namespace is still had, and what a scenario mounts stays inside it.
#include "support/mount_namespace.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <sys/mount.h>
#include <unistd.h>

namespace corvalen::test {
namespace {

namespace stdfs = std::filesystem;

// Whether the namespace's table lists a mount at this point (its fifth field).
bool mount_listed(const std::string& mount_point) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == mount_point) return true;
  }
  return false;
}

// In a namespace of its own (so that the chroot's /proc mount goes with it), a chroot into a
// plain folder with /proc and a temporary folder, as a fresh root made by debootstrap is; there a
// scenario's tmpfs is mounted and seen, and the chroot's own table stays as it was.
void inside_a_chroot(const stdfs::path& root) {
  enter_mount_namespace();
  for (const char* dir : {"proc", "tmp"}) stdfs::create_directories(root / dir);
  Mounts outer;
  outer.bind("/proc", root / "proc");
  if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0)
    throw std::runtime_error(std::string("chroot: ") + std::strerror(errno));
  ::setenv("TMPDIR", "/tmp", 1);
  NS_EXPECT(!mount_listed("/"));

  const std::string why = mount_namespace_unavailable();
  if (!why.empty()) throw std::runtime_error("refused: " + why);
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      enter_mount_namespace();
      stdfs::create_directories("/tmp/dev");
      Mounts mounts;
      mounts.tmpfs("/tmp/dev", "1m");
      NS_EXPECT(mount_listed("/tmp/dev"));
      std::ofstream("/tmp/dev/song.mp3") << "x";
      NS_EXPECT(stdfs::exists("/tmp/dev/song.mp3"));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  int status = 0;
  NS_EXPECT(child > 0 && ::waitpid(child, &status, 0) == child);
  NS_EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Nothing of the child's namespace is left in the one around it, and what it wrote went with
  // its tmpfs.
  NS_EXPECT(!mount_listed("/tmp") && !mount_listed("/tmp/dev"));
  NS_EXPECT(!stdfs::exists("/tmp/dev/song.mp3"));
}

TEST(MountNamespaceDeathTest, IsHadInAChrootWhoseRootIsNoMountPoint) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const stdfs::path at = stdfs::canonical(root.path().toStdString());
  RUN_IN_MOUNT_NAMESPACE([&] { inside_a_chroot(at); });
}

}  // namespace
}  // namespace corvalen::test
