#pragma once
// The sync use case over one library database: the preview that prepares every playlist row and
// plans it against the device, and the execution that probes the device, settles its data
// folder, copies and deletes through the engine and writes the playlist backup.
#include "application/library/library_maintenance.h"
#include "application/sync/sync_request.h"
#include "application/sync/sync_execute.h"
#include "application/sync/track_preparation.h"
#include "base/progress.h"
#include "devices/discovery.h"
#include "domain/models.h"
#include "storage/device_claims.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen {
class Logger;
}
namespace corvalen::devices {
struct DeviceLayout;
}

namespace corvalen::application {

// What a sync reads of the migration of an older device data folder (defined with the layout
// step of a sync).
struct MigrationOutcome;
using LayoutMigrator = std::function<MigrationOutcome(const devices::DeviceLayout&)>;

struct SyncExecuteOptions {
  Snapshot* snapshot = nullptr;  // handed to the engine unchanged
  // Gets the phase "sync" once per processed item, unless byte progress goes to on_transfer.
  ProgressFn on_progress{};
  TransferCb on_transfer{};
  // Throws CancelledError once cancellation was requested; checked before every item.
  std::function<void()> check_cancelled{};
  // Called once, holding the device, right before the backup of a run that changed the device's
  // songs is written, or before a backup that is new or differs from the one there is written
  // (also when the run ends early): the scene link notes its change there, so that a run stopped
  // between its backup and the link leaves that change on record. What it throws is the run's
  // failure.
  std::function<void()> before_backup{};
};

class SyncOrchestrator {
 public:
  // Keeps the path; opens nothing.
  explicit SyncOrchestrator(QString db_path) : db_path_(std::move(db_path)) {}
  const QString& db_path() const { return db_path_; }

  // Library maintenance over this database, passed through unchanged: the rescan (absent roots:
  // the library's active folders) and the conversion of every NCM track not converted yet.
  int64_t scan(const std::optional<QStringList>& roots = std::nullopt, const ScanLibraryOptions& options = {}) const {
    return scan_library(db_path_, roots, options);
  }
  int64_t convert_pending(const ProgressFn& on_progress = {}) const {
    return convert_pending_library(db_path_, on_progress);
  }

  // The plan of one sync and the tracks it was computed for, in playlist order. Prepares every
  // row (NCM conversion, post-processing); a row whose preparation fails stays in the plan as a
  // FAILED item at its row. Writes nothing to the device. Throws std::invalid_argument
  // "歌单为空或不存在: id=<id>" for an empty or unknown playlist, and whatever the layout step or
  // the library throws. `check_cancelled` (throws CancelledError once cancellation was requested)
  // is called between the rows' preparations and inside each; what was made by then stays valid.
  std::pair<domain::SyncPlan, std::vector<domain::Track>> preview(
      const SyncRequest& req, const std::function<void()>& check_cancelled = {}) const;

  // Runs a plan from preview on the device as it was previewed (nothing is planned again) and
  // reports the result. A device that cannot take the sync gives a report with the reason;
  // cancellation and layout failures propagate without a report.
  SyncReport execute(const SyncRequest& req, const domain::SyncPlan& plan, const std::vector<domain::Track>& selected,
                     const SyncExecuteOptions& options = {}) const;

  // The playlist backups in the data folder as a sync of the playlist from this library reads
  // them: which backup is the playlist's own and under which id it is written. `folds_case`: how the
  // medium ignores letter case. Never throws.
  storage::DeviceClaims playlist_claims(const std::filesystem::path& data_root, int64_t playlist_id,
                                        text::CaseRule folds_case) const;

 private:
  QString db_path_;
};

namespace detail {

// The source texts under which the device may hold an earlier copy of a track whose preparation
// failed this time: the source itself, its post-processing product, or its NCM products.
QStringList earlier_copy_sources(const domain::Track& source_track);

// Seams over the NCM converter and the data-folder migration used by a sync. Each returns the
// previous one; an empty function restores the built-in one.
NcmConverter set_ncm_converter(NcmConverter convert);
LayoutMigrator set_layout_migrator(LayoutMigrator migrate);

}  // namespace detail

}  // namespace corvalen::application
