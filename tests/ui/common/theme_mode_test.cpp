// Which token set applies: the saved mode, and for "system" the system's answer (cached two
// seconds), Qt's scheme, then the palette.
#include "base/logging_setup.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"
#include "support/ui/qt_print.h"
#include "support/ui/theme_state.h"
#include "ui/common/display_settings.h"
#include "ui/common/theme.h"
#include "util/fs.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>
#include <cerrno>
#include <gtest/gtest.h>
#include <stdexcept>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;

// Each test gets a fresh fixture, and with it new state: a clock moved by hand through `now`, a
// fake system answer that counts its reads, and a temporary settings folder.
class ThemeMode : public ::testing::Test {
 protected:
  test::ThemeTestState state;
  stdfs::path config() const { return state.appdata.root() / "corvalen" / "config.json"; }
};

// Sets the application palette's window colour to a grey of the given lightness while it lives.
class WindowLightness {
 public:
  // The palette is copied before it is changed, so the destructor can put back exactly what was
  // there. These objects must therefore end in reverse order of creation, which block scope
  // ensures.
  explicit WindowLightness(int lightness) : previous_(QApplication::palette()) {
    QPalette p = previous_;
    p.setColor(QPalette::Window, QColor::fromHsl(0, 0, lightness));
    QApplication::setPalette(p);
  }
  ~WindowLightness() { QApplication::setPalette(previous_); }

 private:
  QPalette previous_;
};

TEST_F(ThemeMode, TheSystemIsAskedOnceWithinTwoSeconds) {
  state.appearance.value = Appearance::dark;
  EXPECT_EQ(&current_theme(), &DARK);
  // 1.9 s after the first answer the cached one still serves, so the read count stays at 1.
  state.now += 1.9;
  EXPECT_EQ(&current_theme(), &DARK);
  EXPECT_EQ(state.appearance.reads, 1);
  state.now += 0.1;  // 2.0 s after the answer: stale
  // The fake answer changes together with the clock, so LIGHT can only come from a new read and
  // not from the old cached value.
  state.appearance.value = Appearance::light;
  EXPECT_EQ(&current_theme(), &LIGHT);
  EXPECT_EQ(state.appearance.reads, 2);
  // The clock stands still and the answer is the same, so only the read count shows that the cache
  // was dropped.
  invalidate_system_theme_cache();
  EXPECT_EQ(&current_theme(), &LIGHT);
  EXPECT_EQ(state.appearance.reads, 3);
}

TEST_F(ThemeMode, AFixedModeNeverAsksTheSystem) {
  state.appearance.value = Appearance::dark;
  set_theme_mode(THEME_LIGHT);
  EXPECT_EQ(&current_theme(), &LIGHT);
  set_theme_mode(THEME_DARK);
  // The fake now contradicts the saved mode in the other direction; the result stays DARK and the
  // read count stays 0.
  state.appearance.value = Appearance::light;
  EXPECT_EQ(&current_theme(), &DARK);
  EXPECT_EQ(state.appearance.reads, 0);
}

// Without a system answer the palette decides; such answers are not cached.
TEST_F(ThemeMode, WithoutASystemAnswerThePaletteLightnessDecides) {
  state.appearance.value = Appearance::none;
  {
    // 127 and 128 are neighbours on the 0 to 255 scale and pin the boundary: a window lightness
    // below 128 counts as dark, 128 and above as light.
    WindowLightness grey(127);
    EXPECT_EQ(&current_theme(), &DARK);
  }
  {
    WindowLightness grey(128);
    EXPECT_EQ(&current_theme(), &LIGHT);
  }
  // Two lookups at the same clock time made two reads, which shows that the answer `none` was not
  // kept.
  EXPECT_EQ(state.appearance.reads, 2);
}

TEST_F(ThemeMode, TheSavedModeIsReadOnceUntilReset) {
  save_theme_mode(THEME_DARK);
  EXPECT_EQ(theme_mode(), THEME_DARK);
  // Saving writes the file but leaves the mode held in memory alone, so the next call still gives
  // the dark mode until the cache is reset.
  save_theme_mode(THEME_LIGHT);  // an outside change of the file
  EXPECT_EQ(theme_mode(), THEME_DARK);
  reset_theme_mode_cache();
  EXPECT_EQ(theme_mode(), THEME_LIGHT);
}

TEST_F(ThemeMode, AnUnknownModeChangesNothing) {
  set_theme_mode(THEME_DARK);
  // Taken after a valid mode was saved, so there is real content to compare with afterwards.
  const std::string before = fs::read_file(config());
  const struct {
    const char* mode;
    // The message quotes the rejected text as given. "Dark" is refused too, since modes are
    // compared with case, and an empty string is no shorthand for the default.
    const char* message;
  } cases[] = {{"blue", "未知的外观模式: 'blue'"}, {"", "未知的外观模式: ''"}, {"Dark", "未知的外观模式: 'Dark'"}};
  for (const auto& c : cases) {
    try {
      set_theme_mode(QString::fromUtf8(c.mode));
      ADD_FAILURE() << "accepted " << c.mode;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(theme_mode(), THEME_DARK);
  EXPECT_EQ(fs::read_file(config()), before);
}

TEST_F(ThemeMode, AFailedSaveIsLoggedAndTheModeStillApplies) {
  // Makes the rename that ends an atomic write report a full disk. The previous hook goes back
  // right after the one call under test, so later writes are not affected.
  const auto previous = fs::set_atomic_rename_fault([](const auto&, const auto&) { return ENOSPC; });
  test::LogCapture log(QStringLiteral("corvalen.ui.theme"));
  set_theme_mode(THEME_DARK);
  fs::set_atomic_rename_fault(previous);
  const QStringList warnings = log.messages(WARNING);
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("显示设置保存失败（本次仍生效）: "))) << warnings[0].toStdString();
  // No file was written, so this answer can only come from memory.
  EXPECT_EQ(theme_mode(), THEME_DARK);
  EXPECT_EQ(&current_theme(), &DARK);
  EXPECT_FALSE(stdfs::exists(config()));
}

TEST_F(ThemeMode, SettingAModeForgetsTheSystemAnswer) {
  state.appearance.value = Appearance::dark;
  EXPECT_EQ(&current_theme(), &DARK);
  // The clock does not move in this test, so the second read is caused by setting the mode and not
  // by the two second limit.
  set_theme_mode(THEME_SYSTEM);
  state.appearance.value = Appearance::light;
  EXPECT_EQ(&current_theme(), &LIGHT);
  EXPECT_EQ(state.appearance.reads, 2);
}

TEST_F(ThemeMode, TheDefaultSourceHasNoBusInTests) {
  // test_ui hides the host's session bus: the portal source exists and answers none.
  SystemAppearance* injected = set_system_appearance(nullptr);
  // With the injected source removed, this returns the built-in one. The fake is put back at the
  // end, so the fixture finds the state it set up.
  SystemAppearance* source = system_appearance();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->read(), Appearance::none);
  set_system_appearance(injected);
}

}  // namespace
}  // namespace corvalen::ui
