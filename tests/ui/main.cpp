// The window tests run in one process with one QApplication on the offscreen platform, inside a
// sandbox of their own, whose one screen is 1920x1200 (as the gallery's X server), so that the
// window opens at its full 1600x900 as on a common desktop (the offscreen default is 800x600).
// The host's session bus is hidden, so that no test asks the host's desktop for its appearance,
// and a style sheet that Qt cannot read fails the test that set it.
#include "support/sandbox.h"
#include "support/ui/qt_messages.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <vector>

int main(int argc, char** argv) {
  const corvalen::test::TestSandbox sandbox;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("CORVALEN_UPDATE_DISABLE", "1");
  ::testing::InitGoogleTest(&argc, argv);
  // The screen's size goes in by the -platform argument: the environment keeps naming the plain
  // "offscreen" platform, which the program itself reads.
  std::vector<char*> args(argv, argv + argc);
  QByteArray platform_arg;
  QByteArray platform_flag("-platform");
  QTemporaryDir screens;
  if (qgetenv("QT_QPA_PLATFORM") == "offscreen") {
    const QString config = screens.filePath(QStringLiteral("offscreen.json"));
    QFile file(config);
    if (file.open(QIODevice::WriteOnly))
      file.write(R"({"screens": [{"name": "offscreen", "x": 0, "y": 0, "width": 1920, "height": 1200,
                   "logicalDpi": 96, "dpr": 1}]})");
    file.close();
    platform_arg = "offscreen:configfile=" + config.toUtf8();
    args.push_back(platform_flag.data());
    args.push_back(platform_arg.data());
  }
  int app_argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  QApplication app(app_argc, args.data());
  corvalen::test::install_style_sheet_guard(
      [](const QString& message) { ADD_FAILURE() << "Qt could not read a style sheet: " << message.toStdString(); });
  return RUN_ALL_TESTS();
}
