#pragma once
// Stand-in until the real one-time hint bubble of the library tab lands: the interface the window uses, with no texts
// and no behaviour of its own. The real module replaces this file and keeps the names.
#include <QWidget>
#include <QString>

namespace corvalen::ui {

struct Theme;

class CoachBubble : public QWidget {
  Q_OBJECT

 public:
  CoachBubble(const Theme& theme, QWidget* parent);
  void set_pointer(int x) { pointer_ = x; }
  void dismiss() { hide(); }
  void apply_theme(const Theme&) {}

 private:
  int pointer_ = 0;

 Q_SIGNALS:
  void dismissed();
};

}  // namespace corvalen::ui
