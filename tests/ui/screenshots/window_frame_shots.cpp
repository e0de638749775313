// Screenshot states of the main window as a window manager frames it, on the screens a new user
// has: 1366x768, 1600x900 and 1920x1080, each on an X server of that size with openbox running
// (the ui_screenshots_framed_* suites). The picture is the whole screen, title bar included; the
// checks say that the whole frame lies on the screen with the sync button and the status line,
// and that the window opens at 1600x900 where that fits with its frame, and smaller elsewhere.
#include "gallery.h"

#include "ui/common/message_feedback.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window_access.h"

#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>

namespace corvalen::gallery {
namespace {

using A = ui::MainWindowAccess;

// Where the widget lies on the screen.
QRect on_screen(const QWidget* widget) { return {widget->mapToGlobal(QPoint(0, 0)), widget->size()}; }

void check_framed(Shot& shot) {
  auto& w = static_cast<ui::MainWindow&>(shot.window);
  const QRect available = w.screen()->availableGeometry();
  expect_frame_on_screen(shot);
  const std::optional<QRect> framed = frame_on_x(w);
  const std::optional<QMargins> extents = frame_extents(w);
  if (!framed || !extents) return;
  const QRect frame = *framed;
  const QMargins margins = *extents;
  const bool room = available.width() >= 1600 + margins.left() + margins.right() &&
                    available.height() >= 900 + margins.top() + margins.bottom();
  if (room) {
    shot.expect(w.size() == QSize(1600, 900), QStringLiteral("1600x900 where it fits: ") + rect_text(w.geometry()));
  } else {
    shot.expect(w.width() <= 1600 && w.height() < 900 && frame.height() == available.height(),
                QStringLiteral("smaller, as tall as the screen allows: ") + rect_text(frame));
  }
  const struct {
    const char* what;
    const QWidget* widget;
  } seen[] = {
      {"the sync button", A::ui(w).btn_sync_devices},
      {"the status line", A::feedback(w)->line()},
      {"展开日志与提示", A::ui(w).btn_logs},
  };
  for (const auto& s : seen) {
    shot.expect(s.widget && s.widget->isVisible() && available.contains(on_screen(s.widget)),
                QString::fromUtf8(s.what) + QStringLiteral(" on the screen"));
  }
  // The picture is the screen: the window's own pixels sit where the window is.
  QMenuBar* bar = w.menuBar();
  shot.pixel(bar, {bar->width() - 20, bar->height() / 2}, shot.theme.dark ? "#242d3b" : "#fcfdfe", "menu bar");
}

bool add_framed(const char* screen) {
  return add_state({
      .name = QStringLiteral("main_window_framed_") + QLatin1String(screen),
      .build = [](const ui::Theme&) -> QWidget* { return new ui::MainWindow(ui::_db_path()); },
      .check = check_framed,
      .screen = QLatin1String(screen),
      .whole_screen = true,
      .ready = framed_on_screen,
  });
}

const bool registered = add_framed("1366x768") && add_framed("1600x900") && add_framed("1920x1080");

}  // namespace
}  // namespace corvalen::gallery
