#pragma once
// The self-painted controls of the device playlist panel's scene mode: the two-state mode switch
// in the panel's header, the check circle at the start of each row, and the one-time guide bubble
// that explains the ticks. They only draw and report (signals); the owner decides what an input
// changes, and a state the owner sets never comes back as user input. Interface thread only.
#include "ui/common/theme.h"

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QPoint>
#include <QString>

class QLabel;
class QPushButton;
class QTimer;

namespace corvalen::ui {

// A checkable button drawn as a pill with a sliding handle: unchecked is the normal mode
// ("常规"), checked the scene mode ("场景").
class SceneModeToggle : public QAbstractButton {
  Q_OBJECT

 public:
  static inline const QString MODE_NORMAL = QStringLiteral("normal");
  static inline const QString MODE_SCENE = QStringLiteral("scene");
  static constexpr int WIDTH = 64;
  static constexpr int HEIGHT = 24;
  static constexpr int HANDLE_SIZE = 20;
  static constexpr int INSET = 2;

  explicit SceneModeToggle(const Theme& theme, QWidget* parent = nullptr);

  QString current_mode() const;
  bool is_scene_mode() const { return isChecked(); }
  // Sets the mode; an unknown mode text is ignored. With `emit` false nothing is emitted at all;
  // with `emit` true a real change emits `changed` once, even while the owner had the toggle's
  // signals blocked (the blocking is restored afterwards either way).
  void set_mode(const QString& mode, bool emit = true);
  void apply_theme(const Theme& theme);
  const Theme& theme() const { return theme_; }

 Q_SIGNALS:
  void changed(const QString& mode);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void _sync_label();
  void _on_toggled();

  Theme theme_;
};

// A 21 × 21 ring, with a tick inside when checked. A left press emits `clicked` and changes
// nothing; no press ever reaches the widget beneath unless the owner makes the circle
// transparent for the mouse.
class SceneCheckCircle : public QWidget {
  Q_OBJECT

 public:
  static constexpr int SIZE = 21;
  static constexpr double STROKE = 1.5;

  SceneCheckCircle(bool checked, const Theme& theme, QWidget* parent = nullptr);

  bool is_checked() const { return checked_; }
  void set_checked(bool checked);
  void apply_theme(const Theme& theme);
  const Theme& theme() const { return theme_; }
  // Lying above a row's dim overlay, the circle fills its disc with the panel's own colour, so the
  // overlay's dark never shows through the ring: the way back reads as clearly as on a bright row.
  void set_over_overlay(bool over);
  bool over_overlay() const { return over_overlay_; }

 Q_SIGNALS:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool checked_;
  Theme theme_;
  bool over_overlay_ = false;
};

// A frameless tool-tip window above an anchor point with one sentence and an "知道了" button;
// it hides itself after AUTO_HIDE_MS and emits `dismissed` on every dismissal.
class SceneGuideBubble : public QFrame {
  Q_OBJECT

 public:
  static inline const QString TEXT =
      QStringLiteral("勾选的歌单在设备上显示；取消勾选的歌会被停放隐藏（不删除），随时勾回来恢复。");
  static inline const QString ACK_TEXT = QStringLiteral("知道了");
  static constexpr int AUTO_HIDE_MS = 8000;
  static constexpr int WIDTH = 320;
  static constexpr int ANCHOR_GAP = 8;

  explicit SceneGuideBubble(const Theme& theme, QWidget* parent = nullptr);

  QString text() const;
  QTimer* auto_hide_timer() const { return timer_; }
  QLabel* label() const { return label_; }
  QPushButton* ack() const { return ack_; }
  const Theme& theme() const { return theme_; }

  // Places the bubble above `anchor` (global coordinates; at the screen's top when there is no
  // room), shows it and (re)starts the countdown.
  void show_at(const QPoint& anchor);
  // Stops the countdown, hides the bubble when shown, and always emits `dismissed`.
  void dismiss();
  // Stops the countdown only.
  void stop_timer();
  void apply_theme(const Theme& theme);

  // The body colour: header_bg, laid over window_bg when it is translucent.
  QColor _fill_color() const;

 Q_SIGNALS:
  void dismissed();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _apply_style();

  Theme theme_;
  QLabel* label_ = nullptr;
  QPushButton* ack_ = nullptr;
  QTimer* timer_ = nullptr;
};

}  // namespace corvalen::ui
