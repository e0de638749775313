#include "application/sync/sync_plan.h"
#include "devices/layout.h"
#include "devices/letter_case.h"
#include "domain/audio_formats.h"

#include "application/scenes/visibility.h"
#include "application/scenes/visibility_parked.h"
#include "base/logging_setup.h"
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

DeviceFile device_file_of(const Track& track, const QString& name) {
  return DeviceFile{.device_name = name,
                    .sha256 = track.sha256,
                    .size = track.size,
                    .source_path = source_text(track),
                    .origin = track.origin};
}

namespace {

// A recorded name another track's rule may keep: one of its rule's names, or one that differs from
// those only in letter case.
bool kept_name_of(const QString& name, const QString& rule, bool ignoring_case) {
  if (domain::is_unique_variant(name, rule)) return true;
  return ignoring_case && domain::is_unique_variant(text::casefold(name), text::casefold(rule));
}

}  // namespace

namespace {

// copy_of with the track's source text already made (a look over the whole manifest makes it once).
bool copy_of_source(const DeviceFile& record, const Track& track, const QString& source) {
  if (!record.origin.isEmpty() && !track.origin.isEmpty()) return record.origin == track.origin;
  return record.source_path == source;
}

}  // namespace

bool copy_of(const DeviceFile& record, const Track& track) { return copy_of_source(record, track, source_text(track)); }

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
    if (e.sha256.compare(record.sha256, Qt::CaseInsensitive) == 0 && e.origin != track.origin) return false;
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
      parked(std::move(o.parked)),
      playlist_id(std::move(o.playlist_id)),
      library(std::move(o.library)),
      folds_case(o.folds_case ? *o.folds_case : devices::medium_folds_case(data_root)),
      kept_sources(std::move(o.kept_sources)),
      block_size(o.block_size),
      reserve(o.reserve),
      io(std::move(o.io)),
      check_cancelled(std::move(o.check_cancelled)) {
  const auto check = [this] { ask(check_cancelled); };
  check();
  if (!manifest) manifest = storage::load_manifest(data_root, check_cancelled);
  manifest->folds_case = folds_case;
  claims = std::make_shared<const storage::DeviceClaims>(storage::DeviceClaims::read(
      data_root,
      {.playlist_id = playlist_id, .library = library, .folds_case = folds_case, .check_cancelled = check_cancelled}));
  check();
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

QStringList planned_device_names(const std::vector<Track>& selected, const storage::DeviceManifest* manifest,
                                 const storage::DeviceClaims* claims, const std::function<void()>& check_cancelled) {
  const auto check = [&check_cancelled] { ask(check_cancelled); };
  // The names already recorded for the selected sources are taken first, so that no track
  // named before them can take one: two tracks "a/song.mp3" and "b/song.mp3" keep song.mp3 and
  // song-2.mp3 whatever their order.
  domain::UsedNames used;
  QHash<QString, QString> kept;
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
    // A source keeps one name (one of its tracks); the later passes only for sources none kept.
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
        if (key.isEmpty() || kept.contains(src)) continue;
        const auto found = records.constFind(key);
        if (found == records.cend()) continue;
        const QString rule = domain::device_safe_name(fs::file_name_of(t.path));
        for (const DeviceFile* rec : *found) {
          const QString& name = rec->device_name;
          if (used.contains(name) || !kept_name_of(name, rule, by != By::SOURCE)) continue;
          if (by == By::SOURCE && !ownership.copy_of_track(*rec, t, name)) continue;
          kept.insert(src, name);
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

QString find_stale_name(const storage::DeviceManifest& manifest, const Track& track, const domain::UsedNames& planned) {
  const QString source = source_text(track);
  for (const auto& [name, rec] : manifest.files)
    if (copy_of_source(rec, track, source) && !planned.contains(name)) return name;
  return {};
}

}  // namespace detail

namespace {

const QString TEXT_OTHER_SOURCE = QStringLiteral("同名不同内容且非本曲（设备文件来自其他源）");

// The name whose file a plan item stands for: a deletion's stale name, else its device name.
const QString& item_file(const PreviewItem& item) {
  return item.action == PreviewAction::DELETE && !item.stale_device_name.isEmpty() ? item.stale_device_name
                                                                                   : item.device_name;
}

// What keeps a recorded file from a plan's deletions, besides the records: the names the plan
// gives its tracks and the earlier names its adds replace once they land, and the copies its
// tracks may still need (the sources, library files and digests of tracks that meet another file
// under their name, and the earlier copies of tracks whose preparation failed this time).
class DeletionRule {
 public:
  DeletionRule(const SyncContext& ctx, const std::vector<PreviewItem>& items) : ctx_(ctx) {
    for (const QString& s : ctx.kept_sources) needed_.insert(s);
    for (const PreviewItem& it : items) {
      if (it.action == PreviewAction::DELETE) continue;
      if (!it.device_name.isEmpty()) claimed_.insert(it.device_name);
      if (!it.stale_device_name.isEmpty()) claimed_.insert(it.stale_device_name);
      if (it.action != PreviewAction::CONFLICT || !it.track || is_ncm(*it.track)) continue;
      needed_.insert(source_text(*it.track));
      if (!it.track->origin.isEmpty()) needed_.insert(it.track->origin);
      if (!it.track->sha256.isEmpty()) needed_digests_.insert(it.track->sha256);
    }
    const storage::DeviceClaims& claims = *ctx.claims;
    for (const QString& n : ctx.parked.value_or(QSet<QString>{})) parked_.insert(claims.key(n));
  }

  // Whether the plan may delete the recorded file `name`; `blocked` is not looked at when
  // `despite_damage` (the deletions a damaged record holds back).
  bool allows(const QString& name, const DeviceFile& rec, bool despite_damage = false) const {
    const storage::DeviceClaims& claims = *ctx_.claims;
    if (!despite_damage && claims.blocked()) return false;
    if (!claims.own_wrote(name, rec)) return false;
    if (parked_.contains(claims.key(name))) return false;
    if (claimed_.contains(name)) return false;  // one file on a case-blind device
    // A track that meets another file under its name may have its only copy here (a product whose
    // name passed to another library file); a selected source keeps the files the plan gives its
    // tracks, and another file of it is the copy of a row that is gone (one file reached through
    // two music folders, one of its rows removed).
    if (!rec.source_path.isEmpty() && needed_.contains(rec.source_path)) return false;
    if (!rec.origin.isEmpty() && needed_.contains(rec.origin)) return false;
    if (rec.origin.isEmpty() && needed_digests_.contains(rec.sha256)) return false;
    if (claims.protects(name, &rec)) return false;
    if (!detail::device_name_usable(ctx_.resolved_root(), name)) return false;
    // A file only its parked copy stands for is the scene's to show again.
    const stdfs::path visible = ctx_.device_root / fs::to_path(name);
    return regular_file(visible) || !regular_file(ctx_.device_root / fs::to_path(name + OFF_SUFFIX));
  }

 private:
  const SyncContext& ctx_;
  domain::UsedNames claimed_;
  QSet<QString> needed_;
  QSet<QString> needed_digests_;
  QSet<QString> parked_;
};

PreviewItem deletion_item(const QString& name, const DeviceFile& rec) {
  const QString src = rec.source_path.isEmpty() ? QStringLiteral("未知") : rec.source_path;
  return PreviewItem{.action = PreviewAction::DELETE,
                     .device_name = name,
                     .reason = QStringLiteral("歌单已移除（源：") + src + QStringLiteral("）"),
                     .stale_device_name = name};
}

}  // namespace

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
  const auto check = [&ctx] { ask(ctx.check_cancelled); };
  const QStringList names = planned_device_names(ctx.selected, &manifest, ctx.claims.get(), ctx.check_cancelled);
  // Every name the plan gives, so that no track takes another's file as its earlier copy.
  const domain::UsedNames planned(names);
  const detail::Ownership ownership(ctx.selected, ctx.claims.get());
  qsizetype next_name = 0;
  fs::FolderNames listing;
  const stdfs::path root = ctx.resolved_root().path();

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
      if (!manifest.contains(name)) manifest.record(device_file_of(track, name));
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
    const DeletionRule rule(ctx, plan.items);
    const bool blocked = ctx.claims->blocked();
    for (const auto& [name, rec] : manifest.files) {
      check();
      if (!rule.allows(name, rec, blocked)) continue;
      if (blocked) {
        // An unreadable record may name this file: nothing is deleted, and the plan says why.
        plan.deletions_blocked = ctx.claims->blocked_text();
        break;
      }
      plan.items.push_back(deletion_item(name, rec));
    }
  }
  return plan;
}

SyncPlan recheck_plan(SyncContext& ctx, const SyncPlan& plan) {
  if (!ctx.manifest) throw std::logic_error("SyncContext without manifest");
  const storage::DeviceManifest& manifest = *ctx.manifest;
  SyncPlan out = plan;
  const DeletionRule rule(ctx, plan.items);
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
  const auto check = [&ctx] { ask(ctx.check_cancelled); };
  std::vector<PreviewItem> kept;
  kept.reserve(out.items.size());
  for (PreviewItem& item : out.items) {
    check();
    if (item.action == PreviewAction::DELETE) {
      const QString& name = item_file(item);
      const DeviceFile* rec = manifest.valid ? manifest.find(name) : nullptr;
      if (!rec || !rule.allows(name, *rec)) {
        if (rec && ctx.claims->blocked()) out.deletions_blocked = ctx.claims->blocked_text();
        sync_engine_log().info("删除已撤回: %s（设备上的记录已不允许删除）", name);
        continue;
      }
    } else if (item.action == PreviewAction::SKIP && item.track && !on_device(item.device_name)) {
      // Another run removed it since the plan was made: it is copied again.
      sync_engine_log().info("设备文件已不在，重新复制: %s", item.device_name);
      item.action = PreviewAction::ADD;
      item.bytes = item.track->size;
      item.reason.clear();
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
  return out;
}

}  // namespace corvalen::application
