#pragma once
// The sync use case over one library database: the inputs of one sync and its report, the
// preview that prepares every playlist row and plans it against the device, and the execution
// that probes the device, settles its data folder, copies and deletes through the engine and
// writes the playlist backup.
#include "application/library/library_maintenance.h"
#include "application/sync/sync_execute.h"
#include "application/sync/track_preparation.h"
#include "base/progress.h"
#include "devices/discovery.h"
#include "domain/models.h"

#include <QString>
#include <QStringList>
#include <cstdint>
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

// The orchestrator's logger, "corvalen.orchestrator".
Logger& orchestrator_log();

// All inputs of one sync. The first three fields have to be given.
struct SyncRequest {
  devices::DiscoveredDevice device{};
  int64_t playlist_id = 0;
  QString db_path{};
  QString target_subdir{};
  int bitrate = 320;  // carried for callers; the sync does not read it
  // Whether execute runs the plan's deletions: absent while nobody has decided (the sync use
  // case asks the user then), false when declined, true when confirmed. Only true deletes.
  std::optional<bool> confirm_deletions{};
  std::optional<QStringList> scan_roots_override{};  // carried for callers; the sync does not read it
};

// The result of one sync.
struct SyncReport {
  int scanned = 0;
  // Plan items per stored action value, in the order in which the actions first occur.
  std::vector<std::pair<QString, int>> planned{};
  int transferred = 0;
  int failed = 0;
  int deleted = 0;
  int converted = 0;
  double elapsed_s = 0.0;
  bool layout_migrated = false;
  QStringList errors{};

  // Nothing failed and no error (an aborted sync has errors but no failed items).
  bool ok() const { return failed == 0 && errors.isEmpty(); }
  // The count under a stored action value in `planned`; 0 when absent.
  int planned_count(const QString& action) const;
  // Selected tracks that this sync left off the device although they are not there yet: those
  // over the device's capacity, in conflict with a device file, or unavailable.
  int not_transferred() const;
  // The one-line result that the log and the command line print.
  QString summary() const;
};

// Reads a playlist's name from the library; absent when there is no such playlist. May throw
// database, file-system or invalid-value errors.
using PlaylistNameReader = std::function<std::optional<QString>(const QString& db_path, int64_t playlist_id)>;

// The playlist's name for the device backup: the stored name without surrounding white space, or
// "playlist-<id>" when the playlist is missing, its name is blank, or the library cannot be read
// (the last with a warning).
QString playlist_name(const SyncRequest& req, const PlaylistNameReader& read_name);
// The same over the library itself (read_playlist_name).
QString playlist_name(const SyncRequest& req);

// The stored name of a playlist, read through a connection of its own that is closed again on
// every way out; absent when there is no such playlist.
std::optional<QString> read_playlist_name(const QString& db_path, int64_t playlist_id);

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
  // the library throws.
  std::pair<domain::SyncPlan, std::vector<domain::Track>> preview(const SyncRequest& req) const;

  // Runs a plan from preview on the device as it was previewed (nothing is planned again) and
  // reports the result. A device that cannot take the sync gives a report with the reason;
  // cancellation and layout failures propagate without a report.
  SyncReport execute(const SyncRequest& req, const domain::SyncPlan& plan, const std::vector<domain::Track>& selected,
                     const SyncExecuteOptions& options = {}) const;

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
