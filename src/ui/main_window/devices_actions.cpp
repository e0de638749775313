// The devices area: device set-up, deletion of device playlists, user-added devices, the reset of
// a device's state and the clean-up of parked copies. Stand-ins until they land.
#include "ui/main_window/main_window.h"

namespace corvalen::ui {

void MainWindow::on_add_custom_device() {}
void MainWindow::on_remove_custom_device() {}
void MainWindow::on_reset_device_state() {}
void MainWindow::_on_import_selected_device() {}
void MainWindow::_on_cleanup_parked() {}
void MainWindow::_on_device_playlist_delete_requested(const QString&, const QString&) {}
void MainWindow::_request_device_playlist_delete(const QString&, const QString&, const QString&,
                                                 const std::optional<QString>&) {}
void MainWindow::_on_initialize_device() {}

}  // namespace corvalen::ui
