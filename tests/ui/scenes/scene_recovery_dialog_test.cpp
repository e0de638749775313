// The recovery question: its wording, the two choices with their one log line each, and closing
// without a choice.
#include "support/log_capture.h"
#include "support/ui/qt_print.h"
#include "ui/scenes/scene_recovery_dialog.h"
#include "ui/common/theme.h"
#include "ui/ui_test_support.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

// Passed to the log capture in the exit test, whose expected lines are read back through that
// capture.
constexpr const char* LOGGER = "corvalen.ui.scene_recovery_dialog";

// The wording function is called on its own, without a dialog. The rows pin that it neither clamps
// nor swaps: 7 of 3 and a total of -1 come out as given, and 3000000000, which is past the 32-bit
// signed limit of 2147483647, keeps all its digits.
TEST(RecoveryPromptText, WritesBothNumbersAsTheyAre) {
  const struct {
    qint64 done, total;
    const char* text;
  } cases[] = {
      {0, 0, "上次场景变更未完成（已完成 0/0）。"},
      {7, 3, "上次场景变更未完成（已完成 7/3）。"},
      {12345, -1, "上次场景变更未完成（已完成 12345/-1）。"},
      {3000000000LL, 3000000001LL, "上次场景变更未完成（已完成 3000000000/3000000001）。"},
  };
  for (const auto& c : cases) EXPECT_EQ(recovery_prompt_text(c.done, c.total), QString::fromUtf8(c.text));
}

TEST(SceneRecoveryDialog, BuildsTitleHintAndButtons) {
  SceneRecoveryDialog dialog(nullptr, {.done = 3, .total = 10, .theme = &DARK});
  EXPECT_EQ(dialog.objectName(), QStringLiteral("sceneRecoveryDialog"));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("上次场景变更未完成"));
  EXPECT_EQ(dialog.styleSheet(), dialog_qss(DARK));
  // Found by object name because the dialog offers no accessor for it here; the assertion ends the
  // test before the pointer is used.
  auto* title = dialog.findChild<QLabel*>(QStringLiteral("dialogTitle"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), QStringLiteral("上次场景变更未完成（已完成 3/10）。"));
  EXPECT_TRUE(title->wordWrap());
  EXPECT_EQ(dialog.hint()->text(), QStringLiteral("继续：接着上次的目标完成，已经改过的文件不会重复处理。\n"
                                                  "回滚：把设备恢复到这次变更之前的样子。"));
  EXPECT_EQ(dialog.hint()->objectName(), QStringLiteral("dialogHint"));
  EXPECT_EQ(dialog.continue_button()->objectName(), QStringLiteral("primaryAction"));
  // The exit test depends on this: its Return row sends the key to the dialog, which presses its
  // default button.
  EXPECT_TRUE(dialog.continue_button()->isDefault());
  // An empty name keeps style rules that select by `#primaryAction` off this button, so the two
  // choices stay distinct.
  EXPECT_TRUE(dialog.rollback_button()->objectName().isEmpty());
  EXPECT_EQ(dialog.rollback_button()->text(), QStringLiteral("回滚到变更前"));
  EXPECT_FALSE(dialog.choice());

  // Without options the counts fall back to 0/0 and the theme to the one current for the widget.
  SceneRecoveryDialog plain;
  EXPECT_EQ(plain.findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(),
            QStringLiteral("上次场景变更未完成（已完成 0/0）。"));
  EXPECT_EQ(plain.theme(), current_theme(&plain));
}

// What `exec` leaves behind for each way of closing: the choice, the result and the log lines.
TEST(SceneRecoveryDialog, EachExitLeavesItsChoiceAndLogLine) {
  enum Exit { Return, Continue, Rollback, Escape, CloseButton };
  const struct {
    Exit exit;
    std::optional<QString> choice;
    int result;
    QStringList info;
  } cases[] = {
      {Return, CHOICE_CONTINUE, QDialog::Accepted, {"UI 点击: 恢复对话框 continue（已完成 3/10）"}},
      {Continue, CHOICE_CONTINUE, QDialog::Accepted, {"UI 点击: 恢复对话框 continue（已完成 3/10）"}},
      {Rollback, CHOICE_ROLLBACK, QDialog::Accepted, {"UI 点击: 恢复对话框 rollback（已完成 3/10）"}},
      {Escape, std::nullopt, QDialog::Rejected, {}},
      {CloseButton, std::nullopt, QDialog::Rejected, {}},
  };
  // Each row gets a new capture and a new dialog, so a choice or log line left by one exit cannot
  // satisfy the next.
  for (const auto& c : cases) {
    test::LogCapture logs(LOGGER);
    SceneRecoveryDialog dialog(nullptr, {.done = 3, .total = 10, .theme = &LIGHT});
    std::optional<QString> choice_at_close;
    // Reads the choice while `finished` is being emitted. A dialog that stored it after accepting
    // would pass the check after `exec` but fail this one.
    QObject::connect(&dialog, &QDialog::finished, [&] { choice_at_close = dialog.choice(); });
    // `exec` blocks in its own event loop, so the action has to be queued beforehand; the zero
    // timer fires once that loop runs. Called directly before `exec`, it would act on a dialog
    // that is not running yet.
    QTimer::singleShot(0, &dialog, [&] {
      switch (c.exit) {
        case Return: QTest::keyClick(&dialog, Qt::Key_Return); break;
        case Continue: dialog.continue_button()->click(); break;
        case Rollback: dialog.rollback_button()->click(); break;
        case Escape: QTest::keyClick(&dialog, Qt::Key_Escape); break;
        case CloseButton: dialog.close(); break;
      }
    });
    const int result = dialog.exec();
    EXPECT_EQ(result, c.result) << int(c.exit);
    EXPECT_EQ(dialog.choice(), c.choice) << int(c.exit);
    EXPECT_EQ(choice_at_close, c.choice) << int(c.exit);
    EXPECT_EQ(logs.messages(INFO), c.info) << int(c.exit);
    // The total over all captured lines must equal the INFO count, so an extra line at another
    // level fails too. For Escape and close both are 0.
    EXPECT_EQ(logs.lines().size(), c.info.size()) << int(c.exit);
    EXPECT_EQ(dialog.done_count(), 3);
    EXPECT_EQ(dialog.total_count(), 10);
  }
}

}  // namespace
}  // namespace corvalen::ui
