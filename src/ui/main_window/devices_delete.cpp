// The devices area: the deletion of a playlist record that a sync left on a device, from the
// device panel or from the backups window. A read-only preview task classifies the files, the
// user confirms what the preview allows, and a second foreground task deletes: it starts from a
// zero-delay timer once the preview task has ended. Results of a device whose context changed
// meanwhile are dropped.
#include "ui/main_window/main_window.h"

#include "application/scenes/visibility.h"
#include "base/logging_setup.h"
#include "devices/layout.h"
#include "providers/platform/redact.h"
#include "ui/devices/device_backups_dialog.h"
#include "ui/devices/device_delete_dialogs.h"
#include "ui/devices/device_info.h"
#include "ui/common/dialogs.h"
#include "ui/common/flash.h"
#include "ui/main_window/guard.h"
#include "ui/main_window/library_seams.h"
#include "ui/common/message_feedback.h"
#include "util/fs.h"

#include <QTimer>

// The preview and the deletion hand their results back inside a QVariant. These declarations let
// fromValue wrap the two types and let canConvert and value take them out again. They name the
// types in full and stand outside the namespace, as the macro requires.
Q_DECLARE_METATYPE(corvalen::application::DeviceDeletePlan)
Q_DECLARE_METATYPE(corvalen::application::DeviceDeleteReport)

namespace corvalen::ui {
namespace {

using application::DeviceDeletePlan;
using application::DeviceDeleteReport;
using providers::platform::redact;

Logger& log() { return get_log("ui"); }

// Shown both when a task is already running at the click and when the preview task is refused at
// its start.
const QString BUSY = QStringLiteral("有任务正在进行，稍后再试");

}  // namespace

// The panel names no device of its own, so the request falls back to the selected one. The backups
// window passes the key it was opened for.
void MainWindow::_on_device_playlist_delete_requested(const QString& backup_id, const QString& scope) {
  _request_device_playlist_delete(backup_id, scope, QStringLiteral("panel"));
}

// Nothing is deleted here. The checks run from the request itself to the state of the device and
// the window, and the first that fails ends the call. Only then is the read-only preview started,
// with the request kept for the later steps.
void MainWindow::_request_device_playlist_delete(const QString& backup_id, const QString& scope, const QString& source,
                                                 const std::optional<QString>& device_key) {
  // The preview handler treats whatever is not "record" as a wish to delete files, so an unknown
  // scope has to stop here.
  if (scope != QLatin1String("record") && scope != QLatin1String("files")) return;
  QString key;
  // An explicit key wins over the selection: with the window open for device A while B is
  // selected, the deletion goes to A.
  if (device_key && !device_key->isEmpty()) {
    key = *device_key;
  } else if (const std::optional<QString> current = _current_device_key(); current && !current->isEmpty()) {
    key = *current;
  }
  if (key.isEmpty()) {
    feedback()->showMessage(QStringLiteral("先选择一个目标设备"));
    return;
  }
  const std::optional<DiscoveredDevice> device = _device_by_key(key);
  if (!device) {
    feedback()->showMessage(QStringLiteral("设备已不在列表中，请刷新后重试"));
    return;
  }
  if (_device_status(*device) == STATUS_OFFLINE) {
    feedback()->showMessage(QStringLiteral("设备当前未连接，无法删除设备歌单"));
    return;
  }
  if (!device->writable) {
    feedback()->showMessage(QStringLiteral("设备当前不可写，无法删除设备歌单"));
    return;
  }
  if (backup_id == application::DEVICE_SONGS_SCENE_ID) {
    feedback()->showMessage(QStringLiteral("「设备已有歌曲」不是用户歌单，不能删除"));
    return;
  }
  // Checked early so that no request is built in vain; the result of _run_async below still
  // decides whether the preview started.
  if (tasks_.busy) {
    feedback()->showMessage(BUSY);
    return;
  }
  const QPointer<DeviceBackupsDialog>& dialog = devices_.device_backups_dialog;
  // A busy backups window blocks only requests that came from it and for its own device. The
  // pointer is tested first because the window may be gone.
  if (source == QLatin1String("dialog") && dialog && dialog->device_key == key && dialog->is_busy()) {
    feedback()->showMessage(QStringLiteral("备份窗口正在忙，稍后再试"));
    return;
  }
  DeviceDeleteRequest request;
  request.backup_id = backup_id;
  request.scope = scope;
  request.source = source;
  request.key = key;
  // A layout the device's last read could not resolve is told before anything runs.
  if (const DeviceLook* look = _device_look(*device); look && !look->root_error.isEmpty()) {
    const QString text = redact(look->root_error);
    log().error("设备歌单删除未开始: %s", text);
    feedback()->showMessage(QStringLiteral("删除失败：") + text);
    warning(this, QStringLiteral("删除设备歌单失败"), QStringLiteral("删除失败：") + text);
    return;
  }
  request.root = _device_panel_root(*device);
  // The context is a snapshot of the device as it was at the click. It is compared again when the
  // preview arrives, before the deletion starts and when its result comes back.
  request.context = _device_context_value(*device);
  request.mount_path = device->mount_path;
  // The operation captures plain strings instead of the window, so the preview works on its own
  // copies.
  const QString root = request.root;
  const QString mount = request.mount_path;
  const bool started =
      _run_async(QStringLiteral("正在检查设备文件…"),
                 plain_operation(QStringLiteral("preview_device_playlist_delete"),
                                 [root, mount, backup_id] {
                                   return QVariant::fromValue(application::preview_device_playlist_delete(
                                       _device_folders(root, mount), backup_id));
                                 }),
                 [this, request](const QVariant& plan) { _on_device_delete_preview(plan, request); });
  if (!started) feedback()->showMessage(BUSY);
}

// Turns the preview into one question for the user. A "files" request deletes files only if
// ownership is clear and something is deletable; otherwise it can still end as a deletion of the
// record alone.
void MainWindow::_on_device_delete_preview(const QVariant& payload, const DeviceDeleteRequest& request) {
  if (!_context_matches(request.key, request.context)) {
    log().info("设备歌单删除预览过期，已丢弃: key=%s", request.key);
    return;
  }
  // Without this test, value() would return a default-constructed plan, which could pass for a
  // real one and lead to a question about the wrong thing.
  if (!payload.canConvert<DeviceDeletePlan>()) {
    feedback()->showMessage(QStringLiteral("读取删除范围失败，请重试"));
    return;
  }
  const auto plan = payload.value<DeviceDeletePlan>();
  // Nothing has been asked yet on this path, hence false; the two record-only fallbacks below pass
  // true so that the user is not asked twice.
  if (request.scope == QLatin1String("record")) {
    _confirm_record_delete(plan, request, false);
    return;
  }
  const int64_t shared = plan.shared_files.size();
  const int64_t unmanaged = plan.unmanaged_files.size();
  // Tested before the file list: a blocked plan offers only the record, whatever files it names.
  if (!plan.blocked_reason.isEmpty()) {
    if (confirm_blocked_record(this, plan.name, plan.blocked_reason)) {
      _confirm_record_delete(plan, request, true);
    } else {
      log().info("设备歌单删除取消（归属不明）: id=%s", plan.backup_id);
    }
    return;
  }
  // For example, a playlist whose 3 songs are all shared has an empty delete list: the user is
  // told of 3 shared files, and a yes removes the record only.
  if (plan.delete_files.empty()) {
    if (confirm_delete_no_files(this, plan.name, shared, unmanaged)) {
      _confirm_record_delete(plan, request, true);
    } else {
      log().info("设备歌单删除取消（无可删文件）: id=%s", plan.backup_id);
    }
    return;
  }
  // The only path that schedules a deletion of files; parked songs are not restored on it.
  if (confirm_delete_files(this, plan.name, plan.deletable_count(), format_size(plan.bytes_to_delete), shared,
                           unmanaged)) {
    _schedule_device_delete(plan, request, true, false);
  } else {
    log().info("设备歌单删除取消: id=%s", plan.backup_id);
  }
}

// Settles the record-only deletion. With 2 restorable and 1 shared parked songs, the choice dialog
// appears even if confirmed is true; with no restorable ones, the plain question appears only if
// confirmed is false.
void MainWindow::_confirm_record_delete(const DeviceDeletePlan& plan, const DeviceDeleteRequest& request,
                                        bool confirmed) {
  bool unpark = false;
  if (!plan.parked_restorable.isEmpty()) {
    // The parked choice is the confirmation, whatever was asked before.
    const std::optional<QString> choice =
        ask_parked_choice(this, plan.name, plan.parked_restorable.size(), plan.parked_shared.size());
    // No choice means cancel, which differs from choosing to leave the songs parked: that goes on
    // with unpark false.
    if (!choice) {
      log().info("设备歌单删除取消（停放选择）: id=%s", plan.backup_id);
      return;
    }
    unpark = *choice == ParkedChoiceDialog::RESTORE;
  } else if (!confirmed && !confirm_delete_record(this, plan.name, plan.parked_shared.size())) {
    log().info("设备歌单删除取消（记录确认）: id=%s", plan.backup_id);
    return;
  }
  _schedule_device_delete(plan, request, false, unpark);
}

// The plan and the request are captured by value, since the references received here may no longer
// be valid when the timer fires.
void MainWindow::_schedule_device_delete(const DeviceDeletePlan& plan, const DeviceDeleteRequest& request,
                                         bool delete_files, bool unpark) {
  // The preview's result arrives before its worker's end has been handled: the window is still
  // busy then. The deletion starts once that end (the task's epilogue) has run.
  QTimer::singleShot(0, this, [this, plan, request, delete_files, unpark] {
    guarded("start device playlist delete", [&] {
      _after_task(
          [this, plan, request, delete_files, unpark] { _start_device_delete(plan, request, delete_files, unpark); });
    });
  });
}

void MainWindow::_start_device_delete(const DeviceDeletePlan& plan, const DeviceDeleteRequest& request,
                                      bool delete_files, bool unpark) {
  // The event loop ran between the confirmation and this point, so the device may have changed
  // since the preview was checked.
  if (!_context_matches(request.key, request.context)) {
    log().info("设备歌单删除启动前上下文已变化，已放弃: key=%s", request.key);
    return;
  }
  // Taken after the user's answer, so the logged duration leaves out the time spent in dialogs but
  // includes a wait for the device.
  const double started = window_monotonic_seconds();
  const QString root = request.root;
  const QString mount = request.mount_path;
  application::DeleteOptions options;
  // delete_files and unpark are never both true: the file path passes unpark as false, and the
  // record path passes delete_files as false.
  options.delete_files = delete_files;
  options.unpark_parked = unpark;
  // The use case refuses when the record changed after the preview.
  options.expected_updated_at = plan.updated_at;
  const QString backup_id = plan.backup_id;
  // The deletion may wait for the device another run holds: it says so and ends on cancel.
  Operation op{QStringLiteral("delete_device_playlist"),
               [root, mount, backup_id, options](TaskCall& call) {
                 // The lock wait needs the TaskCall, which exists only once the operation runs, so
                 // it is set on a copy of the captured options.
                 application::DeleteOptions waiting = options;
                 waiting.lock_wait = _device_lock_wait(call);
                 return QVariant::fromValue(
                     application::delete_device_playlist(_device_folders(root, mount), backup_id, waiting));
               },
               QStringList{QStringLiteral("on_progress"), QStringLiteral("check_cancelled")}};
  const bool ran = _run_async(
      QStringLiteral("正在删除设备歌单…"), std::move(op),
      [this, plan, request, delete_files, unpark, started](const QVariant& report) {
        _on_device_delete_done(report, plan, request, delete_files, unpark, started);
      },
      true, {}, [this] { _on_device_task_cancelled(); });
  if (!ran) feedback()->showMessage(QStringLiteral("有任务正在进行，删除未开始"));
}

// Drops what was stored for the device before refreshing, then reports. A partial or failed
// deletion takes the same path, since it may have changed the device too.
void MainWindow::_on_device_delete_done(const QVariant& payload, const DeviceDeletePlan& plan,
                                        const DeviceDeleteRequest& request, bool delete_files, bool unpark,
                                        double started) {
  if (!_context_matches(request.key, request.context)) {
    log().info("设备歌单删除结果过期，已丢弃: key=%s", request.key);
    return;
  }
  if (!payload.canConvert<DeviceDeleteReport>()) {
    feedback()->showMessage(QStringLiteral("删除结果无效，请重试"));
    return;
  }
  const auto report = payload.value<DeviceDeleteReport>();
  // Seconds to whole milliseconds: a start at 100.0 and an end at 101.25 give 1250.
  const int64_t elapsed_ms = static_cast<int64_t>((window_monotonic_seconds() - started) * 1000);
  devices_.backup_results.erase(request.key);
  devices_.panel_reads.erase(request.key);
  // Every context taken before, a summary read still running included, is now stale.
  if (report.backup_removed) devices_.backup_data_generation[request.key] += 1;
  _refresh_after_device_delete(request.key);
  _show_device_delete_receipt(report, plan, delete_files, unpark);
  const QString state = report.ok        ? QStringLiteral("ok")
                        : report.partial ? QStringLiteral("partial")
                                         : QStringLiteral("error");
  log().info("UI: 设备歌单删除完成 id=%s source=%s 删除=%d 恢复停放=%d JSON=%s 状态=%s 耗时 %dms", plan.backup_id,
             request.source, int64_t(report.deleted_files.size()), int64_t(report.restored_parked.size()),
             report.backup_removed, state, elapsed_ms);
}

// The selected device gets its panel reloaded, another one only its summary. An open backups
// window is reloaded separately, and only if it shows this device.
void MainWindow::_refresh_after_device_delete(const QString& key) {
  if (const std::optional<QString> current = _current_device_key(); current && *current == key) {
    _load_target_device_playlists(true);
  } else {
    _request_backup_summaries(std::set<QString>{key}, true);
  }
  if (DeviceBackupsDialog* dialog = devices_.device_backups_dialog; dialog && dialog->device_key == key)
    dialog->reload();
}

void MainWindow::_show_device_delete_receipt(const DeviceDeleteReport& report, const DeviceDeletePlan& plan,
                                             bool delete_files, bool unpark) {
  const DeviceReceipt receipt = _device_delete_receipt(report, plan, delete_files, unpark);
  feedback()->showMessage(receipt.headline);
  if (!receipt.mood.isEmpty()) ui_.flash_label->set_mood(receipt.mood);
  if (!receipt.box_title.isEmpty()) warning(this, receipt.box_title, receipt.headline);
}

// The first matching case wins, so the order matters: partial results come before plain failure,
// and failure before the success texts.
DeviceReceipt MainWindow::_device_delete_receipt(const DeviceDeleteReport& report, const DeviceDeletePlan& plan,
                                                 bool delete_files, bool unpark) {
  const QString error_mood = QStringLiteral("error");
  const QString happy = QStringLiteral("happy");
  const QString& name = report.name;
  if (report.partial && report.backup_removed)
    return {.headline = QStringLiteral("已删除设备歌单「%1」，但有未完成项：%2").arg(name, report.error),
            .mood = error_mood};
  if (report.partial)
    return {.headline = QStringLiteral("删除未完成：%1；歌单记录已保留，可重试").arg(report.error), .mood = error_mood};
  // The only case with a box title, so the only one that also opens a warning box.
  if (!report.ok)
    return {
        .headline = QStringLiteral("删除失败：") + (report.error.isEmpty() ? QStringLiteral("未知错误") : report.error),
        .box_title = QStringLiteral("删除设备歌单失败")};
  if (delete_files) {
    // Both values go into one arg call, which replaces in a single pass: a playlist name
    // containing "%2" stays as it is.
    QString text =
        QStringLiteral("已删除设备歌单「%1」：歌曲 %2 首").arg(name, QString::number(report.deleted_files.size()));
    if (report.bytes_released > 0) text += QStringLiteral("，释放 ") + format_size(report.bytes_released);
    if (!report.kept_shared.isEmpty())
      text += QStringLiteral("；保留 %1 首被其它歌单引用").arg(report.kept_shared.size());
    return {.headline = text, .mood = happy};
  }
  if (unpark)
    return {.headline = QStringLiteral("已删除设备歌单记录「%1」；已恢复 %2 首显示，共享停放未动")
                            .arg(name, QString::number(report.restored_parked.size())),
            .mood = happy};
  // The report cannot say why no files went, so the preview's plan is used: 0 deletable and 4
  // unmanaged files give this text, while 0 deletable with all three lists empty falls through.
  if (plan.deletable_count() == 0 &&
      (!plan.shared_files.isEmpty() || !plan.unmanaged_files.isEmpty() || !plan.conflict_files.isEmpty()))
    return {.headline = QStringLiteral("已删除设备歌单记录「%1」；没有可删除的歌曲文件").arg(name), .mood = happy};
  // Reached with unpark false, so the parked songs stay parked and only their record is gone.
  if (!plan.parked_restorable.isEmpty() || !plan.parked_shared.isEmpty())
    return {.headline = QStringLiteral("已删除设备歌单记录「%1」；歌曲文件未删除，该歌单的显隐记录已删除").arg(name),
            .mood = happy};
  return {.headline = QStringLiteral("已删除设备歌单记录「%1」；歌曲文件未删除").arg(name), .mood = happy};
}

}  // namespace corvalen::ui
