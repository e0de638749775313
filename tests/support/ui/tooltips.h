#pragma once
// Tooltips and labels as the user meets them: the text a tooltip shows, the label Qt shows it in
// when the mouse rests on a widget, and whether a label shows all of its text.
#include <QPoint>
#include <QString>

class QLabel;
class QWidget;

namespace corvalen::test {

// What a tooltip text reads as on the screen: rich text as rendered (without the invisible
// places to wrap), plain text as it is. Qt decides between the two as the tooltip does.
QString tooltip_shown(const QString& tooltip);

// The tooltip label on the screen; null when none shows.
QLabel* shown_tooltip();
// The tooltip label after the mouse rested at `pos` (in `widget`'s coordinates), the event going
// to the widget and up its parents as a real hover does; null when no tooltip showed.
QLabel* hover_tooltip(QWidget* widget, const QPoint& pos);

// Whether `label` shows all of its text at its present width: wrapped where Qt wraps it, no line
// runs past the label's right edge (a stretch that cannot wrap would be cut off there).
bool shows_whole_text(const QLabel& label);

}  // namespace corvalen::test
