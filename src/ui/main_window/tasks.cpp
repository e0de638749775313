// The single foreground task of the window: its start, progress, abort, ends and result display.
#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "providers/local.h"
#include "providers/platform/redact.h"
#include "ui/common/dialogs.h"
#include "ui/common/message_feedback.h"
#include "ui/common/slot_guard.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/common/flash.h"
#include "util/text.h"

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <map>

namespace corvalen::ui {
namespace {

using providers::platform::redact;

// Runs one background operation at a time for the window and shows how it goes. _run_async refuses
// a start while a worker runs; otherwise it records the task in tasks_, wires the worker's signals
// and starts its thread. The outcome comes back through those signals, and the thread's finished
// signal closes the task in _on_task_finished, which frees the window and then runs the actions
// queued by _after_task. Since signals of a former worker may arrive late, tasks_.worker tells
// whose display it is, and tasks_.worker_settled whether that worker's finished signal has been
// handled.
Logger& log() { return get_log("ui"); }

}  // namespace

// Looks up the operation's name, not the label shown to the user. A name without an entry gets the
// general abort text, so a new operation works without one.
QString abort_text(const QString& operation) {
  static const std::map<QString, QString> texts = {
      {QStringLiteral("sync"), QStringLiteral("中止同步")},
      {QStringLiteral("preview"), QStringLiteral("中止预览")},
      {QStringLiteral("scan_library"), QStringLiteral("中止扫描")},
      {QStringLiteral("cleanup_parked"), QStringLiteral("中止清理")},
      {QStringLiteral("delete_device_playlist"), QStringLiteral("中止删除")},
      {QStringLiteral("prepare_device_scene"), QStringLiteral("中止初始化")},
      {QStringLiteral("apply_visibility"), QStringLiteral("中止场景切换")},
      {QStringLiteral("restore_normal"), QStringLiteral("中止恢复")},
      {QStringLiteral("recover"), QStringLiteral("中止恢复")},
      {QStringLiteral("rollback"), QStringLiteral("中止回滚")},
  };
  const auto it = texts.find(operation);
  return it == texts.end() ? QStringLiteral("中止任务") : it->second;
}

// A phase without an entry is shown as it stands, which suits phases that are already display
// text, such as "扫描".
QString progress_label(const QString& phase) {
  static const std::map<QString, QString> labels = {
      {QStringLiteral("import"), QStringLiteral("导入")},
      {QStringLiteral("download"), QStringLiteral("下载")},
      {QStringLiteral("list"), QStringLiteral("拉取")},
      {QStringLiteral("visibility"), QStringLiteral("正在更新设备可见性")},
  };
  const auto it = labels.find(phase);
  return it == labels.end() ? phase : it->second;
}

QString _format_speed(double bytes_per_sec) {
  // Negative speeds count as 0. The unit is chosen before rounding, so 1048575 is still below the
  // MB limit and reads "1024 KB/s". Ties go to the even digit: 1536 is 1.5 KB and reads "2 KB/s",
  // as does 2560, which is 2.5 KB.
  const double v = std::max(0.0, bytes_per_sec);
  // printf's rounding (ties to even on the binary value), as the speed texts have always shown.
  if (v >= 1048576.0) return QString::fromStdString(text::c_number(v / 1048576.0, 'f', 1)) + QStringLiteral(" MB/s");
  if (v >= 1024.0) return QString::fromStdString(text::c_number(v / 1024.0, 'f', 0)) + QStringLiteral(" KB/s");
  return QString::fromStdString(text::c_number(v, 'f', 0)) + QStringLiteral(" B/s");
}

bool _accepts_kwarg(const Operation& fn, const QString& name) { return fn.declares(name); }

std::function<void(int, int, const QString&)> _download_progress(const ProgressCallback& on_progress) {
  if (!on_progress) return {};
  return [on_progress](int done, int total, const QString& detail) {
    on_progress(QStringLiteral("download"), done, total, detail);
  };
}

// The task is tested before the failure text, so a scan or an added folder keeps its own headline
// even if the failure is a lost device. Trailing dots and full stops are cut first: "扫描中..." is
// compared as "扫描中".
QString failure_headline(const QString& task_label, const QString& failure) {
  QString key = task_label.trimmed();
  while (key.endsWith(QChar(0x2026)) || key.endsWith(QChar(0x3002)) || key.endsWith(QLatin1Char('.'))) key.chop(1);
  if (key == QStringLiteral("扫描音乐库") || key == QStringLiteral("扫描中")) {
    // A folder that went away is no question of permissions.
    if (failure.contains(providers::TEXT_ROOT_VANISHED))
      return QStringLiteral("扫描失败，扫描根在扫描期间消失或失联，请确认文件夹仍在后重试");
    return QStringLiteral("扫描失败，请检查扫描根权限后重试");
  }
  if (key == QStringLiteral("添加文件夹")) return QStringLiteral("添加文件夹失败，请检查目录权限后重试");
  // A device pulled out is no question of the network ("<type name>: <message>").
  if (failure.startsWith(QStringLiteral("DeviceGoneError: "))) return TEXT_DEVICE_UNPLUGGED;
  return QStringLiteral("任务失败，请检查设备/网络后重试");
}

bool MainWindow::_run_async(const QString& label, Operation fn, std::function<void(const QVariant&)> on_done,
                            bool inject_progress, std::function<void(const QString&)> on_failed,
                            std::function<void()> on_cancelled) {
  // A refused start changes no task state, and false tells the caller that none of its handlers
  // will be called.
  if (tasks_.worker && tasks_.worker->isRunning()) {
    log().info("UI 任务被拒（忙）: %s", label);
    information(this, QStringLiteral("忙"), QStringLiteral("有任务进行中，请稍候"));
    return false;
  }
  tasks_.task_label = label;
  log().info("UI 任务启动: %s", label);
  _set_busy(true);
  feedback()->showMessage(label);
  ui_.progress->show();
  // A range of 0 to 0 makes the bar a busy indicator until a progress event brings a total.
  ui_.progress->setRange(0, 0);

  // Both values are read from fn before it is moved into the worker below.
  const bool abortable = _accepts_kwarg(fn, QStringLiteral("check_cancelled"));
  const QString abort_label = abort_text(fn.name);
  WorkerOptions options;
  options.inject_progress = inject_progress;
  options.inject_cancel = abortable;
  auto* worker = new FuncWorker(std::move(fn), {}, options);
  // A task may start while the previous worker's last deliveries are still queued (its thread
  // has ended, its finished signal not yet delivered). Its result and failure still reach their
  // handlers; its progress, its cancellation notice and its epilogue never touch the new task's
  // display.
  auto current = [this, worker] { return tasks_.worker == worker; };
  connect(worker, &FuncWorker::succeeded, this,
          [this, on_done](const QVariant& result) { _on_worker_done(result, on_done); });
  connect(worker, &FuncWorker::cancelled, this, [this, current, on_cancelled] {
    if (current()) {
      _on_task_cancelled();
    } else {
      log().info("UI 任务已中止");
    }
    if (on_cancelled) guarded("task cancelled", on_cancelled);
  });
  // Connected before on_failed, and Qt calls slots in the order of connection: the failure is
  // shown first, then the task's own handler runs.
  connect(worker, &FuncWorker::failed, this, &MainWindow::_on_worker_failed);
  if (on_failed) {
    connect(worker, &FuncWorker::failed, this, [this, on_failed](const QString& err) {
      // An exception must not leave a slot and enter Qt's event loop, so it ends here in the log.
      try {
        on_failed(err);
      } catch (...) {
        log().exception("任务失败回调出错: %s", tasks_.task_label);
      }
    });
  }
  if (inject_progress) {
    connect(worker, &FuncWorker::progress, this,
            [this, current](const QString& phase, int done, int total, const QString& detail) {
              if (current()) _on_progress_event(phase, done, total, detail);
            });
  }
  connect(worker, &QThread::finished, this, [this, worker] { _on_worker_thread_finished(worker); });

  // The previous worker is released once its own finished signal has been delivered.
  if (tasks_.worker && tasks_.worker_settled) tasks_.worker->deleteLater();
  // A previous worker that has not settled is not released above. Once this pointer changes,
  // _on_worker_thread_finished sees that it is no longer the current one and releases it there, so
  // each worker is released once.
  tasks_.worker = worker;
  tasks_.worker_settled = false;
  tasks_.abort_available = abortable;
  tasks_.abort_requested = false;
  tasks_.abort_text = abort_label;
  ui_.btn_abort->setText(abort_label);
  ui_.btn_abort->setEnabled(true);
  ui_.btn_abort->setVisible(abortable);
  // Started last, when all signals are connected and tasks_ describes this worker; an earlier
  // start could lose signals or have them taken for those of a former task.
  worker->start();
  return true;
}

void MainWindow::_on_worker_thread_finished(FuncWorker* worker) {
  if (worker != tasks_.worker) {
    worker->deleteLater();
    return;
  }
  // Must be set before the epilogue: a follow-up started there may call _run_async, which releases
  // this worker only if it has settled, or _after_task, which would otherwise queue its action.
  tasks_.worker_settled = true;
  _on_task_finished();
}

void MainWindow::_on_progress_event(const QString& phase, int done, int total, const QString& detail) {
  try {
    if ((phase == QStringLiteral("扫描") || phase == QStringLiteral("快速扫描")) && library_.scan_in_progress)
      library_.scan_dirty = true;
    // A run waiting for another run says so in its own words, leaving the bar as it is.
    if (phase == QStringLiteral("wait")) {
      _show_task_message(detail);
      return;
    }
    if (phase == QStringLiteral("transfer")) {
      // A total of 0 would turn the bar into a busy indicator, so its range is at least 1 and the
      // value is kept within it. The text still shows the numbers as reported.
      const int n = std::max(1, total);
      ui_.progress->setRange(0, n);
      ui_.progress->setValue(std::clamp(done, 0, n));
      _show_task_message(QStringLiteral("同步 %1/%2 · %3").arg(done).arg(total).arg(detail));
      return;
    }
    // Keeps the part after the last slash: "a/b/song.mp3" is shown as "song.mp3".
    const QString name = detail.isEmpty() ? QString() : detail.section(QLatin1Char('/'), -1);
    const QString label = progress_label(phase);
    if (phase == QStringLiteral("download")) {
      // The "run" mood belongs to downloads; the next ordinary phase ends it, but leaves other
      // moods alone.
      ui_.flash_label->set_mood(QStringLiteral("run"));
    } else if (ui_.flash_label->mood() == QLatin1String("run")) {
      ui_.flash_label->stop();
    }
    if (total > 0) {
      ui_.progress->setRange(0, total);
      ui_.progress->setValue(done);
      if (phase == QStringLiteral("visibility")) {
        // Multiplied in 64 bits, since done times 100 passes the int limit from about 21.5 million
        // on. The division cuts off: 3 of 8 gives 37.
        const int pct = int((int64_t(done) * 100) / total);
        _show_task_message(QStringLiteral("%1 %2% · %3/%4").arg(label).arg(pct).arg(done).arg(total));
      } else {
        _show_task_message(QStringLiteral("%1 %2/%3 %4").arg(label).arg(done).arg(total).arg(name));
      }
    } else {
      // Without a total only a running count can be shown, and the bar stays as it is.
      _show_task_message(QStringLiteral("%1 已扫描 %2 首 %3").arg(label).arg(done).arg(name));
    }
  } catch (...) {
    log().exception("进度显示失败");
  }
}

void MainWindow::_show_task_message(const QString& text) {
  // Progress may still arrive after an abort is asked for; the prefix keeps it from hiding that
  // the task is stopping.
  feedback()->showMessage(tasks_.abort_requested ? QStringLiteral("正在中止… · ") + text : text);
}

void MainWindow::_on_abort_task() {
  try {
    // The task may have ended before the click was handled; then there is nothing to cancel and
    // the button just goes.
    if (!tasks_.worker || !tasks_.worker->isRunning()) {
      ui_.btn_abort->hide();
      return;
    }
    log().info("UI 点击: %s", tasks_.abort_text);
    // Set before cancel, so progress handled from now on carries the aborting prefix. The button
    // is disabled to prevent a second request, and the task counts as running until its thread
    // ends.
    tasks_.abort_requested = true;
    tasks_.worker->cancel();
    ui_.btn_abort->setEnabled(false);
    ui_.btn_abort->setText(QStringLiteral("正在中止…"));
    feedback()->showMessage(QStringLiteral("正在中止，等待当前文件收尾…"));
  } catch (...) {
    log().exception("中止任务失败");
  }
}

void MainWindow::_on_task_cancelled() {
  try {
    log().info("UI 任务已中止");
    feedback()->showMessage(QStringLiteral("已中止，已完成的文件保留"));
    ui_.btn_abort->hide();
  } catch (...) {
    log().exception("任务中止显示失败");
  }
}

devices::DeviceLockWait MainWindow::_device_lock_wait(const TaskCall& call) {
  return devices::bounded_wait(cancel_of(call.check_cancelled()), wait_notice_of(call.on_progress()));
}

void MainWindow::_on_device_task_cancelled() {
  scenes_.scene_mode_applied_for.reset();
  _rerender_device_playlists();
}

void MainWindow::_on_worker_failed(const QString& err) {
  try {
    // Redacted once at the top, so that the log, the result display and the box all use the same
    // cleaned text.
    const QString shown = redact(err);
    log().error("UI 任务失败: %s", shown);
    ui_.flash_label->set_mood(QStringLiteral("error"));
    // A task can fail after an abort was asked for. The button is put back here, before the error
    // box opens, and does not wait for the epilogue.
    if (tasks_.abort_requested) {
      ui_.btn_abort->hide();
      ui_.btn_abort->setEnabled(true);
      ui_.btn_abort->setText(tasks_.abort_text);
    }
    const auto [headline, details] = _task_failed_result(shown);
    _show_sync_result(headline, details, QStringLiteral("danger"));
    critical(this, QStringLiteral("错误"), shown);
  } catch (...) {
    log().exception("任务失败显示失败");
  }
}

std::pair<QString, QString> MainWindow::_task_failed_result(const QString& err) const {
  return {failure_headline(tasks_.task_label, err), err};
}

// Handles errors of the result handler apart from those of the task: the work has been done, so
// the text speaks of processing the result and not of a failed task. A task without a handler
// needs nothing here.
void MainWindow::_on_worker_done(const QVariant& result, const std::function<void(const QVariant&)>& on_done) {
  if (!on_done) return;
  try {
    on_done(result);
  } catch (const std::exception& e) {
    const QString message = redact(QString::fromUtf8(e.what()));
    log().emit_record(ERROR, QStringLiteral("任务完成回调失败（任务本身已成功）: ") + message,
                      redact(Logger::trace_of(std::current_exception())));
    feedback()->showMessage(QStringLiteral("结果处理失败: ") + message);
    critical(this, QStringLiteral("错误"), QStringLiteral("结果处理失败：") + message);
  } catch (...) {
    log().exception("任务完成回调失败（任务本身已成功）: %s", QStringLiteral("未知错误"));
  }
}

void MainWindow::_on_task_finished() {
  try {
    if (library_.scan_in_progress) {
      if (library_.scan_refresh_timer) library_.scan_refresh_timer->stop();
      library_.scan_in_progress = false;
      library_.scan_dirty = false;
    }
    ui_.progress->hide();
    ui_.btn_abort->hide();
    ui_.btn_abort->setEnabled(true);
    ui_.btn_abort->setText(tasks_.abort_text);
    tasks_.abort_requested = false;
    _set_busy(false);
    if (ui_.flash_label->mood() == QLatin1String("run")) ui_.flash_label->stop();
    // Only the start label is replaced. A result or failure text set in the meantime differs from
    // it and stays readable.
    if (feedback()->currentMessage() == tasks_.task_label) feedback()->showMessage(QStringLiteral("就绪"));
    // The zero timers put both resumptions off until control is back in the event loop, after this
    // epilogue and the follow-ups below.
    if (scenes_.scene_prompts && scenes_.scene_prompts->has_pending())
      QTimer::singleShot(0, this, [this] { _resume_pending_scene_recovery(); });
    if (scenes_.scene_mode_pending && !scenes_.scene_mode_pending->key.isEmpty())
      QTimer::singleShot(0, this, [this] { _resume_pending_scene_mode(); });
  } catch (...) {
    log().exception("任务收尾失败");
  }
  // Follow-up tasks start only now, after the epilogue, so it never hides their display.
  std::vector<std::function<void()>> follow_ups;
  // The list is emptied by the swap before anything runs. A follow-up that starts a task and then
  // calls _after_task adds to the fresh list, which waits for that new task and leaves this loop's
  // iterators valid.
  follow_ups.swap(tasks_.after_epilogue);
  for (auto& fn : follow_ups) {
    // Each follow-up has its own try, so one that throws does not keep the rest from running.
    try {
      fn();
    } catch (...) {
      log().exception("后续任务启动失败");
    }
  }
}

// Runs fn at once if there is no worker or its finished signal has been handled. A thread that has
// ended but whose signal is still queued counts as unfinished, so its epilogue cannot come after
// fn.
void MainWindow::_after_task(std::function<void()> fn) {
  if (tasks_.worker && !tasks_.worker_settled) {
    tasks_.after_epilogue.push_back(std::move(fn));
    return;
  }
  fn();
}

void MainWindow::_set_busy(bool busy) {
  // Repeated calls with the same state stop here, so the device is not read again for nothing.
  if (busy == tasks_.busy) return;
  tasks_.busy = busy;
  // A task may have parked or restored files on the target: the commands follow a new read.
  if (!busy) {
    // With no target, or only an offline placeholder, there is no device to read. The read reports
    // back through the callback, and the commands are updated again when it does.
    if (const std::optional<DiscoveredDevice> target = _selected_device(); target && !target->offline_placeholder)
      _read_device_then(*target, [this](const DeviceLook&) {
        _sync_device_chip();
        _update_action_states();
      });
  }
  if (ui_.device_playlists) {
    ui_.device_playlists->set_checks_enabled(!busy);
    ui_.device_playlists->set_mode_enabled(!busy);
  }
  _update_action_states();
}

void MainWindow::_show_sync_result(const QString& headline, const QString& details, const QString& tone) {
  feedback()->set_tone(tone, *shell_.theme);
  feedback()->show_result(headline, details);
  // Only the tone "ok" gives the happy mood; any other tone shows the error mood.
  ui_.flash_label->set_mood(tone == QLatin1String("ok") ? QStringLiteral("happy") : QStringLiteral("error"));
}

}  // namespace corvalen::ui
