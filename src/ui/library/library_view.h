#pragma once
// The library table of the window: seven fixed columns with their header texts, alignments and
// widths, the rules that turn stored track values into cell texts, the coloured format badges,
// and the table itself, whose header sort is handed to the library query (the widget never sorts
// by itself) and whose rows carry their track ids in an item data role. It never touches the
// database: the window queries and hands the rows in. Interface thread only.
#include "application/library/folder_groups.h"
#include "storage/db.h"

#include <QColor>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace corvalen::ui {

struct Theme;
using ThemeProvider = std::function<const Theme&()>;

namespace library_view {

struct Column {
  QString key;  // also the sort key of the library's track query
  QString header;
  Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter;
  bool sortable = true;
};

// The seven columns in display order: artist, album, title, duration, format, mtime, directory.
const std::vector<Column>& COLUMNS();
const QStringList& COLUMN_KEYS();
// Initial widths of every column but the last, which stretches.
const std::vector<std::pair<QString, int>>& COLUMN_WIDTHS();

inline constexpr int ROLE_TRACK_ID = Qt::UserRole;
inline constexpr int ROLE_DURATION_MS = Qt::UserRole + 1;
inline const QString SORT_ARROW_ASC = QStringLiteral("▲");
inline const QString SORT_ARROW_DESC = QStringLiteral("▼");

// Badge text -> tone ("MP3" accent, "FLAC" ok, "NCM" warn, "WAV" neutral); others DEFAULT_FORMAT_TONE.
const std::map<QString, QString>& FORMAT_BADGE_TONES();
inline const QString DEFAULT_FORMAT_TONE = QStringLiteral("neutral");

// Both throw std::invalid_argument for a key that is not one of the seven.
int column_index(const QString& key);
QString column_header(const QString& key);

// The folder cell: the track's folder relative to its music folder ("(根)" directly in it), or
// the folder's own name when there is no root or the track does not lie below it. Paths follow
// the Linux rules: "/" separates, compared case-sensitively. Never fails.
QString relative_dir(const QString& path, const std::optional<QString>& root_path);
// ".mp3" -> "MP3"; blank or no value -> "-".
QString display_format(const std::optional<QString>& raw);
// Seconds since the epoch as local "%Y-%m-%d %H:%M"; "—" for no value, 0, a non-number, a value
// at or below 0, infinity, NaN and values the local-time conversion rejects.
QString format_mtime(const storage::Value& raw);
// A theme colour token as a colour: "rgb(...)"/"rgba(...)" read here (alpha on 0..255, or a
// fraction when written with a point and at most 1), everything else by Qt; "#808080" when
// neither reads it.
QColor parse_color(const QString& token);
// (foreground, background) of the badge for a format text, from the theme in use.
std::pair<QColor, QColor> badge_colors(const Theme& theme, const QString& fmt_text);

}  // namespace library_view

// Paints the format cell as a rounded badge in its tone's colours, over the cell's usual
// background and selection.
class FormatBadgeDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  static constexpr int PAD_X = 8;
  static constexpr int V_MARGIN = 3;

  explicit FormatBadgeDelegate(QObject* parent = nullptr, ThemeProvider theme_provider = {});

  // The provider's theme (current_theme() without one), asked anew on every call.
  const Theme& theme() const;
  QRect badge_rect(const QRect& rect, const QString& text, const QFontMetrics& metrics) const;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  ThemeProvider theme_provider_;
};

// A callback of an owner object, held without keeping the owner alive: once the owner is
// destroyed it counts as absent.
struct SortCallback {
  QPointer<QObject> owner;
  std::function<void()> fn;
  bool callable() const { return owner && fn; }
};

class LibraryTable : public QTableWidget {
  Q_OBJECT

 public:
  explicit LibraryTable(SortCallback on_sort_changed = {}, ThemeProvider theme_provider = {},
                        QWidget* parent = nullptr);

  // (sort key, descending); (none, false) is the query's default order.
  std::pair<std::optional<QString>, bool> ordering() const { return {sort_key_, sort_desc_}; }
  // Replaces the content with the first max_rows rows, in the order given; returns
  // "已显示 <max>/<total> 首" when rows were cut. A row without a readable integer id stops the
  // filling with that failure (painting resumes first).
  std::optional<QString> render_rows(const std::vector<storage::Row>& rows,
                                     const std::optional<application::RootMap>& roots, int max_rows);
  std::optional<int64_t> track_id_at(int row) const;
  // The ids of the rows, in the given order; rows without an id are skipped, repeats repeat.
  std::vector<int64_t> track_ids_for_rows(const std::vector<int>& rows) const;
  std::set<int> selected_rows() const;
  QStringList header_labels() const;

  void _on_header_clicked(int column);

 private:
  void _update_header_labels();
  void _fill_row(int r, const storage::Row& row, const std::map<int64_t, QString>& roots);

  std::optional<QString> sort_key_;
  bool sort_desc_ = false;
  SortCallback on_sort_changed_;
};

}  // namespace corvalen::ui
