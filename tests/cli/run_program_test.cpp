// The child-process runner that the end-to-end tests rely on.
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <csignal>

namespace corvalen::test {
namespace {

RunOptions shell(const std::string& script) {
  RunOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

TEST(RunProgram, PassesInputEnvironmentAndCollectsBothStreams) {
  RunOptions o = shell("echo \"$CORVALEN_T\"; cat; echo oops >&2; exit 3");
  o.env = {{"CORVALEN_T", "值"}};
  o.stdin_data = "line 1\nline 2\n";
  const RunResult r = run_program(o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "值\nline 1\nline 2\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timed_out);

  RunOptions unset = shell("echo \"[${HOME-none}]\"");
  unset.unset_env = {"HOME"};
  EXPECT_EQ(run_program(unset).out, "[none]\n");
}

TEST(RunProgram, InterruptsOnTextOrAfterADelay) {
  RunOptions on_text = shell("echo ready; exec sleep 20");
  on_text.interrupt_on_output = "ready";
  const RunResult a = run_program(on_text);
  EXPECT_TRUE(a.interrupted);
  EXPECT_EQ(a.term_signal, SIGINT);
  EXPECT_EQ(a.exit_code, 130);

  RunOptions delayed = shell("exec sleep 20");
  delayed.interrupt_after = std::chrono::milliseconds(100);
  const RunResult b = run_program(delayed);
  EXPECT_TRUE(b.interrupted);
  EXPECT_EQ(b.term_signal, SIGINT);

  // Held back until the child handles the signal: a start slower than the delay is not cut short.
  RunOptions caught;
  caught.program = "/usr/bin/perl";  // a shell catches SIGINT for its own waits from the start
  caught.args = {"-e",
                 "select(undef, undef, undef, 0.5); $| = 1; $SIG{INT} = sub { print \"caught\\n\"; exit 0 }; "
                 "sleep 1 while 1"};
  caught.interrupt_after = std::chrono::milliseconds(0);
  caught.interrupt_once_caught = true;
  const RunResult c = run_program(caught);
  EXPECT_TRUE(c.interrupted);
  EXPECT_EQ(c.term_signal, 0);
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_EQ(c.out, "caught\n");
}

TEST(RunProgram, KillsAChildThatOutlivesItsTimeOut) {
  RunOptions o = shell("exec sleep 20");
  o.timeout = std::chrono::milliseconds(200);
  const RunResult r = run_program(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

}  // namespace
}  // namespace corvalen::test
