#pragma once
// The preview of one sync: for every selected track what the sync does with its file in the flat
// sync root (add, update, skip, conflict, over capacity, failed), and the device files the program
// wrote earlier that the sync would now delete. Decided by content (SHA-256 and size); the plan
// reads the device but never writes to it.
#include "application/sync/sync_engine.h"
#include "devices/device_io.h"
#include "domain/filenames.h"
#include "domain/models.h"
#include "storage/device_claims.h"
#include "storage/manifest.h"
#include "util/resolved_root.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace corvalen::application {

// The reason of a song that is not copied because the old song under its name, which the playlist
// let go, was not allowed to be deleted.
inline const QString TEXT_REPLACE_DECLINED = QStringLiteral("同名旧歌曲仍在设备上：本次未允许删除，新歌曲未复制");

// The suffix of a file being written (a parked file is written as "<name>.off.part").
inline const QString PART_SUFFIX = QStringLiteral(".part");

// Room kept free on the device for the data folder's own files (manifest, playlist backup, parking
// log), so that the last copy and the closing manifest save never meet a full device.
constexpr int64_t DATA_RESERVE_BASE = 256 * 1024;
constexpr int64_t DATA_RESERVE_PER_ENTRY = 1024;
// Allocation unit assumed when the device's cannot be read.
constexpr int64_t DEFAULT_BLOCK_SIZE = 4096;

// The input of one plan and of one plan execution.
struct SyncContext {
  std::filesystem::path device_root;  // the sync root: every file of the sync lies directly in it
  std::vector<domain::Track> selected;
  int64_t device_free = 0;
  std::filesystem::path data_root{};                  // the device data folder
  std::optional<storage::DeviceManifest> manifest{};  // loaded at construction when none
  // The playlist being synced (decimal text). Only files its backup on the device records writing
  // are deleted, and none that a backup of another playlist names; when absent, every backup is
  // another's and nothing is deleted.
  std::optional<QString> playlist_id{};
  // The library that syncs (storage::library_id); a backup another library wrote is never the
  // playlist's own. Absent: a backup's library is not looked at.
  std::optional<QString> library{};
  // Whether and how the medium ignores letter case (FAT, exFAT): names then compare folded by its
  // rule, in the manifest and against the backups.
  text::CaseRule folds_case{};
  // Options::library_file and Options::in_playlist. A recorded file that no backup names (a run
  // ended between its manifest and its backup, or its backup could not be written) is the
  // playlist's to delete once its record says this library wrote it and no playlist of the
  // library holds its song (for a product, the library file it was made from); one whose record
  // names no library or another stays, counted among the files let go where it was made from a
  // file of the library. No in_playlist: such a file stays.
  std::function<bool(const QString& path)> library_file{};
  std::function<bool(const QString& path)> in_playlist{};
  // What the backups on the device say, read with the manifest (at construction).
  std::shared_ptr<const storage::DeviceClaims> claims{};
  // The SHA-256 of manifest.json as the context read it; empty when it was given or there is none.
  QString manifest_digest{};
  // The names build_plan recorded in the manifest for copies it found in place (adoption).
  QStringList adopted{};
  // The names whose manifest record the plan took anew from their file, read again because the
  // record's digest disagreed with the playlist's backup or with the track the file was found to
  // hold (the record was wrong; the file is what it holds).
  QStringList mended{};
  // Source texts of tracks of this playlist whose preparation failed this time: their earlier
  // device copies stay (no deletion).
  QStringList kept_sources{};
  // Why the file of a song copied as it is (no origin) cannot be read now; none when it can. The
  // plan asks it before it gives an add or an update room on the device: such a song fails at its
  // row, takes no room and replaces no file, and its copies on the device stay. Asked with whether
  // the device holds a copy of the song (at its name or an earlier one). None: not asked.
  std::function<std::optional<QString>(const QString& path, bool device_copy)> unreadable{};
  // Allocation unit of the device (statvfs f_frsize of the sync root when none) and the bytes kept
  // free for the data folder (DATA_RESERVE_BASE + DATA_RESERVE_PER_ENTRY per record and track
  // when none).
  std::optional<int64_t> block_size{};
  std::optional<int64_t> reserve{};
  // The device root's handle every change of the run goes through; none: the execution opens one
  // on the folder that holds the sync root and the data folder.
  std::shared_ptr<devices::DeviceIo> io{};
  // Folders on the device whose entries the execution renamed or removed since it last synced
  // them. They are synced before every manifest save (the manifest is the commit point: a name
  // it holds has its folder entry on the medium) and when the run ends, once each.
  std::set<std::filesystem::path> unsynced_folders{};
  // The token in the names of the run's ".part" files, noted in the data folder before the first
  // copy; drawn by the execution (or the first copy) when empty.
  QString part_token{};
  // Throws CancelledError once cancellation was requested; asked while the context reads the
  // device's records, and by the plan and its recheck as they go through the tracks and records.
  std::function<void()> check_cancelled{};

  struct Options {
    // The device's data folder, as its layout says; none: the one found in the sync root, which
    // then counts as a device of its own.
    std::optional<std::filesystem::path> data_root{};
    std::optional<storage::DeviceManifest> manifest{};
    // What the backups say, as read before for the same playlist, library and medium; none: read
    // at construction.
    std::shared_ptr<const storage::DeviceClaims> claims{};
    // The digest of the manifest given, as it was read.
    QString manifest_digest{};
    std::optional<QString> playlist_id{};
    std::optional<QString> library{};
    // None: devices::medium_folds_case of the data folder.
    std::optional<text::CaseRule> folds_case{};
    // Whether a path is a file of the syncing library (storage::ClaimsQuery::library_file), and
    // whether one is a file on this computer (storage::ClaimsQuery::computer_file).
    std::function<bool(const QString& path)> library_file{};
    std::function<bool(const QString& path)> computer_file{};
    // Whether a playlist of the syncing library holds a track made from the file at a path (its
    // file, its product, its converted file).
    std::function<bool(const QString& path)> in_playlist{};
    // The playlist's name as its backup records it (storage::ClaimsQuery::playlist_name).
    std::function<QString()> playlist_name{};
    QStringList kept_sources{};
    std::function<std::optional<QString>(const QString& path, bool device_copy)> unreadable{};
    std::optional<int64_t> block_size{};
    std::optional<int64_t> reserve{};
    std::shared_ptr<devices::DeviceIo> io{};
    std::function<void()> check_cancelled{};
  };
  // Sets the fields and completes the record: manifest and backups are read from the data folder
  // (the manifest when not given); the block size and reserve
  // are settled. Cancellation is asked between the reads.
  SyncContext(std::filesystem::path device_root, std::vector<domain::Track> selected, int64_t device_free,
              Options options);
  SyncContext(std::filesystem::path device_root, std::vector<domain::Track> selected, int64_t device_free);

  // The sync root, resolved once for the whole plan or execution (again only when `device_root`
  // was changed since).
  const fs::ResolvedRoot& resolved_root() const;

 private:
  mutable std::shared_ptr<const fs::ResolvedRoot> resolved_root_{};
};

// The plan of one sync. Adds records for copies found on the device with the track's content to
// the context's manifest (adoption); writes nothing to the device. A recorded file is deleted
// only when the playlist's own backup records writing it (storage::DeviceClaims::own_wrote), no
// other backup keeps it, no track of the plan may need it (its name, a conflict's earlier copy)
// and no backup on the device is unreadable; in that last case the plan holds no deletion and
// says why (deletions_blocked). A recorded file that no backup names is deleted the same way when
// it was made from a file of the library that no playlist of the library holds (SyncContext::
// in_playlist) when its record names this library. The files let go that stay are counted (kept_for_others, held_back,
// untold). A track whose name is held by a file the playlist let go and may delete is an add that replaces it
// (replaced_device_name): the deletion goes first.
domain::SyncPlan build_plan(SyncContext& ctx);

// A plan made earlier (before the run waited for the device) decided again against what the
// context read while holding the device: a deletion the records no longer allow goes, a skip
// whose file has gone from the device becomes an add, an update of a file that is no longer the
// track's copy becomes a conflict, and an add that replaces a file whose deletion is withdrawn or
// not confirmed (`confirm_deletions` not true) becomes a conflict that says why. Nothing is added
// that the plan did not hold; reads only the folders of the plan's skips.
domain::SyncPlan recheck_plan(SyncContext& ctx, const domain::SyncPlan& plan,
                              std::optional<bool> confirm_deletions = std::nullopt);

// let_go_text of the files the plan leaves on the device that the playlist let go.
QString let_go_text(const domain::SyncPlan& plan);

// The manifest records of the context's kept sources (earlier copies of tracks whose preparation
// failed this time), in manifest order; the playlist backup lists them as "planned".
std::vector<domain::DeviceFile> kept_device_files(const SyncContext& ctx);

// The device name of every non-NCM track of `selected`, in order, by the plan's naming rule: the
// name that `manifest` records for a copy of the track when it is one of the rule's names for the
// track (so that reordering tracks that share a file name renames nothing), else the rule's name
// made unique against the names given so far and those kept for the other tracks. A copy of the
// track is first one of its source (copy_of, and not another's by its digest: see
// detail::Ownership), then one of its library file under an earlier product name, then, where a
// record states no library file, one with the track's digest; the last two also keep a name that
// differs from the rule's only in letter case.
// `check_cancelled`, when given, is asked as the tracks and records are gone through.
QStringList planned_device_names(const std::vector<domain::Track>& selected,
                                 const storage::DeviceManifest* manifest = nullptr,
                                 const storage::DeviceClaims* claims = nullptr,
                                 const std::function<void()>& check_cancelled = {});

// The text form of a track's source, as the manifest stores it.
QString source_text(const domain::Track& track);

// The manifest record of the track's copy under `name`, written by `library` (empty: one that
// could not tell its id, or a copy found in place, which no library wrote).
domain::DeviceFile device_file_of(const domain::Track& track, const QString& name, const QString& library = QString());
// The library a record of the file `name` names once this run writes it: the one its record names
// already (a file another library wrote stays hers, whoever brings it up to date), else the
// context's.
QString writing_library(const SyncContext& ctx, const QString& name);
// Whether the manifest's record `rec` names a library other than the context's.
bool other_library_file(const SyncContext& ctx, const domain::DeviceFile& rec);
// Whether the manifest record is of a copy of the track: where both say which library file they
// come from, made from the same one (a product's name that passed from one library file to
// another never makes one's copy the other's, and a product of the track's library file under an
// earlier name is the track's); otherwise made from the file at the track's path.
bool copy_of(const domain::DeviceFile& record, const domain::Track& track);

// A size rounded up to whole blocks.
int64_t block_rounded(int64_t bytes, int64_t block);

namespace detail {

// The copy of `name` on the device (visible, else parked "<name>.off") and whether it is the
// parked one. Unreadable copies count as none.
std::pair<std::optional<domain::DeviceFile>, bool> existing_device_file(const fs::ResolvedRoot& device_root,
                                                                        const QString& name,
                                                                        const storage::DeviceManifest& manifest,
                                                                        const domain::Track& track);

// The manifest's records by what makes a record a track's copy (copy_of): its library file, and
// its source, so that finding a track's earlier copy is a look-up, not a walk of the manifest.
// Made once per plan; records added later under planned names (adoption) are never stale.
class StaleNames {
 public:
  explicit StaleNames(const storage::DeviceManifest& manifest);
  // The first manifest name, in the manifest's order, of a copy of the track (copy_of) that is not
  // planned, or an empty text.
  QString find(const domain::Track& track, const domain::UsedNames& planned) const;

 private:
  // Names in manifest order: of records that name a library file, by it; of every record, by its
  // source; of records that name no library file, by their source.
  QHash<QString, QStringList> by_origin_, by_source_, by_bare_source_;
};

// Whose copy a recorded file is, beyond what the manifest says: a record of an older version
// names no library file, so for a product track (whose source path is a product's name, which
// may have passed from one library file to another) the digest decides. Such a record with
// another digest than the track's is the track's earlier copy unless that digest is another
// selected track's, or another playlist's backup names the file with that digest and not as the
// track's library file's.
class Ownership {
 public:
  Ownership(const std::vector<domain::Track>& selected, const storage::DeviceClaims* claims);
  // copy_of, less the records the digest gives to another; `name` is the record's file.
  bool copy_of_track(const domain::DeviceFile& record, const domain::Track& track, const QString& name) const;

 private:
  QSet<QString> digests_;
  const storage::DeviceClaims* claims_;
};

// Whether `name`, read from the device or a stored file, may be touched under `root`: a safe
// relative name whose path stays inside the root.
bool device_name_usable(const fs::ResolvedRoot& root, const QString& name);

// statvfs f_frsize of the folder, or DEFAULT_BLOCK_SIZE.
int64_t block_size_of(const std::filesystem::path& folder);

// A manifest that could not be read (the context's, valid false) made anew from what the device
// holds and what the playlist backups name: every file an entry or a removed row names is read
// again, and where it holds the digest the entry states, it is recorded with the entry's source,
// library file and the library of its backup (the playlist's own: the context's). What cannot be
// placed (an entry without a digest, a file with other bytes, a file no backup names) is left on
// the device unrecorded. The manifest is then valid and mended (no deletion in this run); one
// whose backups cannot be listed stays damaged.
void mend_damaged_manifest(SyncContext& ctx);
// What a sync says of the run that rebuilt its manifest.
QString mended_manifest_text(const storage::DeviceManifest& manifest);

}  // namespace detail

}  // namespace corvalen::application
