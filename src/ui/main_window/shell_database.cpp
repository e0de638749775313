// The shell's access to the library database: the connection every area opens, and the one
// report of a database or file-system failure inside a slot (log line with the stack, status
// text, error box), after which the slot returns and the window stays usable.
#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "providers/platform/redact.h"
#include "ui/common/dialogs.h"
#include "ui/main_window/library_seams.h"
#include "ui/common/message_feedback.h"

namespace corvalen::ui {
namespace {

using providers::platform::redact;

Logger& log() { return get_log("ui"); }

}  // namespace

std::unique_ptr<storage::Connection> MainWindow::_connect(bool read_only) const {
  if (auto seam = LibrarySeams::connect().get()) return seam(shell_.db_path, read_only);
  return read_only ? storage::connect_readonly(shell_.db_path) : storage::connect(shell_.db_path);
}

void MainWindow::_db_failure(const QString& where, std::exception_ptr exc) {
  try {
    QString text;
    try {
      std::rethrow_exception(exc);
    } catch (const std::exception& e) {
      text = redact(error_message(e));
    } catch (...) {
      text = QStringLiteral("未知错误");
    }
    log().emit_record(ERROR, pyfmt("数据库操作失败（%s）: %s", where, text), redact(Logger::trace_of(exc)));
    feedback()->showMessage(QStringLiteral("数据库失败: ") + text);
    critical(this, QStringLiteral("错误"), QStringLiteral("数据库操作失败（") + where + QStringLiteral("）：") + text);
  } catch (...) {
  }
}

bool MainWindow::_db_guard(const QString& where, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const DatabaseError&) {
    _db_failure(where);
  } catch (const std::system_error&) {  // file-system failures, filesystem_error included
    _db_failure(where);
  }
  return false;
}

}  // namespace corvalen::ui
