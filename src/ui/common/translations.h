#pragma once
// Qt's own Chinese texts (the standard buttons of message boxes read "是(&Y)" and "否(&N)"), from
// qtbase_zh_CN.qm in Qt's translations folder.
class QTranslator;

namespace corvalen::ui {

// Loads and installs Qt's Chinese translation on the running application; the translator, or
// null when the file is missing (the boxes then keep Qt's English texts).
QTranslator* install_qt_translations();

}  // namespace corvalen::ui
