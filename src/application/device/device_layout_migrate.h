#pragma once
// Migration of the older data folders ("corvalen", layout 1) of a device into its current data
// folder ".corvalen": the inventory (plan), the lock, the merges of manifest, playlist backups
// and covers, scene memory and parking log, the verification, the layout record, what becomes of
// the older folders and the report file. Logs through
// "corvalen.application.device_layout_migrate" (the run's failures only).
//
// Entry points for callers: plan_migration() (read only) and migrate() (dry run or real run).
#include "base/progress.h"
#include "devices/device_io.h"
#include "devices/layout.h"
#include "util/json.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace corvalen::application {

// Extensions (lower case, with the dot) that count as audio inside the migration.
const std::set<QString>& audio_exts();
inline constexpr const char* MIGRATION_ID = "layout-v1-to-v2";

// One clash the migration met and resolved.
struct Conflict {
  QString kind;  // "manifest", "track", "cover", "playlist", "audio", "parked", "legacy"
  QString key;
  QString detail;
  QString archived;
  Json to_dict() const;
  bool operator==(const Conflict&) const = default;
};

struct MigrationPlan {
  devices::DeviceLayout layout;
  QString canonical;
  // The older folders that take part, in the layout's order.
  std::vector<devices::LegacyRoot> legacy;
  QStringList playlist_ids;
  QStringList conflicts;
  // Objects with "name", "size", "duplicate", "kept".
  std::vector<Json> duplicate_audio;
  // Older folders that would take part but are reached through a link or lie outside the
  // volume: never merged, renamed or compared.
  std::vector<devices::LegacyRoot> refused;

  bool needed() const { return !legacy.empty(); }
  QString summary() const;
};

struct MigrationReport {
  QString canonical;
  QStringList legacy;
  bool dry_run = false;
  bool ok = true;
  QString error;
  int merged_playlists = 0;
  int merged_tracks = 0;
  int manifest_files = 0;
  int covers = 0;
  std::vector<Conflict> conflicts;
  std::vector<std::pair<QString, QString>> renamed;
  // Duplicate audio files that were deleted.
  QStringList deduped_audio;
  QString report_path;
  Json to_dict() const;
};

struct MigrateOptions {
  bool dry_run = false;
  bool keep_legacy = false;
  bool dedupe_audio = false;
  bool confirm_audio = false;
  ProgressFn on_progress;  // accepted for callers; the migration reports no progress of its own
  // The handle of the device root the caller opened for its command; none: one opened here.
  std::shared_ptr<devices::DeviceIo> io{};
  // How the device lock is waited for; a cancelled wait ends the run as CancelledError.
  devices::DeviceLockWait lock_wait = devices::bounded_wait();
};

// Reads the device only: no write, no lock. File-system errors of a confirmed duplicate
// vanishing in between reach the caller.
MigrationPlan plan_migration(const devices::DeviceLayout& layout);

// One migration pass, holding the device lock (devices::DeviceLock) for all of its writing. Every
// change goes through the device handle. Refusals and every failure from the lock on come back
// as a report with `ok` false; an error of the inventory reaches the caller, and so does the
// cancellation of the wait for the lock (CancelledError: nothing was changed).
MigrationReport migrate(const devices::DeviceLayout& layout, const MigrateOptions& options = {});

namespace detail {

// The migration's clock (local time); returns the previous one, empty restores the default.
using Clock = std::function<QDateTime()>;
Clock set_migrate_clock(Clock clock);
QString now();    // ISO 8601 with offset, to the second
QString stamp();  // "%Y%m%d-%H%M%S"

// Runs before each step of a real run, inside the lock, with the step's name ("manifest",
// "playlists", "scene_ui", "parked", "verify", "layout", "legacy" (once per older folder),
// "dedupe", "report"); a throw fails the run at that step. Returns the previous hook.
using StepHook = std::function<void(const QString& step)>;
StepHook set_migrate_step_hook(StepHook hook);

// A regular file (no link followed) that holds a JSON object; absent for anything else.
std::optional<Json> read_json(const std::filesystem::path& path);
// Indent 1, non-ASCII kept, written atomically through the device handle; creates the parent
// folders.
void write_json(const fs::Beneath& io, const std::filesystem::path& path, const Json& payload);
QString sha256(const std::filesystem::path& path);
// a >= b as text in code-point order; a missing value counts as empty text.
bool newer(const QString& a, const QString& b);
std::vector<std::filesystem::path> playlist_files(const std::filesystem::path& root);
std::set<QString> music_audio_names(const std::filesystem::path& music_root);
std::vector<std::filesystem::path> iter_audio(const std::filesystem::path& folder, bool recursive = false);
// The older folders that take part, and those refused because a link or the volume's edge
// stands in the way.
std::pair<std::vector<devices::LegacyRoot>, std::vector<devices::LegacyRoot>> legacy_roots(
    const devices::DeviceLayout& layout);
std::vector<Json> duplicate_audio(const devices::DeviceLayout& layout, const std::vector<devices::LegacyRoot>& legacy);

// The merges write into the current data folder through `io`, the handle of the volume root.
void merge_manifest(const fs::Beneath& io, const devices::DeviceLayout& layout,
                    const std::vector<devices::LegacyRoot>& legacy, MigrationReport& report);
std::optional<std::filesystem::path> find_cover(const QString& rel, const std::vector<std::filesystem::path>& roots);
void merge_playlists(const fs::Beneath& io, const devices::DeviceLayout& layout,
                     const std::vector<devices::LegacyRoot>& legacy, MigrationReport& report, const QString& stamp);
void merge_scene_ui(const fs::Beneath& io, const devices::DeviceLayout& layout,
                    const std::vector<devices::LegacyRoot>& legacy);
void merge_parked(const fs::Beneath& io, const devices::DeviceLayout& layout,
                  const std::vector<devices::LegacyRoot>& legacy, MigrationReport& report);
void verify(const devices::DeviceLayout& layout, int expected_playlists, int expected_manifest);
std::pair<QString, QString> legacy_rename(const fs::Beneath& io, const devices::LegacyRoot& item, bool keep_legacy,
                                          const QString& stamp);
// The text of a kept older folder's "README.txt".
QString readme_text();

}  // namespace detail

}  // namespace corvalen::application
