#pragma once
// The left-column section "设备歌单": the playlist records this program wrote to the chosen sync device, as rows
// with a cover, the name, the time, the track count and the transfer state; or, when there is nothing to
// list, why, with the next step as one button. In scene mode every row carries a check circle: ticked
// playlists stay visible on the device, unticked ones are parked and their rows dimmed. The panel only shows
// state and emits signals; the main window reads the device, runs every operation and writes the outcome back
// through the setters. What it shows beside the records (ticks, parked marks, own covers, whether the guide is
// due) comes with them, read on a worker: drawing touches no file of the device. It asks for the guide-seen mark
// once the first-time guide of scene mode was seen, and for the scene memory to be brought in line when it shows
// ticks the memory disagrees with. While the shown device's last scene change is unfinished, the window shows a
// warning icon in the header; clicking it asks for the recovery dialog.
// Interface thread only. Logs through "corvalen.ui".
#include "devices/layout.h"
#include "storage/manifest.h"
#include "ui/common/theme.h"
#include "ui/devices/device_panel_read.h"
#include "ui/playlists/playlist_panel.h"
#include "util/json.h"

#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QMouseEvent;
class QPushButton;
class QTimer;
class QToolButton;

namespace corvalen::ui {

class SceneCheckCircle;
class SceneGuideBubble;
class SceneModeToggle;

// The transfer state of a record: "未确认", "计划", "已传输 d/t", or either of the last two followed by " · 未确认 n"
// for entries without a recognised status.
QString synced_state_text(const Json& backup);

struct RowCoverRequest {
  QString cover_name{};               // the record's own cover; empty when it names none
  std::optional<CoverImage> cover{};  // that cover as read from the device (absent: not read)
  QString device_label{};
  QString name{};
  int size = 48;
};
// The record's own cover when it names one (its palette cover when it was not read or is unusable), else the
// picture of the device's kind, else the palette cover of the name. Never null; reads no file of the device.
QPixmap row_cover_pixmap(const RowCoverRequest& request, const Theme& theme);

namespace detail {
// The row's time: the backup time without the year ("03-01 15:30"), or "时间未知".
QString compact_time(const Json& raw);
}  // namespace detail

struct SyncedRowOptions {
  QString name{};                          // empty: derived from the record
  std::optional<BackupSummary> summary{};  // absent: computed from the record
  bool scene_mode = false;
  bool checked = false;
  bool has_parked_members = false;
  QString meta_override{};  // non-empty: replaces the whole second line
  std::optional<CoverImage> cover{};
  QString cover_name{};
  QString device_label{};
};

// One row: a read-only two-line item. In normal mode it is transparent for the mouse, so the list handles
// every click; in scene mode it takes the mouse (for its check circle) and hands presses elsewhere on it on
// to the list. An unticked scene-mode row is dimmed by an overlay that only paints; no graphics effect is
// ever set.
class SyncedRow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int CIRCLE_SPACING = 8;
  static constexpr int DIM_ALPHA = 160;

  SyncedRow(const Json& backup, const Theme& theme, const SyncedRowOptions& options = {});

  SceneCheckCircle* circle() const { return _circle; }
  const QString& backup_id() const { return _backup_id; }
  const Json& backup() const { return _backup; }
  const QString& name() const { return _name; }
  const QString& meta() const { return _meta; }
  void _set_dimmed(bool dimmed);
  bool is_dimmed() const { return _dim_overlay != nullptr; }
  QWidget* dim_overlay() const { return _dim_overlay; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _forward_row_mouse(QMouseEvent* event);
  void _place_overlay();

  Json _backup;
  QString _name;
  QString _meta;
  QString _backup_id;
  bool _scene_mode = false;
  SceneCheckCircle* _circle = nullptr;
  QWidget* _dim_overlay = nullptr;
};

// What DeviceSyncedPlaylists::set_result knows besides the read result.
struct DevicePlaylistsResultOptions {
  std::optional<bool> initialized{};  // the computer built the device's local index
  std::optional<int> scanned{};       // audio files the last scan found
  std::optional<std::filesystem::path> device_root{};
  bool can_delete = false;  // online and writable
  // Read with the records; absent: nothing was read (no ticks, parked marks, own covers or guide).
  std::optional<DevicePanelRead> read{};
};

class DeviceSyncedPlaylists : public QWidget {
  Q_OBJECT

 public:
  static constexpr int ROW_HEIGHT = 64;
  static constexpr int MAX_ROWS = 3;
  static constexpr int RECOVERY_WARNING_SIZE = 16;
  static inline const QString RECOVERY_WARNING_TIP = QStringLiteral("上次场景切换没有完成：点击继续或回滚");
  static inline const QString MODE_NO_DEVICE = QStringLiteral("no_device");
  static inline const QString MODE_NO_SELECTION = QStringLiteral("no_selection");
  static inline const QString MODE_LOADING = QStringLiteral("loading");
  static inline const QString MODE_RESULT = QStringLiteral("result");
  static inline const QString MODE_OFFLINE = QStringLiteral("offline");

  using ResultOptions = DevicePlaylistsResultOptions;

  explicit DeviceSyncedPlaylists(const std::optional<Theme>& theme = std::nullopt, QWidget* parent = nullptr);

  // ---- states ----
  void set_no_device();
  void set_no_selection();
  void set_loading(const QString& device_label, const std::optional<QString>& device_key = std::nullopt);
  void set_offline(const QString& device_label);
  void set_initializing();
  void cancel_initializing();
  void set_result(const storage::BackupLoadResult& result, const QString& device_label,
                  const std::optional<QString>& device_key, const ResultOptions& options = {});
  void apply_theme(const Theme& theme);

  // ---- scene mode ----
  bool scene_mode() const { return _scene_mode; }
  void set_mode_enabled(bool enabled);
  void set_scene_mode(bool scene_mode, bool emit = true, bool guide = true);
  // Hides the guide; a guide still due shows again with the next rows drawn in scene mode.
  void cancel_scene_guide();
  SceneGuideBubble* scene_guide_bubble() const { return _guide_bubble; }
  bool scene_guide_visible() const { return _guide_visible; }
  QSet<QString> target_checked_set() const;
  // The tick changes of the batch that scene_check_changed last announced, each id once in the
  // order of its first change, with its last tick; taking them forgets them. Empty when no batch
  // was announced since the last take.
  std::vector<std::pair<QString, bool>> take_announced_ticks();
  QString scene_name(const QString& backup_id) const;
  const std::optional<std::filesystem::path>& current_device_root() const { return _device_root; }
  SceneModeToggle* mode_toggle() const { return _mode_toggle; }
  void set_checks_enabled(bool enabled);
  void set_all_checks(bool checked);
  QMenu* scene_menu(QListWidgetItem* item) { return row_menu(item); }
  // The warning icon of an unfinished scene change; hidden again by every state without a read result.
  void set_recovery_warning(bool shown);
  bool recovery_warning_shown() const;
  // The guide-seen mark of these folders could not be written: the guide is due there again.
  void forget_guide_seen(const devices::DeviceFolders& folders);

  // ---- menu and actions ----
  // The row's menu, parented to the panel and not shown; null when the row gets none. The caller deletes it.
  QMenu* row_menu(QListWidgetItem* item);

  // ---- read-outs (diagnosis and tests) ----
  const QString& mode() const { return _mode; }
  bool can_delete() const { return _can_delete; }
  bool initializing() const { return _initializing; }
  const std::optional<QString>& current_key() const { return _current_key; }
  const std::optional<DevicePanelRead>& device_read() const { return _read; }
  const QString& guide_qss() const { return _guide_qss; }
  QTimer* check_debounce_timer() const { return _check_debounce_timer; }
  QString _tip() const;
  QString _backup_tooltip(const Json& backup, bool checked) const;
  SyncedRow* row_at(int index) const;

  QLabel* title = nullptr;
  QLabel* count = nullptr;
  QPushButton* view_all = nullptr;
  QListWidget* list_widget = nullptr;
  QLabel* empty = nullptr;
  QPushButton* action = nullptr;
  QToolButton* recovery_warning = nullptr;

 Q_SIGNALS:
  void view_all_requested();
  void backup_activated(const QString& backup_id);
  void delete_requested(const QString& backup_id, const QString& scope);
  void add_device_requested();
  void retry_requested();
  void initialize_requested();
  void mode_changed(const QString& mode);
  void scene_check_changed(const QString& backup_id, bool checked);
  void status_message_requested(const QString& text);
  void recovery_requested();
  // The user has seen the first-time guide of the device at these folders (said once no device task runs).
  void guide_seen(const devices::DeviceFolders& folders);

 protected:
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct RenderArgs {
    QString count{};
    QString empty{};
    bool show_empty = true;
    bool show_list = false;
    bool view_all = false;
    QString view_all_text = QStringLiteral("查看全部 ›");
    QString action{};
    bool action_visible = false;
    QString action_tip{};
    bool guide = false;
  };
  using Pending = std::vector<std::pair<QString, bool>>;  // insertion order

  void _render(const RenderArgs& args);
  void _set_guide_style(bool guide);
  void _render_empty_state();
  bool _shows_empty_action() const;
  void _clear_rows();
  QSet<QString> _checked_backup_ids() const;
  void _reset_to(const QString& mode, const QString& empty_text);
  ResultOptions _current_options() const;
  void _fill_rows(const storage::BackupLoadResult& result);
  void _render_current_state();
  void _paint_recovery_warning();
  void _show_mode_toggle(bool enabled = true);
  void _hide_mode_toggle();
  void _sync_mode_enabled();
  void _on_mode_changed(const QString& mode);
  void _sync_scene_guide();
  void _maybe_show_scene_guide();
  // Shows the guide when it is due and the rows are drawn in scene mode.
  void _resume_scene_guide();
  // Hides the bubble; the guide still waits to be seen.
  void _hide_scene_guide();
  void _on_guide_dismissed();
  void _mark_guide_seen(devices::DeviceFolders folders);  // a copy: it may be _guide_mark_due itself
  void _on_circle_clicked(SyncedRow* row);
  void _on_menu_toggle(SyncedRow* row);
  void _emit_scene_check_changes();
  // Drops tick changes not yet announced; true when there were some.
  bool _drop_pending();
  void _on_context_menu(const QPoint& pos);
  void _on_double_click(QListWidgetItem* item);
  void _on_action();

  Theme _theme;
  QString _device_label;
  std::optional<storage::BackupLoadResult> _last_result;
  std::optional<QString> _current_key;
  bool _initialized = false;
  std::optional<int> _scanned_hint;
  bool _initializing = false;
  QString _guide_qss;
  bool _scene_mode = false;
  std::optional<std::filesystem::path> _device_root;
  bool _can_delete = false;
  std::optional<DevicePanelRead> _read;
  SceneGuideBubble* _guide_bubble = nullptr;
  bool _guide_visible = false;
  // The shown device's guide is due and not yet seen: it shows whenever the rows can carry it.
  bool _guide_wanted = false;
  // Set while set_scene_mode draws the rows without the guide.
  bool _guide_held = false;
  // The device whose guide was seen while a device task ran; its mark is written when the task ends.
  std::optional<devices::DeviceFolders> _guide_mark_due;
  // The data folders whose guide was seen in this panel's life: a read taken before the mark was
  // written does not bring it back.
  std::set<std::filesystem::path> _guide_seen_on;
  bool _mode_available = false;
  bool _mode_enabled = true;
  std::optional<Pending> _pending_check_changes;
  Pending _announced_check_changes;
  QTimer* _check_debounce_timer = nullptr;
  QString _mode = MODE_NO_DEVICE;
  bool _rebuild_on_show = false;
  SceneModeToggle* _mode_toggle = nullptr;
};

}  // namespace corvalen::ui
