#pragma once
// Stand-in until the real song table of the selected playlist lands: the interface the window uses
// (the shown snapshot, hit tests and selection of its song table), with no texts and no look of its
// own. The real module replaces this file and keeps the names.
#include "application/playlist_view.h"

#include <QPoint>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>

class QTableWidget;

namespace corvalen::ui {

struct Theme;

class PlaylistDetail : public QWidget {
  Q_OBJECT

 public:
  explicit PlaylistDetail(QWidget* parent = nullptr);
  // Shows the snapshot's rows (their titles) in the song table; none clears it.
  void set_playlist(const std::optional<application::PlaylistView>& view);
  const std::optional<application::PlaylistView>& snapshot() const { return view_; }
  int row_index_at_position(const QPoint& pos) const;
  std::optional<application::PlaylistRow> row_at_position(const QPoint& pos) const;
  void ensure_row_selected(int row);
  QPoint map_to_global(const QPoint& pos) const;
  QTableWidget* table() const { return table_; }
  void apply_theme(const Theme&) {}

 private:
  std::optional<application::PlaylistView> view_;
  QTableWidget* table_ = nullptr;

 Q_SIGNALS:
  void context_requested(const QPoint& pos);
  void add_from_library_requested();
  void add_folder_requested();
};

}  // namespace corvalen::ui
