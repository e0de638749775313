// Window events: the first show, resizes and the shutdown that refuses a close until running work
// has ended (never waiting on the interface thread beyond two short bounded waits, and the last
// moments of a thread that has already left its work).
#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "ui/main_window/guard.h"
#include "ui/common/message_feedback.h"
#include "ui/library/add_songs_guidance.h"
#include "ui/devices/device_backups_dialog.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/platforms/import_playlist_dialog.h"
#include "ui/updates/update_dialog.h"
#include "ui/tasks/task_host.h"
#include "ui/common/window_fit.h"

#include <QCloseEvent>
#include <QDialog>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui"); }

bool running(const FuncWorker* worker) { return worker && worker->isRunning(); }

void disconnect_results(FuncWorker* worker) {
  if (!worker) return;
  QObject::disconnect(worker, &FuncWorker::succeeded, nullptr, nullptr);
  QObject::disconnect(worker, &FuncWorker::failed, nullptr, nullptr);
  QObject::disconnect(worker, &QThread::finished, nullptr, nullptr);
}

}  // namespace

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (platforms_.platform_status_scheduled) return;
  platforms_.platform_status_scheduled = true;
  QTimer::singleShot(2500, this, [this] { guarded("login probe", [this] { _check_platform_logins(); }); });
  // The window manager frames and places the window after it is shown, each step a move or a
  // resize; every one of those within the first seconds fits the frame again, a few times at
  // most (a window manager that insists on its own geometry is not fought). Later moves are the
  // user's.
  shell_.frame_fits_left = 4;
  _schedule_frame_fit();
  QTimer::singleShot(3000, this, [this] { shell_.frame_fits_left = 0; });
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (ui_.coach_bubble && ui_.coach_bubble->isVisible()) guarded("coach position", [this] { _position_coach(); });
  _schedule_frame_fit();
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  _schedule_frame_fit();
}

void MainWindow::_schedule_frame_fit() {
  if (shell_.frame_fits_left <= 0 || shell_.frame_fit_scheduled) return;
  shell_.frame_fit_scheduled = true;
  QTimer::singleShot(0, this, [this] {
    shell_.frame_fit_scheduled = false;
    guarded("window fit", [this] { _fit_frame_to_screen(); });
  });
}

void MainWindow::_fit_frame_to_screen() {
  const QScreen* shown_on = screen();
  if (!shown_on || !isVisible() || (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) return;
  const QRect client = geometry();
  const QMargins frame = frame_margins(*this);
  const QRect fitted = fit_frame(client, frame, shown_on->availableGeometry(), minimumSizeHint());
  if (fitted == client) return;
  --shell_.frame_fits_left;
  log().info("窗口适配屏幕: %dx%d → %dx%d（边框 %d,%d,%d,%d，可用区域 %dx%d）", client.width(), client.height(),
             fitted.width(), fitted.height(), frame.left(), frame.top(), frame.right(), frame.bottom(),
             shown_on->availableGeometry().width(), shown_on->availableGeometry().height());
  setGeometry(fitted);
}

bool MainWindow::_retry_close() {
  const bool was_retry = shell_.close_retry;
  shell_.close_retry = true;
  const bool closed = close();
  shell_.close_retry = was_retry;
  return closed;
}

void MainWindow::_on_host_drained() {
  guarded("host drained", [this] {
    shell_.waiting_task_hosts.remove(sender());
    QTimer::singleShot(0, this, [this] { _retry_close(); });
  });
}

void MainWindow::closeEvent(QCloseEvent* event) {
  try {
    // A second request by the user while the close waits for running work ends the process now.
    if (shell_.close_pending && !shell_.close_retry) _quit_now();
    // `retry`: the close is tried again by itself once the work has ended; while that waits, the
    // close counts as pending.
    auto refuse = [this, event](const QString& text, bool retry = true) {
      feedback()->showMessage(text);
      event->ignore();
      if (retry) shell_.close_pending = true;
    };
    // The close is tried again once the worker's thread has ended, one turn later, so that what
    // the worker's own end handlers queued (a follow-up task among it) comes first and is waited
    // for in turn.
    auto retry_after = [this](FuncWorker* worker) {
      if (shell_.waiting_task_hosts.contains(worker)) return;
      shell_.waiting_task_hosts.insert(worker);
      when_ended(worker, this, [this, worker] {
        guarded("worker ended", [this, worker] {
          shell_.waiting_task_hosts.remove(worker);
          QTimer::singleShot(0, this, [this] { _retry_close(); });
        });
      });
    };

    _stop_coach_timers();

    if (running(platforms_.platform_status_worker)) {
      FuncWorker* probe = platforms_.platform_status_worker;
      refuse(QStringLiteral("正在结束平台登录巡检，请稍候…"));
      log().info("关闭窗口: 请求取消平台登录巡检");
      probe->cancel();
      retry_after(probe);
      return;
    }

    // An import dialog runs its worker on a task host of its own; it is asked by name, so that the
    // status says what the close waits for, and every task_finished of it retries the close.
    std::vector<ImportPlaylistDialog*> unsettled;
    for (const auto& dialog : platforms_.retired_import_dialogs)
      if (dialog && dialog->worker()) unsettled.push_back(dialog);
    if (platforms_.import_dialog && platforms_.import_dialog->worker()) unsettled.push_back(platforms_.import_dialog);
    if (!unsettled.empty()) {
      platforms_.close_after_import = true;
      for (ImportPlaylistDialog* dialog : unsettled) dialog->close();
      refuse(QStringLiteral("正在取消导入任务，请稍候…"));
      log().info("关闭主窗口: 等待导入任务安全收尾");
      return;
    }

    const auto hosts = active_hosts();
    if (!hosts.empty()) {
      for (const auto& host : hosts) {
        if (!shell_.waiting_task_hosts.contains(host.get())) {
          shell_.waiting_task_hosts.insert(host.get());
          connect(host.get(), &TaskHost::drained, this, &MainWindow::_on_host_drained);
        }
        if (auto* dialog = qobject_cast<QDialog*>(host->owner())) dialog->close();
        host->close_request();
      }
      refuse(QStringLiteral("正在安全结束后台任务，请稍候…"));
      return;
    }

    if (ui_.device_playlists) ui_.device_playlists->cancel_scene_guide();

    if (updates_.update_timer) updates_.update_timer->stop();
    if (updates_.update_dialog) updates_.update_dialog->close();
    if (running(updates_.update_worker)) {
      log().info("关闭窗口: 请求取消更新检查，等待自然退出");
      refuse(QStringLiteral("正在结束更新检查，请稍候…"));
      updates_.update_worker->cancel();
      retry_after(updates_.update_worker);
      return;
    }

    if (DeviceBackupsDialog* backups = devices_.device_backups_dialog) {
      if (backups->is_restoring()) {
        refuse(QStringLiteral("正在完成歌单恢复，请稍候…"), false);
        return;
      }
      if (!backups->wait_for_load(2000)) {
        refuse(QStringLiteral("正在读取设备歌单，请稍候…"), false);
        return;
      }
      if (!backups->close()) {
        refuse(QStringLiteral("设备歌单窗口仍在收尾，请稍候…"), false);
        return;
      }
    }

    if (running(tasks_.worker)) {
      log().info("关闭窗口: 请求取消当前任务，等待自然收尾");
      refuse(QStringLiteral("正在收尾后台任务，请稍候…"));
      tasks_.worker->cancel();
      retry_after(tasks_.worker);
      return;
    }

    if (devices_.poll_timer) devices_.poll_timer->stop();
    if (library_.scan_refresh_timer) library_.scan_refresh_timer->stop();
    library_.scan_in_progress = false;

    std::vector<FuncWorker*> background;
    if (running(devices_.poll_worker)) background.push_back(devices_.poll_worker);
    if (running(platforms_.cover_worker)) background.push_back(platforms_.cover_worker);
    for (const auto& [key, worker] : devices_.backup_workers)
      if (running(worker)) background.push_back(worker);
    for (const auto& [id, worker] : library_.qq_id_workers)
      if (running(worker)) background.push_back(worker);
    for (FuncWorker* worker : devices_.job_workers)
      if (running(worker)) background.push_back(worker);
    if (!background.empty()) {
      for (FuncWorker* worker : background) retry_after(worker);
      refuse(QStringLiteral("正在结束后台扫描，请稍候…"));
      log().info("关闭窗口: 等待 %d 个后台线程退出", int(background.size()));
      return;
    }

    _release_background_workers();
    if (platforms_.platform_service) platforms_.platform_service->stop();
    shell_.close_pending = false;
    QMainWindow::closeEvent(event);
  } catch (...) {
    log().exception("关闭窗口失败");
    event->ignore();
  }
}

void MainWindow::_release_background_workers() {
  disconnect_results(devices_.poll_worker);
  for (auto& [key, worker] : devices_.backup_workers) {
    disconnect_results(worker);
    if (worker) worker->deleteLater();
  }
  devices_.backup_workers.clear();
  devices_.backup_pending.clear();
  if (platforms_.cover_worker) {
    disconnect_results(platforms_.cover_worker);
    platforms_.cover_worker = nullptr;
  }
  for (auto& [id, worker] : library_.qq_id_workers) disconnect_results(worker);
  library_.qq_id_workers.clear();
  // A device job that has ended is only released here; its result reaches nothing any more.
  for (FuncWorker* worker : devices_.job_workers) {
    QObject::disconnect(worker, &FuncWorker::succeeded, nullptr, nullptr);
    QObject::disconnect(worker, &FuncWorker::failed, nullptr, nullptr);
  }
}

void MainWindow::_quit_now() {
  log().info("关闭窗口: 再次关闭，立即退出");
  if (tasks_.worker) tasks_.worker->cancel();
  if (updates_.update_worker) updates_.update_worker->cancel();
  if (platforms_.platform_status_worker) platforms_.platform_status_worker->cancel();
  for (const auto& host : active_hosts()) host->cancel_all();
  try {
    if (platforms_.platform_service) platforms_.platform_service->stop();
  } catch (...) {
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // No destructor runs: a thread object whose thread still runs is never destroyed, and a copy
  // cut short leaves only its ".part" file, which the next sync removes.
  ::_exit(0);
}

}  // namespace corvalen::ui
