// The status mascot: frames, accessible names, timers and the two environment switches.
#include "support/ui/qt_print.h"
#include "ui/common/flash.h"
#include "ui/common/theme.h"

#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

// Installed families and glyph coverage as the test says; the environment switches cleared.
class Flash : public ::testing::Test {
 protected:
  // Both setters hand back the function they replace, kept for TearDown. The new ones read
  // `families` and `covering` through `this` at each call, so a test can change those members
  // after SetUp, as long as it does so before it builds the label.
  void SetUp() override {
    previous_families_ = set_font_families([this] { return families; });
    previous_glyphs_ = set_glyph_support([this](const QString& family, char32_t) { return family == covering; });
    qunsetenv("CORVALEN_REDUCE_MOTION");
    qunsetenv("CORVALEN_ASCII_FLASH");
  }
  void TearDown() override {
    // The installed functions point at this fixture, so they have to be gone before it is
    // destroyed; otherwise a label in a later test would call into a dead object.
    set_font_families(previous_families_);
    set_glyph_support(previous_glyphs_);
    qunsetenv("CORVALEN_REDUCE_MOTION");
    qunsetenv("CORVALEN_ASCII_FLASH");
  }
  QStringList families = {QStringLiteral("DejaVu Sans")};
  QString covering;  // the family that has the cat's glyphs, if any

  // Tells the label's timers apart by kind: the single-shot one ends a passing mood. Gives nullptr
  // if there is none, which callers here do not check before using it.
  static QTimer* settle_timer(FlashLabel& label) {
    for (QTimer* t : label.findChildren<QTimer*>())
      if (t->isSingleShot()) return t;
    return nullptr;
  }
  // The counterpart for the repeating timer that advances the "run" frames.
  static QTimer* frame_timer(FlashLabel& label) {
    for (QTimer* t : label.findChildren<QTimer*>())
      if (!t->isSingleShot()) return t;
    return nullptr;
  }

 private:
  std::function<QStringList()> previous_families_;
  std::function<bool(const QString&, char32_t)> previous_glyphs_;
};

// A family's name alone is not enough: the second row has it installed but without glyph support
// and gets the ASCII cat. In the fourth row only the first of two installed families covers the
// glyphs, and the font must be that one.
TEST_F(Flash, FramesFollowTheGlyphsOfTheInstalledFamilies) {
  const struct {
    QStringList installed;
    QString covering;
    const char* ascii_env;
    QString idle;
    bool font_is_covering;
  } cases[] = {
      {{"DejaVu Sans"}, "", nullptr, "=^.^=", false},
      {{"Noto Sans Canadian Aboriginal"}, "", nullptr, "=^.^=", false},  // installed, lacks the glyphs
      {{"Noto Sans Canadian Aboriginal"}, "Noto Sans Canadian Aboriginal", nullptr, CAT, true},
      {{"Apple Symbols", "Euphemia UCAS"}, "Apple Symbols", nullptr, CAT, true},
      {{"Noto Sans Canadian Aboriginal"}, "Noto Sans Canadian Aboriginal", " On ", "=^.^=", true},
  };
  for (const auto& c : cases) {
    families = c.installed;
    covering = c.covering;
    // Has to be set before the label is built, since its text is checked right after construction.
    // The value " On " shows that outer spaces and letter case are ignored.
    if (c.ascii_env) qputenv("CORVALEN_ASCII_FLASH", c.ascii_env);
    FlashLabel label;
    EXPECT_EQ(label.text(), c.idle) << c.installed.join(',').toStdString();
    // The last row separates the two choices: the switch forces the ASCII frames, yet the font is
    // still the covering family.
    if (c.font_is_covering) {
      EXPECT_EQ(label.font().family(), c.covering);
    }
    // Cleared within the loop, so a row added after the last one would not inherit the switch.
    qunsetenv("CORVALEN_ASCII_FLASH");
  }
}

TEST_F(Flash, UnknownMoodsRestAndEveryMoodNamesItself) {
  FlashLabel label;
  EXPECT_EQ(label.objectName(), QStringLiteral("flashMood"));
  EXPECT_EQ(label.accessibleName(), QStringLiteral("任务状态：就绪"));
  EXPECT_EQ(label.toolTip(), FLASH_INTRO + QStringLiteral("\n任务状态：就绪"));
  label.set_mood(QStringLiteral("sleep"));
  EXPECT_EQ(label.text(), QStringLiteral("=^-.-^= z"));
  EXPECT_EQ(label.accessibleName(), QStringLiteral("任务状态：下载已暂停"));
  // Sent while the label sleeps, so the result shows that an unknown mood goes to idle instead of
  // keeping the mood before it.
  label.set_mood(QStringLiteral("dance"));
  EXPECT_EQ(label.mood(), QStringLiteral("idle"));
  EXPECT_EQ(label.text(), QStringLiteral("=^.^="));
  FlashLabel starts_happy(nullptr, QStringLiteral("happy"));
  EXPECT_EQ(starts_happy.text(), QStringLiteral("(^_^)"));
}

TEST_F(Flash, TheWidthNeverChangesWithTheMood) {
  families = {QStringLiteral("Euphemia UCAS")};
  covering = families[0];  // the Unicode frames
  FlashLabel label;
  label.show();
  // Measured in the idle mood; the loop ends on "idle" again, so the way back is covered too.
  const int width = label.width();
  for (const char* mood : {"run", "sleep", "happy", "error", "idle"}) {
    label.set_mood(QString::fromUtf8(mood));
    EXPECT_EQ(label.width(), width) << mood;
  }
  // Equal bounds mean the width is fixed, so a surrounding layout cannot change it either.
  EXPECT_EQ(label.minimumWidth(), label.maximumWidth());
}

TEST_F(Flash, RunAnimatesWhileShown) {
  FlashLabel label;
  label.show();
  label.set_mood(QStringLiteral("run"));
  EXPECT_EQ(label.text(), QStringLiteral("=^.^=."));
  ASSERT_TRUE(frame_timer(label)->isActive());
  EXPECT_EQ(frame_timer(label)->interval(), 450);
  // The dots go from one to two to three and back to one, a step every 450 ms. Each wait allows
  // 2000 ms, over four steps, which leaves room for a slow machine.
  QTRY_COMPARE_WITH_TIMEOUT(label.text(), QStringLiteral("=^.^=.."), 2000);
  QTRY_COMPARE_WITH_TIMEOUT(label.text(), QStringLiteral("=^.^=..."), 2000);
  QTRY_COMPARE_WITH_TIMEOUT(label.text(), QStringLiteral("=^.^=."), 2000);
  label.hide();
  EXPECT_EQ(label.mood(), QStringLiteral("idle"));
  EXPECT_FALSE(frame_timer(label)->isActive());
}

TEST_F(Flash, AReceiptFallsBackOnceFromItsFirstShowing) {
  FlashLabel label;
  label.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));  // the window system's own show event first
  label.set_mood(QStringLiteral("happy"));
  QTest::qWait(300);
  // Taken about 300 ms into the countdown. Had the second "happy" restarted the timer, the
  // remaining time would jump back to the full interval, above `before`.
  const int before = settle_timer(label)->remainingTime();
  label.set_mood(QStringLiteral("happy"));  // changes nothing, the first fall back stays
  EXPECT_LT(before, 1500);
  EXPECT_LE(settle_timer(label)->remainingTime(), before);
  QTRY_COMPARE_WITH_TIMEOUT(label.mood(), QStringLiteral("idle"), 2000);
  EXPECT_FALSE(settle_timer(label)->isActive());
}

TEST_F(Flash, AHiddenLabelStartsItsTimersWhenShown) {
  FlashLabel label;
  label.set_mood(QStringLiteral("error"));
  EXPECT_EQ(label.text(), QStringLiteral("(>_<)"));
  EXPECT_EQ(label.accessibleName(), QStringLiteral("任务状态：操作未完成"));
  // While hidden, the mood and its texts change at once but the countdown waits, so a receipt
  // nobody could see does not expire unseen.
  EXPECT_FALSE(settle_timer(label)->isActive());
  label.show();
  EXPECT_TRUE(settle_timer(label)->isActive());
  EXPECT_EQ(label.mood(), QStringLiteral("error"));
  label.hide();  // hiding turns it idle at once
  EXPECT_EQ(label.mood(), QStringLiteral("idle"));
  EXPECT_FALSE(settle_timer(label)->isActive());
}

TEST_F(Flash, ReducedMotionKeepsTheStillCat) {
  const struct {
    const char* value;
    bool still;
  } cases[] = {{" YES ", true}, {"true", true},     {"1", true}, {"on", true},
               {"2", false},    {"enabled", false}, {"", false}};
  for (const auto& c : cases) {
    // Set before each label is built and overwritten by the next row; TearDown removes the last
    // value. Spaces and case are ignored, while "2", "enabled" and an empty value leave motion on.
    qputenv("CORVALEN_REDUCE_MOTION", c.value);
    FlashLabel label;
    label.show();
    label.set_mood(QStringLiteral("run"));
    // With reduced motion a "run" request ends up as idle, so the accessible name says ready as
    // well.
    EXPECT_EQ(label.mood(), c.still ? QStringLiteral("idle") : QStringLiteral("run")) << c.value;
    EXPECT_EQ(frame_timer(label)->isActive(), !c.still) << c.value;
    if (c.still) {
      EXPECT_EQ(label.accessibleName(), QStringLiteral("任务状态：就绪"));
    }
  }
}

TEST_F(Flash, AThemeRestylesInTheCoveringFamily) {
  families = {QStringLiteral("Euphemia UCAS")};
  covering = families[0];
  FlashLabel label;
  label.apply_theme(DARK);
  EXPECT_EQ(label.styleSheet(),
            QStringLiteral("QLabel#flashMood { color: #c2d3e4; font-size: 12px; font-weight: 400; font-family: \"%1\"; "
                           "background: transparent; }")
                .arg(covering));
  // The new style sheet also sets the font, and the width has to be fixed again after it.
  EXPECT_EQ(label.minimumWidth(), label.maximumWidth());
}

}  // namespace
}  // namespace corvalen::ui
