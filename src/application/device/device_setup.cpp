/*
 * Takes a device through its setup steps and turns the outcome into a result the interface can
 * show. run_device_setup checks the mount, fills one context and passes it with STEPS to
 * detail::run_steps, which runs the steps in order on that same context. The one step listed here
 * imports the device's songs and leaves the playlist id and counts in the context, from which the
 * runner copies them after the last step. A step that throws becomes a failed outcome carrying the
 * exception's text, and the user texts are built from those outcomes.
 */
#include "application/device/device_setup.h"

#include "application/device/device_songs.h"
#include "base/logging_setup.h"
#include "devices/custom.h"
#include "util/fs.h"
#include "util/errors.h"
#include "util/fmt.h"
#include "util/repr.h"
#include "util/text.h"

#include <QStringList>
#include <chrono>

namespace corvalen::application {

namespace {

Logger& log() { return get_log("application"); }

// Steady clock, so a change of the system time during a run cannot distort the duration; the value
// has meaning only as a difference.
double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

const std::vector<SetupStep> STEPS = {
    {QStringLiteral("device_playlist"), QStringLiteral("建立设备歌单"), detail::step_device_playlist},
};

bool DeviceSetupResult::ok() const {
  for (const StepOutcome& s : steps)
    if (!s.ok) return false;
  return true;
}

QStringList DeviceSetupResult::failed_titles() const {
  QStringList out;
  for (const StepOutcome& s : steps)
    if (!s.ok) out.push_back(s.title);
  return out;
}

QString DeviceSetupResult::failure_detail() const {
  QStringList lines;
  for (const StepOutcome& s : steps)
    if (!s.ok)
      lines.push_back(s.title + QStringLiteral("：") + (s.detail.isEmpty() ? QStringLiteral("未说明原因") : s.detail));
  return lines.join(QLatin1Char('\n'));
}

QString DeviceSetupResult::summary() const {
  // Tested first because ok() is true for an empty list, which would otherwise read as a completed
  // setup of 0 songs.
  if (steps.empty()) return QStringLiteral("设备初始化没有可执行的步骤");
  if (!ok())
    return QStringLiteral("设备初始化未完成：") + failed_titles().join(QStringLiteral("、")) + QStringLiteral("失败");
  return QStringLiteral("设备初始化完成：扫描 %1 首，建立歌单 %2 首（可匹配 %3）").arg(scanned).arg(total).arg(matched);
}

namespace detail {

QString failure_detail(const std::exception_ptr& failure) {
  QString message;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    message = text::strip(error_message(e));
  } catch (...) {
  }
  // Reached with an empty message for an exception not derived from std::exception too, so that
  // kind is shown by its type name.
  return message.isEmpty() ? error_type_name(failure) : message;
}

StepResult step_device_playlist(SetupContext& ctx) {
  ImportOptions options;
  options.source_key = ctx.device_key;
  options.on_progress = ctx.on_progress;
  const DeviceImportResult r = import_device_songs(ctx.db_path, ctx.device_root, ctx.device_label, options);
  ctx.playlist_id = r.playlist_id;
  ctx.scanned = r.scanned;
  ctx.total = r.total;
  ctx.matched = r.matched;
  // Reports success only; a failed import throws before this line, so the context keeps its absent
  // playlist id and zero counts.
  return {true, r.summary()};
}

DeviceSetupResult run_steps(const std::vector<SetupStep>& steps, SetupContext ctx) {
  const double started = now_s();
  DeviceSetupResult result;
  result.device_label = ctx.device_label;
  result.device_key = ctx.device_key;
  log().info("设备初始化开始: %s（%s）", ctx.device_label, ctx.device_root);
  for (const SetupStep& step : steps) {
    bool ok = false;
    QString detail;
    try {
      const StepResult r = step.run(ctx);
      ok = r.ok;
      detail = r.detail;
    } catch (...) {
      log().exception("设备初始化步骤失败: %s", step.key);
      ok = false;
      // Must stay inside the handler, since std::current_exception() gives null once the handler
      // is left.
      detail = failure_detail(std::current_exception());
    }
    result.steps.push_back({step.title, ok, detail});
    log().info("设备初始化步骤: %s ok=%s %s", step.title, ok, detail);
  }
  // Copied after the loop, so what a step stored in the context counts even when a later step
  // failed.
  result.playlist_id = ctx.playlist_id;
  result.scanned = ctx.scanned;
  result.total = ctx.total;
  result.matched = ctx.matched;
  result.elapsed_s = now_s() - started;
  // An absent playlist shows as None, as the rest of the log shows absent values.
  const QString playlist_text = result.playlist_id ? QString::number(*result.playlist_id) : QStringLiteral("None");
  log().info("设备初始化结束: ok=%s 歌单=%s 扫描 %d 首 / 条目 %d（匹配 %d），耗时 %.1fs", result.ok(), playlist_text,
             static_cast<int64_t>(result.scanned), static_cast<int64_t>(result.total),
             static_cast<int64_t>(result.matched), result.elapsed_s);
  return result;
}

}  // namespace detail

DeviceSetupResult run_device_setup(const QString& db_path, const QString& device_root, const QString& device_label,
                                   const QString& device_key, const ProgressFn& on_progress) {
  // A user-added device off its mount is refused before its bare folder is read into a playlist.
  devices::ensure_connected(fs::to_path(device_root));
  SetupContext ctx{db_path, device_root, device_label, device_key, on_progress};
  return detail::run_steps(STEPS, std::move(ctx));
}

}  // namespace corvalen::application
