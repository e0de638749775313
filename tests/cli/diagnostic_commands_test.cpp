// The version and logs commands, run as the built program.
#include "contracts/build_channel.h"
#include "support/run_program.h"
#include "support/temp_appdata.h"
#include "base/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvalen::test {
namespace {

namespace stdfs = std::filesystem;

// Each test gets its own APPDATA folder, passed to the built program as an environment variable.
// Tests either plant a log there with write_log() and compare the printed output, or check that
// the "corvalen" folder below it was never created.
class DiagnosticCommands : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) { return run_corvalen(std::move(args), {{"APPDATA", appdata_}}); }
  stdfs::path log_dir() const { return stdfs::path(appdata_) / "corvalen" / "logs"; }
  void write_log(const std::string& content) {
    stdfs::create_directories(log_dir());
    // Binary mode keeps the line endings exactly as given, and the temporary stream closes at the
    // end of the statement, so the content is on disk before the program starts.
    std::ofstream(log_dir() / "corvalen.log", std::ios::binary) << content;
  }

  // Members initialise in declaration order, so tmp_ has to stay above appdata_, which reads its
  // root.
  TempAppData tmp_;
  const std::string appdata_ = tmp_.root().string();
};

TEST_F(DiagnosticCommands, VersionPrintsFiveLines) {
  const RunResult r = run({"version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // The version number is a literal here, so it must change together with the program's, while the
  // other four values come from the same functions the test binary links.
  const QString expected = QStringLiteral("corvalen 0.9.9\nbuild_id %1\nbuild_channel %2\nplatform %3\nfrozen %4\n")
                               .arg(build_id(), contracts::build_channel_value(contracts::resolve_build_channel()),
                                    platform_tag(), is_frozen() ? QStringLiteral("yes") : QStringLiteral("no"));
  EXPECT_EQ(r.out_text(), expected);
  EXPECT_FALSE(stdfs::exists(stdfs::path(appdata_) / "corvalen"));  // writes no log
}

TEST_F(DiagnosticCommands, VersionIgnoresTheChannelVariableAtRunTime) {
  const RunResult plain = run({"version"});
  const RunResult with_var = run_corvalen({"version"}, {{"APPDATA", appdata_}, {"CORVALEN_BUILD_CHANNEL", "preview"}});
  EXPECT_EQ(with_var.out, plain.out);
}

TEST_F(DiagnosticCommands, LogsPrintsTheHeaderAndTheLatestLinesAtTheLevel) {
  // Seven lines but only five records: the two lines after e1 carry no level of their own, which
  // is what the cases below tell apart.
  write_log(
      "2026-12-15 10:00:00.000 INFO    [corvalen.a] i\n"
      "2026-12-15 10:00:01.000 WARNING [corvalen.a] w1\n"
      "2026-12-15 10:00:02.000 ERROR   [corvalen.a] e1\n"
      "Traceback (most recent call last):\n"
      "RuntimeError: boom\n"
      "2026-12-15 10:00:03.000 WARNING [corvalen.a] w2\n"
      "2026-12-15 10:00:04.000 CRITICAL [corvalen.a] c\n");
  const std::string file = (log_dir() / "corvalen.log").string();
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // At warning four records qualify (w1, e1, w2, c) and -n 3 keeps the last three, in file order.
  // With no arguments the filter is ERROR, leaving e1 and c. An unknown level such as "loud"
  // filters like ERROR, yet the header echoes the word as typed. NOTSET lets lines without a level
  // through, so the last four of all seven include the traceback.
  const Case cases[] = {
      {{"logs", "--level", "warning", "-n", "3"},
       "# " + file +
           " (3 行 warning+)\n"
           "2026-12-15 10:00:02.000 ERROR   [corvalen.a] e1\n"
           "2026-12-15 10:00:03.000 WARNING [corvalen.a] w2\n"
           "2026-12-15 10:00:04.000 CRITICAL [corvalen.a] c\n"},
      {{"logs"},
       "# " + file +
           " (2 行 ERROR+)\n"
           "2026-12-15 10:00:02.000 ERROR   [corvalen.a] e1\n"
           "2026-12-15 10:00:04.000 CRITICAL [corvalen.a] c\n"},
      {{"logs", "--level", "loud"},
       "# " + file +
           " (2 行 loud+)\n"
           "2026-12-15 10:00:02.000 ERROR   [corvalen.a] e1\n"
           "2026-12-15 10:00:04.000 CRITICAL [corvalen.a] c\n"},
      {{"logs", "--level", "NOTSET", "-n", "4"},
       "# " + file +
           " (4 行 NOTSET+)\n"
           "Traceback (most recent call last):\n"
           "RuntimeError: boom\n"
           "2026-12-15 10:00:03.000 WARNING [corvalen.a] w2\n"
           "2026-12-15 10:00:04.000 CRITICAL [corvalen.a] c\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DiagnosticCommands, LogsWithoutALogFilePrintsTheHeaderAndOneEmptyLine) {
  const RunResult r = run({"logs"});
  EXPECT_EQ(r.exit_code, 0);
  // With no log the header counts 0 lines and an empty body still ends in a newline, hence two
  // newlines in a row.
  EXPECT_EQ(r.out, "# " + (log_dir() / "corvalen.log").string() + " (0 行 ERROR+)\n\n");
  EXPECT_FALSE(stdfs::exists(stdfs::path(appdata_) / "corvalen"));  // creates nothing
}

TEST_F(DiagnosticCommands, UsageErrorsAndHelpOfTheCommands) {
  // A value that is not a number fails while parsing: exit code 2, usage on stderr and nothing on
  // stdout.
  const RunResult bad = run({"logs", "-n", "many"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("用法: corvalen logs"), std::string::npos) << bad.err;
  const RunResult extra = run({"version", "--verbose"});
  EXPECT_EQ(extra.exit_code, 2);
  const RunResult help = run({"version", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("打印版本与构建号"), std::string::npos);
  EXPECT_EQ(help.err, "");
  EXPECT_FALSE(stdfs::exists(stdfs::path(appdata_) / "corvalen"));
}

}  // namespace
}  // namespace corvalen::test
