#include "support/mount_namespace.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvalen::test {

namespace {

// Which of the two steps failed, as the child's exit status carries it.
constexpr int UNSHARE_FAILED = 1;
constexpr int PRIVATE_FAILED = 2;

}  // namespace

bool enter_private_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::string private_mount_namespace_unavailable() {
  if (::geteuid() != 0) return "a mount namespace of its own needs root (as in CI)";
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    int step = 0;
    if (::unshare(CLONE_NEWNS) != 0) {
      step = UNSHARE_FAILED;
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      step = PRIVATE_FAILED;
    }
    const int error = errno;
    if (step != 0 && ::write(pipe_fds[1], &error, sizeof error) != static_cast<ssize_t>(sizeof error)) step = 3;
    ::_exit(step);
  }
  ::close(pipe_fds[1]);
  if (child < 0) {
    ::close(pipe_fds[0]);
    return std::string("fork: ") + std::strerror(errno);
  }
  int error = 0;
  if (::read(pipe_fds[0], &error, sizeof error) != static_cast<ssize_t>(sizeof error)) error = 0;
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return "the mount namespace probe ended abnormally";
  switch (WEXITSTATUS(status)) {
    case 0: return "";
    case UNSHARE_FAILED: return std::string("no mount namespace of its own here (unshare -m): ") + std::strerror(error);
    case PRIVATE_FAILED:
      return std::string("the mounts cannot be made private here (/ is not a mount point, as in a chroot): ") +
             std::strerror(error);
    default: return "the mount namespace probe failed";
  }
}

}  // namespace corvalen::test
