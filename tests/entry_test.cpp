// The choice between the command line and the window, run as the built program.
#include "entry.h"

#include "support/run_program.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <csignal>

namespace corvalen {
namespace {

TEST(Entry, CommandNamesAreTheElevenTopLevelCommands) {
  EXPECT_EQ(CLI_COMMANDS(), (QSet<QString>{"device", "playlist", "preview", "logs", "list", "version", "scan",
                                           "convert", "doctor", "service-check", "sync"}));
}

TEST(Entry, OnlyAnExactCommandNameFirstRunsTheCommandLine) {
  test::TempAppData appdata;
  const std::vector<std::pair<std::string, std::string>> env = {{"APPDATA", appdata.path().toStdString()},
                                                                {"QT_QPA_PLATFORM", "offscreen"}};
  const test::RunResult cli = test::run_corvalen({"version", "--help"}, env);
  EXPECT_EQ(cli.exit_code, 0);
  EXPECT_NE(cli.out.find("version"), std::string::npos);

  // A user-added device folder: the window's discovery finds it, so it has nothing to warn about.
  QTemporaryDir device;
  ASSERT_EQ(test::run_corvalen({"device", "add", device.path().toStdString()}, env).exit_code, 0);

  // Everything else opens the window, which stays up until it is interrupted, then closes as on a
  // close (its servers with it) and says nothing.
  const std::vector<std::vector<std::string>> window_cases = {{}, {"--help"}, {"Version"}};
  for (const auto& args : window_cases) {
    test::RunOptions options;
    options.args = args;
    options.env = env;
    options.env.emplace_back("CORVALEN_UPDATE_DISABLE", "1");
    options.env.emplace_back("XDG_RUNTIME_DIR", appdata.path().toStdString());
    // The offscreen platform plugin notes on standard error that it cannot propagate size hints.
    options.env.emplace_back("QT_LOGGING_RULES", "default.warning=false");
    options.interrupt_after = std::chrono::milliseconds(2500);
    const test::RunResult r = test::run_program(options);
    EXPECT_TRUE(r.interrupted) << (args.empty() ? "<none>" : args[0]);
    EXPECT_EQ(r.term_signal, 0) << (args.empty() ? "<none>" : args[0]);
    EXPECT_EQ(r.exit_code, 0) << (args.empty() ? "<none>" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

int fake_window(int& argc, char**) { return argc == 3 ? 42 : 0; }

TEST(Entry, TheWindowGetsTheProcessArgumentsUnexamined) {
  char prog[] = "corvalen", a[] = "--style", b[] = "fusion";
  char* argv[] = {prog, a, b, nullptr};
  EXPECT_EQ(entry_main(3, argv, &fake_window), 42);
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
