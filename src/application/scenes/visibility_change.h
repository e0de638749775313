#pragma once
// A visibility change: makes the files below a device root match one checked set of scenes by
// renaming managed files to and from "<name>.off", as one transaction in the parking log. The log
// says "applying" before the first rename and is saved every PROGRESS_SAVE_EVERY steps, so a
// change cut short (a crash, an unplugged device, a failed rename) can be continued or rolled
// back from the disk. Nothing is deleted or copied, and no rename ever replaces a file. Logs
// through "corvalen.application.visibility".
#include "application/scenes/visibility.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::application {

// Brings the device in line with `checked` (absent: every scene; empty: none), holding the
// device lock (devices::DeviceBusyError when another command holds it). An unfinished
// earlier change is continued toward this new target, keeping its rollback target. A failed
// rename gives a report with ok false and leaves the log "inconsistent"; other file-system
// failures (reading the backups, saving the log) and failures of `on_progress` are thrown.
// `wait` says how the lock is waited for (bounded; said and cancellable when the caller asks).
VisibilityReport apply_visibility(const devices::DeviceFolders& device, const std::optional<QStringList>& checked,
                                  const StepProgressFn& on_progress = nullptr,
                                  const devices::DeviceLockWait& wait = devices::bounded_wait());

// Folders relative to the music folder as the texts name them: "「A」「B/C」", the music folder
// itself as "「音乐文件夹」".
QString named_folders(const QStringList& folders);
// What a step says of the folders it could not read (`restore`: the restore of parked songs, else
// a change of the ticks): which ones, that their songs stayed as they were, and what to do.
QString unlisted_text(const QStringList& folders, bool restore);

// Notes on the device, holding its lock, that the change toward `checked` is due: the scene link
// of a sync, noted before the sync writes its backup. The log says "applying" toward these ticks
// with the ones it had as the rollback target, so that a sync stopped before its link leaves the
// change for recovery; the link's apply_visibility continues it. Nothing is noted while another
// change is unfinished. A log that cannot be read is SceneRecordError; file-system failures are
// thrown.
void note_link_due(const devices::DeviceFolders& device, const QStringList& checked);

// One scene id and the tick the user gave it.
using Tick = std::pair<QString, bool>;

// The ticks the user changed, applied to what the device remembers: the checked set starts from
// the device's own (the set its panel shows, resolve_checked_ids), read under the device lock,
// and only the named scenes change, in the given order. A scene the user did not touch keeps its
// tick, also when the caller's view of the device was older than the device. Then as
// apply_visibility; a checked set that cannot be read is thrown before anything changes.
VisibilityReport apply_ticks(const devices::DeviceFolders& device, const std::vector<Tick>& ticks,
                             const StepProgressFn& on_progress = nullptr,
                             const devices::DeviceLockWait& wait = devices::bounded_wait());

namespace detail {

// What a change refused for a record that cannot be read says after the record's name.
inline const QString TEXT_CHANGE_REFUSED = QStringLiteral("场景未切换，设备上没有改动");

// The transaction shared by a change and a recovery. `data` is the log just read from the device;
// it is changed and saved. With `resumed` the stored rollback target stays and progress counts
// start at `base_done`.
VisibilityReport execute(const fs::Beneath& io, const devices::DeviceFolders& device,
                         const std::optional<QStringList>& requested, ParkedLog& data, int64_t base_done, bool resumed,
                         const StepProgressFn& on_progress);

// Saves the log of a change the device records as unfinished already: where the device has no
// room for it, the save is passed over with a WARNING (the older record stands); a read-only
// device is UnwritableDeviceError saying that the change is left unfinished. Other failures are
// thrown.
void save_progress(const fs::Beneath& io, const devices::DeviceFolders& device, ParkedLog& data, int64_t room = 0);
// Saves the log that closes a change; a full or read-only device is UnwritableDeviceError saying
// that the change is left unfinished.
void save_outcome(const fs::Beneath& io, const devices::DeviceFolders& device, ParkedLog& data);

// How many of the names lie below the root as regular files under their visible names.
int64_t visible_count(const std::filesystem::path& root, const QSet<QString>& names);

// Drops the entries whose parked file is seen gone below the root (renamed back or gone
// meanwhile), except those in `keep`, with one WARNING each; how many. An entry whose file cannot
// be looked at (its folder cannot be read) stays.
int64_t drop_stale_entries(ParkedLog& data, const std::filesystem::path& root, const QSet<QString>& keep = {});

// Whether a valid name cannot be looked at for another reason than its absence: a folder on its
// way that cannot be read (listed, searched or resolved). Such a name is neither there nor gone.
bool cannot_look(const std::filesystem::path& root, const QString& name);
// The folder of a relative name, "" for the root.
QString folder_of(const QString& name);

// Whether a name (the whole relative name) is longer than MAX_NAME_BYTES in UTF-8.
bool name_too_long(const QString& name);

// Renames one file in one step through the device handle; fails with
// std::filesystem::filesystem_error when the target exists. Every rename of a change and of
// leaving scene mode goes through here.
void rename_file(const fs::Beneath& io, const std::filesystem::path& from, const std::filesystem::path& to);

// A test seam: called with both paths before each rename; throwing from it fails that rename.
// Returns the previous hook.
using RenameHook = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
RenameHook set_rename_hook(RenameHook hook);

}  // namespace detail

}  // namespace corvalen::application
