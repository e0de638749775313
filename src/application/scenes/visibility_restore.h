#pragma once
// Leaving scene mode: every parked audio file below the device root whose visible name is free
// takes it back, and the device remembers the mode "normal". Never deletes a file and never
// replaces one: a parked copy whose visible twin exists stays as it is and counts as a duplicate.
// Logs through "corvalen.application.visibility".
#include "application/scenes/visibility.h"

#include <filesystem>
#include <vector>

namespace corvalen::application {

// Lists the ".off" files once, renames the restorable ones, resets the parking log to stable with
// no checks and, when nothing failed, writes the scene memory with every scene checked and the
// mode "normal". A folder it cannot list leaves the report not ok: its parked files keep their
// records and the mode stays (RestoreReport::unlisted). Holds the device lock. Before the first rename the log records
// the restore as an unfinished change ("applying", target mode "normal", the checks it began from as the rollback
// target), so that one cut short is found and continued (recover) or rolled back; a device too
// full for that record is restored without it (one WARNING). The log it ends
// with keeps no entry whose parked file is gone. `on_progress` (done, total) follows every listed
// file. A failure to save the log or to read the backups is thrown (a full or read-only device as
// UnwritableDeviceError); a failure of the scene memory only fills mode_error.
RestoreReport restore_all_visible(const devices::DeviceFolders& device, const StepProgressFn& on_progress = nullptr,
                                  const devices::DeviceLockWait& wait = devices::bounded_wait());

namespace detail {
// The restore on a device whose lock the caller holds, from the scenes and the log `data` just
// read (the log changed and saved: afterwards it is the log the device holds).
RestoreReport restore_locked(const fs::Beneath& io, const devices::DeviceFolders& device,
                             const std::vector<Scene>& scenes, ParkedLog& data, const StepProgressFn& on_progress);
}  // namespace detail

// Whether some parked audio file could take its visible name back. Reads only; never fails on a
// file-system error during the scan.
bool has_restorable_off(const std::filesystem::path& music_root);

}  // namespace corvalen::application
