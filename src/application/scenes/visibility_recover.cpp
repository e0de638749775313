#include "application/scenes/visibility_recover.h"

#include "application/scenes/unwritable_device.h"
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_mode.h"
#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_restore.h"
#include "application/scenes/visibility_scenes.h"
#include "base/logging_setup.h"
#include "devices/device_io.h"
#include "util/fs.h"
#include "util/repr.h"

#include <algorithm>

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

// A continued restore of normal mode as the report of a recovery: the files it gave their names
// back, the scene members now visible and the parked files left (twins whose names were taken),
// from the scenes it restored by and the log it ended with.
VisibilityReport restore_as_recovery(const devices::DeviceFolders& device, const std::vector<Scene>& scenes,
                                     const ParkedLog& data, const RestoreReport& restore) {
  VisibilityReport out;
  out.ok = restore.ok;
  out.state = STATE_STABLE;
  out.checked = scene_ids(scenes);
  out.visible = detail::visible_count(device.music_root, managed_members(scenes));
  out.parked = data.parked.size();
  out.moved_to_visible = restore.restored;
  out.done = restore.restored;
  out.total = restore.total;
  out.elapsed_ms = restore.elapsed_ms;
  QStringList said = restore.failed.mid(0, 5);
  if (!restore.unlisted.isEmpty()) said.prepend(restore.mode_error);
  out.error = said.join(QLatin1Char('\n'));
  out.unlisted = restore.unlisted;
  return out;
}

bool unfinished(const ParkedLog& log) { return log.state == STATE_APPLYING || log.state == STATE_INCONSISTENT; }

std::optional<VisibilityReport> recover_unsaid(const devices::DeviceFolders& device, bool rollback,
                                               const StepProgressFn& on_progress, const devices::DeviceLockWait& wait) {
  Logger& log = visibility_log();
  const stdfs::path& root = device.music_root;
  if (!unfinished(load_parked(device.data_root))) return std::nullopt;
  const auto io = devices::DeviceIo::open(device.device_root());
  const devices::DeviceLock lock(*io, device.data_root, &wait);
  // Read again under the lock: another command may have finished the change meanwhile.
  ParkedLog data = load_parked(device.data_root);
  if (!unfinished(data)) return std::nullopt;

  if (data.restore && !rollback) {
    log.info("可见性恢复开始: 续跑常规模式恢复 已完成=%d 设备=%s", data.done, root);
    const std::vector<Scene> scenes = load_scenes(device);
    const RestoreReport restored = detail::restore_locked(*io, device, scenes, data, on_progress);
    return restore_as_recovery(device, scenes, data, restored);
  }
  if (rollback) {
    QStringList target;
    if (data.previous_checked) {
      target = *data.previous_checked;
    } else {
      log.warning("缺少变更前勾选集，回滚按「全部可见」处理：%s", parked_path(device.data_root));
      target = scene_ids(load_scenes(device));
    }
    log.info("可见性恢复开始: 回滚到勾选=%s 原已完成=%d 设备=%s", target, data.done, root);
    return detail::execute(*io, device, target, data, 0, true, on_progress);
  }
  const QStringList target = data.checked.value_or(QStringList{});
  log.info("可见性恢复开始: 续跑到勾选=%s 已完成=%d 设备=%s", target, data.done, root);
  return detail::execute(*io, device, target, data, data.done, true, on_progress);
}

}  // namespace

std::optional<VisibilityReport> recover(const devices::DeviceFolders& device, bool rollback,
                                        const StepProgressFn& on_progress, const devices::DeviceLockWait& wait) {
  return said_when_unwritable(device.music_root, [&] { return recover_unsaid(device, rollback, on_progress, wait); });
}

std::pair<int64_t, int64_t> recovery_progress(const devices::DeviceFolders& device) {
  const stdfs::path& root = device.music_root;
  const ParkedLog data = load_parked(device.data_root);
  const int64_t done = std::max<int64_t>(data.done, 0);
  // A restore of normal mode still has every parked file to go whose name is free.
  if (data.restore) return {done, done + static_cast<int64_t>(restorable_off_files(root).size())};
  const std::vector<Scene> scenes = load_scenes(device);
  const QStringList target = data.checked ? *data.checked : scene_ids(scenes);
  const QSet<QString> must_be_visible = visible_members(scenes, target);
  int64_t remaining = 0;
  for (const QString& name : managed_members(scenes)) {
    // The transaction never touches a name it may not join onto the root, so neither counts here.
    const std::optional<stdfs::path> path = safe_name(name) ? fs::safe_join(root, name) : std::nullopt;
    if (!path) continue;
    const bool plain = detail::lexists(*path);
    const bool parked = detail::lexists(root / fs::to_path(name + OFF_SUFFIX));
    if (must_be_visible.contains(name) ? (parked && !plain) : (plain && !parked)) ++remaining;
  }
  return {done, done + remaining};
}

}  // namespace corvalen::application
