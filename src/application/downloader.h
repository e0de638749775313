#pragma once
// The track downloader's result records: one TrackDownload per handled track and one
// DownloadSummary per batch, which counts, classifies and words the batch.
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen {
class Logger;
}

namespace corvalen::application {

// The downloader's logger, "corvalen.download".
Logger& download_log();

// User-Agent of the NetEase requests and of the audio transfer.
inline const QString USER_AGENT = QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
// Read size of the audio transfer.
constexpr int64_t CHUNK = 65536;
// Back-off between retries, in seconds.
inline constexpr std::array<double, 3> DEFAULT_RETRY_BACKOFF_S = {2.0, 5.0, 10.0};
// Parallel tracks per platform.
inline const std::vector<std::pair<QString, int>> DEFAULT_PLATFORM_LIMITS = {{QStringLiteral("qq"), 2},
                                                                             {QStringLiteral("netease"), 3}};

// The current local time as "yyyy-MM-dd HH:mm:ss".
QString now_text();

// The outcome of one track. Never changed after it is made.
struct TrackDownload {
  QString track_id{};
  QString title{};
  bool ok = false;
  std::optional<QString> path{};
  QString reason{};
  bool skipped = false;
  QString code{};  // stored text of a download code; "OK" for successes and skips
  bool retryable = false;
  QString detail{};  // the platform's raw diagnostic, at most 300 characters
  int http_status = 0;
  QString level{};
  bool fallback = false;
  QString quality_requested{};
  QString at{};
  bool operator==(const TrackDownload&) const = default;
};

// One download batch, filled by the thread that runs it and read afterwards.
struct DownloadSummary {
  int total = 0;
  int ok = 0;       // newly downloaded plus already present
  int skipped = 0;  // the part of `ok` that was already present
  int failed = 0;
  double elapsed_s = 0.0;
  std::vector<TrackDownload> results{};
  QString aborted{};  // why the batch was not run; empty otherwise
  int not_attempted = 0;
  int unavailable = 0;
  int retryable = 0;
  int blocked = 0;
  int fallbacks = 0;
  QString quality_requested{};
  QString platform{};

  int downloaded() const { return ok - skipped; }
  // The obtainable success rate over (ok, retryable); absent for a blocked batch.
  std::optional<double> rate() const;

  QString headline() const;
  QString summary() const;
  // The reasons of the first `limit` failed results that have one, joined by "；".
  QString failure_reasons(int limit = 3) const;
  QString failure_details() const;
  std::vector<TrackDownload> retryable_results() const;
  std::vector<TrackDownload> unavailable_results() const;
  std::vector<TrackDownload> others_results() const;
  QStringList retryable_ids() const;
  QString metrics_line() const;
  QString quality_line() const;
};

}  // namespace corvalen::application
