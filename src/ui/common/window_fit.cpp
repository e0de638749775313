#include "ui/common/window_fit.h"

#include <QWidget>
#include <algorithm>

namespace corvalen::ui {

namespace {

// The start on one axis that keeps [start, start + length) inside [low, high); a length beyond
// the span starts at `low`.
int clamp_start(int start, int length, int low, int high) { return std::max(low, std::min(start, high - length)); }

}  // namespace

QRect fit_frame(const QRect& client, const QMargins& frame, const QRect& available, const QSize& minimum) {
  const QSize decoration(frame.left() + frame.right(), frame.top() + frame.bottom());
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
