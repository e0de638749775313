#pragma once
// Scenes: the device playlist backups read as sets of device file names, and the two name sets
// the visibility of every device file follows from. A file no scene holds is always visible; a
// file some scene holds is visible exactly when a checked scene holds it; the files to park are
// the managed members minus the visible members. Names compare as the medium compares them: on a
// medium that ignores letter case, two spellings of one file are one member. Logs through
// "corvalen.application.visibility".
#include "application/scenes/visibility.h"
#include "devices/letter_case.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>
#include <vector>

namespace corvalen::application {

// Device names as the medium compares them (devices::medium_name_key).
class MediumNames {
 public:
  explicit MediumNames(text::CaseRule folds_case = {}) : folds_case_(folds_case) {}
  // The medium that holds the device's data folder, as the sync tells it.
  static MediumNames of(const devices::DeviceFolders& device);
  text::CaseRule folds_case() const { return folds_case_; }
  QString key(const QString& name) const { return devices::medium_name_key(name, folds_case_); }

 private:
  text::CaseRule folds_case_;
};

struct SceneLoad {
  // How names compare; none: as the device's medium compares them.
  std::optional<MediumNames> names{};
  // For a step that changes the device by the scenes: a backup (or the backups' folder) that
  // cannot be read is SceneRecordError "<the record>：<refused>", since nobody knows its members.
  // None: such a backup is passed over (views that only show the scenes).
  std::optional<QString> refused{};
  // When given: set to whether every backup could be read.
  bool* whole = nullptr;
};

// The scenes of the device, sorted by id (code points, stable). Backups without a usable id are
// skipped with a WARNING; the device-songs scene loses every member a user scene holds (in memory
// only). Where several spellings in the backups reach one file, every scene names it by one of
// them: the first (by code points) under which the file lies below the music folder, visible or
// parked, else the first. Reads only.
std::vector<Scene> load_scenes(const devices::DeviceFolders& device, const SceneLoad& how = {});

// Every name any of the scenes holds.
QSet<QString> managed_members(const std::vector<Scene>& scenes);
// The names held by the scenes whose id is checked; ids that name no scene add nothing. The
// absent checked set (every scene) is not accepted here: pass the ids of all scenes.
QSet<QString> visible_members(const std::vector<Scene>& scenes, const QStringList& checked);
// The files the playlists let go that no scene holds any more: a parked one stays parked.
QSet<QString> let_go_members(const std::vector<Scene>& scenes);

// The ids of the scenes, in their order.
QStringList scene_ids(const std::vector<Scene>& scenes);

}  // namespace corvalen::application
