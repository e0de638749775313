// The screenshot gallery program (see gallery.h). Run by the ui_screenshots suite:
//   corvalen_gallery --out <folder> [--state <name>]... [--screen <width>x<height>]
// It refuses other platforms than xcb unless --any-platform is given (for a quick look offscreen).
#include "gallery.h"

#include "providers/platform/consent.h"
#include "providers/platform/credentials.h"
#include "support/ui/pixels.h"
#include "support/ui/qt_messages.h"
#include "ui/common/display_settings.h"
#include "ui/common/icon.h"
#include "ui/common/translations.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <xcb/xcb.h>

namespace corvalen::gallery {

namespace {

// A static inside a function is built on the first call. States are added while other source files
// initialise their globals, in an order the language leaves open between files, so a plain global
// vector might not exist yet.
std::vector<State>& registry() {
  static std::vector<State> r;
  return r;
}

// Filled by the style sheet guard that main installs, emptied before each state is built and read
// after its check, so a warning is charged to the state that caused it.
QStringList g_sheet_warnings;

xcb_atom_t atom_named(xcb_connection_t* c, const char* name) {
  // The argument 1 asks for an existing atom without creating one. A name that nobody has used on
  // this server yields XCB_ATOM_NONE, as does a failed request. The reply is allocated by xcb and
  // must be freed; free accepts null.
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t atom = XCB_ATOM_NONE;
  if (reply) atom = reply->atom;
  free(reply);
  return atom;
}

// Whether a window manager runs on the X server and says which frame it draws: it names its
// check window on the root window (_NET_SUPPORTING_WM_CHECK) and lists _NET_FRAME_EXTENTS among
// what it supports (_NET_SUPPORTED).
bool window_manager_runs(xcb_connection_t* c) {
  const xcb_atom_t check = atom_named(c, "_NET_SUPPORTING_WM_CHECK");
  const xcb_atom_t supported = atom_named(c, "_NET_SUPPORTED");
  const xcb_atom_t extents = atom_named(c, "_NET_FRAME_EXTENTS");
  // If one of the names is unknown to the server, no window manager has announced itself with it
  // yet, and the properties need not be asked for.
  if (check == XCB_ATOM_NONE || supported == XCB_ATOM_NONE || extents == XCB_ATOM_NONE) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // Asks for one 32-bit unit at most, which is enough to tell whether the property is there. A
  // missing property gives a reply of length 0 and not an error.
  xcb_get_property_reply_t* named =
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
  const bool runs = named && xcb_get_property_value_length(named) > 0;
  free(named);
  if (!runs) return false;
  xcb_get_property_reply_t* list =
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 4096), nullptr);
  bool frames = false;
  if (list && list->format == 32) {
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(list));
    // The length is given in bytes and an atom takes 4, so 40 bytes mean 10 atoms. The request
    // above limits the list to 4096 units, hence as many atoms.
    const int n = xcb_get_property_value_length(list) / 4;
    frames = std::find(atoms, atoms + n, extents) != atoms + n;
  }
  free(list);
  return frames;
}

// Waits, on a connection of its own, until the window manager runs (at most test::SHOWN_BOUND_MS):
// before the application connects, since Qt asks as it connects what the window manager supports.
bool wait_for_window_manager() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool runs = false;
  // xcb_connect returns an object even when it fails, so the error is asked for separately, and
  // the connection is released below in both cases.
  if (!xcb_connection_has_error(c)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::SHOWN_BOUND_MS);
    // The server is asked before the clock is looked at, so there is at least one try. The
    // assignment inside the condition keeps the last answer for the return value.
    while (!(runs = window_manager_runs(c)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  xcb_disconnect(c);
  return runs;
}

void print(const QString& line) {
  const QByteArray b = (line + QLatin1Char('\n')).toUtf8();
  std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stdout);
  // Flushed line by line, so the results so far are visible even if a later state crashes the
  // program.
  std::fflush(stdout);
}

}  // namespace

// Returns true so that a source file can call it from the initialiser of a constant and chain
// several calls with &&.
bool add_state(State state) {
  registry().push_back(std::move(state));
  return true;
}

const std::vector<State>& states() { return registry(); }

// Window and theme are held by reference and must outlive the Shot; main creates it after both and
// drops it at the end of the same loop pass.
Shot::Shot(QWidget& w, const ui::Theme& t, QImage i, QPoint o) : window(w), theme(t), image(std::move(i)), origin(o) {}

// Problems are collected in failures and never stop the check, so one run reports every wrong
// pixel of a state.
void Shot::pixel(const QWidget* widget, QPoint at, const QString& expected, const QString& what, int tolerance) {
  if (!widget) {
    failures << what + QStringLiteral(": widget not found");
    return;
  }
  // The point is relative to the widget, then to the window, then to the picture. With a widget at
  // (24, 20) in the window, {150, 4} becomes (174, 24), plus the origin when the whole screen was
  // grabbed.
  const QPoint in_window = widget == &window ? at : widget->mapTo(&window, at);
  const QColor got = test::pixel_at(image, in_window + origin);
  const QColor want(expected);
  // QColor cannot parse a form such as rgba(...), which a theme may use for a translucent colour.
  // Such a value is reported as a mistake in the expectation and not compared.
  if (!want.isValid()) {
    failures << what + QStringLiteral(": expected colour ") + expected + QStringLiteral(" is not opaque hex");
  } else if (!test::colour_near(got, want, tolerance)) {
    failures << QStringLiteral("%1: pixel (%2, %3) is %4, expected %5")
                    .arg(what)
                    .arg(in_window.x() + origin.x())
                    .arg(in_window.y() + origin.y())
                    .arg(test::hex_of(got), expected);
  }
}

void Shot::expect(bool ok, const QString& what) {
  if (!ok) failures << what;
}

QString rect_text(const QRect& r) {
  return QStringLiteral("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

std::optional<QMargins> frame_extents(const QWidget& window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  // Empty on platforms other than X11 and before the window has a native handle; without either
  // there is no property to read.
  if (!x11 || !x11->connection() || !window.windowHandle()) return std::nullopt;
  xcb_connection_t* c = x11->connection();
  const xcb_atom_t extents = atom_named(c, "_NET_FRAME_EXTENTS");
  const auto id = static_cast<xcb_window_t>(window.winId());
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, id, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr);
  std::optional<QMargins> out;
  // Four 32-bit numbers make 16 bytes. A window that has no frame yet lacks the property, fails
  // this test and leaves the result empty.
  if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 16) {
    // left, right, top, bottom
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    // QMargins takes left, top, right, bottom, so the second and third values of the property
    // change places.
    out = QMargins(static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]), static_cast<int>(v[3]));
  }
  free(reply);
  return out;
}

std::optional<QRect> frame_on_x(const QWidget& window) {
  const std::optional<QMargins> extents = frame_extents(window);
  // Extents without a top edge count as no frame. With extents of 1 left, 1 right, 30 top and 1
  // bottom, a window of 400x300 at 10,40 gives a frame of 402x331 at 9,10.
  if (!extents || extents->top() <= 0) return std::nullopt;
  return window.geometry().marginsAdded(*extents);
}

// A plain yes or no, false also while no frame is known, so it can be asked repeatedly.
// expect_frame_on_screen tells the two causes apart and records them.
bool framed_on_screen(QWidget& window) {
  const std::optional<QRect> frame = frame_on_x(window);
  return frame && window.screen()->availableGeometry().contains(*frame);
}

void expect_frame_on_screen(Shot& shot) {
  const std::optional<QRect> frame = frame_on_x(shot.window);
  shot.expect(frame.has_value(), QStringLiteral("a window manager framed the window"));
  if (!frame) return;
  const QRect available = shot.window.screen()->availableGeometry();
  shot.expect(available.contains(*frame),
              QStringLiteral("the frame %1 lies on the screen %2").arg(rect_text(*frame), rect_text(available)));
}

}  // namespace corvalen::gallery

// Exit codes: 2 when the run cannot start as asked, 1 when a check failed or nothing was shot, 0
// when at least one shot was taken and no check failed.
int main(int argc, char** argv) {
  using namespace corvalen;
  // Asked before Qt reads its arguments, since the wait must come before the application connects.
  if (std::find_if(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--window-manager") == 0; }) !=
          argv + argc &&
      !gallery::wait_for_window_manager()) {
    gallery::print(QStringLiteral("--window-manager, but no window manager came up on the X server"));
    return 2;
  }
  QApplication app(argc, argv);
  // Qt's own buttons and menus in Chinese, as the program shows them.
  ui::install_qt_translations();
  QCommandLineParser parser;
  parser.addOption({QStringLiteral("out"), QStringLiteral("folder for the PNGs"), QStringLiteral("folder")});
  parser.addOption({QStringLiteral("state"), QStringLiteral("only this state (repeatable)"), QStringLiteral("name")});
  parser.addOption({QStringLiteral("any-platform"), QStringLiteral("run on other platforms than xcb")});
  parser.addOption(
      {QStringLiteral("screen"), QStringLiteral("run the states made for this screen size"), QStringLiteral("WxH")});
  // Already handled above from the raw arguments, but it must be declared here too: process() ends
  // the program on an option it does not know.
  parser.addOption({QStringLiteral("window-manager"), QStringLiteral("wait for the window manager on the X server")});
  parser.process(app);
  if (QGuiApplication::platformName() != QLatin1String("xcb") && !parser.isSet(QStringLiteral("any-platform"))) {
    gallery::print(QStringLiteral("the gallery runs on the xcb platform under Xvfb, not on ") +
                   QGuiApplication::platformName());
    return 2;
  }
  const QString out = parser.value(QStringLiteral("out"));
  if (out.isEmpty() || !QDir().mkpath(out)) {
    gallery::print(QStringLiteral("--out names no usable folder"));
    return 2;
  }
  const QStringList only = parser.values(QStringLiteral("state"));
  const QString screen = parser.value(QStringLiteral("screen"));
  if (!screen.isEmpty()) {
    const QSize size = QGuiApplication::primaryScreen()->size();
    // The states for a given size rely on the real screen having it, so a mismatch ends the run
    // before any picture is taken.
    if (screen != QStringLiteral("%1x%2").arg(size.width()).arg(size.height())) {
      gallery::print(QStringLiteral("--screen %1, but the X server's screen is %2x%3")
                         .arg(screen)
                         .arg(size.width())
                         .arg(size.height()));
      return 2;
    }
  }
  // The program finds its pictures beside itself; the gallery lives elsewhere in the build, so
  // every state is pointed at the build's resources/, as a user's window would show them.
  ui::set_resource_roots([] {
    return ui::ResourceRoots{std::nullopt, std::filesystem::path(CORVALEN_BUILD_DIR), std::nullopt};
  });
  ui::apply_app_icon(app);
  test::install_style_sheet_guard([](const QString& m) { gallery::g_sheet_warnings << m; });

  QStringList failures;
  int shots = 0;
  const struct {
    const char* name;
    const QString& mode;
    const ui::Theme& theme;
  } themes[] = {{"light", ui::THEME_LIGHT, ui::LIGHT}, {"dark", ui::THEME_DARK, ui::DARK}};
  for (const auto& th : themes) {
    // The mode and style sheet are set before the states of this pass are built, so their windows
    // are created in the right theme from the start.
    ui::set_theme_mode(th.mode);
    ui::apply_app_stylesheet(&th.theme);
    for (const gallery::State& state : gallery::states()) {
      if (!only.isEmpty() && !only.contains(state.name)) continue;
      // Without --screen both sides are empty and the ordinary states run; with it, only those
      // made for exactly that size do. The two kinds never mix in one run.
      if (state.screen != screen) continue;
      const QString label = state.name + QLatin1Char('-') + QLatin1String(th.name);
      gallery::g_sheet_warnings.clear();
      // Logins and consents live in the shared APPDATA: a state that saves one must not show
      // in the states after it (the dark pass would otherwise show the light pass's logins).
      providers::platform::CredentialStore().clear();
      providers::platform::ConsentStore().clear();
      // The window is destroyed at the end of each pass, also after the continue below, and takes
      // its child objects and temporary folders with it.
      std::unique_ptr<QWidget> window(state.build(th.theme));
      if (!state.whole_screen) window->move(0, 0);
      window->show();
      // A window that never appeared cannot be photographed, so the state is skipped and not
      // counted as a shot, but its failure still decides the exit code.
      if (!QTest::qWaitForWindowExposed(window.get(), test::SHOWN_BOUND_MS)) {
        failures << label + QStringLiteral(": the window was never shown");
        continue;
      }
      // A state that is not ready in time is recorded as failed yet still photographed, so the PNG
      // shows how far it got.
      if (state.ready && !test::wait_until([&] { return state.ready(*window); }, test::SHOWN_BOUND_MS)) {
        const std::optional<QRect> frame = gallery::frame_on_x(*window);
        failures << label + QStringLiteral(": the state never became ready (window %1, frame on X %2, frame in Qt %3)")
                                .arg(gallery::rect_text(window->geometry()),
                                     frame ? gallery::rect_text(*frame) : QStringLiteral("none"),
                                     gallery::rect_text(window->frameGeometry()));
      }
      QTest::qWait(150);  // let layouts, polish and the first paints settle
      QScreen* screen = window->screen();
      // Window 0 stands for the whole screen, including frames and other windows; otherwise the
      // picture holds this window's own area.
      const QImage image = (state.whole_screen ? screen->grabWindow(0) : screen->grabWindow(window->winId())).toImage();
      // Where the window's corner lies in the picture. In a whole-screen shot with the window at
      // (100, 60), the check point {4, 4} is read at (104, 64); in a window shot the offset is
      // zero.
      const QPoint origin =
          state.whole_screen ? window->mapToGlobal(QPoint(0, 0)) - screen->geometry().topLeft() : QPoint();
      const QString file = QDir(out).filePath(label + QStringLiteral(".png"));
      if (!image.save(file)) failures << label + QStringLiteral(": cannot write ") + file;
      gallery::Shot shot(*window, th.theme, image, origin);
      if (state.check) state.check(shot);
      // Added after the check has run, so warnings from building, showing and checking the window
      // all count against this state.
      for (const QString& m : gallery::g_sheet_warnings) shot.failures << QStringLiteral("style sheet: ") + m;
      for (const QString& f : shot.failures) failures << label + QStringLiteral(": ") + f;
      gallery::print(QStringLiteral("%1 %2").arg(shot.failures.isEmpty() ? "ok  " : "FAIL", file));
      ++shots;
    }
  }
  for (const QString& f : failures) gallery::print(QStringLiteral("  ") + f);
  gallery::print(QStringLiteral("%1 screenshots, %2 failed checks").arg(shots).arg(failures.size()));
  // Requiring a shot keeps a run that matched no state, for example because of a mistyped --state
  // name, from passing as a success.
  return failures.isEmpty() && shots > 0 ? 0 : 1;
}
