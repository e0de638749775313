/*
 * Holds the replaceable entry points of the library and playlist areas, plus small helpers built
 * on them. Each accessor returns a reference to one function-local static, so a function set
 * through it is seen by later callers across the program. The timer and clock helpers ask their
 * seam at call time and use Qt or the standard clock when it is empty.
 */
#include "ui/main_window/library_seams.h"

#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "providers/platform/redact.h"

#include <QTimer>
#include <chrono>

namespace corvalen::ui {

Seam<LibrarySeams::Connector>& LibrarySeams::connect() {
  static Seam<Connector> seam;
  return seam;
}

Seam<std::function<int64_t(const QString&, const application::ScanLibraryOptions&)>>& LibrarySeams::scan_library() {
  static Seam<std::function<int64_t(const QString&, const application::ScanLibraryOptions&)>> seam;
  return seam;
}

Seam<std::function<bool(const QString&)>>& LibrarySeams::open_url() {
  static Seam<std::function<bool(const QString&)>> seam;
  return seam;
}

Seam<std::function<QString(const QString&)>>& LibrarySeams::fetch_qq_numeric_id() {
  static Seam<std::function<QString(const QString&)>> seam;
  return seam;
}

Seam<std::function<void(QMenu*, const QPoint&)>>& LibrarySeams::exec_menu() {
  static Seam<std::function<void(QMenu*, const QPoint&)>> seam;
  return seam;
}

Seam<std::function<void(QObject*, int, std::function<void()>)>>& LibrarySeams::single_shot() {
  static Seam<std::function<void(QObject*, int, std::function<void()>)>> seam;
  return seam;
}

void window_single_shot(QObject* context, int ms, std::function<void()> fn) {
  // The move happens only inside this branch, so fn is still intact for the QTimer call when the
  // seam is empty.
  if (auto seam = LibrarySeams::single_shot().get()) return seam(context, ms, std::move(fn));
  QTimer::singleShot(ms, context, std::move(fn));
}

bool warn_on_db_failure(const char* format, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const DatabaseError& e) {
    get_log("ui").warning(format, providers::platform::redact(error_message(e)));
  } catch (const std::system_error& e) {  // file-system failures, filesystem_error included
    get_log("ui").warning(format, providers::platform::redact(error_message(e)));
  }
  // Reached only after a caught failure; whatever fn did before throwing is not undone here.
  return false;
}

double window_monotonic_seconds() {
  if (auto clock = MainWindowSeams::monotonic_clock().get()) return clock();
  // The steady clock's epoch is arbitrary, so only differences between readings mean something:
  // 2.0 then 3.5 is 1.5 seconds elapsed.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace corvalen::ui
