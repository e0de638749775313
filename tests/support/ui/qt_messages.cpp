/*
 * Routes Qt's messages through one process-wide handler, shared by the guard and the captures,
 * that stores, forwards and checks them. It stays installed after a capture ends; the mutex
 * protects the shared list, count and callback.
 */
#include "support/ui/qt_messages.h"

#include <QMutex>
#include <QtGlobal>
#include <utility>

namespace corvalen::test {

namespace {

QMutex g_mutex;
QtMessageHandler g_previous = nullptr;
std::function<void(const QString&)> g_on_sheet_warning;
int g_captures = 0;
QStringList g_captured;

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Copied under the lock but called after its release: a callback that logs through Qt re-enters
  // this handler and would deadlock on the mutex.
  std::function<void(const QString&)> on_warning;
  {
    QMutexLocker lock(&g_mutex);
    if (g_captures > 0) g_captured << message;
    on_warning = g_on_sheet_warning;
  }
  if (g_previous) g_previous(type, context, message);
  if (on_warning && is_style_sheet_warning(message)) on_warning(message);
}

}  // namespace

bool is_style_sheet_warning(const QString& message) { return message.contains(QLatin1String("Could not parse")); }

void install_style_sheet_guard(std::function<void(const QString&)> on_sheet_warning) {
  QMutexLocker lock(&g_mutex);
  g_on_sheet_warning = std::move(on_sheet_warning);
  QtMessageHandler previous = qInstallMessageHandler(handler);
  // On a repeated install Qt returns this same handler; storing it as the previous one would make
  // it call itself without end.
  if (previous != handler) g_previous = previous;
}

QtMessageCapture::QtMessageCapture() {
  QMutexLocker lock(&g_mutex);
  if (g_captures++ == 0) g_captured.clear();
  QtMessageHandler previous = qInstallMessageHandler(handler);
  if (previous != handler) g_previous = previous;
}

QtMessageCapture::~QtMessageCapture() {
  QMutexLocker lock(&g_mutex);
  --g_captures;
}

QStringList QtMessageCapture::messages() const {
  QMutexLocker lock(&g_mutex);
  return g_captured;
}

}  // namespace corvalen::test
