// The playlists area, adding audio files from the disk: the file dialog (with the folder used
// last), the import as the window's foreground task, and the report with every file that failed.
#include "ui/main_window/main_window.h"

#include "application/library/import_files.h"
#include "base/logging_setup.h"
#include "domain/audio_formats.h"
#include "providers/platform/redact.h"
#include "providers/platform/settings.h"
#include "ui/common/dialogs.h"
#include "ui/common/message_feedback.h"
#include "ui/tasks/workers.h"
#include "util/fs.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

// The import's result travels from the worker to the interface thread inside a QVariant.
Q_DECLARE_METATYPE(corvalen::application::ImportFilesResult)

namespace corvalen::ui {
namespace {

using providers::platform::redact;

// Starts from the selected playlist, which must accept songs by hand, and turns the chosen paths
// into an operation handed to _run_async. The operation works on copies and touches no widget; its
// result returns to _on_files_imported, which refreshes the table, the list and the detail before
// it reports.
Logger& log() { return get_log("ui"); }

}  // namespace

// Builds one filter entry covering all import extensions. Sorting keeps the text the same whatever
// order the set is stored in: ".mp3" and ".flac" would give "*.flac *.mp3".
QString MainWindow::_audio_file_filter() {
  QStringList patterns;
  for (const QString& ext : domain::IMPORT_EXTS) patterns << QStringLiteral("*") + ext;
  patterns.sort();
  return QStringLiteral("音频文件 (") + patterns.join(QLatin1Char(' ')) + QStringLiteral(")");
}

void MainWindow::on_add_files() {
  log().info("UI 点击: 添加歌曲");
  const std::optional<int64_t> pid = _current_playlist_id();
  if (!pid) {
    log().info("UI 添加歌曲: 未选歌单");
    feedback()->showMessage(QStringLiteral("先在左侧选择一个歌单"));
    return;
  }
  if (!_manual_add_allowed(*pid)) return;
  QString start;
  try {
    start = providers::platform::load_last_import_dir();
  } catch (const std::exception&) {
    // an unreadable settings file remembers nothing
  }
  if (start.isEmpty()) start = QDir::home().filePath(QStringLiteral("Music"));
  const QStringList files = dialogs().open_file_names(this, QStringLiteral("添加歌曲"), start, _audio_file_filter());
  if (files.isEmpty()) {
    log().info("UI 添加歌曲: 用户取消");
    return;
  }
  try {
    // The folder of the first chosen file is remembered as soon as files are chosen, even if the
    // import later fails or never starts.
    providers::platform::save_last_import_dir(QFileInfo(files.front()).absolutePath());
  } catch (const std::exception& e) {
    log().warning("保存上次导入目录失败: %s", redact(error_message(e)));
  }
  const QString name = _playlist_name(*pid);
  log().info("UI 添加歌曲: %d 个文件 → playlist=%s", files.size(), *pid);
  const QString db = fs::from_path(shell_.db_path);
  Operation op;
  op.name = QStringLiteral("import_files");
  op.declared = QStringList{QStringLiteral("on_progress")};
  // Captures plain copies and not the window, because this runs on the worker while the interface
  // goes on.
  op.fn = [db, files, id = *pid](TaskCall& call) -> QVariant {
    application::ImportFilesOptions options;
    options.on_progress = progress_of(call.on_progress());
    return QVariant::fromValue(application::import_files(db, files, id, options));
  };
  const bool started = _run_async(
      QStringLiteral("正在导入 %1 个文件…").arg(files.size()), std::move(op),
      [this, id = *pid, name](const QVariant& result) {
        // The id and name are those from the start of the import, so the report fits that playlist
        // even after the selection has moved.
        _on_files_imported(id, name, result.value<application::ImportFilesResult>());
      },
      true);
  if (!started) log().info("UI 添加歌曲: 任务忙，已取消");
}

void MainWindow::_on_files_imported(int64_t pid, const QString& name, const application::ImportFilesResult& result) {
  // The cache is dropped before the table is reloaded, so the reload cannot be served with data
  // from before the import.
  library_.library_cache->invalidate();
  reload_tracks();
  reload_playlists();
  _select_playlist_id(pid);
  // Needed besides the selection, which reports no change when the playlist is already current.
  _refresh_playlist_detail();
  const QString summary = result.summary(name);
  feedback()->showMessage(summary);
  log().info("添加歌曲完成: playlist=%s %s", pid, summary);
  // Songs that went in are already shown at this point; the box lists only the failures.
  if (result.failed.empty()) return;
  QStringList lines;
  for (const auto& [file, reason] : result.failed) lines << file + QStringLiteral("：") + reason;
  QMessageBox box(QMessageBox::Warning, QStringLiteral("部分文件未能添加"),
                  QStringLiteral("%1 个文件没有加入歌单").arg(result.failed.size()), QMessageBox::Ok, this);
  box.setInformativeText(QStringLiteral("展开「显示详细信息」可查看并复制完整清单。"));
  box.setDetailedText(lines.join(QLatin1Char('\n')));
  dialogs().exec(box);
}

}  // namespace corvalen::ui
