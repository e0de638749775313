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
#include "ui/common/window_fit.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <xcb/xcb.h>

namespace corvalen::gallery {

namespace {

std::vector<State>& registry() {
  static std::vector<State> r;
  return r;
}

QStringList g_sheet_warnings;

// Whether a window manager runs on the X server: it names its check window on the root window
// (_NET_SUPPORTING_WM_CHECK).
bool window_manager_runs() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return false;
  xcb_connection_t* c = x11->connection();
  const char name[] = "_NET_SUPPORTING_WM_CHECK";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof(name) - 1, name), nullptr);
  if (!atom) return false;
  const xcb_atom_t check = atom->atom;
  free(atom);
  if (check == XCB_ATOM_NONE) return false;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
  const bool set = reply && xcb_get_property_value_length(reply) > 0;
  free(reply);
  return set;
}

void print(const QString& line) {
  const QByteArray b = (line + QLatin1Char('\n')).toUtf8();
  std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stdout);
  std::fflush(stdout);
}

}  // namespace

bool add_state(State state) {
  registry().push_back(std::move(state));
  return true;
}

const std::vector<State>& states() { return registry(); }

Shot::Shot(QWidget& w, const ui::Theme& t, QImage i, QPoint o) : window(w), theme(t), image(std::move(i)), origin(o) {}

void Shot::pixel(const QWidget* widget, QPoint at, const QString& expected, const QString& what, int tolerance) {
  if (!widget) {
    failures << what + QStringLiteral(": widget not found");
    return;
  }
  const QPoint in_window = widget == &window ? at : widget->mapTo(&window, at);
  const QColor got = test::pixel_at(image, in_window + origin);
  const QColor want(expected);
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

bool framed_on_screen(QWidget& window) {
  return ui::frame_margins(window).top() > 0 && window.screen()->availableGeometry().contains(window.frameGeometry());
}

void expect_frame_on_screen(Shot& shot) {
  const QRect frame = shot.window.frameGeometry();
  shot.expect(shot.window.screen()->availableGeometry().contains(frame),
              QStringLiteral("the frame %1x%2 at %3,%4 lies on the screen")
                  .arg(frame.width())
                  .arg(frame.height())
                  .arg(frame.x())
                  .arg(frame.y()));
}

}  // namespace corvalen::gallery

int main(int argc, char** argv) {
  using namespace corvalen;
  QApplication app(argc, argv);
  // Qt's own buttons and menus in Chinese, as the program shows them.
  ui::install_qt_translations();
  QCommandLineParser parser;
  parser.addOption({QStringLiteral("out"), QStringLiteral("folder for the PNGs"), QStringLiteral("folder")});
  parser.addOption({QStringLiteral("state"), QStringLiteral("only this state (repeatable)"), QStringLiteral("name")});
  parser.addOption({QStringLiteral("any-platform"), QStringLiteral("run on other platforms than xcb")});
  parser.addOption(
      {QStringLiteral("screen"), QStringLiteral("run the states made for this screen size"), QStringLiteral("WxH")});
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
    if (screen != QStringLiteral("%1x%2").arg(size.width()).arg(size.height())) {
      gallery::print(QStringLiteral("--screen %1, but the X server's screen is %2x%3")
                         .arg(screen)
                         .arg(size.width())
                         .arg(size.height()));
      return 2;
    }
  }
  if (parser.isSet(QStringLiteral("window-manager")) &&
      !test::wait_until(gallery::window_manager_runs, test::SHOWN_BOUND_MS)) {
    gallery::print(QStringLiteral("--window-manager, but no window manager came up on the X server"));
    return 2;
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
    ui::set_theme_mode(th.mode);
    ui::apply_app_stylesheet(&th.theme);
    for (const gallery::State& state : gallery::states()) {
      if (!only.isEmpty() && !only.contains(state.name)) continue;
      if (state.screen != screen) continue;
      const QString label = state.name + QLatin1Char('-') + QLatin1String(th.name);
      gallery::g_sheet_warnings.clear();
      // Logins and consents live in the shared APPDATA: a state that saves one must not show
      // in the states after it (the dark pass would otherwise show the light pass's logins).
      providers::platform::CredentialStore().clear();
      providers::platform::ConsentStore().clear();
      std::unique_ptr<QWidget> window(state.build(th.theme));
      if (!state.whole_screen) window->move(0, 0);
      window->show();
      if (!QTest::qWaitForWindowExposed(window.get(), test::SHOWN_BOUND_MS)) {
        failures << label + QStringLiteral(": the window was never shown");
        continue;
      }
      if (state.ready && !test::wait_until([&] { return state.ready(*window); }, test::SHOWN_BOUND_MS))
        failures << label + QStringLiteral(": the state never became ready");
      QTest::qWait(150);  // let layouts, polish and the first paints settle
      QScreen* screen = window->screen();
      const QImage image = (state.whole_screen ? screen->grabWindow(0) : screen->grabWindow(window->winId())).toImage();
      const QPoint origin =
          state.whole_screen ? window->mapToGlobal(QPoint(0, 0)) - screen->geometry().topLeft() : QPoint();
      const QString file = QDir(out).filePath(label + QStringLiteral(".png"));
      if (!image.save(file)) failures << label + QStringLiteral(": cannot write ") + file;
      gallery::Shot shot(*window, th.theme, image, origin);
      if (state.check) state.check(shot);
      for (const QString& m : gallery::g_sheet_warnings) shot.failures << QStringLiteral("style sheet: ") + m;
      for (const QString& f : shot.failures) failures << label + QStringLiteral(": ") + f;
      gallery::print(QStringLiteral("%1 %2").arg(shot.failures.isEmpty() ? "ok  " : "FAIL", file));
      ++shots;
    }
  }
  for (const QString& f : failures) gallery::print(QStringLiteral("  ") + f);
  gallery::print(QStringLiteral("%1 screenshots, %2 failed checks").arg(shots).arg(failures.size()));
  return failures.isEmpty() && shots > 0 ? 0 : 1;
}
