#include "ui/app_main.h"

#include "base/logging_setup.h"
#include "ui/main_window/main_window.h"
#include "ui/common/icon.h"
#include "ui/common/translations.h"

#include <QApplication>

namespace corvalen::ui {

int main(int& argc, char** argv) {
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
