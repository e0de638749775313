#pragma once
// Stand-in until the real sync preview dialog lands. The real module replaces this file and
// keeps the name.
#include <QDialog>

namespace corvalen::ui {

class PreviewDialog : public QDialog {
 public:
  explicit PreviewDialog(QWidget* parent = nullptr) : QDialog(parent) {}
};

}  // namespace corvalen::ui
