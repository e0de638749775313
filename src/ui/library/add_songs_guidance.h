#pragma once
// The two widgets that lead from an empty computer playlist to the library: the pick-mode strip
// above the library table ("为「…」选歌 · 双击歌曲即可加入", button "完成") and the one-time hint
// bubble that floats under the library tab with an arrow pointing up at it. Neither reads data
// or decides when it shows: the window does. Interface thread only.
#include "ui/common/elided_label.h"

#include <QFrame>

class QGraphicsDropShadowEffect;
class QLabel;
class QPushButton;

namespace corvalen::ui {

struct Theme;

class PickBanner : public QFrame {
  Q_OBJECT

 public:
  explicit PickBanner(const Theme& theme, QWidget* parent = nullptr);

  void set_playlist_name(const QString& name);
  ElidedLabel* text_label() const { return text_; }
  QPushButton* done_button() const { return done_; }
  void apply_theme(const Theme& theme);

 Q_SIGNALS:
  void done_requested();

 private:
  const Theme* theme_;
  ElidedLabel* text_ = nullptr;
  QPushButton* done_ = nullptr;
};

class CoachBubble : public QFrame {
  Q_OBJECT

 public:
  static constexpr int POINTER_H = 8;  // the arrow band above the body

  CoachBubble(const Theme& theme, QWidget* parent = nullptr);

  QLabel* text_label() const { return text_; }
  // The arrow's centre x in the bubble's coordinates; clamped only when painting.
  void set_pointer(int x);
  int pointer_x() const { return pointer_x_; }
  // Hides a visible bubble and emits dismissed(); nothing for a hidden one.
  void dismiss();
  void apply_theme(const Theme& theme);
  QGraphicsDropShadowEffect* shadow() const { return shadow_; }

 Q_SIGNALS:
  void dismissed();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const Theme* theme_;
  int pointer_x_ = 24;
  QLabel* text_ = nullptr;
  QPushButton* ok_ = nullptr;
  QGraphicsDropShadowEffect* shadow_ = nullptr;
};

}  // namespace corvalen::ui
