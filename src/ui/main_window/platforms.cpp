// The platforms area: the platform imports, the missing-song downloads, the one-click
// preparation and the favourites import. Until their module lands, the entries here are
// stand-ins that do nothing.
#include "ui/main_window/main_window.h"

#include "ui/main_window/guard.h"
#include "ui/import_playlist_dialog.h"

#include <QTimer>

namespace corvalen::ui {

void MainWindow::on_import_playlist() {}
void MainWindow::on_download_missing(std::optional<int64_t>) {}
void MainWindow::on_import_shared_playlist() {}
void MainWindow::on_prepare_device() {}
void MainWindow::_auto_import_favorites() {}

void MainWindow::_on_import_task_settled(ImportPlaylistDialog*) {
  auto& retired = platforms_.retired_import_dialogs;
  for (auto it = retired.begin(); it != retired.end();) {
    if (*it && (*it)->worker()) {
      ++it;
      continue;
    }
    if (*it) (*it)->deleteLater();
    it = retired.erase(it);
  }
  if (platforms_.close_after_import) QTimer::singleShot(0, this, [this] { _retry_close(); });
}

}  // namespace corvalen::ui
