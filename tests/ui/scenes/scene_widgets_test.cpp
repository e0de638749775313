// The scene mode toggle, the check circle and the guide bubble: what they report, what they
// keep to themselves, and what they paint.
#include "support/ui/pixels.h"
#include "support/ui/qt_print.h"
#include "ui/scenes/scene_widgets.h"
#include "ui/common/theme.h"
#include "ui/ui_test_support.h"

#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

using test::grab_image;
using test::pixel_is;

// ---- toggle ----

TEST(SceneModeToggle, StartsNormal) {
  // The default the other toggle tests build on: unchecked means "normal", and the 64 by 24 size
  // is what their click and pixel coordinates refer to.
  SceneModeToggle toggle(LIGHT);
  EXPECT_FALSE(toggle.isChecked());
  EXPECT_EQ(toggle.text(), QStringLiteral("常规"));
  EXPECT_EQ(toggle.accessibleName(), QStringLiteral("设备歌单模式：常规"));
  EXPECT_EQ(toggle.current_mode(), QStringLiteral("normal"));
  EXPECT_EQ(toggle.size(), QSize(64, 24));
  EXPECT_EQ(toggle.focusPolicy(), Qt::StrongFocus);
  EXPECT_EQ(toggle.objectName(), QStringLiteral("sceneModeToggle"));
}

// Each row starts from a known mode, makes one `set_mode` call and compares signals, state and
// label. The "Scene" row starts in scene mode on purpose: if unknown text fell back to normal, it
// would emit "normal" and change the label.
TEST(SceneModeToggle, SetModeEmitsOnlyForARealUnblockedChange) {
  const struct {
    const char* what;
    bool start_scene;
    QString mode;
    bool emit;
    bool owner_blocked;
    bool scene_after;
    QStringList emitted;
  } cases[] = {
      {"quiet set", false, "scene", false, false, true, {}},
      {"set with echo", true, "normal", true, false, false, {"normal"}},
      {"same state", true, "scene", true, false, true, {}},
      {"empty text", false, "", true, false, false, {}},
      {"unknown text", true, "Scene", true, false, true, {}},
      {"echo while the owner blocked", false, "scene", true, true, true, {"scene"}},
      {"quiet while the owner blocked", true, "normal", false, true, false, {}},
  };
  for (const auto& c : cases) {
    SceneModeToggle toggle(LIGHT);
    // The starting mode is set quietly and before the spies exist, so they record only the call
    // under test.
    toggle.set_mode(c.start_scene ? SceneModeToggle::MODE_SCENE : SceneModeToggle::MODE_NORMAL, false);
    QSignalSpy changed(&toggle, &SceneModeToggle::changed);
    QSignalSpy toggled(&toggle, &QAbstractButton::toggled);
    // Stands for an owner that has blocked the toggle's signals. With `emit` true the change must
    // still reach the spy, so the toggle has to lift the block while it emits, and then put it
    // back, as the next check demands.
    toggle.blockSignals(c.owner_blocked);
    toggle.set_mode(c.mode, c.emit);
    EXPECT_EQ(toggle.signalsBlocked(), c.owner_blocked) << c.what;
    // Unblocked only after the check above, which needs to see the state `set_mode` left behind.
    toggle.blockSignals(false);
    QStringList got;
    for (const auto& args : changed) got << args.at(0).toString();
    EXPECT_EQ(got, c.emitted) << c.what;
    // A quiet change must also hold back the button's inherited `toggled`, or listeners on that
    // signal would still react. For rows that ask for an echo its count is left open.
    if (!c.emit) {
      EXPECT_EQ(toggled.count(), 0) << c.what;
    }
    EXPECT_EQ(toggle.is_scene_mode(), c.scene_after) << c.what;
    // The label and the accessible name follow the resulting mode even when nothing was emitted,
    // so a quiet change cannot leave them stale.
    const QString label = c.scene_after ? QStringLiteral("场景") : QStringLiteral("常规");
    EXPECT_EQ(toggle.text(), label) << c.what;
    EXPECT_EQ(toggle.accessibleName(), QStringLiteral("设备歌单模式：") + label) << c.what;
  }
}

// Return flips once even when held, and never reaches the dialog's default button.
TEST(SceneModeToggle, ReturnFlipsOnceAndStaysInTheToggle) {
  // The default OK button is the trap: a Return press the toggle ignores travels up to the dialog,
  // which then clicks that button.
  QDialog dialog;
  auto* layout = new QVBoxLayout(&dialog);
  auto* toggle = new SceneModeToggle(LIGHT);
  auto* ok = new QPushButton(QStringLiteral("OK"));
  ok->setDefault(true);
  layout->addWidget(toggle);
  layout->addWidget(ok);
  QSignalSpy changed(toggle, &SceneModeToggle::changed);
  QSignalSpy ok_clicked(ok, &QPushButton::clicked);
  dialog.show();
  toggle->setFocus();

  // Key events are built by hand because a held key needs the auto-repeat flag, the last argument
  // of the repeats below.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(toggle, &press);
  for (int i = 0; i < 3; ++i) {
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QCoreApplication::sendEvent(toggle, &repeat);
    // A repeat flips nothing but has to be accepted all the same; ignored, it would go on to the
    // dialog and press OK.
    EXPECT_TRUE(repeat.isAccepted());
  }
  // Enter on the keypad has its own key code, so it is tried separately and counts as a new press.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier);
  QCoreApplication::sendEvent(toggle, &enter);

  // The first press gives "scene", the three repeats give nothing and keypad Enter gives "normal",
  // hence two signals. The assertion protects the indexed reads that follow.
  ASSERT_EQ(changed.count(), 2);
  EXPECT_EQ(changed.at(0).at(0).toString(), QStringLiteral("scene"));
  EXPECT_EQ(changed.at(1).at(0).toString(), QStringLiteral("normal"));
  EXPECT_EQ(ok_clicked.count(), 0);
  EXPECT_TRUE(dialog.isVisible());

  // Space still works as on other buttons, taking the third change back to scene mode.
  QTest::keyClick(toggle, Qt::Key_Space);
  EXPECT_EQ(changed.count(), 3);
  EXPECT_TRUE(toggle->is_scene_mode());
}

TEST(SceneModeToggle, ClickFlipsAndTakesFocus) {
  QWidget host;
  auto* toggle = new SceneModeToggle(LIGHT, &host);
  host.show();
  // `hasFocus` is true only inside the active window, so the test waits for activation before it
  // clicks.
  host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  QSignalSpy changed(toggle, &SceneModeToggle::changed);
  QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(30, 12));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(toggle->is_scene_mode());
  EXPECT_TRUE(toggle->hasFocus());

  // Once disabled, the toggle must let neither a click nor Return through, so the count stays at
  // 1.
  toggle->setEnabled(false);
  QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(30, 12));
  QTest::keyClick(toggle, Qt::Key_Return);
  EXPECT_EQ(changed.count(), 1);
}

TEST(SceneModeToggle, PaintsTrackHandleAndLabelFromTheTokens) {
  // The sample points follow the 64 by 24 geometry. The handle centre is 12 px from the left edge
  // when off and 12 px from the right when on (64 - 12 = 52). Point (40, 2) lies near the top
  // edge, clear of handle and label, and so shows the track in both states.
  for (const Theme* theme : {&LIGHT, &DARK}) {
    SceneModeToggle toggle(*theme);
    const QImage off = grab_image(&toggle);
    EXPECT_TRUE(pixel_is(off, {40, 2}, theme->switch_track_off));
    EXPECT_TRUE(pixel_is(off, {12, 12}, theme->switch_handle));
    EXPECT_TRUE(pixel_is(off, {62, 12}, theme->switch_track_off));
    toggle.set_mode(SceneModeToggle::MODE_SCENE, false);
    const QImage on = grab_image(&toggle);
    EXPECT_TRUE(pixel_is(on, {40, 2}, theme->accent_button_bg));
    EXPECT_TRUE(pixel_is(on, {52, 12}, theme->switch_handle));
    EXPECT_TRUE(pixel_is(on, {12, 2}, theme->accent_button_bg));
  }
  // The label sits beside the handle: some pixel of its area takes the label colour.
  SceneModeToggle toggle(LIGHT);
  const QImage off = grab_image(&toggle);
  // Where the glyph strokes fall depends on the font, so the area right of the handle is searched
  // instead of one pixel, with a tolerance of 40 for smoothed edges. Both loops stop at the first
  // hit; going on would overwrite it with a later miss.
  bool label_seen = false;
  for (int x = 26; x < 58 && !label_seen; ++x)
    for (int y = 5; y < 19 && !label_seen; ++y)
      label_seen = test::colour_near(test::pixel_at(off, {x, y}), QColor(LIGHT.switch_label_off), 40);
  EXPECT_TRUE(label_seen);
}

TEST(SceneModeToggle, DisabledPaintsFadedAndThemeChangesKeepTheMode) {
  SceneModeToggle toggle(LIGHT);
  // Set before the spy is attached, so the zero count below speaks for the theme change alone.
  toggle.set_mode(SceneModeToggle::MODE_SCENE, false);
  QSignalSpy changed(&toggle, &SceneModeToggle::changed);
  toggle.apply_theme(DARK);
  EXPECT_TRUE(toggle.is_scene_mode());
  EXPECT_EQ(changed.count(), 0);
  EXPECT_TRUE(pixel_is(grab_image(&toggle), {40, 2}, DARK.accent_button_bg));

  toggle.setEnabled(false);
  // Rendering onto a transparent image with only `DrawChildren` leaves out the window background,
  // so the alpha read back is the toggle's own. At 0.45 opacity that is 0.45 * 255 = 114.75, about
  // 115.
  QImage image(toggle.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  toggle.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_NEAR(test::pixel_at(image, {40, 2}).alpha(), 115, 3);  // 0.45 of opaque
}

// ---- check circle ----

// A widget under the circle that counts the presses reaching it.
class PressCounter : public QWidget {
 public:
  int presses = 0;

 protected:
  // Accepting ends the press here, so it is counted once and goes no further up.
  void mousePressEvent(QMouseEvent* e) override {
    ++presses;
    e->accept();
  }
};

// The circle sits at the row's origin, so (10, 10) is the middle of the 21 px circle and the same
// spot in the row. A press that the circle ignored would travel to the row and show up in its
// count.
TEST(SceneCheckCircle, PressesReportWithoutChangingTheTick) {
  PressCounter row;
  auto* circle = new SceneCheckCircle(false, LIGHT, &row);
  row.resize(100, 40);
  row.show();
  QSignalSpy clicked(circle, &SceneCheckCircle::clicked);
  const QPoint mid(10, 10);

  QTest::mousePress(circle, Qt::LeftButton, {}, mid);
  QTest::mouseRelease(circle, Qt::LeftButton, {}, mid);
  EXPECT_EQ(clicked.count(), 1);
  // A press only reports; the tick stays as it was until the owner calls `set_checked`.
  EXPECT_FALSE(circle->is_checked());

  // Other buttons give no signal, yet they are still kept from the row, which would otherwise take
  // them as its own presses.
  for (Qt::MouseButton b : {Qt::RightButton, Qt::MiddleButton}) {
    QTest::mousePress(circle, b, {}, mid);
    QTest::mouseRelease(circle, b, {}, mid);
  }
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_EQ(row.presses, 0);

  // A double click: press, release, double-click event, release.
  clicked.clear();
  // The sequence is sent by hand to fix its exact order. A release carries no held buttons, as the
  // button is already up by then.
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                            QEvent::MouseButtonRelease}) {
    QMouseEvent e(type, QPointF(mid), circle->mapToGlobal(QPointF(mid)), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(circle, &e);
  }
  EXPECT_EQ(clicked.count(), 2);  // the press, then the double click handed to the press handling
  EXPECT_EQ(row.presses, 0);

  clicked.clear();
  // With this attribute the circle takes no part in mouse handling, so a click at its place
  // belongs to the row.
  circle->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  QTest::mouseClick(&row, Qt::LeftButton, {}, mid);  // what a click at the circle's place does now
  EXPECT_EQ(clicked.count(), 0);
  EXPECT_EQ(row.presses, 1);
}

TEST(SceneCheckCircle, SetCheckedRepaintsOnlyOnChangeAndNeverEmits) {
  SceneCheckCircle circle(false, LIGHT);
  QSignalSpy clicked(&circle, &SceneCheckCircle::clicked);
  circle.set_checked(true);
  EXPECT_TRUE(circle.is_checked());
  // Repeats the current value. Neither this nor the real changes may emit, since `clicked` is for
  // user presses; an owner that answers a click with `set_checked` would otherwise trigger itself
  // again.
  circle.set_checked(true);
  circle.set_checked(false);
  EXPECT_FALSE(circle.is_checked());
  EXPECT_EQ(clicked.count(), 0);
  EXPECT_EQ(circle.size(), QSize(21, 21));
  EXPECT_EQ(circle.focusPolicy(), Qt::NoFocus);
}

// Ring on the left edge at mid height, tick near its joint (9.72, 13.23), empty centre unticked.
TEST(SceneCheckCircle, PaintsRingAndTickInTheThemeColours) {
  // Ring and tick edges are smoothed, so a sampled pixel may mix in some background; the tolerance
  // of 60 allows for that. Pixel (9, 13) is the one that holds the tick's joint.
  for (const Theme* theme : {&LIGHT, &DARK}) {
    SceneCheckCircle circle(true, *theme);
    const QImage ticked = grab_image(&circle);
    EXPECT_TRUE(pixel_is(ticked, {0, 10}, theme->accent, 60));
    EXPECT_TRUE(pixel_is(ticked, {9, 13}, theme->accent, 60));
    circle.set_checked(false);
    // On a transparent image whatever the circle does not paint keeps alpha 0, which is how the
    // empty centre is told from one filled with the background colour.
    QImage unticked(circle.size(), QImage::Format_ARGB32);
    unticked.fill(Qt::transparent);
    circle.render(&unticked, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_TRUE(test::colour_near(test::pixel_at(unticked, {0, 10}), QColor(theme->text_muted), 60))
        << test::hex_of(test::pixel_at(unticked, {0, 10})).toStdString();
    EXPECT_EQ(test::pixel_at(unticked, {9, 13}).alpha(), 0);
  }
  // A disabled circle paints like an enabled one.
  SceneCheckCircle enabled(true, LIGHT);
  SceneCheckCircle disabled(true, LIGHT);
  disabled.setEnabled(false);
  // Theme and tick are the same for both, so the enabled state is the only difference the full
  // image comparison could reveal.
  EXPECT_EQ(grab_image(&enabled), grab_image(&disabled));
}

// Applying a theme must change the colours and nothing else: the ring takes the new accent while
// the tick and the signal count stay put.
TEST(SceneCheckCircle, ANewThemeRepaintsAndKeepsTheTick) {
  SceneCheckCircle circle(true, LIGHT);
  QSignalSpy clicked(&circle, &SceneCheckCircle::clicked);
  circle.apply_theme(DARK);
  EXPECT_TRUE(circle.is_checked());
  EXPECT_EQ(clicked.count(), 0);
  EXPECT_TRUE(pixel_is(grab_image(&circle), {0, 10}, DARK.accent, 60));
}

// ---- guide bubble ----

TEST(SceneGuideBubble, StartsHiddenWithItsTextAndAStoppedTimer) {
  // Building the bubble neither shows it nor starts the 8000 ms countdown; both wait for
  // `show_at`. Single shot matters because a repeating timer would signal a dismissal again and
  // again.
  SceneGuideBubble bubble(LIGHT);
  EXPECT_FALSE(bubble.isVisible());
  EXPECT_TRUE(bubble.auto_hide_timer()->isSingleShot());
  EXPECT_EQ(bubble.auto_hide_timer()->interval(), 8000);
  EXPECT_FALSE(bubble.auto_hide_timer()->isActive());
  EXPECT_EQ(bubble.text(), SceneGuideBubble::TEXT);
  EXPECT_EQ(bubble.ack()->text(), QStringLiteral("知道了"));
  EXPECT_EQ(bubble.width(), 320);
  EXPECT_TRUE(bubble.windowFlags().testFlag(Qt::ToolTip));
  EXPECT_TRUE(bubble.windowFlags().testFlag(Qt::FramelessWindowHint));
}

TEST(SceneGuideBubble, ShowAtPlacesAboveTheAnchorOrAtTheTop) {
  SceneGuideBubble bubble(LIGHT);
  bubble.show_at(QPoint(100, 500));
  // The height depends on the wrapped text and the font, so it is measured, not written down. The
  // lower bound of 40 catches a bubble whose content was not laid out.
  const int h = bubble.sizeHint().height();
  EXPECT_GT(h, 40);
  // The left edge takes the anchor's x, and the bottom ends 8 px above the anchor: with a height
  // of 100 the top would be at 500 - 100 - 8 = 392.
  EXPECT_EQ(bubble.pos(), QPoint(100, 500 - h - 8));
  EXPECT_TRUE(bubble.isVisible());
  EXPECT_TRUE(bubble.auto_hide_timer()->isActive());

  bubble.auto_hide_timer()->setInterval(8000);
  bubble.show_at(QPoint(30, h + 8));  // no room above: the top edge at 0, over the anchor
  EXPECT_EQ(bubble.pos(), QPoint(30, 0));
  EXPECT_GT(bubble.auto_hide_timer()->remainingTime(), 7000);  // restarted
}

TEST(SceneGuideBubble, DismissalsAlwaysSignalAndStopTimerOnlyStops) {
  SceneGuideBubble bubble(LIGHT);
  QSignalSpy dismissed(&bubble, &SceneGuideBubble::dismissed);

  // The signal does not depend on visibility, so an owner that waits for it hears back from each
  // `dismiss` call.
  bubble.dismiss();  // hidden already: still one signal
  EXPECT_EQ(dismissed.count(), 1);

  bubble.show_at(QPoint(100, 500));
  // The button follows the same path as `dismiss`: hide, stop the countdown, signal once.
  QTest::mouseClick(bubble.ack(), Qt::LeftButton);
  EXPECT_FALSE(bubble.isVisible());
  EXPECT_FALSE(bubble.auto_hide_timer()->isActive());
  EXPECT_EQ(dismissed.count(), 2);

  bubble.show_at(QPoint(100, 500));
  // Stopping the timer is not a dismissal: the bubble stays up and the count stays at 2.
  bubble.stop_timer();
  EXPECT_TRUE(bubble.isVisible());
  EXPECT_FALSE(bubble.auto_hide_timer()->isActive());
  EXPECT_EQ(dismissed.count(), 2);

  // Shortens the countdown so the timeout path runs without waiting 8 seconds. `show_at` has to
  // start the timer with the interval it finds, not set its own.
  bubble.auto_hide_timer()->setInterval(20);
  bubble.show_at(QPoint(100, 500));
  EXPECT_TRUE(test::wait_until([&] { return dismissed.count() == 3; }));
  EXPECT_FALSE(bubble.isVisible());
  // Waits about three more intervals, time enough for a repeating timer to raise the count above
  // 3.
  test::pump_events(60);
  EXPECT_EQ(dismissed.count(), 3);
}

// The header colour is laid over the window colour and the result is opaque. An opaque header wins
// outright and one with alpha 0 gives way to the window. With alpha 128, red is 255 * 128 / 255 =
// 128 and blue, from the window, 255 * 127 / 255 = 127.
TEST(SceneGuideBubble, BodyColourFlattensATranslucentHeader) {
  const struct {
    QString header;
    QString window;
    QColor expected;
  } cases[] = {
      {"#f4f8fd", "#eef4fb", QColor(0xf4, 0xf8, 0xfd)},
      {"rgba(10, 20, 30, 0)", "#336699", QColor(0x33, 0x66, 0x99)},
      {"rgba(255, 0, 0, 128)", "#0000ff", QColor(128, 0, 127)},
  };
  for (const auto& c : cases) {
    // A copy, so the shared light theme stays unchanged for the other tests.
    Theme t = LIGHT;
    t.header_bg = c.header;
    t.window_bg = c.window;
    SceneGuideBubble bubble(t);
    EXPECT_EQ(bubble._fill_color(), c.expected) << c.header.toStdString();
    EXPECT_EQ(bubble._fill_color().alpha(), 255);
  }
}

TEST(SceneGuideBubble, PaintsItsBodyAndFollowsANewTheme) {
  SceneGuideBubble bubble(LIGHT);
  // The bubble is never shown here, so it has to be sized before its width is used and its image
  // taken.
  bubble.adjustSize();
  // Four pixels down is inside the 10 px top margin, so no text can cover the sampled point.
  const QPoint body(bubble.width() / 2, 4);
  EXPECT_TRUE(pixel_is(grab_image(&bubble), body, LIGHT.header_bg));
  // Taken before the theme change and compared after it, as restyling must not shift the content.
  const QMargins margins = bubble.layout()->contentsMargins();
  bubble.apply_theme(DARK);
  EXPECT_TRUE(pixel_is(grab_image(&bubble), body, DARK.header_bg));
  EXPECT_TRUE(bubble.styleSheet().contains(DARK.accent_soft_bg));
  EXPECT_TRUE(bubble.styleSheet().contains(QStringLiteral("color: ") + DARK.text + QStringLiteral(";")));
  EXPECT_EQ(bubble.layout()->contentsMargins(), margins);
  EXPECT_EQ(margins, QMargins(12, 10, 12, 8));
}

}  // namespace
}  // namespace corvalen::ui
