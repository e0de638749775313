// Screenshot states of the import dialogs: the platform import dialog with three playlists (two
// ticked, one imported, its stored entries below), the same dialog waiting for the data-access
// consent, and the download result dialog with a failure of every kind. The platform is an
// in-memory one, so nothing touches the network.
#include "gallery.h"

#include "providers/platform/consent.h"
#include "providers/platform/credentials.h"
#include "providers/platform/fake.h"
#include "support/download_fixtures.h"
#include "support/import_fixture.h"
#include "ui/platforms/consent_dialog.h"
#include "ui/platforms/download_result_dialog.h"
#include "ui/platforms/import_playlist_dialog.h"
#include "ui/playlists/playlist_row.h"
#include "ui/ui_test_support.h"

#include <QCoreApplication>
#include <QEvent>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTreeWidget>
#include <cstdlib>
#include <memory>

namespace corvalen::gallery {
namespace {

namespace platform = providers::platform;

// The library (with its APPDATA) lives as long as the dialog that shows it.
class LibraryHolder : public QObject {
 public:
  explicit LibraryHolder(QObject* owner) : QObject(owner), library(std::make_unique<test::ImportLibrary>()) {}
  std::unique_ptr<test::ImportLibrary> library;
};

platform::PlaylistMeta playlist(const char* id, const char* name, int tracks) {
  platform::PlaylistMeta m;
  m.id = QString::fromUtf8(id);
  m.name = QString::fromUtf8(name);
  m.track_count = tracks;
  return m;
}

// A NetEase account with three playlists; the first holds one song of the library.
std::shared_ptr<platform::FakeProvider> three_playlists() {
  auto fake = test::fake_platform(
      QStringLiteral("netease"), playlist("p1", "晨泳", 3),
      {test::fake_track(QStringLiteral("t1"), QStringLiteral("晨曦"), QStringLiteral("甲"), 200000),
       test::fake_track(QStringLiteral("t2"), QStringLiteral("远方"), QStringLiteral("乙"), 180000),
       test::fake_track(QStringLiteral("t3"), QStringLiteral("海风"), QStringLiteral("丙"), 150000)});
  fake->display_name = QStringLiteral("网易云音乐");
  fake->playlists.push_back(playlist("p2", "夜跑", 12));
  fake->playlists.push_back(playlist("p3", "通勤路上", 40));
  return fake;
}

void save_login() {
  platform::PlatformCredential credential;
  credential.platform = QStringLiteral("netease");
  credential.cookie = QStringLiteral("MUSIC_U=gallery");
  credential.user_id = QStringLiteral("42");
  platform::CredentialStore().save(credential);
}

ui::ImportPlaylistDialog* open_dialog(bool consented) {
  auto holder = std::make_unique<LibraryHolder>(nullptr);
  holder->library->add_track(QStringLiteral("晨曦"), QStringLiteral("甲"), 200000);
  save_login();
  if (consented)
    platform::ConsentStore().record(
        QStringLiteral("netease"),
        platform::account_ref_from_credential(platform::CredentialStore().load(QStringLiteral("netease"))),
        contracts::ConsentState::GRANTED);
  auto* dialog = new ui::ImportPlaylistDialog(holder->library->db(), three_playlists());
  holder->setParent(dialog);
  holder.release();
  test::wait_until([dialog] { return !dialog->busy(); });
  return dialog;
}

// 晨泳 imported (its stored entries below), 通勤路上 ticked, 夜跑 not.
QWidget* with_rows(const ui::Theme&) {
  auto* dialog = open_dialog(true);
  dialog->set_item_checked(0);
  dialog->findChild<QPushButton*>(QStringLiteral("importPlaylistImportButton"))->click();
  test::wait_until([dialog] { return !dialog->busy(); });
  dialog->set_item_checked(2);
  return dialog;
}

// The first load found no consent: the consent window opens over the dialog. It is placed in
// the middle of the dialog once that is on screen, so that the picture shows both.
class CentreOverParent : public QObject {
 public:
  CentreOverParent(QWidget* parent, QWidget* child) : QObject(parent), child_(child) {
    parent->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && child_) {
      auto* parent = static_cast<QWidget*>(watched);
      child_->adjustSize();
      child_->move(parent->geometry().center() - child_->rect().center());
      child_->raise();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QPointer<QWidget> child_;
};

QWidget* waiting_for_consent(const ui::Theme&) {
  auto* dialog = open_dialog(false);
  if (ui::ConsentDialog* consent = dialog->consent_dialog()) new CentreOverParent(dialog, consent);
  return dialog;
}

QListWidget* list_of(Shot& shot) { return shot.find<QListWidget>(QStringLiteral("importPlaylistList")); }

ui::PlaylistRow* row_widget(Shot& shot, int row) {
  QListWidget* list = list_of(shot);
  return list && list->item(row) ? qobject_cast<ui::PlaylistRow*>(list->itemWidget(list->item(row))) : nullptr;
}

// Geometry of a checkable row: the check circle, then the cover with the source dot in its
// lower right corner.
constexpr int CHECK_LEFT = ui::ROW_PADDING;
constexpr int CHECK_TOP =
    (ui::ROW_HEIGHT - ui::PlaylistRow::COVER) / 2 + (ui::PlaylistRow::COVER - ui::PlaylistRow::CHECK_SIZE) / 2;
constexpr int CHECK_RADIUS = ui::PlaylistRow::CHECK_SIZE / 2;
constexpr QPoint CHECK_CENTRE(CHECK_LEFT + CHECK_RADIUS, CHECK_TOP + CHECK_RADIUS);
constexpr int COVER_LEFT = ui::ROW_PADDING + ui::PlaylistRow::CHECK_SIZE + ui::PlaylistRow::CHECK_GAP;
constexpr int COVER_TOP = (ui::ROW_HEIGHT - ui::PlaylistRow::COVER) / 2;
constexpr QPoint DOT_CENTRE(COVER_LEFT + ui::PlaylistRow::COVER - ui::SOURCE_DOT / 2 + 1,
                            COVER_TOP + ui::PlaylistRow::COVER - ui::SOURCE_DOT / 2 + 1);

// Inside an unticked circle every pixel is the row's own background (taken at its right end):
// a native check box drawn under the row would show there.
void expect_bare_circle(Shot& shot, ui::PlaylistRow* row, const QString& what) {
  if (!row) {
    shot.expect(false, what + QStringLiteral(": row not found"));
    return;
  }
  const QPoint origin = row->mapTo(&shot.window, QPoint(0, 0));
  const QColor background = shot.image.pixelColor(origin + QPoint(row->width() - 4, CHECK_CENTRE.y()));
  int off = 0;
  const int inner = CHECK_RADIUS - 3;  // clear of the circle's antialiased outline
  for (int dy = -inner; dy <= inner; ++dy)
    for (int dx = -inner; dx <= inner; ++dx) {
      if (dx * dx + dy * dy > inner * inner) continue;
      const QColor c = shot.image.pixelColor(origin + CHECK_CENTRE + QPoint(dx, dy));
      if (std::abs(c.red() - background.red()) > 6 || std::abs(c.green() - background.green()) > 6 ||
          std::abs(c.blue() - background.blue()) > 6)
        ++off;
    }
  shot.expect(off == 0,
              what + QStringLiteral(": %1 pixels inside the circle differ from %2").arg(off).arg(background.name()));
}

QPoint cell_point(QTableWidget* table, int row, int column) {
  const QRect r = table->visualItemRect(table->item(row, column));
  return table->viewport()->mapTo(table->window(), QPoint(r.right() - 4, r.center().y()));
}

void check_rows(Shot& shot) {
  const ui::Theme& t = shot.theme;
  auto& dialog = static_cast<ui::ImportPlaylistDialog&>(shot.window);
  shot.expect(dialog.playlist_count() == 3, QStringLiteral("three rows"));
  shot.expect(dialog.item_text(0) == QStringLiteral("晨泳（3 首） · 已导入"), QStringLiteral("row 0 imported mark"));
  shot.expect(row_widget(shot, 0) && row_widget(shot, 0)->meta_text() == QStringLiteral("3 首 · 已导入"),
              QStringLiteral("row 0 shows the mark"));
  shot.expect(dialog.item_checked(0) && !dialog.item_checked(1) && dialog.item_checked(2),
              QStringLiteral("rows 0 and 2 ticked"));
  shot.expect(dialog.entry_text().startsWith(QStringLiteral("已导入条目：共 3 首（匹配 1 / 未匹配 2）")),
              QStringLiteral("stored entries caption: ") + dialog.entry_text());
  for (int row = 0; row < 3; ++row)
    shot.pixel(row_widget(shot, row), DOT_CENTRE, t.platform_netease, QStringLiteral("NetEase dot, row %1").arg(row));
  // Above the tick's two strokes, inside the filled circle.
  const QPoint in_fill = CHECK_CENTRE + QPoint(0, -5);
  shot.pixel(row_widget(shot, 0), in_fill, t.accent, QStringLiteral("ticked circle, row 0"));
  shot.pixel(row_widget(shot, 2), in_fill, t.accent, QStringLiteral("ticked circle, row 2"));
  expect_bare_circle(shot, row_widget(shot, 1), QStringLiteral("unticked circle, row 1"));

  auto* table = shot.find<QTableWidget>(QStringLiteral("importPlaylistEntries"));
  if (!table || table->rowCount() != 3) {
    shot.expect(false, QStringLiteral("three stored entries"));
    return;
  }
  shot.expect(dialog.entry_cell(0, 0) == ui::STATUS_MATCHED && dialog.entry_cell(1, 0) == ui::STATUS_UNMATCHED,
              QStringLiteral("status cells"));
  for (int column : {0, 3}) {
    shot.pixel(&shot.window, cell_point(table, 0, column), t.match_bg,
               QStringLiteral("matched entry, column %1").arg(column));
    shot.pixel(&shot.window, cell_point(table, 1, column), t.mismatch_bg,
               QStringLiteral("unmatched entry, column %1").arg(column));
  }
}

void check_consent(Shot& shot) {
  auto& dialog = static_cast<ui::ImportPlaylistDialog&>(shot.window);
  shot.expect(dialog.playlist_count() == 0, QStringLiteral("no rows before the consent"));
  shot.expect(
      dialog.result_text().startsWith(QStringLiteral("网易云音乐账号已登录。首次读取歌单前需要你确认数据访问范围")),
      QStringLiteral("consent guidance: ") + dialog.result_text());
  auto* button = shot.find<QPushButton>(QStringLiteral("importPlaylistImportButton"));
  shot.expect(button && !button->isEnabled() && button->toolTip() == QStringLiteral("先确认歌单数据访问同意"),
              QStringLiteral("import disabled for the consent"));
  ui::ConsentDialog* consent = dialog.consent_dialog();
  shot.expect(consent && consent->isVisible() && consent->windowModality() == Qt::WindowModal,
              QStringLiteral("window-modal consent window shown"));
  // The part of the dialog the consent window leaves free keeps the dialog's background.
  shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, QStringLiteral("dialog background"));
  if (consent && consent->isVisible()) {
    const QPoint inside =
        consent->mapToGlobal(QPoint(4, consent->height() / 2)) - shot.window.mapToGlobal(QPoint(0, 0));
    shot.pixel(&shot.window, inside, shot.theme.window_bg, QStringLiteral("consent window over the dialog"));
  }
}

QWidget* download_result(const ui::Theme& t) {
  const application::DownloadSummary s = test::download_summary(
      QStringLiteral("netease"),
      {test::done_download("1", "晨曦"), test::failed_download("2", "远方", "NO_SOURCE", false, "无版权 / 平台已下架"),
       test::failed_download("3", "海风", "URL_EXPIRED", true, "播放地址已过期"),
       test::failed_download("4", "潮汐", "RATE_LIMITED", true, "请求太频繁"),
       test::failed_download("5", "灯塔", "DISK_FULL", false, "磁盘空间不足")});
  return new ui::DownloadResultDialog(s, nullptr, &t, [](const QStringList&) {});
}

void check_download_result(Shot& shot) {
  auto& dialog = static_cast<ui::DownloadResultDialog&>(shot.window);
  QStringList groups;
  for (int i = 0; i < dialog.tree()->topLevelItemCount(); ++i) groups << dialog.tree()->topLevelItem(i)->text(0);
  shot.expect(groups == QStringList{QStringLiteral("不可下载（1）"), QStringLiteral("可重试（2）"),
                                    QStringLiteral("其他失败（1）")},
              QStringLiteral("groups: ") + groups.join(QLatin1Char(' ')));
  QPushButton* retry = dialog.retry_button();
  shot.expect(retry->isEnabled(), QStringLiteral("retry enabled"));
  shot.pixel(retry, {6, retry->height() / 2}, shot.theme.accent_button_bg, QStringLiteral("retry button"));
  shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, QStringLiteral("dialog background"));
}

// The dialog on a 1366x768 laptop screen that a window manager frames: lower than its own 920
// pixels, so it opens as tall as the screen allows, with the whole frame and the import button
// on the screen.
void check_framed(Shot& shot) {
  const QRect available = shot.window.screen()->availableGeometry();
  expect_frame_on_screen(shot);
  auto* button = shot.find<QPushButton>(QStringLiteral("importPlaylistImportButton"));
  shot.expect(
      button && button->isVisible() && available.contains(QRect(button->mapToGlobal(QPoint(0, 0)), button->size())),
      QStringLiteral("the import button on the screen"));
}

const bool registered = add_state({"import_playlist_rows", with_rows, check_rows}) &&
                        add_state({.name = QStringLiteral("import_playlist_framed_1366x768"),
                                   .build = with_rows,
                                   .check = check_framed,
                                   .screen = QStringLiteral("1366x768"),
                                   .whole_screen = true,
                                   .ready = framed_on_screen}) &&
                        add_state({"import_playlist_consent", waiting_for_consent, check_consent}) &&
                        add_state({"download_result_dialog", download_result, check_download_result});

}  // namespace
}  // namespace corvalen::gallery
