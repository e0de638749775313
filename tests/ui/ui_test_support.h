#pragma once
// Shared helpers of the window tests: the one application object of the test program, and
// waiting for a condition while the event loop runs.
#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace corvalen::test {

// The test program's application object (offscreen); created on first use when the program's
// main made none.
inline QCoreApplication* ui_app() {
  if (!QCoreApplication::instance()) {
    static int argc = 1;
    static char name[] = "test_ui";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
  }
  return QCoreApplication::instance();
}

// How long a test waits for a window on a real X server to be shown (mapped by its window manager,
// exposed, painted) or for the data a shown view loads, before it counts as never coming. Normally
// milliseconds; the bound only ends a wait that has already failed, so it lies beyond what a machine
// busy with builds and other suites takes.
constexpr int SHOWN_BOUND_MS = 60000;

// Runs the event loop until `done` holds or `ms` milliseconds have passed; returns `done()`.
// The bound is generous: it only ends a wait that has already failed, and a sanitizer build
// under a full parallel run can take seconds for a worker that normally needs milliseconds.
inline bool wait_until(const std::function<bool()>& done, int ms = 20000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Runs the event loop for `ms` milliseconds (to let queued deliveries that should not come in).
inline void pump_events(int ms = 50) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

// A gate a worker waits at until the test opens it.
struct Latch {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return open; });
  }
};

}  // namespace corvalen::test
