// Screenshot states of the window's device side: a small library whose playlist the window has
// just synced onto the device (the real sync, with its receipt), the device panel in scene mode, the device menu, a
// failed sync, the warning icon of an unfinished scene change, a new device being set up, the receipt of a clean-up
// that kept copies, a sync whose new songs the scene link parked, and a tick change that waits for the device another
// run holds and whose wait ran out. The device is a folder of the state's own that discovery reports as the one
// connected device.
#include "gallery.h"

#include "application/library/library_maintenance.h"
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scene_ui.h"
#include "devices/device_io.h"
#include "domain/device_data.h"
#include "support/audio_fixtures.h"
#include "support/device_io_support.h"
#include "support/library_fixture.h"
#include "support/ui/pixels.h"
#include "support/ui/scripted_dialogs.h"
#include "storage/manifest.h"
#include "storage/playlist_repo.h"
#include "ui/devices/device_chip.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/common/icon.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window_access.h"
#include "ui/common/message_feedback.h"
#include "ui/scenes/scene_widgets.h"
#include "ui/ui_test_support.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <fcntl.h>
#include <sys/file.h>

namespace corvalen::gallery {
namespace {

using A = ui::MainWindowAccess;

// A device record for the folder; the swimming headphones unless told otherwise. The folder is a
// device the user added, so it is a volume of its own and its data folder stays inside it: on a
// disk of its own (a tmpfs /tmp) a removable drive's data would go to the disk's mount root,
// shared by every state and every run.
struct DeviceLook {
  const char* key = "swim-1";
  const char* label = "游泳耳机";
  const char* filesystem = "vfat";
  int total_gib = 8;
  int free_gib = 5;
};
devices::DiscoveredDevice device_at(const QString& folder, const DeviceLook& look = {});

// A device folder with two synced playlists.
void write_playlists(const QString& folder) {
  const std::filesystem::path data = std::filesystem::path(folder.toStdString()) / ".corvalen";
  Json tracks = Json::array();
  for (const char* name : {"晨光.mp3", "浪花.mp3", "深蓝.mp3"})
    tracks.push_back(Json{{"title", std::string(name).substr(0, 6)}, {"device_name", name}, {"status", "done"}});
  const fs::Beneath device(data.parent_path());
  storage::save_playlist_backup(device, data, QStringLiteral("7"), QStringLiteral("晨泳"), tracks);
  storage::save_playlist_backup(device, data, QStringLiteral("8"), QStringLiteral("夜跑"), tracks);
}

// The device of most states, in the given folder.
devices::DiscoveredDevice swim_device(const QString& folder) {
  write_playlists(folder);
  return device_at(folder);
}

devices::DiscoveredDevice device_at(const QString& folder, const DeviceLook& look) {
  devices::DiscoveredDevice d;
  d.device_key = QStringLiteral("custom-") + QString::fromUtf8(look.key);
  d.label = QString::fromUtf8(look.label);
  d.mount_path = folder;
  d.filesystem = QString::fromUtf8(look.filesystem);
  d.writable = true;
  d.total_bytes = int64_t(look.total_gib) << 30;
  d.free_bytes = int64_t(look.free_gib) << 30;
  return d;
}

// The device left in scene mode, its first-time guide already seen: it comes back in scene mode
// without the guide's bubble over the panel.
devices::DiscoveredDevice scene_device(const QString& folder) {
  write_playlists(folder);
  const std::filesystem::path data = std::filesystem::path(folder.toStdString()) / ".corvalen";
  application::save_scene_ui(fs::Beneath(data.parent_path()), data, std::nullopt, true, application::SCENE_MODE_SCENE);
  return device_at(folder);
}

// The device in scene mode that shows only 晨泳: the songs of 夜跑, which is not ticked, are parked.
devices::DiscoveredDevice morning_only_device(const QString& folder) {
  const std::filesystem::path root = folder.toStdString();
  const std::filesystem::path data = root / ".corvalen";
  const fs::Beneath device(root);
  const auto playlist = [&](const char* id, const char* name, std::initializer_list<const char*> songs) {
    Json tracks = Json::array();
    for (const char* song : songs) {
      tracks.push_back(Json{{"title", std::string(song).substr(0, 6)}, {"device_name", song}, {"status", "done"}});
      device.write_atomic(root / song, "song");
    }
    storage::save_playlist_backup(device, data, QString::fromUtf8(id), QString::fromUtf8(name), tracks);
  };
  playlist("7", "晨泳", {"晨光.mp3", "浪花.mp3", "深蓝.mp3"});
  playlist("8", "夜跑", {"夜风.mp3", "星河.mp3"});
  application::apply_visibility({root, data}, QStringList{QStringLiteral("7")});
  application::save_scene_ui(device, data, QStringList{QStringLiteral("7")}, true, application::SCENE_MODE_SCENE);
  return device_at(folder);
}

// The device whose last scene change stopped halfway.
devices::DiscoveredDevice unfinished_device(const QString& folder) {
  write_playlists(folder);
  return device_at(folder, {.key = "swim-2"});
}

// Discovery reports only this device while the object lives.
class OnlyDevice {
 public:
  explicit OnlyDevice(const devices::DiscoveredDevice& device)
      : old_(ui::MainWindowSeams::discover().set(
            [device](bool) { return std::vector<devices::DiscoveredDevice>{device}; })) {}
  ~OnlyDevice() { ui::MainWindowSeams::discover().set(std::move(old_)); }
  OnlyDevice(const OnlyDevice&) = delete;
  OnlyDevice& operator=(const OnlyDevice&) = delete;

 private:
  std::function<std::vector<devices::DiscoveredDevice>(bool)> old_;
};

bool panel_read(ui::MainWindow& w) {
  return A::ui(w).device_playlists->mode() == ui::DeviceSyncedPlaylists::MODE_RESULT;
}

// The window with the device connected and its playlists read; the device made by `make` in a
// folder of the window's own, removed with it.
using DeviceMaker = devices::DiscoveredDevice (*)(const QString& folder);
ui::MainWindow* connected_window(DeviceMaker make = swim_device) {
  auto* dir = new QTemporaryDir;
  const OnlyDevice only(make(dir->path()));
  auto* w = new ui::MainWindow(ui::_db_path());
  QObject::connect(w, &QObject::destroyed, [dir] { delete dir; });
  // The panel's read and what the window decides from it (the device's mode) have come back.
  test::wait_until([w] { return panel_read(*w) && A::devices(*w).job_workers.empty(); });
  return w;
}

// A second device, empty: no playlist record, not yet set up.
devices::DiscoveredDevice new_device(const QString& folder) {
  return device_at(folder,
                   {.key = "bone-1", .label = "骨传导耳机", .filesystem = "exfat", .total_gib = 16, .free_gib = 15});
}

// What the synced state's sync left: the boxes it showed (none is expected) and the songs on the
// device.
QStringList g_sync_boxes;
int g_device_songs = 0;

// A library of its own (three generated songs, scanned as the window's scan does, in the playlist
// 晨泳) and an empty device folder, both living as long as the window; the playlist selected and
// synced onto the device by the window's one-click sync, as the button does it, and the panel
// read again afterwards.
ui::MainWindow* synced_window() {
  auto* scratch = new QTemporaryDir;
  const std::filesystem::path root = scratch->path().toStdString();
  const test::LibraryFixture library(root / "library.db", root / "music", QStringLiteral("晨泳"));
  for (const char* name : {"晨光", "浪花", "深蓝"})
    test::write_audio(library.music / (std::string(name) + ".mp3"), test::AudioKind::MP3,
                      {{"TITLE", {name}}, {"ARTIST", {"林间"}}, {"ALBUM", {"清晨"}}}, 3.0);
  application::scan_library(library.db_path());
  {
    auto conn = library.open();
    storage::PlaylistRepo playlists(*conn);
    for (const auto& row : conn->query("SELECT id FROM tracks ORDER BY path"))
      playlists.add_track(library.playlist_id, row.at(0).to_int());
  }
  std::filesystem::create_directories(root / "SWIM");
  const devices::DiscoveredDevice device = device_at(QString::fromStdString((root / "SWIM").string()));
  const OnlyDevice only(device);  // also for the refresh that follows the sync
  const test::DialogsScope dialogs;
  auto* w = new ui::MainWindow(library.db);
  QObject::connect(w, &QObject::destroyed, [scratch] { delete scratch; });
  test::wait_until([w] { return panel_read(*w); });
  w->_select_playlist_id(library.playlist_id);
  w->on_sync();
  const QString id = QString::number(library.playlist_id);
  test::wait_until(
      [w, &id] {
        const auto& tasks = A::tasks(*w);
        return !tasks.busy && (!tasks.worker || tasks.worker_settled) && panel_read(*w) &&
               A::ui(*w).device_playlists->scene_name(id) == QStringLiteral("晨泳");
      },
      30000);
  g_sync_boxes = dialogs->boxes();
  g_device_songs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root / "SWIM"))
    g_device_songs += entry.path().extension() == ".mp3";
  return w;
}

ui::MainWindow* new_device_window() { return connected_window(new_device); }

// The device folder of a connected window.
std::filesystem::path device_root(ui::MainWindow& w) {
  return A::ui(w).device_chip->current_device().value().mount_path.toStdString();
}

// Another run's hold on the window's device, as another program takes it: the flock on its lock file.
fs::UniqueFd hold_device(ui::MainWindow& w) {
  const std::filesystem::path data = device_root(w) / ".corvalen";
  fs::UniqueFd held(::open((data / domain::DEVICE_LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (held) ::flock(held.get(), LOCK_EX);
  return held;
}

bool idle(ui::MainWindow& w) {
  const auto& tasks = A::tasks(w);
  return !tasks.busy && (!tasks.worker || tasks.worker_settled);
}

// A re-sync in scene mode of 夜跑, which the device does not show: the scene link parked the songs
// it copied, as the sync's flow hands its outcome to the window.
ui::MainWindow* parked_sync_window() {
  auto* w = connected_window(morning_only_device);
  const std::filesystem::path root = device_root(*w);
  // The device stays connected for the refresh that follows the result.
  auto* only = new OnlyDevice(A::ui(*w).device_chip->current_device().value());
  QObject::connect(w, &QObject::destroyed, [only] { delete only; });
  application::SyncReport report;
  report.transferred = 7000;
  report.planned = {{QStringLiteral("add"), 7000}, {QStringLiteral("skip"), 3000}};
  report.elapsed_s = 412.6;
  application::VisibilityReport change;
  change.ok = true;
  change.state = application::STATE_STABLE;
  change.checked = {QStringLiteral("7")};
  change.visible = 3;
  change.parked = 10000;
  change.moved_to_parked = 7000;
  change.elapsed_ms = 5300;
  const application::SceneLink link{QStringLiteral("custom-swim-1"),
                                    {root, root / ".corvalen"},
                                    QStringLiteral("8"),
                                    QStringLiteral("夜跑"),
                                    false,
                                    {QStringLiteral("7")}};
  w->_sync_done(report, std::nullopt, application::SceneOutcome{link, change, QString()}, {QStringLiteral("晨泳")});
  test::wait_until([w] { return A::devices(*w).job_workers.empty() && panel_read(*w); });
  return w;
}

// A tick change while another run holds the device: the task says it waits, and its button names it.
ui::MainWindow* scene_change_waiting_window() {
  auto* w = connected_window(scene_device);
  auto* wait = new test::ScopedLockWait(std::chrono::minutes(10));  // the window's end cancels it
  auto* held = new fs::UniqueFd(hold_device(*w));
  QObject::connect(w, &QObject::destroyed, [wait, held] {
    delete held;
    delete wait;
  });
  w->_on_scene_check_changed(QStringLiteral("8"), false);
  const QString waiting = devices::waiting_text(device_root(*w));
  test::wait_until([w, waiting] { return A::feedback(*w)->currentMessage() == waiting; });
  return w;
}

// The same change whose wait for the device ran out: nothing was changed.
QStringList g_wait_boxes;
ui::MainWindow* scene_wait_ran_out_window() {
  auto* w = connected_window(scene_device);
  {
    const test::DialogsScope dialogs;
    const test::ScopedLockWait short_wait(std::chrono::milliseconds(300));
    const fs::UniqueFd held = hold_device(*w);
    w->_on_scene_check_changed(QStringLiteral("8"), false);
    test::wait_until([w] { return idle(*w); });
    g_wait_boxes = dialogs->boxes();
  }
  test::wait_until([w] { return A::devices(*w).job_workers.empty() && panel_read(*w); });
  return w;
}

void status_colour(Shot& shot, const QString& token, const QString& what) {
  auto& w = static_cast<ui::MainWindow&>(shot.window);
  shot.expect(A::feedback(w)->line()->styleSheet().contains(token), what);
}

const bool registered =
    add_state({.name = "window_device_synced",
               .build = [](const ui::Theme&) -> QWidget* { return synced_window(); },
               .check =
                   [](Shot& shot) {
                     auto& w = static_cast<ui::MainWindow&>(shot.window);
                     shot.expect(g_sync_boxes.isEmpty(), QStringLiteral("no box: ") + g_sync_boxes.join('\n'));
                     shot.expect(g_device_songs == 3, QStringLiteral("three songs on the device"));
                     shot.expect(A::feedback(w)->currentMessage().startsWith(QStringLiteral("同步完成: 已传输 3 首")),
                                 QStringLiteral("sync receipt: ") + A::feedback(w)->currentMessage());
                     status_colour(shot, shot.theme.dark ? "#9af0c2" : "#14663c", QStringLiteral("status ok_fg"));
                     shot.expect(A::ui(w).device_chip->current_device().has_value(), QStringLiteral("chip target"));
                     const std::optional<int64_t> id = w._current_playlist_id();
                     shot.expect(
                         id && A::ui(w).device_playlists->scene_name(QString::number(*id)) == QStringLiteral("晨泳"),
                         QStringLiteral("panel lists the synced 晨泳"));
                   }}) &&
    add_state({.name = "window_device_scene_mode",
               .build = [](const ui::Theme&) -> QWidget* {
                 auto* w = connected_window(scene_device);
                 A::ui(*w).device_playlists->set_scene_mode(true, false, false);
                 return w;
               },
               .check =
                   [](Shot& shot) {
                     auto& w = static_cast<ui::MainWindow&>(shot.window);
                     ui::SceneModeToggle* toggle = A::ui(w).device_playlists->mode_toggle();
                     shot.expect(toggle && toggle->isVisible(), QStringLiteral("mode toggle shown"));
                     if (toggle) shot.pixel(toggle, {6, 12}, shot.theme.dark ? "#5aa9f0" : "#2568ab", "scene toggle");
                   }}) &&
    add_state({.name = "window_device_menu",
               .build = [](const ui::Theme&) -> QWidget* {
                 auto* w = connected_window();
                 QMenu* menu = w->_device_menu();
                 menu->setAttribute(Qt::WA_DeleteOnClose, false);
                 QObject::connect(menu, &QObject::destroyed, w, [w] { w->deleteLater(); });
                 menu->setParent(nullptr, Qt::Popup);
                 return menu;
               },
               .check =
                   [](Shot& shot) {
                     auto* menu = qobject_cast<QMenu*>(&shot.window);
                     shot.expect(menu && menu->actions().value(0) &&
                                     menu->actions().value(0)->text() == QStringLiteral("游泳耳机 · 38%") &&
                                     menu->actions().value(0)->isChecked(),
                                 QStringLiteral("target entry with usage"));
                   }}) &&
    add_state({.name = "window_sync_failed",
               .build = [](const ui::Theme&) -> QWidget* {
                 auto* w = connected_window();
                 const QString failure = QStringLiteral("DeviceGoneError: ") + devices::TEXT_DEVICE_GONE;
                 w->_show_sync_result(ui::failure_headline(QStringLiteral("同步中..."), failure), failure,
                                      QStringLiteral("danger"));
                 return w;
               },
               .check =
                   [](Shot& shot) {
                     auto& w = static_cast<ui::MainWindow&>(shot.window);
                     shot.expect(A::feedback(w)->currentMessage().startsWith(ui::TEXT_DEVICE_UNPLUGGED),
                                 QStringLiteral("unplug headline"));
                     status_colour(shot, shot.theme.dark ? "#ffc2ba" : "#8f2b21", QStringLiteral("status danger_fg"));
                   }}) &&
    add_state({.name = "window_device_recovery_warning",
               .build = [](const ui::Theme&) -> QWidget* {
                 auto* w = connected_window(unfinished_device);
                 const std::filesystem::path root =
                     A::ui(*w).device_chip->current_device().value().mount_path.toStdString();
                 // Written after the connection was decided, so no prompt opens: the icon is the way back.
                 application::ParkedLog parked;
                 parked.state = application::STATE_APPLYING;
                 parked.done = 1;
                 parked.checked = QStringList{QStringLiteral("7")};
                 application::save_parked(fs::Beneath(root), root / ".corvalen", parked);
                 w->_rerender_device_playlists();
                 // The icon comes with the device's read again.
                 test::wait_until([w] { return A::ui(*w).device_playlists->recovery_warning_shown(); });
                 w->_show_sync_result(QStringLiteral("场景切换失败，可点击左栏警告图标继续或回滚"),
                                      QStringLiteral("OSError: 拒绝访问"), QStringLiteral("danger"));
                 return w;
               },
               .check =
                   [](Shot& shot) {
                     auto& w = static_cast<ui::MainWindow&>(shot.window);
                     QToolButton* icon = A::ui(w).device_playlists->recovery_warning;
                     shot.expect(icon && icon->isVisible(), QStringLiteral("warning icon shown"));
                     if (!icon) return;
                     // Some pixel of the button is the drawing's warn_fg.
                     const QColor want(shot.theme.warn_fg);
                     bool found = false;
                     for (int y = 0; y < icon->height() && !found; ++y)
                       for (int x = 0; x < icon->width() && !found; ++x)
                         found = test::colour_near(test::pixel_at(shot.image, icon->mapTo(&w, QPoint(x, y))), want, 3);
                     shot.expect(found, QStringLiteral("warning icon drawn in warn_fg"));
                   }}) &&
    add_state({.name = "window_device_initializing",
               .build = [](const ui::Theme&) -> QWidget* {
                 auto* w = new_device_window();
                 A::ui(*w).device_playlists->set_initializing();
                 return w;
               },
               .check =
                   [](Shot& shot) {
                     auto& w = static_cast<ui::MainWindow&>(shot.window);
                     QPushButton* action = A::ui(w).device_playlists->action;
                     shot.expect(
                         action->isVisible() && !action->isEnabled() && action->text() == QStringLiteral("正在初始化…"),
                         QStringLiteral("set-up action running"));
                   }}) &&
    add_state({.name = "window_cleanup_kept_copies",
               .build = [](const ui::Theme&) -> QWidget* {
                 auto* w = connected_window();
                 application::CleanupReport report;
                 report.ok = true;
                 report.count = 4;
                 report.bytes_released = 18 << 20;
                 report.conflicts = {QStringLiteral("晨光.mp3.off"), QStringLiteral("浪花.mp3.off")};
                 const ui::DeviceReceipt receipt = ui::MainWindow::_cleanup_parked_receipt(report);
                 w->_show_sync_result(receipt.headline, receipt.details, receipt.tone);
                 A::ui(*w).flash_label->set_mood(receipt.mood);
                 return w;
               },
               .check =
                   [](Shot& shot) {
                     auto& w = static_cast<ui::MainWindow&>(shot.window);
                     shot.expect(A::feedback(w)->currentMessage().startsWith(
                                     QStringLiteral("已清理 4 个副本，释放 18.0 MiB；2 个内容不同的副本已保留")),
                                 QStringLiteral("clean-up receipt"));
                     status_colour(shot, shot.theme.dark ? "#f7dda6" : "#7a5200", QStringLiteral("status warn_fg"));
                     shot.expect(A::ui(w).flash_label->mood() == QStringLiteral("happy"),
                                 QStringLiteral("mascot ends happy"));
                   }}) &&
    add_state({.name = "window_sync_parked",
               .build = [](const ui::Theme&) -> QWidget* { return parked_sync_window(); },
               .check =
                   [](Shot& shot) {
                     auto& w = static_cast<ui::MainWindow&>(shot.window);
                     const QString line = A::feedback(w)->line()->text();
                     shot.expect(
                         line == QStringLiteral("同步完成: 已传输 7000 首，停放隐藏 7000 首（「夜跑」未勾选显示），"
                                                "已存在 3000，用时 412.6 秒"),
                         QStringLiteral("headline: ") + line);
                     status_colour(shot, shot.theme.dark ? "#f7dda6" : "#7a5200", QStringLiteral("status warn_fg"));
                     ui::DeviceSyncedPlaylists* panel = A::ui(w).device_playlists;
                     QStringList ticked;
                     for (int i = 0; i < panel->list_widget->count(); ++i)
                       if (ui::SyncedRow* row = panel->row_at(i); row && row->circle()->is_checked())
                         ticked << row->backup_id();
                     shot.expect(ticked == QStringList{QStringLiteral("7")},
                                 QStringLiteral("only 晨泳 ticked: ") + ticked.join(','));
                   }}) &&
    add_state({.name = "window_scene_change_waiting",
               .build = [](const ui::Theme&) -> QWidget* { return scene_change_waiting_window(); },
               .check =
                   [](Shot& shot) {
                     auto& w = static_cast<ui::MainWindow&>(shot.window);
                     shot.expect(A::feedback(w)->currentMessage() == devices::waiting_text(device_root(w)),
                                 QStringLiteral("waiting line: ") + A::feedback(w)->currentMessage());
                     QPushButton* abort = A::ui(w).btn_abort;
                     shot.expect(abort->isVisible() && abort->text() == QStringLiteral("中止场景切换"),
                                 QStringLiteral("abort button names the task: ") + abort->text());
                   }}) &&
    add_state({.name = "window_scene_wait_ran_out",
               .build = [](const ui::Theme&) -> QWidget* { return scene_wait_ran_out_window(); },
               .check =
                   [](Shot& shot) {
                     auto& w = static_cast<ui::MainWindow&>(shot.window);
                     const QString line = A::feedback(w)->line()->text();
                     shot.expect(line == QStringLiteral("场景未切换：设备正被另一个任务使用，等待超时，设备上没有改动"),
                                 QStringLiteral("headline: ") + line);
                     shot.expect(!A::ui(w).device_playlists->recovery_warning_shown(),
                                 QStringLiteral("no warning icon"));
                     shot.expect(g_wait_boxes.size() == 1 && g_wait_boxes.value(0).startsWith(QStringLiteral("错误|")),
                                 QStringLiteral("the failure's box: ") + g_wait_boxes.join('\n'));
                     status_colour(shot, shot.theme.dark ? "#ffc2ba" : "#8f2b21", QStringLiteral("status danger_fg"));
                   }});

}  // namespace
}  // namespace corvalen::gallery
