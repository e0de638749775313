// The playlist detail panel: the four states, the summary and the live search, the status
// colours and hints, the empty-page variants with their buttons, hit tests and the selection
// kept for a context menu, and a refill of the shown table (its columns fit the new rows).
#include "domain/display.h"
#include "support/ui/qt_print.h"
#include "ui/playlists/playlist_detail.h"
#include "ui/ui_test_support.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

using application::PlaylistRow;
using application::PlaylistView;

// Sets the fields the panel reads and leaves the rest at their defaults. With no status given the
// row is STATUS_LOCAL_OK, so view_of() counts it as available.
PlaylistRow song(QString title, QString status = application::STATUS_LOCAL_OK, QString artist = {},
                 QString album = {}) {
  PlaylistRow r;
  r.title = std::move(title);
  r.artist = std::move(artist);
  r.album = std::move(album);
  r.status = std::move(status);
  // 185000 ms are 185 s, or 3 × 60 + 5, which the duration column shows as "03:05".
  r.duration_ms = 185000;
  return r;
}

// Derives the counts from the rows, so a test cannot set a summary that disagrees with its own
// list. The source text goes in unchanged, with its blanks and letter case, since several tests
// rely on odd spellings.
PlaylistView view_of(std::vector<PlaylistRow> rows, QString source = QStringLiteral("local")) {
  PlaylistView v;
  v.id = 7;
  v.name = QStringLiteral("晨泳");
  v.source_type = std::move(source);
  v.total = static_cast<int64_t>(rows.size());
  // STATUS_LOCAL_OK alone counts as available. Pending, device-only, missing and unknown statuses
  // all end up in v.missing through the subtraction below.
  for (const PlaylistRow& r : rows) v.available += r.status == application::STATUS_LOCAL_OK ? 1 : 0;
  v.missing = v.total - v.available;
  // Moved last, because the size and the loop above still read the rows.
  v.rows = std::move(rows);
  return v;
}

// 20 members, 17 of them with a local file; two match "abc" in some letter case.
PlaylistView twenty() {
  std::vector<PlaylistRow> rows;
  // Titles run from "Song 0" to "Song 19". The rows replaced below keep their index, so the filter
  // tests can rely on row 3 coming before row 9.
  for (int i = 0; i < 20; ++i) rows.push_back(song(QStringLiteral("Song %1").arg(i)));
  rows[3] = song(QStringLiteral("xAbCx"));
  // The title does not contain "abc", so this row is found through its album alone.
  rows[9] = song(QStringLiteral("Other"), application::STATUS_LOCAL_OK, {}, QStringLiteral("the ABC album"));
  // Case folding turns "ß" into "ss", which lets "STRASSE" find this title; plain lower-casing
  // would not. Rows 11, 12 and 13 are also the three without a local file, which gives 17
  // available and 3 to handle.
  rows[11] = song(QStringLiteral("Straße"), application::STATUS_MISSING);
  rows[12] = song(QStringLiteral("Late"), application::STATUS_PENDING);
  rows[13] = song(QStringLiteral("Kept"), application::STATUS_DEVICE_ONLY);
  return view_of(std::move(rows));
}

// Page 1 of the stack serves each empty case tested here: no playlist chosen, a playlist without
// songs, and a search without a match.
bool on_empty_page(const PlaylistDetail& d) { return d.stack()->currentIndex() == 1; }

// The same checks run twice. Pass 0 sees a new panel, and pass 1 sees one that was filled and then
// cleared, so a title, summary, snapshot or row left over from the old playlist would fail there.
TEST(PlaylistDetail, ANewPanelAndAClearedOneShowTheChoosePage) {
  PlaylistDetail d;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_TRUE(on_empty_page(d));
    EXPECT_EQ(d.empty_title()->text(), QStringLiteral("选择左侧歌单查看歌曲"));
    EXPECT_TRUE(d.title()->text().isEmpty());
    EXPECT_TRUE(d.summary()->text().isEmpty());
    EXPECT_FALSE(d.search()->isEnabled());
    EXPECT_TRUE(d.search()->text().isEmpty());
    EXPECT_FALSE(d.snapshot());
    EXPECT_EQ(d.visible_count(), 0);
    EXPECT_EQ(d.table()->rowCount(), 0);
    EXPECT_FALSE(d.row_at(0));
    d.set_playlist(twenty());
    d.set_playlist(std::nullopt);
  }
}

TEST(PlaylistDetail, SummaryAndSearch) {
  PlaylistDetail d;
  d.set_playlist(twenty());
  EXPECT_EQ(d.summary()->text(), QStringLiteral("共 20 首 · 本地可用 17 · 需处理 3"));
  EXPECT_EQ(d.title()->text(), QStringLiteral("晨泳"));
  EXPECT_EQ(d.table()->rowCount(), 20);
  EXPECT_EQ(d.table()->item(0, 3)->text(), QStringLiteral("03:05"));
  EXPECT_FALSE(d.table()->item(0, 0)->flags() & Qt::ItemIsEditable);

  // Each case pairs a typed text with the titles that must remain, in playlist order. The blanks
  // around "ABC" are not part of the search: "xAbCx" has none and still matches.
  const struct {
    const char* typed;
    std::vector<QString> titles;
  } searches[] = {
      {"  ABC ", {QStringLiteral("xAbCx"), QStringLiteral("Other")}},
      {"  STRASSE ", {QStringLiteral("Straße")}},
      {"待下载", {}},  // statuses are not searched
      {"03:05", {}},   // nor durations
  };
  for (const auto& s : searches) {
    SCOPED_TRACE(s.typed);
    d.search()->clear();
    const QString typed = QString::fromUtf8(s.typed);
    // True for plain ASCII only. "待下载" becomes three bytes in Latin-1 but has nine in UTF-8, so it
    // differs and is set in one go instead of being typed key by key.
    if (typed.toLatin1() == QByteArray(s.typed))
      QTest::keyClicks(d.search(), typed);  // keystroke by keystroke, as a user types
    else
      d.search()->setText(typed);
    // Has to stop the test on a mismatch, because the loop below reads table items by index and an
    // absent item is a null pointer.
    ASSERT_EQ(d.visible_count(), static_cast<int>(s.titles.size()));
    for (size_t i = 0; i < s.titles.size(); ++i) {
      EXPECT_EQ(d.table()->item(int(i), 0)->text(), s.titles[i]);
      // row_at() takes the index of a visible row, not of the playlist. With "ABC" typed,
      // row_at(1) must give playlist row 9, not row 1.
      EXPECT_EQ(d.row_at(int(i))->title, s.titles[i]);
    }
    // Only the first number follows the filter. The total, the available and the missing counts
    // still describe the whole playlist, for example 2 / 20 with 17 and 3 for "ABC".
    EXPECT_EQ(d.summary()->text(), QStringLiteral("显示 %1 / 20 首 · 本地可用 17 · 需处理 3").arg(s.titles.size()));
  }
  d.search()->clear();
  // The page quotes the search in its folded form, so "ABC!" appears as "abc!".
  QTest::keyClicks(d.search(), QStringLiteral("ABC!"));
  EXPECT_TRUE(on_empty_page(d));
  EXPECT_EQ(d.empty_title()->text(), QStringLiteral("没有匹配「abc!」的歌曲"));
  // The panel is never shown in this test, so isVisible() would be false for each child.
  // isVisibleTo() tells whether the widget would appear once the panel does.
  EXPECT_FALSE(d.empty_actions()->isVisibleTo(&d));

  d.search()->clear();
  EXPECT_EQ(d.summary()->text(), QStringLiteral("共 20 首 · 本地可用 17 · 需处理 3"));
  EXPECT_EQ(d.visible_count(), 20);
  EXPECT_FALSE(on_empty_page(d));

  // A new load empties the search field without a rebuild of its own.
  QTest::keyClicks(d.search(), QStringLiteral("abc"));
  // The search "abc" is still active when this load starts. Were it kept, 2 rows would remain
  // visible instead of 20.
  d.set_playlist(twenty());
  EXPECT_TRUE(d.search()->text().isEmpty());
  EXPECT_EQ(d.visible_count(), 20);
}

// One row per status, checked in the status column (4) under both themes. The rows and the
// expected colours are matched by index, so the two lists must keep the same order.
TEST(PlaylistDetail, StatusCellsCarryToneAndHint) {
  PlaylistRow pending_titled = song(QStringLiteral("Blue"), application::STATUS_PENDING, QStringLiteral("A"));
  // A status outside the known set must not fail: it is shown as it is, in the neutral colour and
  // without a hint.
  PlaylistRow unknown = song(QStringLiteral("Odd"), QStringLiteral("奇怪"));
  const std::vector<PlaylistRow> rows = {song(QStringLiteral("Ok")), pending_titled,
                                         song(QStringLiteral("Kept"), application::STATUS_DEVICE_ONLY),
                                         song(QStringLiteral("Gone"), application::STATUS_MISSING), unknown};
  for (const Theme* theme : {&LIGHT, &DARK}) {
    PlaylistDetail d;
    d.apply_theme(*theme);
    // The blanks and the mixed case are deliberate input: the hint still names 网易云, so the source
    // is normalised before it is looked up.
    d.set_playlist(view_of(rows, QStringLiteral(" NetEase ")));
    // The expected colours come from current_theme(), read after the panel was set up, and not
    // from the theme of this loop pass.
    const Theme& in_use = current_theme();
    const QString expected[] = {in_use.ok_fg, in_use.warn_fg, in_use.neutral_fg, in_use.danger_fg, in_use.neutral_fg};
    for (int i = 0; i < 5; ++i) {
      QTableWidgetItem* cell = d.table()->item(i, 4);
      // The item also carries the raw status under ROLE_STATUS, apart from its colour and hint.
      EXPECT_EQ(cell->data(ROLE_STATUS).toString(), rows[size_t(i)].status);
      EXPECT_EQ(cell->foreground().color(), token_color(expected[i])) << i;
      // Row 1 is the sole row with a hint: it is pending, has a title and comes from a platform
      // that can be opened.
      EXPECT_EQ(cell->toolTip().isEmpty(), i != 1) << i;
    }
    EXPECT_EQ(d.table()->item(1, 4)->toolTip(), QStringLiteral("右键可在网易云打开；准备好可播放文件后扫描入库"));
  }

  // Whether a page can be built decides the hint.
  const struct {
    // A hint needs three things at once: a pending status, a title, and a source for which a page
    // can be built. Each refused case lacks one of them.
    const char* source;
    PlaylistRow row;
    bool hint;
  } cases[] = {
      {"qq", pending_titled, true},
      {"xiaoyuzhou", pending_titled, false},  // no episode id, no search page
      {"radio", pending_titled, false},
      {"netease", song(QString(), application::STATUS_PENDING), false},
      {"netease", song(QStringLiteral("Blue"), application::STATUS_MISSING), false},
  };
  for (const auto& c : cases) {
    PlaylistView v = view_of({c.row}, QString::fromUtf8(c.source));
    // An empty text stands for no hint. The function is static and gets both view and row, so it
    // can be checked without a panel.
    EXPECT_EQ(!PlaylistDetail::_pending_status_tooltip(v, c.row).isEmpty(), c.hint) << c.source;
  }
}

// Source and library state together choose the page. Local sources offer buttons, and the library
// state decides their hint and whether picking from the library is offered. Device and platform
// sources show a fixed hint and no buttons, whatever the library state.
TEST(PlaylistDetail, EmptyPlaylistPagesBySourceAndLibrary) {
  const struct {
    const char* source;
    bool library;
    const char* hint;
    bool actions;
    bool from_library;
  } cases[] = {
      {"", true, "从电脑音乐里挑，或把电脑上的音乐文件夹加进来", true, true},
      {" Local ", false, "还没有音乐库：先添加一个音乐文件夹", true, false},
      {" DEVICE ", true, "设备歌单由设备初始化生成，不能手动加歌", false, false},
      {"qq", true, "平台歌单：导入时可勾选「同时下载未匹配」", false, false},
      {"xiaoyuzhou", false, "平台歌单：导入时可勾选「同时下载未匹配」", false, false},
      {"radio", true, "平台歌单：导入时可勾选「同时下载未匹配」", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    PlaylistDetail d;
    d.set_library_state(c.library);
    d.set_playlist(view_of({}, QString::fromUtf8(c.source)));
    EXPECT_TRUE(on_empty_page(d));
    EXPECT_EQ(d.empty_title()->text(), QStringLiteral("这个歌单还没有歌曲"));
    EXPECT_EQ(d.empty_hint()->text(), QString::fromUtf8(c.hint));
    EXPECT_TRUE(d.empty_hint()->isVisibleTo(&d));
    EXPECT_EQ(d.empty_actions()->isVisibleTo(&d), c.actions);
    // A child of a hidden container also counts as hidden from the panel, so the single buttons
    // are looked at only when their container is visible.
    if (c.actions) {
      EXPECT_EQ(d.from_library_button()->isVisibleTo(&d), c.from_library);
      EXPECT_TRUE(d.add_folder_button()->isVisibleTo(&d));
    }
    // Unlike the panel without a playlist, one with an empty playlist keeps its search field
    // enabled.
    EXPECT_TRUE(d.search()->isEnabled());
    // Typing keeps the empty-playlist page, while the summary takes the filtered form.
    QTest::keyClicks(d.search(), QStringLiteral("x"));
    EXPECT_EQ(d.empty_title()->text(), QStringLiteral("这个歌单还没有歌曲"));
    EXPECT_EQ(d.summary()->text(), QStringLiteral("显示 0 / 0 首 · 本地可用 0 · 需处理 0"));
  }
}

// Follows the two buttons while the library state changes under a shown empty playlist. The
// primary role moves from one button to the other, and the style sheets must move with it.
TEST(PlaylistDetail, TheLibraryStateSwitchesButtonsAndStyles) {
  PlaylistDetail d;
  d.set_library_state(false);
  d.set_playlist(view_of({}));
  EXPECT_EQ(d.empty_primary_button(), d.add_folder_button());
  // Without a library there is a single action, so the secondary button is null and callers have
  // to allow for that.
  EXPECT_EQ(d.empty_secondary_button(), nullptr);
  EXPECT_EQ(d.add_folder_button()->styleSheet(), empty_state_primary_qss(current_theme()));
  EXPECT_FALSE(d.from_library_button()->isVisibleTo(&d));

  // No new set_playlist() follows, so this call alone has to refresh the roles, the styles and the
  // hint of the page already shown.
  d.set_library_state(true);
  EXPECT_EQ(d.empty_primary_button(), d.from_library_button());
  EXPECT_EQ(d.empty_secondary_button(), d.add_folder_button());
  EXPECT_TRUE(d.from_library_button()->isVisibleTo(&d));
  EXPECT_EQ(d.from_library_button()->styleSheet(), empty_state_primary_qss(current_theme()));
  EXPECT_EQ(d.add_folder_button()->styleSheet(), empty_state_ghost_qss(current_theme()));
  EXPECT_EQ(d.empty_hint()->text(), QStringLiteral("从电脑音乐里挑，或把电脑上的音乐文件夹加进来"));

  // The same state again changes nothing.
  d.add_folder_button()->setStyleSheet(QStringLiteral("/* marker */"));
  d.set_library_state(true);
  // Any restyling would replace the marker sheet, so its survival shows that an unchanged state
  // returns without touching the buttons.
  EXPECT_EQ(d.add_folder_button()->styleSheet(), QStringLiteral("/* marker */"));

  QSignalSpy from_library(&d, &PlaylistDetail::add_from_library_requested);
  QSignalSpy folder(&d, &PlaylistDetail::add_folder_requested);
  d.from_library_button()->click();
  d.add_folder_button()->click();
  EXPECT_EQ(from_library.count(), 1);
  EXPECT_EQ(folder.count(), 1);

  // With no snapshot a theme change only restyles the buttons.
  d.set_playlist(std::nullopt);
  d.apply_theme(DARK);
  // The library state outlives the cleared playlist, so the from-library button is still the
  // primary one. The new sheet also replaces the marker set above.
  EXPECT_EQ(d.from_library_button()->styleSheet(), empty_state_primary_qss(DARK));
  EXPECT_EQ(d.add_folder_button()->styleSheet(), empty_state_ghost_qss(DARK));
}

// Positions are in the coordinates of the table's viewport throughout, and rows are counted among
// the visible ones.
TEST(PlaylistDetail, HitTestsAndTheContextSelection) {
  PlaylistDetail d;
  d.resize(600, 500);
  d.set_playlist(twenty());
  // Songs 11, 12 and 13 were replaced in twenty(), so eight rows remain. They must leave free
  // space at the bottom of the panel for the blank point used below.
  d.search()->setText(QStringLiteral("song 1"));  // Song 1, Song 10, Song 14 … Song 19
  d.show();
  // Row rectangles and global positions mean something only once the window has been laid out and
  // shown.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
  QTableWidget* t = d.table();
  const QPoint second = t->visualRect(t->model()->index(1, 0)).center();
  EXPECT_EQ(d.row_index_at_position(second), 1);
  // Visible row 1 is playlist row 10 here, so a lookup that skipped the filter would return "Song
  // 1".
  EXPECT_EQ(d.row_at_position(second)->title, QStringLiteral("Song 10"));
  const QPoint blank(10, t->viewport()->height() - 5);
  EXPECT_EQ(d.row_index_at_position(blank), -1);
  EXPECT_FALSE(d.row_at_position(blank));

  QSignalSpy context(&d, &PlaylistDetail::context_requested);
  // Sent to the viewport, since the panel has to report the point in viewport coordinates. A right
  // click on blank space is reported as well, and the receiver decides what it means.
  QContextMenuEvent right(QContextMenuEvent::Mouse, blank, t->viewport()->mapToGlobal(blank));
  QCoreApplication::sendEvent(t->viewport(), &right);
  ASSERT_EQ(context.count(), 1);
  EXPECT_EQ(context.front().front().toPoint(), blank);
  EXPECT_EQ(d.map_to_global(blank), t->viewport()->mapToGlobal(blank));

  // Sorted because selectedRows() promises no order.
  auto selected = [&] {
    std::vector<int> rows;
    for (const QModelIndex& i : t->selectionModel()->selectedRows()) rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  t->selectRow(0);
  // Adds row 1 to the selection, where another selectRow() could replace row 0.
  t->selectionModel()->select(t->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  ASSERT_EQ(selected(), (std::vector<int>{0, 1}));
  // Row 1 is already selected, so the whole selection stays and a context menu can act on both
  // rows.
  d.ensure_row_selected(1);
  EXPECT_EQ(selected(), (std::vector<int>{0, 1}));
  // -1 is what the hit test returns for blank space, and visible_count() is one past the last row.
  // Both must leave the selection alone.
  d.ensure_row_selected(-1);
  d.ensure_row_selected(d.visible_count());
  EXPECT_EQ(selected(), (std::vector<int>{0, 1}));
  // A valid row outside the selection replaces it, so the menu acts on the row that was clicked.
  d.ensure_row_selected(2);
  EXPECT_EQ(selected(), (std::vector<int>{2}));
}

// A shown table refilled with as many rows (a refresh, or another playlist of the same size):
// the columns that size to their contents fit the new texts, wider or narrower, and the rows,
// the selection and the scroll position stay as they were.
TEST(PlaylistDetail, ARefillOfTheShownTableFitsItsColumnsToTheNewRows) {
  // Only rows 120 and 150 differ between the two views. Both lie below the first screen of a 400
  // pixel high panel, so widths taken from the rows on screen at the start would miss them.
  const auto view = [](int64_t long_duration_ms, const QString& long_status) {
    std::vector<PlaylistRow> rows;
    for (int i = 0; i < 200; ++i) rows.push_back(song(QStringLiteral("Song %1").arg(i)));
    rows[120].duration_ms = long_duration_ms;
    rows[150].status = long_status;
    return view_of(std::move(rows));
  };
  const PlaylistView narrow = view(185000, application::STATUS_LOCAL_OK);
  // The cast comes first because 123456 × 3600 × 1000 is 444,441,600,000, far beyond 32 bits.
  const PlaylistView wide = view(int64_t(123456) * 3600 * 1000, QStringLiteral("状态文字很长的一种未知状态"));

  PlaylistDetail d;
  d.resize(900, 400);
  d.set_playlist(narrow);
  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
  QTableWidget* t = d.table();
  QHeaderView* columns = t->horizontalHeader();
  // What the header's own sizing by contents gives the column for the rows it holds now.
  const QAbstractItemView* view_of_table = t;
  // The wider of cell contents and header text wins, as in ResizeToContents. The call goes through
  // the base class pointer because QTableView makes sizeHintForColumn() protected.
  const auto fitted = [&](int c) { return std::max(view_of_table->sizeHintForColumn(c), columns->sectionSizeHint(c)); };
  const auto fits = [&] { return t->columnWidth(3) == fitted(3) && t->columnWidth(4) == fitted(4); };
  // Waits instead of reading at once, as the widths may settle in later events.
  ASSERT_TRUE(test::wait_until(fits));
  const int narrow_widths[] = {t->columnWidth(3), t->columnWidth(4)};
  t->selectRow(130);
  t->scrollToItem(t->item(130, 0));
  const int scrolled = t->verticalScrollBar()->value();
  // At scroll position 0 the later check would prove nothing, since a table reset to the top would
  // pass it too.
  ASSERT_GT(scrolled, 0);

  // Wide comes first, so the columns have to grow from the narrow start and then shrink back to
  // exactly the widths measured before.
  for (const PlaylistView* next : {&wide, &narrow}) {
    SCOPED_TRACE(next == &wide ? "wider" : "narrower");
    d.set_playlist(*next);
    ASSERT_TRUE(test::wait_until(fits));
    if (next == &wide) {
      EXPECT_GT(t->columnWidth(3), narrow_widths[0]);
      EXPECT_GT(t->columnWidth(4), narrow_widths[1]);
    } else {
      EXPECT_EQ(t->columnWidth(3), narrow_widths[0]);
      EXPECT_EQ(t->columnWidth(4), narrow_widths[1]);
    }
    // Whatever the refill does to the header meanwhile, the automatic sizing and the painting must
    // be back on afterwards.
    EXPECT_EQ(columns->sectionResizeMode(3), QHeaderView::ResizeToContents);
    EXPECT_EQ(columns->sectionResizeMode(4), QHeaderView::ResizeToContents);
    EXPECT_TRUE(t->updatesEnabled());
    ASSERT_EQ(t->rowCount(), 200);
    EXPECT_EQ(t->item(120, 3)->text(), domain::format_duration(next->rows[120].duration_ms));
    EXPECT_EQ(t->item(150, 4)->text(), next->rows[150].status);
    EXPECT_EQ(t->item(199, 0)->text(), QStringLiteral("Song 199"));
    ASSERT_EQ(t->selectionModel()->selectedRows().size(), 1);
    // The selection is kept by row position, although each pass brings a new set of rows.
    EXPECT_EQ(t->selectionModel()->selectedRows().front().row(), 130);
    EXPECT_EQ(t->verticalScrollBar()->value(), scrolled);
  }
}

}  // namespace
}  // namespace corvalen::ui
