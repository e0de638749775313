#pragma once
// The platforms' desktop clients as the window reaches them: how to find an installed client for
// an item, start a program by its argument list, hand a client link to its handler, and tell
// whether a client already runs. On Linux no platform ships a desktop client that the program
// knows how to address, so the Linux launcher finds none; the other three operations work for
// real and refuse anything but what they are meant for.
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace corvalen::application {

// How one client is opened: by a client link (kind "url") or by starting its program ("exe").
struct ClientLaunch {
  QString kind;
  QString url;
  QString executable;
  QStringList args;
  bool operator==(const ClientLaunch&) const = default;
};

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
