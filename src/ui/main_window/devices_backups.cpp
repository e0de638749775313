// The devices area: the device backups window (one at a time, for the device it was opened for)
// and the opening of a playlist restored from it.
#include "ui/main_window/main_window.h"

#include "devices/layout.h"
#include "ui/devices/device_backups_dialog.h"
#include "ui/devices/device_info.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/main_window/guard.h"
#include "ui/common/message_feedback.h"

#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui"); }

}  // namespace

void MainWindow::_open_device_backups(const QString& device_key, const std::optional<QString>& focus_backup_id) {
  log().info("UI 点击: 查看设备歌单 key=%s", device_key);
  if (DeviceBackupsDialog* open = devices_.device_backups_dialog.data(); open && !open->is_closing()) {
    if (focus_backup_id && !focus_backup_id->isEmpty()) open->focus_backup(focus_backup_id);
    open->raise();
    open->activateWindow();
    return;
  }
  const std::optional<DiscoveredDevice> device = _device_by_key(device_key);
  if (!device) {
    feedback()->showMessage(QStringLiteral("设备已不在列表中，请刷新后重试"));
    return;
  }
  if (_device_status(*device) == STATUS_OFFLINE) {
    feedback()->showMessage(QStringLiteral("设备当前未连接，无法读取设备歌单"));
    return;
  }
  DeviceBackupsOptions options;
  options.theme = shell_.theme;
  options.parent = this;
  options.focus_backup_id = focus_backup_id;
  options.can_delete = device->writable;
  // The folders of the device's last read; the dialog reads the records on its own worker.
  auto* dialog = new DeviceBackupsDialog(_look_folders(*device), device_title(*device), shell_.db_path, options);
  dialog->device_key = device_key;
  connect(dialog, &DeviceBackupsDialog::playlist_open_requested, this,
          [this](int64_t id) { guarded("open restored playlist", [&] { _open_restored_playlist(id); }); });
  connect(dialog, &DeviceBackupsDialog::delete_requested, this,
          [this, device_key](const QString& backup_id, const QString& scope) {
            guarded("delete device playlist",
                    [&] { _request_device_playlist_delete(backup_id, scope, QStringLiteral("dialog"), device_key); });
          });
  dialog->setAttribute(Qt::WA_DeleteOnClose, true);
  connect(dialog, &QDialog::finished, this, [this, device_key, dialog](int) {
    guarded("backups closed", [&] { _on_backups_dialog_closed(device_key, dialog->restores_made() > 0); });
  });
  devices_.device_backups_dialog = dialog;
  dialog->open();
}

void MainWindow::_on_backups_dialog_closed(const QString& device_key, bool restored) {
  devices_.device_backups_dialog.clear();
  // A playlist the window restored belongs in 电脑歌单 however the window was left ("关闭", Esc,
  // or "查看电脑歌单", which has shown it already).
  if (restored) reload_playlists();
  if (_current_device_key() == device_key) _load_target_device_playlists(true);
  if (ui_.device_playlists && ui_.device_playlists->view_all && ui_.device_playlists->view_all->isVisible())
    ui_.device_playlists->view_all->setFocus();
}

void MainWindow::_open_restored_playlist(int64_t playlist_id) {
  reload_playlists();
  _select_playlist_id(playlist_id);
  if (ui_.content_tabs) ui_.content_tabs->setCurrentIndex(0);
  _update_action_states();
  feedback()->showMessage(QStringLiteral("已打开恢复的电脑歌单（%1）").arg(playlist_id));
  log().info("UI 歌单恢复完成，已定位电脑歌单 id=%s", playlist_id);
}

}  // namespace corvalen::ui
