// The platforms area, missing songs: "下载缺失歌曲" downloads the songs of a platform playlist that
// have no local file, as the window's foreground task and through the same download step a sync
// uses; the receipt tells how it went, and when songs failed the result dialog offers a forced
// retry of the retryable ones.
#include "ui/main_window/main_window.h"

#include "application/library/library_cache.h"
#include "base/logging_setup.h"
#include "ui/common/dialogs.h"
#include "ui/platforms/download_result_dialog.h"
#include "ui/common/message_feedback.h"

#include <memory>

namespace corvalen::ui {

// What a missing-song task hands back: the step's summary, or why it did not run.
struct MissingDownload {
  std::optional<application::DownloadSummary> summary;
  std::optional<application::DownloadSkip> skipped;
};

}  // namespace corvalen::ui

Q_DECLARE_METATYPE(corvalen::ui::MissingDownload)

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui"); }

}  // namespace

void MainWindow::on_download_missing(std::optional<int64_t> playlist_id) {
  if (!playlist_id) {
    // No placeholder id is looked up: it would wrongly report that every song is local.
    log().info("UI 点击: 下载歌单缺失歌曲（无当前歌单，忽略）");
    return;
  }
  log().info("UI 点击: 下载歌单缺失歌曲 id=%s", *playlist_id);
  const std::optional<application::PlaylistBrief> brief = _playlist_info(*playlist_id);
  if (!brief || !brief->is_platform()) {
    information(this, QStringLiteral("无需下载"), QStringLiteral("这个歌单的歌曲都在本地。"));
    return;
  }
  _start_missing_download(QStringLiteral("下载缺失歌曲..."), *playlist_id, {});
}

void MainWindow::_retry_download_failures(int64_t playlist_id, const QStringList& track_ids) {
  if (track_ids.isEmpty()) return;
  log().info("UI 点击: 重试可重试项 playlist=%s 共 %d 首", playlist_id, int(track_ids.size()));
  application::SessionDownloadOptions options;
  options.only_ids = track_ids;
  options.force = true;
  _start_missing_download(QStringLiteral("重试下载..."), playlist_id, std::move(options));
}

void MainWindow::_start_missing_download(const QString& label, int64_t playlist_id,
                                         application::SessionDownloadOptions options) {
  Operation work{QStringLiteral("download_missing"),
                 [this, playlist_id, options](TaskCall& call) {
                   MissingDownload outcome;
                   application::SessionDownloadOptions step = options;
                   step.on_skipped = [&outcome](application::DownloadSkip why) { outcome.skipped = why; };
                   if (const ProgressHook hook = call.on_progress())
                     step.on_progress = _download_progress(progress_of(hook));
                   outcome.summary = _download_missing_for_playlist(playlist_id, step);
                   return QVariant::fromValue(outcome);
                 },
                 QStringList{QStringLiteral("on_progress")}};
  _run_async(
      label, std::move(work),
      [this, playlist_id](const QVariant& result) {
        const auto outcome = result.value<MissingDownload>();
        _on_download_missing_done(outcome.summary, playlist_id, outcome.skipped);
      },
      /*inject_progress=*/true);
}

void MainWindow::_on_download_missing_done(const std::optional<application::DownloadSummary>& result,
                                           std::optional<int64_t> playlist_id,
                                           std::optional<application::DownloadSkip> skipped) {
  // The step may have downloaded, scanned and matched songs even when it reports failures.
  library_.library_cache->invalidate();
  reload_tracks();
  reload_playlists();

  if (!result) {
    if (skipped == application::DownloadSkip::COOL_DOWN) {
      _show_sync_result(QStringLiteral("下载未开始：距上次下载不足 30 秒，请稍后再试"), QString(),
                        QStringLiteral("warn"));
      return;
    }
    feedback()->showMessage(QStringLiteral("未下载：未登录或不是平台歌单"));
    _show_sync_result(QStringLiteral("下载未开始：未登录平台账号，或当前不是平台歌单"), QString(),
                      QStringLiteral("warn"));
    return;
  }
  const application::DownloadSummary& summary = *result;
  log().info("手动下载缺失歌曲完成: %s", summary.summary());
  if (!summary.aborted.isEmpty()) {
    _show_sync_result(QStringLiteral("下载未开始：") + summary.aborted, QString(), QStringLiteral("warn"));
    information(this, QStringLiteral("需要重新登录"), summary.aborted);
    return;
  }
  const QString details = _format_download_details(summary);
  if (summary.failed > 0) {
    _show_sync_result(QStringLiteral("下载完成：") + summary.headline(), details, QStringLiteral("warn"));
    DownloadResultDialog::RetryFn on_retry;
    if (playlist_id) {
      const int64_t id = *playlist_id;
      // The retry starts a new foreground task, so it waits for the end of the current one.
      on_retry = [this, id](const QStringList& ids) {
        _after_task([this, id, ids] { _retry_download_failures(id, ids); });
      };
    }
    DownloadResultDialog dialog(summary, this, shell_.theme, std::move(on_retry));
    dialogs().exec(dialog);
    return;
  }
  _show_sync_result(QStringLiteral("下载完成：") + summary.headline(), details, QStringLiteral("ok"));
}

QString MainWindow::_format_download_details(const application::DownloadSummary& summary) {
  return summary.failure_details();
}

}  // namespace corvalen::ui
