#include "ui/app_main.h"

#include "base/logging_setup.h"
#include "ui/main_window/main_window.h"
#include "ui/common/display.h"
#include "ui/common/icon.h"
#include "ui/common/translations.h"

#include <QApplication>

#include <cstdio>

namespace corvalen::ui {

int main(int& argc, char** argv) {
  if (const std::optional<QString> problem = display_problem()) {
    std::fprintf(stderr, "%s\n", problem->toUtf8().constData());
    return 1;
  }
  SetupOptions logging;
  logging.console_level = WARNING;
  setup_logging(logging);
  QApplication app(argc, argv);
  apply_app_icon(app);
  install_qt_translations();
  MainWindow window(_db_path());
  window.show();
  return app.exec();
}

}  // namespace corvalen::ui
