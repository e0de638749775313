#include "ui/common/table_fill.h"

#include <QHeaderView>
#include <QTableWidget>

namespace corvalen::ui {

TableFill::TableFill(QTableWidget& table) : table_(table), updates_enabled_(table.updatesEnabled()) {
  QHeaderView* columns = table.horizontalHeader();
  for (int c = 0; c < columns->count(); ++c) {
    if (columns->sectionResizeMode(c) != QHeaderView::ResizeToContents) continue;
    sized_to_contents_.push_back(c);
    columns->setSectionResizeMode(c, QHeaderView::Fixed);
  }
  table.setUpdatesEnabled(false);
}

TableFill::~TableFill() {
  // Back to sizing by contents: the header measures these columns once, over the new rows.
  QHeaderView* columns = table_.horizontalHeader();
  for (const int c : sized_to_contents_) columns->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  table_.setUpdatesEnabled(updates_enabled_);
}

}  // namespace corvalen::ui
