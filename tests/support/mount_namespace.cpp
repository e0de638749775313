#include "support/mount_namespace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvalen::test {

namespace {

// 0, or the errno of the step that failed.
int try_enter() {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  return 0;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

std::string failure_in_child(int (*step)(), const std::string& what) {
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) ::_exit(step());
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const int err = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  return what + (err ? std::strerror(err) : "the probe did not finish");
}

std::string mount_namespace_unavailable() {
  if (::geteuid() != 0) return "a private mount namespace needs root (as in CI)";
  return failure_in_child(try_enter, "no private mount namespace here (unshare -m, '/' made private): ");
}

void enter_mount_namespace() {
  if (const int err = try_enter(); err != 0) {
    errno = err;
    fail("private mount namespace");
  }
}

void run_scenario(const std::function<void()>& scenario) {
  int status = 0;
  try {
    scenario();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

Mounts::~Mounts() {
  for (auto it = points_.rbegin(); it != points_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

void Mounts::tmpfs(const std::filesystem::path& at, const std::string& size) {
  const std::string options = "size=" + size;
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) fail("mount tmpfs " + at.string());
  points_.push_back(at);
}

void Mounts::bind(const std::filesystem::path& from, const std::filesystem::path& at) {
  if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("mount --bind " + at.string());
  points_.push_back(at);
}

void Mounts::unplug(const std::filesystem::path& at) {
  if (::umount2(at.c_str(), MNT_DETACH) != 0) fail("umount -l " + at.string());
}

}  // namespace corvalen::test
