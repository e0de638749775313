// The devices area: the device playlist panel of the left column and the background reads of the
// device playlist summaries it shows (one read per device at a time, cached, dropped when the
// device's context changed while it ran). A summary read reads the device itself again and what
// the panel shows beside the records (ticks, parked marks, covers, the guide flag); the panel is
// drawn from that read alone, so a redraw (a theme, the mode switch, a show) touches no device.
#include "ui/main_window/main_window.h"

#include "devices/layout.h"
#include "storage/manifest.h"
#include "storage/playlist_repo.h"
#include "ui/devices/device_backups_dialog.h"
#include "ui/devices/device_info.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/main_window/guard.h"
#include "ui/main_window/library_seams.h"
#include "ui/common/message_feedback.h"
#include "util/fs.h"

#include <filesystem>

namespace corvalen::ui {
namespace {

// Fills the panel of the selected device from state kept by device key: the loaded records, what
// was read beside them, and the last look at the device. A load draws cached records or requests a
// summary, which a worker reads before handlers on the window store and draw it. The context taken
// when a read starts is compared again when it ends, and a mismatch drops the result. A request
// that meets a running worker is remembered until that worker finishes. Failures are cached as
// records carrying an error, so a plain load shows them again while a forced one reads anew.
Logger& log() { return get_log("ui"); }

}  // namespace

// ---- the panel ----

void MainWindow::_load_target_device_playlists(bool force) {
  if (!ui_.device_playlists) return;
  const std::optional<DiscoveredDevice> device = _selected_device();
  if (!device) {
    // With no device selected the panel still tells two cases apart: devices are there to choose
    // from, or none is visible at all.
    if (!_visible_devices().empty()) {
      ui_.device_playlists->set_no_selection();
    } else {
      ui_.device_playlists->set_no_device();
    }
    return;
  }
  const QString key = device->device_key;
  const QString label = device_title(*device);
  // Tested before the cache, so a device that went offline shows as offline even when its records
  // are still cached.
  if (_device_status(*device) == STATUS_OFFLINE) {
    ui_.device_playlists->set_offline(label);
    _clear_scene_mode_marks();
    return;
  }
  const auto cached = devices_.backup_results.find(key);
  // A cached failure counts as cached too. Without force the panel shows the old error again, and
  // it takes a forced request to reach the device.
  if (cached != devices_.backup_results.end() && !force) {
    _render_device_playlists(cached->second, *device);
    return;
  }
  _clear_scene_mode_marks();
  ui_.device_playlists->set_loading(label, key);
  // The request is forced because this point is also reached with force set and records already
  // cached, which an unforced request would skip.
  _request_backup_summaries(std::set<QString>{key}, true);
}

// Asks the library whether a playlist with the source "device" and this key exists. A database
// failure is logged and answers false, so the caller's record count then decides alone.
bool MainWindow::_device_initialized(const QString& device_key) {
  bool found = false;
  if (!warn_on_db_failure("读取设备索引歌单失败（按未初始化呈现）: %s", [&] {
        const auto conn = _connect(true);
        found = storage::PlaylistRepo(*conn).find_by_source(QStringLiteral("device"), device_key).has_value();
      }))
    return false;
  return found;
}

void MainWindow::_render_device_playlists(const storage::BackupLoadResult& result, const DiscoveredDevice& device) {
  if (!ui_.device_playlists) return;
  const QString key = device.device_key;
  const QString label = device_title(device);
  DeviceSyncedPlaylists::ResultOptions options;
  // Either sign is enough: an index playlist in the library, or at least one record on the device.
  // A device with records but no index playlist therefore counts as initialized.
  options.initialized = _device_initialized(key) || result.total() != 0;
  if (const auto it = devices_.device_setup_scanned.find(key); it != devices_.device_setup_scanned.end())
    options.scanned = it->second;
  // The layout and the parking log as the device's last read found them: the icon and the mode
  // decision (with its recovery prompt) below all work from that read.
  const QString root = _device_panel_root(device);
  options.device_root = fs::to_path(root);
  // Deleting needs a device that is both connected and writable; a read-only device still shows
  // its playlists.
  options.can_delete = _device_status(device) != STATUS_OFFLINE && device.writable;
  // The entry may be missing, for example after a failed summary erased it. The options then keep
  // their default read.
  if (const auto read = devices_.panel_reads.find(key); read != devices_.panel_reads.end()) options.read = read->second;
  ui_.device_playlists->set_result(result, label, key, options);
  ui_.device_playlists->set_recovery_warning(_scene_change_unfinished(_scene_look(device)));
  // Records that carry an error are drawn, but no mode is restored from them.
  if (result.error.isEmpty()) _maybe_restore_device_mode(device);
}

// Refreshes the panel after something may have changed. Unlike a load, it does not draw the cached
// records at once: it reads the device again first and falls back to a load when nothing is
// cached.
void MainWindow::_rerender_device_playlists() {
  const std::optional<DiscoveredDevice> device = _selected_device();
  if (!device) {
    _load_target_device_playlists();
    return;
  }
  if (_device_status(*device) == STATUS_OFFLINE) {
    if (ui_.device_playlists) ui_.device_playlists->set_offline(device_title(*device));
    return;
  }
  const auto cached = devices_.backup_results.find(device->device_key);
  if (cached == devices_.backup_results.end()) {
    _load_target_device_playlists();
    return;
  }
  // What a task just changed on the device (a scene change, a restore) is read again before the
  // rows are drawn: a draw from the read before the task would show its old ticks and parked
  // marks for as long as the device takes to answer.
  if (cached->second.error.isEmpty()) _maybe_restore_device_mode(*device);
  _reread_device_panel(*device);
}

// Runs inside the worker functions of both reads, so it works from its arguments alone and touches
// no window state. An exception ends here as a warning and an empty read, which lets the records
// still be shown without their extras.
DevicePanelRead MainWindow::_read_device_panel(const QString& music_root, const QString& mount_path,
                                               const storage::BackupLoadResult& records) {
  try {
    // The data folder is the one the records were read from; without one, the layout's.
    const devices::DeviceFolders folders =
        records.directory.isEmpty()
            ? _device_folders(music_root, mount_path)
            : devices::DeviceFolders{fs::to_path(music_root), fs::to_path(records.directory).parent_path(),
                                     fs::to_path(mount_path)};
    return read_device_panel(folders, records);
  } catch (const std::exception& e) {
    log().warning("读取设备歌单的场景与封面失败（按未读取呈现）：%s", QString::fromUtf8(e.what()));
    return {};
  }
}

// Reads again what the panel shows beside the records but keeps the cached records themselves. It
// needs a cached entry and does nothing without one; a full summary read is what replaces the
// records.
void MainWindow::_reread_device_panel(const DiscoveredDevice& device) {
  const QString key = device.device_key;
  const auto cached = devices_.backup_results.find(key);
  if (cached == devices_.backup_results.end()) return;
  const DeviceContext context = _device_context_value(device);
  // The lambda takes copies of the records and paths, because the cache can change on the window's
  // side while the read runs.
  _read_device_then(
      device,
      [records = cached->second, root = context.music_root, mount = device.mount_path] {
        // Records with an error give nothing to look up, so an empty read is returned without
        // touching the folders.
        return QVariant::fromValue(records.error.isEmpty() ? _read_device_panel(root, mount, records)
                                                           : DevicePanelRead{});
      },
      [this, key, context](const DeviceLook&, const QVariant& panel) {
        // Kept only beside the records it was read for (the same music root, no deletion since).
        if (!_context_matches(key, context) || !devices_.backup_results.count(key)) return;
        devices_.panel_reads[key] = panel.value<DevicePanelRead>();
        // The read is stored even if the user has moved to another device meanwhile; just the
        // drawing depends on the selection.
        if (_current_device_key() == key) _show_cached_summary(key);
      });
}

void MainWindow::_on_view_all_device_playlists() {
  const std::optional<DiscoveredDevice> device = _selected_device();
  if (!device) {
    feedback()->showMessage(QStringLiteral("先选择一个目标设备"));
    return;
  }
  _open_device_backups(device->device_key);
}

void MainWindow::_on_device_playlist_activated(const QString& backup_id) {
  const std::optional<DiscoveredDevice> device = _selected_device();
  if (!device) return;
  // An empty id means no particular backup was chosen, so the dialog is opened for the device as a
  // whole.
  _open_device_backups(device->device_key, backup_id.isEmpty() ? std::nullopt : std::optional<QString>(backup_id));
}

void MainWindow::_on_retry_device_playlists() {
  const std::optional<DiscoveredDevice> device = _selected_device();
  if (!device) return;
  if (ui_.device_playlists) ui_.device_playlists->set_loading(device_title(*device), device->device_key);
  // Force is needed here: the failure being retried sits in the cache and would make an unforced
  // request skip the device.
  _request_backup_summaries(std::set<QString>{device->device_key}, true);
}

// ---- the summaries ----

std::optional<DiscoveredDevice> MainWindow::_device_by_key(const QString& key) const {
  for (const auto& device : _visible_devices())
    if (device.device_key == key) return device;
  return std::nullopt;
}

// A device that is no longer visible matches no context, so a read that ends after its device has
// gone is treated as outdated.
bool MainWindow::_context_matches(const QString& key, const DeviceContext& context) const {
  const std::optional<DiscoveredDevice> device = _device_by_key(key);
  return device && _device_context_value(*device) == context;
}

// Without keys the request covers the whole device list. Devices that are offline or not visible
// are passed over, and an unforced request also skips devices that have a cached result, failures
// included.
void MainWindow::_request_backup_summaries(const std::optional<std::set<QString>>& keys, bool force) {
  std::set<QString> targets;
  if (keys) {
    targets = *keys;
  } else {
    for (const auto& device : _devices()) targets.insert(device.device_key);
  }
  for (const QString& key : targets) {
    const std::optional<DiscoveredDevice> device = _device_by_key(key);
    if (!device || _device_status(*device) == STATUS_OFFLINE) continue;
    const auto worker = devices_.backup_workers.find(key);
    if (worker != devices_.backup_workers.end() && worker->second && worker->second->isRunning()) {
      // The mark is set whether or not the request was forced. The running read may have passed
      // the spot that has since changed, so a further read follows it. Several requests during one
      // read collapse into one mark.
      devices_.backup_pending.insert(key);
      continue;
    }
    if (!force && devices_.backup_results.count(key)) continue;
    _start_backup_summary(key);
  }
}

// Starts a read without asking whether one is running or cached; the callers decide that.
// Everything the worker needs is copied beforehand, and its context is kept for the comparison at
// the end.
void MainWindow::_start_backup_summary(const QString& key) {
  const std::optional<DiscoveredDevice> device = _device_by_key(key);
  if (!device) return;
  const DeviceContext context = _device_context_value(*device);
  const QString folder = context.music_root;
  // The read about to start answers the requests marked so far, so the mark goes first. A mark set
  // after this line asks for another read.
  devices_.backup_pending.erase(key);
  if (_current_device_key() == key && ui_.device_playlists)
    ui_.device_playlists->set_loading(device_title(*device), key);
  log().info("设备备份摘要读取开始: %s（设备=%s）", folder,
             device->label.isEmpty() ? device->mount_path : device->label);
  const double started = window_monotonic_seconds();
  const QString mount = device->mount_path;
  WorkerOptions options;
  options.parent = this;
  const DiscoveredDevice captured = *device;
  // The device is read again with its summary, and what the panel shows beside the records: the
  // panel is drawn from what this read found.
  auto look = std::make_shared<std::optional<DeviceLook>>();
  auto panel = std::make_shared<std::optional<DevicePanelRead>>();
  auto* worker = new FuncWorker(
      plain_operation(QStringLiteral("load_playlist_backups_report"),
                      [folder, mount, captured, look, panel] {
                        *look = _read_device_look(captured);
                        QVariant result;
                        // A function set in the seam takes the place of the real load and is given
                        // the music folder, while the real load gets the data folder derived from
                        // it.
                        if (auto seam = MainWindowSeams::backup_summary().get())
                          result = seam(folder);
                        else
                          result = QVariant::fromValue(
                              storage::load_playlist_backups_report(_device_folders(folder, mount).data_root));
                        // The exact type is tested because a seam may return anything. Another
                        // shape passes through untouched and is turned into an error record by the
                        // success handler.
                        if (result.metaType() == QMetaType::fromType<storage::BackupLoadResult>()) {
                          const auto records = result.value<storage::BackupLoadResult>();
                          if (records.error.isEmpty()) *panel = _read_device_panel(folder, mount, records);
                        }
                        return result;
                      }),
      {}, options);
  connect(worker, &FuncWorker::succeeded, this, [this, key, context, started, look, panel](const QVariant& result) {
    guarded("backup summary", [&] {
      // The summary's result arrives once the worker is done with the read.
      if (*look && _context_matches(key, context)) devices_.looks[key] = **look;
      _on_backup_summary(key, context, result, started, *panel);
    });
  });
  connect(worker, &FuncWorker::failed, this, [this, key, context](const QString& err) {
    guarded("backup summary failed", [&] { _on_backup_summary_failed(key, context, err); });
  });
  // The clean-up hangs on the thread's end and not on success or failure, so it runs after either
  // outcome.
  connect(worker, &QThread::finished, this,
          [this, key, worker] { guarded("backup summary end", [&] { _on_backup_worker_finished(key, worker); }); });
  devices_.backup_workers[key] = worker;
  worker->start();
}

// Draws from the cache and requires an entry for the key, because the lookup throws without one.
// Its callers have just stored the entry or checked that it exists.
void MainWindow::_show_cached_summary(const QString& key) {
  if (_current_device_key() != key) return;
  const std::optional<DiscoveredDevice> device = _device_by_key(key);
  if (!device) return;
  if (_device_status(*device) == STATUS_OFFLINE) {
    if (ui_.device_playlists) ui_.device_playlists->set_offline(device_title(*device));
    return;
  }
  _render_device_playlists(devices_.backup_results.at(key), *device);
}

void MainWindow::_on_backup_summary(const QString& key, const DeviceContext& context, const QVariant& result,
                                    double started, const std::optional<DevicePanelRead>& panel) {
  // A dropped result leaves the earlier cache entries as they were.
  if (!_context_matches(key, context)) {
    log().debug("设备备份摘要过期，已丢弃: %s", key);
    return;
  }
  // Stored before the records are drawn, and replaced even when the worker read nothing, so marks
  // from an earlier read do not appear beside new records.
  devices_.panel_reads[key] = panel.value_or(DevicePanelRead{});
  if (!result.canConvert<storage::BackupLoadResult>()) {
    storage::BackupLoadResult invalid;
    invalid.error = QStringLiteral("读取结果形状无效");
    devices_.backup_results[key] = invalid;
  } else {
    const auto summary = result.value<storage::BackupLoadResult>();
    devices_.backup_results[key] = summary;
    log().info("设备备份摘要读取完成: %d 份可读, %d 个异常（%s，耗时 %dms）", summary.total(),
               static_cast<int>(summary.skipped.size()), context.music_root,
               static_cast<int64_t>((window_monotonic_seconds() - started) * 1000));
  }
  _show_cached_summary(key);
}

void MainWindow::_on_backup_summary_failed(const QString& key, const DeviceContext& context, const QString& err) {
  if (!_context_matches(key, context)) return;
  log().error("设备备份摘要读取失败: %s（%s）", err, context.music_root);
  storage::BackupLoadResult failed;
  failed.directory = context.music_root;
  failed.error = err;
  devices_.backup_results[key] = failed;
  // What was read beside the earlier records no longer belongs to this entry, so it goes with
  // them.
  devices_.panel_reads.erase(key);
  _show_cached_summary(key);
}

void MainWindow::_on_backup_worker_finished(const QString& key, FuncWorker* worker) {
  const auto it = devices_.backup_workers.find(key);
  // Compared by worker because a newer one may already be registered: a thread that has stopped
  // but whose end is not yet handled does not hold back a new read. Erasing by key alone would
  // lose the newer entry.
  if (it != devices_.backup_workers.end() && it->second == worker) devices_.backup_workers.erase(it);
  if (worker) worker->deleteLater();
  if (devices_.backup_pending.count(key)) {
    devices_.backup_pending.erase(key);
    _start_backup_summary(key);
  }
}

}  // namespace corvalen::ui
