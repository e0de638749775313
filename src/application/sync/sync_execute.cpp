#include "application/sync/sync_execute.h"
#include "devices/layout.h"
#include "devices/letter_case.h"
#include "domain/audio_formats.h"
#include "util/seam.h"

#include "application/scenes/visibility.h"
#include "base/logging_setup.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvalen::application {

namespace stdfs = std::filesystem;
using domain::DeviceFile;
using domain::PreviewAction;
using domain::PreviewItem;
using domain::SyncPlan;
using domain::Track;

namespace {

const QString TEXT_NCM_REFUSED = QStringLiteral("拒绝同步未转换的 .ncm（加密容器，耳机不可播放）");
const QString TEXT_SHA_MISMATCH = QStringLiteral("SHA-256 校验失败");
const QString TEXT_NOT_IN_MANIFEST = QStringLiteral("不在 manifest 中，拒绝删除");
const QString TEXT_UNSAFE_NAME = QStringLiteral("设备文件名不安全，拒绝处理");
const QString TEXT_NAME_TAKEN = QStringLiteral("设备上已出现同名文件且内容不同，未覆盖");
const QString TEXT_NOT_OURS = QStringLiteral("设备文件已不是本曲的记录，未覆盖");
const QString TEXT_CHANGED = QStringLiteral("设备文件与 manifest 记录不符，未删除");
const QString TEXT_PART_TAKEN = QStringLiteral("设备上已有同名临时文件（不是本应用留下的），未覆盖");
// A list of names larger than this is no list of ours.
constexpr size_t MAX_PENDING_PARTS_BYTES = size_t(8) << 20;

// A failed attempt whose text is ours (size or hash mismatch).
struct AttemptFailure : std::runtime_error {
  explicit AttemptFailure(const QString& text) : std::runtime_error(text.toStdString()) {}
};

Seam<detail::AfterWriteHook>& after_write_seam() {
  static Seam<detail::AfterWriteHook> s;
  return s;
}
Seam<detail::ManifestSaver>& saver_seam() {
  static Seam<detail::ManifestSaver> s;
  return s;
}

Seam<detail::SaveClock>& save_clock_seam() {
  static Seam<detail::SaveClock> s;
  return s;
}

std::chrono::steady_clock::time_point save_clock_now() {
  const detail::SaveClock c = save_clock_seam().get();
  return c ? c() : std::chrono::steady_clock::now();
}

// Syncs every folder the run changed since its last sync, once each; a folder stays due until
// its sync succeeded.
void sync_changed_folders(SyncContext& ctx, const fs::Beneath& device) {
  for (auto it = ctx.unsynced_folders.begin(); it != ctx.unsynced_folders.end();) {
    device.sync_folder(*it);
    it = ctx.unsynced_folders.erase(it);
  }
}

// The commit point: the folders holding what the manifest names are synced first, so that no
// saved record names an entry the medium may not have yet.
void save(SyncContext& ctx, const fs::Beneath& device, const stdfs::path& base,
          const std::function<void()>& check_cancelled = {}) {
  device.check();
  sync_changed_folders(ctx, device);
  const storage::DeviceManifest& m = *ctx.manifest;
  if (const detail::ManifestSaver saver = saver_seam().get())
    saver(base, m);
  else
    storage::save_manifest(device, base, m, {}, 0, false, {.check_cancelled = check_cancelled});
}

bool is_ncm(const Track& t) { return domain::is_ncm(t.path); }

QString text_of(const std::exception& e) { return error_message(e); }

// The run's device handle, opened on first use when the caller gave none.
const devices::DeviceIo& device_io(SyncContext& ctx) {
  if (!ctx.io) ctx.io = devices::DeviceIo::open(devices::DeviceFolders{ctx.device_root, ctx.data_root}.device_root());
  return *ctx.io;
}

bool regular_here(const fs::Beneath& device, const stdfs::path& p) {
  const auto st = device.status(p);
  return st && st->regular();
}

// Removes the stale copy of a renamed track once the new one is in place; only a file that still
// holds what the manifest says is removed.
void remove_stale(SyncContext& ctx, const QString& stale, Snapshot& snapshot) {
  // By its exact name: on a medium that ignores case, a record the new copy took the place of is
  // gone, and the file under the stale name is the new copy itself.
  const auto found = ctx.manifest->files.find(stale);
  if (found == ctx.manifest->files.end()) return;
  const DeviceFile rec = found->second;
  // Another playlist's backup that names the file keeps it, and so does one that cannot be read.
  if (other_library_file(ctx, rec) ||
      (ctx.claims && (ctx.claims->blocked() || ctx.claims->library_unknown() || ctx.claims->protects(stale, &rec)))) {
    sync_engine_log().info("旧名文件保留（其它歌单或其它音乐库仍在使用，或其备份无法读取）: %s", stale);
    return;
  }
  const fs::Beneath& device = device_io(ctx);
  try {
    if (!detail::device_name_usable(ctx.resolved_root(), stale)) throw AttemptFailure(TEXT_UNSAFE_NAME);
    const stdfs::path p = ctx.device_root / fs::to_path(stale);
    if (regular_here(device, p)) {
      if (!holds(device, p, rec.sha256, rec.size)) throw AttemptFailure(TEXT_CHANGED);
      device.remove(p);
      ctx.unsynced_folders.insert(p.parent_path());
    }
    ctx.manifest->drop(stale);
    snapshot.remove(stale);
  } catch (const devices::DeviceGoneError&) {
    throw;
  } catch (const std::exception& e) {
    sync_engine_log().warning("清理残留失败 %s: %s", stale, text_of(e));
  }
}

// A name the run's deletion freed may still answer for a while on a medium whose driver keeps
// the names it looked up (FAT and exFAT through FUSE answer a spelling asked about before, after
// the unlink of the file it reached): it is asked again, this often at most.
constexpr std::chrono::milliseconds FREED_NAME_WAIT{50};
constexpr int FREED_NAME_ASKS = 60;

// Whether the folder lists an entry that the medium takes for `name`: of exactly that name, or on
// a medium that ignores case one of a name that folds alike. A folder that cannot be listed may.
bool listed_on_medium(const fs::Beneath::Folder& folder, const std::string& name, text::CaseRule folds_case,
                      const fs::Beneath& device) {
  try {
    if (!folds_case) return folder.lists(name);
    // The folded comparison also finds the entry of exactly this name: one listing per ask.
    const QString key = devices::medium_name_key(QString::fromStdString(name), folds_case);
    for (const fs::DirEntry& e : device.list(folder.path()))
      if (devices::medium_name_key(QString::fromStdString(e.name), folds_case) == key) return true;
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

// Asks `ask` again, a short wait between the asks and a bounded number of times, while it answers
// that the name is held although the folder lists no entry the medium takes for it (an answer of
// the driver's from before the deletion); `held` is the answer the caller's own first ask gave.
// Returns the last answer (true: the name is held).
bool held_after_asking_again(const fs::Beneath::Folder& folder, const std::string& name, text::CaseRule folds_case,
                             const fs::Beneath& device, bool held, const std::function<bool()>& ask,
                             const std::function<void()>& check) {
  for (int n = 0; held && n < FREED_NAME_ASKS && !listed_on_medium(folder, name, folds_case, device); ++n) {
    if (check) check();
    std::this_thread::sleep_for(FREED_NAME_WAIT);
    held = ask();
  }
  return held;
}

constexpr char TOKEN_CHARS[] = "0123456789abcdefghijklmnopqrstuvwxyz";

bool valid_token(const QString& token) {
  if (token.size() != PART_TOKEN_LENGTH) return false;
  return std::all_of(token.begin(), token.end(), [](QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
  });
}

// A token none of `taken` has, so that a part of this run is never one an earlier run noted.
QString draw_part_token(const std::vector<detail::PendingRun>& taken) {
  std::random_device random;
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(TOKEN_CHARS)) - 2);
  for (;;) {
    QString token;
    for (int i = 0; i < PART_TOKEN_LENGTH; ++i) token += QLatin1Char(TOKEN_CHARS[pick(random)]);
    if (std::none_of(taken.begin(), taken.end(), [&](const detail::PendingRun& r) { return r.token == token; }))
      return token;
  }
}

// The copies a run makes ahead of their turn: those of small files under plain names in the sync
// root, which a copy in turn would make the same way. None while a test's hook sits between
// writing and checking a part: it sees the parts one at a time, in the run's order.
std::vector<std::optional<CopyAhead::Job>> copies_ahead(const std::vector<const PreviewItem*>& transfers,
                                                        const Snapshot& snapshot, const QString& token) {
  if (after_write_seam().get() || std::thread::hardware_concurrency() < 2) return {};
  std::vector<std::optional<CopyAhead::Job>> jobs(transfers.size());
  size_t n = 0;
  for (size_t k = 0; k < transfers.size(); ++k) {
    const PreviewItem& it = *transfers[k];
    const QString& name = it.device_name;
    if (!it.track || is_ncm(*it.track) || it.track->size > AHEAD_MAX_BYTES || name.contains(QLatin1Char('/')) ||
        !fs::is_safe_relative_name(name) || snapshot.value(name) == QStringLiteral("done"))
      continue;
    const std::string file = fs::to_path(it.parked ? name + OFF_SUFFIX : name).string();
    jobs[k] = CopyAhead::Job{.source = fs::to_path(it.track->path),
                             .name = file,
                             .part = fs::to_path(part_file_name(name, token)).string(),
                             .replaces = it.action == PreviewAction::UPDATE,
                             .look = it.replaced_device_name.isEmpty()};
    ++n;
  }
  if (n < 2) return {};
  return jobs;
}

}  // namespace

QString part_file_name(const QString& file, const QString& token) {
  return file + QLatin1Char('.') + token + PART_SUFFIX;
}

namespace detail {

AfterWriteHook set_after_write_hook(AfterWriteHook hook) { return after_write_seam().set(std::move(hook)); }

ManifestSaver set_manifest_saver(ManifestSaver saver) { return saver_seam().set(std::move(saver)); }

SaveClock set_save_clock(SaveClock clock) { return save_clock_seam().set(std::move(clock)); }

std::vector<PendingRun> read_pending_parts(SyncContext& ctx) {
  std::vector<PendingRun> runs;
  std::optional<std::string> bytes;
  try {
    bytes = device_io(ctx).read_if_exists(ctx.data_root / PENDING_PARTS_FILE, MAX_PENDING_PARTS_BYTES);
  } catch (const stdfs::filesystem_error&) {
  } catch (const std::system_error&) {
  }
  if (!bytes) return runs;
  const std::optional<Json> doc = try_parse_json(*bytes);
  if (!doc || !doc->is_object()) return runs;
  const auto list = doc->find("runs");
  if (list == doc->end() || !list->is_array()) return runs;
  for (const Json& r : *list) {
    if (!r.is_object()) continue;
    PendingRun run{.token = json_text(r, "token"), .names = {}};
    if (!valid_token(run.token)) continue;
    if (const auto names = r.find("names"); names != r.end() && names->is_array())
      for (const Json& n : *names)
        if (n.is_string()) run.names << to_qstring(n);
    runs.push_back(std::move(run));
  }
  return runs;
}

void note_pending_parts(SyncContext& ctx, const std::vector<PendingRun>& runs) {
  const fs::Beneath& device = device_io(ctx);
  if (runs.empty()) {
    // A list that stays names no part that is still there; the next run finds nothing to remove.
    try {
      device.remove(ctx.data_root / PENDING_PARTS_FILE);
    } catch (const devices::DeviceGoneError&) {
      throw;
    } catch (const std::system_error&) {
    }
    return;
  }
  try {
    Json list = Json::array();
    for (const PendingRun& run : runs) {
      Json names = Json::array();
      for (const QString& n : run.names) names.push_back(to_json(n));
      list.push_back(Json{{"token", to_json(run.token)}, {"names", std::move(names)}});
    }
    Json doc = Json::object();
    doc["runs"] = std::move(list);
    device.make_dirs(ctx.data_root);
    storage::write_if_changed(device, ctx.data_root / PENDING_PARTS_FILE, dump_json(doc));
  } catch (const devices::DeviceGoneError&) {
    throw;
  } catch (const std::system_error& e) {  // file-system errors included
    // Without the note a killed run's parts stay on the device (nothing removes them by name).
    sync_engine_log().warning("未能记录本次临时文件名: %s", error_message(e));
  }
}

std::vector<PendingRun> remove_noted_parts(SyncContext& ctx, const std::vector<PendingRun>& runs, int* removed_count) {
  // Exact part name -> (run, name): only parts in the sync root itself, where the plain names go.
  QHash<QString, std::pair<size_t, QString>> parts;
  for (size_t r = 0; r < runs.size(); ++r)
    for (const QString& name : runs[r].names)
      if (!name.contains(QLatin1Char('/')) && fs::is_safe_relative_name(name))
        parts.insert(part_file_name(name, runs[r].token), {r, name});
  if (parts.isEmpty()) return {};
  const fs::Beneath& device = device_io(ctx);
  std::vector<fs::DirEntry> entries;
  try {
    entries = device.list(ctx.device_root);
  } catch (const stdfs::filesystem_error&) {
    return runs;  // nothing known about what is there: the note stays
  }
  std::vector<PendingRun> left(runs.size());
  for (size_t r = 0; r < runs.size(); ++r) left[r].token = runs[r].token;
  int removed = 0;
  for (const fs::DirEntry& entry : entries) {
    // By the exact name the folder lists: on a file system that ignores letter case a user's
    // "x.mp3.K3Z.PART" answers to our part's name too, and stays.
    const auto hit = parts.constFind(QString::fromStdString(entry.name));
    if (hit == parts.cend()) continue;
    bool gone = false;
    if (entry.type == S_IFREG || entry.type == S_IFLNK) {
      try {
        gone = device.remove(ctx.device_root / entry.name);
        removed += gone ? 1 : 0;
      } catch (const stdfs::filesystem_error&) {
      }
    }
    if (!gone) left[hit->first].names << hit->second;
  }
  std::erase_if(left, [](const PendingRun& run) { return run.names.isEmpty(); });
  if (removed) {
    try {
      device.sync_folder(ctx.device_root);
    } catch (const stdfs::filesystem_error&) {
    }
  }
  if (removed_count) *removed_count += removed;
  return left;
}

ItemResult transfer_one(SyncContext& ctx, const PreviewItem& item, Snapshot& snapshot,
                        const std::function<void(int64_t)>& on_bytes, const std::function<void()>& check,
                        const RemakeProduct& remake_product, CopyAhead::Result* ahead) {
  if (!item.track) throw std::logic_error("transfer item without track");
  const Track& track = *item.track;
  const QString& name = item.device_name;
  ItemResult res{.device_name = name, .action = item.action, .ok = false};
  if (is_ncm(track)) {
    res.error = TEXT_NCM_REFUSED;
    return res;
  }
  // Every step below goes through the handle of the file's folder, which never follows a link,
  // so a plain name needs no resolution of its own; a name with folders in it, or the visible
  // name of a parked file, is checked in full first.
  const bool plain = !item.parked && !name.contains(QLatin1Char('/'));
  if (!fs::is_safe_relative_name(name) || (!plain && !device_name_usable(ctx.resolved_root(), name))) {
    res.error = TEXT_UNSAFE_NAME;
    return res;
  }
  const QString file_name = item.parked ? name + OFF_SUFFIX : name;
  const stdfs::path dest_path = ctx.device_root / fs::to_path(file_name);
  const std::string dest = dest_path.filename().string();
  if (ctx.part_token.isEmpty()) ctx.part_token = draw_part_token({});
  const std::string part = fs::to_path(part_file_name(fs::file_name_of(name), ctx.part_token)).string();
  const DeviceFile landed = device_file_of(track, name, writing_library(ctx, name));
  const devices::DeviceIo& device = device_io(ctx);
  fs::Beneath::Folder folder = device.folder(dest_path.parent_path());
  // The name a deletion of this run freed at this item's turn (its record went with the file).
  const bool freed = !item.replaced_device_name.isEmpty() && !ctx.manifest->contains(item.replaced_device_name);
  std::optional<fs::EntryStatus> there = ahead && ahead->looked ? ahead->there : folder.status(dest);
  if (freed && there)
    held_after_asking_again(
        folder, dest, ctx.folds_case, device, there.has_value(),
        [&] {
          there = folder.status(dest);
          return there.has_value();
        },
        check);
  // A link under the name is only ever renamed over, never followed; one that leads out of the
  // sync root makes the name unusable, as it always did.
  if (plain && there && there->link() && !device_name_usable(ctx.resolved_root(), name)) {
    res.error = TEXT_UNSAFE_NAME;
    return res;
  }

  if (snapshot.value(name) == QStringLiteral("done") && there && there->regular()) {
    try {
      if (holds(folder, dest, track.sha256, -1)) {
        res.ok = true;
        res.error = QStringLiteral("恢复：已完成");
        res.bytes_done = track.size;
        return res;
      }
    } catch (const stdfs::filesystem_error&) {
    }
  }

  // The device may have changed since the preview: an add never replaces a file that appeared
  // under its name with other content, and an update only replaces a copy the manifest says this
  // track wrote.
  const bool replace = item.action == PreviewAction::UPDATE;
  if (replace) {
    const DeviceFile* rec = ctx.manifest->find(name);
    if (!rec || !copy_of(*rec, track)) {
      res.error = TEXT_NOT_OURS;
      res.name_taken = true;
      return res;
    }
  } else if (there) {
    try {
      if (there->regular() && there->size == track.size && holds(folder, dest, track.sha256, track.size)) {
        ctx.manifest->record(landed);
        snapshot[name] = QStringLiteral("done");
        res.ok = true;
        res.adopted = true;
        res.bytes_done = track.size;
        return res;
      }
    } catch (const stdfs::filesystem_error&) {
    }
    res.error = TEXT_NAME_TAKEN;
    res.name_taken = true;
    return res;
  }

  // What the copies are checked against: the planned track, or the product made again for it.
  Track copied = track;
  bool remade = !remake_product;
  QString last_error;
  for (int attempt = 1; attempt <= MAX_RETRIES; ++attempt) {
    try {
      if (attempt > 1) {
        // A failed write may be the device going away; and the folder is found afresh, so that
        // one moved or replaced meanwhile gets nothing more.
        device.check();
        folder = device.folder(dest_path.parent_path());
      }
      const detail::AfterWriteHook hook = after_write_seam().get();
      const auto write = [&] { return write_part(folder, fs::to_path(copied.path), part, on_bytes, check, hook); };
      WrittenPart w;
      // Whether the part renamed below is the one made ahead (else that one stays for the caller
      // to remove where it was made).
      bool ahead_part = attempt == 1 && ahead;
      if (ahead_part) {
        if (ahead->error) std::rethrow_exception(ahead->error);
        if (!ahead->written) throw std::logic_error("copy made ahead without its part");
        w = std::move(*ahead->written);
      } else {
        w = write();
      }
      if (w.copy.source_sha != copied.sha256 && !remade) {
        // A product whose bytes are not the ones the track states is made again once, and copied
        // from there; the track fails with its own text only when that copy fails too.
        remade = true;
        folder.discard(part);
        if (std::optional<Track> fresh = remake_product(copied)) {
          copied = std::move(*fresh);
          w = write();
          ahead_part = false;
        }
      }
      if (w.on_disk != copied.size)
        throw AttemptFailure(QStringLiteral("大小不符：%1 != %2").arg(w.on_disk).arg(copied.size));
      // The source as read must be the catalogued file, and the part as the medium holds it must
      // be that same content.
      if (w.copy.source_sha != copied.sha256 || w.medium_sha != copied.sha256) throw AttemptFailure(TEXT_SHA_MISMATCH);
      // The commit: only onto the device the run began on, in the folder that is still the sync
      // root's. An add never replaces what appeared under its name meanwhile; an update replaces
      // our copy.
      folder.check();
      bool landed = folder.rename(part, dest, !replace);
      if (!landed && freed)
        landed = !held_after_asking_again(
            folder, dest, ctx.folds_case, device, !landed, [&] { return !folder.rename(part, dest, !replace); }, check);
      if (!landed) {
        folder.discard(part);
        res.error = TEXT_NAME_TAKEN;
        res.name_taken = true;
        return res;
      }
      if (ahead_part) ahead->used = true;
      ctx.unsynced_folders.insert(dest_path.parent_path());
      ctx.manifest->record(device_file_of(copied, name, writing_library(ctx, name)));
      snapshot[name] = QStringLiteral("done");
      if (!item.stale_device_name.isEmpty() && item.stale_device_name != name)
        remove_stale(ctx, item.stale_device_name, snapshot);
      res.ok = true;
      res.bytes_done = copied.size;
      return res;
    } catch (const AttemptFailure& e) {
      last_error = text_of(e);
    } catch (const PartNameTaken&) {
      // Another file answers to the part's name: nothing of this item was written, and nothing
      // there is removed.
      res.error = TEXT_PART_TAKEN;
      return res;
    } catch (const stdfs::filesystem_error& e) {
      last_error = text_of(e);
    } catch (const std::system_error& e) {
      last_error = text_of(e);
    } catch (...) {
      folder.discard(part);
      throw;
    }
    sync_engine_log().warning("传输失败（第 %d 次）%s: %s", attempt, name, last_error);
    folder.discard(part);
  }
  res.error = last_error.isEmpty() ? QStringLiteral("未知错误") : last_error;
  return res;
}

ItemResult delete_one(SyncContext& ctx, const PreviewItem& item, Snapshot& snapshot) {
  const QString name = item.stale_device_name.isEmpty() ? item.device_name : item.stale_device_name;
  ItemResult res{.device_name = name, .action = PreviewAction::DELETE, .ok = false};
  const DeviceFile* rec = ctx.manifest->find(name);
  if (!rec) {
    res.error = TEXT_NOT_IN_MANIFEST;
    return res;
  }
  if (!device_name_usable(ctx.resolved_root(), name)) {
    res.error = TEXT_UNSAFE_NAME;
    return res;
  }
  try {
    // A parked file goes as its parked copy, which holds the song the manifest records.
    const stdfs::path p = ctx.device_root / fs::to_path(item.parked ? name + OFF_SUFFIX : name);
    const fs::Beneath::Folder folder = device_io(ctx).folder(p.parent_path());
    const std::string file = p.filename().string();
    if (auto st = folder.status(file)) {
      if (!st->regular() || !holds(folder, file, rec->sha256, rec->size)) {
        res.error = TEXT_CHANGED;
        return res;
      }
      folder.check();
      folder.remove(file);
      ctx.unsynced_folders.insert(p.parent_path());
    }
  } catch (const stdfs::filesystem_error& e) {
    res.error = text_of(e);
    return res;
  } catch (const std::system_error& e) {
    res.error = text_of(e);
    return res;
  }
  ctx.manifest->drop(name);
  snapshot.remove(name);
  res.ok = true;
  return res;
}

}  // namespace detail

std::vector<ItemResult> execute_plan(SyncContext& ctx, const SyncPlan& plan, const ExecuteOptions& opt) {
  if (!ctx.manifest) throw std::logic_error("SyncContext without manifest");
  const devices::DeviceIo& device = device_io(ctx);
  Snapshot local;
  Snapshot& snapshot = opt.snapshot ? *opt.snapshot : local;
  std::vector<ItemResult> own_results;
  std::vector<ItemResult>& results = opt.results ? *opt.results : own_results;
  const auto finish = [&] { return opt.results ? *opt.results : std::move(own_results); };
  const auto transfers = plan.transfer_items();
  const auto deletions = plan.deletions();
  const int64_t n_transfers = static_cast<int64_t>(transfers.size());
  const bool delete_confirmed = opt.confirm_deletions.value_or(false);
  const int64_t total = n_transfers + (delete_confirmed ? static_cast<int64_t>(deletions.size()) : 0);
  int64_t total_bytes = 0;
  for (const PreviewItem* it : transfers) total_bytes += std::max<int64_t>(0, it->bytes);
  int64_t done = 0;
  int64_t done_bytes = 0;
  detail::RateMeter meter;
  const auto check = [&] {
    if (opt.check_cancelled) opt.check_cancelled();
  };
  const auto emit = [&](const PreviewItem& item, int64_t current, bool final_) {
    if (!opt.on_transfer) return;
    try {
      const int64_t actual = std::max<int64_t>(0, current);
      const int64_t cap = final_ ? total_bytes : (total_bytes > 0 ? total_bytes * 99 / 100 : 0);
      TransferProgress p{.done_files = done,
                         .total_files = total,
                         .done_bytes = std::min(actual, cap),
                         .total_bytes = total_bytes,
                         .bytes_per_sec = meter.rate(actual),
                         .current_name = item.device_name};
      opt.on_transfer(p);
    } catch (...) {
      sync_engine_log().log_failure(WARNING, std::current_exception(), "传输进度回调失败（忽略）");
    }
  };
  const stdfs::path& base = ctx.data_root;
  // A save while the run goes on: its failure is no reason to stop copying.
  int64_t done_at_save = 0;
  auto saved_at = save_clock_now();
  std::chrono::steady_clock::duration save_wait = MANIFEST_SAVE_MIN_INTERVAL;
  const auto save_midway = [&] {
    if (!ctx.manifest->valid || done - done_at_save < MANIFEST_SAVE_EVERY) return;
    const auto now = save_clock_now();
    if (now - saved_at < save_wait) return;
    done_at_save = done;
    try {
      save(ctx, device, base);
    } catch (const devices::DeviceGoneError&) {
      throw;
    } catch (const std::exception& e) {
      sync_engine_log().warning("manifest 中途保存失败: %s", text_of(e));
    }
    saved_at = save_clock_now();
    save_wait = std::max<std::chrono::steady_clock::duration>(MANIFEST_SAVE_MIN_INTERVAL,
                                                              (saved_at - now) * MANIFEST_SAVE_SPACING);
  };

  // The deletions that free a name for an add of the run go at that add's turn; their results
  // join the others in the deletions' place.
  QHash<QString, const PreviewItem*> freeing;
  if (delete_confirmed)
    for (const PreviewItem* d : deletions)
      freeing.insert(d->stale_device_name.isEmpty() ? d->device_name : d->stale_device_name, d);
  QHash<const PreviewItem*, ItemResult> deleted_early;
  const auto deletion_result = [&](const PreviewItem* item) {
    const auto early = deleted_early.constFind(item);
    return early != deleted_early.cend() ? *early : detail::delete_one(ctx, *item, snapshot);
  };

  std::exception_ptr in_flight;
  bool cancelled = false;
  bool gone = false;
  std::vector<detail::PendingRun> pending;
  std::optional<fs::Beneath::Folder> ahead_folder;  // outlives the copies that write through it
  std::optional<CopyAhead> ahead;
  try {
    device.check();
    // What killed runs left is removed first; this run's token and names are on the medium before
    // its first part is.
    int removed = 0;
    pending = detail::remove_noted_parts(ctx, detail::read_pending_parts(ctx), &removed);
    if (removed) sync_engine_log().info("已清理上次中断留下的临时文件: %d 个", removed);
    if (ctx.part_token.isEmpty()) ctx.part_token = draw_part_token(pending);
    if (!transfers.empty()) {
      detail::PendingRun mine{.token = ctx.part_token, .names = {}};
      for (const PreviewItem* it : transfers)
        if (!it->device_name.isEmpty()) mine.names << it->device_name;
      pending.push_back(std::move(mine));
      detail::note_pending_parts(ctx, pending);
    }
    // Copies the preview found already in place (and adopted into its own working manifest) are
    // recorded here, where the manifest is saved.
    for (const PreviewItem& it : plan.items) {
      check();
      if (it.action != PreviewAction::SKIP || !it.track || ctx.manifest->contains(it.device_name)) continue;
      if (!detail::device_name_usable(ctx.resolved_root(), it.device_name)) continue;
      for (const QString& f : {it.device_name, it.device_name + OFF_SUFFIX}) {
        std::optional<fs::EntryStatus> st;
        try {
          st = device.status(ctx.device_root / fs::to_path(f));
        } catch (const stdfs::filesystem_error&) {
        }
        if (!st || !st->regular() || st->size != it.track->size) continue;
        ctx.manifest->record(device_file_of(*it.track, it.device_name, ctx.library.value_or(QString())));
        break;
      }
    }
    if (auto jobs = copies_ahead(transfers, snapshot, ctx.part_token); !jobs.empty()) {
      try {
        ahead_folder.emplace(device.folder(ctx.device_root));
        ahead.emplace(*ahead_folder, std::move(jobs));
      } catch (const stdfs::filesystem_error&) {
        // Copied in turn, where the failure is the item's own.
      }
    }
    for (size_t k = 0; k < transfers.size(); ++k) {
      const PreviewItem* item = transfers[k];
      check();
      // A copy made ahead checks the device where it commits.
      const bool early_copy = ahead && ahead->has(k);
      if (!early_copy) device.check();
      if (const auto d =
              item->replaced_device_name.isEmpty() ? freeing.cend() : freeing.constFind(item->replaced_device_name);
          d != freeing.cend() && !deleted_early.contains(*d)) {
        device.check();
        deleted_early.insert(*d, detail::delete_one(ctx, **d, snapshot));
      }
      emit(*item, done_bytes, false);
      const int64_t before = done_bytes;
      std::optional<CopyAhead::Result> early;
      if (early_copy) early = ahead->take(k);
      // A part made ahead that did not land is removed where it was made, on every way out (the
      // item's own attempts remove theirs in the folder they found).
      const struct Unused {
        std::optional<CopyAhead>& ahead;
        size_t k;
        const std::optional<CopyAhead::Result>& early;
        ~Unused() {
          if (early) ahead->discard_unused(k, *early);
        }
      } unused{ahead, k, early};
      ItemResult r = detail::transfer_one(
          ctx, *item, snapshot, [&](int64_t copied) { emit(*item, before + copied, false); }, check, opt.remake_product,
          early ? &*early : nullptr);
      done += 1;
      done_bytes += r.bytes_done;
      results.push_back(std::move(r));
      emit(*item, done_bytes, done >= n_transfers);
      if (opt.on_progress) opt.on_progress(done, total, *item);
      save_midway();
    }
    if (ahead) ahead->stop();
    if (delete_confirmed) {
      for (const PreviewItem* item : deletions) {
        check();
        device.check();
        results.push_back(deletion_result(item));
        done += 1;
        if (opt.on_progress) opt.on_progress(done, total, *item);
        save_midway();
      }
    }
  } catch (const devices::DeviceGoneError&) {
    gone = true;
  } catch (const CancelledError&) {
    in_flight = std::current_exception();
    cancelled = true;
  } catch (...) {
    in_flight = std::current_exception();
  }
  // Whatever ended the run, nothing is copied ahead any more and no part made ahead stays.
  if (ahead) ahead->stop();
  if (gone) {
    // The root is not the folder the run began on: every item not done is reported for that
    // reason, and nothing more is written, the closing save included.
    sync_engine_log().error("同步中止，设备目录已不可访问: %s", fs::from_path(device.root()));
    // What landed before is flushed where the handle still reaches it (a detached file system
    // that cannot take it any more simply refuses).
    try {
      sync_changed_folders(ctx, device);
    } catch (const std::exception&) {
    }
    const auto fail_rest = [&](const std::vector<const PreviewItem*>& items, size_t from, bool deleting) {
      for (size_t i = from; i < items.size(); ++i) {
        const PreviewItem& it = *items[i];
        if (const auto early = deleted_early.constFind(&it); deleting && early != deleted_early.cend()) {
          results.push_back(*early);
          continue;
        }
        const QString name = deleting && !it.stale_device_name.isEmpty() ? it.stale_device_name : it.device_name;
        results.push_back(ItemResult{.device_name = name,
                                     .action = deleting ? PreviewAction::DELETE : it.action,
                                     .ok = false,
                                     .error = devices::TEXT_DEVICE_GONE});
      }
    };
    const size_t handled = results.size();
    if (handled < transfers.size()) {
      fail_rest(transfers, handled, false);
      if (delete_confirmed) fail_rest(deletions, 0, true);
    } else if (delete_confirmed) {
      fail_rest(deletions, handled - transfers.size(), true);
    }
    return finish();
  }
  // Closing step, on every other way out. The run's parts are renamed or removed by now: its names
  // leave the pending list (with any part that is still there removed first). A damaged manifest
  // is never written back, but what the run renamed and removed is made to last all the same.
  try {
    // A transfer that landed renamed its part: only this run's other names are looked for, and a
    // run that landed everything lists no folder for them.
    QSet<QString> landed;
    for (const ItemResult& r : results)
      if (r.ok && r.action != PreviewAction::DELETE) landed.insert(r.device_name);
    for (detail::PendingRun& run : pending)
      if (run.token == ctx.part_token)
        run.names.removeIf([&landed](const QString& name) { return landed.contains(name); });
    std::erase_if(pending, [](const detail::PendingRun& run) { return run.names.isEmpty(); });
    detail::note_pending_parts(ctx, detail::remove_noted_parts(ctx, pending));
  } catch (const devices::DeviceGoneError&) {
    // The closing save below finds it too.
  }
  // A run that changed no record has nothing of its own to save: its save only keeps the file as
  // the manifest would write it, and a cancellation spares it or ends it at once.
  const bool recorded = ctx.manifest->changed();
  if (!ctx.manifest->valid || (cancelled && !recorded)) {
    try {
      sync_changed_folders(ctx, device);
    } catch (...) {
      if (!in_flight) throw;
      sync_engine_log().log_failure(ERROR, std::current_exception(), "设备目录同步失败: %s",
                                    fs::from_path(device.root()));
    }
  } else {
    try {
      save(ctx, device, base, recorded ? std::function<void()>{} : opt.check_cancelled);
    } catch (const devices::DeviceGoneError&) {
      // Gone after the last item: what landed stays unrecorded; the next sync adopts it.
      sync_engine_log().error("manifest 未保存，设备目录已不可访问: %s", fs::from_path(device.root()));
    } catch (const CancelledError&) {
      // Only a save of nothing new stops for it: the file holds every record of the run.
      if (!in_flight) throw;
    } catch (const std::exception& e) {
      // What the run did stands; the device only lacks its records (the next sync adopts what
      // landed), and the caller reports the reason with the results.
      if (!in_flight && !opt.closing_error) throw;
      sync_engine_log().log_failure(ERROR, std::current_exception(), "manifest 保存失败: %s", fs::from_path(base));
      if (!in_flight) *opt.closing_error = QStringLiteral("manifest 保存失败: ") + error_message(e);
    } catch (...) {
      if (!in_flight) throw;
      sync_engine_log().log_failure(ERROR, std::current_exception(), "manifest 保存失败: %s", fs::from_path(base));
    }
  }
  if (in_flight) std::rethrow_exception(in_flight);
  return finish();
}

}  // namespace corvalen::application
