#pragma once
// The user-added devices, kept in config.json under "custom_devices" (the older
// "custom_device_paths" is read, converted and removed). Every operation reads the file afresh;
// every change is one read-modify-write under ConfigFileLock, replaced atomically.
#include "base/config_file.h"
#include "util/json.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace corvalen::devices {

inline constexpr const char* CUSTOM_DEVICES_KEY = "custom_devices";
inline constexpr const char* LEGACY_PATHS_KEY = "custom_device_paths";
inline const QString ROOT_MUSIC_DIR = QStringLiteral(".");

struct CustomDevice {
  QString path;
  QString alias;
  QString music_dir_override;
  QString last_seen;
  // The mount that held the folder when the device was added or last seen with its data folder
  // (the folder itself when it is a mount point, else the mount above it) and that mount's file
  // system; empty in records written before they were kept, and where the mount table names none.
  QString mount_point{};
  QString mount_fs{};

  // An entry from one element of the stored list; absent when the element is invalid.
  static std::optional<CustomDevice> from_dict(const Json& raw);
  // {"path", "alias", "music_dir_override", "last_seen"} in this order, then "mount_point" and
  // "mount_fs" when the mount is known.
  Json to_dict() const;
  bool operator==(const CustomDevice&) const = default;
};

// The stored form of a music-folder override: "" automatic, "." the device folder itself,
// else a relative folder with "/" separators.
QString normalize_music_dir_override(const Json& value);
QString normalize_music_dir_override(const std::optional<QString>& value);

std::vector<CustomDevice> load_custom_devices();
QStringList load_custom_paths();
// The stored entry of the folder; only the entries on the folder's own mount are resolved to
// find it (see add_custom_path).
std::optional<CustomDevice> get_custom_device(const QString& raw);
// Adds the folder or updates its entry; returns the canonical folder. Absent arguments keep what
// is stored; a record that names another mount than the folder lies on now takes that one.
// Every change of an entry resolves only the stored folders on the same mount as its own, so
// that it never waits for another device whose file system stops answering.
// Throws std::invalid_argument with a user text.
std::filesystem::path add_custom_path(const QString& raw, const std::optional<QString>& alias = std::nullopt,
                                      const std::optional<QString>& music_dir_override = std::nullopt);
// Removes every entry of the folder; throws std::invalid_argument when there is none.
std::filesystem::path remove_custom_path(const QString& raw);
// Records that the device was seen (at most one write per calendar day); true when it wrote.
bool mark_custom_device_seen(const QString& raw, const std::optional<QString>& when = std::nullopt);

// The refusal of a device whose folder lies on another mount than its record says:
// "设备未连接：<path> 现在不是它的挂载点（可能已拔出）".
QString not_connected_text(const QString& path);
// Whether the device is connected: its record names no mount, or its folder lies on that mount
// now (whatever file system is mounted there).
bool custom_device_connected(const CustomDevice& entry);
// The user-added device whose folder is `folder` or lies above it, when there is one.
std::optional<CustomDevice> custom_device_holding(const std::filesystem::path& folder);
// Throws DeviceGoneError with not_connected_text when `folder` is, or lies inside, the folder of a
// user-added device that is not connected. Every command that writes to a device, and every
// preview, asks this before it touches the folder.
void ensure_connected(const std::filesystem::path& folder);
// Records the mount that holds the device's folder now (and the day it was seen, as
// mark_custom_device_seen), when the folder holds the device's data folder; true when it wrote.
bool remember_custom_mount(const QString& raw);

namespace detail {

// Local time without offset, to whole seconds ("2026-11-06T10:00:00").
QString now();
// Replaces the clock behind now() (tests); an empty function restores the system clock.
void set_clock(std::function<QDateTime()> clock);
// Canonical form: "~" expanded, absolute, resolved, no trailing separator; never fails.
QString norm_path(const QString& raw);
// A folder that may not become a device root (given in its canonical form): the file-system root,
// the home folder, the system's folders, and this program's data folder or one above it.
bool forbidden_device_root(const QString& folder);
// The whole configuration map (an object); missing or damaged files give an empty one.
Json read_config();
// Writes the list back, keeping every other key of the file in its place.
void save(const std::vector<CustomDevice>& entries);
QStringList legacy_paths(const Json& config);

}  // namespace detail

}  // namespace corvalen::devices
