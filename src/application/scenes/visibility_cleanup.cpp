#include "application/scenes/visibility_cleanup.h"

#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scene_ui.h"
#include "base/logging_setup.h"
#include "devices/device_io.h"
#include "storage/manifest.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/repr.h"
#include "util/text.h"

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

void reset_scene_ui(const fs::Beneath& device, const stdfs::path& data_root) {
  update_scene_ui_checked(device, data_root, std::nullopt);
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

CleanupReport cleanup_parked(const devices::DeviceFolders& device, const StepProgressFn& on_progress,
                             const devices::DeviceLockWait& wait) {
  Logger& log = visibility_log();
  const stdfs::path& root = device.music_root;
  const auto io = devices::DeviceIo::open(device.device_root());
  const devices::DeviceLock lock(*io, device.data_root, &wait);
  ParkedLog parked = load_parked(device.data_root);
  storage::DeviceManifest manifest = storage::load_manifest(device.data_root);
  int64_t deleted = 0, released = 0;
  QStringList failures, conflicts;

  const std::vector<OffFile> copies = iter_off_files(root);
  const int64_t total = static_cast<int64_t>(copies.size());
  int64_t done = 0;
  log.info("清理停放开始: 设备=%s 磁盘停放=%d 登记停放=%d", root, total, parked.parked.size());
  auto progress = [&] {
    if (on_progress) on_progress(done, total);
  };

  for (const OffFile& copy : copies) {
    ++done;
    if (!is_audio_off(copy.rel)) {
      log.warning("清理停放跳过非音频 .off：%s", copy.rel);
      progress();
      continue;
    }
    const QString plain = strip_off(copy.rel);
    // The walk never enters linked folders, but the copy is deleted only when its resolved path
    // still lies inside the device folder.
    const std::optional<stdfs::path> copy_path =
        safe_name(copy.rel) && safe_name(plain) ? fs::safe_join(root, copy.rel) : std::nullopt;
    if (!copy_path) {
      failures << copy.rel + QStringLiteral(": 文件名非法");
      log.warning("清理停放跳过非法文件名: %r", copy.rel);
      continue;
    }
    const stdfs::path twin = root / fs::to_path(plain);
    const bool has_twin = detail::lexists(twin);
    if (has_twin) {
      if (!detail::same_content(*copy_path, twin)) {
        conflicts << copy.rel;
        log.warning("重复副本内容不同，保留 .off: %s", copy.rel);
        progress();
        continue;
      }
      log.info("清理重复副本（与可见文件相同）: %s", copy.rel);
    }
    try {
      const std::optional<fs::EntryStatus> st = io->status(*copy_path);
      if (!st || !st->regular()) throw_fs_error("unlink", copy_path->string(), st ? fs::NOT_REGULAR : ENOENT);
      io->remove(*copy_path);
      released += st->size;
      ++deleted;
    } catch (const std::system_error& e) {
      failures << copy.rel + QStringLiteral(": ") + detail::failure_message(e);
      log.warning("清理停放删除失败: %s (%s)", copy.rel, detail::failure_message(e));
      continue;
    }
    if (!has_twin) manifest.drop(plain);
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
    if (detail::file_type_of(*path) == stdfs::file_type::regular) continue;
    log.info("清理停放: 磁盘已无 %s，仅清登记", key);
    if (key.endsWith(OFF_SUFFIX)) {
      const ParkedEntry* entry = parked.parked.find(key);
      manifest.drop(entry && !entry->original.isEmpty() ? entry->original : strip_off(key));
    }
    parked.parked.erase(key);
  }

  ParkedMap kept;
  for (const QString& rel : conflicts) {
    if (const ParkedEntry* entry = parked.parked.find(rel))
      kept.insert_or_assign(rel, *entry);
    else
      kept.insert_or_assign(rel, ParkedEntry{QString(), strip_off(rel), now_iso()});
  }
  parked.parked = std::move(kept);
  parked.state = STATE_STABLE;
  parked.checked.reset();
  parked.previous_checked.reset();
  parked.done = 0;
  parked.failed = failures;
  save_parked(*io, device.data_root, parked);
  if (manifest.valid) storage::save_manifest(*io, device.data_root, manifest);
  detail::reset_scene_ui(*io, device.data_root);

  CleanupReport report;
  report.count = deleted;
  report.bytes_released = released;
  report.conflicts = conflicts;
  if (!failures.isEmpty()) {
    report.ok = false;
    report.error = failures.join(QStringLiteral("; "));
    PyValue::List shown;
    for (const QString& f : failures) shown.emplace_back(f);
    log.error("清理停放失败: 已删 %d 首，释放 %d 字节，失败=%s", deleted, released, PyValue::list(std::move(shown)));
    return report;
  }
  report.ok = true;
  log.info("清理停放完成: 已删 %d 首，释放 %d 字节，保留冲突 %d 个", deleted, released, conflicts.size());
  return report;
}

}  // namespace corvalen::application
