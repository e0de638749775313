#include "application/sync/sync_plan.h"
#include "devices/layout.h"
#include "domain/audio_formats.h"

#include "application/scenes/visibility.h"
#include "application/scenes/visibility_parked.h"
#include "domain/filenames.h"
#include "util/folder_names.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

#include <QHash>

#include <algorithm>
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

// What backups on the device account for: the device names and source paths of their tracks, and
// of the files of removed rows that are still on the device.
struct BackupAccount {
  QSet<QString> names;
  QSet<QString> sources;

  void add(const Json& entries) {
    if (!entries.is_array()) return;
    for (const Json& e : entries) {
      if (!e.is_object()) continue;
      const QString name = json_text(e, "device_name").trimmed();
      if (!name.isEmpty()) names.insert(name);
      const QString source = json_text(e, "source_path");
      if (!source.isEmpty()) sources.insert(source);
    }
  }
};

// The readable backups of the device: the one of the playlist being synced, and the others. Without
// a playlist id every backup is another's.
struct DeviceBackups {
  BackupAccount own;
  BackupAccount others;
};

DeviceBackups device_backups(const stdfs::path& data_root, const std::optional<QString>& playlist_id) {
  DeviceBackups out;
  std::vector<Json> backups;
  try {
    backups = storage::load_playlist_backups(data_root);
  } catch (const std::exception&) {
    return out;
  }
  for (const Json& b : backups) {
    if (!b.is_object()) continue;
    QString id;
    if (auto it = b.find("id"); it != b.end()) {
      if (it->is_string())
        id = to_qstring(*it).trimmed();
      else if (it->is_number_integer())
        id = QString::number(it->get<long long>());
    }
    BackupAccount& account = playlist_id && !id.isEmpty() && id == playlist_id->trimmed() ? out.own : out.others;
    for (const char* key : {"tracks", storage::BACKUP_REMOVED_KEY})
      if (auto it = b.find(key); it != b.end()) account.add(*it);
  }
  return out;
}

}  // namespace

QString source_text(const Track& track) { return fs::from_path(fs::to_path(track.path)); }

DeviceFile device_file_of(const Track& track, const QString& name) {
  return DeviceFile{.device_name = name,
                    .sha256 = track.sha256,
                    .size = track.size,
                    .source_path = source_text(track),
                    .origin = track.origin};
}

namespace {

// Records of older versions, and tracks that are their own library file, name no library file.
bool same_origin(const DeviceFile& record, const Track& track) {
  return record.origin.isEmpty() || track.origin.isEmpty() || record.origin == track.origin;
}

}  // namespace

bool copy_of(const DeviceFile& record, const Track& track) {
  return record.source_path == source_text(track) && same_origin(record, track);
}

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
      parked(std::move(o.parked)),
      playlist_id(std::move(o.playlist_id)),
      kept_sources(std::move(o.kept_sources)),
      block_size(o.block_size),
      reserve(o.reserve),
      io(std::move(o.io)) {
  if (!manifest) manifest = storage::load_manifest(data_root);
  if (!parked) parked = detail::parked_originals(data_root);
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

QStringList planned_device_names(const std::vector<Track>& selected, const storage::DeviceManifest* manifest) {
  // The names already recorded for the selected sources are taken first, so that no track
  // named before them can take one: two tracks "a/song.mp3" and "b/song.mp3" keep song.mp3 and
  // song-2.mp3 whatever their order.
  domain::UsedNames used;
  QHash<QString, QString> kept;
  if (manifest) {
    QHash<QString, std::vector<const DeviceFile*>> recorded;  // source -> its records, in manifest order
    for (const auto& [name, rec] : manifest->files)
      if (!rec.source_path.isEmpty()) recorded[rec.source_path].push_back(&rec);
    for (const Track& t : selected) {
      if (is_ncm(t)) continue;
      const QString src = source_text(t);
      const auto records = recorded.constFind(src);
      if (records == recorded.cend() || kept.contains(src)) continue;
      const QString rule = domain::device_safe_name(fs::file_name_of(t.path));
      for (const DeviceFile* rec : *records) {
        const QString& name = rec->device_name;
        if (!same_origin(*rec, t) || used.contains(name) || !domain::is_unique_variant(name, rule)) continue;
        kept.insert(src, name);
        used.insert(name);
        break;
      }
    }
  }
  QStringList out;
  for (const Track& t : selected) {
    if (is_ncm(t)) continue;
    const auto k = kept.constFind(source_text(t));
    if (k != kept.cend()) {
      out << *k;
      kept.erase(k);  // one track per source keeps the name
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

QSet<QString> parked_originals(const stdfs::path& data_root) {
  QSet<QString> out;
  try {
    const ParkedLog log = load_parked(data_root);
    for (const auto& [key, entry] : log.parked)
      if (!entry.original.isEmpty()) out.insert(entry.original);
  } catch (const stdfs::filesystem_error&) {
    return {};
  } catch (const std::system_error&) {
    return {};
  } catch (const std::invalid_argument&) {
    return {};
  }
  return out;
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
  const auto rec = manifest.files.find(name);
  if (rec != manifest.files.end() && copy_of(rec->second, track) && rec->second.sha256 == track.sha256 &&
      static_cast<int64_t>(size) == track.size)
    return {rec->second, parked};
  QString digest;
  try {
    digest = hash_file(p);
  } catch (const stdfs::filesystem_error&) {
    return {std::nullopt, parked};
  }
  DeviceFile df{.device_name = name, .sha256 = digest, .size = static_cast<int64_t>(size)};
  if (rec != manifest.files.end()) {
    df.source_path = rec->second.source_path;
    df.origin = rec->second.origin;
  }
  return {df, parked};
}

QString find_stale_name(const storage::DeviceManifest& manifest, const Track& track, const domain::UsedNames& planned) {
  const QString source = source_text(track);
  for (const auto& [name, rec] : manifest.files) {
    if (rec.source_path == source && same_origin(rec, track) && !planned.contains(name)) return name;
  }
  return {};
}

}  // namespace detail

SyncPlan build_plan(SyncContext& ctx) {
  if (!ctx.manifest) throw std::logic_error("SyncContext without manifest");
  storage::DeviceManifest& manifest = *ctx.manifest;
  const bool conservative = !manifest.valid;
  SyncPlan plan;
  plan.device_free = ctx.device_free;
  plan.manifest_present = manifest.valid;

  const int64_t block = std::max<int64_t>(1, ctx.block_size.value_or(1));
  const int64_t free = ctx.device_free - ctx.reserve.value_or(0);
  int64_t used = 0;
  domain::UsedNames planned;
  const QStringList names = planned_device_names(ctx.selected, &manifest);
  qsizetype next_name = 0;
  fs::FolderNames listing;
  const stdfs::path root = ctx.resolved_root().path();

  for (const Track& track : ctx.selected) {
    if (is_ncm(track)) {
      plan.items.push_back(PreviewItem{.action = PreviewAction::FAILED,
                                       .track = track,
                                       .device_name = domain::device_safe_name(fs::file_name_of(track.path)),
                                       .reason = QStringLiteral("NCM 未转换（加密容器），需先转换")});
      continue;
    }
    const QString name = names[next_name++];
    planned.insert(name);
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
      if (!manifest.files.count(name)) manifest.record(device_file_of(track, name));
    } else if (copy && copy_of(*copy, track)) {
      item.action = PreviewAction::UPDATE;
      item.parked = parked;
      item.reason = parked ? QStringLiteral("指纹变化，原子覆盖（保持停放）") : QStringLiteral("指纹变化，原子覆盖");
    } else if (copy && copy->source_path.isEmpty()) {
      item.action = PreviewAction::CONFLICT;
      item.reason = QStringLiteral("同名不同内容且非本应用管理（设备上已有用户文件）");
    } else if (copy) {
      item.action = PreviewAction::CONFLICT;
      item.reason = QStringLiteral("同名不同内容且非本曲（设备文件来自其他源）");
    } else {
      const QString stale = detail::find_stale_name(manifest, track, planned);
      if (!stale.isEmpty() && detail::device_name_usable(ctx.resolved_root(), stale)) item.stale_device_name = stale;
    }
    if (item.action == PreviewAction::ADD || item.action == PreviewAction::UPDATE) {
      const int64_t need = block_rounded(item.bytes, block);
      if (used + need > free) {
        item.action = PreviewAction::OVER_CAPACITY;
        item.bytes = 0;
        item.reason = QStringLiteral("本批放不下，手动调整选曲后重试");
      } else {
        used += need;
      }
    }
    plan.items.push_back(std::move(item));
  }

  if (!conservative && !manifest.files.empty()) {
    // The names the plan gives its tracks, and the earlier names its adds replace once they land.
    domain::UsedNames claimed = planned;
    // Sources of which a track meets another file under its name: an unplanned file of that
    // source may be the track's only copy on the device.
    QSet<QString> unsettled;
    for (const PreviewItem& it : plan.items) {
      if (!it.stale_device_name.isEmpty()) claimed.insert(it.stale_device_name);
      if (!it.track || is_ncm(*it.track)) continue;
      if (it.action == PreviewAction::CONFLICT) unsettled.insert(source_text(*it.track));
    }
    const QSet<QString> kept(ctx.kept_sources.begin(), ctx.kept_sources.end());
    const QSet<QString> parked_names = ctx.parked.value_or(QSet<QString>{});
    // Only a file this playlist's backup accounts for is this playlist's to delete: one that no
    // readable backup lists (a run whose backup could not be written) stays. A file another
    // playlist's backup names, or that the manifest says was made from a source such a backup lists
    // (a backup that named another file of that source twice left it out), is that playlist's to
    // keep.
    const DeviceBackups backups = device_backups(ctx.data_root, ctx.playlist_id);
    for (const auto& [name, rec] : manifest.files) {
      if (!backups.own.names.contains(name)) continue;
      if (parked_names.contains(name)) continue;
      if (!detail::device_name_usable(ctx.resolved_root(), name)) continue;
      const stdfs::path visible = ctx.device_root / fs::to_path(name);
      if (!regular_file(visible) && regular_file(ctx.device_root / fs::to_path(name + OFF_SUFFIX))) continue;
      if (claimed.contains(name)) continue;  // one file on a case-blind device
      // A selected source keeps the files the plan gives its tracks; another file of it is the copy
      // of a row that is gone (one file reached through two music folders, one of its rows removed).
      if (!rec.source_path.isEmpty() && (kept.contains(rec.source_path) || unsettled.contains(rec.source_path)))
        continue;
      if (backups.others.names.contains(name)) continue;
      if (!rec.source_path.isEmpty() && backups.others.sources.contains(rec.source_path)) continue;
      const QString src = rec.source_path.isEmpty() ? QStringLiteral("未知") : rec.source_path;
      plan.items.push_back(PreviewItem{.action = PreviewAction::DELETE,
                                       .device_name = name,
                                       .reason = QStringLiteral("歌单已移除（源：") + src + QStringLiteral("）"),
                                       .stale_device_name = name});
    }
  }
  return plan;
}

}  // namespace corvalen::application
