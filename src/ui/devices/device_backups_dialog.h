#pragma once
// The window of one device's playlist records (the JSON file each sync leaves in the device's
// data folder per playlist): the records newest first, the tracks of the selected one with their
// transfer states, and the restore of a record as a new computer playlist in the library.
//
// Reading the device and the restore run on workers of the window's own task host, so opening
// never blocks; every job carries its generation and late results are dropped. A restore writes
// only the library database and never touches the device. While a restore runs the window
// refuses to close; while a read runs it hides at once and closes when the read ends. In scene
// mode the rows show, read only, which records the device showed when it was read: the ticks and
// the covers are read with the records, so drawing touches no file of the device. Logs to
// "corvalen.ui".
#include "application/device_playlists/playlist_restore.h"
#include "devices/layout.h"
#include "storage/manifest.h"
#include "ui/common/theme.h"
#include "ui/devices/device_panel_read.h"
#include "util/json.h"

#include <QDialog>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariant>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPushButton;
class QSpacerItem;
class QTableWidget;
class QVBoxLayout;

Q_DECLARE_METATYPE(corvalen::storage::BackupLoadResult)
Q_DECLARE_METATYPE(corvalen::application::playlist_restore::RestoreReport)

namespace corvalen::ui {

class FuncWorker;
class TaskHost;

inline const QString EMPTY_NO_BACKUP = QStringLiteral("这台设备上还没有歌单备份。同步一次歌单后，会在这里留下记录。");
inline const QString RESTORE_NOTE = QStringLiteral("仅重建电脑歌单，不复制设备音频；未匹配的曲目不会加入歌单。");
inline const QString LOAD_ERROR_PREFIX = QStringLiteral("读取设备歌单备份失败");

struct DeviceBackupsOptions {
  const Theme* theme = nullptr;  // absent: current_theme() asked with the window
  QWidget* parent = nullptr;
  std::optional<QString> focus_backup_id{};
  bool can_delete = false;
};

class DeviceBackupsDialog : public QDialog {
  Q_OBJECT

 public:
  using RestoreReport = application::playlist_restore::RestoreReport;
  // The jobs the workers run. Tests replace them; an empty function restores the real one.
  using Loader = std::function<QVariant(const devices::DeviceFolders& device)>;
  using RestoreJob = std::function<QVariant(const std::filesystem::path& db_path, const devices::DeviceFolders& device,
                                            const Json& backup)>;
  static Loader set_loader(Loader loader);
  static RestoreJob set_restore_job(RestoreJob job);

  // `device`: the music folder whose records the window reads (as the device layout resolves
  // it) and the data folder that holds them.
  DeviceBackupsDialog(const devices::DeviceFolders& device, const QString& device_label,
                      const std::filesystem::path& db_path, const DeviceBackupsOptions& options = {});
  ~DeviceBackupsDialog() override;

  // Written by the opener right after construction; the window never reads it.
  QString device_key;

  void set_scene_mode(bool scene_mode);
  void apply_theme(const Theme& theme);
  bool is_restoring() const { return _restore_running(); }
  // A close was accepted but waits for the running read (the window is hidden meanwhile), or the
  // task host is closing: an opener builds a new window instead of raising this one.
  bool is_closing() const;
  // Blocks for the running read at most `timeout_ms`; true when no read runs any more.
  bool wait_for_load(int timeout_ms = 2000);
  void focus_backup(const std::optional<QString>& backup_id);
  std::vector<Json> backups() const;
  bool is_busy() const;
  // A new read that keeps the current record selected; asked during a read, it runs after it.
  void reload();
  // The delete menu of a list item (the caller deletes it); null for no menu.
  QMenu* row_menu(QListWidgetItem* item);
  std::optional<Json> current_backup() const;
  void reject() override;

  const Theme& theme() const { return _theme; }
  const std::optional<storage::BackupLoadResult>& load_result() const { return _result; }
  const std::optional<RestoreReport>& restore_report() const { return _restore_report; }
  // Computer playlists this window made, however its receipts changed since (a new load clears them).
  int restores_made() const { return _restores_made; }
  QString status_tone() const { return _status_tone; }
  QSpacerItem* bottom_spacer() const { return _bottom_spacer; }
  QVBoxLayout* main_layout() const { return _layout; }

  // Static helpers of the list, public for the views that share their rules.
  static double _backup_sort_key(const Json& backup);
  static QString _backup_item_text(const Json& backup);
  static Json _backup_id(const Json& backup);
  // The record key: `id` as text, "" when missing, null or empty.
  static QString _backup_key(const Json& backup);
  QString _backup_tooltip(const Json& backup, bool checked) const;
  QString _status_qss(const QString& tone);
  static QString _restore_result_headline(const RestoreReport& report);
  static QString _restore_result_details(const RestoreReport& report);

  QLabel* title = nullptr;
  QLabel* hint = nullptr;
  QLabel* status = nullptr;
  QListWidget* list_widget = nullptr;
  QTableWidget* track_table = nullptr;
  QListWidget* unmatched_list = nullptr;
  QLabel* restore_note = nullptr;
  QPushButton* retry_button = nullptr;
  QPushButton* restore_button = nullptr;
  QPushButton* open_button = nullptr;
  QPushButton* close_button = nullptr;

 Q_SIGNALS:
  void playlist_open_requested(qint64 playlist_id);
  void delete_requested(const QString& backup_id, const QString& scope);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // loading
  void _set_loading(bool loading);
  void _start_load();
  void _on_loaded(int generation, const QVariant& result, double started);
  void _on_load_failed(int generation, const QString& err);
  void _on_load_finished(int generation);
  void _show_load_error(const QString& message);
  void _hide_restore_controls();
  // list
  void _render_result(const storage::BackupLoadResult& result);
  QSet<QString> _checked_backup_ids() const;
  void _on_backup_selected(int row);
  void _on_context_menu(const QPoint& pos);
  bool _is_restored(const Json& backup) const;
  void _update_restore_controls(const Json& backup);
  // restore and closing
  void _fill_tracks(const Json& backup);
  void _restore_selected();
  void _on_restored(int generation, const QVariant& report, double started);
  void _on_restore_failed(int generation, const QString& err);
  void _on_restore_finished();
  void _open_created_playlist();
  // The first two close rules: refuse during a restore, defer during a read. False: close now.
  bool _hold_close();
  bool _restore_running() const { return !_restore_worker.isNull(); }
  bool _load_running() const { return !_load_worker.isNull(); }
  void _set_status(const QString& text, const QString& tone);
  void _set_stretch(int list, int table);

  devices::DeviceFolders _device;
  std::filesystem::path _root;  // the music folder
  std::filesystem::path _db_path;
  QString _device_label;
  Theme _theme;
  bool _can_delete;
  std::optional<storage::BackupLoadResult> _result;
  std::optional<DevicePanelRead> _read;  // read with _result
  std::optional<RestoreReport> _restore_report;
  std::optional<Json> _restored_backup_id;
  int _restores_made = 0;
  std::optional<QString> _focus_backup_id;
  QPointer<FuncWorker> _load_worker;
  QPointer<FuncWorker> _restore_worker;
  int _load_generation = 0;
  int _restore_generation = 0;
  bool _closing_after_load = false;
  bool _reload_pending = false;
  bool _scene_mode = false;
  std::shared_ptr<TaskHost> _task_host;
  // The record whose restore runs: the restored-record marker and the name of the log lines.
  Json _restoring_id;
  QString _restoring_name;
  QString _status_tone;
  QSpacerItem* _bottom_spacer = nullptr;
  QVBoxLayout* _layout = nullptr;
};

}  // namespace corvalen::ui
