// The scenes area: the clean-up of parked copies on the target device. The copies are judged on
// a device job (the byte comparison of copies that have a visible twin, and whether the library
// still keeps the songs of those that have none), the user confirms, and the deletion, which
// judges every copy again the same way, runs as the foreground task.
#include "ui/main_window/main_window.h"

#include "application/library/library_files.h"
#include "application/scenes/visibility_cleanup.h"
#include "base/logging_setup.h"
#include "devices/layout.h"
#include "providers/platform/redact.h"
#include "ui/devices/device_info.h"
#include "ui/common/dialogs.h"
#include "ui/common/flash.h"
#include "ui/common/message_feedback.h"
#include "util/fs.h"

#include <tuple>

Q_DECLARE_METATYPE(corvalen::application::CleanupReport)
Q_DECLARE_METATYPE(corvalen::application::CleanupPlan)

namespace corvalen::ui {
namespace {

using providers::platform::redact;

Logger& log() { return get_log("ui"); }

// Kept copies listed in the receipt's details; the rest are not mentioned.
constexpr int LISTED_CONFLICTS = 12;

const QString FAILED_PREFIX = QStringLiteral("清理停放文件失败：");

// Worker threads only: whether the library at `db` still keeps a song the device records, asked
// of one read-only connection for the life of the job.
application::KeepsSong library_keeps(const std::filesystem::path& db) {
  auto kept = std::make_shared<application::KeptSongs>(fs::from_path(db));
  return [kept](const domain::DeviceFile& record) { return kept->keeps(record); };
}

}  // namespace

void MainWindow::_on_cleanup_parked() {
  log().info("UI 点击: 清理停放文件");
  const std::optional<DiscoveredDevice> device = _selected_device();
  if (!device) {
    feedback()->showMessage(QStringLiteral("先选择一个目标设备"));
    return;
  }
  if (_device_status(*device) == STATUS_OFFLINE) {
    feedback()->showMessage(QStringLiteral("设备已离线，无法清理停放文件"));
    return;
  }
  // A task holds the device (the restore of a connection among them): what it is changing is not
  // what a clean-up may count on.
  if (tasks_.busy) {
    log().info("清理停放文件未开始: 有任务正在进行");
    information(this, QStringLiteral("忙"), QStringLiteral("有任务进行中，请稍候"));
    return;
  }
  // What a clean-up would delete and keep is found on a device job (it looks through the device's
  // folders and records, and asks the library); the question comes with its answer.
  const DiscoveredDevice captured = *device;
  const std::filesystem::path db = shell_.db_path;
  _run_device_job(
      QStringLiteral("count_parked"),
      [captured, db] {
        QVariantMap out;
        try {
          application::CleanupPlan plan;
          if (const auto reader = MainWindowSeams::parked_stats().get()) {
            const QString root = devices::resolve_layout(captured, QStringLiteral("read")).music_root;
            std::tie(plan.count, plan.bytes) = reader(fs::to_path(root));
          } else {
            plan = application::plan_cleanup(_read_device_folders(captured), library_keeps(db));
          }
          out[QStringLiteral("plan")] = QVariant::fromValue(plan);
        } catch (const std::exception& e) {
          out[QStringLiteral("error")] = QString::fromUtf8(e.what());
        }
        return QVariant(out);
      },
      [this, captured](const QVariant& result) {
        const QVariantMap counted = result.toMap();
        if (counted.contains(QStringLiteral("error"))) {
          // Nothing has been asked or touched yet: the user learns why the clean-up did not start.
          const QString text = redact(counted.value(QStringLiteral("error")).toString());
          log().error("清理停放文件未开始: %s", text);
          feedback()->showMessage(FAILED_PREFIX + text);
          warning(this, QStringLiteral("清理停放文件"), FAILED_PREFIX + text);
          return;
        }
        _confirm_cleanup_parked(captured, counted.value(QStringLiteral("plan")).value<application::CleanupPlan>());
      });
}

namespace {

// What stays of the parked copies, one part per reason; none when nothing does.
QStringList kept_parts(const application::CleanupPlan& plan) {
  QStringList parts;
  if (!plan.conflicts.isEmpty())
    parts << QStringLiteral("与可见文件内容不同的 %1 个 .off 副本不会删除").arg(plan.conflicts.size());
  if (!plan.device_only.isEmpty())
    parts << QStringLiteral("只在设备上的 %1 首隐藏歌曲（电脑上没有）不会删除，仍停放在设备上")
                 .arg(plan.device_only.size());
  if (!plan.unconfirmed.isEmpty())
    parts << QStringLiteral("无法确认电脑上仍有的 %1 首隐藏歌曲（设备记录不全）不会删除，仍停放在设备上")
                 .arg(plan.unconfirmed.size());
  if (!plan.unsure.isEmpty())
    parts << QStringLiteral(
                 "无法确认电脑上是否还有的 %1 首隐藏歌曲（音乐库或歌曲所在的磁盘现在读不到）不会删除，仍停放在设备上")
                 .arg(plan.unsure.size());
  if (!plan.shown.isEmpty())
    parts << QStringLiteral("属于勾选显示的歌单的 %1 个 .off 副本不会删除").arg(plan.shown.size());
  if (!plan.unlisted.isEmpty()) parts << application::cleanup_unlisted_text(plan.unlisted);
  return parts;
}

}  // namespace

QString MainWindow::_cleanup_parked_question(const application::CleanupPlan& plan) {
  QString question =
      QStringLiteral("将从设备删除 %1 个 .off 停放副本（%2）。").arg(plan.count).arg(format_bytes(plan.bytes)) +
      QStringLiteral(
          "\n\n与可见文件同名的副本会先逐字节校验，内容不同则保留；没有可见副本的隐藏歌曲会被删除"
          "（电脑上仍保留，之后需要再同步）。");
  const QStringList kept = kept_parts(plan);
  if (!kept.isEmpty()) question += QStringLiteral("\n\n") + kept.join(QStringLiteral("；")) + QStringLiteral("。");
  return question;
}

void MainWindow::_confirm_cleanup_parked(const DiscoveredDevice& device, const application::CleanupPlan& plan) {
  if (!plan.refused.isEmpty()) {
    log().warning("清理停放文件未开始: %s", plan.refused);
    feedback()->showMessage(plan.refused);
    warning(this, QStringLiteral("清理停放文件"), plan.refused);
    return;
  }
  if (plan.count == 0) {
    const QStringList kept = kept_parts(plan);
    feedback()->showMessage(kept.isEmpty()
                                ? QStringLiteral("当前设备没有停放文件")
                                : QStringLiteral("当前设备没有可清理的停放文件：") + kept.join(QStringLiteral("；")));
    return;
  }
  if (!ask_yes_no(this, QStringLiteral("清理停放文件"), _cleanup_parked_question(plan))) {
    log().info("UI 点击: 清理停放文件 → 取消");
    feedback()->showMessage(QStringLiteral("已取消清理停放文件"));
    return;
  }
  const std::filesystem::path db = shell_.db_path;
  Operation op{QStringLiteral("cleanup_parked"),
               [device, db](TaskCall& call) {
                 return QVariant::fromValue(application::cleanup_parked(
                     _read_device_folders(device), library_keeps(db),
                     step_progress_of(call.on_progress(), QStringLiteral("cleanup")), _device_lock_wait(call)));
               },
               QStringList{QStringLiteral("on_progress"), QStringLiteral("check_cancelled")}};
  _run_async(
      QStringLiteral("清理停放文件中..."), std::move(op),
      [this](const QVariant& result) { _on_cleanup_parked_done(result); }, true,
      [this](const QString& err) { _on_cleanup_parked_failed(err); }, [this] { _on_device_task_cancelled(); });
}

void MainWindow::_on_cleanup_parked_failed(const QString& err) {
  // Said in the words of the other scene steps: a full or read-only device, a record that cannot
  // be read, a device another task held too long; the task's own failure line stays otherwise.
  const QString said = _scene_failure_said(err);
  if (said.isEmpty()) return;
  ui_.flash_label->set_mood(QStringLiteral("error"));
  _show_sync_result(FAILED_PREFIX + said, err, QStringLiteral("danger"));
}

void MainWindow::_on_cleanup_parked_done(const QVariant& payload) {
  refresh_devices();
  std::optional<application::CleanupReport> report;
  if (payload.canConvert<application::CleanupReport>()) {
    report = payload.value<application::CleanupReport>();
  } else if (payload.isValid()) {
    report = application::CleanupReport{.error = QStringLiteral("读取结果形状无效")};
  }
  const DeviceReceipt receipt = _cleanup_parked_receipt(report);
  if (receipt.tone.isEmpty()) {
    feedback()->showMessage(receipt.headline);
  } else {
    _show_sync_result(receipt.headline, receipt.details, receipt.tone);
  }
  ui_.flash_label->set_mood(receipt.mood);
  if (!report || !report->ok) {
    log().warning("%s", receipt.headline);
    return;
  }
  log().info("UI 清理停放完成: %d 首，释放 %s，保留冲突 %d", report->count, format_bytes(report->bytes_released),
             int64_t(report->conflicts.size()));
}

DeviceReceipt MainWindow::_cleanup_parked_receipt(const std::optional<application::CleanupReport>& report) {
  if (!report || !report->ok) {
    const QString error = report ? report->error : QStringLiteral("未知错误");
    return {.headline = FAILED_PREFIX + error, .mood = QStringLiteral("error")};
  }
  const QString size = format_bytes(report->bytes_released);
  const QStringList& conflicts = report->conflicts;
  // Copies kept without a twin: named in the headline's last part and listed in the details.
  QStringList kept;
  if (!report->device_only.isEmpty())
    kept << QStringLiteral("%1 首只在设备上的歌曲已保留").arg(report->device_only.size());
  if (!report->unconfirmed.isEmpty())
    kept << QStringLiteral("%1 首无法确认电脑上仍有的歌曲已保留").arg(report->unconfirmed.size());
  if (!report->unsure.isEmpty())
    kept << QStringLiteral("%1 首无法确认电脑上是否还有的歌曲已保留").arg(report->unsure.size());
  if (!report->shown.isEmpty()) kept << QStringLiteral("%1 个勾选歌单的 .off 已保留").arg(report->shown.size());
  if (!report->unlisted.isEmpty()) kept << application::cleanup_unlisted_text(report->unlisted);
  QStringList lines;
  const auto list = [&lines](const QString& lead, const QStringList& paths) {
    if (paths.isEmpty()) return;
    lines << lead;
    for (const QString& path : paths.mid(0, LISTED_CONFLICTS)) lines << QStringLiteral("  - ") + path;
  };
  list(QStringLiteral("内容不同的 .off 没有删除（可能是另一个版本）："), conflicts);
  list(QStringLiteral("只在设备上的隐藏歌曲没有删除（电脑上没有这些歌）："), report->device_only);
  list(QStringLiteral("无法确认电脑上仍有的隐藏歌曲没有删除（设备记录没有它们完整的大小和校验值）："),
       report->unconfirmed);
  list(QStringLiteral("无法确认电脑上是否还有的隐藏歌曲没有删除（音乐库或歌曲所在的磁盘现在读不到）："),
       report->unsure);
  list(QStringLiteral("属于勾选显示的歌单的 .off 没有删除（不是场景停放的）："), report->shown);
  const QString kept_tail = kept.isEmpty() ? QString() : QStringLiteral("；") + kept.join(QStringLiteral("；"));
  if (conflicts.isEmpty() && kept.isEmpty())
    return {.headline = QStringLiteral("已清理停放文件 %1 首，释放 %2").arg(report->count).arg(size),
            .mood = QStringLiteral("happy")};
  if (conflicts.isEmpty())
    return {.headline = QStringLiteral("已清理停放文件 %1 首，释放 %2").arg(report->count).arg(size) + kept_tail,
            .details = lines.join(QLatin1Char('\n')),
            .tone = QStringLiteral("ok"),
            .mood = QStringLiteral("happy")};
  // The warn receipt sets the mascot's mood to "error" first; a finished clean-up ends happy.
  return {.headline = QStringLiteral("已清理 %1 个副本，释放 %2；%3 个内容不同的副本已保留")
                          .arg(report->count)
                          .arg(size)
                          .arg(conflicts.size()) +
                      kept_tail,
          .details = lines.join(QLatin1Char('\n')),
          .tone = QStringLiteral("warn"),
          .mood = QStringLiteral("happy")};
}

}  // namespace corvalen::ui
