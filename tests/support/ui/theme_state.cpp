/*
 * Swaps the fake appearance and clock into the theme code and later restores the old ones,
 * clearing the cached mode after both swaps.
 */
#include "support/ui/theme_state.h"

#include "ui/common/theme.h"

namespace corvalen::test {

ThemeTestState::ThemeTestState()
    : previous_source_(ui::set_system_appearance(&appearance)),
      previous_clock_(ui::set_monotonic_clock([this] { return now; })) {
  ui::reset_theme_mode_cache();
}

ThemeTestState::~ThemeTestState() {
  ui::set_system_appearance(previous_source_);
  ui::set_monotonic_clock(previous_clock_);
  ui::reset_theme_mode_cache();
}

}  // namespace corvalen::test
