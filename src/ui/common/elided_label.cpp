/*
 * Keeps the whole string in text() and elides it afresh from the current width whenever it is
 * painted. shown_text() serves both the painting and is_elided(), so the two agree.
 */
#include "ui/common/elided_label.h"

#include "ui/common/tooltip_text.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>

namespace corvalen::ui {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  // QLabel's default format guesses, and would render a name that looks like markup as rich text.
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
}

// Callers use this rather than setText(), which would leave the old tooltip in place.
void ElidedLabel::set_text(const QString& text) {
  setText(text);
  setToolTip(plain_tooltip(text));
}

QRect ElidedLabel::text_rect() const {
  const int m = margin();
  // contentsRect() already leaves out the frame, but not QLabel's own margin.
  return contentsRect().adjusted(m, m, -m, -m);
}

QString ElidedLabel::shown_text() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, text_rect().width()));
}

bool ElidedLabel::is_elided() const { return shown_text() != text(); }

QSize ElidedLabel::minimumSizeHint() const {
  // Room for the ellipsis and the frame; the height of one line of the text.
  const QMargins frame = contentsMargins();
  const int width = fontMetrics().horizontalAdvance(QStringLiteral("…")) + frame.left() + frame.right() + 2 * margin();
  return {width, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
  Q_UNUSED(event);
  QPainter painter(this);
  drawFrame(&painter);
  QStyleOption option;
  option.initFrom(this);
  // visualAlignment() swaps left and right in a right-to-left layout.
  style()->drawItemText(&painter, text_rect(), QStyle::visualAlignment(layoutDirection(), alignment()), option.palette,
                        isEnabled(), shown_text(), foregroundRole());
}

}  // namespace corvalen::ui
