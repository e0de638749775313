/*
 * Pins how exceptions are turned into an OperationError: its category, the line shown to the user
 * and the recoverable and fatal flags. Failures are kept as exception pointers so that tables can
 * hold them, and are rethrown for classifiers that take a std::exception. RealFailures provokes
 * errors from the kernel, SQLite and the JSON parser, so their codes and texts are the real ones;
 * it needs /proc and /dev/full. The later tests cover the dispatch in classify_error, which weighs
 * the exception's kind, its text and the context name.
 */
#include "application/operation_error.h"

#include "providers/platform/errors.h"
#include "support/qt_print.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <QTemporaryDir>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

using namespace corvalen;
using namespace corvalen::application;
using namespace corvalen::providers::platform;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

// If nothing is thrown the test is marked failed but goes on, so an exception is returned all the
// same: rethrowing a null pointer would be undefined.
template <class F>
std::exception_ptr failure_of(F&& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "the call did not fail";
  return std::make_exception_ptr(std::runtime_error("did not fail"));
}

// Runs `f` on the failure held by `e`.
OperationError on(const std::exception_ptr& e, const std::function<OperationError(const std::exception&)>& f) {
  // The rethrow keeps the exception's own type, which the classifiers need to tell kinds apart. A
  // value not derived from std::exception, such as a thrown int, would pass through uncaught.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return f(ex);
  }
}

QString what(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return QString::fromUtf8(ex.what());
  }
}

// Real failures of the kinds the classification meets, made the way the program meets them.
struct RealFailures {
  // Must stay above root, which is initialised from it.
  QTemporaryDir tmp;
  std::filesystem::path root{tmp.path().toStdString()};

  // Running as root, a denied access comes from the kernel refusing the call itself.
  std::exception_ptr permission() {
    return failure_of([] { std::filesystem::remove("/proc/self/status"); });
  }
  std::exception_ptr missing() {
    return failure_of([&] { fs::read_file(root / "missing.json"); });
  }
  std::exception_ptr is_a_directory() {
    return failure_of([&] {
      const int fd = ::open(root.c_str(), O_WRONLY);
      // Opening a directory for writing fails with EISDIR. The errno is saved before another call
      // can change it.
      const int err = errno;
      if (fd >= 0) ::close(fd);
      throw_fs_error("open", root.string(), err);
    });
  }
  std::exception_ptr disk_full() {
    return failure_of([] {
      const int fd = ::open("/dev/full", O_WRONLY);
      const ssize_t n = ::write(fd, "x", 1);
      const int err = errno;
      ::close(fd);
      if (n < 0) throw_fs_error("write", "/dev/full", err);
    });
  }
  std::exception_ptr connection_refused() {
    return failure_of([] {
      // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname writes
      // the chosen number back into addr for the later connect.
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
      ::close(probe);  // the port is free again and nobody listens on it
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      const int rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      const int err = errno;
      ::close(s);
      if (rc < 0) throw std::system_error(err, std::generic_category(), "connect");
    });
  }
  std::exception_ptr json() {
    return failure_of([] { parse_json("{\"a\": }"); });
  }

  // Database failures wrapped the way the storage layer wraps SQLite's.
  template <class Error, class F>
  static std::exception_ptr db(F&& f) {
    // The error class is the caller's choice and is not derived from the SQLite code; the message
    // and both codes are carried over.
    return failure_of([&] {
      try {
        f();
      } catch (const SQLite::Exception& e) {
        throw Error(e.what(), e.getErrorCode(), e.getExtendedErrorCode());
      }
    });
  }
  std::string db_path() {
    const auto p = root / "library.db";
    // Created on the first call with a table t to insert into; later calls return the same file,
    // which lets locked() open it twice.
    if (!std::filesystem::exists(p)) {
      SQLite::Database d(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      d.exec("CREATE TABLE t(x)");
    }
    return p.string();
  }
  std::exception_ptr locked() {
    // holder keeps its exclusive lock until this function returns, so the second connection's
    // insert meets it. With a busy timeout of 0 that insert fails at once instead of waiting.
    SQLite::Database holder(db_path(), SQLite::OPEN_READWRITE);
    holder.exec("BEGIN EXCLUSIVE");
    return db<DatabaseBusyError>([&] {
      SQLite::Database other(db_path(), SQLite::OPEN_READWRITE);
      other.setBusyTimeout(0);
      other.exec("INSERT INTO t VALUES (1)");
    });
  }
  std::exception_ptr read_only() {
    // A read-only open does not create a file, so the database has to be made first. The open then
    // succeeds and the insert is what fails.
    const std::string path = db_path();
    return db<DatabaseReadOnlyError>([&] {
      SQLite::Database d(path, SQLite::OPEN_READONLY);
      d.exec("INSERT INTO t VALUES (1)");
    });
  }
  std::exception_ptr no_such_table() {
    const std::string path = db_path();
    return db<DatabaseError>([&] {
      SQLite::Database d(path, SQLite::OPEN_READWRITE);
      d.exec("SELECT * FROM nope");
    });
  }
  std::exception_ptr malformed() {
    const auto path = root / "damaged.db";
    {
      // 2000 rows of 100 characters, about 200 KB, spread the table over many pages. The block
      // closes the database before its file is overwritten.
      SQLite::Database d(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      d.exec(
          "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
          "INSERT INTO t SELECT printf('%0100d', i) FROM n");
    }
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096);  // the table's root page
      // With 4096-byte pages the first page, which holds the schema, stays intact and page 2 is
      // overwritten. The schema can therefore still be read, but reading t finds no valid page
      // there and fails as corrupt.
      const std::string garbage(4096, '\xA5');
      f.write(garbage.data(), garbage.size());
    }
    return db<DatabaseError>([&] {
      SQLite::Database d(path.string(), SQLite::OPEN_READWRITE);
      d.exec("SELECT count(*), max(x) FROM t");
    });
  }
};

}  // namespace

TEST(OperationError, Display) {
  struct Case {
    const char* message;
    const char* action;
    const char* line;
  };
  // The action follows the message after one space, and with no action there is no trailing space.
  // An empty message keeps the separator, so the third line starts with a space.
  for (auto c : {Case{"操作已取消。", "", "操作已取消。"},
                 Case{"数据库文件可能损坏。", "请查看诊断日志，必要时从备份恢复。",
                      "数据库文件可能损坏。 请查看诊断日志，必要时从备份恢复。"},
                 Case{"", "请重试。", " 请重试。"}}) {
    const OperationError e{"x", u(c.message), u(c.action), true};
    EXPECT_EQ(e.display(), u(c.line));
  }
  EXPECT_EQ((OperationError{"a", "b", "c", true, false}), (OperationError{"a", "b", "c", true}));
  EXPECT_NE((OperationError{"a", "b", "c", true, false}), (OperationError{"a", "b", "c", true, true}));
}

TEST(OperationError, CancellationFromEveryClassifier) {
  const CancelledError c;
  const OperationError expected{"cancelled", "操作已取消。", "", true, false};
  EXPECT_EQ(classify_platform_error(c), expected);
  EXPECT_EQ(classify_unknown_error(c), expected);
  // Called directly, the database, file and decode classifiers word a cancellation their own way.
  // Through classify_error the general text wins under all the contexts tried below, and the path
  // is not shown.
  EXPECT_EQ(classify_db_error(c).user_message, "数据库操作已取消。");
  EXPECT_EQ(classify_fs_error(c, QStringLiteral("/x")).user_message, "文件操作已取消。");
  EXPECT_EQ(classify_decode_error(c).user_message, "元数据读取已取消。");
  for (const char* ctx : {"", "db", "fs", "platform", "decode", "import"})
    EXPECT_EQ(classify_error(c, u(ctx), QStringLiteral("/x")), expected) << ctx;
  EXPECT_EQ(describe_operation_error(std::make_exception_ptr(c)), "操作已取消。");
}

TEST(OperationError, PlatformClassifier) {
  struct Case {
    std::function<std::exception_ptr()> make;
    const char* category;
    const char* line;
  };
  auto p = [](auto e) { return [e] { return std::make_exception_ptr(e); }; };
  // An HTTP status can outweigh the class: PlatformNotLoggedInError with 403 is "platform", and a
  // plain PlatformError with 401 is "auth". For a runtime_error the text counts: "read timeout"
  // gives "network", "boom" gives "platform". Secrets are masked, so "access_token=abc" shows as
  // "access_token=***", and an empty runtime_error is shown as "RuntimeError".
  const Case cases[] = {
      {p(PlatformNotLoggedInError()), "auth", "尚未登录平台账号，请先登录。 详情：尚未登录平台账号 / HTTP 401"},
      {p(PlatformAuthExpiredError()), "auth",
       "登录状态已过期，请重新登录平台账号。 详情：登录状态已过期，请重新登录 / HTTP 401"},
      {p(PlatformError("拒绝", 401)), "auth", "登录状态已过期，请重新登录平台账号。 详情：拒绝 / HTTP 401"},
      // A login lost mid-list, told in an answer of HTTP 200: no status, and still a lost login.
      {p(login_lost(QStringLiteral("QQ音乐"))), "auth",
       "登录状态已过期，请重新登录平台账号。 详情：QQ音乐的登录已过期，请点「平台账号」重新扫码登录"},
      {p(PlatformNotLoggedInError("", 403)), "platform", "平台返回异常数据。 请稍后重试或检查平台状态。"},
      {p(PlatformError("", 429)), "rate_limit", "平台请求过于频繁，被暂时限流。 请稍后再试。"},
      {p(PlatformRateLimitError()), "rate_limit", "平台请求过于频繁，被暂时限流。 请稍后再试。"},
      {p(PlatformTimeoutError()), "network", "平台请求超时，可能是网络抖动。 请检查网络后重试。"},
      {p(PlatformNetworkError()), "network", "网络或平台服务不可用。 请检查网络与本机 API 服务后重试。"},
      {p(PlatformError("", 500)), "platform", "平台返回异常数据。 请稍后重试或检查平台状态。"},
      {p(PlatformError("", 502, "http://127.0.0.1:40123/x")), "platform",
       "平台返回异常数据。\n可能是这台电脑连不上该平台：请检查网络连接后重试 请稍后重试或检查平台状态。"},
      {p(PlatformError("出错了")), "platform", "平台请求失败：出错了 请稍后重试。"},
      {p(std::runtime_error("read timeout")), "network", "网络或平台服务不可用。 请检查网络与本机 API 服务后重试。"},
      {p(std::runtime_error("boom")), "platform", "平台请求失败：boom 请稍后重试。"},
      {p(std::runtime_error("bad access_token=abc")), "platform", "平台请求失败：bad access_token=*** 请稍后重试。"},
      {p(std::runtime_error("")), "platform", "平台请求失败：RuntimeError 请稍后重试。"},
  };
  for (const auto& c : cases) {
    const auto e = c.make();
    const OperationError r = on(e, [](const std::exception& x) { return classify_platform_error(x); });
    EXPECT_EQ(r.category, c.category) << c.line;
    EXPECT_EQ(r.display(), u(c.line));
    EXPECT_TRUE(r.recoverable);
    EXPECT_FALSE(r.fatal);
  }
}

TEST(OperationError, RealFileFailures) {
  RealFailures real;
  const auto denied = real.permission();
  EXPECT_FALSE(text::lower(what(denied)).contains("permission")) << "the errno alone must decide";
  struct Case {
    std::exception_ptr error;
    const char* path;
    const char* category;
    QString line;
    bool recoverable;
  };
  const auto is_dir = real.is_a_directory();
  // A given path is put before the message, and an empty one adds nothing. The directory error
  // fits none of the narrower categories, so it becomes plain "fs" with the system's text in the
  // line. Broken JSON is the one case here that is not recoverable.
  const Case cases[] = {
      {denied, "", "fs_permission", u("无访问权限。 请检查文件夹权限后重试。"), true},
      // A path is shown as it is: "?" and "&" stay, only a secret in it is masked.
      {denied, "/音乐/a?b&c.mp3", "fs_permission", u("/音乐/a?b&c.mp3：无访问权限。 请检查文件夹权限后重试。"), true},
      {denied, "/tmp/token=abc x.mp3", "fs_permission",
       u("/tmp/token=*** x.mp3：无访问权限。 请检查文件夹权限后重试。"), true},
      {real.missing(), "", "fs_missing", u("文件或目录不存在。 请检查路径后重试。"), true},
      {real.disk_full(), "/dev/full", "fs_device",
       u("/dev/full：设备不可写或空间不足。 请检查设备连接与可用空间后重试。"), true},
      {is_dir, "", "fs", u("文件操作失败：") + what(is_dir) + u(" 请检查路径与权限后重试。"), true},
      {real.json(), "/d/list.json", "fs_corrupt",
       u("/d/list.json：文件格式损坏（JSON 解析失败）。 已跳过该文件，其他文件不受影响。"), false},
  };
  for (const auto& c : cases) {
    // The "backup" context is what sends the JSON error to the file classifier; without it the
    // same error ends as "unknown" below.
    const OperationError r = classify_error(c.error, QStringLiteral("backup"), u(c.path));
    EXPECT_EQ(r.category, c.category) << what(c.error).toStdString();
    EXPECT_EQ(r.display(), c.line);
    EXPECT_EQ(r.recoverable, c.recoverable);
    EXPECT_FALSE(r.fatal);
  }
  // Without a context an operating-system error still reaches the file classifier; a JSON
  // parse error, which is not one, falls back.
  EXPECT_EQ(classify_error(denied).category, "fs_permission");
  EXPECT_EQ(on(real.disk_full(),
               [](const std::exception& e) { return classify_error(e, {}, std::filesystem::path("/dev/full")); })
                .user_message,
            "/dev/full：设备不可写或空间不足。");
  EXPECT_EQ(classify_error(real.json()).category, "unknown");
}

TEST(OperationError, RealDatabaseFailures) {
  RealFailures real;
  const auto locked = real.locked();
  ASSERT_EQ(what(locked), "database is locked");
  struct Case {
    std::exception_ptr error;
    const char* context;
    const char* category;
    QString line;
    bool recoverable;
  };
  const auto no_table = real.no_such_table();
  // Same text as the busy error but another class: the result must be "db" and not "db_busy", so
  // the words alone do not decide.
  const auto constraint_locked = std::make_exception_ptr(DatabaseConstraintError("database is locked"));
  // The context can change the outcome: the missing table is "db_corrupt" under "db" or "DB" but
  // "unknown" without one, while the damaged file is recognised with no context. Under "migration"
  // a failed schema upgrade becomes "db_migration".
  const Case cases[] = {
      {locked, "", "db_busy", u("数据库正被其他进程占用，暂时无法写入。 请关闭其他实例后重试。"), true},
      {constraint_locked, "", "db", u("数据库操作失败：database is locked 请稍后重试或查看诊断日志。"), true},
      {real.read_only(), "", "db_readonly", u("数据库处于只读状态或磁盘 I/O 失败。 请检查磁盘权限与可用空间后重试。"),
       true},
      {real.malformed(), "", "db_corrupt", u("数据库文件可能损坏。 请查看诊断日志，必要时从备份恢复。"), false},
      {no_table, "db", "db_corrupt", u("数据库文件可能损坏。 请查看诊断日志，必要时从备份恢复。"), false},
      {no_table, "DB", "db_corrupt", u("数据库文件可能损坏。 请查看诊断日志，必要时从备份恢复。"), false},
      // The context is compared whole: " db" selects nothing, and a SQLite error is no
      // operating-system error, so its kind alone leads to the fallback.
      {no_table, " db", "unknown", u("发生意外错误：no such table: nope 请查看诊断日志，必要时重启应用。"), false},
      {no_table, "", "unknown", u("发生意外错误：no such table: nope 请查看诊断日志，必要时重启应用。"), false},
      {std::make_exception_ptr(DatabaseError("schema upgrade to 7 failed")), "migration", "db_migration",
       u("数据库升级失败。 请查看诊断日志后重启应用；旧数据不会被删除。"), false},
  };
  for (const auto& c : cases) {
    const OperationError r = classify_error(c.error, u(c.context));
    EXPECT_EQ(r.category, c.category) << what(c.error).toStdString() << " / " << c.context;
    EXPECT_EQ(r.display(), c.line);
    EXPECT_EQ(r.recoverable, c.recoverable);
  }
}

TEST(OperationError, DispatchByKindAndContext) {
  RealFailures real;
  const auto refused = real.connection_refused();
  const char* network = "网络或平台服务不可用。 请检查网络与本机 API 服务后重试。";
  // A refused connection is an operating-system error, but goes to the platform classifier.
  EXPECT_EQ(describe_operation_error(refused), u(network));
  EXPECT_EQ(describe_operation_error(refused, QStringLiteral("fs")), u(network));

  // An operating-system error that mentions the database goes to the database classifier.
  const auto db_file = failure_of([] { throw_fs_error("open database", "/data/corvalen.db", ENOENT); });
  // The code is ENOENT, yet the category is "db" and not "fs_missing", so the wording outweighs
  // the code here.
  EXPECT_EQ(classify_error(db_file).category, "db");

  // The context comes before the operating-system test, a platform error before the context.
  const auto denied = real.permission();
  EXPECT_EQ(describe_operation_error(denied, QStringLiteral("decode")),
            u("无法读取该文件标签：") + what(denied) + u(" 已跳过，继续处理其他文件。"));
  // The mixed-case name "TagLib" also selects the decode classifier.
  EXPECT_EQ(classify_error(denied, QStringLiteral("TagLib")).category, "decode");
  EXPECT_EQ(classify_error(std::make_exception_ptr(PlatformTimeoutError()), QStringLiteral("decode")).category,
            "network");
  // The "import" context leaves an ordinary error to the fallback, whereas "login" sends the same
  // error to the platform classifier.
  EXPECT_EQ(classify_error(std::make_exception_ptr(std::runtime_error("x")), QStringLiteral("import")).category,
            "unknown");
  EXPECT_EQ(classify_error(std::make_exception_ptr(std::runtime_error("x")), QStringLiteral("login")).category,
            "platform");
  // A thrown int has no what() to show, so the general word "Exception" takes its place.
  EXPECT_EQ(classify_error(std::make_exception_ptr(42)).display(),
            u("发生意外错误：Exception 请查看诊断日志，必要时重启应用。"));
}

TEST(OperationError, FallbackIsNeverRecoverableAndFatalOnlyForTheFatalKinds) {
  struct Case {
    std::exception_ptr error;
    bool fatal;
  };
  // Running out of memory and std::bad_exception count as fatal; a runtime_error or
  // invalid_argument gets the same "unknown" category but is not fatal.
  for (const auto& c : {Case{std::make_exception_ptr(std::bad_alloc()), true},
                        Case{std::make_exception_ptr(std::bad_exception()), true},
                        Case{std::make_exception_ptr(std::runtime_error("x")), false},
                        Case{std::make_exception_ptr(std::invalid_argument("")), false}}) {
    const OperationError r = on(c.error, [](const std::exception& e) { return classify_unknown_error(e); });
    EXPECT_EQ(r.category, "unknown");
    EXPECT_FALSE(r.recoverable);
    EXPECT_EQ(r.fatal, c.fatal) << what(c.error).toStdString();
  }
  // An empty message is replaced by a name for the exception type, here "ValueError" for
  // invalid_argument.
  EXPECT_EQ(classify_unknown_error(std::invalid_argument("")).user_message, "发生意外错误：ValueError");
}
