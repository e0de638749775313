#include "ui/app_main.h"

#include "base/logging_setup.h"
#include "ui/main_window/main_window.h"
#include "ui/common/display.h"
#include "ui/common/icon.h"
#include "ui/common/translations.h"

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace corvalen::ui {

namespace {

// SIGTERM, SIGINT and SIGHUP end the window as a close does, so that what a close stops (the
// platform servers among it) stops here too. The handler only writes the signal's number into a
// pipe; the event loop reads it and closes the window. A second signal while the close waits for
// work quits at once, as a second close does.
int stop_pipe[2] = {-1, -1};

void write_stop_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

void close_on_stop_signals(MainWindow& window) {
  if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    get_log("ui").warning("终止信号管道创建失败，信号将直接结束程序: errno=%d", errno);
    return;
  }
  auto* notifier = new QSocketNotifier(stop_pipe[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
    try {
      unsigned char bytes[16];
      ssize_t n = 0;
      int sig = 0;
      while ((n = ::read(stop_pipe[0], bytes, sizeof bytes)) > 0) sig = bytes[n - 1];
      get_log("ui").info("收到终止信号 %d，按关闭窗口处理", sig);
      window.close();
    } catch (...) {
      get_log("ui").exception("终止信号处理失败");
    }
  });
  struct sigaction sa {};
  sa.sa_handler = write_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int& argc, char** argv) {
  if (const std::optional<QString> problem = display_problem()) {
    std::fprintf(stderr, "%s\n", problem->toUtf8().constData());
    return 1;
  }
  SetupOptions logging;
  logging.console_level = WARNING;
  setup_logging(logging);
  QApplication app(argc, argv);
  apply_app_icon(app);
  install_qt_translations();
  MainWindow window(_db_path());
  close_on_stop_signals(window);
  window.show();
  return app.exec();
}

}  // namespace corvalen::ui
