#pragma once
// Filling the missing songs of one platform playlist, from a local playlist id to a download
// summary: a cool-down per playlist, the playlist's eligibility, the credential, the platform's
// login, its built-in service and the quality, then a track downloader handed to the importer's
// missing-song fill. Everything of the window's world comes in as a callable, so the main window
// keeps one session for its lifetime and each import run builds its own. A skip yields no value
// and is only logged. A session serves one call at a time.
#include "application/import/playlist_import.h"
#include "application/library/playlist_view.h"
#include "providers/platform/credentials.h"
#include "util/seam.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace corvalen::application {

inline constexpr double DEFAULT_COOLDOWN_S = 30.0;

struct DownloadSessionOptions {
  // The provider that serves a platform id.
  std::function<std::shared_ptr<PlatformProvider>(const QString& platform)> provider_for;
  // The stored credential of a platform; only its cookie is read. A std::system_error (an
  // unreadable credential file) skips the fill.
  std::function<std::optional<providers::platform::PlatformCredential>(const QString& platform)> credential_for;
  // Makes the platform's built-in service available: (true, base URL) or (false, reason).
  std::function<std::pair<bool, QString>(const QString& platform)> ensure_service;
  // The download quality level to ask for.
  std::function<QString(const QString& platform)> quality_for;
  double cooldown_s = DEFAULT_COOLDOWN_S;
};

// Why a fill did not run.
enum class DownloadSkip {
  COOL_DOWN,      // the same playlist's fill started less than the cool-down ago
  NOT_PLATFORM,   // missing, unreadable, not a platform playlist, or without a platform id
  NO_CREDENTIAL,  // the credential file cannot be read
  NOT_LOGGED_IN,  // the provider holds no usable session
  NO_SERVICE,     // the platform's built-in service is not available
};

struct SessionDownloadOptions {
  SongDownloader::Progress on_progress{};
  std::optional<QStringList> only_ids{};
  // Skips the cool-down test (the start is recorded all the same).
  bool force = false;
  CheckCancelled check_cancelled{};
  // Told why, when the fill is skipped (before the call returns none).
  std::function<void(DownloadSkip)> on_skipped{};
};

class DownloadSession {
 public:
  using Options = DownloadSessionOptions;
  // (base URL, cookie, folder, platform, provider, quality level) -> the downloader of one fill.
  using DownloaderFactory = std::function<std::unique_ptr<SongDownloader>(
      const QString& base_url, const QString& cookie, const std::filesystem::path& dest_dir, const QString& platform,
      std::shared_ptr<PlatformProvider> provider, const QString& level)>;

  // Throws std::invalid_argument when one of the four callables is missing.
  DownloadSession(std::filesystem::path db_path, Options options);

  // The playlist's identity; none for a missing playlist or a failed read (logged).
  std::optional<PlaylistBrief> playlist(int64_t playlist_id) const;
  // Whether a fill can run, and why not; sends nothing and writes nothing.
  std::pair<bool, QString> usable(int64_t playlist_id) const;
  // The fill's summary, or none when it was skipped (cool-down, not a platform playlist, no
  // credential readable, not logged in, no service). Other failures and CancelledError leave.
  std::optional<DownloadSummary> download_missing(int64_t playlist_id, const SessionDownloadOptions& options = {});

  // The monotonic clock in seconds (tests); empty: the steady clock.
  static Seam<std::function<double()>>& monotonic_clock();
  // The downloader builder (tests); empty: a TrackDownloader.
  static Seam<DownloaderFactory>& downloader_factory();

 private:
  std::filesystem::path db_path_;
  Options options_;
  std::map<int64_t, double> last_started_;
};

// The downloader of one fill (the session's downloader_factory when set, else a TrackDownloader
// with the given platform, provider and quality level and default settings otherwise).
std::unique_ptr<SongDownloader> make_song_downloader(const QString& base_url, const QString& cookie,
                                                     const std::filesystem::path& dest_dir, const QString& platform,
                                                     std::shared_ptr<PlatformProvider> provider, const QString& level);

}  // namespace corvalen::application
