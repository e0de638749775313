#include "application/sync/scene_workflow.h"

#include "application/sync/orchestrator.h"
#include "application/device/device_media.h"
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_mode.h"
#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scene_ui.h"
#include "application/scenes/visibility_scenes.h"
#include "devices/layout.h"
#include "base/logging_setup.h"
#include "devices/letter_case.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/repr.h"
#include "util/text.h"

#include <stdexcept>
#include <system_error>

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

Logger& log() {
  static Logger& l = get_log("application.scene_workflow");
  return l;
}

QStringList sorted(const QSet<QString>& ids) {
  QStringList out(ids.begin(), ids.end());
  text::sort_code_points(out);
  return out;
}

QStringList sorted(QStringList ids) {
  text::sort_code_points(ids);
  return ids;
}

// A path value for comparison: lexical only, a trailing separator ignored.
stdfs::path comparable(const stdfs::path& p) {
  stdfs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

QString seconds_text(int64_t elapsed_ms) { return QString::number(static_cast<double>(elapsed_ms) / 1000.0, 'f', 1); }

QString bracketed(const QStringList& names, const QString& sep) {
  QStringList wrapped;
  for (const QString& n : names) wrapped << QStringLiteral("「") + n + QStringLiteral("」");
  return wrapped.join(sep);
}

QStringList non_empty(const QStringList& names) {
  QStringList out;
  for (const QString& n : names) {
    if (!n.isEmpty()) out << n;
  }
  return out;
}

QString n(int64_t v) { return QString::number(v); }

// The songs a change left playable against the ticks, as a part of its headline; empty for none.
QString playable_part(const VisibilityReport& report) {
  if (report.playable.isEmpty()) return QString();
  return QStringLiteral("；") + n(report.playable.size()) +
         QStringLiteral(" 首未勾选的歌仍可播放（设备上同时有它的可见与停放副本）");
}

}  // namespace

// ---- scene link ----

std::optional<SceneLink> plan_sync_link(const SyncLinkRequest& request) {
  const stdfs::path& root = request.device.music_root;
  if (!request.scene_mode) {
    log().info("场景联动跳过: 常规模式同步（新文件直接可见，不动勾选/停放）");
    return std::nullopt;
  }
  if (!request.panel_root || comparable(fs::to_path(*request.panel_root)) != comparable(root)) {
    log().info("场景联动跳过: 左栏显示的不是本次同步设备（左栏=%s 同步=%s）", PyValue(request.panel_root).str(), root);
    return std::nullopt;
  }
  // The playlist's scene is the backup this library's sync writes for it: under the playlist's
  // id, or beside another library's backup of that id under an id of its own.
  const storage::DeviceClaims claims = SyncOrchestrator(request.db_path)
                                           .playlist_claims(request.device.data_root, request.playlist_id,
                                                            devices::medium_folds_case(request.device.data_root));
  const QString backup_id = claims.own_id();
  QSet<QString> ticks;
  bool ticks_read = true;
  try {
    ticks = resolve_checked_ids(request.device);
  } catch (const std::system_error& e) {
    log().warning("场景联动: 读取当前勾选集失败，退用面板勾选态: %s", error_message(e));
    ticks = QSet<QString>(request.fallback_checked.begin(), request.fallback_checked.end());
    ticks_read = false;
  }
  // Songs the device holds for other playlists say nothing of this one: without its own backup it
  // is synced for the first time, unless the ticks still hold it (its backup went missing since).
  bool first_time = claims.own_entries().empty() && !claims.own_damaged();
  if (first_time && ticks_read && ticks.contains(backup_id)) {
    log().warning("场景联动: 备份缺失但勾选中仍有该歌单，按补同步处理（id=%s）", backup_id);
    first_time = false;
  }
  QSet<QString> target;
  if (first_time) {
    target = {backup_id};
    log().info("场景联动: 首次同步『%s』(id=%s) → 完成后设为唯一显示场景", request.scene_name, backup_id);
  } else {
    target = ticks;
    log().info("场景联动: 补同步『%s』(id=%s) → 新文件跟随勾选=%s", request.scene_name, backup_id,
               repr(PyValue(sorted(target))));
  }
  return SceneLink{request.device_key, request.device,
                   backup_id,          request.scene_name.isEmpty() ? backup_id : request.scene_name,
                   first_time,         target};
}

namespace {

// The playlist's name in the library; the id when it has none or cannot be read.
QString playlist_name(const QString& db_path, int64_t playlist_id) {
  try {
    const std::optional<QString> name = read_playlist_name(db_path, playlist_id);
    if (name && !name->isEmpty()) return *name;
  } catch (const DatabaseError& e) {
    log().warning("场景联动: 读取歌单名称失败（以 id 代替）: %s", error_message(e));
  } catch (const std::system_error& e) {
    log().warning("场景联动: 读取歌单名称失败（以 id 代替）: %s", error_message(e));
  }
  return QString::number(playlist_id);
}

// Whether the device records nothing of scene mode and holds no parked copy: its parking log holds
// no change, intent or parked file, no mode and no ticks are remembered, and no audio file below
// the music folder is a parked copy. Such a device is in normal mode, as detect_scene_mode finds
// too, told without reading the manifest and the scenes again (the sync reads them itself) or
// looking up a parked copy of every recorded name. False where a folder cannot be listed.
bool plainly_normal(const devices::DeviceFolders& folders) {
  const ParkedLog parked = load_parked(folders.data_root);
  if (parked.state != STATE_STABLE || !parked.parked.empty() || parked.checked || parked.previous_checked) return false;
  if (load_scene_mode(folders.data_root)) return false;
  if (const SceneUiMemory memory = load_scene_ui(folders.data_root); memory.checked || memory.guide_seen) return false;
  DeviceFileWalk walk = iter_off_files(fs::from_path(folders.music_root));
  for (const DeviceFileEntry& entry : walk)
    if (is_audio_off(fs::file_name_of(entry.first))) return false;
  return walk.unlisted().isEmpty();
}

}  // namespace

DeviceSyncLink plan_device_sync_link(const SyncRequest& req) {
  // The folders the window's panel reads the device by: the layout's music folder on its mount,
  // resolved as the sync resolves it, which is also the folder the sync writes to.
  const devices::DeviceLayout layout =
      devices::resolve_layout(req.device, QStringLiteral("read"), std::nullopt, req.target_subdir);
  const devices::DeviceFolders folders =
      devices::device_folders(fs::to_path(layout.music_root), fs::to_path(req.device.mount_path));
  DeviceSyncLink out;
  if (plainly_normal(folders)) {
    log().info("场景联动跳过: 常规模式同步（新文件直接可见，不动勾选/停放）");
    out.mode = SCENE_MODE_NORMAL;
    return out;
  }
  out.mode = detect_scene_mode(folders);
  SyncLinkRequest request;
  request.device_key = req.device.device_key;
  request.device = folders;
  request.playlist_id = req.playlist_id;
  request.db_path = req.db_path;
  request.scene_mode = out.mode == SCENE_MODE_SCENE;
  // What the panel shows is the folder this sync writes to.
  request.panel_root = layout.music_root;
  request.scene_name = playlist_name(req.db_path, req.playlist_id);
  if (request.scene_mode) {
    // The checks the panel would show; a device whose checks cannot be read is not linked, so
    // that no song is parked on a guess (the new songs stay visible).
    try {
      request.fallback_checked = sorted(resolve_checked_ids(folders));
    } catch (const std::system_error& e) {
      log().warning("场景联动跳过: 读取当前勾选集失败（新文件直接可见）: %s", error_message(e));
      return out;
    }
  }
  out.link = plan_sync_link(request);
  return out;
}

QStringList device_scene_names(const devices::DeviceFolders& folders, const QStringList& ids) {
  QHash<QString, QString> by_id;
  try {
    for (const Scene& scene : load_scenes(folders))
      if (!by_id.contains(scene.id)) by_id.insert(scene.id, scene.name);
  } catch (const std::exception& e) {
    // Only the receipt's wording depends on the names: the change or the sync itself stands.
    log().warning("读取场景名称失败（回执以 id 代替）：%s", QString::fromUtf8(e.what()));
  }
  QStringList names;
  for (const QString& id : ids) names << by_id.value(id, id);
  return names;
}

namespace {

// The checks a link brings the device to, ascending by code point.
QStringList link_target(const SceneLink& link) { return sorted(link.target_checked); }

}  // namespace

void note_sync_link(const SceneLink& link) {
  try {
    note_link_due(link.device, link_target(link));
  } catch (const std::exception& e) {
    log().warning("场景联动未能预先记下（同步后照常执行）: %s", error_message(e));
  }
}

bool link_left_unfinished(const SceneLink& link) {
  try {
    const ParkedLog parked = load_parked(link.device.data_root);
    return parked.state != STATE_STABLE && parked.after_sync;
  } catch (const std::exception& e) {
    log().warning("读取停放日志失败（不提示未完成的场景变更）: %s", error_message(e));
    return false;
  }
}

std::optional<SceneOutcome> apply_after_sync(const std::optional<SceneLink>& link, const SyncReport& report,
                                             const ProgressFn& on_progress, const VisibilityApplier& apply) {
  if (!link) return std::nullopt;
  if (!report.ok()) {
    log().info("场景联动跳过: 同步未成功，设备可见性保持原样");
    return std::nullopt;
  }
  StepProgressFn adapter;
  if (on_progress) {
    adapter = [&on_progress](int64_t done, int64_t total) {
      on_progress(QStringLiteral("visibility"), done, total, QString());
    };
  }
  const QStringList target = link_target(*link);
  log().info("场景联动开始: 设备=%s 首次=%s 目标勾选=%s", link->device.music_root, PyValue(link->first_time).repr(),
             repr(PyValue(target)));
  try {
    VisibilityReport vr =
        apply ? apply(link->device, target, adapter) : apply_visibility(link->device, target, adapter);
    log().info("场景联动完成: 勾选=%s 可见=%d 停放=%d 耗时 %dms", repr(PyValue(target)), vr.visible, vr.parked,
               vr.elapsed_ms);
    return SceneOutcome{*link, std::move(vr), QString()};
  } catch (const std::system_error& e) {
    const QString text = error_message(e);
    log().warning("场景联动失败（同步已完成，新文件全部可见）: %s", text);
    return SceneOutcome{*link, std::nullopt, text};
  } catch (const SceneRecordError& e) {
    // A record that cannot be read changed nothing: the synced files stay as the sync wrote them.
    const QString text = error_message(e);
    log().warning("场景联动未执行（同步已完成，新文件全部可见）: %s", text);
    return SceneOutcome{*link, std::nullopt, text};
  }
}

// ---- prompts ----

std::optional<RecoverySignature> recovery_signature(const stdfs::path& data_root) {
  const ParkedLog parked = load_parked(data_root);
  if (parked.state == STATE_STABLE) return std::nullopt;
  return RecoverySignature{parked.state, parked.done, sorted(parked.checked.value_or(QStringList())),
                           sorted(parked.previous_checked.value_or(QStringList()))};
}

QString ScenePromptState::decide(const QString& key, const std::optional<RecoverySignature>& signature, bool busy) {
  if (!signature) return SKIP;
  auto it = seen_.constFind(key);
  if (it != seen_.constEnd() && *it == *signature) return SKIP;
  if (busy) {
    pending_ = Pending{key, *signature};
    return DEFER;
  }
  seen_.insert(key, *signature);
  return PROMPT;
}

void ScenePromptState::defer(const QString& key, const std::optional<RecoverySignature>& signature) {
  if (signature) {
    pending_ = Pending{key, *signature};
  } else {
    pending_.reset();
  }
}

std::optional<ScenePromptState::Pending> ScenePromptState::take_pending() {
  std::optional<Pending> out = std::move(pending_);
  pending_.reset();
  return out;
}

void ScenePromptState::forget(const QString& key) { seen_.remove(key); }

// ---- receipts ----

std::pair<QString, QString> format_init(const SceneInitReport& report) {
  QStringList lines;
  if (report.scanned != 0) lines << QStringLiteral("扫描设备音频 ") + n(report.scanned) + QStringLiteral(" 首");
  if (report.members != 0) lines << QStringLiteral("「设备已有歌曲」共 ") + n(report.members) + QStringLiteral(" 首");
  if (report.removed != 0) {
    lines << QStringLiteral("整理掉 ") + n(report.removed) + QStringLiteral(" 首已归入其他歌单的重复成员");
  }
  return {report.summary(), lines.join(QLatin1Char('\n'))};
}

std::pair<QString, QString> format_visibility(const VisibilityReport& report, const QStringList& scene_names) {
  const QStringList names = non_empty(scene_names);
  QString headline;
  QStringList lines;
  if (!names.isEmpty()) {
    headline = QStringLiteral("已显示 ") + n(names.size()) + QStringLiteral(" 个场景：可见 ") + n(report.visible) +
               QStringLiteral(" 首，停放 ") + n(report.parked) + QStringLiteral(" 首");
    lines << QStringLiteral("已显示场景：") + bracketed(names, QStringLiteral("、"));
  } else {
    headline = QStringLiteral("所有场景都已停放，设备上没有可播放的场景歌曲");
  }
  headline += playable_part(report);
  if (report.moved_to_visible != 0)
    lines << QStringLiteral("从停放恢复 ") + n(report.moved_to_visible) + QStringLiteral(" 首");
  if (report.moved_to_parked != 0)
    lines << QStringLiteral("停放隐藏 ") + n(report.moved_to_parked) + QStringLiteral(" 首");
  if (!report.playable.isEmpty()) {
    lines << QStringLiteral("以下 ") + n(report.playable.size()) +
                 QStringLiteral(
                     " 首应停放隐藏，但设备上同时有可见与停放副本，仍可播放（确认哪个是要的歌后删掉另一个）：");
    for (const QString& s : report.playable) lines << QStringLiteral("  - ") + s;
  }
  QStringList skipped;
  for (const QString& s : report.skipped)
    if (!report.playable.contains(s)) skipped << s;
  if (!skipped.isEmpty()) {
    lines << QStringLiteral("以下 ") + n(skipped.size()) +
                 QStringLiteral(" 个文件未处理（重复副本/文件名过长或非法）：");
    for (const QString& s : skipped) lines << QStringLiteral("  - ") + s;
  }
  if (!report.unknown_checked.isEmpty()) {
    lines << QStringLiteral("未知场景 id（已忽略）：") + report.unknown_checked.join(QStringLiteral(", "));
  }
  return {headline, lines.join(QLatin1Char('\n'))};
}

QString visibility_receipt(const VisibilityReport& report, const QStringList& scene_names) {
  const QStringList names = non_empty(scene_names);
  if (names.isEmpty()) return QStringLiteral("所有场景都已停放，设备上没有可播放的场景歌曲") + playable_part(report);
  return QStringLiteral("已显示") + bracketed(names, QString()) + QStringLiteral("：可见 ") + n(report.visible) +
         QStringLiteral(" 首 · 停放 ") + n(report.parked) + QStringLiteral(" 首 · 耗时 ") +
         seconds_text(report.elapsed_ms) + QStringLiteral(" 秒") + playable_part(report);
}

QString format_link_receipt(const std::optional<SceneOutcome>& outcome, const QStringList& scene_names) {
  if (!outcome) return QString();
  if (!outcome->error.isEmpty()) return QStringLiteral("场景切换失败: ") + outcome->error;
  if (!outcome->report || !outcome->report->ok) return QString();
  if (outcome->link.first_time) {
    return QStringLiteral("『") + outcome->link.scene_name +
           QStringLiteral("』已同步，设为当前唯一显示场景，其他歌已停放隐藏。");
  }
  const QString receipt = visibility_receipt(*outcome->report, scene_names);
  if (!link_hid_synced_songs(outcome)) return receipt;
  const QString name = QStringLiteral("「") + outcome->link.scene_name + QStringLiteral("」");
  return name + QStringLiteral("未勾选显示，本次同步的歌已停放隐藏（不删除）；在左栏勾选") + name +
         QStringLiteral("即可在设备上播放\n") + receipt;
}

namespace {

// The songs the link's change parked; 0 when it made no change or failed.
int64_t parked_by_link(const std::optional<SceneOutcome>& outcome) {
  if (!outcome || !outcome->error.isEmpty() || !outcome->report || !outcome->report->ok) return 0;
  return outcome->report->moved_to_parked;
}

bool playlist_shown(const SceneLink& link) { return link.target_checked.contains(link.backup_id); }

}  // namespace

bool link_hid_synced_songs(const std::optional<SceneOutcome>& outcome) {
  return parked_by_link(outcome) != 0 && !outcome->link.first_time && !playlist_shown(outcome->link);
}

QString link_parked_part(const std::optional<SceneOutcome>& outcome) {
  const int64_t parked = parked_by_link(outcome);
  if (parked == 0) return QString();
  const SceneLink& link = outcome->link;
  QString why;
  if (link.first_time) {
    why = QStringLiteral("只显示「") + link.scene_name + QStringLiteral("」");
  } else if (!playlist_shown(link)) {
    why = QStringLiteral("「") + link.scene_name + QStringLiteral("」未勾选显示");
  } else {
    why = QStringLiteral("不属于勾选的场景");
  }
  return QStringLiteral("停放隐藏 ") + n(parked) + QStringLiteral(" 首（") + why + QStringLiteral("）");
}

std::pair<QString, QString> format_recovery(const VisibilityReport& report, bool rollback) {
  const QString head = rollback ? QStringLiteral("已回滚到变更前") : QStringLiteral("已继续完成上次场景变更");
  const QString headline = head + QStringLiteral("：可见 ") + n(report.visible) + QStringLiteral(" 首，停放 ") +
                           n(report.parked) + QStringLiteral(" 首");
  QStringList lines;
  if (report.moved_to_visible != 0)
    lines << QStringLiteral("从停放恢复 ") + n(report.moved_to_visible) + QStringLiteral(" 首");
  if (report.moved_to_parked != 0)
    lines << QStringLiteral("停放隐藏 ") + n(report.moved_to_parked) + QStringLiteral(" 首");
  if (report.dropped != 0) lines << QStringLiteral("对账丢弃 ") + n(report.dropped) + QStringLiteral(" 个失真条目");
  if (report.elapsed_ms > 0) lines << QStringLiteral("耗时 ") + seconds_text(report.elapsed_ms) + QStringLiteral(" 秒");
  return {headline, lines.join(QLatin1Char('\n'))};
}

}  // namespace corvalen::application
