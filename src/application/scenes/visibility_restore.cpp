#include "application/scenes/visibility_restore.h"

#include "application/scenes/unwritable_device.h"
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_mode.h"
#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scene_ui.h"
#include "application/scenes/visibility_scenes.h"
#include "base/logging_setup.h"
#include "devices/device_io.h"
#include "util/fs.h"

#include <algorithm>
#include <chrono>

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace detail {

RestoreReport restore_locked(const fs::Beneath& io, const devices::DeviceFolders& device,
                             const std::vector<Scene>& scenes, ParkedLog& data, const StepProgressFn& on_progress) {
  Logger& log = visibility_log();
  const stdfs::path& root = device.music_root;
  const auto started = std::chrono::steady_clock::now();
  QStringList unlisted;
  const std::vector<OffFile> offs = iter_off_files(root, &unlisted);
  const int64_t total = static_cast<int64_t>(offs.size());
  int64_t restored = 0, duplicates = 0, done = 0;
  QStringList failed;
  // The ticks the device showed before the restore: they stay where the mode cannot be saved.
  const std::optional<QStringList> ticks_before = data.state == STATE_STABLE ? data.checked : data.previous_checked;
  log.info("常规模式恢复开始: 设备=%s 待处理 .off=%d", root, total);

  // The restore is on record before the first rename, as a change is: cut short, the device
  // shows it unfinished, to be continued or rolled back to the checks it began from. A full
  // device has no room for that record; since the restore only renames, it goes on without (a
  // later step notes it where its record fits). A restore that renames nothing needs no record.
  if (std::any_of(offs.begin(), offs.end(), [&](const OffFile& off) { return restorable_off(root, off); })) {
    if (data.state == STATE_STABLE) data.previous_checked = data.checked;
    data.state = STATE_APPLYING;
    data.restore = true;
    data.after_sync = false;
    data.checked = scene_ids(scenes);
    data.failed.clear();
    data.done = 0;
    try {
      save_parked(io, device.data_root, data);
    } catch (const std::system_error& e) {
      if (!out_of_space(e.code())) throw;
      log.warning("设备空间已满，常规模式恢复不作开始记录，直接恢复：%s", detail::failure_message(e));
    }
  }

  for (const OffFile& off : offs) {
    if (is_audio_off(off.rel)) {
      const QString visible = off.rel.left(off.rel.size() - OFF_SUFFIX.size());
      // Both names must resolve inside the root: a linked folder never takes a rename outside.
      const std::optional<stdfs::path> from = safe_name(off.rel) ? fs::safe_join(root, off.rel) : std::nullopt;
      const std::optional<stdfs::path> to = from && safe_name(visible) ? fs::safe_join(root, visible) : std::nullopt;
      if (safe_name(off.rel) && safe_name(visible) && detail::cannot_look(root, off.rel)) {
        // A folder that lists but cannot be looked into (no search permission) is named as one
        // that cannot be listed: its songs keep their records.
        if (const QString folder = detail::folder_of(off.rel); !unlisted.contains(folder)) unlisted << folder;
        log.warning("恢复可见跳过（文件夹无法读取）: %s", off.rel);
      } else if (!to) {
        failed << off.rel + QStringLiteral(": 文件名非法");
        log.warning("恢复可见跳过非法文件名: %r", off.rel);
      } else if (detail::lexists(*to)) {
        ++duplicates;
        log.warning("恢复可见跳过（同名可见副本已存在，保留 .off）: %s", off.rel);
      } else {
        try {
          detail::rename_file(io, *from, *to);
          ++restored;
          data.parked.erase(off.rel);
          if (restored % PROGRESS_SAVE_EVERY == 0) {
            data.done = restored;
            save_progress(io, device, data);
          }
        } catch (const std::system_error& e) {
          const QString message = detail::failure_message(e);
          failed << off.rel + QStringLiteral(": ") + device_failure_text(e);
          log.warning("恢复可见失败: %s (%s)", off.rel, message);
        }
      }
    }
    ++done;
    if (on_progress) on_progress(done, total);
  }

  // Entries of files an earlier, interrupted run gave their names back leave the log too.
  drop_stale_entries(data, root);

  RestoreReport report;
  // A folder that could not be listed may hold parked songs: they keep their records, and the
  // device stays in the mode it was in until the same step can list it.
  report.unlisted = unlisted;
  if (!unlisted.isEmpty()) {
    report.mode_saved = false;
    report.mode_error = unlisted_text(unlisted, true);
    log.warning("常规模式恢复未完成，保持原模式: 无法读取的文件夹=%s", unlisted);
  } else if (!failed.isEmpty()) {
    report.mode_saved = false;
    report.mode_error = QStringLiteral("文件恢复失败，模式保持不变");
    log.warning("常规模式恢复未完成，保持原模式: 失败=%d", failed.size());
  } else {
    try {
      const SceneUiMemory memory = load_scene_ui(device.data_root);
      save_scene_ui(io, device.data_root, scene_ids(scenes), memory.guide_seen, SCENE_MODE_NORMAL);
    } catch (const std::system_error& e) {
      report.mode_saved = false;
      report.mode_error = QStringLiteral("文件已恢复，但常规模式没能记下（") + device_failure_text(e) +
                          QStringLiteral("），设备仍按场景模式显示勾选：腾出空间或关闭写保护后再切回常规模式一次");
      log.warning("常规模式记忆写入失败（文件已恢复，模式未落盘）：%s", detail::failure_message(e));
    }
  }
  // The outcome follows the mode: a device left in scene mode keeps the ticks it showed.
  data.state = STATE_STABLE;
  data.restore = false;
  data.checked = report.mode_saved ? std::nullopt : ticks_before;
  data.previous_checked.reset();
  data.done = restored;
  data.failed = failed;
  save_outcome(io, device, data);
  report.ok = failed.isEmpty() && unlisted.isEmpty();
  report.restored = restored;
  report.duplicates = duplicates;
  report.failed = failed;
  report.total = total;
  report.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  report.mode = SCENE_MODE_NORMAL;
  log.info("常规模式恢复完成: 恢复=%d 重复副本=%d 失败=%d 模式写入=%s 耗时 %dms", restored, duplicates, failed.size(),
           report.mode_saved, report.elapsed_ms);
  return report;
}

}  // namespace detail

RestoreReport restore_all_visible(const devices::DeviceFolders& device, const StepProgressFn& on_progress,
                                  const devices::DeviceLockWait& wait) {
  return said_when_unwritable(device.music_root, [&] {
    const auto io = devices::DeviceIo::open(device.device_root());
    const devices::DeviceLock lock(*io, device.data_root, &wait);
    ParkedLog data = load_parked(device.data_root);
    return detail::restore_locked(*io, device, load_scenes(device), data, on_progress);
  });
}

bool has_restorable_off(const stdfs::path& music_root) { return !restorable_off_files(music_root).empty(); }

}  // namespace corvalen::application
