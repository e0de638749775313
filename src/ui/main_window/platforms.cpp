// The platforms area: logins, imports, covers, providers and the local service. Until its
// module lands, the entries here are stand-ins: the login hint reads the credential store, the
// login probe runs in the background without taking the busy state, and nothing else happens.
#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "ui/main_window/guard.h"
#include "ui/import_playlist_dialog.h"
#include "providers/platform/registry.h"
#include "providers/platform/settings.h"
#include "ui/platform_status.h"
#include "ui/dialogs.h"
#include "ui/message_feedback.h"
#include "providers/platform/errors.h"

#include <QFrame>
#include <QLabel>
#include <QTimer>

namespace corvalen::ui {

void MainWindow::on_refresh_cover(int64_t) {}
void MainWindow::on_platform_account() { _open_platform_account(); }
void MainWindow::_open_platform_account(const QString&) {}

void MainWindow::_refresh_platform_hint() {
  providers::platform::CredentialMap accounts;
  std::set<QString> expired;
  try {
    accounts = _platform_store()->load_all();
    for (const auto& [id, credential] : accounts)
      if (platforms_.platform_expired.contains(id)) expired.insert(id);
  } catch (const std::exception& e) {
    get_log("ui").warning("平台凭据读取失败（按未登录处理）: %s", QString::fromUtf8(e.what()));
    accounts.clear();
    expired.clear();
  }
  platforms_.platform_logged_in = accounts.size() > expired.size();
  if (ui_.platform_status_bar) ui_.platform_status_bar->update_states(accounts, expired);
  if (ui_.import_hint)
    ui_.import_hint->setText(platforms_.platform_logged_in ? IMPORT_HINT
                                                           : QStringLiteral("先登录平台账号，再导入平台歌单。"));
  if (ui_.platform_hint) ui_.platform_hint->hide();
  _update_action_states();
}

QFrame* MainWindow::_bar_separator() {
  auto* line = new QFrame;
  line->setObjectName(QStringLiteral("contextSeparator"));
  line->setFixedWidth(1);
  line->setFixedHeight(18);
  return line;
}

std::shared_ptr<providers::platform::CredentialStore> MainWindow::_platform_store() {
  std::lock_guard lock(platforms_.platform_lock);
  if (!platforms_.platform_store_obj)
    platforms_.platform_store_obj = std::make_shared<providers::platform::CredentialStore>();
  return platforms_.platform_store_obj;
}

std::shared_ptr<providers::platform::PlatformProvider> MainWindow::_platform_provider(const QString& platform_id) {
  const auto store = _platform_store();
  std::lock_guard lock(platforms_.platform_lock);
  if (const auto it = platforms_.platform_providers.find(platform_id); it != platforms_.platform_providers.end())
    return it->second;
  if (platform_id == QLatin1String("netease") && platforms_.platform_provider_obj)
    return platforms_.platform_providers[platform_id] = platforms_.platform_provider_obj;
  auto provider = providers::platform::create_provider(
      platform_id, providers::platform::load_base_url(std::nullopt, platform_id), *store);
  platforms_.platform_providers[platform_id] = provider;
  return provider;
}

std::pair<bool, QString> MainWindow::_ensure_platform_service(const QString& platform_id) {
  std::shared_ptr<providers::platform::ApiService> service;
  {
    std::lock_guard lock(platforms_.platform_lock);
    const QString id = providers::platform::find_platform(platform_id) ? platform_id : QStringLiteral("netease");
    auto& slot = platforms_.platform_services[id];
    if (!slot)
      slot = id == QLatin1String("netease") ? platforms_.platform_service : providers::platform::create_service(id);
    service = slot;
  }
  return service->ensure_running(providers::platform::load_base_url(std::nullopt, platform_id));
}

void MainWindow::_check_platform_logins() {
  if (platforms_.platform_status_worker && platforms_.platform_status_worker->isRunning()) return;
  if (platforms_.platform_status_worker) platforms_.platform_status_worker->deleteLater();
  auto probe = MainWindowSeams::login_probe().get();
  WorkerOptions options;
  options.parent = this;
  options.inject_cancel = true;
  auto* worker =
      new FuncWorker(Operation{QStringLiteral("check_platform_logins"),
                               [probe](TaskCall& call) { return probe ? probe(call.check_cancelled()) : QVariant(); },
                               QStringList{QStringLiteral("check_cancelled")}},
                     {}, options);
  platforms_.platform_status_worker = worker;
  worker->start();
}

void MainWindow::_platform_failure(const QString& where, const std::exception_ptr& error) {
  const QString detail = providers::platform::describe_error(error);
  get_log("ui").error("平台失败（%s）: %s", where, detail);
  feedback()->showMessage(QStringLiteral("平台失败: ") + detail);
  critical(this, QStringLiteral("平台错误"), where + QStringLiteral("失败：") + detail);
}

void MainWindow::_start_cover_downloads(const std::vector<application::covers::CoverTask>&, bool, bool) {}

}  // namespace corvalen::ui
