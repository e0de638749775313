#pragma once
// Recovery of a visibility change that did not finish (the parking log says "applying" or
// "inconsistent"): continue it toward its target, or roll it back toward the checks it started
// from. Both directions run the change transaction again, which plans afresh from the disk, so a
// recovery that is itself interrupted can simply be run again. Logs through
// "corvalen.application.visibility".
#include "application/scenes/visibility.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace corvalen::application {

// Absent when the parking log is stable (nothing is read further, written or logged); otherwise
// the report of the transaction, whose ok is false when a rename failed again.
std::optional<VisibilityReport> recover(const devices::DeviceFolders& device, bool rollback = false,
                                        const StepProgressFn& on_progress = nullptr,
                                        const devices::DeviceLockWait& wait = devices::bounded_wait());

// (done so far, done so far + renames still needed to reach the log's target), for the text of
// the recovery dialog only. Reads the log, the backups and two paths per managed name.
std::pair<int64_t, int64_t> recovery_progress(const devices::DeviceFolders& device);

}  // namespace corvalen::application
