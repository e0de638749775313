#pragma once
// Tooltips (and action texts) that show outside text (names from a device, file names, failure
// texts) exactly as written. Qt guesses rich text from a tooltip's first line, so a record named
// "<b>x</b>" would be shown bold; the text is handed over as escaped rich text with its line
// breaks and runs of blanks kept. A long stretch without a place to wrap gets invisible places to
// wrap, so that the tooltip stays on the screen.
#include <QString>

namespace corvalen::ui {

// The empty text stays empty (no tooltip).
QString plain_tooltip(const QString& text);
// The text itself when Qt would show it as plain text anyway, else plain_tooltip of it: "a&b"
// stays "a&b", "<b>x</b>" shows its tags.
QString tooltip_text(const QString& text);
// A button or menu entry text that shows outside text as written: a single "&" would mark the
// next letter as a shortcut key and vanish.
QString plain_action_text(const QString& text);

}  // namespace corvalen::ui
