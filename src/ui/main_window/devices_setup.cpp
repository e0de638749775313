// The devices area: the set-up of a device from the window. The songs already on the device
// become its index playlist in the library (the device is only read); it runs as the foreground
// task and its result refreshes the computer playlists and the device panel.
#include "ui/main_window/main_window.h"

#include "application/device/device_setup.h"
#include "base/logging_setup.h"
#include "providers/platform/redact.h"
#include "ui/devices/device_info.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/common/dialogs.h"
#include "ui/common/message_feedback.h"

// Checks that a device can be set up, runs the set-up as a background operation and spreads its
// result over the window. The import and initialize entries meet in one start routine, which
// refuses offline devices and unresolved layouts. The result travels back in a QVariant with the
// key of the device it belongs to. That key is compared with the current selection, because the
// user may have switched devices meanwhile: a late result refreshes the playlist list but does not
// redraw the other device's panel.
Q_DECLARE_METATYPE(corvalen::application::DeviceSetupResult)

namespace corvalen::ui {
namespace {

using providers::platform::redact;

Logger& log() { return get_log("ui"); }

const QString NO_TARGET = QStringLiteral("先选择一个目标设备");

}  // namespace

void MainWindow::_on_import_selected_device() {
  const std::optional<DiscoveredDevice> device = _selected_device();
  if (!device) {
    feedback()->showMessage(NO_TARGET);
    return;
  }
  on_import_device_songs(*device);
}

// Takes the device from the caller, so a set-up can be started for a device other than the
// selected one.
void MainWindow::on_import_device_songs(const DiscoveredDevice& device) { _start_device_setup(device); }

void MainWindow::_on_initialize_device() {
  log().info("UI 点击: 初始化设备（左栏空态入口）");
  const std::optional<DiscoveredDevice> device = _selected_device();
  if (!device) {
    _set_status_if_idle(NO_TARGET);
    log().info("初始化设备未执行: 当前没有目标设备");
    return;
  }
  _start_device_setup(*device);
}

// The checks run in order: connection, then layout, then the task itself. Nothing is written to
// the window's state until the task has been accepted.
void MainWindow::_start_device_setup(const DiscoveredDevice& device) {
  const QString title = device_title(device);
  if (_device_status(device) == STATUS_OFFLINE) {
    log().info("UI 点击: 初始化设备 %s（离线，拒绝执行）", title);
    _set_status_if_idle(QStringLiteral("设备已离线，重新连接后再试"));
    return;
  }
  // Set-up only reads the device, so a read-only device is set up too.
  log().info("UI 点击: 初始化设备 %s", title);
  // The device's last read: a layout that could not be resolved is told before anything runs.
  const DeviceLook* look = _device_look(device);
  // No look yet is no obstacle: the set-up then goes ahead, and a problem with the layout would
  // come back through the task.
  if (look && !look->root_error.isEmpty()) {
    const QString text = redact(look->root_error);
    log().error("设备初始化失败: %s", text);
    feedback()->showMessage(QStringLiteral("设备初始化失败：") + text);
    warning(this, QStringLiteral("设备初始化失败"), text);
    return;
  }
  const QString root = _device_panel_root(device);
  const QString db_path = QString::fromStdString(shell_.db_path.string());
  const QString key = device.device_key;
  Operation op{QStringLiteral("device_setup"),
               [db_path, root, title, key](TaskCall& call) {
                 return QVariant::fromValue(
                     application::run_device_setup(db_path, root, title, key, progress_of(call.on_progress())));
               },
               QStringList{QStringLiteral("on_progress")}};
  const bool started = _run_async(
      QStringLiteral("正在初始化设备…"), std::move(op),
      [this](const QVariant& result) { _on_device_setup_done(result); }, true,
      [this](const QString& err) { _on_device_setup_failed(err); });
  // The panel changes to its initializing state just when the task has started. A refused start
  // would bring no result to end that state.
  if (started && ui_.device_playlists) ui_.device_playlists->set_initializing();
}

void MainWindow::_on_device_setup_done(const QVariant& payload) {
  if (!payload.canConvert<application::DeviceSetupResult>()) {
    if (ui_.device_playlists) ui_.device_playlists->cancel_initializing();
    feedback()->showMessage(QStringLiteral("设备初始化失败：返回结果无效"));
    // An empty QVariant has no type name, so a fixed word stands in for the null pointer.
    log().error("设备初始化结果形状无效: %r", QString::fromLatin1(payload.typeName() ? payload.typeName() : "None"));
    return;
  }
  const auto result = payload.value<application::DeviceSetupResult>();
  const std::optional<QString> target = _current_device_key();
  const bool has_key = !result.device_key.isEmpty();
  const QString summary = result.summary();
  if (!result.ok()) {
    if (ui_.device_playlists) ui_.device_playlists->cancel_initializing();
    // The list is reloaded after an incomplete set-up too, since the run may have changed the
    // library before it stopped.
    reload_playlists();
    // The panel is redrawn unless the result clearly belongs to another device. With B selected, a
    // result for A leaves the panel alone; a result without a key redraws it.
    if (!target || !has_key || result.device_key == *target) _rerender_device_playlists();
    feedback()->showMessage(summary);
    log().warning("设备初始化未完成: %s", summary);
    const QString detail = result.failure_detail();
    warning(this, QStringLiteral("设备初始化未完成"), detail.isEmpty() ? summary : detail);
    return;
  }
  // Both keys must be known for a result to be late. With nothing selected the normal path
  // continues, and the redraw shows the empty state.
  const bool late = target && has_key && result.device_key != *target;
  // Stored before the early return below, so that the scanned count is there when the user goes
  // back to that device.
  if (has_key) devices_.device_setup_scanned[result.device_key] = result.scanned;
  reload_playlists();
  if (late) {
    log().info("设备初始化结果晚到（当前已切到 %s），只刷新歌单列表", *target);
    feedback()->showMessage(summary);
    return;
  }
  // The selection comes after the reload, as a playlist just created is not in the list before it.
  if (result.playlist_id) _select_playlist_id(*result.playlist_id);
  _rerender_device_playlists();
  feedback()->showMessage(summary);
  log().info("设备初始化完成: %s", summary);
}

void MainWindow::_on_device_setup_failed(const QString& err) {
  if (ui_.device_playlists) ui_.device_playlists->cancel_initializing();
  // The error text can carry private parts, so it passes through redact before it reaches the log.
  log().error("设备初始化失败: %s", redact(err));
}

}  // namespace corvalen::ui
