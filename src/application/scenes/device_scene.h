#pragma once
// The scene state of one device as a small handle: callers state intent (what is checked, what
// the checks become, recovery, clean-up) and the handle passes the device's folders to the one
// visibility operation that does it. It caches nothing; every call reads or writes the device
// again. Only `checked` handles a failure itself. Logs through "corvalen.application.device_scene".
#include "application/scenes/visibility.h"
#include "application/scenes/visibility_cleanup.h"
#include "application/scenes/visibility_scenes.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::application {

class DeviceScene {
 public:
  // The folders are not checked for existence.
  explicit DeviceScene(devices::DeviceFolders device) : folders(std::move(device)) {}

  std::vector<Scene> scenes() const;
  ParkedLog parked() const;
  // The ids to show as checked, read only (resolve_checked_ids). A file-system failure (the device
  // was removed) gives the empty set with a WARNING.
  QSet<QString> checked() const;
  // The panel memory as stored: the checks (absent: no memory) and the guide flag.
  std::pair<std::optional<QStringList>, bool> ui_checked() const;
  std::optional<QString> mode() const;
  // Stores the mode in the panel memory, holding the device lock as `wait` says.
  void set_mode(const QString& mode, const devices::DeviceLockWait& wait = devices::bounded_wait()) const;
  QString detect_mode() const;
  RestoreReport restore_normal(const StepProgressFn& on_progress = nullptr,
                               const devices::DeviceLockWait& wait = devices::bounded_wait()) const;
  bool has_restorable_off() const;
  // An absent guide flag keeps the stored one; the stored mode stays either way.
  void set_checked(const std::optional<QStringList>& checked, std::optional<bool> guide_seen = std::nullopt,
                   const devices::DeviceLockWait& wait = devices::bounded_wait()) const;
  // The guide counts as seen; the checks and the mode the memory holds then stay.
  // Both write the panel memory holding the device lock as `wait` says (re-entrant for a caller
  // that holds it), so that they never write over what another task is writing.
  void mark_guide_seen(const devices::DeviceLockWait& wait = devices::bounded_wait()) const;
  VisibilityReport apply(const std::optional<QStringList>& checked, const StepProgressFn& on_progress = nullptr) const;
  std::optional<VisibilityReport> recover(bool rollback = false, const StepProgressFn& on_progress = nullptr) const;
  // `keeps`: whether the computer still keeps a recorded song (empty: none is deleted for lack of
  // a twin).
  CleanupReport cleanup_parked(const KeepsSong& keeps = nullptr) const;
  std::pair<int64_t, int64_t> recovery_progress() const;
  std::filesystem::path scene_ui_file() const;

  // The device names the given scenes manage; needs no device.
  template <class Range>
  static QSet<QString> managed_members(const Range& scenes) {
    std::vector<Scene> list;
    for (const Scene& s : scenes) list.push_back(s);
    return application::managed_members(list);
  }

  devices::DeviceFolders folders;
};

}  // namespace corvalen::application
