#pragma once
// Removing one synced playlist from a device: a read-only preview that classifies every member
// of its backup (deletable, shared, unmanaged, conflicting, missing, parked), and the deletion
// that acts only on a fresh preview: the record alone (backup file and unshared cover, parked
// copies optionally shown again) or the record and its song files. Names from the device are
// compared as the medium compares them (backslash to "/", then on FAT and exFAT by the medium's
// rule for each character, devices::medium_name_key; exactly on a medium that keeps case), as a
// sync does.
// Logs through "corvalen.application.device_playlist_delete".
#include "devices/device_io.h"
#include "devices/layout.h"
#include "storage/manifest.h"
#include "util/json.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace corvalen {
class Logger;
}

namespace corvalen::application {

// "corvalen.application.device_playlist_delete"
Logger& device_playlist_delete_log();

// One member that a file deletion really removes: its visible copy, its parked copy or both.
struct FileTarget {
  QString device_name{};                // as written in the backup
  std::filesystem::path path{};         // the visible copy (need not exist)
  std::filesystem::path parked_path{};  // path + ".off" (need not exist)
  int64_t size = 0;                     // both copies that existed at preview time
  QString manifest_key{};               // exactly as the manifest stores it
  bool operator==(const FileTarget&) const = default;
};

struct DeviceDeletePlan {
  QString backup_id{};
  QString name{};
  std::filesystem::path backup_path{};
  QString updated_at{};
  std::vector<FileTarget> delete_files{};
  QStringList shared_files{};
  QStringList unmanaged_files{};
  QStringList conflict_files{};
  QStringList missing_files{};
  QStringList parked_restorable{};
  QStringList parked_shared{};
  std::optional<std::filesystem::path> cover_path{};
  int64_t bytes_to_delete = 0;
  QString blocked_reason{};
  text::CaseRule folds_case{};  // how the medium ignores letter case (none: it keeps it)

  int deletable_count() const { return static_cast<int>(delete_files.size()); }
};

// Reads only. A bad target (root not a folder, blank id, the device-songs id, no or several
// backups with the id, an unreadable or malformed backup) throws std::invalid_argument.
DeviceDeletePlan preview_device_playlist_delete(const devices::DeviceFolders& device, const QString& backup_id);

// (done, total, device name) after each deletable song of a file deletion.
using DeleteProgressCb = std::function<void(int done, int total, const QString& device_name)>;

struct DeviceDeleteReport {
  bool ok = false;
  bool partial = false;
  QString error{};
  QString name{};
  std::filesystem::path backup_path{};
  QStringList deleted_files{};
  int64_t bytes_released = 0;
  QStringList kept_shared{};
  QStringList kept_unmanaged{};
  QStringList kept_conflicts{};
  QStringList restored_parked{};
  QStringList kept_parked_shared{};
  bool backup_removed = false;
  QStringList errors{};
};

struct DeleteOptions {
  bool delete_files = false;      // false: the record only
  bool unpark_parked = false;     // record only: show the restorable parked copies again
  QString expected_updated_at{};  // non-empty: refuse when the backup changed since
  DeleteProgressCb on_progress{};
  // How the device lock is waited for; a cancelled wait is CancelledError, before anything changed.
  devices::DeviceLockWait lock_wait = devices::bounded_wait();
};

// The preview's invalid-argument errors reach the caller before anything is touched; an
// unexpected failure during the song-file work (a throwing progress callback) reaches it after
// the manifest changes were saved. Everything else is a report.
DeviceDeleteReport delete_device_playlist(const devices::DeviceFolders& device, const QString& backup_id,
                                          const DeleteOptions& options);

namespace detail {
QString as_posix(const QString& name);
// The name with backslashes as "/", as the medium compares it (devices::medium_name_key).
QString fold(const QString& name, text::CaseRule folds_case);
std::optional<QStringList> rel_parts(const QString& name);
// The root (made absolute, links followed) joined with the name's safe segments, when the
// result stays inside the root with every link resolved; absent otherwise.
std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& root, const QString& name);
Json read_backup(const std::filesystem::path& path);
// (name as written, fingerprint) of every member of the list ("tracks", or the removed rows).
std::vector<std::pair<QString, QString>> track_entries(const Json& payload, const char* list = "tracks");
// Folded name -> manifest key, and the folded names that several keys share (folded as the
// manifest's folds_case says).
std::pair<std::map<QString, QString>, std::set<QString>> manifest_index(const storage::DeviceManifest& manifest);
std::optional<std::filesystem::path> cover_target(const std::filesystem::path& data_root, const Json& payload);
bool cover_shared(const std::filesystem::path& data_root, const QString& backup_id,
                  const std::filesystem::path& cover_path, text::CaseRule folds_case);
QString first_error(const QStringList& errors);
std::optional<QString> parked_key_for(const QString& device_name, const QStringList& parked_names,
                                      text::CaseRule folds_case);
// A stored value as text: absent, null, false and "" give ""; texts as they are; other values
// in their Python text form.
QString as_text(const Json& obj, const char* key);

// Removes one regular file; the default lstat()s it first and refuses anything else (a folder,
// a link) with an operating-system error, then unlinks it. Tests replace it to inject
// failures; returns the previous function (an empty one restores the default).
using RemoveFile = std::function<void(const std::filesystem::path&)>;
RemoveFile set_remove_file(RemoveFile remove);
}  // namespace detail

}  // namespace corvalen::application
