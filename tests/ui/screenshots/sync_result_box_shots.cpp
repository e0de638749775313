// The box "同步完成（有失败）" of a sync whose songs failed one after another, on a 1366x768 laptop
// screen that a window manager frames: its text is far taller than the screen, so the box shows it
// in a pane that scrolls, with the whole frame and the OK button on the screen.
#include "gallery.h"

#include "application/sync/sync_report.h"
#include "ui/common/dialogs.h"
#include "ui/common/scrolling_box.h"
#include "ui/main_window/main_window.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

namespace corvalen::gallery {
namespace {

QWidget* failed_sync_box(const ui::Theme&) {
  application::SyncReport report{.planned = {{QStringLiteral("add"), 60}}, .transferred = 20, .failed = 40};
  for (int i = 1; i <= 40; ++i)
    report.errors << QStringLiteral(
                         "周末合集/第 %1 首 · 很长很长的歌手名与乐队名 - 现场版（2019 重制，无损）.flac: "
                         "复制后校验失败（大小或 SHA-256 与来源不一致），已删除设备上的临时文件")
                         .arg(i);
  const QString headline = application::format_sync_result(report).first;
  return ui::message_box(nullptr, ui::BoxIcon::Warning, QStringLiteral("同步完成（有失败）"),
                         ui::sync_failure_text(headline, report.errors))
      .release();
}

void check_box(Shot& shot) {
  const QRect available = shot.window.screen()->availableGeometry();
  expect_frame_on_screen(shot);
  auto* box = qobject_cast<ui::ScrollingBox*>(&shot.window);
  shot.expect(box != nullptr, QStringLiteral("a text taller than the screen scrolls"));
  if (!box) return;
  QPushButton* ok = shot.find<QDialogButtonBox>()->button(QDialogButtonBox::Ok);
  shot.expect(ok && ok->isVisible() && available.contains(QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size())),
              QStringLiteral("the OK button on the screen"));
  QScrollBar* bar = box->text_pane()->verticalScrollBar();
  shot.expect(bar->isVisible() && bar->maximum() > 0, QStringLiteral("the text pane scrolls"));
  shot.expect(box->text_label()->text().contains(QStringLiteral("第 20 首")), QStringLiteral("the twentieth error"));
  shot.expect(!box->text_label()->text().contains(QStringLiteral("第 21 首")), QStringLiteral("no more than twenty"));
  shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, QStringLiteral("box background"));
}

const bool registered = add_state({.name = QStringLiteral("sync_failures_box_framed_1366x768"),
                                   .build = failed_sync_box,
                                   .check = check_box,
                                   .screen = QStringLiteral("1366x768"),
                                   .whole_screen = true,
                                   .ready = framed_on_screen});

}  // namespace
}  // namespace corvalen::gallery
