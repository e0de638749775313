#pragma once
// The one use case that syncs one playlist to one device, for the window and the command line
// alike: fill in missing songs (optional), preview, write, link scenes (optional), in this order.
// Callers hand in progress, transfer and cancellation callbacks and draw the result themselves.
#include "application/sync/orchestrator.h"
#include "application/sync/scene_workflow.h"
#include "domain/models.h"

#include <QString>
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::application {

// What the flow needs of the sync orchestrator. The real one wraps a SyncOrchestrator; a
// substitute drives the flow without a device.
class SyncFlowOrchestrator {
 public:
  virtual ~SyncFlowOrchestrator() = default;
  // `check_cancelled` throws once the user has cancelled (empty: nobody cancels).
  virtual std::pair<domain::SyncPlan, std::vector<domain::Track>> preview(
      const SyncRequest& req, const std::function<void()>& check_cancelled) = 0;
  virtual SyncReport execute(const SyncRequest& req, const domain::SyncPlan& plan,
                             const std::vector<domain::Track>& selected, const SyncExecuteOptions& options) = 0;
};

// The orchestrator of the sync engine behind the flow's interface.
class EngineFlowOrchestrator final : public SyncFlowOrchestrator {
 public:
  explicit EngineFlowOrchestrator(QString db_path) : orchestrator_(std::move(db_path)) {}
  std::pair<domain::SyncPlan, std::vector<domain::Track>> preview(
      const SyncRequest& req, const std::function<void()>& check_cancelled) override {
    return orchestrator_.preview(req, check_cancelled);
  }
  SyncReport execute(const SyncRequest& req, const domain::SyncPlan& plan, const std::vector<domain::Track>& selected,
                     const SyncExecuteOptions& options) override {
    return orchestrator_.execute(req, plan, selected, options);
  }
  const SyncOrchestrator& orchestrator() const { return orchestrator_; }

 private:
  SyncOrchestrator orchestrator_;
};

// The missing-song download before a sync: gets the run's progress callback and cancellation
// hook (empty when the caller passed none) and returns what the caller wants back in the result
// (an empty value for nothing).
using SyncDownloadStep =
    std::function<std::any(const ProgressFn& on_progress, const std::function<void()>& check_cancelled)>;

// The complete result of one sync.
struct SyncFlowResult {
  std::any download{};                  // what the download step returned; empty: none
  std::optional<SyncReport> report{};   // the write phase's report
  std::optional<SceneOutcome> scene{};  // absent: no link passed, or the sync did not succeed
};

struct SyncFlowRunOptions {
  // The plan shown to the user and the tracks it was built from. Only the pair is run as given;
  // with either one missing the flow previews again.
  std::optional<domain::SyncPlan> plan{};
  std::optional<std::vector<domain::Track>> selected{};
  SyncDownloadStep download{};
  // Decided when the user started the sync; applied only after a sync that succeeded.
  std::optional<SceneLink> scene_link{};
  // (phase, done, total, detail), shared by every phase.
  ProgressFn on_progress{};
  // Byte progress of the write phase; when given, the write phase reports to it alone.
  TransferCb on_transfer{};
  // Throws the caller's cancellation error once the user has cancelled; handed to the download
  // step and the write phase.
  std::function<void()> check_cancelled{};
  // Absent: the request keeps its own decision; otherwise it replaces the request's.
  std::optional<bool> confirm_deletions{};
};

class SyncFlow {
 public:
  // Without an orchestrator the flow makes one of the engine over db_path and keeps it for its
  // lifetime; preview and run always talk to the same one. `apply_visibility` replaces the
  // visibility change of the scene link (tests); empty: the engine's.
  explicit SyncFlow(const QString& db_path, std::shared_ptr<SyncFlowOrchestrator> orchestrator = nullptr,
                    VisibilityApplier apply_visibility = nullptr);

  const QString& db_path() const { return db_path_; }
  SyncFlowOrchestrator& orchestrator() const { return *orchestrator_; }

  // The orchestrator's plan for the request and the tracks it was built from, unchanged; its
  // errors pass through (an empty or missing playlist among them).
  std::pair<domain::SyncPlan, std::vector<domain::Track>> preview(
      const SyncRequest& req, const std::function<void()>& check_cancelled = {}) const;

  // Download, preview (unless both plan and selected were given), the deletion decision (written
  // into `req`, which the caller sees), write, scene link. No phase is guarded: an error of any
  // phase, cancellation included, ends the run there and no result is made. Problems the write
  // phase reports in its report are no errors.
  SyncFlowResult run(SyncRequest& req, const SyncFlowRunOptions& options = {}) const;

 private:
  QString db_path_;
  std::shared_ptr<SyncFlowOrchestrator> orchestrator_;
  VisibilityApplier apply_visibility_;
};

}  // namespace corvalen::application
