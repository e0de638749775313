/*
 * Replaces an installed copy of the program through a generated script that outlives it.
 * write_updater_script judges the install folder, copies the package into the script folder,
 * checks that copy and writes the script beside it; spawn_updater does the same in a fresh
 * temporary folder and starts the script. The script waits for the given process to end and then
 * looks for the "go" file, so confirm_updater has to run after the start and before that process
 * exits. Until then the installation is untouched. UpdaterPlan carries the paths that all these
 * steps share.
 */
#include "application/updates/updater.h"

#include "application/updates/manifest.h"
#include "application/updates/sources.h"
#include "base/version.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/process.h"
#include "util/repr.h"

#include <QRegularExpression>
#include <QStringList>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <algorithm>
#include <memory>
#include <csignal>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace corvalen::updates {
namespace stdfs = std::filesystem;
namespace {

QString shown(const stdfs::path& p) { return fs::from_path(p); }

const QStringList& package_suffixes() {
  static const QStringList suffixes = {QStringLiteral(".tar.gz"), QStringLiteral(".tgz"), QStringLiteral(".tar.xz"),
                                       QStringLiteral(".txz")};
  return suffixes;
}

// The match is case-sensitive, and an empty result means the package is refused. The suffix is
// also kept in the name of the private copy, where the PowerShell script chooses its unpacker by
// it.
QString package_suffix(const stdfs::path& p) {
  const QString name = fs::from_path(p.filename());
  for (const QString& s : package_suffixes())
    if (name.endsWith(s)) return s;
  return {};
}

// "~" expanded, made absolute, links and relative parts resolved as far as the path exists.
stdfs::path resolved(const stdfs::path& p) {
  stdfs::path out = p;
  const std::string s = p.string();
  if (s == "~" || s.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    // For "~/x" both characters go, since a leading slash left on the rest would make the join
    // discard the home folder. For "~" alone the rest is empty.
    out = stdfs::path(home ? home : "") / s.substr(s.size() > 1 ? 2 : 1);
  }
  std::error_code ec;
  stdfs::path abs = stdfs::weakly_canonical(stdfs::absolute(out), ec);
  // When links cannot be resolved, the path is still made absolute and cleaned of "." and ".." by
  // its text alone.
  if (ec) abs = stdfs::absolute(out).lexically_normal();
  // A trailing slash leaves an empty file name: "/opt/apps/corvalen/" becomes
  // "/opt/apps/corvalen". The backup name is built from filename(), and lstat on a path ending in
  // a slash would follow a link.
  if (abs.filename().empty() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

uid_t effective_uid() {
  if (auto seam = UpdaterSeams::effective_uid().get()) return seam();
  return ::geteuid();
}

bool development_build() {
  if (auto seam = UpdaterSeams::development_build().get()) return seam();
  return !is_frozen();
}

// Folders an update must never replace: system folders, a top-level folder, the home folder,
// a mount point, somebody else's folder, a source tree; and nothing at all as root.
bool dangerous_install_dir(const stdfs::path& dir) {
  // The answer is true, meaning refuse, in every doubtful case. The path has to be absolute and
  // resolved, because the tests below read its parts as text.
  const uid_t uid = effective_uid();
  if (uid == 0 || development_build()) return true;
  if (dir == dir.root_path() || dir.parent_path() == dir.root_path()) return true;
  // The first element is "/", so the next one is the top-level name: "usr" for
  // "/usr/local/corvalen". The root test above guarantees that there is a next element.
  const std::string first = std::next(dir.begin())->string();
  // The prefix test on "lib" also covers names such as "lib64".
  if (first == "usr" || first == "bin" || first == "sbin" || first == "etc" || first == "boot" ||
      first.starts_with("lib"))
    return true;
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::error_code ec;
    // File identity is compared, not text, so another spelling of the home folder is recognised
    // too. An error here counts as no match and leaves the decision to the tests below.
    if (stdfs::equivalent(dir, home, ec)) return true;
  }
  struct stat own {
  }, parent{};
  // A folder that cannot be examined is refused, since the owner and mount tests would otherwise
  // read zeroed structures.
  if (::lstat(dir.c_str(), &own) != 0 || ::stat(dir.parent_path().c_str(), &parent) != 0) return true;
  if (own.st_uid != uid) return true;
  // A device different from the parent's marks a mount point, which a rename could not move aside.
  // An inode equal to the parent's on the same device means the folder is its own parent.
  if (own.st_dev != parent.st_dev || own.st_ino == parent.st_ino) return true;
  std::error_code ec;
  if (stdfs::exists(dir / ".git", ec) || stdfs::exists(dir / "CMakeLists.txt", ec)) return true;
  return false;
}

[[noreturn]] void unsafe(const QString& reason) { throw UpdateError(QStringLiteral("更新包内容不安全：") + reason); }

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// A private copy of the package at `to` (mode 0600, never written through a name planted
// there). The package itself stays where it is, so a hand-over that fails later leaves it
// where the caller can use it again.
void copy_package(const stdfs::path& from, const stdfs::path& to) {
  int64_t size = 0;
  const fs::UniqueFd in = fs::open_regular(from, true, &size);
  const fs::UniqueFd out = fs::create_replacing(to, 0600);
  // One sendfile call may move less than asked, so the loop counts down what is left. Each request
  // is capped at 1 GiB: a package of 2.5 GiB needs at least three calls. The null offset makes the
  // kernel advance the input's own position.
  for (int64_t left = size; left > 0;) {
    const ssize_t n = ::sendfile(out.get(), in.get(), nullptr, static_cast<size_t>(std::min<int64_t>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw stdfs::filesystem_error("sendfile", from, to, std::error_code(errno, std::generic_category()));
    if (n == 0) break;  // the file shrank while it was copied: the checks below refuse the copy
    left -= n;
  }
  // The result is an error number, with zero for success. A copy that could not be flushed ends
  // the update before its digest is taken.
  if (const int err = fs::fsync_fd(out.get(), to))
    throw stdfs::filesystem_error("fsync", to, std::error_code(err, std::generic_category()));
}

// What one write of the updater made: removed again when a later step fails, so that a retry
// starts from the same state as the first attempt.
class MadeFiles {
 public:
  void folder(const stdfs::path& dir) { folder_ = dir; }
  // A name something already holds stays what it is (an earlier write's file is not ours to take).
  void file(const stdfs::path& file, bool replaced = false) {
    std::error_code ec;
    if (replaced || !stdfs::exists(stdfs::symlink_status(file, ec))) files_.push_back(file);
  }
  // To be called once the last step that can fail is over; after it the destructor has nothing to
  // remove.
  void keep() {
    folder_.clear();
    files_.clear();
  }
  // A recorded folder takes its whole content with it, so the single files matter only when the
  // folder existed before. Errors go into ec because the destructor may run while another
  // exception is travelling, and a second one would end the program.
  ~MadeFiles() {
    std::error_code ec;
    if (!folder_.empty()) {
      stdfs::remove_all(folder_, ec);
      return;
    }
    for (const stdfs::path& f : files_) stdfs::remove(f, ec);
  }

 private:
  stdfs::path folder_;
  std::vector<stdfs::path> files_;
};

stdfs::path make_private_temp_dir(const std::string& prefix) {
  std::error_code ec;
  stdfs::path base = stdfs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp overwrites the six X characters in place and creates the folder with access for the
  // owner alone, so templ holds the real name afterwards.
  std::string templ = (base / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(templ.data()))
    throw stdfs::filesystem_error("mkdtemp", templ, std::error_code(errno, std::generic_category()));
  return templ;
}

// The variables a started updater or relaunched program keeps.
const char* const KEPT_VARIABLES[] = {"HOME",
                                      "USER",
                                      "LOGNAME",
                                      "LANG",
                                      "LC_ALL",
                                      "APPDATA",
                                      "DISPLAY",
                                      "WAYLAND_DISPLAY",
                                      "XAUTHORITY",
                                      "XDG_RUNTIME_DIR",
                                      "XDG_SESSION_TYPE",
                                      "DBUS_SESSION_BUS_ADDRESS"};

// Builds the environment from a fixed PATH and the listed names instead of filtering the present
// one, so a variable nobody listed is not passed on. A listed variable that is unset stays absent
// and does not become empty.
std::vector<std::string> kept_environment() {
  const std::vector<std::string> ours = process::current_environment();
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  for (const char* name : KEPT_VARIABLES)
    if (auto value = process::env_entry(ours, name)) env.push_back(std::string(name) + "=" + *value);
  return env;
}

// The last line gets its line end as well.
QString joined(const QStringList& lines, const char* eol) {
  QString out;
  for (const QString& l : lines) out += l + QLatin1String(eol);
  return out;
}

}  // namespace

// The static inside gives every caller the same seam. An empty function in it means that the real
// check is used; the two seams below follow the same rule.
Seam<std::function<bool()>>& UpdaterSeams::development_build() {
  static Seam<std::function<bool()>> seam;
  return seam;
}

Seam<std::function<uid_t()>>& UpdaterSeams::effective_uid() {
  static Seam<std::function<uid_t()>> seam;
  return seam;
}

Seam<std::function<stdfs::path()>>& UpdaterSeams::interpreter() {
  static Seam<std::function<stdfs::path()>> seam;
  return seam;
}

const std::map<QString, QString>& launcher_names() {
  static const std::map<QString, QString> names = {
      {QStringLiteral("windows"), QStringLiteral("corvalen-gui.bat")},
      {QStringLiteral("linux-x86_64"), QStringLiteral("打开Corvalen.sh")},
      {QStringLiteral("macos-arm64"), QStringLiteral("打开Corvalen.command")},
      {QStringLiteral("macos-intel"), QStringLiteral("打开Corvalen.command")},
  };
  return names;
}

// An unknown platform gives an empty name, which callers have to test before they join it to a
// folder.
QString launcher_name(const QString& platform) {
  auto it = launcher_names().find(platform);
  return it == launcher_names().end() ? QString() : it->second;
}

stdfs::path current_install_dir() {
#ifdef CORVALEN_SOURCE_DIR
  if (!is_frozen()) return resolved(CORVALEN_SOURCE_DIR);
#endif
  return resolved(process::executable_path().parent_path());
}

// Reads the archive's headers from start to end without unpacking anything, and throws at the
// first entry that breaks a rule. Returning normally means that every entry passed.
void check_package(const stdfs::path& package, const QString& platform) {
  if (package_suffix(package).isEmpty()) unsafe(QStringLiteral("只接受 .tar.gz、.tgz、.tar.xz 或 .txz 包"));
  // For the platform "linux-x86_64" each entry has to lie under "corvalen-linux-x86_64", the same
  // folder name the script looks for after unpacking.
  const std::string top = "corvalen-" + platform.toStdString();
  // The reader is owned here because unsafe() leaves the function by exception from many places
  // below.
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
    unsafe(QStringLiteral("无法读取：") + QString::fromUtf8(archive_error_string(a.get())));
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    // The count is raised before the comparison, so exactly PACKAGE_MAX_ENTRIES entries are still
    // accepted.
    if (++entries > PACKAGE_MAX_ENTRIES) unsafe(QStringLiteral("条目超过 %1 个").arg(PACKAGE_MAX_ENTRIES));
    const char* raw = archive_entry_pathname(entry);
    // A name that cannot be read counts as empty and is refused together with absolute paths.
    const QString name = QString::fromUtf8(raw ? raw : "");
    if (name.isEmpty() || name.startsWith(QLatin1Char('/'))) unsafe(QStringLiteral("绝对路径 ") + repr(name));
    // Empty parts vanish, so a folder's trailing slash or a doubled slash does no harm. A "." part
    // is refused as well, which means that a package whose names begin with "./" is not accepted.
    const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.contains(QStringLiteral("..")) || parts.contains(QStringLiteral(".")))
      unsafe(QStringLiteral("路径越界 ") + repr(name));
    if (parts.isEmpty() || parts.front().toStdString() != top)
      unsafe(QStringLiteral("顶层只能是 ") + QString::fromStdString(top) + QStringLiteral("/：") + repr(name));
    // Tested apart from the type, because a hard link entry can present itself as a regular file
    // and would pass the type test below.
    if (archive_entry_hardlink(entry)) unsafe(QStringLiteral("含硬链接 ") + repr(name));
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) unsafe(QStringLiteral("含符号链接 ") + repr(name));
    if (type != AE_IFREG && type != AE_IFDIR) unsafe(QStringLiteral("含特殊文件 ") + repr(name));
    const mode_t mode = archive_entry_perm(entry);
    if (mode & (S_ISUID | S_ISGID)) unsafe(QStringLiteral("含 setuid/setgid 权限 ") + repr(name));
    if (mode & S_IWOTH) unsafe(QStringLiteral("含所有人可写的权限 ") + repr(name));
    if (type == AE_IFREG) {
      const la_int64_t size = archive_entry_size(entry);
      // Sizes are those declared in the headers, and a missing or negative one counts as zero. The
      // total is compared after every addition, so it is within the limit before the next one and
      // cannot wrap around.
      bytes += size > 0 ? static_cast<std::uint64_t>(size) : 0;
      if (bytes > PACKAGE_MAX_BYTES) unsafe(QStringLiteral("解压后超过 4 GiB"));
    }
    archive_read_data_skip(a.get());
  }
  // The loop stops at anything but a plain success, so an archive that merely raises a warning is
  // refused too. Only a clean end of the archive goes on.
  if (rc != ARCHIVE_EOF) unsafe(QStringLiteral("无法读取：") + QString::fromUtf8(archive_error_string(a.get())));
  if (entries == 0) unsafe(QStringLiteral("包是空的"));
}

// All tests of version, package and folder come before the first write, so a refusal there leaves
// nothing behind. From the creation of made onwards, every exception undoes what this call has
// written.
UpdaterPlan write_updater_script(const stdfs::path& zip_path, const UpdaterOptions& options) {
  const QString platform = options.platform.isEmpty() ? current_platform() : options.platform;
  // The version names the backup folder: only its trimmed form, and only plain characters.
  const QString version = options.version.trimmed();
  static const QRegularExpression plain(QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Za-z.+\\-]+")));
  try {
    // Both tests are needed: one asks for a version that can be parsed, the other keeps slashes
    // and spaces out of a folder name. " 1.4.0 " would end up as "1.4.0" in the backup's name.
    // Either failure gives the same message, quoting the text as it was passed in.
    parse_version(options.version);
    if (!plain.match(version).hasMatch()) throw std::invalid_argument("version");
  } catch (const std::invalid_argument&) {
    throw UpdateError(QStringLiteral("更新版本号非法：") + repr(options.version));
  }
  const stdfs::path package = resolved(zip_path);
  std::error_code ec;
  if (!stdfs::is_regular_file(package, ec)) throw UpdateError(QStringLiteral("更新包不存在：") + shown(package));
  // An absent and an empty install_dir both mean the folder of the running program.
  const stdfs::path install =
      options.install_dir && !options.install_dir->empty() ? resolved(*options.install_dir) : current_install_dir();
  if (!stdfs::is_directory(install, ec)) throw UpdateError(QStringLiteral("安装目录不存在：") + shown(install));
  if (dangerous_install_dir(install)) throw UpdateError(QStringLiteral("拒绝替换危险目录：") + shown(install));
  const QString launcher = launcher_name(platform);
  bool marked = false;
  for (const QString& marker : {QStringLiteral("corvalen"), QStringLiteral("corvalen.exe"), launcher}) {
    // Joining an empty name gives the install folder itself, which exists, so without this line
    // any folder would count as marked on a platform without a launcher.
    if (marker.isEmpty()) continue;
    if (stdfs::exists(install / fs::to_path(marker), ec)) {
      marked = true;
      break;
    }
  }
  if (!marked) throw UpdateError(QStringLiteral("目录不像 corvalen 便携包：") + shown(install));
  if (package_suffix(package).isEmpty()) unsafe(QStringLiteral("只接受 .tar.gz、.tgz、.tar.xz 或 .txz 包"));

  // Declared before the script folder is made, so that its destructor covers each step from here
  // on.
  MadeFiles made;
  stdfs::path script_dir;
  if (options.script_dir) {
    script_dir = *options.script_dir;
    // Only a folder created here is recorded for removal. In one that was already there, a failure
    // takes away just the files of this call.
    if (!stdfs::exists(script_dir, ec)) {
      stdfs::create_directories(script_dir);
      made.folder(script_dir);
      stdfs::permissions(script_dir, stdfs::perms::owner_all);
    }
  } else {
    script_dir = make_private_temp_dir("corvalen-update-");
    made.folder(script_dir);
  }

  // The package is checked as a copy where nobody else can change it, and the script checks the
  // same bytes again before it unpacks them.
  const stdfs::path kept = script_dir / ("package" + package_suffix(package).toStdString());
  // The caller may pass a package that already lies at this place. It is then used as it is:
  // copying it would replace the source with itself, and recording it would delete the caller's
  // file on failure.
  if (kept != package) {
    made.file(kept, true);  // a copy left by an earlier attempt is replaced
    copy_package(package, kept);
  }
  // From here on only the copy counts. Checking the original instead would leave room for a change
  // between the check and the copy.
  check_package(kept, platform);
  const std::string digest = hash::sha256_file(kept);
  // Recording has to precede the write: file() skips a name that already exists, so afterwards it
  // would take the new file for somebody else's. The content has the form sha256sum --check reads,
  // digest, two spaces and path, and the absolute path makes it work from any folder.
  made.file(script_dir / "package.sha256");
  fs::write_exclusive_file_atomic(script_dir / "package.sha256", digest + "  " + kept.string() + "\n", {.mode = 0600});

  UpdaterPlan plan;
  plan.platform = platform;
  plan.install_dir = install;
  // The backup is a sibling of the install folder, so moving it aside is a rename within one
  // parent: "/opt/apps/corvalen" with version 1.4.0 gives "/opt/apps/corvalen.bak-1.4.0".
  plan.backup_dir = install.parent_path() / (install.filename().string() + ".bak-" + version.toStdString());
  plan.log_path = script_dir / "update.log";
  plan.zip_path = kept;
  // Without an explicit pid the script waits for the calling process itself.
  const ScriptValues values{options.pid.value_or(::getpid()), QStringLiteral("corvalen-") + platform, kept};
  if (platform == QLatin1String("windows")) {
    plan.script = script_dir / "update.cmd";
    // Windows PowerShell takes a script without a byte order mark for the local code page, which
    // would garble the Chinese messages and any non-ASCII path.
    const QString ps1 = QChar(0xFEFF) + windows_updater_ps1(plan, values);
    made.file(script_dir / "update.ps1");
    fs::write_exclusive_file_atomic(script_dir / "update.ps1", ps1.toUtf8().toStdString(), {.mode = 0600});
    made.file(plan.script);
    fs::write_exclusive_file_atomic(plan.script, windows_updater_cmd().toStdString(), {.mode = 0600});
  } else {
    plan.script = script_dir / "update.sh";
    made.file(plan.script);
    fs::write_exclusive_file_atomic(plan.script, posix_updater_script(plan, values).toUtf8().toStdString(),
                                    {.mode = 0700});
  }
  made.keep();
  return plan;
}

UpdaterPlan spawn_updater(const stdfs::path& zip_path, const UpdaterOptions& options) {
  UpdaterOptions own = options;
  // A caller's script_dir is ignored in favour of a fresh temporary folder. That is why the whole
  // folder may be deleted when the start fails.
  own.script_dir.reset();
  UpdaterPlan plan = write_updater_script(zip_path, own);
  MadeFiles made;
  made.folder(plan.script.parent_path());

  std::vector<std::string> env = kept_environment();
  std::vector<char*> envp;
  // The pointers refer into the strings of env, so env must not change or go away before
  // posix_spawn has returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto interpreter = UpdaterSeams::interpreter().get();
  std::string bash = interpreter ? interpreter().string() : std::string("/bin/bash");
  std::string script = plan.script.string();
  char* argv[] = {bash.data(), script.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Each call runs only if the ones before it succeeded, so rc keeps the first error and the spawn
  // is skipped. The child performs the actions in this order: standard streams to /dev/null,
  // higher descriptors closed, then the change into the script folder.
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, plan.script.parent_path().c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own keeps the script alive when the terminal of the old program closes.
  // Blocked and ignored signals would otherwise be inherited, so the mask is emptied and all
  // handling is set back to the default.
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, bash.c_str(), &actions, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number and does not report through errno, hence rc in the
  // exception.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn /bin/bash");
  // The script runs on its own copy: the downloaded package has served, and a start that failed
  // above has left it (and removed its folder) for the next attempt.
  made.keep();
  std::error_code ec;
  // A failure to delete the download is ignored, since the script is already running on its own
  // copy.
  if (const stdfs::path package = resolved(zip_path); package != plan.zip_path) stdfs::remove(package, ec);
  return plan;
}

// The script reads this file only after the awaited process has gone. If it is absent by then, the
// script logs "not confirmed" and exits without touching the installation.
void confirm_updater(const UpdaterPlan& plan) {
  fs::write_exclusive_file_atomic(plan.script.parent_path() / "go", "go", {.mode = 0600});
}

// Within single quotes PowerShell expands nothing, and a doubled quote stands for one: it's
// becomes 'it''s'.
QString ps_quote(const QString& value) {
  QString v = value;
  v.replace(QLatin1Char('\''), QStringLiteral("''"));
  return QLatin1Char('\'') + v + QLatin1Char('\'');
}

QString sh_quote(const QString& value) {
  if (value.isEmpty()) return QStringLiteral("''");
  static const QRegularExpression safe(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_@%+=:,./\\-]+")));
  if (safe.match(value).hasMatch()) return value;
  QString v = value;
  // A single-quoted shell string cannot contain its own quote, so the string is closed, the quote
  // is added in double quotes and the string opened again: it's becomes 'it'"'"'s'.
  v.replace(QLatin1Char('\''), QStringLiteral("'\"'\"'"));
  return QLatin1Char('\'') + v + QLatin1Char('\'');
}

// %~dp0 is the folder of the command file itself, so update.ps1 is found beside it whatever the
// current folder is.
QString windows_updater_cmd() {
  return joined({QStringLiteral("@echo off"), QStringLiteral("rem corvalen updater: replace install dir after exit"),
                 QStringLiteral("powershell -NoProfile -ExecutionPolicy Bypass -File \"%~dp0update.ps1\"")},
                "\r\n");
}

QString windows_updater_ps1(const UpdaterPlan& plan, const ScriptValues& v) {
  const auto q = [](const stdfs::path& p) { return ps_quote(fs::from_path(p)); };
  return joined(
      {
          QStringLiteral("$ErrorActionPreference = 'Stop'"),
          QStringLiteral("$AppPid = %1").arg(v.pid),
          QStringLiteral("$AppDir = ") + q(plan.install_dir),
          QStringLiteral("$Parent = ") + q(plan.install_dir.parent_path()),
          QStringLiteral("$Zip = ") + q(v.zip_path),
          QStringLiteral("$Bak = ") + q(plan.backup_dir),
          QStringLiteral("$NewDirName = ") + ps_quote(v.new_dir_name),
          QStringLiteral("$LogPath = ") + q(plan.log_path),
          QStringLiteral("$GoPath = ") + q(plan.script.parent_path() / "go"),
          QStringLiteral("function Write-UpdaterLog([string]$Message) {"),
          QStringLiteral("  $line = (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + ' ' + $Message"),
          QStringLiteral("  [System.IO.File]::AppendAllText($LogPath, $line + [Environment]::NewLine, "
                         "(New-Object System.Text.UTF8Encoding $false))"),
          QStringLiteral("}"),
          QStringLiteral("Write-UpdaterLog \"[update] start pid=$AppPid app=$AppDir\""),
          QStringLiteral("$moved = $false"),
          QStringLiteral("try {"),
          QStringLiteral("  $deadline = (Get-Date).AddMinutes(10)"),
          QStringLiteral("  while (Get-Process -Id $AppPid -ErrorAction SilentlyContinue) {"),
          QStringLiteral("    if ((Get-Date) -gt $deadline) { throw '等待旧进程退出超时' }"),
          QStringLiteral("    Start-Sleep -Seconds 1"),
          QStringLiteral("  }"),
          QStringLiteral("  Start-Sleep -Seconds 1"),
          QStringLiteral("  if (-not (Test-Path -LiteralPath $GoPath) -or "
                         "((Get-Content -LiteralPath $GoPath -Raw).Trim() -ne 'go')) {"),
          QStringLiteral("    Write-UpdaterLog '[update] not confirmed'"),
          QStringLiteral("    exit 1"),
          QStringLiteral("  }"),
          QStringLiteral("  if (Test-Path -LiteralPath $Bak) { Remove-Item -LiteralPath $Bak -Recurse -Force }"),
          QStringLiteral("  Move-Item -LiteralPath $AppDir -Destination $Bak"),
          QStringLiteral("  $moved = $true"),
          QStringLiteral("  if ($Zip -like '*.tar.xz' -or $Zip -like '*.txz' -or $Zip -like '*.tar.gz' -or "
                         "$Zip -like '*.tgz') {"),
          QStringLiteral("    & tar.exe -xf $Zip -C $Parent"),
          QStringLiteral("    if ($LASTEXITCODE -ne 0) { throw ('tar 解压失败（exit ' + $LASTEXITCODE + '）') }"),
          QStringLiteral("  } else {"),
          QStringLiteral("    Expand-Archive -LiteralPath $Zip -DestinationPath $Parent -Force"),
          QStringLiteral("  }"),
          QStringLiteral("  $NewDir = Join-Path $Parent $NewDirName"),
          QStringLiteral("  if (-not (Test-Path -LiteralPath (Join-Path $NewDir 'corvalen.exe'))) "
                         "{ throw '解压后缺少 corvalen.exe' }"),
          QStringLiteral("  if ($NewDir -ne $AppDir) { Move-Item -LiteralPath $NewDir -Destination $AppDir }"),
          QStringLiteral("  Write-UpdaterLog \"[update] replaced; backup=$Bak\""),
          QStringLiteral("  Start-Process -FilePath (Join-Path $AppDir 'corvalen-gui.bat') -WorkingDirectory $AppDir"),
          QStringLiteral("  Write-UpdaterLog '[update] relaunched'"),
          QStringLiteral("  Remove-Item -LiteralPath $Zip -Force -ErrorAction SilentlyContinue"),
          QStringLiteral("} catch {"),
          QStringLiteral("  Write-UpdaterLog ('[update] FAILED: ' + $_.Exception.Message)"),
          QStringLiteral("  if ($moved) {"),
          QStringLiteral("    Remove-Item -LiteralPath $AppDir -Recurse -Force -ErrorAction SilentlyContinue"),
          QStringLiteral("    if (Test-Path -LiteralPath $Bak) { Move-Item -LiteralPath $Bak -Destination $AppDir "
                         "-ErrorAction SilentlyContinue }"),
          QStringLiteral("  }"),
          QStringLiteral("  exit 1"),
          QStringLiteral("}"),
          QStringLiteral("exit 0"),
      },
      "\r\n");
}

QString posix_updater_script(const UpdaterPlan& plan, const ScriptValues& v) {
  const auto q = [](const stdfs::path& p) { return sh_quote(fs::from_path(p)); };
  // The names "package.sha256" and "go" have to match the files that write_updater_script and
  // confirm_updater place in this folder.
  const stdfs::path here = plan.script.parent_path();
  QStringList keep;
  // The relaunched program gets the same list of variables as the updater, and the script adds
  // just those that are set.
  for (const char* name : KEPT_VARIABLES) keep << QLatin1String(name);
  // There is no "set -e", so each step that matters tests its own result. Unpacking goes to a
  // temporary folder beside $APP_DIR, which lets the final mv be a rename, and the trap clears it
  // on every exit. The old folder moves only after the digest, the unpacking and the new folder
  // have been checked; if the second mv fails, the backup returns. With -T, mv takes the target as
  // the name itself and does not move into an existing folder.
  return joined(
      {
          QStringLiteral("#!/bin/bash"),
          QStringLiteral("# 由 corvalen 自动生成：等旧进程退出 → 解压新包 → 替换目录（留 .bak）→ 重启。"),
          QStringLiteral("set -u"),
          QStringLiteral("APP_PID=%1").arg(v.pid),
          QStringLiteral("APP_DIR=") + q(plan.install_dir),
          QStringLiteral("ZIP=") + q(v.zip_path),
          QStringLiteral("BAK=") + q(plan.backup_dir),
          QStringLiteral("NEW_DIR_NAME=") + sh_quote(v.new_dir_name),
          QStringLiteral("LAUNCHER_NAME=") + sh_quote(launcher_name(plan.platform)),
          QStringLiteral("LOG=") + q(plan.log_path),
          QStringLiteral("SUMS=") + q(here / "package.sha256"),
          QStringLiteral("GO=") + q(here / "go"),
          QStringLiteral("exec >>\"$LOG\" 2>&1"),
          QStringLiteral("echo \"[update] $(date '+%Y-%m-%d %H:%M:%S') start pid=$APP_PID app=$APP_DIR\""),
          QStringLiteral("deadline=$((SECONDS + 600))"),
          // kill -0 fails for another user's process; /proc still shows it.
          QStringLiteral("while kill -0 \"$APP_PID\" 2>/dev/null || [ -d \"/proc/$APP_PID\" ]; do"),
          QStringLiteral("  if [ \"$SECONDS\" -ge \"$deadline\" ]; then"),
          QStringLiteral("    echo \"timeout waiting for app exit\""),
          QStringLiteral("    exit 1"),
          QStringLiteral("  fi"),
          QStringLiteral("  sleep 1"),
          QStringLiteral("done"),
          QStringLiteral("sleep 1"),
          QStringLiteral("if [ \"$(cat -- \"$GO\" 2>/dev/null)\" != \"go\" ]; then"),
          QStringLiteral("  echo \"[update] not confirmed\""),
          QStringLiteral("  exit 1"),
          QStringLiteral("fi"),
          QStringLiteral("if ! sha256sum --check --status --strict -- \"$SUMS\"; then"),
          QStringLiteral("  echo \"sha256 mismatch\""),
          QStringLiteral("  exit 1"),
          QStringLiteral("fi"),
          QStringLiteral("EXTRACT=\"$(mktemp -d \"$(dirname -- \"$APP_DIR\")/.corvalen-extract.XXXXXX\")\" || "
                         "{ echo \"mktemp failed\"; exit 1; }"),
          QStringLiteral("trap 'rm -rf -- \"$EXTRACT\"' EXIT"),
          QStringLiteral("if ! tar --no-same-owner --no-same-permissions -xf \"$ZIP\" -C \"$EXTRACT\"; then"),
          QStringLiteral("  echo \"tar failed\""),
          QStringLiteral("  exit 1"),
          QStringLiteral("fi"),
          QStringLiteral("NEW=\"$EXTRACT/$NEW_DIR_NAME\""),
          QStringLiteral("if [ ! -d \"$NEW\" ] || [ -L \"$NEW\" ]; then"),
          QStringLiteral("  echo \"missing $NEW\""),
          QStringLiteral("  exit 1"),
          QStringLiteral("fi"),
          QStringLiteral("if [ -e \"$BAK\" ] || [ -L \"$BAK\" ]; then rm -rf -- \"$BAK\"; fi"),
          QStringLiteral("if ! mv -T -- \"$APP_DIR\" \"$BAK\"; then"),
          QStringLiteral("  echo \"backup failed\""),
          QStringLiteral("  exit 1"),
          QStringLiteral("fi"),
          QStringLiteral("if ! mv -T -- \"$NEW\" \"$APP_DIR\"; then"),
          QStringLiteral("  echo \"replace failed, rollback\""),
          QStringLiteral("  rm -rf -- \"$APP_DIR\""),
          QStringLiteral("  mv -T -- \"$BAK\" \"$APP_DIR\""),
          QStringLiteral("  exit 1"),
          QStringLiteral("fi"),
          QStringLiteral("echo \"[update] replaced; backup=$BAK\""),
          QStringLiteral("KEEP=(PATH=/usr/bin:/bin)"),
          QStringLiteral("for name in ") + keep.join(QLatin1Char(' ')) + QStringLiteral("; do"),
          QStringLiteral("  if [ -n \"${!name+x}\" ]; then KEEP+=(\"$name=${!name}\"); fi"),
          QStringLiteral("done"),
          QStringLiteral("TARGET=\"$APP_DIR/corvalen\""),
          QStringLiteral("if [ -n \"$LAUNCHER_NAME\" ] && [ -x \"$APP_DIR/$LAUNCHER_NAME\" ]; then "
                         "TARGET=\"$APP_DIR/$LAUNCHER_NAME\"; fi"),
          QStringLiteral("(cd -- \"$APP_DIR\" && /usr/bin/setsid -f /usr/bin/env -i \"${KEEP[@]}\" \"$TARGET\" "
                         "</dev/null >/dev/null 2>&1)"),
          QStringLiteral("echo \"[update] relaunched\""),
          QStringLiteral("rm -f -- \"$ZIP\""),
          QStringLiteral("exit 0"),
      },
      "\n");
}

}  // namespace corvalen::updates
