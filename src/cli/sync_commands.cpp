#include "cli/sync_commands.h"

#include "application/sync/orchestrator.h"
#include "application/scenes/visibility.h"
#include "application/sync/sync_flow.h"
#include "cli/device_commands.h"
#include "base/logging_setup.h"
#include "util/fs.h"
#include "util/repr.h"

namespace corvalen::cli {
namespace {

using application::SyncRequest;
using devices::DiscoveredDevice;
using domain::PreviewAction;

QString num(int64_t n) { return QString::number(n); }

QString mark_of(PreviewAction action) {
  switch (action) {
    case PreviewAction::ADD: return QStringLiteral("+");
    case PreviewAction::UPDATE: return QStringLiteral("~");
    case PreviewAction::SKIP: return QStringLiteral("=");
    case PreviewAction::DELETE: return QStringLiteral("!");
    case PreviewAction::CONFLICT: return QStringLiteral("?");
    case PreviewAction::OVER_CAPACITY: return QStringLiteral("!");
    default: return QStringLiteral(" ");
  }
}

std::optional<DiscoveredDevice> choose_device(const Args& args) {
  std::optional<QString> folder;
  if (!args.device.isEmpty() && args.device != QLatin1String("auto")) {
    folder = typed_folder(args, args.device);
    if (!folder) return std::nullopt;
  }
  return detail::pick_device(args.device, devices::discover(cli_discover_options()), folder);
}

SyncRequest request_for(const Args& args, const DiscoveredDevice& device) {
  return SyncRequest{.device = device,
                     .playlist_id = args.playlist,
                     .db_path = fs::from_path(db_path()),
                     .target_subdir = args.subdir,
                     // A run that waits for another one says so instead of sitting silent.
                     .on_wait = [](const QString& line) { print(line); }};
}

void add_target_options(Parser& p, CLI::App& cmd) {
  // A required option has no default to show: the help would otherwise offer "=0" as one.
  p.add_int(cmd, "--playlist", &Args::playlist, PLAYLIST_ID_HELP)->required()->default_str("");
  p.add_text(cmd, "--device", &Args::device, "设备 key/挂载路径/auto", QStringLiteral("auto"));
  p.add_text(cmd, "--subdir", &Args::subdir, "设备内目标子目录");
}

}  // namespace

namespace detail {

std::optional<DiscoveredDevice> pick_device(const QString& wanted, const std::vector<DiscoveredDevice>& found,
                                            const std::optional<QString>& wanted_folder) {
  if (found.empty()) return std::nullopt;  // discovery has said why on standard error
  if (!wanted.isEmpty() && wanted != QStringLiteral("auto")) {
    for (const DiscoveredDevice& d : found)
      if (d.device_key == wanted || d.mount_path == wanted || d.label == wanted) return d;
    if (wanted_folder) {
      // Compared as the folders they name, as the layout commands compare them.
      const auto resolved = [](const QString& p) { return devices::detail::resolve_path_text(p).value_or(p); };
      const QString folder = resolved(*wanted_folder);
      for (const DiscoveredDevice& d : found)
        if (resolved(d.mount_path) == folder) return d;
    }
    print(QStringLiteral("未找到设备 ") + repr(wanted) + QStringLiteral("，可选："));
    for (const DiscoveredDevice& d : found)
      print(QStringLiteral("  ") + d.device_key + ' ' + d.mount_path + ' ' + d.label);
    return std::nullopt;
  }
  if (found.size() > 1) {
    print(QStringLiteral("发现多台设备，请用 --device 指定："));
    for (const DiscoveredDevice& d : found)
      print(QStringLiteral("  --device ") + d.device_key + QStringLiteral("  # ") + d.mount_path + ' ' + d.label);
    return std::nullopt;
  }
  return found.front();
}

QString counts_text(const domain::SyncPlan& plan) {
  PyValue::Dict entries;
  for (const auto& [action, count] : plan.counts()) entries.emplace_back(action, count);
  return repr(PyValue::dict(std::move(entries)));
}

QString preview_item_line(const domain::PreviewItem& item) {
  return QStringLiteral("  ") + mark_of(item.action) + QStringLiteral(" [") +
         domain::to_text(item.action).leftJustified(13, ' ') + QStringLiteral("] ") + item.device_name + ' ' +
         item.reason;
}

QStringList scene_lines(const std::optional<application::SceneOutcome>& outcome) {
  if (!outcome) return {};
  QStringList lines;
  if (outcome->report && !outcome->report->ok) {
    lines << QStringLiteral("场景切换未完成: ") + outcome->report->error;
    lines << TEXT_SCENE_RECOVERY_HINT;
    return lines;
  }
  const QString parked = application::link_parked_part(outcome);
  if (!parked.isEmpty()) lines << parked;
  const QStringList names =
      outcome->report ? application::device_scene_names(outcome->link.device, outcome->report->checked) : QStringList();
  const QString receipt = application::format_link_receipt(outcome, names);
  if (!receipt.isEmpty()) lines << receipt.split(QLatin1Char('\n'));
  return lines;
}

QString progress_line(const QString& phase, int64_t done, int64_t total, const QString& detail) {
  return QStringLiteral("  [") + phase + QStringLiteral("] ") + num(done) + '/' + num(total) + ' ' + detail;
}

}  // namespace detail

int cmd_preview(const Args& args) {
  setup_logging();
  const std::optional<DiscoveredDevice> device = choose_device(args);
  if (!device) return EXIT_FAILED;
  const SyncRequest req = request_for(args, *device);
  const application::SyncOrchestrator orchestrator(fs::from_path(db_path()));
  const auto [plan, selected] = orchestrator.preview(req, interrupt_hook());
  print(QStringLiteral("选曲 ") + num(static_cast<int64_t>(selected.size())) + QStringLiteral(" 首，预览动作: ") +
        detail::counts_text(plan));
  print(QStringLiteral("待传输 ") + num(plan.pending_bytes()) + QStringLiteral(" 字节，设备可用 ") +
        num(plan.device_free));
  // A backup on the device that cannot be read keeps every file: the plan says why it deletes none.
  if (!plan.deletions_blocked.isEmpty()) print(plan.deletions_blocked);
  if (const QString kept = application::let_go_text(plan); !kept.isEmpty()) print(kept);
  for (const domain::PreviewItem& item : plan.items) print(detail::preview_item_line(item));
  return EXIT_OK;
}

int cmd_sync(const Args& args) {
  setup_logging({.log_dir = std::nullopt, .console_level = INFO});
  const std::optional<DiscoveredDevice> device = choose_device(args);
  if (!device) return EXIT_FAILED;
  SyncRequest req = request_for(args, *device);
  // Only a typed --allow-delete deletes; --yes goes on with the deletions left undone.
  req.confirm_deletions = args.allow_delete;

  const application::SyncFlow flow(fs::from_path(db_path()));
  auto [plan, selected] = flow.preview(req, interrupt_hook());
  print(QStringLiteral("预览: ") + detail::counts_text(plan) + QStringLiteral("，待传输 ") + num(plan.pending_bytes()) +
        QStringLiteral("B / 可用 ") + num(plan.device_free) + QStringLiteral("B"));

  // A damaged manifest plans no deletion (the run rebuilds its records); a user who asked for
  // deletions hears why none happen and when they resume, not only in the log lines on standard
  // error.
  const bool mends = !plan.manifest_present;
  if (args.allow_delete && mends)
    print(plan.deletions_blocked.isEmpty() ? QStringLiteral("manifest 损坏（保守模式）：本次不删除任何文件")
                                           : plan.deletions_blocked);

  const auto deletions = plan.deletions();
  if (!deletions.empty() && !args.allow_delete) {
    print(QStringLiteral("将删除（需 --allow-delete 确认）:"));
    for (const domain::PreviewItem* item : deletions)
      print(QStringLiteral("  ! ") + item->device_name + QStringLiteral("  ") + item->reason);
    if (!args.yes) {
      print(QStringLiteral("未确认，中止。加 --allow-delete 执行删除。"));
      return EXIT_USAGE;
    }
  }

  // A device in scene mode is left as the window's sync leaves it: the link is decided from the
  // device before anything is written, and the new songs follow the ticks it records.
  const application::DeviceSyncLink scenes = application::plan_device_sync_link(req);
  if (scenes.mode == application::MODE_RECOVERY) print(TEXT_SCENE_CHANGE_UNFINISHED);

  // Ctrl-C reaches the copy as its cancellation hook, so the device is left with a saved
  // manifest and no half-written file.
  const application::SyncFlowResult result = flow.run(
      req, {.plan = std::move(plan),
            .selected = std::move(selected),
            .scene_link = scenes.link,
            .on_progress = [](const QString& phase, int64_t done, int64_t total,
                              const QString& detail) { print(detail::progress_line(phase, done, total, detail)); },
            .check_cancelled = interrupt_hook()});
  // A stop signal that came while the sync ran has ended it as cancelled; one that comes from here
  // on no longer turns the told result into a cancelled one.
  finish_uninterrupted();
  const application::SyncReport& report = *result.report;
  print(QStringLiteral("结果: ") + report.summary() + QStringLiteral(" ok=") +
        (report.ok() ? QStringLiteral("True") : QStringLiteral("False")));
  for (const QString& line :
       {application::replace_declined_text(report.replace_declined), application::let_go_text(report)})
    if (!line.isEmpty()) print(QStringLiteral("  ") + line);
  // A run that rebuilt the manifest says so in its result whether or not deletions were asked for
  // (asked, it is among the errors).
  if (mends && !report.deletions_blocked.isEmpty() && !report.errors.contains(report.deletions_blocked))
    print(QStringLiteral("  ") + report.deletions_blocked);
  for (const QString& error : report.errors) print(QStringLiteral("  ERROR: ") + error);
  const QStringList scene_lines = detail::scene_lines(result.scene);
  for (const QString& line : scene_lines) print(QStringLiteral("  ") + line);
  // A link that did not finish leaves a scene change for the window to continue or roll back.
  const bool scene_ok = !result.scene || (result.scene->error.isEmpty() && result.scene->report->ok);
  return report.ok() && scene_ok ? EXIT_OK : EXIT_FAILED;
}

void register_sync_commands(Parser& parser) {
  parser.add_command(Rank::PREVIEW, "preview", "预览同步：会复制、更新、跳过与删除哪些曲目（不写设备）",
                     [](Parser& p, CLI::App& cmd) {
                       add_target_options(p, cmd);
                       p.set_function(cmd, &cmd_preview);
                     });
  parser.add_command(Rank::SYNC, "sync", "把歌单同步到设备：复制、校验、记录", [](Parser& p, CLI::App& cmd) {
    add_target_options(p, cmd);
    p.add_flag(cmd, "--allow-delete", &Args::allow_delete, "确认删除设备上已不在歌单里的曲目");
    p.add_flag(cmd, "--yes", &Args::yes, "跳过交互确认");
    p.set_function(cmd, &cmd_sync);
  });
}

}  // namespace corvalen::cli
