#pragma once
// A one-line label for a text that comes from a user or a platform (a playlist name, a device
// name, a search text): shown as plain text, cut with "…" where the room ends, the whole text in
// the tooltip. Its minimum width never depends on the text, so a long name cannot widen the window.
#include <QLabel>

namespace corvalen::ui {

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  // The whole text (text() reads it back) and the tooltip that shows it escaped.
  void set_text(const QString& text);
  // Whether the text shown is cut at the present width.
  bool is_elided() const;

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect text_rect() const;
  QString shown_text() const;
};

}  // namespace corvalen::ui
