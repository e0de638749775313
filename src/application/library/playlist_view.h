#pragma once
// The read-only data behind the playlist page: a playlist's complete snapshot with one status
// per member, its identity, and whether the library holds any track. Every call opens its own
// read-only connection and closes it before returning; the records stay valid afterwards. Safe
// on any thread. Database failures (a missing file among them) reach the caller.
#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace corvalen::application {

inline const QString STATUS_LOCAL_OK = QStringLiteral("本地可用");
inline const QString STATUS_PENDING = QStringLiteral("待下载");
inline const QString STATUS_DEVICE_ONLY = QStringLiteral("仅设备");
inline const QString STATUS_MISSING = QStringLiteral("文件缺失");

// One member as the playlist page shows it.
struct PlaylistRow {
  QString title;
  QString artist;
  QString album;
  int64_t duration_ms = 0;
  QString status;
  std::optional<int64_t> track_id;  // absent for an entry without a linked track
  std::optional<QString> external_track_id{};
  std::optional<QString> external_numeric_id{};
  bool operator==(const PlaylistRow&) const = default;
};

struct PlaylistView {
  int64_t id = 0;
  QString name;
  QString source_type;  // "local" when stored empty
  std::optional<QString> external_id;
  std::vector<PlaylistRow> rows;
  int64_t total = 0;
  int64_t available = 0;
  int64_t missing = 0;
  bool operator==(const PlaylistView&) const = default;
};

struct PlaylistBrief {
  int64_t id = 0;
  QString name;
  QString source_type;  // "local" when stored empty
  std::optional<QString> external_id;
  QString cover_source_url;
  bool is_local() const { return source_type == QLatin1String("local"); }
  // Neither "local" nor "device" (an unregistered source type counts too).
  bool is_platform() const;
  bool operator==(const PlaylistBrief&) const = default;
};

std::optional<PlaylistView> load_playlist_view(const std::filesystem::path& db_path, int64_t playlist_id);
std::optional<PlaylistBrief> load_playlist_brief(const std::filesystem::path& db_path, int64_t playlist_id);
// The stored name; "" when no playlist has that id.
QString load_playlist_name(const std::filesystem::path& db_path, int64_t playlist_id);
bool library_has_tracks(const std::filesystem::path& db_path);

namespace detail {
// The file name of a path without its last extension ("" for an empty path).
QString filename_stem(const QString& path);
// Whether the path names an existing regular file (a link is followed).
bool file_available(const QString& path);
}  // namespace detail

}  // namespace corvalen::application
