// The sync area: the one-click sync and the preview sync of the selected playlist to the target
// device, both through the one sync use case as the window's foreground task, and their shared
// request builder, scene-link snapshot and result epilogue.
#include "ui/main_window/main_window.h"

#include "application/library/library_cache.h"
#include "application/library/playlist_view.h"
#include "application/sync/sync_report.h"
#include "devices/device_io.h"
#include "devices/layout.h"
#include "ui/common/dialogs.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/main_window/guard.h"
#include "ui/common/message_feedback.h"
#include "ui/devices/preview_dialog.h"

#include <QDialog>
#include <any>

// Declares the result types so that a worker can hand them to the window inside a QVariant, then
// runs the two kinds of sync. Both start from _sync_request and a scene-link snapshot taken from
// the widgets before the task starts; the task plans the link on the device, runs the flow and
// returns a SyncRunResult that ends in _sync_done. The preview is two tasks in a row: the first
// computes a plan, the dialog asks the user, and the second runs the accepted plan with the same
// request and flow objects.
Q_DECLARE_METATYPE(corvalen::application::SyncFlowResult)
Q_DECLARE_METATYPE(corvalen::ui::SyncRunResult)
Q_DECLARE_METATYPE(corvalen::ui::SyncPreview)

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui"); }

// The hooks each operation below declares. _run_async looks for "check_cancelled" among them to
// decide whether the abort button appears, so dropping it would leave the task without one.
const QStringList SYNC_PARAMETERS = {QStringLiteral("on_progress"), QStringLiteral("check_cancelled")};

// The pointer form of any_cast gives null instead of throwing, so an empty value or one of another
// type simply means that there is no summary.
std::optional<application::DownloadSummary> download_summary_of(const std::any& download) {
  if (const auto* summary = std::any_cast<application::DownloadSummary>(&download)) return *summary;
  return std::nullopt;
}

// A run whose device went away (unplugged, unmounted, replaced) has failed as a whole: it ends as
// the task's failure, so the status and the error box say why, instead of a receipt that reads
// like a finished sync with some failed songs. What landed before stays recorded on the device.
application::SyncFlowResult unless_device_gone(application::SyncFlowResult result) {
  // contains compares whole entries, so the text must stand in the list as an entry of its own. A
  // result without a report passes through unchanged. The throw happens inside the operation,
  // which turns the run into a failed task.
  if (result.report && result.report->errors.contains(devices::TEXT_DEVICE_GONE)) throw devices::DeviceGoneError();
  return result;
}

// The request as the worker runs it: a wait for another run's product folder is shown as the
// task's progress line.
application::SyncRequest waiting_shown(const application::SyncRequest& request, const ProgressHook& hook) {
  // Works on a copy because the preview and the sync after it share one request object; a hook
  // stored in the original would outlast the task it reports to.
  application::SyncRequest shown = request;
  shown.on_wait = wait_notice_of(hook);
  return shown;
}

}  // namespace

// ---- the request and its snapshot ----

std::optional<SyncRequestTriple> MainWindow::_sync_request() {
  // Readiness is the precondition for the two optionals dereferenced below: a device and a
  // playlist must both be selected. If it is missing, the reason goes to the log, the status line
  // and a box, and the caller gets nullopt.
  const auto [ready, reason] = _sync_readiness();
  if (!ready) {
    log().info("同步未执行: %s", reason);
    feedback()->showMessage(reason);
    information(this, QStringLiteral("现在无法同步"), reason);
    return std::nullopt;
  }
  SyncRequestTriple triple;
  triple.request.device = *_selected_device();
  triple.request.playlist_id = *_current_playlist_id();
  triple.request.db_path = QString::fromStdString(shell_.db_path.string());
  // Shared ownership lets the flow outlive this call: the running operation holds it and, after a
  // preview, so do the result handler and the second operation.
  triple.flow = std::make_shared<application::SyncFlow>(triple.request.db_path);
  triple.playlist_id = triple.request.playlist_id;
  return triple;
}

// Copies what the link needs out of the widgets while still on the window's thread, because the
// operation that plans the link runs on the worker and must not touch them. request.device stays
// unset until _scene_sync_link_on fills it.
application::SyncLinkRequest MainWindow::_scene_sync_link_request(const DiscoveredDevice& device, int64_t playlist_id) {
  const std::optional<application::PlaylistBrief> brief = _playlist_info(playlist_id);
  application::SyncLinkRequest request;
  request.device_key = device.device_key;
  request.playlist_id = playlist_id;
  request.db_path = QString::fromStdString(shell_.db_path.string());
  // A playlist that is not found or has no name lends its id as the scene name: id 12 gives "12".
  request.scene_name = brief && !brief->name.isEmpty() ? brief->name : QString::number(playlist_id);
  if (ui_.device_playlists) {
    request.scene_mode = ui_.device_playlists->scene_mode();
    if (const auto& shown = ui_.device_playlists->current_device_root())
      request.panel_root = QString::fromStdString(shown->string());
    const QSet<QString> checked = ui_.device_playlists->target_checked_set();
    request.fallback_checked = QStringList(checked.begin(), checked.end());
    // QSet has no defined order, so the list is sorted to make the same ticks give the same
    // request.
    request.fallback_checked.sort();
  }
  return request;
}

std::optional<application::SceneLink> MainWindow::_scene_sync_link_on(application::SyncLinkRequest request,
                                                                      const DiscoveredDevice& device) {
  // Reads the device, which may be slow, so the sync and preview operations call it on the worker.
  // The request is taken by value, and filling in the device leaves the caller's snapshot
  // unchanged.
  request.device = _read_device_folders(device);
  return application::plan_sync_link(request);
}

std::optional<application::DownloadSummary> MainWindow::_download_missing_for_playlist(
    int64_t playlist_id, const application::SessionDownloadOptions& options) {
  return sync_.downloads->download_missing(playlist_id, options);
}

// ---- the one-click sync ----

void MainWindow::on_sync() {
  log().info("UI 点击: 同步到设备（一键）");
  std::optional<SyncRequestTriple> triple = _sync_request();
  if (!triple) return;
  const int64_t playlist_id = triple->playlist_id;
  // Handed to the flow as its download part. Its progress is relabelled as the "download" phase by
  // _download_progress, which returns an empty function when there is no progress hook.
  application::SyncDownloadStep download_step = [this, playlist_id](const corvalen::ProgressFn& on_progress,
                                                                    const std::function<void()>& check_cancelled) {
    const ProgressCallback progress = on_progress ? ProgressCallback(on_progress) : ProgressCallback();
    application::SessionDownloadOptions options;
    options.on_progress = _download_progress(progress);
    options.check_cancelled = check_cancelled;
    const std::optional<application::DownloadSummary> summary = _download_missing_for_playlist(playlist_id, options);
    // No summary becomes an empty any, which download_summary_of later reads back as nullopt.
    return summary ? std::any(*summary) : std::any();
  };
  // The scene link reads the device's records: the task plans it before it syncs.
  const application::SyncLinkRequest link_request = _scene_sync_link_request(triple->request.device, playlist_id);
  auto request = std::make_shared<application::SyncRequest>(triple->request);
  auto flow = triple->flow;
  Operation op{QStringLiteral("sync"),
               [request, flow, download_step, link_request](TaskCall& call) {
                 const corvalen::ProgressFn on_progress = progress_of(call.on_progress());
                 application::SyncFlowRunOptions options;
                 options.download = download_step;
                 options.scene_link = _scene_sync_link_on(link_request, request->device);
                 options.on_progress = on_progress;
                 // Transfer progress is wired only if there is a hook to call. The file counts go
                 // in as done and total, and speed and song name as the detail: 3 of 12 files at
                 // 2097152 bytes per second is shown as "同步 3/12 · 2.0 MB/s · " and the name.
                 if (on_progress) {
                   options.on_transfer = [on_progress](const application::TransferProgress& p) {
                     on_progress(QStringLiteral("transfer"), static_cast<int>(p.done_files),
                                 std::max(1, static_cast<int>(p.total_files)),
                                 _format_speed(p.bytes_per_sec) + QStringLiteral(" · ") + p.current_name);
                   };
                 }
                 options.check_cancelled = cancel_of(call.check_cancelled());
                 // No plan has been shown to the user on this path, so no deletion has been
                 // confirmed. _show_preview is where the flag can become true.
                 options.confirm_deletions = false;
                 application::SyncRequest run = waiting_shown(*request, call.on_progress());
                 // The device check comes first: if it throws, no result is built and
                 // _sync_done_with_download does not run.
                 return QVariant::fromValue(_sync_run_result(unless_device_gone(flow->run(run, options))));
               },
               SYNC_PARAMETERS};
  _run_async(
      QStringLiteral("同步中..."), std::move(op), [this](const QVariant& result) { _sync_done_with_download(result); },
      true, [this](const QString&) { _refresh_devices_after_failure(); });
}

SyncRunResult MainWindow::_sync_run_result(application::SyncFlowResult result) {
  // The names are taken before the result is moved into the return value; afterwards its scene
  // would be in a moved-from state.
  QStringList names;
  if (result.scene && result.scene->report)
    names = application::device_scene_names(result.scene->link.device, result.scene->report->checked);
  return {std::move(result), names};
}

void MainWindow::_sync_done_with_download(const QVariant& payload) {
  // The throw is caught in _on_worker_done, which reports that handling the result failed although
  // the task itself succeeded.
  if (!payload.canConvert<SyncRunResult>()) throw std::invalid_argument("读取结果形状无效");
  const auto run = payload.value<SyncRunResult>();
  const application::SyncFlowResult& result = run.flow;
  const std::optional<application::DownloadSummary> download = download_summary_of(result.download);
  // The download step may have added songs to the library, so the cache is dropped before the
  // track and playlist lists are loaded again.
  library_.library_cache->invalidate();
  reload_tracks();
  reload_playlists();
  if (download && (download->downloaded() != 0 || download->failed != 0))
    log().info("一键同步下载摘要: %s", download->summary());
  // A flow result without a report is treated as a default, empty one, so the epilogue still runs.
  _sync_done(result.report.value_or(application::SyncReport{}), download, result.scene, run.scene_names);
}

// ---- the preview sync ----

void MainWindow::on_preview_sync() {
  log().info("UI 点击: 预览同步");
  std::optional<SyncRequestTriple> triple = _sync_request();
  if (!triple) return;
  const application::SyncLinkRequest link_request =
      _scene_sync_link_request(triple->request.device, triple->playlist_id);
  auto request = std::make_shared<application::SyncRequest>(triple->request);
  auto flow = triple->flow;
  // A first preview makes the products, which may take minutes: the user may stop it. The scene
  // link, which reads the device's records, is planned by the same task.
  Operation op{QStringLiteral("preview"),
               [request, flow, link_request](TaskCall& call) {
                 // The link travels with the plan in the preview result, so the sync after the
                 // dialog uses this one and does not plan it again.
                 std::optional<application::SceneLink> link = _scene_sync_link_on(link_request, request->device);
                 auto [plan, selected] =
                     flow->preview(waiting_shown(*request, call.on_progress()), cancel_of(call.check_cancelled()));
                 return QVariant::fromValue(SyncPreview{std::move(plan), std::move(selected), std::move(link)});
               },
               SYNC_PARAMETERS};
  _run_async(
      QStringLiteral("计算预览..."), std::move(op),
      [this, request, flow](const QVariant& result) {
        if (!result.canConvert<SyncPreview>()) throw std::invalid_argument("读取结果形状无效");
        const auto preview = result.value<SyncPreview>();
        _show_preview(request, flow, preview.plan, preview.selected, preview.link);
      },
      true, [this](const QString&) { _refresh_devices_after_failure(); });
}

void MainWindow::_show_preview(const std::shared_ptr<application::SyncRequest>& req,
                               const std::shared_ptr<application::SyncFlow>& orch, const domain::SyncPlan& plan,
                               const std::vector<domain::Track>& selected,
                               const std::optional<application::SceneLink>& scene_link) {
  PreviewDialog dialog(plan, this, shell_.theme);
  // Closing or rejecting the dialog starts no second task; only the status line says so.
  if (dialogs().exec(dialog) != QDialog::Accepted) {
    feedback()->showMessage(QStringLiteral("已取消同步"));
    return;
  }
  // Set after the user has accepted, since the accepted plan listed its deletions. A plan without
  // deletions leaves it false. It must precede the operation, which copies the request when it
  // runs.
  req->confirm_deletions = !plan.deletions().empty();
  Operation op{QStringLiteral("sync"),
               [req, orch, plan, selected, scene_link](TaskCall& call) {
                 application::SyncFlowRunOptions options;
                 // Plan, songs and link are those of the preview, so the run works from what the
                 // user saw. No download step is set, and of the progress hooks only the wait
                 // notice is passed on.
                 options.plan = plan;
                 options.selected = selected;
                 options.scene_link = scene_link;
                 options.check_cancelled = cancel_of(call.check_cancelled());
                 application::SyncRequest run = waiting_shown(*req, call.on_progress());
                 return QVariant::fromValue(_sync_run_result(unless_device_gone(orch->run(run, options))));
               },
               SYNC_PARAMETERS};
  _run_async(
      QStringLiteral("同步中..."), std::move(op),
      [this](const QVariant& payload) {
        if (!payload.canConvert<SyncRunResult>()) throw std::invalid_argument("读取结果形状无效");
        const auto run = payload.value<SyncRunResult>();
        // nullopt, because this path has no download to summarise.
        _sync_done(run.flow.report.value_or(application::SyncReport{}), std::nullopt, run.flow.scene, run.scene_names);
      },
      true, [this](const QString&) { _refresh_devices_after_failure(); });
}

// ---- the common epilogue and its texts ----

void MainWindow::_sync_done(const application::SyncReport& report,
                            const std::optional<application::DownloadSummary>& download,
                            const std::optional<application::SceneOutcome>& scene, const QStringList& scene_names) {
  const auto [headline, details] = _format_sync_result(report, download, scene, scene_names);
  _refresh_playlist_detail();
  refresh_devices();
  application::SyncToneOptions tone_options;
  tone_options.download = download;
  // A run without a scene part is not a failed one; only a scene that carries an error text
  // counts.
  tone_options.scene_failed = scene && !scene->error.isEmpty();
  tone_options.scene_hid_synced = application::link_hid_synced_songs(scene);
  _show_sync_result(headline, details, application::result_tone(report, tone_options));
  if (scene) log().info("同步联动回执: %s", application::format_link_receipt(scene, scene_names));
  // The box comes last: status, tone and log line are already in place while it waits for the
  // user.
  if (!report.ok()) warning(this, QStringLiteral("同步完成（有失败）"), sync_failure_text(headline, report.errors));
}

QString sync_failure_text(const QString& headline, const QStringList& errors) {
  // One newline here and one before each entry leave an empty line under the headline. With 35
  // errors only the first 20 are listed, which keeps the box on the screen.
  QString text = headline + QStringLiteral("\n");
  for (int i = 0; i < errors.size() && i < 20; ++i) text += QStringLiteral("\n") + errors.at(i);
  return text;
}

std::pair<QString, QString> MainWindow::_format_sync_result(const application::SyncReport& report,
                                                            const std::optional<application::DownloadSummary>& download,
                                                            const std::optional<application::SceneOutcome>& scene,
                                                            const QStringList& scene_names) {
  application::SyncResultOptions options;
  options.download = download;
  options.scene_receipt = application::format_link_receipt(scene, scene_names);
  options.scene_first_time = scene && scene->link.first_time;
  options.scene_parked = application::link_parked_part(scene);
  return application::format_sync_result(report, options);
}

QString MainWindow::_clean_download_reason(const std::optional<QString>& reason) {
  return application::clean_download_reason(reason);
}

}  // namespace corvalen::ui
