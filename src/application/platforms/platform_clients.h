#pragma once
// The platforms' desktop clients as the window reaches them: how to find an installed client for
// an item, start a program by its argument list, hand a client link to its handler, and tell
// whether a client already runs. On Linux no platform ships a desktop client that the program
// knows how to address, so the Linux launcher finds none; the other three operations work for
// real and refuse anything but what they are meant for.
//
// Below the launcher: how a platform track or playlist is opened in its desktop client, and
// whether that client is installed. These only compute: they start nothing, open nothing and use
// no network; their only reads outside memory are a Windows-style registry (injected; this
// system has none), two environment variables and existence tests of files and folders.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace corvalen::application {

// How one client is opened: by a client link (kind "url"), by an application's name ("app") or
// by starting its program ("exe").
struct ClientLaunch {
  QString kind{};
  QString url{};
  QString app_name{};
  QString executable{};
  QStringList args{};
  bool operator==(const ClientLaunch&) const = default;
};

inline const QString KIND_TRACK = QStringLiteral("track");
inline const QString KIND_PLAYLIST = QStringLiteral("playlist");

// Read access to a Windows-style registry; the four calls fail with std::system_error when a
// key, subkey or value is missing or unreadable. Only ever read.
class RegistryAccess {
 public:
  using Key = std::uint64_t;
  static constexpr Key HKEY_CLASSES_ROOT = 0x80000000u;
  static constexpr Key HKEY_CURRENT_USER = 0x80000001u;
  static constexpr Key HKEY_LOCAL_MACHINE = 0x80000002u;
  static constexpr int KEY_READ = 0x20019;

  virtual ~RegistryAccess() = default;
  virtual Key OpenKey(Key parent, const QString& sub_path, int reserved, int access) = 0;
  // The name of the index-th subkey.
  virtual QString EnumKey(Key key, int index) = 0;
  // The value as text (absent for a value without data) and its type; the empty name reads the
  // key's default value.
  virtual std::pair<std::optional<QString>, int> QueryValueEx(Key key, const QString& name) = 0;
  virtual void CloseKey(Key key) = 0;
};

// An environment variable, absent when unset.
using EnvLookup = std::function<std::optional<QString>(const QString& name)>;

// "win32", "darwin" or "linux": the branch of the client checks this system takes.
QString current_system();

struct ClientCheckOptions {
  QString sys_platform{};                   // empty: current_system()
  std::optional<QString> home{};            // absent: the user's home folder
  RegistryAccess* winreg_module = nullptr;  // absent: the system's (none here)
  EnvLookup env{};                          // empty: the process environment
};

// The client link of an item, or absent: NetEase "orpheus://" + Base64 of its play command,
// QQ Music its root scheme, Xiaoyuzhou a show-notes or podcast page.
std::optional<QString> build_client_deep_link(const std::optional<QString>& platform_id,
                                              const std::optional<QString>& kind,
                                              const std::optional<QString>& external_id);
// The link when there is one and the client counts as installed (by `installed`, given the
// normalised platform id; empty: client_app_installed with its defaults).
std::optional<QString> client_deep_link(const std::optional<QString>& platform_id, const std::optional<QString>& kind,
                                        const std::optional<QString>& external_id,
                                        const std::function<bool(const QString&)>& installed = {});
bool client_app_installed(const std::optional<QString>& platform_id, const ClientCheckOptions& options = {});
// "QQMusic" for QQ Music (opened by name on macOS); absent otherwise.
std::optional<QString> client_app_name(const std::optional<QString>& platform_id);
std::optional<ClientLaunch> windows_client_launch(const std::optional<QString>& platform_id,
                                                  const std::optional<QString>& kind,
                                                  const std::optional<QString>& external_id,
                                                  const std::optional<QString>& numeric_id = QString(),
                                                  RegistryAccess* winreg_module = nullptr, const EnvLookup& env = {});

// The arguments that make a running or starting QQ Music client play one song by its numeric id.
QStringList qq_play_args(const QString& numeric_id);

// The steps, open for tests.
QString _norm_platform(const std::optional<QString>& platform_id);
std::optional<QString> _netease_client_url(const QString& kind, const std::optional<QString>& external_id);
RegistryAccess* _load_winreg(RegistryAccess* winreg_module = nullptr);
QString _win_query(RegistryAccess& registry, RegistryAccess::Key key, const QString& name);
void _close_key(RegistryAccess& registry, RegistryAccess::Key key);
bool _windows_scheme_registered(const QString& protocol, RegistryAccess* winreg_module = nullptr);
QString _exe_from_display_icon(const std::optional<QString>& value);
QString _windows_qqmusic_exe(RegistryAccess* winreg_module = nullptr, const EnvLookup& env = {});

// The client link scheme the window may hand on, and the client program it may start.
inline const QString CLIENT_LINK_SCHEME = QStringLiteral("orpheus");
inline const QString QQ_CLIENT_EXECUTABLE = QStringLiteral("QQMusic.exe");

class ClientLauncher {
 public:
  virtual ~ClientLauncher() = default;
  // The launch for an item, or none when no client is installed for it.
  virtual std::optional<ClientLaunch> find(const QString& platform_id, const QString& kind, const QString& external_id,
                                           const QString& numeric_id) = 0;
  // Starts the program with these arguments, directly (no shell), without waiting for it. On
  // false, `error` says why.
  virtual bool start(const QString& executable, const QStringList& args, QString& error) = 0;
  // Hands a client link to the handler registered for its scheme.
  virtual bool open_link(const QString& url, QString& error) = 0;
  // Whether a process runs whose program has this file name.
  virtual bool process_running(const QString& executable) = 0;
};

// The real launcher of this system. `proc_root` is where the process table is read ("/proc").
// find() answers by the client checks above for this system.
class LinuxClientLauncher : public ClientLauncher {
 public:
  explicit LinuxClientLauncher(QString proc_root = QStringLiteral("/proc")) : proc_root_(std::move(proc_root)) {}
  std::optional<ClientLaunch> find(const QString& platform_id, const QString& kind, const QString& external_id,
                                   const QString& numeric_id) override;
  // Only an existing regular file named QQ_CLIENT_EXECUTABLE.
  bool start(const QString& executable, const QStringList& args, QString& error) override;
  // Only links of CLIENT_LINK_SCHEME, through xdg-open.
  bool open_link(const QString& url, QString& error) override;
  bool process_running(const QString& executable) override;

 private:
  QString proc_root_;
};

// The launcher in use (the Linux one unless replaced); set() returns the previous one.
std::shared_ptr<ClientLauncher> client_launcher();
std::shared_ptr<ClientLauncher> set_client_launcher(std::shared_ptr<ClientLauncher> launcher);

// The file name of an executable path ("" when the path ends in a separator); both "/" and "\"
// separate, so a Windows-style path recorded elsewhere is read alike.
QString executable_name(const QString& executable);

}  // namespace corvalen::application
