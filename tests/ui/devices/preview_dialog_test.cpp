// The sync preview: summary, rows and their colours, and the deletion lock on OK.
#include "support/ui/qt_print.h"
#include "ui/devices/preview_dialog.h"
#include "ui/common/theme.h"
#include "ui/ui_test_support.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

using domain::PreviewAction;
using domain::PreviewItem;
using domain::SyncPlan;

// The defaults let a test name only the fields it checks. The track stays unset, so a row built
// from this item has no file name to fall back on unless the test adds one.
PreviewItem item(PreviewAction action, QString device_name = {}, int64_t bytes = 0, QString reason = {}) {
  PreviewItem i;
  i.action = action;
  i.device_name = std::move(device_name);
  i.bytes = bytes;
  i.reason = std::move(reason);
  return i;
}

// QTableWidget::item returns null for a cell that was never filled, and the result is dereferenced
// here, so the row must exist and hold an item in each column. Callers check the row count first.
QStringList row_texts(const QTableWidget* table, int row) {
  QStringList out;
  for (int c = 0; c < table->columnCount(); ++c) out << table->item(row, c)->text();
  return out;
}

TEST(ActionColors, MixEachToneOverTheSolidPanel) {
  // Four actions are pinned to literal colours in each theme. The other four are checked below by
  // how they relate to these or to the theme.
  const struct {
    const Theme* theme;
    std::map<PreviewAction, QString> some;
  } cases[] = {
      {&LIGHT,
       {{PreviewAction::ADD, "#d7e5df"},
        {PreviewAction::UPDATE, "#dfebf8"},
        {PreviewAction::SKIP, "#eaeef1"},
        {PreviewAction::DELETE, "#e8d7d6"}}},
      {&DARK,
       {{PreviewAction::ADD, "#374c51"},
        {PreviewAction::UPDATE, "#2c3e54"},
        {PreviewAction::SKIP, "#343e4c"},
        {PreviewAction::DELETE, "#4b4852"}}},
  };
  for (const auto& c : cases) {
    const auto colors = action_colors(*c.theme);
    // The four literals plus OVER_CAPACITY, CONFLICT, UNAVAILABLE and FAILED make eight, so a new
    // action in the map fails here until it gets a check of its own.
    EXPECT_EQ(colors.size(), 8u);
    for (const auto& [action, hex] : c.some) EXPECT_EQ(colors.at(action), hex) << domain::to_text(action).toStdString();
    const QString panel = panel_solid(*c.theme);
    // Both warnings mix the same tone over the same panel and differ only in strength, 0.32
    // against 0.22, which keeps a row over capacity distinct from a conflict.
    EXPECT_EQ(colors.at(PreviewAction::OVER_CAPACITY), tint(c.theme->warn_fg, panel, 0.32));
    EXPECT_EQ(colors.at(PreviewAction::CONFLICT), tint(c.theme->warn_fg, panel, 0.22));
    EXPECT_EQ(colors.at(PreviewAction::UNAVAILABLE), colors.at(PreviewAction::SKIP));
    EXPECT_EQ(colors.at(PreviewAction::FAILED), colors.at(PreviewAction::DELETE));
  }
}

TEST(PreviewDialog, EmptyPlanStartsWithoutConfirmation) {
  SyncPlan plan;
  plan.device_free = 0;
  PreviewDialog dialog(plan, nullptr, &LIGHT);
  // The second line holds the counts per action. With no items it is empty, but the line break
  // before it stays.
  EXPECT_EQ(dialog.summary()->text(), QStringLiteral("待传输 0 字节 ｜ 设备可用 0 字节\n"));
  EXPECT_EQ(dialog.table()->rowCount(), 0);
  // The check box and the notice are created only when the plan calls for them, so both accessors
  // may return null and callers have to test for it.
  EXPECT_EQ(dialog.confirm_box(), nullptr);
  EXPECT_EQ(dialog.deletions_blocked(), nullptr);
  EXPECT_EQ(dialog.ok_button()->text(), QStringLiteral("开始同步"));
  EXPECT_TRUE(dialog.ok_button()->isEnabled());
  EXPECT_EQ(dialog.ok_button()->toolTip(), QStringLiteral("开始同步（不删除设备上已有文件）"));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("同步预览"));
  EXPECT_EQ(dialog.size(), QSize(760, 480));
  EXPECT_EQ(dialog.styleSheet(), dialog_qss(LIGHT));
}

TEST(PreviewDialog, RowsSummaryAndColoursFollowThePlan) {
  SyncPlan plan;
  // More than 32 bits can hold (4,294,967,295), so a narrowed free space would show up in the
  // summary.
  plan.device_free = 9876543210;
  // Only the ADD counts as transfer: 1,234,567 bytes. The 2048 bytes of the skipped file and the
  // 4096 of the deleted one appear in their rows but not in the total. SKIP comes twice and not
  // side by side, so its count of 2 has to be gathered over the whole plan.
  plan.items = {item(PreviewAction::SKIP, "a.mp3", 0, "已是最新"), item(PreviewAction::ADD, "b.flac", 1234567),
                item(PreviewAction::SKIP, "c.mp3", 2048), item(PreviewAction::DELETE, "old.mp3", 4096, "不在歌单")};
  PreviewDialog dialog(plan, nullptr, &DARK);
  EXPECT_EQ(dialog.summary()->text(),
            QStringLiteral("待传输 1,234,567 字节 ｜ 设备可用 9,876,543,210 字节\n跳过 2  新增 1  将删除 1"));
  const QTableWidget* table = dialog.table();
  EXPECT_EQ(table->objectName(), QStringLiteral("previewTable"));
  QStringList headers;
  for (int c = 0; c < 4; ++c) headers << table->horizontalHeaderItem(c)->text();
  EXPECT_EQ(headers, (QStringList{"动作", "设备文件名", "大小", "说明"}));
  ASSERT_EQ(table->rowCount(), 4);
  // A size of zero is shown as a dash, while the other sizes are grouped by thousands.
  EXPECT_EQ(row_texts(table, 0), (QStringList{"跳过", "a.mp3", "-", "已是最新"}));
  EXPECT_EQ(row_texts(table, 1), (QStringList{"新增", "b.flac", "1,234,567", ""}));
  EXPECT_EQ(row_texts(table, 2), (QStringList{"跳过", "c.mp3", "2,048", ""}));
  EXPECT_EQ(row_texts(table, 3), (QStringList{"将删除", "old.mp3", "4,096", "不在歌单"}));
  const auto colors = action_colors(DARK);
  // The background follows the action of the item at the same index and covers all four cells of a
  // row. The text keeps the theme's plain colour whatever the action.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(table->item(r, c)->background().color(), QColor(colors.at(plan.items[r].action))) << r << "," << c;
      EXPECT_EQ(table->item(r, c)->foreground().color(), QColor(DARK.text));
    }
  EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_FALSE(table->verticalHeader()->isVisible());
  // Row r has to stay plan.items[r], as the colour loop above assumes. Sorting by a header click
  // would break that link.
  EXPECT_FALSE(table->isSortingEnabled());
  ASSERT_NE(dialog.confirm_box(), nullptr);
  EXPECT_EQ(dialog.confirm_box()->text(), QStringLiteral("我确认删除设备上 1 个文件（仅限本应用管理的文件）"));
  EXPECT_EQ(dialog.confirm_box()->styleSheet(), QStringLiteral("color: ") + DARK.danger_fg + "; font-weight: 600;");
}

TEST(PreviewDialog, DeviceNameFallsBackToTheTrackFile) {
  SyncPlan plan;
  PreviewItem from_track = item(PreviewAction::ADD, {}, 10);
  // Only the last part of the path is shown, so the folder 专辑 drops out. The second item has
  // neither a device name nor a track, and its cell stays empty.
  from_track.track = domain::Track{.path = "/music/专辑/a.flac"};
  plan.items = {from_track, item(PreviewAction::UNAVAILABLE)};
  PreviewDialog dialog(plan, nullptr, &LIGHT);
  EXPECT_EQ(dialog.table()->item(0, 1)->text(), QStringLiteral("a.flac"));
  EXPECT_EQ(dialog.table()->item(1, 1)->text(), QString());
  EXPECT_EQ(dialog.summary()->text(), QStringLiteral("待传输 10 字节 ｜ 设备可用 0 字节\n新增 1  不可用 1"));
}

// The lock on OK through every tick and untick; counts in the texts are never grouped.
TEST(PreviewDialog, DeletionsLockOkUntilConfirmed) {
  SyncPlan plan;
  // 1234 is large enough for grouping to show: the count has to read 1234, while the size cell of
  // 1000 bytes reads 1,000. Deletions add nothing to the transfer total, which stays 0.
  for (int i = 0; i < 1234; ++i) plan.items.push_back(item(PreviewAction::DELETE, QString("d%1.mp3").arg(i), 1000));
  PreviewDialog dialog(plan, nullptr, &LIGHT);
  const QString ok_text = QStringLiteral("开始同步（含删除 1234）");
  QCheckBox* box = dialog.confirm_box();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QStringLiteral("我确认删除设备上 1234 个文件（仅限本应用管理的文件）"));
  EXPECT_EQ(dialog.summary()->text(), QStringLiteral("待传输 0 字节 ｜ 设备可用 0 字节\n将删除 1234"));
  EXPECT_EQ(dialog.table()->item(0, 2)->text(), QStringLiteral("1,000"));

  // The tooltip has three wordings, not two: the one at the start explains that the plan deletes
  // files, and the one after an untick is shorter.
  const struct {
    bool tick;
    bool enabled;
    const char* tooltip;
  } steps[] = {
      {false, false, "有删除操作：先勾选「确认删除」后才能开始同步"},
      {true, true, "开始同步（含删除已勾选的设备文件）"},
      {false, false, "先勾选「确认删除」后才能开始同步"},
      {true, true, "开始同步（含删除已勾选的设备文件）"},
  };
  bool first = true;
  for (const auto& s : steps) {
    // The first step looks at the dialog as built, before any toggle. Each later step flips the
    // box, so the toggled signal really fires.
    if (!first) box->setChecked(s.tick);
    first = false;
    EXPECT_EQ(dialog.ok_button()->isEnabled(), s.enabled) << s.tooltip;
    EXPECT_EQ(dialog.ok_button()->toolTip(), QString::fromUtf8(s.tooltip));
    EXPECT_EQ(dialog.ok_button()->text(), ok_text);
  }
  // The box is still ticked from the last step and OK was enabled, so this shows that the handler
  // goes by the state it is given. 1 is Qt::PartiallyChecked, and 2 would be Qt::Checked.
  dialog._on_toggle(1);  // partly checked is no confirmation
  EXPECT_FALSE(dialog.ok_button()->isEnabled());
}

// A plan that holds its deletions back says why above the rows; the reason names a file of the
// device, so it is shown as written, never as markup.
TEST(PreviewDialog, APlanThatHoldsDeletionsBackSaysWhy) {
  SyncPlan plan;
  plan.items = {item(PreviewAction::ADD, "a.mp3", 1)};
  // The name carries a tag because text() returns the raw string in either format. Only the
  // PlainText check below shows that the tag is displayed and not turned into bold type.
  plan.deletions_blocked = QStringLiteral("歌单备份损坏（<b>2</b>.json），无法确认共享关系：本次不删除任何文件");
  PreviewDialog dialog(plan, nullptr, &LIGHT);
  QLabel* blocked = dialog.deletions_blocked();
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->text(), plan.deletions_blocked);
  EXPECT_EQ(blocked->textFormat(), Qt::PlainText);
  EXPECT_TRUE(blocked->wordWrap());
  // The notice alone locks nothing. The lock comes from DELETE items, and this plan has none, so
  // OK is open from the start.
  EXPECT_EQ(dialog.confirm_box(), nullptr);
  EXPECT_TRUE(dialog.ok_button()->isEnabled());
  // With kept_for_others and held_back left at their defaults there is nothing to count, and the
  // label is not created.
  EXPECT_EQ(dialog.kept_files(), nullptr);
}

// The files the playlist let go that the plan leaves on the device are counted in one line.
TEST(PreviewDialog, CountsTheFilesLetGoThatStay) {
  SyncPlan plan;
  plan.items = {item(PreviewAction::ADD, "a.mp3", 1)};
  // The line gives the sum first and then its parts: 2 + 1 = 3 files still on the device.
  plan.kept_for_others = 2;
  plan.held_back = 1;
  PreviewDialog dialog(plan, nullptr, &LIGHT);
  ASSERT_NE(dialog.kept_files(), nullptr);
  EXPECT_EQ(dialog.kept_files()->text(),
            QStringLiteral("已移出歌单的 3 个文件仍在设备上（其它歌单仍在使用 2 个，等待歌单备份修复 1 个）"));
}

// How each way of leaving ends: only OK (while unlocked) accepts.
TEST(PreviewDialog, OnlyAnUnlockedOkAccepts) {
  enum Exit { ReturnLocked, ReturnUnlocked, OkUnlocked, Escape, Cancel, Close };
  // -1 is neither Accepted (1) nor Rejected (0), so exec() can return it only through the explicit
  // done(-1) of the locked case.
  const struct {
    Exit exit;
    int result;
  } cases[] = {{ReturnLocked, -1},          {ReturnUnlocked, QDialog::Accepted}, {OkUnlocked, QDialog::Accepted},
               {Escape, QDialog::Rejected}, {Cancel, QDialog::Rejected},         {Close, QDialog::Rejected}};
  for (const auto& c : cases) {
    SyncPlan plan;
    plan.items = {item(PreviewAction::ADD, "a.mp3", 1), item(PreviewAction::DELETE, "b.mp3", 1)};
    PreviewDialog dialog(plan, nullptr, &LIGHT);
    bool finished = false;
    QObject::connect(&dialog, &QDialog::finished, [&] { finished = true; });
    // exec() blocks until the dialog ends, so the script is queued beforehand and runs inside the
    // dialog's own event loop.
    QTimer::singleShot(0, &dialog, [&] {
      // Escape, Cancel and Close also run with the box ticked, which shows that they reject even
      // when OK is unlocked.
      if (c.exit != ReturnLocked) dialog.confirm_box()->setChecked(true);
      switch (c.exit) {
        case ReturnLocked:
          QTest::keyClick(&dialog, Qt::Key_Return);
          // Gives a wrongly accepted Return time to take effect before the check. The dialog is
          // still open afterwards, and without done(-1) exec() would never return.
          test::pump_events(20);
          EXPECT_FALSE(finished);
          dialog.done(-1);
          break;
        case ReturnUnlocked: QTest::keyClick(&dialog, Qt::Key_Return); break;
        case OkUnlocked: dialog.ok_button()->click(); break;
        case Escape: QTest::keyClick(&dialog, Qt::Key_Escape); break;
        case Cancel: dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click(); break;
        case Close: dialog.close(); break;
      }
    });
    EXPECT_EQ(dialog.exec(), c.result) << int(c.exit);
  }
}

}  // namespace
}  // namespace corvalen::ui
