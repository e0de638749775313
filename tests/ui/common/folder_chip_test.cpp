// Folder chips: preferred widths, eliding, the group's width cap, keys and the tooltip.
#include "support/ui/qt_print.h"
#include "ui/common/flow_layout.h"
#include "ui/common/folder_chip.h"
#include "ui/common/theme.h"

#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

int natural_width(const FolderChip& chip) {
  return chip.fontMetrics().horizontalAdvance(chip.full_label()) + CHIP_H_PADDING + 2;
}

TEST(FolderChip, BuildsAsACheckablePill) {
  FolderChip chip(QStringLiteral("周杰伦"), QStringLiteral("/music/周杰伦"), QStringLiteral("root"), false);
  EXPECT_EQ(chip.objectName(), QStringLiteral("folderChip"));
  EXPECT_TRUE(chip.isCheckable());
  EXPECT_FALSE(chip.isChecked());
  EXPECT_EQ(chip.height(), CHIP_HEIGHT);
  EXPECT_EQ(chip.kind(), QStringLiteral("root"));
  EXPECT_EQ(chip.accessibleName(), QStringLiteral("周杰伦"));
  EXPECT_EQ(chip.accessibleDescription(), QStringLiteral("目录：/music/周杰伦"));
  EXPECT_TRUE(FolderChip("a", "/a", "k").isChecked());
}

// Outside text shows as written: neither markup nor an escaped "&amp;".
TEST(FolderChip, TheTooltipShowsThePathAsWritten) {
  for (const QString& path :
       {QStringLiteral("/music/a&b"), QStringLiteral("/music/<b>x</b>"), QStringLiteral("/m/1 < 2")}) {
    FolderChip chip(QStringLiteral("x"), path, QStringLiteral("k"));
    EXPECT_TRUE(Qt::mightBeRichText(chip.toolTip())) << chip.toolTip().toStdString();
    QTextDocument shown;
    shown.setHtml(chip.toolTip());
    EXPECT_EQ(shown.toPlainText(), path);
  }
}

// "&" in a button text marks a shortcut; a folder name keeps it as a character and gets none.
TEST(FolderChip, AnAmpersandInTheNameIsShownNotAShortcut) {
  FolderChip chip(QStringLiteral("R&B 精选"), "/m/R&B 精选", "k");
  EXPECT_TRUE(chip.shortcut().isEmpty());
  EXPECT_EQ(chip.text(), QStringLiteral("R&&B 精选"));
  EXPECT_EQ(chip.full_label(), QStringLiteral("R&B 精选"));
  chip.show();
  chip.resize(60, CHIP_HEIGHT);
  EXPECT_TRUE(chip.shortcut().isEmpty());
}

TEST(FolderChip, BeforeAnyCapItPrefersItsNaturalWidthOrTheMinimum) {
  FolderChip short_chip(QStringLiteral("a"), "/a", "k");
  EXPECT_EQ(short_chip.sizeHint(), QSize(CHIP_MIN_WIDTH, CHIP_HEIGHT));
  FolderChip long_chip(QStringLiteral("一个非常非常非常长的音乐文件夹名字"), "/a", "k");
  EXPECT_EQ(long_chip.sizeHint(), QSize(natural_width(long_chip), CHIP_HEIGHT));
  EXPECT_GT(natural_width(long_chip), CHIP_MIN_WIDTH);
}

TEST(FolderChip, ElidesToItsWidthAndShowsAFittingLabelWhole) {
  FolderChip chip(QStringLiteral("一个非常非常非常长的音乐文件夹名字"), "/a", "k");
  chip.show();  // a hidden widget gets its resize events only when shown
  chip.resize(natural_width(chip), CHIP_HEIGHT);
  EXPECT_EQ(chip.text(), chip.full_label());
  chip.resize(100, CHIP_HEIGHT);
  EXPECT_TRUE(chip.text().endsWith(QChar(0x2026))) << chip.text().toStdString();
  EXPECT_LE(chip.fontMetrics().horizontalAdvance(chip.text()), 100 - CHIP_H_PADDING);
  EXPECT_EQ(chip.sizeHint().width(), natural_width(chip));  // the hint never follows the elided text
}

TEST(FolderChipGroup, CapsEveryChipAtAShareOfItsWidth) {
  const struct {
    int group_width;
    int cap;
    int elide_to;
  } cases[] = {{1000, 320, 296}, {301, 96, 72}, {299, 95, 71}, {200, 64, 40}, {0, 1, 24}};
  for (const auto& c : cases) {
    QWidget panel;  // inside a panel, as in the filter view: a window would not shrink below its layout
    auto* group_ptr = new FolderChipGroup(&panel);
    FolderChipGroup& group = *group_ptr;
    auto* short_chip = new FolderChip(QStringLiteral("歌"), "/m/a", "k");
    auto* long_chip = new FolderChip(QStringLiteral("一个非常非常非常长的音乐文件夹名字"), "/m/b", "k");
    group.add_chip(short_chip);
    group.add_chip(long_chip);
    panel.resize(1200, 200);
    panel.show();
    group.resize(c.group_width, 100);
    QApplication::processEvents();
    EXPECT_EQ(long_chip->maximumWidth(), c.cap) << c.group_width;
    EXPECT_EQ(short_chip->sizeHint().width(), std::min(c.cap, std::max(CHIP_MIN_WIDTH, natural_width(*short_chip))));
    EXPECT_LE(long_chip->fontMetrics().horizontalAdvance(long_chip->text()), c.elide_to) << c.group_width;
    EXPECT_EQ(long_chip->parentWidget(), &group);
  }
}

// At 300 px the cap is 96, so every chip is 96 wide; the area inside the margins is 296 wide.
TEST(FolderChipGroup, HeightFollowsTheNumberOfLines) {
  const struct {
    int chips;
    int height;
  } cases[] = {{0, 8}, {2, 40}, {3, 80}};  // 2 + 96 + 8 + 96 fits; a third chip would end at 306
  for (const auto& c : cases) {
    FolderChipGroup group;
    for (int i = 0; i < c.chips; ++i) {
      group.add_chip(new FolderChip(QStringLiteral("文件夹%1").arg(i), QStringLiteral("/m/%1").arg(i), "k"));
    }
    group.resize(300, 100);
    EXPECT_TRUE(group.hasHeightForWidth());
    EXPECT_EQ(group.heightForWidth(300), c.height) << c.chips << " chips";
    EXPECT_EQ(group.chips().size(), c.chips);
  }
}

TEST(FolderChip, ReturnTogglesOnceWithoutAClick) {
  FolderChip chip(QStringLiteral("歌"), "/m", "k", false);
  QSignalSpy toggled(&chip, &QPushButton::toggled);
  QSignalSpy clicked(&chip, &QPushButton::clicked);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier);
  QApplication::sendEvent(&chip, &press);
  QApplication::sendEvent(&chip, &repeat);
  QApplication::sendEvent(&chip, &repeat);
  EXPECT_TRUE(chip.isChecked());
  QApplication::sendEvent(&chip, &enter);
  EXPECT_FALSE(chip.isChecked());
  EXPECT_EQ(toggled.count(), 2);
  EXPECT_EQ(clicked.count(), 0);
  QTest::keyClick(&chip, Qt::Key_Space);  // Space keeps the usual click
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_TRUE(chip.isChecked());
}

}  // namespace
}  // namespace corvalen::ui
