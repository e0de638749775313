/*
 * Keeps the frame of a newly shown window on its screen by filtering that window's events. Show,
 * move and resize events queue one deferred pass, which measures the frame from the live geometry,
 * computes the fitted client rectangle and applies it only when it differs. Applying it can cause
 * further events and passes, until nothing changes or the corrections or the time granted at the
 * last show run out.
 */
#include "ui/common/window_fit.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>

namespace corvalen::ui {

namespace {

// The start on one axis that keeps [start, start + length) inside [low, high); a length beyond
// the span starts at `low`.
int clamp_start(int start, int length, int low, int high) { return std::max(low, std::min(start, high - length)); }

// The fitting of one window: an event filter of the window, owned by it.
class FrameFitter : public QObject {
 public:
  explicit FrameFitter(QWidget& window) : QObject(&window), window_(&window) { window.installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (watched == window_ && (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize)) {
      if (type == QEvent::Show) {
        shown_.restart();
        fits_left_ = 4;
      }
      schedule();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  void schedule() {
    // A burst of events shares the one queued pass. Before the first show the timer is invalid, so
    // moves and resizes then queue nothing.
    if (scheduled_ || fits_left_ <= 0 || !shown_.isValid() || shown_.elapsed() > 3000) return;
    scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
      scheduled_ = false;
      fit();
    });
  }
  void fit() {
    QWidget* w = window_;
    const QScreen* screen = w ? w->screen() : nullptr;
    if (!screen || !w->isVisible() || (w->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) return;
    const QRect client = w->geometry();
    const QRect fitted = fit_frame(client, frame_margins(*w), screen->availableGeometry(), w->minimumSizeHint());
    if (fitted == client) return;
    // Spent before setGeometry, because that call can deliver move and resize events at once and
    // schedule() reads the counter.
    --fits_left_;
    w->setGeometry(fitted);
  }

  QPointer<QWidget> window_;
  QElapsedTimer shown_;
  int fits_left_ = 0;
  bool scheduled_ = false;
};

}  // namespace

void fit_frame_once_shown(QWidget& window) { new FrameFitter(window); }

QRect fit_frame(const QRect& client, const QMargins& frame, const QRect& available, const QSize& minimum) {
  const QSize decoration(frame.left() + frame.right(), frame.top() + frame.bottom());
  // The minimum is applied last, so it wins over the screen. With a frame of 30 above and 8
  // elsewhere, a client 1100 high on an area 1040 high becomes 1002 and starts at 30.
  const QSize size = client.size().boundedTo(available.size() - decoration).expandedTo(minimum);
  const QSize outer = size + decoration;
  const QPoint frame_at(
      clamp_start(client.left() - frame.left(), outer.width(), available.left(), available.left() + available.width()),
      clamp_start(client.top() - frame.top(), outer.height(), available.top(), available.top() + available.height()));
  return {frame_at + QPoint(frame.left(), frame.top()), size};
}

QMargins frame_margins(const QWidget& window) {
  const QRect outer = window.frameGeometry();
  const QRect inner = window.geometry();
  return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
          outer.bottom() - inner.bottom()};
}

}  // namespace corvalen::ui
