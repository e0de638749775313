/*
 * Turns stored track rows into table cells and keeps the sort state that header clicks choose.
 * render_rows() sizes the table and hands each visible row to _fill_row(), which runs the values
 * through the free text rules and stores the track id beside every text. The format column's
 * delegate later reads its cell text back and looks up a tone and theme colours for it at paint
 * time. Column order, keys and header texts come from COLUMNS(), and the widths, the cell texts
 * and the sort key refer to those same keys. A header click goes the other way: it changes the
 * sort state, rewrites the labels and then calls the owner.
 */
#include "ui/library/library_view.h"

#include "base/logging_setup.h"
#include "domain/display.h"
#include "ui/common/table_fill.h"
#include "ui/common/theme.h"
#include "ui/common/tooltip_text.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QPainter>
#include <QRegularExpression>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace corvalen::ui {
namespace library_view {
namespace {

// Expects a path already run through QDir::cleanPath, so that the last slash is a separator and
// not a trailing one. "/m/a.mp3" gives "/m", and "a.mp3" gives "". "/a.mp3" needs its own case:
// left(0) would give "", which means no folder at all.
QString folder_of(const QString& clean_path) {
  const qsizetype slash = clean_path.lastIndexOf(QLatin1Char('/'));
  if (slash < 0) return {};
  if (slash == 0) return QStringLiteral("/");
  return clean_path.left(slash);
}

// The last component of a folder; "" for none (no folder, or the file system's top).
QString folder_name(const QString& folder) { return folder.section(QLatin1Char('/'), -1); }

// "/m/Jazz" gives "Jazz". Both "/" and "" have an empty last component and show the root label, so
// the cell is not left blank.
QString own_name_or_root(const QString& folder) {
  const QString name = folder_name(folder);
  return name.isEmpty() ? application::ROOT_DIR_LABEL : name;
}

// The theme fields of a tone's foreground and background.
using Token = QString Theme::*;
// Returns pointers to members, not colours, so the static map stays valid whichever theme is in
// use; the caller applies them to its own Theme.
std::pair<Token, Token> tone_tokens(const QString& tone) {
  static const std::map<QString, std::pair<Token, Token>> tokens = {
      {QStringLiteral("accent"), {&Theme::accent, &Theme::track}},
      {QStringLiteral("ok"), {&Theme::ok_fg, &Theme::ok_bg}},
      {QStringLiteral("warn"), {&Theme::warn_fg, &Theme::warn_bg}},
      {QStringLiteral("danger"), {&Theme::danger_fg, &Theme::danger_bg}},
      {QStringLiteral("neutral"), {&Theme::neutral_fg, &Theme::neutral_bg}},
  };
  const auto it = tokens.find(tone);
  // An unknown tone falls back to neutral, which has to stay in the map because at() throws for a
  // missing key.
  return it != tokens.end() ? it->second : tokens.at(QStringLiteral("neutral"));
}

}  // namespace

// A column's position here is its index in the table. _fill_row() fetches each cell text with
// at(key), so a column added here needs a text there too, or filling the first row throws
// std::out_of_range.
const std::vector<Column>& COLUMNS() {
  static const std::vector<Column> columns = {
      {QStringLiteral("artist"), QStringLiteral("艺术家")},
      {QStringLiteral("album"), QStringLiteral("专辑")},
      {QStringLiteral("title"), QStringLiteral("标题")},
      {QStringLiteral("duration"), QStringLiteral("时长"), Qt::AlignRight | Qt::AlignVCenter},
      {QStringLiteral("format"), QStringLiteral("格式"), Qt::AlignHCenter | Qt::AlignVCenter},
      {QStringLiteral("mtime"), QStringLiteral("修改时间")},
      {QStringLiteral("directory"), QStringLiteral("所在目录")},
  };
  return columns;
}

// Derived from COLUMNS() so that an index found here fits the table's columns.
const QStringList& COLUMN_KEYS() {
  static const QStringList keys = [] {
    QStringList out;
    for (const Column& c : COLUMNS()) out << c.key;
    return out;
  }();
  return keys;
}

// The table's constructor passes these keys through column_index(), so a key that is not a column
// makes the construction throw.
const std::vector<std::pair<QString, int>>& COLUMN_WIDTHS() {
  static const std::vector<std::pair<QString, int>> widths = {
      {QStringLiteral("artist"), 180},  {QStringLiteral("album"), 150}, {QStringLiteral("title"), 260},
      {QStringLiteral("duration"), 80}, {QStringLiteral("format"), 78}, {QStringLiteral("mtime"), 150},
  };
  return widths;
}

// The keys must be upper case: badge_colors() upper-cases the format text before the lookup.
const std::map<QString, QString>& FORMAT_BADGE_TONES() {
  static const std::map<QString, QString> tones = {
      {QStringLiteral("MP3"), QStringLiteral("accent")},
      {QStringLiteral("FLAC"), QStringLiteral("ok")},
      {QStringLiteral("NCM"), QStringLiteral("warn")},
      {QStringLiteral("WAV"), QStringLiteral("neutral")},
  };
  return tones;
}

int column_index(const QString& key) {
  const qsizetype i = COLUMN_KEYS().indexOf(key);
  if (i < 0) throw std::invalid_argument(("未知的曲库列: " + key).toStdString());
  return static_cast<int>(i);
}

QString column_header(const QString& key) { return COLUMNS()[static_cast<size_t>(column_index(key))].header; }

// For the path "/m/Rock/A/x.mp3" and the root "/m/", cleaning turns the root into "/m", the folder
// is "/m/Rock/A" and the result is "Rock/A". Both sides are cleaned first, because the comparison
// is purely textual.
QString relative_dir(const QString& path, const std::optional<QString>& root_path) {
  const QString folder = folder_of(QDir::cleanPath(path));
  if (!root_path || root_path->isEmpty()) return own_name_or_root(folder);
  const QString root = QDir::cleanPath(*root_path);
  if (folder == root) return application::ROOT_DIR_LABEL;
  // The slash at the end keeps "/music" from matching "/music2/a". The root "/" already ends in
  // one, and a second would match nothing.
  const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
  if (!folder.startsWith(prefix)) return own_name_or_root(folder);
  return folder.mid(prefix.size());
}

// Every leading dot goes, not just the first: " ..flac" becomes "FLAC", while "." is left empty
// and becomes "-".
QString display_format(const std::optional<QString>& raw) {
  QString text = raw.value_or(QString()).trimmed();
  qsizetype dots = 0;
  while (dots < text.size() && text[dots] == QLatin1Char('.')) ++dots;
  text = text.mid(dots).toUpper();
  return text.isEmpty() ? QStringLiteral("-") : text;
}

// Accepts a number stored as text as well, so " 1700000000 " formats like the integer. Values of
// other kinds, NULL among them, give the dash.
QString format_mtime(const storage::Value& raw) {
  static const QString unknown = QStringLiteral("—");
  double seconds = 0;
  if (raw.is_int()) {
    seconds = static_cast<double>(raw.to_int());
  } else if (raw.is_real()) {
    seconds = raw.to_real();
  } else if (raw.is_text()) {
    bool ok = false;
    seconds = raw.to_text().trimmed().toDouble(&ok);
    if (!ok) return unknown;
  } else {
    return unknown;
  }
  if (!std::isfinite(seconds) || seconds <= 0) return unknown;
  // Checked before the cast, since converting a double outside the range of time_t is undefined.
  // The comparison is >= because the largest 64-bit value rounds up to 2^63 as a double, which is
  // already one too many.
  if (seconds >= static_cast<double>(std::numeric_limits<std::time_t>::max())) return unknown;
  const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  // tm_year counts from 1900. Years above 9999 are refused so that the text keeps its fixed width
  // of 16 characters, which fits the buffer below with its terminator.
  if (!localtime_r(&t, &tm) || tm.tm_year + 1900 > 9999) return unknown;
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0) return unknown;
  return QString::fromLatin1(buf);
}

QColor parse_color(const QString& token) {
  // The anchors make the whole token match, so text before or after the brackets is not ignored
  // but sent on to Qt's own parser. The fourth number is optional.
  static const QRegularExpression rgba(
      QStringLiteral(R"(\Argba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*(?:,\s*([\d.]+)\s*)?\)\z)"),
      QRegularExpression::CaseInsensitiveOption);
  static const QColor fallback(QStringLiteral("#808080"));
  const QString text = token.trimmed();
  const QRegularExpressionMatch m = rgba.match(text);
  if (m.hasMatch()) {
    // Caps a component at 255, so 300 reads as 255; the pattern admits no minus sign, so there is
    // no lower bound to keep.
    auto channel = [&](int i) { return std::min(m.captured(i).toInt(), 255); };
    int alpha = 255;
    if (m.hasCaptured(4)) {
      bool ok = false;
      const QString fourth = m.captured(4);
      const double a = fourth.toDouble(&ok);
      // The pattern lets texts such as "1.2.3" through as the fourth number, and the conversion
      // rejects them here.
      if (!ok) return fallback;
      // The written point decides the scale: "0.5" becomes 127.5 and rounds to 128, "1.0" becomes
      // 255, but "1" stays 1 of 255 and "128" stays 128.
      const double scaled = (a <= 1.0 && fourth.contains(QLatin1Char('.'))) ? a * 255.0 : a;
      alpha = static_cast<int>(std::clamp(std::nearbyint(scaled), 0.0, 255.0));
    }
    return QColor(channel(1), channel(2), channel(3), alpha);
  }
  const QColor color(text);
  return color.isValid() ? color : fallback;
}

// "mp3" is looked up as "MP3", gets the tone accent and so takes the theme's accent as foreground
// and its track as background.
std::pair<QColor, QColor> badge_colors(const Theme& theme, const QString& fmt_text) {
  const auto it = FORMAT_BADGE_TONES().find(fmt_text.toUpper());
  const QString tone = it != FORMAT_BADGE_TONES().end() ? it->second : DEFAULT_FORMAT_TONE;
  const auto [fg, bg] = tone_tokens(tone);
  return {parse_color(theme.*fg), parse_color(theme.*bg)};
}

}  // namespace library_view

namespace lv = library_view;

// ---- FormatBadgeDelegate ----

FormatBadgeDelegate::FormatBadgeDelegate(QObject* parent, ThemeProvider theme_provider)
    : QStyledItemDelegate(parent), theme_provider_(std::move(theme_provider)) {}

const Theme& FormatBadgeDelegate::theme() const { return theme_provider_ ? theme_provider_() : current_theme(); }

QRect FormatBadgeDelegate::badge_rect(const QRect& rect, const QString& text, const QFontMetrics& metrics) const {
  // sizeHint() works out its width from the same padding; change both together, or the column's
  // hint no longer fits the badge.
  const int pad = PAD_X + theme().space_xs;
  const int width = metrics.horizontalAdvance(text) + 2 * pad;
  // The row limits the height, but not below 12. Metrics of 15 in a row of 28 ask for 17 and may
  // have 22, so the badge is 17 high; in a row of 14 the limit is 12 and wins over the minimum of
  // 16.
  const int height = std::min(std::max(metrics.height() + 2, 16), std::max(12, rect.height() - 2 * V_MARGIN));
  QRect badge(0, 0, width, height);
  badge.moveCenter(rect.center());
  return badge;
}

void FormatBadgeDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QString text = index.data(Qt::DisplayRole).toString();
  if (text.isEmpty()) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // The option arrives const, so a copy is filled from the index. Clearing its text afterwards
  // lets the style draw the cell without writing the format underneath the badge.
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  opt.text.clear();
  QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
  // Background, selection and focus as in every other column, without the text.
  style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

  const Theme& t = theme();
  const auto [fg, bg] = lv::badge_colors(t, text);
  // The view goes on to use the same painter for other cells, so pen, brush and antialiasing must
  // be put back.
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  const QRect badge = badge_rect(opt.rect, text, opt.fontMetrics);
  // Half the height at most: a badge 17 high gets a radius of no more than 8, whatever the theme
  // asks for.
  const double radius = std::min(t.badge_radius, std::max(1, badge.height() / 2));
  painter->setPen(QPen(fg, 1));
  painter->setBrush(bg);
  // The outline adds to the size of the rectangle drawn, so one pixel is given up at the right and
  // bottom.
  painter->drawRoundedRect(badge.adjusted(0, 0, -1, -1), radius, radius);
  painter->setPen(fg);
  painter->drawText(badge, Qt::AlignCenter, text);
  painter->restore();
}

QSize FormatBadgeDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QSize base = QStyledItemDelegate::sizeHint(option, index);
  const QString text = index.data(Qt::DisplayRole).toString();
  if (text.isEmpty()) return base;
  // The last 4 pixels are room around the badge, on top of the width badge_rect() computes.
  const int width = option.fontMetrics.horizontalAdvance(text) + 2 * (PAD_X + theme().space_xs) + 4;
  return {width, base.height()};
}

// ---- LibraryTable ----

namespace {

Logger& log() { return get_log("ui"); }

// The column of a track row, or no value (NULL) when an older database has no such column.
storage::Value get(const storage::Row& row, const QString& key) {
  return row.contains(key) ? row[key] : storage::Value();
}

QString text_of(const storage::Value& v) { return v.is_null() ? QString() : v.to_text(); }

// Accepts an integer, a real cut towards zero (7.9 gives 7) and a text such as " 42 ". Other
// values throw, and through _fill_row() that ends render_rows().
int64_t id_of(const storage::Row& row) {
  const storage::Value& v = row[QStringLiteral("id")];
  if (v.is_int()) return v.to_int();
  if (v.is_real()) return static_cast<int64_t>(v.to_real());
  if (v.is_text()) {
    bool ok = false;
    const qlonglong id = v.to_text().trimmed().toLongLong(&ok);
    if (ok) return id;
  }
  throw std::invalid_argument("曲目行的 id 不是整数");
}

// The JSON list comes first because it can hold several names; the plain artist column stands in
// as a single name when the list is empty.
QStringList artists_of(const storage::Row& row) {
  QStringList names = domain::parse_artists_json(text_of(get(row, QStringLiteral("artists_json"))));
  if (!names.isEmpty()) return names;
  const QString artist = text_of(get(row, QStringLiteral("artist"))).trimmed();
  return artist.isEmpty() ? QStringList{} : QStringList{artist};
}

}  // namespace

LibraryTable::LibraryTable(SortCallback on_sort_changed, ThemeProvider theme_provider, QWidget* parent)
    : QTableWidget(0, static_cast<int>(lv::COLUMNS().size()), parent), on_sort_changed_(std::move(on_sort_changed)) {
  QStringList headers;
  for (const lv::Column& c : lv::COLUMNS()) headers << c.header;
  setHorizontalHeaderLabels(headers);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setAlternatingRowColors(true);
  verticalHeader()->setDefaultSectionSize(28);
  // Must stay off: with Qt's sorting on, setItem() could move a row while _fill_row() is still
  // filling it, and the query's order would be lost.
  setSortingEnabled(false);
  QHeaderView* header = horizontalHeader();
  header->setSectionsClickable(true);
  header->setHighlightSections(false);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setSectionResizeMode(QHeaderView::Interactive);
  header->setStretchLastSection(true);
  for (const auto& [key, width] : lv::COLUMN_WIDTHS()) setColumnWidth(lv::column_index(key), width);
  connect(header, &QHeaderView::sectionClicked, this, [this](int column) {
    // An exception must not leave a slot and pass through Qt's event loop, so whatever the sort
    // callback throws ends in the log.
    try {
      _on_header_clicked(column);
    } catch (...) {
      log().exception("曲库表头排序失败");
    }
  });
  // The view does not take ownership of a delegate, so the table is made its parent.
  setItemDelegateForColumn(lv::column_index(QStringLiteral("format")),
                           new FormatBadgeDelegate(this, std::move(theme_provider)));
}

std::optional<QString> LibraryTable::render_rows(const std::vector<storage::Row>& rows,
                                                 const std::optional<application::RootMap>& roots, int max_rows) {
  std::map<int64_t, QString> root_map;
  if (roots)
    for (const auto& [id, path] : *roots) root_map.emplace(id, path);
  const int total = static_cast<int>(rows.size());
  // A negative limit counts as 0. With 500 rows and a limit of 200, 200 rows are filled and the
  // text returned reads 200/500.
  const int visible = std::clamp(max_rows, 0, total);
  // Has to be a named local: it then lasts until the function ends, also when _fill_row() throws.
  const TableFill fill(*this);
  // Going through zero rows drops all the old cells, so a fill that stops early leaves empty rows
  // and not tracks of the previous result.
  setRowCount(0);
  setRowCount(visible);
  for (int r = 0; r < visible; ++r) _fill_row(r, rows[static_cast<size_t>(r)], root_map);
  updateGeometries();  // the scroll bars follow the new row count now, not at the next layout
  if (total <= max_rows) return std::nullopt;
  return QStringLiteral("已显示 %1/%2 首").arg(max_rows).arg(total);
}

void LibraryTable::_fill_row(int r, const storage::Row& row, const std::map<int64_t, QString>& roots) {
  // Read before any cell is made, so a row with an unreadable id gets no cells at all.
  const int64_t track_id = id_of(row);
  const QString artist = domain::display_artist(artists_of(row), text_of(get(row, QStringLiteral("album_artist"))));
  const QString album = text_of(get(row, QStringLiteral("album")));
  const QString title = text_of(get(row, QStringLiteral("title")));
  const int64_t duration = get(row, QStringLiteral("duration_ms")).to_int();
  const QString format = lv::display_format(get(row, QStringLiteral("format")).to_optional_text());
  const QString path = text_of(get(row, QStringLiteral("path")));
  // A track whose source is not among the roots shows its folder's own name instead of a relative
  // path.
  const auto root = roots.find(get(row, QStringLiteral("source_id")).to_int());
  const QString directory =
      lv::relative_dir(path, root == roots.end() ? std::nullopt : std::optional<QString>(root->second));
  const QString mtime = lv::format_mtime(get(row, QStringLiteral("mtime")));

  const std::map<QString, QString> texts = {
      {QStringLiteral("artist"), artist},       {QStringLiteral("album"), album},
      {QStringLiteral("title"), title},         {QStringLiteral("duration"), domain::format_duration(duration)},
      {QStringLiteral("format"), format},       {QStringLiteral("mtime"), mtime},
      {QStringLiteral("directory"), directory},
  };
  const auto& columns = lv::COLUMNS();
  for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
    const lv::Column& column = columns[static_cast<size_t>(c)];
    auto* item = new QTableWidgetItem(texts.at(column.key));
    item->setTextAlignment(column.align);
    // Each cell carries the id, though track_id_at() asks the first column alone.
    item->setData(lv::ROLE_TRACK_ID, qlonglong(track_id));
    if (column.key == QLatin1String("duration")) item->setData(lv::ROLE_DURATION_MS, qlonglong(duration));
    if (column.key == QLatin1String("mtime"))
      item->setToolTip(mtime == QStringLiteral("—") ? QStringLiteral("文件修改时间未知（重新扫描后可显示）")
                                                    : QStringLiteral("文件修改时间：") + mtime);
    if (column.key == QLatin1String("directory")) item->setToolTip(plain_tooltip(path));
    setItem(r, c, item);
  }
}

std::optional<int64_t> LibraryTable::track_id_at(int row) const {
  // item() is null for a row outside the table as well as for a row that was never filled, so both
  // give no id.
  const QTableWidgetItem* cell = item(row, 0);
  if (!cell) return std::nullopt;
  const QVariant id = cell->data(lv::ROLE_TRACK_ID);
  if (!id.isValid()) return std::nullopt;
  return id.toLongLong();
}

std::vector<int64_t> LibraryTable::track_ids_for_rows(const std::vector<int>& rows) const {
  std::vector<int64_t> out;
  for (int row : rows)
    if (const auto id = track_id_at(row)) out.push_back(*id);
  return out;
}

// A selected row yields one index per cell; the set folds them into one entry and returns the rows
// in ascending order.
std::set<int> LibraryTable::selected_rows() const {
  std::set<int> rows;
  for (const QModelIndex& index : selectedIndexes()) rows.insert(index.row());
  return rows;
}

QStringList LibraryTable::header_labels() const {
  QStringList out;
  for (int c = 0; c < columnCount(); ++c) {
    const QTableWidgetItem* h = horizontalHeaderItem(c);
    out << (h ? h->text() : QString());
  }
  return out;
}

// The first click on a column sorts it ascending, the next descending, then ascending again;
// another column starts ascending. No click leads back to the query's default order.
void LibraryTable::_on_header_clicked(int column) {
  const auto& columns = lv::COLUMNS();
  if (column < 0 || column >= static_cast<int>(columns.size())) return;
  const lv::Column& record = columns[static_cast<size_t>(column)];
  if (!record.sortable) return;
  if (sort_key_ == record.key) {
    sort_desc_ = !sort_desc_;
  } else {
    sort_key_ = record.key;
    sort_desc_ = false;
  }
  _update_header_labels();
  log().info("UI 点击: 曲库表头排序 列=%s 方向=%s", record.header,
             sort_desc_ ? QStringLiteral("降序") : QStringLiteral("升序"));
  // Comes last, so ordering() already tells the new state when the owner asks for it.
  if (on_sort_changed_.callable()) on_sort_changed_.fn();
}

// Rewrites all the headers, not just the clicked one, so that the arrow leaves the column sorted
// before.
void LibraryTable::_update_header_labels() {
  const auto& columns = lv::COLUMNS();
  for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
    const lv::Column& column = columns[static_cast<size_t>(c)];
    QString text = column.header;
    if (sort_key_ == column.key) text += QLatin1Char(' ') + (sort_desc_ ? lv::SORT_ARROW_DESC : lv::SORT_ARROW_ASC);
    if (QTableWidgetItem* h = horizontalHeaderItem(c))
      h->setText(text);
    else
      setHorizontalHeaderItem(c, new QTableWidgetItem(text));
  }
}

}  // namespace corvalen::ui
