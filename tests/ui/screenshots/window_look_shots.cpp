// Screenshot states of what a new user sees of the window as such: a long playlist name (and a
// device of as long a name) on a 1280x1024 screen, the title the X server holds for the window, the status line after a
// manual update check, and the status line's colour after a theme switch.
#include "gallery.h"

#include "storage/db.h"
#include "storage/playlist_repo.h"
#include "support/ui/pixels.h"
#include "support/ui/scripted_dialogs.h"
#include "ui/common/display_settings.h"
#include "ui/common/elided_label.h"
#include "ui/common/message_feedback.h"
#include "ui/common/tooltip_text.h"
#include "ui/devices/device_chip.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window_access.h"
#include "ui/playlists/playlist_detail.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace corvalen::gallery {
namespace {

using A = ui::MainWindowAccess;

const QString TITLE = QStringLiteral("Corvalen | 把歌单送进游泳耳机");

// 80 characters, as a platform hands a long playlist name over.
const QString LONG_NAME =
    QStringLiteral(
        "夏季游泳训练 · 晨间有氧 Morning Swim Session 长距离自由泳配速歌单 Long Distance Freestyle Pace Mix 2026")
        .left(80);

// What the X server holds as the window's title (_NET_WM_NAME, UTF-8): what a window manager
// draws in the title bar. Empty when the window has no native window or the property is unset.
QString x_window_title(QWidget* window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return {};
  xcb_connection_t* c = x11->connection();
  auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return a;
  };
  const xcb_atom_t net_wm_name = atom("_NET_WM_NAME");
  const xcb_atom_t utf8 = atom("UTF8_STRING");
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, static_cast<xcb_window_t>(window->winId()), net_wm_name, utf8, 0, 4096), nullptr);
  if (!reply) return {};
  const QString title =
      QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
  free(reply);
  return title;
}

int64_t long_name_playlist() {
  static int64_t id = 0;
  if (id == 0) id = storage::PlaylistRepo(*storage::connect(ui::_db_path())).create(LONG_NAME);
  return id;
}

// A connected device that names itself with the same 80 characters.
devices::DiscoveredDevice long_name_device() {
  static QTemporaryDir dir;
  devices::DiscoveredDevice d;
  d.device_key = QStringLiteral("long-1");
  d.label = LONG_NAME;
  d.mount_path = dir.path();
  d.filesystem = QStringLiteral("vfat");
  d.writable = true;
  d.total_bytes = int64_t(8) << 30;
  d.free_bytes = int64_t(5) << 30;
  return d;
}

void select_playlist(ui::MainWindow& w, int64_t id) {
  w.reload_playlists();
  QListWidget* list = A::ui(w).playlist_list;
  for (int r = 0; r < list->count(); ++r)
    if (list->item(r)->data(Qt::UserRole).toLongLong() == id) list->setCurrentRow(r);
}

// Some pixel of the widget's text has the colour, within a small tolerance (the glyphs are
// antialiased, their strokes carry the pen colour itself).
bool text_in_colour(const Shot& shot, const QWidget* widget, const QString& colour) {
  const QRect area(widget->mapTo(&shot.window, QPoint(0, 0)), widget->size());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (test::colour_near(test::pixel_at(shot.image, {x, y}), QColor(colour), 12)) return true;
  return false;
}

const bool registered_long_name = add_state({
    .name = "main_window_long_playlist_name",
    .build = [](const ui::Theme&) -> QWidget* {
      const int64_t id = long_name_playlist();
      const devices::DiscoveredDevice device = long_name_device();
      auto old = ui::MainWindowSeams::discover().set([device](bool) { return std::vector{device}; });
      auto* w = new ui::MainWindow(ui::_db_path());
      ui::MainWindowSeams::discover().set(std::move(old));
      select_playlist(*w, id);
      return w;
    },
    .check =
        [](Shot& shot) {
          auto& w = static_cast<ui::MainWindow&>(shot.window);
          const QRect screen = w.screen()->availableGeometry();
          shot.expect(LONG_NAME.size() == 80, QStringLiteral("the name has 80 characters"));
          shot.expect(w.minimumSizeHint().width() <= screen.width(),
                      QStringLiteral("minimum width %1 fits the screen").arg(w.minimumSizeHint().width()));
          shot.expect(w.frameGeometry().width() <= screen.width() && w.frameGeometry().height() <= screen.height(),
                      QStringLiteral("window %1x%2 within the screen").arg(w.width()).arg(w.height()));
          QPushButton* sync = A::ui(w).btn_sync_devices;
          const QRect on_screen(sync->mapToGlobal(QPoint(0, 0)), sync->size());
          shot.expect(sync->isVisible() && screen.contains(on_screen), QStringLiteral("sync button on screen"));
          ui::ElidedLabel* title = A::ui(w).playlist_detail->title();
          shot.expect(title->text() == LONG_NAME && title->is_elided(), QStringLiteral("the name is cut"));
          shot.expect(title->toolTip() == ui::plain_tooltip(LONG_NAME),
                      QStringLiteral("the whole name in the tooltip"));
          shot.expect(x_window_title(&w) == TITLE, QStringLiteral("X title ") + x_window_title(&w));
          const std::optional<devices::DiscoveredDevice> device = A::ui(w).device_chip->current_device();
          shot.expect(device && device->label == LONG_NAME,
                      QStringLiteral("the device with the long name is the target"));
        },
    .screen = QStringLiteral("1280x1024"),
});

// No window manager runs under Xvfb, so no title bar is drawn: this state shows the title that
// the X server holds for a real main window, as a window manager would draw it.
const bool registered_title = add_state({
    .name = "main_window_title",
    .build = [](const ui::Theme& theme) -> QWidget* {
      ui::MainWindow window(ui::_db_path());
      window.winId();  // the native window, with the title it gives the X server
      auto* strip = new QWidget();
      strip->setObjectName(QStringLiteral("titleStrip"));
      strip->setStyleSheet(QStringLiteral("QWidget#titleStrip { background: %1; }").arg(theme.window_bg));
      auto* layout = new QVBoxLayout(strip);
      auto* caption = new QLabel(QStringLiteral("_NET_WM_NAME of the main window (what a title bar shows):"), strip);
      auto* title = new QLabel(x_window_title(&window), strip);
      title->setObjectName(QStringLiteral("xTitle"));
      title->setTextFormat(Qt::PlainText);
      title->setProperty("window_title", window.windowTitle());
      layout->addWidget(caption);
      layout->addWidget(title);
      strip->resize(720, 80);
      return strip;
    },
    .check =
        [](Shot& shot) {
          auto* title = shot.find<QLabel>(QStringLiteral("xTitle"));
          shot.expect(title && title->text() == TITLE,
                      QStringLiteral("X title ") + (title ? title->text() : QString()));
          shot.expect(title && title->property("window_title").toString() == TITLE, QStringLiteral("windowTitle()"));
        },
});

const bool registered_update_status = add_state({
    .name = "main_window_update_checked",
    .build = [](const ui::Theme&) -> QWidget* {
      // The build's own check, in a build without the update key; the box is answered here.
      auto dialogs = std::make_shared<test::ScriptedDialogs>();
      auto previous = ui::set_dialogs(dialogs);
      auto* w = new ui::MainWindow(ui::_db_path());
      const QByteArray off = qgetenv("CORVALEN_UPDATE_DISABLE");
      qunsetenv("CORVALEN_UPDATE_DISABLE");
      w->on_check_updates();
      test::wait_until([w] { return !A::updates(*w).update_worker; }, test::SHOWN_BOUND_MS);
      qputenv("CORVALEN_UPDATE_DISABLE", off);
      ui::set_dialogs(previous);
      w->setProperty("boxes", dialogs->boxes());
      return w;
    },
    .check =
        [](Shot& shot) {
          auto& w = static_cast<ui::MainWindow&>(shot.window);
          shot.expect(A::feedback(w)->currentMessage() == QStringLiteral("本构建未配置在线更新"),
                      QStringLiteral("status ") + A::feedback(w)->currentMessage());
          shot.expect(
              w.property("boxes").toStringList() == QStringList{QStringLiteral("检查更新|本构建未配置在线更新")},
              QStringLiteral("one box, said once: ") + w.property("boxes").toStringList().join(';'));
        },
});

const bool registered_theme_switch = add_state({
    .name = "main_window_theme_switched",
    .build = [](const ui::Theme& theme) -> QWidget* {
      // Built in the other theme with a green result on the status line, then switched to this one.
      const ui::Theme& other = theme.dark ? ui::LIGHT : ui::DARK;
      ui::set_theme_mode(other.dark ? ui::THEME_DARK : ui::THEME_LIGHT);
      ui::apply_app_stylesheet(&other);
      auto* w = new ui::MainWindow(ui::_db_path());
      w->_show_sync_result(QStringLiteral("已同步 12 首到游泳耳机"), {}, QStringLiteral("ok"));
      ui::set_theme_mode(theme.dark ? ui::THEME_DARK : ui::THEME_LIGHT);
      w->_sync_theme();
      return w;
    },
    .check =
        [](Shot& shot) {
          auto& w = static_cast<ui::MainWindow&>(shot.window);
          const ui::Theme& other = shot.theme.dark ? ui::LIGHT : ui::DARK;
          QLineEdit* line = A::feedback(w)->line();
          shot.expect(A::shell(w).theme == &shot.theme, QStringLiteral("the window took the theme"));
          shot.expect(text_in_colour(shot, line, shot.theme.ok_fg),
                      QStringLiteral("status text in ") + shot.theme.ok_fg);
          shot.expect(!text_in_colour(shot, line, other.ok_fg), QStringLiteral("no text in ") + other.ok_fg);
        },
});

}  // namespace
}  // namespace corvalen::gallery
