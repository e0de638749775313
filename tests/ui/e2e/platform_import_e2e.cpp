// The platform import as a user goes through it, in the real window on a private X server: one
// scanned song, a saved NetEase login, no consent yet, and our stand-ins of the local NetEase API
// server (it answers the identity probe, so the window reuses it) and of the audio CDN, both on
// 127.0.0.1. From the login check through 文件 → 导入平台歌单, the consent, the list, the preview
// and the import with the missing songs' download, to a second run that changes nothing.
#include "base/paths.h"
#include "providers/local.h"
#include "providers/platform/consent.h"
#include "providers/platform/credentials.h"
#include "storage/db.h"
#include "storage/library_repo.h"
#include "support/audio_fixtures.h"
#include "support/http_stand_in.h"
#include "support/log_capture.h"
#include "support/platform_api_scripts.h"
#include "support/temp_appdata.h"
#include "support/ui/qt_print.h"
#include "ui/platforms/consent_dialog.h"
#include "ui/platforms/import_playlist_dialog.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window_access.h"
#include "ui/common/message_feedback.h"
#include "ui/platforms/platform_status.h"
#include "ui/playlists/playlist_row.h"
#include "ui/common/theme.h"
#include "ui/ui_test_support.h"
#include "util/fs.h"

#include <QAction>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvalen::ui {
namespace {

namespace platform = providers::platform;
using A = MainWindowAccess;
using test::wait_until;

// Reads in binary mode so the bytes stay exact for hashing. A file that cannot be opened gives an
// empty string and no error, which then shows up as a wrong hash.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The length is passed along because audio data contains zero bytes, at which a plain C string
// would end. Hex text keeps a failed comparison readable.
QByteArray sha256(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha256)
      .toHex();
}

// A tagged MP3 of half a second, as the CDN serves it.
std::string tagged_mp3(const std::filesystem::path& scratch, const char* title, const char* artist) {
  // The title doubles as the file name, so within one scratch folder the titles have to differ and
  // be valid as names.
  const auto path = scratch / (std::string(title) + ".mp3");
  test::write_audio(path, test::AudioKind::MP3, {{"TITLE", {title}}, {"ARTIST", {artist}}});
  return read_bytes(path);
}

test::StandInAnswer json(const std::string& body) { return test::StandInAnswer::json(body); }

// Returns the first value of the key. A missing key and an empty value look the same to the
// caller.
std::string query_value(const test::RecordedRequest& r, const std::string& key) {
  for (const auto& [k, v] : r.query)
    if (k == key) return v;
  return {};
}

// Finds the entry by its exact text in the real menu bar and returns null if the menu or the entry
// is missing. Top entries without a menu are passed over.
QAction* menu_action(QMainWindow& w, const QString& menu, const QString& entry) {
  for (QAction* top : w.menuBar()->actions()) {
    if (top->text() != menu || !top->menu()) continue;
    for (QAction* a : top->menu()->actions())
      if (a->text() == entry) return a;
  }
  return nullptr;
}

// A click where a user would aim: on a check box's box, in a button's middle.
void click(QWidget* widget) {
  const QPoint at = qobject_cast<QCheckBox*>(widget) ? QPoint(8, widget->height() / 2) : widget->rect().center();
  QTest::mouseClick(widget, Qt::LeftButton, {}, at);
}

// visualItemRect is given in the coordinates of the viewport, so the click goes there and not to
// the list widget around it.
void click_row(ImportPlaylistDialog& d, int row) {
  auto* list = d.findChild<QListWidget*>(QStringLiteral("importPlaylistList"));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
}

// Opens a connection of its own for each call, so it sees what the window has committed and not
// what is still pending. The query has to yield a row, because the result is used without a check.
int64_t count(const std::filesystem::path& db, const char* sql) {
  return storage::connect(db)->query_one(sql)->at(0).to_int();
}

TEST(PlatformImportAcceptance, FromTheFileMenuToTheLibraryAndASecondRunChangesNothing) {
  test::ui_app();
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "runs on a private X server";
  qputenv("CORVALEN_UPDATE_DISABLE", "1");
  test::TempAppData appdata;
  const std::filesystem::path db = appdata.data_dir() / "corvalen.db";

  // One scanned song: 晨曦 by 甲.
  const auto music = appdata.root() / "music";
  test::write_audio(music / "晨曦.mp3", test::AudioKind::MP3, {{"TITLE", {"晨曦"}}, {"ARTIST", {"甲"}}});
  {
    // The inner block closes this connection before the window opens the same database.
    auto conn = storage::connect(db);
    storage::LibraryRepo repo(*conn);
    const int64_t source = repo.add_source(QStringLiteral("local"), fs::from_path(music));
    repo.upsert_tracks(source, providers::scan_roots({fs::from_path(music)}));
  }
  // The counts further down rest on this: with exactly one song in the library, one of the three
  // playlist entries matches and two do not.
  ASSERT_EQ(count(db, "SELECT COUNT(*) FROM tracks"), 1);

  // The local NetEase API server: the account 10086 with two playlists; 晨泳 holds 3 songs. It also
  // serves the two songs the library lacks: a download reaches no other loopback server.
  test::HttpStandIn api;
  const auto scratch = appdata.root() / "cdn";
  // The keys are the song ids in the track list below. They name the download paths, and the bytes
  // are kept so that the files on disk can be compared with what was sent.
  const std::map<std::string, std::string> songs = {{"2", tagged_mp3(scratch, "远方", "乙")},
                                                    {"3", tagged_mp3(scratch, "海风", "丙")}};
  for (const auto& [id, bytes] : songs)
    api.set("/a/" + id + ".mp3", test::StandInAnswer::text(bytes, 200, "audio/mpeg"));
  const auto song_requests = [&] { return api.count("/a/2.mp3") + api.count("/a/3.mp3"); };
  api.set("/inner/version", json(R"({"code":200,"data":{"version":"4.40.0"}})"));
  api.set("/login/status", test::netease_routes::profile("10086", "晨泳的人"));
  // The playlists page by page: both on the first, none after it.
  const std::string playlists = R"({"code":200,"playlist":[{"id":901,"name":"晨泳","trackCount":3,"coverImgUrl":")" +
                                api.url("/cover/901.png") + R"("},{"id":902,"name":"夜跑","trackCount":0}]})";
  // Any offset other than 0 gets an empty page, which tells the reader of the list to stop. The
  // text is captured by value, so the handler does not depend on the local variable.
  api.handle("/user/playlist", [playlists](const test::RecordedRequest& r) {
    return json(query_value(r, "offset") == "0" ? playlists : R"({"code":200,"playlist":[]})");
  });
  // One listing of the account's playlists: the requests of its first page.
  auto listings = [&api] {
    // One listing may ask for several pages, so counting all requests would give too many. Only
    // those with offset 0 start a listing, and each adds 1.
    std::size_t n = 0;
    for (const auto& r : api.requests("/user/playlist")) n += query_value(r, "offset") == "0";
    return n;
  };
  // Song 1 has the title and artist of the scanned file, so it matches. Songs 2 and 3 are known
  // only to the server and are the ones to download.
  api.set("/playlist/track/all", json(R"({"code":200,"songs":[)"
                                      R"({"id":1,"name":"晨曦","ar":[{"name":"甲"}],"al":{"name":""},"dt":500},)"
                                      R"({"id":2,"name":"远方","ar":[{"name":"乙"}],"al":{"name":""},"dt":500},)"
                                      R"({"id":3,"name":"海风","ar":[{"name":"丙"}],"al":{"name":""},"dt":500}]})"));
  // Builds the address from the id asked for: id 2 leads to /a/2.mp3 on this same server, where
  // the bytes were registered above.
  api.handle("/song/url/v1", [&api](const test::RecordedRequest& r) {
    return test::netease_routes::song_url(api.url("/a/" + query_value(r, "id") + ".mp3"));
  });
  test::StandInAnswer cover;
  cover.headers = {{"Content-Type", "image/png"}};
  cover.body = test::tiny_png(32, 32);
  api.set("/cover/901.png", cover);

  // Written with CR LF on purpose, so that the check near the end can tell whether the line ends
  // survive the run.
  const std::string config = "{\r\n  \"netease_api_base_url\": \"" + api.base_url() + "\"\r\n}\r\n";
  appdata.write_config(config);
  // The same account that /login/status reports. The consent is looked up later by a reference
  // derived from this credential, so it has to stay unchanged until then.
  platform::PlatformCredential account;
  account.platform = QStringLiteral("netease");
  account.cookie = QStringLiteral("MUSIC_U=abc");
  account.user_id = QStringLiteral("10086");
  platform::CredentialStore().save(account);

  // Has to exist before the window does, or the line about the login check could be written before
  // anyone is listening.
  test::LogCapture log(QStringLiteral("corvalen.ui"));
  // Takes the place of the real message boxes for the whole test and records what is shown. The
  // last check reads that record.
  test::DialogsScope boxes;
  auto window = std::make_unique<MainWindow>(db);
  MainWindow& w = *window;
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, test::SHOWN_BOUND_MS));
  QElapsedTimer shown;
  // Started once the window is exposed, which is a little after the show that starts the delay.
  // The lower bound of 2000 ms therefore leaves 500 ms of room below the 2.5 s.
  shown.start();
  ASSERT_TRUE(wait_until([&] { return log.has(INFO, QStringLiteral("启动登录巡检: 所有平台登录态正常")); }, 15000))
      << log.lines().join('\n').toStdString();
  EXPECT_GE(shown.elapsed(), 2000) << "the check waits 2.5 s after the first show";
  EXPECT_EQ(A::ui(w).platform_status_bar->icon(QStringLiteral("netease"))->state(), QStringLiteral("logged_in"));

  QAction* import_action = menu_action(w, QStringLiteral("文件"), QStringLiteral("导入平台歌单"));
  ASSERT_NE(import_action, nullptr);

  // Runs `script` inside the dialog's modal run, which the menu entry starts and which ends when
  // the script has closed the dialog.
  auto run_dialog = [&](const std::function<void(ImportPlaylistDialog&)>& script) {
    bool done = false;
    // Triggering the menu entry blocks in the dialog's modal loop, so the script is queued first
    // and runs inside that loop. It polls for the dialog, since the timer can fire before the
    // dialog exists.
    QTimer::singleShot(0, &w, [&] {
      ImportPlaylistDialog* d = nullptr;
      if (wait_until([&] { return (d = A::platforms(w).import_dialog) != nullptr; }, 10000))
        script(*d);
      else
        ADD_FAILURE() << "no import dialog opened";
      // A failed ASSERT only leaves the script and not the test. Closing the dialog here ends the
      // modal run in that case too, where the test would otherwise hang.
      if (d && d->isVisible()) d->findChild<QPushButton*>(QStringLiteral("importPlaylistCloseButton"))->click();
      done = true;
    });
    // The window runs its dialogs through the dialogs interface: this one for real.
    boxes->exec_answers.push_back([](QDialog& dialog) { return dialog.exec(); });
    import_action->trigger();
    // Covers the case where the trigger returns before the script has finished. The 60 s exceed
    // the longest single wait inside a script.
    EXPECT_TRUE(wait_until([&] { return done; }, 60000));
  };

  const Theme& theme = current_theme(&w);
  // Kept outside the script because the same line is compared with the window's message after the
  // dialog has closed.
  QString headline;
  run_dialog([&](ImportPlaylistDialog& d) {
    EXPECT_EQ(d.status_text(), QStringLiteral("正在连接网易云音乐…"));
    ASSERT_TRUE(wait_until([&] { return d.consent_dialog() != nullptr; }, 15000)) << d.result_text().toStdString();
    EXPECT_EQ(api.count("/user/playlist"), 0u) << "no playlist request before the consent";
    ConsentDialog* consent = d.consent_dialog();
    // The consent dialog has to be on screen before the clicks, since they are aimed at positions
    // inside its widgets.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(consent, test::SHOWN_BOUND_MS));
    click(consent->findChild<QCheckBox*>(QStringLiteral("consentAgreeCheckbox")));
    auto* accept = consent->findChild<QPushButton*>(QStringLiteral("consentAcceptButton"));
    EXPECT_EQ(accept->text(), QStringLiteral("同意并继续"));
    click(accept);
    // Both conditions are needed: the rows may already be there while the dialog is still working
    // and not ready for a click.
    ASSERT_TRUE(wait_until([&] { return !d.busy() && d.playlist_count() == 2; }, 15000))
        << d.result_text().toStdString();
    // A newly made store reads the consent back, so this checks what was recorded and not what the
    // dialog remembers.
    const auto record =
        platform::ConsentStore().consent_for(QStringLiteral("netease"), platform::account_ref_from_credential(account));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, contracts::ConsentState::GRANTED);
    EXPECT_EQ(record->text_version, QStringLiteral("v3"));
    EXPECT_EQ(listings(), 1u);
    EXPECT_EQ(d.result_text(), QStringLiteral("平台歌单 2 个；勾选后点「导入所选」。"));

    ASSERT_EQ(d.item_text(0), QStringLiteral("晨泳（3 首）"));
    // One click both ticks the playlist and loads its preview, so the three entries appear without
    // a further step.
    click_row(d, 0);
    EXPECT_TRUE(d.item_checked(0));
    ASSERT_TRUE(wait_until([&] { return !d.busy() && d.entry_row_count() == 3; }, 15000));
    EXPECT_TRUE(d.entry_text().startsWith(QStringLiteral("预览（未导入）：共 3 首（匹配 1 / 未匹配 2）；")))
        << d.entry_text().toStdString();

    auto* download = d.findChild<QCheckBox*>(QStringLiteral("importPlaylistDownloadCheck"));
    EXPECT_EQ(download->text(), QStringLiteral("同时下载未匹配歌曲"));
    click(download);
    EXPECT_TRUE(download->isChecked());
    click(d.findChild<QPushButton*>(QStringLiteral("importPlaylistImportButton")));
    // Results are present only once an import has ended, so they serve as the signal here. The
    // wait is longer than the others because it also covers the two downloads.
    ASSERT_TRUE(wait_until([&] { return !d.busy() && !d.last_results().empty(); }, 30000))
        << d.result_text().toStdString();
    const QStringList lines = d.result_text().split(QLatin1Char('\n'));
    headline = lines.value(0);
    // Still 匹配 1 / 未匹配 2 although both songs were fetched: the headline gives the state the import
    // found, and the download reports in a line of its own.
    EXPECT_EQ(headline, QStringLiteral("导入完成：1 个歌单，共 3 首（匹配 1 / 未匹配 2）"));
    EXPECT_TRUE(lines.contains(QStringLiteral("缺歌下载：成功 2 首"))) << d.result_text().toStdString();
    EXPECT_EQ(d.item_text(0), QStringLiteral("晨泳（3 首） · 已导入"));
    ASSERT_EQ(d.entry_row_count(), 3);
    // All three rows share one colour, so the two songs just downloaded look the same as the one
    // that matched from the start.
    for (int row = 0; row < 3; ++row) EXPECT_EQ(d.entry_row_color(row), QStringLiteral("#e6f4ea")) << row;
  });

  // The window: 晨泳 with the stand-in's cover, the receipt in the "ok" colour.
  int64_t playlist_id = 0;
  // Waits for the name and the cover kind together, since the row can appear before its picture
  // has been fetched. The id found here is needed for the query on the entries below.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& [id, row] : A::playlists(w).playlist_rows)
          if (row->playlist().name == QStringLiteral("晨泳") && row->playlist().cover_kind == QStringLiteral("image")) {
            playlist_id = id;
            return true;
          }
        return false;
      },
      15000));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM playlists WHERE cover_kind = 'image'"), 1);
  EXPECT_EQ(api.count("/cover/901.png"), 1u);
  EXPECT_EQ(A::feedback(w)->currentMessage().section(QLatin1Char('\n'), 0, 0), headline);
  EXPECT_TRUE(A::feedback(w)->line()->styleSheet().contains(theme.ok_fg))
      << A::feedback(w)->line()->styleSheet().toStdString();

  // The songs on disk as the CDN sent them; the library matches all three entries.
  const auto downloads = appdata.data_dir() / "downloads" / "netease";
  // The names of the files are left open, so their order in the folder says nothing about the song
  // ids. Sorting both lists compares them as sets, and a third file left in the folder would fail
  // as well.
  QStringList hashes;
  for (const QFileInfo& f : QDir(fs::from_path(downloads)).entryInfoList(QDir::Files))
    hashes << QString::fromLatin1(sha256(read_bytes(fs::to_path(f.filePath()))));
  hashes.sort();
  QStringList expected{QString::fromLatin1(sha256(songs.at("2"))), QString::fromLatin1(sha256(songs.at("3")))};
  expected.sort();
  EXPECT_EQ(hashes, expected);
  // Asks the separate sqlite3 program, so the result does not rest on the application's own
  // database code. The command has to be installed where the test runs.
  QProcess sqlite;
  sqlite.start(QStringLiteral("sqlite3"),
               {fs::from_path(db), QStringLiteral("SELECT COUNT(*) FROM playlist_entries WHERE playlist_id = %1 AND "
                                                  "match_status = 'matched' AND track_id IS NOT NULL")
                                       .arg(playlist_id)});
  ASSERT_TRUE(sqlite.waitForFinished(10000));
  EXPECT_EQ(QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed(), QStringLiteral("3"));
  const std::string kept = appdata.read_config();
  EXPECT_NE(kept.find(api.base_url()), std::string::npos) << kept;
  // The text starts with a brace, so CR LF is found at 1 and LF at 2, which is 1 + 1. With bare LF
  // line ends the search for CR LF finds nothing, npos + 1 wraps to 0, and LF at 1 does not equal
  // it.
  EXPECT_EQ(kept.find("\n"), kept.find("\r\n") + 1) << "CR LF line ends";

  // A second run: the same playlist again with the download ticked adds nothing and fetches nothing.
  const int64_t playlists_before = count(db, "SELECT COUNT(*) FROM playlists");
  const std::size_t songs_before = song_requests();
  const std::size_t urls_before = api.count("/song/url/v1");
  run_dialog([&](ImportPlaylistDialog& d) {
    ASSERT_TRUE(wait_until([&] { return !d.busy() && d.playlist_count() == 2; }, 15000))
        << d.result_text().toStdString();
    // The consent granted in the first run is found again, so the list loads without asking.
    EXPECT_EQ(d.consent_dialog(), nullptr);
    EXPECT_EQ(d.item_text(0), QStringLiteral("晨泳（3 首） · 已导入"));
    click_row(d, 0);
    click(d.findChild<QCheckBox*>(QStringLiteral("importPlaylistDownloadCheck")));
    click(d.findChild<QPushButton*>(QStringLiteral("importPlaylistImportButton")));
    ASSERT_TRUE(wait_until([&] { return !d.busy() && !d.last_results().empty(); }, 30000));
    // The two downloaded songs are in the library now, so all three match and nothing is left for
    // the ticked download to fetch.
    EXPECT_TRUE(d.result_text().startsWith(QStringLiteral("导入完成：1 个歌单，共 3 首（匹配 3 / 未匹配 0）")))
        << d.result_text().toStdString();
  });
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM playlists"), playlists_before);
  EXPECT_EQ(song_requests(), songs_before);
  // Not even an address is asked for: matched songs are left out before the lookup and not just
  // before the transfer.
  EXPECT_EQ(api.count("/song/url/v1"), urls_before);
  QStringList messages;
  // The import dialogs themselves are recorded as "exec". Whatever else was shown is a message the
  // user would have had to answer, and a smooth run has none.
  for (const auto& shown : boxes->shown)
    if (shown.kind != QLatin1String("exec")) messages << shown.title + QLatin1Char('|') + shown.text;
  EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
  // Destroys the window while the server, the log capture and the temporary folder still exist, so
  // nothing it does on closing meets a missing one.
  window.reset();
}

}  // namespace
}  // namespace corvalen::ui
