#pragma once
// The screenshot gallery: named window states, each built in the light and the dark theme, shown
// on a real X server (Xvfb), saved as <name>-light.png and <name>-dark.png and checked at key
// pixels. A window issue adds its states in a file of its own in this folder (*_shots.cpp):
//
//   namespace corvalen::gallery {
//   const bool registered = add_state({
//       .name = "settings_dialog",
//       .build = [](const ui::Theme& t) -> QWidget* { return new ui::SettingsDialog(nullptr, &t); },
//       .check = [](Shot& shot) {
//         auto* ok = shot.find<QDialogButtonBox>()->button(QDialogButtonBox::Ok);
//         shot.pixel(ok, {6, ok->height() / 2}, shot.theme.accent_button_bg, "default button");
//       }});
//   }
//
// Before a state is built, the theme's mode is saved (so current_theme() is that set) and the
// application sheet of that set is applied.
#include "ui/common/theme.h"
#include "ui/ui_test_support.h"

#include <QImage>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

namespace corvalen::gallery {

class Shot {
 public:
  // `origin`: where the window's client area lies in the image (not at 0, 0 for a picture of the
  // whole screen).
  Shot(QWidget& window, const ui::Theme& theme, QImage image, QPoint origin = {});

  QWidget& window;
  const ui::Theme& theme;
  const QImage image;  // what the X server shows of the window, or of the whole screen
  const QPoint origin;
  QStringList failures;

  // The colour at `at`, a point in `widget`'s own coordinates, is `expected` ("#rrggbb", or a
  // token as it stands in the theme, which must be opaque), within `tolerance` per channel.
  void pixel(const QWidget* widget, QPoint at, const QString& expected, const QString& what, int tolerance = 3);
  void expect(bool ok, const QString& what);

  // The first child of the window of that type (and object name, when one is given).
  template <class W>
  W* find(const QString& object_name = QString()) const {
    return object_name.isEmpty() ? window.findChild<W*>() : window.findChild<W*>(object_name);
  }
};

struct State {
  QString name;
  // A new top-level widget of the state; the gallery shows, grabs and deletes it.
  std::function<QWidget*(const ui::Theme& theme)> build;
  // Checks on the shown state; may be empty.
  std::function<void(Shot& shot)> check;
  // A state made for a screen of its own size ("1280x1024"): it runs only in a gallery started
  // with --screen of that size, on an X server of that size; the others run only without it.
  QString screen = {};
  // The picture is the whole screen, the frame a window manager draws included; the window is
  // placed by itself and its window manager, not moved to the corner.
  bool whole_screen = false;
  // What the state waits for once its window is shown (at most test::SHOWN_BOUND_MS), before the picture
  // is taken; may be empty.
  std::function<bool(QWidget& window)> ready = {};
};

// "<w>x<h> at <x>,<y>"
QString rect_text(const QRect& r);
// For a state on a screen that a window manager frames: the frame's margins as the window manager
// tells them on the X server (the window's _NET_FRAME_EXTENTS), and the frame they make around the
// window's geometry, none before it has framed the window. On a loaded machine Qt's own frame
// geometry was seen to stay wrong (1x1, or none).
std::optional<QMargins> frame_extents(const QWidget& window);
std::optional<QRect> frame_on_x(const QWidget& window);
// The window is framed and its whole frame lies on the screen (a `ready`), and the check that
// says where the frame lies when it does not.
bool framed_on_screen(QWidget& window);
void expect_frame_on_screen(Shot& shot);

// Registers a state; called from a namespace-scope initialiser of a *_shots.cpp file.
bool add_state(State state);
const std::vector<State>& states();

}  // namespace corvalen::gallery
