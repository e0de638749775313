// One row of the device playlist section: its state and time texts, the cover it picks, scene
// mode with the check circle and the dim overlay, and the mouse handed on to the list.
#include "support/ui/pixels.h"
#include "support/ui/qt_print.h"
#include "ui/devices/device_cover.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/common/icon.h"
#include "ui/playlists/playlist_cover.h"
#include "ui/scenes/scene_widgets.h"
#include "ui/ui_test_support.h"
#include "util/fs.h"

#include <QGraphicsEffect>
#include <cstdlib>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;

Json record(const char* json) { return parse_json(json); }

// Builds one track per status. A null entry leaves the "status" key out altogether, so the cases
// can tell a missing status from an unknown one such as "weird".
Json with_statuses(std::initializer_list<Json> statuses) {
  Json tracks = Json::array();
  for (const Json& s : statuses) {
    Json t = {{"device_name", "a.mp3"}};
    if (!s.is_null()) t["status"] = s;
    tracks.push_back(t);
  }
  return Json{{"id", "x"}, {"tracks", tracks}};
}

TEST(SyncedStateText, EveryCombination) {
  const Json none;
  // Statuses are compared without regard to case or outer spaces. For "done", missing, "weird",
  // one of three is done and the other two are unconfirmed, giving 已传输 1/3 · 未确认 2. Planned tracks
  // are no longer mentioned once one is done, and with neither done nor planned the text is 未确认
  // without a number. Entries of "tracks" that are not objects do not count as tracks.
  const struct {
    Json backup;
    const char* text;
  } cases[] = {
      {record(R"({"id": 1})"), "未确认"},
      {record(R"({"id": 1, "tracks": null})"), "未确认"},
      {record(R"({"id": 1, "tracks": ["x", 3]})"), "未确认"},
      {with_statuses({none, "failed"}), "未确认"},
      {with_statuses({"planned", " PLANNED "}), "计划"},
      {with_statuses({"done", "Done "}), "已传输 2/2"},
      {with_statuses({"done", "planned", "planned"}), "已传输 1/3"},
      {with_statuses({"done", none, "weird"}), "已传输 1/3 · 未确认 2"},
      {with_statuses({"planned", "weird"}), "计划 · 未确认 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(synced_state_text(c.backup), QString::fromUtf8(c.text)) << c.backup.dump();
}

TEST(SyncedRowTime, YearDroppedFromFullTimesOnly) {
  // The T becomes a space and the text is cut to 16 characters, then the year goes if the dashes
  // of a date are there. "2024-13-45T10:20:30" is cut to "2024-13-45 10:20" and loses its first
  // five characters. The 17 letters of the last case are cut to 16 but have no dashes, so nothing
  // is dropped at the front. Null and blank values give 时间未知.
  const struct {
    Json raw;
    const char* text;
  } cases[] = {
      {Json(), "时间未知"},
      {Json("  "), "时间未知"},
      {Json("2025-03-01 07:30"), "03-01 07:30"},
      {Json("2024-13-45T10:20:30"), "13-45 10:20"},  // unreadable, 16 characters with dashes
      {Json("short T stamp"), "short   stamp"},      // 15 characters or fewer: unchanged
      {Json("abcdefghijklmnopq"), "abcdefghijklmnop"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::compact_time(c.raw), QString::fromUtf8(c.text)) << c.raw.dump();
}

// Gives each test an empty folder of its own as the place where resources are looked up. The cover
// caches outlive a single test, so they are cleared on both sides, and a picture drawn under one
// folder cannot turn up in the next test.
class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ui_app();
    exe = fs::to_path(tmp.path()) / "bin";
    // The function captures this fixture, so TearDown has to put the previous one back before the
    // fixture is destroyed. Only the middle root is set, which leaves the temporary folder as the
    // one place to find a device picture.
    previous = set_resource_roots([this] { return ResourceRoots{std::nullopt, exe, std::nullopt}; });
    detail::clear_device_cover_cache();
    clear_cover_cache();
  }
  void TearDown() override {
    set_resource_roots(previous);
    detail::clear_device_cover_cache();
    clear_cover_cache();
  }
  // Writes PNG data whatever the file name says, so even swim-headphones.jpg keeps its plain
  // colour free of JPEG losses. A failed ASSERT leaves only this helper, not the test that called
  // it.
  static void picture(const stdfs::path& file, const char* colour) {
    stdfs::create_directories(file.parent_path());
    QImage image(60, 60, QImage::Format_RGB32);
    image.fill(QColor(colour));
    ASSERT_TRUE(image.save(fs::from_path(file), "PNG"));
  }
  QImage cover(const RowCoverRequest& r) { return row_cover_pixmap(r, LIGHT).toImage(); }

  QTemporaryDir tmp;
  stdfs::path exe;
  std::function<ResourceRoots()> previous;
};

TEST_F(Rows, CoverChoice) {
  const stdfs::path covers = fs::to_path(tmp.path()) / "covers";
  picture(covers / "own.png", "#00ff00");
  // This picture is there for the whole test, so a case that shows the palette does so by choice
  // and not because the device picture was missing.
  picture(exe / "resources" / "device_covers" / "swim-headphones.jpg", "#ff00ff");
  const auto read = [&](const char* name) { return read_cover_image(QString::fromUtf8(name), covers); };
  // The record's own cover as it was read: the row draws it without the file.
  const CoverImage own = read("own.png");
  stdfs::remove(covers / "own.png");
  EXPECT_TRUE(test::pixel_is(cover({.cover_name = "own.png", .cover = own, .device_label = "SWIM", .name = "晨泳"}),
                             {24, 24}, "#00ff00"));
  // A named cover that is unusable or was not read gives the name's palette, never the device picture.
  const QString palette = auto_style(QStringLiteral("晨泳")).light.first;
  // Three ways for a named cover to fail: the file does not exist, the image was not handed over,
  // and the name is a folder instead of a picture. Magenta in the middle would mean that the
  // device picture had stepped in.
  for (const RowCoverRequest& r : std::initializer_list<RowCoverRequest>{
           {.cover_name = "gone.png", .cover = read("gone.png"), .device_label = "SWIM", .name = "晨泳"},
           {.cover_name = "own.png", .device_label = "SWIM", .name = "晨泳"},
           {.cover_name = "..", .cover = read(".."), .device_label = "SWIM", .name = "晨泳"}}) {
    const QImage shown = cover(r);
    EXPECT_FALSE(test::pixel_is(shown, {24, 24}, "#ff00ff"));
    EXPECT_TRUE(test::pixel_is(shown, {3, 3}, palette, 16)) << r.cover_name.toStdString();
  }
  // Without a cover of its own: the device picture, else the palette of the name.
  EXPECT_TRUE(test::pixel_is(cover({.device_label = "SWIM", .name = "晨泳"}), {24, 24}, "#ff00ff", 8));
  // No picture was written for the label USB, so the choice falls through to the last step, the
  // palette of the name.
  EXPECT_TRUE(test::pixel_is(cover({.device_label = "USB", .name = "晨泳"}), {3, 3}, palette, 16));
}

TEST_F(Rows, ACoverLinkLeavingTheFolderIsNotFollowed) {
  const stdfs::path covers = fs::to_path(tmp.path()) / "covers";
  // The target is a valid picture, so a null image below can only come from the refusal to follow
  // the link and not from unreadable data.
  picture(fs::to_path(tmp.path()) / "outside.png", "#00ff00");
  stdfs::create_directories(covers);
  stdfs::create_symlink(fs::to_path(tmp.path()) / "outside.png", covers / "link.png");
  const CoverImage link = read_cover_image(QStringLiteral("link.png"), covers);
  EXPECT_TRUE(link.image.isNull());
  // With no device label the row ends at the palette of its name, and the green of the linked file
  // must not appear.
  const QImage shown = cover({.cover_name = "link.png", .cover = link, .name = "x"});
  EXPECT_FALSE(test::pixel_is(shown, {24, 24}, "#00ff00"));
}

TEST_F(Rows, SecondLineAndNames) {
  // The id is a number and the name is empty, so the number has to become the text "42" and also
  // serve in the name, 歌单 42. One track that is done gives 1 首 and 已传输 1/1.
  const Json r = record(R"({"id": 42, "name": "", "updated_at": "2025-03-01 07:30", "tracks": [{"status": "done"}]})");
  SyncedRow row(r, LIGHT, {.has_parked_members = true});
  EXPECT_EQ(row.name(), QStringLiteral("歌单 42"));
  EXPECT_EQ(row.backup_id(), QStringLiteral("42"));
  EXPECT_EQ(row.meta(), QStringLiteral("03-01 07:30 · 1 首 · 已传输 1/1 · 有停放"));
  EXPECT_EQ(row.accessibleName(), QStringLiteral("歌单 42 03-01 07:30 · 1 首 · 已传输 1/1 · 有停放"));
  // The override replaces the whole second line, including the mark for parked members that the
  // same options ask for.
  SyncedRow over(r, LIGHT, {.has_parked_members = true, .meta_override = "自定义"});
  EXPECT_EQ(over.meta(), QStringLiteral("自定义"));
  // Without time, tracks and id each part falls back by itself: unknown time, 0 songs,
  // unconfirmed, and an empty backup id.
  SyncedRow bare(record(R"({"name": "x"})"), LIGHT);
  EXPECT_EQ(bare.meta(), QStringLiteral("时间未知 · 0 首 · 未确认"));
  EXPECT_EQ(bare.backup_id(), QString());
  EXPECT_EQ(SyncedRow(record(R"({"tracks": []})"), LIGHT).name(), QStringLiteral("歌单 ?"));
}

TEST_F(Rows, OutsideTextShowsAsWritten) {
  for (const char* name : {"<img src=x>", "<b>x</b>", "a&b"}) {
    Json r = {{"id", "1"}, {"name", name}};
    SyncedRow row(r, LIGHT);
    const QLabel* label = row.findChild<QLabel*>(QStringLiteral("deviceSyncedName"));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), QString::fromUtf8(name));
    QTextDocument tip;
    // Qt shows a tooltip as rich text when it looks like markup, so the name has to be escaped
    // there. Rendering the tooltip as HTML must give the name back: an unescaped <b>x</b> would
    // come out as x.
    tip.setHtml(label->toolTip());
    EXPECT_EQ(tip.toPlainText(), QString::fromUtf8(name));
  }
}

TEST_F(Rows, NormalModeLetsTheListHandleTheMouse) {
  // The row is unticked on purpose: outside scene mode that must neither dim it nor create a
  // circle.
  SyncedRow row(record(R"({"id": "a", "name": "n"})"), LIGHT, {.scene_mode = false, .checked = false});
  EXPECT_EQ(row.circle(), nullptr);
  EXPECT_FALSE(row.is_dimmed());
  // With this attribute Qt passes the mouse straight to the widget underneath, so the list handles
  // selection without any forwarding by the row.
  EXPECT_TRUE(row.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(row.layout()->contentsMargins(), QMargins(10, 6, 10, 6));
}

TEST_F(Rows, SceneModeDimsUntickedRowsWithAnOverlayOnly) {
  QListWidget list;
  auto* item = new QListWidgetItem(&list);
  item->setSizeHint({0, 64});
  auto* row = new SyncedRow(record(R"({"id": "a", "name": "n"})"), LIGHT, {.scene_mode = true, .checked = false});
  // The list takes ownership of the row here, and the item already belongs to the list, so neither
  // is deleted by the test.
  list.setItemWidget(item, row);
  list.resize(300, 200);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  ASSERT_NE(row->circle(), nullptr);
  EXPECT_FALSE(row->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(row->layout()->contentsMargins(), QMargins(10, 0, 10, 0));
  EXPECT_TRUE(row->is_dimmed());
  EXPECT_EQ(row->dim_overlay()->styleSheet(), QStringLiteral("background: rgba(0, 0, 0, 160);"));
  // Dimming twice has to reuse the overlay. A second one of the same name would darken the row
  // further and stay behind when the first is removed.
  row->_set_dimmed(true);
  EXPECT_EQ(row->findChildren<QWidget*>(QStringLiteral("sceneDimOverlay")).size(), 1);
  // Dimming is done by the overlay alone, so neither the row nor a child may carry a graphics
  // effect.
  for (QWidget* w : row->findChildren<QWidget*>()) EXPECT_EQ(w->graphicsEffect(), nullptr);
  EXPECT_EQ(row->graphicsEffect(), nullptr);

  row->resize(280, 64);
  QCoreApplication::processEvents();
  // The overlay has to follow the row's size, or a wider row would keep an undimmed strip.
  EXPECT_EQ(row->dim_overlay()->geometry(), row->rect());
  const QPoint centre = row->circle()->geometry().center();
  // childAt returns the topmost child at a point, so this also shows that a click there lands on
  // the circle and not on the overlay.
  EXPECT_EQ(row->childAt(centre), row->circle()) << "the circle lies above the overlay";
  // The overlay paints over the cover.
  const QImage image = test::grab_image(row);
  // From the circle's right edge, 8 pixels of gap and 24 more lead into the cover, and 32 is half
  // the row height of 64.
  const QPoint on_cover(row->circle()->geometry().right() + 8 + 24, 32);
  EXPECT_FALSE(test::pixel_is(image, on_cover, auto_style("n").light.first, 30));

  row->_set_dimmed(false);
  EXPECT_FALSE(row->is_dimmed());
  row->_set_dimmed(false);  // undimming without an overlay does nothing
  EXPECT_FALSE(row->is_dimmed());
}

TEST_F(Rows, AParkedRowsCircleIsNotDimmedInEitherTheme) {
  for (const Theme* theme : {&LIGHT, &DARK}) {
    SCOPED_TRACE(theme->dark ? "dark" : "light");
    QListWidget list;
    auto* item = new QListWidgetItem(&list);
    item->setSizeHint({0, 64});
    auto* row = new SyncedRow(record(R"({"id": "a", "name": "n"})"), *theme, {.scene_mode = true, .checked = false});
    list.setItemWidget(item, row);
    list.resize(300, 200);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    const SceneCheckCircle* circle = row->circle();
    ASSERT_TRUE(row->is_dimmed());
    // Inside the ring the panel's own colour, not the overlay's dark; the ring stands out of it.
    const QImage image = test::grab_image(row);
    const QPoint centre = circle->geometry().center();
    EXPECT_TRUE(test::pixel_is(image, centre, panel_solid(*theme), 4));
    // One pixel in from the left edge at half height, the sample hits the ring itself and not the
    // area it encloses.
    const QColor ring = test::pixel_at(image, circle->geometry().topLeft() + QPoint(1, SceneCheckCircle::SIZE / 2));
    // The absolute difference is taken because the ring may be lighter or darker than the panel,
    // depending on the theme. Lightness runs from 0 to 255.
    EXPECT_GT(std::abs(ring.lightness() - QColor(panel_solid(*theme)).lightness()), 80)
        << test::hex_of(ring).toStdString();
    // Ticked again, the circle lies on the row itself.
    row->_set_dimmed(false);
    // Besides the overlay going away, the circle has to be told, or it would go on painting the
    // panel colour behind itself.
    EXPECT_FALSE(circle->over_overlay());
  }
}

TEST_F(Rows, PressesOnASceneRowReachTheList) {
  QListWidget list;
  // Two rows are needed to show that positions are translated. A press at y = 32 in the second row
  // lies at 96 in the list. Passed on untranslated it would select the first row.
  for (int i = 0; i < 2; ++i) {
    auto* item = new QListWidgetItem(&list);
    item->setSizeHint({0, 64});
    list.setItemWidget(item, new SyncedRow(Json{{"id", std::to_string(i)}, {"name", "n"}}, LIGHT,
                                           {.scene_mode = true, .checked = true}));
  }
  list.resize(300, 200);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  auto* second = qobject_cast<SyncedRow*>(list.itemWidget(list.item(1)));
  QSignalSpy doubles(&list, &QListWidget::itemDoubleClicked);
  QSignalSpy circle_clicks(second->circle(), &SceneCheckCircle::clicked);
  // To the right of the circle and the cover, so the press belongs to the row and not to the
  // circle.
  const QPoint on_text(200, 32);
  QTest::mouseClick(second, Qt::LeftButton, {}, on_text);
  EXPECT_EQ(list.currentRow(), 1);
  QTest::mouseDClick(second, Qt::LeftButton, {}, on_text);
  // Exactly one: a double click that was both forwarded and handled by the list would count twice.
  // The assertion also guards the front() calls below.
  ASSERT_EQ(doubles.count(), 1);
  EXPECT_EQ(doubles.front().front().value<QListWidgetItem*>(), list.item(1));
  QTest::mouseClick(second->circle(), Qt::LeftButton);
  EXPECT_EQ(circle_clicks.count(), 1);

  // A row without a parent ignores the event and sends nothing.
  SyncedRow loose(record(R"({"id": "x"})"), LIGHT, {.scene_mode = true});
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // Qt events start out accepted and sendEvent returns only after delivery, so a false afterwards
  // means that the row itself ignored the press.
  QCoreApplication::sendEvent(&loose, &press);
  EXPECT_FALSE(press.isAccepted());
}

}  // namespace
}  // namespace corvalen::ui
