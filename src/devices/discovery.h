#pragma once
// Device discovery: the device records, the write probe and device keys, music-folder
// detection, the folder probe, the merge of user-added devices and discover() itself.
// Logs through "corvalen.device".
#include "util/json.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace corvalen::devices {

// One candidate sync device.
struct DiscoveredDevice {
  QString mount_path;
  QString label;
  QString filesystem;
  int64_t total_bytes = 0;
  int64_t free_bytes = 0;
  bool writable = false;
  bool full = false;  // not writable because the write probe found no space left
  QString transport = QStringLiteral("usb-msc");
  bool is_removable = true;
  QString device_key;
  QString music_dir;
  QStringList notes;
  QString music_dir_override;
  bool offline_placeholder = false;
  bool operator==(const DiscoveredDevice&) const = default;
};

// The result of probing one folder as a device.
struct DeviceProbe {
  QString path;
  std::optional<DiscoveredDevice> device;
  QString error;
  QStringList music_dir_candidates;
  bool ok() const { return device.has_value(); }
};

// Drive types as the drive source reports them; discovery accepts DRIVE_REMOVABLE only.
constexpr int DRIVE_UNKNOWN = 0;
constexpr int DRIVE_NO_ROOT_DIR = 1;
constexpr int DRIVE_REMOVABLE = 2;
constexpr int DRIVE_FIXED = 3;
constexpr int DRIVE_REMOTE = 4;
constexpr int DRIVE_CDROM = 5;
constexpr int DRIVE_RAMDISK = 6;

struct DriveEntry {
  QString root;  // the mount path of the drive
  int type = DRIVE_UNKNOWN;
  bool operator==(const DriveEntry&) const = default;
};

// Volume facts of one drive; zeros and empty texts for what cannot be read.
struct DriveInfo {
  int64_t total_bytes = 0;
  int64_t free_bytes = 0;
  QString filesystem;
  QString label;
  bool operator==(const DriveInfo&) const = default;
};

// Where drives come from: the operating system (devices/drives) or a fake in tests.
class DriveSource {
 public:
  virtual ~DriveSource() = default;
  // Every drive root with its type, in root order. Throws when the list cannot be obtained.
  virtual std::vector<DriveEntry> drives() const = 0;
  // Facts of one root as drives() gives it. A volume that cannot be read gives zeros and empty
  // texts, never a failure.
  virtual DriveInfo drive_info(const QString& root) const = 0;
};

// What the write probe found: files can be made in the folder, or they cannot for lack of space
// (a volume of known size with no block left), or they cannot for any other reason.
enum class WriteProbe { WRITABLE, FULL, NOT_WRITABLE };
// Tells without writing anything on the folder: a folder on a mount that is not read-only, in
// which this process may make entries (its effective ids), on a volume with room left. A discovery,
// a preview and a sync that changes nothing leave the device as it was, its times included; where
// a write is refused all the same, the run that writes says so.
WriteProbe probe_write_access(const std::filesystem::path& root);
// probe_write_access(root) == WriteProbe::WRITABLE.
bool probe_writability(const std::filesystem::path& root);

// Whether a sync may write to the device: (ok, reason). Reads the record only.
std::pair<bool, QString> probe_target(const DiscoveredDevice& device);

// The music folder of the device at `root`, relative to it; empty for the root itself.
QString detect_music_dir(const std::filesystem::path& root, bool quiet = false);
// First-level folders that may serve as music folder, the detected one first, at most `limit`.
QStringList music_dir_candidates(const std::filesystem::path& root, int limit = 50);

// Probes any folder as a device; never fails for a bad path or a failed probe.
DeviceProbe probe_device_path(const QString& raw, bool quiet = false);

// Mount-point scan for systems that mount volumes below base folders; `skip_paths` are never
// queried (network volumes whose status can hang).
std::vector<DiscoveredDevice> scan_mount_bases(const std::vector<std::filesystem::path>& bases, bool quiet = false,
                                               const std::optional<std::set<QString>>& skip_paths = std::nullopt);

struct DiscoverOptions {
  bool quiet = false;                   // the periodic poll: no INFO or WARNING lines of its own
  const DriveSource* drives = nullptr;  // absent: the operating system's drives
};
// Every removable drive, then the user-added devices, each with its music folder.
std::vector<DiscoveredDevice> discover(const DiscoverOptions& options = {});

// The folder that bounds a device's own data: a found drive's mount point, and for a user-added
// device its folder. Nothing of the program's is written above it.
std::filesystem::path device_volume_root(const DiscoveredDevice& device);
// True for a user-added device that discovery lists offline (its folder missing, unreadable, or
// off the mount its record names).
bool listed_offline(const DiscoveredDevice& device);
// True for a device the user added by folder (its key is the "custom-" key).
bool is_user_added(const DiscoveredDevice& device);

// The operating system's drive source (devices/drives).
const DriveSource& default_drive_source();

namespace detail {

// Whether files can be made in a folder: 0, or the errno that says why not (EROFS for a read-only
// mount, ENOSPC for a full volume, what faccessat gives otherwise).
using WriteAccess = std::function<int(const std::filesystem::path& root)>;
int real_write_access(const std::filesystem::path& root);
// Test seam: replaces the question (a medium that refuses, a count of probes); returns the
// previous one, {} restores the real one.
WriteAccess set_write_access(WriteAccess access);

// 16 lower-case hex digits of SHA-256 over "label|total|mount". On Linux the whole mount path
// takes the place of the drive letter, so two equal devices mounted at once differ.
QString device_key(const QString& label, int64_t total, const QString& mount);

QString norm_dir_name(const QString& name);
extern const QStringList MUSIC_DIR_NAMES;
extern const std::set<QString> NON_MUSIC_DIR_NAMES;

// Folder test that never fails: absent entries answer false silently, other failures with a
// DEBUG line.
bool safe_is_dir(const std::filesystem::path& path);
DiscoveredDevice probe_mount(const std::filesystem::path& cand, const std::optional<QStringList>& notes = std::nullopt);

// A path text in the form a path object prints: repeated and trailing separators and "."
// components removed ("." for an empty result).
QString clean_path_text(const QString& text);
// A leading "~" or "~user" replaced by the home folder; throws std::runtime_error when none can
// be determined.
QString expand_user(const QString& text);
// The path made absolute with "." and ".." removed and links followed; a missing tail stays as
// written. Absent when resolving fails with a file-system failure.
std::optional<QString> resolve_path_text(const QString& text);
// Test seam: the resolution above (a folder whose file system stops answering); returns the
// previous one, {} restores the real one.
using PathResolver = std::function<std::optional<QString>(const QString& text)>;
PathResolver set_path_resolver(PathResolver resolver);

std::set<QString> parse_mac_mounts(const QString& listing);
std::set<QString> macos_network_mounts();
Json diskutil_info(const std::filesystem::path& path);
void enrich_from_diskutil(DiscoveredDevice& device, const Json& info);

// "custom-" + 16 hex digits of SHA-256 over the resolved path text.
QString custom_device_key(const QString& path);
void mark_custom(DiscoveredDevice& device, const QString& alias, const QString& override_dir, const QString& key);
void merge_custom_devices(std::vector<DiscoveredDevice>& found, bool quiet = false);

}  // namespace detail

}  // namespace corvalen::devices
