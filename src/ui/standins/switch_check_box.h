#pragma once
// Stand-in until the real switch check box lands: a plain check box. The real module replaces
// this file; the window then includes it instead.
#include <QCheckBox>
#include <QString>

namespace corvalen::ui {
struct Theme;
namespace standin {

class SwitchCheckBox : public QCheckBox {
 public:
  SwitchCheckBox(const QString& text, const Theme&, QWidget* parent = nullptr) : QCheckBox(text, parent) {}
  void apply_theme(const Theme&) {}
};

}  // namespace standin
using SwitchCheckBox = standin::SwitchCheckBox;
}  // namespace corvalen::ui
