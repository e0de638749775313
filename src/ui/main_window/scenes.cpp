// The scenes area: scene visibility and the scene prompts deferred while a task runs. Stand-ins
// until its module lands: a deferred prompt is taken and dropped.
#include "ui/main_window/main_window.h"

namespace corvalen::ui {

void MainWindow::_on_scene_check_changed(const QString&, bool) {}
void MainWindow::_on_scene_mode_changed(const QString&) {}

void MainWindow::_resume_pending_scene_recovery() { scenes_.scene_prompts->take_pending(); }

void MainWindow::_resume_pending_scene_mode() { scenes_.scene_mode_pending.reset(); }

}  // namespace corvalen::ui
