// The desktop portal probe over a private bus with our stand-in portal, and the watcher that
// tells the window about changes.
#include "support/ui/private_bus.h"
#include "support/ui/qt_print.h"
#include "support/ui/theme_state.h"
#include "ui/common/display_settings.h"
#include "ui/common/system_appearance.h"
#include "ui/common/theme.h"

#include <QApplication>
#include <QDBusVariant>
#include <QPalette>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <memory>

namespace corvalen::ui {
namespace {

TEST(ColorSchemeValue, OnlyOneAndTwoAnswer) {
  const struct {
    QVariant value;
    Appearance expected;
  } cases[] = {
      {QVariant(1u), Appearance::dark},
      {QVariant(2u), Appearance::light},
      {QVariant(0u), Appearance::none},
      {QVariant(3u), Appearance::none},
      {QVariant::fromValue(QDBusVariant(QVariant(1u))), Appearance::dark},
      {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(2u))))), Appearance::light},
      {QVariant(QStringLiteral("1")), Appearance::none},
      {QVariant(), Appearance::none},
  };
  for (const auto& c : cases) EXPECT_EQ(appearance_of_color_scheme(c.value), c.expected) << c.value.typeName();
}

class Portal : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus.ok()) << bus.error().toStdString(); }
  test::PrivateBus bus;
};

struct PortalCase {
  const char* name;
  std::optional<test::StandInPortal::Options> portal;  // absent: nobody owns the portal's name
  Appearance expected;
};

void PrintTo(const PortalCase& c, std::ostream* os) { *os << c.name; }

class PortalAnswers : public Portal, public ::testing::WithParamInterface<PortalCase> {};

// What the probe reads, and which token set "system" then gives over a light palette.
TEST_P(PortalAnswers, ReadAndTheThemeItGives) {
  const PortalCase& c = GetParam();
  std::unique_ptr<test::StandInPortal> portal;
  if (c.portal) {
    portal = std::make_unique<test::StandInPortal>(bus.address(), *c.portal);
    ASSERT_TRUE(portal->ok()) << portal->error().toStdString();
  }
  test::ThemeTestState state;
  PortalAppearance probe(bus.address());
  set_system_appearance(&probe);
  const QPalette previous = QApplication::palette();
  QPalette light = previous;
  light.setColor(QPalette::Window, QColor(QStringLiteral("#eeeeee")));
  QApplication::setPalette(light);

  EXPECT_EQ(probe.read(), c.expected);
  EXPECT_EQ(&current_theme(), c.expected == Appearance::dark ? &DARK : &LIGHT);
  QApplication::setPalette(previous);
}

INSTANTIATE_TEST_SUITE_P(
    StandIn, PortalAnswers,
    ::testing::Values(PortalCase{"dark", test::StandInPortal::Options{.scheme = 1}, Appearance::dark},
                      PortalCase{"light", test::StandInPortal::Options{.scheme = 2}, Appearance::light},
                      PortalCase{"no_preference", test::StandInPortal::Options{.scheme = 0}, Appearance::none},
                      PortalCase{"too_slow", test::StandInPortal::Options{.scheme = 1, .delay_ms = 1500},
                                 Appearance::none},
                      PortalCase{"absent", std::nullopt, Appearance::none}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortalWithoutBus, AnswersNone) {
  PortalAppearance unreachable(QStringLiteral("unix:path=/nonexistent/corvalen-test-bus"));
  EXPECT_EQ(unreachable.read(), Appearance::none);
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");  // test_ui hides the host's bus; the default is no bus
  PortalAppearance session;
  EXPECT_EQ(session.read(), Appearance::none);
}

// After the one read the probe follows SettingChanged, and the watcher tells the window once.
TEST_F(Portal, FollowsSettingChangedAndTheWatcherSignalsOnce) {
  test::StandInPortal portal(bus.address(), {.scheme = 2});
  ASSERT_TRUE(portal.ok()) << portal.error().toStdString();
  test::ThemeTestState state;
  PortalAppearance probe(bus.address());
  set_system_appearance(&probe);
  EXPECT_EQ(&current_theme(), &LIGHT);

  AppearanceWatcher watcher;
  QSignalSpy probe_changed(&probe, &SystemAppearance::changed);
  QSignalSpy window_told(&watcher, &AppearanceWatcher::changed);
  ASSERT_TRUE(portal.set_scheme(1));
  ASSERT_TRUE(probe_changed.wait(5000));
  EXPECT_EQ(probe.read(), Appearance::dark);
  EXPECT_TRUE(window_told.wait(2000));
  EXPECT_EQ(&current_theme(), &DARK);  // the watcher dropped the cached light answer

  // Theme change events that leave the answer as it was tell nobody.
  QEvent theme_change(QEvent::ThemeChange);
  QApplication::sendEvent(qApp, &theme_change);
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_EQ(window_told.count(), 1);
}

TEST(AppearanceWatcher, PaletteChangesReachItWithoutAPortal) {
  test::ThemeTestState state;  // the fake source answers none: the palette decides
  const QPalette previous = QApplication::palette();
  QPalette light = previous;
  light.setColor(QPalette::Window, QColor(QStringLiteral("#f0f0f0")));
  QApplication::setPalette(light);
  AppearanceWatcher watcher;
  QSignalSpy told(&watcher, &AppearanceWatcher::changed);
  QPalette dark = previous;
  dark.setColor(QPalette::Window, QColor(QStringLiteral("#202020")));
  QApplication::setPalette(dark);
  EXPECT_TRUE(told.wait(2000));
  EXPECT_EQ(told.count(), 1);
  QApplication::setPalette(previous);
}

}  // namespace
}  // namespace corvalen::ui
