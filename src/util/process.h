#pragma once
// Child processes started directly from an argument vector (posix_spawn, no shell): working
// folder, complete environment, where each standard stream goes, and a process group of its own
// so that a signal reaches everything the child started. No descriptor above 2 is inherited.
//
// A started child is a ChildProcess: polling keeps the exit code of the waitpid that reaped it,
// and every live child is listed where an abrupt end of the program (a second Ctrl-C) can still
// kill it with async-signal-safe calls only.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvalen::process {

// Where one standard stream of the child goes.
struct Stdio {
  enum Kind { INHERIT, NULL_DEVICE, FD, TO_STDOUT };
  Kind kind = INHERIT;
  int fd = -1;
  static Stdio inherit() { return {INHERIT, -1}; }
  static Stdio null_device() { return {NULL_DEVICE, -1}; }
  static Stdio to_fd(int fd) { return {FD, fd}; }
  // Standard error only: the same destination as standard output.
  static Stdio to_stdout() { return {TO_STDOUT, -1}; }
};

struct SpawnOptions {
  std::optional<std::filesystem::path> cwd;     // absent: ours
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; absent: our environment
  Stdio in = Stdio::null_device();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
  bool own_process_group = true;
};

// The environment of this process as "NAME=value" entries, in its order.
std::vector<std::string> current_environment();
// `env` with NAME set to `value`: an existing entry is replaced in its place, else appended.
void set_env_entry(std::vector<std::string>& env, const std::string& name, const std::string& value);
// The value of NAME in `env`, absent when there is none.
std::optional<std::string> env_entry(const std::vector<std::string>& env, const std::string& name);

// The running program's executable (links resolved); empty when it cannot be read.
std::filesystem::path executable_path();

class ChildProcess {
 public:
  // Starts argv[0] (a path; the search path is not consulted). Throws std::system_error with the
  // errno of the failed start (a missing program, a missing working folder, ...).
  static std::shared_ptr<ChildProcess> start(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  ~ChildProcess();  // a child still running is killed and reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the child has ended (its status, or minus the signal that ended it),
  // absent while it runs. Never blocks; safe from several threads.
  std::optional<int> poll();
  // SIGTERM / SIGKILL to the child's process group (to the child alone without one). A child
  // already reaped is left alone.
  void terminate();
  void kill();
  // Waits up to `timeout` for the end; the exit code, or absent when it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Waits without limit.
  int wait();

 private:
  ChildProcess(pid_t pid, bool group) : pid_(pid), group_(group) {}
  void signal(int sig);

  const pid_t pid_;
  const bool group_;
  std::mutex mutex_;
  std::optional<int> exit_code_;
};

// Kills (SIGKILL) every child started through ChildProcess that has not been reaped, with their
// process groups. Async-signal-safe: for a signal handler that is about to end the program.
void kill_live_children_now() noexcept;

}  // namespace corvalen::process
