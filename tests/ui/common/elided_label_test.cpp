// The one-line label for outside texts: cut at its width, whole in the tooltip, and a minimum
// width that no text can raise.
#include "ui/common/elided_label.h"

#include <QHBoxLayout>
#include <QTextDocument>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

TEST(ElidedLabel, ALongTextIsCutAndNeverWidensItsLayout) {
  const QString long_name = QString(483, QChar(u'歌'));
  QWidget short_box;
  QWidget long_box;
  auto add = [](QWidget& box, const QString& text) {
    auto* layout = new QHBoxLayout(&box);
    auto* label = new ElidedLabel(&box);
    label->set_text(text);
    layout->addWidget(label);
    return label;
  };
  add(short_box, QStringLiteral("晨泳"));
  ElidedLabel* label = add(long_box, long_name);
  EXPECT_EQ(long_box.minimumSizeHint(), short_box.minimumSizeHint());
  EXPECT_EQ(label->minimumSizeHint().height(), label->sizeHint().height());
  EXPECT_GT(label->sizeHint().width(), 2000);  // the whole text when there is room for it

  long_box.resize(200, 40);
  long_box.show();
  EXPECT_TRUE(label->is_elided());
  EXPECT_EQ(label->text(), long_name);  // the text read back is the whole one
  long_box.resize(label->sizeHint().width() + 40, 40);
  EXPECT_FALSE(label->is_elided());
}

// Outside text shows as written, in the label and in its tooltip: no markup, no "&amp;".
TEST(ElidedLabel, TheTooltipCarriesTheWholeTextAsWritten) {
  for (const QString& text : {QStringLiteral("<b>x</b> 歌单"), QStringLiteral("a&b"), QStringLiteral("1 < 2")}) {
    ElidedLabel label;
    label.set_text(text);
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    QTextDocument shown;
    shown.setHtml(label.toolTip());
    EXPECT_EQ(shown.toPlainText(), text);
  }
  ElidedLabel empty;
  empty.set_text(QString());
  EXPECT_TRUE(empty.toolTip().isEmpty());
}

}  // namespace
}  // namespace corvalen::ui
