#pragma once
// Parked copies on a device: counting them and deleting those that can go safely (no visible
// twin, or a byte-identical one). Both go by the disk, not by the parking log, because older
// syncs left many copies unregistered. After a clean-up nothing counts as parked: the log holds
// exactly the conflicts and no intent, and the panel memory no checks. Renames and deletes stay
// inside the device folder. Logs through "corvalen.application.visibility".
#include "application/scenes/visibility.h"

#include <cstdint>
#include <filesystem>
#include <utility>

namespace corvalen::application {

// (number of audio parked copies, their total size). Reads metadata only; logs nothing.
std::pair<int64_t, int64_t> load_parked_stats(const std::filesystem::path& music_root);

// Deletes the parked copies that can go, then writes the parking log, the manifest (only when it
// was read as valid) and the panel memory, in this order. `on_progress` (done, total) follows
// every handled copy except those that failed. Failures of single copies fill the report; a
// failure of an existence test, of a store or of the callback is thrown.
CleanupReport cleanup_parked(const devices::DeviceFolders& device, const StepProgressFn& on_progress = nullptr,
                             const devices::DeviceLockWait& wait = devices::bounded_wait());

namespace detail {
// Same size and same SHA-256; a comparison that cannot be made is false with a WARNING.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);
// Clears the remembered checks; the guide flag and the mode stay.
void reset_scene_ui(const fs::Beneath& device, const std::filesystem::path& data_root);
// Bytes of the parked copies the parking log lists and that lie under the music folder as files.
int64_t parked_size_bytes(const devices::DeviceFolders& device);
}  // namespace detail

}  // namespace corvalen::application
