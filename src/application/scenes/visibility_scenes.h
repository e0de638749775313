#pragma once
// Scenes: the device playlist backups read as sets of device file names, and the two name sets
// the visibility of every device file follows from. A file no scene holds is always visible; a
// file some scene holds is visible exactly when a checked scene holds it; the files to park are
// the managed members minus the visible members. Logs through "corvalen.application.visibility".
#include "application/scenes/visibility.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <vector>

namespace corvalen::application {

// The scenes of the device, sorted by id (code points, stable). Backups without a usable id are
// skipped with a WARNING; the device-songs scene loses every member a user scene holds (in memory
// only). Reads only.
std::vector<Scene> load_scenes(const std::filesystem::path& data_root);

// Every name any of the scenes holds.
QSet<QString> managed_members(const std::vector<Scene>& scenes);
// The names held by the scenes whose id is checked; ids that name no scene add nothing. The
// absent checked set (every scene) is not accepted here: pass the ids of all scenes.
QSet<QString> visible_members(const std::vector<Scene>& scenes, const QStringList& checked);

// The ids of the scenes, in their order.
QStringList scene_ids(const std::vector<Scene>& scenes);

}  // namespace corvalen::application
