#pragma once
// A self-painted widget that works as a button: it takes the keyboard focus, shows the pointing
// hand, and a left click released inside it, Return, Enter or Space activates it. Entering,
// leaving and focus changes repaint it, so its paintEvent can draw the hover and focus look.
#include <QWidget>

namespace corvalen::ui {

class ClickTarget : public QWidget {
  Q_OBJECT

 public:
  explicit ClickTarget(QWidget* parent = nullptr);

 protected:
  // What a click or key press does (the subclass emits its signal).
  virtual void activate() = 0;
  // The pointer is over the widget.
  bool hovered() const { return _hover; }

  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool _hover = false;
};

}  // namespace corvalen::ui
