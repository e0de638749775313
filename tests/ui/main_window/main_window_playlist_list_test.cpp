// The window's computer playlist list: rows in the database's name order with their counts,
// texts and tooltips, the selection saved in the settings file and restored by every rebuild,
// the detail panel and status line it feeds, pick mode and the hint it arms, and the failures
// that leave the list whole.
#include "ui/main_window/main_window.h"

#include "base/paths.h"
#include "providers/platform/settings.h"
#include "storage/playlist_entry_repo.h"
#include "ui/library/add_songs_guidance.h"
#include "ui/playlists/new_playlist_dialog.h"
#include "support/audio_fixtures.h"
#include "support/ui/qt_print.h"
#include "support/ui/tooltips.h"
#include "ui/library/library_view.h"
#include "ui/library_window_fixture.h"
#include "ui/playlists/playlist_detail.h"
#include "ui/playlists/playlist_panel.h"
#include "ui/playlists/playlist_row.h"
#include "util/fs.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTableWidget>
#include <QListWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <fstream>

namespace corvalen::ui {
namespace {

// Shared ground for the tests of this list. The window is built by the first window() call, and
// list(), detail(), texts() and current() all go through it, so rows a test wants listed without a
// reload have to be in the database before any of these helpers runs.
class PlaylistList : public test::LibraryWindowTest {
 protected:
  // Returns the new playlist's id. The external id is set only when one is given; otherwise the
  // option keeps its default, so a local playlist and a platform one differ here just by the
  // arguments.
  int64_t playlist(const QString& name, const QString& source = QStringLiteral("local"), const QString& external = {}) {
    storage::CreatePlaylistOptions o;
    o.source_type = source;
    if (!external.isEmpty()) o.external_id = external;
    return storage::PlaylistRepo(*conn_).create(name, o);
  }
  // Ordered by id so that an index into the result means the same track on each call.
  std::vector<int64_t> track_ids() {
    std::vector<int64_t> ids;
    for (const auto& row : conn_->query("SELECT id FROM tracks ORDER BY id")) ids.push_back(row.at(0).to_int());
    return ids;
  }
  QListWidget* list() { return A::ui(window()).playlist_list; }
  PlaylistDetail* detail() { return A::ui(window()).playlist_detail; }
  QStringList texts() {
    QStringList out;
    for (int i = 0; i < list()->count(); ++i) out << list()->item(i)->text();
    return out;
  }
  // Empty when no row is current, which the tests check with EXPECT_FALSE(current()).
  std::optional<int64_t> current() { return window()._current_playlist_id(); }
  // Raw bytes, not parsed values, so a test can pin the line ends and the indentation of the
  // settings file too.
  std::string config_bytes() { return fs::read_file(paths::config_path()); }
  // Scripts the next dialog run: type the name (create mode), pick the cover, accept.
  void answer_dialog(const QString& name, const QString& kind, const QString& value) {
    // The answer runs later, when the window opens its dialog, so the capture is by value: the
    // arguments of answer_dialog are gone by then. The cast is to a reference, so any other kind
    // of dialog throws instead of being accepted.
    dialogs_->exec_answers.push_back([=](QDialog& d) {
      auto& dialog = dynamic_cast<NewPlaylistDialog&>(d);
      // The field is null when the dialog only changes a cover; the name passed in is then
      // ignored.
      if (dialog.name_edit()) dialog.name_edit()->setText(name);
      EXPECT_TRUE(dialog.select_cover(kind, value));
      return int(QDialog::Accepted);
    });
  }
  // The result of get() is dereferenced at once, so the id has to name a playlist that is still in
  // the table.
  storage::Playlist stored(int64_t id) { return *storage::PlaylistRepo(*conn_).get(id); }
};

TEST_F(PlaylistList, RowsInNameOrderWithTheirCountsTextsAndTooltips) {
  // The playlists are created in exactly the reverse of the order expected below (晨泳, b, B, A), so
  // a list in creation order could not pass.
  const int64_t src = music_folder(QStringLiteral("m"));
  tracks(src, root(QStringLiteral("m")), 12);
  const std::vector<int64_t> ids = track_ids();
  const int64_t swim = playlist(QStringLiteral("晨泳"));
  storage::PlaylistRepo(*conn_).add_tracks(swim, ids);
  playlist(QStringLiteral("b"));
  playlist(QStringLiteral("B"), QStringLiteral("device"));
  // A platform playlist of 30 entries, 10 of them matched: its row counts the entries.
  const int64_t qq = playlist(QStringLiteral("A"), QStringLiteral("qq"), QStringLiteral("pl-1"));
  // Entries e0 to e29, of which e0 to e9 are matched to the first ten of the twelve tracks. A row
  // that counted matched tracks would show 10 and not 30.
  std::vector<storage::EntryPayload> entries;
  QHash<QString, int64_t> matches;
  for (int i = 0; i < 30; ++i) {
    storage::EntryPayload e;
    e.external_track_id = QStringLiteral("e%1").arg(i);
    e.title = QStringLiteral("t%1").arg(i);
    entries.push_back(e);
    if (i < 10) matches.insert(QStringLiteral("e%1").arg(i), ids[size_t(i)]);
  }
  storage::PlaylistEntryRepo(*conn_).replace(qq, entries);
  storage::PlaylistEntryRepo(*conn_).set_matches(qq, matches);
  storage::PlaylistEntryRepo(*conn_).sync_tracks(qq);

  // The names "B" and "b" are separate playlists with a fixed order between them: the capital
  // comes first although "b" was created earlier.
  EXPECT_EQ(texts(), (QStringList{QStringLiteral("A (30) · QQ音乐"), QStringLiteral("B (0) · 设备"),
                                  QStringLiteral("b (0) · 本地"), QStringLiteral("晨泳 (12) · 本地")}));
  EXPECT_EQ(test::tooltip_shown(list()->item(0)->toolTip()), QStringLiteral("A\n30 首 · 来源：QQ音乐"));
  EXPECT_EQ(test::tooltip_shown(list()->item(3)->toolTip()), QStringLiteral("晨泳\n12 首 · 来源：本地"));
  // The item's data identifies the playlist: Qt::UserRole holds its id and Qt::UserRole + 1 its
  // source type. The text is for display only, as it also carries the count and the badge.
  EXPECT_EQ(list()->item(3)->data(Qt::UserRole).toLongLong(), swim);
  EXPECT_EQ(list()->item(1)->data(Qt::UserRole + 1).toString(), QStringLiteral("device"));
  EXPECT_EQ(list()->item(0)->sizeHint(), QSize(1, 64));
  // Each item carries the row of its own playlist.
  const std::pair<QString, int> rows[] = {
      {QStringLiteral("A"), 30}, {QStringLiteral("B"), 0}, {QStringLiteral("b"), 0}, {QStringLiteral("晨泳"), 12}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto* row = qobject_cast<PlaylistRow*>(list()->itemWidget(list()->item(i)));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->playlist().name, rows[i].first);
    EXPECT_EQ(row->count(), rows[i].second);
    // The map from playlist id to row must hold the very widget shown in the list, so pointers are
    // compared. A row left from an earlier build would have the same name and count but another
    // address.
    EXPECT_EQ(A::playlists(window()).playlist_rows.at(list()->item(i)->data(Qt::UserRole).toLongLong()), row);
  }
  // Four distinct ids were found above, so a size of 4 leaves no room for entries of playlists
  // that are not listed.
  EXPECT_EQ(A::playlists(window()).playlist_rows.size(), 4u);
  EXPECT_FALSE(A::ui(window()).import_hint->isVisibleTo(&window()));
  EXPECT_FALSE(current());  // nothing saved yet
}

// A playlist's name is the user's or a platform's: the row's tooltip shows it as written, markup
// included, and wraps a long one without a blank inside the screen.
TEST_F(PlaylistList, TheRowTooltipShowsTheNameAsWrittenAndStaysOnTheScreen) {
  // The first name would change its look if it were read as rich text: the tags would vanish and
  // &amp; would turn into &. The second has 300 letters and no place where plain word wrap could
  // break it.
  const struct {
    const char* what;
    QString name;
    QString source;
  } cases[] = {
      {"markup", QStringLiteral("<b>bold</b> &amp; <br>x"), QStringLiteral("local")},
      {"a long name without a blank", QString(300, QLatin1Char('W')), QStringLiteral("netease")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The window of the previous case goes first; the window() call below then builds a new list
    // from the replaced rows. Deleting the old playlist also frees the external id "pl-1" for
    // reuse.
    window_.reset();
    conn_->execute("DELETE FROM playlists");
    conn_->commit();
    playlist(c.name, c.source, QStringLiteral("pl-1"));
    MainWindow& w = window();
    w.show();
    // Hovering needs a window that is really on the screen, since the row's rectangle and the
    // tip's position come from the live layout.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_EQ(list()->count(), 1);
    const QRect row = list()->visualItemRect(list()->item(0));
    // visualItemRect gives viewport coordinates, so the hover is sent to the viewport and not to
    // the list widget itself.
    QLabel* tip = test::hover_tooltip(list()->viewport(), row.center());
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(test::tooltip_shown(tip->text()), c.name + QStringLiteral("\n0 首 · 来源：") + playlist_badge(c.source));
    // The screen is the one the tip is on, so the check also holds where several screens are
    // attached.
    const QRect screen = tip->screen()->geometry();
    EXPECT_TRUE(screen.contains(tip->frameGeometry()))
        << testing::PrintToString(tip->frameGeometry()) << " on " << testing::PrintToString(screen);
    // Tooltips are shared by the whole application; the tip is hidden here so that the next case
    // does not find this one.
    QToolTip::hideText();
  }
}

TEST_F(PlaylistList, ASelectionIsSavedShownAndRestoredByEveryRebuild) {
  std::vector<int64_t> made;
  for (int i = 1; i <= 7; ++i) made.push_back(playlist(QStringLiteral("p%1").arg(i)));
  const int64_t seven = made.back();
  // The settings text compared below contains a literal 7, so the test stops here if the ids do
  // not start at 1.
  ASSERT_EQ(seven, 7);
  const int64_t src = music_folder(QStringLiteral("m"));
  tracks(src, root(QStringLiteral("m")), 3);
  storage::PlaylistRepo(*conn_).add_tracks(seven, track_ids());
  // With no settings file at the start, the save below writes a file with a single key, which
  // makes a comparison of the whole file possible.
  std::filesystem::remove(paths::config_path());

  ASSERT_TRUE(window()._select_playlist_id(seven));
  // The file is written with CRLF line ends, a two-space indent and a final line end.
  EXPECT_EQ(config_bytes(), "{\r\n  \"last_playlist_id\": 7\r\n}\r\n");
  ASSERT_TRUE(detail()->snapshot());
  EXPECT_EQ(detail()->snapshot()->id, seven);
  EXPECT_EQ(A::ui(window()).playlist_context_label->text(), QStringLiteral("当前歌单：p7"));
  // The two numbers are separate: three members are in the playlist, yet none of them counts as
  // available locally.
  EXPECT_EQ(message(), QStringLiteral("歌单「p7」：共 3 首，本地可用 0"));
  EXPECT_EQ(A::ui(window()).content_tabs->currentIndex(), 0);

  window().reload_playlists();
  EXPECT_EQ(current(), seven);
  EXPECT_EQ(detail()->snapshot()->id, seven);

  // The restore goes through the saved id, not the row current before the rebuild.
  providers::platform::save_last_playlist_id(5);
  window().reload_playlists();
  EXPECT_EQ(current(), 5);

  // An id that is not listed selects nothing and changes nothing.
  EXPECT_FALSE(window()._select_playlist_id(99));
  EXPECT_EQ(current(), 5);
  providers::platform::save_last_playlist_id(99);
  window().reload_playlists();
  EXPECT_FALSE(current());
  EXPECT_FALSE(detail()->snapshot());
  EXPECT_EQ(A::ui(window()).playlist_context_label->text(), QStringLiteral("当前歌单：未选择"));
  // Without a current playlist the source falls back to "local", not to that of the playlist
  // selected last.
  EXPECT_EQ(window()._current_playlist_source(), QStringLiteral("local"));
}

TEST_F(PlaylistList, SourcesComeFromTheRowOrFromTheDatabaseBeforeAWrite) {
  const int64_t dev = playlist(QStringLiteral("dev"), QStringLiteral("device"));
  const int64_t other = playlist(QStringLiteral("other"));
  ASSERT_TRUE(window()._select_playlist_id(dev));
  EXPECT_EQ(window()._current_playlist_source(), QStringLiteral("device"));
  // The current playlist is a device one, so "local" shows that the lookup is for the id asked
  // for.
  EXPECT_EQ(window()._playlist_source(other), QStringLiteral("local"));
  // No reload follows, so the list still has a row for this playlist. The answer nevertheless
  // changes from "local" to "device", the source of the current playlist: the lookup asks the
  // database and does not read the stale row.
  storage::PlaylistRepo(*conn_).delete_(other);
  EXPECT_EQ(window()._playlist_source(other), QStringLiteral("device"));  // gone: the cached source
}

TEST_F(PlaylistList, SelectingAnotherPlaylistLeavesPickMode) {
  const int64_t three = playlist(QStringLiteral("three"));
  const int64_t other = playlist(QStringLiteral("zother"));
  MainWindow& w = window();
  ASSERT_TRUE(w._select_playlist_id(three));
  // Pick mode is set up by hand from its parts: the playlist id, the banner and the library tab.
  // This keeps the test on how the mode ends.
  A::library(w).pick_playlist_id = three;
  A::ui(w).pick_banner->show();
  A::ui(w).content_tabs->setCurrentIndex(MUSIC_TAB_INDEX);

  // The rebuild selects the saved playlist again, and that selection must not count as a move to
  // another playlist.
  w.reload_playlists();  // the pick playlist itself: pick mode and the library tab stay
  EXPECT_EQ(A::library(w).pick_playlist_id, three);
  EXPECT_EQ(A::ui(w).content_tabs->currentIndex(), MUSIC_TAB_INDEX);

  // A real change of playlist undoes all the parts: the id is cleared, the banner is hidden and
  // the songs tab comes forward.
  ASSERT_TRUE(w._select_playlist_id(other));
  EXPECT_FALSE(A::library(w).pick_playlist_id);
  EXPECT_FALSE(A::ui(w).pick_banner->isVisibleTo(&w));
  EXPECT_EQ(A::ui(w).content_tabs->currentIndex(), 0);
}

TEST_F(PlaylistList, OnlyAnEmptyComputerPlaylistArmsTheHint) {
  const int64_t src = music_folder(QStringLiteral("m"));
  tracks(src, root(QStringLiteral("m")), 2);
  const int64_t empty = playlist(QStringLiteral("a empty"));
  const int64_t full = playlist(QStringLiteral("b full"));
  storage::PlaylistRepo(*conn_).add_tracks(full, track_ids());
  const int64_t qq = playlist(QStringLiteral("c qq"), QStringLiteral("qq"), QStringLiteral("x"));
  MainWindow& w = window();
  // The timer object is the same through the whole test, so its active state tells after each
  // select whether the hint is waiting to be shown.
  QTimer* timer = A::ui(w).coach_timer;
  const struct {
    int64_t id;
    bool armed;
  } cases[] = {{empty, true}, {full, false}, {qq, false}, {empty, true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(w._select_playlist_id(c.id));
    EXPECT_EQ(timer->isActive(), c.armed) << c.id;
  }
  // An empty library: the empty page offers only the folder, and no hint is armed.
  conn_->execute("DELETE FROM playlist_tracks");
  conn_->execute("DELETE FROM tracks");
  conn_->commit();
  // The empty playlist is still current from the last case. Going through the other one first
  // makes the next select a real change of row.
  ASSERT_TRUE(w._select_playlist_id(full));
  ASSERT_TRUE(w._select_playlist_id(empty));
  EXPECT_FALSE(timer->isActive());
  // The page's main button is the one for adding a folder, as there is no song in the library to
  // pick from.
  EXPECT_EQ(detail()->empty_primary_button(), detail()->add_folder_button());
}

TEST_F(PlaylistList, AFileWhereTheCoversFolderGoesStillListsEveryPlaylist) {
  playlist(QStringLiteral("a"));
  playlist(QStringLiteral("b"));
  // This has to happen before texts() builds the window. A plain file at the path of the folder
  // means the folder can neither be found nor created there.
  std::filesystem::remove_all(appdata_.data_dir() / "covers");
  std::ofstream(appdata_.data_dir() / "covers") << "x";
  EXPECT_EQ(texts().size(), 2);
  EXPECT_TRUE(logs_.lines().join(QLatin1Char('\n')).contains(QStringLiteral("封面目录不可用")));
  // Grabbing renders the list to a pixmap, which makes the rows run their paint code without a
  // visible window.
  list()->grab();  // the rows paint without a folder
}

TEST_F(PlaylistList, AnUnreadableDatabaseLeavesTheListAsItWas) {
  const int64_t a = playlist(QStringLiteral("a"));
  playlist(QStringLiteral("b"));
  MainWindow& w = window();
  // A selection is needed first; otherwise the check that the current playlist survives would
  // prove nothing.
  ASSERT_TRUE(w._select_playlist_id(a));
  // set() hands back the connector it replaces, which is kept to be put back. The lambda names its
  // return type because a body that only throws would be deduced as void. The fixture's own
  // connection is already open and is not affected.
  LibrarySeams::Connector old =
      LibrarySeams::connect().set([](const std::filesystem::path&, bool) -> std::unique_ptr<storage::Connection> {
        throw DatabaseError("disk I/O error");
      });
  w.reload_playlists();
  // Restored before the checks, so that nothing later in the process opens a database through the
  // failing connector.
  LibrarySeams::connect().set(std::move(old));
  EXPECT_EQ(texts().size(), 2);
  EXPECT_EQ(current(), a);
  ASSERT_FALSE(dialogs_->shown.empty());
  EXPECT_EQ(dialogs_->shown.back().title, QStringLiteral("错误"));
  // The text joins the name of the action that failed, here the refresh of the playlists, with the
  // database's own error.
  EXPECT_EQ(dialogs_->shown.back().text, QStringLiteral("数据库操作失败（刷新歌单）：disk I/O error"));
}

// ---- new playlists and cover changes ----

TEST_F(PlaylistList, ANewPlaylistIsCurrentOnTheSongsTabAndSaved) {
  const int64_t picking = playlist(QStringLiteral("picking"));
  MainWindow& w = window();
  // The test starts in pick mode for another playlist, so that creating one also has to end that
  // mode and leave the library tab.
  A::library(w).pick_playlist_id = picking;
  A::ui(w).pick_banner->show();
  A::ui(w).content_tabs->setCurrentIndex(MUSIC_TAB_INDEX);
  // The blanks around the name are deliberate: the stored name is expected without them.
  answer_dialog(QStringLiteral("  晨泳 "), QStringLiteral("gradient"), QStringLiteral("grad-rose"));
  w.on_new_playlist();
  ASSERT_TRUE(current());
  const storage::Playlist made = stored(*current());
  EXPECT_EQ(made.name, QStringLiteral("晨泳"));
  EXPECT_EQ(made.source_type, QStringLiteral("local"));
  EXPECT_EQ(std::make_pair(made.cover_kind, made.cover_value),
            std::make_pair(QStringLiteral("gradient"), QStringLiteral("grad-rose")));
  EXPECT_EQ(list()->currentItem()->text(), QStringLiteral("晨泳 (0) · 本地"));
  EXPECT_EQ(A::ui(w).content_tabs->currentIndex(), 0);
  EXPECT_EQ(providers::platform::load_last_playlist_id(), made.id);
  EXPECT_FALSE(A::library(w).pick_playlist_id);
  EXPECT_EQ(detail()->empty_title()->text(), QStringLiteral("这个歌单还没有歌曲"));
  EXPECT_FALSE(A::ui(w).coach_timer->isActive());  // an empty library: no hint

  // Names that differ in letter case only are two playlists.
  answer_dialog(QStringLiteral("PICKING"), QStringLiteral("auto"), QString());
  w.on_new_playlist();
  // The three rows are picking, 晨泳 and PICKING.
  EXPECT_EQ(list()->count(), 3);
}

TEST_F(PlaylistList, ATakenNameIsRefusedAndTheListStaysAsItWas) {
  // The name is held by a platform playlist while the new one would be local, so a name is unique
  // across sources and not just within one.
  const int64_t taken = playlist(QStringLiteral("晨泳"), QStringLiteral("qq"), QStringLiteral("x"));
  const int64_t other = playlist(QStringLiteral("other"));
  MainWindow& w = window();
  ASSERT_TRUE(w._select_playlist_id(other));
  A::library(w).pick_playlist_id = other;
  A::ui(w).pick_banner->show();
  answer_dialog(QStringLiteral("晨泳"), QStringLiteral("auto"), QString());
  w.on_new_playlist();
  ASSERT_FALSE(dialogs_->shown.empty());
  EXPECT_EQ(dialogs_->shown.back().title, QStringLiteral("创建失败"));
  // The refusal comes from the table's unique constraint, and its text reaches the user in the
  // message box.
  EXPECT_TRUE(dialogs_->shown.back().text.contains(QStringLiteral("UNIQUE")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlists"), 2);
  EXPECT_EQ(current(), other);
  EXPECT_FALSE(A::library(w).pick_playlist_id);  // pick mode ended before the write
  (void)taken;

  // A cancelled dialog writes nothing and leaves the status line.
  const QString before = message();
  w.on_new_playlist();  // no scripted answer: rejected
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlists"), 2);
  EXPECT_EQ(message(), before);
}

TEST_F(PlaylistList, ACoverChangeKeepsTheRememberedAddress) {
  const int64_t qq = playlist(QStringLiteral("华语"), QStringLiteral("qq"), QStringLiteral("x"));
  storage::PlaylistRepo(*conn_).set_cover(qq, QStringLiteral("image"), QStringLiteral("pl_1.jpg"),
                                          QStringLiteral("https://example.invalid/c.jpg"));
  MainWindow& w = window();
  // No playlist is current yet, so the status line asks for one and no dialog answer is scripted.
  w.on_change_cover();
  EXPECT_EQ(message(), QStringLiteral("先选中一个电脑歌单"));

  ASSERT_TRUE(w._select_playlist_id(qq));
  // Confirming at once keeps the image cover: the dialog opens on it.
  dialogs_->exec_answers.push_back([](QDialog&) { return int(QDialog::Accepted); });
  w.on_change_cover();
  EXPECT_EQ(stored(qq).cover_kind, QStringLiteral("image"));
  EXPECT_EQ(stored(qq).cover_value, QStringLiteral("pl_1.jpg"));

  // The name is empty because the cover dialog has no name field to fill.
  answer_dialog({}, QStringLiteral("solid"), QStringLiteral("solid-blue"));
  w.on_change_cover();
  EXPECT_EQ(stored(qq).cover_kind, QStringLiteral("solid"));
  EXPECT_EQ(stored(qq).cover_value, QStringLiteral("solid-blue"));
  // The address stays although the cover is now a plain colour, so a cover change must not clear
  // that column.
  EXPECT_EQ(stored(qq).cover_source_url, QStringLiteral("https://example.invalid/c.jpg"));
  EXPECT_EQ(message(), QStringLiteral("已更换封面: 华语"));
  EXPECT_EQ(current(), qq);
  EXPECT_EQ(dialogs_->shown.back().title, QStringLiteral("更换封面"));

  // Deleted since the list was built.
  conn_->execute("DELETE FROM playlists");
  conn_->commit();
  w.on_change_cover();
  EXPECT_EQ(message(), QStringLiteral("该歌单已不存在"));
}

// ---- adding library songs by hand ----

class AddSongs : public PlaylistList {
 protected:
  // A library of `n` songs and the table filled with them.
  void library(int n) {
    const int64_t src = music_folder(QStringLiteral("m"));
    tracks(src, root(QStringLiteral("m")), n);
  }
  // The table rows of these track ids, selected as whole rows.
  void select_tracks(const std::vector<int64_t>& ids) {
    // Each matching row is added to the selection, so the earlier one has to be cleared. The order
    // of ids has no effect: {order[12], order[0]} selects the same rows as {order[0], order[12]}.
    table()->clearSelection();
    for (int r = 0; r < table()->rowCount(); ++r)
      if (std::find(ids.begin(), ids.end(), table()->track_id_at(r)) != ids.end())
        table()->selectionModel()->select(table()->model()->index(r, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // Ordered by position, so the result is the playlist's play order and tests can compare its
  // tail.
  std::vector<int64_t> members(int64_t pid) {
    std::vector<int64_t> ids;
    for (const auto& row :
         conn_->query("SELECT track_id FROM playlist_tracks WHERE playlist_id = ? ORDER BY position", {pid}))
      ids.push_back(row.at(0).to_int());
    return ids;
  }
  std::vector<int64_t> table_order() {
    std::vector<int64_t> ids;
    // A row without a track id gives -1 instead of being skipped, so an index in the result stays
    // equal to the table row.
    for (int r = 0; r < table()->rowCount(); ++r) ids.push_back(table()->track_id_at(r).value_or(-1));
    return ids;
  }
  QStringList boxes() { return dialogs_->boxes(); }
};

TEST_F(AddSongs, NewSongsAreCountedAndTheChosenOnesEndThePlaylistInTableOrder) {
  library(14);
  const int64_t pid = playlist(QStringLiteral("晨泳"));
  MainWindow& w = window();
  const std::vector<int64_t> order = table_order();
  ASSERT_EQ(order.size(), 14u);
  // Ten members, among them B (table row 11); A, B, C are table rows 10, 11, 12.
  std::vector<int64_t> ten(order.begin(), order.begin() + 9);
  // Table rows 0 to 8 and then row 11 make ten members, with B in the last place.
  ten.push_back(order[11]);
  storage::PlaylistRepo(*conn_).add_tracks(pid, ten);
  ASSERT_TRUE(w._select_playlist_id(pid));
  select_tracks({order[10], order[11], order[12]});
  w.on_add_to_playlist();
  // Three songs were chosen but B was already a member, so the message counts two, and the
  // playlist grows from 10 to 12.
  EXPECT_EQ(message(), QStringLiteral("已加入 2 首到歌单 [%1]").arg(pid));
  std::vector<int64_t> now = members(pid);
  ASSERT_EQ(now.size(), 12u);
  // B is not left where it was: it moves with the others, so the last three places follow the
  // table order A, B, C.
  EXPECT_EQ(std::vector<int64_t>(now.end() - 3, now.end()), (std::vector<int64_t>{order[10], order[11], order[12]}));
  EXPECT_EQ(list()->currentItem()->text(), QStringLiteral("晨泳 (12) · 本地"));
  EXPECT_EQ(detail()->visible_count(), 12);

  // Both songs are members by now: row 12 was added above and row 0 was among the first ten. The
  // message reports nothing new, yet both move to the end, with row 0 before row 12 as in the
  // table.
  select_tracks({order[12], order[0]});
  w.on_batch_add_to_playlist();
  EXPECT_EQ(message(), QStringLiteral("这些歌曲已在歌单中，没有新增"));
  now = members(pid);
  EXPECT_EQ(std::vector<int64_t>(now.end() - 2, now.end()), (std::vector<int64_t>{order[0], order[12]}));
}

TEST_F(AddSongs, MissingChoicesAskAndForeignPlaylistsRefuse) {
  library(3);
  const int64_t qq = playlist(QStringLiteral("qq"), QStringLiteral("qq"), QStringLiteral("x"));
  const int64_t dev = playlist(QStringLiteral("dev"), QStringLiteral("device"));
  MainWindow& w = window();
  // Neither a playlist nor a song is chosen here. The plain add asks for the playlist, while the
  // batch add asks for songs, so the batch add looks at the table selection first.
  table()->clearSelection();
  w.on_add_to_playlist();
  w.on_batch_add_to_playlist();
  w._on_track_double_click(table()->item(0, 0));
  EXPECT_EQ(boxes(), (QStringList{"提示|先在左侧选择一个歌单", "提示|先选中要添加的曲目（右键可全选）",
                                  "提示|先选择一个歌单，再双击曲目"}));

  const QString refusal = QStringLiteral("平台/设备歌单不支持手动加歌；平台歌单请在导入时勾选「同时下载未匹配」。");
  for (const int64_t pid : {qq, dev}) {
    ASSERT_TRUE(w._select_playlist_id(pid));
    // The boxes of the previous playlist are dropped, so the three expected below come from the
    // three calls of this round.
    dialogs_->shown.clear();
    w.on_add_to_playlist();  // refused before the empty selection is looked at
    // The batch add looks at the selection first, so rows must be selected for it to get as far as
    // the refusal.
    select_tracks(table_order());
    w.on_batch_add_to_playlist();
    w._on_track_double_click(table()->item(1, 0));
    EXPECT_EQ(boxes(), QStringList(3, QStringLiteral("不能手动加歌|") + refusal));
    EXPECT_EQ(message(), refusal);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_tracks"), 0);
}

TEST_F(AddSongs, PickModeCountsEveryAddToThePickPlaylist) {
  library(3);
  const int64_t swim = playlist(QStringLiteral("晨泳"));
  const int64_t other = playlist(QStringLiteral("other"));
  MainWindow& w = window();
  ASSERT_TRUE(w._select_playlist_id(swim));
  A::library(w).pick_playlist_id = swim;
  // Starting at 2 tells the session's counter apart from the playlist's size: one new song makes 3
  // in the message, while the playlist has a single member.
  A::library(w).pick_added = 2;
  A::ui(w).pick_banner->show();
  w._on_track_double_click(table()->item(0, 0));
  EXPECT_EQ(message(), QStringLiteral("已加入「晨泳」：3 首"));
  // A song that is already a member leaves the counter at 3.
  w._on_track_double_click(table()->item(0, 0));  // already a member
  EXPECT_EQ(message(), QStringLiteral("已加入「晨泳」：3 首"));
  EXPECT_EQ(members(swim).size(), 1u);
  EXPECT_TRUE(members(other).empty());
}

TEST_F(AddSongs, SelectionToolsAndTheMenu) {
  library(4);
  MainWindow& w = window();
  // The set yields its rows in ascending order, so the vectors below can be compared without
  // sorting.
  auto rows = [&] {
    const std::set<int> s = w._selected_track_rows();
    return std::vector<int>(s.begin(), s.end());
  };
  const std::vector<int64_t> order = table_order();
  select_tracks({order[0], order[2]});
  w.on_invert_selection();
  // Of the four rows, 0 and 2 were selected, so the inverse is 1 and 3; inverting again gives back
  // the first selection.
  EXPECT_EQ(rows(), (std::vector<int>{1, 3}));
  w.on_invert_selection();
  EXPECT_EQ(rows(), (std::vector<int>{0, 2}));
  w.on_select_all();
  w.on_invert_selection();
  EXPECT_TRUE(rows().empty());
  w.on_select_all();
  EXPECT_EQ(rows().size(), 4u);
  w.on_deselect_all();
  EXPECT_TRUE(rows().empty());

  w._on_track_context_menu({5, 5});
  ASSERT_FALSE(menus_.empty());
  EXPECT_EQ(menus_.back(), (QStringList{"全选", "取消全选", "反选", "-", "批量添加到当前歌单"}));
}

TEST_F(AddSongs, AFailingAddKeepsTheEarlierOnes) {
  library(3);
  const int64_t pid = playlist(QStringLiteral("晨泳"));
  MainWindow& w = window();
  ASSERT_TRUE(w._select_playlist_id(pid));
  const std::vector<int64_t> order = table_order();
  // The third add fails: a trigger refuses that one track.
  conn_->execute_script(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON playlist_tracks WHEN NEW.track_id = %1 "
                                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                            .arg(order[2])
                            .toStdString());
  // Songs are added in table order, so the refused one comes last and two adds have succeeded by
  // then.
  select_tracks(order);
  const QString before = message();
  w.on_add_to_playlist();
  // The add is not all or nothing: the two songs before the failure stay in the playlist.
  EXPECT_EQ(members(pid), (std::vector<int64_t>{order[0], order[1]}));
  ASSERT_FALSE(dialogs_->shown.empty());
  EXPECT_EQ(dialogs_->shown.back().title, QStringLiteral("错误"));
  EXPECT_TRUE(dialogs_->shown.back().text.startsWith(QStringLiteral("数据库操作失败（加入歌单）：")));
  EXPECT_TRUE(message().startsWith(QStringLiteral("数据库失败: ")));
  (void)before;
}

// ---- adding audio files ----

TEST_F(AddSongs, ChosenFilesJoinTheLibraryAndThePlaylistAndFailuresAreListed) {
  EXPECT_EQ(MainWindow::_audio_file_filter(), QStringLiteral("音频文件 (*.aac *.flac *.m4a *.mp3 *.ncm *.ogg *.wav)"));
  // Created before the window, so it can be selected without a reload.
  const int64_t pid = playlist(QStringLiteral("晨泳"));
  MainWindow& w = window();
  w.on_add_files();
  EXPECT_EQ(message(), QStringLiteral("先在左侧选择一个歌单"));
  ASSERT_TRUE(w._select_playlist_id(pid));

  const std::filesystem::path picked = appdata_.root() / "picked";
  test::write_audio(picked / "one.wav", test::AudioKind::WAV, {{"TITLE", {"One"}}});
  test::write_audio(picked / "two.wav", test::AudioKind::WAV, {{"TITLE", {"Two"}}}, 0.7);
  test::write_bytes(picked / "notes.txt", "x");
  const auto path = [&](const char* name) { return QString::fromStdString((picked / name).string()); };
  // Two audio files and one text file: the import has to take the first two although the third
  // fails.
  dialogs_->paths_answers.push_back({path("one.wav"), path("two.wav"), path("notes.txt")});
  // The box answer writes to these through references while the wait below runs, so they have to
  // outlive the call to on_add_files().
  QString box_title, details;
  dialogs_->exec_answers.push_back([&](QDialog& d) {
    auto& box = dynamic_cast<QMessageBox&>(d);
    box_title = box.windowTitle();
    details = box.detailedText();
    EXPECT_EQ(box.text(), QStringLiteral("1 个文件没有加入歌单"));
    EXPECT_EQ(box.informativeText(), QStringLiteral("展开「显示详细信息」可查看并复制完整清单。"));
    return int(QMessageBox::Ok);
  });
  w.on_add_files();
  // The import goes on after on_add_files() returns, so the test waits for the result box. The
  // handler fills in the details in the same call as the title, so they are ready once the title
  // matches.
  ASSERT_TRUE(test::wait_until([&] { return box_title == QStringLiteral("部分文件未能添加"); }, 15000));
  EXPECT_TRUE(details.startsWith(QStringLiteral("notes.txt：")));
  EXPECT_TRUE(message().startsWith(QStringLiteral("已添加 2 首到「晨泳」")));
  EXPECT_EQ(members(pid).size(), 2u);
  EXPECT_EQ(current(), pid);
  EXPECT_EQ(detail()->visible_count(), 2);
  EXPECT_EQ(table()->rowCount(), 2);
  // The folder of the chosen files is saved for the next time, not the path of a file.
  EXPECT_EQ(providers::platform::load_last_import_dir(), QString::fromStdString(picked.string()));

  // A cancelled dialog imports nothing.
  w.on_add_files();
  EXPECT_TRUE(logs_.has(INFO, QStringLiteral("UI 添加歌曲: 用户取消")));
}

// ---- pick mode and the add-songs hint ----

TEST_F(AddSongs, PickModeFillsThePlaylistUntilDone) {
  library(3);
  const int64_t swim = playlist(QStringLiteral("晨泳"));
  MainWindow& w = window();
  ASSERT_TRUE(w._select_playlist_id(swim));
  w.on_add_songs_from_library();
  EXPECT_EQ(A::library(w).pick_playlist_id, swim);
  EXPECT_TRUE(A::ui(w).pick_banner->isVisibleTo(&w));
  EXPECT_EQ(A::ui(w).content_tabs->currentIndex(), MUSIC_TAB_INDEX);
  EXPECT_EQ(message(), QStringLiteral("为「晨泳」选歌：双击歌曲即可加入"));
  // Two different songs, which gives the count of 2 in the closing message.
  w._on_track_double_click(table()->item(0, 0));
  w._on_track_double_click(table()->item(1, 0));
  EXPECT_EQ(A::ui(w).content_tabs->currentIndex(), MUSIC_TAB_INDEX);  // the same playlist keeps the tab
  w._finish_pick_mode();
  EXPECT_EQ(message(), QStringLiteral("已为「晨泳」加入 2 首"));
  EXPECT_FALSE(A::library(w).pick_playlist_id);
  EXPECT_FALSE(A::ui(w).pick_banner->isVisibleTo(&w));
  EXPECT_EQ(A::ui(w).content_tabs->currentIndex(), 0);
  EXPECT_EQ(detail()->visible_count(), 2);

  // The counter starts again with each pick session: with the old value kept, the message would
  // still say 2 songs.
  w.on_add_songs_from_library();
  w._finish_pick_mode();
  EXPECT_EQ(message(), QStringLiteral("「晨泳」没有新增歌曲"));

  // Only computer playlists enter pick mode.
  const int64_t qq = playlist(QStringLiteral("qq"), QStringLiteral("qq"), QStringLiteral("x"));
  // The playlist was created after the list was built, so without this reload it could not be
  // selected.
  w.reload_playlists();
  ASSERT_TRUE(w._select_playlist_id(qq));
  w.on_add_songs_from_library();
  EXPECT_FALSE(A::library(w).pick_playlist_id);
}

TEST_F(AddSongs, TheHintShowsOnceForAnEmptyComputerPlaylist) {
  library(2);
  const int64_t empty = playlist(QStringLiteral("晨泳"));
  MainWindow& w = window();
  w.resize(1600, 900);
  ASSERT_TRUE(w._select_playlist_id(empty));
  ASSERT_TRUE(A::ui(w).coach_timer->isActive());
  // Called directly instead of waiting for the timer, whose arming has just been checked.
  w._maybe_show_coach();
  EXPECT_TRUE(A::ui(w).coach_bubble->isVisibleTo(&w));
  EXPECT_TRUE(A::ui(w).coach_hide_timer->isActive());
  // The seen flag is saved when the bubble appears, not when it is closed, so a user who ignores
  // it is not shown it again.
  EXPECT_TRUE(providers::platform::load_coach_pick_seen());
  EXPECT_NE(config_bytes().find("\"coach_pick_seen\": true"), std::string::npos);
  // The bubble stands under the library tab, centred on it.
  QTabBar* bar = A::ui(w).content_tabs->tabBar();
  const QRect tab = bar->tabRect(MUSIC_TAB_INDEX);
  // mapTo turns the tab's lower left corner into window coordinates, to which the bubble's y is
  // compared; the bubble starts 4 pixels below it.
  const QPoint anchor = bar->mapTo(&w, tab.bottomLeft());
  EXPECT_EQ(A::ui(w).coach_bubble->y(), anchor.y() + 4);

  // Spent for the rest of the run: no second arming.
  w._dismiss_coach();
  // The rebuild selects the same empty playlist that armed the timer at first; this time the timer
  // has to stay off.
  w.reload_playlists();
  EXPECT_FALSE(A::ui(w).coach_timer->isActive());

  A::ui(w).coach_bubble->hide();
  w._on_coach_dismissed();
  EXPECT_TRUE(logs_.has(INFO, QStringLiteral("引导气泡: 用户已关闭")));
}

}  // namespace
}  // namespace corvalen::ui
