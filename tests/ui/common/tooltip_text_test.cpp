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

}  // namespace
}  // namespace corvalen::ui
