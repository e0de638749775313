#pragma once
// Carrying out a sync plan on one device folder: every add and update is copied through
// "<name>.<token>.part", flushed to the medium, checked by size and SHA-256 as the medium holds it, and
// only then renamed onto its name; the manifest records what landed and is saved on every way
// out; deletions run only when confirmed and only for files the manifest records and that still
// hold what it says.
#include "application/sync/copy_ahead.h"
#include "application/sync/sync_engine.h"
#include "application/sync/sync_plan.h"
#include "domain/models.h"

#include <QHash>
#include <QString>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace corvalen::application {

// Copy attempts per file.
constexpr int MAX_RETRIES = 3;
// The manifest is also saved while the run goes on, so that an unplug in a long run loses few
// records of files that landed: after this many processed items since the last save, and only
// once this much time has passed since it, so that saving a large manifest stays a small share
// of a run of quick items.
constexpr int MANIFEST_SAVE_EVERY = 50;
constexpr std::chrono::milliseconds MANIFEST_SAVE_MIN_INTERVAL{2000};
// A save costs in proportion to the records it writes, so on a long run a fixed interval would make
// the saves grow with the square of the count: the wait after a save is also at least this many
// times what that save took, which keeps the saves to a twentieth of the run at most.
constexpr int MANIFEST_SAVE_SPACING = 20;

// The file in the device data folder that names the ".part" files runs may leave: per run its
// token and the device names it copies ({"runs": [{"token": ..., "names": [...]}]}). A list of an
// older form, names without a token, proves no part ours.
inline constexpr const char* PENDING_PARTS_FILE = "pending-parts.json";
// A run's token: this many characters of [0-9a-z], drawn at random. "<name>.<token>.part" takes no
// more room than "<name>.off.part", for which every device name leaves room.
constexpr int PART_TOKEN_LENGTH = 3;

// The name of the part a copy of `file` (the last component of a device name, without the ".off"
// of a parked file) is written through in the run of `token`: "<file>.<token>.part". A user's own
// "<file>.part" is never one of ours.
QString part_file_name(const QString& file, const QString& token);

// The outcome of one processed plan item.
struct ItemResult {
  QString device_name{};
  domain::PreviewAction action = domain::PreviewAction::ADD;
  bool ok = false;
  QString error{};
  int64_t bytes_done = 0;
  // An add that found its file already on the device, as it would have written it, and took it
  // into the manifest without copying.
  bool adopted = false;
  // A transfer that found another file under its name (one that appeared since the plan, or one
  // the manifest no longer records as the track's): that file is not the track's.
  bool name_taken = false;
  bool operator==(const ItemResult&) const = default;
};

// (done, total, item) after each processed item.
using ProgressCb = std::function<void(int64_t done, int64_t total, const domain::PreviewItem& item)>;
// Resume state kept by the caller: device name -> "done" for files written and verified earlier.
using Snapshot = QHash<QString, QString>;

// Makes the product that a transfer copies again, when what the copy read of it is not what the
// track states (products are not flushed, so a crash can leave one whose bytes its record does not
// vouch for); the track of the new product, or absent when the file is no product of the run.
using RemakeProduct = std::function<std::optional<domain::Track>(const domain::Track& stale)>;

struct ExecuteOptions {
  // The user's decision on the plan's deletions: absent while nobody has decided, false when
  // declined, true when confirmed. Only true deletes.
  std::optional<bool> confirm_deletions{};
  ProgressCb on_progress{};
  TransferCb on_transfer{};
  Snapshot* snapshot = nullptr;  // none: a fresh map dropped at the end
  std::function<void()> check_cancelled{};
  // Tried once per track, before its copy counts as failed; none: a mismatch fails the attempt.
  RemakeProduct remake_product{};
  // Where the failure of the closing manifest save goes when nothing else ended the run (the
  // results stand; the device lacks their records): its text. None: the failure is thrown.
  QString* closing_error = nullptr;
  // Gets every result as it is made, so that a caller whose run ends in an error (a cancellation)
  // still knows what was done; the run's return value is a copy of it.
  std::vector<ItemResult>* results = nullptr;
};

// Runs the plan's transfers and, when confirmed, its deletions; one result per processed item
// (transfers in plan order, then deletions). The manifest is saved when the run ends, also through
// a cancellation or an error, unless it is damaged. Cancellation is checked before every item and
// between the chunks of a copy; a cancelled copy leaves no ".part" file. Before its first copy the
// run notes its token and the names it may leave parts of in the data folder (PENDING_PARTS_FILE),
// so that the next run, whichever playlist it syncs, removes what a killed run left; when it ends
// (unless the device went away) its names leave the list again.
std::vector<ItemResult> execute_plan(SyncContext& ctx, const domain::SyncPlan& plan,
                                     const ExecuteOptions& options = {});

namespace detail {

// `ahead`, when given, is the item's copy made ahead of its turn: it serves as the first attempt's
// part, and is marked used when it landed.
ItemResult transfer_one(SyncContext& ctx, const domain::PreviewItem& item, Snapshot& snapshot,
                        const std::function<void(int64_t)>& on_bytes = {},
                        const std::function<void()>& check_cancelled = {}, const RemakeProduct& remake_product = {},
                        CopyAhead::Result* ahead = nullptr);
ItemResult delete_one(SyncContext& ctx, const domain::PreviewItem& item, Snapshot& snapshot);

// A run noted in PENDING_PARTS_FILE.
struct PendingRun {
  QString token;
  QStringList names;
};
// The runs the file notes; none when it is missing, damaged or of the older form.
std::vector<PendingRun> read_pending_parts(SyncContext& ctx);
// Writes the runs, or removes the file when there are none. A failed write is logged, a failed
// removal ignored; the device gone propagates.
void note_pending_parts(SyncContext& ctx, const std::vector<PendingRun>& runs);
// Removes the parts of the runs the file notes that are in the sync root, each by its exact name
// ("<name>.<token>.part" of a noted name and token); returns the runs with the names whose part
// is still there (its removal failed), and adds the count of removed parts to `removed`.
std::vector<PendingRun> remove_noted_parts(SyncContext& ctx, const std::vector<PendingRun>& runs,
                                           int* removed = nullptr);

// Seam between writing a ".part" file and verifying it (tests damage the file there). Returns the
// previous hook.
using AfterWriteHook = std::function<void(const std::filesystem::path& part)>;
AfterWriteHook set_after_write_hook(AfterWriteHook hook);

// Seam over the manifest writer (tests make it fail). Returns the previous one; empty restores
// storage::save_manifest.
using ManifestSaver =
    std::function<void(const std::filesystem::path& data_root, const storage::DeviceManifest& manifest)>;
ManifestSaver set_manifest_saver(ManifestSaver saver);

// Seam over the clock that spaces the saves while a run goes on. Returns the previous one; empty
// restores std::chrono::steady_clock.
using SaveClock = std::function<std::chrono::steady_clock::time_point()>;
SaveClock set_save_clock(SaveClock clock);

}  // namespace detail

}  // namespace corvalen::application
