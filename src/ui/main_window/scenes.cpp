// The scenes area: scene mode, scene ticks, the recovery prompts and the restore of parked files.
// Stand-ins until its module lands: a deferred prompt is taken and dropped.
#include "ui/main_window/main_window.h"

namespace corvalen::ui {

void MainWindow::_on_scene_check_changed(const QString&, bool) {}
void MainWindow::_on_scene_mode_changed(const QString&) {}

void MainWindow::_resume_pending_scene_recovery() { scenes_.scene_prompts->take_pending(); }

void MainWindow::_resume_pending_scene_mode() { scenes_.scene_mode_pending.reset(); }

void MainWindow::_maybe_prompt_scene_recovery(const std::optional<DiscoveredDevice>&, const QString&) {}

void MainWindow::_maybe_restore_device_mode(const DiscoveredDevice&) {}

}  // namespace corvalen::ui
