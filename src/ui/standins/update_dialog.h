#pragma once
// Stand-in until the real update dialog lands: the signals the window connects, with no texts
// and no behaviour of its own. The real module replaces this file and keeps the names.
#include "ui/standins/updates.h"

#include <QDialog>
#include <QString>

namespace corvalen::ui {

struct Theme;

class UpdateDialog : public QDialog {
  Q_OBJECT

 public:
  UpdateDialog(const UpdateCheck& check, QWidget* parent, const Theme& theme);
  const UpdateCheck& check() const { return check_; }

 Q_SIGNALS:
  void skipped(const QString& version);
  void install_requested(const corvalen::ui::UpdaterPlan& plan, const corvalen::ui::Manifest& manifest);

 private:
  UpdateCheck check_;
};

}  // namespace corvalen::ui
