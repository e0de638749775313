/*
 * Finds the Node.js runtime and the server entry scripts on disk, opens the log a server writes
 * to, and starts the server with its streams connected. The searches report a miss as an absent
 * value and a log that cannot be opened gives null, whereas a failed start or pipe throws. To tie
 * a server to this process, create a LifeLine, pass its child_end to spawn_service as stdin_fd,
 * call child_started once the child runs, and have Node.js load the life_watch_script file first;
 * the LifeLine must then live as long as the server should.
 */
#include "providers/platform/service_launch.h"

#include "base/logging_setup.h"
#include "base/paths.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/seam.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvalen::providers::platform {

namespace stdfs = std::filesystem;

namespace {

Logger& log() { return get_log("platform"); }

Seam<std::function<RuntimeLocations()>>& locations_seam() {
  static Seam<std::function<RuntimeLocations()>> s;
  return s;
}

// The error_code overload makes a missing or unreadable path count as "no" instead of throwing, so
// a search just moves on to its next candidate.
bool regular_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

bool directory_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// What one of our own standard streams is, for the diagnostic line.
QString describe_stream(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return QStringLiteral("无（未打开）");
  std::error_code ec;
  const stdfs::path target = stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  const QString where = ec ? QStringLiteral("?") : fs::from_path(target);
  // Asked before S_ISCHR, because a terminal is a character device too and would otherwise be
  // reported as "设备".
  if (::isatty(fd)) return QStringLiteral("终端 ") + where;
  if (S_ISFIFO(st.st_mode)) return QStringLiteral("管道 ") + where;
  if (S_ISSOCK(st.st_mode)) return QStringLiteral("套接字 ") + where;
  if (S_ISCHR(st.st_mode)) return QStringLiteral("设备 ") + where;
  return QStringLiteral("文件 ") + where;
}

// A write may take fewer bytes than asked: if 40 of 60 are accepted, off becomes 40 and the next
// round sends the last 20. A call interrupted by a signal is repeated; other errors throw.
void write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_fs_error("write", "service log", errno);
    off += static_cast<size_t>(n);
  }
}

}  // namespace

namespace detail {
std::function<RuntimeLocations()> set_runtime_locations(std::function<RuntimeLocations()> locations) {
  return locations_seam().set(std::move(locations));
}
}  // namespace detail

RuntimeLocations runtime_locations() {
  if (auto fn = locations_seam().get()) return fn();
  RuntimeLocations out;
  const stdfs::path exe = process::executable_path();
  if (!exe.empty()) out.executable_dir = exe.parent_path();
#ifdef CORVALEN_SOURCE_DIR
  out.checkout = stdfs::path(CORVALEN_SOURCE_DIR);
#endif
  return out;
}

std::optional<stdfs::path> package_root() {
  const RuntimeLocations where = runtime_locations();
  std::vector<stdfs::path> candidates;
  // An empty folder must be skipped: joined with "runtime" it would give a relative path, and the
  // current directory would be searched.
  if (!where.executable_dir.empty()) candidates.push_back(where.executable_dir);
  if (where.checkout) candidates.push_back(*where.checkout);
  for (const stdfs::path& c : candidates)
    if (directory_exists(c / "runtime")) return c;
  return std::nullopt;
}

std::optional<stdfs::path> find_node() {
  // package_root settles on one location by its "runtime" folder alone. If that one holds none of
  // the candidates, the other location is not tried and the search path decides.
  if (const auto root = package_root()) {
    for (const char* rel : NODE_CANDIDATES)
      if (regular_file(*root / rel)) return *root / rel;
  }
  const QString on_path = QStandardPaths::findExecutable(QStringLiteral("node"));
  if (!on_path.isEmpty()) return fs::to_path(on_path);
  return std::nullopt;
}

std::optional<stdfs::path> find_entry(const std::string& package_rel, const std::string& vendor_rel) {
  std::vector<stdfs::path> candidates;
  if (const auto root = package_root()) candidates.push_back(*root / package_rel);
  if (const auto checkout = runtime_locations().checkout) candidates.push_back(*checkout / vendor_rel);
  for (const stdfs::path& c : candidates)
    if (regular_file(c)) return c;
  return std::nullopt;
}

std::optional<stdfs::path> find_app() { return find_entry(NETEASE_PACKAGE_ENTRY, NETEASE_VENDOR_ENTRY); }

std::optional<stdfs::path> find_qq_app() {
  std::vector<stdfs::path> module_dirs;
  if (const auto root = package_root()) module_dirs.push_back(*root / QQ_PACKAGE_MODULES);
  if (const auto checkout = runtime_locations().checkout) module_dirs.push_back(*checkout / QQ_VENDOR_MODULES);
  for (const stdfs::path& dir : module_dirs) {
    std::vector<stdfs::path> scopes;
    std::error_code ec;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind('@', 0) == 0) scopes.push_back(it->path());
    // Directory order is unspecified, so sorting keeps the choice repeatable: with the entry under
    // both "@a" and "@b", "@a" wins.
    std::sort(scopes.begin(), scopes.end());
    for (const stdfs::path& scope : scopes)
      if (regular_file(scope / QQ_ENTRY_IN_SCOPE)) return scope / QQ_ENTRY_IN_SCOPE;
  }
  return std::nullopt;
}

ServiceLog::~ServiceLog() {
  if (fd_ >= 0) ::close(fd_);
}

stdfs::path service_log_path(const QString& log_name) {
  const std::string file = log_name.toStdString() + ".log";
  QString value = qEnvironmentVariable("CORVALEN_PLATFORM_LOG").trimmed();
  if (!value.isEmpty()) {
    // Dropping the tilde leaves the slash: "~/x.log" becomes the home path followed by "/x.log". A
    // form such as "~other/x.log" is not expanded and counts as a relative path.
    if (value == QLatin1String("~") || value.startsWith(QLatin1String("~/"))) value = QDir::homePath() + value.mid(1);
    const stdfs::path p = fs::to_path(value);
    if (directory_exists(p)) return p / file;
    return p.is_absolute() ? p : stdfs::current_path() / p;
  }
  return paths::data_dir() / LOG_DIR_NAME / file;
}

std::shared_ptr<ServiceLog> open_service_log(const QString& log_name, const QString& label) {
  // Declared outside the try so that the handler can close it when a step after the open fails; on
  // success the ServiceLog owns it.
  int fd = -1;
  try {
    const stdfs::path path = service_log_path(log_name);
    const stdfs::path dir = path.parent_path();
    if (!dir.empty()) fs::ensure_private_dir(dir);
    std::error_code ec;
    // On failure file_size gives the largest unsigned value, which the cast turns into -1, so an
    // unknown size does not rotate. One older log is kept, as ".1".
    if (stdfs::is_regular_file(path, ec) && static_cast<long long>(stdfs::file_size(path, ec)) > LOG_ROTATE_BYTES &&
        !ec) {
      stdfs::path rotated = path;
      rotated += ".1";
      stdfs::remove(rotated, ec);
      stdfs::rename(path, rotated, ec);  // a failed rename leaves the log growing
    }
    // O_APPEND puts each write at the current end of the file, O_NOFOLLOW makes the open fail when
    // the file itself is a symbolic link, and O_CLOEXEC keeps this descriptor out of executed
    // children.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw_fs_error("open", path.string(), errno);
    struct stat st {};
    // The mode given to open counts only when the file is created; this narrows an existing log of
    // ours, for example from 0644 to 0600.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    const QString header = QStringLiteral("\n=== ") +
                           QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                           QLatin1Char(' ') + label + QStringLiteral("服务启动 ===\n");
    write_all(fd, header.toStdString());
    return std::make_shared<ServiceLog>(fd);
  } catch (const std::exception& e) {
    if (fd >= 0) ::close(fd);
    log().warning("%s服务日志文件打开失败（继续启动，日志丢弃）: %s", label, error_message(e));
    return nullptr;
  }
}

std::vector<StartCombination> popen_attempts(int stream_fd) {
  const process::Stdio out = stream_fd >= 0 ? process::Stdio::to_fd(stream_fd) : process::Stdio::null_device();
  const process::Stdio err = stream_fd >= 0 ? process::Stdio::to_stdout() : process::Stdio::null_device();
  // Standard input is the null device even here: a child that reads a terminal it shares with us
  // would take our input, and one started without any standard input may fail.
  return {{QStringLiteral("默认"), process::Stdio::null_device(), out, err}};
}

QString stdio_diag() {
  return QStringLiteral("stdin=") + describe_stream(0) + QStringLiteral(" | stdout=") + describe_stream(1) +
         QStringLiteral(" | stderr=") + describe_stream(2) + QStringLiteral(" | sys.executable=") +
         fs::from_path(process::executable_path()) + QStringLiteral(" | getfilesystemencoding=utf-8");
}

std::shared_ptr<process::ChildProcess> spawn_service(const std::vector<std::string>& argv, const stdfs::path& cwd,
                                                     const std::vector<std::string>& env, int stream_fd, int stdin_fd) {
  std::vector<StartCombination> attempts = popen_attempts(stream_fd);
  if (stdin_fd >= 0)
    for (StartCombination& a : attempts) a.in = process::Stdio::to_fd(stdin_fd);
  // The throw at the end needs a value here, so popen_attempts must return at least one
  // combination.
  std::optional<std::system_error> last;
  for (size_t i = 0; i < attempts.size(); ++i) {
    const StartCombination& a = attempts[i];
    process::SpawnOptions options;
    options.cwd = cwd;
    options.env = env;
    options.in = a.in;
    options.out = a.out;
    options.err = a.err;
    // The watch script kills the group numbered by the server's own process id, which requires the
    // server to lead a group.
    options.own_process_group = true;
    try {
      auto child = process::ChildProcess::start(argv, options);
      if (i > 0) {
        log().warning("平台服务: 已降级启动（%s）", a.label);
        log().warning("平台服务: stdio 现场 —— %s", stdio_diag());
      }
      return child;
    } catch (const std::system_error& e) {
      log().warning("平台服务: 启动失败（%s）：%s", a.label, error_message(e));
      last = e;
    }
  }
  log().error("平台服务: 全部启动方式失败，stdio 现场 —— %s", stdio_diag());
  throw *last;
}

LifeLine::LifeLine() {
  int fds[2];
  // pipe2 sets close-on-exec as the pipe is made. With a separate step, a child started by another
  // thread in between could inherit the write end and keep the server's input open after this
  // program is gone.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

LifeLine::~LifeLine() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

// Call this after the spawn: from here on child_end() gives -1, which spawn_service takes as "use
// the null device". The -1 also keeps the destructor from closing the same number again, which
// might by then belong to another open file.
void LifeLine::child_started() {
  if (read_fd_ >= 0) ::close(read_fd_);
  read_fd_ = -1;
}

// The resume() at the end of the script matters: standard input has to be read for its end to be
// noticed. If the group kill throws, the script still ends its own process.
stdfs::path life_watch_script() {
  // The server leads its own process group: what it started itself goes with it.
  static constexpr std::string_view script =
      "// Ends this server, and whatever it started, as soon as the program that started it is gone,\n"
      "// however it ended: standard input is a pipe whose other end only that program holds.\n"
      "'use strict';\n"
      "const end = () => {\n"
      "  try {\n"
      "    process.kill(-process.pid, 'SIGKILL');\n"
      "  } catch (e) {\n"
      "    process.exit(0);\n"
      "  }\n"
      "};\n"
      "process.stdin.on('end', end);\n"
      "process.stdin.on('close', end);\n"
      "process.stdin.on('error', end);\n"
      "process.stdin.resume();\n";
  const stdfs::path dir = paths::data_dir() / SERVICE_RUN_DIR;
  fs::ensure_private_dir(dir, true);
  const stdfs::path file = dir / "life-watch.js";
  // Replaced atomically, so a server starting at the same moment reads a whole script, not a
  // half-written one.
  fs::write_private_file_atomic(file, script);
  return file;
}

}  // namespace corvalen::providers::platform
