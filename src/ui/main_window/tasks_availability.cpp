// Which commands can be used now, and why not: one snapshot of the window's facts per refresh,
// one rule per command key.
#include "ui/main_window/main_window.h"

#include "ui/main_window/library_seams.h"
#include "base/logging_setup.h"
#include "ui/devices/device_chip.h"
#include "ui/devices/device_info.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/library/library_filter.h"
#include "ui/library/library_view.h"
#include "ui/platforms/platform_status.h"
#include "ui/playlists/playlist_detail.h"
#include "ui/common/switch.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QListWidget>
#include <QPushButton>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace corvalen::ui {
namespace {

using State = UiState;
using StateRule = Rule<State>;

// Sets nothing but the tooltip and the sentence for the busy case; enabled and reason keep the
// defaults of Rule, so a command built this way brings no condition of its own.
StateRule always(const QString& tooltip, const QString& busy_reason = BUSY_REASON) {
  StateRule rule;
  rule.tooltip = tooltip;
  rule.busy_reason = busy_reason;
  return rule;
}

// Clears busy_blocked, which always() leaves alone, so that a running task does not hold the
// command back.
StateRule never_blocked(const QString& tooltip) {
  StateRule rule = always(tooltip);
  rule.busy_blocked = false;
  return rule;
}

// Builds on always() and adds a condition. The reason function needs a sentence for each state in
// which enabled gives false, which is why the reason functions below end in an untested return.
StateRule when(std::function<bool(const State&)> enabled, std::function<QString(const State&)> reason,
               const QString& tooltip, const QString& busy_reason = BUSY_REASON) {
  StateRule rule = always(tooltip, busy_reason);
  rule.enabled = std::move(enabled);
  rule.reason = std::move(reason);
  return rule;
}

// Names the first missing step, in the order the user has to take them: logged in with a device
// connected but none chosen, the answer is to choose a target. The last return has no test because
// the prepare_device rule has one condition left by then, target_writable.
QString prepare_reason(const State& s) {
  if (!s.logged_in) return QStringLiteral("先登录平台账号（平台 → 平台账号）");
  if (!s.has_devices) return QStringLiteral("先连接设备（USB 大容量存储模式）");
  if (!s.has_target) return QStringLiteral("先在顶部「同步到」选择目标设备");
  if (!s.target_mounted) return QStringLiteral("设备离线或目录不可访问，重新插好后再试");
  return QStringLiteral("目标设备不可写（只读/被占用）");
}

// Follows the conditions of the add_to_playlist rule in the same order, so reaching the last
// return means that a local playlist is open and no track is selected.
QString add_reason(const State& s) {
  if (!s.has_playlist) return QStringLiteral("先在左侧选择一个歌单");
  if (!s.playlist_local) return QStringLiteral("平台歌单不能手动加歌；请用「导入歌单」或同步");
  return QStringLiteral("先在曲目表中选中要加入的歌曲");
}

QString cleanup_reason(const State& s) {
  if (!s.target_mounted) return QStringLiteral("设备离线，无法清理停放文件");
  return QStringLiteral("当前设备没有停放文件");
}

const QString SYNC_TOOLTIP = QStringLiteral("一键同步：缺歌自动下载 → 直接写入设备（不删除设备上已有文件）");

}  // namespace

// Tests the conditions in order and returns the first that fails with its sentence; on success the
// second value is the ordinary tooltip. An empty device list is tested before a missing target,
// since otherwise the user would be told to choose from nothing.
std::pair<bool, QString> MainWindow::_sync_readiness() const {
  if (tasks_.busy) return {false, QStringLiteral("有任务正在进行，完成后可同步")};
  const std::optional<DiscoveredDevice> target = _selected_device();
  if (_devices().empty()) return {false, QStringLiteral("先连接设备（USB 大容量存储），插入后约 10 秒自动识别")};
  if (!target) return {false, QStringLiteral("先在顶部「同步到」选择目标设备")};
  if (!target->writable) return {false, QStringLiteral("这台设备当前不可写（只读/被占用），换一台设备或检查连接")};
  // The device's last read, never the device itself: a refresh runs often, on the interface thread.
  const DeviceLook* look = _device_look(*target);
  // A device without a recorded read gives a null look and is treated like one whose directory
  // could not be reached.
  if (!look || !look->reachable) return {false, QStringLiteral("设备目录不可访问（可能已拔出），重新插好后再试")};
  if (!_current_playlist_id()) return {false, QStringLiteral("先在左侧选择一个歌单")};
  return {true, SYNC_TOOLTIP};
}

// Gathers what the rules may look at into one plain value, so that the rules themselves never
// query the window. Some fields imply others, and rules lean on that: target_writable implies
// target_mounted, and playlist_local implies has_playlist.
UiState MainWindow::_ui_state() {
  const std::optional<DiscoveredDevice> target = _selected_device();
  // What the last read of the target found: the poll reads it again every ten seconds.
  const DeviceLook* look = target ? _device_look(*target) : nullptr;
  // The test of target comes first because the optional may be empty; mounted being true then also
  // proves that target may be dereferenced in the next line.
  const bool mounted = target && _device_status(*target) != STATUS_OFFLINE;
  // Needs more than the device's own writable flag: the last read must exist and have reached the
  // directory.
  const bool writable = mounted && target->writable && look && look->reachable;
  const bool has_parked = mounted && look && look->parked.first > 0;
  State s;
  s.busy = tasks_.busy;
  s.logged_in = platforms_.platform_logged_in;
  s.has_devices = !_devices().empty();
  s.has_target = target.has_value();
  s.target_mounted = mounted;
  s.target_writable = writable;
  // A custom device is recognised by a marker among its notes, not by a field of its own.
  s.has_custom_device = target && target->notes.contains(CUSTOM_DEVICE_NOTE);
  s.has_parked = mounted && has_parked;
  s.has_playlist = _current_playlist_id().has_value();
  // The source is compared only when a playlist is open, so no playlist counts as not local.
  s.playlist_local = s.has_playlist && _current_playlist_source() == QLatin1String("local");
  // Fills both fields from one call, so the verdict and its sentence belong together; when sync_ok
  // is true, sync_reason holds the tooltip text.
  std::tie(s.sync_ok, s.sync_reason) = _sync_readiness();
  // Both pointers are tested because the table may not exist yet, and a Qt view without a model
  // has no selection model.
  s.has_selected_tracks = ui_.track_table && ui_.track_table->selectionModel() &&
                          !ui_.track_table->selectionModel()->selectedIndexes().isEmpty();
  return s;
}

// Builds a fresh map on each call. The keys must match those given by _availability_controls(): a
// control whose key has no entry here is passed over by _update_action_states() and keeps the
// state it had.
std::map<QString, Rule<UiState>> MainWindow::_availability_rules() const {
  std::map<QString, StateRule> r;
  r["add_root"] = always(QStringLiteral("选择音乐文件夹加入曲库（不会移动或删除文件）"));
  r["scan"] = always(QStringLiteral("扫描已添加的音乐文件夹，更新曲库"));
  {
    StateRule rule = always({}, QStringLiteral("有任务正在进行，完成后可导入"));
    // Computed now and copied into the lambda, because the rule leaves this function inside the
    // returned map and outlives its locals.
    const QString logged_in_tip = _import_tooltip();
    // Replaces the empty text given to always() with a function of the state, so the tooltip
    // follows the login. Being logged out does not disable the command, as a click then starts the
    // login.
    rule.tooltip = std::function<QString(const State&)>([logged_in_tip](const State& s) {
      return s.logged_in ? logged_in_tip : QStringLiteral("还没登录：点一下先扫码登录，登录后自动进入导入");
    });
    r["import_playlist"] = rule;
  }
  r["import_shared"] = always(QStringLiteral("从网易云 / QQ音乐分享链接导入公开歌单（无需登录）"));
  r["prepare_device"] = when([](const State& s) { return s.logged_in && s.target_mounted && s.target_writable; },
                             prepare_reason, QStringLiteral("导入「我喜欢的音乐」→ 下载未匹配歌曲 → 提示同步"));
  r["download_missing"] = always(QStringLiteral("从平台下载歌单里尚未匹配到本地的歌曲"));
  r["purge_roots"] = always(
      QStringLiteral("移除不存在 / 无权限 / "
                     "已空的扫描根，和所在磁盘未连接、或因文件夹无法读取而暂时保留的歌曲（只删库记录，不删磁盘文件）"));
  r["refresh_devices"] = always(QStringLiteral("重新探测已连接的设备（约 10 秒自动刷新一次）"));
  r["add_custom_device"] = always(QStringLiteral("手动指定一个音乐目录作为同步目标"));
  r["remove_custom_device"] = when([](const State& s) { return s.has_custom_device; },
                                   [](const State&) { return QStringLiteral("当前目标不是自定义设备"); },
                                   QStringLiteral("移除当前自定义设备（只删配置，不删设备文件）"));
  r["import_device_songs"] = when([](const State& s) { return s.target_mounted; },
                                  [](const State&) { return QStringLiteral("先连接并选择一个设备"); },
                                  QStringLiteral("读取设备音乐目录并建成电脑歌单（不修改设备）"));
  r["cleanup_parked"] = when([](const State& s) { return s.target_mounted && s.has_parked; }, cleanup_reason,
                             QStringLiteral("删除设备上不可见的停放文件，释放空间"));
  r["new_playlist"] = always(QStringLiteral("新建一个空的电脑歌单"));
  // Testing playlist_local is enough, since _ui_state() sets it only when a playlist is open.
  r["add_files"] = when([](const State& s) { return s.playlist_local; },
                        [](const State&) { return QStringLiteral("先选择一个电脑歌单"); },
                        QStringLiteral("从电脑选择音频文件加入当前歌单"));
  r["add_to_playlist"] =
      when([](const State& s) { return s.has_playlist && s.playlist_local && s.has_selected_tracks; }, add_reason,
           QStringLiteral("把曲目表中选中的歌曲加入当前电脑歌单"));
  // The verdict and the sentence were both worked out by _sync_readiness() for the snapshot. This
  // rule and preview_sync read the same two fields, so they cannot disagree about whether a sync
  // is possible.
  r["sync"] = when([](const State& s) { return s.sync_ok; }, [](const State& s) { return s.sync_reason; }, SYNC_TOOLTIP,
                   QStringLiteral("有任务正在进行，完成后可同步"));
  r["preview_sync"] = when([](const State& s) { return s.sync_ok; }, [](const State& s) { return s.sync_reason; },
                           QStringLiteral("先预览同步计划（可勾选删除设备文件）再执行"),
                           QStringLiteral("有任务正在进行，完成后可预览"));
  r["platform_account"] = always(QStringLiteral("扫码登录 / 退出平台账号（网易云 / QQ音乐 / 小宇宙）"),
                                 QStringLiteral("有任务正在进行，完成后可管理账号"));
  // These last four stay usable during a task, unlike the commands above.
  r["display_settings"] = never_blocked(QStringLiteral("外观：跟随系统 / 浅色 / 深色"));
  r["check_updates"] = never_blocked(QStringLiteral("检查并安装新版本"));
  r["logs"] = never_blocked(QStringLiteral("打开诊断日志与提示"));
  r["quit"] = never_blocked(QString());
  return r;
}

// Pairs controls with rule keys. A key may occur more than once, so a menu action and a button for
// the same command get the same verdict.
std::vector<std::pair<MainWindow::Control, QString>> MainWindow::_availability_controls() const {
  std::vector<std::pair<Control, QString>> controls;
  // at() throws if action_order names a key that has no action, so the two must be filled
  // together.
  for (const QString& key : ui_.action_order) controls.emplace_back(ui_.actions.at(key), key);
  const std::pair<QWidget*, const char*> widgets[] = {
      {ui_.platform_status_bar, "platform_account"},
      {ui_.btn_sync_devices, "sync"},
      {ui_.btn_new_playlist, "new_playlist"},
      {ui_.btn_import_playlist, "import_playlist"},
      {ui_.btn_scan, "scan"},
      {ui_.btn_add_root, "add_root"},
  };
  // Widgets that are still null are left out, so the caller can use the pointers without a test.
  for (const auto& [widget, key] : widgets)
    if (widget) controls.emplace_back(widget, QString::fromLatin1(key));
  return controls;
}

// Widgets that depend on the busy flag alone and have no rule or reason. Entries may be null,
// which the caller checks.
std::vector<QWidget*> MainWindow::busy_only_widgets() const {
  return {ui_.folder_filter, ui_.device_chip,      ui_.playlist_list, ui_.playlist_detail,
          ui_.track_table,   ui_.device_playlists, ui_.chk_dedupe};
}

// Returns at once while the sync button does not exist. Otherwise it takes one snapshot and one
// set of rules for the whole pass, so that all controls reflect the same moment even if facts
// change later.
void MainWindow::_update_action_states() {
  if (!ui_.btn_sync_devices) return;
  const State state = _ui_state();
  const auto rules = _availability_rules();
  for (const auto& [control, key] : _availability_controls()) {
    const auto it = rules.find(key);
    if (it == rules.end()) continue;
    // Control is a variant; the visit selects the overload of apply() for the pointer type it
    // holds.
    std::visit([&](auto* c) { apply(c, it->second, state); }, control);
  }
  for (QWidget* widget : busy_only_widgets())
    if (widget) widget->setEnabled(!state.busy);
}

// Catches everything because this runs as a reaction to a selection change, and Qt does not
// support exceptions that leave a handler and pass through its event loop.
void MainWindow::_on_track_selection_changed() {
  try {
    _update_action_states();
  } catch (...) {
    get_log("ui").exception("操作状态刷新失败");
  }
}

}  // namespace corvalen::ui
