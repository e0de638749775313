#pragma once
// The scene state of one device as a small handle: callers state intent (what is checked, what
// the checks become, recovery, clean-up) and the handle passes the device's folders to the one
// visibility operation that does it. It caches nothing; every call reads or writes the device
// again. Only `checked` handles a failure itself. Logs through "corvalen.application.device_scene".
#include "application/scenes/visibility.h"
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
  // The ids to show as checked; may rewrite the panel memory. A file-system failure (the device
  // was removed) gives the empty set with a WARNING.
  QSet<QString> checked() const;
  // The same set, read only: the panel memory is never rewritten (for views that only show it).
  QSet<QString> checked_read_only() const;
  // The panel memory as stored: the checks (absent: no memory) and the guide flag.
  std::pair<std::optional<QStringList>, bool> ui_checked() const;
  std::optional<QString> mode() const;
  // Stores the mode in the panel memory, holding the device lock as `wait` says.
  void set_mode(const QString& mode, const devices::DeviceLockWait& wait = devices::bounded_wait()) const;
  // The same, unless the memory holds another mode than `seen` by now: a choice stored since the
  // caller looked stays. Whether it stored.
  bool settle_mode(const std::optional<QString>& seen, const QString& mode,
                   const devices::DeviceLockWait& wait = devices::bounded_wait()) const;
  QString detect_mode() const;
  RestoreReport restore_normal(const StepProgressFn& on_progress = nullptr,
                               const devices::DeviceLockWait& wait = devices::bounded_wait()) const;
  bool has_restorable_off() const;
  // An absent guide flag keeps the stored one; the stored mode stays either way.
  void set_checked(const std::optional<QStringList>& checked, std::optional<bool> guide_seen = std::nullopt) const;
  void mark_guide_seen(const std::optional<QStringList>& checked) const;
  VisibilityReport apply(const std::optional<QStringList>& checked, const StepProgressFn& on_progress = nullptr) const;
  std::optional<VisibilityReport> recover(bool rollback = false, const StepProgressFn& on_progress = nullptr) const;
  CleanupReport cleanup_parked() const;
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
