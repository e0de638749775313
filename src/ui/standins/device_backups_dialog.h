#pragma once
// Stand-in until the real device playlist backups window lands: the interface the window's
// shutdown and theme following use, with no texts and no behaviour of its own. The real module
// replaces this file and keeps the names.
#include <QDialog>

namespace corvalen::ui {

struct Theme;

class DeviceBackupsDialog : public QDialog {
 public:
  explicit DeviceBackupsDialog(QWidget* parent = nullptr) : QDialog(parent) {}
  void apply_theme(const Theme&) {}
  bool is_restoring() const { return false; }
  // True at once: the stand-in never loads anything.
  bool wait_for_load(int timeout_ms) {
    (void)timeout_ms;
    return true;
  }
};

}  // namespace corvalen::ui
