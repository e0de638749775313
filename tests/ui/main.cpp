// The window tests run in one process with one QApplication on the offscreen platform, inside a
// sandbox of their own. The host's session bus is hidden, so that no test asks the host's desktop
// for its appearance, and a style sheet that Qt cannot read fails the test that set it.
#include "support/sandbox.h"
#include "support/ui/qt_messages.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  const corvalen::test::TestSandbox sandbox;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("CORVALEN_UPDATE_DISABLE", "1");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  corvalen::test::install_style_sheet_guard(
      [](const QString& message) { ADD_FAILURE() << "Qt could not read a style sheet: " << message.toStdString(); });
  return RUN_ALL_TESTS();
}
