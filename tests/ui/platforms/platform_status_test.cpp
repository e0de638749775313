// The platform status icons and their bar: texts per login state, the grey look, activation by
// mouse and keys, what the bar sets from the stored credentials, and what an icon paints.
#include "support/log_capture.h"
#include "support/ui/pixels.h"
#include "support/ui/qt_print.h"
#include "support/ui/tooltips.h"
#include "ui/common/icon.h"
#include "ui/platforms/platform_status.h"
#include "ui/common/theme.h"
#include "util/fs.h"

#include <QEnterEvent>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;
using providers::platform::CredentialMap;
using providers::platform::PlatformCredential;
using test::grab_image;
using test::pixel_is;

// Resource roots in a temporary folder, empty unless a test puts an icon there; both icon
// caches forgotten before and after.
class StatusIcons : public ::testing::Test {
 protected:
  // The caches are reset after the new roots are in place, so a path found under the earlier roots
  // cannot answer for a test's own folder.
  void SetUp() override {
    // set_resource_roots hands back the provider it replaces, which TearDown needs. The lambda
    // reads dir through this on each call, so it must be uninstalled before the fixture goes.
    previous_ = set_resource_roots([this] {
      return ResourceRoots{std::nullopt, fs::to_path(dir.path()), std::nullopt};
    });
    reset_platform_icon_caches();
  }
  // Restores the roots first and then clears the caches. Otherwise paths into the deleted
  // temporary folder would outlive the test and reach whatever runs next in the process.
  void TearDown() override {
    set_resource_roots(previous_);
    reset_platform_icon_caches();
  }
  // Call this before the first icon of the platform is built, because a lookup that found nothing
  // is cached too. The returned path is spelled by fs::from_path, the same way the tests spell the
  // icon's own path when they compare.
  QString put_icon(const QString& file, const QImage& image) {
    const stdfs::path folder = fs::to_path(dir.path()) / "resources" / "platform_icons";
    // QImage::save does not create missing folders.
    stdfs::create_directories(folder);
    const QString path = fs::from_path(folder / fs::to_path(file));
    EXPECT_TRUE(image.save(path, "PNG"));
    return path;
  }
  QTemporaryDir dir;

 private:
  std::function<ResourceRoots()> previous_;
};

PlatformCredential credential(const QString& platform, const QString& nickname, const QString& user_id) {
  PlatformCredential c;
  c.platform = platform;
  c.nickname = nickname;
  c.user_id = user_id;
  return c;
}

// When logged in, the nickname leads and the UID follows in the tooltip. Without a nickname the
// UID stands alone, and without either the text falls back to 已登录. The expired and logged_out rows
// carry an account on purpose: their texts must not mention it.
TEST_F(StatusIcons, TextsFollowStateAndAccount) {
  const struct {
    QString state, nickname, user_id, tooltip, accessible;
  } cases[] = {
      {"logged_in", "小明", "42", "网易云音乐 · 小明（UID 42）\n点击打开账号页", "网易云音乐：小明，点击管理账号"},
      {"logged_in", "", "42", "网易云音乐 · UID 42\n点击打开账号页", "网易云音乐：42，点击管理账号"},
      {"logged_in", "小明", "", "网易云音乐 · 小明\n点击打开账号页", "网易云音乐：小明，点击管理账号"},
      {"logged_in", "", "", "网易云音乐 · 已登录\n点击打开账号页", "网易云音乐：已登录，点击管理账号"},
      {"expired", "小明", "42", "网易云音乐 · 登录已过期\n点击重新扫码登录", "网易云音乐：登录已过期，点击重新登录"},
      {"logged_out", "小明", "42", "网易云音乐 · 未登录\n点击扫码登录", "网易云音乐：未登录，点击登录"},
      {"weird", "", "", "网易云音乐 · 未登录\n点击扫码登录", "网易云音乐：未登录，点击登录"},
      // Outside text shows as written: "a&b" as it is, markup as its tags.
      {"logged_in", "a&b", "", "网易云音乐 · a&b\n点击打开账号页", "网易云音乐：a&b，点击管理账号"},
      {"logged_in", "<b>x</b>", "", "网易云音乐 · <b>x</b>\n点击打开账号页", "网易云音乐：<b>x</b>，点击管理账号"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.state + "/" + c.nickname + "/" + c.user_id).toStdString());
    // A new icon per row, so no text can be left over from the row before.
    PlatformStatusIcon icon(QStringLiteral("netease"), LIGHT);
    icon.set_state(c.state, c.nickname, c.user_id);
    // An unknown state is kept as given, "weird" included, although its texts are those of
    // logged_out.
    EXPECT_EQ(icon.state(), c.state);
    EXPECT_EQ(test::tooltip_shown(icon.toolTip()), c.tooltip);
    EXPECT_EQ(icon.accessibleName(), c.accessible);
  }
}

// The accessible name is there from construction, while the tooltip stays empty until a theme or a
// state is applied. An id without a display name is used as its own label.
TEST_F(StatusIcons, AFreshIconHasNoTooltipAndAnUnknownIdShowsItself) {
  test::LogCapture logs(QStringLiteral("corvalen.ui.platform_status"));
  PlatformStatusIcon icon(QStringLiteral("qq"), LIGHT);
  EXPECT_EQ(icon.accessibleName(), QStringLiteral("QQ音乐：未登录，点击登录"));
  EXPECT_TRUE(icon.toolTip().isEmpty());
  EXPECT_EQ(icon.objectName(), QStringLiteral("platformStatusIcon_qq"));
  EXPECT_EQ(icon.size(), QSize(32, 32));
  EXPECT_EQ(icon.sizeHint(), QSize(32, 32));
  EXPECT_EQ(icon.focusPolicy(), Qt::StrongFocus);
  // Applying a theme also writes the tooltip, here for the initial logged_out state, since
  // set_state was not called.
  icon.apply_theme(DARK);
  EXPECT_EQ(test::tooltip_shown(icon.toolTip()), QStringLiteral("QQ音乐 · 未登录\n点击扫码登录"));

  PlatformStatusIcon other(QStringLiteral("other"), LIGHT);
  EXPECT_EQ(other.accessibleName(), QStringLiteral("other：未登录，点击登录"));
  EXPECT_FALSE(other.icon_path());
  // Every construction without a file says so, also with the lookup cached.
  PlatformStatusIcon again(QStringLiteral("qq"), LIGHT);
  // Compares the whole list, so a missing, extra or reordered warning fails. The third entry comes
  // from the second qq icon.
  EXPECT_EQ(logs.messages(WARNING), (QStringList{"平台状态图标缺失: platform=qq", "平台状态图标缺失: platform=other",
                                                 "平台状态图标缺失: platform=qq"}));
}

// The file has to exist before the icon is built, since construction does the lookup and writes
// the log line.
TEST_F(StatusIcons, AFoundFileIsLoggedAndCachedForTheProcess) {
  test::LogCapture logs(QStringLiteral("corvalen.ui.platform_status"));
  QImage image(4, 4, QImage::Format_ARGB32);
  image.fill(Qt::red);
  const QString path = put_icon(QStringLiteral("qq.png"), image);
  PlatformStatusIcon icon(QStringLiteral("qq"), LIGHT);
  ASSERT_TRUE(icon.icon_path());
  EXPECT_EQ(fs::from_path(*icon.icon_path()), path);
  EXPECT_TRUE(logs.has(INFO, "平台状态图标: platform=qq path=" + path));
  QFile::remove(path);  // not noticed until the program restarts
  // Asks again after the removal and still gets the old path, so the answer came from the cache
  // and not from the disk.
  EXPECT_EQ(platform_icon_path(QStringLiteral("qq")), icon.icon_path());
}

TEST(StatusIconGrey, RoundsHalvesToEven) {
  const struct {
    int r, g, b, grey;
  } cases[] = {
      {255, 255, 255, 140}, {0, 0, 0, 0}, {70, 70, 70, 38}, {30, 30, 30, 16}, {50, 50, 50, 28}, {255, 0, 0, 42},
  };
  for (const auto& c : cases) EXPECT_EQ(dimmed_grey(c.r, c.g, c.b), c.grey) << c.r << "," << c.g << "," << c.b;
}

// Three pixels cover the alpha cases: opaque, fully transparent and half transparent. White
// becomes 140, as in the table for dimmed_grey, and alpha stays what it was.
TEST_F(StatusIcons, GreyingKeepsAlphaAndTransparentPixels) {
  QImage image(3, 1, QImage::Format_ARGB32);
  image.setPixel(0, 0, qRgba(255, 255, 255, 255));
  image.setPixel(1, 0, qRgba(10, 200, 30, 0));
  image.setPixel(2, 0, qRgba(255, 255, 255, 128));
  const QString path = put_icon(QStringLiteral("netease.png"), image);
  const QImage grey = _filtered_platform_pixmap(path, true).toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(grey.pixel(0, 0), qRgba(140, 140, 140, 255));
  // Only alpha is compared here, because the colour under a fully transparent pixel is not visible
  // and need not survive the trip through a pixmap.
  EXPECT_EQ(qAlpha(grey.pixel(1, 0)), 0);
  EXPECT_EQ(qAlpha(grey.pixel(2, 0)), 128);
  // Equal channels show that the pixel is grey. The exact level is left open, since premultiplied
  // alpha can shift it by rounding.
  EXPECT_EQ(qRed(grey.pixel(2, 0)), qGreen(grey.pixel(2, 0)));
  const QImage colour = _filtered_platform_pixmap(path, false).toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(colour.pixel(0, 0), qRgba(255, 255, 255, 255));
  // An unreadable file gives a null pixmap and no exception.
  EXPECT_TRUE(_filtered_platform_pixmap(QStringLiteral("/nonexistent/x.png"), true).isNull());
}

// A release alone activates the icon, with no press before it. The icon is 32 pixels wide, so 31
// is the last coordinate inside and 40 lies outside.
TEST_F(StatusIcons, ActivationByLeftReleaseInsideAndThreeKeys) {
  PlatformStatusIcon icon(QStringLiteral("qq"), LIGHT);
  QSignalSpy clicked(&icon, &PlatformStatusIcon::clicked);
  const struct {
    const char* what;
    std::function<void()> act;
    int emitted;
  } cases[] = {
      {"left release inside", [&] { QTest::mouseRelease(&icon, Qt::LeftButton, {}, QPoint(16, 16)); }, 1},
      {"left release on the edge", [&] { QTest::mouseRelease(&icon, Qt::LeftButton, {}, QPoint(31, 31)); }, 1},
      {"left release outside", [&] { QTest::mouseRelease(&icon, Qt::LeftButton, {}, QPoint(40, 16)); }, 0},
      {"right release inside", [&] { QTest::mouseRelease(&icon, Qt::RightButton, {}, QPoint(16, 16)); }, 0},
      {"Return", [&] { QTest::keyClick(&icon, Qt::Key_Return); }, 1},
      {"keypad Enter", [&] { QTest::keyClick(&icon, Qt::Key_Enter, Qt::KeypadModifier); }, 1},
      {"Space", [&] { QTest::keyClick(&icon, Qt::Key_Space); }, 1},
      {"Escape", [&] { QTest::keyClick(&icon, Qt::Key_Escape); }, 0},
      {"Tab", [&] { QTest::keyClick(&icon, Qt::Key_Tab); }, 0},
  };
  for (const auto& c : cases) {
    // The rows share one icon and one spy, so the count has to start from zero each time.
    clicked.clear();
    c.act();
    EXPECT_EQ(clicked.count(), c.emitted) << c.what;
    if (c.emitted) {
      EXPECT_EQ(clicked.at(0).at(0).toString(), QStringLiteral("qq")) << c.what;
    }
  }
}

// No icon file is put in place, so the centre pixel shows the bare panel. (23, 23) lies in the
// status dot, which logged_out does not draw and expired draws in warn_fg. (16, 2) lies on the
// ring that appears while the pointer is over the icon.
TEST_F(StatusIcons, PaintsPanelDotAndRingFromTheTokens) {
  for (const Theme* theme : {&LIGHT, &DARK}) {
    PlatformStatusIcon icon(QStringLiteral("netease"), *theme);
    icon.set_state(QStringLiteral("logged_out"));
    QImage image = grab_image(&icon);
    EXPECT_TRUE(pixel_is(image, {16, 16}, panel_solid(*theme)));
    EXPECT_TRUE(pixel_is(image, {23, 23}, panel_solid(*theme)));
    icon.set_state(QStringLiteral("expired"));
    image = grab_image(&icon);
    EXPECT_TRUE(pixel_is(image, {23, 23}, theme->warn_fg));
    EXPECT_FALSE(pixel_is(image, {16, 2}, theme->accent));
    // The hover events are sent directly, so the result does not depend on where the real pointer
    // is.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(&icon, &enter);
    image = grab_image(&icon);
    EXPECT_TRUE(pixel_is(image, {16, 2}, theme->accent));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&icon, &leave);
    EXPECT_FALSE(pixel_is(grab_image(&icon), {16, 2}, theme->accent));
  }
}

// The picture is one flat colour, so scaling cannot change the centre pixel that is compared.
TEST_F(StatusIcons, LoggedInShowsColourAndTheRestGrey) {
  QImage image(8, 8, QImage::Format_ARGB32);
  image.fill(QColor(255, 0, 0));
  put_icon(QStringLiteral("netease.png"), image);
  PlatformStatusIcon icon(QStringLiteral("netease"), LIGHT);
  icon.set_state(QStringLiteral("logged_in"));
  EXPECT_TRUE(pixel_is(grab_image(&icon), {16, 16}, "#ff0000"));
  icon.set_state(QStringLiteral("logged_out"));
  // Pure red dims to 42, which is 2a in hex, the same value as the {255, 0, 0} row for
  // dimmed_grey.
  EXPECT_TRUE(pixel_is(grab_image(&icon), {16, 16}, "#2a2a2a"));
}

// Three icons of 32 with two gaps of 4 make 3 * 32 + 2 * 4 = 104. Each icon starts 36 after the
// one before, hence 0, 36 and 72.
TEST_F(StatusIcons, TheBarHoldsOneIconPerPlatformInOrder) {
  QWidget window;
  PlatformStatusBar bar(&LIGHT, &window);
  window.show();
  EXPECT_EQ(bar.objectName(), QStringLiteral("platformStatusBar"));
  EXPECT_EQ(bar.accessibleName(), QStringLiteral("音乐平台状态"));
  EXPECT_EQ(bar.sizeHint(), QSize(104, 32));
  bar.adjustSize();
  EXPECT_EQ(bar.size(), QSize(104, 32));
  const struct {
    const char* id;
    int x;
  } order[] = {{"netease", 0}, {"qq", 36}, {"xiaoyuzhou", 72}};
  for (const auto& o : order) {
    EXPECT_EQ(bar.icon(o.id)->geometry(), QRect(o.x, 0, 32, 32)) << o.id;
    EXPECT_EQ(bar.icon(o.id)->state(), QStringLiteral("logged_out"));
  }
  // An id the bar does not hold throws instead of returning null, so callers must pass one of the
  // three ids.
  EXPECT_THROW(bar.icon(QStringLiteral("spotify")), std::out_of_range);
  EXPECT_FALSE(bar.logged_in_any());
}

// An id counts as expired only when a credential is stored for it as well: netease in the first
// row and xiaoyuzhou in the second are in the expired set and stay logged_out. A credential with
// empty names still counts as logged in.
TEST_F(StatusIcons, UpdateStatesFromCredentialsAndExpiredSet) {
  PlatformStatusBar bar(&LIGHT);
  const struct {
    const char* what;
    CredentialMap accounts;
    std::set<QString> expired;
    std::vector<QString> states;  // netease, qq, xiaoyuzhou
    bool any;
  } cases[] = {
      {"nothing stored", {}, {"netease", "qq"}, {"logged_out", "logged_out", "logged_out"}, false},
      {"one logged in, one expired",
       {{"netease", credential("netease", "小明", "1")}, {"qq", credential("qq", "阿强", "2")}},
       {"qq", "xiaoyuzhou"},
       {"logged_in", "expired", "logged_out"},
       true},
      {"only expired", {{"qq", credential("qq", "阿强", "2")}}, {"qq"}, {"logged_out", "expired", "logged_out"}, false},
      {"unknown ids ignored",
       {{"spotify", credential("spotify", "x", "y")}, {"xiaoyuzhou", credential("xiaoyuzhou", "", "")}},
       {"spotify"},
       {"logged_out", "logged_out", "logged_in"},
       true},
  };
  const char* ids[] = {"netease", "qq", "xiaoyuzhou"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One bar runs through all rows, so each update must also replace older states. For example,
    // qq is expired in the third row and logged_out in the fourth.
    bar.update_states(c.accounts, c.expired);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bar.icon(ids[i])->state(), c.states[i]) << ids[i];
    // An expired account does not count as logged in, so the row with only an expired qq gives
    // false.
    EXPECT_EQ(bar.logged_in_any(), c.any);
  }
  // The last case left netease logged out: its names went with the credential.
  bar.update_states({{"qq", credential("qq", "阿强", "2")}}, {"qq"});
  EXPECT_EQ(test::tooltip_shown(bar.icon("qq")->toolTip()), QStringLiteral("QQ音乐 · 登录已过期\n点击重新扫码登录"));
  // The same credential without the expired mark brings the nickname and UID back into the
  // tooltip.
  bar.update_states({{"qq", credential("qq", "阿强", "2")}}, {});
  EXPECT_EQ(test::tooltip_shown(bar.icon("qq")->toolTip()), QStringLiteral("QQ音乐 · 阿强（UID 2）\n点击打开账号页"));
  // netease had a nickname and UID in the second row; nothing of them may remain.
  EXPECT_EQ(test::tooltip_shown(bar.icon("netease")->toolTip()), QStringLiteral("网易云音乐 · 未登录\n点击扫码登录"));
}

// set_enabled is the bar's own switch for forwarding and does not disable the widget, so isEnabled
// stays true while it is off.
TEST_F(StatusIcons, TheBarForwardsClicksOnlyWhileEnabled) {
  PlatformStatusBar bar(&LIGHT);
  QSignalSpy clicked(&bar, &PlatformStatusBar::icon_clicked);
  QTest::mouseRelease(bar.icon("qq"), Qt::LeftButton, {}, QPoint(16, 16));
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_EQ(clicked.at(0).at(0).toString(), QStringLiteral("qq"));
  bar.set_enabled(false);
  EXPECT_TRUE(bar.isEnabled());
  QTest::mouseRelease(bar.icon("qq"), Qt::LeftButton, {}, QPoint(16, 16));
  QTest::keyClick(bar.icon("netease"), Qt::Key_Return);
  // Still the one click from before: neither the mouse release nor the key got through.
  EXPECT_EQ(clicked.count(), 1);
  bar.set_enabled(true);
  QTest::keyClick(bar.icon("netease"), Qt::Key_Space);
  EXPECT_EQ(clicked.count(), 2);
}

// With no icon files the centre pixel is the panel colour, so it shows directly which theme each
// icon paints with.
TEST_F(StatusIcons, ThemesReachEveryIcon) {
  PlatformStatusBar bar(&LIGHT);
  bar.apply_theme(DARK);
  for (const char* id : {"netease", "qq", "xiaoyuzhou"})
    EXPECT_TRUE(pixel_is(grab_image(bar.icon(id)), {16, 16}, panel_solid(DARK))) << id;
}

}  // namespace
}  // namespace corvalen::ui
