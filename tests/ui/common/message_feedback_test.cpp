// The status line and the feedback page: everything redacted, the whole message kept, the
// history bounded and without immediate repeats.
#include "support/ui/qt_print.h"
#include "ui/common/message_feedback.h"

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStatusTipEvent>
#include <QTest>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

// Shaped like a cookie header, which the redaction turns into "Cookie: ***". Tests then look for
// the word "secret" or for the masked form.
const QString SECRET = QStringLiteral("Cookie: x=secret");

// The text carried by each recorded signal, in the order they were sent.
QStringList signalled(const QSignalSpy& spy) {
  QStringList out;
  for (const auto& args : spy) out << args.at(0).toString();
  return out;
}

TEST(MessageFeedback, CredentialsNeverReachLineHistoryOrSignal) {
  MessageFeedback bar;
  QSignalSpy spy(&bar, &QStatusBar::messageChanged);
  bar.showMessage(QStringLiteral("登录失败 ") + SECRET);
  bar.show_result(QStringLiteral("同步完成"), QStringLiteral("Authorization: Bearer abc.def"));
  // Joins the visible line, the history, the signals and the current message, so a leak through
  // one of these four fails the checks below.
  const QString everything =
      bar.line()->text() + bar.history().join('|') + signalled(spy).join('|') + bar.currentMessage();
  EXPECT_FALSE(everything.contains(QLatin1String("secret"))) << everything.toStdString();
  EXPECT_FALSE(everything.contains(QLatin1String("abc.def"))) << everything.toStdString();
  // The mask must be there: a message that was dropped altogether would pass the checks above as
  // well.
  EXPECT_TRUE(bar.history().at(0).contains(QLatin1String("***")));
  EXPECT_EQ(spy.count(), 2);
}

TEST(MessageFeedback, HistorySkipsOnlyImmediateRepeats) {
  const struct {
    QStringList messages;
    QStringList history;
  } cases[] = {
      {{"A", "B", "A"}, {"A", "B", "A"}},
      {{"A", "A"}, {"A"}},
      {{"A", "", "A"}, {"A"}},
      {{QStringLiteral("登录 ") + SECRET, QStringLiteral("登录 Cookie: x=other")}, {"登录 Cookie: ***"}},
  };
  // In the third row the empty message is not recorded, so the second "A" still meets "A" as the
  // last entry and is skipped. In the fourth the two cookies differ, but both read "***" once
  // redacted, so the comparison uses the redacted text.
  for (const auto& c : cases) {
    MessageFeedback bar;
    QSignalSpy spy(&bar, &QStatusBar::messageChanged);
    for (const QString& m : c.messages) bar.showMessage(m);
    EXPECT_EQ(bar.history(), c.history) << c.messages.join(',').toStdString();
    EXPECT_EQ(spy.count(), c.messages.size());  // every call signals, repeats and empty ones too
  }
}

TEST(MessageFeedback, KeepsTheNewestThreeHundred) {
  MessageFeedback bar;
  // One more than the limit, so exactly the oldest message, "1", has to go, which leaves 2 to 301.
  for (int i = 1; i <= 301; ++i) bar.showMessage(QString::number(i));
  ASSERT_EQ(bar.history().size(), HISTORY_LIMIT);
  EXPECT_EQ(bar.history().first(), QStringLiteral("2"));
  EXPECT_EQ(bar.history().last(), QStringLiteral("301"));
}

TEST(MessageFeedback, LineFeedsShowAsDotsButStayInTheMessage) {
  MessageFeedback bar;
  QSignalSpy spy(&bar, &QStatusBar::messageChanged);
  // The second argument is a timeout of 10 ms, which a plain QStatusBar would obey by clearing the
  // message; the 30 ms wait below goes well past it.
  bar.showMessage(QStringLiteral("第一行\n第二行"), 10);
  EXPECT_EQ(bar.line()->text(), QStringLiteral("第一行 · 第二行"));
  // The cursor at the start keeps the beginning of a long message in view.
  EXPECT_EQ(bar.line()->cursorPosition(), 0);
  EXPECT_EQ(bar.currentMessage(), QStringLiteral("第一行\n第二行"));
  EXPECT_EQ(signalled(spy), QStringList{QStringLiteral("第一行\n第二行")});
  QTest::qWait(30);  // the timeout has no effect
  EXPECT_EQ(bar.currentMessage(), QStringLiteral("第一行\n第二行"));
  // Clearing empties the line and the current message and signals an empty text, but the history
  // keeps its entry.
  bar.clearMessage();
  EXPECT_EQ(bar.line()->text(), QString());
  EXPECT_EQ(bar.currentMessage(), QString());
  EXPECT_EQ(signalled(spy).last(), QString());
  EXPECT_EQ(bar.history(), QStringList{QStringLiteral("第一行\n第二行")});
}

TEST(MessageFeedback, ResultsShowTheirHeadlineAndKeepTheirDetails) {
  MessageFeedback bar;
  QSignalSpy spy(&bar, &QStatusBar::messageChanged);
  bar.show_result(QStringLiteral("同步完成"), QStringLiteral("复制 3 首\n跳过 1 首"));
  EXPECT_EQ(bar.line()->text(), QStringLiteral("同步完成"));
  EXPECT_EQ(bar.currentMessage(), QStringLiteral("同步完成\n复制 3 首\n跳过 1 首"));
  bar.showMessage(QStringLiteral("同步完成"));  // differs from the entry with details
  bar.show_result(QStringLiteral("同步完成"));  // the same as the plain message before it
  // With an empty headline the line stays empty, while the full message still begins with the line
  // feed that separates headline and details.
  bar.show_result(QString(), QStringLiteral("只有细节"));
  EXPECT_EQ(bar.line()->text(), QString());
  EXPECT_EQ(bar.currentMessage(), QStringLiteral("\n只有细节"));
  // Four calls leave three entries, because the plain result repeated the message just before it.
  // It still signalled, hence the count of four below.
  EXPECT_EQ(bar.history(), QStringList({"同步完成\n复制 3 首\n跳过 1 首", "同步完成", "\n只有细节"}));
  EXPECT_EQ(spy.count(), 4);
  EXPECT_TRUE(bar.toolTip().isEmpty());
  EXPECT_TRUE(bar.line()->toolTip().isEmpty());
}

TEST(MessageFeedback, TheLineIsTheFirstPermanentWidgetAndReadOnly) {
  MessageFeedback bar;
  EXPECT_EQ(bar.line()->objectName(), QStringLiteral("feedbackLine"));
  EXPECT_TRUE(bar.line()->isReadOnly());
  EXPECT_EQ(bar.line()->accessibleName(), QStringLiteral("任务反馈（左右方向键查看完整消息）"));
  EXPECT_EQ(bar.line()->parentWidget(), &bar);
  // With this policy the line's size hint is ignored, so a long message does not force the window
  // wider.
  EXPECT_EQ(bar.line()->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
}

// A status tip travels up to the main window, which would hand it to the base class's own,
// unredacted message; the bar drops it.
TEST(MessageFeedback, StatusTipsNeverReachTheBaseClassMessage) {
  QMainWindow window;
  auto* bar = new MessageFeedback;
  window.setStatusBar(bar);
  auto* child = new QWidget;
  window.setCentralWidget(child);
  bar->showMessage(QStringLiteral("正在同步"));
  // Created after the first message, so it counts only what the status tip sets off.
  QSignalSpy spy(bar, &QStatusBar::messageChanged);
  QStatusTipEvent tip(QStringLiteral("提示 ") + SECRET);
  QApplication::sendEvent(child, &tip);
  // The qualified call reads the base class's own message, which the bar's function of the same
  // name hides.
  EXPECT_EQ(bar->QStatusBar::currentMessage(), QString());
  EXPECT_EQ(bar->currentMessage(), QStringLiteral("正在同步"));
  EXPECT_EQ(spy.count(), 0);
}

TEST(FeedbackPage, JoinsHistoryAndLogsUnderTheirHeadings) {
  FeedbackPage page;
  EXPECT_EQ(page.objectName(), QStringLiteral("feedbackDetailPage"));
  EXPECT_EQ(page.text()->objectName(), QStringLiteral("feedbackDetailText"));
  EXPECT_TRUE(page.text()->isReadOnly());
  // With no messages the first section is just empty, so four line feeds separate the headings;
  // the log section shows a placeholder instead.
  page.set_messages({}, {});
  EXPECT_EQ(page.text()->toPlainText(),
            QStringLiteral("详细提示（本次运行）\n\n\n\n运行日志（最近 100 条 INFO+）\n\n（无日志）"));
  // Messages are separated by a blank line because they may span several lines themselves, as "B"
  // does; log lines follow each other directly. The log text is redacted here too.
  page.set_messages({"A", "B\n细节"}, {"INFO 一", QStringLiteral("WARNING ") + SECRET});
  EXPECT_EQ(page.text()->toPlainText(),
            QStringLiteral("详细提示（本次运行）\n\nA\n\nB\n细节\n\n运行日志（最近 100 条 INFO+）\n\n"
                           "INFO 一\nWARNING Cookie: ***"));
}

}  // namespace
}  // namespace corvalen::ui
