// The platforms area, imports: the window opens the platform playlist import dialog and the share
// import dialog, keeps a closed import dialog alive while its worker still runs, and turns what
// the dialogs report into window updates (playlist list, receipt, cover downloads).
#include "ui/main_window/main_window.h"

#include "application/import/platform_covers.h"
#include "application/import/playlist_import.h"
#include "base/logging_setup.h"
#include "providers/platform/redact.h"
#include "providers/platform/registry.h"
#include "providers/platform/settings.h"
#include "ui/common/dialogs.h"
#include "ui/platforms/import_playlist_dialog.h"
#include "ui/main_window/guard.h"
#include "ui/common/message_feedback.h"
#include "ui/platforms/share_import_dialog.h"

#include <QScopeGuard>
#include <QTimer>
#include <system_error>
#include <utility>

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui"); }

}  // namespace

void MainWindow::on_import_playlist() {
  log().info("UI 点击: 导入平台歌单");
  auto& retired = platforms_.retired_import_dialogs;
  std::erase_if(retired, [](const QPointer<ImportPlaylistDialog>& dialog) { return dialog.isNull(); });
  if (!retired.empty()) {
    feedback()->showMessage(QStringLiteral("上次导入正在收尾，请稍候再打开"));
    return;
  }
  if (ImportPlaylistDialog* open = platforms_.import_dialog) {
    open->raise();
    open->activateWindow();
    return;
  }

  providers::platform::CredentialMap accounts;
  try {
    accounts = _platform_store()->load_all();
  } catch (const std::system_error&) {
    _platform_failure(QStringLiteral("读取平台凭据"), std::current_exception());
    return;
  }
  if (accounts.empty() && !platforms_.platform_provider_obj) {
    _open_platform_account(QStringLiteral("netease"));
    if (!platforms_.platform_logged_in) return;
    try {
      accounts = _platform_store()->load_all();
    } catch (const std::system_error&) {
      accounts.clear();
    }
  }

  QString platform = QStringLiteral("netease");
  const bool has_netease = std::any_of(accounts.begin(), accounts.end(),
                                       [](const auto& account) { return account.first == QLatin1String("netease"); });
  if (!has_netease && !accounts.empty()) platform = accounts.front().first;
  std::shared_ptr<providers::platform::PlatformProvider> provider;
  try {
    provider = _platform_provider(platform);
    if (!provider) throw std::runtime_error("没有这个平台的 provider: " + platform.toStdString());
  } catch (...) {
    _platform_failure(QStringLiteral("创建平台 provider"), std::current_exception());
    return;
  }
  QString dialog_platform = provider->platform_id.isEmpty() ? QStringLiteral("netease") : provider->platform_id;
  if (!providers::platform::find_platform(dialog_platform)) dialog_platform = QStringLiteral("netease");

  ImportPlaylistDialog::Options options;
  options.platform = dialog_platform;
  options.provider_factory = [this](const QString& id) { return _platform_provider(id); };
  options.ensure_ready = [this](const std::optional<QString>& id) {
    return _ensure_platform_service(id.value_or(QStringLiteral("netease")));
  };
  options.credential_store = *_platform_store();
  auto* dialog = new ImportPlaylistDialog(shell_.db_path, provider, this, std::move(options));
  connect(dialog, &ImportPlaylistDialog::playlists_imported, this, [this](const QVariant& results) {
    guarded("playlists imported",
            [&] { _on_playlists_imported(results.value<std::vector<application::ImportResult>>()); });
  });
  connect(dialog, &ImportPlaylistDialog::result_ready, this,
          [this](const QString& headline, const QString& details, const QString& tone) {
            guarded("import result", [&] { _on_import_result_ready(headline, details, tone); });
          });
  connect(dialog, &ImportPlaylistDialog::task_finished, this,
          [this] { guarded("import task settled", [this] { _on_import_task_settled(); }); });
  connect(dialog, &ImportPlaylistDialog::login_required, this,
          [this](const QString& id) { guarded("import login required", [&] { _on_import_login_required(id); }); });

  platforms_.import_dialog = dialog;
  {
    // The dialog leaves the window's hands on every way out of its modal run, an error included:
    // a dialog whose worker still runs is kept until that worker has ended.
    const QPointer<ImportPlaylistDialog> ended(dialog);
    const auto release = qScopeGuard([this, ended] {
      platforms_.import_dialog = nullptr;
      if (!ended) return;
      ended->setParent(nullptr);
      if (ended->worker()) {
        platforms_.retired_import_dialogs.push_back(ended);
      } else {
        ended->deleteLater();
      }
    });
    dialogs().exec(*dialog);
  }
  _refresh_platform_hint();
}

void MainWindow::_on_import_task_settled() {
  auto& retired = platforms_.retired_import_dialogs;
  const std::vector<QPointer<ImportPlaylistDialog>> snapshot = retired;
  for (const QPointer<ImportPlaylistDialog>& dialog : snapshot) {
    if (dialog && dialog->worker()) continue;
    std::erase(retired, dialog);
    if (dialog) dialog->deleteLater();
  }
  if (platforms_.close_after_import) QTimer::singleShot(0, this, [this] { _retry_close(); });
}

void MainWindow::_on_import_login_required(const QString& platform_id) {
  log().info("导入平台歌单: 登录过期，打开扫码 platform=%s", platform_id);
  _open_platform_account(platform_id);
  _refresh_platform_hint();
  ImportPlaylistDialog* dialog = platforms_.import_dialog;
  if (!dialog) return;
  if (platforms_.platform_logged_in) {
    dialog->on_reload_playlists();
  } else {
    log().info("导入平台歌单: 用户未完成登录，暂不重载");
  }
}

void MainWindow::_on_import_result_ready(const QString& headline, const QString& details, const QString& tone) {
  _show_sync_result(headline, details, tone.isEmpty() ? QStringLiteral("ok") : tone);
}

void MainWindow::_on_playlists_imported(const std::vector<application::ImportResult>& results) {
  const application::ImportSummary summary{results};
  reload_playlists();
  log().info("UI 平台歌单导入完成: %s", summary.headline());
  std::vector<application::covers::CoverTask> tasks;
  for (const application::ImportResult& result : results)
    if (!result.cover_url.isEmpty()) tasks.push_back({result.playlist_id, result.cover_url});
  _start_cover_downloads(tasks, /*force=*/false, /*notify=*/false);
}

void MainWindow::on_import_shared_playlist() {
  log().info("UI 点击: 从分享链接导入歌单");
  QString base_url;
  try {
    base_url = providers::platform::load_base_url();
  } catch (const std::system_error& e) {
    log().warning("读取平台地址失败（用默认）: %s", providers::platform::redact(e.what()));
    base_url = providers::platform::default_base_url();
  }
  // A child of the window for the window's life: its import thread may still report to it.
  auto* dialog = new ShareImportDialog(shell_.db_path, base_url, this, platforms_.platform_service);
  connect(dialog, &ShareImportDialog::imported, this, [this](qint64 playlist_id) {
    guarded("shared playlist imported", [&] { _on_shared_playlist_imported(playlist_id); });
  });
  dialogs().exec(*dialog);
}

void MainWindow::_on_shared_playlist_imported(int64_t playlist_id) {
  reload_playlists();
  _select_playlist_id(playlist_id);
  feedback()->showMessage(QStringLiteral("已从分享链接导入歌单"));
}

}  // namespace corvalen::ui
