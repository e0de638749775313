/*
 * Shows the songs of one playlist in a table with a search box, or an explanatory page when there
 * is nothing to list. set_playlist keeps the view in snapshot_, and _rebuild_rows derives the rows
 * from it: typing, a change of library state and a change of theme run the same rebuild. Table row
 * i shows visible_rows_[i], and the methods that turn a position into a row depend on that match.
 * Adding songs or folders is only signalled and left to whoever is connected.
 */
#include "ui/playlists/playlist_detail.h"

#include "application/platforms/platform_links.h"
#include "domain/display.h"
#include "providers/platform/registry.h"
#include "ui/common/elided_label.h"
#include "ui/common/table_fill.h"
#include "ui/common/wrapped_text.h"
#include "util/text.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace corvalen::ui {

namespace {

// An empty source is a computer playlist's; case and surrounding blanks do not count.
QString normalised_source(const QString& source_type) {
  return text::lower(text::strip(source_type.isEmpty() ? QStringLiteral("local") : source_type));
}

const QString& tone_color(const Theme& theme, const QString& tone) { return tone_fg(theme, tone, theme.text); }

QLabel* plain_label(const QString& object_name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(object_name);
  label->setTextFormat(Qt::PlainText);  // playlist names and search texts are shown as written
  return label;
}

// Member status to tone; a status not listed is "neutral".
const std::map<QString, QString>& STATUS_TONES() {
  static const std::map<QString, QString> tones = {
      {application::STATUS_LOCAL_OK, QStringLiteral("ok")},
      {application::STATUS_PENDING, QStringLiteral("warn")},
      {application::STATUS_DEVICE_ONLY, QStringLiteral("neutral")},
      {application::STATUS_MISSING, QStringLiteral("danger")},
  };
  return tones;
}

}  // namespace

PlaylistDetail::PlaylistDetail(QWidget* parent) : QWidget(parent) {
  const Theme& theme = current_theme();
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(20, 12, 20, 16);
  root->setSpacing(10);

  auto* header = new QHBoxLayout();
  title_ = new ElidedLabel(this);  // a name of any length: cut, whole in the tooltip
  title_->setObjectName(QStringLiteral("playlistDetailTitle"));
  summary_ = plain_label(QStringLiteral("playlistDetailSummary"), this);
  header->addWidget(title_, 1, Qt::AlignLeft | Qt::AlignBaseline);
  header->addWidget(summary_, 0, Qt::AlignRight | Qt::AlignBaseline);
  root->addLayout(header);

  search_ = new QLineEdit(this);
  search_->setObjectName(QStringLiteral("playlistSongSearch"));
  search_->setPlaceholderText(QStringLiteral("搜索歌曲（标题 / 艺术家 / 专辑）"));
  search_->setClearButtonEnabled(true);
  connect(search_, &QLineEdit::textChanged, this, &PlaylistDetail::_apply_filter);
  root->addWidget(search_);

  table_ = new QTableWidget(0, static_cast<int>(COL_HEADERS.size()), this);
  table_->setObjectName(QStringLiteral("playlistDetailTable"));
  table_->setHorizontalHeaderLabels(COL_HEADERS);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setAlternatingRowColors(true);
  table_->verticalHeader()->setVisible(false);
  QHeaderView* columns = table_->horizontalHeader();
  columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Title, artist and album share the spare width, while duration and status take what their texts
  // need. These column numbers match the ones _rebuild_rows fills.
  for (int c = 0; c < 3; ++c) columns->setSectionResizeMode(c, QHeaderView::Stretch);
  columns->setSectionResizeMode(3, QHeaderView::ResizeToContents);
  columns->setSectionResizeMode(4, QHeaderView::ResizeToContents);
  // Sorting has to stay off: the table would reorder its rows while visible_rows_ keeps its order,
  // and row_at would then return another song than the one clicked.
  table_->setSortingEnabled(false);
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  // The signal is passed on unchanged. Its position is in viewport coordinates, which
  // row_at_position and map_to_global expect.
  connect(table_, &QWidget::customContextMenuRequested, this, &PlaylistDetail::context_requested);

  empty_page_ = new QWidget(this);
  auto* empty_layout = new QVBoxLayout(empty_page_);
  empty_layout->setContentsMargins(theme.space_xxl, theme.space_xxl, theme.space_xxl, theme.space_xxl);
  empty_layout->setSpacing(theme.space_sm);
  empty_title_ = wrapped_label(QStringLiteral("选择左侧歌单查看歌曲"), empty_page_);
  empty_title_->setObjectName(QStringLiteral("playlistEmptyTitle"));
  empty_title_->setAlignment(Qt::AlignCenter);
  // It can quote a search text of any length, which wraps and must not widen the window.
  empty_title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  empty_hint_ = plain_label(QStringLiteral("playlistEmptyHint"), empty_page_);
  empty_hint_->setAlignment(Qt::AlignCenter);
  empty_hint_->setWordWrap(true);
  empty_hint_->hide();
  empty_actions_ = new QWidget(empty_page_);
  auto* actions = new QHBoxLayout(empty_actions_);
  actions->setContentsMargins(0, theme.space_sm, 0, 0);
  actions->setSpacing(theme.space_sm);
  btn_from_library_ = new QPushButton(QStringLiteral("从电脑音乐添加歌曲"), empty_actions_);
  btn_from_library_->setCursor(Qt::PointingHandCursor);
  connect(btn_from_library_, &QPushButton::clicked, this, &PlaylistDetail::add_from_library_requested);
  btn_add_folder_ = new QPushButton(QStringLiteral("添加音乐文件夹…"), empty_actions_);
  btn_add_folder_->setCursor(Qt::PointingHandCursor);
  connect(btn_add_folder_, &QPushButton::clicked, this, &PlaylistDetail::add_folder_requested);
  actions->addStretch(1);
  actions->addWidget(btn_from_library_);
  actions->addWidget(btn_add_folder_);
  actions->addStretch(1);
  empty_actions_->hide();
  empty_layout->addStretch(1);
  empty_layout->addWidget(empty_title_);
  empty_layout->addWidget(empty_hint_);
  empty_layout->addWidget(empty_actions_);
  empty_layout->addStretch(1);

  stack_ = new QStackedWidget(this);
  stack_->addWidget(table_);
  stack_->addWidget(empty_page_);
  root->addWidget(stack_, 1);

  _apply_empty_styles();
  _show_empty();
}

// Returns a copy, so a caller can keep the row while a later rebuild replaces visible_rows_. An
// index outside the list, such as the -1 of row_index_at_position, gives nullopt.
std::optional<application::PlaylistRow> PlaylistDetail::row_at(int table_row) const {
  if (table_row < 0 || table_row >= static_cast<int>(visible_rows_.size())) return std::nullopt;
  return visible_rows_[static_cast<size_t>(table_row)];
}

int PlaylistDetail::row_index_at_position(const QPoint& pos) const {
  const QModelIndex index = table_->indexAt(pos);
  return index.isValid() ? index.row() : -1;
}

std::optional<application::PlaylistRow> PlaylistDetail::row_at_position(const QPoint& pos) const {
  return row_at(row_index_at_position(pos));
}

// A row that is already selected leaves the selection alone, so a menu opened on one of five
// selected songs can still act on all five. An index without a row does nothing.
void PlaylistDetail::ensure_row_selected(int table_row) {
  if (!row_at(table_row)) return;
  for (const QModelIndex& index : table_->selectionModel()->selectedRows())
    if (index.row() == table_row) return;
  table_->selectRow(table_row);
}

QPoint PlaylistDetail::map_to_global(const QPoint& pos) const { return table_->viewport()->mapToGlobal(pos); }

// The main button follows the library: songs in it can be picked, and without any a folder has to
// come first. _render_empty_playlist and _apply_empty_styles follow the same rule, so the three
// must change together.
QPushButton* PlaylistDetail::empty_primary_button() const {
  return library_has_tracks_ ? btn_from_library_ : btn_add_folder_;
}

// Null without library songs, because adding a folder is then the primary action; callers must
// check for it.
QPushButton* PlaylistDetail::empty_secondary_button() const { return library_has_tracks_ ? btn_add_folder_ : nullptr; }

// The look of the buttons depends on the flag, so it is set again after the change. The rebuild
// renews the hint and buttons of an empty playlist; without a snapshot the buttons are hidden
// anyway.
void PlaylistDetail::set_library_state(bool has_tracks) {
  if (has_tracks == library_has_tracks_) return;
  library_has_tracks_ = has_tracks;
  _apply_empty_styles();
  if (snapshot_) _rebuild_rows();
}

void PlaylistDetail::set_playlist(const std::optional<application::PlaylistView>& view) {
  snapshot_ = view;
  {
    // Clearing a filled box would emit textChanged and rebuild the rows before the title is set,
    // then again below. Blocked, the rebuild happens once, with an empty query.
    const QSignalBlocker quiet(search_);
    search_->clear();
  }
  search_->setEnabled(view.has_value());
  if (!view) {
    _show_empty();
    return;
  }
  title_->set_text(view->name);
  summary_->setText(summary_text());
  _rebuild_rows();
}

void PlaylistDetail::apply_theme(const Theme& theme) {
  _apply_empty_styles(&theme);
  // Status colours are stored in the table items as brushes, so they change only when the rows are
  // built anew.
  if (snapshot_) _rebuild_rows();
}

QString PlaylistDetail::_pending_status_tooltip(const application::PlaylistView& view,
                                                const application::PlaylistRow& row) {
  // An empty result means no tooltip. The text tells the user that a right click can open the
  // song, so it is given only for a pending song whose source is a known platform with a target to
  // open.
  if (row.status != application::STATUS_PENDING) return {};
  const QString source = normalised_source(view.source_type);
  if (!providers::platform::find_platform(source)) return {};
  if (!application::platform_open_target(source, row.external_track_id, row.title, row.artist)) return {};
  return QStringLiteral("右键可在") + providers::platform::platform_short(source) +
         QStringLiteral("打开；准备好可播放文件后扫描入库");
}

void PlaylistDetail::_apply_empty_styles(const Theme* theme) {
  const Theme& t = theme ? *theme : current_theme();
  btn_from_library_->setStyleSheet(empty_state_primary_qss(t));
  btn_add_folder_->setStyleSheet(library_has_tracks_ ? empty_state_ghost_qss(t) : empty_state_primary_qss(t));
}

void PlaylistDetail::_show_empty() {
  title_->clear();
  summary_->clear();
  // The table, the count and visible_rows_ are emptied together, so that row_at finds no song of
  // the playlist shown before.
  table_->setRowCount(0);
  visible_count_ = 0;
  visible_rows_.clear();
  set_wrapped_text(*empty_title_, QStringLiteral("选择左侧歌单查看歌曲"));
  empty_hint_->clear();
  empty_hint_->hide();
  empty_actions_->hide();
  stack_->setCurrentWidget(empty_page_);
  search_->setEnabled(false);
}

// Needs a set snapshot_ and, during a search, an up-to-date visible_count_. With 120 songs, 100
// available, 20 missing and 7 matches it reads "显示 7 / 120 首 · 本地可用 100 · 需处理 20": only the first
// number follows the filter.
QString PlaylistDetail::summary_text() const {
  const application::PlaylistView& v = *snapshot_;
  const QString counts = QStringLiteral(" · 本地可用 ") + QString::number(v.available) + QStringLiteral(" · 需处理 ") +
                         QString::number(v.missing);
  if (text::strip(search_->text()).isEmpty())
    return QStringLiteral("共 ") + QString::number(v.total) + QStringLiteral(" 首") + counts;
  return QStringLiteral("显示 ") + QString::number(visible_count_) + QStringLiteral(" / ") + QString::number(v.total) +
         QStringLiteral(" 首") + counts;
}

void PlaylistDetail::_rebuild_rows() {
  if (!snapshot_) return;
  const application::PlaylistView& view = *snapshot_;
  // The query has to occur whole in one field, regardless of case: "help" finds the title "Help!",
  // but "beatles help" does not find it through artist and title together. Blanks alone count as
  // no search, as in summary_text.
  const QString query = text::casefold(text::strip(search_->text()));
  visible_rows_.clear();
  for (const application::PlaylistRow& row : view.rows) {
    if (query.isEmpty() || text::casefold(row.title).contains(query) || text::casefold(row.artist).contains(query) ||
        text::casefold(row.album).contains(query))
      visible_rows_.push_back(row);
  }
  visible_count_ = static_cast<int>(visible_rows_.size());
  const Theme& theme = current_theme();
  {
    const TableFill fill(*table_);
    table_->setRowCount(visible_count_);
    for (int i = 0; i < visible_count_; ++i) {
      const application::PlaylistRow& row = visible_rows_[static_cast<size_t>(i)];
      _set_item(i, 0, row.title);
      _set_item(i, 1, row.artist);
      _set_item(i, 2, row.album);
      _set_item(i, 3, domain::format_duration(row.duration_ms));
      // Built here and not through _set_item, because it also carries the status under
      // ROLE_STATUS, a tooltip and a colour. setItem hands the item to the table, which deletes
      // the one it replaces.
      auto* status = new QTableWidgetItem(row.status);
      status->setFlags(status->flags() & ~Qt::ItemIsEditable);
      status->setData(ROLE_STATUS, row.status);
      if (const QString tip = _pending_status_tooltip(view, row); !tip.isEmpty()) status->setToolTip(tip);
      const auto tone = STATUS_TONES().find(row.status);
      status->setForeground(QBrush(
          token_color(tone_color(theme, tone == STATUS_TONES().end() ? QStringLiteral("neutral") : tone->second))));
      table_->setItem(i, 4, status);
    }
  }
  summary_->setText(summary_text());
  if (visible_count_ > 0) {
    stack_->setCurrentWidget(table_);
    return;
  }
  // A total of 0 means the playlist itself has no songs. Otherwise the search left nothing, and
  // the buttons for adding songs stay hidden because the playlist is not empty.
  if (view.total == 0) {
    _render_empty_playlist(view);
  } else {
    set_wrapped_text(*empty_title_, QStringLiteral("没有匹配「") + query + QStringLiteral("」的歌曲"));
    empty_hint_->clear();
    empty_hint_->hide();
    empty_actions_->hide();
  }
  stack_->setCurrentWidget(empty_page_);
}

void PlaylistDetail::_render_empty_playlist(const application::PlaylistView& view) {
  const QString source = normalised_source(view.source_type);
  set_wrapped_text(*empty_title_, QStringLiteral("这个歌单还没有歌曲"));
  empty_hint_->show();
  // Only a computer playlist offers the buttons. btn_add_folder_ is not hidden on its own here,
  // only with its container, so without library songs it is the one button left.
  if (source == QLatin1String("local")) {
    empty_hint_->setText(library_has_tracks_ ? QStringLiteral("从电脑音乐里挑，或把电脑上的音乐文件夹加进来")
                                             : QStringLiteral("还没有音乐库：先添加一个音乐文件夹"));
    btn_from_library_->setVisible(library_has_tracks_);
    empty_actions_->show();
  } else {
    empty_hint_->setText(source == QLatin1String("device")
                             ? QStringLiteral("设备歌单由设备初始化生成，不能手动加歌")
                             : QStringLiteral("平台歌单：导入时可勾选「同时下载未匹配」"));
    empty_actions_->hide();
  }
}

void PlaylistDetail::_set_item(int row, int col, const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  table_->setItem(row, col, item);
}

// The text passed in is ignored, because _rebuild_rows reads the box itself and so gives the same
// result whatever started it.
void PlaylistDetail::_apply_filter(const QString&) { _rebuild_rows(); }

}  // namespace corvalen::ui
