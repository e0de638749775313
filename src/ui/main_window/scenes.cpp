// The scenes area: the panel's switch between normal and scene mode, the device's remembered mode
// applied once per connection, the scene ticks, the recovery of an unfinished scene change and
// the restore of parked files left on a device in normal mode. Device work runs as the window's
// foreground task, and the small reads and writes around it (the mode memory, the mode a
// connection finds) on device jobs: the interface thread only decides from their results and
// from the device's last read.
#include "ui/main_window/main_window.h"

#include "application/scenes/device_scene.h"
#include "application/scenes/scene_init.h"
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_recover.h"
#include "application/scenes/visibility_scenes.h"
#include "devices/device_io.h"
#include "devices/layout.h"
#include "ui/devices/device_info.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/common/dialogs.h"
#include "ui/common/flash.h"
#include "ui/main_window/guard.h"
#include "ui/common/message_feedback.h"
#include "ui/scenes/scene_recovery_dialog.h"
#include "util/fs.h"

#include <QTimer>
#include <filesystem>
#include <system_error>

Q_DECLARE_METATYPE(corvalen::application::SceneInitReport)
Q_DECLARE_METATYPE(corvalen::application::RestoreReport)
Q_DECLARE_METATYPE(corvalen::application::VisibilityReport)
Q_DECLARE_METATYPE(std::optional<corvalen::application::VisibilityReport>)
Q_DECLARE_METATYPE(corvalen::ui::SceneInitResult)
Q_DECLARE_METATYPE(corvalen::ui::SceneChangeResult)

namespace corvalen::ui {
namespace {

using application::DeviceScene;

Logger& log() { return get_log("ui"); }

bool exists_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Worker threads only: writes the device's remembered mode (a failure is only logged: the
// window goes on in the mode the user chose). With `gone_ends`, a device that is no longer there
// (unplugged, or off its mount since the list last looked) ends the caller's task instead, as do
// a wait for the device that ran out and the user's abort of it. `wait`: how the write waits for
// the device another run holds.
void remember_mode(const DiscoveredDevice& device, const QString& mode, const char* failure, bool gone_ends = false,
                   const devices::DeviceLockWait& wait = devices::bounded_wait()) {
  try {
    const DeviceScene scene(MainWindow::_read_device_folders(device));
    scene.set_mode(mode, wait);
    log().info("场景模式记忆已写: path=%s mode=%s readback=%s", scene.scene_ui_file(), mode, scene.mode());
  } catch (const CancelledError&) {
    throw;
  } catch (const devices::DeviceGoneError& e) {
    if (gone_ends) throw;
    log().warning(failure, QString::fromUtf8(e.what()));
  } catch (const devices::DeviceBusyError& e) {
    if (gone_ends) throw;
    log().warning(failure, QString::fromUtf8(e.what()));
  } catch (const std::exception& e) {
    log().warning(failure, QString::fromUtf8(e.what()));
  }
}

const QString DEVICE_GONE_PREFIX = QStringLiteral("DeviceGoneError: ");
// A device task whose wait for the device another run holds ran out: it changed nothing.
const QString DEVICE_BUSY_PREFIX = QStringLiteral("DeviceBusyError: ");
// A scene step that a record it decides by could not be read stopped before it changed anything;
// the text names the record.
const QString SCENE_RECORD_PREFIX = QStringLiteral("SceneRecordError: ");

// The words a scene task stopped by a full or read-only device says itself (what happened to
// the device and what to do); empty for any other failure.
QString unwritable_said(const QString& err) {
  for (const QString& prefix : {QStringLiteral("DeviceFullError: "), QStringLiteral("DeviceReadOnlyError: ")})
    if (err.startsWith(prefix)) return err.mid(prefix.size());
  return {};
}

// Worker threads only: the mode a connection finds on the device. A look writes nothing on the
// device: the mode memory changes only with a change the user makes (the switch, a tick change).
DeviceModeRead read_device_mode(const DiscoveredDevice& device, const QString& root_text) {
  DeviceModeRead read;
  try {
    read.detected = DeviceScene(MainWindow::_read_device_folders(device)).detect_mode();
  } catch (const std::exception& e) {
    log().warning("场景模式恢复判定失败（保持当前 UI）：%s (%s)", root_text, QString::fromUtf8(e.what()));
    read.error = QString::fromUtf8(e.what());
  }
  return read;
}

// (done, total) of a scene step as the window's progress event of the phase "visibility".
StepProgressFn visibility_progress(const ProgressHook& hook) {
  return step_progress_of(hook, QStringLiteral("visibility"));
}

// A scene task may wait for the device another run holds: it says so and ends on cancel.
const QStringList DEVICE_TASK_PARAMETERS = {QStringLiteral("on_progress"), QStringLiteral("check_cancelled")};

QString first_lines(const QStringList& lines, int n) { return lines.mid(0, n).join(QLatin1Char('\n')); }

}  // namespace

void MainWindow::_panel_back_to_scene() {
  if (ui_.device_playlists) ui_.device_playlists->set_scene_mode(true, false, false);
}

void MainWindow::_panel_back_to_normal() {
  if (ui_.device_playlists) ui_.device_playlists->set_scene_mode(false, false, false);
}

// ---- the mode switch ----

void MainWindow::_on_scene_mode_changed(const QString& mode) {
  ++scenes_.scene_mode_choices;
  const std::optional<DiscoveredDevice> device = _selected_device();
  const QString key = device ? device->device_key : QString();
  if (device) {
    scenes_.scene_mode_applied_for = std::make_pair(key, _device_panel_root(*device));
    scenes_.scene_mode_pending.reset();
  }
  if (mode == application::SCENE_MODE_NORMAL) {
    _leave_scene_mode(device);
    return;
  }
  if (mode != application::SCENE_MODE_SCENE) return;
  if (!device) {
    log().info("场景初始化跳过: 没有目标设备");
    return;
  }
  // A refusal below changed nothing on the device: the switch and the rows go back to normal mode,
  // which the device is still in, and the status line says why.
  if (_device_status(*device) == STATUS_OFFLINE) {
    log().info("场景初始化跳过: 设备离线");
    _panel_back_to_normal();
    feedback()->showMessage(QStringLiteral("设备已离线，无法初始化场景"));
    return;
  }
  const QString root_text = _device_panel_root(*device);
  const std::filesystem::path root = fs::to_path(root_text);
  if (!_device_root_reachable(*device)) {
    log().info("场景初始化跳过: 设备目录不可访问 %s", root_text);
    _panel_back_to_normal();
    feedback()->showMessage(QStringLiteral("设备目录不可访问，请检查连接"));
    return;
  }
  const DiscoveredDevice captured = *device;
  static const char* const REMEMBER_FAILED = "场景模式记忆写入失败（本次仍按场景运行）：%s";
  if (tasks_.busy) {
    // The choice is remembered on the device all the same, once the running task lets go of it.
    _run_device_job(
        QStringLiteral("remember_scene_mode"),
        [captured] {
          remember_mode(captured, application::SCENE_MODE_SCENE, REMEMBER_FAILED, false, devices::DeviceLockWait{});
          return QVariant();
        },
        [](const QVariant&) {});
    log().info("场景初始化跳过: 有任务正在进行");
    feedback()->showMessage(QStringLiteral("有任务正在进行，稍后再进场景"));
    return;
  }
  Operation op{QStringLiteral("prepare_device_scene"),
               [captured, root](TaskCall& call) {
                 const devices::DeviceLockWait wait = _device_lock_wait(call);
                 remember_mode(captured, application::SCENE_MODE_SCENE, REMEMBER_FAILED, true, wait);
                 auto [migrated, report] =
                     application::prepare_device_scene(captured, root, progress_of(call.on_progress()), wait);
                 return QVariant::fromValue(SceneInitResult{migrated, report});
               },
               DEVICE_TASK_PARAMETERS};
  const bool started = _run_async(
      QStringLiteral("正在初始化设备歌单…"), std::move(op),
      [this, captured](const QVariant& result) { _on_scene_init_done(result, captured); }, true,
      [this](const QString& err) { _on_scene_init_failed(err); }, [this] { _on_device_task_cancelled(); });
  if (!started) log().info("场景初始化未启动: 任务被拒");
}

void MainWindow::_on_scene_init_done(const QVariant& payload, const std::optional<DiscoveredDevice>& device) {
  bool migrated = false;
  std::optional<application::SceneInitReport> report;
  if (payload.canConvert<SceneInitResult>()) {
    const auto result = payload.value<SceneInitResult>();
    migrated = result.migrated;
    report = result.report;
  } else if (payload.canConvert<application::SceneInitReport>()) {
    report = payload.value<application::SceneInitReport>();
  }
  if (!report) {
    log().warning("场景初始化完成但没有报告");
    return;
  }
  // The panel's rows are the read taken before the initialisation: a device-songs record it added
  // or changed is not among them, and a tick change made on them would leave it out. Both cases
  // read the device's records again.
  const bool record_changed = report->created || report->added != 0 || report->removed != 0;
  if (device && migrated) {
    log().info("场景初始化前发生了布局迁移，重读设备歌单: key=%s", device->device_key);
    _request_backup_summaries(std::set<QString>{device->device_key}, true);
  } else if (device && record_changed) {
    log().info("场景初始化更新了「设备已有歌曲」，重读设备歌单: key=%s", device->device_key);
    _request_backup_summaries(std::set<QString>{device->device_key}, true);
  }
  const auto [headline, details] = application::format_init(*report);
  _show_sync_result(headline, details, QStringLiteral("ok"));
  log().info("场景初始化完成: %s", headline);
}

QString MainWindow::_scene_failure_said(const QString& err) {
  if (const QString said = unwritable_said(err); !said.isEmpty()) return said;
  if (err.startsWith(SCENE_RECORD_PREFIX)) return err.mid(SCENE_RECORD_PREFIX.size());
  if (err.startsWith(DEVICE_BUSY_PREFIX)) return err.mid(DEVICE_BUSY_PREFIX.size());
  return {};
}

void MainWindow::_on_scene_init_failed(const QString& err) {
  if (err.startsWith(DEVICE_GONE_PREFIX)) {
    // Unplugged (or off its mount) since the device list last looked: nothing changed on it. The
    // switch and the rows go back to normal mode, the status line says why, and the list looks
    // again (quietly: the reason stays in the status line), so that the chip shows it offline.
    const QString text = err.mid(DEVICE_GONE_PREFIX.size());
    log().warning("场景模式切换失败（设备不可访问）: %s", text);
    _panel_back_to_normal();
    feedback()->showMessage(text);
    _refresh_devices_after_failure();
    return;
  }
  log().error("场景初始化失败: %s", err);
  const QString said = _scene_failure_said(err);
  _show_sync_result(said.isEmpty() ? QStringLiteral("场景初始化失败，请检查设备连接后重试") : said, err,
                    QStringLiteral("danger"));
}

void MainWindow::_leave_scene_mode(const std::optional<DiscoveredDevice>& device) {
  if (!device) {
    log().info("常规模式恢复跳过: 没有目标设备");
    return;
  }
  if (_device_status(*device) == STATUS_OFFLINE) {
    log().info("常规模式恢复跳过: 设备离线");
    _panel_back_to_scene();
    feedback()->showMessage(QStringLiteral("设备已离线，无法恢复歌曲；请重新连接后再切回常规"));
    return;
  }
  if (!_device_root_reachable(*device)) {
    _panel_back_to_scene();
    feedback()->showMessage(QStringLiteral("设备目录不可访问，无法恢复歌曲"));
    return;
  }
  if (tasks_.busy) {
    log().info("常规模式恢复跳过: 有任务正在进行");
    _panel_back_to_scene();
    feedback()->showMessage(QStringLiteral("有任务正在进行，稍后再切回常规"));
    return;
  }
  const DiscoveredDevice captured = *device;
  const bool started = _run_restore_normal(
      QStringLiteral("正在恢复全部歌曲…"), captured,
      [this, captured](const std::optional<application::RestoreReport>& report) {
        _on_scene_normal_done(report, captured);
      },
      [this, captured](const QString& err) { _on_scene_normal_failed(err, captured); });
  if (!started) {
    _panel_back_to_scene();
    feedback()->showMessage(QStringLiteral("任务未能启动，仍在场景模式"));
  }
}

std::tuple<QString, QString, QString> MainWindow::_normal_restore_receipt(const application::RestoreReport& report) {
  const int64_t restored = report.restored;
  const int64_t duplicates = report.duplicates;
  if (!report.unlisted.isEmpty()) {
    QString details = report.mode_error;
    if (!report.failed.isEmpty()) details += QStringLiteral("\n") + first_lines(report.failed, 5);
    return {QStringLiteral("已恢复 %1 首，有文件夹无法读取；仍在场景模式").arg(restored), details,
            QStringLiteral("warn")};
  }
  if (!report.failed.isEmpty()) {
    return {QStringLiteral("已恢复 %1 首，%2 个文件恢复失败；仍在场景模式").arg(restored).arg(report.failed.size()),
            QStringLiteral("失败文件仍保持 .off；可重试或检查设备写保护。\n") + first_lines(report.failed, 5),
            QStringLiteral("warn")};
  }
  QString headline;
  QString details;
  if (duplicates > 0) {
    headline = QStringLiteral("已切回常规模式：恢复 %1 首，全部歌曲可见；%2 个 .off 是重复副本（未删除）")
                   .arg(restored)
                   .arg(duplicates);
    details = QStringLiteral(
        "这些 .off "
        "与可见文件同名（歌曲已经能播），是此前同步重拷留下的副本。确认不需要后，可在设备菜单「清理停放文件…」逐字节校"
        "验后清理。");
  } else {
    headline = QStringLiteral("已切回常规模式");
    details = QStringLiteral("恢复 %1 首，设备上所有歌曲可见。").arg(restored);
  }
  QString tone = QStringLiteral("ok");
  if (!report.mode_saved) {
    // The device stays in scene mode with the ticks it had: the headline says what is true.
    headline = QStringLiteral("已恢复 %1 首，全部歌曲可见；常规模式没能记下，仍在场景模式").arg(restored);
    if (!report.mode_error.isEmpty()) details = report.mode_error + QStringLiteral("\n") + details;
    tone = QStringLiteral("warn");
  }
  return {headline, details, tone};
}

bool MainWindow::_run_restore_normal(const QString& label, const DiscoveredDevice& device,
                                     std::function<void(const std::optional<application::RestoreReport>&)> on_done,
                                     std::function<void(const QString&)> on_failed) {
  Operation op{QStringLiteral("restore_normal"),
               [device](TaskCall& call) {
                 return QVariant::fromValue(
                     DeviceScene(_read_device_folders(device))
                         .restore_normal(visibility_progress(call.on_progress()), _device_lock_wait(call)));
               },
               DEVICE_TASK_PARAMETERS};
  return _run_async(
      label, std::move(op),
      [on_done](const QVariant& result) {
        std::optional<application::RestoreReport> report;
        if (result.canConvert<application::RestoreReport>()) report = result.value<application::RestoreReport>();
        on_done(report);
      },
      true, std::move(on_failed), [this] { _on_device_task_cancelled(); });
}

void MainWindow::_on_scene_normal_done(const std::optional<application::RestoreReport>& report,
                                       const DiscoveredDevice& device) {
  _rerender_device_playlists();
  if (!report) {
    _show_sync_result(QStringLiteral("已切回常规模式"), QStringLiteral("没有可恢复的歌曲。"), QStringLiteral("ok"));
    return;
  }
  const auto [headline, details, tone] = _normal_restore_receipt(*report);
  if (!report->ok) {
    log().warning("常规模式恢复部分失败: %s", report->unlisted.isEmpty() ? report->failed.mid(0, 5) : report->unlisted);
    _panel_back_to_scene();
    scenes_.scene_prompts->forget(device.device_key);
    _show_sync_result(headline, details, tone);
    return;
  }
  if (!report->mode_saved) {
    log().warning("常规模式恢复完成但 mode=normal 未写入: 恢复=%d", report->restored);
    _panel_back_to_scene();
    scenes_.scene_prompts->forget(device.device_key);
  }
  _show_sync_result(headline, details, tone);
  log().info("常规模式恢复完成: 恢复=%d 重复副本=%d 模式写入=%s", report->restored, report->duplicates,
             report->mode_saved);
}

void MainWindow::_on_scene_normal_failed(const QString& err, const DiscoveredDevice& device) {
  log().error("常规模式恢复失败: %s", err);
  _panel_back_to_scene();
  scenes_.scene_prompts->forget(device.device_key);
  const QString said = _scene_failure_said(err);
  _show_sync_result(said.isEmpty() ? QStringLiteral("恢复歌曲失败，仍在场景模式") : said, err,
                    QStringLiteral("danger"));
}

void MainWindow::_defer_scene_work(const QString& key, bool restore) {
  // A waiting mode decision for the same device covers its restore: the decision schedules the
  // restore again when the device is in normal mode.
  const auto& pending = scenes_.scene_mode_pending;
  if (restore && pending && pending->key == key && !pending->restore) return;
  scenes_.scene_mode_pending = ScenePending{key, restore};
}

void MainWindow::_resume_pending_scene_mode() {
  if (!scenes_.scene_mode_pending || scenes_.scene_mode_pending->key.isEmpty()) return;
  const ScenePending pending = *scenes_.scene_mode_pending;
  scenes_.scene_mode_pending.reset();
  const std::optional<DiscoveredDevice> device = _selected_device();
  if (!device || device->device_key != pending.key) {
    log().info("延后的场景模式判定丢弃（目标已变化）: %s", pending.key);
    return;
  }
  // A waiting restore of parked files runs its own start tests again: the mode decision that
  // scheduled it is already recorded for this connection and would not come back to it.
  if (pending.restore) {
    _start_normal_restore_if_needed(pending.key);
    return;
  }
  _maybe_restore_device_mode(*device);
}

// ---- the remembered mode on connect ----

void MainWindow::_maybe_restore_device_mode(const DiscoveredDevice& device) {
  const QString key = device.device_key;
  if (key.isEmpty()) return;
  const QString root_text = _device_panel_root(device);
  const std::pair<QString, QString> token{key, root_text};
  if (scenes_.scene_mode_applied_for == token) return;
  if (_device_status(device) == STATUS_OFFLINE || !_device_root_reachable(device)) return;
  if (tasks_.busy) {
    _defer_scene_work(key, false);
    log().info("场景模式恢复延后（有任务在跑）: key=%s", key);
    return;
  }
  // Finding the device's data folders reads the file system as much as the detection does: both
  // run on a device job, and one read per connection is on its way at a time.
  if (scenes_.scene_mode_reading == token) return;
  scenes_.scene_mode_reading = token;
  const DiscoveredDevice captured = device;
  const uint64_t choices = scenes_.scene_mode_choices;
  _run_device_job(
      QStringLiteral("detect_scene_mode"),
      [captured, root_text] { return QVariant::fromValue(read_device_mode(captured, root_text)); },
      [this, captured, root_text, choices](const QVariant& result) {
        _on_device_mode_read(captured, root_text, result.value<DeviceModeRead>(), choices);
      });
}

void MainWindow::_on_device_mode_read(const DiscoveredDevice& device, const QString& root_text,
                                      const DeviceModeRead& read, uint64_t choices) {
  const QString key = device.device_key;
  const std::pair<QString, QString> token{key, root_text};
  if (scenes_.scene_mode_reading == token) scenes_.scene_mode_reading.reset();
  // The user may have chosen meanwhile (also where a reload of the panel forgot that the mode is
  // settled), or another device become the target.
  const std::optional<DiscoveredDevice> target = _selected_device();
  if (!target || target->device_key != key || _device_panel_root(*target) != root_text ||
      scenes_.scene_mode_applied_for == token || choices != scenes_.scene_mode_choices) {
    log().debug("场景模式恢复结果不再适用: key=%s", key);
    return;
  }
  if (!read.error.isEmpty()) return;
  auto clear_pending_of_key = [&] {
    if (scenes_.scene_mode_pending && scenes_.scene_mode_pending->key == key) scenes_.scene_mode_pending.reset();
  };
  if (read.detected == application::MODE_RECOVERY) {
    scenes_.scene_mode_applied_for.reset();
    clear_pending_of_key();
    log().info("场景模式恢复: 发现未完成变更，交给恢复流程 key=%s", key);
    _maybe_prompt_scene_recovery(*target, QStringLiteral("恢复场景模式"));
    return;
  }
  const bool want_scene = read.detected == application::SCENE_MODE_SCENE;
  if (ui_.device_playlists && ui_.device_playlists->scene_mode() != want_scene) {
    log().info("场景模式恢复: key=%s mode=%s（自动切换，不触发初始化）", key, read.detected);
    // The guide as the user's own switch would show it: a start in scene mode shows it when due.
    ui_.device_playlists->set_scene_mode(want_scene, false, true);
  } else {
    log().debug("场景模式恢复: key=%s mode=%s 与界面一致，无需切换", key, read.detected);
  }
  scenes_.scene_mode_applied_for = token;
  clear_pending_of_key();
  if (!want_scene) _schedule_normal_restore_if_needed(*target);
}

// ---- the scene ticks ----

void MainWindow::_on_scene_check_changed(const QString& backup_id, bool checked) {
  log().info("UI 点击: 场景勾选 id=%s checked=%s", backup_id, checked);
  // What the user changed, never what the panel happens to show: a scene the panel does not list
  // (a read older than the device) keeps the tick the device remembers. A batch of clicks the
  // panel folded into this one signal comes with it; a direct call is the one change it names.
  std::vector<application::Tick> ticks;
  if (ui_.device_playlists) ticks = ui_.device_playlists->take_announced_ticks();
  if (ticks.empty() || ticks.back() != application::Tick{backup_id, checked}) ticks = {{backup_id, checked}};
  const std::optional<DiscoveredDevice> device = _selected_device();
  if (!device) {
    log().info("场景勾选未执行: 没有目标设备");
    feedback()->showMessage(QStringLiteral("请先选择目标设备"));
    return;
  }
  if (_device_status(*device) == STATUS_OFFLINE) {
    log().info("场景勾选未执行: 设备离线");
    feedback()->showMessage(QStringLiteral("设备已离线，无法切换场景"));
    return;
  }
  if (!_device_root_reachable(*device)) {
    log().info("场景勾选未执行: 设备目录不可访问");
    feedback()->showMessage(QStringLiteral("设备目录不可访问，请检查连接"));
    return;
  }
  if (tasks_.busy) {
    log().info("场景勾选未执行: 有任务正在进行");
    information(this, QStringLiteral("忙"), QStringLiteral("有任务正在进行，稍后再切换"));
    feedback()->showMessage(QStringLiteral("有任务正在进行，稍后再切换"));
    return;
  }
  const DiscoveredDevice captured = *device;
  Operation op{QStringLiteral("apply_visibility"),
               [captured, ticks](TaskCall& call) {
                 return QVariant::fromValue(_apply_scene_visibility(_read_device_folders(captured), ticks,
                                                                    call.on_progress(), _device_lock_wait(call)));
               },
               DEVICE_TASK_PARAMETERS};
  _run_async(
      QStringLiteral("正在更新设备可见性…"), std::move(op),
      [this, captured](const QVariant& result) {
        if (!result.canConvert<SceneChangeResult>()) {
          _on_scene_visibility_done(std::nullopt, {}, captured);
          return;
        }
        const auto change = result.value<SceneChangeResult>();
        _on_scene_visibility_done(change.report, change.scene_names, captured);
      },
      true, [this, captured](const QString& err) { _on_scene_visibility_failed(err, captured); },
      [this] { _on_device_task_cancelled(); });
}

SceneChangeResult MainWindow::_apply_scene_visibility(const devices::DeviceFolders& root,
                                                      const std::vector<application::Tick>& ticks,
                                                      const ProgressHook& on_progress,
                                                      const devices::DeviceLockWait& wait) {
  SceneChangeResult out{application::apply_ticks(root, ticks, visibility_progress(on_progress), wait), {}};
  if (out.report.ok || !out.report.unlisted.isEmpty())
    out.scene_names = application::device_scene_names(root, out.report.checked);
  return out;
}

void MainWindow::_on_scene_visibility_done(const std::optional<application::VisibilityReport>& report,
                                           const QStringList& scene_names, const DiscoveredDevice& device) {
  if (report && !report->unlisted.isEmpty()) {
    // The change went as far as the device could be read: the rest stays as it was, and the
    // headline says which folder and what to do.
    _rerender_device_playlists();
    const QString details = application::format_visibility(*report, scene_names).second;
    _show_sync_result(report->error, details, QStringLiteral("warn"));
    if (ui_.flash_label) ui_.flash_label->set_mood(QStringLiteral("error"));
    log().warning("场景可见性变更未完成: %s", report->error);
    return;
  }
  if (!report || !report->ok) {
    const QString error = report && !report->error.isEmpty() ? report->error : QStringLiteral("未知错误");
    _on_scene_visibility_failed(error, device);
    return;
  }
  _rerender_device_playlists();
  const auto [headline, details] = application::format_visibility(*report, scene_names);
  _show_sync_result(headline, details, QStringLiteral("ok"));
  log().info("场景可见性变更完成: %s", headline);
}

void MainWindow::_on_scene_visibility_failed(const QString& err, const DiscoveredDevice& device) {
  log().warning("场景可见性变更失败: %s", err);
  if (ui_.flash_label) ui_.flash_label->set_mood(QStringLiteral("error"));
  if (err.startsWith(SCENE_RECORD_PREFIX)) {
    // Nothing moved either; the headline names the record and says so.
    _show_sync_result(err.mid(SCENE_RECORD_PREFIX.size()), QString(), QStringLiteral("warn"));
    _rerender_device_playlists();
    return;
  }
  // A wait for the device that ran out began no change: nothing on the device moved, and there is
  // no unfinished change for the warning icon to offer.
  QString headline = unwritable_said(err);
  if (err.startsWith(DEVICE_BUSY_PREFIX))
    headline = QStringLiteral("场景未切换：设备正被另一个任务使用，等待超时，设备上没有改动");
  else if (headline.isEmpty())
    headline = QStringLiteral("场景切换失败，可点击左栏警告图标继续或回滚");
  _show_sync_result(headline, err, QStringLiteral("danger"));
  _rerender_device_playlists();
  scenes_.scene_prompts->forget(device.device_key);
}

// ---- the panel memory on the device ----

void MainWindow::_on_scene_guide_seen(const devices::DeviceFolders& folders) {
  // The mark changes the flag alone and keeps the checks the memory holds when it is written,
  // under the device lock: a device another run holds is waited for, briefly, and then the guide
  // stays due.
  _run_device_job(
      QStringLiteral("mark_scene_guide"),
      [folders] {
        try {
          DeviceScene(folders).mark_guide_seen();
          return QVariant(true);
        } catch (const std::system_error& e) {
          log().warning("首次引导气泡标记写入失败（本次仍展示）：%s", QString::fromLocal8Bit(e.what()));
        } catch (const devices::DeviceGoneError& e) {
          log().warning("首次引导气泡标记写入失败（本次仍展示）：%s", QString::fromUtf8(e.what()));
        } catch (const devices::DeviceBusyError& e) {
          log().warning("首次引导气泡标记写入失败（本次仍展示）：%s", QString::fromUtf8(e.what()));
        }
        return QVariant(false);
      },
      [this, folders](const QVariant& written) {
        if (!written.toBool() && ui_.device_playlists) ui_.device_playlists->forget_guide_seen(folders);
      });
}

// ---- recovery of an unfinished scene change ----

void MainWindow::_maybe_prompt_scene_recovery(const std::optional<DiscoveredDevice>& device, const QString& reason) {
  if (!device) return;
  const QString key = device->device_key;
  const QString title = device_title(*device);
  if (_device_status(*device) == STATUS_OFFLINE) {
    log().info("恢复检查跳过（设备离线，等重插）: %s", title);
    return;
  }
  const SceneRecoveryLook seen = _scene_look(*device);
  if (!seen.reachable) {
    log().info("恢复检查跳过（设备目录不可访问，等重插）: %s", seen.root);
    return;
  }
  if (!seen.read_error.isEmpty()) {
    log().warning("恢复检查读取 parked.json 失败: %s (%s)", seen.root, seen.read_error);
    return;
  }
  const std::optional<application::RecoverySignature>& signature = seen.signature;
  const QString decision = scenes_.scene_prompts->decide(key, signature, tasks_.busy);
  if (decision == application::SKIP) {
    log().info("恢复提示已弹过或已收尾，本次跳过: 设备=%s", title);
    return;
  }
  if (decision == application::DEFER) {
    log().info("恢复提示延后（有任务在跑，不抢设备任务锁）: 设备=%s", title);
    return;
  }
  log().info("UI 展示: 未完成场景变更恢复提示（触发=%s）设备=%s state=%s 已完成=%d",
             reason.isEmpty() ? QStringLiteral("未标注") : reason, title, signature->state, signature->done);
  // Never a modal dialog inside the caller (a discovery result or the constructor): the next
  // pass of the event loop opens it, so no poll result re-enters the code that asked.
  const DiscoveredDevice captured = *device;
  QTimer::singleShot(0, this,
                     [this, captured] { guarded("scene recovery", [&] { _show_scene_recovery_dialog(captured); }); });
}

SceneRecoveryLook MainWindow::_scene_look(const DiscoveredDevice& device) const {
  if (const DeviceLook* look = _device_look(device)) return look->recovery;
  SceneRecoveryLook none;
  none.root = _device_panel_root(device);
  return none;
}

SceneRecoveryLook MainWindow::_look_for_scene_change(const DeviceLook& read) {
  SceneRecoveryLook look;
  look.root = read.music_root;
  look.reachable = exists_dir(fs::to_path(read.music_root));
  if (!look.reachable) return look;
  if (!read.folders) {
    look.read_error = read.folders_error;
    return look;
  }
  try {
    look.signature = application::recovery_signature(read.folders->data_root);
  } catch (const std::system_error& e) {
    look.read_error = QString::fromUtf8(e.what());
  }
  return look;
}

bool MainWindow::_scene_change_unfinished(const SceneRecoveryLook& look) {
  if (!look.read_error.isEmpty())
    log().warning("读取 parked.json 失败（不显示恢复入口）: %s (%s)", look.root, look.read_error);
  return look.signature.has_value();
}

void MainWindow::_on_scene_recovery_warning_clicked() {
  const std::optional<DiscoveredDevice> device = _selected_device();
  if (!device) return;
  if (tasks_.busy) {
    feedback()->showMessage(QStringLiteral("有任务正在进行，完成后可用"));
    return;
  }
  // The log is read again: the change may have finished meanwhile (another program, or a recovery
  // that just ended), and then the icon goes.
  const QString key = device->device_key;
  _read_device_then(*device, [this, key](const DeviceLook& look) {
    const std::optional<DiscoveredDevice> now = _device_by_key(key);
    if (!now) return;
    if (!_scene_change_unfinished(look.recovery)) {
      feedback()->showMessage(QStringLiteral("没有未完成的场景变更"));
      _rerender_device_playlists();
      return;
    }
    if (tasks_.busy) {
      feedback()->showMessage(QStringLiteral("有任务正在进行，完成后可用"));
      return;
    }
    _show_scene_recovery_dialog(*now);
  });
}

void MainWindow::_show_scene_recovery_dialog(const DiscoveredDevice& device) {
  // The counts as the device's last read found them: only an estimate, the choice is offered.
  const std::pair<int64_t, int64_t> progress = _scene_look(device).progress;
  SceneRecoveryOptions options;
  options.done = progress.first;
  options.total = progress.second;
  options.theme = shell_.theme;
  SceneRecoveryDialog dialog(this, options);
  dialogs().exec(dialog);
  const std::optional<QString> choice = dialog.choice();
  if (choice == CHOICE_CONTINUE) {
    _start_scene_recovery(device, false);
  } else if (choice == CHOICE_ROLLBACK) {
    _start_scene_recovery(device, true);
  } else {
    scenes_.scene_mode_applied_for.reset();
    log().info("恢复提示被关闭（本次不处理）: 设备=%s 已完成=%d/%d", device_title(device), progress.first,
               progress.second);
    feedback()->showMessage(QStringLiteral("已暂不恢复上次场景变更"));
  }
}

void MainWindow::_start_scene_recovery(const DiscoveredDevice& device, bool rollback) {
  const QString root_text = _device_panel_root(device);
  const QString label = rollback ? QStringLiteral("正在回滚场景变更…") : QStringLiteral("正在恢复场景变更…");
  log().info("恢复任务开始: 模式=%s 设备=%s 目录=%s", rollback ? QStringLiteral("回滚") : QStringLiteral("继续"),
             device_title(device), root_text);
  Operation op{
      rollback ? QStringLiteral("rollback") : QStringLiteral("recover"),
      [device, rollback](TaskCall& call) {
        return QVariant::fromValue(application::recover(
            _read_device_folders(device), rollback, visibility_progress(call.on_progress()), _device_lock_wait(call)));
      },
      DEVICE_TASK_PARAMETERS};
  const bool started = _run_async(
      label, std::move(op),
      [this, device, rollback](const QVariant& result) {
        std::optional<application::VisibilityReport> report;
        if (result.canConvert<std::optional<application::VisibilityReport>>())
          report = result.value<std::optional<application::VisibilityReport>>();
        _on_scene_recovery_done(report, device, rollback);
      },
      true, [this, device](const QString& err) { _on_scene_recovery_failed(err, device); },
      [this] { _on_device_task_cancelled(); });
  if (!started) {
    scenes_.scene_prompts->forget(device.device_key);
    scenes_.scene_prompts->defer(device.device_key, _scene_look(device).signature);
    log().info("恢复任务未能启动（忙），已排队等空闲: 设备=%s", device_title(device));
  }
}

void MainWindow::_on_scene_recovery_done(const std::optional<application::VisibilityReport>& report,
                                         const DiscoveredDevice& device, bool rollback) {
  scenes_.scene_mode_applied_for.reset();
  if (!report) {
    log().info("恢复任务无事可做（磁盘已 stable）: 设备=%s", device_title(device));
    _show_sync_result(QStringLiteral("没有未完成的场景变更"), QString(), QStringLiteral("ok"));
    _rerender_device_playlists();
    return;
  }
  if (!report->ok) {
    _on_scene_recovery_failed(report->error.isEmpty() ? QStringLiteral("未知错误") : report->error, device);
    return;
  }
  _rerender_device_playlists();
  _sync_device_chip();
  const auto [headline, details] = application::format_recovery(*report, rollback);
  _show_sync_result(headline, details, QStringLiteral("ok"));
  if (ui_.flash_label) ui_.flash_label->set_mood(QStringLiteral("happy"));
  log().info("场景恢复完成: 回滚=%s %s", rollback, headline);
}

void MainWindow::_on_scene_recovery_failed(const QString& err, const DiscoveredDevice& device) {
  log().warning("场景恢复失败: %s", err);
  scenes_.scene_mode_applied_for.reset();
  if (ui_.flash_label) ui_.flash_label->set_mood(QStringLiteral("error"));
  if (err.startsWith(SCENE_RECORD_PREFIX)) {
    _show_sync_result(err.mid(SCENE_RECORD_PREFIX.size()), QString(), QStringLiteral("warn"));
  } else {
    const QString said = unwritable_said(err);
    _show_sync_result(said.isEmpty() ? QStringLiteral("场景恢复失败，可点击左栏警告图标重试") : said, err,
                      QStringLiteral("danger"));
  }
  _rerender_device_playlists();
  scenes_.scene_prompts->forget(device.device_key);
}

void MainWindow::_resume_pending_scene_recovery() {
  const std::optional<application::ScenePromptState::Pending> pending = scenes_.scene_prompts->take_pending();
  if (!pending) return;
  const std::optional<DiscoveredDevice> device = _device_by_key(pending->first);
  if (!device) {
    log().info("延后的恢复提示丢弃（设备已不在列表）: %s", pending->first);
    return;
  }
  _maybe_prompt_scene_recovery(device, QStringLiteral("任务结束补弹"));
}

// ---- parked files left on a device in normal mode ----

void MainWindow::_schedule_normal_restore_if_needed(const DiscoveredDevice& device) {
  const QString key = device.device_key;
  if (key.isEmpty()) return;
  if (tasks_.busy) {
    _defer_scene_work(key, true);
    log().info("历史停放恢复延后（有任务在跑）: key=%s", key);
    return;
  }
  QTimer::singleShot(0, this,
                     [this, key] { guarded("normal restore", [&] { _start_normal_restore_if_needed(key); }); });
}

void MainWindow::_start_normal_restore_if_needed(const QString& key) {
  const std::optional<DiscoveredDevice> device = _selected_device();
  if (!device || device->device_key != key) {
    log().info("历史停放恢复丢弃（目标已变化）: %s", key);
    return;
  }
  if (ui_.device_playlists && ui_.device_playlists->scene_mode()) {
    log().info("历史停放恢复取消（用户已切到场景模式）: %s", key);
    return;
  }
  if (tasks_.busy) {
    _defer_scene_work(key, true);
    return;
  }
  // Whether there is anything to restore is read on a device job (it looks through the device's
  // folders); the restore starts from its answer when nothing changed meanwhile.
  const DiscoveredDevice captured = *device;
  _run_device_job(
      QStringLiteral("find_parked"),
      [captured] {
        try {
          const DeviceScene scene(_read_device_folders(captured));
          if (scene.mode() == application::SCENE_MODE_SCENE) return QVariant(QStringLiteral("scene"));
          return QVariant(scene.has_restorable_off() ? QStringLiteral("restore") : QString());
        } catch (const std::exception& e) {
          log().warning("历史停放恢复跳过（解析设备失败）: %s", QString::fromUtf8(e.what()));
          return QVariant(QString());
        }
      },
      [this, key](const QVariant& result) {
        const QString found = result.toString();
        if (found == QLatin1String("scene")) {
          log().info("历史停放恢复取消（设备模式已变为场景）: %s", key);
          return;
        }
        if (found.isEmpty()) return;
        const std::optional<DiscoveredDevice> now = _selected_device();
        if (!now || now->device_key != key || (ui_.device_playlists && ui_.device_playlists->scene_mode())) {
          log().info("历史停放恢复丢弃（目标已变化）: %s", key);
          return;
        }
        if (tasks_.busy) {
          _defer_scene_work(key, true);
          return;
        }
        log().info("历史停放恢复开始: 设备=%s 目录=%s", device_title(*now), _device_panel_root(*now));
        const DiscoveredDevice target = *now;
        const bool started = _run_restore_normal(
            QStringLiteral("正在恢复历史停放文件…"), target,
            [this, target](const std::optional<application::RestoreReport>& report) {
              _on_auto_normal_restore_done(report, target);
            },
            [this, target](const QString& err) { _on_auto_normal_restore_failed(err, target); });
        if (!started) {
          _defer_scene_work(key, true);
          log().info("历史停放恢复未能启动（忙），等空闲重试: key=%s", key);
        }
      });
}

std::optional<std::tuple<QString, QString, QString>> MainWindow::_auto_restore_receipt(
    const application::RestoreReport& report) {
  if (!report.unlisted.isEmpty()) {
    return std::make_tuple(QStringLiteral("常规模式仍有停放文件未能恢复：有文件夹无法读取"),
                           QStringLiteral("无法读取文件夹") + application::named_folders(report.unlisted) +
                               QStringLiteral("，其中停放的歌曲没有恢复；设备仍保持常规模式，重新插好或恢复访问权限后"
                                              "下次连接时会再恢复。"),
                           QStringLiteral("warn"));
  }
  if (!report.failed.isEmpty()) {
    return std::make_tuple(
        QStringLiteral("常规模式仍有 %1 个历史停放文件未能恢复").arg(report.failed.size()),
        QStringLiteral("设备仍保持常规模式；文件仍为 .off，可重试或检查写保护。\n") + first_lines(report.failed, 5),
        QStringLiteral("warn"));
  }
  if (report.restored == 0 && report.duplicates == 0) return std::nullopt;
  QString headline = QStringLiteral("已恢复历史停放文件 %1 首，设备上歌曲全部可见").arg(report.restored);
  QString details;
  if (report.duplicates != 0) {
    headline += QStringLiteral("；%1 个同名副本保留").arg(report.duplicates);
    details = QStringLiteral("同名 .off 与可见文件并存，未删除；可在「清理停放文件…」逐字节校验后处理。");
  }
  QString tone = QStringLiteral("ok");
  if (!report.mode_saved) {
    headline += QStringLiteral("（模式记忆写入失败）");
    details = (QStringLiteral("文件已全部可见；下次连接可能仍按场景模式。\n") + details).trimmed();
    tone = QStringLiteral("warn");
  }
  return std::make_tuple(headline, details, tone);
}

void MainWindow::_on_auto_normal_restore_done(const std::optional<application::RestoreReport>& report,
                                              const DiscoveredDevice& device) {
  _rerender_device_playlists();
  if (!report) return;
  const auto receipt = _auto_restore_receipt(*report);
  if (!report->ok) {
    scenes_.scene_prompts->forget(device.device_key);
    _show_sync_result(std::get<0>(*receipt), std::get<1>(*receipt), std::get<2>(*receipt));
    log().warning("历史停放恢复部分失败: %s", report->failed.mid(0, 5));
    return;
  }
  if (!receipt) {
    log().info("历史停放恢复无事可做: 设备=%s", device_title(device));
    return;
  }
  _show_sync_result(std::get<0>(*receipt), std::get<1>(*receipt), std::get<2>(*receipt));
  log().info("历史停放恢复完成: 恢复=%d 重复副本=%d 模式写入=%s", report->restored, report->duplicates,
             report->mode_saved);
}

void MainWindow::_on_auto_normal_restore_failed(const QString& err, const DiscoveredDevice& device) {
  log().error("历史停放恢复失败（保持常规模式）: %s", err);
  scenes_.scene_prompts->forget(device.device_key);
  _show_sync_result(QStringLiteral("历史停放文件恢复失败，设备仍保持常规模式"), err, QStringLiteral("danger"));
}

}  // namespace corvalen::ui
