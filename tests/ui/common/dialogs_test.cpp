#include "ui/common/dialogs.h"

#include "support/ui/scripted_dialogs.h"
#include "support/ui/tooltips.h"
#include "ui/common/scrolling_box.h"
#include "ui/common/wrapped_text.h"
#include "ui/ui_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

namespace corvalen::ui {
namespace {

// Answers the next modal box as soon as it is up, after `inspect` has looked at it.
void answer_next_box(std::function<void(QMessageBox&)> inspect) {
  QTimer::singleShot(0, [inspect] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    inspect(*box);
  });
}

// Outside text (file names, server errors) in a box is never read as markup.
TEST(QtDialogs, BoxesShowTheirTextAsPlainText) {
  test::ui_app();
  QtDialogs qt_impl;
  Dialogs& qt = qt_impl;
  Qt::TextFormat format = Qt::RichText;
  QString title;
  answer_next_box([&](QMessageBox& box) {
    format = box.textFormat();
    title = box.windowTitle();
    box.button(QMessageBox::No)->click();
  });
  const auto answer = qt.message(nullptr, BoxIcon::Question, QStringLiteral("确认"), QStringLiteral("<b>a&b</b>"),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
  EXPECT_EQ(answer, QMessageBox::No);
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(title, QStringLiteral("确认"));

  int pressed = -2;
  answer_next_box([&](QMessageBox& box) {
    format = box.textFormat();
    box.buttons().at(1)->click();
  });
  pressed = qt.choice(nullptr, BoxIcon::Warning, QStringLiteral("删除"), QStringLiteral("<i>x</i>"),
                      {QStringLiteral("只删记录"), QStringLiteral("连同文件")});
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(pressed, 1);
}

// A name or path without a blank wraps inside the box: the box shows all of it as written and
// stays on the screen (the yes/no boxes are shown so in the delete questions' tests).
TEST(QtDialogs, ALongNameWrapsInsideTheScreen) {
  test::ui_app();
  QtDialogs qt_impl;
  Dialogs& qt = qt_impl;
  const QString text = QStringLiteral("删除设备歌单「") + QString(300, QLatin1Char('W')) + QStringLiteral("」？");
  QString shown;
  bool whole = false;
  int width = 0;
  int room = 0;
  answer_next_box([&](QMessageBox& box) {
    const auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    shown = written_text(*label);
    whole = test::shows_whole_text(*label);
    width = box.frameGeometry().width();
    room = box.screen()->availableGeometry().width();
    box.buttons().at(0)->click();
  });
  qt.choice(nullptr, BoxIcon::Warning, QStringLiteral("删除"), text,
            {QStringLiteral("只删记录"), QStringLiteral("连同文件")});
  EXPECT_EQ(shown, text);
  EXPECT_TRUE(whole);
  EXPECT_GT(width, 0);
  EXPECT_LE(width, room);
}

// A text taller than the screen (a list of many failures) scrolls inside a box that stays on the
// screen with its buttons; the answer is the button pressed, as from any box.
TEST(QtDialogs, ATextTallerThanTheScreenScrollsInsideTheBox) {
  test::ui_app();
  QtDialogs qt_impl;
  Dialogs& qt = qt_impl;
  QStringList lines;
  for (int i = 1; i <= 60; ++i) lines << QStringLiteral("第 %1 首.flac: 复制后校验失败，已删除设备上的临时文件").arg(i);
  const QString text = lines.join(QLatin1Char('\n'));
  EXPECT_FALSE(ScrollingBox::needed(lines.first(), nullptr));
  EXPECT_TRUE(ScrollingBox::needed(text, nullptr));

  struct Seen {
    bool scrolling = false, fits = false, scrolls = false;
    QString shown;
  };
  const auto look = [](Seen& seen, QDialog& dialog) {
    auto* box = qobject_cast<ScrollingBox*>(&dialog);
    seen.scrolling = box != nullptr;
    if (!box) return;
    seen.fits = box->screen()->availableGeometry().contains(box->frameGeometry());
    seen.scrolls = box->text_pane()->verticalScrollBar()->maximum() > 0;
    seen.shown = written_text(*box->text_label());
  };
  const auto answer_next_dialog = [](std::function<void(QDialog&)> act) {
    QTimer::singleShot(0, [act] {
      if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) act(*dialog);
    });
  };

  Seen seen;
  answer_next_dialog([&](QDialog& dialog) {
    look(seen, dialog);
    dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::No)->click();
  });
  EXPECT_EQ(qt.message(nullptr, BoxIcon::Question, QStringLiteral("继续？"), text, QMessageBox::Yes | QMessageBox::No,
                       QMessageBox::Yes),
            QMessageBox::No);
  EXPECT_TRUE(seen.scrolling);
  EXPECT_TRUE(seen.fits);
  EXPECT_TRUE(seen.scrolls);
  EXPECT_EQ(seen.shown, text);

  // Escape answers as the box's escape button; a box of our own buttons gives the index pressed.
  answer_next_dialog([](QDialog& dialog) { dialog.reject(); });
  EXPECT_EQ(qt.message(nullptr, BoxIcon::Warning, QStringLiteral("同步完成（有失败）"), text), QMessageBox::Ok);
  answer_next_dialog([&](QDialog& dialog) {
    look(seen, dialog);
    dialog.findChildren<QPushButton*>().at(1)->click();
  });
  EXPECT_EQ(qt.choice(nullptr, BoxIcon::Warning, QStringLiteral("删除"), text,
                      {QStringLiteral("只删记录"), QStringLiteral("连同文件")}),
            1);
  EXPECT_TRUE(seen.scrolling);
  answer_next_dialog([](QDialog& dialog) { dialog.reject(); });
  EXPECT_EQ(qt.choice(nullptr, BoxIcon::Warning, QStringLiteral("删除"), text,
                      {QStringLiteral("只删记录"), QStringLiteral("取消")}, 0, 1),
            1);
}

TEST(Dialogs, ReplacementAnswersAndRecordsUntilRestored) {
  test::ui_app();
  {
    test::DialogsScope scripted;
    scripted->message_answers.push_back(QMessageBox::Yes);
    EXPECT_TRUE(ask_yes_no(nullptr, QStringLiteral("问"), QStringLiteral("继续？")));
    critical(nullptr, QStringLiteral("错误"), QStringLiteral("坏了"));
    ASSERT_EQ(scripted->shown.size(), 2u);
    EXPECT_EQ(scripted->shown[0].icon, BoxIcon::Question);
    EXPECT_EQ(scripted->shown[1].icon, BoxIcon::Critical);
    EXPECT_EQ(scripted->boxes(), (QStringList{QStringLiteral("问|继续？"), QStringLiteral("错误|坏了")}));
  }
  EXPECT_NE(dynamic_cast<QtDialogs*>(&dialogs()), nullptr);
}

}  // namespace
}  // namespace corvalen::ui
