#pragma once
// One playlist as one self-painted row of a list: an optional check circle, the cover with a
// small dot in the source's colour over its lower right corner, the name and a muted line such
// as "12 首 · 本地". The row has no child widgets and lets every mouse event through, so clicks,
// hover, selection and the keyboard stay the list's own; the list's delegate paints the item's
// background without its text or icon. Interface thread only.
#include "ui/playlists/playlist_cover.h"
#include "ui/common/theme.h"

#include <QStyledItemDelegate>
#include <QWidget>
#include <filesystem>
#include <optional>

class QPainter;

namespace corvalen::ui {

inline constexpr int SOURCE_DOT = 8;

struct PlaylistRowOptions {
  std::optional<qint64> count;                      // wins over the record's track count
  std::optional<std::filesystem::path> covers_dir;  // absent: the data folder's covers folder
  std::optional<QString> meta_override;             // an empty text counts as absent
  bool checkable = false;
  bool checked = false;
};

class PlaylistRow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int COVER = COVER_SIZE;
  static constexpr int ROW_HEIGHT = ui::ROW_HEIGHT;
  static constexpr int CHECK_SIZE = 18;
  static constexpr int CHECK_GAP = 10;

  PlaylistRow(PlaylistCard playlist, const Theme& theme, const PlaylistRowOptions& options = {},
              QWidget* parent = nullptr);

  void set_checked(bool checked);
  // A cover that arrived later (a cached picture, say); repaints.
  void set_cover(const QString& kind, const QString& value);
  bool checked() const { return checked_; }
  // The card painted, with the cover it shows.
  const PlaylistCard& playlist() const { return playlist_; }
  // Replaces the second line (a mark that came later); repaints.
  void set_meta_text(const QString& text);
  bool checkable() const { return checkable_; }
  void apply_theme(const Theme& theme);
  const Theme& theme() const { return theme_; }
  qint64 count() const { return count_; }
  const QString& source() const { return source_; }
  // The second line as drawn.
  QString meta_text() const;

  QSize sizeHint() const override { return {1, ROW_HEIGHT}; }
  QSize minimumSizeHint() const override { return {1, ROW_HEIGHT}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _draw_check(QPainter& painter, const Theme& theme, int left, int top) const;
  void _draw_source_dot(QPainter& painter, int left, int top) const;
  void _draw_texts(QPainter& painter, const Theme& theme, int left, int width) const;

  PlaylistCard playlist_;
  Theme theme_;
  std::optional<std::filesystem::path> covers_dir_;
  qint64 count_ = 0;
  QString source_;
  std::optional<QString> meta_override_;
  bool checkable_ = false;
  bool checked_ = false;
};

// Paints a list item without its text and icon: only its background, hover and selection show
// under the transparent row widget.
class PlaylistItemDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace corvalen::ui
