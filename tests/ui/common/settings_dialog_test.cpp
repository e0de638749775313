// The settings dialog: the mode it opens with, its preview, and that it saves nothing itself.
#include "support/log_capture.h"
#include "support/ui/qt_print.h"
#include "support/ui/theme_state.h"
#include "ui/common/display_settings.h"
#include "ui/common/settings_dialog.h"
#include "ui/common/theme.h"
#include "util/fs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

// The state is a member, so each test gets its own, built before the test body and torn down after
// it. Tests set the system's appearance and read the saved configuration through it.
class Settings : public ::testing::Test {
 protected:
  test::ThemeTestState state;
};

TEST_F(Settings, OpensOnTheSavedModeInTheCallersLook) {
  save_theme_mode(THEME_DARK);
  // Has to exist before the dialog, which logs its opening line while it is being built.
  test::LogCapture log(QStringLiteral("corvalen.ui"));
  SettingsDialog dialog(nullptr, &LIGHT);
  // The two inputs disagree on purpose: the checked option follows the saved mode, dark, while the
  // look follows the theme passed in, light.
  EXPECT_TRUE(dialog.radio(THEME_DARK)->isChecked());
  EXPECT_FALSE(dialog.radio(THEME_SYSTEM)->isChecked());
  // Compares addresses: the dialog refers to the shared theme object itself, not to a copy of it.
  EXPECT_EQ(&dialog.shown_theme(), &LIGHT);
  EXPECT_EQ(dialog.styleSheet(), dialog_qss(LIGHT));
  EXPECT_EQ(dialog.selected_mode(), THEME_DARK);
  EXPECT_EQ(log.messages(INFO), QStringList{QStringLiteral("打开设置对话框: 外观模式=dark")});
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("设置"));
  EXPECT_EQ(dialog.objectName(), QStringLiteral("settingsDialog"));
  EXPECT_EQ(dialog.minimumWidth(), 520);
}

TEST_F(Settings, WithoutATokenSetItTakesTheCurrentOne) {
  // No mode is saved in this test, so the dialog opens on following the system, and the system's
  // dark appearance decides the look.
  state.appearance.value = Appearance::dark;
  SettingsDialog dialog;
  EXPECT_EQ(&dialog.shown_theme(), &DARK);
  EXPECT_TRUE(dialog.radio(THEME_SYSTEM)->isChecked());
}

TEST_F(Settings, PickingPreviewsAndCancelLeavesEverythingAsItWas) {
  set_theme_mode(THEME_DARK);
  // Both snapshots are taken after the dark mode is set and before the dialog exists, so a
  // difference later could only come from the dialog.
  const std::string saved = state.appdata.read_config();
  const QString app_sheet = qApp->styleSheet();
  SettingsDialog dialog(nullptr, &DARK);
  dialog.radio(THEME_LIGHT)->click();
  // The preview restyles the dialog alone; the mode, the configuration and the application's style
  // sheet are compared after the cancel.
  EXPECT_EQ(&dialog.shown_theme(), &LIGHT);
  EXPECT_EQ(dialog.styleSheet(), dialog_qss(LIGHT));
  dialog.reject();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(theme_mode(), THEME_DARK);
  EXPECT_EQ(state.appdata.read_config(), saved);
  EXPECT_EQ(qApp->styleSheet(), app_sheet);
}

TEST_F(Settings, FollowingTheSystemPreviewsWhatTheSystemSays) {
  const struct {
    Appearance system;
    const Theme* preview;
  } cases[] = {{Appearance::dark, &DARK}, {Appearance::light, &LIGHT}};
  for (const auto& c : cases) {
    // Starting from light makes the click on the system option a real change; a click on the
    // option already checked would preview nothing.
    set_theme_mode(THEME_LIGHT);
    state.appearance.value = c.system;
    // The system's answer is cached, so without this the second row could still see the first
    // row's appearance.
    invalidate_system_theme_cache();
    SettingsDialog dialog(nullptr, &LIGHT);
    dialog.radio(THEME_SYSTEM)->click();
    EXPECT_EQ(&dialog.shown_theme(), c.preview);
    EXPECT_EQ(dialog.selected_mode(), THEME_SYSTEM);
  }
}

TEST_F(Settings, TheCheckedOptionAgainChangesNothing) {
  set_theme_mode(THEME_LIGHT);
  SettingsDialog dialog(nullptr, &DARK);  // the caller's look differs from the option's
  QSignalSpy toggled(dialog.radio(THEME_LIGHT), &QRadioButton::toggled);
  dialog.radio(THEME_LIGHT)->click();
  // A checked radio button stays checked when clicked and sends no toggle. So no preview starts,
  // and the dark look stays although the option stands for light.
  EXPECT_EQ(toggled.count(), 0);
  EXPECT_EQ(&dialog.shown_theme(), &DARK);
  EXPECT_EQ(dialog.styleSheet(), dialog_qss(DARK));
}

TEST_F(Settings, OkAcceptsWithTheModeItOpenedWith) {
  SettingsDialog dialog(nullptr, &LIGHT);
  auto* box = dialog.findChild<QDialogButtonBox*>();
  ASSERT_NE(box, nullptr);
  QPushButton* ok = box->button(QDialogButtonBox::Ok);
  EXPECT_EQ(ok->text(), QStringLiteral("确定"));
  EXPECT_TRUE(ok->isDefault());
  EXPECT_EQ(box->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
  // Nothing was picked, so accepting has to report the mode the dialog opened with, here the
  // system one.
  ok->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.selected_mode(), THEME_SYSTEM);
}

TEST_F(Settings, TheTextsNameTheDesktopsOwnSetting) {
  SettingsDialog dialog(nullptr, &LIGHT);
  QStringList texts;
  // Each text is prefixed with its label's object name, so the checks below also tie the wording
  // to its role.
  for (const QLabel* l : dialog.findChildren<QLabel*>()) texts << l->objectName() + QLatin1Char(':') + l->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("dialogTitle:设置")));
  EXPECT_TRUE(texts.contains(QStringLiteral("settingsSection:显示")));
  EXPECT_TRUE(texts.contains(QStringLiteral("dialogHint:设置保存在本机，下次启动继续生效。")));
  EXPECT_FALSE(texts.join('\n').contains(QLatin1String("Windows")));
  QStringList options;
  // Follows the order of MODE_CHOICES() and joins each button's text with its tooltip, so one
  // comparison covers order, wording and hints.
  for (const ModeChoice& c : MODE_CHOICES())
    options << dialog.radio(c.mode)->text() + '|' + dialog.radio(c.mode)->toolTip();
  EXPECT_EQ(options, QStringList({"跟随系统|自动识别系统的浅色 / 深色模式（推荐）", "浅色|始终使用浅色界面",
                                  "深色|始终使用深色界面"}));
}

}  // namespace
}  // namespace corvalen::ui
