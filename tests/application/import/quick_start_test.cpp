#include "application/import/quick_start.h"

#include "support/http_stand_in.h"
#include "support/import_fixture.h"
#include "support/log_capture.h"
#include "support/platform_api_scripts.h"
#include "util/errors.h"

#include <gtest/gtest.h>

namespace corvalen::application::quick_start {
namespace {

using test::HttpStandIn;
using test::ImportLibrary;
using test::LogCapture;
using test::StandInAnswer;
namespace routes = test::netease_routes;

const QString COOKIE = QStringLiteral("MUSIC_U=abc");

QString base(const HttpStandIn& server) { return QString::fromStdString(server.base_url()); }

TEST(QuickStartSummary, CountsSentence) {
  const QuickStartResult failed{.ok = false, .message = QStringLiteral("坏"), .total = 3};
  EXPECT_EQ(failed.summary(), QStringLiteral("坏"));
  QuickStartResult r{.ok = true, .playlist_name = QStringLiteral("我喜欢的音乐"), .total = 120, .matched = 95};
  EXPECT_EQ(r.summary(), QStringLiteral("《我喜欢的音乐》共 120 首，匹配 95 首"));
  r.failed = 4;
  EXPECT_EQ(r.summary(), QStringLiteral("《我喜欢的音乐》共 120 首，匹配 95 首，下载失败 4 首"));
  r.downloaded = 20;
  EXPECT_EQ(r.summary(), QStringLiteral("《我喜欢的音乐》共 120 首，匹配 95 首，新下载 20 首，下载失败 4 首"));
  r.not_returned = 3;
  EXPECT_EQ(r.summary(), QStringLiteral("《我喜欢的音乐》共 120 首，匹配 95 首，新下载 20 首，下载失败 4 首，"
                                        "歌单另有 3 首平台未返回（可能已下架）"));
}

TEST(QuickStartFavorites, FindsTheFirstFavouritesEntry) {
  struct Case {
    const char* label;
    std::vector<std::string> entries;
    std::optional<PlaylistMeta> want;
  };
  for (const Case& c : std::vector<Case>{
           {"the third of three",
            {R"({"id":1,"name":"a","specialType":0})", R"({"id":2,"name":"b"})",
             R"({"id":3,"name":"喜欢","specialType":5,"trackCount":12})"},
            PlaylistMeta{"3", "喜欢", 12, {}, {}, {}}},
           {"the first of two, a text 5 counts",
            {R"({"id":4,"specialType":"5"})", R"({"id":5,"name":"x","specialType":5})"},
            PlaylistMeta{"4", "我喜欢的音乐", 0, {}, {}, {}}},
           {"none", {R"({"id":6,"specialType":10})"}, std::nullopt},
           {"an empty list", {}, std::nullopt},
       }) {
    SCOPED_TRACE(c.label);
    HttpStandIn server;
    routes::user_playlists(server, c.entries);
    EXPECT_EQ(find_favorite_playlist(base(server), COOKIE, QStringLiteral("77")), c.want);
    const auto asked = server.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].target, "/user/playlist?uid=77&limit=1000");
    EXPECT_EQ(asked[0].headers.get("Cookie"), "MUSIC_U=abc");
  }
}

TEST(QuickStartPrepare, FailuresBecomeResults) {
  struct Case {
    const char* label;
    std::function<void(HttpStandIn&)> script;
    QString cookie, uid;
    QString message;  // exact, or the start of it when it ends with "："
    size_t requests;
    bool unreachable = false;  // the local server's 502: the line naming the network follows
  };
  for (const Case& c : std::vector<Case>{
           {"no cookie", {}, QString(), QStringLiteral("77"), QStringLiteral("未登录：请先扫码登录平台账号"), 0},
           {"no user id", {}, COOKIE, QString(), QStringLiteral("账号里没有「我喜欢的音乐」歌单"), 0},
           {"no favourites", [](HttpStandIn& s) { s.set("/user/playlist", StandInAnswer::json(R"({"code":301})")); },
            COOKIE, QStringLiteral("77"), QStringLiteral("账号里没有「我喜欢的音乐」歌单"), 1},
           {"the list fails", [](HttpStandIn& s) { s.set("/user/playlist", StandInAnswer::html("oops", 502)); }, COOKIE,
            QStringLiteral("77"), QStringLiteral("读取账号歌单失败："), 1, true},
           {"the favourites cannot be read",
            [](HttpStandIn& s) {
              routes::user_playlists(s, {R"({"id":9,"name":"喜欢","specialType":5})"});
              s.set("/playlist/detail", StandInAnswer::json(R"({"code":401})"));
            },
            COOKIE, QStringLiteral("77"),
            QStringLiteral("导入失败：歌单读取失败（code=401）：可能需要登录或歌单不可见"), 2},
       }) {
    SCOPED_TRACE(c.label);
    HttpStandIn server;
    if (c.script) c.script(server);
    ImportLibrary lib;
    LogCapture log(QStringLiteral("corvalen.application"));
    const QuickStartResult r = prepare_favorites(lib.db(), base(server), c.cookie, c.uid);
    EXPECT_FALSE(r.ok);
    if (c.message.endsWith(QStringLiteral("："))) {
      EXPECT_TRUE(r.message.startsWith(c.message)) << r.message.toStdString();
      EXPECT_EQ(log.messages(WARNING).size(), 1);
    } else {
      EXPECT_EQ(r.message, c.message);
    }
    EXPECT_EQ(r.message.endsWith(QStringLiteral("\n可能是这台电脑连不上该平台：请检查网络连接后重试")), c.unreachable)
        << r.message.toStdString();
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(lib.rows("playlists"), 0);
  }
}

struct Favourites {
  HttpStandIn server;
  ImportLibrary lib;
  test::FakeSongDownloader downloader{lib.appdata().root() / "downloads" / "netease"};

  // `gone`: songs of the playlist the platform no longer returns.
  explicit Favourites(const std::vector<long long>& gone = {}) {
    routes::user_playlists(server, {R"({"id":9,"name":"我喜欢的音乐","specialType":5,"trackCount":3})"});
    // Without durations, so the downloaded files (a second long) match their entries.
    auto songs = routes::numbered_songs(3);
    for (auto& s : songs) s.dt = 0;
    routes::shared_playlist(server, "我喜欢的音乐", songs, gone);
    lib.add_track(QStringLiteral("歌1"), QStringLiteral("歌手1"));
  }
  QuickStartResult prepare(SongDownloader* d) {
    return prepare_favorites(lib.db(), base(server), COOKIE, QStringLiteral("77"), {.downloader = d});
  }
};

TEST(QuickStartPrepare, ImportsDownloadsAndCountsAgain) {
  Favourites f;
  const QuickStartResult r = f.prepare(&f.downloader);
  ASSERT_TRUE(r.ok) << r.message.toStdString();
  EXPECT_EQ((std::tuple{r.total, r.matched, r.downloaded, r.failed}), (std::tuple{3, 3, 2, 0}));
  ASSERT_TRUE(r.import_result);
  EXPECT_EQ(r.import_result->matched, 1);
  ASSERT_TRUE(r.download_summary);
  EXPECT_EQ(r.summary(), QStringLiteral("《我喜欢的音乐》共 3 首，匹配 3 首，新下载 2 首"));
  // The private playlist is read with the account's cookie.
  for (const auto& req : f.server.requests("/song/detail")) EXPECT_EQ(req.headers.get("Cookie"), "MUSIC_U=abc");
  // A second preparation finds everything matched: no download.
  const QuickStartResult again = f.prepare(&f.downloader);
  EXPECT_FALSE(again.download_summary);
  EXPECT_EQ(f.downloader.calls.size(), 1u);
  EXPECT_EQ(f.lib.rows("playlists"), 1);
}

TEST(QuickStartPrepare, WithoutADownloaderOrWithAFailingOne) {
  {
    Favourites f;
    const QuickStartResult r = f.prepare(nullptr);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ((std::tuple{r.total, r.matched, r.downloaded, r.failed}), (std::tuple{3, 1, 0, 0}));
    EXPECT_FALSE(r.download_summary);
  }
  {
    // Two songs of the playlist are gone from the platform: the sentence says so.
    Favourites f({1001, 1002});
    const QuickStartResult r = f.prepare(nullptr);
    EXPECT_EQ(r.summary(), QStringLiteral("《我喜欢的音乐》共 3 首，匹配 1 首，歌单另有 2 首平台未返回（可能已下架）"));
  }
  {
    Favourites f;
    f.downloader.run = [](const auto&, const auto&, const auto&) -> DownloadSummary {
      throw std::runtime_error("磁盘满");
    };
    LogCapture log(QStringLiteral("corvalen.application"));
    const QuickStartResult r = f.prepare(&f.downloader);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.message.startsWith(QStringLiteral("已导入《我喜欢的音乐》，但下载失败：")));
    EXPECT_TRUE(r.message.endsWith(QStringLiteral("；可稍后重试")));
    EXPECT_TRUE(r.playlist_id);
    EXPECT_FALSE(r.download_summary);
    EXPECT_EQ(r.summary(), QStringLiteral("《我喜欢的音乐》共 3 首，匹配 1 首"));
    EXPECT_TRUE(log.has(ERROR, QStringLiteral("一键准备: 下载失败")));
  }
}

// Favourites longer than a playlist holds: their first 10,000 songs are asked for and imported, and
// the sentence says how many the platform counts.
TEST(QuickStartPrepare, FavouritesPastTheBoundBringTheirFirstSongs) {
  Favourites f;
  routes::shared_playlist(f.server, "我喜欢的音乐", routes::numbered_songs(20000));
  const QuickStartResult r = f.prepare(nullptr);
  ASSERT_TRUE(r.ok) << r.message.toStdString();
  EXPECT_EQ(r.total, 10000);
  EXPECT_EQ(r.summary(),
            QStringLiteral(
                "《我喜欢的音乐》共 10000 首，匹配 1 首，平台记有 20000 首，只收到 10000 首（超过单个歌单的上限）"));
  EXPECT_EQ(f.server.requests("/song/detail").size(), 50u);
}

// A favourites playlist that counts more songs than came: the sentence says how many came and how
// many the platform did not return, whether its download went through or failed.
TEST(QuickStartPrepare, TheSentenceSaysWhatFellShort) {
  const struct {
    bool download_fails;
    QString summary;
  } cases[] = {
      {false,
       "《我喜欢的音乐》共 3 首，匹配 3 首，新下载 2 首，平台记有 6 首，只收到 3 首，"
       "歌单另有 1 首平台未返回（可能已下架）"},
      {true, "《我喜欢的音乐》共 3 首，匹配 1 首，平台记有 6 首，只收到 3 首，歌单另有 1 首平台未返回（可能已下架）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.download_fails);
    Favourites f;
    f.server.set("/playlist/detail", StandInAnswer::json(R"({"code":200,"playlist":{"name":"我喜欢的音乐",)"
                                                         R"("trackCount":6,"trackIds":[{"id":1},{"id":2},{"id":3},)"
                                                         R"({"id":1004}]}})"));
    if (c.download_fails)
      f.downloader.run = [](const auto&, const auto&, const auto&) -> DownloadSummary {
        throw std::runtime_error("磁盘满");
      };
    const QuickStartResult r = f.prepare(&f.downloader);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.summary(), c.summary);
  }
}

}  // namespace
}  // namespace corvalen::application::quick_start
