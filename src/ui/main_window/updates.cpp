// The update checks: automatic (5 s after start, then daily) and manual, the saved update state,
// the update button and dialog, and the hand-over to the updater.
#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "providers/platform/redact.h"
#include "ui/common/dialogs.h"
#include "ui/main_window/guard.h"
#include "ui/common/message_feedback.h"
#include "ui/updates/update_dialog.h"
#include "util/hash.h"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <utility>

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui"); }

using providers::platform::redact;

}  // namespace

// Ignores case and surrounding spaces in the first value: " Yes " becomes "yes" and turns the
// checks off, while "0", "no" or an empty value falls through to the platform test. That one is
// exact, so only "offscreen" matches.
bool automatic_update_checks_off(const QByteArray& disable_value, const QByteArray& qpa_platform) {
  const QString value = QString::fromUtf8(disable_value).trimmed().toLower();
  if (value == QLatin1String("yes") || value == QLatin1String("true") || value == QLatin1String("1") ||
      value == QLatin1String("on"))
    return true;
  return qpa_platform == "offscreen";
}

namespace {

// Keeps the state beside the database: a database at /data/music.db gives /data/update_state.json.
std::filesystem::path state_file(const std::filesystem::path& db_path) {
  return db_path.parent_path() / "update_state.json";
}

// The computer's stable identifier for the staged rollout: a salted hash of the machine id,
// never logged; empty when there is none.
QString machine_id() {
  if (auto seam = MainWindowSeams::machine_id().get()) return seam();
  QFile file(QStringLiteral("/etc/machine-id"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  // The file normally ends in a newline; trimming keeps it out of the hash and lets a blank file
  // count as no id.
  const QByteArray id = file.readAll().trimmed();
  if (id.isEmpty()) return {};
  // The same id gives the same hash at every start, so the rollout decision for a computer stays
  // put. Changing the prefix would change the value on every computer.
  return QString::fromStdString(hash::sha256_hex("corvalen-update-rollout:" + id.toStdString()));
}

}  // namespace

// The environment is read once, here. The single shot is needed because a repeating timer first
// fires after a full interval, which would put the first check a day after the start.
void MainWindow::_schedule_update_checks() {
  if (automatic_update_checks_off(qgetenv("CORVALEN_UPDATE_DISABLE"), qgetenv("QT_QPA_PLATFORM"))) return;
  QTimer::singleShot(5000, this, [this] { guarded("update check", [this] { _check_updates_startup(); }); });
  updates_.update_timer = new QTimer(this);
  // In milliseconds: 24 × 60 × 60 × 1000 = 86,400,000, which fits the int that setInterval takes.
  updates_.update_timer->setInterval(86'400'000);
  connect(updates_.update_timer, &QTimer::timeout, this,
          [this] { guarded("update check", [this] { _check_updates_startup(); }); });
  updates_.update_timer->start();
}

void MainWindow::_check_updates_startup() { _check_updates(false); }

void MainWindow::on_check_updates() { _check_updates(true); }

// Starts a check on a worker thread, at most one at a time. The result comes back through
// succeeded or failed, and finished then clears the worker so that another check can begin.
void MainWindow::_check_updates(bool manual) {
  if (updates_.update_worker && updates_.update_worker->isRunning()) {
    if (manual) {
      // The running check answers this request too: its result ends the status line.
      updates_.manual_waiting = true;
      feedback()->showMessage(QStringLiteral("正在检查更新，请稍候…"));
    }
    return;
  }
  if (manual) feedback()->showMessage(QStringLiteral("正在检查更新…"));
  const QString version = APP_VERSION();
  const QString platform = current_platform();
  // The seam, the version and the platform are fetched here and captured by value, so the
  // operation running on the other thread does not touch the window.
  auto check = MainWindowSeams::update_check().get();
  auto* worker = new FuncWorker(plain_operation(QStringLiteral("check_for_update"), [check, version, platform] {
    return QVariant::fromValue(check ? check(version, platform) : check_for_update(version, {.platform = platform}));
  }));
  // Passing this as context makes the handler run on the window's thread and drops the connection
  // when the window is destroyed.
  connect(worker, &FuncWorker::succeeded, this, [this, manual](const QVariant& result) {
    guarded("update result", [&] { _on_update_checked(result.value<UpdateCheck>(), manual); });
  });
  connect(worker, &FuncWorker::failed, this, [this, manual](const QString& message) {
    guarded("update failure", [&] { _on_update_check_failed(message, manual); });
  });
  connect(worker, &QThread::finished, this,
          [this] { guarded("update finished", [this] { _on_update_worker_finished(); }); });
  // Stored before the start, so that a request arriving from now on finds the running worker.
  updates_.update_worker = worker;
  worker->start();
}

// Forgets the pointer before releasing the worker. deleteLater() is used because this runs in
// answer to a signal of that same object, which must not be destroyed in the middle of it.
void MainWindow::_on_update_worker_finished() {
  FuncWorker* worker = updates_.update_worker;
  updates_.update_worker = nullptr;
  if (worker) worker->deleteLater();
}

void MainWindow::_on_update_checked(const UpdateCheck& result, bool manual) {
  // The exchange stands on the left so that it always runs. With manual first, a second click
  // during a manual check would leave manual_waiting set, and the next automatic check would be
  // taken for a manual one.
  manual = std::exchange(updates_.manual_waiting, false) || manual;
  // The status line said "正在检查更新…": it ends on the result.
  if (manual) feedback()->showMessage(result.summary());
  auto& state = updates_.update_state;
  state.last_check_at = now_iso();
  state.last_result = result.summary();
  state.source = result.source.value_or(QString());
  // A failed save is logged and goes no further, so the result still reaches the user.
  try {
    state.save(state_file(shell_.db_path));
  } catch (const std::filesystem::filesystem_error& e) {
    log().warning("保存更新状态失败: %s", QString::fromUtf8(e.what()));
  }
  // Must be stored before a dialog is opened, since _open_update_dialog() reads this field and not
  // the parameter.
  updates_.update_check = result;
  const bool prompt = result.available() && result.should_prompt(state.skipped_version, machine_id(), manual);
  if (prompt) {
    ui_.btn_update->setText(QStringLiteral("新版本 ") + result.manifest->version + QStringLiteral(" · 查看"));
    ui_.btn_update->setVisible(true);
    log().info("发现新版本: %s → %s source=%s", result.current, result.manifest->version,
               result.source.value_or(QString()));
    // An automatic check stops at showing the button; the dialog opens by itself only for someone
    // who asked.
    if (manual) _open_update_dialog();
    return;
  }
  // Also hides a button left by an earlier check, for instance when the version found is no longer
  // one to prompt for.
  ui_.btn_update->setVisible(false);
  if (manual) _report_manual_check(result);
}

void MainWindow::_report_manual_check(const UpdateCheck& result) {
  // An available version gets here when should_prompt() said no. Someone who asked by hand is
  // shown it all the same.
  if (result.available()) {
    _open_update_dialog();
    return;
  }
  if (!result.errors.isEmpty()) {
    // A reason that is the summary itself ("本构建未配置在线更新") is said once.
    const QString summary = result.summary();
    QStringList details;
    for (const QString& error : result.errors)
      if (error != summary) details << QStringLiteral("· ") + redact(error);
    const QString text =
        details.isEmpty() ? summary : summary + QStringLiteral("\n\n") + details.join(QLatin1Char('\n'));
    // Counts as failed when there was at least one attempt and no fewer errors than attempts: 2
    // attempts with 2 errors give a warning, 2 with 1 give plain information, and 0 attempts give
    // information however many errors there are.
    const bool failed = result.attempted != 0 && result.errors.size() >= result.attempted;
    if (failed) {
      warning(this, QStringLiteral("检查更新失败"), text);
    } else {
      information(this, QStringLiteral("检查更新"), text);
    }
    return;
  }
  information(this, QStringLiteral("检查更新"),
              QStringLiteral("已是最新版本 ") + result.current + QStringLiteral("。"));
}

// Takes over a waiting manual request as _on_update_checked() does. last_check_at, update_check
// and the button are left as the last completed check set them.
void MainWindow::_on_update_check_failed(const QString& message, bool manual) {
  manual = std::exchange(updates_.manual_waiting, false) || manual;
  if (manual) feedback()->showMessage(QStringLiteral("检查更新失败"));
  // The redacted text serves both the log and the message box; the raw message is not used after
  // this.
  const QString shown = redact(message);
  log().warning("检查更新失败: %s", shown);
  updates_.update_state.last_result = QStringLiteral("检查更新失败");
  try {
    updates_.update_state.save(state_file(shell_.db_path));
  } catch (const std::filesystem::filesystem_error&) {
  }
  if (manual) warning(this, QStringLiteral("检查更新失败"), QStringLiteral("检查更新失败：\n") + shown);
}

void MainWindow::on_open_update() { _open_update_dialog(); }

// Does nothing unless the last completed check found a version, and brings an open dialog to the
// front instead of adding a second one.
void MainWindow::_open_update_dialog() {
  if (!updates_.update_check || !updates_.update_check->available()) return;
  if (updates_.update_dialog && updates_.update_dialog->isVisible()) {
    updates_.update_dialog->raise();
    updates_.update_dialog->activateWindow();
    return;
  }
  auto* dialog = new UpdateDialog(*updates_.update_check, this, *shell_.theme);
  connect(dialog, &UpdateDialog::skipped, this,
          [this](const QString& version) { guarded("update skipped", [&] { _on_update_skipped(version); }); });
  connect(dialog, &UpdateDialog::install_requested, this, [this](const UpdaterPlan& plan, const Manifest& manifest) {
    guarded("update install", [&] { _on_update_install(plan, manifest); });
  });
  connect(dialog, &QDialog::finished, this,
          [this](int result) { guarded("update dialog", [&] { _on_update_dialog_finished(result); }); });
  // show() returns at once, so the user's choice arrives later through the signals connected
  // above.
  updates_.update_dialog = dialog;
  dialog->show();
}

// The result code is ignored because skipping and installing report through signals of their own.
void MainWindow::_on_update_dialog_finished(int) { updates_.update_dialog = nullptr; }

// The version is set in memory before the save, so later checks in this run respect it even if
// writing the file fails. should_prompt() receives it at the next check.
void MainWindow::_on_update_skipped(const QString& version) {
  updates_.update_state.skipped_version = version;
  try {
    updates_.update_state.save(state_file(shell_.db_path));
  } catch (const std::filesystem::filesystem_error& e) {
    log().warning("保存「跳过此版本」失败: %s", QString::fromUtf8(e.what()));
  }
  ui_.btn_update->setVisible(false);
  feedback()->showMessage(QStringLiteral("已跳过版本 ") + version + QStringLiteral("，下个版本仍会提示"));
}

void MainWindow::_on_update_install(const UpdaterPlan& plan, const Manifest& manifest) {
  log().info("更新开始: script=%s backup=%s log=%s", QString::fromStdString(plan.script.string()),
             QString::fromStdString(plan.backup_dir.string()), QString::fromStdString(plan.log_path.string()));
  // Accepting the dialog emits finished, whose handler sets update_dialog to null, so the pointer
  // must not be used after this.
  if (updates_.update_dialog) updates_.update_dialog->accept();
  feedback()->showMessage(QStringLiteral("正在重启更新到 ") + manifest.version + QStringLiteral("…"));
  // A refused close leaves the program running and returns before confirm_updater(), so nothing is
  // replaced under a window that is still in use.
  if (!_retry_close()) {
    log().warning("关窗被拒绝，更新脚本将在超时后放弃");
    return;
  }
  // Only an accepted close arms the updater, which then replaces the program once it has exited.
  confirm_updater(plan);
  // The zero delay lets this handler and its callers return before the application quits.
  if (QCoreApplication::instance()) QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
}

}  // namespace corvalen::ui
