#include "application/sync/sync_flow.h"

namespace corvalen::application {

SyncFlow::SyncFlow(const QString& db_path, std::shared_ptr<SyncFlowOrchestrator> orchestrator,
                   VisibilityApplier apply_visibility)
    : db_path_(db_path), orchestrator_(std::move(orchestrator)), apply_visibility_(std::move(apply_visibility)) {
  if (!orchestrator_) orchestrator_ = std::make_shared<EngineFlowOrchestrator>(db_path_);
}

std::pair<domain::SyncPlan, std::vector<domain::Track>> SyncFlow::preview(
    const SyncRequest& req, const std::function<void()>& check_cancelled) const {
  return orchestrator_->preview(req, check_cancelled);
}

SyncFlowResult SyncFlow::run(SyncRequest& req, const SyncFlowRunOptions& options) const {
  SyncFlowResult result;
  if (options.download) result.download = options.download(options.on_progress, options.check_cancelled);

  // A plan the user has seen runs as it was shown, even when the download has changed the
  // library since; half a pair is planned afresh.
  std::pair<domain::SyncPlan, std::vector<domain::Track>> fresh;
  const domain::SyncPlan* plan = nullptr;
  const std::vector<domain::Track>* selected = nullptr;
  if (options.plan && options.selected) {
    plan = &*options.plan;
    selected = &*options.selected;
  } else {
    fresh = orchestrator_->preview(req, options.check_cancelled);
    plan = &fresh.first;
    selected = &fresh.second;
  }

  if (options.confirm_deletions.has_value()) req.confirm_deletions = *options.confirm_deletions;

  // The link's change is on record before the backup that makes the songs a scene's: a sync
  // stopped between the two leaves it unfinished for recovery.
  std::function<void()> before_backup;
  if (options.scene_link) before_backup = [&link = *options.scene_link] { note_sync_link(link); };

  result.report = orchestrator_->execute(req, *plan, *selected,
                                         SyncExecuteOptions{.snapshot = nullptr,
                                                            .on_progress = options.on_progress,
                                                            .on_transfer = options.on_transfer,
                                                            .check_cancelled = options.check_cancelled,
                                                            .before_backup = before_backup});

  // Without a link this leaves the device as it is; after a sync that did not succeed, the change
  // noted before its backup (if it got that far) waits for recovery, and the sync says so.
  result.scene = apply_after_sync(options.scene_link, *result.report, options.on_progress, apply_visibility_);
  if (options.scene_link && !result.report->ok() && link_left_unfinished(*options.scene_link))
    result.report->errors << TEXT_SYNC_LEFT_SCENE_CHANGE;
  return result;
}

}  // namespace corvalen::application
