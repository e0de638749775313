/*
 * Turns mouse and keyboard input into calls of the subclass's activate(). Input that activates is
 * accepted and goes no further; other clicks and keys go to QWidget's own handlers.
 */
#include "ui/common/click_target.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>

namespace corvalen::ui {

ClickTarget::ClickTarget(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

void ClickTarget::mouseReleaseEvent(QMouseEvent* event) {
  // Qt sends the release to the widget that took the press, even outside it, so dragging off
  // cancels: at width 100, a release at x 120 does not activate.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    activate();
    event->accept();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void ClickTarget::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
    activate();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ClickTarget::enterEvent(QEnterEvent* event) {
  _hover = true;
  update();
  QWidget::enterEvent(event);
}

void ClickTarget::leaveEvent(QEvent* event) {
  _hover = false;
  update();
  QWidget::leaveEvent(event);
}

void ClickTarget::focusInEvent(QFocusEvent* event) {
  update();
  QWidget::focusInEvent(event);
}

void ClickTarget::focusOutEvent(QFocusEvent* event) {
  update();
  QWidget::focusOutEvent(event);
}

}  // namespace corvalen::ui
