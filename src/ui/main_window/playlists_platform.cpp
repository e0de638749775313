// The playlists area, platform side: the web pages of platform playlists and of songs waiting for
// download, copying their addresses, opening them in a desktop client, and the QQ Music numeric
// song id lookup that the client's play command needs.
#include "ui/main_window/main_window.h"

#include "application/platforms/qq_song_id.h"
#include "base/logging_setup.h"
#include "providers/platform/redact.h"
#include "providers/platform/registry.h"
#include "storage/playlist_entry_repo.h"
#include "ui/main_window/guard.h"
#include "ui/main_window/library_seams.h"
#include "ui/common/message_feedback.h"
#include "ui/playlists/playlist_detail.h"

#include <QAction>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QUrl>
#include <cmath>

namespace corvalen::ui {
namespace {

using application::ClientLaunch;
using application::PlatformOpenTarget;
using providers::platform::platform_short;
using providers::platform::redact;

// Turns a playlist or a waiting song into a PlatformOpenTarget that the menu can open as a web
// page, copy, or hand to a desktop client. A client that fails to open falls back to the web page.
// For a QQ track launched without arguments, the client is opened first and the numeric id is
// looked up by a worker, after which the play command follows. The lookup shares two maps in
// library_: qq_id_cache holds resolved ids, and qq_id_workers holds the running lookups, one for
// each song id.
Logger& log() { return get_log("ui"); }

// Milliseconds a freshly started client gets before a command is sent to it. Both
// _launch_client_exe and _send_qq_play_command use it, the latter less the time already passed.
constexpr int QQ_COLD_START_MS = 4000;

QString py_bool(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

// Runs inside the worker's operation, so neither the seam nor the real lookup may touch widgets.
QString fetch_numeric_id(const QString& mid) {
  if (auto seam = LibrarySeams::fetch_qq_numeric_id().get()) return seam(mid);
  return application::fetch_qq_numeric_id(mid);
}

}  // namespace

// ---- web pages ----

std::optional<PlatformOpenTarget> MainWindow::_platform_open_target_for_row(
    const std::optional<application::PlaylistRow>& row) {
  if (!row) return std::nullopt;
  // Only songs that are pending or missing get a platform link; for the others the menu has no
  // such block.
  if (row->status != application::STATUS_PENDING && row->status != application::STATUS_MISSING) return std::nullopt;
  const auto& shown = ui_.playlist_detail->snapshot();
  // The panel's own snapshot goes first, since the row comes from it; the list's source is used
  // only when the panel shows nothing.
  const QString source = shown ? shown->source_type : _current_playlist_source();
  QString numeric = row->external_numeric_id.value_or(QString());
  // An id stored with the entry wins over the cached one. The cache covers ids resolved in this
  // session that the shown row does not carry yet.
  if (numeric.isEmpty()) {
    const auto it = library_.qq_id_cache.find(row->external_track_id.value_or(QString()));
    if (it != library_.qq_id_cache.end()) numeric = it->second;
  }
  return application::platform_open_target(source, row->external_track_id, row->title, row->artist, numeric);
}

std::optional<PlatformOpenTarget> MainWindow::_playlist_open_target_for_current(std::optional<int64_t> playlist_id) {
  if (!playlist_id) return std::nullopt;
  const std::optional<application::PlaylistBrief> brief = _playlist_info(*playlist_id);
  // A device playlist's external id is a device key, never a platform playlist id.
  if (!brief || !brief->is_platform()) return std::nullopt;
  return application::playlist_open_target(brief->source_type, brief->external_id);
}

bool MainWindow::_open_external_url(const QString& url) {
  // Only the platforms' https pages leave the program this way.
  const QUrl link(url, QUrl::StrictMode);
  // An http address or one without a host returns false, which the caller reports in the same way
  // as a refusal by the system. The check stands before the seam, so a replacement sees only
  // addresses that passed.
  if (!link.isValid() || link.scheme() != QLatin1String("https") || link.host().isEmpty()) return false;
  if (auto seam = LibrarySeams::open_url().get()) return seam(url);
  return QDesktopServices::openUrl(link);
}

void MainWindow::_open_platform_target(const PlatformOpenTarget& target) {
  const bool playlist = target.kind == QLatin1String("playlist");
  log().info("UI 点击: 去平台打开 platform=%s exact_id=%s kind=%s", target.platform_id, py_bool(target.has_external_id),
             target.kind);
  // Stays false when opening throws, so an exception and a plain refusal both end in the hint to
  // copy the link.
  bool opened = false;
  try {
    opened = _open_external_url(target.url);
  } catch (const std::exception& e) {
    log().warning("站外打开异常: platform=%s error=%s", target.platform_id, redact(error_message(e)));
  }
  if (opened) {
    const QString noun = playlist ? providers::platform::get_platform(target.platform_id).content_noun : QString();
    feedback()->showMessage(QStringLiteral("已打开") + platform_short(target.platform_id) + noun +
                            QStringLiteral("页面；准备好可播放文件后放进音乐库文件夹，再点「扫描」"));
    log().info("站外打开完成: platform=%s", target.platform_id);
    return;
  }
  feedback()->showMessage(QStringLiteral("无法打开链接；可右键「复制") +
                          (playlist ? QStringLiteral("歌单") : QStringLiteral("歌曲")) + QStringLiteral("链接」"));
  log().warning("站外打开被系统拒绝: platform=%s", target.platform_id);
}

void MainWindow::_copy_platform_link(const PlatformOpenTarget& target) {
  const QString noun = target.kind == QLatin1String("playlist") ? QStringLiteral("歌单") : QStringLiteral("歌曲");
  QGuiApplication::clipboard()->setText(target.url);
  feedback()->showMessage(QStringLiteral("已复制") + noun + QStringLiteral("链接"));
  log().info("UI 点击: 复制%s链接 platform=%s", noun, target.platform_id);
}

// ---- desktop clients ----

std::optional<ClientLaunch> MainWindow::_client_open_action(const PlatformOpenTarget& target) {
  return application::client_launcher()->find(target.platform_id, target.kind, target.external_id, target.numeric_id);
}

// Returns null and adds nothing when the launcher finds no way to open the target. Target and
// launch are captured by value, because the action fires after this function has returned.
QAction* MainWindow::_add_client_action(QMenu* menu, const PlatformOpenTarget& target) {
  const std::optional<ClientLaunch> launch = _client_open_action(target);
  if (!launch) return nullptr;
  QAction* action =
      menu->addAction(QStringLiteral("在") + platform_short(target.platform_id) + QStringLiteral("客户端打开"));
  action->setToolTip(QStringLiteral("在已安装的平台客户端打开对应页面；打不开时回退浏览器"));
  connect(action, &QAction::triggered, this,
          [this, target, launch = *launch] { guarded("client open", [&] { _open_client_target(target, launch); }); });
  return action;
}

// Opens the client and, where the numeric id is still needed, starts the lookup for it afterwards.
// If the client cannot be opened, the web page is opened instead and no lookup is made.
void MainWindow::_open_client_target(const PlatformOpenTarget& target, const ClientLaunch& launch) {
  log().info("UI 点击: 在客户端打开 platform=%s kind=%s", target.platform_id, target.kind);
  const bool needs_qq_id = launch.kind == QLatin1String("exe") && launch.args.isEmpty() &&
                           target.platform_id == QLatin1String("qq") && target.kind == QLatin1String("track") &&
                           !target.external_id.isEmpty();
  // Must be asked before the launch: afterwards the client would count as running in any case, and
  // the wait for a cold start would be skipped.
  const bool was_running = needs_qq_id && _windows_process_running(launch.executable);
  // Taken before the launch, so that the time spent on the lookup counts towards the cold start
  // wait.
  const double launched_at = window_monotonic_seconds();
  bool opened = false;
  try {
    opened = launch.kind == QLatin1String("exe") ? _launch_client_exe(launch.executable, launch.args)
                                                 : _open_client_url(launch.url);
  } catch (const std::exception& e) {
    log().warning("客户端打开异常: platform=%s error=%s", target.platform_id, redact(error_message(e)));
  }
  if (opened) {
    feedback()->showMessage(QStringLiteral("已在") + platform_short(target.platform_id) +
                            QStringLiteral("客户端打开；准备好可播放文件后放进音乐库文件夹，再点「扫描」"));
    log().info("客户端打开完成: platform=%s", target.platform_id);
    if (needs_qq_id)
      _begin_qq_numeric_lookup(target, launch.executable, was_running, launched_at, _current_playlist_id());
    return;
  }
  log().warning("客户端打开失败，回退网页: platform=%s", target.platform_id);
  _open_platform_target(target);
}

// Without arguments the client is just started; with arguments a running client gets them at once.
// Otherwise the result tells only whether the bare start worked, and the outcome of the delayed
// command shows up in the log alone.
bool MainWindow::_launch_client_exe(const QString& executable, const QStringList& args) {
  if (args.isEmpty()) return _open_client_exe(executable, {});
  if (_windows_process_running(executable)) return _open_client_exe(executable, args);
  // A cold-started client ignores its arguments: start it bare, send the command once it is up.
  if (!_open_client_exe(executable, {})) return false;
  window_single_shot(this, QQ_COLD_START_MS, [this, executable, args] {
    guarded("client command", [&] { _open_client_exe(executable, args); });
  });
  return true;
}

// The launcher can fail by returning false with a text or by throwing; both end in the same log
// line and a false result, so callers need no handler.
bool MainWindow::_open_client_exe(const QString& executable, const QStringList& args) {
  QString error;
  try {
    if (application::client_launcher()->start(executable, args, error)) return true;
  } catch (const std::exception& e) {
    error = error_message(e);
  }
  log().warning("客户端启动异常: exe=%s error=%s", executable, redact(error));
  return false;
}

bool MainWindow::_open_client_url(const QString& url) {
  QString error;
  try {
    if (application::client_launcher()->open_link(url, error)) return true;
  } catch (const std::exception& e) {
    error = error_message(e);
  }
  log().warning("客户端 URL 打开异常: %s", redact(error));
  return false;
}

bool MainWindow::_windows_process_running(const QString& executable) {
  if (application::executable_name(executable).isEmpty()) return false;
  try {
    return application::client_launcher()->process_running(executable);
  } catch (...) {
    return false;  // a failed check counts as not running: the cold-start path
  }
}

void MainWindow::_send_qq_play_command(const QString& executable, const QString& numeric_id, bool was_running,
                                       double launched_at) {
  const QStringList args = application::qq_play_args(numeric_id);
  // This is the state from before the launch. A client that was already up takes the command now,
  // while one just started still needs its waiting time.
  if (was_running) {
    if (_open_client_exe(executable, args))
      log().info("QQ 播放命令已发送: platform=qq");
    else
      log().warning("QQ 播放命令发送失败: platform=qq");
    return;
  }
  const double elapsed_ms = (window_monotonic_seconds() - launched_at) * 1000.0;
  // Waits only for what is left of the cold start. A lookup that took 1.5 seconds leaves 4000 -
  // 1500 = 2500 ms; one that took 5 seconds gives -1000, which is raised to 0 because a timer
  // cannot wait a negative time.
  const int delay_ms = std::max(0, static_cast<int>(std::trunc(QQ_COLD_START_MS - elapsed_ms)));
  window_single_shot(this, delay_ms, [this, executable, args] {
    guarded("qq play command", [&] { _open_client_exe(executable, args); });
  });
  log().info("QQ 播放命令已排队（等待客户端就绪）: platform=qq");
}

// ---- QQ Music numeric song ids ----

void MainWindow::_begin_qq_numeric_lookup(const PlatformOpenTarget& target, const QString& executable, bool was_running,
                                          double launched_at, std::optional<int64_t> playlist_id) {
  // The trimmed id is the key for the cache, the worker map and the stored entry, so surrounding
  // blanks cannot cause a second lookup.
  const QString mid = target.external_id.trimmed();
  if (mid.isEmpty()) return;
  const auto cached = library_.qq_id_cache.find(mid);
  if (cached != library_.qq_id_cache.end() && !cached->second.isEmpty()) {
    _send_qq_play_command(executable, cached->second, was_running, launched_at);
    return;
  }
  // A second request for the same song is dropped while the first runs; the first one's result
  // still sends the play command.
  if (library_.qq_id_workers.count(mid)) {
    log().info("QQ 数字 songid 解析已在进行，跳过重复请求");
    return;
  }
  log().info("QQ 数字 songid 缺失，开始按 songmid 解析: platform=%s kind=%s", target.platform_id, target.kind);
  Operation op;
  op.name = QStringLiteral("fetch_qq_numeric_id");
  op.fn = [mid](TaskCall&) -> QVariant { return fetch_numeric_id(mid); };
  WorkerOptions options;
  options.parent = this;
  auto* worker = new FuncWorker(std::move(op), {}, options);
  // With the window as context object, the handlers run on the window's thread, where they may
  // change the maps and show messages.
  connect(worker, &FuncWorker::succeeded, this,
          [this, mid, executable, was_running, launched_at, playlist_id](const QVariant& result) {
            guarded("qq numeric id", [&] {
              _on_qq_numeric_resolved(mid, result.isNull() ? QString() : result.toString(), executable, was_running,
                                      launched_at, playlist_id);
            });
          });
  connect(worker, &FuncWorker::failed, this, [this, mid](const QString& error) {
    guarded("qq numeric id failed", [&] { _on_qq_numeric_failed(mid, error); });
  });
  // QThread reports finished after success and failure alike, so the cleanup is placed here and
  // not in the two result handlers.
  connect(worker, &QThread::finished, this, [this, mid, worker] {
    guarded("qq numeric id finished", [&] { _on_qq_numeric_worker_finished(mid, worker); });
  });
  // Registered before the start, so that the finish handler and a repeated click both find the
  // entry.
  library_.qq_id_workers[mid] = worker;
  worker->start();
}

void MainWindow::_on_qq_numeric_resolved(const QString& mid, const QString& numeric_id, const QString& executable,
                                         bool was_running, double launched_at, std::optional<int64_t> playlist_id) {
  const QString numeric = application::clean_numeric_id(numeric_id);
  // An answer that cleans to nothing is neither cached nor stored, so a later click asks again.
  if (numeric.isEmpty()) {
    log().warning("QQ 数字 songid 解析无结果（仅打开客户端）");
    return;
  }
  library_.qq_id_cache[mid] = numeric;
  // Storing comes before playing but does not decide it: a failed write is logged and the command
  // is sent all the same.
  _store_qq_numeric_id(playlist_id, mid, numeric);
  _send_qq_play_command(executable, numeric, was_running, launched_at);
}

void MainWindow::_on_qq_numeric_failed(const QString&, const QString& error) {
  log().warning("QQ 数字 songid 解析失败（仅打开客户端）: %s", redact(error));
}

void MainWindow::_on_qq_numeric_worker_finished(const QString& mid, FuncWorker* worker) {
  const auto it = library_.qq_id_workers.find(mid);
  // The entry is removed only if it still belongs to this worker, so a late finish cannot drop a
  // newer lookup for the same song.
  if (it != library_.qq_id_workers.end() && it->second == worker) library_.qq_id_workers.erase(it);
  worker->deleteLater();
}

// The playlist id is the one selected when the client was opened, not when the answer arrived, so
// switching playlists during the lookup does not send the number to the wrong one. Without an id
// the number stays in the cache only.
void MainWindow::_store_qq_numeric_id(std::optional<int64_t> playlist_id, const QString& mid,
                                      const QString& numeric_id) {
  if (!playlist_id) {
    log().info("QQ 数字 songid 回填跳过：当前没有选中歌单");
    return;
  }
  bool updated = false;
  if (!warn_on_db_failure("QQ 数字 songid 回填失败: %s", [&] {
        const auto conn = _connect();
        updated = storage::PlaylistEntryRepo(*conn).set_external_numeric_id(*playlist_id, mid, numeric_id);
      }))
    return;
  // False here means that the write ran but no entry was updated, which is logged and not treated
  // as a failure.
  if (updated)
    log().info("QQ 数字 songid 已回填: playlist_id=%s", *playlist_id);
  else
    log().info("QQ 数字 songid 回填跳过：条目已不存在 playlist_id=%s", *playlist_id);
}

}  // namespace corvalen::ui
