// The platforms area, favourites after a login: after a NetEase QR login the window imports the
// account's favourites playlist by itself, once per window and without downloading (a sync fills
// in the missing songs later). No playlist is requested without the account's consent; when it
// is missing the import dialog opens instead and asks for it.
#include "ui/main_window/main_window.h"

#include "application/import/playlist_import.h"
#include "application/import/playlist_share.h"
#include "application/import/quick_start.h"
#include "base/logging_setup.h"
#include "providers/platform/consent.h"
#include "providers/platform/redact.h"
#include "providers/platform/settings.h"
#include "ui/common/message_feedback.h"

#include <system_error>

Q_DECLARE_METATYPE(corvalen::application::ImportResult)

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui"); }

}  // namespace

void MainWindow::_auto_import_favorites() {
  if (platforms_.favorites_imported) return;
  std::optional<providers::platform::PlatformCredential> credential;
  try {
    credential = _platform_store()->load();
  } catch (const std::system_error& e) {
    log().warning("自动导入喜欢的音乐：读取凭据失败 %s", providers::platform::redact(e.what()));
    return;
  }
  if (!credential || credential->cookie.isEmpty() || credential->user_id.isEmpty()) return;
  const QString platform = credential->platform.isEmpty() ? QStringLiteral("netease") : credential->platform;
  if (!providers::platform::can_read_playlists(credential, platform)) {
    log().info("自动导入喜欢的音乐: 歌单数据访问未同意 platform=%s，改走导入页同意流程", platform);
    _open_import_for_consent();
    return;
  }
  // A login while a foreground task runs: the import follows that task instead of being refused.
  if (tasks_.worker && !tasks_.worker_settled) {
    if (platforms_.favorites_pending) return;
    platforms_.favorites_pending = true;
    _after_task([this] {
      platforms_.favorites_pending = false;
      _auto_import_favorites();
    });
    return;
  }

  Operation work{QStringLiteral("auto_import_favorites"),
                 [account = _capture_favorites(*credential)](TaskCall&) -> QVariant {
                   const auto& [service, configured, cookie, user_id, db_path] = account;
                   const auto [ok, base_url] = service->ensure_running(configured);
                   if (!ok) return {};
                   const auto favorite = application::quick_start::find_favorite_playlist(base_url, cookie, user_id);
                   if (!favorite) return {};
                   auto provider = std::make_shared<application::playlist_share::ShareProvider>(
                       base_url, application::playlist_share::ShareRef{QStringLiteral("netease"), favorite->id},
                       cookie);
                   application::PlaylistImporter importer(db_path, provider);
                   const std::vector<providers::platform::PlaylistMeta> listed = importer.list_playlists();
                   if (listed.empty()) return {};
                   const application::ImportResult imported = importer.import_playlist(listed.front());
                   // With the songs the platform did not return, which the result does not hold.
                   return QVariantList{QVariant::fromValue(imported), provider->not_returned()};
                 },
                 QStringList{}};
  const bool started = _run_async(QStringLiteral("同步喜欢的音乐..."), std::move(work), [this](const QVariant& result) {
    const QVariantList parts = result.toList();
    if (parts.size() == 2 && parts[0].canConvert<application::ImportResult>())
      _on_favorites_imported(parts[0].value<application::ImportResult>(), parts[1].toInt());
    else
      _on_favorites_imported(std::nullopt);
  });
  // Once per window: whatever the task brings, a later login does not import again.
  if (started) platforms_.favorites_imported = true;
}

FavoritesCapture MainWindow::_capture_favorites(const providers::platform::PlatformCredential& credential) const {
  return {platforms_.platform_service, providers::platform::load_base_url(), credential.cookie, credential.user_id,
          shell_.db_path};
}

void MainWindow::_on_favorites_imported(const std::optional<application::ImportResult>& result, int not_returned) {
  if (!result) {
    log().info("自动导入喜欢的音乐: 未完成（未登录/无歌单/服务不可用）");
    return;
  }
  reload_playlists();
  _select_playlist_id(result->playlist_id);
  QString message = QStringLiteral("已自动导入《%1》%2 首（本地已有 %3 首，同步时自动下载其余）")
                        .arg(result->name, QString::number(result->total), QString::number(result->matched));
  // A playlist that did not come whole says what is missing.
  if (const QString missing = application::playlist_share::missing_text(*result, not_returned, QStringLiteral("；"));
      !missing.isEmpty())
    message += QStringLiteral("；") + missing;
  feedback()->showMessage(message);
  log().info("自动导入喜欢的音乐完成: %s", message);
}

}  // namespace corvalen::ui
