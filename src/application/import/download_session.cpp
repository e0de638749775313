#include "application/import/download_session.h"

#include "application/downloads/downloader.h"
#include "application/library/playlist_view.h"
#include "base/logging_setup.h"
#include "util/errors.h"

#include <chrono>
#include <stdexcept>
#include <system_error>

namespace corvalen::application {

namespace {

Logger& log() {
  static Logger& l = get_log("application.download_session");
  return l;
}

double now_s() {
  if (const auto clock = DownloadSession::monotonic_clock().get()) return clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A TrackDownloader as the missing-song fill takes it.
class TrackSongDownloader : public SongDownloader {
 public:
  explicit TrackSongDownloader(std::unique_ptr<TrackDownloader> downloader)
      : SongDownloader(downloader->dest_dir), downloader_(std::move(downloader)) {}

  DownloadSummary download(const std::vector<TrackMeta>& tracks, const Progress& on_progress,
                           const CheckCancelled& check_cancelled) override {
    return downloader_->download(tracks, on_progress, check_cancelled);
  }

 private:
  std::unique_ptr<TrackDownloader> downloader_;
};

}  // namespace

std::unique_ptr<SongDownloader> make_song_downloader(const QString& base_url, const QString& cookie,
                                                     const std::filesystem::path& dest_dir, const QString& platform,
                                                     std::shared_ptr<PlatformProvider> provider, const QString& level) {
  if (const auto factory = DownloadSession::downloader_factory().get())
    return factory(base_url, cookie, dest_dir, platform, std::move(provider), level);
  TrackDownloaderOptions options;
  options.platform = platform;
  options.provider = std::move(provider);
  options.level = level;
  return std::make_unique<TrackSongDownloader>(
      std::make_unique<TrackDownloader>(base_url, cookie, dest_dir, std::move(options)));
}

Seam<std::function<double()>>& DownloadSession::monotonic_clock() {
  static Seam<std::function<double()>> seam;
  return seam;
}

Seam<DownloadSession::DownloaderFactory>& DownloadSession::downloader_factory() {
  static Seam<DownloaderFactory> seam;
  return seam;
}

DownloadSession::DownloadSession(std::filesystem::path db_path, Options options)
    : db_path_(std::move(db_path)), options_(std::move(options)) {
  if (!options_.provider_for || !options_.credential_for || !options_.ensure_service || !options_.quality_for)
    throw std::invalid_argument("DownloadSession needs provider_for, credential_for, ensure_service and quality_for");
}

std::optional<PlaylistBrief> DownloadSession::playlist(int64_t playlist_id) const {
  try {
    return load_playlist_brief(db_path_, playlist_id);
  } catch (const std::exception& e) {
    log().warning("读取歌单信息失败: %s", error_message(e));
    return std::nullopt;
  }
}

std::pair<bool, QString> DownloadSession::usable(int64_t playlist_id) const {
  const auto info = playlist(playlist_id);
  if (!info) return {false, QStringLiteral("歌单不存在或库读取失败")};
  if (!info->is_platform()) return {false, QStringLiteral("这个歌单的歌曲都在本地")};
  if (!info->external_id || info->external_id->isEmpty()) return {false, QStringLiteral("歌单没有平台 id")};
  std::shared_ptr<PlatformProvider> provider;
  try {
    provider = options_.provider_for(info->source_type);
    if (!provider) throw std::runtime_error("没有这个平台的 provider");
  } catch (const std::exception& e) {
    return {false, QStringLiteral("创建平台 provider 失败：") + error_message(e)};
  }
  bool ready = false;
  try {
    ready = provider->session_ready();
  } catch (const std::exception& e) {
    log().warning("读取平台登录态失败: %s", error_message(e));
  }
  if (ready) return {true, QString()};
  return {false, QStringLiteral("未登录 ") + info->source_type + QStringLiteral(" 账号")};
}

std::optional<DownloadSummary> DownloadSession::download_missing(int64_t playlist_id,
                                                                 const SessionDownloadOptions& options) {
  const auto skip = [&options](DownloadSkip why) -> std::optional<DownloadSummary> {
    if (options.on_skipped) options.on_skipped(why);
    return std::nullopt;
  };
  const double now = now_s();
  // No record means no earlier attempt, whatever the clock reads (it counts from boot).
  const auto last = last_started_.find(playlist_id);
  if (!options.force && last != last_started_.end() && now - last->second < options_.cooldown_s) {
    log().info("跳过重复补歌：歌单 %s 距上次不足 %.0f 秒", playlist_id, options_.cooldown_s);
    return skip(DownloadSkip::COOL_DOWN);
  }
  // Recorded before any other test: an attempt that finds nothing to do blocks a repeat too.
  last_started_[playlist_id] = now;

  const auto info = playlist(playlist_id);
  if (!info || !info->is_platform() || !info->external_id || info->external_id->isEmpty())
    return skip(DownloadSkip::NOT_PLATFORM);
  const QString platform = info->source_type;

  std::optional<providers::platform::PlatformCredential> credential;
  try {
    credential = options_.credential_for(platform);
  } catch (const std::system_error& e) {
    log().warning("读取平台凭据失败（跳过自动下载）: %s", error_message(e));
    return skip(DownloadSkip::NO_CREDENTIAL);
  }
  std::shared_ptr<PlatformProvider> provider = options_.provider_for(platform);
  if (!provider) throw std::runtime_error("没有这个平台的 provider: " + platform.toStdString());
  if (!provider->session_ready()) {
    log().info("未登录 %s 账号或没有可用下载凭据，跳过自动下载（仍同步已匹配曲目）", platform);
    return skip(DownloadSkip::NOT_LOGGED_IN);
  }
  const auto [ok, base] = options_.ensure_service(platform);
  if (!ok) {
    log().warning("内置%s服务不可用，跳过自动下载: %s", platform, base);
    return skip(DownloadSkip::NO_SERVICE);
  }

  PlaylistImporter importer(db_path_, provider);
  const PlaylistMeta meta{*info->external_id, info->name, 0, {}, {}, {}};
  const QString cookie = credential ? credential->cookie : provider->session_cookie();
  const std::filesystem::path dest = default_download_dir(platform);
  const QString level = options_.quality_for(platform);
  const auto downloader = make_song_downloader(base, cookie, dest, platform, provider, level);
  log().info("一键同步: 先补齐缺失歌曲 %r", info->name);
  return importer.download_missing(
      meta, *downloader,
      {.on_progress = options.on_progress, .only_ids = options.only_ids, .check_cancelled = options.check_cancelled});
}

}  // namespace corvalen::application
