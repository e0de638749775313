/*
 * Sends a widget a synthetic hover, finds the label Qt shows for it, and works out the text and
 * fit as a user sees them.
 */
#include "support/ui/tooltips.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

namespace corvalen::test {

QString tooltip_shown(const QString& tooltip) {
  if (!Qt::mightBeRichText(tooltip)) return tooltip;
  QTextDocument doc;
  doc.setHtml(tooltip);
  // U+200B is the zero-width space; left in, it would break comparisons with the visible words.
  return doc.toPlainText().remove(QChar(0x200B));
}

QLabel* shown_tooltip() {
  // The label is Qt's own top-level widget.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->inherits("QTipLabel") && top->isVisible()) return qobject_cast<QLabel*>(top);
  return nullptr;
}

QLabel* hover_tooltip(QWidget* widget, const QPoint& pos) {
  QToolTip::hideText();
  QHelpEvent event(QEvent::ToolTip, pos, widget->mapToGlobal(pos));
  QApplication::sendEvent(widget, &event);
  return shown_tooltip();  // without effects the tip shows within the call
}

bool shows_whole_text(const QLabel& label) {
  const QRect room = label.contentsRect();
  const int flags = label.wordWrap() ? int(Qt::TextWordWrap) : 0;
  // The height of 1048576 pixels leaves width as the limit: in a 200-pixel room, an unbreakable
  // 260-pixel word needs 260 and gives false.
  const QRect needed =
      label.fontMetrics().boundingRect(QRect(room.topLeft(), QSize(room.width(), 1 << 20)), flags, label.text());
  return needed.width() <= room.width();
}

}  // namespace corvalen::test
