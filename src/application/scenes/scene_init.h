#pragma once
// Preparing a device for scene mode: every audio file on the device that no playlist backup
// claims is filed under one built-in device playlist ("device-songs"), so that it becomes a
// scene the user can check and uncheck like any synced playlist. Only folder listings and
// backups are read; at most the device-songs backup and the scene memory are written, and no
// audio file is ever moved or deleted. Logs through "corvalen.application.scene_init".
#include "application/scenes/visibility_scenes.h"
#include "base/progress.h"
#include "devices/device_io.h"
#include "devices/layout.h"
#include "util/json.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace corvalen::application {

inline const QString DEVICE_SONGS_ID = QStringLiteral("device-songs");
inline const QString DEVICE_SONGS_NAME = QStringLiteral("设备已有歌曲");

// The result of one initialisation.
struct SceneInitReport {
  int64_t scanned = 0;   // distinct managed audio names (visible plus parked)
  int64_t added = 0;     // names appended to the device-songs list
  int64_t removed = 0;   // stored entries dropped
  int64_t members = 0;   // entries of the reconciled list
  bool created = false;  // no backup existed and a non-empty one was written
  QString scene_id = DEVICE_SONGS_ID;
  double elapsed_s = 0.0;

  QString summary() const;
};

// The whole preparation for entering scene mode: older data folders are merged into the
// canonical one first, then the device-songs scene of the music folder `music_root` is
// recomputed in the layout's data folder. Returns (migrated, report); with migrated true the
// caller re-reads whatever it cached about the device's backups.
std::pair<bool, SceneInitReport> prepare_device_scene(const devices::DiscoveredDevice& device,
                                                      const std::filesystem::path& music_root,
                                                      const ProgressFn& on_progress = nullptr,
                                                      const devices::DeviceLockWait& wait = devices::bounded_wait());

// Makes the canonical data folder the one in use, migrating older folders first; whether the
// migration moved anything. A damaged or too new layout file and a failed migration are
// std::runtime_error, raised before anything of the scene is touched.
// `wait`: how the migration waits for the device lock. A cancelled wait is CancelledError.
bool ensure_canonical_data_root(const devices::DiscoveredDevice& device, const ProgressFn& on_progress = nullptr,
                                const std::optional<QString>& volume_root = std::nullopt,
                                const devices::DeviceLockWait& wait = devices::bounded_wait());

// Recomputes the device-songs backup of the device's music folder and makes sure that a scene
// memory that lists checked scenes also lists "device-songs". A music folder that is missing, no
// folder or cannot be listed is refused with std::filesystem::filesystem_error before anything is
// written, so a device that is gone never has its list emptied. Write failures propagate. Holds
// the device lock throughout, waiting for it as `wait` says (devices::DeviceBusyError when
// another command holds it beyond a bounded wait; nothing is written then).
SceneInitReport ensure_device_scene(const devices::DeviceFolders& device, const ProgressFn& on_progress = nullptr,
                                    const devices::DeviceLockWait& wait = devices::bounded_wait());

namespace detail {

// A backup entry's name: "device_name" as text, trimmed, backslashes turned into "/".
QString entry_name(const Json& entry);
// A backup's id as text, trimmed ("" when missing or empty).
QString backup_id_of(const Json& backup);
// The audio names the walk finds under `root`, in walk order; the folders it could not list are
// appended to `unlisted`.
QStringList scan_audio(const std::filesystem::path& root, QStringList* unlisted = nullptr);
// The visible audio names plus the names of parked audio ("a.mp3.off" counts as "a.mp3").
QSet<QString> managed_audio(const std::filesystem::path& root, QStringList* unlisted = nullptr);
// The names held by the readable backups of the data folder whose id is not `exclude_id`: their
// tracks and the files they let go that are still on the device.
QSet<QString> referenced_names(const std::filesystem::path& data_root, const QString& exclude_id = QString());
// The first readable backup whose id is "device-songs".
std::optional<Json> existing_scene(const std::filesystem::path& data_root);
// The stored entries that are still expected (first occurrence of a name, stored text kept),
// followed by the expected names not seen, in code-point order, as new entries; with the
// number of names added and of entries dropped.
// Names compare as `names` compares them; a name's first spelling in `expected` (code-point
// order) is the one a new entry takes.
std::tuple<Json, int64_t, int64_t> reconcile_tracks(const Json& existing, const QSet<QString>& expected,
                                                    const MediumNames& names = MediumNames());

}  // namespace detail

}  // namespace corvalen::application
