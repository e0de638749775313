// Availability rules: a running task first, then the entry's own precondition with its reason.
#include "support/ui/qt_print.h"
#include "ui/common/availability.h"

#include <QAction>
#include <QPushButton>
#include <gtest/gtest.h>
#include <stdexcept>

namespace corvalen::ui {
namespace {

// Both members default to false, so State{} means idle and logged out. The cases use designated
// initializers, which must follow the declaration order: busy before logged_in.
struct State {
  bool busy = false;
  bool logged_in = false;
};
// There is no busy member at all, so evaluate() has to compile for such a state and take it as
// idle.
struct StateWithoutBusy {
  bool logged_in = false;
};

// Records what apply() writes, in order.
struct Control {
  // Both setters write to this one list, so comparing it pins the order of the calls and also
  // catches a call that should not have been made.
  QStringList calls;
  void setEnabled(bool on) { calls << (on ? QStringLiteral("enabled") : QStringLiteral("disabled")); }
  void setToolTip(const QString& tip) { calls << QStringLiteral("tooltip ") + tip; }
};

// Asking either callable throws and so fails the test. The written return types are needed: a body
// that only throws would deduce void, which cannot fill the bool and QString slots of a rule.
const auto THROWS = [](const State&) -> bool { throw std::logic_error("must not be called"); };
const auto THROWS_TEXT = [](const State&) -> QString { throw std::logic_error("must not be called"); };

TEST(Availability, ARunningTaskComesFirstAndCallsNothingOfTheRule) {
  EXPECT_EQ(evaluate(Rule<State>(), State{.busy = true}), std::make_pair(false, BUSY_REASON));
  EXPECT_EQ(BUSY_REASON, QStringLiteral("有任务正在进行，完成后可用"));
  const Rule<State> guarded{
      .enabled = THROWS, .reason = THROWS_TEXT, .tooltip = THROWS_TEXT, .busy_reason = "稍后再试"};
  EXPECT_EQ(evaluate(guarded, State{.busy = true}), std::make_pair(false, QStringLiteral("稍后再试")));
}

TEST(Availability, PreconditionsReasonsAndTooltips) {
  const auto logged_in = [](const State& s) { return s.logged_in; };
  // The second half of `expected` is the tooltip when the entry is enabled and the reason when it
  // is not. In the "judged by its precondition" row, busy is true but busy_blocked is false, so
  // the precondition decides: logged_in is false, which gives false with the rule's own reason.
  const struct {
    const char* what;
    Rule<State> rule;
    State state;
    std::pair<bool, QString> expected;
  } cases[] = {
      {"default rule, idle", {}, {}, {true, ""}},
      {"not blocked while busy",
       {.enabled = logged_in, .busy_blocked = false},
       {.busy = true, .logged_in = true},
       {true, ""}},
      {"not blocked, judged by its precondition",
       {.enabled = logged_in, .reason = "请先登录", .busy_blocked = false},
       {.busy = true},
       {false, "请先登录"}},
      {"failed precondition without reason", {.enabled = logged_in}, {}, {false, "当前不可用"}},
      {"reason callable giving empty text",
       {.enabled = logged_in, .reason = [](const State&) { return QString(); }},
       {},
       {false, "当前不可用"}},
      {"reason as text", {.enabled = logged_in, .reason = "请先登录"}, {}, {false, "请先登录"}},
      {"reason as callable",
       {.enabled = logged_in, .reason = [](const State&) { return QStringLiteral("请先登录"); }},
       {},
       {false, "请先登录"}},
      {"tooltip as text", {.enabled = logged_in, .tooltip = "导入歌单"}, {.logged_in = true}, {true, "导入歌单"}},
      {"tooltip as callable",
       {.enabled = logged_in, .tooltip = [](const State&) { return QStringLiteral("导入歌单"); }},
       {.logged_in = true},
       {true, "导入歌单"}},
      {"tooltip not asked while disabled",
       {.enabled = logged_in, .reason = "请先登录", .tooltip = THROWS_TEXT},
       {},
       {false, "请先登录"}},
      {"reason not asked while enabled",
       {.enabled = logged_in, .reason = THROWS_TEXT},
       {.logged_in = true},
       {true, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.rule, c.state), c.expected) << c.what;
}

TEST(Availability, AStateWithoutBusyIsNotBusy) {
  const Rule<StateWithoutBusy> rule{.enabled = [](const StateWithoutBusy& s) { return s.logged_in; }};
  EXPECT_EQ(evaluate(rule, StateWithoutBusy{.logged_in = true}), std::make_pair(true, QString()));
  EXPECT_EQ(evaluate(rule, StateWithoutBusy{}), std::make_pair(false, UNAVAILABLE_REASON));
}

TEST(Availability, ApplyWritesTheStateAndOnlyANonEmptyManagedTooltip) {
  const auto logged_in = [](const State& s) { return s.logged_in; };
  Control managed;
  apply(managed, Rule<State>{.enabled = logged_in}, State{});
  EXPECT_EQ(managed.calls, QStringList({"disabled", "tooltip 当前不可用"}));
  Control empty_text;
  // The default rule yields true with an empty text, and an empty text must not reach
  // setToolTip(), or it would wipe a tooltip set elsewhere.
  apply(empty_text, Rule<State>{}, State{});
  EXPECT_EQ(empty_text.calls, QStringList({"enabled"}));
  Control unmanaged;
  // With manage_tooltip off the control gets only its enabled state, yet the returned pair still
  // carries the reason for the caller to use.
  const auto result = apply(unmanaged, Rule<State>{.enabled = logged_in, .manage_tooltip = false}, State{});
  EXPECT_EQ(unmanaged.calls, QStringList({"disabled"}));
  EXPECT_EQ(result, std::make_pair(false, UNAVAILABLE_REASON));
}

TEST(Availability, ServesActionsAndWidgetsAlike) {
  QAction action;
  QPushButton button;
  // The button has a tooltip before apply() runs. Its rule is met and has no text, so this one
  // must still be there afterwards.
  button.setToolTip(QStringLiteral("原有提示"));
  apply(&action, Rule<State>{}, State{.busy = true});
  apply(&button, Rule<State>{}, State{});
  EXPECT_FALSE(action.isEnabled());
  EXPECT_EQ(action.toolTip(), BUSY_REASON);
  EXPECT_TRUE(button.isEnabled());
  EXPECT_EQ(button.toolTip(), QStringLiteral("原有提示"));
}

}  // namespace
}  // namespace corvalen::ui
