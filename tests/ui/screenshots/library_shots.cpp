// Screenshot states of the library side of the window: the library tab while songs are picked
// for a playlist (banner, format badges, a sorted column, folder chips, a selected row), and the
// playlist tab with the one-time hint bubble under the library tab.
#include "gallery.h"

#include "application/library/library_maintenance.h"
#include "storage/db.h"
#include "support/ui/pixels.h"
#include "storage/library_repo.h"
#include "storage/playlist_repo.h"
#include "ui/common/message_feedback.h"
#include "ui/library/add_songs_guidance.h"
#include "ui/library/library_filter.h"
#include "ui/library/library_view.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window_access.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>

namespace corvalen::gallery {
namespace {

using A = ui::MainWindowAccess;
namespace lv = ui::library_view;

// A small library: two music folders with a few sub-folders, MP3, FLAC and NCM files, and one
// empty computer playlist. Written once into the gallery's data folder.
void seed_library() {
  // Guards against a second seeding: the builds below call this once per window, and a repeat
  // would add another playlist. The flag is set before the writes, so a seeding that throws is not
  // tried again in the same process.
  static bool done = false;
  if (done) return;
  done = true;
  auto conn = storage::connect(ui::_db_path());
  storage::LibraryRepo repo(*conn);
  const int64_t music = repo.add_source(QStringLiteral("local"), QStringLiteral("/home/me/音乐"));
  const int64_t swim = repo.add_source(QStringLiteral("local"), QStringLiteral("/media/me/SWIM/Music"));
  // `source` holds the id that add_source returned, so the two sources must be added before the
  // table of songs is filled.
  struct Song {
    int64_t source;
    const char* path;
    const char* title;
    const char* artist;
    const char* album;
    const char* ext;
    int seconds;
  };
  // The checks below count on this table: eight songs, four different parent folders, all three
  // formats, and a FLAC file on top once sorted by artist. A song added here can change each of
  // these.
  const Song songs[] = {
      {music, "/home/me/音乐/流行/晴天.flac", "晴天", "阿澄", "叶惠美", ".flac", 269},
      {music, "/home/me/音乐/流行/稻香.mp3", "稻香", "阿澄", "魔杰座", ".mp3", 223},
      {music, "/home/me/音乐/流行/夜曲.ncm", "夜曲", "白鹭", "十一月", ".ncm", 226},
      {music, "/home/me/音乐/摇滚/海阔天空.mp3", "海阔天空", "远山乐队", "乐与怒", ".mp3", 326},
      {music, "/home/me/音乐/摇滚/光辉岁月.flac", "光辉岁月", "远山乐队", "命运派对", ".flac", 299},
      {music, "/home/me/音乐/轻音乐/晨光.mp3", "晨光", "林间", "清晨", ".mp3", 184},
      {swim, "/media/me/SWIM/Music/Run/Sprint.flac", "Sprint", "Coastline", "Tempo", ".flac", 201},
      {swim, "/media/me/SWIM/Music/Run/Long Run.mp3", "Long Run", "Coastline", "Tempo", ".mp3", 412},
  };
  // upsert_tracks takes one source with its whole list, so the songs are grouped by source id
  // first.
  std::map<int64_t, std::vector<domain::Track>> by_source;
  int i = 0;
  for (const Song& s : songs) {
    domain::Track t;
    t.path = QString::fromUtf8(s.path);
    t.size = 1000;
    // A stand-alone distinct value per song, not a digest of a file: the first song gets
    // "11111111", the second "22222222". The increment happens here, so the mtime below uses the
    // same number.
    t.sha256 = QString::number(++i).repeated(8);
    t.title = QString::fromUtf8(s.title);
    t.artist = QString::fromUtf8(s.artist);
    t.artists = {t.artist};
    t.album = QString::fromUtf8(s.album);
    t.ext = QString::fromLatin1(s.ext);
    t.duration_ms = s.seconds * 1000;
    // Gives every song its own time, 86400 after the one before: the first gets 1714086400.0.
    t.mtime = 1714000000.0 + i * 86400;
    by_source[s.source].push_back(t);
  }
  for (const auto& [source, tracks] : by_source) repo.upsert_tracks(source, tracks);
  // The returned id is not kept. The pick and coach states write the id 1 by hand, so they count
  // on this being the first playlist in the database.
  storage::PlaylistRepo(*conn).create(QStringLiteral("晨泳"));
}

// Seeds before the window is constructed, so that it opens on a filled database. The caller takes
// over the window and hands it to the gallery.
ui::MainWindow* library_window() {
  seed_library();
  auto* w = new ui::MainWindow(ui::_db_path());
  w->reload_playlists();
  return w;
}

// Handling one round of events can post further ones, such as layout or repaint requests, hence
// several rounds. The count is fixed and nothing sleeps, so work that finishes later is not waited
// for.
void wait_events() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

const bool registered_pick = add_state({
    .name = "library_pick_mode",
    .build = [](const ui::Theme&) -> QWidget* {
      auto* w = library_window();
      auto& ui = A::ui(*w);
      // Pick mode is set up piece by piece, without the user's click path: the id in the library
      // part, then the banner's name and visibility.
      A::library(*w).pick_playlist_id = 1;
      ui.pick_banner->set_playlist_name(QStringLiteral("晨泳"));
      ui.pick_banner->show();
      ui.content_tabs->setCurrentIndex(ui::MUSIC_TAB_INDEX);
      ui.btn_filter_toggle->setChecked(true);  // the folder chips
      // One click sorts by artist in ascending order, which the check reads from the ▲ in the
      // header. It comes before selectRow, since sorting afterwards could carry the selected song
      // away from row 2.
      ui.library_view->_on_header_clicked(lv::column_index(QStringLiteral("artist")));
      ui.library_view->selectRow(2);
      ui.library_view->setFocus();
      wait_events();
      return w;
    },
    .check =
        [](Shot& shot) {
          auto& w = static_cast<ui::MainWindow&>(shot.window);
          auto& ui = A::ui(w);
          const bool dark = shot.theme.dark;
          ui::PickBanner* banner = ui.pick_banner;
          shot.expect(banner->text_label()->text() == QStringLiteral("为「晨泳」选歌 · 双击歌曲即可加入"),
                      QStringLiteral("banner text"));
          shot.pixel(banner, {banner->width() / 2, 3}, dark ? "#213447" : "#d7e6f6", "banner background");
          // Row 0 of the banner is its border, row 3 above already its fill. The wide tolerance
          // accepts a blended line: in the light theme green is 95 and may lie between 55 and 135.
          shot.pixel(banner, {banner->width() / 2, 0}, dark ? "#9ccbf7" : "#1f5f9e", "banner border", 40);
          // The chips sit on the page's own background, the same as beside the library's title.
          ui::LibraryFolderTree* tree = ui.folder_filter->tree;
          // Four pixels left of the title is bare page. The colour is sampled from the picture
          // itself, so the comparison holds in both themes without a token.
          const QColor beside = test::pixel_at(shot.image, ui.lib_title->mapTo(&w, QPoint(-4, 2)));
          shot.pixel(tree, {tree->width() - 20, tree->height() / 2}, beside.name(), "chip area background");
          ui::LibraryTable* table = ui.library_view;
          shot.expect(table->header_labels()[0] == QStringLiteral("艺术家 ▲"), QStringLiteral("sorted by artist"));
          shot.expect(ui.folder_filter->isVisible() && ui.folder_filter->node_count() == 4,
                      QStringLiteral("four folder chips"));
          QStringList formats;
          for (int r = 0; r < table->rowCount(); ++r) formats << table->item(r, 4)->text();
          shot.expect(formats.contains("MP3") && formats.contains("FLAC") && formats.contains("NCM"),
                      QStringLiteral("badges ") + formats.join(','));
          // value(0) gives an empty string for an empty table, where an index would be out of
          // range. The badge pixel below relies on this row being FLAC.
          shot.expect(formats.value(0) == QStringLiteral("FLAC"), QStringLiteral("row 0 is a FLAC file"));
          QWidget* viewport = table->viewport();
          // visualRect answers in viewport coordinates, so the points are passed with the
          // viewport; relative to the table they would be off by the header.
          const QRect badge_cell = table->visualRect(table->model()->index(0, 4));
          shot.pixel(viewport, {badge_cell.center().x() - 18, badge_cell.center().y()}, dark ? "#2d504e" : "#d4e8df",
                     "FLAC badge", 4);
          // Row 2 is the one the build selected. The point keeps near the cell's right edge, away
          // from left-aligned text.
          const QRect selected = table->visualRect(table->model()->index(2, 6));
          shot.pixel(viewport, {selected.right() - 6, selected.center().y()}, dark ? "#2f4f73" : "#cfe4fb",
                     "selected row");
        },
});

const bool registered_coach = add_state({
    .name = "playlist_coach_bubble",
    .build = [](const ui::Theme&) -> QWidget* {
      auto* w = library_window();
      auto& ui = A::ui(*w);
      auto* item = new QListWidgetItem(QStringLiteral("晨泳"));
      // Both roles are filled before the item becomes current, so that a handler of the selection
      // change finds them.
      item->setData(Qt::UserRole, qlonglong(1));
      item->setData(Qt::UserRole + 1, QStringLiteral("local"));
      ui.playlist_list->addItem(item);
      ui.playlist_list->setCurrentItem(item);
      ui.content_tabs->setCurrentIndex(0);
      // Shown here already, ahead of the gallery, because the bubble is placed from the tab bar's
      // geometry, which is settled only after layout.
      w->show();
      wait_events();
      w->_position_coach();
      ui.coach_bubble->show();
      ui.coach_bubble->raise();
      return w;
    },
    .check =
        [](Shot& shot) {
          auto& w = static_cast<ui::MainWindow&>(shot.window);
          auto& ui = A::ui(w);
          ui::CoachBubble* bubble = ui.coach_bubble;
          shot.expect(bubble->isVisible(), QStringLiteral("bubble shown"));
          QTabBar* bar = ui.content_tabs->tabBar();
          const QRect tab = bar->tabRect(ui::MUSIC_TAB_INDEX);
          // Tab centre in window coordinates: a tab starting at 100 and 80 wide gives 140, so a
          // bubble at x 90 needs its pointer at 50. bubble->x() counts from its parent, which must
          // therefore share the window's left edge.
          const int centre = bar->mapTo(&w, tab.bottomLeft()).x() + tab.width() / 2;
          shot.expect(bubble->x() + bubble->pointer_x() == centre, QStringLiteral("arrow under the library tab"));
          shot.pixel(bubble, {bubble->width() - 6, 20}, shot.theme.dark ? "#242d3b" : "#fcfdfe", "bubble body");
          shot.pixel(bubble, {bubble->pointer_x(), 5}, shot.theme.dark ? "#242d3b" : "#fcfdfe", "arrow");
        },
});

// A rescan while the swimming drive is unplugged: its songs stay, and the headline says what could
// not be read, in the warning tone, whole on the status line.
const bool registered_unread = add_state({
    .name = "library_scan_unread",
    .build = [](const ui::Theme&) -> QWidget* {
      auto* w = library_window();
      A::ui(*w).content_tabs->setCurrentIndex(ui::MUSIC_TAB_INDEX);
      // No scan runs: the report is written by hand and given to the handler. Six songs read plus
      // two unread make the eight seeded, the two being those of the SWIM source.
      application::ScanLibraryReport report;
      report.unread_folders = {QStringLiteral("/media/me/SWIM/Music")};
      report.unread_songs = 2;
      w->_on_scan_done(6, report);
      wait_events();
      return w;
    },
    .check =
        [](Shot& shot) {
          auto& w = static_cast<ui::MainWindow&>(shot.window);
          auto& ui = A::ui(w);
          QLineEdit* line = A::feedback(w)->line();
          const QString headline =
              QStringLiteral("扫描完成: 6 首（1 个文件夹无法读取，2 首歌曲未能读取；库中已有的记录保持不变）");
          shot.expect(line->text() == headline, QStringLiteral("headline: ") + line->text());
          shot.expect(line->styleSheet().contains(shot.theme.dark ? "#f7dda6" : "#7a5200"),
                      QStringLiteral("status warn_fg"));
          // A line edit clips long text without changing text(), so the comparison above would
          // pass on a cut headline; only the measured width shows it.
          shot.expect(line->fontMetrics().horizontalAdvance(headline) <= line->width(),
                      QStringLiteral("the headline is not cut"));
          // Eight rows although the handler was told six: the unread songs must not drop out.
          shot.expect(ui.library_view->rowCount() == 8, QStringLiteral("every song stays in the table"));
        },
});

}  // namespace
}  // namespace corvalen::gallery
