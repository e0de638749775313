// Outside text in tooltips reads back exactly as written, whatever Qt would guess from it.
#include "support/ui/qt_print.h"
#include "ui/common/tooltip_text.h"

#include <QTextDocument>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

TEST(PlainTooltip, ShowsOutsideTextAsWritten) {
  for (const QString& text : {QStringLiteral("<b>x</b>"), QStringLiteral("a&b.json：JSONDecodeError: <bad>"),
                              QStringLiteral("未匹配 2 首：\n  - A\n  - B"), QStringLiteral("晨泳 \n\n 夜跑  x"),
                              QStringLiteral("<img src=x>\n\"q\" 'q'")}) {
    const QString tooltip = plain_tooltip(text);
    EXPECT_TRUE(Qt::mightBeRichText(tooltip)) << tooltip.toStdString();
    QTextDocument shown;
    shown.setHtml(tooltip);
    EXPECT_EQ(shown.toPlainText(), text);
  }
  EXPECT_EQ(plain_tooltip(QString()), QString());
  // Single blanks stay breakable, so long lines wrap.
  EXPECT_EQ(plain_tooltip(QStringLiteral("a b")), QStringLiteral("<p>a b</p>"));
}

TEST(PlainTooltip, LongStretchesWithoutABlankWrapInsideTheScreen) {
  const QString label = QStringLiteral("SWIM_PRO_") + QString(150, QLatin1Char('W')) + QStringLiteral("_2026");
  const QString chinese = QString(60, QChar(0x6CF3));  // 泳: wraps between any two characters anyway
  const struct {
    QString text;
    bool marked;  // gets invisible places to wrap
  } cases[] = {
      {label + QStringLiteral(" · 已连接\n挂载: /media/") + label, true},
      {QStringLiteral("𝐀").repeated(45), true},  // letters beyond the BMP: two UTF-16 units each
      {chinese, false},
      {QString(40, QLatin1Char('x')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.left(20).toStdString());
    const QString tooltip = plain_tooltip(c.text);
    EXPECT_EQ(tooltip.contains(QChar(0x200B)), c.marked);
    QTextDocument shown;
    shown.setHtml(tooltip);
    EXPECT_EQ(shown.toPlainText().remove(QChar(0x200B)), c.text);
    for (qsizetype i = 1; i < tooltip.size(); ++i)
      if (tooltip.at(i) == QChar(0x200B)) {
        EXPECT_FALSE(tooltip.at(i - 1).isHighSurrogate()) << "a split pair at " << i;
      }
    shown.setTextWidth(500);
    EXPECT_LE(shown.idealWidth(), 500);
  }
}

}  // namespace
}  // namespace corvalen::ui
