#include "application/sync/sync_plan.h"
#include "application/sync/sync_request.h"
#include "devices/layout.h"
#include "devices/letter_case.h"
#include "domain/audio_formats.h"

#include "application/scenes/visibility.h"
#include "application/scenes/visibility_parked.h"
#include "base/logging_setup.h"
#include "domain/filenames.h"
#include "util/fmt.h"
#include "util/folder_names.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

#include <QHash>
#include <QMap>

#include <algorithm>
#include <functional>
#include <optional>
#include <sys/statvfs.h>
#include <system_error>
#include <utility>

namespace corvalen::application {

namespace stdfs = std::filesystem;
using domain::DeviceFile;
using domain::PreviewAction;
using domain::PreviewItem;
using domain::SyncPlan;
using domain::Track;

namespace {

bool is_ncm(const Track& t) { return domain::is_ncm(t.path); }

// Asks a cancellation hook, when there is one: once a step of a loop over tracks or records.
void ask(const std::function<void()>& check_cancelled) {
  if (check_cancelled) check_cancelled();
}

// True for a regular file (symlinks followed); absence is false, any other failure throws.
bool regular_file(const stdfs::path& p) {
  std::error_code ec;
  const auto st = stdfs::status(p, ec);
  if (ec) {
    if (fs::is_absent_error(ec)) return false;
    throw stdfs::filesystem_error("status", p, ec);
  }
  return stdfs::is_regular_file(st);
}

}  // namespace

QString source_text(const Track& track) { return fs::from_path(fs::to_path(track.path)); }

DeviceFile device_file_of(const Track& track, const QString& name, const QString& library) {
  return DeviceFile{.device_name = name,
                    .sha256 = track.sha256,
                    .size = track.size,
                    .source_path = source_text(track),
                    .origin = track.origin,
                    .library = library};
}

bool other_library_file(const SyncContext& ctx, const DeviceFile& rec) {
  return ctx.library && !ctx.library->isEmpty() && !rec.library.isEmpty() && rec.library != *ctx.library;
}

QString writing_library(const SyncContext& ctx, const QString& name) {
  if (ctx.manifest)
    if (const DeviceFile* rec = ctx.manifest->find(name); rec && other_library_file(ctx, *rec)) return rec->library;
  return ctx.library.value_or(QString());
}

namespace {

// A recorded name another track's rule may keep: one of its rule's names, or one that differs from
// those only in letter case.
bool kept_name_of(const QString& name, const QString& rule, bool ignoring_case) {
  if (domain::is_unique_variant(name, rule)) return true;
  return ignoring_case &&
         domain::is_unique_variant(devices::medium_name_key(name, true), devices::medium_name_key(rule, true));
}

}  // namespace

bool copy_of(const DeviceFile& record, const Track& track) {
  if (!record.origin.isEmpty() && !track.origin.isEmpty()) return record.origin == track.origin;
  return record.source_path == source_text(track);
}

namespace detail {

Ownership::Ownership(const std::vector<Track>& selected, const storage::DeviceClaims* claims) : claims_(claims) {
  for (const Track& t : selected)
    if (!is_ncm(t) && !t.sha256.isEmpty()) digests_.insert(t.sha256);
}

bool Ownership::copy_of_track(const DeviceFile& record, const Track& track, const QString& name) const {
  if (!copy_of(record, track)) return false;
  if (!record.origin.isEmpty() || track.origin.isEmpty() || record.sha256 == track.sha256) return true;
  // A record that names no library file, of a product track, with other content.
  if (digests_.contains(record.sha256)) return false;
  if (!claims_) return true;
  for (const storage::BackupEntry& e : claims_->others_at(name))
    if (storage::same_digest(e.sha256, record.sha256) && e.origin != track.origin) return false;
  return true;
}

}  // namespace detail

int64_t block_rounded(int64_t bytes, int64_t block) {
  if (bytes <= 0) return 0;
  if (block <= 1) return bytes;
  return (bytes + block - 1) / block * block;
}

SyncContext::SyncContext(stdfs::path root, std::vector<Track> sel, int64_t free)
    : SyncContext(std::move(root), std::move(sel), free, Options{}) {}

SyncContext::SyncContext(stdfs::path root, std::vector<Track> sel, int64_t free, Options o)
    : device_root(std::move(root)),
      selected(std::move(sel)),
      device_free(free),
      data_root(o.data_root ? std::move(*o.data_root) : devices::device_folders(device_root).data_root),
      manifest(std::move(o.manifest)),
      playlist_id(std::move(o.playlist_id)),
      library(std::move(o.library)),
      folds_case(o.folds_case ? *o.folds_case : devices::medium_folds_case(data_root)),
      library_file(o.library_file),
      in_playlist(std::move(o.in_playlist)),
      kept_sources(std::move(o.kept_sources)),
      unreadable(std::move(o.unreadable)),
      block_size(o.block_size),
      reserve(o.reserve),
      io(std::move(o.io)),
      check_cancelled(std::move(o.check_cancelled)) {
  const auto check = [this] { ask(check_cancelled); };
  check();
  manifest_digest = std::move(o.manifest_digest);
  if (!manifest) manifest = storage::load_manifest(data_root, manifest_digest, check_cancelled);
  manifest->folds_case = folds_case;
  const bool damaged = !manifest->valid;
  claims = std::move(o.claims);
  if (!claims)
    claims = std::make_shared<const storage::DeviceClaims>(
        storage::DeviceClaims::read(data_root, {.playlist_id = playlist_id,
                                                .library = library,
                                                .folds_case = folds_case,
                                                .library_file = std::move(o.library_file),
                                                .computer_file = std::move(o.computer_file),
                                                .playlist_name = std::move(o.playlist_name),
                                                .check_cancelled = check_cancelled}));
  check();
  if (damaged) detail::mend_damaged_manifest(*this);
  if (!block_size) block_size = detail::block_size_of(device_root);
  if (!reserve) {
    const int64_t entries = static_cast<int64_t>(manifest->files.size() + selected.size());
    reserve = block_rounded(DATA_RESERVE_BASE + DATA_RESERVE_PER_ENTRY * entries, *block_size);
  }
}

const fs::ResolvedRoot& SyncContext::resolved_root() const {
  if (!resolved_root_ || resolved_root_->path() != device_root)
    resolved_root_ = std::make_shared<const fs::ResolvedRoot>(device_root);
  return *resolved_root_;
}

std::vector<DeviceFile> kept_device_files(const SyncContext& ctx) {
  std::vector<DeviceFile> out;
  if (!ctx.manifest || ctx.kept_sources.isEmpty()) return out;
  for (const auto& [name, rec] : ctx.manifest->files)
    if (!rec.source_path.isEmpty() && ctx.kept_sources.contains(rec.source_path)) out.push_back(rec);
  return out;
}

QStringList planned_device_names(const std::vector<Track>& selected, const storage::DeviceManifest* manifest,
                                 const storage::DeviceClaims* claims, const std::function<void()>& check_cancelled) {
  const auto check = [&check_cancelled] { ask(check_cancelled); };
  // The names already recorded for the selected sources are taken first, so that no track
  // named before them can take one: two tracks "a/song.mp3" and "b/song.mp3" keep song.mp3 and
  // song-2.mp3 whatever their order.
  domain::UsedNames used;
  // The names kept for each source, one per row of it: one file reached through two music folders
  // has a device file per row, and each row keeps one of them when another row of it goes.
  QHash<QString, QStringList> kept;
  QHash<QString, qsizetype> rows;
  for (const Track& t : selected)
    if (!is_ncm(t)) ++rows[source_text(t)];
  if (manifest && !manifest->files.empty()) {
    const detail::Ownership ownership(selected, claims);
    // Records in manifest order: by source; by library file; of no library file, by digest.
    QHash<QString, std::vector<const DeviceFile*>> by_source, by_origin, by_digest;
    for (const auto& [name, rec] : manifest->files) {
      check();
      if (!rec.source_path.isEmpty()) by_source[rec.source_path].push_back(&rec);
      if (!rec.origin.isEmpty())
        by_origin[rec.origin].push_back(&rec);
      else if (!rec.sha256.isEmpty())
        by_digest[rec.sha256].push_back(&rec);
    }
    // A source keeps a name per row; the later passes only for rows that kept none.
    enum class By { SOURCE, ORIGIN, DIGEST };
    for (const By by : {By::SOURCE, By::ORIGIN, By::DIGEST}) {
      const auto& records = by == By::SOURCE ? by_source : by == By::ORIGIN ? by_origin : by_digest;
      if (records.isEmpty()) continue;
      for (const Track& t : selected) {
        check();
        if (is_ncm(t)) continue;
        const QString src = source_text(t);
        const QString key = by == By::SOURCE     ? src
                            : by == By::ORIGIN   ? t.origin
                            : t.origin.isEmpty() ? QString()  // a track that is its own library file
                                                 : t.sha256;
        if (key.isEmpty() || kept.value(src).size() >= rows.value(src)) continue;
        const auto found = records.constFind(key);
        if (found == records.cend()) continue;
        const QString rule = domain::device_safe_name(fs::file_name_of(t.path));
        for (const DeviceFile* rec : *found) {
          const QString& name = rec->device_name;
          if (used.contains(name) || !kept_name_of(name, rule, by != By::SOURCE)) continue;
          if (by == By::SOURCE && !ownership.copy_of_track(*rec, t, name)) continue;
          kept[src] << name;
          used.insert(name);
          break;
        }
      }
    }
  }
  QStringList out;
  for (const Track& t : selected) {
    check();
    if (is_ncm(t)) continue;
    if (const auto k = kept.find(source_text(t)); k != kept.end() && !k->isEmpty()) {
      out << k->takeFirst();  // each row of the source keeps one of its names
    } else {
      out << domain::unique_name(domain::device_safe_name(fs::file_name_of(t.path)), used);
    }
  }
  return out;
}

namespace detail {

int64_t block_size_of(const stdfs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) == 0 && st.f_frsize > 0) return static_cast<int64_t>(st.f_frsize);
  return DEFAULT_BLOCK_SIZE;
}

bool device_name_usable(const fs::ResolvedRoot& root, const QString& name) {
  if (!fs::is_safe_relative_name(name)) return false;
  return root.contains(root.path() / fs::to_path(name));
}

std::pair<std::optional<DeviceFile>, bool> existing_device_file(const fs::ResolvedRoot& device_root,
                                                                const QString& name,
                                                                const storage::DeviceManifest& manifest,
                                                                const Track& track) {
  bool parked = false;
  stdfs::path p = device_root.path() / fs::to_path(name);
  if (!regular_file(p)) {
    p = device_root.path() / fs::to_path(name + OFF_SUFFIX);
    if (!regular_file(p)) return {std::nullopt, false};
    parked = true;
  }
  // A link that leads out of the sync root is no copy of ours.
  if (!device_root.contains(p)) return {std::nullopt, parked};
  std::error_code ec;
  const auto size = stdfs::file_size(p, ec);
  if (ec) return {std::nullopt, parked};
  const DeviceFile* rec = manifest.find(name);
  if (rec && copy_of(*rec, track) && rec->sha256 == track.sha256 && static_cast<int64_t>(size) == track.size)
    return {*rec, parked};
  QString digest;
  try {
    digest = hash_file(p);
  } catch (const stdfs::filesystem_error&) {
    return {std::nullopt, parked};
  }
  DeviceFile df{.device_name = name, .sha256 = digest, .size = static_cast<int64_t>(size)};
  if (rec) {
    df.source_path = rec->source_path;
    df.origin = rec->origin;
  }
  return {df, parked};
}

StaleNames::StaleNames(const storage::DeviceManifest& manifest) {
  for (const auto& [name, rec] : manifest.files) {
    by_source_[rec.source_path] << name;
    if (rec.origin.isEmpty())
      by_bare_source_[rec.source_path] << name;
    else
      by_origin_[rec.origin] << name;
  }
}

QString StaleNames::find(const Track& track, const domain::UsedNames& planned) const {
  const auto first_free = [&planned](const QHash<QString, QStringList>& index, const QString& key) {
    const auto found = index.constFind(key);
    if (found != index.cend())
      for (const QString& name : *found)
        if (!planned.contains(name)) return name;
    return QString();
  };
  // copy_of: where both name a library file, that decides; otherwise the source does.
  const QString source = source_text(track);
  if (track.origin.isEmpty()) return first_free(by_source_, source);
  const QString by_origin = first_free(by_origin_, track.origin);
  const QString by_source = first_free(by_bare_source_, source);
  if (by_origin.isEmpty() || by_source.isEmpty()) return by_origin.isEmpty() ? by_source : by_origin;
  return text::code_point_less(by_source, by_origin) ? by_source : by_origin;
}

}  // namespace detail

namespace {

const QString TEXT_OTHER_SOURCE = QStringLiteral("同名不同内容且非本曲（设备文件来自其他源）");
const QString TEXT_REPLACES = QStringLiteral("同名旧歌曲已移出歌单，先删除再复制");

// The name whose file a plan item stands for: a deletion's stale name, else its device name.
const QString& item_file(const PreviewItem& item) {
  return item.action == PreviewAction::DELETE && !item.stale_device_name.isEmpty() ? item.stale_device_name
                                                                                   : item.device_name;
}

// What becomes of a recorded file in a plan's deletions.
enum class Fate {
  NOT_LET_GO,       // not a file this playlist wrote and let go, or one the plan or a scene still has
  KEPT_FOR_OTHERS,  // let go, but another playlist's backup keeps it
  HELD_BACK,        // let go, but a backup that cannot be read holds every deletion back
  UNTOLD,           // recorded by an old backup of the playlist's id that could not be told its own
  FOREIGN,          // let go, but another library wrote it (its record says so) or keeps it
  UNWRITTEN,        // made from a file of the library, but its record names no library and no backup
  DELETE,
};

// What keeps a recorded file from a plan's deletions, besides the records: the names the plan
// gives its tracks and the earlier names its adds replace once they land, and the copies its
// tracks may still need (the sources, library files and digests of tracks that meet another file
// under their name, and the earlier copies of tracks whose preparation failed this time). Names
// compare as the medium compares them. `freed`: names of conflicts that a deletion of the
// playlist's own may free for their track (they claim nothing).
class DeletionRule {
 public:
  DeletionRule(const SyncContext& ctx, const std::vector<PreviewItem>& items, const QSet<QString>& freed = {})
      : ctx_(ctx) {
    const storage::DeviceClaims& claims = *ctx.claims;
    for (const QString& s : ctx.kept_sources) needed_.insert(s);
    for (const PreviewItem& it : items) {
      if (it.action == PreviewAction::DELETE) continue;
      if (!it.replaced_device_name.isEmpty()) continue;  // its name is the deletion's to free
      if (!it.device_name.isEmpty() && !freed.contains(it.device_name)) claimed_.insert(claims.key(it.device_name));
      if (!it.stale_device_name.isEmpty()) claimed_.insert(claims.key(it.stale_device_name));
      if (it.action != PreviewAction::CONFLICT || !it.track || is_ncm(*it.track)) continue;
      needed_.insert(source_text(*it.track));
      if (!it.track->origin.isEmpty()) needed_.insert(it.track->origin);
      if (!it.track->sha256.isEmpty()) needed_digests_.insert(it.track->sha256);
    }
  }

  Fate fate(const QString& name, const DeviceFile& rec) const {
    const storage::DeviceClaims& claims = *ctx_.claims;
    const bool own = claims.own_wrote(name, rec);
    const bool untold = !own && claims.untold_wrote(name, rec);
    const Unrecorded unrecorded = own || untold ? Unrecorded::NO : unrecorded_of_library(name, rec);
    if (!own && !untold && unrecorded == Unrecorded::NO) return Fate::NOT_LET_GO;
    if (claimed_.contains(claims.key(name))) return Fate::NOT_LET_GO;  // one file on a case-blind device
    // A track that meets another file under its name may have its only copy here (a product whose
    // name passed to another library file); a selected source keeps the files the plan gives its
    // tracks, and another file of it is the copy of a row that is gone (one file reached through
    // two music folders, one of its rows removed).
    if (!rec.source_path.isEmpty() && needed_.contains(rec.source_path)) return Fate::NOT_LET_GO;
    if (!rec.origin.isEmpty() && needed_.contains(rec.origin)) return Fate::NOT_LET_GO;
    if (rec.origin.isEmpty() && needed_digests_.contains(rec.sha256)) return Fate::NOT_LET_GO;
    if (!detail::device_name_usable(ctx_.resolved_root(), name)) return Fate::NOT_LET_GO;
    if (untold) return Fate::UNTOLD;
    if (unrecorded == Unrecorded::NOT_OURS) return Fate::UNWRITTEN;
    // A file another library wrote is hers: this playlist took it as shared, and letting it go
    // drops only its own claim.
    if (other_library_file(ctx_, rec)) return Fate::FOREIGN;
    switch (claims.keeper(name, &rec)) {
      case storage::DeviceClaims::Keeper::THIS_LIBRARY: return Fate::KEPT_FOR_OTHERS;
      case storage::DeviceClaims::Keeper::OTHER_LIBRARY: return Fate::FOREIGN;
      case storage::DeviceClaims::Keeper::NONE: break;
    }
    if (claims.blocked()) return Fate::HELD_BACK;
    return Fate::DELETE;
  }

 private:
  // A file the manifest records and no backup names (a run ended between its manifest and its
  // backup, or one whose backup could not be written), whose song no playlist of the library holds
  // (its source, or for a product the library file it was made from): the playlist's to let go
  // when its record says this library wrote it. One whose record names another library is that
  // library's, which this playlist never held: it is not among the files let go. One whose record
  // names no library (written before records named one, or found in place) is never deleted by
  // this rule; it stays, counted apart (no record says who wrote it), where it was made from a file
  // of this library (two libraries over one music folder both make such files). A library that
  // cannot tell its id tells nothing here.
  enum class Unrecorded { NO, OURS, NOT_OURS };
  Unrecorded unrecorded_of_library(const QString& name, const DeviceFile& rec) const {
    const storage::DeviceClaims& claims = *ctx_.claims;
    if (!ctx_.in_playlist || claims.library_unknown() || claims.named(name)) return Unrecorded::NO;
    const QString& song = rec.origin.isEmpty() ? rec.source_path : rec.origin;
    if (song.isEmpty() || ctx_.in_playlist(song)) return Unrecorded::NO;
    if (!rec.library.isEmpty()) return ctx_.library && rec.library == *ctx_.library ? Unrecorded::OURS : Unrecorded::NO;
    return ctx_.library_file && ctx_.library_file(song) ? Unrecorded::NOT_OURS : Unrecorded::NO;
  }

  const SyncContext& ctx_;
  QSet<QString> claimed_;
  QSet<QString> needed_;
  QSet<QString> needed_digests_;
};

// The size and digest of what the device holds under `name` (its visible copy, else its parked
// one), read again; none when there is none or it cannot be read.
std::optional<std::pair<int64_t, QString>> read_again(const SyncContext& ctx, const QString& name) {
  if (!detail::device_name_usable(ctx.resolved_root(), name)) return std::nullopt;
  for (const QString& file : {name, name + OFF_SUFFIX}) {
    const stdfs::path p = ctx.device_root / fs::to_path(file);
    try {
      if (!regular_file(p)) continue;
      const auto size = static_cast<int64_t>(stdfs::file_size(p));
      return std::pair{size, detail::hash_file(p)};
    } catch (const stdfs::filesystem_error&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Of the files a rebuilt manifest cannot place: what becomes of them and what the user can do. The
// mend's text names the first few; its log line names them all.
const QString TEXT_UNPLACED_KEPT = QStringLiteral("今后视为你自己的文件，不需要的可手动删除");
constexpr qsizetype UNPLACED_NAMED = 3;

// The files of a kind a sync may copy (IMPORT_EXTS) directly in the sync root (a scene's parked
// copy by the name of its file) that `manifest` records none of.
QStringList unnamed_song_files(const SyncContext& ctx, const storage::DeviceManifest& manifest) {
  QStringList out;
  QSet<QString> listed;
  std::error_code ec;
  for (stdfs::directory_iterator it(ctx.device_root, ec), end; !ec && it != end; it.increment(ec)) {
    ask(ctx.check_cancelled);
    std::error_code kind;
    if (it->is_symlink(kind) || !it->is_regular_file(kind)) continue;
    QString name = fs::from_path(it->path().filename());
    if (name.endsWith(OFF_SUFFIX)) name.chop(OFF_SUFFIX.size());
    if (!domain::IMPORT_EXTS.contains(text::extension_of(name)) || manifest.contains(name) || listed.contains(name))
      continue;
    listed.insert(name);
    if (detail::device_name_usable(ctx.resolved_root(), name)) out << name;
  }
  if (ec) sync_engine_log().warning("设备音乐目录无法列举，未列出的文件不计入: %s", fs::from_path(ctx.device_root));
  return out;
}

// The record under `key` takes the size and digest its file was read to hold.
void mend_record(SyncContext& ctx, const QString& key, int64_t size, const QString& digest) {
  DeviceFile rec = ctx.manifest->files.at(key);
  sync_engine_log().warning("manifest 记录的指纹与文件不符，已按重新读取的内容更正: %s（%s → %s）", key, rec.sha256,
                            digest);
  rec.sha256 = digest;
  rec.size = size;
  ctx.manifest->record(rec);
  if (!ctx.mended.contains(key)) ctx.mended << key;
}

// Where the playlist's own backup states another digest for a recorded file than the manifest
// (an entry whose copy was done, a removed row), neither is trusted: the file is read again, and
// where it holds what the backup states, the record was wrong and takes it. A file that holds
// the record's digest, or neither, leaves the record as it is.
void mend_disputed_records(SyncContext& ctx) {
  if (!ctx.manifest->valid || !ctx.claims) return;
  QSet<QString> read;
  for (const storage::BackupEntry& e : ctx.claims->own_entries()) {
    ask(ctx.check_cancelled);
    if ((!e.done && !e.removed) || e.sha256.isEmpty()) continue;
    if (const DeviceFile* rec = ctx.manifest->find(e.device_name); !rec || storage::same_digest(rec->sha256, e.sha256))
      continue;
    const QString key = ctx.manifest->key_of(e.device_name);
    if (read.contains(key)) continue;
    read.insert(key);
    if (const auto held = read_again(ctx, key); held && storage::same_digest(held->second, e.sha256))
      mend_record(ctx, key, held->first, held->second);
  }
}

}  // namespace

namespace detail {

void mend_damaged_manifest(SyncContext& ctx) {
  storage::BackupLoadResult backups;
  try {
    backups = storage::load_playlist_backups_report(ctx.data_root, ctx.check_cancelled);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    sync_engine_log().warning("manifest 损坏，歌单备份也无法读取，记录未重建: %s", error_message(e));
    return;
  }
  if (!backups.ok()) {
    sync_engine_log().warning("manifest 损坏，歌单备份目录无法列举，记录未重建: %s", backups.error);
    return;
  }
  storage::DeviceManifest mended;
  mended.folds_case = ctx.folds_case;
  // The files it cannot place, by the medium's key of their name.
  QMap<QString, QString> unplaced;
  // Each file once: the playlist's own entries first, then those of every other backup, under the
  // library the backup states; an entry of a file another library wrote, which the playlist took
  // as shared, is hers.
  QSet<QString> seen;
  const auto place = [&](const storage::BackupEntry& e, const QString& backup_library) {
    ask(ctx.check_cancelled);
    const QString key = devices::medium_name_key(e.device_name, ctx.folds_case);
    if (e.device_name.isEmpty() || seen.contains(key)) return;
    seen.insert(key);
    if (e.sha256.isEmpty()) {
      unplaced.insert(key, e.device_name);
      return;
    }
    const std::optional<std::pair<int64_t, QString>> held = read_again(ctx, e.device_name);
    if (!held) return;  // not on the device: nothing to record
    if (!storage::same_digest(held->second, e.sha256)) {
      unplaced.insert(key, e.device_name);
      return;
    }
    mended.record(DeviceFile{.device_name = e.device_name,
                             .sha256 = held->second,
                             .size = held->first,
                             .source_path = e.source_path,
                             .origin = e.origin,
                             .library = e.library.isEmpty() ? backup_library : e.library});
  };
  const QString own_library = ctx.library.value_or(QString());
  if (ctx.claims)
    for (const storage::BackupEntry& e : ctx.claims->own_entries()) place(e, own_library);
  for (const Json& b : backups.backups) {
    const QString library = storage::backup_library_of(b);
    for (const char* list : {"tracks", storage::BACKUP_REMOVED_KEY}) {
      const auto it = b.find(list);
      if (it == b.end() || !it->is_array()) continue;
      for (const Json& j : *it) {
        if (!j.is_object()) continue;
        place(storage::backup_entry_of(j), library);
      }
    }
  }
  // A song file of the music folder that no backup names (a run ended between its manifest and
  // its backup) is kept as well, unrecorded: two libraries over one music folder make the same
  // files, so its bytes tell no library it belongs to.
  for (const QString& name : unnamed_song_files(ctx, mended)) {
    ask(ctx.check_cancelled);
    if (const QString key = devices::medium_name_key(name, ctx.folds_case); !seen.contains(key))
      unplaced.insert(key, name);
  }
  mended.mended = true;
  mended.unplaced = unplaced.values();
  std::sort(mended.unplaced.begin(), mended.unplaced.end(), text::code_point_less);
  sync_engine_log().warning("manifest 损坏，已按设备上的文件与歌单备份重建记录: %d 个文件，%d 个无法确认的文件保留不动",
                            static_cast<int64_t>(mended.files.size()), static_cast<int64_t>(unplaced.size()));
  if (!mended.unplaced.isEmpty())
    sync_engine_log().warning("无法确认的文件保留不动（%s）: %s", TEXT_UNPLACED_KEPT,
                              mended.unplaced.join(QStringLiteral("、")));
  *ctx.manifest = std::move(mended);
}

QString mended_manifest_text(const storage::DeviceManifest& manifest) {
  const QStringList& unplaced = manifest.unplaced;
  QString text = pyfmt("manifest 损坏，已按设备上的文件与歌单备份重建记录（%d 个文件",
                       static_cast<int64_t>(manifest.files.size()));
  if (!unplaced.isEmpty()) {
    text += pyfmt("，%d 个无法确认的文件保留不动，%s：%s", static_cast<int64_t>(unplaced.size()), TEXT_UNPLACED_KEPT,
                  unplaced.mid(0, UNPLACED_NAMED).join(QStringLiteral("、")));
    if (unplaced.size() > UNPLACED_NAMED) text += QStringLiteral(" 等");
  }
  return text + QStringLiteral("）：本次不删除任何文件，下次同步起照常删除已移出歌单的文件");
}

}  // namespace detail

namespace {

// A file the playlist let go that a hidden scene parked is deleted as its parked copy: the scene
// shows none of its songs, and one it lets go is not shown before it goes.
PreviewItem deletion_item(const SyncContext& ctx, const QString& name, const DeviceFile& rec) {
  const QString src = rec.source_path.isEmpty() ? QStringLiteral("未知") : rec.source_path;
  return PreviewItem{.action = PreviewAction::DELETE,
                     .device_name = name,
                     .reason = QStringLiteral("歌单已移除（源：") + src + QStringLiteral("）"),
                     .parked = !regular_file(ctx.device_root / fs::to_path(name)) &&
                               regular_file(ctx.device_root / fs::to_path(name + OFF_SUFFIX)),
                     .stale_device_name = name};
}

// The deletion pass over the manifest: the DELETE items (only those `allowed` lets through, when
// given) and the counts of the files let go that stay. Says why nothing is deleted when a record
// refuses it and something waits for it (or the playlist's own record is the damaged one).
void plan_deletions(const SyncContext& ctx, const DeletionRule& rule, SyncPlan& plan,
                    const std::function<bool(const QString& name)>& allowed = {}) {
  const storage::DeviceManifest& manifest = *ctx.manifest;
  const storage::DeviceClaims& claims = *ctx.claims;
  int waiting = 0;
  plan.kept_for_others = plan.held_back = plan.untold = plan.foreign = plan.unwritten = 0;
  if (manifest.mended) {
    // Rebuilt in this run: nothing is deleted before the records are whole again.
    plan.deletions_blocked = detail::mended_manifest_text(manifest);
    return;
  }
  if (manifest.valid) {
    for (const auto& [name, rec] : manifest.files) {
      ask(ctx.check_cancelled);
      switch (rule.fate(name, rec)) {
        case Fate::NOT_LET_GO: break;
        case Fate::KEPT_FOR_OTHERS: ++plan.kept_for_others; break;
        case Fate::UNTOLD: ++plan.untold; break;
        case Fate::FOREIGN: ++plan.foreign; break;
        case Fate::UNWRITTEN: ++plan.unwritten; break;
        case Fate::HELD_BACK:
          ++plan.held_back;
          ++waiting;
          break;
        case Fate::DELETE:
          if (!allowed || allowed(name)) plan.items.push_back(deletion_item(ctx, name, rec));
          break;
      }
    }
  }
  plan.deletions_blocked =
      waiting > 0 || claims.own_damaged() || claims.library_unknown() ? claims.refusal(waiting) : QString();
}

}  // namespace

QString let_go_text(const SyncPlan& plan) {
  return let_go_text(plan.kept_for_others, plan.held_back, 0, plan.untold, plan.foreign, plan.unwritten);
}

SyncPlan build_plan(SyncContext& ctx) {
  if (!ctx.manifest) throw std::logic_error("SyncContext without manifest");
  mend_disputed_records(ctx);
  storage::DeviceManifest& manifest = *ctx.manifest;
  const bool conservative = !manifest.valid || manifest.mended;
  SyncPlan plan;
  plan.device_free = ctx.device_free;
  plan.manifest_present = manifest.valid && !manifest.mended;
  if (manifest.mended) plan.deletions_blocked = detail::mended_manifest_text(manifest);

  const int64_t block = std::max<int64_t>(1, ctx.block_size.value_or(1));
  const int64_t free = ctx.device_free - ctx.reserve.value_or(0);
  int64_t used = 0;
  const auto check = [&ctx] { ask(ctx.check_cancelled); };
  const QStringList names = planned_device_names(ctx.selected, &manifest, ctx.claims.get(), ctx.check_cancelled);
  // Every name the plan gives, so that no track takes another's file as its earlier copy.
  const domain::UsedNames planned(names);
  const detail::Ownership ownership(ctx.selected, ctx.claims.get());
  const detail::StaleNames stale_names(manifest);
  qsizetype next_name = 0;
  fs::FolderNames listing;
  const stdfs::path root = ctx.resolved_root().path();
  // A song copied as it is whose file cannot be read fails at its row before it is given room:
  // it keeps its names, so that no deletion takes the copies the device holds of it.
  const auto readable = [&ctx](PreviewItem& item) {
    if (!ctx.unreadable || !item.track || !item.track->origin.isEmpty()) return true;
    std::optional<QString> reason =
        ctx.unreadable(item.track->path, item.action == PreviewAction::UPDATE || !item.stale_device_name.isEmpty());
    if (!reason) return true;
    item = PreviewItem{.action = PreviewAction::FAILED,
                       .track = std::move(item.track),
                       .device_name = item.device_name,
                       .reason = std::move(*reason),
                       .stale_device_name = item.stale_device_name};
    return false;
  };
  // `freed`: the room of the file an add replaces, which goes first. An add that does not fit
  // even so still lets that file go: its name stays the deletion's to free, so that a later run
  // finds the room and the name (no file is held for a song that never arrives).
  const auto fits = [&](PreviewItem& item, int64_t freed = 0) {
    const int64_t need = block_rounded(item.bytes, block) - freed;
    if (used + need > free) {
      item.action = PreviewAction::OVER_CAPACITY;
      item.bytes = 0;
      item.reason = QStringLiteral("本批放不下，手动调整选曲后重试");
      return false;
    }
    used += need;
    return true;
  };
  // Conflicts whose file the manifest records as it is there: a file the playlist let go may free
  // the name for its new song.
  std::vector<size_t> may_free;
  QSet<QString> freed_names;

  for (const Track& track : ctx.selected) {
    check();
    if (is_ncm(track)) {
      plan.items.push_back(PreviewItem{.action = PreviewAction::FAILED,
                                       .track = track,
                                       .device_name = domain::device_safe_name(fs::file_name_of(track.path)),
                                       .reason = QStringLiteral("NCM 未转换（加密容器），需先转换")});
      continue;
    }
    const QString name = names[next_name++];
    PreviewItem item{.action = PreviewAction::ADD, .track = track, .device_name = name, .bytes = track.size};
    // A first sync of many tracks looks up none of them.
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    const stdfs::path folder = slash < 0 ? root : root / fs::to_path(name.left(slash));
    const QString file = name.mid(slash + 1);
    auto [copy, parked] = listing.may_hold(folder, file) || listing.may_hold(folder, file + OFF_SUFFIX)
                              ? detail::existing_device_file(ctx.resolved_root(), name, manifest, track)
                              : std::pair<std::optional<DeviceFile>, bool>{};
    if (copy && copy->sha256 == track.sha256) {
      item.action = PreviewAction::SKIP;
      item.bytes = 0;
      item.reason = parked ? QStringLiteral("指纹相同（停放中）") : QStringLiteral("指纹相同");
      if (const DeviceFile* rec = manifest.find(name); !rec) {
        manifest.record(device_file_of(track, name));
        ctx.adopted << name;
      } else if (!storage::same_digest(rec->sha256, track.sha256)) {
        // The file was read to hold the track's bytes: the record's digest was wrong.
        mend_record(ctx, manifest.key_of(name), copy->size, track.sha256);
      }
    } else if (copy && ownership.copy_of_track(*copy, track, name)) {
      item.action = PreviewAction::UPDATE;
      item.parked = parked;
      item.reason = parked ? QStringLiteral("指纹变化，原子覆盖（保持停放）") : QStringLiteral("指纹变化，原子覆盖");
    } else if (copy && copy->source_path.isEmpty()) {
      item.action = PreviewAction::CONFLICT;
      item.reason = QStringLiteral("同名不同内容且非本应用管理（设备上已有用户文件）");
    } else if (copy) {
      item.action = PreviewAction::CONFLICT;
      item.reason = TEXT_OTHER_SOURCE;
      if (const DeviceFile* rec = manifest.find(name); !conservative && !parked && rec && rec->sha256 == copy->sha256) {
        may_free.push_back(plan.items.size());
        freed_names.insert(name);
      }
    } else {
      const QString stale = stale_names.find(track, planned);
      if (!stale.isEmpty() && detail::device_name_usable(ctx.resolved_root(), stale)) item.stale_device_name = stale;
    }
    if ((item.action == PreviewAction::ADD || item.action == PreviewAction::UPDATE) && readable(item)) fits(item);
    plan.items.push_back(std::move(item));
  }
  plan.mended = ctx.mended;
  if (conservative || manifest.files.empty()) return plan;

  // A name the playlist's own deletion frees in this run is the new song's: the old file goes
  // first, then the new one is copied.
  if (!may_free.empty()) {
    const DeletionRule rule(ctx, plan.items, freed_names);
    for (const size_t i : may_free) {
      ask(ctx.check_cancelled);
      PreviewItem& item = plan.items[i];
      const QString key = manifest.key_of(item.device_name);
      if (rule.fate(key, manifest.files.at(key)) != Fate::DELETE || !readable(item)) continue;
      item.action = PreviewAction::ADD;
      item.reason = TEXT_REPLACES;
      item.replaced_device_name = key;
      fits(item, block_rounded(manifest.files.at(key).size, block));
    }
  }
  plan_deletions(ctx, DeletionRule(ctx, plan.items), plan);
  return plan;
}

SyncPlan recheck_plan(SyncContext& ctx, const SyncPlan& plan, std::optional<bool> confirm_deletions) {
  if (!ctx.manifest) throw std::logic_error("SyncContext without manifest");
  mend_disputed_records(ctx);
  const storage::DeviceManifest& manifest = *ctx.manifest;
  SyncPlan out = plan;
  const detail::Ownership ownership(ctx.selected, ctx.claims.get());
  fs::FolderNames listing;
  const stdfs::path root = ctx.resolved_root().path();
  const auto on_device = [&](const QString& name) {
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    const stdfs::path folder = slash < 0 ? root : root / fs::to_path(name.left(slash));
    const QString file = name.mid(slash + 1);
    if (!fs::is_safe_relative_name(name)) return true;  // never copied over; the item fails as it did
    try {
      return (listing.may_hold(folder, file) && regular_file(root / fs::to_path(name))) ||
             (listing.may_hold(folder, file + OFF_SUFFIX) && regular_file(root / fs::to_path(name + OFF_SUFFIX)));
    } catch (const stdfs::filesystem_error&) {
      return true;  // not known to be gone: left as planned
    }
  };
  // The deletions the preview showed, as far as the records still allow them.
  QSet<QString> previewed;
  for (const PreviewItem& item : plan.items)
    if (item.action == PreviewAction::DELETE) previewed.insert(item_file(item));
  const auto check = [&ctx] { ask(ctx.check_cancelled); };
  std::vector<PreviewItem> kept;
  kept.reserve(out.items.size());
  for (PreviewItem& item : out.items) {
    check();
    if (item.action == PreviewAction::DELETE) continue;  // decided again below
    if (item.action == PreviewAction::SKIP && item.track && !on_device(item.device_name)) {
      // Another run removed it since the plan was made: it is copied again.
      sync_engine_log().info("设备文件已不在，重新复制: %s", item.device_name);
      item.action = PreviewAction::ADD;
      item.bytes = item.track->size;
      item.reason.clear();
    } else if (const DeviceFile* rec =
                   item.action == PreviewAction::SKIP && item.track && plan.mended.contains(item.device_name)
                       ? manifest.find(item.device_name)
                       : nullptr;
               rec && !storage::same_digest(rec->sha256, item.track->sha256)) {
      // A skip whose record the preview mended (it stated another digest than the track's) rests on
      // the file alone: it is read again, and the record takes the track's digest where the file
      // holds it.
      if (const auto held = read_again(ctx, item.device_name);
          held && storage::same_digest(held->second, item.track->sha256))
        mend_record(ctx, manifest.key_of(item.device_name), held->first, held->second);
    } else if (item.action == PreviewAction::UPDATE && item.track) {
      if (const DeviceFile* rec = manifest.find(item.device_name);
          rec && !ownership.copy_of_track(*rec, *item.track, item.device_name)) {
        item.action = PreviewAction::CONFLICT;
        item.bytes = 0;
        item.parked = false;
        item.reason = TEXT_OTHER_SOURCE;
      }
    }
    kept.push_back(std::move(item));
  }
  out.items = std::move(kept);
  const DeletionRule rule(ctx, out.items);
  const size_t first_deletion = out.items.size();
  plan_deletions(ctx, rule, out, [&](const QString& name) { return previewed.contains(name); });
  QSet<QString> deleting;
  for (size_t i = first_deletion; i < out.items.size(); ++i) deleting.insert(out.items[i].device_name);
  for (const QString& name : previewed)
    if (!deleting.contains(name)) sync_engine_log().info("删除已撤回: %s（设备上的记录已不允许删除）", name);
  // An add that waits for the deletion of the file under its name: without that deletion the old
  // song stays, and the add is a conflict that says why.
  for (PreviewItem& item : out.items) {
    if (item.replaced_device_name.isEmpty() || item.action != PreviewAction::ADD) continue;
    const bool freed = deleting.contains(item.replaced_device_name);
    if (freed && confirm_deletions.value_or(false)) continue;
    item.action = PreviewAction::CONFLICT;
    item.bytes = 0;
    item.reason = freed ? TEXT_REPLACE_DECLINED : TEXT_OTHER_SOURCE;
    item.replaced_device_name.clear();
    if (freed) sync_engine_log().info("%s: %s", TEXT_REPLACE_DECLINED, item.device_name);
  }
  return out;
}

}  // namespace corvalen::application
