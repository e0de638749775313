/*
 * Turns a platform item into a desktop-client link or launch description, checks whether that
 * client is installed, and starts programs or links through a replaceable launcher. The builders
 * normalise platform and kind, then validate the id where one is needed, and give an absent result
 * when a step does not fit. Installation checks branch on the system name: registry and file tests
 * for win32, application folders for darwin, a plain no otherwise. Registry failures arrive as
 * std::system_error and become "not found" next to the call. The only mutable shared state is the
 * launcher in use, reached under one mutex.
 */
#include "application/platforms/platform_clients.h"

#include "application/platforms/platform_links.h"
#include "util/text.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace corvalen::application {
namespace {

// Guards launcher_slot(). A function-local static is built on first use, thread-safely, so it is
// ready even when called during another file's static initialisation.
std::mutex& launcher_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to the slot itself, not a copy: hold launcher_mutex() for as long as that
// reference is used.
std::shared_ptr<ClientLauncher>& launcher_slot() {
  static std::shared_ptr<ClientLauncher> launcher = std::make_shared<LinuxClientLauncher>();
  return launcher;
}

}  // namespace

// The later of the two separators wins. In "C:\QQ\QQMusic.exe" the last one is at index 5, so the
// name starts at 6. With no separator both searches give -1 and the whole text is the name.
QString executable_name(const QString& executable) {
  const qsizetype cut = std::max(executable.lastIndexOf(QLatin1Char('/')), executable.lastIndexOf(QLatin1Char('\\')));
  return executable.mid(cut + 1);
}

// Neither the arguments nor the file system are consulted, so the answer is the same for every
// item.
std::optional<ClientLaunch> LinuxClientLauncher::find(const QString&, const QString&, const QString&, const QString&) {
  return std::nullopt;
}

// `error` is written only on failure. True means the process was created, not that it is still
// running.
bool LinuxClientLauncher::start(const QString& executable, const QStringList& args, QString& error) {
  // The file's own Linux name: a backslash is part of a name here, so "x\QQMusic.exe" is not it.
  const QFileInfo file(executable);
  // The name comparison is exact, case included: "qqmusic.exe" is refused. A symbolic link to a
  // regular file passes when the link itself bears the right name.
  if (file.fileName() != QQ_CLIENT_EXECUTABLE || !file.isFile()) {
    error = QStringLiteral("不是客户端程序文件");
    return false;
  }
  // The arguments travel as a list, so the "&&" inside those of qq_play_args() reaches the program
  // as plain text.
  if (!QProcess::startDetached(executable, args)) {
    error = QStringLiteral("无法启动进程");
    return false;
  }
  return true;
}

bool LinuxClientLauncher::open_link(const QString& url, QString& error) {
  const QUrl link(url, QUrl::StrictMode);
  if (!link.isValid() || link.scheme() != CLIENT_LINK_SCHEME) {
    error = QStringLiteral("不是客户端链接");
    return false;
  }
  // The text is passed on as received, not re-encoded from the parsed link. Success means xdg-open
  // started; whether a handler took the link is not known here.
  if (!QProcess::startDetached(QStringLiteral("xdg-open"), {url})) {
    error = QStringLiteral("xdg-open 无法启动");
    return false;
  }
  return true;
}

bool LinuxClientLauncher::process_running(const QString& executable) {
  const QString name = executable_name(executable);
  // Without this test, a process whose first argument ends in a separator would also reduce to ""
  // and count as a match.
  if (name.isEmpty()) return false;
  // A program started through a compatibility layer shows its file name in its command line,
  // not as the process name: both are read, compared by file name.
  const QDir proc(proc_root_);
  // The process table is a folder per process, named by its number. A process may end between this
  // listing and the reads below; its files then fail to open and the loop moves on.
  for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    pid.toLongLong(&numeric);
    // Skips the folders that are not processes, such as "sys".
    if (!numeric) continue;
    QFile comm(proc.filePath(pid + QStringLiteral("/comm")));
    // The file ends in a line break, hence the trim. Linux cuts this name to 15 bytes, so a longer
    // one can match only through the command line below.
    if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name) return true;
    QFile cmdline(proc.filePath(pid + QStringLiteral("/cmdline")));
    if (!cmdline.open(QIODevice::ReadOnly)) continue;
    // Arguments are separated by NUL bytes and the first is the program as it was called. Kernel
    // threads have an empty command line, which gives an empty first part and no match.
    const QByteArray first = cmdline.readAll().split('\0').value(0);
    if (!first.isEmpty() && executable_name(QString::fromUtf8(first)) == name) return true;
  }
  return false;
}

// Returns a shared copy, so a caller can go on using its launcher after another thread has
// replaced it.
std::shared_ptr<ClientLauncher> client_launcher() {
  std::lock_guard lock(launcher_mutex());
  return launcher_slot();
}

// A null launcher restores the Linux default, so the slot is never left empty. The previous one
// goes back to the caller, to be put back later or released outside the lock.
std::shared_ptr<ClientLauncher> set_client_launcher(std::shared_ptr<ClientLauncher> launcher) {
  std::lock_guard lock(launcher_mutex());
  // This empties the slot for a moment; the lock must span the next assignment too, or
  // client_launcher() could return null.
  std::shared_ptr<ClientLauncher> old = std::move(launcher_slot());
  launcher_slot() = launcher ? std::move(launcher) : std::make_shared<LinuxClientLauncher>();
  return old;
}

// ---------------------------------------------------------------------------------------------
// Client links and installation checks

namespace {

using Key = RegistryAccess::Key;

// Link templates by platform and kind. NetEase links are built apart; the QQ Music link is the
// client's root scheme and needs no id.
const std::map<QString, std::map<QString, QString>>& client_routes() {
  // Both levels are searched with normalised text, so the keys must be lower case. A template
  // without {external_id} is used as it stands.
  static const std::map<QString, std::map<QString, QString>> routes = {
      {QStringLiteral("qq"),
       {{KIND_TRACK, QStringLiteral("qqmusicmac://")}, {KIND_PLAYLIST, QStringLiteral("qqmusicmac://")}}},
      {QStringLiteral("xiaoyuzhou"),
       {{KIND_TRACK, QStringLiteral("cosmos://page.cos/shownotes/{external_id}")},
        {KIND_PLAYLIST, QStringLiteral("cosmos://page.cos/podcast/{external_id}")}}},
  };
  return routes;
}

// Several bundle names may belong to one platform; finding any one of them is enough.
const std::map<QString, QStringList>& mac_apps() {
  static const std::map<QString, QStringList> apps = {
      {QStringLiteral("netease"), {QStringLiteral("NeteaseMusic.app"), QStringLiteral("网易云音乐.app")}},
      {QStringLiteral("qq"), {QStringLiteral("QQMusic.app"), QStringLiteral("QQ音乐.app")}},
      {QStringLiteral("xiaoyuzhou"), {QStringLiteral("小宇宙.app")}},
  };
  return apps;
}

// The path is a plain literal so that the table can be constexpr; it becomes a QString when the
// key is opened.
struct UninstallRoot {
  Key hive;
  const char* path;
};
// Searched in this order, and the first entry that leads to an existing program wins:
// machine-wide, machine-wide 32-bit, then the current user.
constexpr UninstallRoot WIN_UNINSTALL_ROOTS[] = {
    {RegistryAccess::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {RegistryAccess::HKEY_LOCAL_MACHINE, "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {RegistryAccess::HKEY_CURRENT_USER, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
};

// An absent kind becomes "", which matches neither known kind.
QString norm_kind(const std::optional<QString>& kind) { return kind.value_or(QString()).trimmed().toLower(); }

// An injected lookup has the last word: when it answers absent, the process environment is not
// asked.
std::optional<QString> env_value(const EnvLookup& env, const QString& name) {
  if (env) return env(name);
  if (!qEnvironmentVariableIsSet(name.toLocal8Bit().constData())) return std::nullopt;
  return qEnvironmentVariable(name.toLocal8Bit().constData());
}

bool regular_file(const QString& path) { return QFileInfo(path).isFile(); }

}  // namespace

// Fixed at compile time; a target that is neither Windows nor Apple counts as linux.
QString current_system() {
#if defined(_WIN32)
  return QStringLiteral("win32");
#elif defined(__APPLE__)
  return QStringLiteral("darwin");
#else
  return QStringLiteral("linux");
#endif
}

QString _norm_platform(const std::optional<QString>& platform_id) {
  return platform_id.value_or(QString()).trimmed().toLower();
}

// Expects `kind` already normalised: "Track" would give no link.
std::optional<QString> _netease_client_url(const QString& kind, const std::optional<QString>& external_id) {
  QString type;
  if (kind == KIND_TRACK)
    type = QStringLiteral("song");
  else if (kind == KIND_PLAYLIST)
    type = QStringLiteral("playlist");
  else
    return std::nullopt;
  const QString id = clean_external_id(external_id);
  if (id.isEmpty()) return std::nullopt;
  // A clean id needs no escaping; the id always travels as a JSON string.
  const QByteArray command = QStringLiteral(R"({"type":"%1","id":"%2","cmd":"play"})").arg(type, id).toUtf8();
  // For track "123" the encoded text is {"type":"song","id":"123","cmd":"play"}. Base64 output is
  // pure ASCII, so the Latin-1 conversion loses nothing.
  return QStringLiteral("orpheus://") + QString::fromLatin1(command.toBase64());
}

std::optional<QString> build_client_deep_link(const std::optional<QString>& platform_id,
                                              const std::optional<QString>& kind,
                                              const std::optional<QString>& external_id) {
  const QString p = _norm_platform(platform_id);
  const QString k = norm_kind(kind);
  // Handled ahead of the table because here the id sits inside the encoded command, where no
  // template could place it.
  if (p == QLatin1String("netease")) return _netease_client_url(k, external_id);
  const auto row = client_routes().find(p);
  if (row == client_routes().end()) return std::nullopt;
  const auto entry = row->second.find(k);
  if (entry == row->second.end()) return std::nullopt;
  const QString& tpl = entry->second;
  // Returned before the id is looked at, so a QQ Music item with a missing or invalid id still
  // gets its link.
  if (!tpl.contains(QStringLiteral("{external_id}"))) return tpl;
  const QString id = clean_external_id(external_id);
  if (id.isEmpty()) return std::nullopt;
  return QString(tpl).replace(QStringLiteral("{external_id}"), QString::fromLatin1(QUrl::toPercentEncoding(id)));
}

std::optional<QString> client_deep_link(const std::optional<QString>& platform_id, const std::optional<QString>& kind,
                                        const std::optional<QString>& external_id,
                                        const std::function<bool(const QString&)>& installed) {
  // The link comes first because it is pure computation; an item without one costs no registry or
  // disk access.
  const std::optional<QString> link = build_client_deep_link(platform_id, kind, external_id);
  if (!link) return std::nullopt;
  const QString p = _norm_platform(platform_id);
  const bool present = installed ? installed(p) : client_app_installed(platform_id);
  return present ? link : std::nullopt;
}

bool client_app_installed(const std::optional<QString>& platform_id, const ClientCheckOptions& options) {
  const QString system = options.sys_platform.isEmpty() ? current_system() : options.sys_platform;
  const QString p = _norm_platform(platform_id);
  // Each platform is tested by what windows_client_launch() needs: a registered link scheme for
  // NetEase, an existing program file for QQ Music.
  if (system == QLatin1String("win32")) {
    if (p == QLatin1String("netease"))
      return _windows_scheme_registered(QStringLiteral("orpheus"), options.winreg_module);
    if (p == QLatin1String("qq")) return !_windows_qqmusic_exe(options.winreg_module, options.env).isEmpty();
    return false;
  }
  // No platform has a desktop client this program can address on this system.
  if (system != QLatin1String("darwin")) return false;
  const auto names = mac_apps().find(p);
  if (names == mac_apps().end()) return false;
  const QString home = options.home.value_or(QDir::homePath());
  // An application here is a bundle, which is a folder, so the test is for existence and not for a
  // regular file.
  for (const QString& folder : {QStringLiteral("/Applications"), QDir(home).filePath(QStringLiteral("Applications"))})
    for (const QString& name : names->second)
      if (QFileInfo::exists(QDir(folder).filePath(name))) return true;
  return false;
}

std::optional<QString> client_app_name(const std::optional<QString>& platform_id) {
  if (_norm_platform(platform_id) == QLatin1String("qq")) return QStringLiteral("QQMusic");
  return std::nullopt;
}

// The pointer is borrowed and may be null; callers must test it before use.
RegistryAccess* _load_winreg(RegistryAccess* winreg_module) {
  // This system has no registry of its own: only an injected one is read.
  return winreg_module;
}

// A missing value, one without data, a blank one and a failed read all give "", so callers have a
// single case to test.
QString _win_query(RegistryAccess& registry, Key key, const QString& name) {
  try {
    return registry.QueryValueEx(key, name).first.value_or(QString()).trimmed();
  } catch (const std::system_error&) {
    return {};
  }
}

// A failed close is ignored because it cannot change what was already read.
void _close_key(RegistryAccess& registry, Key key) {
  try {
    registry.CloseKey(key);
  } catch (const std::system_error&) {
  }
}

bool _windows_scheme_registered(const QString& protocol, RegistryAccess* winreg_module) {
  RegistryAccess* registry = _load_winreg(winreg_module);
  if (!registry) return false;
  Key key = 0;
  try {
    key = registry->OpenKey(RegistryAccess::HKEY_CLASSES_ROOT, protocol + QStringLiteral("\\shell\\open\\command"), 0,
                            RegistryAccess::KEY_READ);
  } catch (const std::system_error&) {
    return false;
  }
  // The key's default value holds the command that opens the link. A key that exists with a blank
  // command does not count as registered.
  const bool registered = !_win_query(*registry, key, QString()).isEmpty();
  _close_key(*registry, key);
  return registered;
}

// Reads the two usual forms, "C:\QQ\QQMusic.exe",0 with quotes and C:\QQ\QQMusic.exe,0 without,
// and drops the icon index. The quoted form is not tested for ".exe", so the caller must check the
// file name.
QString _exe_from_display_icon(const std::optional<QString>& value) {
  const QString text = value.value_or(QString()).trimmed();
  if (text.isEmpty()) return {};
  if (text.startsWith(QLatin1Char('"'))) {
    const qsizetype close = text.indexOf(QLatin1Char('"'), 1);
    // Taking close - 1 characters from index 1 leaves out both quotes; a missing closing quote
    // gives "".
    return close < 0 ? QString() : text.mid(1, close - 1);
  }
  const QString head = text.section(QLatin1Char(','), 0, 0).trimmed();
  return head.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive) ? head : QString();
}

// Registry entries are tried first, then the standard program folders. An entry whose file is gone
// does not end the search.
QString _windows_qqmusic_exe(RegistryAccess* winreg_module, const EnvLookup& env) {
  if (RegistryAccess* registry = _load_winreg(winreg_module)) {
    for (const UninstallRoot& root_entry : WIN_UNINSTALL_ROOTS) {
      Key root = 0;
      try {
        root = registry->OpenKey(root_entry.hive, QString::fromLatin1(root_entry.path), 0, RegistryAccess::KEY_READ);
      } catch (const std::system_error&) {
        continue;
      }
      // There is no count to read: the enumeration ends when EnumKey fails for an index past the
      // last subkey.
      for (int index = 0;; ++index) {
        QString name;
        try {
          name = registry->EnumKey(root, index);
        } catch (const std::system_error&) {
          break;
        }
        Key sub = 0;
        try {
          sub = registry->OpenKey(root, name, 0, RegistryAccess::KEY_READ);
        } catch (const std::system_error&) {
          // One unreadable entry is passed over; the index still advances, so the loop cannot
          // stall on it.
          continue;
        }
        const QString display = text::casefold(_win_query(*registry, sub, QStringLiteral("DisplayName")));
        if (!display.contains(QStringLiteral("qqmusic")) && !display.contains(QStringLiteral("qq音乐"))) {
          // From here on `sub` is open, so every way out of this round must close it, and the
          // early return must close `root` as well.
          _close_key(*registry, sub);
          continue;
        }
        QStringList candidates;
        // The icon may name another program of the entry (an uninstaller, a helper): only the
        // client's own file counts.
        if (QString icon = _exe_from_display_icon(_win_query(*registry, sub, QStringLiteral("DisplayIcon")));
            text::casefold(executable_name(icon)) == QStringLiteral("qqmusic.exe"))
          candidates << icon;
        // This value is only a folder, so the client's file name is added. It comes after the icon
        // and is used when the icon gave no existing file.
        if (QString location = _win_query(*registry, sub, QStringLiteral("InstallLocation")); !location.isEmpty())
          candidates << QDir(location).filePath(QQ_CLIENT_EXECUTABLE);
        for (const QString& candidate : candidates) {
          if (regular_file(candidate)) {
            _close_key(*registry, sub);
            _close_key(*registry, root);
            return candidate;
          }
        }
        _close_key(*registry, sub);
      }
      _close_key(*registry, root);
    }
  }
  for (const QString& variable : {QStringLiteral("ProgramFiles(x86)"), QStringLiteral("ProgramFiles")}) {
    const QString folder = env_value(env, variable).value_or(QString());
    // An unset and an empty variable are treated alike; an empty folder would turn the candidate
    // into a path relative to the working directory.
    if (folder.isEmpty()) continue;
    const QString candidate = QDir(folder).filePath(QStringLiteral("Tencent/QQMusic/") + QQ_CLIENT_EXECUTABLE);
    if (regular_file(candidate)) return candidate;
  }
  return {};
}

std::optional<ClientLaunch> windows_client_launch(const std::optional<QString>& platform_id,
                                                  const std::optional<QString>& kind,
                                                  const std::optional<QString>& external_id,
                                                  const std::optional<QString>& numeric_id,
                                                  RegistryAccess* winreg_module, const EnvLookup& env) {
  const QString p = _norm_platform(platform_id);
  const QString k = norm_kind(kind);
  if (p == QLatin1String("netease")) {
    const std::optional<QString> link = _netease_client_url(k, external_id);
    // Both are required: a link that can be built, and a handler to receive it.
    if (!link || !_windows_scheme_registered(QStringLiteral("orpheus"), winreg_module)) return std::nullopt;
    return ClientLaunch{.kind = QStringLiteral("url"), .url = *link};
  }
  if (p != QLatin1String("qq")) return std::nullopt;
  const QString executable = _windows_qqmusic_exe(winreg_module, env);
  if (executable.isEmpty()) return std::nullopt;
  const QString n = numeric_id.value_or(QString()).trimmed();
  ClientLaunch launch{.kind = QStringLiteral("exe"), .executable = executable};
  // A playlist, or a track without an all-digit id, still yields a launch, just without arguments:
  // the client opens but is not told what to play.
  if (k == KIND_TRACK && !clean_numeric_id(n).isEmpty()) launch.args = qq_play_args(n);
  return launch;
}

// The id is inserted as given, so the caller must have checked that it is all digits. For 12345
// the second argument is cmd_count==1&&id_0==12345&&songtype_0==0.
QStringList qq_play_args(const QString& numeric_id) {
  return {QStringLiteral("/playbysongid"),
          QStringLiteral("cmd_count==1&&id_0==") + numeric_id + QStringLiteral("&&songtype_0==0")};
}

}  // namespace corvalen::application
