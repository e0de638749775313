#pragma once
// The playlist backup a sync writes into the device data folder (one entry per device file of the
// playlist, "done" only for files known to be on the device with this content), the playlist's
// own picture cover copied beside it, and the resume-snapshot file of a run.
#include "application/sync/sync_request.h"
#include "application/sync/sync_execute.h"
#include "domain/models.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace corvalen::application {

// The cover fields of a library playlist record.
struct PlaylistCover {
  QString kind{};   // "image" for a picture the user chose
  QString value{};  // its file name in the computer's covers folder
};
// Reads a playlist's cover fields from the library; absent when there is no such playlist. May
// throw database, file-system or invalid-value errors.
using PlaylistCoverReader = std::function<std::optional<PlaylistCover>(const QString& db_path, int64_t playlist_id)>;

// Empty readers read the library database through its own short connection.
struct BackupSources {
  PlaylistNameReader read_name{};
  PlaylistCoverReader read_cover{};
};
// The readers over the library database (connect, PlaylistRepo.get, close).
BackupSources library_sources();

// A track of the playlist whose preparation failed this time but whose earlier copy stays on the
// device under `device_name`: it stays in the backup, as "planned". `file`, the manifest's record
// of that copy, gives the entry what the device holds (digest, source, library file).
struct KeptCopy {
  domain::Track track{};
  QString device_name{};
  std::optional<domain::DeviceFile> file{};
};

// Where and by whom the backup is written, and which of its entries name no file.
struct BackupTarget {
  // The id it is written under (its file "<id>.json" and its cover take it); empty: the playlist's.
  QString id{};
  // The library that writes it ("library"); empty: not stated.
  QString library{};
  // Device names the plan gave tracks that met another file under them (a conflict, a copy that
  // found its name taken): that file is not the track's, so their entries name none.
  const QSet<QString>* unclaimed = nullptr;
  // Files another library wrote (their records name her), by the medium's key of their name
  // (devices::medium_name_key), to that library: their entries say so (ENTRY_LIBRARY_KEY), so
  // that a manifest rebuilt from the backups never gives this library a file it only shares.
  const QHash<QString, QString>* written_by = nullptr;
  // Whether the medium ignores letter case: names that it takes for one file are one (the entries
  // and the removed rows compare so).
  text::CaseRule folds_case{};
  // Asked as the backup is made, for a run that changed nothing on the device (the backup there
  // still records every file of the playlist): what it throws ends the backup with nothing written.
  std::function<void()> check_cancelled{};
  // Called before the backup is written or written over (never when it records the same already).
  std::function<void()> before_write{};
};

// Writes "playlists/<id>.json" in the device data folder through the device handle, unless it
// records the same already (storage::write_if_changed). File-system errors of the writer
// propagate; the cover never blocks the backup. `planned_names` (source text
// -> the device names the plan gave its items, in plan order) names each entry as the plan named
// its file, so a source that stands twice names each of its files once; a track it lacks is named
// by the rule. `removed` are the device files the playlist let go that are still on the device
// (removed_rows): the backup keeps them listed apart from its tracks, with their digests, so that
// they stay this playlist's to delete; one a track entry records with the same digest is left out.
// An entry of a product track names the library file it was made from ("origin").
void backup_playlist(const fs::Beneath& device, const SyncRequest& req, const std::vector<domain::Track>& selected,
                     const std::filesystem::path& data_root, const std::vector<ItemResult>* results,
                     const QSet<QString>* skip_names, const BackupSources& sources,
                     const std::vector<KeptCopy>& kept = {}, const QHash<QString, QStringList>* planned_names = nullptr,
                     const std::vector<domain::DeviceFile>& removed = {}, const BackupTarget& target = {});

// The removed rows of the playlist's backup after a run (on the context's records as the run left
// them): every file the playlist's own backup records writing (an entry of a track, or a removed
// row) that the manifest still records as so written, with the digest, source and library file the
// manifest states; a row of an older version (no digest) that cannot be tied to the manifest's
// record stays as it was while its file is there. When the playlist's own backup could not be
// read, the recorded files no backup names whose records say this library wrote them join them:
// the damaged backup may have named them. backup_playlist leaves out the rows its track entries
// record with the same digest.
std::vector<domain::DeviceFile> removed_rows(const SyncContext& ctx);

// Copies the playlist's chosen picture to "covers/<id><ext>" in the device data folder (`id`:
// the backup's; empty: the playlist's), unless that file holds it already, and returns that
// relative path; empty when there is none or it cannot be copied.
QString playlist_cover_rel(const fs::Beneath& device, const SyncRequest& req, const std::filesystem::path& data_root,
                           const PlaylistCoverReader& read_cover, const QString& id = QString());

// "<folder of db_path>/snapshots/run-<run_id>.json"; nothing is created.
std::filesystem::path snapshot_path(const std::filesystem::path& db_path, int64_t run_id);
// The map stored there; empty when the file is missing or damaged (the latter with a warning).
Snapshot load_snapshot(const std::filesystem::path& path);
void save_snapshot(const std::filesystem::path& path, const Snapshot& snap);

}  // namespace corvalen::application
