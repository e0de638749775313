// Screenshot states of the device dialogs: the sync preview with one row of each common action,
// the device backups window over a small device folder, in normal and in scene mode, and the
// question before a playlist's record goes, for a name with markup and no blank.
#include "gallery.h"

#include "support/ui/tooltips.h"
#include "ui/devices/device_backup_row.h"
#include "ui/devices/device_backups_dialog.h"
#include "ui/devices/device_delete_dialogs.h"
#include "ui/devices/preview_dialog.h"
#include "ui/scenes/scene_widgets.h"
#include "ui/common/theme.h"
#include "ui/common/wrapped_text.h"
#include "util/fs.h"

#include <QListWidget>
#include <QScreen>
#include <QTableWidget>
#include <QTemporaryDir>
#include <fstream>
#include <memory>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

namespace corvalen::gallery {

namespace {

using domain::PreviewAction;

// The text arguments are UTF-8 literals, so both go through fromUtf8. The row's place in the table
// comes from the order in which sample_plan lists these items.
domain::PreviewItem preview_item(PreviewAction action, const char* name, int64_t bytes, const char* reason) {
  domain::PreviewItem item;
  item.action = action;
  item.device_name = QString::fromUtf8(name);
  item.bytes = bytes;
  item.reason = QString::fromUtf8(reason);
  return item;
}

// One row of every action; a plan made while another playlist's backup on the device cannot be
// read holds its deletion back and says why.
domain::SyncPlan sample_plan(bool deletions_blocked) {
  // The plan carries either a DELETE row or a reason for holding deletions back, never both. The
  // two preview checks lean on this: one looks for the confirmation box, the other for its
  // absence.
  domain::SyncPlan plan;
  // 3'221'225'472 bytes are 3 GiB (3 × 2^30), far more than the roughly 40 MB of the ADD and
  // UPDATE rows together, so free space is no obstacle in either state.
  plan.device_free = 3'221'225'472;
  plan.items = {
      preview_item(PreviewAction::ADD, "晨泳/01 海阔天空.mp3", 8'421'337, "新歌"),
      preview_item(PreviewAction::UPDATE, "晨泳/02 夜空中最亮的星.flac", 31'337'000, "内容已变"),
      preview_item(PreviewAction::SKIP, "晨泳/03 平凡之路.mp3", 7'012'554, "已是最新"),
  };
  if (deletions_blocked) {
    plan.deletions_blocked = QStringLiteral(
        "「跑步」的歌单备份损坏（2.json），无法确认共享关系：本次不删除任何文件，1 个待删除的文件等备份修复后再删除");
    plan.kept_for_others = 2;
    plan.held_back = 1;
  } else
    plan.items.push_back(preview_item(PreviewAction::DELETE, "旧歌单/老歌.mp3", 5'100'000, "不在任何歌单"));
  return plan;
}

// Built without a parent: the gallery's main loop puts the returned window in a unique_ptr and
// destroys it after the shot.
QWidget* preview_dialog(const ui::Theme& t) { return new ui::PreviewDialog(sample_plan(false), nullptr, &t); }

void check_preview_dialog(Shot& shot) {
  const bool dark = shot.theme.dark;
  // Row numbers follow the item order in sample_plan: 0 is ADD, 1 UPDATE, 2 SKIP and 3 DELETE.
  // Reordering the plan means reordering these colours too.
  const struct {
    int row;
    const char* light;
    const char* dark;
  } rows[] = {
      {0, "#d7e5df", "#374c51"}, {1, "#dfebf8", "#2c3e54"}, {2, "#eaeef1", "#343e4c"}, {3, "#e8d7d6", "#4b4852"}};
  auto* table = shot.find<QTableWidget>(QStringLiteral("previewTable"));
  for (const auto& r : rows) {
    QTableWidgetItem* cell = table ? table->item(r.row, 3) : nullptr;
    const QRect rect = cell ? table->visualItemRect(cell) : QRect();
    // The table's items are laid out in viewport coordinates, so the point is given relative to
    // the viewport and not to the table, whose header would shift it. The sample lies 3 px in from
    // the cell's top right corner.
    shot.pixel(table ? table->viewport() : nullptr, {rect.right() - 3, rect.top() + 3},
               QString::fromUtf8(dark ? r.dark : r.light), QStringLiteral("row %1").arg(r.row));
  }
  shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, "window");
  auto* summary = shot.find<QLabel>();
  // One item of each action gives the four counts of 1. Just the ending is compared, so the text
  // before the line break may change freely.
  shot.expect(summary && summary->text().endsWith(QStringLiteral("\n新增 1  更新 1  跳过 1  将删除 1")), "summary");
  shot.expect(shot.find<QCheckBox>() != nullptr, "deletion confirmation");
  // OK waits for the confirmation and must look it.
  auto* ok = static_cast<ui::PreviewDialog*>(&shot.window)->ok_button();
  shot.expect(!ok->isEnabled(), "OK locked");
  // The expected colour is worked out from the track colour over the window background, because
  // Shot::pixel compares against one plain colour that QColor can parse. The tolerance of 6 leaves
  // room for rounding in the blend.
  shot.pixel(ok, {6, ok->height() / 2}, ui::flatten(shot.theme.track, shot.theme.window_bg), "locked OK", 6);
}

// Copies go ahead, no file is deleted, and the dialog says why in full above the rows.
QWidget* preview_dialog_deletions_blocked(const ui::Theme& t) {
  return new ui::PreviewDialog(sample_plan(true), nullptr, &t);
}

void check_preview_dialog_deletions_blocked(Shot& shot) {
  // The cast is unchecked: it holds because this check is registered together with the builder
  // that returns a PreviewDialog.
  auto* dialog = static_cast<ui::PreviewDialog*>(&shot.window);
  QLabel* blocked = dialog->deletions_blocked();
  shot.expect(blocked && blocked->isVisible() && test::shows_whole_text(*blocked), "the reason is shown whole");
  QLabel* kept = dialog->kept_files();
  shot.expect(kept && kept->isVisible() && test::shows_whole_text(*kept), "the files that stay are counted");
  // With deletions held back the plan has no DELETE row, so there is nothing to confirm and OK
  // must be usable at once, unlike in the plain preview, where it starts locked.
  shot.expect(shot.find<QCheckBox>() == nullptr, "no deletion to confirm");
  shot.expect(dialog->ok_button()->isEnabled(), "OK starts the copies");
}

// One device folder for every backups state of the run: three records, a broken file, and a
// parking log that shows the first record only.
const devices::DeviceFolders& sample_device() {
  // Both statics live until the program ends, and the temporary folder is removed with them. A
  // filled dir marks the folder as written, so later calls, in the other mode or theme, return the
  // same paths without writing again.
  static std::unique_ptr<QTemporaryDir> dir;
  static devices::DeviceFolders folders;
  if (dir) return folders;
  dir = std::make_unique<QTemporaryDir>();
  const std::filesystem::path root = fs::to_path(dir->path()) / "SWIM";
  // The first path is the device's root, the second the data folder inside it. Records go to
  // playlists/ under the data folder, the parking log directly into it.
  folders = {root, root / ".corvalen"};
  std::filesystem::create_directories(folders.data_root / "playlists");
  auto write = [&](const char* name, const Json& json) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete before a window starts to load it.
    std::ofstream(folders.data_root / "playlists" / name) << json.dump();
  };
  auto entry = [](const char* title, const char* artist, const char* status) {
    return Json{{"title", title}, {"artist", artist}, {"device_name", std::string(title) + ".mp3"}, {"status", status}};
  };
  // This record has the latest updated_at and four tracks, two done and two planned. The window
  // check expects it in row 0, selected, with 4 rows in the track table.
  write("p1.json", {{"id", "p1"},
                    {"name", "晨泳"},
                    {"updated_at", "2025-03-01T07:30:00Z"},
                    {"tracks",
                     {entry("海阔天空", "Beyond", "done"), entry("夜空中最亮的星", "逃跑计划", "done"),
                      entry("平凡之路", "朴树", "planned"), entry("光年之外", "邓紫棋", "planned")}}});
  write("p2.json", {{"id", "p2"},
                    {"name", "周末长跑"},
                    {"updated_at", "2025-02-27T21:05:00Z"},
                    {"tracks", {entry("稻香", "周杰伦", "done"), entry("晴天", "周杰伦", "done")}}});
  // A sparse but readable record: no updated_at, and a track with nothing but a title. It still
  // has to count among the 3 readable backups.
  write("p3.json", {{"id", "p3"}, {"name", "旧歌单"}, {"tracks", {Json{{"title", "老歌"}}}}});
  // Text that does not parse as JSON; it must show up as the 1 skipped file in the status text and
  // not as a fourth row.
  std::ofstream(folders.data_root / "playlists" / "bad.json") << "{not json";
  std::ofstream(folders.data_root / "parked.json") << R"({"state": "stable", "checked": ["p1"]})";
  return folders;
}

ui::DeviceBackupsDialog* backups_window(const ui::Theme& t, bool scene_mode) {
  const devices::DeviceFolders& device = sample_device();
  auto* window = new ui::DeviceBackupsDialog(device, QStringLiteral("SWIM"), device.data_root / "library.db",
                                             {.theme = &t, .can_delete = true});
  window->set_scene_mode(scene_mode);
  // Loading goes on after the constructor returns, so the builder waits here, for a bounded time;
  // otherwise the picture could show a list that is still empty.
  window->wait_for_load(test::SHOWN_BOUND_MS);
  return window;
}

void check_backups_window(Shot& shot) {
  auto* window = static_cast<ui::DeviceBackupsDialog*>(&shot.window);
  shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, "window");
  shot.expect(window->status->text() == QStringLiteral("3 份备份可读，1 个文件异常（已跳过）"), "status text");
  shot.expect(window->list_widget->count() == 3 && window->list_widget->currentRow() == 0, "rows, newest selected");
  shot.expect(window->track_table->rowCount() == 4, "tracks of the selected record");
  auto* restore = window->restore_button;
  shot.expect(restore->isVisible() && restore->isEnabled(), "restore offered");
  shot.pixel(restore, {6, restore->height() / 2}, shot.theme.accent_button_bg, "restore button");
}

void check_backups_scene(Shot& shot) {
  // Everything asked of the normal window must hold in scene mode as well: same status, rows,
  // selection and restore button. The lines below add just the ticks.
  check_backups_window(shot);
  auto* window = static_cast<ui::DeviceBackupsDialog*>(&shot.window);
  // If a row has no widget or one of another type, qobject_cast gives null and the expectation
  // below fails with its message instead of crashing the gallery.
  auto* first = qobject_cast<ui::BackupRow*>(window->list_widget->itemWidget(window->list_widget->item(0)));
  auto* second = qobject_cast<ui::BackupRow*>(window->list_widget->itemWidget(window->list_widget->item(1)));
  shot.expect(first && first->circle() && first->circle()->is_checked(), "first record ticked");
  shot.expect(second && second->circle() && !second->circle()->is_checked(), "second record not ticked");
}

// A device playlist's name is outside text: one with markup and no blank shows as written and
// wraps inside the dialog, which keeps to the screen.
const QString LONG_NAME = QStringLiteral("<b>SWIM</b>_") + QString(200, QLatin1Char('W')) + QStringLiteral("_2026");

void check_parked_choice_long_name(Shot& shot) {
  shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, "window");
  auto* heading = shot.find<QLabel>();
  // The name is 217 characters long with markup at its start. Comparing the written text shows
  // that the tags were kept as characters and not taken as formatting.
  shot.expect(heading && ui::written_text(*heading) ==
                             QStringLiteral("删除设备歌单记录「") + LONG_NAME + QStringLiteral("」？"),
              "the whole name as written");
  shot.expect(heading && test::shows_whole_text(*heading), "nothing of the name is cut off");
  // More than three line heights means the heading takes at least part of a fourth line, which a
  // name kept on one line could not reach.
  shot.expect(heading && heading->height() > 3 * heading->fontMetrics().lineSpacing(), "the name wraps");
  const QRect screen = shot.window.screen()->availableGeometry();
  shot.expect(screen.contains(shot.window.frameGeometry()),
              QStringLiteral("dialog %1x%2 within the screen").arg(shot.window.width()).arg(shot.window.height()));
  // Fitting the screen is not enough: a dialog stretched by the name could still fit a wide one,
  // so its width is also held below half the screen.
  shot.expect(shot.window.width() < screen.width() / 2, "the dialog does not grow with the name");
}

// The initialiser runs before main and adds the states in this order, which is also the order of
// their shots. add_state returns true, so the && chain goes through to its end. LONG_NAME is read
// when a state is built, after start-up has finished.
const bool registered =
    add_state({"preview_dialog", preview_dialog, check_preview_dialog}) &&
    add_state({"preview_dialog_deletions_blocked", preview_dialog_deletions_blocked,
               check_preview_dialog_deletions_blocked}) &&
    add_state({"parked_choice_long_name",
               [](const ui::Theme&) -> QWidget* { return new ui::ParkedChoiceDialog(LONG_NAME, 4, 3); },
               check_parked_choice_long_name}) &&
    add_state({"device_backups", [](const ui::Theme& t) -> QWidget* { return backups_window(t, false); },
               check_backups_window}) &&
    add_state({"device_backups_scene", [](const ui::Theme& t) -> QWidget* { return backups_window(t, true); },
               check_backups_scene});

}  // namespace

}  // namespace corvalen::gallery
