#pragma once
// Seams of the window's library and playlist areas: the database connection, the library scan,
// the opening of web pages and the numeric song id lookup. Tests set them; empty means the real
// one. The desktop clients are reached through application::client_launcher().
#include "application/library/library_maintenance.h"
#include "storage/db.h"
#include "util/seam.h"

#include <QPoint>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>

class QMenu;
class QObject;

namespace corvalen::ui {

struct LibrarySeams {
  using Connector = std::function<std::unique_ptr<storage::Connection>(const std::filesystem::path&, bool read_only)>;
  static Seam<Connector>& connect();
  static Seam<std::function<int64_t(const QString& db_path, const application::ScanLibraryOptions&)>>& scan_library();
  // Hands a web address to the system's browser; true when the system accepted it.
  static Seam<std::function<bool(const QString& url)>>& open_url();
  // The numeric song id of a QQ Music songmid ("" when there is none); runs on a worker thread.
  static Seam<std::function<QString(const QString& songmid)>>& fetch_qq_numeric_id();
  // Shows a built context menu modally at a screen position.
  static Seam<std::function<void(QMenu* menu, const QPoint& global_pos)>>& exec_menu();
  // Runs fn once after ms milliseconds on the context's thread, never after the context is gone.
  static Seam<std::function<void(QObject* context, int ms, std::function<void()> fn)>>& single_shot();
};

// A single-shot timer through LibrarySeams::single_shot (QTimer::singleShot by default).
void window_single_shot(QObject* context, int ms, std::function<void()> fn);

// Runs fn; a database or file-system failure is logged as WARNING with `format` ("...: %s", the
// failure's redacted text) on the window's logger and gives false. Other failures pass.
bool warn_on_db_failure(const char* format, const std::function<void()>& fn);

// The window's monotonic clock in seconds (MainWindowSeams::monotonic_clock when set).
double window_monotonic_seconds();

}  // namespace corvalen::ui
