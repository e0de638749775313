// The segmented control: the chosen id, and exactly when `changed` fires.
#include "support/ui/qt_print.h"
#include "support/ui/theme_state.h"
#include "ui/common/segmented.h"
#include "ui/common/theme.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

// Pairs of id and label. The order matters: the first id is the one chosen when no current id is
// given.
const SegmentedControl::Options AB = {{"a", "网易云音乐"}, {"b", "QQ音乐"}};

// Finds a button by the id stored in its `segmentId` property, not by its label. Gives nullptr for
// an unknown id, so callers pass only ids that exist.
QPushButton* tab(const SegmentedControl& control, const QString& id) {
  for (QPushButton* b : control.findChildren<QPushButton*>())
    if (b->property("segmentId").toString() == id) return b;
  return nullptr;
}

// Asks the buttons themselves instead of the control, so tests can compare what is shown with
// current_id(). A list, so that two checked tabs at once would show up.
QStringList checked(const SegmentedControl& control) {
  QStringList ids;
  for (const QString& id : control.option_ids())
    if (tab(control, id)->isChecked()) ids << id;
  return ids;
}

TEST(SegmentedControl, TheInitialChoiceEmitsNothing) {
  const struct {
    SegmentedControl::Options options;
    QString current;
    QString chosen;
  } cases[] = {{AB, "", "a"}, {AB, "b", "b"}, {AB, "x", ""}, {{}, "", ""}};
  // An empty id picks the first option, but an unknown one such as "x" picks nothing and leaves no
  // tab checked. Without options the id stays empty.
  for (const auto& c : cases) {
    SegmentedControl control(c.options, c.current);
    EXPECT_EQ(control.current_id(), c.chosen) << c.current.toStdString();
    EXPECT_EQ(checked(control), c.chosen.isEmpty() ? QStringList() : QStringList{c.chosen});
  }
}

TEST(SegmentedControl, SelectEmitsOnlyForANewIdWhenAsked) {
  SegmentedControl control(AB);
  QSignalSpy spy(&control, &SegmentedControl::changed);
  const struct {
    QString id;
    bool emit;
    QString current;
    int signals_so_far;
  } steps[] = {
      {"b", true, "b", 1},   // a new id
      {"b", true, "b", 1},   // the chosen id again
      {"a", false, "a", 1},  // without a signal
      {"x", true, "a", 1},   // not an option
  };
  // The steps share one control that starts on "a", so each depends on the one before, and the
  // signal counts add up.
  for (const auto& s : steps) {
    control.select(s.id, s.emit);
    EXPECT_EQ(control.current_id(), s.current) << s.id.toStdString();
    EXPECT_EQ(checked(control), QStringList{s.current});
    EXPECT_EQ(spy.count(), s.signals_so_far) << s.id.toStdString();
  }
  EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("b"));
}

TEST(SegmentedControl, ClicksChooseAndTheChosenTabStaysChecked) {
  SegmentedControl control(AB);
  QSignalSpy spy(&control, &SegmentedControl::changed);
  QString current_when_signalled;
  // Reads the id while the signal is being delivered, which shows that the control is updated
  // before it tells anyone.
  QObject::connect(&control, &SegmentedControl::changed, [&] { current_when_signalled = control.current_id(); });
  control.show();
  // A click on an ordinary checkable button would uncheck it; the chosen tab must stay checked and
  // send nothing.
  QTest::mouseClick(tab(control, "a"), Qt::LeftButton);
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(checked(control), QStringList{"a"});
  QTest::mouseClick(tab(control, "b"), Qt::LeftButton);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(current_when_signalled, QStringLiteral("b"));
  EXPECT_EQ(checked(control), QStringList{"b"});
}

TEST(SegmentedControl, NamesLabelsAndLook) {
  test::ThemeTestState state;
  // Set before the control is built, since its style sheet is compared with the dark one without a
  // later theme change.
  set_theme_mode(QStringLiteral("dark"));
  SegmentedControl control(AB, "", nullptr, QStringLiteral("platformTabs"));
  EXPECT_EQ(control.objectName(), QStringLiteral("platformTabs"));
  EXPECT_EQ(SegmentedControl(AB).objectName(), QStringLiteral("segmentedBar"));
  EXPECT_EQ(control.label_of("b"), QStringLiteral("QQ音乐"));
  EXPECT_EQ(control.label_of("x"), QString());
  QStringList ids = control.option_ids();
  EXPECT_EQ(ids, QStringList({"a", "b"}));
  // Emptying the returned list must not touch the control's own options.
  ids.clear();
  EXPECT_EQ(control.option_ids().size(), 2);
  EXPECT_EQ(tab(control, "a")->objectName(), QStringLiteral("segmentedTab"));
  EXPECT_EQ(control.styleSheet(), segmented_qss(DARK));
}

}  // namespace
}  // namespace corvalen::ui
