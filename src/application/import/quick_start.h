#pragma once
// The one-click preparation of a NetEase Cloud Music account: find its favourites playlist on the
// local API service, import it (read with the account's cookie, since it is private), download the
// songs no local track matches, match again and report the counts in one sentence. It asks the
// user nothing; confirmation, progress display and the sync that follows belong to the window.
#include "application/import/playlist_import.h"
#include "providers/platform/api_common.h"
#include "util/json.h"

#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvalen::application::quick_start {

// "specialType" of the favourites playlist in the account's playlist list.
inline constexpr int FAVORITE_SPECIAL_TYPE = 5;

struct QuickStartResult {
  bool ok = false;
  QString message{};  // the failure, or the partial failure of a download; "" on full success
  QString playlist_name{};
  std::optional<int64_t> playlist_id{};
  int total = 0;
  int matched = 0;
  int downloaded = 0;
  int failed = 0;
  int not_returned = 0;  // songs of the playlist the platform did not return
  std::optional<ImportResult> import_result{};
  std::optional<DownloadSummary> download_summary{};

  // "《我喜欢的音乐》共 120 首，匹配 95 首，新下载 20 首，下载失败 5 首，歌单另有 3 首平台未返回（可能已下架）",
  // with the shortfall against the playlist's count before the songs not returned where fewer came
  // ("平台记有 123 首，只收到 117 首"); the message when not ok.
  QString summary() const;
};

// Takes both report forms of a preparation: the importer's (phase, done, total, detail) and the
// downloader's (done, total, detail).
struct ProgressSink {
  ImportProgressCb phased{};
  SongDownloader::Progress counted{};
  explicit operator bool() const { return phased || counted; }
};

// The share module's JSON GET with its default time-out.
Json _get_json(const QString& base_url, const QString& path, const providers::platform::api::QueryParams& params,
               const QString& cookie);

// The first playlist of "/user/playlist" (uid, limit 1000) whose specialType is 5; none for an
// empty uid (no request) or when there is none. A failed request is logged (WARNING) and raised;
// an answer that cannot be read raises too.
std::optional<PlaylistMeta> find_favorite_playlist(const QString& base_url, const QString& cookie, const QString& uid);

struct PrepareOptions {
  // Absent: nothing is downloaded. The caller has set its address, cookie, folder and quality.
  SongDownloader* downloader = nullptr;
  ProgressSink on_progress{};
};

// Finds, imports, fills and counts the favourites playlist. Every failure becomes a result, but
// that of the final count, which is raised.
QuickStartResult prepare_favorites(const std::filesystem::path& db_path, const QString& base_url, const QString& cookie,
                                   const QString& uid, const PrepareOptions& options = {});

}  // namespace corvalen::application::quick_start
