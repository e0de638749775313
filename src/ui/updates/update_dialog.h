#pragma once
// The window of one update session: the offered version with its notes, then the package
// download on the dialog's own task host, the install question and the hand-over to the
// updater. Closing it in any way but the install step means "later"; closing never waits.
#include "application/updates/check.h"
#include "application/updates/download.h"
#include "application/updates/state.h"
#include "application/updates/updater.h"
#include "util/seam.h"

#include <QDialog>
#include <QString>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTextBrowser;

namespace corvalen::ui {

using updates::check_for_update;
using updates::confirm_updater;
using updates::current_platform;
using updates::Manifest;
using updates::now_iso;
using updates::UpdateCheck;
using updates::UpdaterPlan;
using updates::UPDATES_DISABLED;
using updates::UPDATES_NOT_CONFIGURED;
using updates::UpdateState;

struct Theme;
class TaskHost;
class FuncWorker;

// The size text of the version line ("50.0 MB").
QString _size_text(double size);

class UpdateDialog : public QDialog {
  Q_OBJECT

 public:
  using Downloader = std::function<std::filesystem::path(const QString& url, const std::filesystem::path& dest,
                                                         const updates::DownloadOptions& options)>;
  using Spawner = std::function<UpdaterPlan(const std::filesystem::path& package, const QString& version)>;

  struct Options {
    QWidget* parent = nullptr;
    const Theme* theme = nullptr;                     // absent: current_theme()
    Downloader downloader{};                          // absent: download_and_verify
    std::optional<std::filesystem::path> temp_dir{};  // absent: a new folder per download
  };

  // Throws std::invalid_argument for a check without a manifest.
  UpdateDialog(const UpdateCheck& check, QWidget* parent, const Theme& theme);
  UpdateDialog(const UpdateCheck& check, const Options& options);
  ~UpdateDialog() override;

  const UpdateCheck& check() const { return _check; }
  // Colours the dialog, its coloured lines included, with the theme's tokens (again after a
  // theme switch while it is open).
  void apply_theme(const Theme& theme);

  // Replaces spawn_updater (tests never start a real updater on their own build).
  static Seam<Spawner>& spawner();

  void done(int result) override;

 Q_SIGNALS:
  void install_requested(const corvalen::updates::UpdaterPlan& plan, const corvalen::updates::Manifest& manifest);
  void skipped(const QString& version);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  friend struct UpdateDialogAccess;

  void _set_busy(bool busy);
  void _on_primary();
  void _start_download();
  void _on_download_finished();
  void _on_progress(const QString& phase, int done, int total, const QString& detail);
  void _on_downloaded(const QString& path);
  void _on_download_failed(const QString& message);
  void _on_cancel();
  void _confirm_install();
  void _on_skip();

  UpdateCheck _check;
  Manifest _manifest;
  const Theme* _theme;
  Downloader _downloader;
  std::optional<std::filesystem::path> _temp_dir;
  std::optional<std::filesystem::path> _zip_path;
  FuncWorker* _worker = nullptr;
  std::shared_ptr<TaskHost> _task_host;
  bool _closing = false;
  int _close_result = QDialog::Rejected;
  std::shared_ptr<std::atomic<bool>> _cancel;
  std::filesystem::path _dest;
  QTextBrowser* _notes = nullptr;
  QProgressBar* _progress = nullptr;
  QLabel* _status = nullptr;
  QPushButton* _btn_skip = nullptr;
  QPushButton* _btn_cancel = nullptr;
  QPushButton* _btn_later = nullptr;
  QPushButton* _btn_primary = nullptr;
};

}  // namespace corvalen::ui
