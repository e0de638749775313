#pragma once
// Labels that show outside text over several lines (names of playlists, devices and files,
// nicknames, paths, server and failure texts): as plain text, so that a name that looks like
// markup shows as written, and wrapped. Qt wraps a label only where the line-breaking rules allow,
// so a long name or path without a blank would widen its dialog past the screen's edge; such a
// stretch gets invisible places to wrap. The tooltips of outside text use the same places.
#include <QString>

class QLabel;
class QWidget;

namespace corvalen::ui {

// `text` with a zero-width space after every 40 characters of a stretch that offers no place to
// wrap: it reads as written. Text that can wrap (at blanks, Chinese between any two characters)
// is left as it is.
QString with_break_points(const QString& text);

// Shows `text` on `label` as written and wrapped: plain text, word wrap, and the places to wrap
// above. Copying from the label (where it is selectable) gives `text` without those places.
void set_wrapped_text(QLabel& label, const QString& text);
// A new label that shows `text` so.
QLabel* wrapped_label(const QString& text, QWidget* parent);
// The text `label` shows, as written: without the places to wrap that set_wrapped_text added.
QString written_text(const QLabel& label);

}  // namespace corvalen::ui
