#pragma once
// The read-side decisions of the scene panel: which scenes to show as checked (the panel memory
// first, the parking log as the fact that wins), which mode a device is in ("scene", "normal"
// or "recovery"), and which parked files could take their visible names back. Both deciders run
// on every panel refresh and cost one status query per managed name at most. Logs through
// "corvalen.application.visibility".
#include "application/scenes/visibility.h"
#include "application/scenes/visibility_parked.h"

#include <QSet>
#include <QString>
#include <filesystem>
#include <optional>
#include <vector>

namespace corvalen::application {

// The scene ids to show as checked, read only. No scenes: the empty set, nothing else read. The
// parking log decides (no recorded intent: every scene); while it cannot be read, the ticks are
// the panel memory's. A memory that disagrees is left as it is: a look at a device writes
// nothing on it, and the memory follows the next change the user makes.
QSet<QString> resolve_checked_ids(const devices::DeviceFolders& device,
                                  const std::optional<std::vector<Scene>>& scenes = std::nullopt);

// "scene", "normal" or "recovery"; reads only and logs one INFO line with the evidence.
QString detect_scene_mode(const devices::DeviceFolders& device);

// Whether `off` is an audio parked file whose name before parking is free below the music folder
// (both names may be joined onto it). A failure to look is thrown.
bool restorable_off(const std::filesystem::path& music_root, const OffFile& off);
// The audio parked files below the music folder whose name before parking is free, in walk
// order. A failure while testing ends the walk with a WARNING; the pairs found so far are returned.
std::vector<OffFile> restorable_off_files(const std::filesystem::path& music_root);

}  // namespace corvalen::application
