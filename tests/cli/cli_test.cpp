/*
 * Drives the command-line parser inside the test process with small made-up commands and checks
 * what a user or a shell would see: exit code, standard output, standard error and the log file.
 * The fixture registers the commands anew on a Parser for each run, and their handlers copy the
 * parsed arguments to a member that the tests read back. Signals are raised by a command on its
 * own process, so the handlers must be in place while run() is working. The last tests look at the
 * real command tree and at the database path.
 */
#include "cli/cli.h"
#include "base/paths.h"

#include "base/logging_setup.h"
#include "support/temp_appdata.h"
#include "util/errors.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <csignal>

namespace corvalen::cli {
namespace {

namespace stdfs = std::filesystem;

// The code starts at -1, so an outcome that was never filled in cannot pass for success or for one
// of the exit codes expected here.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// A command that presses Ctrl-C on itself (or is sent SIGTERM or SIGHUP), once or twice, then
// goes on as `--how` says.
void define_interrupt(Parser& p) {
  // A free function and not a fixture member, because the death test needs this command without a
  // fixture. The mode travels in Args::out, with "hook" when --how is not given.
  p.add_command(Rank::SYNC, "interrupt", {}, [](Parser& p, CLI::App& cmd) {
    p.add_text(cmd, "--how", &Args::out, {}, QStringLiteral("hook"));
    p.set_function(cmd, [](const Args& a) {
      if (a.out == QLatin1String("term") || a.out == QLatin1String("hup")) {
        std::raise(a.out == QLatin1String("term") ? SIGTERM : SIGHUP);
        // The raise returns to the command, so the hook is what brings the signal to its notice.
        // The 0 below is not the exit code: the tests expect 128 plus the signal number.
        interrupt_hook()();
        return 0;
      }
      if (a.out == QLatin1String("late")) {
        // Finished, then Ctrl-C as the outcome is told.
        finish_uninterrupted();
        // The order is the point of this mode: the command is declared finished before the signal
        // comes, so its text and its 0 stand. With the two calls swapped it would be the "finish"
        // mode, which ends as cancelled.
        std::raise(SIGINT);
        print(QStringLiteral("完成"));
        return 0;
      }
      std::raise(SIGINT);
      // Here the signal came first, so declaring the command finished is too late and the run
      // still ends as cancelled.
      if (a.out == QLatin1String("finish")) finish_uninterrupted();
      if (a.out == QLatin1String("twice")) std::raise(SIGINT);
      if (a.out == QLatin1String("hook")) interrupt_hook()();
      if (a.out == QLatin1String("check")) check_interrupted();
      return 0;  // "return": the command ended normally after Ctrl-C
    });
  });
}

// Runs `argv` through a parser with the test's own commands, capturing both streams.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests share one process, and a run may change logging, so the level is saved here and put
    // back in TearDown. Logging is reset on both sides, so no test starts with what another one
    // set up.
    level_ = root_level();
    reset_logging();
  }
  void TearDown() override {
    reset_logging();
    set_root_level(level_);
  }

  // Commands registered out of their listing order on purpose.
  void define(Parser& p) {
    p.add_command(Rank::LOGS, "zeta", "最后一个", [this](Parser& p, CLI::App& cmd) {
      p.add_int(cmd, "-n", &Args::n, {}, 50);
      p.add_text(cmd, "--level", &Args::level, {}, QStringLiteral("ERROR"));
      p.add_flag(cmd, "--json", &Args::json);
      p.set_function(cmd, [this](const Args& a) {
        seen_ = a;
        // A code that no failure, usage error or signal here gives, so a 7 proves both that the
        // handler ran and that its return value became the exit code.
        return 7;
      });
    });
    p.add_command(Rank::DOCTOR, "alpha", "第一个", [this](Parser& p, CLI::App& cmd) {
      CLI::App& add = p.add_subcommand(cmd, "add", "添加", &Args::device_cmd);
      p.add_text(add, "path", &Args::path);
      p.set_function(add, [this](const Args& a) -> int {
        seen_ = a;
        // The path picks the way to fail: an error with a message, one with an empty message, or a
        // cancellation that no signal caused. Any other path succeeds.
        if (a.path == QLatin1String("fail")) throw std::runtime_error("磁盘坏了");
        if (a.path == QLatin1String("empty")) throw std::runtime_error("");
        if (a.path == QLatin1String("cancel")) throw CancelledError();
        return 0;
      });
      CLI::App& show = p.add_subcommand(cmd, "show", "", &Args::device_cmd);
      p.add_int(show, "playlist", &Args::playlist);
      p.add_texts(show, "tracks", &Args::tracks);
      p.set_function(show, [this](const Args& a) {
        seen_ = a;
        return 0;
      });
      // Without this a bare "alpha" would not be the usage error that the tests expect.
      Parser::require_subcommand(cmd);
    });
    p.add_command(Rank::PREVIEW, "beta", {}, [this](Parser& p, CLI::App& cmd) {
      // Shares fields with zeta, with defaults of its own.
      p.add_int(cmd, "-n", &Args::n, {}, 5);
      p.add_text(cmd, "--level", &Args::level, {}, QStringLiteral("INFO"));
      p.set_function(cmd, [this](const Args& a) {
        seen_ = a;
        return 0;
      });
    });
    define_interrupt(p);
  }

  // Runs one command line from start to end. The parser is new each time, so no parsed value
  // carries over from an earlier run. The member seen_ does carry over: it changes only when a
  // handler runs, so after a usage error it still holds the arguments of the run before.
  Outcome run_cli(std::vector<std::string> argv) {
    Parser p;
    define(p);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome o;
    o.code = run(p, argv);
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
  }

  stdfs::path log_file() const { return root_ / "corvalen" / "logs" / "corvalen.log"; }

  // Must stay declared before root_, which is initialised from it; members are built in the order
  // of their declaration.
  test::TempAppData appdata_;
  const stdfs::path root_ = appdata_.root();
  int level_ = WARNING;
  Args seen_;
};

TEST_F(CliTest, ParsedArgumentsReachTheCommand) {
  Outcome o = run_cli({"zeta", "-n", "3", "--level", "warning", "--json"});
  EXPECT_EQ(o.code, 7);
  EXPECT_EQ(seen_.cmd, "zeta");
  EXPECT_EQ(seen_.n, 3);
  EXPECT_EQ(seen_.level, "warning");
  EXPECT_TRUE(seen_.json);

  o = run_cli({"zeta", "-n", "3", "-n", "4", "--level", "info", "--level=debug"});
  EXPECT_EQ(o.code, 7);
  EXPECT_EQ(seen_.n, 4);  // a repeated option: the last one counts
  EXPECT_EQ(seen_.level, "debug");

  // Beta is registered after zeta and gives the same fields the defaults 5 and "INFO". Zeta must
  // still see 50 and "ERROR", so defaults have to come from the command that was chosen and not
  // from the last one registered.
  o = run_cli({"zeta"});
  EXPECT_EQ(seen_.n, 50);
  EXPECT_EQ(seen_.level, "ERROR");
  EXPECT_FALSE(seen_.json);

  o = run_cli({"beta"});
  EXPECT_EQ(seen_.n, 5);
  EXPECT_EQ(seen_.level, "INFO");

  // The first word fills the number and the rest become the list. "b c" is one argument and stays
  // one entry, as nothing is split at spaces again.
  o = run_cli({"alpha", "show", "12", "a", "b c"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(seen_.cmd, "alpha");
  EXPECT_EQ(seen_.device_cmd, "show");
  EXPECT_EQ(seen_.playlist, 12);
  EXPECT_EQ(seen_.tracks, (QStringList{"a", "b c"}));
  EXPECT_FALSE(seen_.fn == nullptr);
}

TEST_F(CliTest, WholeNumbersAreDecimal) {
  const std::pair<const char*, int64_t> good[] = {
      {"12", 12}, {" 7 ", 7}, {"+3", 3}, {"-4", -4}, {"010", 10}, {"1_000", 1000}, {"\xef\xbc\x91\xef\xbc\x92", 12},
  };
  // Spaces around the number, a sign, single underscores between digits and digits outside ASCII
  // are accepted. A leading zero does not mean octal: "010" is 10, not 8.
  for (const auto& [text, value] : good) {
    Outcome o = run_cli({"zeta", "-n", text});
    EXPECT_EQ(o.code, 7) << text << o.err;
    EXPECT_EQ(seen_.n, value) << text;
  }
  // An underscore must stand between two digits, so "_1", "1_" and "1__0" fail. The twenty nines
  // exceed the largest int64_t, 9223372036854775807, and must be refused rather than cut down to
  // fit.
  const char* bad[] = {"0x10", "1.5", "", "1__0", "_1", "1_", "abc", "99999999999999999999", "+"};
  for (const char* text : bad) {
    Outcome o = run_cli({"zeta", "-n", text});
    EXPECT_EQ(o.code, EXIT_USAGE) << text;
    // The leading line break makes this a test of the whole last line, and the text is quoted just
    // as it was typed.
    EXPECT_TRUE(o.err.ends_with("\ncorvalen zeta: 选项「-n」要一个整数，收到「" + std::string(text) + "」\n")) << o.err;
  }
}

TEST_F(CliTest, UsageErrorsGiveTwoOnStandardErrorAndLogNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},                           // no command
      {"nope"},                     // not in the tree
      {"alpha"},                    // a subcommand is required
      {"alpha", "add"},             // a positional is missing
      {"alpha", "show", "x", "t"},  // a text where a whole number belongs
      {"zeta", "--bogus"},          // an unknown option
      {"zeta", "-n"},               // an option without its value
  };
  for (const auto& argv : cases) {
    Outcome o = run_cli(argv);
    EXPECT_EQ(o.code, EXIT_USAGE);
    EXPECT_EQ(o.out, "");
    const QStringList lines = QString::fromStdString(o.err).trimmed().split('\n');
    // One usage line and one reason, nothing more. ASSERT stops the test here, because the checks
    // below index both lines.
    ASSERT_EQ(lines.size(), 2) << o.err;
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("用法: corvalen"))) << o.err;
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("corvalen"))) << o.err;
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // usage shown is that of the deepest command reached, not of the whole program.
  EXPECT_EQ(run_cli({"alpha", "show", "x", "t"}).err.rfind("用法: corvalen alpha show", 0), 0u);
  // The reason in our words, naming what was meant where a name is near the typed one.
  const std::pair<std::vector<std::string>, std::string> reasons[] = {
      {{}, "corvalen: 缺少命令；运行 corvalen --help 查看全部命令"},
      {{"nope"}, "corvalen: 未知命令「nope」；运行 corvalen --help 查看全部命令"},
      {{"Zeta"}, "corvalen: 未知命令「Zeta」；是不是想用「zeta」？运行 corvalen --help 查看全部命令"},
      {{"alpah"}, "corvalen: 未知命令「alpah」；是不是想用「alpha」？运行 corvalen --help 查看全部命令"},
      {{"interr"}, "corvalen: 未知命令「interr」；是不是想用「interrupt」？运行 corvalen --help 查看全部命令"},
      {{"--zeta"}, "corvalen: 未知选项「--zeta」；是不是想用「zeta」？运行 corvalen --help 查看全部命令"},
      {{"alpha"}, "corvalen alpha: 缺少子命令；可选：add、show"},
      {{"alpha", "foo"}, "corvalen alpha: 未知子命令「foo」；可选：add、show"},
      {{"alpha", "ad"}, "corvalen alpha: 未知子命令「ad」；可选：add、show"},
      {{"alpha", "shwo"}, "corvalen alpha: 未知子命令「shwo」；是不是想用「show」？可选：add、show"},
      {{"alpha", "add"}, "corvalen alpha add: 缺少参数「path」；运行 corvalen alpha add --help 查看用法"},
      {{"alpha", "add", "a", "b"}, "corvalen alpha add: 多余的参数「b」；运行 corvalen alpha add --help 查看用法"},
      {{"alpha", "show", "x", "t"}, "corvalen alpha show: 参数「playlist」要一个整数，收到「x」"},
      {{"zeta", "--bogus"}, "corvalen zeta: 未知选项「--bogus」；运行 corvalen zeta --help 查看全部选项"},
      {{"zeta", "--levl=x"},
       "corvalen zeta: 未知选项「--levl」；是不是想用「--level」？运行 corvalen zeta --help 查看全部选项"},
      {{"zeta", "-n"}, "corvalen zeta: 选项「-n」缺少值；运行 corvalen zeta --help 查看用法"},
      {{"zeta", "--json=maybe"}, "corvalen zeta: 选项「--json」不接受「maybe」；运行 corvalen zeta --help 查看用法"},
      // A word that cannot be placed says more than the requirement that failed first.
      {{"alpha", "add", "--bogus"},
       "corvalen alpha add: 未知选项「--bogus」；运行 corvalen alpha add --help 查看全部选项"},
  };
  // The table also fixes what is quoted: "--levl=x" is reported without its value, and a wrong
  // subcommand gets the list of choices whether or not a near name is suggested.
  for (const auto& [argv, reason] : reasons) {
    const Outcome o = run_cli(argv);
    EXPECT_EQ(o.code, EXIT_USAGE) << reason;
    EXPECT_TRUE(o.err.ends_with("\n" + reason + "\n")) << o.err;
  }
  // No run above, refused as they all were, may have created the data folder, and so no log
  // either.
  EXPECT_FALSE(stdfs::exists(root_ / "corvalen"));
}

TEST_F(CliTest, HelpGoesToStandardOutputWithZero) {
  Outcome top = run_cli({"--help"});
  EXPECT_EQ(top.code, 0);
  EXPECT_EQ(top.err, "");
  EXPECT_NE(top.out.find("Corvalen | 把歌单送进游泳耳机 CLI"), std::string::npos);
  // Listed in the order of their ranks, whatever order they were added in.
  const size_t alpha = top.out.find("alpha"), interrupt = top.out.find("interrupt"), zeta = top.out.find("zeta");
  // Checking zeta alone is enough. npos is the largest size_t, so a missing alpha or interrupt
  // makes one of the comparisons below fail, while a missing zeta would let the last one pass.
  ASSERT_NE(zeta, std::string::npos);
  EXPECT_LT(alpha, interrupt);
  EXPECT_LT(interrupt, zeta);

  Outcome sub = run_cli({"alpha", "add", "-h"});
  EXPECT_EQ(sub.code, 0);
  EXPECT_NE(sub.out.find("添加"), std::string::npos);
  EXPECT_NE(sub.out.find("corvalen alpha add"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(root_ / "corvalen"));
}

TEST_F(CliTest, AFailureIsLoggedWithTheTopLevelCommandAndReported) {
  Outcome o = run_cli({"alpha", "add", "fail"});
  EXPECT_EQ(o.code, EXIT_FAILED);
  EXPECT_EQ(o.out, "");
  const QStringList err = QString::fromStdString(o.err).trimmed().split('\n');
  ASSERT_GE(err.size(), 3);
  EXPECT_TRUE(err[0].contains(QStringLiteral("ERROR   [corvalen.cli] 命令失败: alpha"))) << o.err;
  // The log entry with the exception comes before the short message for the user. The two searches
  // cannot hit the same text, since they differ in case; if the first finds nothing, npos makes
  // the comparison false.
  EXPECT_TRUE(o.err.find("RuntimeError: 磁盘坏了") < o.err.find("ERROR: 磁盘坏了"));
  EXPECT_EQ(err[err.size() - 2], QStringLiteral("ERROR: 磁盘坏了"));
  EXPECT_EQ(err.back(), QStringLiteral("完整堆栈见日志（corvalen logs -n 100）"));
  // The failure is in the log file even though the command set up no logging.
  const QString log = QString::fromUtf8(QByteArray::fromStdString(fs::read_file(log_file())));
  EXPECT_TRUE(log.contains(QStringLiteral("[corvalen.cli] 命令失败: alpha\nRuntimeError: 磁盘坏了\n")))
      << log.toStdString();
}

TEST_F(CliTest, AnEmptyMessageGivesTheBarePrefix) {
  // The prefix keeps its colon and trailing space even with nothing to follow.
  Outcome o = run_cli({"alpha", "add", "empty"});
  EXPECT_EQ(o.code, EXIT_FAILED);
  EXPECT_NE(o.err.find("\nERROR: \n"), std::string::npos) << o.err;
}

TEST_F(CliTest, ACancellationWithoutCtrlCIsAFailure) {
  Outcome o = run_cli({"alpha", "add", "cancel"});
  // The exception type alone does not make a run cancelled. As no signal arrived, it is reported
  // like any other error.
  EXPECT_EQ(o.code, EXIT_FAILED);
  EXPECT_NE(o.err.find("ERROR: 任务已取消"), std::string::npos);
}

TEST_F(CliTest, CtrlCEndsTheCommandWithCancelledAndOneThirty) {
  // Each mode meets the signal in a different way, yet all print the same single line and nothing
  // on standard error. Only the code tells the signals apart: on Linux SIGTERM gives 128 + 15 =
  // 143 and SIGHUP 128 + 1 = 129.
  const std::pair<const char*, int> cases[] = {
      {"hook", EXIT_INTERRUPTED},   {"check", EXIT_INTERRUPTED}, {"return", EXIT_INTERRUPTED},
      {"finish", EXIT_INTERRUPTED}, {"term", 128 + SIGTERM},     {"hup", 128 + SIGHUP},
  };
  for (const auto& [how, code] : cases) {
    Outcome o = run_cli({"interrupt", "--how", how});
    EXPECT_EQ(o.code, code) << how;
    EXPECT_EQ(o.out, "已取消\n") << how;
    EXPECT_EQ(o.err, "") << how;
  }
  EXPECT_FALSE(stdfs::exists(root_ / "corvalen"));
  // Ctrl-C after the command finished leaves its outcome alone.
  const Outcome late = run_cli({"interrupt", "--how", "late"});
  EXPECT_EQ(late.code, 0);
  EXPECT_EQ(late.out, "完成\n");
  // The handler is gone after the run; the next run starts uninterrupted.
  EXPECT_EQ(run_cli({"zeta"}).code, 7);
  EXPECT_FALSE(interrupted());
}

// No fixture: the death-test child runs the test again from its start and is killed, so
// anything a fixture created there (a temporary folder) would stay behind.
TEST(CliInterrupt, ASecondCtrlCEndsTheProcessAtOnce) {
  // In this style the child starts the test program afresh instead of going on from a fork. The
  // expected end is death by SIGINT itself, not a normal exit with code 130.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Parser p;
        define_interrupt(p);
        run(p, {"interrupt", "--how", "twice"});
      },
      testing::KilledBySignal(SIGINT), "");
}

TEST(CliTree, CommandModulesJoinTheTreeInRankOrder) {
  auto parser = build_parser();
  std::vector<std::string> names;
  // The filter is needed although it accepts everything: without one, CLI11 returns only the
  // subcommands that were parsed, and nothing has been parsed here.
  for (const CLI::App* cmd : parser->app().get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(cmd->get_name());
  }
  const auto version = std::find(names.begin(), names.end(), "version");
  const auto logs = std::find(names.begin(), names.end(), "logs");
  ASSERT_NE(version, names.end());
  ASSERT_NE(logs, names.end());
  EXPECT_LT(version, logs);
}

TEST_F(CliTest, TheDatabaseIsInTheSharedDataFolderAndComputingItCreatesNothing) {
  const stdfs::path base = root_ / "base";
  // Points at a folder that does not exist yet, so creating any part of the path would show in the
  // last check.
  qputenv("APPDATA", QByteArray::fromStdString(base.string()));
  EXPECT_EQ(db_path(), paths::data_dir_path() / "corvalen.db");
  EXPECT_FALSE(stdfs::exists(base));
}

}  // namespace

}  // namespace corvalen::cli
