#pragma once
// Tooltips (and action texts) that show outside text (names of playlists, devices and files,
// nicknames, failure texts) exactly as written. Qt guesses rich text from a tooltip's first line,
// so a playlist named "<b>x</b>" would be shown bold; the text is handed over as escaped rich text
// with its line breaks and runs of blanks kept. Rich text is also what makes Qt wrap a tooltip at a
// readable width: a plain one grows to the width of its longest line. A long stretch without a
// place to wrap gets invisible places to wrap, so that the tooltip stays on the screen.
#include <QString>

namespace corvalen::ui {

// The one form of a tooltip that carries outside text. The empty text stays empty (no tooltip).
QString plain_tooltip(const QString& text);
// A button or menu entry text that shows outside text as written: a single "&" would mark the
// next letter as a shortcut key and vanish.
QString plain_action_text(const QString& text);

}  // namespace corvalen::ui
