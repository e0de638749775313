#pragma once
// Parked copies on a device: counting them and deleting those that can go safely. A copy goes
// when a visible twin repeats it byte for byte, or when it has no twin, no ticked playlist holds
// it, and the computer still keeps that very song: the manifest records the copy's size and
// digest, the copy has that size, and the library holds a file of that content (asked of the
// caller). Every other copy stays, the only copy of a song among them: the clean-up never guesses
// that the computer has it. Both go by the disk, not by the parking log, because older syncs left
// many copies unregistered. The question before a clean-up and the clean-up judge every copy the
// same way, so that what was asked is what happens. The ticks stay as they are. Renames and
// deletes stay inside the device folder. Logs through "corvalen.application.visibility".
#include "application/scenes/visibility.h"
#include "domain/models.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

namespace corvalen::application {

// What the clean-up refused for a record that cannot be read says after the record's name.
inline const QString TEXT_CLEANUP_REFUSED = QStringLiteral("未清理停放文件，设备上没有改动");

// Whether the computer still keeps the song a manifest record describes (its size and digest):
// the library's track of it is there with that content; absent when that cannot be told now (the
// library or the song's drive cannot be read). An empty one keeps nothing.
using KeepsSong = std::function<std::optional<bool>(const domain::DeviceFile& record)>;

// What the question and the receipt say of folders whose parked copies could not be looked at.
QString cleanup_unlisted_text(const QStringList& folders);

// (number of audio parked copies, their total size). Reads metadata only; logs nothing.
std::pair<int64_t, int64_t> load_parked_stats(const std::filesystem::path& music_root);

// What a clean-up of the device would do now, for the question before it.
struct CleanupPlan {
  int64_t count = 0;  // audio copies it deletes
  int64_t bytes = 0;
  QStringList conflicts{};  // as CleanupReport
  QStringList device_only{};
  QStringList unconfirmed{};
  QStringList unsure{};
  QStringList shown{};
  QStringList unlisted{};  // as CleanupReport
  // Why the clean-up would delete nothing: a record that cannot be read, an unfinished change.
  QString refused{};
};
// Reads only (twins compared byte for byte), holding the device lock as `wait` says, so that a
// change another task is making is waited for rather than read as unfinished. A failure of the
// file system is thrown; a full or read-only device as UnwritableDeviceError.
CleanupPlan plan_cleanup(const devices::DeviceFolders& device, const KeepsSong& keeps = nullptr,
                         const devices::DeviceLockWait& wait = devices::bounded_wait());

// Deletes the parked copies that can go, then writes the parking log (the copies that stay and
// the ticks as they were) and the manifest (only when it was read as valid), in this order.
// `on_progress` (done, total) follows every handled copy except those that failed. A parking log
// or a backup that cannot be read, and an unfinished change, are SceneRecordError before anything
// is deleted. Failures of single copies fill the report; a failure of an existence test, of a
// store or of the callback is thrown, a full or read-only device that kept the clean-up from
// deleting anything as UnwritableDeviceError.
CleanupReport cleanup_parked(const devices::DeviceFolders& device, const KeepsSong& keeps = nullptr,
                             const StepProgressFn& on_progress = nullptr,
                             const devices::DeviceLockWait& wait = devices::bounded_wait());

namespace detail {
// Same size and same SHA-256; a comparison that cannot be made is false with a WARNING.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);
// Bytes of the parked copies the parking log lists and that lie under the music folder as files.
int64_t parked_size_bytes(const devices::DeviceFolders& device);
}  // namespace detail

}  // namespace corvalen::application
