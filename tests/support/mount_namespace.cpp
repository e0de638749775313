#include "support/mount_namespace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvalen::test {

namespace {

namespace stdfs = std::filesystem;

// A step that failed and its errno, or none. The probe runs in a fork of a process that may have
// threads, where nothing may allocate: the step is a fixed text and the message is made later.
struct Refusal {
  const char* step = nullptr;
  int err = 0;
  explicit operator bool() const { return step != nullptr; }
  std::string text(const std::string& scratch) const {
    std::string out = step;
    if (const std::size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, scratch);
    return err ? out + ": " + std::strerror(err) : out;
  }
};

Refusal refused(const char* step, int err = errno) { return {step, err}; }

// Whether the namespace's table lists the mount with this id as private: no "shared:N" among its
// propagation fields. A mount the table does not list counts as shared.
bool listed_private(std::uint64_t mount_id) {
  static char table[1 << 18];
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t size = 0;
  for (ssize_t n; size < sizeof table - 1 && (n = ::read(fd, table + size, sizeof table - 1 - size)) != 0;) {
    if (n > 0)
      size += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      break;
  }
  ::close(fd);
  table[size] = '\0';
  for (char* line = table; *line;) {
    char* end = std::strchr(line, '\n');
    if (end) *end = '\0';
    char* rest = nullptr;
    const unsigned long long id = std::strtoull(line, &rest, 10);
    if (rest != line && id == mount_id) {
      // The optional fields lie between the sixth field and the lone "-".
      const char* dash = std::strstr(line, " - ");
      const char* shared = std::strstr(line, " shared:");
      return dash && (!shared || shared > dash);
    }
    if (!end) break;
    line = end + 1;
  }
  return false;
}

// In a chroot "/" is no mount point and cannot be made private. The scratch folder (TMPDIR, where
// every test makes its folders) becomes a mount of this namespace's own instead: bound onto
// itself, then made private, so that nothing mounted below it is seen outside. A bind made below
// a shared mount would have shown outside at once; it is taken back, and the namespace refused.
Refusal private_scratch_mount(const char* scratch) {
  if (::mount(scratch, scratch, nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return refused("'/' is no mount point here (a chroot?), and %s could not be bound onto itself");
  struct statx st {};
  Refusal why;
  if (::statx(AT_FDCWD, scratch, 0, STATX_MNT_ID, &st) != 0 || !(st.stx_mask & STATX_MNT_ID))
    why = refused("statx %s");
  else if (!listed_private(st.stx_mnt_id))
    why = refused(
        "'/' is no mount point here (a chroot?), and the mount holding %s is shared with the namespace "
        "outside",
        0);
  else if (::mount(nullptr, scratch, nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    why = refused("%s made private");
  if (why) ::umount2(scratch, MNT_DETACH);
  return why;
}

Refusal try_enter(const char* scratch) {
  if (::unshare(CLONE_NEWNS) != 0) return refused("unshare -m");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return {};
  if (errno != EINVAL) return refused("'/' made private");
  return private_scratch_mount(scratch);
}

// The scratch folder by its real path; empty when there is none.
std::string scratch_folder() {
  std::error_code ec;
  const stdfs::path tmp = stdfs::temp_directory_path(ec);
  const stdfs::path real = ec ? stdfs::path() : stdfs::canonical(tmp, ec);
  return ec ? std::string() : real.string();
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
  const std::string scratch = scratch_folder();
  if (scratch.empty()) return "no temporary folder";
  // The child tells why through a pipe: the step (a literal, at the same address here, since the
  // child is a fork of this process) and the errno.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::string("fork: ") + std::strerror(err);
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    const Refusal why = try_enter(scratch.c_str());
    if (why) (void)!::write(pipe_fds[1], &why, sizeof why);
    ::_exit(why ? 1 : 0);
  }
  ::close(pipe_fds[1]);
  Refusal why;
  ssize_t n;
  while ((n = ::read(pipe_fds[0], &why, sizeof why)) < 0 && errno == EINTR) {
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return "no private mount namespace here: " +
         (n == static_cast<ssize_t>(sizeof why) && why ? why.text(scratch) : std::string("the probe did not finish"));
}

void enter_mount_namespace() {
  const std::string scratch = scratch_folder();
  if (scratch.empty()) throw std::runtime_error("private mount namespace: no temporary folder");
  if (const Refusal why = try_enter(scratch.c_str()))
    throw std::runtime_error("private mount namespace: " + why.text(scratch));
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
