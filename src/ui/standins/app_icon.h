#pragma once
// Stand-in until the real icon module lands: the program's identity without an icon file. The
// real module replaces this file; the window then includes it instead.
class QApplication;

namespace corvalen::ui {
namespace standin {
void apply_app_icon(QApplication& app);
}  // namespace standin
using standin::apply_app_icon;
}  // namespace corvalen::ui
