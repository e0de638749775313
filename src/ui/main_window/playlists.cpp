// The playlists area: the computer playlist list and its operations. Until its module lands,
// the entries here are stand-ins: the list stays empty and the current playlist is read from the
// list's rows as the other areas expect.
#include "ui/main_window/main_window.h"

#include <QListWidget>

namespace corvalen::ui {

void MainWindow::on_new_playlist() {}
void MainWindow::on_add_to_playlist() {}
void MainWindow::_on_playlist_context_menu(const QPoint&) {}
void MainWindow::_on_playlist_detail_context(const QPoint&) {}

void MainWindow::reload_playlists() { _update_import_hint({}); }

void MainWindow::_on_playlist_selected(int) { _update_action_states(); }

std::optional<int64_t> MainWindow::_current_playlist_id() const {
  const QListWidgetItem* item = ui_.playlist_list ? ui_.playlist_list->currentItem() : nullptr;
  if (!item) return std::nullopt;
  const QVariant id = item->data(Qt::UserRole);
  if (!id.isValid() || id.isNull()) return std::nullopt;
  return id.toLongLong();
}

QString MainWindow::_current_playlist_source() const {
  const QListWidgetItem* item = ui_.playlist_list ? ui_.playlist_list->currentItem() : nullptr;
  const QString source = item ? item->data(Qt::UserRole + 1).toString() : QString();
  return source.isEmpty() ? QStringLiteral("local") : source;
}

}  // namespace corvalen::ui
