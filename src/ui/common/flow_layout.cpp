/*
 * Wraps items into lines with a single routine, do_layout(), that serves both measuring and
 * placing. heightForWidth() runs it without moving anything, and setGeometry() runs it again to
 * move the items, so the height promised and the height used follow the same rules.
 */
#include "ui/common/flow_layout.h"

#include <QWidget>
#include <algorithm>

namespace corvalen::ui {

FlowLayout::FlowLayout(QWidget* parent, int margin, int spacing) : QLayout(parent), spacing_(spacing) {
  setContentsMargins(margin, margin, margin, margin);
}

// The layout owns its items; takeAt(0) returns null once the list is empty, which ends the loop.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const { return index >= 0 && index < count() ? items_.at(index) : nullptr; }

QLayoutItem* FlowLayout::takeAt(int index) { return index >= 0 && index < count() ? items_.takeAt(index) : nullptr; }

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

int FlowLayout::heightForWidth(int width) const { return do_layout(QRect(0, 0, width, 0), true); }

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  do_layout(rect, false);
}

QSize FlowLayout::sizeHint() const { return minimumSize(); }

// The widest and the tallest item decide, not the sum, since every item can stand on a line of its
// own.
QSize FlowLayout::minimumSize() const {
  QSize size;  // starts invalid (-1 x -1), as an empty layout reports
  for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

int FlowLayout::do_layout(const QRect& rect, bool test_only) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
  int x = area.x();
  int y = area.y();
  int line_height = 0;
  for (QLayoutItem* item : items_) {
    const QSize hint = item->sizeHint();
    // With an area 200 wide, items 90 wide and a gap of 8, the items start at 0 and 98. The third
    // would end at 286, so it moves to the next line. A line's first item stays even when it is
    // too wide, as line_height is still 0.
    int next_x = x + hint.width() + spacing_;
    // The gap after an item never wraps; an item that would end on the area's border does.
    if (next_x - spacing_ > area.right() && line_height > 0) {
      x = area.x();
      y = y + line_height + spacing_;
      next_x = x + hint.width() + spacing_;
      line_height = 0;
    }
    if (!test_only) item->setGeometry(QRect(QPoint(x, y), hint));
    x = next_x;
    line_height = std::max(line_height, hint.height());
  }
  // Subtracting rect.y() makes this a height; the top margin is already part of y.
  return y + line_height - rect.y() + m.bottom();
}

}  // namespace corvalen::ui
