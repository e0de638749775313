// The top-bar device chip: state texts (its accessible name follows the painted line), fill and
// base colours, the outline, sizes and the inputs that emit `clicked`.
#include "support/ui/pixels.h"
#include "support/ui/qt_print.h"
#include "ui/devices/device_chip.h"
#include "ui/devices/device_info.h"
#include "ui/ui_test_support.h"

#include <QHBoxLayout>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

using devices::DiscoveredDevice;

// These tests drive a real DeviceChip through its setters and check three things: the accessible
// name, single pixels of a grabbed image, and the number of `clicked` signals. The shared `device`
// gives a record in the fixture's temporary folder, and a test changes one or two fields of it to
// reach another state. `paint` fixes the size first, so the pixel positions in the colour tests
// refer to a 230 x 36 image. The list and the selected key go in together through `set_devices`,
// and a device becomes current only if its key matches.
class Chip : public ::testing::Test {
 protected:
  // Qt needs an application object before the first widget is built, so this has to run ahead of
  // each test body.
  void SetUp() override { test::ui_app(); }
  // A device in an existing folder, 37 % used.
  DiscoveredDevice device(const QString& key, const QString& label = QStringLiteral("SWIM")) const {
    DiscoveredDevice d;
    d.mount_path = dir.path();
    d.label = label;
    d.device_key = key;
    // Used share is total minus free: 100 - 63 = 37 of 100, hence the "37%" in the names and a
    // fill that ends near x 85 on a 230 wide chip.
    d.total_bytes = 100;
    d.free_bytes = 63;
    d.writable = true;
    return d;
  }
  // The chip at its size hint, painted.
  QImage paint(DeviceChip& chip) {
    chip.resize(chip.sizeHint());
    return test::grab_image(&chip);
  }
  QTemporaryDir dir;
};

TEST_F(Chip, AccessibleNameFollowsTheState) {
  DeviceChip chip(LIGHT);
  EXPECT_EQ(chip.accessibleName(), QStringLiteral("同步目标设备"));
  chip.set_detecting(true);
  EXPECT_EQ(chip.accessibleName(), QStringLiteral("同步目标设备：正在探测"));
  // The key "zzz" matches neither device, so nothing is selected and the name gives the count
  // instead.
  chip.set_devices({device("a"), device("b")}, QStringLiteral("zzz"));
  EXPECT_FALSE(chip.detecting()) << "a device list ends the detecting state";
  EXPECT_EQ(chip.accessibleName(), QStringLiteral("同步目标设备：未选择（共 2 台）"));
  // With an empty list the key no longer matters: the chip reports that no device was found.
  chip.set_devices({}, QStringLiteral("a"));
  EXPECT_EQ(chip.accessibleName(), QStringLiteral("同步目标设备：未发现设备"));

  // Each variant differs from the plain device in one field, so a changed name can be traced to
  // that field. A total of 0 has no share to compute and must read as unknown capacity.
  DiscoveredDevice offline = device("a");
  offline.offline_placeholder = true;
  DiscoveredDevice unknown = device("a");
  unknown.total_bytes = 0;
  DiscoveredDevice readonly = device("a");
  readonly.writable = false;
  const struct {
    DiscoveredDevice d;
    const char* name;
  } cases[] = {
      {device("a"), "同步目标设备：SWIM，已连接，37%"},
      {offline, "同步目标设备：SWIM，离线，37%"},  // the painted chip leaves the percentage out
      {unknown, "同步目标设备：SWIM，已连接，容量未知"},
      {readonly, "同步目标设备：SWIM，只读，37%"},
  };
  // One chip runs through all the cases, so each call also has to replace whatever the case before
  // it left behind.
  for (const auto& c : cases) {
    chip.set_devices({c.d}, QStringLiteral("a"));
    EXPECT_EQ(chip.accessibleName(), QString::fromUtf8(c.name));
  }
  EXPECT_EQ(chip.current_device()->device_key, QStringLiteral("a"));
  // An absent key selects nothing, even when the list holds just one device.
  chip.set_devices({device("b")}, std::nullopt);
  EXPECT_EQ(chip.current_device(), std::nullopt);
}

TEST_F(Chip, SizesAreFixedByTheTheme) {
  for (const Theme* theme : {&LIGHT, &DARK}) {
    DeviceChip chip(*theme);
    EXPECT_EQ(chip.sizeHint(), QSize(230, 36));
    EXPECT_EQ(chip.minimumSizeHint(), QSize(210, 36));
    EXPECT_EQ(chip.height(), 36);
  }
  QWidget bar;
  auto* layout = new QHBoxLayout(&bar);
  // `addWidget` gives the chip to `bar`, which deletes it; that is why it is created with `new`
  // here and not on the stack.
  DeviceChip* chip = new DeviceChip(LIGHT);
  layout->addWidget(chip);
  // The chip is the only item in the layout, so a 1000 wide bar would stretch it if it had no
  // upper limit, and a 100 wide one would squeeze it below 210.
  for (int width : {100, 1000}) {
    bar.resize(width, 60);
    bar.show();
    QCoreApplication::processEvents();
    EXPECT_GE(chip->width(), 210);
    EXPECT_LE(chip->width(), 250);
  }
}

TEST_F(Chip, FillAndBarFollowTheUsedShare) {
  const struct {
    const Theme* theme;
    const char *base, *bar;
  } themes[] = {{&LIGHT, "#fefeff", "#2f7fd1"}, {&DARK, "#1d2733", "#5aa9f0"}};
  for (const auto& t : themes) {
    DeviceChip chip(*t.theme);
    chip.set_devices({device("a")}, QStringLiteral("a"));
    const QImage image = paint(chip);
    QColor fill(t.theme->accent);
    // The fill is translucent: 64/255 is about 25 % in the dark theme, 52/255 about 20 % in the
    // light one. The grabbed pixel shows it already blended, so the expected colour is the accent
    // mixed into the base.
    fill.setAlpha(t.theme->dark ? 64 : 52);
    const QString fill_solid = tint(t.theme->accent, t.base, fill.alphaF());
    // x 150 lies right of the fill, y 34 lies in the bar at the bottom edge, and x 83 and 87
    // straddle the end of both.
    EXPECT_TRUE(test::pixel_is(image, {150, 4}, t.base));
    EXPECT_TRUE(test::pixel_is(image, {20, 34}, t.bar));
    EXPECT_TRUE(test::pixel_is(image, {60, 10}, fill_solid));
    EXPECT_TRUE(test::pixel_is(image, {83, 10}, fill_solid)) << "the fill ends at x 85.2";
    EXPECT_TRUE(test::pixel_is(image, {87, 10}, t.base));
    EXPECT_TRUE(test::pixel_is(image, {87, 34}, t.base)) << "the bar ends at x 85.5";
  }
}

TEST_F(Chip, OfflineHasTheNeutralBaseAndNoFill) {
  const struct {
    const Theme* theme;
    const char* base;
  } themes[] = {{&LIGHT, "#d4dde7"}, {&DARK, "#323a45"}};
  for (const auto& t : themes) {
    DeviceChip chip(*t.theme);
    // The record still carries 37 % used, so the missing fill, bar and percentage come from the
    // offline flag and not from an absent capacity.
    DiscoveredDevice d = device("a");
    d.offline_placeholder = true;  // what the window shows once the device was unplugged
    chip.set_devices({d}, QStringLiteral("a"));
    const QImage image = paint(chip);
    EXPECT_TRUE(test::pixel_is(image, {150, 4}, t.base));
    EXPECT_TRUE(test::pixel_is(image, {20, 34}, t.base));
    EXPECT_TRUE(test::pixel_is(image, {215, 18}, t.base)) << "no percentage at the right";
  }
}

TEST_F(Chip, FullAndEmptyShares) {
  DeviceChip chip(LIGHT);
  DiscoveredDevice full = device("a");
  // Free 0 of 100 is a full share. The bar then ends at 230 - 3 = 227, so x 225 is just inside it.
  full.free_bytes = 0;
  full.writable = false;  // read-only keeps its fill
  chip.set_devices({full}, QStringLiteral("a"));
  QImage image = paint(chip);
  EXPECT_TRUE(test::pixel_is(image, {225, 34}, LIGHT.accent)) << "a 100 % bar runs to W - 3";

  DiscoveredDevice empty = device("a");
  empty.free_bytes = 100;
  // The same chip was full a moment ago, so this also shows that the old bar is gone after a new
  // list.
  chip.set_devices({empty}, QStringLiteral("a"));
  image = paint(chip);
  EXPECT_TRUE(test::pixel_is(image, {10, 34}, "#fefeff")) << "0 %: no bar";
}

TEST_F(Chip, HoverAndFocusDrawTheAccentOutline) {
  QWidget host;
  auto* layout = new QHBoxLayout(&host);
  // The neighbour holds the focus for the first picture, and being added first it makes Tab move
  // on to the chip.
  auto* other = new QWidget;
  other->setFocusPolicy(Qt::StrongFocus);
  layout->addWidget(other);
  DeviceChip* chip = new DeviceChip(LIGHT);
  layout->addWidget(chip);
  host.show();
  other->setFocus();
  QCoreApplication::processEvents();
  EXPECT_TRUE(test::pixel_is(test::grab_image(chip), {115, 0}, "#fefeff", 40));
  QTest::keyClick(other, Qt::Key_Tab);
  ASSERT_TRUE(chip->hasFocus());
  EXPECT_TRUE(test::pixel_is(test::grab_image(chip), {115, 0}, LIGHT.accent, 40));
}

TEST_F(Chip, ClickAndKeysEmit) {
  DeviceChip chip(LIGHT);
  chip.resize(chip.sizeHint());
  chip.show();
  QSignalSpy spy(&chip, &DeviceChip::clicked);
  QTest::mouseClick(&chip, Qt::RightButton);
  QTest::mouseClick(&chip, Qt::MiddleButton);
  QTest::mousePress(&chip, Qt::LeftButton, {}, {10, 10});
  // x 400 is beyond the 230 wide chip, so the release does not complete a click.
  QTest::mouseRelease(&chip, Qt::LeftButton, {}, {400, 10});  // dragged out
  EXPECT_EQ(spy.count(), 0);
  QTest::mouseClick(&chip, Qt::LeftButton);
  EXPECT_EQ(spy.count(), 1);
  // Return with Shift and the keypad Enter count one each and A counts nothing: 1 + 2 = 3.
  QTest::keyClick(&chip, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClick(&chip, Qt::Key_Enter);
  QTest::keyClick(&chip, Qt::Key_A);
  EXPECT_EQ(spy.count(), 3);
  // Three presses without a release, then one event flagged as auto-repeat: 3 + 4 = 7.
  for (int i = 0; i < 3; ++i) QTest::sendKeyEvent(QTest::KeyAction::Press, &chip, Qt::Key_Space, ' ', {}, -1);
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
  QCoreApplication::sendEvent(&chip, &repeat);
  EXPECT_EQ(spy.count(), 7) << "a held Space emits once per repeat";
  chip.set_devices({device("a")}, QStringLiteral("a"));
  chip.set_detecting(true);
  EXPECT_EQ(spy.count(), 7) << "setters never emit";
}

}  // namespace
}  // namespace corvalen::ui
