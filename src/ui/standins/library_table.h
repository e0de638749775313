#pragma once
// Stand-in until the real library table lands: the interface the window uses, with no texts and
// no behaviour of its own. The real module replaces this file and keeps the names.
#include <QTableWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace corvalen::ui {

struct Theme;

class LibraryTable : public QTableWidget {
  Q_OBJECT

 public:
  explicit LibraryTable(std::function<void()> on_sort_changed, std::function<const Theme&()> theme_provider = {},
                        QWidget* parent = nullptr);

  std::pair<QString, bool> ordering() const { return {}; }
  void render_rows(const std::vector<int64_t>& track_ids);
  std::optional<int64_t> track_id_at(int row) const;
  std::vector<int64_t> track_ids_for_rows(const std::vector<int>& rows) const;
  std::vector<int> selected_rows() const;

 private:
  std::function<void()> on_sort_changed_;
  std::function<const Theme&()> theme_provider_;
};

}  // namespace corvalen::ui
