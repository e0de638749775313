// Screenshot states of what the window says about outside names and its own limits: the tooltip
// of a computer playlist whose long name has no blank, shown over the window, and the line under
// a library table that shows 500 of 696 songs. Each window has a library of its own.
#include "gallery.h"

#include "storage/db.h"
#include "storage/library_repo.h"
#include "storage/playlist_repo.h"
#include "support/ui/tooltips.h"
#include "ui/library/library_view.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window_access.h"
#include "util/fs.h"

#include <QLabel>
#include <QListWidget>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolTip>
#include <filesystem>

namespace corvalen::gallery {
namespace {

using A = ui::MainWindowAccess;

// The database of one window, removed with it.
class DatabaseOfWindow : public QObject {
 public:
  // The file need not exist yet: window_over() is what opens this path first and writes to it.
  std::filesystem::path path() const { return fs::to_path(dir_.path()) / "corvalen.db"; }

 private:
  // QTemporaryDir deletes its directory and everything in it when it is destroyed, so the database
  // lasts exactly as long as this object.
  QTemporaryDir dir_;
};

// A window over a database that `fill` writes first.
ui::MainWindow* window_over(const std::function<void(storage::Connection&)>& fill) {
  auto* db = new DatabaseOfWindow;
  {
    // The block drops this connection before the window is built, so the window starts on rows
    // that are already written.
    auto conn = storage::connect(db->path());
    fill(*conn);
  }
  auto* w = new ui::MainWindow(db->path());
  // The window takes ownership only once it exists. A QWidget deletes its children after the
  // destructor of the derived class has run, so the directory is still there while MainWindow
  // shuts down.
  db->setParent(w);
  return w;
}

// 5 + 200 + 5 = 210 characters without a blank, so a line break can only fall inside the name.
const QString LONG_NAME = QStringLiteral("SWIM_") + QString(200, QLatin1Char('W')) + QStringLiteral("_2026");

// Finds the row by the start of its text, so it does not depend on the order of the list. Returns
// null while no such row is there, which `ready` takes as not ready yet.
QListWidgetItem* long_name_row(ui::MainWindow& w) {
  QListWidget* list = A::ui(w).playlist_list;
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->text().startsWith(QStringLiteral("SWIM_"))) return list->item(i);
  return nullptr;
}

const bool registered_tooltip = add_state({
    .name = "playlist_row_tooltip",
    .build = [](const ui::Theme&) -> QWidget* {
      return window_over([](storage::Connection& conn) {
        // The check reads this playlist as row 0.
        storage::PlaylistRepo(conn).create(QStringLiteral("<b>bold</b>"));
        storage::PlaylistRepo(conn).create(LONG_NAME);
      });
    },
    // The mouse rests on the row once the window shows.
    .check =
        [](Shot& shot) {
          auto& w = static_cast<ui::MainWindow&>(shot.window);
          QLabel* tip = test::shown_tooltip();
          shot.expect(tip != nullptr, QStringLiteral("the tooltip shows"));
          // The checks below read through `tip`, so a missing tooltip must end the function here.
          if (!tip) return;
          // The second line counts 0 songs because the playlist was created empty.
          shot.expect(test::tooltip_shown(tip->text()) == LONG_NAME + QStringLiteral("\n0 首 · 来源：本地"),
                      QStringLiteral("the whole name as written"));
          const QRect screen = w.screen()->geometry();
          shot.expect(screen.contains(tip->frameGeometry()),
                      QStringLiteral("tooltip %1x%2 within the screen").arg(tip->width()).arg(tip->height()));
          // On one line, 200 letters need 1000 pixels at only 5 pixels each. A width below half
          // the screen, such as 960 of 1920, therefore means that the name was broken.
          shot.expect(tip->width() < screen.width() / 2, QStringLiteral("the name wraps"));
          QListWidget* list = A::ui(w).playlist_list;
          shot.expect(test::tooltip_shown(list->item(0)->toolTip()).startsWith(QStringLiteral("<b>bold</b>\n")),
                      QStringLiteral("markup shows as its tags"));
          // The tooltip belongs to the whole application. Left up, it would make
          // QToolTip::isVisible() true for whatever asks next.
          QToolTip::hideText();
        },
    .ready =
        [](QWidget& window) {
          auto& w = static_cast<ui::MainWindow&>(window);
          QListWidgetItem* row = long_name_row(w);
          if (!row) return false;
          QListWidget* list = A::ui(w).playlist_list;
          // Hovers only while no tooltip is up, so a repeated call leaves a visible one alone.
          if (!QToolTip::isVisible()) test::hover_tooltip(list->viewport(), list->visualItemRect(row).center());
          return QToolTip::isVisible();
        },
});

const bool registered_row_limit = add_state({
    .name = "library_row_limit",
    .build = [](const ui::Theme&) -> QWidget* {
      auto* w = window_over([](storage::Connection& conn) {
        storage::LibraryRepo repo(conn);
        const int64_t music = repo.add_source(QStringLiteral("local"), QStringLiteral("/home/me/音乐"));
        std::vector<domain::Track> tracks;
        for (int i = 0; i < 696; ++i) {
          domain::Track t;
          t.path = QStringLiteral("/home/me/音乐/游泳/%1.mp3").arg(i, 3, 10, QLatin1Char('0'));
          t.size = 1000;
          // The index padded to 64 digits, the length of a SHA-256 in hex: a different value for
          // each track, though not the hash of any file.
          t.sha256 = QStringLiteral("%1").arg(i, 64, 10, QLatin1Char('0'));
          t.title = QStringLiteral("第 %1 首").arg(i + 1);
          t.artist = QStringLiteral("阿澄");
          t.artists = {t.artist};
          t.ext = QStringLiteral(".mp3");
          t.duration_ms = 200000 + i;
          tracks.push_back(t);
        }
        repo.upsert_tracks(music, tracks);
      });
      // A widget on a tab that is not current does not count as visible, and the check asks for
      // isVisible().
      A::ui(*w).content_tabs->setCurrentIndex(ui::MUSIC_TAB_INDEX);
      return w;
    },
    .check =
        [](Shot& shot) {
          auto& w = static_cast<ui::MainWindow&>(shot.window);
          QLabel* line = A::ui(w).library_row_limit;
          ui::LibraryTable* table = A::ui(w).library_view;
          shot.expect(table->rowCount() == 500, QStringLiteral("500 rows rendered"));
          shot.expect(line->isVisible() && line->text() == QStringLiteral("已显示 500/696 首"),
                      QStringLiteral("the line says ") + line->text());
          const QRect under = QRect(line->mapTo(&w, QPoint(0, 0)), line->size());
          const QRect above = QRect(table->mapTo(&w, QPoint(0, 0)), table->size());
          // Both rectangles are in window coordinates, so they compare whatever their parents are.
          // QRect::bottom() is the last row inside: a table at 100 with height 400 ends at 499,
          // and a line that starts at 500 passes.
          shot.expect(under.top() >= above.bottom() && w.rect().contains(under),
                      QStringLiteral("the line under the table, inside the window"));
        },
});

}  // namespace
}  // namespace corvalen::gallery
