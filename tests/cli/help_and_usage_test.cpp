// What a user meets first on the command line, run as the built program: the list of commands,
// the version, one command's help, and mistakes answered in our words.
#include "cli/cli.h"
#include "base/version.h"

#include "support/run_program.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <filesystem>

namespace corvalen::cli {
namespace {

// Two sources are compared here: the output of the built program, run with a private APPDATA, and
// the command tree that build_parser() returns inside the test process. Reading names and
// descriptions from the tree means a newly added command is checked without editing the listing
// test.
class HelpAndUsage : public ::testing::Test {
 protected:
  test::RunResult run(std::vector<std::string> args) {
    return test::run_corvalen(std::move(args), {{"APPDATA", appdata_.path().toStdString()}});
  }
  // Help and usage errors neither log nor open the library.
  bool nothing_written() const {
    // The program keeps its log and library under this folder, so its absence shows that neither
    // was touched. Tests call it last, after all their runs.
    return !std::filesystem::exists(std::filesystem::path(appdata_.path().toStdString()) / "corvalen");
  }

  test::TempAppData appdata_;
};

// The filter that accepts everything matters: in CLI11, get_subcommands() without one returns only
// the subcommands that were parsed, and nothing is parsed here.
std::vector<const CLI::App*> commands_below(const CLI::App& cmd) {
  return cmd.get_subcommands([](const CLI::App*) { return true; });
}

TEST_F(HelpAndUsage, TheListOfCommandsHasOneLineForEach) {
  const test::RunResult listing = run({"--help"});
  EXPECT_EQ(listing.exit_code, 0);
  EXPECT_EQ(listing.err, "");
  EXPECT_TRUE(
      listing.out_text().startsWith(QStringLiteral("Corvalen | 把歌单送进游泳耳机 CLI\n用法: corvalen [选项] 命令\n")))
      << listing.out;
  // Both other spellings must give the same bytes as --help, so the checks below need only the one
  // listing.
  for (const std::vector<std::string>& same : {std::vector<std::string>{"-h"}, {"help"}}) {
    const test::RunResult r = run(same);
    EXPECT_EQ(r.exit_code, 0) << same[0];
    EXPECT_EQ(r.out, listing.out) << same[0];
    EXPECT_EQ(r.err, "") << same[0];
  }
  const auto parser = build_parser();
  for (const CLI::App* cmd : commands_below(parser->app())) {
    // Name and description are escaped because they may hold characters special to a pattern, and
    // the multiline option ties ^ and $ to single lines. A count of exactly 1 catches a command
    // that is missing as well as one listed twice.
    const QRegularExpression line(QStringLiteral("^  %1 +%2$")
                                      .arg(QRegularExpression::escape(QString::fromStdString(cmd->get_name())),
                                           QRegularExpression::escape(QString::fromStdString(cmd->get_description()))),
                                  QRegularExpression::MultilineOption);
    EXPECT_EQ(listing.out_text().count(line), 1) << cmd->get_name() << "\n" << listing.out;
  }
  EXPECT_TRUE(nothing_written());
}

TEST_F(HelpAndUsage, TheVersionAndTheHelpOfOneCommand) {
  const test::RunResult version_run = run({"--version"});
  EXPECT_EQ(version_run.exit_code, 0);
  EXPECT_EQ(version_run.out, std::string("corvalen ") + version + "\n");
  EXPECT_EQ(version_run.err, "");

  // "help" followed by a path must print what the flag prints on that command; the second pair
  // goes three levels deep and uses the short flag.
  const std::pair<std::vector<std::string>, std::vector<std::string>> same_help[] = {
      {{"help", "sync"}, {"sync", "--help"}},
      {{"help", "device", "layout", "migrate"}, {"device", "layout", "migrate", "-h"}},
  };
  for (const auto& [asked, flagged] : same_help) {
    const test::RunResult a = run(asked), b = run(flagged);
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
  }
  const QString sync = run({"help", "sync"}).out_text();
  EXPECT_TRUE(sync.startsWith(QStringLiteral("把歌单同步到设备：复制、校验、记录\n用法: corvalen sync [选项]\n")))
      << sync.toStdString();
  // The leading newline and two spaces tie each option to the start of its line. The text after a
  // name is part of the check: --playlist takes an integer and is required, --device defaults to
  // auto.
  for (const char* option : {"--playlist 整数 必填", "--device 文本=auto", "--subdir", "--allow-delete", "--yes"})
    EXPECT_TRUE(sync.contains(QStringLiteral("\n  ") + QString::fromUtf8(option))) << option;
  EXPECT_TRUE(nothing_written());
}

TEST_F(HelpAndUsage, MistakesAreUsageErrorsInOurWordsNamingTheNearestCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string usage, reason;
  };
  const std::string top = "用法: corvalen [选项] 命令";
  // Usage and reason both follow the command that failed: "scna" fails at the top, "sync --bogus"
  // inside sync. A near miss, swapped letters or a different case, gets a suggestion, while
  // "frobnicate" is close to nothing and gets none. An unknown subcommand of device is answered
  // with the list of choices instead of a pointer to --help.
  const Case cases[] = {
      {{"scna"}, top, "corvalen: 未知命令「scna」；是不是想用「scan」？运行 corvalen --help 查看全部命令"},
      {{"Scan", "~/Music"}, top, "corvalen: 未知命令「Scan」；是不是想用「scan」？运行 corvalen --help 查看全部命令"},
      {{"playlsit", "show", "1"},
       top,
       "corvalen: 未知命令「playlsit」；是不是想用「playlist」？运行 corvalen --help 查看全部命令"},
      {{"frobnicate"}, top, "corvalen: 未知命令「frobnicate」；运行 corvalen --help 查看全部命令"},
      {{"help", "scna"}, top, "corvalen: 未知命令「scna」；是不是想用「scan」？运行 corvalen --help 查看全部命令"},
      {{"--bogus"}, top, "corvalen: 未知选项「--bogus」；运行 corvalen --help 查看全部命令"},
      {{"sync", "--bogus"},
       "用法: corvalen sync [选项]",
       "corvalen sync: 未知选项「--bogus」；运行 corvalen sync --help 查看全部选项"},
      {{"sync", "--playlist", "1", "--allow-delet"},
       "用法: corvalen sync [选项]",
       "corvalen sync: 未知选项「--allow-delet」；是不是想用「--allow-delete」？运行 corvalen sync --help "
       "查看全部选项"},
      {{"scan"},
       "用法: corvalen scan [选项] dir",
       "corvalen scan: 缺少参数「dir」；运行 corvalen scan --help 查看用法"},
      {{"preview"},
       "用法: corvalen preview [选项]",
       "corvalen preview: 缺少选项「--playlist」；运行 corvalen preview --help 查看用法"},
      {{"device", "lst"},
       "用法: corvalen device [选项] 子命令",
       "corvalen device: 未知子命令「lst」；是不是想用「list」？可选：list、add、rm、layout"},
      // The first word is the command even when a later one names a command.
      {{"devcie", "list"},
       top,
       "corvalen: 未知命令「devcie」；是不是想用「device」？运行 corvalen --help 查看全部命令"},
      {{"device", "lsit", "add", "/m"},
       "用法: corvalen device [选项] 子命令",
       "corvalen device: 未知子命令「lsit」；是不是想用「list」？可选：list、add、rm、layout"},
  };
  for (const Case& c : cases) {
    const test::RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.reason;
    EXPECT_EQ(r.out, "") << c.reason;
    // The whole of stderr is compared, so any additional line, such as a log record, fails the
    // case.
    EXPECT_EQ(r.err, c.usage + "\n" + c.reason + "\n");
  }
  EXPECT_TRUE(nothing_written());
}

// Every command, subcommand, argument and option says what it is for, in words meant for users:
// no empty description, no label of the project's own notes, and no English of the parser's.
TEST(HelpTexts, EveryCommandAndOptionHasADescriptionFreeOfInternalLabels) {
  // The lookbehind limits the version label to a separate word: "v2" matches, "dev2" and "-v2" do
  // not. A dotted version such as "v1.2" also matches, because the dot ends the word.
  const QRegularExpression internal(QStringLiteral(R"(ADR-?\d|(?<![\w-])v\d+\b|真机|\bPart \d|\bTODO\b)"));
  // These are headings and type names CLI11 prints by default. Matching is case-sensitive and by
  // whole word, so "TEXT" is caught but "text" or "INTERVAL" is not.
  const QRegularExpression parser_english(
      QStringLiteral(R"(\b(Usage|OPTIONS|SUBCOMMANDS?|Options|Subcommands|Positionals|REQUIRED|TEXT|INT)\b)"));
  const auto parser = build_parser();
  // A depth-first walk with an explicit stack, starting at the root. Each entry carries its full
  // command path, for failure messages and for the usage line. The raw pointers stay valid only
  // while parser is alive.
  std::vector<std::pair<const CLI::App*, std::string>> pending = {{&parser->app(), "corvalen"}};
  size_t checked = 0;
  while (!pending.empty()) {
    // The entry is copied, not bound by reference, because pop_back() destroys the original right
    // after.
    const auto [cmd, path] = pending.back();
    pending.pop_back();
    ++checked;
    const QString description = QString::fromStdString(cmd->get_description());
    EXPECT_FALSE(description.isEmpty()) << path;
    EXPECT_FALSE(description.contains(internal)) << path << ": " << cmd->get_description();
    for (const CLI::Option* opt : cmd->get_options()) {
      const QString text = QString::fromStdString(opt->get_description());
      EXPECT_FALSE(text.isEmpty()) << path << " " << opt->get_name();
      EXPECT_FALSE(text.contains(internal)) << path << " " << opt->get_name() << ": " << opt->get_description();
    }
    // Help is rendered by the command's own formatter without starting the program, so headings
    // and type names are checked as well as descriptions.
    const QString help = QString::fromStdString(cmd->get_formatter()->make_help(cmd, path, CLI::AppFormatMode::Normal));
    EXPECT_FALSE(help.contains(parser_english)) << help.toStdString();
    // Paths grow by one word per level, for example "corvalen", then "corvalen device", then
    // "corvalen device layout".
    for (const CLI::App* sub : commands_below(*cmd)) pending.emplace_back(sub, path + " " + sub->get_name());
  }
  EXPECT_GT(checked, 20u);  // the walk reached the subcommands
}

}  // namespace
}  // namespace corvalen::cli
