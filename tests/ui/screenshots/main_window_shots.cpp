// Screenshot states of the main window: idle, a running task, the diagnostic page and an offered
// update. The window is built without devices (discovery answers nothing) and without network.
#include "gallery.h"

#include "base/config_file.h"

#include "ui/main_window/main_window.h"
#include "ui/main_window_access.h"
#include "ui/common/message_feedback.h"

#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QThread>

namespace corvalen::gallery {
namespace {

using ui::MainWindowAccess;
using A = MainWindowAccess;

// A namespace-scope constant only so that the lambda runs during static initialisation, before
// main. The function it replaces is dropped, so the empty answer stays for the whole process; a
// state that needs a device swaps its own in and puts back what it found, which is this one.
const bool no_devices = [] {
  ui::MainWindowSeams::discover().set([](bool) { return std::vector<devices::DiscoveredDevice>{}; });
  return true;
}();

// The window has no parent, so it belongs to whoever receives the pointer from the state's build.
ui::MainWindow* new_window() { return new ui::MainWindow(ui::_db_path()); }

// The window's frame in both themes: background, menu bar, import button and its icon colour.
void frame_checks(Shot& shot) {
  // The cast holds only for a state whose build returned a MainWindow.
  auto& w = static_cast<ui::MainWindow&>(shot.window);
  const bool dark = shot.theme.dark;
  // The point is measured from the bar's real height, so it falls just below it whatever the font:
  // a bar 30 pixels high gives (4, 34).
  shot.pixel(&w, {4, w.menuBar()->height() + 4}, dark ? "#141a22" : "#eef4fb", "window background");
  QMenuBar* bar = w.menuBar();
  shot.pixel(bar, {bar->width() - 20, bar->height() / 2}, dark ? "#242d3b" : "#fcfdfe", "menu bar");
  QPushButton* import = A::ui(w).btn_import_playlist;
  shot.pixel(import, {import->width() - 12, import->height() / 2}, dark ? "#213447" : "#d7e6f6", "import button");
  // The icon is drawn antialiased: its most opaque pixel carries the pen colour itself.
  const QImage icon = import->icon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
  // Starts at alpha 0, so the first pixel with any ink replaces it. A blank icon leaves
  // transparent black, whose name "#000000" matches neither theme's colour, and the check fails.
  QColor strongest(Qt::transparent);
  for (int y = 0; y < icon.height(); ++y)
    for (int x = 0; x < icon.width(); ++x)
      if (icon.pixelColor(x, y).alpha() > strongest.alpha()) strongest = icon.pixelColor(x, y);
  strongest.setAlpha(255);
  shot.expect(strongest.name() == QLatin1String(dark ? "#9ccbf7" : "#1f5f9e"),
              QStringLiteral("import icon colour %1").arg(strongest.name()));
}

const bool registered_idle = add_state({
    .name = "main_window_idle",
    .build = [](const ui::Theme&) -> QWidget* {
      // A first start: no playlist chosen in an earlier state, so the status line stays "就绪".
      config::update_config([](Json& map) { map.erase("last_playlist_id"); });
      return new_window();
    },
    .check =
        [](Shot& shot) {
          frame_checks(shot);
          auto& w = static_cast<ui::MainWindow&>(shot.window);
          // "就绪", then the start's device refresh: no device here.
          shot.expect(A::feedback(w)->currentMessage() == QStringLiteral("未发现设备"),
                      QStringLiteral("status 未发现设备"));
          shot.expect(!A::ui(w).progress->isVisible(), QStringLiteral("no progress bar"));
        },
});

const bool registered_busy = add_state({
    .name = "main_window_busy",
    .build = [](const ui::Theme&) -> QWidget* {
      auto* w = new_window();
      // The list at the end names the callback the operation uses, the cancel check.
      ui::Operation copy{QStringLiteral("sync"),
                         [](ui::TaskCall& call) {
                           // Runs until the window goes (its destruction cancels the task).
                           for (;;) {
                             // The first call fetches the check, the second runs it. The loop has
                             // no other exit, so only an exception thrown by the check ends the
                             // task.
                             call.check_cancelled()();
                             // Keeps the loop from taking a whole core, while a cancel is still
                             // noticed within about 5 ms.
                             QThread::msleep(5);
                           }
                           // Never reached, but it gives the lambda its QVariant return type;
                           // without it the type would be deduced as void.
                           return QVariant();
                         },
                         QStringList{QStringLiteral("check_cancelled")}};
      w->_run_async(QStringLiteral("同步中..."), copy, {}, true);
      // The endless task reports no progress itself, so one event is handed in directly: 3 of 10
      // done, which the check reads back as a bar value of 3, a count and not a percentage.
      w->_on_progress_event(QStringLiteral("transfer"), 3, 10, QStringLiteral("1.2 MB/s · 第一首.flac"));
      return w;
    },
    .check =
        [](Shot& shot) {
          auto& w = static_cast<ui::MainWindow&>(shot.window);
          shot.expect(A::ui(w).progress->isVisible() && A::ui(w).progress->value() == 3,
                      QStringLiteral("progress 3/10"));
          shot.expect(A::ui(w).btn_abort->isVisible() && A::ui(w).btn_abort->text() == QStringLiteral("中止同步"),
                      QStringLiteral("abort button"));
          shot.expect(!A::ui(w).btn_sync_devices->isEnabled(), QStringLiteral("sync disabled while busy"));
        },
});

const bool registered_diagnostic = add_state({
    .name = "main_window_diagnostic",
    .build = [](const ui::Theme&) -> QWidget* {
      auto* w = new_window();
      A::feedback(*w)->showMessage(QStringLiteral("已同步 12 首到游泳耳机"));
      w->on_show_logs();
      return w;
    },
    .check =
        [](Shot& shot) {
          auto& w = static_cast<ui::MainWindow&>(shot.window);
          // Pages are told apart by their position in the stack, so one inserted ahead of this
          // page would shift the index and fail the check.
          shot.expect(A::ui(w).page_stack->currentIndex() == 1, QStringLiteral("diagnostic page shown"));
          shot.expect(A::ui(w).btn_logs->text() == QStringLiteral("> 收起日志与提示"), QStringLiteral("switch text"));
          shot.expect(A::ui(w).btn_copy_logs->isVisible(), QStringLiteral("copy button"));
        },
});

const bool registered_update = add_state({
    .name = "main_window_update",
    .build = [](const ui::Theme&) -> QWidget* {
      // The fake echoes the version and platform it is asked about and offers 1.2.0, the number
      // the button's text must carry. The previous function is kept to be put back below.
      auto old = ui::MainWindowSeams::update_check().set([](const QString& current, const QString& platform) {
        ui::UpdateCheck r;
        r.current = current;
        r.platform = platform;
        r.manifest = ui::Manifest{QStringLiteral("1.2.0")};
        r.source = QStringLiteral("主站");
        return r;
      });
      auto* w = new_window();
      w->_check_updates(false);
      // The worker must be gone before the seam is restored, or a check still under way could
      // reach the real function instead of the fake.
      test::wait_until([w] { return !A::updates(*w).update_worker; }, test::SHOWN_BOUND_MS);
      ui::MainWindowSeams::update_check().set(std::move(old));
      return w;
    },
    .check =
        [](Shot& shot) {
          auto& w = static_cast<ui::MainWindow&>(shot.window);
          shot.expect(
              A::ui(w).btn_update->isVisible() && A::ui(w).btn_update->text() == QStringLiteral("新版本 1.2.0 · 查看"),
              QStringLiteral("update button"));
        },
});

}  // namespace
}  // namespace corvalen::gallery
