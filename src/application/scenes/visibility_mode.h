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

// The scene ids to show as checked. No scenes: the empty set, nothing else read. A memory that
// disagrees with the parking log is rewritten from the log (a failed rewrite only warns), unless
// a record cannot be read: while the log cannot, its ticks are the memory's; while a backup
// cannot and the log records no ticks, the scenes are not all known. Either way the memory stays.
QSet<QString> resolve_checked_ids(const devices::DeviceFolders& device,
                                  const std::optional<std::vector<Scene>>& scenes = std::nullopt);

// The same set without touching the device: the parking log decides, and a memory that
// disagrees is left as it is (views that only show the ticks call this).
QSet<QString> peek_checked_ids(const devices::DeviceFolders& device);

// "scene", "normal" or "recovery"; reads only and logs one INFO line with the evidence.
QString detect_scene_mode(const devices::DeviceFolders& device);

// Whether `off` is an audio parked file whose name before parking is free below the music folder
// (both names may be joined onto it). A failure to look is thrown.
bool restorable_off(const std::filesystem::path& music_root, const OffFile& off);
// The audio parked files below the music folder whose name before parking is free, in walk
// order. A failure while testing ends the walk with a WARNING; the pairs found so far are returned.
std::vector<OffFile> restorable_off_files(const std::filesystem::path& music_root);

}  // namespace corvalen::application
