// The platforms area: playlist covers fetched on a background worker of their own, apart from
// the foreground task. One batch at a time; a batch that arrives meanwhile is dropped.
#include "ui/main_window/main_window.h"

#include "application/import/platform_covers.h"
#include "base/logging_setup.h"
#include "ui/main_window/guard.h"
#include "ui/common/message_feedback.h"

namespace corvalen::ui {
namespace {

namespace covers = application::covers;

Logger& log() { return get_log("ui"); }

}  // namespace

void MainWindow::on_refresh_cover(int64_t playlist_id) {
  guarded("refresh cover", [&] {
    log().info("UI 点击: 重新下载封面 id=%s", playlist_id);
    const QString url = _playlist_cover_source(playlist_id);
    if (url.isEmpty()) {
      _set_status_if_idle(QStringLiteral("这个歌单没有平台封面可下载"));
      log().info("重新下载封面跳过（无平台封面 URL）: id=%s", playlist_id);
      return;
    }
    _start_cover_downloads({covers::CoverTask{playlist_id, url}}, true, true);
  });
}

void MainWindow::_start_cover_downloads(const std::vector<covers::CoverTask>& tasks, bool force, bool notify) {
  std::vector<covers::CoverTask> batch;
  for (const covers::CoverTask& task : tasks)
    if (!task.url.isEmpty()) batch.push_back(task);
  if (batch.empty()) return;
  if (platforms_.cover_worker && platforms_.cover_worker->isRunning()) {
    log().info("封面下载已在运行，跳过本批 %d 张", int(batch.size()));
    if (notify) feedback()->showMessage(QStringLiteral("封面正在下载，请稍候"));
    return;
  }
  if (notify) feedback()->showMessage(QStringLiteral("正在下载封面（%1 个）…").arg(batch.size()));

  auto download = MainWindowSeams::cover_download().get();
  const std::filesystem::path db_path = shell_.db_path;
  WorkerOptions options;
  options.parent = this;
  auto* worker =
      new FuncWorker(plain_operation(QStringLiteral("download_covers"),
                                     [download, db_path, batch, force] {
                                       if (download) return QVariant(download(db_path, batch, force));
                                       covers::BatchOptions batch_options;
                                       batch_options.download.force = force;
                                       return QVariant(covers::download_covers(db_path, batch, batch_options));
                                     }),
                     {}, options);
  // Each connection carries this batch's values, not the window's state at delivery.
  connect(worker, &FuncWorker::succeeded, this, [this, notify](const QVariant& result) {
    guarded("covers downloaded", [&] { _on_covers_downloaded(result, notify); });
  });
  connect(worker, &FuncWorker::failed, this,
          [this, notify](const QString& err) { guarded("cover failure", [&] { _on_cover_failed(err, notify); }); });
  connect(worker, &QThread::finished, this,
          [this, worker] { guarded("cover worker finished", [&] { _on_cover_worker_finished(worker); }); });
  platforms_.cover_worker = worker;
  worker->start();
}

void MainWindow::_on_covers_downloaded(const QVariant& result, bool notify) {
  const int count = result.isValid() ? result.toInt() : 0;
  if (count > 0) reload_playlists();
  if (notify)
    feedback()->showMessage(count > 0 ? QStringLiteral("封面已更新：%1 个").arg(count)
                                      : QStringLiteral("封面下载失败，保留当前封面"));
  log().info("封面后台下载结果: 成功 %d 个", count);
}

void MainWindow::_on_cover_failed(const QString& err, bool notify) {
  log().info("封面后台下载失败（已忽略）: %s", err);
  if (notify) feedback()->showMessage(QStringLiteral("封面下载失败，保留当前封面"));
}

void MainWindow::_on_cover_worker_finished(FuncWorker* worker) {
  // A newer worker may have been stored after this one's thread ended: keep it.
  if (platforms_.cover_worker == worker) platforms_.cover_worker = nullptr;
  worker->deleteLater();
}

}  // namespace corvalen::ui
