// The theme without any application object: command-line use and logic without a window.
#include "support/temp_appdata.h"
#include "support/ui/qt_print.h"
#include "ui/common/theme.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

// Runs the theme functions in a process without an application object, where they must fall back
// to a fixed font, the light theme and an empty stylesheet result. The first assertion guards that
// precondition, and the mode cache is reset at both ends so no remembered mode crosses the test's
// borders.
TEST(ThemeWithoutApplication, AnswersWithoutTouchingAnything) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  test::TempAppData appdata;
  reset_theme_mode_cache();
  EXPECT_EQ(ui_font_family(), QStringLiteral("Microsoft YaHei UI"));
  EXPECT_EQ(apply_app_stylesheet(), QString());
  EXPECT_EQ(apply_app_stylesheet(&DARK), QString());
  EXPECT_TRUE(app_qss(LIGHT).contains(QStringLiteral("font-family: \"Microsoft YaHei UI\";")));
  EXPECT_EQ(system_appearance(), nullptr);
  EXPECT_FALSE(detect_dark());
  EXPECT_EQ(&current_theme(), &LIGHT);
  apply_native_color_scheme();
  apply_native_color_scheme(QStringLiteral("dark"));
  reset_theme_mode_cache();
}

}  // namespace
}  // namespace corvalen::ui
