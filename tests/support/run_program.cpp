/*
 * Starts a child process, feeds it optional standard input and collects its output and error
 * through pipes until both end or the deadline passes. run_program does the work, and the two
 * functions after it only fill in RunOptions and call it. A single poll loop on the calling thread
 * reads the output, runs the caller's callbacks and decides when the interrupt is sent. The child
 * is reaped after the loop, and its wait status becomes the result's exit code.
 */
#include "support/run_program.h"

#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/file.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvalen::test {
namespace {

// A time-out only ends a child that hangs. The sanitizer build's program is unoptimised and
// instrumented, several times slower (a sync that reads a 64 MiB record log takes some 20 s
// there against 1 s), so its children get five times as long before they count as hung.
#if defined(__SANITIZE_ADDRESS__)
constexpr int TIMEOUT_SCALE = 5;
#else
constexpr int TIMEOUT_SCALE = 1;
#endif

// An inherited entry is left out when its name is in unset_env or env, and the env pairs are
// appended afterwards, so a name in both lists ends up set. With A=1 inherited and {"A", "2"} in
// env, the child sees only A=2.
std::vector<std::string> child_environment(const RunOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : o.unset_env) drop = drop || key == u;
    for (const auto& [k, v] : o.env) drop = drop || key == k;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
  return env;
}

// Whether the process has a handler of its own for the signal (its "SigCgt" mask).
bool catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The mask is hexadecimal, with signal n at bit n - 1. SIGINT is 2, so a mask of 4002 gives
  // (0x4002 >> 1) & 1 = 1.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

}  // namespace

RunResult run_program(const RunOptions& o) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // The copies dup2 makes on 0, 1 and 2 lose the close-on-exec flag, while the original ends
  // vanish at execve. A child that kept in_pipe[1] would never see the end of its own input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<std::string> argv_s{o.program};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  // The pointers lead into argv_s and env_s, which must stay unchanged until execve. Building both
  // lists before the fork spares the child any allocation, which could hang on a lock another
  // thread held at that moment.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(o);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (o.stdin_data) {
      ::dup2(in_pipe[0], STDIN_FILENO);
    } else {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
    }
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // The test runner may ignore or catch these; the child starts with the defaults.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    if (!o.working_dir.empty() && ::chdir(o.working_dir.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (o.stdin_data) {
    // Small inputs fit the pipe buffer; the child reads them at its own pace.
    const std::string& d = *o.stdin_data;
    size_t off = 0;
    ::signal(SIGPIPE, SIG_IGN);
    while (off < d.size()) {
      ssize_t n = ::write(in_pipe[1], d.data() + off, d.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // With SIGPIPE ignored, a child that closed its input early shows up here as EPIPE. The rest
      // of the input is dropped and the run goes on.
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::close(in_pipe[1]);

  RunResult r;
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  // The clock starts once the input is written. The scale stretches the time-out alone: 60 s
  // becomes 300 s at scale 5, while interrupt_after stays as given.
  const auto deadline = start + o.timeout * TIMEOUT_SCALE;
  bool out_open = true, err_open = true;
  // Sends the signal at most once. The delay, the text and the predicate are alternatives, and
  // interrupt_once_caught can still hold back a signal that is due until a later pass.
  auto maybe_interrupt = [&] {
    if (r.interrupted) return;
    bool due = o.interrupt_after && clock::now() - start >= *o.interrupt_after;
    // The search covers all the output so far, so a text split between two reads is still found.
    if (o.interrupt_on_output && (r.out.find(*o.interrupt_on_output) != std::string::npos ||
                                  r.err.find(*o.interrupt_on_output) != std::string::npos)) {
      due = true;
    }
    if (o.interrupt_when && o.interrupt_when()) due = true;
    if (due && o.interrupt_once_caught && !catches(pid, o.interrupt_signal)) due = false;
    if (due) {
      ::kill(pid, o.interrupt_signal);
      r.interrupted = true;
    }
  };
  // The loop waits for the end of both streams, not for the child's exit, so output left in the
  // pipes is still read. A grandchild that inherited a stream keeps it open as well.
  while (out_open || err_open) {
    maybe_interrupt();
    const auto now = clock::now();
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (o.interrupt_after && !r.interrupted) {
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(start + *o.interrupt_after - now).count();
      // With 60000 ms left and the interrupt due in 250 ms, the wait is 250 ms. The lower bound of
      // 0 matters because poll takes a negative time as no limit.
      wait_ms = std::max<long long>(0, std::min<long long>(wait_ms, until));
    }
    // Past its delay, a signal held back for the child's handler is tried again every 20 ms.
    if (o.interrupt_once_caught && !r.interrupted) wait_ms = std::clamp<long long>(wait_ms, 1, 20);
    // poll passes over a descriptor of -1 and leaves its revents at 0, so an ended stream drops
    // out while the other keeps its index.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    // A change the predicate looks for cannot wake poll, so the sleep is cut to 2 ms while it is
    // still being asked.
    const long long most = o.interrupt_when && !r.interrupted ? 2 : 1000;
    int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(wait_ms, most)));
    if (rc < 0 && errno != EINTR) break;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come with data still in the pipe, so it leads to a read as well. Only a read
      // that returns 0 or fails other than by EINTR ends the stream.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        if (o.on_output) o.on_output(r.out, r.err);
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  // The read ends are closed before this wait, so a child that still writes gets SIGPIPE or EPIPE
  // instead of blocking on a full pipe.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
    // A child ended by SIGINT gives 130 with term_signal 2. One that handles the signal and exits
    // keeps its own status and term_signal 0.
    r.exit_code = 128 + r.term_signal;
  }
  return r;
}

QString RunResult::out_untimed() const {
  static const QRegularExpression elapsed(QStringLiteral(" · 用时 [0-9]+(\\.[0-9]+)? 秒"));
  return out_text().remove(elapsed);
}

RunResult run_while_locked(RunOptions options, const std::filesystem::path& lock_file, const std::string& line,
                           bool interrupt) {
  // Close-on-exec: the lock is this process's alone, never the child's too.
  struct Held {
    int fd = -1;
    ~Held() { let_go(); }
    // Closing the only descriptor releases the flock. The reset to -1 lets this run again, from
    // on_output or the destructor, without closing a number that has since been reused.
    void let_go() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  } held{::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
  if (held.fd < 0 || ::flock(held.fd, LOCK_EX) != 0)
    throw std::runtime_error("cannot hold the lock of " + lock_file.string() + ": " + std::strerror(errno));
  // With `interrupt` the lock stays held until the run is over. Otherwise the callback refers to
  // `held`, which outlives the run_program call below.
  if (interrupt)
    options.interrupt_on_output = line;
  else
    options.on_output = [&held, line](const std::string& out, const std::string&) {
      if (out.find(line) != std::string::npos) held.let_go();
    };
  return run_program(options);
}

RunResult run_corvalen(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
  RunOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  return run_program(o);
}

}  // namespace corvalen::test
