/*
 * Drives the logging code through real files in a temporary folder and checks what ends up on
 * disk, on standard error and in the handler list. Handlers, root level and environment belong to
 * the whole process, so tests that touch them run inside a fixture that resets logging on both
 * sides. Rotation tests mostly skip setup: they build a RotatingFileHandler directly and hand it a
 * clock under the test's control, which lets them cross midnight without waiting. Reading tests
 * write a log by hand and compare what recent_lines returns with it.
 */
#include "base/logging_setup.h"

#include "support/temp_appdata.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

namespace corvalen {
namespace {

namespace stdfs = std::filesystem;

// A final newline makes split return an extra empty piece: "a\nb\n" gives "a", "b" and "".
// Dropping that one piece makes the size equal the number of written lines. An empty file gives an
// empty list, so back() needs a file with content.
QStringList file_lines(const stdfs::path& p) {
  QString s = QString::fromUtf8(QByteArray::fromStdString(fs::read_file(p)));
  QStringList lines = s.split('\n');
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
  return lines;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next line of a test looks at it. An existing file is replaced, and binary mode keeps
// CR LF as given.
void write_text(const stdfs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Sets access and modification time in whole seconds; milliseconds are lost. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void set_mtime(const stdfs::path& p, const QDateTime& t) {
  utimbuf times{static_cast<time_t>(t.toSecsSinceEpoch()), static_cast<time_t>(t.toSecsSinceEpoch())};
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// The sorted set makes comparisons independent of the order in which the directory is listed.
// Subfolders count as names too, but are not entered.
std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The record carries the real current time even when the handler runs on a hand-moved clock, so
// rotation tests compare file names and message endings, not stamps.
LogRecord record(int level, const QString& msg, const QString& logger = QStringLiteral("corvalen.test")) {
  return LogRecord{level, logger, msg, {}, QDateTime::currentDateTime()};
}

// Every test starts and ends with logging not set up and the root level restored.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything else, because setup changes the root level and a reset leaves it
    // changed.
    level_ = root_level();
    reset_logging();
  }
  void TearDown() override {
    reset_logging();
    set_root_level(level_);
  }
  test::TempAppData appdata_;
  // Must stay below appdata_: members are initialised in the order of their declaration, and this
  // one calls root() on it.
  const stdfs::path root_ = appdata_.root();
  int level_ = WARNING;
};

// Matches a stamp such as "2026-12-15 08:05:03.007". It has no anchors, so each test puts its own
// in front and behind.
const QString kStamp = QStringLiteral("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}");

TEST_F(LoggingTest, SetupWritesItsFirstLineToTheFileOnly) {
  const stdfs::path dir = root_ / "a" / "logs";
  testing::internal::CaptureStderr();
  // The test creates neither "a" nor "a/logs", so setup has to make both levels.
  EXPECT_EQ(setup_logging({dir}), dir);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(logging_configured());
  // The file does get a DEBUG line from setup, so an empty capture means that the default console
  // level lies above DEBUG.
  EXPECT_EQ(err, "");
  const QStringList lines = file_lines(dir / "corvalen.log");
  ASSERT_EQ(lines.size(), 1);
  // DEBUG is padded to seven characters and followed by a separating space, hence three spaces.
  // The folder is escaped because a path may hold characters with a meaning in a pattern, such as
  // a dot.
  const QRegularExpression first(QStringLiteral("^") + kStamp +
                                 QStringLiteral(" DEBUG   \\[corvalen\\] 日志初始化: dir=") +
                                 QRegularExpression::escape(QString::fromStdString(dir.string())) + '$');
  EXPECT_TRUE(first.match(lines[0]).hasMatch()) << lines[0].toStdString();
}

TEST_F(LoggingTest, DefaultSetupWritesIntoTheDataFolder) {
  qputenv("APPDATA", QByteArray::fromStdString(root_.string()));
  const stdfs::path dir = setup_logging();
  EXPECT_EQ(dir, root_ / "corvalen" / "logs");
  get_log("sync").info("同步开始: %s", QStringLiteral("F:\\Music"));
  const QStringList lines = file_lines(dir / "corvalen.log");
  // One line from setup itself and one from the call above.
  ASSERT_EQ(lines.size(), 2);
  // The four backslashes in the source are two in the pattern and match one in the file: a
  // backslash in a message is written as it is, not doubled.
  const QRegularExpression line(QStringLiteral("^") + kStamp +
                                QStringLiteral(" INFO    \\[corvalen\\.sync\\] 同步开始: F:\\\\Music$"));
  EXPECT_TRUE(line.match(lines[1]).hasMatch()) << lines[1].toStdString();
}

TEST_F(LoggingTest, LaterSetupsOnlyCreateTheirFolder) {
  const stdfs::path first = root_ / "first", second = root_ / "second";
  setup_logging({first, WARNING});
  SetupOptions other;
  other.log_dir = second;
  other.console_level = DEBUG;
  // The requested folder is returned and created even though no record goes there.
  EXPECT_EQ(setup_logging(other), second);
  EXPECT_TRUE(stdfs::is_directory(second));
  EXPECT_FALSE(stdfs::exists(second / "corvalen.log"));
  // The file and console handlers of the first setup. A second setup that attached its own would
  // make four.
  EXPECT_EQ(handlers().size(), 2u);
  testing::internal::CaptureStderr();
  get_log("x").info("仍写到第一个目录");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the console stays at WARNING
  // The INFO record that the console held back still reaches the file, so the console level does
  // not limit the file.
  EXPECT_TRUE(file_lines(first / "corvalen.log").back().endsWith(QStringLiteral("仍写到第一个目录")));
}

TEST_F(LoggingTest, ResetDetachesSoTheNextSetupUsesItsOwnFolder) {
  const stdfs::path first = root_ / "first", second = root_ / "second";
  setup_logging({first});
  reset_logging();
  EXPECT_FALSE(logging_configured());
  EXPECT_TRUE(handlers().empty());
  EXPECT_EQ(root_level(), DEBUG);  // the root level survives a reset
  setup_logging({second});
  get_log("x").error("新目录");
  // Still just the line its own setup wrote; the error went to the second folder alone.
  EXPECT_EQ(file_lines(first / "corvalen.log").size(), 1);
  EXPECT_TRUE(file_lines(second / "corvalen.log").back().endsWith(QStringLiteral("新目录")));
}

TEST_F(LoggingTest, ResetDetachesAHandlerThatFailsToClose) {
  // Throws from close, so a reset that let the exception through would stop before the two
  // handlers behind it.
  struct Stubborn : LogHandler {
    void close() override { throw std::runtime_error("busy"); }
    void emit(const LogRecord&) override {}
  };
  add_handler(std::make_shared<Stubborn>());  // first in line: the handlers after it still go
  setup_logging({root_});
  // This handler plus the two from setup: a handler attached by hand does not make setup believe
  // its work is done.
  ASSERT_EQ(handlers().size(), 3u);
  EXPECT_NO_THROW(reset_logging());
  EXPECT_TRUE(handlers().empty());
  EXPECT_FALSE(logging_configured());
}

TEST_F(LoggingTest, ConsoleShowsRecordsFromItsLevelUp) {
  SetupOptions o;
  o.log_dir = root_;
  o.console_level = INFO;
  setup_logging(o);
  testing::internal::CaptureStderr();
  get_log("cli").debug("不显示");
  get_log("cli").info("显示 %d", 1);
  const QString err = QString::fromStdString(testing::internal::GetCapturedStderr());
  // The anchors span the whole capture, so a DEBUG line ahead of this one would break the match.
  // INFO itself passes, which makes the level an inclusive lower bound.
  const QRegularExpression line(QStringLiteral("^") + kStamp +
                                QStringLiteral(" INFO    \\[corvalen\\.cli\\] 显示 1\\n$"));
  EXPECT_TRUE(line.match(err).hasMatch()) << err.toStdString();
}

TEST_F(LoggingTest, WithoutSetupWarningsReachStandardErrorBare) {
  // Fixes the level for this test, whatever the process had before; TearDown puts the earlier one
  // back.
  set_root_level(WARNING);
  testing::internal::CaptureStderr();
  get_log("x").info("不显示");
  get_log("x").warning("警告 %s", QStringLiteral("a"));
  get_log("x").error("错误");
  // The exact comparison rules out a stamp, a level or a logger name around the message.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "警告 a\n错误\n");
}

TEST_F(LoggingTest, FailedSetupAttachesNothing) {
  // A folder where the log file belongs: the file cannot be opened.
  stdfs::create_directories(root_ / "logs" / "corvalen.log");
  EXPECT_THROW(setup_logging({root_ / "logs"}), stdfs::filesystem_error);
  EXPECT_FALSE(logging_configured());
  // The console handler must not stay behind alone when the file handler fails.
  EXPECT_TRUE(handlers().empty());
  // A file where the folder belongs: the folder cannot be created.
  write_text(root_ / "blocked", "x");
  EXPECT_THROW(setup_logging({root_ / "blocked" / "logs"}), stdfs::filesystem_error);
  EXPECT_FALSE(logging_configured());
  // A later call tries again.
  stdfs::remove(root_ / "logs" / "corvalen.log");
  // Works only if the two failures left no half-finished state that would make this call count as
  // a later setup.
  setup_logging({root_ / "logs"});
  EXPECT_TRUE(logging_configured());
}

// The results are those of stripping a leading "corvalen." at most twice and then adding it once.
// "corvalen.corvalen.corvalen.x" shrinks to "corvalen.x" and ends as "corvalen.corvalen.x". Plain
// "corvalen" has no dot after it, so nothing is stripped and it becomes "corvalen.corvalen".
TEST(LogNames, PrefixesAreRemovedUpToTwice) {
  const std::pair<const char*, const char*> cases[] = {
      {"sync", "corvalen.sync"},
      {"corvalen.sync", "corvalen.sync"},
      {"corvalen.application.sync_engine", "corvalen.application.sync_engine"},
      {"corvalen.corvalen.tasks", "corvalen.tasks"},
      {"corvalen.corvalen.corvalen.x", "corvalen.corvalen.x"},
      {"corvalen", "corvalen.corvalen"},
      {"", "corvalen."},
  };
  for (const auto& [name, full] : cases) EXPECT_EQ(get_log(name).name(), QString::fromUtf8(full)) << name;
  // Compares addresses: both spellings lead to one Logger object, not to two with equal names.
  EXPECT_EQ(&get_log("sync"), &get_log("corvalen.sync"));
}

TEST(LogFormat, LevelNamesArePaddedToSevenAndNeverCut) {
  const QDateTime t(QDate(2026, 12, 15), QTime(8, 5, 3, 7));
  // INFO gets three spaces of padding and WARNING none. CRITICAL has eight letters, so its bracket
  // moves one column to the right instead of the name losing a letter.
  const std::pair<int, const char*> cases[] = {
      {DEBUG, "2026-12-15 08:05:03.007 DEBUG   [corvalen.sync] m"},
      {INFO, "2026-12-15 08:05:03.007 INFO    [corvalen.sync] m"},
      {WARNING, "2026-12-15 08:05:03.007 WARNING [corvalen.sync] m"},
      {ERROR, "2026-12-15 08:05:03.007 ERROR   [corvalen.sync] m"},
      {CRITICAL, "2026-12-15 08:05:03.007 CRITICAL [corvalen.sync] m"},
  };
  for (const auto& [level, line] : cases) {
    EXPECT_EQ(format_record({level, QStringLiteral("corvalen.sync"), QStringLiteral("m"), {}, t}),
              QString::fromUtf8(line));
  }
  // The trace begins on its own line; no text inside it or the message ends a line.
  EXPECT_EQ(format_record({ERROR, QStringLiteral("corvalen.x"), QStringLiteral("m"), QStringLiteral("T1\nT2"), t}),
            QStringLiteral("2026-12-15 08:05:03.007 ERROR   [corvalen.x] m\nT1\\nT2"));
  const struct {
    QString message;
    const char* line;
  } forged[] = {
      {QStringLiteral("昵称\n2026-12-15 08:05:03.007 ERROR   [corvalen.forged] x"),
       "昵称\\n2026-12-15 08:05:03.007 ERROR   [corvalen.forged] x"},
      {QStringLiteral("a\r\tb\x1b[31mc\x7f"), "a\\r\\tb\\x1b[31mc\\x7f"},
      {QString(QChar(0x85)) + QChar(0x2028) + QStringLiteral("歌"), "\\x85\\u2028歌"},
      // Direction controls would reorder how the rest of the line reads.
      {QStringLiteral("歌\u202e\u202a\u202d\u2066\u2069\u200e\u200f\u061c单"),
       "歌\\u202e\\u202a\\u202d\\u2066\\u2069\\u200e\\u200f\\u061c单"},
  };
  for (const auto& c : forged)
    EXPECT_EQ(format_record({INFO, QStringLiteral("corvalen.x"), c.message, {}, t}),
              QStringLiteral("2026-12-15 08:05:03.007 INFO    [corvalen.x] ") + QString::fromUtf8(c.line));
}

class RecentLinesTest : public LoggingTest {
 protected:
  void SetUp() override {
    // An override replaces the base version, so the reset has to be called by name. Logging is
    // then not set up, and nothing adds to the file written next.
    LoggingTest::SetUp();
    write_text(root_ / "corvalen.log",
               "2026-12-15 10:00:00.000 DEBUG   [corvalen.a] d\n"
               "2026-12-15 10:00:01.000 INFO    [corvalen.a] i\n"
               "2026-12-15 10:00:02.000 WARNING [corvalen.a] w\n"
               "2026-12-15 10:00:03.000 ERROR   [corvalen.a] e1\n"
               "Traceback (most recent call last):\n"
               "RuntimeError: boom\n"
               "2026-12-15 10:00:04.000 CRITICAL [corvalen.a] c\n"
               "2026-12-15 10:00:05.000 error   [corvalen.a] lower\n"
               "2026-12-15 10:00:06.000 ERROR   [corvalen.a] e2 \xff\xfe\r\n"
               "short line\n");
  }
};

// Lines without a recognised level, such as the traceback, "short line" and the one with a
// lower-case "error", appear only under NOTSET. The level argument itself ignores case, takes WARN
// and fatal as other names for WARNING and CRITICAL, and falls back to ERROR when unknown. A count
// of 0 means no limit. A negative count skips lines from the start: -2 on the five INFO matches
// leaves the last three, the same as a count of 3.
TEST_F(RecentLinesTest, KeepsLinesAtOrAboveTheLevel) {
  struct Case {
    const char* level;
    int n;
    QStringList expected_ends;
  };
  // Each of the two bytes that are not valid UTF-8 turns into one replacement character. As the
  // line must end with them, the CR before the newline has to be gone.
  const QString bad = QStringLiteral("e2 \uFFFD\uFFFD");
  const Case cases[] = {
      {"ERROR", 100, {"e1", "c", bad}},
      {"error", 100, {"e1", "c", bad}},
      {"info", 100, {"i", "w", "e1", "c", bad}},
      {"WARN", 100, {"w", "e1", "c", bad}},
      {"fatal", 100, {"c"}},
      {"bogus", 100, {"e1", "c", bad}},
      {"NOTSET",
       100,
       {"d", "i", "w", "e1", "Traceback (most recent call last):", "RuntimeError: boom", "c", "lower", bad,
        "short line"}},
      {"info", 3, {"e1", "c", bad}},
      {"info", 0, {"i", "w", "e1", "c", bad}},
      {"info", -2, {"e1", "c", bad}},
  };
  for (const auto& c : cases) {
    const QStringList got = recent_lines(root_, c.n, QString::fromUtf8(c.level));
    // Has to stop the test on a mismatch, since the loop below uses the index of one list in the
    // other.
    ASSERT_EQ(got.size(), c.expected_ends.size()) << c.level << " " << c.n;
    for (qsizetype i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].endsWith(c.expected_ends[i])) << c.level << ": " << got[i].toStdString();
    }
  }
}

// The end of a large log is read backwards in blocks; whatever a block boundary cuts (a
// multi-byte character, a CR LF pair, a line), the result is that of reading the whole file.
TEST_F(LoggingTest, RecentLinesOfALargeLogMatchTheWholeRead) {
  std::string text;
  // Mixes what a block edge can cut: multi-byte text including U+2028, a CR LF on every seventh
  // line, and after every eleventh a line without a level.
  for (int i = 0; text.size() < 300 * 1024; ++i) {
    const char* level = i % 3 == 0 ? "DEBUG" : (i % 3 == 1 ? "INFO " : "ERROR");
    text += "2026-12-15 10:00:00.000 " + std::string(level) + "   [corvalen.a] 第" + std::to_string(i) +
            "行 同步歌单 \xe2\x80\xa8续" + (i % 7 == 0 ? "\r\n" : "\n");
    if (i % 11 == 0) text += "Traceback line " + std::to_string(i) + "\n";
  }
  write_text(root_ / "corvalen.log", text);
  for (const int n : {1, 100, 5000, 100000}) {
    for (const char* level : {"INFO", "ERROR", "NOTSET"}) {
      // A count of 0 returns every match and serves as the reference; its last n entries are the
      // expected result. 5000 and 100000 exceed the number of lines in the log, so max holds the
      // start at 0 and the whole list is expected.
      const QStringList all = recent_lines(root_, 0, QString::fromUtf8(level));
      EXPECT_EQ(recent_lines(root_, n, QString::fromUtf8(level)), all.mid(std::max<qsizetype>(0, all.size() - n)))
          << n << " " << level;
    }
  }
}

// A bound on the bytes read from the end: an error line before it is never reached, however
// few lines qualify after it.
TEST_F(LoggingTest, RecentLinesWithATailBoundReadOnlyThatTail) {
  std::string text = "2026-12-15 10:00:00.000 ERROR   [corvalen.a] early failure\n";
  const std::string info = "2026-12-15 10:00:01.000 INFO    [corvalen.a] 计划删除 some/old/file.mp3\n";
  while (text.size() < 256 * 1024) text += info;
  text += "2026-12-15 10:00:02.000 ERROR   [corvalen.a] late failure\n";
  write_text(root_ / "corvalen.log", text);
  // About 256 KB of INFO lines separate the two errors, so a 64 KB tail holds only the late one.
  // Twenty are asked for and one is found, yet the read must not go further back.
  const QStringList bounded = recent_lines(root_, 20, QStringLiteral("ERROR"), 64 * 1024);
  ASSERT_EQ(bounded.size(), 1);
  EXPECT_TRUE(bounded[0].endsWith(QStringLiteral("late failure")));
  EXPECT_EQ(recent_lines(root_, 20, QStringLiteral("ERROR")).size(), 2) << "unbounded, the whole file counts";
}

TEST_F(LoggingTest, RecentLinesOfAMissingOrOddFileAreEmpty) {
  EXPECT_TRUE(recent_lines(root_ / "missing").isEmpty());
  stdfs::create_directories(root_ / "d" / "corvalen.log");
  // A folder bearing the log's name gives an empty list, not an exception. NOTSET rules out that
  // the level filter is what emptied it.
  EXPECT_TRUE(recent_lines(root_ / "d", 100, QStringLiteral("NOTSET")).isEmpty());
  qputenv("APPDATA", QByteArray::fromStdString(root_.string()));
  stdfs::create_directories(root_ / "corvalen" / "logs");
  write_text(root_ / "corvalen" / "logs" / "corvalen.log", "2026-12-15 10:00:00.000 ERROR   [corvalen.a] x\n");
  EXPECT_EQ(recent_lines().size(), 1);  // the default folder follows APPDATA
  write_text(root_ / "corvalen" / "logs" / "corvalen.log.2026-12-14",
             "2026-12-14 10:00:00.000 ERROR   [corvalen.a] old\n");
  EXPECT_EQ(recent_lines().size(), 1);  // rotated files are never read
}

TEST(Milestone, JoinsTimeMessageAndFields) {
  const QRegularExpression bare(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\| 同步完成$"));
  EXPECT_TRUE(bare.match(mark_milestone(QStringLiteral("同步完成"))).hasMatch());
  const QString line =
      mark_milestone(QStringLiteral("sync done"),
                     {{QStringLiteral("files"), 3}, {QStringLiteral("ok"), true}, {QStringLiteral("dev"), "F:\\"}});
  // Fields follow as name=value in the given order. A bool is spelled "True", and the backslash
  // stays single.
  EXPECT_TRUE(line.endsWith(QStringLiteral(" | sync done | files=3 | ok=True | dev=F:\\"))) << line.toStdString();
}

TEST_F(LoggingTest, PurgeDeletesOnlyRotatedFilesOlderThanTwoWeeks) {
  const QDateTime now = QDateTime::currentDateTime();
  // The number is the age in days given to the file's modification time. The files 15 and 20 days
  // old go, one of them with no date in its name; the one of 13 days stays. corvalen.log and
  // other.log stay at 30 days because they are not rotated files.
  const std::pair<const char*, int> files[] = {
      {"corvalen.log", 30}, {"corvalen.log.2026-11-01", 15}, {"corvalen.log.old", 20}, {"corvalen.log.2026-12-02", 13},
      {"other.log", 30},
  };
  for (const auto& [name, age] : files) {
    write_text(root_ / name, "x\n");
    set_mtime(root_ / name, now.addDays(-age));
  }
  EXPECT_EQ(purge_old(root_), 2);
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"corvalen.log", "corvalen.log.2026-12-02", "other.log"}));
  EXPECT_EQ(purge_old(root_ / "missing"), 0);
}

// A clock the test moves by hand.
struct ManualClock {
  // Shared with each callback from fn(), so a handler that is already built sees later calls of
  // set(), and its callback stays valid if this object goes first. The time is invalid until the
  // first set(), which therefore comes before a handler is built.
  std::shared_ptr<QDateTime> now = std::make_shared<QDateTime>();
  LogClock fn() const {
    auto p = now;
    return [p] { return *p; };
  }
  void set(int y, int m, int d, int h, int mi, int s = 0) { *now = QDateTime(QDate(y, m, d), QTime(h, mi, s)); }
};

TEST_F(LoggingTest, RotatesAtTheFirstRecordAfterMidnight) {
  ManualClock clock;
  clock.set(2026, 12, 15, 23, 59, 58);
  RotatingFileHandler h(root_, KEEP_DAYS, clock.fn());
  EXPECT_EQ(h.rollover_at(), QDateTime(QDate(2026, 12, 16), QTime(0, 0)));
  h.dispatch(record(INFO, QStringLiteral("before")));
  // Exactly the rollover time: equality is enough to rotate.
  clock.set(2026, 12, 16, 0, 0, 0);
  h.dispatch(record(INFO, QStringLiteral("after")));
  // The old file is named after the day it covers, the 15th, not the day on which it was moved.
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"corvalen.log", "corvalen.log.2026-12-15"}));
  EXPECT_TRUE(file_lines(root_ / "corvalen.log.2026-12-15").back().endsWith(QStringLiteral("before")));
  EXPECT_EQ(file_lines(root_ / "corvalen.log").size(), 1);
  EXPECT_EQ(h.rollover_at(), QDateTime(QDate(2026, 12, 17), QTime(0, 0)));
  // Days without records: the next record names the file after the day it began.
  clock.set(2026, 12, 19, 9, 0);
  h.dispatch(record(INFO, QStringLiteral("later")));
  EXPECT_TRUE(stdfs::exists(root_ / "corvalen.log.2026-12-16"));
}

TEST_F(LoggingTest, RotationNeverReplacesAnExistingDatedFile) {
  ManualClock clock;
  clock.set(2026, 12, 15, 12, 0);
  RotatingFileHandler h(root_, KEEP_DAYS, clock.fn());
  h.dispatch(record(INFO, QStringLiteral("ours")));
  // Takes both the dated name and its first numbered alternative, so our file has to move on to
  // ".2".
  write_text(root_ / "corvalen.log.2026-12-15", "theirs\n");
  write_text(root_ / "corvalen.log.2026-12-15.1", "theirs too\n");
  clock.set(2026, 12, 16, 1, 0);
  h.dispatch(record(INFO, QStringLiteral("next day")));
  EXPECT_EQ(file_lines(root_ / "corvalen.log.2026-12-15"), QStringList{QStringLiteral("theirs")});
  EXPECT_EQ(file_lines(root_ / "corvalen.log.2026-12-15.1"), QStringList{QStringLiteral("theirs too")});
  EXPECT_TRUE(file_lines(root_ / "corvalen.log.2026-12-15.2").back().endsWith(QStringLiteral("ours")));
  EXPECT_TRUE(file_lines(root_ / "corvalen.log").back().endsWith(QStringLiteral("next day")));
}

TEST_F(LoggingTest, AFileAnotherProcessRotatedIsOnlyReopened) {
  ManualClock clock;
  clock.set(2026, 12, 15, 12, 0);
  RotatingFileHandler h(root_, KEEP_DAYS, clock.fn());
  h.dispatch(record(INFO, QStringLiteral("ours")));
  // The other process rotated at midnight and has begun the new day's file.
  stdfs::rename(root_ / "corvalen.log", root_ / "corvalen.log.2026-12-15");
  write_text(root_ / "corvalen.log", "new day of the other process\n");
  clock.set(2026, 12, 16, 0, 5);
  h.dispatch(record(INFO, QStringLiteral("ours again")));
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"corvalen.log", "corvalen.log.2026-12-15"}));
  const QStringList today = file_lines(root_ / "corvalen.log");
  // Both lines are there, so the file was reopened for appending and not emptied.
  ASSERT_EQ(today.size(), 2);
  EXPECT_EQ(today[0], QStringLiteral("new day of the other process"));
  EXPECT_TRUE(today[1].endsWith(QStringLiteral("ours again")));
}

TEST_F(LoggingTest, TwoWritersOfOneFileRotateItOnce) {
  // Two handlers on one folder stand for the window and a command line running side by side.
  ManualClock clock;
  clock.set(2026, 12, 15, 12, 0);
  constexpr int kRecords = 300;
  RotatingFileHandler a(root_, KEEP_DAYS, clock.fn());
  // A handler dates an existing file by its last change. Without this the file would carry the
  // real date instead of the clock's, and b would compute a different rollover from a's.
  set_mtime(root_ / "corvalen.log", *clock.now);  // the second writer finds the file of that day
  RotatingFileHandler b(root_, KEEP_DAYS, clock.fn());
  a.dispatch(record(INFO, QStringLiteral("a day1")));
  b.dispatch(record(INFO, QStringLiteral("b day1")));
  clock.set(2026, 12, 16, 0, 1);
  // Each thread has its own handler, so a lock inside one handler could not keep the two from
  // rotating together. The handlers are passed with std::ref because std::thread copies its
  // arguments.
  auto writer = [](RotatingFileHandler& h, const QString& who) {
    for (int i = 0; i < kRecords; ++i) h.dispatch(record(INFO, QStringLiteral("%1 day2 %2").arg(who).arg(i)));
  };
  std::thread ta(writer, std::ref(a), QStringLiteral("a")), tb(writer, std::ref(b), QStringLiteral("b"));
  ta.join();
  tb.join();
  // Whichever writer comes second must find the rotation done. A second one would leave another
  // dated file here.
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"corvalen.log", "corvalen.log.2026-12-15"}));
  const QStringList day1 = file_lines(root_ / "corvalen.log.2026-12-15");
  ASSERT_EQ(day1.size(), 2);
  EXPECT_TRUE(day1[0].endsWith(QStringLiteral("a day1")));
  EXPECT_TRUE(day1[1].endsWith(QStringLiteral("b day1")));
  const QStringList day2 = file_lines(root_ / "corvalen.log");
  EXPECT_EQ(day2.size(), 2 * kRecords);
  for (const QString& line : day2) EXPECT_TRUE(line.contains(QStringLiteral(" day2 "))) << line.toStdString();
}

TEST_F(LoggingTest, RotationKeepsTheNewestFourteenDatedFiles) {
  // Sixteen old files plus 2026-12-15 from the rotation below make 17 dated ones. Keeping 14
  // removes the 1st to the 3rd of November, so the 4th is the oldest left.
  for (int d = 1; d <= 16; ++d) {
    write_text(root_ / QStringLiteral("corvalen.log.2026-11-%1").arg(d, 2, 10, QChar('0')).toStdString(), "x\n");
  }
  write_text(root_ / "corvalen.log.notes", "keep\n");
  ManualClock clock;
  clock.set(2026, 12, 15, 12, 0);
  RotatingFileHandler h(root_, KEEP_DAYS, clock.fn());
  h.dispatch(record(INFO, QStringLiteral("a")));
  clock.set(2026, 12, 16, 12, 0);
  h.dispatch(record(INFO, QStringLiteral("b")));
  const auto names = names_in(root_);
  EXPECT_EQ(names.size(), 1u + 14u + 1u);  // corvalen.log, 14 dated, the unrelated notes
  EXPECT_FALSE(names.count("corvalen.log.2026-11-01"));
  EXPECT_FALSE(names.count("corvalen.log.2026-11-03"));
  EXPECT_TRUE(names.count("corvalen.log.2026-11-04"));
  EXPECT_TRUE(names.count("corvalen.log.2026-12-15"));
  EXPECT_TRUE(names.count("corvalen.log.notes"));
}

TEST_F(LoggingTest, AFileLeftFromAnEarlierDayIsRotatedByTheFirstRecord) {
  const stdfs::path dir = root_ / "logs";
  stdfs::create_directories(dir);
  write_text(dir / "corvalen.log", "2026-01-01 10:00:00.000 INFO    [corvalen.a] old day\n");
  const QDateTime two_days_ago = QDateTime::currentDateTime().addDays(-2);
  // The dated name comes from this modification time, not from the January stamp inside the text.
  set_mtime(dir / "corvalen.log", two_days_ago);
  setup_logging({dir});
  const std::string dated = "corvalen.log." + two_days_ago.date().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"corvalen.log", dated}));
  EXPECT_TRUE(file_lines(dir / dated).back().endsWith(QStringLiteral("old day")));
  const QStringList today = file_lines(dir / "corvalen.log");
  ASSERT_EQ(today.size(), 1);
  EXPECT_TRUE(today[0].contains(QStringLiteral("日志初始化")));
}

TEST_F(LoggingTest, AFailingWriteIsReportedAndDoesNotFailTheCaller) {
  // /dev/full can be opened, but writing to it fails for lack of space, so the error arises at the
  // record and not in the constructor.
  stdfs::create_symlink("/dev/full", root_ / "corvalen.log");
  // The handler dates a log it finds by the file's last change (here the device's, which may lie
  // days back): a clock on that day, so that no midnight rotation replaces the link first.
  struct stat st {};
  ASSERT_EQ(::stat("/dev/full", &st), 0);
  const QDateTime changed = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
  RotatingFileHandler h(root_, KEEP_DAYS, [changed] { return changed; });
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(h.dispatch(record(ERROR, QStringLiteral("lost"))));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("日志写入失败"), std::string::npos) << err;
}

TEST_F(LoggingTest, ManyThreadsWriteWholeLines) {
  setup_logging({root_});
  constexpr int kThreads = 12, kRecords = 400;
  std::vector<std::thread> threads;
  // Makes each line more than 600 bytes long in UTF-8, so that pieces of two records mixed
  // together would show.
  const QString filler(200, QChar(u'字'));
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. filler may be a reference, as
    // the threads are joined before it goes out of scope.
    threads.emplace_back([t, &filler] {
      Logger& log = get_log(QStringLiteral("worker%1").arg(t));
      for (int i = 0; i < kRecords; ++i) log.debug("t=%d i=%d %s", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();
  const QStringList lines = file_lines(root_ / "corvalen.log");
  ASSERT_EQ(lines.size(), 1 + kThreads * kRecords);
  const QRegularExpression shape(QStringLiteral("^") + kStamp +
                                 QStringLiteral(" DEBUG   \\[corvalen\\.worker(\\d+)\\] t=(\\d+) i=(\\d+) ") + filler +
                                 '$');
  std::set<std::pair<int, int>> seen;
  // Starts at 1 to pass over the line that setup wrote.
  for (qsizetype k = 1; k < lines.size(); ++k) {
    const auto m = shape.match(lines[k]);
    ASSERT_TRUE(m.hasMatch()) << lines[k].toStdString();
    // The number in the logger name and the one in the message must come from the same record.
    EXPECT_EQ(m.captured(1), m.captured(2));
    seen.insert({m.captured(2).toInt(), m.captured(3).toInt()});
  }
  // 12 * 400 = 4800 distinct pairs in as many lines: no record is missing and none is written
  // twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace corvalen
