#pragma once
// Tooltips that show outside text (names from a device, file names, failure texts) exactly as
// written. Qt guesses rich text from a tooltip's first line, so a record named "<b>x</b>" would
// be shown bold; the text is handed over as escaped rich text with its line breaks and runs of
// blanks kept.
#include <QString>

namespace corvalen::ui {

// The empty text stays empty (no tooltip).
QString plain_tooltip(const QString& text);

}  // namespace corvalen::ui
