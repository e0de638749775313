// Screenshot states of the device dialogs: the sync preview with one row of each common action.
#include "gallery.h"

#include "ui/preview_dialog.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

namespace corvalen::gallery {

namespace {

using domain::PreviewAction;

domain::PreviewItem preview_item(PreviewAction action, const char* name, int64_t bytes, const char* reason) {
  domain::PreviewItem item;
  item.action = action;
  item.device_name = QString::fromUtf8(name);
  item.bytes = bytes;
  item.reason = QString::fromUtf8(reason);
  return item;
}

QWidget* preview_dialog(const ui::Theme& t) {
  domain::SyncPlan plan;
  plan.device_free = 3'221'225'472;
  plan.items = {
      preview_item(PreviewAction::ADD, "晨泳/01 海阔天空.mp3", 8'421'337, "新歌"),
      preview_item(PreviewAction::UPDATE, "晨泳/02 夜空中最亮的星.flac", 31'337'000, "内容已变"),
      preview_item(PreviewAction::SKIP, "晨泳/03 平凡之路.mp3", 7'012'554, "已是最新"),
      preview_item(PreviewAction::DELETE, "旧歌单/老歌.mp3", 5'100'000, "不在任何歌单"),
  };
  return new ui::PreviewDialog(plan, nullptr, &t);
}

void check_preview_dialog(Shot& shot) {
  const bool dark = shot.theme.dark;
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
    shot.pixel(table ? table->viewport() : nullptr, {rect.right() - 3, rect.top() + 3},
               QString::fromUtf8(dark ? r.dark : r.light), QStringLiteral("row %1").arg(r.row));
  }
  shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, "window");
  auto* summary = shot.find<QLabel>();
  shot.expect(summary && summary->text().endsWith(QStringLiteral("\n新增 1  更新 1  跳过 1  将删除 1")), "summary");
  shot.expect(shot.find<QCheckBox>() != nullptr, "deletion confirmation");
  // OK waits for the confirmation and must look it.
  auto* ok = static_cast<ui::PreviewDialog*>(&shot.window)->ok_button();
  shot.expect(!ok->isEnabled(), "OK locked");
  shot.pixel(ok, {6, ok->height() / 2}, ui::flatten(shot.theme.track, shot.theme.window_bg), "locked OK", 6);
}

const bool registered = add_state({"preview_dialog", preview_dialog, check_preview_dialog});

}  // namespace

}  // namespace corvalen::gallery
