/*
 * Checks the steps that bring a local platform service up: finding the runtime and the server's
 * entry script, opening its log, and spawning it as a child process. Search locations and
 * environment variables are swapped by small guard objects that put the old state back at the end
 * of their scope. The spawn tests start real processes and look at them from outside, through
 * their process group, open descriptors and output. They need /proc, and the runtime search also
 * needs node on PATH.
 */
#include "providers/platform/service_launch.h"

#include "support/log_capture.h"
#include "support/service_stand_ins.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvalen;
using namespace corvalen::providers::platform;
namespace stdfs = std::filesystem;

namespace {

// Creates missing parent folders first, so a test can name a deep path straight away.
void touch(const stdfs::path& p, const std::string& bytes = "x") {
  stdfs::create_directories(p.parent_path());
  fs::write_file_atomic(p, bytes);
}

// Points the runtime search at folders of a test.
class Locations {
 public:
  // The setter returns the function it replaces, and the destructor puts that one back, so guards
  // have to end in the reverse order of their creation. The lambda holds its own copy of the
  // locations.
  explicit Locations(RuntimeLocations where) : previous_(detail::set_runtime_locations([where] { return where; })) {}
  ~Locations() { detail::set_runtime_locations(previous_); }

 private:
  std::function<RuntimeLocations()> previous_;
};

// An environment variable set for the object's life.
class EnvVar {
 public:
  EnvVar(const char* name, const QByteArray& value) : name_(name) {
    // The old value has to be read before the next line overwrites it.
    if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name);
    qputenv(name, value);
  }
  ~EnvVar() {
    if (old_)
      qputenv(name_, *old_);
    else
      qunsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  // Empty when the variable was not set before, which differs from being set to an empty text: the
  // destructor then removes the variable.
  std::optional<QByteArray> old_;
};

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. A
// path that cannot be examined gives -1, which equals no real mode.
int mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(RuntimeSearch, ExecutableFolderThenCheckoutNeverAncestors) {
  QTemporaryDir tmp;
  const stdfs::path base = fs::to_path(tmp.path());
  const stdfs::path exe = base / "pkg" / "bin";
  const stdfs::path checkout = base / "src";
  stdfs::create_directories(exe);
  stdfs::create_directories(base / "runtime");  // planted in an ancestor of the executable's folder
  {
    Locations where({exe, checkout});
    // Neither of the two given folders holds a runtime yet, so a hit here could only come from the
    // planted one above them.
    EXPECT_FALSE(package_root());
    EXPECT_FALSE(find_app());
  }
  stdfs::create_directories(checkout / "runtime");
  stdfs::create_directories(exe / "runtime");
  Locations where({exe, checkout});
  // Both folders qualify now, and the executable's folder goes first.
  EXPECT_EQ(package_root(), exe);

  touch(checkout / NETEASE_PACKAGE_ENTRY);
  EXPECT_FALSE(find_app());  // the package root is the executable's folder; the checkout only offers vendor/
  touch(checkout / NETEASE_VENDOR_ENTRY);
  EXPECT_EQ(find_app(), checkout / NETEASE_VENDOR_ENTRY);
  // With both entries present, the packaged one is preferred to the checkout's vendor copy.
  touch(exe / NETEASE_PACKAGE_ENTRY);
  EXPECT_EQ(find_app(), exe / NETEASE_PACKAGE_ENTRY);
}

TEST(RuntimeSearch, NodeAndEntries) {
  QTemporaryDir tmp;
  const stdfs::path root = fs::to_path(tmp.path());
  stdfs::create_directories(root / "runtime/node/node.exe");  // a folder is no executable
  Locations where({root, std::nullopt});
  // Nothing usable is bundled yet, so the search has to go on to PATH. Once a regular file stands
  // at the bundled place, it wins over PATH.
  const std::optional<stdfs::path> system_node = find_node();
  ASSERT_TRUE(system_node) << "the tests need node on PATH";
  EXPECT_EQ(system_node->filename(), "node");
  EXPECT_NE(system_node->parent_path(), root / "runtime/node");
  touch(root / "runtime/node/bin/node");
  EXPECT_EQ(find_node(), root / "runtime/node/bin/node");

  EXPECT_FALSE(find_qq_app());
  stdfs::create_directories(root / QQ_PACKAGE_MODULES / "@b" / QQ_ENTRY_IN_SCOPE);  // a folder again
  // The right file in a package folder without a leading @ is not considered.
  touch(root / QQ_PACKAGE_MODULES / "unscoped" / QQ_ENTRY_IN_SCOPE);
  EXPECT_FALSE(find_qq_app());
  // @c is created before @a, so the expected @a shows that the choice follows the names and not
  // the order of creation. The folder under @b plays no part.
  touch(root / QQ_PACKAGE_MODULES / "@c" / QQ_ENTRY_IN_SCOPE);
  touch(root / QQ_PACKAGE_MODULES / "@a" / QQ_ENTRY_IN_SCOPE);
  EXPECT_EQ(find_qq_app(), root / QQ_PACKAGE_MODULES / "@a" / QQ_ENTRY_IN_SCOPE);
}

TEST(ServiceLog, PlaceFollowsTheEnvironment) {
  test::TempAppData app;
  const stdfs::path logs = app.root() / "corvalen" / "logs";
  // An empty or blank value counts as not set, and each service then gets a log of its own in the
  // data folder.
  for (const char* value : {"", "   "}) {
    EnvVar env("CORVALEN_PLATFORM_LOG", value);
    EXPECT_EQ(service_log_path("netease-service"), logs / "netease-service.log");
    EXPECT_EQ(service_log_path("qq-service"), logs / "qq-service.log");
  }
  // The guard has put back whatever the variable held before the test, so it is removed outright
  // to cover the unset case.
  qunsetenv("CORVALEN_PLATFORM_LOG");
  EXPECT_EQ(service_log_path("qq-service"), logs / "qq-service.log");
  {
    // A value that names an existing folder still gives one file per service inside it.
    EnvVar env("CORVALEN_PLATFORM_LOG", QByteArray::fromStdString(app.root().string()));
    EXPECT_EQ(service_log_path("qq-service"), app.root() / "qq-service.log");
  }
  {
    // A path that does not exist yet is taken as the log file itself, shared by both services.
    // Opening it creates the missing folders.
    const stdfs::path file = app.root() / "not" / "yet" / "both.log";
    EnvVar env("CORVALEN_PLATFORM_LOG", QByteArray::fromStdString(file.string()));
    EXPECT_EQ(service_log_path("netease-service"), file);
    EXPECT_EQ(service_log_path("qq-service"), file);
    EXPECT_TRUE(open_service_log("netease-service", "网易云"));
    EXPECT_TRUE(stdfs::is_regular_file(file));
  }
  {
    EnvVar env("CORVALEN_PLATFORM_LOG", "~/svc.log");
    EXPECT_EQ(service_log_path("qq-service"), fs::to_path(QDir::homePath()) / "svc.log");
  }
}

TEST(ServiceLog, HeaderModeAndRotation) {
  test::TempAppData app;
  const stdfs::path log = service_log_path("netease-service");
  {
    // The inner scope ends the handle's life before the file is read back.
    auto handle = open_service_log("netease-service", "网易云");
    ASSERT_TRUE(handle);
    ::write(handle->fd(), "server output\n", 14);
  }
  const QString text = QString::fromStdString(fs::read_file(log));
  EXPECT_TRUE(
      QRegularExpression("^\\n=== \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 网易云服务启动 ===\\nserver output\\n$")
          .match(text)
          .hasMatch())
      << text.toStdString();
  // Log and folder are open to their owner alone.
  EXPECT_EQ(mode_of(log), 0600);
  EXPECT_EQ(mode_of(log.parent_path()), 0700);

  stdfs::path rotated = log;
  rotated += ".1";
  // Filled to the limit exactly: this start must not rotate, but the header it appends takes the
  // file past the limit, so the next start does.
  fs::write_file_atomic(log, std::string(LOG_ROTATE_BYTES, 'a'));
  open_service_log("netease-service", "网易云");
  EXPECT_FALSE(stdfs::exists(rotated));  // exactly the limit stays
  // An older copy already has the rotated name and must be replaced. The size check below tells
  // the two apart, as this one is just five bytes long.
  fs::write_file_atomic(rotated, "older");
  open_service_log("netease-service", "网易云");  // now one byte past the limit and more
  EXPECT_GT(stdfs::file_size(rotated), static_cast<uintmax_t>(LOG_ROTATE_BYTES));
  // The new log holds nothing but the header, about fifty bytes.
  EXPECT_LT(stdfs::file_size(log), 100u);

  // A rotated name that cannot be removed leaves the log growing; the start still gets its log.
  fs::write_file_atomic(log, std::string(LOG_ROTATE_BYTES + 1, 'b'));
  stdfs::remove(rotated);
  // A folder with something in it now has the rotated name, so a plain remove or a rename of the
  // log onto it fails. The file of that name had to go first for the folder to be created.
  touch(rotated / "keep");
  EXPECT_TRUE(open_service_log("netease-service", "网易云"));
  EXPECT_GT(stdfs::file_size(log), static_cast<uintmax_t>(LOG_ROTATE_BYTES));
}

TEST(ServiceLog, AnUnopenableLogIsAWarningNotAFailure) {
  test::TempAppData app;
  test::LogCapture capture(QStringLiteral("corvalen.platform"));
  touch(app.root() / "corvalen" / "logs");  // a file where the folder belongs
  EXPECT_FALSE(open_service_log("qq-service", "QQ音乐"));
  // Fatal on another count, since the first message is read next.
  ASSERT_EQ(capture.messages(WARNING).size(), 1);
  EXPECT_TRUE(
      capture.messages(WARNING)[0].startsWith(QStringLiteral("QQ音乐服务日志文件打开失败（继续启动，日志丢弃）: ")));
}

TEST(SpawnService, OwnGroupNullInputAndNoOtherDescriptors) {
  QTemporaryDir tmp;
  const stdfs::path out = fs::to_path(tmp.path()) / "out.log";
  // Close-on-exec keeps this descriptor number itself out of the child, which should hold the log
  // just as its standard output and error.
  const int log_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: the child must not get it either
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "MARK=seen"};
  // The first line goes to standard output and the second to standard error, so finding both in
  // the file proves that both streams reach the log. The exec turns the shell into sleep under the
  // same pid, so terminate acts on the process being examined.
  auto child = spawn_service({"/bin/sh", "-c", "echo \"$MARK $(pwd)\"; readlink /proc/self/fd/0 >&2; exec sleep 30"},
                             tmp.path().toStdString(), env, log_fd);
  ::close(log_fd);
  ::close(leaked);
  // Waits at most about two seconds (200 times 10 ms) for the line that is written last.
  for (int i = 0; i < 200 && fs::read_file(out).find("/dev/null") == std::string::npos; ++i) ::usleep(10000);
  // A group id equal to the pid means that the child leads a group of its own.
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  // The exact text covers three things at once: the environment passed in, the working folder, and
  // /dev/null as standard input.
  EXPECT_EQ(fs::read_file(out), "seen " + tmp.path().toStdString() + "\n/dev/null\n");
  // The text can be complete while the shell has not yet become sleep, so the descriptors are
  // polled as well before the final check.
  for (int i = 0; i < 200 && test::open_descriptors(child->pid()) != std::vector<int>{0, 1, 2}; ++i) ::usleep(10000);
  EXPECT_EQ(test::open_descriptors(child->pid()), (std::vector<int>{0, 1, 2}));
  child->terminate();
  // A child ended by a signal is reported as the negated signal number.
  EXPECT_EQ(child->wait(std::chrono::seconds(5)), -SIGTERM);
}

TEST(SpawnService, EveryCombinationFailingIsLoggedAndThrown) {
  test::LogCapture capture(QStringLiteral("corvalen.platform"));
  EXPECT_THROW(spawn_service({"/nonexistent/node", "app.js"}, "/", {}, -1), std::system_error);
  const QStringList lines = capture.lines();
  // One warning for the default attempt, then one error with the state of the standard streams;
  // the exception still reaches the caller.
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("WARNING 平台服务: 启动失败（默认）："))) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("ERROR 平台服务: 全部启动方式失败，stdio 现场 —— stdin=")));
  EXPECT_EQ(stdio_diag().split(QStringLiteral(" | ")).size(), 5);
  // A missing working folder makes the start fail too, even for a plain system program.
  EXPECT_THROW(spawn_service({"/bin/true"}, "/nonexistent-folder", {}, -1), std::system_error);
}

}  // namespace
