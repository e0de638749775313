// The platforms area: the window's picture of the platform accounts (logged-in flag, status
// icons, import hint) and the background login check after the first show.
#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "providers/platform/base.h"
#include "providers/platform/errors.h"
#include "providers/platform/redact.h"
#include "providers/platform/registry.h"
#include "ui/main_window/guard.h"
#include "ui/common/message_feedback.h"
#include "ui/platforms/platform_status.h"
#include "util/errors.h"

#include <QLabel>
#include <QStringList>
#include <set>

namespace corvalen::ui {
namespace {

namespace platform = providers::platform;

Logger& log() { return get_log("ui"); }

const QString UNKNOWN_STATE = QStringLiteral("unknown");

QString sorted_joined(const std::set<QString>& ids, const QString& separator = QStringLiteral(",")) {
  return QStringList(ids.begin(), ids.end()).join(separator);
}

}  // namespace

void MainWindow::_refresh_platform_hint() {
  platform::CredentialMap accounts;
  try {
    accounts = _platform_store()->load_all();
  } catch (const std::exception& e) {
    log().warning("平台凭据读取失败（按未登录处理）: %s", platform::describe_error(e));
    accounts.clear();
  }
  const std::set<QString> expired(platforms_.platform_expired.begin(), platforms_.platform_expired.end());
  // An entry under an id that names no platform has no icon and counts for nothing.
  std::set<QString> active;
  for (const auto& [id, credential] : accounts)
    if (platform::find_platform(id) && !expired.count(id)) active.insert(id);
  platforms_.platform_logged_in = !active.empty();
  if (ui_.import_hint)
    ui_.import_hint->setText(platforms_.platform_logged_in ? IMPORT_HINT
                                                           : QStringLiteral("先登录平台账号，再导入平台歌单。"));
  if (ui_.platform_status_bar) ui_.platform_status_bar->update_states(accounts, expired);
  if (ui_.platform_hint) ui_.platform_hint->hide();
  log().info("平台账号: 已登录平台=%s 过期平台=%s", sorted_joined(active), sorted_joined(expired));
  _update_action_states();
}

void MainWindow::_check_platform_logins() {
  if (platforms_.platform_status_worker && platforms_.platform_status_worker->isRunning()) return;
  platform::CredentialMap accounts;
  try {
    accounts = _platform_store()->load_all();
  } catch (const std::exception& e) {
    log().warning("启动登录巡检: 读取凭据失败（跳过）: %s", platform::describe_error(e));
    return;
  }
  QStringList platforms;
  for (const auto& [id, credential] : accounts)
    if (!id.isEmpty()) platforms.append(id);
  if (platforms.isEmpty()) return;
  log().info("启动登录巡检: 待检查平台=%s", platforms.join(QLatin1Char(',')));
  const int64_t token = platforms_.platform_generation->token();

  WorkerOptions options;
  options.parent = this;
  options.inject_cancel = true;
  auto* worker = new FuncWorker(Operation{QStringLiteral("probe_platform_states"),
                                          [this, platforms](TaskCall& call) {
                                            return QVariant(_probe_platform_states(platforms, call.check_cancelled()));
                                          },
                                          QStringList{QStringLiteral("check_cancelled")}},
                                {}, options);
  connect(worker, &FuncWorker::succeeded, this, [this, token](const QVariant& states) {
    guarded("login check result", [&] { _on_platform_states_checked(states, token); });
  });
  connect(worker, &FuncWorker::failed, this, [](const QString& err) {
    guarded("login check failure", [&] { log().warning("启动登录巡检失败: %s", err); });
  });
  connect(worker, &QThread::finished, this,
          [this] { guarded("login check finished", [this] { _on_platform_status_finished(); }); });
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  platforms_.platform_status_worker = worker;
  worker->start();
}

QVariantMap MainWindow::_probe_platform_states(const QStringList& platforms, const CancelCheck& check_cancelled) {
  QVariantMap states;
  for (const QString& id : platforms) {
    // A cancellation ends the whole check; what was gathered goes with it.
    if (check_cancelled) check_cancelled();
    QString state = UNKNOWN_STATE;
    try {
      const ProviderPtr provider = _platform_provider(id);
      const auto [ok, info] = _ensure_platform_service(id);
      if (ok) {
        // The service may have come up on another port than the provider was built with.
        if (!info.isEmpty()) platform::set_provider_base_url(*provider, info);
        state = platform::to_text(provider->login_status());
      }
    } catch (...) {
      log().info("启动登录巡检: platform=%s 未判定（%s）", id,
                 platform::redact(failure_text(std::current_exception())));
      state = UNKNOWN_STATE;
    }
    states.insert(id, state);
  }
  return states;
}

void MainWindow::_on_platform_states_checked(const QVariant& states, std::optional<int64_t> token) {
  if (states.typeId() != QMetaType::QVariantMap) return;
  const application::Generation& generation = *platforms_.platform_generation;
  if (token && !generation.accept(*token)) {
    log().info("丢弃迟到的平台巡检结果（发起版本=%s 当前=%s）", *token, generation.value());
    return;
  }
  std::set<QString> expired, undetermined;
  const QVariantMap map = states.toMap();
  for (auto it = map.begin(); it != map.end(); ++it) {
    const QString state = it.value().toString();
    if (state == QLatin1String("expired")) expired.insert(it.key());
    if (state == UNKNOWN_STATE) undetermined.insert(it.key());
  }
  // A platform stays marked only when it was marked before and could not be judged now.
  QSet<QString> marked(expired.begin(), expired.end());
  for (const QString& id : platforms_.platform_expired)
    if (undetermined.count(id)) marked.insert(id);
  platforms_.platform_expired = marked;
  _refresh_platform_hint();
  if (!undetermined.empty()) log().info("启动登录巡检: 未判定平台=%s（保留上次状态）", sorted_joined(undetermined));
  if (expired.empty()) {
    log().info("启动登录巡检: 所有平台登录态正常");
    return;
  }
  QStringList names;
  for (const QString& id : expired) names.append(platform::platform_short(id));
  feedback()->showMessage(names.join(QStringLiteral("、")) + QStringLiteral("登录已过期，点「平台账号」重新扫码"));
  log().info("启动登录巡检: 过期平台=%s", sorted_joined(expired));
}

void MainWindow::_on_platform_status_finished() { platforms_.platform_status_worker = nullptr; }

}  // namespace corvalen::ui
