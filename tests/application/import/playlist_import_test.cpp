/*
 * Tests the playlist importer from listing through import, preview and the download of missing
 * songs, down to the rows it leaves in the database. Tracks come either from a FakeProvider filled
 * in memory or from the real NetEase, QQ Music and Xiaoyuzhou providers talking to a loopback
 * server with scripted pages. They are matched against the library, stored as playlist entries,
 * and the matched ones become playlist members at the same positions. Failure tests compare a dump
 * of the library before and after the call, which shows that an import is stored whole or not at
 * all. Reported counts and log texts are compared literally.
 */
#include "application/import/playlist_import.h"

#include "providers/platform/errors.h"
#include "providers/platform/netease.h"
#include "providers/platform/qq.h"
#include "providers/platform/xiaoyuzhou.h"
#include "storage/playlist_entry_repo.h"
#include "storage/playlist_repo.h"
#include "support/import_fixture.h"
#include "support/log_capture.h"
#include "support/platform_api_scripts.h"
#include "support/qt_print.h"
#include "support/realistic_answers.h"
#include "util/errors.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <atomic>
#include <chrono>
#include <thread>

namespace corvalen::application {
namespace {

using providers::platform::FakeProvider;
using test::fake_platform;
using test::fake_track;
using test::ImportLibrary;
using test::LogCapture;

// One call of the progress callback kept as a value. The defaulted comparison covers all four
// fields, so a test can compare a whole sequence of reports at once.
struct Report {
  QString phase;
  int64_t done, total;
  QString detail;
  bool operator==(const Report&) const = default;
};

// The track count is 0, so these playlists claim no number that an import could fall short of.
PlaylistMeta playlist(const QString& id, const QString& name, const QString& cover = {}) {
  return PlaylistMeta{id, name, 0, cover, {}, {}};
}

// Ids and titles are the same text and count from 1, so the element at index 7 is s8.
std::vector<TrackMeta> numbered_tracks(int n, const QString& prefix = QStringLiteral("s")) {
  std::vector<TrackMeta> out;
  for (int i = 1; i <= n; ++i) out.push_back(fake_track(prefix + QString::number(i), prefix + QString::number(i)));
  return out;
}

// A provider of the platform ("netease", "qq" or "xiaoyuzhou") that speaks to the stand-in server.
std::shared_ptr<PlatformProvider> provider_on(const std::string& platform, test::HttpStandIn& server,
                                              providers::platform::CredentialStore& store) {
  namespace pp = providers::platform;
  const QString base = QString::fromStdString(server.base_url());
  if (platform == "netease") return std::make_shared<pp::NeteaseProvider>(base, store);
  if (platform == "qq") return std::make_shared<pp::QQMusicProvider>(base, store);
  // Any name other than the two above ends here. The login address is redirected as well, so that
  // a token request cannot leave the machine.
  return std::make_shared<pp::XiaoyuzhouProvider>(base, store,
                                                  pp::xiaoyuzhou::XiaoyuzhouOptions{.auth_base_url = base});
}

// A provider of the platform on the stand-in server, with a login of that platform stored.
std::shared_ptr<PlatformProvider> logged_in_on(const std::string& platform, test::HttpStandIn& server,
                                               ImportLibrary& lib) {
  providers::platform::CredentialStore store(lib.appdata().data_dir() / "platform_credentials.json");
  // Token, cookie and user id are all filled in, so the same record serves whichever of the three
  // platforms is asked for.
  store.save({.platform = QString::fromStdString(platform), .token = "tok", .cookie = "uin=1", .user_id = "1"});
  return provider_on(platform, server, store);
}

// "(position, external id, match)" of every stored entry, and "(position, track)" of every member.
QStringList entry_lines(ImportLibrary& lib, int64_t playlist_id) {
  // A connection of its own, so the lines show committed rows. An unmatched entry is written as
  // track 0, which cannot be confused with a real one because row ids start at 1.
  auto conn = lib.connect();
  QStringList out;
  for (const auto& e : storage::PlaylistEntryRepo(*conn).list(playlist_id))
    out << QStringLiteral("%1:%2:%3").arg(e.position).arg(e.external_track_id).arg(e.track_id ? *e.track_id : 0);
  return out;
}
QStringList member_lines(ImportLibrary& lib, int64_t playlist_id) {
  // Members carry the position of their entry, so an unmatched entry leaves a gap: 0:1 followed by
  // 3:2 means that positions 1 and 2 have no member.
  auto conn = lib.connect();
  QStringList out;
  for (const auto& r : conn->query(
           "SELECT position, track_id FROM playlist_tracks WHERE playlist_id = ? ORDER BY position", {playlist_id}))
    out << QStringLiteral("%1:%2").arg(r["position"].to_int()).arg(r["track_id"].to_int());
  return out;
}

// --- results and texts -----------------------------------------------------------------------

TEST(ImportTexts, ResultsSummariesAndDownloadLines) {
  // The fields run: playlist row, external id, name, created, total, matched, unmatched.
  const ImportResult mine{1, "7", QStringLiteral("我的歌单"), true, 12, 10, 2};
  const ImportResult run{2, "8", QStringLiteral("跑步"), false, 5, 5, 0};
  EXPECT_EQ(mine.summary(), QStringLiteral("我的歌单：共 12 首（匹配 10 / 未匹配 2）"));
  EXPECT_EQ(run.headline(), QStringLiteral("导入完成：1 个歌单，共 5 首（匹配 5 / 未匹配 0）"));
  EXPECT_EQ(mine.shortfall_text(), QString());
  // The platform counts more than it sent: the result says so.
  ImportResult cut = run;
  cut.platform_count = 500;
  cut.arrived = 5;
  EXPECT_EQ(cut.summary(), QStringLiteral("跑步：共 5 首（匹配 5 / 未匹配 0），平台记有 500 首，只收到 5 首"));
  EXPECT_EQ(cut.headline(),
            QStringLiteral("导入完成：1 个歌单，共 5 首（匹配 5 / 未匹配 0），平台记有 500 首，只收到 5 首"));

  // One summary with an empty list of results. The headline still has its zeros, while the details
  // are an empty text.
  const ImportSummary none{{}};
  EXPECT_EQ(none.headline(), QStringLiteral("导入完成：0 个歌单，共 0 首（匹配 0 / 未匹配 0）"));
  EXPECT_EQ(none.details(), QString());

  DownloadSummary two;
  two.total = two.ok = 2;
  DownloadSummary idle;  // nothing to download: no line at all
  DownloadSummary blocked;
  // All three songs were held back before they were tried, and `aborted` says why.
  blocked.total = blocked.blocked = blocked.not_attempted = 3;
  blocked.aborted = QStringLiteral("需要先重新登录");
  DownloadSummary failing;
  failing.total = failing.failed = 1;
  failing.results.push_back(
      TrackDownload{.track_id = "9", .title = QStringLiteral("歌"), .reason = QStringLiteral("无版权")});
  // The expected text below is built from this very value. Were it empty, the comparison would
  // still hold and a lost failure list would go unnoticed.
  ASSERT_FALSE(failing.failure_details().isEmpty());

  ImportSummary both{{mine, run}};
  // Each pair holds a playlist name and either a summary or a plain sentence saying why nothing
  // was downloaded. The names do not appear in the lines, and `idle` adds no line.
  both.download_summaries = {{QStringLiteral("我的歌单"), two},
                             {QString(), QStringLiteral("未登录，跳过下载（先在「平台账号」扫码登录）")},
                             {QStringLiteral("跑步"), idle},
                             {QStringLiteral("a"), blocked},
                             {QStringLiteral("b"), failing}};
  EXPECT_EQ(both.headline(), QStringLiteral("导入完成：2 个歌单，共 17 首（匹配 15 / 未匹配 2）"));
  // The counting word is a parameter, because podcasts count episodes. 12 + 5 = 17, 10 + 5 = 15
  // and 2 + 0 = 2.
  EXPECT_EQ(both.headline(QStringLiteral("集")), QStringLiteral("导入完成：2 个歌单，共 17 集（匹配 15 / 未匹配 2）"));
  // The order is fixed: a line per result, then the download lines as given, with a summary's
  // failed songs right behind its headline.
  EXPECT_EQ(both.details(),
            QStringList({QStringLiteral("我的歌单：共 12 首（匹配 10 / 未匹配 2）"),
                         QStringLiteral("跑步：共 5 首（匹配 5 / 未匹配 0）"), QStringLiteral("缺歌下载：成功 2 首"),
                         QStringLiteral("缺歌下载：未登录，跳过下载（先在「平台账号」扫码登录）"),
                         QStringLiteral("缺歌下载：") + blocked.headline(),
                         QStringLiteral("缺歌下载：") + failing.headline(), failing.failure_details()})
                .join('\n'));
  EXPECT_TRUE(blocked.headline().startsWith(QStringLiteral("未发起 ")));

  // The summary's own totals decide, whatever the results claim as unmatched.
  const ImportSummary odd{{ImportResult{1, "1", "x", true, 4, 1, 0}}};
  // Derived as total minus matched, 4 - 1 = 3, although the result itself carries 0.
  EXPECT_EQ(odd.unmatched(), 3);

  // The summary counts the entries itself (2) but takes matched and unmatched as passed in (7 and
  // 9); the odd numbers make the two sources visible. Only the second entry has a track, 5.
  const PreviewResult preview{{PreviewEntry{0, "1", "a", "", "", 0}, PreviewEntry{1, "2", "b", "", "", 0, 5}}, 7, 9};
  EXPECT_EQ(preview.summary(), QStringLiteral("预匹配：共 2 首（匹配 7 / 未匹配 9）"));
  EXPECT_FALSE(preview.entries[0].matched());
  EXPECT_TRUE(preview.entries[1].matched());
}

// --- listing ---------------------------------------------------------------------------------

TEST(ImportListing, ReportsProgressAndLeavesTheDatabaseAloneOutsideQqMusic) {
  ImportLibrary lib;
  // SQLite creates a missing database file when it is opened for writing, so the file's absence at
  // the end shows that the listing never opened it.
  std::filesystem::remove(lib.db());
  std::vector<Report> reports;
  auto provider = std::make_shared<FakeProvider>(
      std::vector<PlaylistMeta>{playlist("1", "a"), playlist("2", "b"), playlist("3", "c")});
  provider->platform_id = QStringLiteral("netease");
  provider->display_name = QStringLiteral("网易云音乐");
  PlaylistImporter importer(lib.db(), provider,
                            {.on_progress = [&](const QString& p, int64_t d, int64_t t, const QString& x) {
                              reports.push_back({p, d, t, x});
                            }});
  EXPECT_EQ(importer.list_playlists(), provider->playlists);
  // The first report comes before the size is known, hence 0 of 0 with the platform's name; the
  // second gives the number found.
  EXPECT_EQ(reports, (std::vector<Report>{{"list", 0, 0, QStringLiteral("网易云音乐")}, {"list", 3, 3, ""}}));
  EXPECT_FALSE(std::filesystem::exists(lib.db()));

  // The importer shares this provider object, so the change takes effect without building a new
  // importer.
  provider->playlists.clear();
  reports.clear();
  EXPECT_TRUE(importer.list_playlists().empty());
  // An empty listing ends with 0 of 1, which a display can tell from the opening 0 of 0.
  EXPECT_EQ(reports.back(), (Report{"list", 0, 1, ""}));
}

// Every account list is paged until the platform ends it, however many playlists the first page
// holds; an empty page where the platform says more follow (NetEase's "more", QQ Music's total)
// ends the listing with an error that names the platform and the place.
TEST(ImportListing, AccountListsArePagedUntilThePlatformEndsThem) {
  using test::PageFault;
  // Rows with a failure text expect an exception, and their playlist count is unused. Pages hold
  // 50 playlists and faults count pages from 1, so an empty page 2 is reported at offset=50 and an
  // empty page 3 at offset=100, after 100 read. Where the offset is ignored, the second page
  // brings nothing new, which also ends in an error instead of an endless loop.
  const struct {
    const char* name;
    const char* platform;
    std::function<void(test::HttpStandIn&)> serve;
    std::size_t playlists;
    QString failure;
  } cases[] = {
      {"NetEase, 500 playlists", "netease", [](auto& s) { test::netease_routes::account_playlists(s, 500); }, 500, {}},
      {"NetEase, more said and an empty second page", "netease",
       [](auto& s) { test::netease_routes::account_playlists(s, 500, PageFault::Empty, 2); }, 0,
       "网易云音乐的歌单列表未读完：offset=50 的一页是空的，平台却说还有更多（已读 50 个）"},
      {"QQ Music, 150 playlists", "qq", [](auto& s) { test::qq_routes::account_playlists(s, 150); }, 150, {}},
      {"QQ Music, 500 playlists", "qq", [](auto& s) { test::qq_routes::account_playlists(s, 500); }, 500, {}},
      {"QQ Music, a total of 500 and an empty third page", "qq",
       [](auto& s) { test::qq_routes::account_playlists(s, 500, PageFault::Empty, 3); }, 0,
       "QQ音乐的歌单列表未读完：offset=100 的一页是空的，平台却记有 500 个（已读 100 个）"},
      {"QQ Music, the offset ignored", "qq",
       [](auto& s) { test::qq_routes::account_playlists(s, 500, PageFault::IgnoresOffset); }, 0,
       "歌单列表未读完：offset=50 的一页没有新的歌单，平台却仍在给出更多"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImportLibrary lib;
    test::HttpStandIn server;
    c.serve(server);
    PlaylistImporter importer(lib.db(), logged_in_on(c.platform, server, lib));
    if (c.failure.isEmpty()) {
      const auto listed = importer.list_playlists();
      ASSERT_EQ(listed.size(), c.playlists);
      // The scripted ids start at 1000, so 500 playlists end at 1499. Checking the last one shows
      // that the final page arrived and in order.
      EXPECT_EQ(listed.back().id, QString::number(1000 + c.playlists - 1));
      continue;
    }
    // Gives the name of the error's type and the error itself, or nothing if the call succeeded,
    // which the ASSERT turns into a clear failure.
    const auto failure = test::platform_error_of([&] { importer.list_playlists(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->second.message(), c.failure);
  }
}

TEST(ImportListing, CancellationAndFailingCallbacks) {
  ImportLibrary lib;
  auto provider = std::make_shared<FakeProvider>(std::vector<PlaylistMeta>{playlist("1", "a")});
  {
    LogCapture log(QStringLiteral("corvalen.playlist_import"));
    // The check comes before the first request, so the provider records no call. A cancelled
    // listing is still logged as a failed one.
    PlaylistImporter importer(lib.db(), provider, {.check_cancelled = [] { throw CancelledError(); }});
    EXPECT_THROW(importer.list_playlists(), CancelledError);
    EXPECT_TRUE(provider->calls.empty());
    EXPECT_TRUE(log.has(ERROR, QStringLiteral("平台歌单列表拉取失败: platform=fake")));
  }
  {
    LogCapture log(QStringLiteral("corvalen.playlist_import"));
    PlaylistImporter importer(lib.db(), provider, {.on_progress = [](const QString&, int64_t, int64_t, const QString&) {
                                throw CancelledError();  // even a cancellation from a display is swallowed
                              }});
    EXPECT_EQ(importer.list_playlists().size(), 1u);
    // Two lines, one for each report of a listing. A broken display must not cost the user the
    // listing itself.
    EXPECT_EQ(log.messages(ERROR), QStringList({QStringLiteral("平台歌单导入进度回调失败（已忽略）"),
                                                QStringLiteral("平台歌单导入进度回调失败（已忽略）")}));
  }
}

// A local row as it was stored, the playlist the platform lists now, and whether listing should
// give the row the platform's current id.
struct MigrationCase {
  const char* label;
  QString stored_name;
  // An absent id stands for a row that never got one.
  std::optional<QString> stored_id;
  // A second local row already holds the id the first would move to. Moving it as well would leave
  // two rows for one platform playlist.
  bool current_row_exists;
  PlaylistMeta listed;
  bool migrated;
};

// Listing QQ Music playlists has a side effect: a stored playlist with exactly the same name takes
// over the listed id. A blank name or id is no evidence and moves nothing.
TEST(ImportListing, QqMusicImportsMoveFromTheirFolderIdByName) {
  const MigrationCase cases[] = {
      {"old folder id", QStringLiteral("我的歌单"), QStringLiteral("11"), false, playlist("8001", "我的歌单"), true},
      {"no external id", QStringLiteral("我的歌单"), std::nullopt, false, playlist("8001", "我的歌单"), true},
      {"current id already held", QStringLiteral("我的歌单"), QStringLiteral("11"), true, playlist("8001", "我的歌单"),
       false},
      {"renamed locally", QStringLiteral("我的歌单（QQ音乐）"), QStringLiteral("11"), false,
       playlist("8001", "我的歌单"), false},
      {"blank listed name", QStringLiteral(" "), QStringLiteral("11"), false, playlist("8001", " "), false},
      {"blank listed id", QStringLiteral("我的歌单"), QStringLiteral("11"), false, playlist(" ", "我的歌单"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ImportLibrary lib;
    LogCapture log(QStringLiteral("corvalen.playlist_import"));
    const int64_t old_row = lib.add_playlist(c.stored_name, "qq", c.stored_id);
    if (c.current_row_exists) lib.add_playlist(QStringLiteral("另一个"), "qq", QStringLiteral("8001"));
    auto provider = fake_platform("qq", c.listed, {fake_track("t1", "歌")});
    provider->display_name = QStringLiteral("QQ音乐");
    PlaylistImporter importer(lib.db(), provider);
    // The result is not used; the call is made for the migration it performs.
    importer.list_playlists();
    auto conn = lib.connect();
    const auto row = storage::PlaylistRepo(*conn).get(old_row);
    // Rows that do not qualify keep exactly what they had, including a missing id.
    EXPECT_EQ(row->external_id, c.migrated ? std::optional<QString>(c.listed.id.trimmed()) : c.stored_id);
    EXPECT_EQ(log.has(INFO, QStringLiteral("平台歌单旧导入迁移: platform=qq 迁移 1 个")), c.migrated);
    if (c.migrated) {
      // The import that follows refreshes that row instead of making a second playlist.
      const ImportResult r = importer.import_playlist(c.listed);
      EXPECT_FALSE(r.created);
      EXPECT_EQ(r.playlist_id, old_row);
      EXPECT_EQ(lib.rows("playlists"), 1);
    }
  }
}

// Both rows would move in one pass. The trigger lets 甲 through and refuses 乙, so the first update
// has already been made when the second fails.
TEST(ImportListing, AFailedMigrationKeepsNothingOfThePass) {
  ImportLibrary lib;
  const int64_t a = lib.add_playlist(QStringLiteral("甲"), "qq", QStringLiteral("1"));
  lib.add_playlist(QStringLiteral("乙"), "qq", QStringLiteral("2"));
  lib.exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF external_id ON playlists WHEN NEW.external_id = '9002' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto provider =
      std::make_shared<FakeProvider>(std::vector<PlaylistMeta>{playlist("9001", "甲"), playlist("9002", "乙")});
  provider->platform_id = QStringLiteral("qq");
  LogCapture log(QStringLiteral("corvalen.playlist_import"));
  PlaylistImporter importer(lib.db(), provider);
  EXPECT_THROW(importer.list_playlists(), DatabaseError);
  EXPECT_TRUE(log.has(ERROR, QStringLiteral("平台歌单旧导入迁移失败: platform=qq")));
  auto conn = lib.connect();
  // 甲 is back at its old id: the pass is one transaction, and a half-migrated listing is never
  // stored.
  EXPECT_EQ(storage::PlaylistRepo(*conn).get(a)->external_id, QStringLiteral("1"));
}

// --- lookups ---------------------------------------------------------------------------------

TEST(ImportLookups, ImportedMapAndEntries) {
  ImportLibrary lib;
  auto provider = std::make_shared<FakeProvider>();
  provider->platform_id = QStringLiteral("netease");
  // Counts the cancellation checks, which shows both that trivial calls skip them and that long
  // ones do not repeat them.
  int checks = 0;
  PlaylistImporter importer(lib.db(), provider, {.check_cancelled = [&] { ++checks; }});

  // With no ids, or only empty ones, the answer is known at once: no database is opened and no
  // check is made.
  std::filesystem::remove(lib.db());
  EXPECT_TRUE(importer.imported_map({}).empty());
  EXPECT_TRUE(importer.imported_map({"", ""}).empty());
  EXPECT_FALSE(std::filesystem::exists(lib.db()));
  EXPECT_EQ(checks, 0);

  ImportLibrary lib2;
  PlaylistImporter importer2(lib2.db(), provider, {.check_cancelled = [&] { ++checks; }});
  lib2.add_playlist("pad1");
  const int64_t two = lib2.add_playlist(QStringLiteral("二"), "netease", QStringLiteral("2"));
  // External ids are unique only within a platform. This row has the id 3 on qq and must not
  // answer a netease lookup.
  lib2.add_playlist(QStringLiteral("别处"), "qq", QStringLiteral("3"));
  EXPECT_EQ(importer2.imported_map({"1", "2", "3"}), (std::map<QString, int64_t>{{"2", two}}));
  EXPECT_EQ(checks, 1);

  // Listings longer than a statement's parameter limit, checked once.
  QStringList many;
  // 1200 ids are more than the 999 parameters that SQLite traditionally allows in one statement,
  // so the query has to be split.
  for (int i = 0; i < 1200; ++i) many << QString::number(10000 + i);
  // 11199 is the last of the ids 10000 to 11199. Finding it shows that the last part of the split
  // query is run too.
  const int64_t last = lib2.add_playlist(QStringLiteral("末"), "netease", QStringLiteral("11199"));
  checks = 0;
  EXPECT_EQ(importer2.imported_map(many), (std::map<QString, int64_t>{{"11199", last}}));
  // One check for the call, not one for each part.
  EXPECT_EQ(checks, 1);

  EXPECT_EQ(importer2.imported_playlist_id("2"), two);
  EXPECT_EQ(importer2.imported_playlist_id("3"), std::nullopt);
  // A playlist made locally has no platform entries, which is an empty list and not an error.
  EXPECT_TRUE(importer2.entries(lib2.add_playlist("local")).empty());

  PlaylistImporter cancelled(lib2.db(), provider, {.check_cancelled = [] { throw CancelledError(); }});
  EXPECT_THROW(cancelled.imported_map({"2"}), CancelledError);
}

// --- import ----------------------------------------------------------------------------------

TEST(ImportPlaylist, FirstImportThenRefreshInPlace) {
  ImportLibrary lib;
  std::vector<TrackMeta> tracks;
  for (int i = 1; i <= 12; ++i) {
    tracks.push_back(fake_track(QString::number(i), QStringLiteral("歌%1").arg(i), QStringLiteral("歌手"), 200000));
    // Only ten of the twelve songs are in the library, and their length is half a second off
    // (200500 against 200000 ms), which still counts as the same song.
    if (i <= 10) lib.add_track(QStringLiteral("歌%1").arg(i), QStringLiteral("歌手"), 200500);
  }
  // The spaces around the cover address are trimmed, as the result and the stored row show.
  auto provider = fake_platform("netease", playlist("77", "我的歌单", " http://img/p.jpg "), tracks);
  std::vector<Report> reports;
  LogCapture log(QStringLiteral("corvalen.playlist_import"));
  PlaylistImporter importer(lib.db(), provider,
                            {.on_progress = [&](const QString& p, int64_t d, int64_t t, const QString& x) {
                              reports.push_back({p, d, t, x});
                            }});
  const ImportResult first = importer.import_playlist(provider->playlists[0]);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.name, QStringLiteral("我的歌单"));
  EXPECT_EQ((std::tuple{first.total, first.matched, first.unmatched, first.inserted}), (std::tuple{12, 10, 2, 12}));
  EXPECT_EQ(first.cover_url, QStringLiteral("http://img/p.jpg"));
  EXPECT_EQ(reports, (std::vector<Report>{{"import", 0, 1, QStringLiteral("我的歌单")},
                                          {"import", 1, 1, QStringLiteral("我的歌单")}}));
  // A pattern, because the elapsed time at the end differs from run to run.
  const QRegularExpression done(
      QStringLiteral("^平台歌单导入完成: 我的歌单：共 12 首（匹配 10 / 未匹配 2） 新建=True 耗时=\\d+\\.\\d\\ds$"));
  ASSERT_EQ(log.messages(INFO).filter(done).size(), 1) << log.lines().join('\n').toStdString();

  // Renamed on the platform only. The playlist is recognised by platform and external id, and the
  // refresh keeps the local name, so a user's naming is not overwritten.
  provider->playlists[0].name = QStringLiteral("改了名");
  const ImportResult again = importer.import_playlist(provider->playlists[0]);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.playlist_id, first.playlist_id);
  EXPECT_EQ(again.name, QStringLiteral("我的歌单"));
  // All twelve entries count as updated even though none has changed.
  EXPECT_EQ((std::tuple{again.inserted, again.updated, again.removed}), (std::tuple{0, 12, 0}));
  EXPECT_EQ(lib.rows("playlists"), 1);
  auto conn = lib.connect();
  const auto row = storage::PlaylistRepo(*conn).get(first.playlist_id);
  EXPECT_EQ(row->source_type, QStringLiteral("netease"));
  EXPECT_EQ(row->external_id, QStringLiteral("77"));
  EXPECT_EQ(row->cover_source_url, QStringLiteral("http://img/p.jpg"));
}

// A second import over an existing playlist. `second` is the list the platform then sends and
// `max_tracks` the cap for that run, where 0 means no cap.
struct RefreshCase {
  const char* label;
  std::vector<TrackMeta> second;
  int max_tracks;
  // Adds a track to the playlist by hand between the two imports.
  bool hand_added_member;
  std::tuple<int, int, int, int, int> counts;  // total, matched, inserted, updated, removed
  QStringList entries;                         // position:id:track (track 0: unmatched)
  QStringList members;                         // position:track
};

TEST(ImportPlaylist, RefreshFollowsThePlatformList) {
  // Library tracks 1..4 match a, b, c, d; "x" matches nothing.
  const auto t = [](const char* id) { return fake_track(id, QString::fromUtf8(id)); };
  const std::vector<TrackMeta> first = {t("a"), t("b"), t("c")};
  // Positions are places in the platform's list, gaps included. In the repeated case `a` takes 0,
  // the entry without an id at 1 and the second `a` at 2 are skipped, and `b` stays at 3. The
  // total is then 2, both entries are updates, and the old `c` is the one removed. The skipped
  // entry has a title the library knows, yet it is not stored.
  const RefreshCase cases[] = {
      {"reorder",
       {t("c"), t("a"), t("b")},
       0,
       false,
       {3, 3, 0, 3, 0},
       {"0:c:3", "1:a:1", "2:b:2"},
       {"0:3", "1:1", "2:2"}},
      {"removal", {t("a"), t("c")}, 0, false, {2, 2, 0, 2, 1}, {"0:a:1", "1:c:3"}, {"0:1", "1:3"}},
      {"addition",
       {t("a"), t("b"), t("c"), t("d"), t("x")},
       0,
       false,
       {5, 4, 2, 3, 0},
       {"0:a:1", "1:b:2", "2:c:3", "3:d:4", "4:x:0"},
       {"0:1", "1:2", "2:3", "3:4"}},
      {"repeated and empty ids",
       {t("a"), fake_track("", "d"), t("a"), t("b")},
       0,
       false,
       {2, 2, 0, 2, 1},
       {"0:a:1", "3:b:2"},
       {"0:1", "3:2"}},
      {"hand-added member goes", first, 0, true, {3, 3, 0, 3, 0}, {"0:a:1", "1:b:2", "2:c:3"}, {"0:1", "1:2", "2:3"}},
      {"lower cap", first, 2, false, {2, 2, 0, 2, 1}, {"0:a:1", "1:b:2"}, {"0:1", "1:2"}},
      {"empty list", {}, 0, false, {0, 0, 0, 0, 3}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ImportLibrary lib;
    // Added in this order to an empty library, so they get the track ids 1 to 4 that the table
    // relies on; the stray one comes after them.
    for (const char* title : {"a", "b", "c", "d"}) lib.add_track(QString::fromUtf8(title), {});
    const int64_t stray = lib.add_track(QStringLiteral("手动"), {});
    auto provider = fake_platform("netease", playlist("5", "歌单"), first);
    const ImportResult one = PlaylistImporter(lib.db(), provider).import_playlist(provider->playlists[0]);
    if (c.hand_added_member) {
      // The block closes this connection before the next import needs to write.
      auto conn = lib.connect();
      // Position 9 lies beyond the three entries. The member still disappears, because members are
      // rebuilt from the entries and this one has none.
      storage::PlaylistRepo(*conn).add_track(one.playlist_id, stray, 9);
    }
    // The playlist's external id is the key of the provider's track table.
    provider->tracks["5"] = c.second;
    const ImportResult two =
        PlaylistImporter(lib.db(), provider, {.max_tracks = c.max_tracks}).import_playlist(provider->playlists[0]);
    EXPECT_EQ(two.playlist_id, one.playlist_id);
    EXPECT_EQ(two.name, QStringLiteral("歌单"));
    EXPECT_EQ((std::tuple{two.total, two.matched, two.inserted, two.updated, two.removed}), c.counts);
    // Holds for all cases, so the table does not list the unmatched number.
    EXPECT_EQ(two.unmatched, two.total - two.matched);
    EXPECT_EQ(entry_lines(lib, one.playlist_id), c.entries);
    EXPECT_EQ(member_lines(lib, one.playlist_id), c.members);
  }
}

TEST(ImportPlaylist, AMatchThatNoLongerQualifiesIsDropped) {
  ImportLibrary lib;
  const int64_t song = lib.add_track(QStringLiteral("歌"), QStringLiteral("甲"), 180000);
  auto provider = fake_platform("netease", playlist("5", "单", "http://c/1"), {fake_track("1", "歌", "甲", 180000)});
  PlaylistImporter importer(lib.db(), provider);
  ASSERT_EQ(importer.import_playlist(provider->playlists[0]).matched, 1);
  // The song becomes a minute longer than the platform's 180000 ms, too far apart to be the same
  // recording. The next import judges the match anew instead of trusting the stored one.
  lib.exec("UPDATE tracks SET duration_ms = 240000 WHERE id = " + std::to_string(song));
  provider->playlists[0].cover_url.clear();  // no address this time: the stored one stays
  const ImportResult r = importer.import_playlist(provider->playlists[0]);
  EXPECT_EQ((std::pair{r.matched, r.unmatched}), (std::pair{0, 1}));
  // The entry stays, now unmatched, but its member must go with the match.
  EXPECT_EQ(lib.rows("playlist_tracks"), 0);
  // The result reports the address of this run, which is empty, while the row below keeps the
  // earlier one.
  EXPECT_EQ(r.cover_url, QString());
  auto conn = lib.connect();
  EXPECT_EQ(storage::PlaylistRepo(*conn).get(r.playlist_id)->cover_source_url, QStringLiteral("http://c/1"));
}

TEST(ImportPlaylist, MatchingFoldsWidthAndCase) {
  ImportLibrary lib;
  // Full case folding turns ß into ss, so Straße and STRASSE both become strasse; lower-casing
  // alone would keep them apart. The artist differs in letter width as well as case.
  const int64_t street = lib.add_track(QStringLiteral("Straße"), QStringLiteral("ＡＢＣ"));
  // Full-width letters and the ideographic space fold to their plain forms, and Ë equals ë, so
  // accents count but their case does not.
  const int64_t hello = lib.add_track(QStringLiteral("ＨＥＬＬＯ　ｗｏｒｌｄ"), QStringLiteral("Zoë"));
  auto provider = fake_platform("netease", playlist("5", "单"),
                                {fake_track("1", "STRASSE", "abc"), fake_track("2", "hello world", "ZOË")});
  const ImportResult r = PlaylistImporter(lib.db(), provider).import_playlist(provider->playlists[0]);
  EXPECT_EQ(r.matched, 2);
  // Checks the pairing and not just the number: each entry must point at its own track.
  EXPECT_EQ(entry_lines(lib, r.playlist_id),
            QStringList({QStringLiteral("0:1:%1").arg(street), QStringLiteral("1:2:%1").arg(hello)}));
}

// `taken` holds the local playlist names that already exist, and `expected` the name the import
// must choose beside them.
struct NameCase {
  const char* label;
  QString platform_id;
  QString display_name;
  QString platform_name;
  QStringList taken;
  QString expected;
};

TEST(ImportPlaylist, NewPlaylistsTakeAFreeName) {
  // A taken name gets the platform in brackets, and if that is taken too, a number from 2 on. For
  // netease the suffix is 网易云, shorter than the display name; qq uses its display name in full.
  // Names are compared exactly, so "mix" does not block "Mix".
  const NameCase cases[] = {
      {"netease short name", "netease", "网易云音乐", "我的歌单", {"我的歌单"}, "我的歌单（网易云）"},
      {"numbered from 2",
       "netease",
       "网易云音乐",
       "我的歌单",
       {"我的歌单", "我的歌单（网易云）"},
       "我的歌单（网易云 2）"},
      {"blank name", "netease", "网易云音乐", "  ", {}, "平台歌单"},
      {"display name as suffix", "qq", "QQ音乐", "我的歌单", {"我的歌单"}, "我的歌单（QQ音乐）"},
      {"exact comparison", "netease", "网易云音乐", "Mix", {"mix"}, "Mix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ImportLibrary lib;
    for (const QString& n : c.taken) lib.add_playlist(n);
    auto provider = fake_platform(c.platform_id, playlist("5", c.platform_name), {});
    provider->display_name = c.display_name;
    EXPECT_EQ(PlaylistImporter(lib.db(), provider).import_playlist(provider->playlists[0]).name, c.expected);
  }

  ImportLibrary lib;
  lib.add_playlist(QStringLiteral("我的歌单"));
  lib.add_playlist(QStringLiteral("我的歌单（网易云）"));
  // Together with the two rows above this takes the plain name, the suffixed one and the numbers 2
  // to 100, after which the search gives up with an error instead of counting on.
  for (int n = 2; n <= 100; ++n) lib.add_playlist(QStringLiteral("我的歌单（网易云 %1）").arg(n));
  const std::string before = lib.dump();
  auto provider = fake_platform("netease", playlist("5", "我的歌单"), {fake_track("1", "x")});
  LogCapture log(QStringLiteral("corvalen.playlist_import"));
  try {
    PlaylistImporter(lib.db(), provider).import_playlist(provider->playlists[0]);
    ADD_FAILURE() << "no error";
  } catch (const DatabaseConstraintError& e) {
    EXPECT_STREQ(e.what(), "歌单名冲突过多，无法为 '我的歌单' 生成唯一名称");
  }
  // No playlist is left over from the attempt, although the failure comes in the middle of the
  // import.
  EXPECT_EQ(lib.dump(), before);
  EXPECT_TRUE(log.has(ERROR, QStringLiteral("平台歌单导入失败（已回滚）: external_id=5")));
}

TEST(ImportPlaylist, AFailedImportLeavesTheLibraryAsItWas) {
  // The first checkpoint is left out because it is passed before the database is opened; a test
  // further down covers it. These cases fail later, when there may be something to undo.
  struct Case {
    const char* label;
    int cancel_at;  // the n-th cancellation check raises; 0: none
    bool failing_trigger;
  };
  for (const Case c : {Case{"second checkpoint", 2, false}, Case{"third checkpoint", 3, false},
                       Case{"trigger in the member sync", 0, true}}) {
    SCOPED_TRACE(c.label);
    ImportLibrary lib;
    for (const char* title : {"a", "b", "c"}) lib.add_track(QString::fromUtf8(title), {});
    auto provider =
        fake_platform("netease", playlist("5", "单", "http://c/1"), {fake_track("a", "a"), fake_track("b", "b")});
    // A first import that succeeds, so the failing one has a playlist, entries, members and a
    // cover address that it could damage.
    PlaylistImporter(lib.db(), provider).import_playlist(provider->playlists[0]);
    lib.add_playlist(QStringLiteral("别的"), "netease", QStringLiteral("6"));
    if (c.failing_trigger)
      lib.exec("CREATE TRIGGER refuse BEFORE INSERT ON playlist_tracks BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Taken when the setup is complete, so a difference afterwards can only come from the failing
    // import.
    const std::string before = lib.dump();

    // Differs from the first list in every respect: `a` is gone, `c` is added, `b` is still there,
    // and `new` matches nothing. A partly stored import would therefore show in the dump.
    provider->tracks["5"] = {fake_track("c", "c"), fake_track("b", "b"), fake_track("new", "x")};
    provider->playlists[0].cover_url = QStringLiteral("http://c/2");
    int checks = 0;
    LogCapture log(QStringLiteral("corvalen.playlist_import"));
    PlaylistImporter importer(lib.db(), provider, {.check_cancelled = [&] {
                                // The counter is raised first, so it starts at 1 and a cancel_at
                                // of 0 is never reached.
                                if (++checks == c.cancel_at) throw CancelledError();
                              }});
    if (c.failing_trigger)
      EXPECT_THROW(importer.import_playlist(provider->playlists[0]), DatabaseError);
    else
      EXPECT_THROW(importer.import_playlist(provider->playlists[0]), CancelledError);
    EXPECT_EQ(lib.dump(), before);
    EXPECT_TRUE(log.has(ERROR, QStringLiteral("平台歌单导入失败（已回滚）: external_id=5")));
    // The success line must not be written before the commit has gone through.
    EXPECT_TRUE(log.messages(INFO).filter(QStringLiteral("平台歌单导入完成")).isEmpty());
  }
}

TEST(ImportPlaylist, FetchFailuresAndTheFirstCheckpointOpenNothing) {
  ImportLibrary lib;
  // As in the listing test, the missing file proves that the database was not opened: tracks are
  // fetched first, and the write lock is not held during network requests.
  std::filesystem::remove(lib.db());
  auto provider = fake_platform("netease", playlist("5", "单"), {fake_track("a", "a")});
  provider->fail("list_tracks", providers::platform::PlatformNetworkError());
  LogCapture log(QStringLiteral("corvalen.playlist_import"));
  EXPECT_THROW(PlaylistImporter(lib.db(), provider).import_playlist(provider->playlists[0]),
               providers::platform::PlatformNetworkError);
  EXPECT_TRUE(log.has(ERROR, QStringLiteral("平台歌单导入失败（拉取曲目）: external_id=5")));
  // A page size of 0 could never advance through a list. It is refused as the caller's mistake,
  // not as a platform error.
  EXPECT_THROW(PlaylistImporter(lib.db(), provider, {.track_page_size = 0}).import_playlist(provider->playlists[0]),
               std::invalid_argument);
  log.clear();
  // Cancelling at the first checkpoint is not logged as an error, unlike at the later ones,
  // because nothing has begun that would need undoing.
  EXPECT_THROW(PlaylistImporter(lib.db(), provider, {.check_cancelled = [] { throw CancelledError(); }})
                   .import_playlist(provider->playlists[0]),
               CancelledError);
  EXPECT_TRUE(log.messages(ERROR).isEmpty());
  EXPECT_FALSE(std::filesystem::exists(lib.db()));
}

// Each platform's provider against a stand-in whose pages misbehave: a page without its list, a
// page refused with status 200, a continuation that cannot be followed. The import ends with an
// error that says which, the library untouched; never with "导入完成" for the part read so far.
// Pages that only repeat songs read before end the list, and the result says how many of the
// playlist's songs came. The honest pagers import every song.
TEST(ImportPlaylist, AListThatCannotBeReadImportsNothing) {
  using test::PageFault;
  namespace pp = providers::platform;
  // Reads where the requested page starts. The continuation's id is a fixed prefix followed by the
  // first episode's number: 6500aabbccdd15 gives 15. A request without a continuation is the first
  // page, 0.
  const auto episodes_from = [](const test::RecordedRequest& r) {
    const Json body = parse_json(r.body);
    const std::string id = body.contains("loadMoreKey") ? body["loadMoreKey"]["id"].get<std::string>() : "";
    return id.empty() ? 0 : std::stoi(id.substr(std::string("6500aabbccdd").size()));
  };
  // After each page the one before comes once more, under a continuation of its own that leads on.
  const auto repeating_with_new_keys = [episodes_from](auto& s) {
    // The order of requests is: the first page (0 to 14) with continuation 15; then, for 15, the
    // episodes 0 to 14 once more with a continuation marked `again`; then, for that one, the real
    // episodes 15 to 29. The importer must pass over the repeats and follow the new continuation
    // to reach all 300.
    s.handle("/v1/episode/list", [episodes_from](const test::RecordedRequest& r) {
      const Json body = parse_json(r.body);
      const int first = episodes_from(r);
      if (first == 0 || body["loadMoreKey"].contains("again"))
        return test::StandInAnswer::json(test::xiaoyuzhou_episodes_answer(first, 15, first + 15 >= 300, 200));
      // The previous page, given as not the last, so that its continuation can be replaced by one
      // that has not been seen before.
      Json page = parse_json(test::xiaoyuzhou_episodes_answer(first - 15, 15, false, 200));
      page["loadMoreKey"] = Json{{"again", true}, {"id", "6500aabbccdd" + std::to_string(first)}};
      return test::StandInAnswer::json(dump_json(page));
    });
  };
  // NetEase and QQ Music pages hold 100 songs, so two pages by turns bring 200 different ones, an
  // ignored offset brings 100, and page 4 starts at offset=300. An empty page ends a NetEase list
  // with the shortfall noted, but it is an error for QQ Music, whose total says that more must
  // follow. Page 11 would start at 1000, past the last song, so its fault does no harm.
  const struct {
    const char* name;
    const char* platform;
    std::function<void(test::HttpStandIn&)> serve;
    int songs;  // imported by an honest pager
    QString failure;
    int platform_count = 0;  // what the import's result says the platform counts, where fewer arrived
  } cases[] = {
      {"NetEase, honest", "netease", [](auto& s) { test::netease_routes::playlist_tracks(s, 1000); }, 1000, {}},
      {"NetEase, two pages by turns",
       "netease",
       [](auto& s) { test::netease_routes::playlist_tracks(s, 1000, PageFault::Alternates); },
       200,
       {},
       1000},
      {"NetEase, an empty page 3 where the playlist counts 1000",
       "netease",
       [](auto& s) { test::netease_routes::playlist_tracks(s, 1000, PageFault::Empty, 3); },
       200,
       {},
       1000},
      {"NetEase, the offset ignored",
       "netease",
       [](auto& s) { test::netease_routes::playlist_tracks(s, 1000, PageFault::IgnoresOffset); },
       100,
       {},
       1000},
      {"NetEase, page 4 without its songs", "netease",
       [](auto& s) { test::netease_routes::playlist_tracks(s, 1000, PageFault::NoList, 4); }, 0,
       "网易云返回的歌单曲目缺少 songs 列表（offset=300）"},
      {"QQ Music, honest", "qq", [](auto& s) { test::qq_routes::playlist_songs(s, 1000); }, 1000, {}},
      {"QQ Music, the offset ignored",
       "qq",
       [](auto& s) { test::qq_routes::playlist_songs(s, 1000, PageFault::IgnoresOffset); },
       100,
       {},
       1000},
      {"QQ Music, page 4 without its songs", "qq",
       [](auto& s) { test::qq_routes::playlist_songs(s, 1000, PageFault::NoList, 4); }, 0,
       "QQ音乐歌单曲目拉取失败（歌单=列表 dirId=201 tid=731 params=tid=731&offset=300&limit=100 "
       "原因=QQ音乐返回的这一页缺少歌曲列表）"},
      {"QQ Music, a total of 1000 and an empty page 2", "qq",
       [](auto& s) { test::qq_routes::playlist_songs(s, 1000, PageFault::Empty, 2); }, 0,
       "QQ音乐的歌单曲目未读完：offset=100 的一页是空的，平台却记有 1000 首（已读 100 首）"},
      {"QQ Music, two pages by turns",
       "qq",
       [](auto& s) { test::qq_routes::playlist_songs(s, 1000, PageFault::Alternates); },
       200,
       {},
       1000},
      {"QQ Music, a page past the end without its songs",
       "qq",
       [](auto& s) { test::qq_routes::playlist_songs(s, 1000, PageFault::NoList, 11); },
       1000,
       {}},
      {"QQ Music, page 4 refused with status 200", "qq",
       [](auto& s) { test::qq_routes::playlist_songs(s, 1000, PageFault::Refused, 4); }, 0,
       "QQ音乐歌单曲目拉取失败（歌单=列表 dirId=201 tid=731 params=tid=731&offset=300&limit=100 "
       "原因=QQ音乐返回的这一页缺少歌曲列表（code 400：参数错误））"},
      {"Xiaoyuzhou, honest",
       "xiaoyuzhou",
       [episodes_from](auto& s) {
         // 300 episodes at 15 a page make 20 pages; the last one starts at 285.
         s.handle("/v1/episode/list", [episodes_from](const test::RecordedRequest& r) {
           const int first = episodes_from(r);
           return test::StandInAnswer::json(test::xiaoyuzhou_episodes_answer(first, 15, first + 15 >= 300, 200));
         });
       },
       300,
       {}},
      {"Xiaoyuzhou, each page again under a new continuation", "xiaoyuzhou", repeating_with_new_keys, 300, {}},
      {"Xiaoyuzhou, the first 25 again and again", "xiaoyuzhou",
       [](auto& s) {
         // The same answer to every request, so the second page hands out the continuation that
         // the first one did. Following it would never end, hence the error after 25 episodes.
         s.set("/v1/episode/list", test::StandInAnswer::json(test::xiaoyuzhou_episodes_answer(0, 25, false, 200)));
       },
       0, "小宇宙第 2 页给出的翻页标记此前已经给过：单集列表无法读完（已读 25 集）"},
      {"Xiaoyuzhou, a continuation as text", "xiaoyuzhou",
       [](auto& s) {
         // Built as a last page, so that the next line can put in a continuation of the wrong
         // kind.
         std::string page = test::xiaoyuzhou_episodes_answer(0, 15, true, 200);
         // Inserted just before the closing brace. A text where an object belongs cannot be
         // followed, and the page is refused before its episodes count, hence 0 read.
         page.insert(page.size() - 1, R"(,"loadMoreKey":"6500aabbccdd15")");
         s.set("/v1/episode/list", test::StandInAnswer::json(page));
       },
       0, "小宇宙第 1 页的翻页标记无法识别（不是对象）：单集列表无法读完（已读 0 集）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImportLibrary lib;
    test::HttpStandIn server;
    c.serve(server);
    pp::CredentialStore store(lib.appdata().data_dir() / "platform_credentials.json");
    // Only the podcast platform gets a login here. The NetEase and QQ Music rows run without one.
    if (std::string(c.platform) == "xiaoyuzhou")
      store.save(pp::PlatformCredential{.platform = "xiaoyuzhou", .token = "tok"});
    const std::shared_ptr<PlatformProvider> provider = provider_on(c.platform, server, store);
    // The playlist's own count: 1000 songs, or a podcast of 300 episodes.
    const int count = std::string(c.platform) == "xiaoyuzhou" ? 300 : 1000;
    // The last two fields are the ids a QQ Music request is made with; they come back in the
    // failure texts as tid=731 and dirId=201.
    const PlaylistMeta meta{"731", QStringLiteral("列表"), count, {}, "731", "201"};
    const std::string before = lib.dump();
    PlaylistImporter importer(lib.db(), provider);
    if (c.failure.isEmpty()) {
      const ImportResult result = importer.import_playlist(meta);
      EXPECT_EQ(result.total, c.songs);
      // Both numbers are set only when fewer songs came than the platform counts. For a complete
      // list they stay 0, and the summary has nothing to add.
      EXPECT_EQ(result.platform_count, c.platform_count);
      EXPECT_EQ(result.arrived, c.platform_count ? c.songs : 0);
      continue;
    }
    const auto failure = test::platform_error_of([&] { importer.import_playlist(meta); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->second.message(), c.failure);
    // The pages read before the fault were good, and still none of their songs is stored.
    EXPECT_EQ(lib.dump(), before);
  }
}

// A list whose page 3 is page 2 again in reverse order is no silently short import: it ends there,
// and the result holds the platform's count against the entries that came, in the unit the
// platform counts in, whether the count is the playlist's own or the one its pages give.
TEST(ImportPlaylist, RepeatsInAnotherOrderAreSaidAsMissing) {
  // Ids of the page at the request's offset and limit (Xiaoyuzhou: its continuation's skip and 15).
  const auto ids_of = [](int offset, int limit, int n) {
    std::vector<int> ids;
    // The third page (index 2) starts where the second did: offset 200 with limit 100 gives 100 to
    // 199, which is then reversed. A comparison of whole pages would take it for new, so repeats
    // have to be recognised by id.
    const int first = offset / limit == 2 ? limit : offset;
    for (int i = first; i < std::min(n, first + limit); ++i) ids.push_back(i);
    if (offset / limit == 2) std::reverse(ids.begin(), ids.end());
    return ids;
  };
  const auto paged = [](const test::RecordedRequest& r) {
    return std::pair{std::stoi(r.query_value("offset").value_or("0")),
                     std::stoi(r.query_value("limit").value_or("100"))};
  };
  // In the first two rows the first two pages bring 200 songs. The podcast goes on, since each
  // page has a new continuation: of its five pages of 15 only the third brings nothing new, which
  // leaves 60 of 75.
  const struct {
    const char* platform;
    int track_count;  // the playlist's own
    QString shortfall;
    int stored;
    std::function<void(test::HttpStandIn&)> serve;
  } cases[] = {
      {"netease", 500, "平台记有 500 首，只收到 200 首", 200,
       [&](test::HttpStandIn& s) {
         s.handle("/playlist/track/all", [&](const test::RecordedRequest& r) {
           const auto [offset, limit] = paged(r);
           Json songs = Json::array();
           for (const int i : ids_of(offset, limit, 500)) songs.push_back(Json{{"id", 7000 + i}, {"name", "歌"}});
           return test::StandInAnswer::json(Json{{"code", 200}, {"songs", songs}}.dump());
         });
       }},
      {"qq", 0, "平台记有 500 首，只收到 200 首", 200,
       [&](test::HttpStandIn& s) {
         s.handle("/user/playlist-detail", [&](const test::RecordedRequest& r) {
           const auto [offset, limit] = paged(r);
           Json songs = Json::array();
           for (const int i : ids_of(offset, limit, 500))
             songs.push_back(Json{{"mid", std::string("m").append(std::to_string(i))}, {"name", "歌"}});
           // The total is sent as text, not as a number, and still has to be understood. It is the
           // only count here, because the playlist's own is 0.
           return test::StandInAnswer::json(Json{{"code", 200}, {"total", "500"}, {"songs", songs}}.dump());
         });
       }},
      {"xiaoyuzhou", 75, "平台记有 75 集，只收到 60 集", 60,
       [&](test::HttpStandIn& s) {
         s.handle("/v1/episode/list", [&](const test::RecordedRequest& r) {
           const Json body = parse_json(r.body);
           const int skip = body.contains("loadMoreKey") ? body["loadMoreKey"]["skip"].get<int>() : 0;
           Json rows = Json::array();
           for (const int i : ids_of(skip, 15, 75))
             rows.push_back(Json{{"eid", std::string("e").append(std::to_string(i))}});
           Json page{{"data", rows}};
           // Every page with episodes offers a continuation. The request at 75 finds none, sends
           // no continuation and so ends the list.
           if (!rows.empty()) page["loadMoreKey"] = Json{{"skip", skip + 15}};
           return test::StandInAnswer::json(page.dump());
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    ImportLibrary lib;
    test::HttpStandIn server;
    c.serve(server);
    PlaylistImporter importer(lib.db(), logged_in_on(c.platform, server, lib));
    const ImportResult result =
        importer.import_playlist(PlaylistMeta{"731", QStringLiteral("列表"), c.track_count, {}, "731", "201"});
    EXPECT_EQ(result.total, c.stored);
    EXPECT_EQ(result.shortfall_text(), c.shortfall);
    // The shortfall is appended to the summary after a full-width comma, in the same words.
    EXPECT_TRUE(result.summary().endsWith("，" + c.shortfall)) << result.summary().toStdString();
  }
  // A podcast's result counts episodes throughout.
  const ImportResult podcast{
      .name = QStringLiteral("播客"), .total = 60, .platform_count = 75, .arrived = 60, .unit = QStringLiteral("集")};
  EXPECT_EQ(podcast.summary(), QStringLiteral("播客：共 60 集（匹配 0 / 未匹配 0），平台记有 75 集，只收到 60 集"));
}

// A list read while it changes, or longer than a playlist holds, is imported as it came and said:
// a list past the bound brings its first 10,000 songs and says how many were left; one whose pages
// repeat a song in place of another says the songs missing and the entries that came again; a
// server that sends its whole list at every offset with a smaller count keeps all of it. A lost
// login on a later page, in any spelling, ends the import with nothing stored.
TEST(ImportPlaylist, ListsThatChangeOrPassTheBoundAreImportedAndSaid) {
  using Ids = std::function<std::vector<int>(int offset, int limit)>;
  // From `from` up to but not including `to`. It is empty when `from` is not below `to`, which
  // makes a request past the end an empty page.
  const auto range = [](int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
  };
  const auto honest = [range](int n) -> Ids {
    // Captured by value, because the returned function is called long after `n` has gone out of
    // scope.
    return [=](int offset, int limit) { return range(offset, std::min(n, offset + limit)); };
  };
  // Ignores both offset and limit: every request brings the complete list.
  const auto whole = [range](int n) -> Ids { return [=](int, int) { return range(0, n); }; };
  // Odd pages begin one song early.
  const Ids early = [range](int offset, int limit) {
    // With 500 songs in pages of 100, the pages at offset 100 and 300 start at 99 and 299. These
    // two songs arrive twice, while 199 and 399 never come: 498 stored, 2 repeated.
    const int from = offset / limit % 2 == 1 ? offset - 1 : offset;
    return range(from, std::min(500, from + limit));
  };
  // One new song a page among those read before.
  const Ids trickle = [range](int offset, int limit) {
    // The first page brings 100 songs. The pages at 100, 200, 300 and 400 repeat 99 of them and
    // add one each (199, 299, 399, 499). In 500 entries that makes 104 different songs and 396
    // repeats.
    if (offset == 0) return range(0, limit);
    std::vector<int> ids = range(0, limit - 1);
    ids.push_back(limit - 1 + offset);
    return ids;
  };
  // Serves the platform's track pages from `ids`, beside `code` from offset 100 on.
  const auto serve = [](test::HttpStandIn& s, const std::string& platform, Ids ids, const std::string& total,
                        const std::string& code = "200") {
    const std::string path = platform == "qq" ? "/user/playlist-detail" : "/playlist/track/all";
    s.handle(path, [=](const test::RecordedRequest& r) {
      const int offset = std::stoi(r.query_value("offset").value_or("0"));
      const int limit = std::stoi(r.query_value("limit").value_or("100"));
      std::string songs;
      // Put together as text so that `code` and `total` can be written exactly as a case wants
      // them, a quoted number included.
      for (const int i : ids(offset, limit))
        songs += (songs.empty() ? "" : ",") + (platform == "qq" ? R"({"mid":"m)" + std::to_string(i) + R"("})"
                                                                : R"({"id":)" + std::to_string(7000 + i) + "}");
      // Without a total the field is left out altogether, and only the playlist's own count
      // remains.
      const std::string counted = total.empty() ? "" : R"("total":)" + total + ",";
      // The first page is always good, so a failing code shows up only after songs have already
      // been read.
      return test::StandInAnswer::json(R"({"code":)" + (offset >= 100 ? code : std::string("200")) + "," + counted +
                                       R"("songs":[)" + songs + "]}");
    });
  };
  // A playlist keeps 10,000 songs at most. When the platform counts more, the text can name its
  // number. When its count is exactly 10000 but one more song exists, that number would mislead,
  // so the text says only that the list is longer. Receiving more than the count, as in the last
  // two rows, is no shortfall.
  const struct {
    const char* name;
    const char* platform;
    int track_count;  // the playlist's own
    Ids ids;
    std::string total;
    int stored;
    QString shortfall;
  } cases[] = {
      {"10,001 with a true count", "netease", 10001, honest(10001), "", 10000,
       "平台记有 10001 首，只收到 10000 首（超过单个歌单的上限）"},
      {"20,000 with a true total", "qq", 0, honest(20000), "20000", 10000,
       "平台记有 20000 首，只收到 10000 首（超过单个歌单的上限）"},
      {"10,000 and one liked since", "netease", 10000, honest(10001), "", 10000,
       "歌单超过 10000 首，只收到前 10000 首（超过单个歌单的上限）"},
      {"20,000 whole at every offset", "netease", 20000, whole(20000), "", 10000,
       "平台记有 20000 首，只收到 10000 首（超过单个歌单的上限）"},
      {"odd pages one song early", "netease", 500, early, "", 498, "平台记有 500 首，只收到 498 首，另有 2 首重复收到"},
      {"a trickle", "qq", 0, trickle, "500", 104, "平台记有 500 首，只收到 104 首，另有 396 首重复收到"},
      {"500 whole at every offset, counted 300", "netease", 300, whole(500), "", 500, {}},
      {"1,000 whole at every offset, counted 300", "qq", 0, whole(1000), "300", 1000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImportLibrary lib;
    test::HttpStandIn server;
    serve(server, c.platform, c.ids, c.total);
    PlaylistImporter importer(lib.db(), logged_in_on(c.platform, server, lib));
    const ImportResult result =
        importer.import_playlist(PlaylistMeta{"731", QStringLiteral("列表"), c.track_count, {}, "731", "201"});
    EXPECT_EQ(result.total, c.stored);
    EXPECT_EQ(result.shortfall_text(), c.shortfall);
    if (!c.shortfall.isEmpty()) {
      EXPECT_TRUE(result.headline().endsWith("，" + c.shortfall)) << result.headline().toStdString();
    }
  }
  // The codes are pasted into the JSON as they stand, so "401" with its quotes arrives as text and
  // 401 as a number. Both must be read as a lost login.
  for (const auto& [platform, code] : std::vector<std::pair<std::string, std::string>>{
           {"qq", "401"}, {"qq", "\"401\""}, {"netease", "301"}, {"netease", "\"401\""}}) {
    SCOPED_TRACE(platform + " " + code);
    ImportLibrary lib;
    test::HttpStandIn server;
    serve(server, platform, honest(500), "", code);
    PlaylistImporter importer(lib.db(), logged_in_on(platform, server, lib));
    // Taken after the login is stored and the database exists, so only the import could change it.
    const std::string before = lib.dump();
    const auto failure = test::platform_error_of([&] {
      importer.import_playlist(PlaylistMeta{"731", QStringLiteral("列表"), 500, {}, "731", "201"});
    });
    ASSERT_TRUE(failure);
    // The type matters besides the text: an expired login must be told apart from other platform
    // errors.
    EXPECT_EQ(failure->first, "PlatformAuthExpiredError");
    EXPECT_EQ(failure->second.describe(), (platform == "qq" ? QStringLiteral("QQ音乐") : QStringLiteral("网易云音乐")) +
                                              "的登录已过期，请点「平台账号」重新扫码登录");
    EXPECT_EQ(lib.dump(), before);
  }
}

// What came is held against the playlist's count as the playlist holds it: a track it holds twice
// is two of its entries, and a cap the user set is no shortfall, though what falls short of the
// cap is.
TEST(ImportPlaylist, WhatCameIsHeldAgainstTheCountAsThePlaylistHoldsIt) {
  std::vector<TrackMeta> twice = numbered_tracks(500);
  // Index 300 held s301 and now holds s8 a second time. That leaves 499 different songs among 500
  // entries, one missing and one repeated.
  twice[300] = twice[7];
  // All playlists claim 500 songs. With a cap of 30 and 30 received, the user got what was asked
  // for and nothing is said. With only 20 received the cap is not the cause, so the text appears,
  // measured against the platform's 500.
  const struct {
    const char* name;
    std::vector<TrackMeta> tracks;
    int max_tracks;
    int stored;
    QString shortfall;
  } cases[] = {
      // A track read twice covers none that never came: the shortfall says how many came again.
      {"one track twice", twice, 0, 499, "平台记有 500 首，只收到 499 首，另有 1 首重复收到"},
      {"a song taken down", numbered_tracks(499), 0, 499, "平台记有 500 首，只收到 499 首"},
      {"cut by the cap", numbered_tracks(500), 30, 30, {}},
      {"fewer than the cap", numbered_tracks(20), 30, 20, "平台记有 500 首，只收到 20 首"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImportLibrary lib;
    const PlaylistMeta meta{"1", QStringLiteral("列表"), 500, {}, {}, {}};
    auto provider =
        std::make_shared<FakeProvider>(std::vector<PlaylistMeta>{meta}, FakeProvider::TrackTable{{"1", c.tracks}});
    const ImportResult result =
        PlaylistImporter(lib.db(), provider, {.max_tracks = c.max_tracks}).import_playlist(meta);
    EXPECT_EQ(result.total, c.stored);
    EXPECT_EQ(result.shortfall_text(), c.shortfall);
  }
}

TEST(ImportPlaylist, ImportManyStopsAtTheFirstFailure) {
  ImportLibrary lib;
  auto provider = std::make_shared<FakeProvider>(
      std::vector<PlaylistMeta>{playlist("1", "一"), playlist("2", "二"), playlist("3", "三")},
      FakeProvider::TrackTable{{"1", {fake_track("a", "a")}}, {"2", {fake_track("b", "b")}}, {"3", {}}});
  // An import passes three checkpoints, so checks 1 to 3 belong to the first playlist, and check 5
  // is the second one of the second playlist.
  int checks = 0;
  std::vector<Report> reports;
  LogCapture log(QStringLiteral("corvalen.playlist_import"));
  PlaylistImporter importer(lib.db(), provider,
                            {.on_progress =
                                 [&](const QString& p, int64_t d, int64_t t, const QString& x) {
                                   reports.push_back({p, d, t, x});
                                 },
                             .check_cancelled =
                                 [&] {
                                   if (++checks == 5) throw CancelledError();  // the second import's second checkpoint
                                 }});
  EXPECT_THROW(importer.import_many(provider->playlists), CancelledError);
  EXPECT_TRUE(log.has(ERROR, QStringLiteral("平台歌单批量导入中断: 第 2/3 个失败，已成功 1 个")));
  // Each playlist is stored in a transaction of its own: the first stays, the second is rolled
  // back and the third is never begun.
  EXPECT_EQ(lib.rows("playlists"), 1);
  // Two levels of reports are mixed: the batch announces each playlist as n of 3, and the import
  // inside it reports 0 of 1 and 1 of 1. The interrupted second import lacks its closing report.
  EXPECT_EQ(reports, (std::vector<Report>{{"import", 0, 3, QStringLiteral("一")},
                                          {"import", 0, 1, QStringLiteral("一")},
                                          {"import", 1, 1, QStringLiteral("一")},
                                          {"import", 1, 3, QStringLiteral("二")},
                                          {"import", 0, 1, QStringLiteral("二")}}));

  // Starts the counter so low that it cannot reach 5 again during the three imports. The first
  // playlist is then a refresh and the other two are new.
  checks = -100;
  const auto results = importer.import_many(provider->playlists);
  EXPECT_EQ(results.size(), 3u);
  // One song from each of the first two playlists and none from the empty third.
  EXPECT_TRUE(log.has(INFO, QStringLiteral("平台歌单批量导入完成: 3 个，合计 2 首（匹配 0 / 未匹配 2）")));
}

// An import that overlaps another writer waits for the write lock instead of failing, and matches
// against what that writer committed.
TEST(ImportPlaylist, WaitsForAnotherWriterAndSeesItsTracks) {
  ImportLibrary lib;
  lib.add_track(QStringLiteral("别的"), {});
  auto provider = fake_platform("netease", playlist("5", "单"), {fake_track("1", "新歌", "甲")});
  std::atomic<bool> holding{false};
  std::thread writer([&] {
    auto conn = lib.connect();
    // Takes the write lock at once, before the first change, so the import below is certain to
    // meet it.
    conn->begin_immediate();
    conn->execute(
        "INSERT INTO tracks (source_id, path, format, size, sha256, title, artist, artists_json) "
        "VALUES ((SELECT MIN(id) FROM music_sources), '/m/new.mp3', 'mp3', 1, 'x', '新歌', '甲', '[\"甲\"]')");
    // Set only after the insert. The import must not start before the lock is held, or the test
    // would pass without any overlap.
    holding = true;
    // Long enough for the import to run into the lock, and short enough to be waited out.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    conn->commit();
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const ImportResult r = PlaylistImporter(lib.db(), provider).import_playlist(provider->playlists[0]);
  writer.join();
  // The song was committed only when the writer ended. A match therefore means that the import
  // read the library after getting the lock, not before.
  EXPECT_EQ(r.matched, 1);
  EXPECT_EQ(lib.rows("playlist_tracks"), 1);
}

// --- preview ---------------------------------------------------------------------------------

TEST(ImportPreview, MatchesWithoutWriting) {
  ImportLibrary lib;
  const int64_t a = lib.add_track(QStringLiteral("a"), {});
  auto provider =
      fake_platform("netease", playlist("5", "单"),
                    {fake_track("1", "a"), fake_track("2", "b", "", 0), fake_track("1", "a"), fake_track("", "a")});
  LogCapture log(QStringLiteral("corvalen.playlist_import"));
  // A preview must leave no trace, and the same dump is expected after it.
  const std::string before = lib.dump();
  const PreviewResult r = PlaylistImporter(lib.db(), provider).preview_playlist(provider->playlists[0]);
  ASSERT_EQ(r.entries.size(), 4u);
  // A repeated id shows the match of its id; an entry without an id is never stored, so it is
  // not matched either.
  EXPECT_EQ(r.entries[0].track_id, a);
  EXPECT_EQ(r.entries[1].track_id, std::nullopt);
  EXPECT_EQ(r.entries[2].track_id, a);
  EXPECT_EQ(r.entries[3].track_id, std::nullopt);
  // Counts entries and not different songs: the repeated id is matched twice, and the one without
  // an id counts as unmatched although its title is in the library.
  EXPECT_EQ((std::pair{r.matched, r.unmatched}), (std::pair{2, 2}));
  EXPECT_EQ(r.entries[1].position, 1);
  // An unknown length is passed on as 0.
  EXPECT_EQ(r.entries[1].duration_ms, 0);
  EXPECT_EQ(lib.dump(), before);
  EXPECT_TRUE(log.has(INFO, QStringLiteral("平台歌单预览完成: external_id=5 共 4 首 匹配 2 未匹配 2")));

  // The cap applies to previews as it does to imports, so a preview shows what the import would
  // bring: 10 of 25.
  provider->tracks["5"] = numbered_tracks(25);
  EXPECT_EQ(
      PlaylistImporter(lib.db(), provider, {.max_tracks = 10}).preview_playlist(provider->playlists[0]).entries.size(),
      10u);
  provider->tracks["5"].clear();
  const PreviewResult empty = PlaylistImporter(lib.db(), provider).preview_playlist(provider->playlists[0]);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_TRUE(log.has(INFO, QStringLiteral("平台歌单预览完成: external_id=5 共 0 首 匹配 0 未匹配 0")));

  provider->fail("list_tracks", providers::platform::PlatformNetworkError());
  EXPECT_THROW(PlaylistImporter(lib.db(), provider).preview_playlist(provider->playlists[0]),
               providers::platform::PlatformNetworkError);
  EXPECT_TRUE(log.has(ERROR, QStringLiteral("平台歌单预览失败（拉取曲目）: external_id=5")));
}

// --- missing songs -------------------------------------------------------------------------------

// A library holding "a" by x, with playlist "5" of netease imported: a (matched), b and c (not).
struct MissingSongs {
  // The members are initialised in the order they are declared, and that order matters: the track
  // must be in the library before the import, the provider must exist for it, and the downloader
  // takes `dest`.
  ImportLibrary lib;
  int64_t track_a = lib.add_track(QStringLiteral("a"), QStringLiteral("x"));
  std::shared_ptr<FakeProvider> provider =
      fake_platform("netease", playlist("5", "缺歌"),
                    {fake_track("a", "a", "x"), fake_track("b", "b", "y"), fake_track("c", "c", "z")});
  int64_t playlist_id = PlaylistImporter(lib.db(), provider).import_playlist(provider->playlists[0]).playlist_id;
  std::filesystem::path dest = lib.appdata().root() / "downloads" / "netease";
  test::FakeSongDownloader downloader{dest};

  // A new importer for each call, sharing the database and the provider but no state of an earlier
  // run.
  PlaylistImporter importer() { return PlaylistImporter(lib.db(), provider); }
  // The ids handed to the downloader in one call. at() throws if there was no such call, which
  // fails the test instead of reading past the end.
  QStringList asked(size_t call = 0) const {
    QStringList ids;
    for (const auto& t : downloader.calls.at(call)) ids << t.id;
    return ids;
  }
  // Music folders registered for the download folder.
  int64_t sources() {
    // The temporary connection lives until the end of this statement, so the number is read before
    // it closes.
    return lib.connect()
        ->query_one("SELECT COUNT(*) FROM music_sources WHERE provider = 'local' AND root_path = ?",
                    {fs::from_path(dest)})
        ->at(0)
        .to_int();
  }
};

TEST(ImportMissingSongs, SelectsTheUnmatchedEntriesNamedByOnlyIds) {
  struct Case {
    const char* label;
    // Absent and empty are different values, but they select the same: all unmatched entries.
    std::optional<QStringList> only_ids;
    QStringList asked;  // empty: no download at all
  };
  for (const Case& c : std::vector<Case>{
           {"no selection", std::nullopt, {"b", "c"}},
           {"an empty selection narrows nothing", QStringList{}, {"b", "c"}},
           {"only empty texts narrow nothing", QStringList{"", ""}, {"b", "c"}},
           {"one id", QStringList{"c"}, {"c"}},
           {"only a matched entry", QStringList{"a"}, {}},
           {"only ids the playlist lacks", QStringList{"zz"}, {}},
       }) {
    SCOPED_TRACE(c.label);
    MissingSongs m;
    LogCapture log(QStringLiteral("corvalen.playlist_import"));
    const DownloadSummary s =
        m.importer().download_missing(m.provider->playlists[0], m.downloader, {.only_ids = c.only_ids});
    // With nothing to fetch the downloader is not called at all. A selected id that is already
    // matched, or that the playlist does not hold, is left out without an error.
    if (c.asked.isEmpty()) {
      EXPECT_TRUE(m.downloader.calls.empty());
      EXPECT_EQ(s.total, 0);
      EXPECT_EQ(m.sources(), 0);  // no folder registered, nothing scanned
      EXPECT_TRUE(log.has(INFO, QStringLiteral("下载未匹配曲目: 无需下载（全部已匹配）")));
      continue;
    }
    ASSERT_EQ(m.downloader.calls.size(), 1u);
    EXPECT_EQ(m.asked(), c.asked);
    EXPECT_EQ(s.total, c.asked.size());
    // The downloads became library tracks and members at their entries' positions.
    const QStringList entries = entry_lines(m.lib, m.playlist_id);
    // The entry that was matched from the start still points at its own track.
    EXPECT_TRUE(entries[0].endsWith(QStringLiteral(":%1").arg(m.track_a)));
    // Index 1 is `b` and index 2 is `c`. An entry must have gained a track exactly if it was asked
    // for, so a download must not match an entry that was not selected.
    for (int i = 1; i <= 2; ++i) {
      const bool downloaded = c.asked.contains(i == 1 ? QStringLiteral("b") : QStringLiteral("c"));
      EXPECT_EQ(entries[i].endsWith(QStringLiteral(":0")), !downloaded) << entries[i].toStdString();
    }
    EXPECT_EQ(member_lines(m.lib, m.playlist_id).size(), 1 + c.asked.size());
    // QString::arg replaces every occurrence of the lowest marker, so one value fills all three
    // %1. With one song selected the line says 1 downloaded, scanned and added, and 2 of 3
    // matched.
    EXPECT_TRUE(log.has(INFO, QStringLiteral("下载入库完成: 下载 %1 首，扫描到 %1 首，入库 %1；歌单 3 首（匹配 %2）")
                                  .arg(c.asked.size())
                                  .arg(1 + c.asked.size())));
  }
}

TEST(ImportMissingSongs, AMatchedEntryWhoseTrackWentIsFetchedAgain) {
  MissingSongs m;
  // The import had matched this entry, but its track is gone since. What counts is whether the
  // track exists now, so `a` is fetched along with the others.
  m.lib.exec("DELETE FROM tracks WHERE id = " + std::to_string(m.track_a));
  m.importer().download_missing(m.provider->playlists[0], m.downloader);
  EXPECT_EQ(m.asked(), (QStringList{"a", "b", "c"}));
  EXPECT_EQ(member_lines(m.lib, m.playlist_id).size(), 3);
}

TEST(ImportMissingSongs, ACancelledDownloadKeepsWhatReachedTheDisk) {
  MissingSongs m;
  // A fourth song, so that after two files are written one is still missing when the cancellation
  // comes.
  m.provider->tracks["5"].push_back(fake_track("d", "d", "w"));
  m.importer().import_playlist(m.provider->playlists[0]);
  // Replaces the downloader's behaviour: the first two songs, `b` and `c`, reach the disk, and
  // then the user cancels.
  m.downloader.run = [&](const std::vector<TrackMeta>& tracks, const auto&, const auto&) -> DownloadSummary {
    m.downloader.write(tracks.at(0));
    m.downloader.write(tracks.at(1));
    throw CancelledError();
  };
  LogCapture log(QStringLiteral("corvalen.playlist_import"));
  try {
    m.importer().download_missing(m.provider->playlists[0], m.downloader);
    ADD_FAILURE() << "no cancellation";
  } catch (const CancelledError& e) {
    // The cancellation is raised again with a text of its own, but only after the folder has been
    // scanned.
    EXPECT_STREQ(e.what(), "下载已取消");
  }
  EXPECT_EQ(m.asked(), (QStringList{"b", "c", "d"}));
  // `a` from the setup plus the two files that were written. Files on disk that the library did
  // not know would otherwise be fetched again the next time.
  EXPECT_EQ(m.lib.rows("tracks"), 3);
  const QStringList entries = entry_lines(m.lib, m.playlist_id);
  EXPECT_FALSE(entries[1].endsWith(QStringLiteral(":0")));
  EXPECT_FALSE(entries[2].endsWith(QStringLiteral(":0")));
  // `d` was never written, so its entry is still unmatched and the playlist has three members for
  // four entries.
  EXPECT_TRUE(entries[3].endsWith(QStringLiteral(":0")));
  EXPECT_EQ(member_lines(m.lib, m.playlist_id).size(), 3);
  EXPECT_TRUE(log.has(INFO, QStringLiteral("下载未匹配曲目已取消（已落盘文件已入库）: playlist='缺歌'")));
}

TEST(ImportMissingSongs, FailuresOfTheDownloadAndOfTheLookup) {
  {
    MissingSongs m;
    // Unlike a cancellation, an unexpected failure is passed on as it is, without registering the
    // folder or scanning it.
    m.downloader.run = [](const auto&, const auto&, const auto&) -> DownloadSummary {
      throw std::runtime_error("disk gone");
    };
    const std::string before = m.lib.dump();
    EXPECT_THROW(m.importer().download_missing(m.provider->playlists[0], m.downloader), std::runtime_error);
    EXPECT_EQ(m.lib.dump(), before);
    EXPECT_EQ(m.sources(), 0);
  }
  {
    // Every track failed: the folder is registered and scanned all the same, the summary returned.
    MissingSongs m;
    // The downloader returns normally here and reports the failures in its summary, which is what
    // separates this case from the one above.
    m.downloader.run = [](const std::vector<TrackMeta>& tracks, const auto&, const auto&) {
      DownloadSummary s;
      s.total = s.failed = static_cast<int>(tracks.size());
      return s;
    };
    EXPECT_EQ(m.importer().download_missing(m.provider->playlists[0], m.downloader).failed, 2);
    EXPECT_EQ(m.sources(), 1);
    // A second run of the platform uses the same music folder.
    m.importer().download_missing(m.provider->playlists[0], m.downloader);
    EXPECT_EQ(m.sources(), 1);
  }
  {
    MissingSongs m;
    try {
      // The playlist has to be imported first, since the entries to fetch are read from the
      // database and not from the platform.
      m.importer().download_missing(playlist("404", "别的"), m.downloader);
      ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "歌单尚未导入，无法下载");
    }
    // The same external id on another platform is a different playlist, so the stored netease one
    // must not be used.
    auto qq = fake_platform("qq", playlist("5", "缺歌"), {});
    EXPECT_THROW(PlaylistImporter(m.lib.db(), qq).download_missing(qq->playlists[0], m.downloader),
                 std::invalid_argument);
    EXPECT_TRUE(m.downloader.calls.empty());
  }
}

TEST(ImportMissingSongs, RematchFollowsTheLibrary) {
  MissingSongs m;
  // The library changes after the import in both directions: `b` becomes available, and the track
  // of `a` is removed.
  const int64_t b = m.lib.add_track(QStringLiteral("b"), QStringLiteral("y"));
  m.lib.exec("DELETE FROM tracks WHERE id = " + std::to_string(m.track_a));
  auto conn = m.lib.connect();
  // The pair is the number of entries and the number matched: three entries stay, and only `b` now
  // has a track.
  EXPECT_EQ(m.importer()._rematch(*conn, m.playlist_id), (std::pair<int, int>{3, 1}));
  // The member sits at position 1, the place of `b` in the platform's list. Positions do not close
  // up when the entry before it loses its track.
  EXPECT_EQ(member_lines(m.lib, m.playlist_id), (QStringList{QStringLiteral("1:%1").arg(b)}));
}

}  // namespace
}  // namespace corvalen::application
