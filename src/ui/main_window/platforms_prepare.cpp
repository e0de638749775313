// The platforms area, one-click preparation: "导入我喜欢的音乐并下载" imports the NetEase account's
// favourites playlist, downloads the songs without a local file, matches again and offers to sync
// the playlist at once. The checks run in a fixed order (stored login, complete account, consent,
// a connected device); a missing consent opens the import dialog, which asks for it.
#include "ui/main_window/main_window.h"

#include "application/downloads/downloader.h"
#include "application/import/download_session.h"
#include "application/import/quick_start.h"
#include "application/library/library_cache.h"
#include "base/logging_setup.h"
#include "providers/platform/consent.h"
#include "providers/platform/settings.h"
#include "ui/common/dialogs.h"
#include "ui/platforms/import_playlist_dialog.h"
#include "ui/common/message_feedback.h"

#include <stdexcept>
#include <system_error>

Q_DECLARE_METATYPE(corvalen::application::quick_start::QuickStartResult)

namespace corvalen::ui {
namespace {

using application::quick_start::QuickStartResult;

Logger& log() { return get_log("ui"); }

const QString NETEASE = QStringLiteral("netease");

}  // namespace

void MainWindow::_open_import_for_consent() {
  if (ImportPlaylistDialog* open = platforms_.import_dialog) {
    open->raise();
    open->activateWindow();
    return;
  }
  on_import_playlist();
}

void MainWindow::on_prepare_device() {
  log().info("UI 点击: 导入我喜欢的音乐并下载");
  std::optional<providers::platform::PlatformCredential> credential;
  try {
    credential = _platform_store()->load();
  } catch (const std::system_error&) {
    _platform_failure(QStringLiteral("读取平台凭据"), std::current_exception());
    return;
  }
  if (!credential) {
    information(this, QStringLiteral("需要登录"), QStringLiteral("先扫码登录平台账号，然后会自动继续。"));
    on_platform_account();
    return;
  }
  if (credential->cookie.isEmpty() || credential->user_id.isEmpty()) {
    warning(this, QStringLiteral("账号不完整"), QStringLiteral("请重新登录平台账号后再试。"));
    return;
  }
  const QString platform = credential->platform.isEmpty() ? NETEASE : credential->platform;
  if (!providers::platform::can_read_playlists(credential, platform)) {
    log().info("一键准备: 歌单数据访问未同意 platform=%s，改走导入页同意流程", platform);
    _open_import_for_consent();
    return;
  }
  if (_devices().empty()) {
    information(this, QStringLiteral("未发现设备"),
                QStringLiteral("请先连接设备（USB 大容量存储模式），再点「导入我喜欢的音乐并下载」。"));
    return;
  }

  Operation work{QStringLiteral("prepare_device"),
                 [account = _capture_favorites(*credential)](TaskCall& call) {
                   const auto& [service, configured, cookie, user_id, db_path] = account;
                   const auto [ok, base_url] = service->ensure_running(configured);
                   if (!ok) throw std::runtime_error(base_url.toStdString());
                   const std::unique_ptr<application::SongDownloader> downloader =
                       application::make_song_downloader(base_url, cookie, application::default_download_dir(NETEASE),
                                                         NETEASE, nullptr, providers::platform::load_quality(NETEASE));
                   application::quick_start::PrepareOptions options;
                   options.downloader = downloader.get();
                   if (const ProgressHook hook = call.on_progress()) {
                     options.on_progress.phased = progress_of(hook);
                     options.on_progress.counted = _download_progress(progress_of(hook));
                   }
                   return QVariant::fromValue(
                       application::quick_start::prepare_favorites(db_path, base_url, cookie, user_id, options));
                 },
                 QStringList{QStringLiteral("on_progress")}};
  _run_async(
      QStringLiteral("准备中..."), std::move(work),
      [this](const QVariant& result) { _on_prepare_done(result.value<QuickStartResult>()); },
      /*inject_progress=*/true);
}

void MainWindow::_on_prepare_done(const QuickStartResult& result) {
  library_.library_cache->invalidate();
  reload_tracks();
  reload_playlists();
  if (!result.ok) {
    const QString message = result.message.isEmpty() ? QStringLiteral("准备失败") : result.message;
    feedback()->showMessage(QStringLiteral("准备失败: ") + message);
    log().error("一键准备失败: %s", message);
    warning(this, QStringLiteral("准备失败"), message);
    return;
  }
  if (result.playlist_id) _select_playlist_id(*result.playlist_id);
  const QString summary = result.summary();
  feedback()->showMessage(QStringLiteral("已准备: ") + summary);
  log().info("一键准备完成: %s", summary);
  // An ok result with a message: the import went through but its download failed.
  if (!result.message.isEmpty()) _show_sync_result(result.message, QString(), QStringLiteral("warn"));
  if (result.total == 0) {
    information(this, QStringLiteral("没有歌曲"), QStringLiteral("这个歌单里没有可导入的歌曲。"));
    return;
  }
  if (ask_yes_no(this, QStringLiteral("已准备好"), summary + QStringLiteral("。\n\n现在同步到设备吗？"),
                 /*default_yes=*/true)) {
    // The sync is a foreground task of its own: it starts once this one has ended.
    _after_task([this] { on_sync(); });
  }
}

}  // namespace corvalen::ui
