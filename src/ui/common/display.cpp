#include "ui/common/display.h"

#include <QByteArray>
#include <QStringList>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>

namespace corvalen::ui {
namespace {

bool x_server_answers(const QByteArray& display) {
  xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
  const bool ok = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);  // also frees a connection that failed
  return ok;
}

// WAYLAND_DISPLAY names a socket in XDG_RUNTIME_DIR, or is the socket's absolute path.
bool wayland_compositor_listens(const QByteArray& name) {
  QByteArray path = name;
  if (!name.startsWith('/')) {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty()) return false;
    path = runtime + '/' + name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (static_cast<size_t>(path.size()) >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<QString> display_problem() {
  // QT_QPA_PLATFORM is a list of platforms that Qt tries in turn ("wayland;xcb"), each with
  // options after a colon; unset, Qt picks X or Wayland by itself.
  const QString platforms = qEnvironmentVariable("QT_QPA_PLATFORM");
  bool x = platforms.trimmed().isEmpty(), wayland = x;
  for (const QString& entry : platforms.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    const QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed();
    if (name == QLatin1String("xcb"))
      x = true;
    else if (name.startsWith(QLatin1String("wayland")))
      wayland = true;
    else
      return std::nullopt;  // offscreen, vnc, eglfs…: nothing of ours to check
  }
  QStringList reasons;
  const auto check = [&](const char* variable, bool (*reachable)(const QByteArray&)) {
    const QByteArray value = qgetenv(variable);
    if (value.isEmpty()) {
      reasons.push_back(QLatin1String(variable) + QStringLiteral(" 未设置"));
      return false;
    }
    if (reachable(value)) return true;
    reasons.push_back(QStringLiteral("无法连接 ") + QLatin1String(variable) + '=' + QString::fromLocal8Bit(value));
    return false;
  };
  if (x && check("DISPLAY", &x_server_answers)) return std::nullopt;
  if (wayland && check("WAYLAND_DISPLAY", &wayland_compositor_listens)) return std::nullopt;
  return QStringLiteral("corvalen: 找不到图形显示（") + reasons.join(QStringLiteral("，")) +
         QStringLiteral("）；命令行用法见 corvalen --help");
}

}  // namespace corvalen::ui
