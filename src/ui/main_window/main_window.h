#pragma once
// The program's only top-level window. One class, whose methods are grouped by area, one source
// file (or a few) per area in this folder:
//
//   shell      construction, menus, central layout, status bar, theme following, import button,
//              settings / credits / diagnostic page, window events and shutdown
//   tasks      the single foreground task and the action availability
//   library    music folders, scans, the library table, pick mode, the hint bubble
//   playlists  the computer playlist list and its operations
//   devices    discovery, the device roster, the device panel, backups, set-up
//   sync       the one-click sync and its preview
//   scenes     scene visibility and the deferred scene prompts
//   platforms  platform logins, imports, covers, providers and the local service
//   updates    the update checks and the hand-over to the updater
//
// Each area keeps its state in one member struct (shell_, tasks_, library_, ...); the widgets that
// several areas reach live in ui_ under the names every area uses. Everything runs on the
// interface thread unless a method says otherwise.
#include "application/device/device_roster.h"
#include "application/device_playlists/device_playlist_delete.h"
#include "application/downloads/downloader.h"
#include "application/generation.h"
#include "application/import/platform_covers.h"
#include "application/library/import_files.h"
#include "application/library/library_cache.h"
#include "application/platforms/platform_clients.h"
#include "application/platforms/platform_links.h"
#include "application/library/playlist_view.h"
#include "application/sync/scene_workflow.h"
#include "application/scenes/visibility.h"
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_cleanup.h"
#include "application/sync/sync_flow.h"
#include "storage/manifest.h"
#include "application/import/download_session.h"
#include "application/import/quick_start.h"
#include "providers/platform/base.h"
#include "providers/platform/credentials.h"
#include "providers/platform/local_service.h"
#include "ui/platforms/platform_account_dialog.h"
#include "ui/updates/update_dialog.h"
#include "ui/common/availability.h"
#include "ui/common/theme.h"
#include "ui/devices/device_panel_read.h"
#include "ui/tasks/workers.h"
#include "util/seam.h"

#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariant>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <variant>
#include <vector>

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QTabWidget;
class QTableWidgetItem;
class QTimer;

namespace corvalen::application {
struct ScanLibraryReport;
struct RootsToPurge;
}  // namespace corvalen::application

namespace corvalen::ui {

class CoachBubble;
class FlashLabel;
class SwitchCheckBox;
class ElidedLabel;
class DeviceBackupsDialog;
class DeviceChip;
class DeviceSyncedPlaylists;
class FeedbackPage;
class ImportPlaylistDialog;
class LibraryFilterPanel;
class LibraryTable;
class MessageFeedback;
class PickBanner;
class PlatformStatusBar;
class PlaylistDetail;
class PlaylistRow;
class TaskHost;
class UpdateDialog;

using devices::DiscoveredDevice;

// ---- module constants ----
inline constexpr int TRACK_TABLE_MAX_ROWS = 500;
inline constexpr int MUSIC_TAB_INDEX = 1;
// The widgets disabled exactly while a foreground task runs, by their attribute names.
inline const QStringList BUSY_ONLY_ATTRS = {"_folder_filter", "_device_chip",      "_playlist_list", "_playlist_detail",
                                            "_track_table",   "_device_playlists", "_chk_dedupe"};
inline const QString IMPORT_HINT = QStringLiteral("从音乐平台导入歌单，也支持小宇宙播客。");
// The headline of a foreground task that ended because its device went away.
inline const QString TEXT_DEVICE_UNPLUGGED = QStringLiteral("任务中断：设备已断开（可能已拔出），重新插好后再试");
QString APP_VERSION();

// ---- free functions of the window's module ----
// The phase labels of the status bar ("import" 导入, "download" 下载, "list" 拉取, "visibility").
QString progress_label(const QString& phase);
// "1 KB/s", "1.2 MB/s", "0 B/s": the speed text of a sync's transfer progress.
QString _format_speed(double bytes_per_sec);
// Whether the operation declares a named parameter (false when that cannot be told).
bool _accepts_kwarg(const Operation& fn, const QString& name);
// Adapts a four-value progress callback to the downloader's (done, total, detail), phase "download".
using ProgressCallback = std::function<void(const QString&, int, int, const QString&)>;
std::function<void(int, int, const QString&)> _download_progress(const ProgressCallback& on_progress);
// The status-bar headline for a failed foreground task, by its label and its failure text.
QString failure_headline(const QString& task_label, const QString& failure = QString());
// The text of the box "同步完成（有失败）": the headline, an empty line, then the first 20 errors.
QString sync_failure_text(const QString& headline, const QStringList& errors);
// The abort button's text for a foreground task, by its operation's name: it names the task it
// stops ("中止同步", "中止场景切换", …; "中止任务" for an operation it does not know).
QString abort_text(const QString& operation);
// Whether a playlist of this source type comes from a platform (not "local", not "device").
bool is_platform_source(const QString& source_type);
// The environment switch of the automatic update checks.
bool automatic_update_checks_off(const QByteArray& disable_value, const QByteArray& qpa_platform);
// The library database of the window: <APPDATA>/corvalen/corvalen.db; creates nothing.
std::filesystem::path _db_path();

// Seams of the window: the clock of the parked-file cache, device discovery, the parked-file
// reader and the update check. Tests set them; empty means the real one.
struct MainWindowSeams {
  static Seam<std::function<double()>>& monotonic_clock();
  static Seam<std::function<std::vector<DiscoveredDevice>(bool quiet)>>& discover();
  // The read of one device's playlist summaries, given its music root (runs on a worker thread).
  static Seam<std::function<QVariant(const QString& music_root)>>& backup_summary();
  static Seam<std::function<std::pair<int64_t, int64_t>(const std::filesystem::path&)>>& parked_stats();
  static Seam<std::function<UpdateCheck(const QString&, const QString&)>>& update_check();
  static Seam<std::function<QString()>>& machine_id();
  // The background cover download (run on the cover worker): stored count.
  static Seam<std::function<int(const std::filesystem::path& db_path,
                                const std::vector<application::covers::CoverTask>& tasks, bool force)>>&
  cover_download();
};

// What a device job captures when it starts; its result is used only while the device's
// context computed anew is equal.
struct DeviceContext {
  QString device_key;
  QString mount_path;
  QString music_root;
  int64_t generation = 0;
  int64_t data_generation = 0;
  bool operator==(const DeviceContext&) const = default;
};

// A device action's closing texts: the status-bar headline, details for the message history,
// the tone of a structured receipt (empty: a plain status text), the status mascot's mood
// afterwards (empty: unchanged) and the title of a warning box holding the headline (empty: none).
struct DeviceReceipt {
  QString headline;
  QString details{};
  QString tone{};
  QString mood{};
  QString box_title{};
  bool operator==(const DeviceReceipt&) const = default;
};

// One deletion of a device playlist as it passes from the request to the result: the record,
// the scope ("record" or "files"), where it was asked ("panel" or "dialog"), the device's key and
// music root, and the device context taken at the request.
struct DeviceDeleteRequest {
  QString backup_id;
  QString scope;
  QString source;
  QString key;
  QString root;
  QString mount_path;
  DeviceContext context;
};

// One click's sync: the request, the flow that runs it and the playlist.
struct SyncRequestTriple {
  application::SyncRequest request;
  std::shared_ptr<application::SyncFlow> flow;
  int64_t playlist_id = 0;
};

// The plan a preview computed and the tracks it was built from.
struct SyncPreview {
  domain::SyncPlan plan;
  std::vector<domain::Track> selected;
  std::optional<application::SceneLink> link;  // planned by the preview's task
};

// A finished sync and the names of the scenes its scene link left shown, read from the device's
// records by the same task (one per id the link's report checked, in its order): a receipt never
// depends on what the panel shows when the result arrives, which may be a reload.
struct SyncRunResult {
  application::SyncFlowResult flow;
  QStringList scene_names;
};

// A change of the scene ticks and the names of the scenes it left shown, read as for a sync.
struct SceneChangeResult {
  application::VisibilityReport report;
  QStringList scene_names;
};

// A device-mode decision, or a restore of parked files, that waits for the foreground task.
struct ScenePending {
  QString key;
  bool restore = false;  // a restore of parked files (its start tests run again), else the mode decision
};

// One read of a device's parking log for an unfinished scene change, at the music root its layout
// resolved to. The panel's warning icon and the recovery prompt of one render share it.
struct SceneRecoveryLook {
  QString root;  // the music root
  // Online and the root is a folder; the log is read only then.
  bool reachable = false;
  // Absent: the log is stable, or was not read.
  std::optional<application::RecoverySignature> signature;
  // Why the log could not be read; empty when it was.
  QString read_error;
  // (done, total) of the unfinished change the log records, for the recovery dialog's counts.
  std::pair<int64_t, int64_t> progress{0, 0};
};

// One read of a device for the window, made on a worker thread: the window's own thread never
// waits on a device or a mount (a file system that stops answering would stop the window with
// it), so everything it shows or decides about the device comes from the last such read.
struct DeviceLook {
  QString mount_path;      // of the record that was read
  bool reachable = false;  // the mount path answered as a folder
  // The music root the layout resolves to for reading; when that failed, root_error says why and
  // music_root is the mount path joined with the record's music folder.
  QString music_root;
  QString root_error;
  // The device's folders looked up at the music root; absent with folders_error when that failed.
  std::optional<devices::DeviceFolders> folders;
  QString folders_error;
  // Parked files below the music root: count and bytes.
  std::pair<int64_t, int64_t> parked{0, 0};
  SceneRecoveryLook recovery;
};

// What one discovery found, with a read of every device it found.
struct DeviceReading {
  std::vector<DiscoveredDevice> devices;
  std::map<QString, DeviceLook> looks;  // by device key
  // Why discovery failed (an explicit refresh reports it; the poll fails as a task does).
  QString error;
};

// The device's remembered mode as a connection finds it, read on a worker: the detected mode
// (MODE_RECOVERY for an unfinished change).
struct DeviceModeRead {
  QString detected;
  QString error;  // the read failed: nothing is decided
};

// What the scene initialisation gives back.
struct SceneInitResult {
  bool migrated = false;
  application::SceneInitReport report;
};

// What a favourites task of the NetEase account captures when it starts; its worker uses nothing
// else of the window.
struct FavoritesCapture {
  std::shared_ptr<providers::platform::ApiService> service;
  QString configured_base;
  QString cookie;
  QString user_id;
  std::filesystem::path db_path;
};

// The facts one availability refresh reads.
struct UiState {
  bool busy = false;
  bool logged_in = false;
  bool has_devices = false;
  bool has_target = false;
  bool target_mounted = false;
  bool target_writable = false;
  bool has_custom_device = false;
  bool has_parked = false;
  bool has_playlist = false;
  bool playlist_local = false;
  bool has_selected_tracks = false;
  bool sync_ok = false;
  QString sync_reason;
};

// Construction parameters beside the database path; absent ones take their defaults.
struct MainWindowOptions {
  std::shared_ptr<providers::platform::CredentialStore> platform_store;
  // The NetEase provider for the window's whole life.
  ProviderPtr platform_provider;
  // The NetEase service manager (absent: a new LocalApiService).
  ServicePtr platform_service;
  std::shared_ptr<application::LibraryCache> library_cache;
  // The service managers of the other platforms (absent: the registry's); one call per platform.
  ServiceFactory service_factory;
  // Builds the providers that were not given (absent: the registry's).
  AccountProviderFactory provider_factory;
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(const std::filesystem::path& db_path, MainWindowOptions options = {});
  ~MainWindow() override;

  // ==== tasks: the foreground task (one at a time) ====
  // Starts a foreground task; false when one is running (the box "忙" was shown).
  // `on_cancelled` follows the window's own notice when the task ends cancelled.
  bool _run_async(const QString& label, Operation fn, std::function<void(const QVariant&)> on_done = {},
                  bool inject_progress = false, std::function<void(const QString&)> on_failed = {},
                  std::function<void()> on_cancelled = {});
  // The bounded wait for a device another run holds, as a task that declares "on_progress" and
  // "check_cancelled" has it: said as the task's status, ended by the task's cancellation.
  static devices::DeviceLockWait _device_lock_wait(const TaskCall& call);
  // A device task ended by the user, in its wait for the device or after its work: the panel and
  // the mode show the device as it is now.
  void _on_device_task_cancelled();
  void _show_task_message(const QString& text);
  std::pair<QString, QString> _task_failed_result(const QString& err) const;
  void _set_busy(bool busy);
  // Receives a task's result together with the caller's handler (not a Qt slot: moc cannot
  // declare a function-object parameter).
  void _on_worker_done(const QVariant& result, const std::function<void(const QVariant&)>& on_done);
  void _show_sync_result(const QString& headline, const QString& details = {}, const QString& tone = "ok");
  // Runs `fn` once the foreground task that is ending has run its epilogue (at once when none
  // is running): the way a result handler starts a follow-up task.
  void _after_task(std::function<void()> fn);

  // ==== tasks: action availability ====
  std::pair<bool, QString> _sync_readiness() const;
  UiState _ui_state();
  std::map<QString, Rule<UiState>> _availability_rules() const;
  using Control = std::variant<QAction*, QWidget*>;
  std::vector<std::pair<Control, QString>> _availability_controls() const;
  void _update_action_states();

  // ==== shell: theme following and idle status ====
  void _install_theme_watcher();
  void _on_system_color_scheme_changed();
  bool _sync_theme();
  void _refresh_playlist_row_theme();
  void _set_status_if_idle(const QString& message);

  // ==== shell: import button and hint ====
  QString _import_tooltip() const;
  QIcon _import_icon() const;
  void _update_import_hint(const std::vector<QString>& playlist_source_types);

  // ==== updates ====
  void _schedule_update_checks();
  void _check_updates_startup();
  void on_check_updates();
  void _check_updates(bool manual);
  void _on_update_checked(const UpdateCheck& result, bool manual);
  void _report_manual_check(const UpdateCheck& result);
  void _on_update_check_failed(const QString& message, bool manual);
  void _on_update_worker_finished();
  void on_open_update();
  void _open_update_dialog();
  void _on_update_dialog_finished(int result);
  void _on_update_skipped(const QString& version);
  void _on_update_install(const UpdaterPlan& plan, const Manifest& manifest);

  // ==== library: the table's queries ====
  // The full refresh: one query with the table's order, the folder filter and the search text;
  // returns the truncation notice when rows were cut, none otherwise or on a database failure.
  // `quiet`: the status line is left to what it says (the search's count and the notice are not
  // shown there).
  std::optional<QString> reload_tracks(bool quiet = false);
  void _apply_library_search();
  void _on_content_tab_changed(int index);
  void _ensure_library_loaded();
  void _refresh_tracks_during_scan();
  // Every render of the library table: the rows, and the line under the table that says how many
  // of them it shows while it shows fewer than all; returns that notice.
  std::optional<QString> _render_library_rows(const std::vector<storage::Row>& rows, const application::RootMap& roots);
  static QString _filter_brief(const std::optional<QStringList>& prefixes,
                               const std::optional<QStringList>& exact_dirs);
  void _on_folder_filter_changed();
  void _report_folder_filter(const std::optional<QString>& notice);
  void _on_library_sort_changed();

  // ==== library: music folders and scans ====
  void on_add_root();
  void on_scan();
  QStringList _unreachable_roots();
  // The roots 「清理不可访问的扫描根」 offers (application::roots_to_purge); none when the library
  // cannot be read (warned).
  application::RootsToPurge _roots_to_purge(bool songs = true);
  void on_remove_root(const QString& root_path);
  void on_purge_unreachable_roots();
  void _on_scan_done(int64_t n, const application::ScanLibraryReport& report);
  void _finish_scan_refresh(int64_t n, const application::ScanLibraryReport& report);
  // A scan that ended early: what it stored stays, so the views follow it as after a finished
  // scan; a cancelled one says how many tracks it catalogued, a failed one keeps its failure text.
  void _on_scan_cancelled(int64_t stored);
  void _on_scan_failed(const QString& failure);
  // The scan state back to idle (timer stopped, flags cleared).
  void _end_scan_state();
  // The views after a scan: the library cache, the table, the playlists' counts and the selected
  // playlist; the table's truncation notice, when rows were cut.
  std::optional<QString> _refresh_after_scan(bool quiet = false);
  // The scan's result: the headline and the detail lines of a finished scan's text, in `tone`, with
  // what the report says it could not read and the copies it dropped.
  void _show_scan_result(const QString& headline, const std::optional<QString>& notice, const QString& tone,
                         const application::ScanLibraryReport& report);

  // ==== library: songs from the table, pick mode and the hint bubble (stand-ins in part) ====
  void _on_track_double_click(QTableWidgetItem* item);
  void _on_track_context_menu(const QPoint& pos);
  void _on_coach_dismissed();
  void _maybe_show_coach();
  void _dismiss_coach();
  void _cancel_coach();
  bool _load_coach_pick_seen() const;
  void _stop_coach_timers();
  void _position_coach();
  void on_add_songs_from_library();
  void _enter_pick_mode(int64_t pid);
  void _finish_pick_mode();
  void _exit_pick_mode();

  // ==== shell: database access and its one failure report ====
  // A connection to the library database (read-only: refuses every write, needs the file).
  std::unique_ptr<storage::Connection> _connect(bool read_only = false) const;
  // Reports the database or file-system failure being handled: ERROR line with its stack, status
  // "数据库失败: <text>", box "数据库操作失败（<where>）：<text>". Never raises.
  void _db_failure(const QString& where, std::exception_ptr exc = std::current_exception());
  // Runs fn; a database or file-system failure goes to _db_failure(where) and gives false. Other
  // failures pass.
  bool _db_guard(const QString& where, const std::function<void()>& fn);

  // ==== playlists: the list and its commands (stand-ins in part) ====
  void on_new_playlist();
  void on_add_to_playlist();
  void on_add_files();
  void on_change_cover();
  void reload_playlists();
  void _on_playlist_selected(int row);
  // Makes the row of this playlist current; false (and nothing changes) when none has its id.
  bool _select_playlist_id(int64_t playlist_id);
  // The source as stored, read before a write; the current row's cached source when unreadable.
  QString _playlist_source(int64_t playlist_id);
  // Whether the library holds a song; true when that cannot be read.
  bool _library_has_tracks();
  // Cancels the add-songs hint, then schedules it for an empty computer playlist.
  void _arm_coach(const std::optional<application::PlaylistView>& view);

  // ==== playlists: adding library songs by hand ====
  void on_select_all();
  void on_deselect_all();
  void on_invert_selection();
  void on_batch_add_to_playlist();
  // Adds the songs of these library table rows to the playlist and reports the result.
  void _add_rows_to_playlist(int64_t pid, const std::set<int>& rows);
  // Whether the playlist takes songs by hand; when not, the user has been told why.
  bool _manual_add_allowed(int64_t playlist_id);
  void _reject_platform_add();
  std::set<int> _selected_track_rows() const;

  // ==== playlists: adding audio files from the disk ====
  // "音频文件 (*.aac *.flac …)": the one filter of the file dialog.
  static QString _audio_file_filter();
  void _on_files_imported(int64_t pid, const QString& name, const application::ImportFilesResult& result);
  std::optional<int64_t> _current_playlist_id() const;
  QString _current_playlist_source() const;
  std::optional<application::PlaylistBrief> _playlist_info(int64_t playlist_id);
  void _refresh_playlist_detail();

  // ==== playlists: context menu, rename and delete ====
  void _on_playlist_context_menu(const QPoint& pos);
  void _on_playlist_detail_context(const QPoint& pos);
  // The menu for a click, built without being shown (the window is its parent).
  QMenu* _playlist_menu(bool blank = false, const std::optional<application::PlaylistRow>& row = std::nullopt);
  void _exec_playlist_menu(QMenu* menu, const QPoint& global_pos);
  QString _playlist_name(int64_t playlist_id);
  QString _playlist_cover_source(int64_t playlist_id);
  void on_rename_playlist();
  void on_delete_playlist();

  // ==== playlists: platform pages, desktop clients, QQ Music numeric ids ====
  std::optional<application::PlatformOpenTarget> _platform_open_target_for_row(
      const std::optional<application::PlaylistRow>& row);
  std::optional<application::PlatformOpenTarget> _playlist_open_target_for_current(std::optional<int64_t> playlist_id);
  bool _open_external_url(const QString& url);
  void _open_platform_target(const application::PlatformOpenTarget& target);
  void _copy_platform_link(const application::PlatformOpenTarget& target);
  std::optional<application::ClientLaunch> _client_open_action(const application::PlatformOpenTarget& target);
  QAction* _add_client_action(QMenu* menu, const application::PlatformOpenTarget& target);
  void _open_client_target(const application::PlatformOpenTarget& target, const application::ClientLaunch& launch);
  bool _launch_client_exe(const QString& executable, const QStringList& args);
  bool _open_client_exe(const QString& executable, const QStringList& args);
  bool _open_client_url(const QString& url);
  static bool _windows_process_running(const QString& executable);
  void _send_qq_play_command(const QString& executable, const QString& numeric_id, bool was_running,
                             double launched_at);
  void _begin_qq_numeric_lookup(const application::PlatformOpenTarget& target, const QString& executable,
                                bool was_running, double launched_at, std::optional<int64_t> playlist_id);
  void _on_qq_numeric_resolved(const QString& mid, const QString& numeric_id, const QString& executable,
                               bool was_running, double launched_at, std::optional<int64_t> playlist_id);
  void _on_qq_numeric_failed(const QString& mid, const QString& error);
  void _on_qq_numeric_worker_finished(const QString& mid, FuncWorker* worker);
  void _store_qq_numeric_id(std::optional<int64_t> playlist_id, const QString& mid, const QString& numeric_id);

  // ==== devices: the roster and the target ====
  const std::vector<DiscoveredDevice>& _devices() const;
  const std::vector<DiscoveredDevice>& _offline_devices() const;
  const application::SnapshotMap& _device_snapshot() const;
  const std::optional<QString>& _target_device_key() const;
  int64_t _device_generation() const;
  const std::vector<DiscoveredDevice>& _visible_devices() const;
  std::optional<QString> _current_device_key() const;
  std::optional<DiscoveredDevice> _selected_device() const;
  static application::IdentityMap _device_identity(const std::vector<DiscoveredDevice>& devices);
  static application::SnapshotMap _snapshot(const std::vector<DiscoveredDevice>& devices);
  // The music root of the device's last read (a guess from the record before the first one).
  QString _device_panel_root(const DiscoveredDevice& device) const;
  // The folders of a device whose layout resolved to `music_root` (the data folder is looked up on
  // the device, so this may throw std::filesystem::filesystem_error). Worker threads only.
  static devices::DeviceFolders _device_folders(const QString& music_root, const QString& mount_path);
  DeviceContext _device_context_value(const DiscoveredDevice& device) const;
  // ---- the reads of a device (worker threads only) and what the window keeps of them ----
  static DeviceLook _read_device_look(const DiscoveredDevice& device);
  // Discovery and a read of every device it found.
  static DeviceReading _read_devices(bool quiet);
  // A read of the given devices, as discovery would have found them.
  static DeviceReading _read_devices(std::vector<DiscoveredDevice> devices);
  // The folders of the device as its layout resolves them now.
  static devices::DeviceFolders _read_device_folders(const DiscoveredDevice& device);
  // The last read of this record (none before it, or for another mount path).
  const DeviceLook* _device_look(const DiscoveredDevice& device) const;
  // device_status with the reachability of the last read.
  QString _device_status(const DiscoveredDevice& device) const;
  // Whether the last read found the music root a folder.
  bool _device_root_reachable(const DiscoveredDevice& device) const;
  // The folders of the last read; throws std::runtime_error with the read's failure.
  devices::DeviceFolders _look_folders(const DiscoveredDevice& device) const;
  // Runs `fn` (a read or a small write of a device) on a worker of its own and hands its result
  // to `done` here; a failure is logged. A close waits for it as for the poll.
  void _run_device_job(const QString& name, std::function<QVariant()> fn, std::function<void(const QVariant&)> done);
  // Reads the device on a worker and calls `then` with the read, unless the device left the
  // roster or the roster changed meanwhile.
  void _read_device_then(const DiscoveredDevice& device, std::function<void(const DeviceLook&)> then);
  // The same, with `beside` run on the worker after the read and its result handed on with it.
  void _read_device_then(const DiscoveredDevice& device, std::function<QVariant()> beside,
                         std::function<void(const DeviceLook&, const QVariant&)> then);
  // The single entry of discovery results; announce is "refresh", "poll" or "poll-quiet".
  void _apply_devices(const DeviceReading& reading, const QString& announce);
  void _bump_device_generation();
  void _set_target_device(const std::optional<QString>& key);
  void _sync_device_chip();
  // Explicit discovery (the constructor, after a sync, a clean-up or a change of the user's
  // devices, and the user's "刷新设备"), on a worker; `then` runs once its result is shown.
  void refresh_devices(std::function<void()> then = {});
  // After a failed sync the device may be gone: the roster and the chip show what discovery finds
  // now, and the status line keeps saying why the sync failed.
  void _refresh_devices_after_failure();
  // Starts discovery of the given kind ("poll", "refresh", "poll-quiet"), or queues it behind
  // the one that runs.
  void _start_discovery(const QString& kind);
  void _on_discovery_result(const QString& kind, const QVariant& result);
  void _on_discovery_failed(const QString& kind, const QString& err);
  void _on_discovery_finished(FuncWorker* worker);
  // The status of a discovery result, unless the line has said something newer meanwhile.
  void _set_device_status(const QString& message);
  // The user's "刷新设备" in the menu bar or the device menu: the click's log line, then the refresh.
  void _on_refresh_devices_clicked();
  void _clear_scene_mode_marks();

  // ==== devices: the background poll ====
  void _poll_devices();
  void _on_poll_result(const DeviceReading& reading);
  QString _describe_device_change(const std::vector<DiscoveredDevice>& devices) const;
  void _on_poll_failed(const QString& err);

  // ==== devices: the chip's tooltip and menu ====
  // `parked` and `reachable`: the device's parked files and whether its mount path answered as a
  // folder, as its last read found them.
  static QString _device_tooltip(const DiscoveredDevice& device, std::pair<int64_t, int64_t> parked = {0, 0},
                                 bool reachable = true);
  // The device menu, built without being shown (deleted when it closes).
  QMenu* _device_menu();
  void _show_device_menu();
  void _on_filter_toggle(bool expanded);
  void _show_status_message(const QString& message);

  // ==== devices: the device playlist panel and its summaries ====
  void _load_target_device_playlists(bool force = false);
  bool _device_initialized(const QString& device_key);
  void _render_device_playlists(const storage::BackupLoadResult& result, const DiscoveredDevice& device);
  // The panel again after a task: the remembered mode is decided now from the last read, the rows
  // are drawn once the device was read again (the task changed what they show).
  void _rerender_device_playlists();
  // What the panel shows beside these records of the device whose music is at `music_root`, read
  // where the records were read. Worker threads only.
  static DevicePanelRead _read_device_panel(const QString& music_root, const QString& mount_path,
                                            const storage::BackupLoadResult& records);
  // Reads the device and what its panel shows beside the kept records on a device job, then draws
  // the panel from that read when the device is still the target.
  void _reread_device_panel(const DiscoveredDevice& device);
  void _on_view_all_device_playlists();
  void _on_device_playlist_activated(const QString& backup_id);
  void _on_retry_device_playlists();
  std::optional<DiscoveredDevice> _device_by_key(const QString& key) const;
  bool _context_matches(const QString& key, const DeviceContext& context) const;
  void _request_backup_summaries(const std::optional<std::set<QString>>& keys = std::nullopt, bool force = false);
  void _start_backup_summary(const QString& key);
  // `panel`: what the panel shows beside the records, read with them.
  void _on_backup_summary(const QString& key, const DeviceContext& context, const QVariant& result, double started,
                          const std::optional<DevicePanelRead>& panel = std::nullopt);
  void _on_backup_summary_failed(const QString& key, const DeviceContext& context, const QString& err);
  void _on_backup_worker_finished(const QString& key, FuncWorker* worker);
  // Shows the cached summary of the key when it is the target's (offline: the offline state).
  void _show_cached_summary(const QString& key);

  // ==== devices: the backups window ====
  void _open_device_backups(const QString& device_key, const std::optional<QString>& focus_backup_id = std::nullopt);
  // `restored`: the window made computer playlists while it was open.
  void _on_backups_dialog_closed(const QString& device_key, bool restored = false);
  void _open_restored_playlist(int64_t playlist_id);

  // ==== devices: custom devices and the reset ====
  void on_add_custom_device();
  // Makes the device whose folder is `raw` (resolved) the target; false when none is listed.
  bool _select_device_path(const QString& raw);
  void on_remove_custom_device();
  void on_reset_device_state();

  // ==== devices: set-up (the songs on a device become its index playlist) ====
  void _on_import_selected_device();
  void on_import_device_songs(const DiscoveredDevice& device);
  void _on_initialize_device();
  void _start_device_setup(const DiscoveredDevice& device);
  void _on_device_setup_done(const QVariant& result);
  void _on_device_setup_failed(const QString& err);

  // ==== devices: the clean-up of parked copies ====
  void _on_cleanup_parked();
  // The question with the count the device job found, then the clean-up as the foreground task.
  void _confirm_cleanup_parked(const DiscoveredDevice& device, const application::CleanupPlan& plan);
  // The question before a clean-up that deletes something: what goes and what stays.
  static QString _cleanup_parked_question(const application::CleanupPlan& plan);
  void _on_cleanup_parked_done(const QVariant& result);
  // A clean-up that failed as a whole, said as the other scene steps say it where they would.
  void _on_cleanup_parked_failed(const QString& err);
  // The texts of a finished clean-up; none stands for a missing report.
  static DeviceReceipt _cleanup_parked_receipt(const std::optional<application::CleanupReport>& report);

  // ==== devices: the deletion of a device playlist (preview, confirmation, deletion) ====
  void _on_device_playlist_delete_requested(const QString& backup_id, const QString& scope);
  void _request_device_playlist_delete(const QString& backup_id, const QString& scope, const QString& source,
                                       const std::optional<QString>& device_key = std::nullopt);
  void _on_device_delete_preview(const QVariant& plan, const DeviceDeleteRequest& request);
  void _confirm_record_delete(const application::DeviceDeletePlan& plan, const DeviceDeleteRequest& request,
                              bool confirmed = false);
  // Starts the deletion from a zero-delay timer, after the preview task's epilogue.
  void _schedule_device_delete(const application::DeviceDeletePlan& plan, const DeviceDeleteRequest& request,
                               bool delete_files, bool unpark);
  void _start_device_delete(const application::DeviceDeletePlan& plan, const DeviceDeleteRequest& request,
                            bool delete_files, bool unpark);
  void _on_device_delete_done(const QVariant& report, const application::DeviceDeletePlan& plan,
                              const DeviceDeleteRequest& request, bool delete_files, bool unpark, double started);
  void _refresh_after_device_delete(const QString& key);
  void _show_device_delete_receipt(const application::DeviceDeleteReport& report,
                                   const application::DeviceDeletePlan& plan, bool delete_files, bool unpark);
  static DeviceReceipt _device_delete_receipt(const application::DeviceDeleteReport& report,
                                              const application::DeviceDeletePlan& plan, bool delete_files,
                                              bool unpark);

  // ==== sync ====
  void on_sync();
  void on_preview_sync();
  std::optional<SyncRequestTriple> _sync_request();
  // What the link needs of the window (the panel's state), taken on the interface thread; the
  // device's part is read by the task (_scene_sync_link_on).
  application::SyncLinkRequest _scene_sync_link_request(const DiscoveredDevice& device, int64_t playlist_id);
  // Worker threads only: the link planned from the device's records.
  static std::optional<application::SceneLink> _scene_sync_link_on(application::SyncLinkRequest request,
                                                                   const DiscoveredDevice& device);
  // Runs on the foreground task's worker thread.
  std::optional<application::DownloadSummary> _download_missing_for_playlist(
      int64_t playlist_id, const application::SessionDownloadOptions& options = {});
  void _sync_done_with_download(const QVariant& payload);
  // `scene_names`: the names of the scenes the scene link left shown (SyncRunResult).
  void _sync_done(const application::SyncReport& report,
                  const std::optional<application::DownloadSummary>& download = std::nullopt,
                  const std::optional<application::SceneOutcome>& scene = std::nullopt,
                  const QStringList& scene_names = {});
  std::pair<QString, QString> _format_sync_result(
      const application::SyncReport& report, const std::optional<application::DownloadSummary>& download = std::nullopt,
      const std::optional<application::SceneOutcome>& scene = std::nullopt, const QStringList& scene_names = {});
  // The run's result with the names of the scenes its scene link left shown.
  static SyncRunResult _sync_run_result(application::SyncFlowResult result);
  static QString _clean_download_reason(const std::optional<QString>& reason);
  void _show_preview(const std::shared_ptr<application::SyncRequest>& req,
                     const std::shared_ptr<application::SyncFlow>& orch, const domain::SyncPlan& plan,
                     const std::vector<domain::Track>& selected,
                     const std::optional<application::SceneLink>& scene_link = std::nullopt);

  // ==== scenes: the mode switch and the remembered mode ====
  void _on_scene_mode_changed(const QString& mode);
  void _leave_scene_mode(const std::optional<DiscoveredDevice>& device);
  void _on_scene_init_done(const QVariant& payload, const std::optional<DiscoveredDevice>& device);
  void _on_scene_init_failed(const QString& err);
  void _on_scene_normal_done(const std::optional<application::RestoreReport>& report, const DiscoveredDevice& device);
  void _on_scene_normal_failed(const QString& err, const DiscoveredDevice& device);
  // (headline, details, tone) of leaving scene mode.
  static std::tuple<QString, QString, QString> _normal_restore_receipt(const application::RestoreReport& report);
  void _resume_pending_scene_mode();
  // Records the device-mode decision (or the restore of parked files) that waits for the task.
  void _defer_scene_work(const QString& key, bool restore);
  // Decided from the device's last read; the mode itself is read on a device job.
  void _maybe_restore_device_mode(const DiscoveredDevice& device);
  // The decision once the device's mode has been read.
  // `choices`: scene_mode_choices when the read began.
  void _on_device_mode_read(const DiscoveredDevice& device, const QString& root, const DeviceModeRead& read,
                            uint64_t choices);
  // Starts the restore of every parked file of the device as the foreground task.
  bool _run_restore_normal(const QString& label, const DiscoveredDevice& device,
                           std::function<void(const std::optional<application::RestoreReport>&)> on_done,
                           std::function<void(const QString&)> on_failed);
  // The panel back to scene mode without a signal and without the guide.
  void _panel_back_to_scene();
  // The panel back to normal mode without a signal, after a refused entry into scene mode.
  void _panel_back_to_normal();

  // ==== scenes: the ticks ====
  void _on_scene_check_changed(const QString& backup_id, bool checked);
  // Runs on the foreground task's worker thread: the user's ticks applied to the checks the device
  // remembers, and the names of the scenes left shown.
  static SceneChangeResult _apply_scene_visibility(const devices::DeviceFolders& root,
                                                   const std::vector<application::Tick>& ticks,
                                                   const ProgressHook& on_progress,
                                                   const devices::DeviceLockWait& wait = devices::bounded_wait());
  // `scene_names`: one per id of the report's checked set (SceneChangeResult).
  void _on_scene_visibility_done(const std::optional<application::VisibilityReport>& report,
                                 const QStringList& scene_names, const DiscoveredDevice& device);
  void _on_scene_visibility_failed(const QString& err, const DiscoveredDevice& device);
  // What a scene step that failed as a whole says in the user's words (a full or read-only
  // device, a record that cannot be read, a device another task held beyond the wait); empty for
  // any other failure ("<type name>: <message>").
  static QString _scene_failure_said(const QString& err);

  // ==== scenes: the panel memory on the device ====
  // The user has seen the first-time guide: its mark is written on a device job, and a failed
  // write makes the guide due again.
  void _on_scene_guide_seen(const devices::DeviceFolders& folders);

  // ==== scenes: recovery of an unfinished change ====
  // Decided from the parking log as the device's last read found it.
  void _maybe_prompt_scene_recovery(const std::optional<DiscoveredDevice>& device, const QString& reason = {});
  void _show_scene_recovery_dialog(const DiscoveredDevice& device);
  // Reads the parking log of an online device whose mount answered, in the data folder `read`
  // found at its music root; never throws for the log (read_error says why). Worker threads only.
  static SceneRecoveryLook _look_for_scene_change(const DeviceLook& read);
  // The parking log as the device's last read found it.
  SceneRecoveryLook _scene_look(const DiscoveredDevice& device) const;
  // True while the log records a change that did not finish (the panel's warning icon).
  static bool _scene_change_unfinished(const SceneRecoveryLook& look);
  void _on_scene_recovery_warning_clicked();
  void _start_scene_recovery(const DiscoveredDevice& device, bool rollback);
  void _on_scene_recovery_done(const std::optional<application::VisibilityReport>& report,
                               const DiscoveredDevice& device, bool rollback = false);
  void _on_scene_recovery_failed(const QString& err, const DiscoveredDevice& device);
  void _resume_pending_scene_recovery();

  // ==== scenes: parked files on a device in normal mode ====
  void _schedule_normal_restore_if_needed(const DiscoveredDevice& device);
  void _start_normal_restore_if_needed(const QString& key);
  // (headline, details, tone) of the automatic restore; none when there was nothing to do.
  static std::optional<std::tuple<QString, QString, QString>> _auto_restore_receipt(
      const application::RestoreReport& report);
  void _on_auto_normal_restore_done(const std::optional<application::RestoreReport>& report,
                                    const DiscoveredDevice& device);
  void _on_auto_normal_restore_failed(const QString& err, const DiscoveredDevice& device);

  // ==== platforms: accounts, providers and services ====
  // The store, the providers, the managers and the service start may be called from any thread
  // (one recursive lock guards the store and the two caches; it is never held across a service
  // start or a platform request). _ensure_platform_service blocks: never on the interface thread.
  std::shared_ptr<providers::platform::CredentialStore> _platform_store();
  // Cached until the next login or logout; an id that is no platform throws "未知平台: <id>".
  ProviderPtr _platform_provider(const QString& platform_id = QStringLiteral("netease"));
  ServicePtr _platform_service_for(const QString& platform_id = QStringLiteral("netease"));
  std::pair<bool, QString> _ensure_platform_service(const QString& platform_id = QStringLiteral("netease"));
  void on_platform_account();
  void _open_platform_account(const QString& platform_id = QStringLiteral("netease"));
  void _on_platform_login(const QString& platform_id = {});
  void _on_platform_logout();
  void _platform_failure(const QString& where, const std::exception_ptr& error);
  QFrame* _bar_separator();

  // ==== platforms: the login check and the account picture ====
  void _refresh_platform_hint();
  void _check_platform_logins();
  // Runs on the check's worker: platform id -> state text, one entry per platform reached.
  QVariantMap _probe_platform_states(const QStringList& platforms, const CancelCheck& check_cancelled = {});
  void _on_platform_states_checked(const QVariant& states, std::optional<int64_t> token = std::nullopt);
  void _on_platform_status_finished();

  // ==== platforms: background cover downloads ====
  void on_refresh_cover(int64_t playlist_id);
  void _start_cover_downloads(const std::vector<application::covers::CoverTask>& tasks, bool force = false,
                              bool notify = false);
  void _on_covers_downloaded(const QVariant& result, bool notify);
  void _on_cover_failed(const QString& err, bool notify);
  void _on_cover_worker_finished(FuncWorker* worker);

  // ==== platforms: the import dialogs ====
  void on_import_playlist();
  void _on_import_task_settled();
  void _on_import_login_required(const QString& platform_id);
  void _on_import_result_ready(const QString& headline, const QString& details, const QString& tone);
  void _on_playlists_imported(const std::vector<application::ImportResult>& results);
  void on_import_shared_playlist();
  void _on_shared_playlist_imported(int64_t playlist_id);
  // Brings the open import dialog to the front, else opens one (its first load asks for consent).
  void _open_import_for_consent();

  // ==== platforms: missing songs of a platform playlist ====
  void on_download_missing(std::optional<int64_t> playlist_id);
  void _retry_download_failures(int64_t playlist_id, const QStringList& track_ids);
  void _start_missing_download(const QString& label, int64_t playlist_id, application::SessionDownloadOptions options);
  // `skipped`: why the step did not run, when it tells.
  void _on_download_missing_done(const std::optional<application::DownloadSummary>& result,
                                 std::optional<int64_t> playlist_id = std::nullopt,
                                 std::optional<application::DownloadSkip> skipped = std::nullopt);
  static QString _format_download_details(const application::DownloadSummary& summary);

  // ==== platforms: one-click preparation and the favourites after a login ====
  void on_prepare_device();
  void _on_prepare_done(const application::quick_start::QuickStartResult& result);
  void _auto_import_favorites();
  FavoritesCapture _capture_favorites(const providers::platform::PlatformCredential& credential) const;
  // `not_returned`: the songs of the playlist the platform did not return.
  void _on_favorites_imported(const std::optional<application::ImportResult>& result, int not_returned = 0);

 public Q_SLOTS:
  // ==== slots of the tasks and shell areas ====
  void _on_progress_event(const QString& phase, int done, int total, const QString& detail);
  void _on_worker_failed(const QString& err);
  void _on_task_cancelled();
  void _on_task_finished();
  void _on_abort_task();
  void _on_track_selection_changed();
  void _on_host_drained();
  void on_display_settings();
  void on_cover_credits();
  void on_show_logs();
  void on_copy_latest_feedback();
  void _toggle_feedback(bool expanded);
  void _back_to_workspace();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  friend struct MainWindowAccess;

  // ==== shell: construction ====
  // The size the window opens at where the screen has room for it and its frame.
  static constexpr QSize WINDOW_SIZE{1600, 900};
  // Puts the whole frame, title bar included, onto the screen's free area (shrinking the window
  // where it must); runs on the next pass of the event loop.
  void _schedule_frame_fit();
  void _fit_frame_to_screen();
  void _build_toolbar();
  void _build_central();
  QWidget* _build_context_bar();
  QWidget* _build_playlist_pane();
  void _build_content_tabs(QWidget* workspace);
  void _build_coach();
  void _install_status_bar();
  void _add_status_widgets();
  MessageFeedback* feedback() const { return ui_.status; }

  // ==== shell: diagnostic page ====
  void _render_feedback_page();
  void _set_feedback_tools_visible(bool visible);

  // ==== shell: close ====
  // Ends the process at once (a second close request by the user while a close waits).
  [[noreturn]] void _quit_now();
  // A close attempt made by the shutdown itself (a retry once awaited work ended), never counted
  // as a second request by the user; returns whether the window closed.
  bool _retry_close();
  void _release_background_workers();
  // The widgets of BUSY_ONLY_ATTRS, in that order (null where not built).
  std::vector<QWidget*> busy_only_widgets() const;
  // One foreground worker's finished signal: the epilogue for the current worker, a release for
  // a replaced one.
  void _on_worker_thread_finished(FuncWorker* worker);

  // ---- the widgets every area reaches (built by the central layout) ----
  struct Widgets {
    std::map<QString, QAction*> actions;  // the 22 menu actions by key, in menu order
    std::vector<QString> action_order;
    QWidget* context_bar = nullptr;
    QLabel* platform_hint = nullptr;
    PlatformStatusBar* platform_status_bar = nullptr;
    ElidedLabel* playlist_context_label = nullptr;
    DeviceChip* device_chip = nullptr;
    QPushButton* btn_sync_devices = nullptr;
    QStackedWidget* page_stack = nullptr;
    QWidget* workspace_root = nullptr;
    QSplitter* content_splitter = nullptr;
    FeedbackPage* feedback_page = nullptr;
    QLabel* computer_playlist_title = nullptr;
    QPushButton* btn_new_playlist = nullptr;
    QPushButton* btn_import_playlist = nullptr;
    QLabel* import_hint = nullptr;
    QListWidget* playlist_list = nullptr;
    DeviceSyncedPlaylists* device_playlists = nullptr;
    QTabWidget* content_tabs = nullptr;
    PlaylistDetail* playlist_detail = nullptr;
    PickBanner* pick_banner = nullptr;
    QLabel* lib_title = nullptr;
    QLineEdit* search_edit = nullptr;
    QTimer* search_timer = nullptr;
    QPushButton* btn_scan = nullptr;
    QPushButton* btn_add_root = nullptr;
    QPushButton* btn_filter_toggle = nullptr;
    SwitchCheckBox* chk_dedupe = nullptr;
    LibraryFilterPanel* folder_filter = nullptr;
    LibraryTable* library_view = nullptr;
    LibraryTable* track_table = nullptr;
    QLabel* library_row_limit = nullptr;
    CoachBubble* coach_bubble = nullptr;
    QTimer* coach_timer = nullptr;
    QTimer* coach_hide_timer = nullptr;
    MessageFeedback* status = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* btn_abort = nullptr;
    QPushButton* btn_update = nullptr;
    QPushButton* btn_refresh_logs = nullptr;
    QPushButton* btn_copy_logs = nullptr;
    QPushButton* btn_logs = nullptr;
    FlashLabel* flash_label = nullptr;
  } ui_;

  // ---- shell ----
  struct ShellState {
    std::filesystem::path db_path;
    const Theme* theme = nullptr;
    // Task hosts and workers a pending close waits for (their retry is connected once).
    QSet<QObject*> waiting_task_hosts;
    // A close is waiting for running work: a second request by the user ends the process.
    bool close_pending = false;
    // The close now running is a retry of the shutdown itself, not a request by the user.
    bool close_retry = false;
    // After the first show: fits of the frame onto the screen still allowed while the window
    // manager frames and places the window (its moves and resizes come in after the show).
    int frame_fits_left = 0;
    bool frame_fit_scheduled = false;
  } shell_;

  // ---- tasks ----
  struct TaskState {
    FuncWorker* worker = nullptr;  // the current or last foreground worker (owned, released on replacement)
    QString task_label;
    bool busy = false;
    bool abort_available = false;
    bool abort_requested = false;
    QString abort_text;  // the abort button's text for the current task
    // The current worker's finished signal has been delivered (its epilogue ran).
    bool worker_settled = true;
    // Follow-up tasks that wait for the epilogue of the task that is ending.
    std::vector<std::function<void()>> after_epilogue;
  } tasks_;

  // ---- library ----
  struct LibraryState {
    std::shared_ptr<application::LibraryCache> library_cache;
    std::optional<int64_t> pick_playlist_id;
    int pick_added = 0;
    bool coach_pick_seen = false;
    bool library_loaded = false;
    QString search_text;
    int visible_track_count = 0;
    int total_track_count = 0;
    bool scan_in_progress = false;
    bool scan_dirty = false;
    // Monotonic seconds of the last in-scan refresh; none while this scan has had none.
    std::optional<double> last_scan_refresh_at;
    QTimer* scan_refresh_timer = nullptr;
    std::map<QString, FuncWorker*> qq_id_workers;
    std::map<QString, QString> qq_id_cache;
  } library_;

  // ---- playlists ----
  struct PlaylistState {
    std::map<int64_t, PlaylistRow*> playlist_rows;
  } playlists_;

  // ---- devices ----
  struct DeviceState {
    std::unique_ptr<application::DeviceRoster> roster;
    std::map<QString, storage::BackupLoadResult> backup_results;
    // What the panel shows beside each kept summary, read with it (or again after a task).
    std::map<QString, DevicePanelRead> panel_reads;
    std::map<QString, FuncWorker*> backup_workers;
    std::set<QString> backup_pending;
    std::map<QString, int64_t> backup_data_generation;
    std::map<QString, int> device_setup_scanned;
    QPointer<DeviceBackupsDialog> device_backups_dialog;
    // The last read of every device the roster holds, by key.
    std::map<QString, DeviceLook> looks;
    // The one discovery that runs (the poll or a refresh); a refresh asked for meanwhile runs
    // after it, with the callers waiting for it.
    FuncWorker* poll_worker = nullptr;
    QString discovery_pending;
    // The status line's serial when the running refresh began, and whether the line has spoken
    // since: the refresh's own words then stay unsaid (they would be older than what is shown).
    int64_t discovery_serial = 0;
    bool status_spoken_over = false;
    std::vector<std::function<void()>> discovery_then;
    std::vector<std::function<void()>> pending_then;
    // The device jobs that run (_run_device_job).
    std::set<FuncWorker*> job_workers;
    QTimer* poll_timer = nullptr;
  } devices_;

  // ---- sync ----
  struct SyncState {
    std::unique_ptr<application::DownloadSession> downloads;
  } sync_;

  // ---- scenes ----
  struct SceneState {
    std::unique_ptr<application::ScenePromptState> scene_prompts;
    // (device key, music root) whose mode is settled for this connection.
    std::optional<std::pair<QString, QString>> scene_mode_applied_for;
    std::optional<ScenePending> scene_mode_pending;
    // (device key, music root) whose mode is being read.
    std::optional<std::pair<QString, QString>> scene_mode_reading;
    // How often the user switched the mode: a read of the device's mode begun before the latest
    // switch is stale, whatever was reloaded since.
    uint64_t scene_mode_choices = 0;
  } scenes_;

  // ---- platforms ----
  struct PlatformState {
    QPointer<ImportPlaylistDialog> import_dialog;
    std::vector<QPointer<ImportPlaylistDialog>> retired_import_dialogs;
    bool close_after_import = false;
    FuncWorker* cover_worker = nullptr;
    bool platform_logged_in = false;
    QSet<QString> platform_expired;
    FuncWorker* platform_status_worker = nullptr;
    bool platform_status_scheduled = false;
    std::unique_ptr<application::Generation> platform_generation;
    ServicePtr platform_service;
    ProviderPtr platform_provider_obj;
    ServiceFactory service_factory;
    AccountProviderFactory provider_factory;
    // The store and the two caches are filled lazily from any thread. Recursive: building a
    // provider takes the store.
    std::recursive_mutex platform_lock;
    std::shared_ptr<providers::platform::CredentialStore> platform_store_obj;
    std::map<QString, ProviderPtr> platform_providers;
    std::map<QString, ServicePtr> platform_services;
    // The favourites import after a login ran (once per window), or waits for the running task.
    bool favorites_imported = false;
    bool favorites_pending = false;
  } platforms_;

  // ---- updates ----
  struct UpdateArea {
    UpdateState update_state;
    std::optional<UpdateCheck> update_check;
    FuncWorker* update_worker = nullptr;
    QPointer<UpdateDialog> update_dialog;
    QTimer* update_timer = nullptr;
    // A manual check was asked for while a check ran: that check's result answers it.
    bool manual_waiting = false;
  } updates_;
};

}  // namespace corvalen::ui

Q_DECLARE_METATYPE(std::vector<corvalen::devices::DiscoveredDevice>)
Q_DECLARE_METATYPE(corvalen::ui::DeviceLook)
Q_DECLARE_METATYPE(corvalen::ui::DeviceReading)
Q_DECLARE_METATYPE(corvalen::ui::DeviceModeRead)
