// Screenshot states of the device widgets: the top-bar chip in its looks, the device playlist
// section with rows in normal and in scene mode (with the first-time guide) and its guide button,
// and the custom device dialog after a successful probe.
#include "gallery.h"

#include "storage/manifest.h"
#include "ui/devices/custom_device_dialog.h"
#include "ui/devices/device_chip.h"
#include "ui/devices/device_panel_read.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/scenes/scene_widgets.h"
#include "ui/common/theme.h"
#include "ui/common/tooltip_text.h"
#include "ui/common/wrapped_text.h"
#include "util/fs.h"
#include "util/json.h"
#include "ui/ui_test_support.h"

#include <QDialog>
#include <cstdlib>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>

namespace corvalen::gallery {

namespace {

namespace stdfs = std::filesystem;

// A temporary folder that lives as long as the state's window.
class FolderOfWindow : public QObject {
 public:
  // Made a child of the window, this object is deleted by Qt together with it, and the
  // QTemporaryDir member then removes the folder from disk. Callers therefore create it with new
  // and keep no pointer.
  explicit FolderOfWindow(QObject* window) : QObject(window) {}
  stdfs::path path() const { return fs::to_path(dir_.path()); }

 private:
  QTemporaryDir dir_;
};

QColor mix(const QColor& over, const QColor& under, double opacity) {
  auto channel = [&](int a, int b) { return qRound(a * opacity + b * (1.0 - opacity)); };
  return QColor(channel(over.red(), under.red()), channel(over.green(), under.green()),
                channel(over.blue(), under.blue()));
}

// ---- the chip ----

devices::DiscoveredDevice chip_device(const stdfs::path& folder, const char* label) {
  devices::DiscoveredDevice d;
  d.mount_path = fs::from_path(folder);
  // The label doubles as the device key, so a chip can be told which device to select by passing
  // that device's own key.
  d.label = QString::fromUtf8(label);
  d.device_key = d.label;
  d.total_bytes = 100LL << 30;
  d.free_bytes = 63LL << 30;  // 37 % used
  d.writable = true;
  return d;
}

QWidget* device_chips(const ui::Theme& t) {
  auto* window = new QDialog;
  window->setWindowTitle(QStringLiteral("设备选择"));
  window->resize(300, 230);
  auto* folder = new FolderOfWindow(window);
  // The folder exists on disk, while the "unplugged" path beneath it is never created, so the
  // second device has a mount path with nothing there.
  const devices::DiscoveredDevice swim = chip_device(folder->path(), "SWIM");
  // Unplugged: the window shows the device it had as an offline placeholder.
  devices::DiscoveredDevice gone = chip_device(folder->path() / "unplugged", "RUN");
  gone.offline_placeholder = true;
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(12);
  auto add = [&](const char* name, const std::vector<devices::DiscoveredDevice>& devices,
                 const std::optional<QString>& key) {
    auto* chip = new ui::DeviceChip(t);
    chip->setObjectName(QString::fromLatin1(name));
    // The check samples fixed points, so the width must not follow the text. At 230 px, 37 % used
    // comes to about 85 px: x = 20 lies in the filled part and x = 150 beyond it.
    chip->setFixedWidth(230);
    chip->set_devices(devices, key);
    layout->addWidget(chip);
    return chip;
  };
  add("chipConnected", {swim}, swim.device_key);
  add("chipOffline", {gone}, gone.device_key);
  // The same device as in the first chip, so the two looks differ in nothing but the enabled
  // state. The lambda returns the chip for such final touches.
  add("chipDisabled", {swim}, swim.device_key)->setEnabled(false);
  // No device and no selected key: the detecting look must come from the flag alone.
  add("chipDetecting", {}, std::nullopt)->set_detecting(true);
  // The stretch takes the spare height below the chips, so they keep their own height and the
  // sampled y positions stay valid.
  layout->addStretch();
  return window;
}

void check_device_chips(Shot& shot) {
  const ui::Theme& t = shot.theme;
  const bool dark = t.dark;
  auto* connected = shot.find<ui::DeviceChip>(QStringLiteral("chipConnected"));
  auto* offline = shot.find<ui::DeviceChip>(QStringLiteral("chipOffline"));
  auto* disabled = shot.find<ui::DeviceChip>(QStringLiteral("chipDisabled"));
  auto* detecting = shot.find<ui::DeviceChip>(QStringLiteral("chipDetecting"));
  // These two colours are the full-strength ones. The disabled chip's expected colours are worked
  // out from them further down, so a change of palette needs an edit here and not there.
  const QString base = dark ? "#1d2733" : "#fefeff";
  const QString bar = dark ? "#5aa9f0" : "#2f7fd1";
  shot.pixel(&shot.window, {4, 4}, t.window_bg, "window");
  shot.pixel(connected, {150, 4}, base, "base beyond the fill");
  shot.pixel(connected, {20, 34}, bar, "capacity bar");
  shot.pixel(offline, {150, 4}, dark ? "#323a45" : "#d4dde7", "offline base");
  shot.pixel(offline, {20, 34}, dark ? "#323a45" : "#d4dde7", "offline: no bar");
  // The percentage sits at the right end; an offline chip leaves that end bare.
  shot.pixel(offline, {205, 18}, dark ? "#323a45" : "#d4dde7", "offline: no percentage");
  // The window background shows through a chip drawn at 55 %, so it is the lower colour of the
  // blend. name() turns the result into the hex text that Shot::pixel takes.
  shot.pixel(disabled, {150, 4}, mix(QColor(base), QColor(t.window_bg), 0.55).name(), "disabled base at 55 %");
  // Every layer at 55 %: the base over the window, the translucent fill, then the bar.
  const double fill_alpha = (dark ? 64 : 52) / 255.0;
  const QColor under = mix(QColor(base), QColor(t.window_bg), 0.55);
  // The fill is translucent already and is faded once more: in the dark theme 64 / 255 × 0.55 is
  // about 0.14, in the light one 52 / 255 × 0.55 about 0.11. The blends must run from the bottom
  // layer up, since each uses the one before as its background.
  const QColor filled = mix(QColor(t.accent), under, fill_alpha * 0.55);
  shot.pixel(disabled, {20, 34}, mix(QColor(bar), filled, 0.55).name(), "disabled bar at 55 %");
  shot.pixel(detecting, {150, 4}, base, "detecting base");
  // The 37% follows from chip_device: 63 of 100 GiB free leaves 37 used.
  shot.expect(connected->accessibleName() == QStringLiteral("同步目标设备：SWIM，已连接，37%"), "connected name");
  shot.expect(offline->accessibleName().startsWith(QStringLiteral("同步目标设备：RUN，离线")), "offline name");
  shot.expect(detecting->accessibleName() == QStringLiteral("同步目标设备：正在探测"), "detecting name");
}

// ---- the device playlist section ----

// A device folder "SWIM" with three records and a broken file.
stdfs::path write_sample_device(const stdfs::path& base) {
  // Returns the device's root; callers append ".corvalen" for the data folder. The parent folders
  // are made first because ofstream creates files but no directories.
  const stdfs::path root = base / "SWIM";
  const stdfs::path playlists = root / ".corvalen" / "playlists";
  stdfs::create_directories(playlists);
  auto entry = [](const char* title, const char* status) {
    return Json{{"title", title}, {"device_name", std::string(title) + ".mp3"}, {"status", status}};
  };
  auto write = [&](const char* name, const Json& json) { std::ofstream(playlists / name) << json.dump(); };
  // This record is both the newest and the one ticked in parked.json, so row 0 is the same
  // playlist in normal and in scene mode.
  write("p1.json", {{"id", "p1"},
                    {"name", "晨泳"},
                    {"updated_at", "2025-03-01T07:30:00Z"},
                    {"tracks", {entry("海阔天空", "done"), entry("平凡之路", "planned")}}});
  write("p2.json", {{"id", "p2"},
                    {"name", "周末长跑"},
                    {"updated_at", "2025-02-27T21:05:00Z"},
                    {"tracks", {entry("稻香", "done"), entry("晴天", "done")}}});
  // The oldest date and an empty track list: a playlist without tracks still has to get a row,
  // which makes the count of three in check_rows.
  write("p3.json",
        {{"id", "p3"}, {"name", "旧歌单"}, {"updated_at", "2025-01-05T08:00:00Z"}, {"tracks", Json::array()}});
  std::ofstream(playlists / "bad.json") << "{not json";
  std::ofstream(root / ".corvalen" / "parked.json") << R"({"state": "stable", "checked": ["p1"]})";
  return root;
}

// The section in a left-column pane, as the main window holds it.
QDialog* section_host(const ui::Theme& t, ui::DeviceSyncedPlaylists*& panel) {
  // The caller owns the returned window. The panel comes back through the reference parameter and
  // belongs to the window by way of the layouts, so it must not be deleted on its own.
  auto* window = new QDialog;
  window->setWindowTitle(QStringLiteral("设备歌单"));
  window->resize(400, 440);
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(16, 16, 16, 16);
  auto* pane = new QWidget;
  pane->setObjectName(QStringLiteral("playlistPane"));
  // Lets a style sheet background be painted on this plain widget, which the object name makes
  // addressable by a rule.
  pane->setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QVBoxLayout(pane);
  layout->setContentsMargins(14, 12, 14, 12);
  // The stretch comes before the panel, so spare height collects above it and the section sits at
  // the bottom of the pane.
  layout->addStretch(1);
  panel = new ui::DeviceSyncedPlaylists(t);
  layout->addWidget(panel);
  outer->addWidget(pane);
  return window;
}

QWidget* device_section(const ui::Theme& t, bool scene_mode) {
  ui::DeviceSyncedPlaylists* panel = nullptr;
  QDialog* window = section_host(t, panel);
  // A folder per build: a guide seen in one build would not show in the next.
  const stdfs::path root = write_sample_device((new FolderOfWindow(window))->path());
  // The three steps build on each other: the report from disk feeds the panel read, and both go to
  // set_result. They run directly here, so the rows have their data before the window is shown.
  const storage::BackupLoadResult result = storage::load_playlist_backups_report(root / ".corvalen");
  // What the window's worker reads beside the records: the ticks, the parked files, the guide.
  const ui::DevicePanelRead read = ui::read_device_panel({root, root / ".corvalen"}, result);
  panel->set_result(result, QStringLiteral("SWIM"), QStringLiteral("swim"),
                    {.device_root = root, .can_delete = true, .read = read});
  // A zero timer fires once events are processed, which happens after the builder has returned and
  // the gallery has shown the window. Scene mode is thus entered on a window that is already laid
  // out. The panel as context object cancels the call if it is destroyed first.
  if (scene_mode) QTimer::singleShot(0, panel, [panel] { panel->set_scene_mode(true, false); });
  return window;
}

void check_rows(Shot& shot, ui::DeviceSyncedPlaylists* panel) {
  // The folder holds four files in playlists/; the unreadable one must raise the count of broken
  // files and get no row.
  shot.expect(panel->list_widget->count() == 3, "three rows");
  shot.expect(panel->count->text() == QStringLiteral("1 个异常"), "broken file counted");
  // A title narrower than its size hint would be squeezed or cut off by what stands beside it.
  shot.expect(panel->title->isVisible() && panel->title->width() >= panel->title->sizeHint().width(), "title shown");
}

void check_device_section(Shot& shot) {
  auto* panel = shot.find<ui::DeviceSyncedPlaylists>();
  check_rows(shot, panel);
  ui::SyncedRow* first = panel->row_at(0);
  shot.expect(first && first->name() == QStringLiteral("晨泳"), "newest first");
  // Circles and dimming belong to scene mode, so the normal state must show neither even though
  // the parking log on disk ticks just one playlist.
  shot.expect(first && !first->circle() && !first->is_dimmed(), "normal rows: no circle, no dimming");
  shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, "window");
}

void check_device_section_scene(Shot& shot) {
  auto* panel = shot.find<ui::DeviceSyncedPlaylists>();
  check_rows(shot, panel);
  shot.expect(panel->scene_mode(), "scene mode");
  // Row 0 is the playlist listed in parked.json, row 1 one that is missing from it, which gives
  // one row of each look.
  ui::SyncedRow* ticked = panel->row_at(0);
  ui::SyncedRow* parked = panel->row_at(1);
  shot.expect(ticked && ticked->circle() && ticked->circle()->is_checked() && !ticked->is_dimmed(),
              "ticked row first, not dimmed");
  shot.expect(parked && parked->circle() && !parked->circle()->is_checked() && parked->is_dimmed(),
              "unticked row dimmed");
  if (ticked && parked && ticked->circle() && parked->circle()) {
    // The circles sit above the overlay: an unticked circle's centre is the same in both rows'
    // surroundings, while the row's own background beside the circle is darkened.
    const QPoint beside(parked->width() - 6, parked->height() / 2);
    const QPoint bright_beside = ticked->mapTo(&shot.window, beside);
    const QPoint dim_beside = parked->mapTo(&shot.window, beside);
    // Lightness runs from 0 to 255 and the gap must exceed 20: 180 against 210 passes, 195 against
    // 210 does not. Comparing the rows with each other avoids a fixed colour for each theme.
    shot.expect(shot.image.pixelColor(dim_beside).lightness() + 20 < shot.image.pixelColor(bright_beside).lightness(),
                "unticked row darkened");
    // The parked row's circle is the way back: inside its ring the pane's own colour, as on a
    // ticked row, and the ring stands out of it, in either theme.
    ui::SceneCheckCircle* circle = parked->circle();
    shot.pixel(circle, circle->rect().center(), ui::panel_solid(shot.theme), "inside the parked row's circle", 4);
    // The ring is read at x = 1 on the circle's left edge, halfway down. The image is indexed with
    // window coordinates here, without the origin that Shot::pixel adds, so this fits a picture
    // that starts at the window's own corner.
    const QColor ring = shot.image.pixelColor(circle->mapTo(&shot.window, QPoint(1, circle->height() / 2)));
    const QColor inside = shot.image.pixelColor(circle->mapTo(&shot.window, circle->rect().center()));
    // The absolute difference makes the test work both ways, for a ring darker than its inside and
    // for one that is lighter.
    shot.expect(std::abs(ring.lightness() - inside.lightness()) > 80,
                QStringLiteral("the parked row's ring %1 stands out of %2").arg(ring.name(), inside.name()));
  }
  auto* bubble = panel->scene_guide_bubble();
  shot.expect(bubble && bubble->isVisible() && panel->scene_guide_visible(), "first-time guide shown");
  if (bubble && bubble->isVisible()) {
    // Turns the bubble's position, taken as a screen position, into window coordinates. The colour
    // is sampled only if that corner lies inside the window; the visibility test above applies
    // either way.
    const QPoint at = bubble->pos() - shot.window.mapToGlobal(QPoint(0, 0));
    if (shot.window.rect().contains(at))
      shot.pixel(&shot.window, at + QPoint(bubble->width() / 2, 4), shot.theme.header_bg, "bubble body");
  }
}

QWidget* device_section_guide(const ui::Theme& t) {
  ui::DeviceSyncedPlaylists* panel = nullptr;
  QDialog* window = section_host(t, panel);
  const stdfs::path root = (new FolderOfWindow(window))->path() / "SWIM";
  // The folders exist but hold no records, and initialized = false tells the panel that the device
  // is new. This separates the guide from a device that merely has no playlists.
  stdfs::create_directories(root / ".corvalen" / "playlists");
  panel->set_result(storage::load_playlist_backups_report(root / ".corvalen"), QStringLiteral("SWIM"),
                    QStringLiteral("swim"), {.initialized = false, .device_root = root, .can_delete = true});
  return window;
}

void check_device_section_guide(Shot& shot) {
  auto* panel = shot.find<ui::DeviceSyncedPlaylists>();
  // The line break is part of the comparison, so this text must fill the first line by itself;
  // what follows it is left open.
  shot.expect(panel->empty->text().startsWith(QStringLiteral("这台设备还没初始化\n")), "not initialised text");
  QPushButton* action = panel->action;
  shot.expect(action->isVisible() && action->text() == QStringLiteral("初始化设备"), "guide button");
  shot.pixel(action, {4, action->height() / 2}, shot.theme.dark ? "#213447" : "#d7e6f6", "guide button fill");
}

// A read error that quotes a long path with no place to wrap: the column keeps its width.
const QString UNREADABLE_PATH =
    QStringLiteral("/media/swimmer/SWIM_PRO_2026/.corvalen/playlists_archive_of_the_summer_training_backups_2026");

QWidget* device_section_read_error(const ui::Theme& t) {
  ui::DeviceSyncedPlaylists* panel = nullptr;
  QDialog* window = section_host(t, panel);
  // The failure is made by hand, so no folder is needed and the quoted path does not have to
  // exist. The error text alone selects this look.
  storage::BackupLoadResult failed;
  failed.error = QStringLiteral("无法读取备份目录：") + UNREADABLE_PATH;
  panel->set_result(failed, QStringLiteral("SWIM"), QStringLiteral("swim"));
  return window;
}

void check_device_section_read_error(Shot& shot) {
  auto* panel = shot.find<ui::DeviceSyncedPlaylists>();
  // The label may hold a form of the text prepared for wrapping, so the text as written is fetched
  // for the comparison with the path.
  const QString shown = ui::written_text(*panel->empty);
  shot.expect(shown.endsWith(UNREADABLE_PATH), "the error quotes the path");
  shot.expect(panel->empty->toolTip() == ui::plain_tooltip(shown), "the whole text in the tooltip");
  // 400 is the width set in section_host. A label that could not break the path would raise the
  // window's minimum width, and this number would grow.
  shot.expect(shot.window.width() == 400, QStringLiteral("window width %1").arg(shot.window.width()));
  shot.expect(panel->action->isVisible() && panel->action->text() == QStringLiteral("重试"), "retry button");
}

// ---- the custom device dialog ----

QWidget* custom_device_dialog(const ui::Theme& t) {
  auto* dialog = new ui::CustomDeviceDialog(nullptr, {t, QString(), nullptr});
  // The folder belongs to the dialog, so it is still on disk while the probe runs and when the
  // picture is taken.
  const stdfs::path folder = (new FolderOfWindow(dialog))->path() / "SWIM";
  stdfs::create_directories(folder / "Music");
  dialog->set_path(fs::from_path(folder));
  dialog->set_alias(QStringLiteral("晨泳耳机"));
  dialog->probe();
  // The picture must show the result and not the running probe. The path is set before probe()
  // starts, and the builder returns after the worker has reported back.
  test::wait_until([dialog] { return !dialog->probing(); });  // the probe runs on the dialog's worker
  return dialog;
}

void check_custom_device_dialog(Shot& shot) {
  auto* dialog = static_cast<ui::CustomDeviceDialog*>(&shot.window);
  shot.expect(dialog->is_probe_ok(), "probe succeeded");
  shot.expect(dialog->status_text() == QStringLiteral("探测成功：设备可写，可以保存。"), "status text");
  auto* status = shot.find<QLabel>(QStringLiteral("probeStatus"));
  // The colour is read from the palette and not from the picture: smoothed letters blend into the
  // background, so no given pixel has to carry the exact text colour.
  shot.expect(status && status->palette().color(QPalette::WindowText) == QColor(shot.theme.ok_fg),
              "status in the success colour");
  shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, "window");
}

// The lambdas fix the scene flag, because a state's builder takes just the theme. The variable
// shares its name with one in another gallery source without a clash, as each sits in an unnamed
// namespace.
const bool registered =
    add_state({"device_chip", device_chips, check_device_chips}) &&
    add_state(
        {"device_playlists", [](const ui::Theme& t) { return device_section(t, false); }, check_device_section}) &&
    add_state({"device_playlists_scene", [](const ui::Theme& t) { return device_section(t, true); },
               check_device_section_scene}) &&
    add_state({"device_playlists_guide", device_section_guide, check_device_section_guide}) &&
    add_state({"device_playlists_read_error", device_section_read_error, check_device_section_read_error}) &&
    add_state({"custom_device_dialog", custom_device_dialog, check_custom_device_dialog});

}  // namespace

}  // namespace corvalen::gallery
