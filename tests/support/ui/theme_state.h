#pragma once
// A clean theme state for one window test: a temporary APPDATA, the theme's caches forgotten, a
// fake system appearance and a fake monotonic clock in place; all restored afterwards.
//
//   test::ThemeTestState state;
//   state.appearance.value = ui::Appearance::dark;
//   EXPECT_EQ(&ui::current_theme(), &ui::DARK);
#include "support/temp_appdata.h"
#include "ui/common/system_appearance.h"

#include <QStringList>
#include <functional>

namespace corvalen::test {

// A system appearance that answers what the test says and counts how often it was asked.
class FakeAppearance : public ui::SystemAppearance {
 public:
  ui::Appearance value = ui::Appearance::none;
  int reads = 0;
  ui::Appearance read() override {
    ++reads;
    return value;
  }
  // Tells listeners the value changed, as the portal's SettingChanged does.
  void announce() { Q_EMIT changed(); }
};

class ThemeTestState {
 public:
  ThemeTestState();
  ~ThemeTestState();
  ThemeTestState(const ThemeTestState&) = delete;
  ThemeTestState& operator=(const ThemeTestState&) = delete;

  TempAppData appdata;
  FakeAppearance appearance;
  double now = 1000.0;  // seconds of the fake monotonic clock

 private:
  ui::SystemAppearance* previous_source_;
  std::function<double()> previous_clock_;
};

}  // namespace corvalen::test
