// The choice between the command line and the window, run as the built program.
#include "entry.h"

#include "support/run_program.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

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

  // Everything else goes to the window, which this build does not have yet.
  const std::vector<std::vector<std::string>> window_cases = {
      {}, {"--help"}, {"-h"}, {"Version"}, {"vers"}, {"--verbose", "version"}, {"nothing"}};
  for (const auto& args : window_cases) {
    const test::RunResult r = test::run_corvalen(args, env);
    EXPECT_EQ(r.exit_code, 1) << (args.empty() ? "<none>" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "窗口尚未提供\n");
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
