// The window's computer playlist list: rows in the database's name order with their counts,
// texts and tooltips, the selection saved in the settings file and restored by every rebuild,
// the detail panel and status line it feeds, pick mode and the hint it arms, and the failures
// that leave the list whole.
#include "ui/main_window/main_window.h"

#include "base/paths.h"
#include "providers/platform/settings.h"
#include "storage/playlist_entry_repo.h"
#include "ui/add_songs_guidance.h"
#include "ui/library_window_fixture.h"
#include "ui/playlist_detail.h"
#include "ui/playlist_row.h"
#include "util/fs.h"

#include <QLabel>
#include <QListWidget>
#include <QTabWidget>
#include <QTimer>
#include <fstream>

namespace corvalen::ui {
namespace {

// Tests write through conn_ directly and the window does not hear of it. Rows written before the
// window is first used are listed by its first fill; later changes show only after
// reload_playlists() or a new selection.
class PlaylistList : public test::LibraryWindowTest {
 protected:
  // The external id is set only when one is given, so a local playlist has none rather than an
  // empty string.
  int64_t playlist(const QString& name, const QString& source = QStringLiteral("local"), const QString& external = {}) {
    storage::CreatePlaylistOptions o;
    o.source_type = source;
    if (!external.isEmpty()) o.external_id = external;
    return storage::PlaylistRepo(*conn_).create(name, o);
  }
  // Ordered by id, so that a test can pair the i-th track with the i-th entry.
  std::vector<int64_t> track_ids() {
    std::vector<int64_t> ids;
    for (const auto& row : conn_->query("SELECT id FROM tracks ORDER BY id")) ids.push_back(row.at(0).to_int());
    return ids;
  }
  QListWidget* list() { return A::ui(window()).playlist_list; }
  PlaylistDetail* detail() { return A::ui(window()).playlist_detail; }
  // Reads the items' own text, not the row widgets that are drawn on top of them.
  QStringList texts() {
    QStringList out;
    for (int i = 0; i < list()->count(); ++i) out << list()->item(i)->text();
    return out;
  }
  std::optional<int64_t> current() { return window()._current_playlist_id(); }
  // Raw bytes, so that a test can compare line ends and indentation as well as the values.
  std::string config_bytes() { return fs::read_file(paths::config_path()); }
};

TEST_F(PlaylistList, RowsInNameOrderWithTheirCountsTextsAndTooltips) {
  const int64_t src = music_folder(QStringLiteral("m"));
  tracks(src, root(QStringLiteral("m")), 12);
  const std::vector<int64_t> ids = track_ids();
  const int64_t swim = playlist(QStringLiteral("晨泳"));
  storage::PlaylistRepo(*conn_).add_tracks(swim, ids);
  // "b" is created before "B" but listed after it: the order is by name with capitals first, not
  // by creation.
  playlist(QStringLiteral("b"));
  playlist(QStringLiteral("B"), QStringLiteral("device"));
  // A platform playlist of 30 entries, 10 of them matched: its row counts the entries.
  const int64_t qq = playlist(QStringLiteral("A"), QStringLiteral("qq"), QStringLiteral("pl-1"));
  std::vector<storage::EntryPayload> entries;
  QHash<QString, int64_t> matches;
  for (int i = 0; i < 30; ++i) {
    storage::EntryPayload e;
    e.external_track_id = QStringLiteral("e%1").arg(i);
    e.title = QStringLiteral("t%1").arg(i);
    entries.push_back(e);
    if (i < 10) matches.insert(QStringLiteral("e%1").arg(i), ids[size_t(i)]);
  }
  // The entries go in first, because the matches refer to them by their external ids. Only "e0" to
  // "e9" get a track, yet the row must show 30 and not 10.
  storage::PlaylistEntryRepo(*conn_).replace(qq, entries);
  storage::PlaylistEntryRepo(*conn_).set_matches(qq, matches);
  storage::PlaylistEntryRepo(*conn_).sync_tracks(qq);

  // The extra parentheses keep the macro from splitting the list at its commas, since braces do
  // not protect them.
  EXPECT_EQ(texts(), (QStringList{QStringLiteral("A (30) · QQ音乐"), QStringLiteral("B (0) · 设备"),
                                  QStringLiteral("b (0) · 本地"), QStringLiteral("晨泳 (12) · 本地")}));
  EXPECT_EQ(list()->item(0)->toolTip(), QStringLiteral("A\n30 首 · 来源：QQ音乐"));
  EXPECT_EQ(list()->item(3)->toolTip(), QStringLiteral("晨泳\n12 首 · 来源：本地"));
  // Each item carries the playlist's id under UserRole and its source under the next role; the
  // row's text is for display only.
  EXPECT_EQ(list()->item(3)->data(Qt::UserRole).toLongLong(), swim);
  EXPECT_EQ(list()->item(1)->data(Qt::UserRole + 1).toString(), QStringLiteral("device"));
  EXPECT_EQ(list()->item(0)->sizeHint(), QSize(1, 64));
  auto* row = qobject_cast<PlaylistRow*>(list()->itemWidget(list()->item(0)));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->count(), 30);
  EXPECT_EQ(A::playlists(window()).playlist_rows.size(), 4u);
  // isVisibleTo() asks whether the hint would show if the window did, which works although the
  // window is not shown.
  EXPECT_FALSE(A::ui(window()).import_hint->isVisibleTo(&window()));
  EXPECT_FALSE(current());  // nothing saved yet
}

TEST_F(PlaylistList, ASelectionIsSavedShownAndRestoredByEveryRebuild) {
  std::vector<int64_t> made;
  for (int i = 1; i <= 7; ++i) made.push_back(playlist(QStringLiteral("p%1").arg(i)));
  const int64_t seven = made.back();
  // The exact bytes checked below contain the id, so the test first makes sure that it is 7.
  ASSERT_EQ(seven, 7);
  const int64_t src = music_folder(QStringLiteral("m"));
  tracks(src, root(QStringLiteral("m")), 3);
  storage::PlaylistRepo(*conn_).add_tracks(seven, track_ids());
  // With no file to begin with, the saved one holds the playlist id and nothing else, which makes
  // a comparison of the whole file possible.
  std::filesystem::remove(paths::config_path());

  ASSERT_TRUE(window()._select_playlist_id(seven));
  // The selection is written to disk at once, with two spaces of indentation and CRLF line ends.
  EXPECT_EQ(config_bytes(), "{\r\n  \"last_playlist_id\": 7\r\n}\r\n");
  ASSERT_TRUE(detail()->snapshot());
  EXPECT_EQ(detail()->snapshot()->id, seven);
  EXPECT_EQ(A::ui(window()).playlist_context_label->text(), QStringLiteral("当前歌单：p7"));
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
  // A saved id without a row clears the selection on the next rebuild: no current id, an empty
  // detail panel, and a source that falls back to "local". This differs from
  // _select_playlist_id(99) above, which leaves the current row alone.
  providers::platform::save_last_playlist_id(99);
  window().reload_playlists();
  EXPECT_FALSE(current());
  EXPECT_FALSE(detail()->snapshot());
  EXPECT_EQ(A::ui(window()).playlist_context_label->text(), QStringLiteral("当前歌单：未选择"));
  EXPECT_EQ(window()._current_playlist_source(), QStringLiteral("local"));
}

TEST_F(PlaylistList, SourcesComeFromTheRowOrFromTheDatabaseBeforeAWrite) {
  const int64_t dev = playlist(QStringLiteral("dev"), QStringLiteral("device"));
  const int64_t other = playlist(QStringLiteral("other"));
  ASSERT_TRUE(window()._select_playlist_id(dev));
  EXPECT_EQ(window()._current_playlist_source(), QStringLiteral("device"));
  // Asks about a playlist that is not selected. The answer has to come from the database, because
  // the selected row would say "device".
  EXPECT_EQ(window()._playlist_source(other), QStringLiteral("local"));
  storage::PlaylistRepo(*conn_).delete_(other);
  EXPECT_EQ(window()._playlist_source(other), QStringLiteral("device"));  // gone: the cached source
}

TEST_F(PlaylistList, SelectingAnotherPlaylistLeavesPickMode) {
  const int64_t three = playlist(QStringLiteral("three"));
  const int64_t other = playlist(QStringLiteral("zother"));
  MainWindow& w = window();
  ASSERT_TRUE(w._select_playlist_id(three));
  // Pick mode is put in place by hand, with its playlist id, banner and library tab, so the test
  // covers only how it is left.
  A::library(w).pick_playlist_id = three;
  A::ui(w).pick_banner->show();
  A::ui(w).content_tabs->setCurrentIndex(MUSIC_TAB_INDEX);

  w.reload_playlists();  // the pick playlist itself: pick mode and the library tab stay
  EXPECT_EQ(A::library(w).pick_playlist_id, three);
  EXPECT_EQ(A::ui(w).content_tabs->currentIndex(), MUSIC_TAB_INDEX);

  // Selecting a different playlist has to undo the three parts together: the id is cleared, the
  // banner hidden and the first tab brought back.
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
  QTimer* timer = A::ui(w).coach_timer;
  // The order matters. "full" follows "empty", so the running timer has to be stopped, and the
  // last row shows that it can be armed again. The platform playlist has no songs either, but it
  // must not arm the hint.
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
  // The playlist links were deleted first, so that no row refers to a track that is gone; the
  // commit makes both deletions visible to other connections.
  conn_->execute("DELETE FROM tracks");
  conn_->commit();
  // "empty" is still selected from the loop, so another playlist is chosen first to make the next
  // call a real change of selection.
  ASSERT_TRUE(w._select_playlist_id(full));
  ASSERT_TRUE(w._select_playlist_id(empty));
  EXPECT_FALSE(timer->isActive());
  EXPECT_EQ(detail()->empty_primary_button(), detail()->add_folder_button());
}

TEST_F(PlaylistList, AFileWhereTheCoversFolderGoesStillListsEveryPlaylist) {
  playlist(QStringLiteral("a"));
  playlist(QStringLiteral("b"));
  std::filesystem::remove_all(appdata_.data_dir() / "covers");
  // A plain file now has the folder's name, so the folder cannot be created. It must be there
  // before the window is built, which texts() below does.
  std::ofstream(appdata_.data_dir() / "covers") << "x";
  EXPECT_EQ(texts().size(), 2);
  EXPECT_TRUE(logs_.lines().join(QLatin1Char('\n')).contains(QStringLiteral("封面目录不可用")));
  list()->grab();  // the rows paint without a folder
}

TEST_F(PlaylistList, AnUnreadableDatabaseLeavesTheListAsItWas) {
  const int64_t a = playlist(QStringLiteral("a"));
  playlist(QStringLiteral("b"));
  MainWindow& w = window();
  // The selection is made while the database still works, so there is a state for the failed
  // reload to preserve.
  ASSERT_TRUE(w._select_playlist_id(a));
  LibrarySeams::Connector old =
      LibrarySeams::connect().set([](const std::filesystem::path&, bool) -> std::unique_ptr<storage::Connection> {
        // Opening the connection already fails, so the reload has no rows at all. It must not
        // clear the list before it has read the new one.
        throw DatabaseError("disk I/O error");
      });
  w.reload_playlists();
  // The working connector is put back before the checks, so the replacement does not reach into
  // the tests that follow.
  LibrarySeams::connect().set(std::move(old));
  EXPECT_EQ(texts().size(), 2);
  EXPECT_EQ(current(), a);
  // back() on an empty vector is undefined, so the test stops here if no box was shown.
  ASSERT_FALSE(dialogs_->shown.empty());
  EXPECT_EQ(dialogs_->shown.back().title, QStringLiteral("错误"));
  // The text names the operation that failed as well as the database's own error.
  EXPECT_EQ(dialogs_->shown.back().text, QStringLiteral("数据库操作失败（刷新歌单）：disk I/O error"));
}

}  // namespace
}  // namespace corvalen::ui
