/*
 * Keeps one row per track, with the track id stored in the row's single item under Qt::UserRole.
 * `render_rows` writes the ids and the lookups read them back from there.
 */
#include "ui/standins/library_table.h"

#include <algorithm>
#include <set>

namespace corvalen::ui {

LibraryTable::LibraryTable(std::function<void()> on_sort_changed, std::function<const Theme&()> theme_provider,
                           QWidget* parent)
    : QTableWidget(parent), on_sort_changed_(std::move(on_sort_changed)), theme_provider_(std::move(theme_provider)) {
  setColumnCount(1);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
}

void LibraryTable::render_rows(const std::vector<int64_t>& track_ids) {
  setRowCount(int(track_ids.size()));
  for (int row = 0; row < int(track_ids.size()); ++row) {
    auto* item = new QTableWidgetItem;
    item->setData(Qt::UserRole, qlonglong(track_ids[size_t(row)]));
    // The table takes ownership of the item and deletes the one it replaces.
    setItem(row, 0, item);
  }
}

std::optional<int64_t> LibraryTable::track_id_at(int row) const {
  const QTableWidgetItem* it = item(row, 0);
  // A row outside the table has no item, so it yields no id.
  if (!it) return std::nullopt;
  return it->data(Qt::UserRole).toLongLong();
}

std::vector<int64_t> LibraryTable::track_ids_for_rows(const std::vector<int>& rows) const {
  std::vector<int64_t> out;
  // Rows without an id are skipped, so the result can be shorter than `rows`; order and duplicates
  // are kept.
  for (int row : rows)
    if (auto id = track_id_at(row)) out.push_back(*id);
  return out;
}

std::vector<int> LibraryTable::selected_rows() const {
  // The set sorts the rows and drops repeats: 5, 2, 5 becomes 2, 5.
  std::set<int> rows;
  for (const QModelIndex& index : selectedIndexes()) rows.insert(index.row());
  return {rows.begin(), rows.end()};
}

}  // namespace corvalen::ui
