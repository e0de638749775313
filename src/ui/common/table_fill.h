#pragma once
// Filling a table that is shown. On a table whose columns size to their contents, Qt measures
// those columns over the rows again at every cell set while the table is shown, so a fill of n
// rows costs n² (seconds for 500 rows). A TableFill holds the table still for its life: painting
// off and those columns at their widths; when it ends they size to their contents again, measured
// once over the new rows. The user sees the same widths, rows, selection and scroll position as
// without it. Interface thread only.
#include <vector>

class QTableWidget;

namespace corvalen::ui {

class TableFill {
 public:
  explicit TableFill(QTableWidget& table);
  ~TableFill();
  TableFill(const TableFill&) = delete;
  TableFill& operator=(const TableFill&) = delete;

 private:
  QTableWidget& table_;
  bool updates_enabled_;
  std::vector<int> sized_to_contents_;
};

}  // namespace corvalen::ui
