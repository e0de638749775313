/*
 * Starts client programs and links, looks for running ones, and holds the process-wide launcher.
 * The mutex covers only the exchange of that launcher; calls on it run outside the lock.
 */
#include "application/platform_clients.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <mutex>

namespace corvalen::application {
namespace {

std::mutex& launcher_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to the shared slot, so launcher_mutex must be held while it is used.
std::shared_ptr<ClientLauncher>& launcher_slot() {
  static std::shared_ptr<ClientLauncher> launcher = std::make_shared<LinuxClientLauncher>();
  return launcher;
}

}  // namespace

QString executable_name(const QString& executable) {
  // Without a separator both searches give -1, and the cut at 0 keeps the whole name.
  const qsizetype cut = std::max(executable.lastIndexOf(QLatin1Char('/')), executable.lastIndexOf(QLatin1Char('\\')));
  return executable.mid(cut + 1);
}

std::optional<ClientLaunch> LinuxClientLauncher::find(const QString&, const QString&, const QString&, const QString&) {
  return std::nullopt;
}

bool LinuxClientLauncher::start(const QString& executable, const QStringList& args, QString& error) {
  // The file's own Linux name: a backslash is part of a name here, so "x\QQMusic.exe" is not it.
  const QFileInfo file(executable);
  if (file.fileName() != QQ_CLIENT_EXECUTABLE || !file.isFile()) {
    error = QStringLiteral("不是客户端程序文件");
    return false;
  }
  if (!QProcess::startDetached(executable, args)) {
    error = QStringLiteral("无法启动进程");
    return false;
  }
  return true;
}

bool LinuxClientLauncher::open_link(const QString& url, QString& error) {
  const QUrl link(url, QUrl::StrictMode);
  // Strict mode rejects a malformed link instead of repairing it.
  if (!link.isValid() || link.scheme() != CLIENT_LINK_SCHEME) {
    error = QStringLiteral("不是客户端链接");
    return false;
  }
  // Success means that xdg-open started, not that a handler accepted the link.
  if (!QProcess::startDetached(QStringLiteral("xdg-open"), {url})) {
    error = QStringLiteral("xdg-open 无法启动");
    return false;
  }
  return true;
}

bool LinuxClientLauncher::process_running(const QString& executable) {
  const QString name = executable_name(executable);
  // An empty name could otherwise match an empty process name.
  if (name.isEmpty()) return false;
  // A program started through a compatibility layer shows its file name in its command line,
  // not as the process name: both are read, compared by file name.
  const QDir proc(proc_root_);
  for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    pid.toLongLong(&numeric);
    // Process folders are named by number; entries such as "sys" are skipped.
    if (!numeric) continue;
    QFile comm(proc.filePath(pid + QStringLiteral("/comm")));
    // The kernel ends this name with a newline and cuts it to 15 characters, so longer names can
    // match only through the command line.
    if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name) return true;
    QFile cmdline(proc.filePath(pid + QStringLiteral("/cmdline")));
    // A process may end during the scan; its unreadable files are passed over.
    if (!cmdline.open(QIODevice::ReadOnly)) continue;
    const QByteArray first = cmdline.readAll().split('\0').value(0);
    if (!first.isEmpty() && executable_name(QString::fromUtf8(first)) == name) return true;
  }
  return false;
}

std::shared_ptr<ClientLauncher> client_launcher() {
  std::lock_guard lock(launcher_mutex());
  // The returned copy keeps the launcher alive for its user even if it is replaced meanwhile.
  return launcher_slot();
}

std::shared_ptr<ClientLauncher> set_client_launcher(std::shared_ptr<ClientLauncher> launcher) {
  std::lock_guard lock(launcher_mutex());
  // The slot is empty from here until the next statement refills it, both under one lock. A null
  // argument restores the Linux launcher.
  std::shared_ptr<ClientLauncher> old = std::move(launcher_slot());
  launcher_slot() = launcher ? std::move(launcher) : std::make_shared<LinuxClientLauncher>();
  return old;
}

}  // namespace corvalen::application
