// The pick-mode strip and the one-time hint bubble.
#include "ui/library/add_songs_guidance.h"

#include "support/ui/pixels.h"
#include "ui/common/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

// Checks the two guidance widgets through their public accessors, signals and painted pixels. The
// banner puts a playlist name into its sentence and relays clicks on its done button without
// hiding itself. The bubble paints an arrow at a requested position, emits dismissed when a
// visible bubble is dismissed, and takes its colours from the theme. Pixel checks first remove the
// shadow effect and fix the size, so that the coordinates are exact.
TEST(PickBanner, SentenceAndDoneButton) {
  PickBanner banner(LIGHT);
  EXPECT_EQ(banner.text_label()->text(), QString());
  EXPECT_EQ(banner.findChild<QLabel*>(QStringLiteral("pickBannerIcon"))->text(), QStringLiteral("＋"));
  // The comma expression sets the name before the label is read. Names are inserted as they are,
  // with their spaces and brackets and even when empty.
  for (const QString& name : {QStringLiteral("晨泳"), QString(), QStringLiteral(" a「b」 ")})
    EXPECT_EQ((banner.set_playlist_name(name), banner.text_label()->text()),
              QStringLiteral("为「") + name + QStringLiteral("」选歌 · 双击歌曲即可加入"));
  banner.show();
  QSignalSpy done(&banner, &PickBanner::done_requested);
  banner.done_button()->click();
  banner.done_button()->click();
  EXPECT_EQ(done.count(), 2);
  EXPECT_TRUE(banner.isVisible());
  banner.apply_theme(DARK);
  EXPECT_EQ(banner.styleSheet(), pick_banner_qss(DARK));
}

TEST(CoachBubble, ArrowFollowsThePointerWithinTheClamp) {
  CoachBubble bubble(LIGHT);
  bubble.setGraphicsEffect(nullptr);  // grab() the bare painting, without the shadow
  bubble.adjustSize();
  ASSERT_EQ(bubble.width(), 260);
  EXPECT_EQ(bubble.pointer_x(), 24);
  const QString fill = panel_solid(LIGHT);
  // The apex stays at least 16 pixels from either edge: in a width of 260, pointer 0 is drawn at
  // 16 and pointer 400 at 244, while 130 is drawn where asked.
  for (const auto& [pointer, apex] : {std::pair(0, 16), std::pair(130, 130), std::pair(400, 244)}) {
    bubble.set_pointer(pointer);
    EXPECT_EQ(bubble.pointer_x(), pointer);  // stored as asked
    const QImage image = test::grab_image(&bubble);
    EXPECT_TRUE(test::pixel_is(image, {apex, 5}, fill)) << pointer;
    EXPECT_FALSE(test::pixel_is(image, {apex - 12, 5}, fill)) << pointer;
    EXPECT_FALSE(test::pixel_is(image, {apex + 12, 5}, fill)) << pointer;
  }
  // The body's fill starts below the arrow band.
  const QImage image = test::grab_image(&bubble);
  EXPECT_TRUE(test::pixel_is(image, {60, 20}, fill));
  EXPECT_FALSE(test::pixel_is(image, {60, 5}, fill));
}

TEST(CoachBubble, DismissEmitsOnlyForAVisibleBubble) {
  QWidget host;
  host.resize(400, 300);
  CoachBubble bubble(LIGHT, &host);
  host.show();
  bubble.show();
  QSignalSpy dismissed(&bubble, &CoachBubble::dismissed);
  bubble.findChild<QPushButton*>(QStringLiteral("coachBubbleDone"))->click();
  EXPECT_FALSE(bubble.isVisible());
  bubble.dismiss();
  EXPECT_EQ(dismissed.count(), 1);
  bubble.show();
  // A plain hide() is not a dismissal, so the count stays at 1.
  bubble.hide();
  EXPECT_EQ(dismissed.count(), 1);
}

TEST(CoachBubble, ThemeRecoloursShadowTextAndPainting) {
  CoachBubble bubble(LIGHT);
  EXPECT_EQ(bubble.shadow()->color(), QColor(0, 0, 0, 70));
  EXPECT_TRUE(bubble.text_label()->styleSheet().contains(LIGHT.text));
  bubble.apply_theme(DARK);
  const Rgba dark = parse_color(DARK.shadow);
  EXPECT_EQ(bubble.shadow()->color(), QColor(int(dark.r), int(dark.g), int(dark.b), int(dark.a)));
  EXPECT_TRUE(bubble.text_label()->styleSheet().contains(DARK.text));
  bubble.setGraphicsEffect(nullptr);
  bubble.adjustSize();
  EXPECT_TRUE(test::pixel_is(test::grab_image(&bubble), {60, 20}, panel_solid(DARK)));

  Theme broken = LIGHT;
  broken.shadow = QStringLiteral("not a colour");
  // The constructor parses the shadow colour, so a theme with an unreadable one already fails
  // there.
  EXPECT_THROW(CoachBubble{broken}, std::invalid_argument);
}

}  // namespace
}  // namespace corvalen::ui
