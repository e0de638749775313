// The choice between the command line and the window, run as the built program.
#include "entry.h"

#include "support/run_program.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <csignal>

namespace corvalen {
namespace {

TEST(Entry, OnlyTheBareProgramOpensTheWindow) {
  test::TempAppData appdata;
  const std::vector<std::pair<std::string, std::string>> env = {{"APPDATA", appdata.path().toStdString()},
                                                                {"QT_QPA_PLATFORM", "offscreen"}};
  // Any argument goes to the command line, which answers help and mistakes itself.
  const std::pair<std::vector<std::string>, int> cli_cases[] = {
      {{"version", "--help"}, 0}, {{"--help"}, 0}, {{"-h"}, 0}, {{"Version"}, 2}, {{"--style", "fusion"}, 2}};
  for (const auto& [args, code] : cli_cases) {
    const test::RunResult cli = test::run_corvalen(args, env);
    EXPECT_EQ(cli.exit_code, code) << args[0];
    EXPECT_FALSE((code == 0 ? cli.out : cli.err).empty()) << args[0];
  }

  // A user-added device folder: the window's discovery finds it, so it has nothing to warn about.
  QTemporaryDir device;
  ASSERT_EQ(test::run_corvalen({"device", "add", device.path().toStdString()}, env).exit_code, 0);

  // Without arguments the window opens, stays up until it is interrupted, then closes as on a
  // close (its servers with it) and says nothing.
  {
    test::RunOptions options;
    options.env = env;
    options.env.emplace_back("CORVALEN_UPDATE_DISABLE", "1");
    options.env.emplace_back("XDG_RUNTIME_DIR", appdata.path().toStdString());
    // The offscreen platform plugin notes on standard error that it cannot propagate size hints.
    options.env.emplace_back("QT_LOGGING_RULES", "default.warning=false");
    options.interrupt_after = std::chrono::milliseconds(2500);
    options.interrupt_once_caught = true;  // a loaded machine may take longer to get the window up
    const test::RunResult r = test::run_program(options);
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// Where no display can be reached, the window says so in one line of ours instead of the
// toolkit's abort.
TEST(Entry, WithoutADisplayTheWindowSaysSoAndGivesOne) {
  test::TempAppData appdata;
  test::RunOptions options;
  options.env = {{"APPDATA", appdata.path().toStdString()}, {"CORVALEN_UPDATE_DISABLE", "1"}};
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  const test::RunResult r = test::run_program(options);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "corvalen: 找不到图形显示（DISPLAY 未设置，WAYLAND_DISPLAY 未设置）；命令行用法见 corvalen --help\n");
}

int fake_window(int& argc, char**) { return argc == 1 ? 42 : 0; }

TEST(Entry, TheWindowGetsTheBareStart) {
  char prog[] = "corvalen";
  char* argv[] = {prog, nullptr};
  EXPECT_EQ(entry_main(1, argv, &fake_window), 42);
}

int failing_window(int&, char**) { throw std::runtime_error("窗口坏了"); }

TEST(Entry, AFailureEscapingTheFrontEndGivesOneAndItsTrace) {
  char prog[] = "corvalen";
  char* argv[] = {prog, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(entry_main(1, argv, &failing_window), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "RuntimeError: 窗口坏了\n");
}

}  // namespace
}  // namespace corvalen
