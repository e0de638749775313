// The platforms area: the objects every platform flow of the window shares (the credential
// store, one provider per platform, one service manager per platform, the service start), the
// account dialog with its login and logout, and the one shape of a platform failure.
#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "providers/platform/errors.h"
#include "providers/platform/registry.h"
#include "providers/platform/settings.h"
#include "ui/common/dialogs.h"
#include "ui/main_window/guard.h"
#include "ui/common/message_feedback.h"
#include "ui/platforms/platform_account_dialog.h"

#include <QFrame>
#include <QTimer>
#include <system_error>

namespace corvalen::ui {
namespace {

namespace platform = providers::platform;

Logger& log() { return get_log("ui"); }

// An id that is no platform falls back to NetEase.
QString known_platform(const QString& platform_id) {
  return platform::find_platform(platform_id) ? platform_id : QStringLiteral("netease");
}

}  // namespace

std::shared_ptr<platform::CredentialStore> MainWindow::_platform_store() {
  std::lock_guard lock(platforms_.platform_lock);
  if (!platforms_.platform_store_obj) platforms_.platform_store_obj = std::make_shared<platform::CredentialStore>();
  return platforms_.platform_store_obj;
}

ProviderPtr MainWindow::_platform_provider(const QString& platform_id) {
  std::lock_guard lock(platforms_.platform_lock);
  auto& cache = platforms_.platform_providers;
  if (const auto it = cache.find(platform_id); it != cache.end()) return it->second;
  if (platform_id == QLatin1String("netease") && platforms_.platform_provider_obj)
    return cache[platform_id] = platforms_.platform_provider_obj;
  // Building a provider reads the address from config.json and does no network work, so the
  // lock is held only briefly; the store is taken again under the same (recursive) lock.
  (void)platform::get_platform(platform_id);  // "未知平台: <id>", nothing cached
  const QString base_url = platform::load_base_url(std::nullopt, platform_id);
  const std::shared_ptr<platform::CredentialStore> store = _platform_store();
  ProviderPtr provider = platforms_.provider_factory ? platforms_.provider_factory(platform_id, base_url, *store)
                                                     : platform::create_provider(platform_id, base_url, *store);
  cache[platform_id] = provider;
  log().info("平台 provider 已创建: platform=%s", platform_id);
  return provider;
}

ServicePtr MainWindow::_platform_service_for(const QString& platform_id) {
  std::lock_guard lock(platforms_.platform_lock);
  auto& cache = platforms_.platform_services;
  if (const auto it = cache.find(platform_id); it != cache.end()) return it->second;
  const QString id = known_platform(platform_id);
  if (const auto it = cache.find(id); it != cache.end()) return it->second;
  ServicePtr service;
  if (id == QLatin1String("netease"))
    service = platforms_.platform_service;
  else
    service = platforms_.service_factory ? platforms_.service_factory(id) : platform::create_service(id);
  cache[id] = service;
  return service;
}

std::pair<bool, QString> MainWindow::_ensure_platform_service(const QString& platform_id) {
  const QString id = known_platform(platform_id);
  const ServicePtr service = _platform_service_for(id);
  // No lock of the window here: a start may take up to the manager's time-out, and the manager's
  // own lock makes concurrent starts of one service a single start.
  const auto [ok, info] = service->ensure_running(platform::load_base_url(std::nullopt, id));
  if (ok) {
    try {
      platform::save_base_url(info, std::nullopt, id);
    } catch (const std::system_error& e) {
      log().warning("保存平台地址失败（不影响本次使用）: %s", platform::describe_error(e));
    }
  } else {
    log().error("内置%s服务不可用: %s", id, info);
  }
  return {ok, info};
}

void MainWindow::on_platform_account() {
  guarded("platform account", [this] {
    QString chosen = QStringLiteral("netease");
    try {
      // The first stored platform in file order, NetEase first; an entry under an id that names
      // no platform is passed over.
      QStringList stored;
      for (const auto& [id, credential] : _platform_store()->load_all())
        if (platform::find_platform(id)) stored.append(id);
      if (!stored.contains(chosen) && !stored.isEmpty()) chosen = stored.front();
    } catch (const std::exception&) {
      // An unreadable file shows nothing here; the dialog's own read reports it.
    }
    _open_platform_account(chosen);
  });
}

void MainWindow::_open_platform_account(const QString& platform_id) {
  guarded("open platform account", [&] {
    log().info("UI 点击: 平台账号 platform=%s", platform_id);
    const QString id = known_platform(platform_id);
    const std::shared_ptr<platform::CredentialStore> store = _platform_store();
    try {
      (void)store->load();
    } catch (const std::exception&) {
      _platform_failure(QStringLiteral("读取平台凭据"), std::current_exception());
      return;
    }
    PlatformAccountOptions options;
    options.service = platforms_.platform_service;
    options.platform = id;
    options.service_factory = [this](const QString& platform) { return _platform_service_for(platform); };
    PlatformAccountDialog dialog(*store, this, std::move(options));
    connect(&dialog, &PlatformAccountDialog::logout_done, this,
            [this] { guarded("platform logout", [this] { _on_platform_logout(); }); });
    connect(&dialog, &PlatformAccountDialog::login_done, this,
            [this](const QString& platform) { guarded("platform login", [&] { _on_platform_login(platform); }); });
    _refresh_platform_hint();
    feedback()->showMessage(QStringLiteral("平台账号：") +
                            (platforms_.platform_logged_in ? QStringLiteral("已登录") : QStringLiteral("未登录")));
    dialogs().exec(dialog);
    _refresh_platform_hint();
  });
}

void MainWindow::_on_platform_login(const QString& platform_id) {
  platforms_.platform_expired.remove(platform_id);
  _refresh_platform_hint();
  const QString label = platform_id.isEmpty() ? QStringLiteral("平台账号") : platform::platform_label(platform_id);
  {
    std::lock_guard lock(platforms_.platform_lock);
    platforms_.platform_providers.clear();
  }
  platforms_.platform_generation->bump();
  log().info("UI 平台账号: 扫码登录成功 platform=%s", platform_id.isEmpty() ? QStringLiteral("-") : platform_id);
  feedback()->showMessage(label + QStringLiteral("：登录成功"));
  // The dialog closes itself shortly after the login; the favourites import begins after that.
  if (platform_id.isEmpty() || platform_id == QLatin1String("netease"))
    QTimer::singleShot(1300, this, [this] { guarded("auto import favourites", [this] { _auto_import_favorites(); }); });
}

void MainWindow::_on_platform_logout() {
  {
    std::lock_guard lock(platforms_.platform_lock);
    platforms_.platform_providers.clear();
  }
  platforms_.platform_expired.clear();
  platforms_.platform_generation->bump();
  _refresh_platform_hint();
  log().info("UI 平台账号: 已退出登录，凭据已清除");
  feedback()->showMessage(QStringLiteral("已退出平台账号（凭据已清除）"));
}

void MainWindow::_platform_failure(const QString& where, const std::exception_ptr& error) {
  const QString detail = platform::describe_error(error);
  log().log_failure(ERROR, error, "平台失败（%s）: %s", where, detail);
  feedback()->showMessage(QStringLiteral("平台失败: ") + detail);
  critical(this, QStringLiteral("平台错误"), where + QStringLiteral("失败：") + detail);
}

QFrame* MainWindow::_bar_separator() {
  auto* line = new QFrame;
  line->setObjectName(QStringLiteral("contextSeparator"));
  line->setFixedWidth(1);
  line->setFixedHeight(18);
  return line;
}

}  // namespace corvalen::ui
