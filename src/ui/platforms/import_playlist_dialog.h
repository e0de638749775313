#pragma once
// The modal dialog in which the user copies playlists of a logged-in platform account into the
// library: login, then the choice of playlists, then the import, then the result. Every network
// access and database write runs on the dialog's one background worker; the interface thread
// only updates widgets. Closing hides the dialog at once and completes only after the running
// worker has ended, because the dialog must never be destroyed while its worker runs.
#include "application/import/playlist_import.h"
#include "providers/platform/base.h"
#include "providers/platform/consent.h"
#include "providers/platform/credentials.h"
#include "providers/platform/registry.h"
#include "ui/platforms/consent_dialog.h"
#include "ui/playlists/playlist_cover.h"
#include "ui/tasks/workers.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QCheckBox;
class QCloseEvent;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QWidget;

namespace corvalen {
class Logger;
}

namespace corvalen::ui {

class FuncWorker;
class PlaylistRow;
class SegmentedControl;
class TaskHost;
struct Theme;

inline const QString STATUS_MATCHED = QStringLiteral("已匹配");
inline const QString STATUS_UNMATCHED = QStringLiteral("需下载/未匹配");
inline const QStringList ENTRY_HEADERS = {QStringLiteral("状态"), QStringLiteral("标题"), QStringLiteral("艺术家"),
                                          QStringLiteral("专辑"), QStringLiteral("时长")};
// What the background list load returns in place of the playlists when the data-access consent
// does not allow reading them; no playlist request has been made then.
inline const QString CONSENT_REQUIRED = QStringLiteral("__consent_required__");

// The dialog's logger, "corvalen.ui.import_playlist".
Logger& import_playlist_log();

// Makes ready: (platform id or absent) -> (ok, base address of the running back end or reason).
using EnsureReady = std::function<std::pair<bool, QString>(const std::optional<QString>& platform)>;
using ProviderFactoryFn = std::function<std::shared_ptr<providers::platform::PlatformProvider>(const QString&)>;

// Makes sure the platform's back end runs and writes its real address into the provider before
// the first platform request of a task: (ok, failure reason). The address is never returned.
// Runs on the caller's thread and touches no widget.
std::pair<bool, QString> prepare_provider(providers::platform::PlatformProvider& provider,
                                          const EnsureReady& ensure_ready = {},
                                          const std::optional<QString>& platform = std::nullopt);

// The row card of a platform playlist, which has no library id before its import.
struct PlatformPlaylistView : PlaylistCard {
  PlatformPlaylistView(const providers::platform::PlaylistMeta& meta, const QString& platform);
};

// The availability snapshot the dialog's rules are evaluated on.
struct ImportUiState {
  bool busy = false;
  bool logged_in = false;
  int checked_count = 0;
};

struct ImportPlaylistDialogOptions {
  std::optional<int> track_page_size;
  std::optional<int> playlist_page_size;
  EnsureReady ensure_ready;
  QString platform = QStringLiteral("netease");
  ProviderFactoryFn provider_factory;
  std::optional<providers::platform::CredentialStore> credential_store;
};

class ImportPlaylistDialog : public QDialog {
  Q_OBJECT

 public:
  using Options = ImportPlaylistDialogOptions;
  using Provider = providers::platform::PlatformProvider;

  ImportPlaylistDialog(const std::filesystem::path& db_path, std::shared_ptr<Provider> provider,
                       QWidget* parent = nullptr, Options options = {});
  ~ImportPlaylistDialog() override;

  // What the dialog shows; never starts work.
  QString status_text() const;
  QString result_text() const;
  QString entry_text() const;
  const std::filesystem::path& db_path() const { return _db_path; }
  int playlist_count() const;
  int entry_row_count() const;
  bool busy() const { return _busy; }
  std::vector<application::ImportResult> last_results() const { return _last_results; }
  QString item_text(int row) const;
  bool item_checked(int row) const;
  // As a click would; throws std::invalid_argument "歌单列表没有第 {row} 行" for a missing row.
  void set_item_checked(int row, bool checked = true);
  QString entry_cell(int row, int column) const;
  QString entry_row_color(int row, int column = 0) const;
  FuncWorker* worker() const { return _worker; }
  const QString& platform() const { return _platform; }

  // State queries shared by the dialog's flows.
  bool _logged_in() const;
  bool _consent_allowed() const;
  QString _noun() const;
  QString _unit() const;
  int _limit_value() const;
  void _update_download_check_label();
  std::shared_ptr<application::PlaylistImporter> _importer(application::ImportProgressCb on_progress = {}) const;
  std::vector<providers::platform::PlaylistMeta> _checked_metas() const;

  // Background work, availability and closing.
  void _run_worker(const QString& label, std::function<QVariant(const TaskCall&)> fn,
                   std::function<void(const QVariant&)> on_done, bool inject_progress = false);
  void _refresh_availability();
  void _set_busy(bool busy, const QString& label = {});
  void _on_progress(const QString& phase, int done, int total, const QString& detail);
  void _on_worker_done(const QVariant& result);
  void _on_worker_failed(const QString& err);
  void _on_worker_cancelled();
  void _on_worker_finished();
  void on_close();
  void done(int result) override;
  void _request_close();
  void _finish_close();

  // Data-access consent.
  contracts::ConsentState _consent_refresh(const QString& platform = {});
  void _show_consent_dialog(const QString& platform);
  void _on_consent_decision(const QString& platform, contracts::ConsentState state);

  // Login state and platform switching.
  void _apply_login_state(providers::platform::LoginState state);
  void _sync_platform_tabs();
  void _on_platform_selected(const QString& platform);
  void _apply_platform(const QString& platform);
  void _on_task_finished();

  // Playlist list, ticking and covers.
  void on_reload_playlists();
  void _load_playlists();
  void _on_playlists_loaded(const QVariant& payload);
  void _on_playlist_item_clicked(QListWidgetItem* item);
  void _on_playlist_item_changed(QListWidgetItem* item);
  void _start_cover_prefetch(const std::vector<providers::platform::PlaylistMeta>& metas, int generation);
  void _on_cover_ready(const QString& playlist_id, const QString& filename);
  ConsentDialog* consent_dialog() const { return _consent_dialog; }

  // Entry preview.
  struct EntryRow {
    QString title;
    QString artist;
    QString album;
    int64_t duration_ms = 0;
    bool matched = false;
  };
  void _on_playlist_row_changed(int row);
  void _show_db_entries(int64_t playlist_id);
  void _on_preview_loaded(const QVariant& entries);
  void _render_entries(const std::vector<EntryRow>& rows);

  // Import run.
  void on_import_selected();
  void _on_import_done(const QVariant& payload);
  void _remark_imported();
  void _show_imported_entries(int64_t playlist_id);

 Q_SIGNALS:
  void playlists_imported(const QVariant& results);
  void result_ready(const QString& headline, const QString& details, const QString& tone);
  void progress_event(const QString& phase, int done, int total, const QString& detail);
  void task_finished();
  void cover_ready(const QString& playlist_id, const QString& filename);
  void login_required(const QString& platform);
  void consent_recorded(const QString& platform, const QString& state);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::filesystem::path _db_path;
  std::shared_ptr<Provider> _provider;
  // The page sizes the importer is built with; absent keeps the importer's own.
  std::optional<int> _track_page_size;
  std::optional<int> _playlist_page_size;
  EnsureReady _ensure_ready;
  QString _platform;
  const providers::platform::PlatformSpec* _spec = nullptr;
  ProviderFactoryFn _provider_factory;
  FuncWorker* _worker = nullptr;
  std::shared_ptr<TaskHost> _task_host;
  bool _busy = false;
  QString _pending_platform;
  std::vector<providers::platform::PlaylistMeta> _metas;
  std::map<QString, int64_t> _imported;
  std::vector<application::ImportResult> _last_results;
  providers::platform::LoginState _login_state = providers::platform::LoginState::LOGGED_OUT;
  bool _reload_requested = false;
  providers::platform::CredentialStore _credential_store;
  providers::platform::ConsentStore _consent_store;
  contracts::ConsentState _consent_state = contracts::ConsentState::NOT_CONSENTED;
  QString _consent_account_ref;
  std::optional<contracts::ConsentRecord> _consent_record;
  QPointer<ConsentDialog> _consent_dialog;
  std::set<QString> _consent_prompted;
  std::set<QString> _login_prompted;
  bool _closing = false;
  bool _close_cleanup_done = false;
  const Theme* _theme = nullptr;
  std::map<QString, PlatformPlaylistView> _playlist_views;
  std::map<QString, PlaylistRow*> _playlist_rows;
  // Shared with the cover prefetch threads, which may outlive a load.
  std::shared_ptr<std::atomic<int>> _cover_generation = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> _cover_closing = std::make_shared<std::atomic<bool>>(false);
  std::function<void(const QVariant&)> _on_done;
  QString _task_label;  // the running task's label; names what failed

  QLabel* _title = nullptr;
  SegmentedControl* _platform_tabs = nullptr;
  QLabel* _status_label = nullptr;
  QLabel* _hint_label = nullptr;
  QWidget* _limit_box = nullptr;
  QLabel* _limit_label = nullptr;
  QSpinBox* _limit_spin = nullptr;
  QListWidget* _playlist_list = nullptr;
  QPushButton* _btn_reload = nullptr;
  QPushButton* _btn_import = nullptr;
  QCheckBox* _chk_download = nullptr;
  QPushButton* _btn_close = nullptr;
  QProgressBar* _progress = nullptr;
  QLabel* _result_label = nullptr;
  QLabel* _entry_label = nullptr;
  QTableWidget* _entry_table = nullptr;

  void _clear_list();
  int _checked_count() const;
  void _apply_platform_texts();
};

// What an import run hands to the interface thread. `failure` is set when the run failed after
// it had stored some playlists: those are reported before the failure is.
struct ImportRunResult {
  std::vector<application::ImportResult> results;
  std::vector<std::pair<QString, application::DownloadOutcome>> summaries;
  std::optional<QString> failure;
};

// What the background list load hands to the interface thread.
struct PlaylistLoadResult {
  providers::platform::LoginState state = providers::platform::LoginState::LOGGED_OUT;
  bool consent_required = false;
  QString consent_state;  // stored text of the effective consent state, when consent is required
  std::vector<providers::platform::PlaylistMeta> metas;
  std::map<QString, int64_t> imported;
};

}  // namespace corvalen::ui

Q_DECLARE_METATYPE(corvalen::providers::platform::PlaylistMeta)
Q_DECLARE_METATYPE(corvalen::ui::PlaylistLoadResult)
Q_DECLARE_METATYPE(corvalen::ui::ImportRunResult)
Q_DECLARE_METATYPE(std::vector<corvalen::application::PreviewEntry>)
Q_DECLARE_METATYPE(std::vector<corvalen::application::ImportResult>)
