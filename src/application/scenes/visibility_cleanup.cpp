#include "application/scenes/visibility_cleanup.h"

#include "application/scenes/unwritable_device.h"
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scenes.h"
#include "base/logging_setup.h"
#include "devices/device_io.h"
#include "storage/manifest.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/repr.h"
#include "util/text.h"

#include <QHash>
#include <QSet>
#include <optional>

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

// The key of a registered copy as a path below the root, when the name may be joined at all and
// the path does not leave the root through a linked folder.
std::optional<stdfs::path> registered_path(const stdfs::path& root, const QString& key) {
  if (!safe_name(key) || !key.endsWith(OFF_SUFFIX)) return std::nullopt;
  return fs::safe_join(root, key);
}

}  // namespace

namespace detail {

bool same_content(const stdfs::path& a, const stdfs::path& b) {
  try {
    if (stdfs::file_size(a) != stdfs::file_size(b)) return false;
    return hash::sha256_file(a) == hash::sha256_file(b);
  } catch (const std::system_error& e) {
    visibility_log().warning("校验重复副本失败（按不同处理）: %s vs %s (%s)", a, b, failure_message(e));
    return false;
  }
}

int64_t parked_size_bytes(const devices::DeviceFolders& device) {
  int64_t total = 0;
  for (const QString& key : load_parked(device.data_root).parked.keys()) {
    const std::optional<stdfs::path> path = registered_path(device.music_root, key);
    if (!path || file_type_of(*path) != stdfs::file_type::regular) continue;
    total += static_cast<int64_t>(stdfs::file_size(*path));
  }
  return total;
}

}  // namespace detail

QString cleanup_unlisted_text(const QStringList& folders) {
  return QStringLiteral("无法读取文件夹") + named_folders(folders) +
         QStringLiteral("，其中的 .off 副本没有清理：重新插好或恢复访问权限后再清理一次");
}

std::pair<int64_t, int64_t> load_parked_stats(const stdfs::path& music_root) {
  int64_t count = 0, bytes = 0;
  for (const OffFile& off : iter_off_files(music_root)) {
    if (!is_audio_off(off.rel)) continue;
    std::error_code ec;
    const uintmax_t size = stdfs::file_size(off.path, ec);
    if (ec) continue;
    bytes += static_cast<int64_t>(size);
    ++count;
  }
  return {count, bytes};
}

namespace {

// What becomes of one parked copy.
enum class Fate {
  NOT_AUDIO,    // left alone
  UNSAFE,       // left alone, a failure
  DUPLICATE,    // a visible twin holds the same bytes: deleted
  CONFLICT,     // a visible twin holds other bytes: kept
  DELETE,       // no twin, no ticked playlist holds it, the computer keeps that very song
  DEVICE_ONLY,  // no twin, recorded whole, and the computer no longer keeps the song
  UNCONFIRMED,  // no twin, and no whole record tells which song it is
  UNSURE,       // no twin, recorded whole, and the library or the song's drive cannot be read now
  SHOWN,        // no twin, a ticked playlist holds it: the scenes did not park it
  UNREADABLE,   // in a folder that cannot be looked into: left alone, the folder named
};

struct Judged {
  Fate fate = Fate::NOT_AUDIO;
  QString plain{};
  std::optional<stdfs::path> path{};
  stdfs::path twin{};
  std::optional<int64_t> size{};  // the copy's size where the judgement read it
};

// The device's records as a clean-up decides by them, read once: the parking log (whole and
// stable), the scenes (every backup read) with the ticks, and the manifest.
class CopyRule {
 public:
  CopyRule(const devices::DeviceFolders& device, const KeepsSong& keeps)
      : root_(device.music_root),
        names_(MediumNames::of(device)),
        log_(load_parked_whole(device.data_root, TEXT_CLEANUP_REFUSED)),
        manifest_(storage::load_manifest(device.data_root)),
        keeps_(keeps) {
    if (log_.state != STATE_STABLE)
      throw SceneRecordError(QStringLiteral("上次场景变更未完成：") + TEXT_CLEANUP_REFUSED +
                             QStringLiteral("；先继续或回滚上次变更"));
    const std::vector<Scene> scenes = load_scenes(device, {.names = names_, .refused = TEXT_CLEANUP_REFUSED});
    for (const QString& m : managed_members(scenes)) spelling_of_.insert(names_.key(m), m);
    for (const QString& m : visible_members(scenes, log_.checked ? *log_.checked : scene_ids(scenes)))
      shown_.insert(names_.key(m));
    manifest_.folds_case = names_.folds_case();
  }

  Judged judge(const OffFile& copy) const {
    Judged out;
    if (!is_audio_off(copy.rel)) return out;
    out.plain = strip_off(copy.rel);
    if (safe_name(copy.rel) && safe_name(out.plain) && detail::cannot_look(root_, copy.rel)) {
      out.fate = Fate::UNREADABLE;
      return out;
    }
    // The walk never enters linked folders, but the copy is deleted only when its resolved path
    // still lies inside the device folder.
    out.path = safe_name(copy.rel) && safe_name(out.plain) ? fs::safe_join(root_, copy.rel) : std::nullopt;
    if (!out.path) {
      out.fate = Fate::UNSAFE;
      return out;
    }
    // The twin under the copy's own spelling, or under the one the scenes give its file.
    const QString key = names_.key(out.plain);
    for (const QString& name : {out.plain, spelling_of_.value(key)}) {
      if (name.isEmpty() || !safe_name(name)) continue;
      out.twin = root_ / fs::to_path(name);
      if (detail::lexists(out.twin)) {
        out.fate = detail::same_content(*out.path, out.twin) ? Fate::DUPLICATE : Fate::CONFLICT;
        return out;
      }
    }
    out.fate = shown_.contains(key) ? Fate::SHOWN : fate_without_twin(out.plain, copy.path, out.size);
    return out;
  }

  // A copy without a twin goes only where the manifest records the song under the name whole (its
  // size and digest), the copy is that file as far as its size tells (another file of the name may
  // be the only copy of its song), and the computer still keeps a file of that content. A size
  // that cannot be read tells nothing: the copy is kept, unless it is gone since the walk (its
  // deletion then fails as such). `size` gets the size read.
  Fate fate_without_twin(const QString& plain, const stdfs::path& copy, std::optional<int64_t>& size) const {
    const domain::DeviceFile* rec = manifest_.valid ? manifest_.find(plain) : nullptr;
    if (!rec || rec->size <= 0 || rec->sha256.trimmed().isEmpty()) return Fate::UNCONFIRMED;
    std::error_code ec;
    const uintmax_t bytes = stdfs::file_size(copy, ec);
    if (ec) return fs::is_absent_error(ec) ? Fate::DELETE : Fate::UNCONFIRMED;
    size = static_cast<int64_t>(bytes);
    if (*size != rec->size) return Fate::UNCONFIRMED;
    const std::optional<bool> kept = keeps_ ? keeps_(*rec) : std::optional(false);
    if (!kept) return Fate::UNSURE;
    return *kept ? Fate::DELETE : Fate::DEVICE_ONLY;
  }

  ParkedLog& log() { return log_; }
  storage::DeviceManifest& manifest() { return manifest_; }

 private:
  const stdfs::path& root_;
  MediumNames names_;
  ParkedLog log_;
  storage::DeviceManifest manifest_;
  const KeepsSong& keeps_;
  QHash<QString, QString> spelling_of_;  // key -> the scenes' spelling of a member
  QSet<QString> shown_;                  // keys of the members the ticked scenes hold
};

// The copies that stay, by why, in walk order.
struct Kept {
  QStringList conflicts, device_only, unconfirmed, unsure, shown;
  QStringList unlisted, unreadable;  // folders, and the copies in them

  void folder(const QString& name) {
    if (!unlisted.contains(name)) unlisted << name;
  }

  // Files the copy under its reason; false when the fate deletes it (or leaves it alone).
  bool file(Fate fate, const QString& rel) {
    switch (fate) {
      case Fate::CONFLICT: conflicts << rel; return true;
      case Fate::DEVICE_ONLY: device_only << rel; return true;
      case Fate::UNCONFIRMED: unconfirmed << rel; return true;
      case Fate::UNSURE: unsure << rel; return true;
      case Fate::SHOWN: shown << rel; return true;
      case Fate::UNREADABLE:
        unreadable << rel;
        folder(detail::folder_of(rel));
        return true;
      default: return false;
    }
  }
};

}  // namespace

CleanupPlan plan_cleanup(const devices::DeviceFolders& device, const KeepsSong& keeps,
                         const devices::DeviceLockWait& wait) {
  return said_when_unwritable(device.music_root, [&] {
    CleanupPlan plan;
    const auto io = devices::DeviceIo::open(device.device_root());
    const devices::DeviceLock lock(*io, device.data_root, &wait);
    std::optional<CopyRule> rule;
    try {
      rule.emplace(device, keeps);
    } catch (const SceneRecordError& e) {
      plan.refused = error_message(e);
      return plan;
    }
    Kept kept;
    QStringList unlisted;
    for (const OffFile& copy : iter_off_files(device.music_root, &unlisted)) {
      const Judged judged = rule->judge(copy);
      if (judged.fate != Fate::DUPLICATE && judged.fate != Fate::DELETE) {
        kept.file(judged.fate, copy.rel);
        continue;
      }
      std::optional<int64_t> size = judged.size;
      if (!size) {
        std::error_code ec;
        const uintmax_t bytes = stdfs::file_size(copy.path, ec);
        if (ec) continue;
        size = static_cast<int64_t>(bytes);
      }
      ++plan.count;
      plan.bytes += *size;
    }
    plan.conflicts = std::move(kept.conflicts);
    plan.device_only = std::move(kept.device_only);
    plan.unconfirmed = std::move(kept.unconfirmed);
    plan.unsure = std::move(kept.unsure);
    plan.shown = std::move(kept.shown);
    for (const QString& folder : unlisted) kept.folder(folder);
    text::sort_code_points(kept.unlisted);
    plan.unlisted = std::move(kept.unlisted);
    return plan;
  });
}

CleanupReport cleanup_parked(const devices::DeviceFolders& device, const KeepsSong& keeps,
                             const StepProgressFn& on_progress, const devices::DeviceLockWait& wait) {
  Logger& log = visibility_log();
  const stdfs::path& root = device.music_root;
  int64_t deleted = 0, released = 0;
  // A full or read-only device met before the clean-up deleted anything changed nothing on it.
  bool changed = false;
  return said_when_unwritable(
      root,
      [&] {
        const auto io = devices::DeviceIo::open(device.device_root());
        const devices::DeviceLock lock(*io, device.data_root, &wait);
        CopyRule rule(device, keeps);
        ParkedLog& parked = rule.log();
        storage::DeviceManifest& manifest = rule.manifest();
        QStringList failures;
        Kept kept;

        QStringList unlisted;
        const std::vector<OffFile> copies = iter_off_files(root, &unlisted);
        for (const QString& folder : unlisted) kept.folder(folder);
        const int64_t total = static_cast<int64_t>(copies.size());
        int64_t done = 0;
        log.info("清理停放开始: 设备=%s 磁盘停放=%d 登记停放=%d", root, total, parked.parked.size());
        auto progress = [&] {
          if (on_progress) on_progress(done, total);
        };

        for (const OffFile& copy : copies) {
          ++done;
          const Judged judged = rule.judge(copy);
          switch (judged.fate) {
            case Fate::NOT_AUDIO:
              log.warning("清理停放跳过非音频 .off：%s", copy.rel);
              progress();
              continue;
            case Fate::UNSAFE:
              failures << copy.rel + QStringLiteral(": 文件名非法");
              log.warning("清理停放跳过非法文件名: %r", copy.rel);
              continue;
            case Fate::CONFLICT: log.warning("重复副本内容不同，保留 .off: %s", copy.rel); break;
            case Fate::DEVICE_ONLY: log.info("清理停放保留（只在设备上，电脑上没有这首歌）: %s", copy.rel); break;
            case Fate::UNCONFIRMED:
              log.info("清理停放保留（设备记录说不清是哪首歌，可能是唯一副本）: %s", copy.rel);
              break;
            case Fate::UNSURE:
              log.info("清理停放保留（音乐库或歌曲所在的磁盘现在读不到，无法确认电脑上是否还有）: %s", copy.rel);
              break;
            case Fate::SHOWN: log.info("清理停放保留（属于勾选显示的歌单，不是场景停放的）: %s", copy.rel); break;
            case Fate::UNREADABLE: log.warning("清理停放跳过（文件夹无法读取）: %s", copy.rel); break;
            case Fate::DUPLICATE: log.info("清理重复副本（与可见文件相同）: %s", copy.rel); break;
            case Fate::DELETE: break;
          }
          if (kept.file(judged.fate, copy.rel)) {
            progress();
            continue;
          }
          try {
            const std::optional<fs::EntryStatus> st = io->status(*judged.path);
            if (!st || !st->regular()) throw_fs_error("unlink", judged.path->string(), st ? fs::NOT_REGULAR : ENOENT);
            io->remove(*judged.path);
            released += st->size;
            ++deleted;
            changed = true;
          } catch (const std::system_error& e) {
            // A device that refuses the first deletion refuses them all: nothing changed on it.
            if (!changed && read_only(e.code())) throw;
            failures << copy.rel + QStringLiteral(": ") + detail::failure_message(e);
            log.warning("清理停放删除失败: %s (%s)", copy.rel, detail::failure_message(e));
            continue;
          }
          if (judged.fate == Fate::DELETE) manifest.drop(judged.plain);
          parked.parked.erase(copy.rel);
          progress();
        }

        QStringList keys = parked.parked.keys();
        text::sort_code_points(keys);
        for (const QString& key : keys) {
          // A key that may not be joined onto the root is never looked up; the entry just goes.
          const std::optional<stdfs::path> path = safe_name(key) ? fs::safe_join(root, key) : std::nullopt;
          if (!path) {
            log.warning("清理停放跳过非法文件名: %r", key);
            parked.parked.erase(key);
            continue;
          }
          try {
            if (detail::file_type_of(*path) == stdfs::file_type::regular) continue;
          } catch (const stdfs::filesystem_error&) {
            // In a folder that cannot be looked into: not seen gone, so it stays registered.
            kept.file(Fate::UNREADABLE, key);
            continue;
          }
          log.info("清理停放: 磁盘已无 %s，仅清登记", key);
          if (key.endsWith(OFF_SUFFIX)) {
            const ParkedEntry* entry = parked.parked.find(key);
            manifest.drop(entry && !entry->original.isEmpty() ? entry->original : strip_off(key));
          }
          parked.parked.erase(key);
        }

        // What stays parked stays registered: the conflicts and the songs no other copy stands for.
        ParkedMap registered;
        for (const QStringList* list :
             {&kept.conflicts, &kept.device_only, &kept.unconfirmed, &kept.unsure, &kept.unreadable})
          for (const QString& rel : *list) {
            if (const ParkedEntry* entry = parked.parked.find(rel))
              registered.insert_or_assign(rel, *entry);
            else
              registered.insert_or_assign(rel, ParkedEntry{QString(), strip_off(rel), now_iso()});
          }
        parked.parked = std::move(registered);
        parked.state = STATE_STABLE;
        parked.previous_checked.reset();
        parked.done = 0;
        parked.failed = failures;
        save_parked(*io, device.data_root, parked);
        if (manifest.valid) storage::save_manifest(*io, device.data_root, manifest);

        CleanupReport report;
        report.count = deleted;
        report.bytes_released = released;
        report.conflicts = kept.conflicts;
        report.device_only = kept.device_only;
        report.unconfirmed = kept.unconfirmed;
        report.unsure = kept.unsure;
        text::sort_code_points(kept.unlisted);
        report.unlisted = kept.unlisted;
        report.shown = kept.shown;
        if (!failures.isEmpty()) {
          report.ok = false;
          report.error = failures.join(QStringLiteral("; "));
          PyValue::List listed;
          for (const QString& f : failures) listed.emplace_back(f);
          log.error("清理停放失败: 已删 %d 首，释放 %d 字节，失败=%s", deleted, released,
                    PyValue::list(std::move(listed)));
          return report;
        }
        report.ok = true;
        log.info(
            "清理停放完成: 已删 %d 首，释放 %d 字节，保留冲突 %d 个，保留只在设备上的 %d 首，保留无法确认的 %d "
            "首，保留勾选歌单的 %d 个",
            deleted, released, kept.conflicts.size(), kept.device_only.size(),
            kept.unconfirmed.size() + kept.unsure.size(), kept.shown.size());
        return report;
      },
      changed);
}

}  // namespace corvalen::application
