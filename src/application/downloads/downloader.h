#pragma once
// The track downloader: it downloads the platform tracks a playlist lacks into the platform's
// download folder. For each track it finds an existing file or resolves a play address (through
// the provider, with quality fallback, or the NetEase API server), streams it into a ".part"
// file beside the target with content and length checks, retries by failure kind, resumes a
// broken transfer with a byte range, moves the finished file into place and writes its tags.
// Tracks run on a pool of worker threads behind a per-platform gate; every failure becomes the
// track's result, and the batch ends in one DownloadSummary that counts, classifies and words it.
//
// The downloader never touches the library database and never starts a platform service: the
// caller hands it the running service's address, the session cookie and the provider.
#include "application/downloads/download_summary.h"
#include "application/downloads/platform_gate.h"
#include "domain/download_result.h"
#include "providers/http_client.h"
#include "providers/platform/base.h"

#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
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

// <data folder>/downloads/<platform id>. The data folder is created, the download folder is not.
std::filesystem::path default_download_dir(const QString& platform_id = QStringLiteral("netease"));

// The largest file a transfer accepts, declared or arriving.
inline constexpr std::uint64_t DEFAULT_MAX_DOWNLOAD_BYTES = std::uint64_t{2} << 30;
// The longest wait a server's Retry-After may ask for.
inline constexpr double MAX_RETRY_AFTER_S = 60.0;

struct TrackDownloaderOptions {
  QString platform = QStringLiteral("netease");
  std::shared_ptr<providers::platform::PlatformProvider> provider{};
  // The quality level; anything but one of the five levels (absent too) gives "exhigh" with a
  // WARNING.
  std::optional<QString> level = QStringLiteral("exhigh");
  int workers = 3;
  double timeout = 90.0;                  // connection and every wait for data of one request
  std::vector<double> retry_backoff_s{};  // empty: DEFAULT_RETRY_BACKOFF_S
  // Limits by platform id laid over DEFAULT_PLATFORM_LIMITS.
  std::optional<std::map<QString, int>> platform_limits{};
  std::uint64_t max_bytes = DEFAULT_MAX_DOWNLOAD_BYTES;

  // Replaceable pieces: every HTTP request, every wait of the retry policy and of the second
  // resolution (empty: a real wait that a cancellation cuts short), and the monotonic clock of
  // the batch's duration.
  http::Fetch fetch{};
  std::function<void(double)> sleep{};
  std::function<double()> clock{};
};

// The outcome of one transfer attempt.
struct Transfer {
  bool ok = false;
  domain::DownloadCode code = domain::DownloadCode::UNKNOWN;
  QString detail{};
  int status = 0;
  double retry_after = 0.0;
};

class TrackDownloader {
 public:
  using Options = TrackDownloaderOptions;
  using TrackMeta = providers::platform::TrackMeta;
  using PlaybackSource = providers::platform::PlaybackSource;
  // A play address, or (with the empty source) the track's finished failure.
  using Resolution = std::pair<PlaybackSource, std::optional<TrackDownload>>;
  using Progress = std::function<void(int done, int total, const QString& detail)>;
  // Raises to cancel (CancelledError).
  using CheckCancelled = std::function<void()>;

  // base_url: the NetEase API server (trailing "/" removed); cookie: its session cookie.
  TrackDownloader(const QString& base_url, const std::optional<QString>& cookie, std::filesystem::path dest_dir,
                  Options options = {});
  TrackDownloader(const TrackDownloader&) = delete;
  TrackDownloader& operator=(const TrackDownloader&) = delete;

  std::filesystem::path dest_dir;

  // Downloads the tracks and returns the batch's summary. Runs on the caller's thread, which
  // also gets every progress call; the hook is polled while the batch waits, and when it raises,
  // waits and transfers end at once (their part files stay) and the exception leaves here after
  // every worker thread has ended. A failure that no step turns into a result (a finished file
  // that cannot take its name) leaves here too, once the other tracks of its window have finished.
  DownloadSummary download(const std::vector<TrackMeta>& tracks, const Progress& on_progress = {},
                           const CheckCancelled& check_cancelled = {});

  const QString& level() const { return level_; }
  int workers() const { return workers_; }
  const QString& platform() const { return platform_; }
  double timeout() const { return timeout_; }
  const std::vector<double>& backoff() const { return backoff_; }
  const QString& base_url() const { return base_url_; }
  PlatformGate& gate() { return gate_; }
  int rate_streak() const;

  // The steps, open for the downloader's own tests.
  QString _preflight();
  TrackDownload _download_one(const TrackMeta& track);
  TrackDownload _download_one_locked(const TrackMeta& track);
  TrackDownload _failure(const TrackMeta& track, const domain::DownloadCodeValue& code, const QString& detail = {},
                         int http_status = 0) const;
  void _note_rate_limited();
  void _note_rate_ok();

  QString _target_stem(const TrackMeta& track) const;
  // Absent when the name would leave the download folder.
  std::optional<std::filesystem::path> _target_path(const TrackMeta& track, const QString& ext) const;
  std::optional<std::filesystem::path> _existing_audio(const TrackMeta& track) const;

  Resolution _resolve(const TrackMeta& track);
  TrackDownload _platform_failure(const TrackMeta& track, std::exception_ptr error) const;
  Resolution _resolve_legacy_provider(const TrackMeta& track);
  Resolution _resolve_legacy_http(const TrackMeta& track);
  std::pair<domain::DownloadCode, QString> _classify_legacy(const TrackMeta& track);

  TrackDownload _transfer_with_policy(const TrackMeta& track, const PlaybackSource& source);
  Transfer _transfer(const PlaybackSource& source, const std::filesystem::path& part);
  static bool _looks_audio(std::string_view head);
  static long long _int_header(const http::Headers& headers, std::string_view name);
  static double _retry_after(const http::Headers& headers);
  static void _write_tags(const std::filesystem::path& file, const TrackMeta& track);

 private:
  http::Response perform(http::Request request) const;
  double now() const;
  // Waits; throws when the batch is being stopped.
  void pause(double seconds);
  bool stopping() const { return stop_.load(); }
  void request_stop();
  std::shared_ptr<std::mutex> stem_lock(const QString& stem);
  // A good result for `file`; `skipped` when it was already there before this batch.
  TrackDownload ok_result(const TrackMeta& track, const std::filesystem::path& file, const PlaybackSource& source,
                          bool skipped) const;

  QString base_url_;
  QString cookie_;
  QString platform_;
  std::shared_ptr<providers::platform::PlatformProvider> provider_;
  QString level_;
  int workers_;
  double timeout_;
  std::vector<double> backoff_;
  std::uint64_t max_bytes_;
  http::Fetch fetch_;
  std::function<void(double)> sleep_;
  std::function<double()> clock_;
  PlatformGate gate_;

  mutable std::mutex rate_lock_;
  int rate_streak_ = 0;

  std::atomic<bool> stop_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;

  std::mutex stems_mutex_;
  std::map<QString, std::shared_ptr<std::mutex>> stem_locks_;
};

}  // namespace corvalen::application
