// The switch: its size from the label, and what it paints in each state and theme.
#include "support/ui/pixels.h"
#include "support/ui/qt_print.h"
#include "ui/common/switch.h"
#include "ui/common/theme.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

using test::grab_image;
using test::pixel_is;

// An empty label gives 44 x 24, so the switch part takes 44 pixels of width and a label adds its
// text advance. The advance is measured with the widget's own font metrics, which keeps the check
// independent of the font in use.
TEST(SwitchCheckBox, SizeFollowsTheLabel) {
  SwitchCheckBox empty(QString(), LIGHT);
  EXPECT_EQ(empty.sizeHint(), QSize(44, 24));
  SwitchCheckBox labelled(QStringLiteral("去重 (1) 副本"), LIGHT);
  const int advance = labelled.fontMetrics().horizontalAdvance(labelled.text());
  EXPECT_EQ(labelled.sizeHint(), QSize(advance + 44, 24));
  EXPECT_EQ(labelled.minimumSizeHint(), labelled.sizeHint());
  labelled.setText(QStringLiteral("去重"));
  EXPECT_EQ(labelled.sizeHint().width(), labelled.fontMetrics().horizontalAdvance(QStringLiteral("去重")) + 44);
  // Nothing has resized the widget here, so the height of 24 has to come from the switch itself
  // and not from a layout that follows the size hint.
  EXPECT_EQ(labelled.height(), 24);
  EXPECT_EQ(labelled.objectName(), QStringLiteral("switchCheckBox"));
  EXPECT_EQ(labelled.focusPolicy(), Qt::StrongFocus);
}

// Knob and track in both states and both token sets; the track off is the border colour laid
// over the solid panel.
TEST(SwitchCheckBox, PaintsTrackAndKnobFromTheTokens) {
  // The two sample points trade sides. When on, the knob is read at x = 24 and the bare track at x
  // = 6; when off, the knob is at x = 10 and the track at x = 28. y = 12 is the middle of the 24
  // pixel height.
  const struct {
    const Theme* theme;
    bool on;
    QPoint knob;
    QPoint track;
    QString track_colour;
  } cases[] = {
      {&LIGHT, true, {24, 12}, {6, 12}, "#2568ab"},
      {&DARK, true, {24, 12}, {6, 12}, "#5aa9f0"},
      {&LIGHT, false, {10, 12}, {28, 12}, "#aec6e4"},
      {&DARK, false, {10, 12}, {28, 12}, "#556a82"},
  };
  for (const auto& c : cases) {
    SwitchCheckBox sw(QString(), *c.theme);
    sw.resize(sw.sizeHint());
    sw.setChecked(c.on);
    const QImage image = grab_image(&sw);
    EXPECT_TRUE(pixel_is(image, c.knob, "#ffffff")) << (c.theme->dark ? "dark" : "light") << (c.on ? " on" : " off");
    EXPECT_TRUE(pixel_is(image, c.track, c.track_colour))
        << (c.theme->dark ? "dark" : "light") << (c.on ? " on" : " off");
  }
  // Ties the literal used for the light off track to the tokens, so a changed border or panel
  // colour fails here and shows that the table above needs a new value.
  EXPECT_EQ(flatten(LIGHT.control_border, panel_solid(LIGHT)), QStringLiteral("#aec6e4"));
}

TEST(SwitchCheckBox, ANewTokenSetRepaintsWithoutResizing) {
  SwitchCheckBox sw(QStringLiteral("去重"), LIGHT);
  sw.resize(sw.sizeHint());
  sw.setChecked(true);
  // The hint is taken under the first theme, to prove that the tokens change colours only and that
  // a layout need not run again.
  const QSize before = sw.sizeHint();
  sw.apply_theme(DARK);
  EXPECT_EQ(&sw.theme(), &DARK);
  EXPECT_EQ(sw.sizeHint(), before);
  EXPECT_TRUE(pixel_is(grab_image(&sw), {6, 12}, DARK.accent_button_bg));
}

TEST(SwitchCheckBox, DisabledDrawsEverythingFaded) {
  SwitchCheckBox sw(QString(), LIGHT);
  sw.resize(sw.sizeHint());
  sw.setChecked(true);
  sw.setEnabled(false);
  // The target starts fully transparent and is rendered without the window background flag. The
  // alpha left in a pixel is then the opacity the switch painted with, which a grab over an opaque
  // background would hide.
  QImage image(sw.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  sw.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  const QColor track = test::pixel_at(image, {6, 12});
  // 0.45 x 255 is 114.75, hence 115; the margin of 3 absorbs rounding in the blend.
  EXPECT_NEAR(track.alpha(), 115, 3);  // 0.45 of opaque
  // The colour is compared without its alpha: fading must leave the hue of the checked light track
  // as it is, within the rounding of a translucent pixel.
  EXPECT_TRUE(test::colour_near(QColor(track.red(), track.green(), track.blue()), QColor("#2568ab"), 3))
      << test::hex_of(track).toStdString();
}

TEST(SwitchCheckBox, BehavesAsACheckBox) {
  SwitchCheckBox sw(QStringLiteral("去重"), LIGHT);
  sw.resize(sw.sizeHint());
  sw.show();
  QSignalSpy toggled(&sw, &QCheckBox::toggled);
  // The click lands on the knob's off position and turns the switch on; the space key then turns
  // it off again. That makes two toggled signals, one for each change.
  QTest::mouseClick(&sw, Qt::LeftButton, {}, QPoint(10, 12));
  EXPECT_TRUE(sw.isChecked());
  sw.setFocus();
  QTest::keyClick(&sw, Qt::Key_Space);
  EXPECT_FALSE(sw.isChecked());
  EXPECT_EQ(toggled.count(), 2);
  EXPECT_TRUE(pixel_is(grab_image(&sw), {10, 12}, "#ffffff"));  // the knob back at the left
}

}  // namespace
}  // namespace corvalen::ui
