#pragma once
// Stand-in until the real song table of the selected playlist lands: the interface the window uses, with no texts and
// no behaviour of its own. The real module replaces this file and keeps the names.
#include <QWidget>
#include <QString>
#include <QPoint>
#include <cstdint>
#include <optional>

namespace corvalen::ui {

struct Theme;

class PlaylistDetail : public QWidget {
  Q_OBJECT

 public:
  explicit PlaylistDetail(QWidget* parent = nullptr);
  void set_playlist(std::optional<int64_t> playlist_id) { playlist_id_ = playlist_id; }
  void apply_theme(const Theme&) {}

 private:
  std::optional<int64_t> playlist_id_;

 Q_SIGNALS:
  void context_requested(const QPoint& pos);
  void add_from_library_requested();
  void add_folder_requested();
};

}  // namespace corvalen::ui
