#pragma once
// Whether one entry of the interface (a menu action or a button) is enabled, and the tooltip that
// says why, from one snapshot of the window's state. Every entry's preconditions are written once
// as a Rule, so the enabled state and its explanation always come from the same place; a running
// task takes priority over the entry's own preconditions. Independent of the widget toolkit:
// apply() only calls setEnabled and setToolTip on what it is given.
#include <QString>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvalen::ui {

inline const QString BUSY_REASON = QStringLiteral("有任务正在进行，完成后可用");
inline const QString UNAVAILABLE_REASON = QStringLiteral("当前不可用");

// A text, or a function of the state that gives one.
template <class State>
using RuleText = std::variant<QString, std::function<QString(const State&)>>;

template <class State>
struct Rule {
  std::function<bool(const State&)> enabled = [](const State&) { return true; };
  RuleText<State> reason = std::function<QString(const State&)>([](const State&) { return QString(); });
  RuleText<State> tooltip = QString();
  bool busy_blocked = true;  // false for entries that stay usable during a task (settings, help, quit)
  QString busy_reason = BUSY_REASON;
  bool manage_tooltip = true;  // false for a control whose owner sets its tooltip itself
};

// The state's `busy` member; a state without one is not busy.
template <class State>
bool state_busy(const State& state) {
  if constexpr (requires { static_cast<bool>(state.busy); }) {
    return static_cast<bool>(state.busy);
  } else {
    return false;
  }
}

template <class State>
QString resolve(const RuleText<State>& value, const State& state) {
  if (const QString* text = std::get_if<QString>(&value)) return *text;
  const auto& fn = std::get<std::function<QString(const State&)>>(value);
  return fn ? fn(state) : QString();
}

// (enabled, text). Only what the branch taken needs is called: nothing of the rule while a task
// blocks it, `reason` only when the precondition fails, `tooltip` only when the entry is usable.
template <class State>
std::pair<bool, QString> evaluate(const Rule<State>& rule, const State& state) {
  if (rule.busy_blocked && state_busy(state)) return {false, rule.busy_reason};
  if (!rule.enabled(state)) {
    QString reason = resolve(rule.reason, state);
    if (reason.isEmpty()) reason = UNAVAILABLE_REASON;
    return {false, reason};
  }
  return {true, resolve(rule.tooltip, state)};
}

// Evaluates the rule and writes it to the control; an empty text leaves the control's tooltip.
template <class Control, class State>
std::pair<bool, QString> apply(Control& control, const Rule<State>& rule, const State& state) {
  auto result = evaluate(rule, state);
  control.setEnabled(result.first);
  if (rule.manage_tooltip && !result.second.isEmpty()) control.setToolTip(result.second);
  return result;
}

template <class Control, class State>
std::pair<bool, QString> apply(Control* control, const Rule<State>& rule, const State& state) {
  return apply(*control, rule, state);
}

}  // namespace corvalen::ui
