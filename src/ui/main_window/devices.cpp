// The devices area: the roster of the window (discovery results, offline placeholders, the sync
// target, the device generation and the device context that late results are checked against),
// the device chip with its tooltip and menu, and the 10-second background poll.
#include "ui/main_window/main_window.h"

#include "application/scenes/visibility_cleanup.h"
#include "devices/layout.h"
#include "devices/test_system_root.h"
#include "providers/platform/redact.h"
#include "ui/devices/device_chip.h"
#include "ui/devices/device_info.h"
#include "ui/common/display_settings.h"
#include "ui/library/library_filter.h"
#include "ui/main_window/guard.h"
#include "ui/common/message_feedback.h"
#include "ui/common/tooltip_text.h"

#include <QActionGroup>
#include <QMenu>
#include <QPushButton>
#include <filesystem>
#include <set>
#include <system_error>

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui"); }

std::vector<DiscoveredDevice> discover_devices(bool quiet) {
  if (auto seam = MainWindowSeams::discover().get()) return seam(quiet);
  devices::DiscoverOptions options;
  options.quiet = quiet;
  options.drives = devices::test_system_drive_source();
  return devices::discover(options);
}

std::set<QString> keys_of(const std::vector<DiscoveredDevice>& devices) {
  std::set<QString> keys;
  for (const auto& device : devices) keys.insert(device.device_key);
  return keys;
}

}  // namespace

// ---- accessors ----

const std::vector<DiscoveredDevice>& MainWindow::_devices() const { return devices_.roster->devices(); }
const std::vector<DiscoveredDevice>& MainWindow::_offline_devices() const { return devices_.roster->offline(); }
const application::SnapshotMap& MainWindow::_device_snapshot() const { return devices_.roster->snapshot(); }
const std::optional<QString>& MainWindow::_target_device_key() const { return devices_.roster->target_key(); }
int64_t MainWindow::_device_generation() const { return devices_.roster->generation(); }
const std::vector<DiscoveredDevice>& MainWindow::_visible_devices() const { return devices_.roster->visible(); }
std::optional<QString> MainWindow::_current_device_key() const { return devices_.roster->current_key(); }
std::optional<DiscoveredDevice> MainWindow::_selected_device() const { return devices_.roster->selected(); }

application::IdentityMap MainWindow::_device_identity(const std::vector<DiscoveredDevice>& devices) {
  return application::identity_map(devices);
}

application::SnapshotMap MainWindow::_snapshot(const std::vector<DiscoveredDevice>& devices) {
  return application::snapshot_map(devices);
}

QString MainWindow::_device_panel_root(const DiscoveredDevice& device) {
  return devices::resolve_layout(device, QStringLiteral("read")).music_root;
}

devices::DeviceFolders MainWindow::_device_folders(const QString& music_root, const QString& mount_path) {
  return devices::device_folders(fs::to_path(music_root), fs::to_path(mount_path));
}

DeviceContext MainWindow::_device_context_value(const DiscoveredDevice& device) const {
  DeviceContext context;
  context.device_key = device.device_key;
  context.mount_path = device.mount_path;
  context.music_root = _device_panel_root(device);
  context.generation = _device_generation();
  const auto it = devices_.backup_data_generation.find(device.device_key);
  context.data_generation = it == devices_.backup_data_generation.end() ? 0 : it->second;
  return context;
}

void MainWindow::_bump_device_generation() { devices_.roster->bump(); }

void MainWindow::_clear_scene_mode_marks() {
  scenes_.scene_mode_applied_for.reset();
  scenes_.scene_mode_pending.reset();
}

// ---- the one entry of discovery results ----

void MainWindow::_apply_devices(const std::vector<DiscoveredDevice>& found, const QString& announce) {
  application::DeviceRoster& roster = *devices_.roster;
  const int before = static_cast<int>(roster.devices().size());
  const std::optional<QString> previous_key = _current_device_key();
  const std::set<QString> previous_online = keys_of(roster.devices());

  const std::vector<DiscoveredDevice> incoming = found;
  const bool offline_transition = incoming.empty() && before > 0;
  if (offline_transition) {
    std::vector<DiscoveredDevice> placeholders = roster.devices();
    for (auto& device : placeholders) device.offline_placeholder = true;
    roster.set_offline(placeholders);
    _clear_scene_mode_marks();
  } else if (!incoming.empty()) {
    roster.clear_offline();
  }

  const bool identity_changed = roster.replace(incoming);
  const bool forced = announce == QLatin1String("refresh");
  if ((forced || identity_changed) && !offline_transition) {
    _bump_device_generation();
    devices_.backup_results.clear();
    devices_.device_setup_scanned.clear();
  }
  _sync_theme();

  const std::optional<QString> chosen = application::select_target_key(previous_key, roster.visible(), previous_online);
  const bool automatic =
      chosen && chosen != previous_key && !previous_online.count(*chosen) && !roster.devices().empty();
  if (chosen != previous_key) _clear_scene_mode_marks();
  roster.set_target(chosen);
  _sync_device_chip();

  if (announce != QLatin1String("poll-quiet") || identity_changed)
    _load_target_device_playlists(forced || identity_changed);
  if (announce != QLatin1String("poll-quiet"))
    _maybe_prompt_scene_recovery(_selected_device(), QStringLiteral("发现设备"));
  const int now = static_cast<int>(roster.devices().size());
  if (forced)
    log().info("设备刷新完成: %d 台（上次 %d 台，离线占位 %d 台）", now, before,
               static_cast<int>(roster.offline().size()));

  if (now == 0) {
    _set_status_if_idle(roster.offline().empty() ? QStringLiteral("未发现设备") : QStringLiteral("设备已离线"));
  } else if (automatic) {
    const std::optional<DiscoveredDevice> target = _selected_device();
    const QString title = target ? device_title(*target) : QString();
    log().info("设备自动选中: key=%s name=%r reason=newly_connected", *chosen, title);
    _set_status_if_idle(QStringLiteral("已连接 ") + title);
  } else if (announce != QLatin1String("poll-quiet")) {
    _set_status_if_idle(QStringLiteral("发现 %1 台设备").arg(now));
  }
  _update_action_states();
}

void MainWindow::_set_target_device(const std::optional<QString>& key) {
  std::optional<QString> target = key;
  if (target && !_device_by_key(*target)) target.reset();
  if (target != _current_device_key()) _clear_scene_mode_marks();
  devices_.roster->set_target(target);
  _sync_device_chip();
  _load_target_device_playlists(true);
  _update_action_states();
  _maybe_prompt_scene_recovery(_selected_device(), QStringLiteral("切换目标设备"));
}

void MainWindow::_sync_device_chip() {
  if (!ui_.device_chip) return;
  ui_.device_chip->set_devices(_visible_devices(), _current_device_key());
  if (const std::optional<DiscoveredDevice> target = _selected_device()) {
    ui_.device_chip->setToolTip(plain_tooltip(_device_tooltip(*target)));
  } else if (!_visible_devices().empty()) {
    ui_.device_chip->setToolTip(QStringLiteral("多台设备：点这里选择同步目标"));
  } else {
    ui_.device_chip->setToolTip(QStringLiteral("未发现设备：插上耳机后约 10 秒自动识别；点这里可添加自定义设备"));
  }
}

void MainWindow::_on_refresh_devices_clicked() {
  log().info("UI 点击: 刷新设备");
  refresh_devices();
}

void MainWindow::refresh_devices() {
  if (ui_.device_chip) {
    ui_.device_chip->set_detecting(true);
    ui_.device_chip->repaint();
  }
  std::vector<DiscoveredDevice> found;
  try {
    found = discover_devices(false);
  } catch (const std::exception& e) {
    const QString error = providers::platform::redact(QString::fromUtf8(e.what()));
    log().exception("设备探测失败: %s", error);
    if (ui_.device_chip) {
      ui_.device_chip->set_devices(_visible_devices(), _current_device_key());
      if (!ui_.device_chip->current_device())
        ui_.device_chip->setToolTip(plain_tooltip(QStringLiteral("暂时无法读取设备：") + error));
    }
    _set_status_if_idle(QStringLiteral("暂时无法读取设备: ") + error);
    return;
  }
  _apply_devices(found, QStringLiteral("refresh"));
}

void MainWindow::_refresh_devices_after_failure() {
  try {
    _apply_devices(discover_devices(false), QStringLiteral("poll-quiet"));
  } catch (const std::exception& e) {
    log().warning("失败后设备刷新失败: %s", providers::platform::redact(QString::fromUtf8(e.what())));
  }
}

// ---- the background poll ----

void MainWindow::_poll_devices() {
  if (devices_.poll_worker) {
    log().debug("设备轮询跳过：上一轮探测尚未结束");
    return;
  }
  if (theme_mode() == THEME_SYSTEM) {
    invalidate_system_theme_cache();
    _sync_theme();
  }
  log().debug("设备轮询启动（后台线程，quiet=True）");
  WorkerOptions options;
  options.parent = this;
  auto* worker = new FuncWorker(
      Operation{QStringLiteral("discover"),
                [](TaskCall& call) {
                  return QVariant::fromValue(discover_devices(call.kwargs.value(QStringLiteral("quiet")).toBool()));
                },
                QStringList{QStringLiteral("quiet")}},
      {}, options, {{QStringLiteral("quiet"), true}});
  connect(worker, &FuncWorker::succeeded, this,
          [this](const QVariant& found) { guarded("poll result", [&] { _on_poll_result(found); }); });
  connect(worker, &FuncWorker::failed, this,
          [this](const QString& err) { guarded("poll failed", [&] { _on_poll_failed(err); }); });
  connect(worker, &QThread::finished, this,
          [this, worker] { guarded("poll end", [&] { _on_poll_finished(worker); }); });
  devices_.poll_worker = worker;
  worker->start();
}

void MainWindow::_on_poll_result(const QVariant& found) {
  const std::vector<DiscoveredDevice> devices = found.canConvert<std::vector<DiscoveredDevice>>()
                                                    ? found.value<std::vector<DiscoveredDevice>>()
                                                    : std::vector<DiscoveredDevice>{};
  const int n = static_cast<int>(devices.size());
  if (_snapshot(devices) == _device_snapshot()) {
    log().debug("设备轮询: 无变化（%d 台）", n);
    return;
  }
  if (_device_identity(devices) == _device_identity(_devices())) {
    log().info("设备变化: 仅容量更新（%d 台），刷新 Chip", n);
    _apply_devices(devices, QStringLiteral("poll-quiet"));
    return;
  }
  log().info("设备变化: 轮询发现 %d 台设备（%s），自动刷新设备 UI", n, _describe_device_change(devices));
  _apply_devices(devices, QStringLiteral("poll"));
}

QString MainWindow::_describe_device_change(const std::vector<DiscoveredDevice>& devices) const {
  const std::set<QString> fresh = keys_of(devices);
  std::set<QString> old;
  for (const auto& [key, shape] : _device_snapshot()) old.insert(key);
  int added = 0;
  int removed = 0;
  for (const auto& key : fresh) added += old.count(key) ? 0 : 1;
  for (const auto& key : old) removed += fresh.count(key) ? 0 : 1;
  QStringList parts;
  if (added) parts << QStringLiteral("新增 %1").arg(added);
  if (removed) parts << QStringLiteral("移除 %1").arg(removed);
  if (parts.isEmpty()) parts << QStringLiteral("容量/可写/音乐目录变化");
  return parts.join(QStringLiteral("，"));
}

void MainWindow::_on_poll_failed(const QString& err) { log().error("设备轮询失败（下轮重试）: %s", err); }

void MainWindow::_on_poll_finished(FuncWorker* worker) {
  if (devices_.poll_worker == worker) devices_.poll_worker = nullptr;
  if (worker) worker->deleteLater();
}

// ---- the chip's tooltip and menu ----

QString MainWindow::_device_tooltip(const DiscoveredDevice& device) {
  const QString status = device_status(device);
  const bool offline = status == STATUS_OFFLINE;
  QStringList lines;
  lines << device_title(device) + QStringLiteral(" · ") + status_label(status);
  lines << QStringLiteral("挂载: ") + device.mount_path;
  lines << QStringLiteral("文件系统: ") + (device.filesystem.isEmpty() ? QStringLiteral("-") : device.filesystem);
  QString capacity = QStringLiteral("容量: ") + capacity_text(device);
  if (const QString free = free_text(device); !free.isEmpty()) capacity += QStringLiteral(" · ") + free;
  lines << capacity;
  const QString music = effective_music_dir(device);
  QString music_line = QStringLiteral("音乐目录: ") + (music.isEmpty() ? QStringLiteral("(根目录)") : music);
  if (!device.music_dir_override.isEmpty()) music_line += QStringLiteral("（手动指定）");
  lines << music_line;
  QString writable = device.writable ? QStringLiteral("可写: 是") : QStringLiteral("可写: 否");
  if (offline) writable += QStringLiteral("（当前不可访问，可能已拔出）");
  lines << writable;
  if (!offline) {
    std::filesystem::path root(device.mount_path.toStdString());
    if (!music.isEmpty()) root /= music.toStdString();
    std::pair<int64_t, int64_t> stats{0, 0};
    try {
      stats = application::load_parked_stats(root);
    } catch (const std::filesystem::filesystem_error&) {
      stats = {0, 0};
    }
    if (stats.first > 0)
      lines << QStringLiteral("停放: %1 首 · %2（设备上不可见，仍占空间）")
                   .arg(stats.first)
                   .arg(format_bytes(stats.second));
  }
  if (!device.notes.isEmpty()) lines << QStringLiteral("备注: ") + device.notes.join(QStringLiteral(", "));
  return lines.join(QLatin1Char('\n'));
}

QMenu* MainWindow::_device_menu() {
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  auto* group = new QActionGroup(menu);
  group->setExclusive(true);
  const std::optional<QString> current = _current_device_key();
  const std::vector<DiscoveredDevice> visible = _visible_devices();
  if (visible.empty()) {
    menu->addAction(QStringLiteral("未发现设备"))->setEnabled(false);
  }
  for (const auto& device : visible) {
    const std::optional<int> percent = used_percent(device);
    const QString usage = percent ? QStringLiteral("%1%").arg(*percent) : QStringLiteral("容量未知");
    QAction* action = menu->addAction(plain_action_text(device_title(device) + QStringLiteral(" · ") + usage));
    action->setCheckable(true);
    action->setChecked(current && *current == device.device_key);
    group->addAction(action);
    const QString key = device.device_key;
    connect(action, &QAction::triggered, this,
            [this, key] { guarded("device target", [&] { _set_target_device(key); }); });
  }
  menu->addSeparator();
  connect(menu->addAction(QStringLiteral("刷新设备")), &QAction::triggered, this,
          [this] { guarded("refresh devices", [this] { _on_refresh_devices_clicked(); }); });
  connect(menu->addAction(QStringLiteral("添加自定义设备…")), &QAction::triggered, this,
          [this] { guarded("add custom device", [this] { on_add_custom_device(); }); });
  const std::optional<DiscoveredDevice> target = _selected_device();
  if (target && target->notes.contains(CUSTOM_DEVICE_NOTE)) {
    connect(menu->addAction(QStringLiteral("移除当前自定义设备")), &QAction::triggered, this,
            [this] { guarded("remove custom device", [this] { on_remove_custom_device(); }); });
  }
  return menu;
}

void MainWindow::_show_device_menu() {
  QMenu* menu = _device_menu();
  const QPoint at = ui_.device_chip ? ui_.device_chip->mapToGlobal(ui_.device_chip->rect().bottomLeft()) : QPoint();
  menu->exec(at);
}

void MainWindow::_on_filter_toggle(bool expanded) {
  log().info("UI 点击: 目录过滤 expanded=%s", expanded);
  ui_.folder_filter->setVisible(expanded);
  ui_.btn_filter_toggle->setText(expanded ? QStringLiteral("收起目录过滤") : QStringLiteral("目录过滤"));
}

void MainWindow::_show_status_message(const QString& message) { feedback()->showMessage(message); }

}  // namespace corvalen::ui
