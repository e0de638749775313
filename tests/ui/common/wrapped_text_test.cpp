// Labels of outside text over several lines: shown as written, wrapped even where a long name
// offers no blank, and copied as written.
#include "ui/common/wrapped_text.h"

#include "support/ui/qt_print.h"
#include "ui/ui_test_support.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

constexpr QChar ZWSP(0x200B);

const QString LONG_PATH = QStringLiteral("/media/swimmer/") + QString(150, QLatin1Char('W')) + QStringLiteral(".json");

TEST(WrappedText, ShowsOutsideTextAsWrittenWithinALimitedWidth) {
  test::ui_app();
  const struct {
    QString text;
    bool marked;  // gets invisible places to wrap
  } cases[] = {
      {QStringLiteral("<b>x</b> & <img src=x>"), false},
      {QStringLiteral("读取失败：") + LONG_PATH + QStringLiteral("\n请重试"), true},
      {QStringLiteral("𝐀").repeated(120), true},  // letters beyond the BMP: two UTF-16 units each
      {QString(200, QChar(u'泳')), false},        // wraps between any two characters anyway
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.left(20).toStdString());
    QWidget box;
    auto* layout = new QVBoxLayout(&box);
    QLabel* label = wrapped_label(c.text, &box);
    layout->addWidget(label);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(label->text().contains(ZWSP), c.marked);
    EXPECT_EQ(QString(label->text()).remove(ZWSP), c.text);
    EXPECT_EQ(written_text(*label), c.text);
    // A label wraps no narrower than its longest stretch without a place to wrap.
    EXPECT_LT(box.minimumSizeHint().width(), 600);
  }
}

TEST(WrappedText, TheTextReadBackFollowsTheLabel) {
  test::ui_app();
  QLabel label;
  set_wrapped_text(label, LONG_PATH);
  EXPECT_EQ(written_text(label), LONG_PATH);
  set_wrapped_text(label, QStringLiteral("晨泳"));  // a short text after a long one
  EXPECT_EQ(label.text(), QStringLiteral("晨泳"));
  EXPECT_EQ(written_text(label), QStringLiteral("晨泳"));
  set_wrapped_text(label, LONG_PATH);
  label.clear();  // changed past the helper
  EXPECT_EQ(written_text(label), QString());
}

// A selection copied from the label carries none of the places to wrap, but every character of
// the text itself, a zero-width space of its own included.
TEST(WrappedText, ACopyFromASelectableLabelIsTheTextAsWritten) {
  test::ui_app();
  const QString text = QStringLiteral("晨\u200B泳：") + LONG_PATH + QStringLiteral("\n第二行");
  QLabel label;
  label.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  set_wrapped_text(label, text);
  const QString shown = label.text();
  ASSERT_GT(shown.count(ZWSP), text.count(ZWSP));
  const qsizetype point = shown.indexOf(ZWSP, shown.indexOf(QLatin1Char('W')));  // the first one added
  ASSERT_GT(point, 0);
  const struct {
    const char* what;
    qsizetype start, length;
    QString copied;
  } cases[] = {
      {"all", 0, shown.size(), text},
      {"across a place to wrap", point - 5, 10, QString(shown.mid(point - 5, 10)).remove(ZWSP)},
      {"within a stretch", point - 10, 10, shown.mid(point - 10, 10)},
      {"the text's own space", 0, 3, QStringLiteral("晨\u200B泳")},
  };
  QClipboard* board = QGuiApplication::clipboard();
  for (const auto& c : cases) {
    board->setText(QStringLiteral("-"));
    label.setSelection(int(c.start), int(c.length));
    QTest::keyClick(&label, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(board->text(), c.copied) << c.what;
  }
  // What another widget copies while the label keeps its selection is left alone.
  label.setSelection(int(point - 5), 10);
  board->setText(QStringLiteral("别处\u200B复制"));
  EXPECT_EQ(board->text(), QStringLiteral("别处\u200B复制"));
}

}  // namespace
}  // namespace corvalen::ui
