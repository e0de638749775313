#pragma once
// Stand-in until the real platform playlist import dialog lands: the interface the window's
// shutdown uses (the unsettled task's worker and a close that defers until it has settled). The
// real module replaces this file and keeps the names.
#include "ui/workers.h"

#include <QDialog>
#include <QPointer>

namespace corvalen::ui {

class ImportPlaylistDialog : public QDialog {
 public:
  explicit ImportPlaylistDialog(QWidget* parent = nullptr) : QDialog(parent) {}
  // The dialog's current task worker; null when it has no unsettled task.
  QPointer<FuncWorker> _worker;
};

}  // namespace corvalen::ui
