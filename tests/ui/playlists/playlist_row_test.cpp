// The playlist row: where cover, source dot, check circle and texts land, the record's
// fallbacks, repaints on a changed check, and a list whose clicks and texts stay its own.
#include "support/ui/pixels.h"
#include "ui/playlists/playlist_panel.h"
#include "ui/playlists/playlist_row.h"

#include <QListWidget>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;

// A red colour cover, so that the cover's extent is plain to see.
PlaylistCard red(QString source = {}, int tracks = 5) {
  return PlaylistCard(QStringLiteral("晨泳"), tracks, std::move(source), QStringLiteral("solid"),
                      QStringLiteral("#ff0000"));
}

class PlaylistRows : public ::testing::Test {
 protected:
  // The cover cache outlives a single test, so it is emptied here to keep covers made by an
  // earlier test out of this one. Without a valid folder the covers directory below would be
  // meaningless, hence the ASSERT.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    clear_cover_cache();
  }
  // Gives the row a covers directory inside the test's own temporary folder. Tests then change
  // single fields of the returned copy.
  PlaylistRowOptions options(bool checkable = false, bool checked = false) {
    PlaylistRowOptions o;
    o.covers_dir = stdfs::path(dir_.path().toStdString());
    o.checkable = checkable;
    o.checked = checked;
    return o;
  }
  QTemporaryDir dir_;
};

TEST_F(PlaylistRows, DrawsCoverDotAndCheckWhereTheRowPutsThem) {
  // The dot's colour depends on source and theme together. An empty source stands for local, and
  // "radio" for a source the program does not know.
  const struct {
    const char* source;
    const Theme* theme;
    const char* dot;
  } sources[] = {
      {"", &LIGHT, "#4a6279"},     {"netease", &LIGHT, "#c20c0c"},    {"qq", &DARK, "#4fd79a"},
      {"radio", &DARK, "#c2d3e4"}, {"xiaoyuzhou", &LIGHT, "#f7a300"},
  };
  for (const auto& s : sources) {
    for (const bool checkable : {false, true}) {
      SCOPED_TRACE(std::string(s.source) + (checkable ? " checkable" : ""));
      // The check is on in both passes, which shows that a row that is not checkable ignores it
      // and keeps its cover at the left.
      PlaylistRow row(red(QString::fromUtf8(s.source)), *s.theme, options(checkable, true));
      // The sample points below hold for this height of 64 pixels.
      row.resize(300, 64);
      const QImage image = test::grab_image(&row);
      // The circle takes 28 pixels at the left, and cover and dot move by the same amount: the dot
      // sampled at x = 53 is found at x = 81 in a checkable row.
      const int shift = checkable ? 28 : 0;
      // Two points near opposite corners show the cover's extent, and the point at x = 6 below
      // shows that it does not start at the row's edge.
      EXPECT_TRUE(test::pixel_is(image, {10 + shift, 10}, "#ff0000"));
      EXPECT_TRUE(test::pixel_is(image, {45 + shift, 45}, "#ff0000"));
      EXPECT_FALSE(test::pixel_is(image, {6 + shift, 30}, "#ff0000"));  // left of the cover
      EXPECT_TRUE(test::pixel_is(image, {53 + shift, 53}, QString::fromUtf8(s.dot)));
      if (checkable) {
        EXPECT_TRUE(test::pixel_is(image, {21, 36}, s.theme->accent));         // beside the mark
        // The mark is a thin stroke that blends with the fill around it, so this comparison allows
        // a larger difference.
        EXPECT_TRUE(test::pixel_is(image, {16, 36}, s.theme->accent_fg, 40));  // on its corner
      }
    }
  }
}

TEST_F(PlaylistRows, AnUncheckedCircleIsAnOutlineOnly) {
  PlaylistRow row(red(), LIGHT, options(true, false));
  row.resize(300, 64);
  const QImage image = test::grab_image(&row);
  // Taken from the row's own corner, so the test needs no knowledge of the background colour.
  const QColor background = test::pixel_at(image, {2, 2});
  EXPECT_TRUE(test::colour_near(test::pixel_at(image, {17, 32}), background, 2));  // the middle stays empty
  EXPECT_FALSE(test::colour_near(test::pixel_at(image, {8, 32}), background, 2));  // the ring's left edge
}

TEST_F(PlaylistRows, CountsSourcesAndSecondLines) {
  struct Case {
    PlaylistCard card;
    // When set, it takes the place of the card's own track count: the card says 12 and the row
    // shows 30.
    std::optional<qint64> count;
    // A text here replaces the second line but not the accessible name, which still gives count
    // and source. An empty text counts as no override, as the device case shows.
    std::optional<QString> meta;
    QString second_line;
    // Name, a blank, then count and source. An empty name leaves the leading blank in place.
    QString accessible;
  };
  const Case cases[] = {
      {PlaylistCard(QStringLiteral("晨泳"), 12, QStringLiteral("qq")), std::nullopt, std::nullopt,
       QStringLiteral("12 首 · QQ音乐"), QStringLiteral("晨泳 12 首 · QQ音乐")},
      {PlaylistCard(QStringLiteral("晨泳"), 12), 30, std::nullopt, QStringLiteral("30 首 · 本地"),
       QStringLiteral("晨泳 30 首 · 本地")},
      {PlaylistCard(QString(), 0, QStringLiteral("device")), std::nullopt, QString(), QStringLiteral("0 首 · 设备"),
       QStringLiteral(" 0 首 · 设备")},
      {PlaylistCard(QStringLiteral("晨泳"), 3, QStringLiteral("netease")), std::nullopt,
       QStringLiteral("平台歌单 · 3 首"), QStringLiteral("平台歌单 · 3 首"), QStringLiteral("晨泳 3 首 · 网易云")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second_line.toStdString());
    PlaylistRowOptions o = options();
    o.count = c.count;
    o.meta_override = c.meta;
    PlaylistRow row(c.card, LIGHT, o);
    EXPECT_EQ(row.meta_text(), c.second_line);
    EXPECT_EQ(row.accessibleName(), c.accessible);
    // The height is fixed, while a width of 1 makes no demand, so the surrounding list decides how
    // wide a row gets.
    EXPECT_EQ(row.sizeHint(), QSize(1, 64));
    EXPECT_EQ(row.minimumSizeHint(), QSize(1, 64));
  }
  // A card built without a source reports "local", not an empty text.
  EXPECT_EQ(PlaylistRow(PlaylistCard(QStringLiteral("a")), LIGHT).source(), QStringLiteral("local"));
}

// Counts the paint events a widget receives.
struct PaintCounter : QObject {
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    // Returning false passes the event on, so the row still paints itself while being watched.
    return false;
  }
};

TEST_F(PlaylistRows, OnlyAChangedCheckRepaints) {
  PlaylistRow row(red(), LIGHT, options(true, false));
  row.resize(300, 64);
  row.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
  // Lets the paints caused by showing the window finish before the counter is attached; otherwise
  // they would be counted as well.
  QCoreApplication::processEvents();
  PaintCounter counter;
  row.installEventFilter(&counter);
  // The row is already unchecked, so setting the same value must not ask for a repaint.
  row.set_checked(false);
  QCoreApplication::processEvents();
  EXPECT_EQ(counter.paints, 0);
  row.set_checked(true);
  QCoreApplication::processEvents();
  // update() only queues a paint, so the count is read after the events have run.
  EXPECT_EQ(counter.paints, 1);
  EXPECT_TRUE(row.checked());
}

TEST_F(PlaylistRows, TheDarkThemeAppliesOnTheNextPaint) {
  PlaylistRow row(PlaylistCard(QStringLiteral("晨泳"), 1, QStringLiteral("netease")), LIGHT, options());
  row.resize(300, 64);
  row.apply_theme(DARK);
  // This is the dark theme's dot for netease; the light one is #c20c0c. A dot kept from
  // construction would show the old colour.
  EXPECT_TRUE(test::pixel_is(test::grab_image(&row), {53, 53}, "#ff6b6b"));
}

TEST_F(PlaylistRows, TheListKeepsItsClicksAndShowsNoItemText) {
  QListWidget list;
  // setItemDelegate() does not take ownership, so the list is passed as parent to delete the
  // delegate.
  list.setItemDelegate(new PlaylistItemDelegate(&list));
  list.resize(320, 200);
  for (int i = 0; i < 2; ++i) {
    auto* item = new QListWidgetItem(computer_playlist_text(QStringLiteral("晨泳"), 5), &list);
    // The item, not the widget laid over it, sets the height of the line, so it needs the row's
    // height.
    item->setSizeHint(QSize(1, ROW_HEIGHT));
    // From here on the list owns the row widget.
    list.setItemWidget(item, new PlaylistRow(red(), LIGHT, options()));
  }
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  // Both spies start after the list is shown, so only changes made by the clicks are counted.
  QSignalSpy current(&list, &QListWidget::currentRowChanged);
  QSignalSpy doubled(&list, &QListWidget::itemDoubleClicked);
  // In viewport coordinates, which is also where the clicks are sent.
  const QPoint second = list.visualItemRect(list.item(1)).center();
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, second);
  EXPECT_EQ(list.currentRow(), 1);
  EXPECT_EQ(current.count(), 1);
  QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, second);
  EXPECT_EQ(doubled.count(), 1);

  // Without row widgets the items paint no text: emptying their texts changes no pixel.
  QListWidget bare;
  bare.setItemDelegate(new PlaylistItemDelegate(&bare));
  bare.resize(320, 200);
  // Fixed row heights, as the real list has: under an application sheet an item's height follows
  // its icon, and a moved row would change pixels that the text never touched.
  for (int i = 0; i < 2; ++i) {
    // Each item gets an icon and a text, so the delegate has both to suppress.
    auto* item = new QListWidgetItem(QIcon(resolve_cover(red(), LIGHT)),
                                     computer_playlist_text(QStringLiteral("晨泳"), 5), &bare);
    item->setSizeHint(QSize(1, ROW_HEIGHT));
  }
  bare.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bare));
  // The reference picture; the viewport alone is compared, without the frame around it.
  const QImage with_text = test::grab_image(bare.viewport());
  for (int i = 0; i < 2; ++i) {
    bare.item(i)->setText(QString());
    // The icon goes together with the text, so equal pictures show that the delegate painted
    // neither of them.
    bare.item(i)->setIcon(QIcon());
  }
  EXPECT_EQ(test::grab_image(bare.viewport()), with_text);
}

}  // namespace
}  // namespace corvalen::ui
