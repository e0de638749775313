// The window's library tab: the table's queries and their texts, the music folders, the scan
// with its refreshes, and the one report of a database failure.
#include "ui/main_window/main_window.h"

#include "application/library/folder_probe.h"
#include "ui/common/message_feedback.h"
#include "ui/common/switch.h"
#include "ui/library/add_songs_guidance.h"
#include "ui/library/library_filter.h"
#include "ui/library/library_view.h"
#include "ui/library_window_fixture.h"
#include "ui/playlists/playlist_detail.h"
#include "ui/playlists/playlist_row.h"
#include "storage/playlist_repo.h"
#include "providers/local.h"
#include "support/seam_scope.h"
#include "util/drive_identity.h"
#include "util/fs.h"

#include <QCheckBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>

namespace corvalen::ui {
namespace {

using test::Latch;
using test::wait_until;

// Adds views of the captured INFO log to the shared window fixture. A refresh logs one start line
// and one completion line, so tests count queries here instead of guessing from the table. Tests
// that count clear logs_ first, because building the window already logs a refresh.
class Library : public test::LibraryWindowTest {
 protected:
  QStringList info() { return logs_.messages(INFO); }
  // Matches by prefix because the refresh lines go on with details that differ from run to run,
  // such as the sort order and the elapsed time.
  int info_count(const QString& prefix) {
    int n = 0;
    for (const QString& m : info())
      if (m.startsWith(prefix)) ++n;
    return n;
  }
};

// Runs on both sides of the 500 row cap: 300 tracks are all rendered and give no notice, 900
// render 500 rows while both counters still say 900.
TEST_F(Library, FullRefreshCapsTheTableAndReportsTheCut) {
  for (const auto& [n, cut] : {std::pair(300, false), std::pair(900, true)}) {
    SCOPED_TRACE(n);
    // The old window goes before its data does. The later call of window() then builds a new one,
    // whose constructor reads the new set of tracks.
    window_.reset();
    conn_->execute("DELETE FROM tracks");
    conn_->commit();
    const int64_t m = music_folder(QStringLiteral("m"));
    tracks(m, root("m"), n);
    // Cleared after the tracks are written and before the window exists, so the log below starts
    // with the constructor's own refresh.
    logs_.clear();
    MainWindow& w = window();  // the constructor refreshes once
    EXPECT_TRUE(A::library(w).library_loaded);
    // The row count is what the table renders, the two counters are what the query matched. For
    // 900 tracks they differ: 500 rows, but 900 visible and 900 in total.
    EXPECT_EQ(table()->rowCount(), std::min(n, 500));
    EXPECT_EQ(A::library(w).visible_track_count, n);
    EXPECT_EQ(A::library(w).total_track_count, n);
    const QString notice = QStringLiteral("已显示 500/900 首");
    // Checked before reload_tracks() is called, so the cut must already have been logged by the
    // constructor's refresh. Comparing with cut also proves the line is absent for 300 tracks.
    EXPECT_EQ(info().contains(QStringLiteral("曲目表截断: 已显示 500/900 首（上限 500，其余不渲染）")), cut);
    // The notice comes back as the return value and also lands on the status line. Without a cut
    // the result is empty and the status line is left alone.
    EXPECT_EQ(w.reload_tracks(), cut ? std::optional(notice) : std::nullopt);
    EXPECT_EQ(message(), cut ? notice : QStringLiteral("未发现设备"));  // the start's device status stays
    const QString done = info().filter(QStringLiteral("曲库表刷新完成")).last();
    // Compared only up to the elapsed time, which varies. For 900 tracks the text reads 900/900
    // visible and 500 rendered; the first arg() call fills both places of %1.
    EXPECT_TRUE(
        done.startsWith(QStringLiteral("曲库表刷新完成: 可见 %1/%1 首（目录过滤=关，渲染 %2，排序=默认 升序，耗时 ")
                            .arg(n)
                            .arg(std::min(n, 500))))
        << done.toStdString();
  }
}

// Proves that sorting happens in the query and not among the rendered rows: the track that must
// come first after sorting is not in the table at all beforehand.
TEST_F(Library, HeaderClicksSortTheWholeLibraryInTheQuery) {
  const int64_t m = music_folder(QStringLiteral("m"));
  // The longest track sorts last by default, beyond the 500 rendered rows.
  tracks(m, root("m"), 600, {}, [](int i, domain::Track& t) {
    // Only the last of the 600 tracks gets this duration, so the lookup by duration below finds
    // exactly one id.
    if (i == 599) t.duration_ms = 999999;
  });
  MainWindow& w = window();
  w.show();
  const int64_t longest = conn_->query_one("SELECT id FROM tracks WHERE duration_ms = 999999")->at(0).to_int();
  // The precondition of the test. If the longest track were already rendered, sorting the 500 rows
  // in the widget would pass as well.
  for (int r = 0; r < table()->rowCount(); ++r) ASSERT_NE(table()->track_id_at(r), longest);
  logs_.clear();
  QHeaderView* header = table()->horizontalHeader();
  const int duration = library_view::column_index(QStringLiteral("duration"));
  // A point just inside the left edge of the duration section, in the coordinates of the header's
  // viewport, which is the widget that receives the clicks.
  const QPoint at(header->sectionViewportPosition(duration) + 5, header->height() / 2);
  // The first click on the column sorts ascending, the second turns the order round. Only the
  // state after both is checked: longest first and the downward arrow in the label.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(table()->track_id_at(0), longest);
  EXPECT_EQ(table()->header_labels()[duration], QStringLiteral("时长 ▼"));
  EXPECT_EQ(message(), QStringLiteral("已按「时长」降序排序（已显示 500/600 首）"));
  EXPECT_EQ(info_count(QStringLiteral("曲库表刷新开始: 排序=duration")), 2);  // one query per click
}

// 37 of the 100 titles carry the search text in their middle, so the count also shows that a match
// need not start the title.
TEST_F(Library, SearchRunsOnceAfterTheTypingSettles) {
  const int64_t m = music_folder(QStringLiteral("m"));
  tracks(m, root("m"), 100, {}, [](int i, domain::Track& t) {
    if (i < 37) t.title = QStringLiteral("xabcx %1").arg(i);
  });
  MainWindow& w = window();
  logs_.clear();
  QLineEdit* box = A::ui(w).search_edit;
  box->setText(QStringLiteral(" abc "));
  // The text change only starts a delay, so the test waits for the completed refresh in the log
  // rather than expecting rows at once.
  ASSERT_TRUE(wait_until([&] { return info_count(QStringLiteral("曲库表刷新完成")) == 1; }));
  // Both texts trim to the same word, so the second change must not start a query. The pause that
  // follows gives a wrongly started search time to show up in the log before the counts are
  // checked.
  box->setText(QStringLiteral(" abc  "));  // only blanks changed
  test::pump_events(400);
  EXPECT_EQ(info().filter(QStringLiteral("曲库搜索")), QStringList{"曲库搜索: 'abc'"});
  EXPECT_EQ(info_count(QStringLiteral("曲库表刷新开始")), 1);
  EXPECT_EQ(message(), QStringLiteral("搜索「abc」：37 首"));
  EXPECT_EQ(table()->rowCount(), 37);
  // An empty box brings back all 100 rows, again after the delay. The status line keeps the text
  // of the search before it.
  box->clear();
  ASSERT_TRUE(wait_until([&] { return table()->rowCount() == 100; }));
  EXPECT_EQ(A::library(w).search_text, QString());
  EXPECT_EQ(message(), QStringLiteral("搜索「abc」：37 首"));  // no search text of its own
}

// Five folders of 160 tracks make 800. With no folder ticked 0 of 800 are visible, with one ticked
// 160 of 800; the total stays the size of the library, not of the selection.
TEST_F(Library, FolderTicksNarrowTheQueryAndReportTheirCounts) {
  const int64_t m = music_folder(QStringLiteral("m"));
  for (const char* folder : {"A", "B", "C", "D", "E"}) tracks(m, root("m"), 160, QString::fromLatin1(folder));
  MainWindow& w = window();
  LibraryFilterPanel* panel = A::ui(w).folder_filter;
  // One node for each sub-folder that holds songs; the music folder above them is not counted. The
  // 5 in the texts below is this number.
  ASSERT_EQ(panel->node_count(), 5);
  logs_.clear();
  // The row count is read straight after the call, so the filter has to refresh the table
  // synchronously, unlike the search box with its delay.
  panel->on_select_none();
  EXPECT_EQ(table()->rowCount(), 0);
  EXPECT_EQ(message(), QStringLiteral("目录过滤: 勾选 0/5 个目录，可见 0/800 首"));
  EXPECT_TRUE(info().contains(QStringLiteral("目录过滤: 勾选 0/5 个目录 可见 0/800 首")));
  EXPECT_TRUE(
      info().filter(QStringLiteral("曲库表刷新完成")).last().contains(QStringLiteral("目录过滤=勾选 0 个目录")));
  panel->tree->set_node_checked(root("m") + QStringLiteral("/C"), true);
  EXPECT_EQ(table()->rowCount(), 160);
  EXPECT_EQ(message(), QStringLiteral("目录过滤: 勾选 1/5 个目录，可见 160/800 首"));
  // Two absent lists mean that no filter is set. Otherwise the sizes of the two lists are added
  // up: two entries and one entry give 3 folders.
  EXPECT_EQ(MainWindow::_filter_brief(std::nullopt, std::nullopt), QStringLiteral("关"));
  EXPECT_EQ(MainWindow::_filter_brief(QStringList{"a", "b"}, QStringList{"c"}), QStringLiteral("勾选 3 个目录"));
}

// A failed first read must leave library_loaded false, because that flag is what lets a later
// visit to the tab try again.
TEST_F(Library, ADatabaseThatCannotBeOpenedAtStartIsReportedAndRetriedOnTheTab) {
  const int64_t m = music_folder(QStringLiteral("m"));
  tracks(m, root("m"), 3);
  bool locked = true;
  // Replaced before the window is built, since the constructor already opens the database. The
  // lambda holds the flag by reference, so clearing it later makes the same connector succeed.
  test::SeamScope scope(LibrarySeams::connect(), LibrarySeams::Connector([&](const std::filesystem::path& p, bool ro) {
                          if (locked) throw DatabaseBusyError("database is locked");
                          return ro ? storage::connect_readonly(p) : storage::connect(p);
                        }));
  MainWindow& w = window();
  EXPECT_FALSE(A::library(w).library_loaded);
  // The playlist list is read first at start-up, then the library table; each reports.
  EXPECT_EQ(dialogs_->boxes(), (QStringList{"错误|数据库操作失败（刷新歌单）：database is locked",
                                            "错误|数据库操作失败（刷新曲目表）：database is locked"}));
  EXPECT_EQ(message(), QStringLiteral("数据库失败: database is locked"));
  const auto errors = logs_.records();
  // Looked up by the name of the operation, because the playlist list fails in the same start. The
  // log text has an ASCII colon where the dialog has a full-width one, so the two strings are not
  // interchangeable.
  const auto it = std::find_if(errors.begin(), errors.end(), [](const LogRecord& r) {
    return r.level == ERROR && r.message.contains(QStringLiteral("刷新曲目表"));
  });
  ASSERT_NE(it, errors.end());
  EXPECT_EQ(it->message, QStringLiteral("数据库操作失败（刷新曲目表）: database is locked"));
  EXPECT_FALSE(it->traceback.isEmpty());
  locked = false;
  // Switching to the tab is the only trigger here; no reload is called. The three rows therefore
  // come from the retry.
  A::ui(w).content_tabs->setCurrentIndex(MUSIC_TAB_INDEX);
  EXPECT_TRUE(A::library(w).library_loaded);
  EXPECT_EQ(table()->rowCount(), 3);
}

// ---- music folders ----

TEST_F(Library, AddingAFolderProbesItStoresItAndScans) {
  // Goes through the outcomes in turn: cancelled, missing folder, denied folder, stored twice, and
  // stored while another task runs. The counts of boxes, rows and scans build on the steps before
  // them, so the order matters.
  MainWindow& w = window();
  int scans = 0;
  // The scan is replaced by a counter that returns 0, which is the number in the completion text
  // further down. It runs as a task, so the counter is read only once the window is no longer
  // busy.
  test::SeamScope scan(LibrarySeams::scan_library(),
                       std::function<int64_t(const QString&, const application::ScanLibraryOptions&)>(
                           [&](const QString&, const application::ScanLibraryOptions&) -> int64_t {
                             ++scans;
                             return 0;
                           }));
  const QString music = QString::fromStdString((appdata_.root() / "music").string());
  QDir().mkpath(music);

  // No path answer has been queued yet, which the folder dialog of the fixture treats as a cancel.
  w.on_add_root();  // cancelled
  EXPECT_TRUE(info().contains(QStringLiteral("UI 添加文件夹: 用户取消")));

  // This folder does not exist, so the real probe fails and its system error text reaches the box,
  // path included.
  dialogs_->path_answers = {appdata_.path() + QStringLiteral("/missing")};
  w.on_add_root();
  EXPECT_EQ(dialogs_->boxes().last(),
            QStringLiteral("无法访问该文件夹|目录不可用：[Errno 2] No such file or directory: '%1/missing'")
                .arg(appdata_.path()));
  {
    // Denies every folder, but only inside this block. The rounds below need the real opener
    // again.
    test::SeamScope denied(application::folder_opener(),
                           std::function<int(const QString&)>([](const QString&) { return EACCES; }));
    dialogs_->path_answers = {music};
    w.on_add_root();
  }
  EXPECT_TRUE(dialogs_->boxes().last().startsWith(
      QStringLiteral("无法访问该文件夹|系统拒绝访问所选文件夹，未添加。\n\n请确认当前用户对该文件夹有读取和进入权限")));
  // A folder that fails its probe must leave no row behind, whether it was missing or denied.
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_sources"), 0);

  // Adding a stored folder again still starts a scan, which is why the scan count rises to 2 while
  // the folder count stays at 1.
  for (int round = 0; round < 2; ++round) {  // the second time the folder is already stored
    dialogs_->path_answers = {music};
    w.on_add_root();
    ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }));
    EXPECT_EQ(scans, round + 1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_sources"), 1);
  // Both boxes stem from the two failed probes; the successful rounds opened none.
  EXPECT_EQ(dialogs_->boxes().size(), 2u);
  EXPECT_EQ(message(), QStringLiteral("扫描完成: 0 首"));

  // Another task runs: the folder is stored, the receipt stays, the refusal is the only box.
  Latch gate;
  // The task blocks on the gate, so the window is sure to be busy while the next folder is added.
  // Without the gate the task could end first and the scan would simply start.
  w._run_async(QStringLiteral("别的任务"), Operation{QStringLiteral("other"), [&](TaskCall&) {
                                                       gate.wait();
                                                       return QVariant();
                                                     }});
  const QString other = QString::fromStdString((appdata_.root() / "other").string());
  QDir().mkpath(other);
  dialogs_->path_answers = {other};
  w.on_add_root();
  // Storing the folder and scanning it are separate steps: the refused scan does not take the new
  // row back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_sources"), 2);
  EXPECT_EQ(message(), QStringLiteral("已添加扫描根: ") + other);
  EXPECT_EQ(dialogs_->boxes().last(), QStringLiteral("忙|有任务进行中，请稍候"));
  // A refused scan must not leave the scan state switched on, since no task would end it.
  EXPECT_FALSE(A::library(w).scan_in_progress);
  // The worker still waits on a gate that lives on this stack frame, so it is released and the
  // task finished before the test returns.
  gate.release();
  ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }));
}

TEST_F(Library, TheDedupeSwitchOfTheBuiltPageIsOnAtStartAndFeedsTheScan) {
  MainWindow& w = window();
  // Filled by the scan and read at the end, after the window has gone idle, with one entry for
  // each scan that really ran.
  std::vector<bool> seen;
  test::SeamScope scan(LibrarySeams::scan_library(),
                       std::function<int64_t(const QString&, const application::ScanLibraryOptions&)>(
                           [&](const QString&, const application::ScanLibraryOptions& options) -> int64_t {
                             seen.push_back(options.dedupe);
                             return 0;
                           }));
  // Found in the widget tree as a user meets it: beside the scan button on the library page.
  QCheckBox* dedupe = nullptr;
  for (QCheckBox* box : w.findChildren<QCheckBox*>())
    if (box->text() == QStringLiteral("去重 (1) 副本")) dedupe = box;
  ASSERT_NE(dedupe, nullptr);
  ASSERT_NE(qobject_cast<SwitchCheckBox*>(dedupe), nullptr);
  QPushButton* scan_button = nullptr;
  // Searches only the direct children of the switch's own parent. A scan button elsewhere in the
  // window would not be found, so this also checks that the two stand side by side.
  for (QPushButton* button : dedupe->parentWidget()->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
    if (button->text() == QStringLiteral("扫描")) scan_button = button;
  ASSERT_NE(scan_button, nullptr);
  EXPECT_TRUE(dedupe->isChecked());
  EXPECT_TRUE(dedupe->isEnabled());

  // Each scan must end before the next click, because a second task is refused while one runs. The
  // recorded values are then the default, on, followed by the switched state, off.
  scan_button->click();
  ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }));
  dedupe->click();
  EXPECT_FALSE(dedupe->isChecked());
  scan_button->click();
  ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }));
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

// Three calls on one folder: a path in the wrong letter case that matches nothing, a declined
// removal and a confirmed one. The last two spell the path with an extra dot segment, which
// cleaning has to remove before the match.
TEST_F(Library, RemovingAFolderMatchesItsCleanedPathExactly) {
  const int64_t m = music_folder(QStringLiteral("m"));
  tracks(m, root("m"), 4);
  const int64_t pid = storage::PlaylistRepo(*conn_).create(QStringLiteral("晨跑"));
  // Uses the ids 1 to 3 directly, which relies on the four tracks above being the first rows.
  // Three of the four are members, so the question below must speak of 3 memberships and not of 4
  // tracks.
  storage::PlaylistRepo(*conn_).add_tracks(pid, {1, 2, 3});
  MainWindow& w = window();

  // Other letter case: nothing matches, nothing is asked about members, yet the receipt shows.
  QString upper = root("m");
  // Changes only the last letter, from m to M, so the rest of the path still agrees with the
  // stored one.
  upper[upper.size() - 1] = QLatin1Char('M');
  // One queued answer serves one dialog. The call after this one finds the queue empty and gets
  // the default, No.
  dialogs_->message_answers = {QMessageBox::Yes};
  w.on_remove_root(upper);
  EXPECT_EQ(dialogs_->boxes().last(),
            QStringLiteral(
                "移除扫描根|从音乐库移除这个扫描根？\n%1\n\n只删除库记录（含该目录下的曲目行），磁盘文件不会被删除。")
                .arg(upper));
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_sources"), 1);
  EXPECT_EQ(message(), QStringLiteral("已移除扫描根: %1（磁盘文件未动）").arg(upper));

  const QString dotted = root("m") + QStringLiteral("/./");
  w.on_remove_root(dotted);  // No (the default)
  EXPECT_TRUE(dialogs_->boxes().last().endsWith(QStringLiteral("\n这些曲目在歌单中的 3 条成员关系也会一并删除。")));
  EXPECT_TRUE(info().contains(QStringLiteral("移除扫描根取消: ") + dotted));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 4);

  dialogs_->message_answers = {QMessageBox::Yes};
  // Removing the folder takes its tracks along, and the tracks take their playlist places along,
  // so all three counts drop to zero.
  w.on_remove_root(dotted);
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_sources"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_tracks"), 0);
  EXPECT_EQ(table()->rowCount(), 0);
  // The log names the path as it was passed in, dot segment included, next to the id of the row
  // that the cleaned path matched.
  EXPECT_TRUE(info().contains(QStringLiteral("移除扫描根完成: %1 (id=%2)").arg(dotted).arg(m)));
}

// Another connection holds the write lock while the user confirms a removal. The failure must
// leave the stored folder and the table as they were.
TEST_F(Library, ALockedDatabaseWhileRemovingIsReportedOnce) {
  music_folder(QStringLiteral("m"));
  test::SeamScope fast(LibrarySeams::connect(), LibrarySeams::Connector([](const std::filesystem::path& p, bool ro) {
                         return ro ? storage::connect_readonly(p, 50) : storage::connect(p, 50);
                       }));
  MainWindow& w = window();
  const int rows_before = table()->rowCount();
  conn_->execute("INSERT INTO music_sources (provider, root_path) VALUES ('local', '/held')");  // holds the write lock
  dialogs_->message_answers = {QMessageBox::Yes};
  w.on_remove_root(root("m"));
  // Ends the lock and also takes back the uncommitted folder, so the single row counted below is
  // the one the removal failed to delete.
  conn_->rollback();
  EXPECT_EQ(message(), QStringLiteral("数据库失败: database is locked"));
  EXPECT_EQ(dialogs_->boxes().last(), QStringLiteral("错误|数据库操作失败（移除扫描根）：database is locked"));
  // Compares the whole list of ERROR messages, so a second report of the same failure would break
  // the test.
  EXPECT_EQ(logs_.messages(ERROR), QStringList{"数据库操作失败（移除扫描根）: database is locked"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_sources"), 1);
  EXPECT_EQ(table()->rowCount(), rows_before);
}

// Ten unreachable folders are all listed, while eleven show ten names and an ellipsis. The removal
// is not limited to the names shown: the message counts all of them.
TEST_F(Library, PurgeListsTenFoldersAndRemovesThemAll) {
  for (const auto& [n, ellipsis] : {std::pair(10, false), std::pair(11, true)}) {
    SCOPED_TRACE(n);
    window_.reset();
    // Clears the folders of the previous round, including the reachable one that its purge kept.
    conn_->execute("DELETE FROM music_sources");
    conn_->commit();
    // The one folder that can be reached. It is the single row left after each purge.
    music_folder(QStringLiteral("here"));
    // Numbers are padded to two digits, so gone09 is the tenth folder and gone10 the eleventh.
    // These folders are stored in the library without being reachable on disk.
    for (int i = 0; i < n; ++i) music_folder(QStringLiteral("gone%1").arg(i, 2, 10, QLatin1Char('0')), false);
    MainWindow& w = window();
    dialogs_->message_answers = {QMessageBox::Yes};
    w.on_purge_unreachable_roots();
    const QString box = dialogs_->boxes().last();
    EXPECT_TRUE(box.startsWith(
        QStringLiteral("清理不可访问的扫描根|以下扫描根当前不可访问（设备未插/目录已移走/无权限）：\n\n")));
    EXPECT_TRUE(box.contains(root("gone09")));
    // Holds in both rounds for different reasons: with ten folders there is no gone10, with eleven
    // it is the one left out of the list.
    EXPECT_FALSE(box.contains(QStringLiteral("gone10")));  // the first ten only
    EXPECT_EQ(box.contains(QStringLiteral("\n…\n")), ellipsis);
    EXPECT_TRUE(box.endsWith(QStringLiteral("\n\n从音乐库移除它们的库记录？磁盘文件不会被删除。")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM music_sources"), 1);
    EXPECT_EQ(message(), QStringLiteral("已清理 %1 个不可访问的扫描根（磁盘文件未动）").arg(n));
    EXPECT_TRUE(info().contains(QStringLiteral("清理不可访问扫描根完成: %1 个").arg(n)));
  }
  const size_t boxes = dialogs_->boxes().size();
  // After the last round nothing unreachable is left, so the call reports that on the status line
  // and opens no dialog.
  window().on_purge_unreachable_roots();
  EXPECT_EQ(message(), QStringLiteral("没有不可访问的扫描根"));
  EXPECT_EQ(dialogs_->boxes().size(), boxes);
}

// A music folder that opens but holds nothing while the library holds songs of it (the user
// emptied it; a scan keeps its songs) is offered beside the unreachable ones; an empty folder of no
// songs and a folder with files in it are not.
TEST_F(Library, PurgeOffersAnEmptiedFolderWithSongsToo) {
  const int64_t emptied = music_folder(QStringLiteral("emptied"));
  // Adds rows to the library only; no files are written. The folder therefore opens, holds nothing
  // and still has three songs.
  tracks(emptied, root("emptied"), 3);
  music_folder(QStringLiteral("spare"));
  const int64_t full = music_folder(QStringLiteral("full"));
  tracks(full, root("full"), 2);
  // A single file is enough to make the folder count as not empty, although the second of its two
  // songs has no file either.
  QFile file(root("full") + QStringLiteral("/t0000.mp3"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  music_folder(QStringLiteral("gone"), false);
  MainWindow& w = window();
  dialogs_->message_answers = {QMessageBox::Yes};
  w.on_purge_unreachable_roots();
  // The whole text is compared, which also proves that the spare and the full folder are not
  // named. With no playlist in play there is no sentence about memberships.
  EXPECT_EQ(dialogs_->boxes().last(),
            QStringLiteral("清理不可访问的扫描根|以下扫描根当前不可访问（设备未插/目录已移走/无权限）：\n\n") +
                root("gone") + QStringLiteral("\n\n以下扫描根是空的，库中它们的歌曲已不在：\n\n") + root("emptied") +
                QStringLiteral("\n\n从音乐库移除它们的库记录？磁盘文件不会被删除。"));
  EXPECT_EQ(message(), QStringLiteral("已清理 2 个不可访问的扫描根（磁盘文件未动）"));
  // Four folders less the unreachable and the emptied one leave two, and the two tracks left
  // belong to the full folder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_sources"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 2);
}

// Songs of a drive not attached (a drive below a music folder, retired; a drive unplugged from its
// music folder, whose empty mount point is left) are offered by folder, with their places in
// playlists, said as on a drive not attached and never as gone; they go, their music folders stay.
TEST_F(Library, PurgeOffersSongsOfADriveNotAttachedByFolder) {
  // Every path is now reported as lying on the same drive, so songs recorded with any other drive
  // id count as being on one that is not attached. The former query is kept for putting back at
  // the end.
  const mounts::detail::DriveQuery previous = mounts::detail::set_drive_query(
      [](const QString&) -> std::optional<QString> { return QStringLiteral("uuid:HOME"); });
  const int64_t m = music_folder(QStringLiteral("m"));
  tracks(m, root("m"), 2);
  QFile file(root("m") + QStringLiteral("/t0000.mp3"));  // the music folder holds its own songs
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  // These three rows lie below a music folder that is itself readable, so they have to be told
  // apart by their drive and not by their folder.
  tracks(m, root("m"), 3, QStringLiteral("usb"), [](int, domain::Track& t) { t.drive = QStringLiteral("uuid:USB"); });
  const int64_t unplugged = music_folder(QStringLiteral("unplugged"));
  // Its folder exists and is empty, which would otherwise fit the offer for emptied folders. The
  // recorded drive has to take precedence.
  tracks(unplugged, root("unplugged"), 1, {}, [](int, domain::Track& t) { t.drive = QStringLiteral("uuid:X"); });
  {
    storage::PlaylistRepo playlists(*conn_);
    const int64_t own = playlists.create(QStringLiteral("own"));
    // Puts two of the three songs into a playlist, so the expected line shows 3 songs and 2
    // places. The folder whose song is in no playlist shows its song count alone.
    for (const storage::Row& r : conn_->query("SELECT id FROM tracks WHERE path LIKE '%/usb/%' LIMIT 2"))
      playlists.add_track(own, r.at(0).to_int());
    // Committed before the window is built, because the window reads through connections of its
    // own and uncommitted rows are invisible to them.
    conn_->commit();
  }
  MainWindow& w = window();
  dialogs_->message_answers = {QMessageBox::Yes};
  w.on_purge_unreachable_roots();
  EXPECT_EQ(dialogs_->boxes().last(),
            QStringLiteral(
                "清理不可访问的扫描根|以下文件夹中的歌曲所在磁盘未连接（磁盘不再使用、或已换成另一块时可移除）：\n\n") +
                root("m") + QStringLiteral("/usb（3 首，2 个歌单位置）\n") + root("unplugged") +
                QStringLiteral("（1 首）\n\n从音乐库移除它们的库记录？磁盘文件不会被删除。\n这些曲目在歌单中的 2 "
                               "条成员关系也会一并删除。"));
  // The 3 songs of the sub-folder and the 1 of the unplugged folder. Songs are counted here, not
  // folders, since both music folders stay.
  EXPECT_EQ(message(), QStringLiteral("已移除 4 首所在磁盘未连接的歌曲（磁盘文件未动）"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_sources"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_tracks"), 0);
  // The query was set outside the window and outlives it, so the former one goes back for the
  // tests that follow.
  mounts::detail::set_drive_query(previous);
}

// Songs a scan held because a folder that cannot be read may hold them are offered by that folder,
// with their places in playlists, said as what they are; a held song back at its path is not.
// Only the offered songs go, their music folder stays.
TEST_F(Library, PurgeOffersSongsHeldForAFolderThatCannotBeRead) {
  const int64_t m = music_folder(QStringLiteral("m"));
  // Three rows, and only the first gets a file below. The other two are the songs that are really
  // missing.
  tracks(m, root("m"), 3);
  QFile file(root("m") + QStringLiteral("/t0000.mp3"));  // back at its path
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  const QString locked = root("m") + QStringLiteral("/locked");
  ASSERT_TRUE(QDir().mkpath(locked));
  {
    storage::LibraryRepo repo(*conn_);
    // All three songs are recorded as held, including the one that is back. The purge therefore
    // has to look at the disk again and cannot just offer the stored list.
    storage::HeldSongs held{.folders = {locked}, .tracks = {}};
    for (const storage::Row& r : conn_->query("SELECT id FROM tracks ORDER BY path"))
      held.tracks.push_back(r.at(0).to_int());
    repo.set_held_songs(m, held);
    storage::PlaylistRepo playlists(*conn_);
    const int64_t own = playlists.create(QStringLiteral("own"));
    for (const int64_t id : held.tracks) playlists.add_track(own, id);
    conn_->commit();
  }
  using Open = std::function<int(const QString&)>;
  // Reports a permission error for this one folder and success for the rest. The result does not
  // depend on the rights of the user who runs the tests.
  const test::SeamScope<Seam<Open>, Open> unreadable(
      providers::detail::open_fault, Open([locked](const QString& dir) { return dir == locked ? EACCES : 0; }));
  MainWindow& w = window();
  dialogs_->message_answers = {QMessageBox::Yes};
  w.on_purge_unreachable_roots();
  EXPECT_EQ(dialogs_->boxes().last(),
            QStringLiteral(
                "清理不可访问的扫描根|以下歌曲已不在原处，因文件夹无法读取而暂时保留（可能被移进了这些文件夹）：\n\n") +
                locked +
                QStringLiteral(
                    "（2 首，2 个歌单位置）\n\n从音乐库移除它们的库记录？磁盘文件不会被删除。\n这些曲目在歌单中的 2 "
                    "条成员关系也会一并删除。"));
  EXPECT_EQ(message(), QStringLiteral("已移除 2 首因文件夹无法读取而暂时保留的歌曲（磁盘文件未动）"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_sources"), 1);
  // The song that is back at its path keeps both its row and its place in the playlist.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_tracks"), 1);
}

// ---- scans ----

// A scan of the test's own on the worker thread: writes its batches, reports progress and waits
// at the gates the test opens.
struct ScriptedScan {
  Latch batch_written_gate;
  // Holds the scan open after its batch. A test that releases it before starting the scan gets one
  // that runs straight through.
  Latch finish_gate;
  // Set on the worker and polled by the test, hence atomic. Once true, the batch is stored,
  // progress has been reported and only the finish gate lies ahead.
  std::atomic<bool> batch_written{false};
  // Runs on the worker with the scan's own repository. Left empty, the scan changes nothing in the
  // database.
  std::function<void(storage::LibraryRepo&)> write;
  // Makes the scan throw after the gate instead of returning, unless it was cancelled first.
  bool fail = false;
  // Split into two reports: 2 becomes 1 and 1, 3 becomes 2 and 1. A half that is zero is not
  // reported, so 1 gives one report and 0 gives none.
  int64_t stored = 0;  // the tracks it tells the window it catalogued

  // The batch: n new songs titled "new" directly in the music folder.
  void adds(int64_t source, const QString& folder, int n) {
    // Captures by copy, because the function runs later on the worker, when the arguments of this
    // call are gone.
    write = [=](storage::LibraryRepo& repo) {
      std::vector<domain::Track> more;
      for (int i = 0; i < n; ++i) {
        domain::Track t;
        t.path = folder + QStringLiteral("/new%1.mp3").arg(i);
        // Each song gets a hash of its own, so no two of the batch look like the same file.
        t.sha256 = QStringLiteral("n%1").arg(i);
        t.title = QStringLiteral("new");
        more.push_back(t);
      }
      repo.upsert_tracks(source, more);
    };
  }

  std::function<int64_t(const QString&, const application::ScanLibraryOptions&)> fn() {
    // Refers to this object from the worker, so the object has to outlive the scan. The tests wait
    // until the window is idle before it goes out of scope.
    return [this](const QString& db, const application::ScanLibraryOptions& o) -> int64_t {
      {
        // The connection closes with the inner block, before the progress report and the wait, so
        // the window can read the batch while the scan is held at the gate.
        auto conn = storage::connect(db);
        storage::LibraryRepo repo(*conn);
        if (write) write(repo);
      }
      // In two batches, as a scan stores them.
      for (const int64_t batch : {stored - stored / 2, stored / 2})
        if (batch) o.on_stored(batch);
      // This report is what marks the window's scan as dirty. It comes after the batch is stored,
      // so a refresh it leads to finds the new rows.
      o.on_progress(QStringLiteral("扫描"), 100, 0, QStringLiteral("/m/a.mp3"));
      batch_written = true;
      finish_gate.wait();
      // Checked only after the gate, so a test has to request the abort before releasing it.
      // Cancelling also comes before the scripted failure.
      o.check_cancelled();
      if (fail) throw std::runtime_error("扫描根消失");
      // A fixed number that matches no row count in these tests. A headline with 777 therefore
      // shows what the scan returned and not what the table counted.
      return 777;
    };
  }
};

TEST_F(Library, InScanRefreshRunsOnlyAfterProgressAndKeepsTheScrollPosition) {
  const int64_t m = music_folder(QStringLiteral("m"));
  tracks(m, root("m"), 600);
  // Counts read-only connections. The refresh at start does not raise it, as the check for 0
  // further down shows, so each one counted here is a refresh during the scan.
  int readers = 0;
  test::SeamScope counted(LibrarySeams::connect(),
                          LibrarySeams::Connector([&](const std::filesystem::path& p, bool ro) {
                            readers += ro ? 1 : 0;
                            return ro ? storage::connect_readonly(p) : storage::connect(p);
                          }));
  ScriptedScan scan;
  scan.adds(m, root("m"), 50);
  test::SeamScope seam(LibrarySeams::scan_library(), scan.fn());
  MainWindow& w = window();
  w.resize(1200, 700);
  w.show();
  A::ui(w).content_tabs->setCurrentIndex(MUSIC_TAB_INDEX);
  QScrollBar* bar = table()->verticalScrollBar();
  bar->setValue(300);

  w._refresh_tracks_during_scan();  // no scan: nothing
  w.on_scan();
  EXPECT_TRUE(A::library(w).scan_in_progress);
  EXPECT_TRUE(A::library(w).scan_refresh_timer->isActive());
  EXPECT_EQ(A::library(w).scan_refresh_timer->interval(), 2000);
  ASSERT_TRUE(wait_until([&] { return A::library(w).scan_dirty; }));
  // Clears the mark by hand to stand for a tick in which the scan reported nothing new. Such a
  // tick must not touch the database.
  A::library(w).scan_dirty = false;
  w._refresh_tracks_during_scan();  // a tick without new progress
  EXPECT_EQ(readers, 0);
  A::library(w).scan_dirty = true;
  // The fixture's clock in seconds. The refresh stores this time, and the end of the scan is
  // measured against it below.
  now_ = 2000.0;
  logs_.clear();
  w._refresh_tracks_during_scan();
  EXPECT_EQ(readers, 1);
  EXPECT_FALSE(A::library(w).scan_dirty);
  // 600 tracks from before plus the 50 of the batch, although the scan has not ended.
  EXPECT_EQ(A::library(w).total_track_count, 650);
  EXPECT_EQ(bar->value(), 300);  // the maximum is far above 300
  EXPECT_EQ(A::library(w).last_scan_refresh_at, 2000.0);
  EXPECT_TRUE(info().last().startsWith(QStringLiteral("扫描中增量刷新: 可见 650/650 首（排序=默认，耗时 ")));

  // Set directly, without the search box and its delay. The 50 songs of the batch match, too few
  // to scroll to 300, so the bar must stop at its new maximum.
  A::library(w).search_text = QStringLiteral("new");  // fewer rows: the position follows the maximum
  A::library(w).scan_dirty = true;
  w._refresh_tracks_during_scan();
  EXPECT_EQ(table()->rowCount(), 50);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_LT(bar->maximum(), 300);
  // Without this the final refresh would still be narrowed to the 50 matches and could not report
  // 500 of 650.
  A::library(w).search_text.clear();

  // The scan ends 0.2 s after that refresh: the final refresh waits 80 ms.
  now_ = 2000.2;
  scan.finish_gate.release();
  ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }));
  EXPECT_FALSE(A::library(w).scan_refresh_timer->isActive());
  EXPECT_FALSE(A::library(w).scan_in_progress);
  EXPECT_EQ(message(), QStringLiteral("扫描结束，正在刷新列表…"));
  // The fixture collects delayed calls instead of running them, each with its delay first. That
  // leaves the interim message in place to be checked until the timers are fired by hand.
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].first, 80);
  fire_timers();
  // Two sources in one message: 777 is the scan's result, 500 of 650 comes from the table's final
  // refresh.
  EXPECT_EQ(message(), QStringLiteral("扫描完成: 777 首\n已显示 500/650 首"));
}

// The table renders 500 rows at most. The line under it says so after every render that cuts,
// the refresh during a scan and the one after it included, whatever the status line says by then.
TEST_F(Library, TheLineUnderTheTableSaysItShows500OfAllWheneverItDoes) {
  const int64_t m = music_folder(QStringLiteral("m"));
  tracks(m, root("m"), 100);
  ScriptedScan scan;
  // 100 tracks fit the table, 596 more make 696. The cut thus first appears during the scan, not
  // at start.
  scan.adds(m, root("m"), 596);
  test::SeamScope seam(LibrarySeams::scan_library(), scan.fn());
  MainWindow& w = window();
  QLabel* line = A::ui(w).library_row_limit;
  EXPECT_TRUE(line->isHidden());

  w.on_scan();
  ASSERT_TRUE(wait_until([&] { return A::library(w).scan_dirty; }));
  // Called directly rather than waiting for the timer's tick.
  w._refresh_tracks_during_scan();
  EXPECT_FALSE(line->isHidden());
  EXPECT_EQ(line->text(), QStringLiteral("已显示 500/696 首"));
  now_ = 2000.0;  // the scan ends long after that refresh: the final one runs at once
  scan.finish_gate.release();
  ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }));
  EXPECT_TRUE(message().startsWith(QStringLiteral("扫描完成: 777 首"))) << message().toStdString();
  // The visible status line holds only the headline, while message() may go on with further lines.
  // The cut therefore needs a label of its own to stay in sight.
  EXPECT_EQ(A::feedback(w)->line()->text(), QStringLiteral("扫描完成: 777 首"));
  EXPECT_FALSE(line->isHidden());
  EXPECT_EQ(line->text(), QStringLiteral("已显示 500/696 首"));

  // Matches the titles t0090 to t0099. With ten rows nothing is cut and the label has to disappear
  // again.
  A::ui(w).search_edit->setText(QStringLiteral("t009"));  // ten of them: every one shown
  w._apply_library_search();
  EXPECT_EQ(table()->rowCount(), 10);
  EXPECT_TRUE(line->isHidden());
}

TEST_F(Library, FinalTextNamesSkippedFoldersTheFilterAndTheCutInOrder) {
  const int64_t m = music_folder(QStringLiteral("m"));
  // Stored without being reachable, so each scan has one folder to skip. The scripted scan says
  // nothing about it, so that part of the text is the window's own.
  music_folder(QStringLiteral("gone"), false);
  tracks(m, root("m"), 400, QStringLiteral("A"));
  tracks(m, root("m"), 400, QStringLiteral("B"));
  ScriptedScan scan;
  scan.finish_gate.release();
  test::SeamScope seam(LibrarySeams::scan_library(), scan.fn());
  MainWindow& w = window();
  // Leaves 400 of 800 tracks visible, below the cap, so the last line speaks of the filter and not
  // of a cut.
  A::ui(w).folder_filter->tree->set_node_checked(root("m") + QStringLiteral("/A"), false);
  w.on_scan();
  ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }));
  EXPECT_TRUE(timers_.empty());  // no in-scan refresh ran: the final refresh at once
  EXPECT_EQ(message(),
            QStringLiteral("扫描完成: 777 首\n跳过 1 个不可访问扫描根，请用「文件 → 清理不可访问的扫描根」处理：\n  - "
                           "%1\n目录过滤中，当前可见 400 首")
                .arg(root("gone")));
  // With everything ticked the 800 tracks exceed the cap, and the line about the cut takes the
  // place of the one about the filter.
  A::ui(w).folder_filter->tree->set_node_checked(root("m") + QStringLiteral("/A"), true);
  w.on_scan();
  ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }));
  EXPECT_EQ(message(),
            QStringLiteral("扫描完成: 777 首\n跳过 1 个不可访问扫描根，请用「文件 → 清理不可访问的扫描根」处理：\n  - "
                           "%1\n已显示 500/800 首")
                .arg(root("gone")));
}

// The real scan of a folder whose sub-folder is now a link to a drive that is not there: its
// songs stay, and the headline says what could not be read, in the warning tone.
TEST_F(Library, AScanThatCouldNotReadAFolderSaysSoInTheWarningTone) {
  music_folder(QStringLiteral("m"));
  const std::filesystem::path m = fs::to_path(root("m"));
  std::filesystem::create_directories(m / "drive");
  for (const char* name : {"a.mp3", "drive/b.mp3", "drive/c.mp3"}) {
    QFile f(fs::from_path(m / name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(name));  // content of its own
  }
  MainWindow& w = window();
  w.on_scan();
  ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }, 20000));
  EXPECT_EQ(message(), QStringLiteral("扫描完成: 3 首"));
  // Moves the sub-folder away and puts a link in its place whose target does not exist. The next
  // scan reads one file and must treat the two songs below the link as unreadable, not as deleted.
  std::filesystem::rename(m / "drive", m.parent_path() / "away");
  std::filesystem::create_directory_symlink(m.parent_path() / "unplugged", m / "drive");
  w.on_scan();
  ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }, 20000));
  const QString headline =
      QStringLiteral("扫描完成: 1 首（1 个文件夹无法读取，2 首歌曲未能读取；库中已有的记录保持不变）");
  EXPECT_EQ(A::feedback(w)->line()->text(), headline);
  // The list of folders goes only into the full message; the status line stays with the headline.
  EXPECT_EQ(message(), headline + QStringLiteral("\n无法读取的文件夹：\n  - ") + root("m") + QStringLiteral("/drive"));
  EXPECT_EQ(A::feedback(w)->line()->styleSheet(), QStringLiteral("color: ") + A::shell(w).theme->warn_fg + ";");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 3);
}

TEST_F(Library, AFailedOrAbortedScanEndsTheScanState) {
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort);
    window_.reset();
    ScriptedScan scan;
    scan.fail = !abort;
    test::SeamScope seam(LibrarySeams::scan_library(), scan.fn());
    MainWindow& w = window();
    w.on_scan();
    // Waits until the scan has started and passed its batch, so the abort below hits a running
    // scan and not one still to come.
    ASSERT_TRUE(wait_until([&] { return scan.batch_written.load(); }));
    if (abort) w._on_abort_task();
    scan.finish_gate.release();
    ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }));
    EXPECT_FALSE(A::library(w).scan_refresh_timer->isActive());
    EXPECT_FALSE(A::library(w).scan_in_progress);
    EXPECT_FALSE(A::library(w).scan_dirty);
    EXPECT_FALSE(message().startsWith(QStringLiteral("扫描完成")));
    // The cancelled text says 0 because this script reports no stored tracks. The failed one puts
    // the exception on a second line, below the advice.
    EXPECT_EQ(message(), abort ? QStringLiteral("扫描已取消: 已入库 0 首，未扫描到的曲目保持原样")
                               : QStringLiteral("扫描失败，请检查扫描根权限后重试\nRuntimeError: 扫描根消失"));
  }
}

// However a scan ends, what it stored and removed stays, and the window's counts follow it: the
// playlists in the side bar, the selected playlist and the library table. A cancelled scan says
// how many tracks it catalogued; a failed one keeps its failure on the line.
TEST_F(Library, TheWindowsCountsFollowAScanHoweverItEnds) {
  struct Case {
    const char* end;
    QString headline;
  };
  for (const Case& c : {Case{"finished", QStringLiteral("扫描完成: 777 首")},
                        Case{"cancelled", QStringLiteral("扫描已取消: 已入库 2 首，未扫描到的曲目保持原样")},
                        Case{"failed", QStringLiteral("扫描失败，请检查扫描根权限后重试")}}) {
    SCOPED_TRACE(c.end);
    window_.reset();
    conn_->execute("DELETE FROM tracks");
    conn_->commit();
    const int64_t m = music_folder(QStringLiteral("m"));
    tracks(m, root("m"), 10);
    storage::PlaylistRepo playlists(*conn_);
    // The playlist carries the name of the case, and the rounds delete their playlists at the end,
    // so each one starts with a single list.
    const int64_t pid = playlists.create(QStringLiteral("早泳 ") + QString::fromLatin1(c.end));
    std::vector<int64_t> ids;
    for (const storage::Row& r : conn_->query("SELECT id FROM tracks ORDER BY id")) ids.push_back(r.at(0).to_int());
    playlists.add_tracks(pid, ids);
    ScriptedScan scan;
    // Reported in two batches of one. The cancelled headline has to add them up to 2, independent
    // of the rows deleted below.
    scan.stored = 2;
    scan.fail = std::string(c.end) == "failed";
    // The scan saw 8 of the 10 files gone.
    scan.write = [&](storage::LibraryRepo&) {
      // Runs on the worker and so opens its own connection. Titles run from t0000 to t0009 and
      // compare as text, which leaves t0000 and t0001.
      auto own = storage::connect(db());
      own->execute("DELETE FROM tracks WHERE title >= 't0002'");
      own->commit();
    };
    // The cancelled case keeps the gate shut until the abort has been requested; the other two run
    // straight to their end.
    if (std::string(c.end) != "cancelled") scan.finish_gate.release();
    test::SeamScope seam(LibrarySeams::scan_library(), scan.fn());
    MainWindow& w = window();
    // Selected before the scan so that the detail page holds a snapshot of 10 songs, which must
    // follow the scan down to 2.
    ASSERT_TRUE(w._select_playlist_id(pid));
    ASSERT_TRUE(A::playlists(w).playlist_rows.count(pid));
    EXPECT_TRUE(A::playlists(w).playlist_rows.at(pid)->meta_text().startsWith(QStringLiteral("10 首")));
    // Rescanned from the library's own tab, which the user is still on at the end.
    A::ui(w).content_tabs->setCurrentIndex(MUSIC_TAB_INDEX);
    w.on_scan();
    if (std::string(c.end) == "cancelled") {
      ASSERT_TRUE(wait_until([&] { return scan.batch_written.load(); }));
      w._on_abort_task();
      scan.finish_gate.release();
    }
    ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }));
    EXPECT_TRUE(message().startsWith(c.headline)) << message().toStdString();
    ASSERT_TRUE(A::playlists(w).playlist_rows.count(pid));
    EXPECT_TRUE(A::playlists(w).playlist_rows.at(pid)->meta_text().startsWith(QStringLiteral("2 首")))
        << A::playlists(w).playlist_rows.at(pid)->meta_text().toStdString();
    // Bringing the counts up to date must neither change the selected playlist nor move the user
    // to another tab.
    EXPECT_EQ(w._current_playlist_id(), pid);
    EXPECT_EQ(A::ui(w).content_tabs->currentIndex(), MUSIC_TAB_INDEX);
    ASSERT_TRUE(A::ui(w).playlist_detail->snapshot());
    EXPECT_EQ(A::ui(w).playlist_detail->snapshot()->total, 2);
    EXPECT_EQ(A::library(w).total_track_count, 2);
    EXPECT_FALSE(A::library(w).scan_in_progress);
    conn_->execute("DELETE FROM playlists");
    conn_->commit();
  }
}

// The real scan, aborted while it reads a folder: nothing stored before is deleted.
TEST_F(Library, AnAbortedRealScanDeletesNoTrackOrMembership) {
  const int64_t m = music_folder(QStringLiteral("m"));
  tracks(m, root("m"), 5);  // rows whose files are gone: a finished scan would prune them
  const int64_t pid = storage::PlaylistRepo(*conn_).create(QStringLiteral("晨跑"));
  storage::PlaylistRepo(*conn_).add_tracks(pid, {1, 2});
  for (int i = 0; i < 30; ++i) {
    QFile f(root("m") + QStringLiteral("/f%1.mp3").arg(i));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(64, 'x'));
  }
  // The replaced scan is set up before the window exists, so it reaches the window through this
  // pointer, which is filled in before the scan starts.
  MainWindow* window_ptr = nullptr;
  std::atomic<int> files{0};
  test::SeamScope seam(LibrarySeams::scan_library(),
                       std::function<int64_t(const QString&, const application::ScanLibraryOptions&)>(
                           [&](const QString& db, const application::ScanLibraryOptions& o) {
                             application::ScanLibraryOptions slow = o;
                             // One reader and a report after each file keep the progress fine
                             // enough to stop the scan early among the 30 files.
                             slow.read_threads = 1;
                             slow.heartbeat_files = 1;
                             slow.on_progress = [&, o](const QString& phase, int64_t d, int64_t t, const QString& x) {
                               o.on_progress(phase, d, t, x);
                               // Fires once, at the third report. The abort is handed to the
                               // window's own thread, since this code runs on the scan's side.
                               if (++files == 3)
                                 QMetaObject::invokeMethod(window_ptr, [&] { window_ptr->_on_abort_task(); });
                               // Slows each report down, so the window has time to handle the
                               // abort before the remaining files are read.
                               QThread::msleep(20);
                             };
                             return application::scan_library(db, std::nullopt, slow);
                           }));
  MainWindow& w = window();
  window_ptr = &w;
  w.on_scan();
  ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }, 20000));
  // It says how many it catalogued: those stay.
  EXPECT_EQ(message(), application::scan_cancelled_text(count("SELECT COUNT(*) FROM tracks WHERE title LIKE 'f%'")));
  // None of these five has a file on disk, yet all remain: missing songs may be pruned only by a
  // scan that saw the whole folder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE title LIKE 't%'"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_tracks"), 2);
}

// The real scan of a folder that goes away while it is read (moved, unplugged): the headline says
// so rather than sending the user to its permissions.
TEST_F(Library, AScanWhoseFolderVanishesSaysItVanished) {
  music_folder(QStringLiteral("m"));
  for (int i = 0; i < 3; ++i) {
    QFile f(root("m") + QStringLiteral("/f%1.mp3").arg(i));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(64, 'x'));
  }
  const QString folder = root("m");
  test::SeamScope seam(LibrarySeams::scan_library(),
                       std::function<int64_t(const QString&, const application::ScanLibraryOptions&)>(
                           [&](const QString& db, const application::ScanLibraryOptions& o) {
                             application::ScanLibraryOptions moving = o;
                             // One reader and batches of one file bring a progress report while
                             // files are still outstanding, so the folder disappears in the middle
                             // of the scan.
                             moving.read_threads = 1;
                             moving.batch_files = 1;
                             moving.on_progress = [&, o](const QString& phase, int64_t d, int64_t t, const QString& x) {
                               o.on_progress(phase, d, t, x);
                               // The error code keeps later calls from throwing: after the first
                               // move the source is gone, and each further rename fails without
                               // effect.
                               std::error_code ec;  // after the first batch, once
                               std::filesystem::rename(fs::to_path(folder), fs::to_path(folder + "-moved"), ec);
                             };
                             return application::scan_library(db, std::nullopt, moving);
                           }));
  MainWindow& w = window();
  w.on_scan();
  ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }, 20000));
  EXPECT_EQ(A::feedback(w)->line()->text(),
            QStringLiteral("扫描失败，扫描根在扫描期间消失或失联，请确认文件夹仍在后重试"));
  // The full message repeats the headline and adds the error with the path of the folder, which
  // the status line leaves out.
  EXPECT_EQ(message(), QStringLiteral("扫描失败，扫描根在扫描期间消失或失联，请确认文件夹仍在后重试\nOSError: "
                                      "扫描根在扫描期间消失或失联: ") +
                           folder);
}

}  // namespace
}  // namespace corvalen::ui
