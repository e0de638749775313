#pragma once
// The device data folder's own files: the manifest of the files the program wrote to the device
// ("manifest.json") and one backup per synced playlist ("playlists/<id>.json"). Where the data
// folder is, is the device layout's to say (devices::find_data_root, devices::DeviceFolders);
// every function here is handed that folder. The writers change the device only through its
// handle (fs::Beneath), so a link on the device never takes a write elsewhere; the readers open
// regular files only, never through a final link. Logs through "corvalen.storage.manifest".
#include "domain/models.h"
#include "util/beneath.h"
#include "util/json.h"
#include "util/text.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvalen::storage {

inline constexpr int MANIFEST_VERSION = 1;
// Names in the playlists folder that are never backups (compared exactly).
const std::set<QString>& reserved_playlist_files();

struct CodePointLess {
  bool operator()(const QString& a, const QString& b) const { return text::code_point_less(a, b); }
};

// The files the program wrote to a device, keyed by their name in the music folder.
struct DeviceManifest {
  std::map<QString, domain::DeviceFile, CodePointLess> files;
  // False when manifest.json existed but was damaged: nothing is known about the device, so
  // callers plan no deletions and never save it back.
  bool valid = true;
  // Whether the entries were rebuilt in this run from the files the device holds and the backups
  // name, in place of a damaged file (not stored): the run that rebuilt them deletes nothing.
  bool mended = false;
  // Of a mended manifest: the device names of the files it could not place (a file a backup names
  // that holds other bytes or whose entry states no digest, a file of the music folder that no
  // backup names), left on the device unrecorded.
  QStringList unplaced{};
  // Whether and how the medium ignores letter case (FAT, exFAT): there two names that fold alike
  // (by the medium's rule, text::case_key, as devices::medium_name_key compares them) reach one
  // file, so they are one entry. Not stored; the caller says it for the medium.
  text::CaseRule folds_case{};

  // The entry of the file that `name` reaches: the one of exactly that name, else on a medium that
  // folds case the one of a name that folds alike (the first in key order); none when there is none.
  const domain::DeviceFile* find(const QString& name) const;
  // The key of that entry; empty when there is none.
  QString key_of(const QString& name) const;
  bool contains(const QString& name) const { return find(name) != nullptr; }
  // Puts the entry under its name; an entry of the same file (the same name, or on a medium that
  // folds case a name that folds alike) is replaced.
  void record(const domain::DeviceFile& df);
  // Removes the entry of the file `name` reaches (every spelling of it on a medium that folds
  // case); a name without one is ignored.
  void drop(const QString& device_name);
  bool operator==(const DeviceManifest& o) const { return files == o.files && valid == o.valid; }
  // Whether record() or drop() changed the entries since the manifest was made or read (neither
  // stored nor compared): a run that changed nothing has nothing of its own to save.
  bool changed() const { return changed_; }
  // Takes the entries as they stand for what the file holds (changed() is false again): for a
  // reader that put back what it read after changing it.
  void mark_read() { changed_ = false; }

 private:
  bool changed_ = false;
  // Folded name -> keys, built when first needed and kept up by record and drop (rebuilt when
  // `files` was changed behind them, or folds_case since it was built).
  const std::multimap<QString, QString>& folded() const;
  mutable std::optional<std::multimap<QString, QString>> folded_{};
  mutable size_t folded_size_ = 0;
  mutable text::CaseRule folded_rule_{};
};

// "<data_root>/manifest.json"; nothing is tested or created.
std::filesystem::path manifest_path(const std::filesystem::path& data_root);

// How a writer of the data folder's records may be spared work.
struct RecordWrite {
  // Asked while the document is made; what it throws ends the write with nothing written. Only for
  // a caller whose record holds nothing the file may lack (a run that changed nothing on the device).
  std::function<void()> check_cancelled{};
  // Called once the record is known to differ from the file, before it is written over.
  std::function<void()> before_write{};
};

// Writes `bytes` over the data folder's `file` (atomically, through the device handle) unless it
// holds them already: the same bytes, or for a `stamped` record (the manifest, a backup) the same
// but for the text of its top-level "updated_at", which thereby tells when the record last changed.
// A sync that changes nothing leaves the device's files as they were, their times included, and
// spares slow flash the write. Returns whether it wrote; a file that cannot be read holds nothing,
// and is written over.
bool write_if_changed(const fs::Beneath& device, const std::filesystem::path& file, std::string_view bytes,
                      bool stamped = false, const std::function<void()>& before_write = nullptr);

// Never throws for a damaged file: it reads as empty with valid false and one WARNING. A probe
// failure other than absence throws std::filesystem::filesystem_error. `check_cancelled`, when
// given, is asked as the records are taken in; what it throws (CancelledError) goes on.
DeviceManifest load_manifest(const std::filesystem::path& data_root, const std::function<void()>& check_cancelled = {});
// The same, with `digest` set to the SHA-256 of the bytes it read (empty when there is no file or
// it could not be read), so that a later reader can tell the file unchanged without parsing it.
DeviceManifest load_manifest(const std::filesystem::path& data_root, QString& digest,
                             const std::function<void()>& check_cancelled = {});

// Writes manifest.json whole, creating the data folder when it is missing, unless the file records
// the same already (write_if_changed); returns whether it wrote. With `layout_schema` 0 the schema
// (and, when `music_root` is empty, the music folder) come from the data folder's layout.json. An
// invalid manifest is refused with std::invalid_argument unless `force` is set, so that a damaged
// but recoverable file is never replaced by an empty list.
bool save_manifest(const fs::Beneath& device, const std::filesystem::path& data_root, const DeviceManifest& manifest,
                   const QString& music_root = QString(), int layout_schema = 0, bool force = false,
                   const RecordWrite& how = {});

// ---- playlist backups ----

struct BackupIssue {
  QString filename;
  QString reason;  // "<type name>: <message>"
  // What the file still states before its damage: its playlist's name, the library that wrote it
  // and the sources (or library files) of its first entries; empty where it cannot be read.
  QString name{};
  QString library{};
  QStringList sources{};
  bool operator==(const BackupIssue&) const = default;
};

struct BackupLoadResult {
  std::vector<Json> backups;
  std::vector<BackupIssue> skipped;
  QString directory;
  QString error;
  QStringList files{};  // the file name of each backup, in the order of `backups`
  // The SHA-256 of the bytes of every file it read, readable or not, by file name.
  QHash<QString, QString> digests{};
  int total() const { return static_cast<int>(backups.size()); }
  bool ok() const { return error.isEmpty(); }
  bool partial() const { return ok() && !skipped.empty(); }
};

// The member of a backup that lists the device files the playlist wrote, whose rows are gone from
// it and whose deletion has not been carried out yet (entries with "device_name" and
// "source_path"). Readers of the playlist's tracks ignore it; it keeps those files the playlist's
// own to delete at a later sync.
inline constexpr const char* BACKUP_REMOVED_KEY = "removed";
// The member of a backup that names the library that wrote it (optional: a backup without it
// counts as the reading library's), and the member of an entry that names the library file its
// device file was made from (where the track is a product of one).
inline constexpr const char* BACKUP_LIBRARY_KEY = "library";
inline constexpr const char* ENTRY_ORIGIN_KEY = "origin";
// The member of a track entry that names the library that wrote its file, where that is another
// library than the backup's (the playlist found the file in place and took it as shared): a
// manifest rebuilt from the backups gives the file back to her.
inline constexpr const char* ENTRY_LIBRARY_KEY = "library";

// Writes "<id>.json" in the playlists folder (creating the data folder when it is missing), unless the
// file records the same already (write_if_changed); returns whether it wrote. The id must be one safe
// file-name component that names no reserved file, and `entries` a JSON array; otherwise std::invalid_argument.
// `schema` 0: 2 when the data folder holds layout.json, else 1. `removed`, when a non-empty array, is written
// under BACKUP_REMOVED_KEY. `library`, when not empty, names the library that wrote the backup
// ("library", right after "id").
bool save_playlist_backup(const fs::Beneath& device, const std::filesystem::path& data_root, const QString& playlist_id,
                          const QString& name, Json entries, const QString& cover = QString(), int schema = 0,
                          Json removed = Json(), const QString& library = QString(), const RecordWrite& how = {});

// `check_cancelled`, when given, is asked as each backup is read; what it throws goes on.
BackupLoadResult load_playlist_backups_report(const std::filesystem::path& data_root,
                                              const std::function<void()>& check_cancelled = {});
std::vector<Json> load_playlist_backups(const std::filesystem::path& data_root);

// What the device's records hold, by the digests of their bytes (as load_manifest and
// load_playlist_backups_report give them), read without parsing: what was read of them before is
// still what they say while this is the same. A folder that cannot be listed makes it unlike any.
struct RecordsDigest {
  QString manifest{};
  QHash<QString, QString> backups{};
  bool listed = true;
  bool operator==(const RecordsDigest& o) const {
    return listed && o.listed && manifest == o.manifest && backups == o.backups;
  }
};
RecordsDigest records_digest(const std::filesystem::path& data_root);

// The one backup file whose stored id equals `backup_id` (trimmed); std::invalid_argument with
// the reason otherwise (empty id, no folder, unreadable folder, no such id, duplicate id).
std::filesystem::path find_playlist_backup_path(const std::filesystem::path& data_root, const QString& backup_id);

namespace detail {
// Returns the same object when its shape is a backup's; std::invalid_argument with the reason.
const Json& validate_playlist_backup(const Json& payload);
// The clock of the manifest and the backups ("updated_at", UTC). Returns the previous one.
using Clock = std::function<QDateTime()>;
Clock set_clock(Clock clock);
}  // namespace detail

}  // namespace corvalen::storage
