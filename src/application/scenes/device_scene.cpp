/*
 * Passes scene requests for one device to the visibility functions that carry them out, supplying
 * the folders held by the handle. The methods that change the panel memory open the device, take
 * its lock and then save, keeping the lock until they return. Applying, recovering and clean-up
 * hand over the whole set of folders and take no lock here.
 */
#include "application/scenes/device_scene.h"

#include "application/scenes/visibility_cleanup.h"
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_mode.h"
#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_recover.h"
#include "application/scenes/visibility_restore.h"
#include "application/scenes/visibility_scene_ui.h"
#include "base/logging_setup.h"
#include "devices/device_io.h"

namespace corvalen::application {

namespace stdfs = std::filesystem;

std::vector<Scene> DeviceScene::scenes() const { return load_scenes(folders); }

ParkedLog DeviceScene::parked() const { return load_parked(folders.data_root); }

QSet<QString> DeviceScene::checked() const {
  try {
    // A std::filesystem::filesystem_error is a std::system_error, so it lands in the fallback
    // below; an exception of an unrelated type still reaches the caller.
    return resolve_checked_ids(folders);
  } catch (const std::system_error& e) {
    static Logger& log = get_log("application.device_scene");
    log.warning("读取场景勾选态失败（按无勾选渲染）：%s", detail::failure_message(e));
    return {};
  }
}

std::pair<std::optional<QStringList>, bool> DeviceScene::ui_checked() const {
  SceneUiMemory memory = load_scene_ui(folders.data_root);
  return {std::move(memory.checked), memory.guide_seen};
}

std::optional<QString> DeviceScene::mode() const { return load_scene_mode(folders.data_root); }

void DeviceScene::set_mode(const QString& mode, const devices::DeviceLockWait& wait) const {
  const auto io = devices::DeviceIo::open(folders.device_root());
  const devices::DeviceLock lock(*io, folders.data_root, &wait);
  save_scene_mode(*io, folders.data_root, mode);
}

QString DeviceScene::detect_mode() const { return detect_scene_mode(folders); }

RestoreReport DeviceScene::restore_normal(const StepProgressFn& on_progress,
                                          const devices::DeviceLockWait& wait) const {
  return restore_all_visible(folders, on_progress, wait);
}

// The namespace has to be spelled out: inside the class the bare name finds this method and hides
// the free function. The same goes for recover, cleanup_parked and recovery_progress.
bool DeviceScene::has_restorable_off() const { return application::has_restorable_off(folders.music_root); }

void DeviceScene::set_checked(const std::optional<QStringList>& checked, std::optional<bool> guide_seen,
                              const devices::DeviceLockWait& wait) const {
  const auto io = devices::DeviceIo::open(folders.device_root());
  const devices::DeviceLock lock(*io, folders.data_root, &wait);
  // Absent and false differ: set_checked(ids) leaves a stored guide flag of true alone, while
  // set_checked(ids, false) stores false over it.
  if (!guide_seen)
    update_scene_ui_checked(*io, folders.data_root, checked);
  else
    save_scene_ui(*io, folders.data_root, checked, *guide_seen);
}

void DeviceScene::mark_guide_seen(const devices::DeviceLockWait& wait) const {
  const auto io = devices::DeviceIo::open(folders.device_root());
  const devices::DeviceLock lock(*io, folders.data_root, &wait);
  // The checks are loaded after the lock is taken; loaded earlier, they could be outdated by
  // another task's save and then be written back over it.
  mark_scene_guide_seen(*io, folders.data_root, load_scene_ui(folders.data_root).checked);
}

VisibilityReport DeviceScene::apply(const std::optional<QStringList>& checked,
                                    const StepProgressFn& on_progress) const {
  return apply_visibility(folders, checked, on_progress);
}

std::optional<VisibilityReport> DeviceScene::recover(bool rollback, const StepProgressFn& on_progress) const {
  return application::recover(folders, rollback, on_progress);
}

CleanupReport DeviceScene::cleanup_parked(const KeepsSong& keeps) const {
  return application::cleanup_parked(folders, keeps);
}

std::pair<int64_t, int64_t> DeviceScene::recovery_progress() const { return application::recovery_progress(folders); }

stdfs::path DeviceScene::scene_ui_file() const { return scene_ui_path(folders.data_root); }

}  // namespace corvalen::application
