// Screenshot states of the main window as a window manager frames it, on the screens a new user
// has: 1366x768, 1600x900 and 1920x1080, each on an X server of that size with openbox running
// (the ui_screenshots_framed_* suites). The picture is the whole screen, title bar included; the
// checks say that the whole frame lies on the screen with the sync button and the status line,
// and that the window opens at 1600x900 where that fits with its frame, and smaller elsewhere.
#include "gallery.h"

#include "ui/common/message_feedback.h"
#include "ui/common/window_fit.h"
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

// The window manager has framed the window and the window has fitted itself to the screen.
bool framed_and_fitted(QWidget& window) {
  const QMargins frame = ui::frame_margins(window);
  return frame.top() > 0 && window.screen()->availableGeometry().contains(window.frameGeometry());
}

void check_framed(Shot& shot) {
  auto& w = static_cast<ui::MainWindow&>(shot.window);
  const QRect available = w.screen()->availableGeometry();
  const QRect frame = w.frameGeometry();
  const QMargins margins = ui::frame_margins(w);
  const auto rect_text = [](const QRect& r) {
    return QStringLiteral("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
  };
  shot.expect(margins.top() > 0, QStringLiteral("a window manager drew a title bar (%1 px)").arg(margins.top()));
  shot.expect(available.contains(frame),
              QStringLiteral("the frame %1 lies on the screen %2").arg(rect_text(frame), rect_text(available)));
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
      .ready = framed_and_fitted,
  });
}

const bool registered = add_framed("1366x768") && add_framed("1600x900") && add_framed("1920x1080");

}  // namespace
}  // namespace corvalen::gallery
