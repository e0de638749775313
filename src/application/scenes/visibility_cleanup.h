#pragma once
// Parked copies on a device: counting them and deleting those that can go safely. A copy goes
// when a visible twin repeats it byte for byte, or when it has no twin, a record of the device
// says a library copied its song (the manifest), and no ticked playlist holds it; every other
// copy stays: the only copy of a song no computer holds is never deleted, and neither is a copy
// the scenes did not park. Both go by the disk, not by the parking log, because older syncs left
// many copies unregistered. The ticks stay as they are. Renames and deletes stay inside the
// device folder. Logs through "corvalen.application.visibility".
#include "application/scenes/visibility.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <utility>

namespace corvalen::application {

// What the clean-up refused for a record that cannot be read says after the record's name.
inline const QString TEXT_CLEANUP_REFUSED = QStringLiteral("未清理停放文件，设备上没有改动");

// (number of audio parked copies, their total size). Reads metadata only; logs nothing.
std::pair<int64_t, int64_t> load_parked_stats(const std::filesystem::path& music_root);

// What a clean-up of the device would do now, for the question before it.
struct CleanupPlan {
  int64_t count = 0;  // audio copies it deletes (one whose visible twin differs stays all the same)
  int64_t bytes = 0;
  QStringList device_only{};  // as CleanupReport
  QStringList shown{};
  // Why the clean-up would delete nothing: a record that cannot be read, an unfinished change.
  QString refused{};
};
// Reads only. A failure of the file system is thrown.
CleanupPlan plan_cleanup(const devices::DeviceFolders& device);

// Deletes the parked copies that can go, then writes the parking log (the copies that stay and
// the ticks as they were) and the manifest (only when it was read as valid), in this order.
// `on_progress` (done, total) follows every handled copy except those that failed. A parking log
// or a backup that cannot be read, and an unfinished change, are SceneRecordError before anything
// is deleted. Failures of single copies fill the report; a failure of an existence test, of a
// store or of the callback is thrown.
CleanupReport cleanup_parked(const devices::DeviceFolders& device, const StepProgressFn& on_progress = nullptr,
                             const devices::DeviceLockWait& wait = devices::bounded_wait());

namespace detail {
// Same size and same SHA-256; a comparison that cannot be made is false with a WARNING.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);
// Bytes of the parked copies the parking log lists and that lie under the music folder as files.
int64_t parked_size_bytes(const devices::DeviceFolders& device);
}  // namespace detail

}  // namespace corvalen::application
