#pragma once
// The songs of the playlist chosen in the window: its name, a one-line count summary, a live
// search over title, artist and album, and a read-only table whose status column is coloured
// by status. With nothing to list it shows a page that says why; an empty computer playlist
// offers the two ways to add songs. The panel shows an immutable snapshot its host hands in,
// never opens the database, and reports a right-click and the two buttons through signals.
// Interface thread only.
#include "application/library/playlist_view.h"
#include "ui/common/elided_label.h"
#include "ui/common/theme.h"

#include <QPoint>
#include <QString>
#include <QWidget>
#include <map>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTableWidget;

namespace corvalen::ui {

inline const QStringList COL_HEADERS = {QStringLiteral("标题"), QStringLiteral("艺术家"), QStringLiteral("专辑"),
                                        QStringLiteral("时长"), QStringLiteral("状态")};
inline constexpr int ROLE_STATUS = Qt::UserRole;

class PlaylistDetail : public QWidget {
  Q_OBJECT

 public:
  explicit PlaylistDetail(QWidget* parent = nullptr);

  const std::optional<application::PlaylistView>& snapshot() const { return snapshot_; }
  int visible_count() const { return visible_count_; }
  std::optional<application::PlaylistRow> row_at(int table_row) const;
  // The table row under a point of the table's viewport; -1 over the blank area.
  int row_index_at_position(const QPoint& pos) const;
  std::optional<application::PlaylistRow> row_at_position(const QPoint& pos) const;
  // Makes a right-clicked row part of the selection; a selection holding it stays whole.
  void ensure_row_selected(int table_row);
  QPoint map_to_global(const QPoint& pos) const;

  QLabel* empty_title() const { return empty_title_; }
  QLabel* empty_hint() const { return empty_hint_; }
  QPushButton* empty_primary_button() const;
  QPushButton* empty_secondary_button() const;  // none while the library is empty

  void set_library_state(bool has_tracks);
  bool library_has_tracks() const { return library_has_tracks_; }
  void set_playlist(const std::optional<application::PlaylistView>& view);
  void apply_theme(const Theme& theme);

  // The right-click hint of a pending row whose platform page can be built; "" otherwise.
  static QString _pending_status_tooltip(const application::PlaylistView& view, const application::PlaylistRow& row);

  ElidedLabel* title() const { return title_; }
  QLabel* summary() const { return summary_; }
  QLineEdit* search() const { return search_; }
  QTableWidget* table() const { return table_; }
  QWidget* empty_actions() const { return empty_actions_; }
  QStackedWidget* stack() const { return stack_; }
  QPushButton* from_library_button() const { return btn_from_library_; }
  QPushButton* add_folder_button() const { return btn_add_folder_; }

 Q_SIGNALS:
  void context_requested(const QPoint& pos);
  void add_from_library_requested();
  void add_folder_requested();

 private:
  void _apply_empty_styles(const Theme* theme = nullptr);
  void _show_empty();
  void _rebuild_rows();
  void _render_empty_playlist(const application::PlaylistView& view);
  void _set_item(int row, int col, const QString& text);
  void _apply_filter(const QString& text);
  QString summary_text() const;

  std::optional<application::PlaylistView> snapshot_;
  std::vector<application::PlaylistRow> visible_rows_;
  int visible_count_ = 0;
  bool library_has_tracks_ = true;

  ElidedLabel* title_ = nullptr;
  QLabel* summary_ = nullptr;
  QLineEdit* search_ = nullptr;
  QTableWidget* table_ = nullptr;
  QLabel* empty_title_ = nullptr;
  QLabel* empty_hint_ = nullptr;
  QWidget* empty_actions_ = nullptr;
  QPushButton* btn_from_library_ = nullptr;
  QPushButton* btn_add_folder_ = nullptr;
  QWidget* empty_page_ = nullptr;
  QStackedWidget* stack_ = nullptr;
};

}  // namespace corvalen::ui
