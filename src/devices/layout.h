#pragma once
// Where a device keeps its data and its music: the volume root, the data folder in use, the
// music folder, the device id, the state of the layout record and the older data folders
// ("corvalen") that earlier versions left on the volume. Every reader and writer of device
// data takes its paths from the DeviceLayout resolved here. Logs through "corvalen.devices.layout".
#include "devices/discovery.h"
#include "devices/layout_record.h"
#include "domain/device_data.h"

#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace corvalen::devices {

// First-level folders of a volume that are never searched for older data folders (lower case).
const std::set<QString>& system_dirs();
// Only this many entries of the volume root (in case-folded name order) are examined.
inline constexpr int FIRST_LEVEL_SCAN_LIMIT = 200;

// The read-only inventory of one older data folder.
struct LegacyRoot {
  QString path;  // resolved
  int schema = 1;
  int playlists = 0;
  int manifest_files = 0;
  int covers = 0;
  double mtime = 0.0;
  bool has_data() const { return playlists > 0 || manifest_files > 0 || covers > 0; }
  bool operator==(const LegacyRoot&) const = default;
};

struct DeviceLayout {
  QString volume_root;
  QString data_root;
  QString music_root;
  int schema = 1;
  QString device_id;
  QString anchor;
  QString music_source;
  std::set<QString> features;
  std::vector<LegacyRoot> legacy;
  QString source = QStringLiteral("legacy-scan");
  bool needs_migration = false;
  bool supported = true;
  QString layout_error;
  // music_root is the folder that the layout record names (the device root included), which
  // goes before any folder a request or a setting asks for.
  bool music_recorded = false;

  bool writable() const { return supported; }
  // The folder that holds the data folder.
  QString storage_base() const;
  // data_root joined with the name made safe by safe_rel (".." throws std::invalid_argument).
  QString dir(const QString& name) const;
  // music_root joined with a device file name, as given.
  QString audio_path(const QString& device_name) const;
  // data_root / music_root relative to volume_root with "/" ("." when equal).
  QString relative_data() const;
  QString relative_music() const;
};

// Resolves the layout of one device. `mode` "read" never writes; "write" also creates the data
// folder and its record when the device has none. Another mode throws std::invalid_argument
// "未知 mode: '<mode>'"; a ".." in a sub-folder setting throws the safe_rel error, and so does
// an absolute `target_subdir` ("布局路径不能是绝对路径: '<folder>'"). The "write" mode writes
// through `io`, the handle of the volume root; none: one opened here.
DeviceLayout resolve_layout(const DiscoveredDevice& device, const QString& mode = QStringLiteral("read"),
                            const std::optional<QString>& volume_root = std::nullopt,
                            const QString& target_subdir = QString(), const QStringList& features = default_features(),
                            const fs::Beneath* io = nullptr);

// The volume root of a path: the mount point that holds the resolved path. A path whose mount
// point is the file-system root "/" (a folder the user added as a device on the system disk) is
// its own volume root, so nothing is ever placed at "/".
std::filesystem::path volume_root_for(const std::filesystem::path& path);

// `target` relative to `base` with "/": "." when equal, empty when it does not lie under it.
QString rel(const std::filesystem::path& base, const std::filesystem::path& target);

// Made absolute and normalised, links followed where the path exists.
std::filesystem::path resolved(const std::filesystem::path& p);

// ---- the data folder ----

// The data folder seen from `folder`, a folder of the device whose root is `device_root` (the
// root itself, the storage base or the music folder): the nearest ".corvalen" from `folder`
// upward, else the nearest older "corvalen", searching no higher than `device_root`. A folder the
// user added as a device is its own root, so the search never reaches the data folder of a
// device that the folder happens to lie in. Absent when there is none; a failure to look other
// than absence throws std::filesystem::filesystem_error.
std::optional<std::filesystem::path> find_data_root(const std::filesystem::path& folder,
                                                    const std::filesystem::path& device_root);

// The two folders of a device that hold the program's files, and the device root that holds them.
struct DeviceFolders {
  std::filesystem::path music_root;  // the audio the program writes lies directly in it
  std::filesystem::path data_root;   // manifest, playlist backups, parking log, scene files
  std::filesystem::path root{};      // the device root; empty: the nearest folder that holds both
  // The folder every change of the device stays below: `root`, else the nearest folder that
  // holds both folders.
  std::filesystem::path device_root() const;
  // The same folders: an empty `root` equals the root it stands for.
  bool operator==(const DeviceFolders& o) const {
    return music_root == o.music_root && data_root == o.data_root && device_root() == o.device_root();
  }
};

// The folders of a device whose music lies in `music_root`, at or below `device_root`: the data
// folder found from the music folder, else a ".corvalen" at the device root that its first
// writer creates.
DeviceFolders device_folders(const std::filesystem::path& music_root, const std::filesystem::path& device_root);
// The same for a device root that holds its music itself.
DeviceFolders device_folders(const std::filesystem::path& device_root);

// Seams over the platform: the mount points of the system, and the check whether the process
// may write to a folder (without writing). Each setter returns the previous function; an empty
// function restores the default (/proc/self/mountinfo, access(W_OK)).
using MountPointsSource = std::function<std::vector<std::filesystem::path>()>;
MountPointsSource set_mount_points_source(MountPointsSource source);
using WriteCheck = std::function<bool(const std::filesystem::path&)>;
WriteCheck set_write_check(WriteCheck check);
// The current write check (default or installed); a failing check counts as "no".
bool may_write(const std::filesystem::path& folder);

namespace detail {
// The mount points of a mountinfo text.
std::vector<std::filesystem::path> mount_points_from(std::string_view mountinfo);

struct MusicRoot {
  std::filesystem::path path;
  QString source;
};
MusicRoot music_root(const std::filesystem::path& volume_root, const std::filesystem::path& mount,
                     const QString& music_dir, const QString& music_dir_override, const QString& target_subdir);
// The folder that holds the data folder, and its anchor ("volume" or "device").
std::pair<std::filesystem::path, QString> data_base(const std::filesystem::path& volume_root,
                                                    const std::filesystem::path& mount);
std::vector<std::filesystem::path> candidates(const std::filesystem::path& volume_root,
                                              const std::filesystem::path& mount, const QString& music_dir,
                                              const QString& music_dir_override, const QString& target_subdir);
LegacyRoot count_root(const std::filesystem::path& folder);
}  // namespace detail

}  // namespace corvalen::devices
