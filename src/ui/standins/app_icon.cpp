/*
 * Gives Qt the program's internal name, the name shown to users and the desktop file name windows
 * are matched to.
 */
#include "ui/standins/app_icon.h"

#include <QApplication>
#include <QGuiApplication>

namespace corvalen::ui::standin {

void apply_app_icon(QApplication& app) {
  app.setApplicationName(QStringLiteral("corvalen"));
  app.setApplicationDisplayName(QStringLiteral("Corvalen"));
  QGuiApplication::setDesktopFileName(QStringLiteral("corvalen"));
}

}  // namespace corvalen::ui::standin
