#pragma once
// A check box painted as an on/off switch (a rounded track, a round knob, the label to its right).
// Only its painting, size and cursor differ from QCheckBox: state, signals, mouse and keyboard
// are the check box's own.
#include <QCheckBox>

namespace corvalen::ui {

struct Theme;

class SwitchCheckBox : public QCheckBox {
  Q_OBJECT
 public:
  static constexpr int TRACK_WIDTH = 34;
  static constexpr int TRACK_HEIGHT = 20;
  static constexpr int HANDLE_SIZE = 16;
  static constexpr int INSET = 2;
  static constexpr int GAP = 8;
  static constexpr int HEIGHT = 24;

  SwitchCheckBox(const QString& text, const Theme& theme, QWidget* parent = nullptr);

  // Paints with another token set from the next paint on; nothing else changes.
  void apply_theme(const Theme& theme);
  const Theme& theme() const { return *theme_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const Theme* theme_;
};

}  // namespace corvalen::ui
