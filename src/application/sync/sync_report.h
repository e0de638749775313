#pragma once
// The texts of a finished sync: a headline of statistics, layered details with the reasons, and
// a tone. Pure functions over the sync report, the optional download summary of the missing-song
// download that ran before the sync, and the scene-link receipt.
#include "application/downloads/downloader.h"
#include "application/sync/sync_request.h"

#include <QString>
#include <optional>
#include <utility>

namespace corvalen::application {

// Download failure reasons without platform-internal fragments (quality=, result=, subcode=);
// never empty ("下载失败" when nothing readable is left).
QString clean_download_reason(const std::optional<QString>& reason);

struct SyncResultOptions {
  std::optional<DownloadSummary> download{};  // absent when no download ran
  QString scene_receipt{};                    // empty when there is none
  bool scene_first_time = false;
  QString scene_parked{};  // the headline's part for the songs the scene link parked (link_parked_part)
};

// (headline, details).
std::pair<QString, QString> format_sync_result(const SyncReport& report, const SyncResultOptions& options = {});

struct SyncToneOptions {
  std::optional<DownloadSummary> download{};
  bool scene_failed = false;
  bool scene_hid_synced = false;  // the scene link parked the songs just synced (link_hid_synced_songs)
};

// "danger", "warn" or "ok".
QString result_tone(const SyncReport& report, const SyncToneOptions& options = {});

}  // namespace corvalen::application
