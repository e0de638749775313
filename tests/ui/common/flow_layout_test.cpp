// The flow layout's wrap rule and its sizes.
#include "support/ui/qt_print.h"
#include "ui/common/flow_layout.h"

#include <QSpacerItem>
#include <QWidget>
#include <gtest/gtest.h>
#include <vector>

namespace corvalen::ui {
namespace {

// The fixed policy keeps the item at exactly w by h. Whoever adds it to a layout gives it away:
// the layout deletes it.
QSpacerItem* item(int w, int h) { return new QSpacerItem(w, h, QSizePolicy::Fixed, QSizePolicy::Fixed); }

TEST(FlowLayout, AnEmptyLayoutIsItsMargins) {
  FlowLayout flow(nullptr, 0, 8);
  flow.setContentsMargins(2, 4, 2, 4);
  EXPECT_EQ(flow.heightForWidth(0), 8);
  EXPECT_EQ(flow.heightForWidth(500), 8);
  // One less than the margin sums of 4 and 8: it equals an invalid QSize, -1 by -1, with the
  // margins added.
  EXPECT_EQ(flow.minimumSize(), QSize(3, 7));
  EXPECT_EQ(flow.sizeHint(), QSize(3, 7));
}

// Width 100, no margins, gap 8: the area's last column is 99.
TEST(FlowLayout, AnItemEndingOnTheBorderWraps) {
  const struct {
    std::vector<QSize> items;
    std::vector<QPoint> at;
    int height;
  } cases[] = {
      {{{60, 20}, {32, 20}}, {{0, 0}, {0, 28}}, 48},   // would end exactly on the border
      {{{60, 20}, {31, 20}}, {{0, 0}, {68, 0}}, 20},   // ends one pixel earlier
      {{{150, 20}, {10, 20}}, {{0, 0}, {0, 28}}, 48},  // too wide: starts a line, overflows, not shrunk
      {{{60, 0}, {60, 0}, {60, 20}}, {{0, 0}, {68, 0}, {136, 0}}, 20},  // zero-height items never wrap
  };
  for (const auto& c : cases) {
    FlowLayout flow(nullptr, 0, 8);
    std::vector<QSpacerItem*> items;
    for (const QSize& s : c.items) {
      items.push_back(item(s.width(), s.height()));
      flow.addItem(items.back());
    }
    // In the first row the second item would start at 60 + 8 = 68 and end at 100, so it moves to y
    // = 20 + 8 = 28 and the height is 28 + 20 = 48.
    EXPECT_EQ(flow.heightForWidth(100), c.height);
    EXPECT_EQ(items[0]->geometry(), QRect());  // heightForWidth moves nothing
    flow.setGeometry(QRect(0, 0, 100, 200));
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i]->geometry(), QRect(c.at[i], c.items[i])) << "item " << i;
    }
  }
}

TEST(FlowLayout, MarginsOffsetTheLinesAndTheMinimumFitsTheWidestItem) {
  FlowLayout flow(nullptr, 0, 8);
  flow.setContentsMargins(2, 4, 2, 4);
  QSpacerItem* a = item(60, 32);
  QSpacerItem* b = item(60, 32);
  flow.addItem(a);
  flow.addItem(b);
  // The margins leave 196 of 200, enough for 60 + 8 + 60 = 128, so one line: 4 + 32 + 4 = 40. At
  // 120 only 116 are left, so two lines: 4 + 32 + 8 + 32 + 4 = 80.
  EXPECT_EQ(flow.heightForWidth(200), 40);
  EXPECT_EQ(flow.heightForWidth(120), 80);
  flow.setGeometry(QRect(10, 10, 120, 100));
  // The rectangle's own corner counts too: 10 + 2 and 10 + 4. The second line starts at 14 + 32 +
  // 8 = 54.
  EXPECT_EQ(a->geometry().topLeft(), QPoint(12, 14));
  EXPECT_EQ(b->geometry().topLeft(), QPoint(12, 54));
  // One item's 60 by 32 plus the margins, 4 across and 8 down.
  EXPECT_EQ(flow.minimumSize(), QSize(64, 40));
}

TEST(FlowLayout, OutOfRangeIndexesGiveNothing) {
  FlowLayout flow;
  flow.addItem(item(10, 10));
  EXPECT_EQ(flow.itemAt(-1), nullptr);
  EXPECT_EQ(flow.itemAt(1), nullptr);
  EXPECT_EQ(flow.takeAt(-1), nullptr);
  EXPECT_EQ(flow.takeAt(flow.count()), nullptr);
  EXPECT_EQ(flow.count(), 1);
  EXPECT_EQ(flow.expandingDirections(), Qt::Orientations());
  // takeAt passes ownership to the caller, so the pointer deletes the item that the layout no
  // longer holds.
  std::unique_ptr<QLayoutItem> taken(flow.takeAt(0));
  EXPECT_NE(taken, nullptr);
  EXPECT_EQ(flow.count(), 0);
}

TEST(FlowLayout, AWidgetsLayoutPlacesItsChildren) {
  QWidget host;
  auto* flow = new FlowLayout(&host, 0, 8);
  EXPECT_EQ(host.layout(), flow);
  auto* child = new QWidget;
  child->setFixedSize(40, 20);
  flow->addWidget(child);
  host.resize(100, 50);
  host.show();
  // Lays out now if a layout is still pending, so the geometry can be read without running the
  // event loop.
  flow->activate();
  EXPECT_EQ(child->geometry(), QRect(0, 0, 40, 20));
}

}  // namespace
}  // namespace corvalen::ui
