#include "util/process.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace corvalen::process {

namespace {

// Live children for kill_live_children_now(): plain slots a signal handler may read. A child that
// finds no free slot is simply not listed (the normal stop paths still reach it).
constexpr size_t LIVE_SLOTS = 64;
std::array<std::atomic<pid_t>, LIVE_SLOTS> g_live{};
std::array<std::atomic<bool>, LIVE_SLOTS> g_live_group{};

void list_live(pid_t pid, bool group) {
  for (size_t i = 0; i < LIVE_SLOTS; ++i) {
    pid_t expected = 0;
    if (g_live[i].compare_exchange_strong(expected, pid)) {
      g_live_group[i].store(group);
      return;
    }
  }
}

void unlist_live(pid_t pid) {
  for (auto& slot : g_live) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// The file actions for one standard stream; false with errno set when one cannot be added.
int add_stream(posix_spawn_file_actions_t& actions, int target, const Stdio& stdio) {
  switch (stdio.kind) {
    case Stdio::INHERIT: return 0;
    case Stdio::NULL_DEVICE:
      return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::FD: return posix_spawn_file_actions_adddup2(&actions, stdio.fd, target);
    case Stdio::TO_STDOUT: return posix_spawn_file_actions_adddup2(&actions, 1, target);
  }
  return EINVAL;
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void set_env_entry(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  for (std::string& entry : env) {
    if (entry.compare(0, prefix.size(), prefix) == 0) {
      entry = prefix + value;
      return;
    }
  }
  env.push_back(prefix + value);
}

std::optional<std::string> env_entry(const std::vector<std::string>& env, const std::string& name) {
  const std::string prefix = name + "=";
  for (const std::string& entry : env)
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  return std::nullopt;
}

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return std::filesystem::weakly_canonical(exe, ec);
}

std::shared_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "spawn: empty argument list");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int rc = add_stream(actions, 0, options.in);
  // Standard output first, so that a standard error sent "to standard output" finds it in place.
  if (rc == 0) rc = add_stream(actions, 1, options.out);
  if (rc == 0) rc = add_stream(actions, 2, options.err);
  // Nothing else of ours (database, log files, sockets, lock files) reaches the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && options.cwd) rc = posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.own_process_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
  } else {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  // The child starts with no signal blocked and the usual dispositions, whatever this thread has.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
  list_live(pid, options.own_process_group);
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, options.own_process_group));
}

ChildProcess::~ChildProcess() {
  if (!poll()) {
    kill();
    wait();
  }
}

std::optional<int> ChildProcess::poll() {
  std::lock_guard lock(mutex_);
  if (exit_code_) return exit_code_;
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      exit_code_ = exit_code_of(status);
      unlist_live(pid_);
      return exit_code_;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == ECHILD) {
      // Reaped elsewhere (a SIGCHLD handler set to ignore): the code is lost, the child is gone.
      exit_code_ = -1;
      unlist_live(pid_);
      return exit_code_;
    }
    return std::nullopt;
  }
}

void ChildProcess::signal(int sig) {
  std::lock_guard lock(mutex_);
  if (exit_code_) return;
  if (group_ && ::kill(-pid_, sig) == 0) return;
  ::kill(pid_, sig);
}

void ChildProcess::terminate() { signal(SIGTERM); }

void ChildProcess::kill() { signal(SIGKILL); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    if (auto code = poll()) return code;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, std::chrono::steady_clock::duration(deadline - now)));
  }
}

int ChildProcess::wait() {
  // Polling rather than a blocking waitpid, so that no lock is held while the child runs and
  // another thread can still signal it.
  for (;;)
    if (auto code = wait(std::chrono::hours(1))) return *code;
}

void kill_live_children_now() noexcept {
  for (size_t i = 0; i < LIVE_SLOTS; ++i) {
    const pid_t pid = g_live[i].load();
    if (pid <= 0) continue;
    if (!g_live_group[i].load() || ::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }
}

}  // namespace corvalen::process
