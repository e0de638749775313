#pragma once
// Runs the built program (or any executable) as a child process for end-to-end tests.
#include "support/build_paths.h"

#include <QString>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvalen::test {

struct RunOptions {
  std::vector<std::string> args;  // after the program name
  // Added to (or replacing in) the test's own environment, such as {"APPDATA", dir}.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset_env;
  std::optional<std::string> stdin_data;  // absent: standard input is /dev/null
  std::string working_dir;                // empty: the test's own
  std::chrono::milliseconds timeout{60000};
  // `interrupt_signal` (SIGINT unless set) after this delay, or once this text has appeared on
  // standard output or error.
  std::optional<std::chrono::milliseconds> interrupt_after;
  std::optional<std::string> interrupt_on_output;
  // Or once this answers true (asked every few milliseconds while the child runs), for a state
  // the child leaves outside its output (a file it made).
  std::function<bool()> interrupt_when;
  int interrupt_signal = SIGINT;
  // Called with standard output and error so far each time more of them arrives, for a test that
  // acts on what a running child has said.
  std::function<void(const std::string& out, const std::string& err)> on_output;
  // Held back (past interrupt_after as well) until the child has a handler of its own for the
  // signal, so that a slow start is not ended by the signal's default action.
  bool interrupt_once_caught = false;
  std::string program = built_program_path();
};

struct RunResult {
  int exit_code = -1;        // the exit status, or 128 + signal number when a signal ended it
  int term_signal = 0;       // the signal that ended the child, 0 when it exited
  bool timed_out = false;    // killed after the time-out
  bool interrupted = false;  // the interrupt signal was sent
  std::string out;
  std::string err;
  QString out_text() const { return QString::fromUtf8(out); }
  QString err_text() const { return QString::fromUtf8(err); }
  // Standard output without the sync's " · 用时 N 秒" part, which a loaded machine adds to runs
  // that take a second or more: what the tests compare is the same on a quick and a slow run.
  QString out_untimed() const;
};

RunResult run_program(const RunOptions& options);
// A run while this process holds the flock of `lock_file` (made when missing), as another run
// holding a device does: once the child has said `line` on its output it is sent the interrupt
// (`interrupt`), or the lock is let go so that the child goes on. Sets the options' own
// interrupt_on_output or on_output. Throws std::runtime_error when the lock cannot be held.
RunResult run_while_locked(RunOptions options, const std::filesystem::path& lock_file, const std::string& line,
                           bool interrupt);
// The program with these arguments and environment additions.
RunResult run_corvalen(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {});

}  // namespace corvalen::test
