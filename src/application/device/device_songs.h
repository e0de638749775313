#pragma once
// The songs already on a device: its audio files that belong to no playlist of the library
// become the entries of the device's index playlist, matched against the library's tracks.
// Reads the device (folder listings and tags only, never file contents for hashing) and writes
// only the library database. Logs through "corvalen.application".
#include "base/progress.h"
#include <QSet>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

namespace corvalen::storage {
class Connection;
}

namespace corvalen::application {

inline const QString DEVICE_PLAYLIST_PREFIX = QStringLiteral("设备已有歌曲");
inline const QString DEVICE_SOURCE_TYPE = QStringLiteral("device");
inline const QString PHASE_SCAN_DEVICE = QStringLiteral("扫描设备");

// One audio file found on the device.
struct ScannedDeviceFile {
  QString rel_path;  // relative to the scanned folder, "/" separators
  QString full_path;
  QString title;
  QString artist;  // several artists joined with " / "
  QString album;
  int64_t duration_ms = 0;
  bool operator==(const ScannedDeviceFile&) const = default;
};

struct DeviceImportResult {
  int64_t playlist_id = 0;
  QString playlist_name;
  int total = 0;
  int matched = 0;
  int scanned = 0;
  double elapsed_s = 0.0;

  QString summary() const;
};

// The audio files below `root` with their tags, in listing order. Never fails because of a
// file or folder it cannot read.
std::vector<ScannedDeviceFile> scan_device_audio(const QString& root, const ProgressFn& on_progress = {});

struct ImportOptions {
  std::optional<QString> source_key;  // the device key; absent or empty: the folder's path text
  ProgressFn on_progress;             // handed to the scan
};

// Builds or refreshes the device's index playlist. Throws std::invalid_argument
// "设备音乐目录不可访问：<path>" when `device_root` is no folder; database failures pass on.
DeviceImportResult import_device_songs(const QString& db_path, const QString& device_root, const QString& label,
                                       const ImportOptions& options = {});

// Deletes the index playlist of `device_key` and returns its name; absent when there is none.
std::optional<QString> reset_device_playlist(const QString& db_path, const QString& device_key);

namespace detail {

// (title, artist, album, duration_ms) of one file, the file name's stem as title when the tags
// give none. Never fails and logs nothing.
std::tuple<QString, QString, QString, int64_t> read_meta(const QString& path);

// The file names of the tracks that are members of some playlist other than
// `except_playlist_id` (the index playlist being refreshed, whose own members would otherwise
// leave and rejoin it on alternate runs).
QSet<QString> known_basenames(storage::Connection& conn, std::optional<int64_t> except_playlist_id = std::nullopt);

// `base`, or when another playlist bears that name already, `base` with " (2)", " (3)", ...
QString unique_playlist_name(storage::Connection& conn, const QString& base);

}  // namespace detail

}  // namespace corvalen::application
