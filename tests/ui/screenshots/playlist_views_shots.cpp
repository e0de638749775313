// Screenshot states of the playlist views: a playlist list with a local, a NetEase and a QQ
// Music row (the second selected), the detail panel with one song of each status, the empty
// page of a computer playlist, and the new-playlist dialog with a colour chosen.
#include "gallery.h"

#include "ui/playlists/new_playlist_dialog.h"
#include "ui/playlists/playlist_detail.h"
#include "ui/playlists/playlist_panel.h"
#include "ui/playlists/playlist_row.h"
#include "ui/common/theme.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace corvalen::gallery {

namespace {

// Builds the playlist views from hand-made data, without a library behind them, and samples
// colours that show the right row, status or choice was painted. The builders fill cards, views or
// options and hand them to the widgets; the checks find those widgets again by object name or
// type. Both panel states are placed on a host with on_window, since a panel alone has no window
// background. Colours written as literals come in light and dark pairs, and pick chooses by the
// theme of the shot.
const char* pick(const ui::Theme& t, const char* light, const char* dark) { return t.dark ? dark : light; }

// The panel on the window's background, as it stands inside the main window.
QWidget* on_window(QWidget* panel, const ui::Theme& t) {
  auto* host = new QWidget;
  host->setObjectName(QStringLiteral("galleryHost"));
  // Makes the widget paint the background its style sheet sets. The rule below is bound to the
  // object name, so it colours the host alone and is not inherited by the panel's own widgets.
  host->setAttribute(Qt::WA_StyledBackground, true);
  host->setStyleSheet(QStringLiteral("#galleryHost { background: %1; }").arg(t.window_bg));
  auto* layout = new QVBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(panel);
  host->resize(720, 320);
  return host;
}

QWidget* playlist_list(const ui::Theme& t) {
  auto* host = new QWidget;
  host->resize(320, 260);
  auto* layout = new QVBoxLayout(host);
  auto* list = new QListWidget(host);
  list->setObjectName(QStringLiteral("computerPlaylistList"));
  list->setItemDelegate(new ui::PlaylistItemDelegate(list));
  const ui::PlaylistCard cards[] = {
      {QStringLiteral("晨泳"), 12, QStringLiteral("local")},
      {QStringLiteral("夜跑节奏"), 48, QStringLiteral("netease"), QStringLiteral("gradient"),
       QStringLiteral("grad-rose")},
      {QStringLiteral("华语经典"), 30, QStringLiteral("qq"), QStringLiteral("solid"), QStringLiteral("solid-teal")},
  };
  for (const ui::PlaylistCard& card : cards) {
    auto* item = new QListWidgetItem(ui::computer_playlist_text(card.name, card.track_count, card.source_type), list);
    // An item widget does not give its item a height, so the row height is set here. The width of
    // 1 keeps the rows from asking for more room than the list has.
    item->setSizeHint(QSize(1, ui::ROW_HEIGHT));
    list->setItemWidget(item, new ui::PlaylistRow(card, t));
  }
  // The check takes item 1 as the selected one, so the two indexes belong together.
  list->setCurrentRow(1);
  layout->addWidget(list);
  return host;
}

void check_playlist_list(Shot& shot) {
  auto* list = shot.find<QListWidget>(QStringLiteral("computerPlaylistList"));
  if (!list) return shot.expect(false, "the list");
  // One light and dark pair for each row, in the order of the cards in playlist_list: local,
  // netease, qq. Reordering the cards means reordering these.
  const char* dots[][2] = {{"#4a6279", "#c2d3e4"}, {"#c20c0c", "#ff6b6b"}, {"#31c27c", "#4fd79a"}};
  for (int i = 0; i < 3; ++i) {
    QWidget* row = list->itemWidget(list->item(i));
    shot.pixel(row, {53, 53}, pick(shot.theme, dots[i][0], dots[i][1]), QStringLiteral("source dot %1").arg(i));
  }
  QWidget* selected = list->itemWidget(list->item(1));
  // Measured from the right edge, so the sample stays in the upper right corner whatever width the
  // list gives the row.
  shot.pixel(selected, {selected->width() - 4, 4}, pick(shot.theme, "#cfe4fb", "#2f4f73"), "selected item");
}

application::PlaylistRow song(const char* title, const char* artist, const QString& status, int64_t ms) {
  application::PlaylistRow r;
  r.title = QString::fromUtf8(title);
  r.artist = QString::fromUtf8(artist);
  r.album = QStringLiteral("精选");
  r.status = status;
  r.duration_ms = ms;
  return r;
}

QWidget* playlist_detail(const ui::Theme& t) {
  auto* d = new ui::PlaylistDetail;
  d->apply_theme(t);
  application::PlaylistView v;
  v.id = 7;
  v.name = QStringLiteral("夜跑节奏");
  v.source_type = QStringLiteral("netease");
  v.rows = {song("海阔天空", "乐队甲", application::STATUS_LOCAL_OK, 326000),
            song("夜空中最亮的星", "乐队乙", application::STATUS_PENDING, 252000),
            song("平凡之路", "歌手丙", application::STATUS_DEVICE_ONLY, 301000),
            song("老歌", "歌手丁", application::STATUS_MISSING, 0)};
  // The counts are set by hand and must agree with the rows: only the first song has
  // STATUS_LOCAL_OK and counts as available; the pending, device-only and missing ones make up the
  // other three.
  v.total = 4;
  v.available = 1;
  v.missing = 3;
  d->set_playlist(v);
  return on_window(d, t);
}

void check_playlist_detail(Shot& shot) {
  auto* table = shot.find<QTableWidget>(QStringLiteral("playlistDetailTable"));
  if (!table) return shot.expect(false, "the table");
  // Column 4 holds the status text; rows 1 and 3 are the pending and the missing song from the
  // builder. token_color turns the theme's colour into a QColor, so that like is compared with
  // like.
  shot.expect(table->item(1, 4)->foreground().color() == ui::token_color(shot.theme.warn_fg), "pending tone");
  shot.expect(table->item(3, 4)->foreground().color() == ui::token_color(shot.theme.danger_fg), "missing tone");
}

QWidget* empty_playlist(const ui::Theme& t) {
  auto* d = new ui::PlaylistDetail;
  application::PlaylistView v;
  v.id = 8;
  v.name = QStringLiteral("晨泳");
  v.source_type = QStringLiteral("local");
  // The view has a name and a source but no rows, which is what brings up the empty page with its
  // primary button.
  d->set_playlist(v);
  return on_window(d, t);
}

void check_empty_playlist(Shot& shot) {
  auto* d = shot.find<ui::PlaylistDetail>();
  // A missing panel and a missing button both end as null, so one failed expectation covers the
  // two cases and nothing is sampled.
  QPushButton* primary = d ? d->empty_primary_button() : nullptr;
  if (!primary) return shot.expect(false, "the primary button");
  // Half the height keeps clear of the rounded corners, and 6 px from the left edge keeps clear of
  // the centred label.
  shot.pixel(primary, {6, primary->height() / 2}, pick(shot.theme, "#2568ab", "#5aa9f0"), "primary button");
}

QWidget* new_playlist_dialog(const ui::Theme& t) {
  ui::NewPlaylistOptions o;
  o.theme = &t;
  auto* dialog = new ui::NewPlaylistDialog(o);
  dialog->name_edit()->setText(QStringLiteral("晨泳"));
  // The same kind and colour key as the second card in playlist_list.
  dialog->select_cover(QStringLiteral("gradient"), QStringLiteral("grad-rose"));
  return dialog;
}

void check_new_playlist_dialog(Shot& shot) {
  auto* dialog = qobject_cast<ui::NewPlaylistDialog*>(&shot.window);
  if (!dialog) return shot.expect(false, "the dialog");
  for (ui::CoverCell* cell : dialog->cells()) {
    // Only the chosen cell carries the badge. The sample lies at CELL_SIZE - 9 across and 15 down,
    // counted from the right edge so that it follows the cell size.
    if (cell->isChecked())
      shot.pixel(cell, {ui::CELL_SIZE - 15 + 6, 15}, pick(shot.theme, "#2f7fd1", "#5aa9f0"), "check badge");
  }
}

}  // namespace

// Initialised before main, as a side effect of the add_state calls; a call that returns false
// keeps the later ones from running.
const bool playlist_views_registered =
    add_state({.name = "playlist_list", .build = playlist_list, .check = check_playlist_list}) &&
    add_state({.name = "playlist_detail", .build = playlist_detail, .check = check_playlist_detail}) &&
    add_state({.name = "playlist_empty", .build = empty_playlist, .check = check_empty_playlist}) &&
    add_state({.name = "new_playlist_dialog", .build = new_playlist_dialog, .check = check_new_playlist_dialog});

}  // namespace corvalen::gallery
