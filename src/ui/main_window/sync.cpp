// The sync area: the one-click sync and its preview. Stand-ins until its module lands.
#include "ui/main_window/main_window.h"

namespace corvalen::ui {

void MainWindow::on_sync() {}
void MainWindow::on_preview_sync() {}

}  // namespace corvalen::ui
