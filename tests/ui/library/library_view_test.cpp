// The library table: cell texts, colours and badges, rendering, header sorting and track ids.
#include "ui/library/library_view.h"

#include "support/log_capture.h"
#include "support/ui/pixels.h"
#include "ui/common/theme.h"

#include <QFontDatabase>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QTableView>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace corvalen::ui {
namespace {

namespace lv = library_view;
using storage::Row;
using storage::Value;

// Builds storage rows by hand and follows them through the library table: the column functions
// turn stored values into texts and colours, render_rows() fills the cells, and the delegate
// paints the format badge. Ids and raw durations travel in item roles beside the displayed text,
// so selection does not depend on what a cell shows. Header clicks change only the ordering and
// notify a callback. Badge tests paint into an image and compare pixels, with sizes that depend on
// the installed fonts.
Row row_of(std::vector<std::pair<QString, Value>> cells) {
  auto names = std::make_shared<QStringList>();
  std::vector<Value> values;
  for (auto& [k, v] : cells) {
    *names << k;
    values.push_back(v);
  }
  return Row(names, values);
}

// A complete row with source 1 and a duration of 61 seconds; tests that need missing or odd values
// build theirs with row_of().
Row track(int64_t id, const QString& title = QStringLiteral("t")) {
  return row_of({{"id", id},
                 {"title", title},
                 {"artist", "A"},
                 {"format", ".mp3"},
                 {"path", "/m/x/a.mp3"},
                 {"source_id", 1},
                 {"duration_ms", 61000},
                 {"mtime", 1700000000}});
}

TEST(LibraryColumns, RelativeDirFollowsLinuxPaths) {
  // The path is split into components, so doubled slashes and "." vanish and /mm is not below /m.
  // A file outside the root, or one without a root, shows the name of its immediate folder:
  // /e/Other/a.mp3 gives Other. An empty root string acts like no root, and a file with no named
  // folder gives (根).
  const std::tuple<const char*, std::optional<QString>, const char*> cases[] = {
      {"/m/song.mp3", QStringLiteral("/m"), "(根)"},
      {"/m/Pop/Live/a.mp3", QStringLiteral("/m"), "Pop/Live"},
      {"/m//Pop/./Live/a.mp3", QStringLiteral("/m/"), "Pop/Live"},
      {"/M/pop/a.mp3", QStringLiteral("/m"), "pop"},  // case-sensitive: not below /m
      {"/e/Other/a.mp3", QStringLiteral("/m"), "Other"},
      {"/a.mp3", QStringLiteral("/m"), "(根)"},
      {"x/a.mp3", QStringLiteral("/m"), "x"},           // a relative path against an absolute root
      {"/m/a\\b/c.mp3", QStringLiteral("/m"), "a\\b"},  // a backslash is part of the name
      {"/mm/a.mp3", QStringLiteral("/m"), "mm"},
      {"/m/Pop/a.mp3", QStringLiteral("/m/Pop"), "(根)"},  // nested roots: each against its own
      {"/Pop/a.mp3", QStringLiteral("/"), "Pop"},
      {"/m/Pop/a.mp3", std::nullopt, "Pop"},
      {"/m/Pop/a.mp3", QString(), "Pop"},
      {"a.mp3", std::nullopt, "(根)"},
  };
  for (const auto& [path, root, want] : cases)
    EXPECT_EQ(lv::relative_dir(QString::fromUtf8(path), root), QString::fromUtf8(want)) << path;
}

TEST(LibraryColumns, FormatAndModificationTime) {
  EXPECT_EQ(lv::display_format(QStringLiteral(".mp3")), QStringLiteral("MP3"));
  // Outer spaces and all leading dots are removed before upper-casing, and if nothing remains a
  // dash is shown.
  EXPECT_EQ(lv::display_format(QStringLiteral("  .Flac ")), QStringLiteral("FLAC"));
  EXPECT_EQ(lv::display_format(QStringLiteral("..ncm")), QStringLiteral("NCM"));
  EXPECT_EQ(lv::display_format(QStringLiteral(".")), QStringLiteral("-"));
  EXPECT_EQ(lv::display_format(std::nullopt), QStringLiteral("-"));

  // The test programs run with TZ=UTC.
  const QString at = QStringLiteral("2023-11-14 22:13");
  EXPECT_EQ(lv::format_mtime(Value(1700000000)), at);
  // 1700000000 falls on 22:13:20, so 39.9 seconds more reach 22:13:59.9, which still belongs to
  // minute 13.
  EXPECT_EQ(lv::format_mtime(Value(1700000039.9)), at);  // seconds dropped, not rounded
  // Numbers stored as text are accepted, with surrounding spaces and an exponent.
  EXPECT_EQ(lv::format_mtime(Value(QStringLiteral(" 1.7e9 "))), QStringLiteral("2023-11-14 22:13"));
  const double inf = std::numeric_limits<double>::infinity();
  // Null, zero, negative, non-numeric, infinite, NaN and out-of-range values all end in the dash,
  // so a bad stored time neither throws nor shows a wrong date.
  for (const Value& bad : {Value(), Value(0), Value(-1), Value(QStringLiteral("x")), Value(QString()), Value(inf),
                           Value(std::nan("")), Value(1e300), Value(QStringLiteral("1e300"))})
    EXPECT_EQ(lv::format_mtime(bad), QStringLiteral("—")) << bad.to_text().toStdString();
}

TEST(LibraryColumns, ColourTokens) {
  struct Case {
    const char* token;
    QColor want;
  };
  // The decimal point decides how alpha is read: "1" is 1 of 255, while "1.0" is a fraction and
  // gives 255. 0.45 times 255 is 114.75 and becomes 115, and 300 is clamped to 255. Tokens that
  // cannot be read give mid grey instead of an invalid colour.
  const Case cases[] = {
      {"rgba(255, 255, 255, 205)", QColor(255, 255, 255, 205)},
      {"rgba(0,0,0,0.3)", QColor(0, 0, 0, 76)},  // 76.5 rounds to the even neighbour
      {"rgba(0, 0, 0, 0.45)", QColor(0, 0, 0, 115)},
      {"rgba(1, 2, 3, 1)", QColor(1, 2, 3, 1)},
      {"rgba(1, 2, 3, 1.0)", QColor(1, 2, 3, 255)},
      {"rgba(1, 2, 3, 300)", QColor(1, 2, 3, 255)},
      {" RGB( 1 , 2 , 3 ) ", QColor(1, 2, 3, 255)},
      {"rgb(1, 2, 3, 4)", QColor(1, 2, 3, 4)},
      {"rgba (1, 2, 3)", QColor(0x80, 0x80, 0x80)},  // left to Qt, which rejects it
      {"rgba(1, 2, 3, 1.2.3)", QColor(0x80, 0x80, 0x80)},
      {"#2f7fd1", QColor(0x2f, 0x7f, 0xd1)},
      {"#808080", QColor(0x80, 0x80, 0x80)},
      {"", QColor(0x80, 0x80, 0x80)},
      {"nonsense", QColor(0x80, 0x80, 0x80)},
  };
  for (const Case& c : cases) EXPECT_EQ(lv::parse_color(QString::fromUtf8(c.token)), c.want) << c.token;

  // The format is matched without regard to case, and the pair is text colour first, background
  // second. Formats without colours of their own, and the dash, share the neutral pair.
  EXPECT_EQ(lv::badge_colors(LIGHT, "mp3"), std::pair(lv::parse_color(LIGHT.accent), lv::parse_color(LIGHT.track)));
  EXPECT_EQ(lv::badge_colors(DARK, "FLAC"), std::pair(lv::parse_color(DARK.ok_fg), lv::parse_color(DARK.ok_bg)));
  EXPECT_EQ(lv::badge_colors(LIGHT, "NCM").first, lv::parse_color(LIGHT.warn_fg));
  const auto neutral = std::pair(lv::parse_color(LIGHT.neutral_fg), lv::parse_color(LIGHT.neutral_bg));
  EXPECT_EQ(lv::badge_colors(LIGHT, "M4A"), neutral);
  EXPECT_EQ(lv::badge_colors(LIGHT, "-"), neutral);
  // An unknown column key throws, so a misspelt key cannot silently address another column.
  EXPECT_THROW(lv::column_index(QStringLiteral("year")), std::invalid_argument);
  EXPECT_EQ(lv::column_header(QStringLiteral("mtime")), QStringLiteral("修改时间"));
}

// One format cell painted into an image by the delegate.
struct BadgeCell {
  QStandardItemModel model{1, 1};
  QTableView view;
  // The delegate asks for the theme through a function, so the theme is looked up when needed and
  // not fixed at construction.
  FormatBadgeDelegate delegate{nullptr, []() -> const Theme& { return LIGHT; }};
  QImage image;

  // Paints the cell as a view would and returns the badge rectangle computed from the same cell,
  // text and metrics, so callers can compare it with the pixels in image.
  QRect paint(const QString& text, int cell_height, int font_px, bool selected) {
    model.setItem(0, 0, new QStandardItem(text));
    view.setModel(&model);
    QStyleOptionViewItem option;
    option.initFrom(&view);
    QFont font = view.font();
    font.setPixelSize(font_px);
    option.font = font;
    // The option keeps its metrics apart from its font; setting only the font would leave the
    // measurements of the view's font.
    option.fontMetrics = QFontMetrics(font);
    option.rect = QRect(0, 0, 120, cell_height);
    option.widget = &view;
    if (selected) option.state |= QStyle::State_Selected;
    image = QImage(120, cell_height, QImage::Format_ARGB32);
    // A new QImage has undefined contents. White is also the ground against which the expected
    // badge colour is flattened.
    image.fill(Qt::white);
    QPainter p(&image);
    delegate.paint(&p, option, model.index(0, 0));
    // The painter is ended before the image is read.
    p.end();
    return delegate.badge_rect(option.rect, text, option.fontMetrics);
  }
};

// A pixel size whose font height is `height`, or 0 when the installed fonts have none.
int font_px_of_height(int height) {
  for (int px = 4; px < 40; ++px) {
    QFont f;
    f.setPixelSize(px);
    if (QFontMetrics(f).height() == height) return px;
  }
  return 0;
}

TEST(FormatBadge, HeightsFollowFontAndCell) {
  BadgeCell cell;
  // The badge background may be translucent, so the expected colour is its blend over the white
  // image.
  const QColor bg(flatten(LIGHT.track, QStringLiteral("#ffffff")));
  struct Case {
    int font_height, cell_height, badge_height;
  };
  int measured = 0;
  // A font 19 high gives a badge of 21, two more. A font 12 high gives 16 and not 14, so small
  // fonts meet a minimum. In a cell of 14 the badge shrinks to 12 to stay inside.
  for (const Case c : {Case{19, 28, 21}, Case{12, 28, 16}, Case{12, 14, 12}}) {
    const int px = font_px_of_height(c.font_height);
    if (!px) continue;
    ++measured;
    const QRect badge = cell.paint(QStringLiteral("MP3"), c.cell_height, px, false);
    EXPECT_EQ(badge.height(), c.badge_height) << c.font_height << "/" << c.cell_height;
    // The badge is the text width plus 24 pixels.
    EXPECT_EQ(badge.width(), QFontMetrics([&] {
                               QFont f;
                               f.setPixelSize(px);
                               return f;
                             }())
                                     .horizontalAdvance("MP3") +
                                 24);
    // The badge's fill lies inside the rectangle and nowhere above or below it.
    int top = -1, bottom = -1;
    for (int y = 0; y < c.cell_height; ++y)
      if (test::colour_near(cell.image.pixelColor(badge.left() + 3, y), bg, 6)) {
        if (top < 0) top = y;
        bottom = y;
      }
    EXPECT_GE(top, badge.top());
    EXPECT_LE(bottom, badge.bottom());
    // Three pixels of slack allow for the badge's edge, where the colour blends with the ground.
    EXPECT_GE(bottom - top + 1, c.badge_height - 3);
  }
  // Without this check the test would pass with nothing measured when no font fits.
  EXPECT_GT(measured, 0) << "no installed font has the heights measured here";
}

TEST(FormatBadge, SelectedRowKeepsItsHighlightAroundTheBadge) {
  LibraryTable table;
  table.resize(1000, 200);
  table.render_rows({track(1), track(2)}, std::nullopt, 500);
  table.show();
  table.selectRow(0);
  const QImage image = table.viewport()->grab().toImage();
  // Reads a pixel dx from the cell's left edge at mid height. Two pixels in lies beside the badge,
  // so it shows the cell's own background.
  auto at = [&](int row, const char* key, int dx) {
    const QRect r = table.visualRect(table.model()->index(row, lv::column_index(key)));
    return image.pixelColor(r.left() + dx, r.center().y());
  };
  // Beside the badge the selected cell shows the same highlight as the row's other cells.
  EXPECT_EQ(at(0, "format", 2), at(0, "album", 2));
  EXPECT_NE(at(0, "format", 2), at(1, "format", 2));
  // Column 4 is the format column, and its centre lies on the badge, which must stand out from the
  // highlight.
  EXPECT_NE(at(0, "format", 2), image.pixelColor(table.visualRect(table.model()->index(0, 4)).center()));

  BadgeCell cell;
  cell.paint(QString(), 28, 12, false);  // empty text: the base delegate, no badge
  for (int x = 0; x < 120; x += 10) EXPECT_EQ(cell.image.pixelColor(x, 14), QColor(Qt::white)) << x;

  QStyleOptionViewItem option;
  option.fontMetrics = QFontMetrics(cell.view.font());
  cell.model.setItem(0, 0, new QStandardItem("WAV"));
  const QSize hint = cell.delegate.sizeHint(option, cell.model.index(0, 0));
  // The hint adds 28 to the text width, four more than the badge itself, which leaves room around
  // it.
  EXPECT_EQ(hint.width(), option.fontMetrics.horizontalAdvance("WAV") + 28);
}

class TableTest : public ::testing::Test {
 protected:
  std::vector<Row> rows(int n) {
    std::vector<Row> out;
    for (int i = 0; i < n; ++i) out.push_back(track(100 + i));
    return out;
  }
};

TEST_F(TableTest, RenderCapsRowsAndReportsTheCut) {
  LibraryTable table;
  EXPECT_EQ(table.render_rows({}, std::nullopt, 500), std::nullopt);
  EXPECT_EQ(table.rowCount(), 0);
  // Exactly 500 rows fit the limit and report nothing; the notice begins with row 501, while the
  // table stays at 500.
  EXPECT_EQ(table.render_rows(rows(500), std::nullopt, 500), std::nullopt);
  EXPECT_EQ(table.rowCount(), 500);
  EXPECT_EQ(table.render_rows(rows(501), std::nullopt, 500), QStringLiteral("已显示 500/501 首"));
  EXPECT_EQ(table.rowCount(), 500);
  EXPECT_TRUE(table.updatesEnabled());

  // A row without a readable id stops the filling; painting resumes.
  std::vector<Row> bad = rows(3);
  // The text "x" cannot be read as an id. The row count is set before the cells are filled, so the
  // table keeps 3 rows: row 0 is complete, and row 2 was never reached and has no id.
  bad[1] = row_of({{"id", QStringLiteral("x")}});
  EXPECT_THROW(table.render_rows(bad, std::nullopt, 500), std::invalid_argument);
  // Updates must be switched on again on the error path too, or the table would stay frozen.
  EXPECT_TRUE(table.updatesEnabled());
  EXPECT_EQ(table.rowCount(), 3);
  EXPECT_EQ(table.track_id_at(0), 100);
  EXPECT_EQ(table.track_id_at(2), std::nullopt);
}

TEST_F(TableTest, CellTextsFallbacksAndIds) {
  LibraryTable table;
  const application::RootMap roots = {{1, QStringLiteral("/m")}};
  // The rows walk through the artist fallbacks: an empty artists_json yields to the trimmed
  // artist, a row with no usable name shows the placeholder, and a JSON list is joined with a
  // slash.
  table.render_rows({track(7, "Song"), row_of({{"id", 8}, {"artists_json", ""}, {"artist", "  Solo  "}}),
                     row_of({{"id", 9}, {"album_artist", ""}, {"mtime", 0}, {"duration_ms", 0}}),
                     row_of({{"id", 10}, {"artists_json", R"(["X", "Y"])"}, {"path", "/o/z.flac"}, {"source_id", 5}})},
                    roots, 500);
  auto text = [&](int r, const char* key) { return table.item(r, lv::column_index(key))->text(); };
  EXPECT_EQ(text(0, "title"), QStringLiteral("Song"));
  EXPECT_EQ(text(0, "duration"), QStringLiteral("01:01"));
  EXPECT_EQ(text(0, "format"), QStringLiteral("MP3"));
  EXPECT_EQ(text(0, "directory"), QStringLiteral("x"));
  EXPECT_EQ(table.item(0, lv::column_index("directory"))->toolTip(), QStringLiteral("<p>/m/x/a.mp3</p>"));
  EXPECT_EQ(table.item(0, lv::column_index("mtime"))->toolTip(), QStringLiteral("文件修改时间：2023-11-14 22:13"));
  EXPECT_EQ(text(1, "artist"), QStringLiteral("Solo"));
  EXPECT_EQ(text(2, "artist"), QStringLiteral("未知艺术家"));
  EXPECT_EQ(text(2, "mtime"), QStringLiteral("—"));
  EXPECT_EQ(table.item(2, lv::column_index("mtime"))->toolTip(),
            QStringLiteral("文件修改时间未知（重新扫描后可显示）"));
  EXPECT_EQ(text(2, "duration"), QStringLiteral("--:--"));
  // The role keeps the raw milliseconds even when the cell shows a placeholder.
  EXPECT_EQ(table.item(2, lv::column_index("duration"))->data(lv::ROLE_DURATION_MS).toLongLong(), 0);
  EXPECT_EQ(text(2, "album"), QString());
  EXPECT_EQ(text(2, "format"), QStringLiteral("-"));
  EXPECT_EQ(text(3, "artist"), QStringLiteral("X / Y"));
  EXPECT_EQ(text(3, "directory"), QStringLiteral("o"));  // source 5 has no root
  EXPECT_EQ(table.item(3, lv::column_index("duration"))->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
  // Every column's cell carries the track id, so the row can be identified from whichever cell was
  // hit.
  for (int c = 0; c < 7; ++c) EXPECT_EQ(table.item(1, c)->data(lv::ROLE_TRACK_ID).toLongLong(), 8) << c;
  // The given order and duplicates are kept, and row 9, which does not exist, is skipped: 3, 1, 3,
  // 9 gives 10, 8, 10.
  EXPECT_EQ(table.track_ids_for_rows({3, 1, 3, 9}), (std::vector<int64_t>{10, 8, 10}));
  table.selectRow(2);
  EXPECT_EQ(table.selected_rows(), (std::set<int>{2}));
}

TEST_F(TableTest, HeaderClicksSwitchColumnAndDirection) {
  test::LogCapture logs;
  auto owner = std::make_unique<QObject>();
  int calls = 0;
  std::optional<QString> seen_key;
  // The callback is built before the table it has to read, so it goes through this pointer, which
  // is set before the first click.
  LibraryTable* table_ptr = nullptr;
  LibraryTable table(SortCallback{owner.get(), [&] {
                                    ++calls;
                                    // The ordering changes before the callback runs, so a handler
                                    // that reloads the rows already sees the new order.
                                    seen_key = table_ptr->ordering().first;  // already the new order
                                  }});
  table_ptr = &table;
  EXPECT_EQ(table.ordering(), std::pair(std::optional<QString>(), false));
  EXPECT_EQ(table.header_labels(), (QStringList{"艺术家", "专辑", "标题", "时长", "格式", "修改时间", "所在目录"}));

  table._on_header_clicked(0);
  EXPECT_EQ(table.ordering(), std::pair(std::optional<QString>("artist"), false));
  EXPECT_EQ(table.header_labels()[0], QStringLiteral("艺术家 ▲"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_key, QStringLiteral("artist"));
  // The first click on a new column sorts ascending and moves the arrow there; the second on the
  // same column reverses the direction.
  table._on_header_clicked(3);
  table._on_header_clicked(3);
  EXPECT_EQ(table.ordering(), std::pair(std::optional<QString>("duration"), true));
  EXPECT_EQ(table.header_labels()[3], QStringLiteral("时长 ▼"));
  EXPECT_EQ(table.header_labels()[0], QStringLiteral("艺术家"));
  EXPECT_EQ(calls, 3);
  // Indexes outside the seven columns are ignored: no callback, no change of order and no log
  // line.
  table._on_header_clicked(7);
  table._on_header_clicked(-1);
  EXPECT_EQ(calls, 3);

  // The callback is bound to its owner's lifetime. Once the owner is gone the click still changes
  // the ordering and is logged, but the callback no longer runs.
  owner.reset();
  table._on_header_clicked(1);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(table.ordering(), std::pair(std::optional<QString>("album"), false));
  EXPECT_EQ(logs.messages(INFO).back(), QStringLiteral("UI 点击: 曲库表头排序 列=专辑 方向=升序"));
  // Four valid clicks, on columns 0, 3, 3 and 1, make four messages.
  EXPECT_EQ(logs.messages(INFO).size(), 4);
}

}  // namespace
}  // namespace corvalen::ui
