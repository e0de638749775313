// The library area: the library table's queries (full refresh, search, tab visit, in-scan
// refresh, folder filter and sorting), the music folders (add, remove, purge) and the scan.
// Pick mode and the hint bubble are stand-ins in part: they keep the window's contracts (timers,
// the bubble's visibility, the hint flag) and show no texts of their own.
#include "ui/main_window/main_window.h"

#include "application/library/folder_probe.h"
#include "application/library/library_maintenance.h"
#include "base/logging_setup.h"
#include "providers/platform/redact.h"
#include "providers/platform/settings.h"
#include "storage/library_repo.h"
#include "ui/library/add_songs_guidance.h"
#include "ui/common/dialogs.h"
#include "ui/library/library_filter.h"
#include "ui/library/library_view.h"
#include "ui/main_window/library_seams.h"
#include "ui/common/message_feedback.h"
#include "ui/playlists/playlist_detail.h"
#include "ui/common/switch.h"
#include "util/fs.h"

#include <QDir>
#include <QLineEdit>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <memory>
#include <set>

namespace corvalen::ui {
namespace {

using application::RowsQuery;
using providers::platform::redact;

// Feeds the library table from the database through a shared cache and changes the set of music
// folders behind it. Adding a folder leads into a scan; removing, purging and scanning all
// invalidate the cache before the table is queried again. While a scan runs, a lighter refresh
// shows new rows, and the three ways a scan can end first stop that refresh and then reload table,
// playlists and detail. The row-limit notice is handed up from the rendering so that later
// messages can repeat it. Pick mode and the hint bubble share the playlist id and the flag that
// say which of them may show.
Logger& log() { return get_log("ui"); }

// What the scan task hands back to the interface thread.
struct ScanOutcome {
  // The number the scan returns, shown in the headline of a completed scan. A cancelled scan has
  // no outcome and uses the separate stored counter instead.
  int64_t tracks = 0;
  application::ScanLibraryReport report;
};

// A missing key stands for the table's default order and is named so in the log.
QString order_text(const std::optional<QString>& key) { return key.value_or(QStringLiteral("默认")); }
QString direction_text(bool descending) { return descending ? QStringLiteral("降序") : QStringLiteral("升序"); }

// Two paths name the same music folder when they are equal after the usual clean-up ("//" and
// "." dropped, ".." resolved); letter case counts.
QString normalized(const QString& path) { return QDir::cleanPath(path); }

// The status text followed by "（<notice>）" when the notice is not empty.
QString with_notice(const QString& text, const std::optional<QString>& notice) {
  if (!notice || notice->isEmpty()) return text;
  return text + QStringLiteral("（") + *notice + QStringLiteral("）");
}

// The memberships in computer playlists of the tracks of these music folders.
int64_t memberships_of(storage::Connection& conn, const std::vector<int64_t>& source_ids) {
  // Counts memberships and not tracks: one song that sits in three playlists adds 3. An empty list
  // of folders gives 0.
  int64_t n = 0;
  for (int64_t id : source_ids)
    n += conn.query_one(
                 "SELECT COUNT(*) FROM playlist_tracks pt JOIN tracks t ON t.id = pt.track_id WHERE t.source_id = ?",
                 {id})
             ->at(0)
             .to_int();
  return n;
}

// Starts with a line break because it is appended directly to the text of a question.
QString membership_line(int64_t m) { return QStringLiteral("\n这些曲目在歌单中的 %1 条成员关系也会一并删除。").arg(m); }

}  // namespace

// ---- the table's queries ----

std::optional<QString> MainWindow::reload_tracks(bool quiet) {
  // Runs the full query and draws it. The return value is the row-limit notice; an empty one means
  // either that all rows fit or that the query failed. With quiet set, neither the search result
  // nor the notice is shown as a message, though the line under the table is still updated.
  const auto [key, descending] = ui_.library_view->ordering();
  const QString search = library_.search_text;
  const double started = window_monotonic_seconds();
  log().info("曲库表刷新开始: 排序=%s 方向=%s 搜索=%r", order_text(key), direction_text(descending), search);

  application::SnapshotPtr snapshot;
  application::RowsPtr rows;
  FolderFilter filter;
  const bool ok = _db_guard(QStringLiteral("刷新曲目表"), [&] {
    const auto conn = _connect();
    // Snapshot and rows come from one connection inside one guard, so a failure in either leaves
    // the table as it was.
    snapshot = library_.library_cache->snapshot(*conn);
    // The folder list comes from the unfiltered snapshot before the filter is read: new folders
    // show (ticked) and take part in this same query, removed ones drop out.
    ui_.folder_filter->set_groups(snapshot->groups);
    filter = ui_.folder_filter->filter_args();
    RowsQuery query;
    query.order_by = key;
    query.descending = descending;
    query.path_prefixes = filter.first;
    query.exact_dirs = filter.second;
    query.search = search;
    rows = library_.library_cache->rows(*conn, query);
  });
  if (!ok) return std::nullopt;

  // Set after the query has succeeded. After a failure the flag keeps its value, so a table that
  // was never loaded is tried again at the next visit.
  library_.library_loaded = true;
  const std::optional<QString> notice = _render_library_rows(*rows, snapshot->roots);
  // Counts all matches and not just the drawn ones: with a limit of 1000 and 1200 matches, 1200
  // are reported as visible and 1000 are rendered.
  const int matched = static_cast<int>(rows->size());
  library_.visible_track_count = matched;
  library_.total_track_count = static_cast<int>(snapshot->total);
  if (!search.isEmpty() && !quiet)
    feedback()->showMessage(QStringLiteral("搜索「") + search + QStringLiteral("」：%1 首").arg(matched));
  log().info("曲库表刷新完成: 可见 %d/%d 首（目录过滤=%s，渲染 %d，排序=%s %s，耗时 %dms，%s）", matched,
             snapshot->total, _filter_brief(filter.first, filter.second), std::min(matched, TRACK_TABLE_MAX_ROWS),
             order_text(key), direction_text(descending),
             static_cast<int64_t>((window_monotonic_seconds() - started) * 1000), library_.library_cache->stats());
  if (!notice) return std::nullopt;
  log().info("曲目表截断: %s（上限 %d，其余不渲染）", *notice, TRACK_TABLE_MAX_ROWS);
  // Shown after the search message, so when both apply the notice is the later of the two.
  if (!quiet) feedback()->showMessage(*notice);
  return notice;
}

void MainWindow::_apply_library_search() {
  const QString text = ui_.search_edit->text().trimmed();
  // The text is compared after trimming, so adding a blank at the end starts no new query.
  if (text == library_.search_text) return;
  library_.search_text = text;
  log().info("曲库搜索: %r", text);
  reload_tracks();
}

void MainWindow::_on_content_tab_changed(int index) {
  // Runs for a change to any tab, as the bubble points at the tab bar and its hint has been
  // overtaken once the user moves.
  _cancel_coach();
  if (index != MUSIC_TAB_INDEX) return;
  _ensure_library_loaded();
  // An empty table is queried again on a visit even if it was loaded before, so songs added since
  // then can appear.
  if (ui_.library_view->rowCount() == 0) reload_tracks();
}

// Loads the table once, on first need. Later calls cost nothing as long as the loaded flag stands.
void MainWindow::_ensure_library_loaded() {
  if (library_.library_loaded || !ui_.library_view) return;
  reload_tracks();
}

// A refresh for the time of the scan: it needs a running worker and a dirty mark, and otherwise
// returns at once. It leaves the folder list alone and uses the ticks as they are, where the full
// reload rebuilds that list first.
void MainWindow::_refresh_tracks_during_scan() {
  if (!library_.scan_in_progress || !library_.scan_dirty) return;
  if (!tasks_.worker || !tasks_.worker->isRunning()) return;
  // One mark pays for one refresh. Without clearing it, each later call during the scan would
  // query again although nothing new had arrived.
  library_.scan_dirty = false;
  const auto [key, descending] = ui_.library_view->ordering();
  const FolderFilter filter = ui_.folder_filter->filter_args();
  QScrollBar* bar = ui_.library_view->verticalScrollBar();
  // Remembered because the rows are drawn anew below; without it the list could jump while the
  // user is reading it.
  const int scrolled = bar->value();
  const double started = window_monotonic_seconds();

  application::RootMap roots;
  application::RowsPtr rows;
  int64_t total = 0;
  // A failure is just logged and the current rows stay. No message is shown, since the scan itself
  // is still running.
  if (!warn_on_db_failure("扫描中增量刷新失败（忽略）: %s", [&] {
        const auto conn = _connect(true);
        for (const storage::Source& s : storage::LibraryRepo(*conn).sources()) roots.emplace_back(s.id, s.root_path);
        RowsQuery query;
        query.order_by = key;
        query.descending = descending;
        query.path_prefixes = filter.first;
        query.exact_dirs = filter.second;
        query.search = library_.search_text;
        rows = library_.library_cache->rows(*conn, query);
        // Counts the whole library without search or folder filter, as the second number in
        // "visible of total".
        total = conn->query_one("SELECT COUNT(*) FROM tracks")->at(0).to_int();
      }))
    return;
  _render_library_rows(*rows, roots);
  library_.visible_track_count = static_cast<int>(rows->size());
  library_.total_track_count = static_cast<int>(total);
  // Limited to the new maximum, as there may be fewer rows now: a position of 900 with a maximum
  // of 700 becomes 700.
  bar->setValue(std::min(scrolled, bar->maximum()));
  // Read again when the scan ends, to tell whether the table was drawn a moment ago.
  library_.last_scan_refresh_at = window_monotonic_seconds();
  log().info("扫描中增量刷新: 可见 %d/%d 首（排序=%s，耗时 %.0fms）", rows->size(), total, order_text(key),
             std::nearbyint((*library_.last_scan_refresh_at - started) * 1000));
}

std::optional<QString> MainWindow::_render_library_rows(const std::vector<storage::Row>& rows,
                                                        const application::RootMap& roots) {
  // The status line soon says something else (a scan's result, a sort): the line under the table
  // keeps saying that rows are out of reach for as long as they are.
  const std::optional<QString> notice = ui_.library_view->render_rows(rows, roots, TRACK_TABLE_MAX_ROWS);
  // Without a notice the text is cleared and the line hidden, so a limit reported for an earlier
  // query does not linger.
  ui_.library_row_limit->setText(notice.value_or(QString()));
  ui_.library_row_limit->setVisible(notice.has_value());
  return notice;
}

QString MainWindow::_filter_brief(const std::optional<QStringList>& prefixes,
                                  const std::optional<QStringList>& exact_dirs) {
  // No lists at all means that filtering is off. Lists that are present but empty are a filter
  // with 0 folders; two prefixes and one exact folder are reported as 3.
  if (!prefixes && !exact_dirs) return QStringLiteral("关");
  const qsizetype n = (prefixes ? prefixes->size() : 0) + (exact_dirs ? exact_dirs->size() : 0);
  return QStringLiteral("勾选 %1 个目录").arg(n);
}

void MainWindow::_on_folder_filter_changed() {
  log().info("UI 点击: 音乐目录勾选变更");
  // The reload comes first because the report reads the counters it sets. Its notice is handed on,
  // since the report would otherwise displace it on the message line.
  const std::optional<QString> notice = reload_tracks();
  _report_folder_filter(notice);
}

void MainWindow::_report_folder_filter(const std::optional<QString>& notice) {
  const int ticked = ui_.folder_filter->checked_count();
  const int nodes = ui_.folder_filter->node_count();
  const int visible = library_.visible_track_count;
  const int total = library_.total_track_count;
  log().info("目录过滤: 勾选 %d/%d 个目录 可见 %d/%d 首", ticked, nodes, visible, total);
  feedback()->showMessage(with_notice(
      QStringLiteral("目录过滤: 勾选 %1/%2 个目录，可见 %3/%4 首").arg(ticked).arg(nodes).arg(visible).arg(total),
      notice));
}

void MainWindow::_on_library_sort_changed() {
  const std::optional<QString> notice = reload_tracks();
  const auto [key, descending] = ui_.library_view->ordering();
  // The default order has no column to name, so the reload stands without a message of its own.
  if (!key) return;
  feedback()->showMessage(with_notice(QStringLiteral("已按「") + library_view::column_header(*key) +
                                          QStringLiteral("」") + direction_text(descending) + QStringLiteral("排序"),
                                      notice));
}

// ---- music folders ----

void MainWindow::on_add_root() {
  log().info("UI 点击: 添加文件夹");
  const QString path = dialogs().existing_directory(this, QStringLiteral("选择音乐文件夹"), QString());
  if (path.isEmpty()) {
    log().info("UI 添加文件夹: 用户取消");
    return;
  }
  // One path goes in, so the first result is the one that belongs to it.
  const application::FolderProbe probe = application::probe_folders({path}).front();
  // Refused access is separated from other errors because the user can act on it: this message
  // explains how to check and change the permissions. Other failures show the probe's own text
  // below.
  if (probe.answered && (probe.error == EACCES || probe.error == EPERM)) {
    log().warning("添加文件夹被拒（无访问权限）: %s", path);
    warning(this, QStringLiteral("无法访问该文件夹"),
            QStringLiteral("系统拒绝访问所选文件夹，未添加。\n\n请确认当前用户对该文件夹有读取和进入权限（可用 "
                           "ls -ld 查看，用 chmod 或 chown 调整，或请管理员授权），然后重试。"));
    return;
  }
  if (!probe.reachable()) {
    const QString text = probe.text(path);
    log().warning("添加文件夹不可用: %s (%s)", path, text);
    warning(this, QStringLiteral("无法访问该文件夹"), QStringLiteral("目录不可用：") + text);
    return;
  }
  if (!_db_guard(QStringLiteral("添加扫描根"), [&] {
        const auto conn = _connect();
        storage::LibraryRepo(*conn).add_source(QStringLiteral("local"), path);
      }))
    return;
  feedback()->showMessage(QStringLiteral("已添加扫描根: ") + path);
  // The cache was filled without this folder and has to go before the scan and its refreshes query
  // again.
  library_.library_cache->invalidate();
  on_scan();
}

// Prepares the scan as an operation and leaves its end to three handlers: done, failed and
// cancelled. The options are read here on the window's side, because the worker must not touch the
// widgets.
void MainWindow::on_scan() {
  log().info("UI 点击: 扫描音乐库");
  // The tag reader needs no preparation on the interface thread.
  const bool dedupe = ui_.chk_dedupe->isChecked();
  const QString db = fs::from_path(shell_.db_path);
  Operation op;
  op.name = QStringLiteral("scan_library");
  op.declared = QStringList{QStringLiteral("on_progress"), QStringLiteral("check_cancelled")};
  // What the scan catalogued, for a scan that ends early (the worker adds, the window reads once the
  // worker has said it ended).
  const auto stored = std::make_shared<std::atomic<int64_t>>(0);
  op.fn = [db, dedupe, stored](TaskCall& call) -> QVariant {
    application::ScanLibraryOptions options;
    options.dedupe = dedupe;
    options.on_progress = progress_of(call.on_progress());
    options.check_cancelled = cancel_of(call.check_cancelled());
    options.on_stored = [stored](int64_t n) { *stored += n; };
    ScanOutcome outcome;
    // The scan writes its report straight into the outcome, which lives until the function returns
    // and is then copied into the result.
    options.report = &outcome.report;
    const auto seam = LibrarySeams::scan_library().get();
    // A function set in the seam replaces the real scan and receives the same options, so
    // progress, cancelling and the stored counter are wired alike.
    outcome.tracks = seam ? seam(db, options) : application::scan_library(db, std::nullopt, options);
    return QVariant::fromValue(outcome);
  };
  const bool started = _run_async(
      QStringLiteral("扫描中..."), std::move(op),
      [this](const QVariant& result) {
        const ScanOutcome outcome = result.value<ScanOutcome>();
        _on_scan_done(outcome.tracks, outcome.report);
      },
      true, [this](const QString& failure) { _on_scan_failed(failure); },
      [this, stored] { _on_scan_cancelled(stored->load()); });
  // The scan state is set only after the start was accepted. A refused start must not reset the
  // marks of a scan that is already running.
  if (!started) return;
  library_.scan_in_progress = true;
  library_.scan_dirty = false;
  // Cleared so that a refresh from an earlier scan is not mistaken for one of this scan when it
  // ends.
  library_.last_scan_refresh_at.reset();
  library_.scan_refresh_timer->start();
}

// Collects what could be purged. A database failure is logged and gives an empty result, which
// callers treat like having nothing to purge.
application::RootsToPurge MainWindow::_roots_to_purge(bool songs) {
  application::RootsToPurge out;
  if (!warn_on_db_failure("读取扫描根失败: %s", [&] {
        const auto conn = _connect();
        out = application::roots_to_purge(*conn, songs);
      }))
    return {};
  return out;
}

QStringList MainWindow::_unreachable_roots() { return _roots_to_purge(false).unreachable; }

void MainWindow::on_remove_root(const QString& root_path) {
  log().info("UI 点击: 移除扫描根 %s", root_path);
  std::optional<storage::Source> match;
  int64_t members = 0;
  if (!_db_guard(QStringLiteral("移除扫描根"), [&] {
        const auto conn = _connect();
        for (const storage::Source& s : storage::LibraryRepo(*conn).sources())
          if (normalized(s.root_path) == normalized(root_path)) {
            match = s;
            break;
          }
        // Counted before the question, so the user learns how many playlist entries go with the
        // folder. The connection is closed again before the dialog waits for an answer.
        if (match) members = memberships_of(*conn, {match->id});
      }))
    return;
  QString question = QStringLiteral("从音乐库移除这个扫描根？\n") + root_path +
                     QStringLiteral("\n\n只删除库记录（含该目录下的曲目行），磁盘文件不会被删除。");
  // The line is left out at zero, as there is nothing to warn about.
  if (members > 0) question += membership_line(members);
  if (!ask_yes_no(this, QStringLiteral("移除扫描根"), question)) {
    log().info("移除扫描根取消: %s", root_path);
    return;
  }
  if (match && !_db_guard(QStringLiteral("移除扫描根"), [&] {
        const auto conn = _connect();
        storage::LibraryRepo(*conn).remove_source(match->id);
        log().info("移除扫描根完成: %s (id=%s)", root_path, match->id);
      }))
    return;
  library_.library_cache->invalidate();
  reload_tracks();
  feedback()->showMessage(QStringLiteral("已移除扫描根: ") + root_path + QStringLiteral("（磁盘文件未动）"));
}

// Works in three steps: collect what can go, ask once about all of it, then remove. Whole folders
// are unreachable or emptied ones; single songs are those offered from folders that stay. Nothing
// is changed before the user agrees.
void MainWindow::on_purge_unreachable_roots() {
  log().info("UI 点击: 清理不可访问的扫描根");
  const application::RootsToPurge roots = _roots_to_purge();
  if (roots.empty()) {
    feedback()->showMessage(QStringLiteral("没有不可访问的扫描根"));
    log().info("清理不可访问扫描根: 无需清理");
    return;
  }
  // One set of cleaned-up paths for both kinds of folder. It decides which sources are removed and
  // which songs are already covered by them.
  std::set<QString> wanted;
  for (const QString& p : roots.unreachable + roots.emptied) wanted.insert(normalized(p));
  // Songs kept for a reason the user cannot see go by themselves: their music folder stays.
  struct Songs {
    std::vector<int64_t> ids;
    int64_t places = 0;
    QStringList lines;
  };
  const auto songs_of = [&](const std::vector<application::OfferedSongs>& kept) {
    Songs out;
    for (const application::OfferedSongs& k : kept) {
      // Songs of a folder that goes as a whole are left out here. They are removed with it, and
      // counting them again would make the membership number too high.
      if (wanted.count(normalized(k.root))) continue;
      out.ids.insert(out.ids.end(), k.tracks.begin(), k.tracks.end());
      out.places += k.places;
      out.lines << application::offered_line(k);
    }
    return out;
  };
  const Songs detached = songs_of(roots.detached), held = songs_of(roots.held);
  std::vector<int64_t> songs = detached.ids;
  songs.insert(songs.end(), held.ids.begin(), held.ids.end());
  std::vector<int64_t> ids;
  int64_t members = 0;
  if (!_db_guard(QStringLiteral("清理扫描根"), [&] {
        const auto conn = _connect();
        for (const storage::Source& s : storage::LibraryRepo(*conn).sources())
          if (wanted.count(normalized(s.root_path))) ids.push_back(s.id);
        // Covers just the folders that go as a whole; the songs that go by themselves are added
        // below.
        members = memberships_of(*conn, ids);
      }))
    return;
  // The total for the question: with 5 memberships in whole folders, 2 of detached songs and 1 of
  // held songs, it names 8.
  members += detached.places + held.places;
  // Keeps the dialog to a readable height: of 12 paths it shows the first 10 and a line with an
  // ellipsis, while all 12 are purged.
  const auto listed = [](const QStringList& paths) {
    return paths.mid(0, 10).join(QLatin1Char('\n')) + (paths.size() > 10 ? QStringLiteral("\n…") : QString()) +
           QStringLiteral("\n\n");
  };
  QString question;
  if (!roots.unreachable.isEmpty())
    question +=
        QStringLiteral("以下扫描根当前不可访问（设备未插/目录已移走/无权限）：\n\n") + listed(roots.unreachable);
  // An emptied folder opens on the drive its songs were read from: what it lacks is its songs,
  // which a scan keeps until they are let go.
  if (!roots.emptied.isEmpty())
    question += QStringLiteral("以下扫描根是空的，库中它们的歌曲已不在：\n\n") + listed(roots.emptied);
  // Songs of a drive not attached may well come back with it, and songs held for a folder that
  // cannot be read may be in there: each said as what it is.
  if (!detached.lines.isEmpty())
    question += QStringLiteral("以下文件夹中的歌曲所在磁盘未连接（磁盘不再使用、或已换成另一块时可移除）：\n\n") +
                listed(detached.lines);
  if (!held.lines.isEmpty())
    question += QStringLiteral("以下歌曲已不在原处，因文件夹无法读取而暂时保留（可能被移进了这些文件夹）：\n\n") +
                listed(held.lines);
  question += QStringLiteral("从音乐库移除它们的库记录？磁盘文件不会被删除。");
  if (members > 0) question += membership_line(members);
  if (!ask_yes_no(this, QStringLiteral("清理不可访问的扫描根"), question)) {
    log().info("清理不可访问扫描根取消");
    return;
  }
  int removed = 0;
  // Each removal commits by itself: folders removed before a failure stay removed.
  if (!_db_guard(QStringLiteral("清理扫描根"), [&] {
        const auto conn = _connect();
        storage::LibraryRepo repo(*conn);
        // The sources are read again after the dialog and matched by path, so a folder that
        // disappeared meanwhile is neither removed nor counted.
        for (const storage::Source& s : repo.sources())
          if (wanted.count(normalized(s.root_path))) {
            repo.remove_source(s.id);
            ++removed;
          }
        // Follows the folders and covers the songs whose folder stays in the library.
        repo.delete_tracks(songs);
      }))
    return;
  library_.library_cache->invalidate();
  reload_tracks();
  reload_playlists();
  // Removed tracks also leave the playlists, so the list and the open detail are read again along
  // with the table.
  _refresh_playlist_detail();
  QStringList done;
  // Named when folders were removed, or when no songs were involved, so the sentence is never
  // without content. With 0 folders and 3 detached songs the message speaks of the songs alone.
  if (removed > 0 || songs.empty()) done << QStringLiteral("清理 %1 个不可访问的扫描根").arg(removed);
  if (!detached.ids.empty()) done << QStringLiteral("移除 %1 首所在磁盘未连接的歌曲").arg(detached.ids.size());
  if (!held.ids.empty()) done << QStringLiteral("移除 %1 首因文件夹无法读取而暂时保留的歌曲").arg(held.ids.size());
  feedback()->showMessage(QStringLiteral("已") + done.join(QStringLiteral("，")) + QStringLiteral("（磁盘文件未动）"));
  log().info("清理不可访问扫描根完成: %d 个", removed);
  if (!detached.ids.empty()) log().info("清理所在磁盘未连接的歌曲: %d 首", static_cast<int64_t>(detached.ids.size()));
  if (!held.ids.empty())
    log().info("清理因文件夹无法读取而暂时保留的歌曲: %d 首", static_cast<int64_t>(held.ids.size()));
}

// ---- the end of a scan ----

void MainWindow::_end_scan_state() {
  library_.scan_refresh_timer->stop();
  library_.scan_in_progress = false;
  library_.scan_dirty = false;
}

void MainWindow::_on_scan_done(int64_t n, const application::ScanLibraryReport& report) {
  // Read before the state is reset, as the reset clears this flag.
  const bool was_scanning = library_.scan_in_progress;
  _end_scan_state();
  library_.library_cache->invalidate();
  // True when an in-scan refresh was drawn less than half a second ago: a refresh at 100.0 and an
  // end at 100.3 postpone the final one, an end at 100.7 does not.
  const bool just_refreshed = was_scanning && library_.last_scan_refresh_at &&
                              window_monotonic_seconds() - *library_.last_scan_refresh_at < 0.5;
  if (just_refreshed) {
    feedback()->showMessage(QStringLiteral("扫描结束，正在刷新列表…"));
    // Goes back to the event loop for 80 ms, so the message can be painted before the reload
    // occupies the interface thread.
    window_single_shot(this, 80, [this, n, report] {
      // This runs from a timer, and an exception must not travel through Qt's event loop; it is
      // logged here instead.
      try {
        _finish_scan_refresh(n, report);
      } catch (...) {
        log().exception("扫描结束刷新失败");
      }
    });
    return;
  }
  _finish_scan_refresh(n, report);
}

void MainWindow::_finish_scan_refresh(int64_t n, const application::ScanLibraryReport& report) {
  // The refresh comes before the result, because reloading can put messages of its own on the line
  // and the scan's result should be the last.
  const std::optional<QString> notice = _refresh_after_scan();
  // Songs it could not read stay as they were: said in the headline, in the warning tone.
  _show_scan_result(QStringLiteral("扫描完成: %1 首").arg(n) + application::unread_summary(report), notice,
                    report.complete() ? QStringLiteral("ok") : QStringLiteral("warn"), report);
}

// A cancelled scan keeps the songs it stored so far, so the table is refreshed as after a full
// one. The report passed on is empty, as the scan did not hand one back.
void MainWindow::_on_scan_cancelled(int64_t stored) {
  _end_scan_state();
  log().info("扫描已取消: 已入库 %d 首", stored);
  const std::optional<QString> notice = _refresh_after_scan();
  _show_scan_result(application::scan_cancelled_text(stored), notice, QStringLiteral("warn"), {});
}

void MainWindow::_on_scan_failed(const QString& failure) {
  _end_scan_state();
  // The serial tells whether anything has spoken since. If it is unchanged after the refresh, the
  // message already on the line stands; otherwise the failure is shown again.
  const int64_t said = feedback()->serial();
  _refresh_after_scan(true);
  // The selected playlist, read again, speaks on the line: the failure is what stays there.
  if (feedback()->serial() == said) return;
  const auto [headline, details] = _task_failed_result(redact(failure));
  _show_sync_result(headline, details, QStringLiteral("danger"));
}

// The common reload after any end of a scan. It returns the row-limit notice for the result text.
std::optional<QString> MainWindow::_refresh_after_scan(bool quiet) {
  // Invalidated here as well, because the postponed path leaves time in which another query can
  // fill the cache again.
  library_.library_cache->invalidate();
  const std::optional<QString> notice = reload_tracks(quiet);
  // Tracks the scan removed have left the playlists: their counts in the list follow.
  reload_playlists();
  _refresh_playlist_detail();
  return notice;
}

// Builds the details in a fixed order: unreachable folders, unread songs, copies, the active
// filter, the row limit. Parts with nothing to say add no line of their own here.
void MainWindow::_show_scan_result(const QString& headline, const std::optional<QString>& notice, const QString& tone,
                                   const application::ScanLibraryReport& report) {
  QStringList details;
  const QStringList unreachable = _unreachable_roots();
  if (!unreachable.isEmpty()) {
    details << QStringLiteral("跳过 %1 个不可访问扫描根，请用「文件 → 清理不可访问的扫描根」处理：")
                   .arg(unreachable.size());
    for (const QString& p : unreachable) details << QStringLiteral("  - ") + p;
  }
  // The unreachable folders are passed along, so the helper knows which ones the lines above have
  // already named.
  details << application::unread_lines(report, unreachable);
  if (const QString copies = application::copies_text(report); !copies.isEmpty()) details << copies;
  // Explains why the table can show fewer songs than the headline counted.
  if (ui_.folder_filter->is_filtered())
    details << QStringLiteral("目录过滤中，当前可见 %1 首").arg(library_.visible_track_count);
  if (notice && !notice->isEmpty()) details << *notice;
  _show_sync_result(headline, details.join(QLatin1Char('\n')), tone);
}

// ---- songs from the table, pick mode and the hint bubble ----

void MainWindow::_on_coach_dismissed() {
  _dismiss_coach();
  log().info("引导气泡: 用户已关闭");
}

void MainWindow::on_add_songs_from_library() {
  // No selected playlist, or one that does not take songs by hand, ends this without entering pick
  // mode.
  const std::optional<int64_t> pid = _current_playlist_id();
  if (!pid) return;
  if (!_manual_add_allowed(*pid)) return;
  log().info("UI 点击: 从电脑音乐添加歌曲 playlist=%s", *pid);
  _enter_pick_mode(*pid);
}

void MainWindow::_enter_pick_mode(int64_t pid) {
  QString name = _playlist_name(pid);
  // A playlist without a name is shown by its number, such as "#12".
  if (name.isEmpty()) name = QStringLiteral("#") + QString::number(pid);
  library_.pick_playlist_id = pid;
  // The count starts at zero for this round; the closing message reports it.
  library_.pick_added = 0;
  _cancel_coach();
  ui_.pick_banner->set_playlist_name(name);
  ui_.pick_banner->show();
  // Loaded before the tab is shown, so that the table already has its rows when it takes the
  // focus.
  _ensure_library_loaded();
  ui_.content_tabs->setCurrentIndex(MUSIC_TAB_INDEX);
  ui_.track_table->setFocus();
  feedback()->showMessage(QStringLiteral("为「") + name + QStringLiteral("」选歌：双击歌曲即可加入"));
  log().info("UI 进入选歌模式: playlist=%s name=%r", pid, name);
}

void MainWindow::_finish_pick_mode() {
  log().info("UI 点击: 完成选歌");
  const std::optional<int64_t> pid = library_.pick_playlist_id;
  if (!pid) return;
  // Name and count are taken before the exit below, which clears both the playlist id and the
  // counter.
  const QString name = _playlist_name(*pid);
  const int added = library_.pick_added;
  _exit_pick_mode();
  ui_.content_tabs->setCurrentIndex(0);
  _refresh_playlist_detail();
  feedback()->showMessage(added != 0 ? QStringLiteral("已为「") + name + QStringLiteral("」加入 ") +
                                           QString::number(added) + QStringLiteral(" 首")
                                     : QStringLiteral("「") + name + QStringLiteral("」没有新增歌曲"));
  log().info("UI 退出选歌模式: playlist=%s added=%s", *pid, added);
}

// Shows the hint at most once, and just where it helps: no pick mode, the first tab in front, an
// empty local playlist open and songs in the library to add. Any condition that fails leaves the
// flag unset, so a later call can still show it.
void MainWindow::_maybe_show_coach() {
  if (library_.coach_pick_seen || library_.pick_playlist_id) return;
  if (ui_.content_tabs->currentIndex() != 0) return;
  const std::optional<int64_t> pid = _current_playlist_id();
  const auto& view = ui_.playlist_detail->snapshot();
  // The detail can still hold another playlist than the selected one; its count must not be taken
  // for the selected playlist's.
  if (!pid || !view || view->id != *pid) return;
  // An empty source type is treated as a local playlist.
  const QString source = view->source_type.isEmpty() ? QStringLiteral("local") : view->source_type;
  if (source != QLatin1String("local") || view->total != 0) return;
  if (!_library_has_tracks()) return;
  // Set before saving, so even when the setting cannot be written the hint does not come back
  // while this window is open.
  library_.coach_pick_seen = true;
  try {
    providers::platform::save_coach_pick_seen();
  } catch (const std::exception& e) {
    log().warning("保存引导气泡标记失败: %s", redact(error_message(e)));
  }
  // Placed before it is shown, so the bubble does not appear at an old position and then jump.
  _position_coach();
  ui_.coach_bubble->show();
  ui_.coach_bubble->raise();
  if (ui_.coach_hide_timer) ui_.coach_hide_timer->start();
  log().info("引导气泡: 首次展示（双击电脑音乐里的歌曲即可加歌）");
}

void MainWindow::_exit_pick_mode() {
  // A banner that is still visible without a playlist id is cleared away too; with neither there
  // is nothing to leave.
  if (!library_.pick_playlist_id && !ui_.pick_banner->isVisible()) return;
  library_.pick_playlist_id.reset();
  library_.pick_added = 0;
  ui_.pick_banner->hide();
}

void MainWindow::_position_coach() {
  QTabBar* bar = ui_.content_tabs->tabBar();
  const QRect rect = bar->tabRect(MUSIC_TAB_INDEX);
  // An invisible or missing tab has no rectangle to point at, so the bubble keeps its place.
  if (rect.isNull()) return;
  const QPoint anchor = bar->mapTo(this, rect.bottomLeft());
  // Fits the bubble to its content first, as the width read next decides the position.
  ui_.coach_bubble->adjustSize();
  const int w = ui_.coach_bubble->width();
  const int centre = anchor.x() + rect.width() / 2;
  // Centres the bubble under the tab but keeps 8 pixels to the window's edges. With a window of
  // 800, a bubble of 200 and a tab centre at 50, the wanted -50 becomes 8. In a window too narrow
  // for both margins the left one wins.
  const int x = std::max(8, std::min(centre - w / 2, width() - w - 8));
  ui_.coach_bubble->move(x, anchor.y() + 4);
  // The pointer is given relative to the bubble, so it still aims at the tab after the shift: in
  // that example 50 - 8 = 42.
  ui_.coach_bubble->set_pointer(centre - x);
}

// Hides the bubble and stops the timer that would do so, but leaves the other coach timer running.
// The cancel below stops both.
void MainWindow::_dismiss_coach() {
  if (ui_.coach_hide_timer) ui_.coach_hide_timer->stop();
  if (ui_.coach_bubble && ui_.coach_bubble->isVisible()) ui_.coach_bubble->hide();
}

void MainWindow::_cancel_coach() {
  _stop_coach_timers();
  _dismiss_coach();
}

void MainWindow::_stop_coach_timers() {
  // The timers are tested for null, so this can be called before they have been created.
  if (ui_.coach_timer) ui_.coach_timer->stop();
  if (ui_.coach_hide_timer) ui_.coach_hide_timer->stop();
}

bool MainWindow::_load_coach_pick_seen() const {
  try {
    return providers::platform::load_coach_pick_seen();
  } catch (const std::exception&) {
    return false;  // unreadable counts as not seen
  }
}

}  // namespace corvalen::ui
