#pragma once
// Stand-in until the real appearance settings dialog lands: answers the mode it opened with. The
// real module replaces this file; the window then includes it instead.
#include "ui/theme.h"

#include <QDialog>
#include <QString>

namespace corvalen::ui {
namespace standin {

class SettingsDialog : public QDialog {
 public:
  SettingsDialog(QWidget* parent, const Theme&) : QDialog(parent), mode_(theme_mode()) {}
  QString selected_mode() const { return mode_; }
  void set_selected_mode(const QString& mode) { mode_ = mode; }

 private:
  QString mode_;
};

}  // namespace standin
using SettingsDialog = standin::SettingsDialog;
}  // namespace corvalen::ui
