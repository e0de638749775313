/*
 * Shows one playlist snapshot as a single-column table of titles and answers hit tests against it.
 * set_playlist keeps a copy of the snapshot and builds one table row per entry in the same order,
 * so a table row number is also an index into the snapshot's rows, which row_at_position relies
 * on. Positions are in viewport coordinates, as the table's context menu signal delivers them.
 */
#include "ui/standins/playlist_detail.h"

#include <QTableWidget>
#include <QVBoxLayout>

namespace corvalen::ui {

PlaylistDetail::PlaylistDetail(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  table_ = new QTableWidget(0, 1);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(table_, &QWidget::customContextMenuRequested, this, &PlaylistDetail::context_requested);
  layout->addWidget(table_);
}

void PlaylistDetail::set_playlist(const std::optional<application::PlaylistView>& view) {
  view_ = view;
  table_->setRowCount(0);
  if (!view_) return;
  table_->setRowCount(static_cast<int>(view_->rows.size()));
  for (int r = 0; r < table_->rowCount(); ++r)
    table_->setItem(r, 0, new QTableWidgetItem(view_->rows[static_cast<size_t>(r)].title));
}

int PlaylistDetail::row_index_at_position(const QPoint& pos) const { return table_->rowAt(pos.y()); }

std::optional<application::PlaylistRow> PlaylistDetail::row_at_position(const QPoint& pos) const {
  const int row = row_index_at_position(pos);
  if (row < 0 || !view_ || row >= static_cast<int>(view_->rows.size())) return std::nullopt;
  return view_->rows[static_cast<size_t>(row)];
}

void PlaylistDetail::ensure_row_selected(int row) {
  if (row < 0 || row >= table_->rowCount()) return;
  // With rows 2 to 5 selected, a call for row 3 keeps all four; selectRow would reduce the
  // selection to that one row.
  for (const QModelIndex& index : table_->selectionModel()->selectedRows())
    if (index.row() == row) return;
  table_->selectRow(row);
}

QPoint PlaylistDetail::map_to_global(const QPoint& pos) const { return table_->viewport()->mapToGlobal(pos); }

}  // namespace corvalen::ui
