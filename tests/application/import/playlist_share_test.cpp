#include "application/import/playlist_share.h"

#include "application/import/playlist_import.h"
#include "providers/platform/errors.h"
#include "storage/playlist_repo.h"
#include "support/http_stand_in.h"
#include "support/import_fixture.h"
#include "support/log_capture.h"
#include "support/platform_api_scripts.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <QSet>
#include <functional>

namespace corvalen::application::playlist_share {
namespace {

using test::HttpStandIn;
using test::ImportLibrary;
using test::LogCapture;
using test::StandInAnswer;
namespace routes = test::netease_routes;

TEST(ShareLinks, RecognisesPlaylistLinksInsideShareTexts) {
  const struct {
    const char* text;
    // Empty when the text holds no link that can be used; a bare number such as "12345" counts as
    // none, since nothing says which platform it belongs to.
    std::optional<ShareRef> want;
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"12345", std::nullopt},
      {"https://163cn.tv/abc", std::nullopt},
      {"https://music.163.com/playlist?id=7", ShareRef{"netease", "7"}},
      {"https://music.163.com/playlist?userid=5&id=7", ShareRef{"netease", "7"}},
      {"https://music.163.com/#/playlist?id=7", ShareRef{"netease", "7"}},
      {"https://music.163.com/#/playlist/7", ShareRef{"netease", "7"}},
      {"https://music.163.com/playlist/7", ShareRef{"netease", "7"}},
      {"https://music.163.com/discover/toplist?id=7", ShareRef{"netease", "7"}},
      {"分享歌单「跑步」： https://y.music.163.com/m/playlist?id=7&uct2=x　（来自@网易云音乐）",
       ShareRef{"netease", "7"}},
      {"https://music.163.com/song?id=3&x=1&id=9 more", ShareRef{"netease", "9"}},
      {"https://music.163.com/song?id=3 then https://music.163.com/playlist?id=8", ShareRef{"netease", "8"}},
      {"https://y.qq.com/n/ryqq/playlist/5 https://music.163.com/playlist?id=8", ShareRef{"netease", "8"}},
      {"https://y.qq.com/n/ryqq/playlist/7", ShareRef{"qq", "7"}},
      {"https://i.y.qq.com/n2/m/share/details/taoge.html?hosteuin=x&id=7", ShareRef{"qq", "7"}},
      {"dissid=7", ShareRef{"qq", "7"}},
      {"xx disstid=7", ShareRef{"qq", "7"}},
      {"https://MUSIC.163.COM/playlist?id=7", std::nullopt},
      {"https://music.163.com/playlist?id=007", ShareRef{"netease", "007"}},
      // Full-width digits fold to ASCII; any other digit is no digit of an id, and never cuts one short.
      {"https://music.163.com/playlist?id=３99", ShareRef{"netease", "399"}},
      {"https://y.qq.com/n/ryqq/playlist/３９９", ShareRef{"qq", "399"}},
      {"https://music.163.com/playlist?id=377٢8678", std::nullopt},
      {"https://music.163.com/playlist/٣99", std::nullopt},
      {"dissid=12४", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_share_text(QString::fromUtf8(c.text)), c.want) << c.text;
  // An absent text is a separate input from an empty one and must give the same answer.
  EXPECT_EQ(parse_share_text(std::nullopt), std::nullopt);
}

// Listing and importing share one provider, so the playlist read for the listing has to serve the
// import too. That is what keeps the total at two requests.
TEST(ShareFetch, AThreeSongImportAsksTwiceAndStoresOnePlaylist) {
  HttpStandIn server;
  routes::shared_playlist(server, "跑步", routes::numbered_songs(3));
  ImportLibrary lib;
  // The one track already in the library is the reason the import below reports 1 match out of 3
  // songs.
  lib.add_track(QStringLiteral("歌1"), QStringLiteral("歌手1"), 200000);
  // The base address ends in a slash here on purpose: the targets checked below must still begin
  // with a single slash.
  const auto provider =
      std::make_shared<ShareProvider>(QString::fromStdString(server.base_url()) + "/", ShareRef{"netease", "42"});
  PlaylistImporter importer(lib.db(), provider);
  const auto listed = importer.list_playlists();
  ASSERT_EQ(listed.size(), 1u);
  const ImportResult first = importer.import_playlist(listed[0]);
  EXPECT_EQ((std::tuple{first.name, first.total, first.matched, first.created}),
            (std::tuple{QStringLiteral("跑步"), 3, 1, true}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/playlist/detail?id=42");
  // All three ids travel in one parameter, with the commas between them percent-encoded as %2C.
  EXPECT_EQ(requests[1].target, "/song/detail?ids=1%2C2%2C3");
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.get("User-Agent"), "Mozilla/5.0");
    EXPECT_EQ(r.headers.get("Accept"), "application/json");
    // Without a cookie argument the header must be absent altogether, not sent empty.
    EXPECT_FALSE(r.headers.contains("Cookie"));
  }
  auto conn = lib.connect();
  // The stored row is looked up by platform and share id, the pair that lets a later import find
  // the same playlist again.
  const auto row = storage::PlaylistRepo(*conn).find_by_source("netease", "42");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, QStringLiteral("跑步"));

  // The same share again: the same playlist, refreshed.
  const auto again = std::make_shared<ShareProvider>(
      QString::fromStdString(server.base_url()), ShareRef{"netease", "42"}, QStringLiteral("MUSIC_U=abc; __csrf=x"));
  // A new provider starts with nothing cached, so it sends two more requests; they are the third
  // and fourth recorded, and both must carry the cookie.
  PlaylistImporter second(lib.db(), again);
  EXPECT_FALSE(second.import_playlist(second.list_playlists()[0]).created);
  EXPECT_EQ(lib.rows("playlists"), 1);
  const auto all = server.requests();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].headers.get("Cookie"), "MUSIC_U=abc; __csrf=x");
  EXPECT_EQ(all[3].headers.get("Cookie"), "MUSIC_U=abc; __csrf=x");
}

// 401 songs is the smallest list that fills two batches of 200 and leaves a third with a single
// id, so a lost or doubled song at a batch edge would show.
TEST(ShareFetch, SongsAreAskedInBatchesOf200) {
  HttpStandIn server;
  routes::shared_playlist(server, "大", routes::numbered_songs(401));
  // The names bind by position to the fields of the returned struct, so reordering those fields
  // changes what is checked here.
  const auto [meta, tracks, not_returned, over_bound] =
      fetch_netease_shared(QString::fromStdString(server.base_url()), "9");
  EXPECT_EQ(meta.track_count, 401);
  EXPECT_EQ(not_returned, 0);
  EXPECT_FALSE(over_bound);
  ASSERT_EQ(tracks.size(), 401u);
  // Index 400 holding id 401 shows that the batches are joined in playlist order.
  EXPECT_EQ(tracks[400].id, "401");
  std::vector<int> sizes;
  // Counts the ids in each song request by splitting the decoded parameter at its commas.
  for (const auto& r : server.requests("/song/detail"))
    sizes.push_back(static_cast<int>(QString::fromStdString(*r.query_value("ids")).split(',').size()));
  EXPECT_EQ(sizes, (std::vector<int>{200, 200, 1}));
}

// The platform leaves the songs that are gone out of their details: the import takes the rest
// and says how many of the playlist's songs did not come.
TEST(ShareFetch, SongsThePlatformLeavesOutAreNamed) {
  HttpStandIn server;
  std::vector<long long> gone;
  // These 200 ids are listed in the playlist but get no song in the answers. With the 1800
  // numbered songs they make up the 2000 track ids named in the log line.
  for (long long id = 5001; id <= 5200; ++id) gone.push_back(id);
  routes::shared_playlist(server, "大", routes::numbered_songs(1800), gone);
  // The capture has to exist before the import runs, or the warning checked below would be missed.
  LogCapture log(QStringLiteral("corvalen.application"));
  ImportLibrary lib;
  const auto provider =
      std::make_shared<ShareProvider>(QString::fromStdString(server.base_url()), ShareRef{"netease", "9"});
  PlaylistImporter importer(lib.db(), provider);
  // The total counts just the songs that came; the 200 others are reported apart, through the
  // provider.
  EXPECT_EQ(importer.import_playlist(importer.list_playlists().at(0)).total, 1800);
  EXPECT_EQ(provider->not_returned(), 200);
  EXPECT_EQ(not_returned_text(provider->not_returned()), QStringLiteral("歌单另有 200 首平台未返回（可能已下架）"));
  EXPECT_TRUE(log.has(WARNING, QStringLiteral("分享歌单: 平台未返回 200 首 id=9（歌单共 2000 个曲目 id）")));
  // With nothing missing the text is empty, so a complete import has no remark to show.
  EXPECT_EQ(not_returned_text(0), QString());
}

// Songs are taken by id: each id asked gets the song answered for it or counts as not returned, an
// answer for an id not asked is no song of the playlist, and a batch the platform refuses (a code
// other than 200, or no songs) is an error that says which songs, never songs taken down.
TEST(ShareFetch, SongsAreTakenByIdAndARefusedBatchIsAnError) {
  // The second batch (ids 201 to 400 of a playlist of 400) as the case answers it.
  using Batch = std::function<Json(const QStringList& asked)>;
  // Builds the song list for the given ids, sending each id back as a JSON number although it was
  // asked for as text.
  const auto songs = [](const QStringList& ids) {
    Json list = Json::array();
    for (const QString& id : ids) list.push_back(Json{{"id", id.toLongLong()}, {"name", "歌" + id.toStdString()}});
    return list;
  };
  // An empty failure means the fetch must succeed and the two counts apply. Otherwise the error
  // text must match in full, including the range of songs, which is counted from 1: the second
  // batch is 201 to 400.
  const struct {
    const char* name;
    Batch second;
    int tracks;
    int not_returned;
    QString failure;
  } cases[] = {
      {"refused with code -460",
       [](const QStringList&) {
         return Json{{"code", -460}, {"message", "Cheating"}};
       },
       0, 0, "歌单的歌曲读取失败（第 201–400 首，code=-460）：Cheating"},
      {"refused without a word",
       [](const QStringList&) {
         return Json{{"code", 502}};
       },
       0, 0, "歌单的歌曲读取失败（第 201–400 首，code=502）：平台拒绝返回这批歌曲"},
      {"no songs with code 200",
       [](const QStringList&) {
         return Json{{"code", 200}};
       },
       0, 0, "歌单的歌曲读取失败（第 201–400 首）：应答里没有歌曲列表"},
      {"one song twice, another left out",
       [&](const QStringList& asked) {
         // The first 199 ids asked are 201 to 399, and 201 is then added again. The answer has the
         // right length of 200 but lacks song 400, so counting answers would miss the gap: 200 +
         // 199 songs are taken and 1 is not returned.
         QStringList answered = asked.mid(0, 199);
         answered << asked.at(0);
         return Json{{"code", 200}, {"songs", songs(answered)}};
       },
       399,
       1,
       {}},
      {"200 other songs",
       [&](const QStringList& asked) {
         QStringList others;
         // Shifts 201 to 400 up to 100201 to 100400, none of which was asked for. All 200 answers
         // must be dropped, leaving the first batch's 200 songs and 200 not returned.
         for (const QString& id : asked) others << QString::number(id.toLongLong() + 100000);
         return Json{{"code", 200}, {"songs", songs(others)}};
       },
       200,
       200,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStandIn server;
    routes::shared_playlist(server, "大", routes::numbered_songs(400));
    // Replaces the song route set up just above, while the playlist route stays as it was. This
    // must come after shared_playlist, which would otherwise put its own answers back.
    server.handle("/song/detail", [&](const test::RecordedRequest& r) {
      // A missing parameter becomes an empty string, which splits into one empty entry, so front()
      // below has an element to read.
      const QStringList asked = QString::fromStdString(r.query_value("ids").value_or("")).split(',');
      // The first batch is recognised by its first id, 1, and answered in full, so each case
      // differs in the second batch alone.
      return StandInAnswer::json(
          (asked.front() == "1" ? Json{{"code", 200}, {"songs", songs(asked)}} : c.second(asked)).dump());
    });
    // Both outcomes are checked: a fetch that succeeds where a failure was expected fails on the
    // first comparison, and an unexpected ShareReadError fails against the empty text.
    try {
      const SharedPlaylist shared = fetch_netease_shared(QString::fromStdString(server.base_url()), "9");
      EXPECT_EQ(c.failure, QString());
      EXPECT_EQ(static_cast<int>(shared.tracks.size()), c.tracks);
      EXPECT_EQ(shared.not_returned, c.not_returned);
      QSet<QString> ids;
      for (const TrackMeta& t : shared.tracks) {
        // The playlist's own ids end at 400, so a larger one would be a song that was never asked
        // for.
        EXPECT_LE(t.id.toLongLong(), 400) << t.id.toStdString();
        ids.insert(t.id);
      }
      // As many distinct ids as songs means that no song was taken twice.
      EXPECT_EQ(static_cast<int>(ids.size()), c.tracks);
    } catch (const ShareReadError& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), c.failure);
    }
  }
}

// A share import holds the songs that came against the playlist's count: where its track ids are
// fewer than its count, missing, or cannot be read, the import says how many the platform counts
// and how many came; a count is read in every spelling of a whole number; an id listed twice is
// one song, counted once among those the platform did not return, in one batch or across two.
TEST(ShareFetch, TheSongsThatCameAreHeldAgainstThePlaylistsCount) {
  // Builds track id entries from inclusive runs: {1, 5} gives five entries and {9999, 9999} gives
  // one.
  const auto ids = [](std::initializer_list<std::pair<int, int>> runs) {
    Json list = Json::array();
    for (const auto& [from, to] : runs)
      for (int i = from; i <= to; ++i) list.push_back(Json{{"id", i}, {"v", 1}});
    return list;
  };
  // 270 readable entries, to which the loop below adds 15 pairs without a usable id, making 300 in
  // all. That playlist states no count, so the expected 300 comes from the entries themselves.
  Json bare = Json::array(), unreadable = ids({{1, 270}});
  for (int i = 1; i <= 300; ++i) bare.push_back(i);
  for (int i = 0; i < 15; ++i) {
    unreadable.push_back(Json::object());
    unreadable.push_back(Json{{"id", 0}});
  }
  Json twice_across = ids({{1, 300}});
  // The later insert at position 1 moves this entry from position 250 to 251. The two copies of
  // 9999 thus lie on either side of the 200 mark, where a check for duplicates within one batch
  // would not see them.
  twice_across.insert(twice_across.begin() + 250, Json{{"id", 9999}});
  twice_across.insert(twice_across.begin() + 1, Json{{"id", 9999}});
  const struct {
    const char* name;
    std::string playlist;  // "/playlist/detail"'s playlist; songs 1 to 1000 are answered
    int stored;
    // Counts ids that were asked for and got no song. Entries without a readable id are never
    // asked for, so they show up just in the gap between the platform's count and the songs that
    // came.
    int not_returned;
    // The two remarks are independent and can appear together. With a count of 10, songs 1 to 5
    // stored and 9999 gone, the text names 10 against 5 and then the 1 not returned; a count of 3
    // with 5 songs stored gives no text.
    QString missing;  // what the import says is missing
  } cases[] = {
      {"a count of 10,000 and 1,000 ids", Json{{"trackCount", 10000}, {"trackIds", ids({{1, 1000}})}}.dump(), 1000, 0,
       "平台记有 10000 首，只收到 1000 首"},
      {"a count of 300 and no ids", R"({"trackCount":300})", 0, 0, "平台记有 300 首，只收到 0 首"},
      {"300 ids written as bare numbers", Json{{"trackIds", bare}}.dump(), 0, 0, "平台记有 300 首，只收到 0 首"},
      {"30 of 300 entries without an id that can be read", Json{{"trackIds", unreadable}}.dump(), 270, 0,
       "平台记有 300 首，只收到 270 首"},
      {"a count as text", R"({"trackCount":" 300 ","trackIds":[{"id":1},{"id":2}]})", 2, 0,
       "平台记有 300 首，只收到 2 首"},
      {"a count as 3e2", R"({"trackCount":3e2,"trackIds":[{"id":1},{"id":2}]})", 2, 0, "平台记有 300 首，只收到 2 首"},
      {"a count as 300.0", R"({"trackCount":300.0,"trackIds":[{"id":1},{"id":2}]})", 2, 0,
       "平台记有 300 首，只收到 2 首"},
      {"a count below the ids", Json{{"trackCount", 3}, {"trackIds", ids({{1, 5}})}}.dump(), 5, 0, {}},
      {"an id twice, its song gone", Json{{"trackIds", ids({{1, 5}, {9999, 9999}, {9999, 9999}})}}.dump(), 5, 1,
       "歌单另有 1 首平台未返回（可能已下架）"},
      {"an id twice across two batches, its song gone", Json{{"trackIds", twice_across}}.dump(), 300, 1,
       "歌单另有 1 首平台未返回（可能已下架）"},
      {"an id twice, its song gone, and a count above them",
       Json{{"trackCount", 10}, {"trackIds", ids({{1, 5}, {9999, 9999}, {9999, 9999}})}}.dump(), 5, 1,
       "平台记有 10 首，只收到 5 首，歌单另有 1 首平台未返回（可能已下架）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStandIn server;
    routes::shared_playlist(server, "分享歌单", routes::numbered_songs(1000));
    // Overrides the playlist answer alone; the song route from the line above keeps answering ids
    // 1 to 1000, so 9999 stays without a song.
    server.set("/playlist/detail", StandInAnswer::json(R"({"code":200,"playlist":)" + c.playlist + "}"));
    ImportLibrary lib;
    const auto provider =
        std::make_shared<ShareProvider>(QString::fromStdString(server.base_url()), ShareRef{"netease", "42"});
    PlaylistImporter importer(lib.db(), provider);
    const ImportResult result = importer.import_playlist(importer.list_playlists().at(0));
    EXPECT_EQ(result.total, c.stored);
    EXPECT_EQ(provider->not_returned(), c.not_returned);
    EXPECT_EQ(missing_text(result, provider->not_returned()), c.missing);
  }

  // Answers whose code is 200 written as text are good answers.
  HttpStandIn server;
  server.set("/playlist/detail",
             StandInAnswer::json(R"({"code":"200","playlist":{"name":"x","trackIds":[{"id":1},{"id":2}]}})"));
  server.set("/song/detail", StandInAnswer::json(R"({"code":"200","songs":[{"id":1},{"id":2}]})"));
  EXPECT_EQ(fetch_netease_shared(QString::fromStdString(server.base_url()), "9").tracks.size(), 2u);
}

TEST(ShareFetch, ReadsTheAnswersTolerantly) {
  HttpStandIn server;
  const QString base = QString::fromStdString(server.base_url());
  LogCapture log(QStringLiteral("corvalen.application"));

  // A refusal without a message gets a general hint about login or visibility in its place; the
  // next answer has a message of its own, which is then quoted instead.
  server.set("/playlist/detail", StandInAnswer::json(R"({"code":401})"));
  try {
    fetch_netease_shared(base, "9");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "歌单读取失败（code=401）：可能需要登录或歌单不可见");
  }
  server.set("/playlist/detail", StandInAnswer::json(R"({"code":404,"message":"歌单不存在"})"));
  // The inner catch checks the text and rethrows, so that EXPECT_THROW can still check the type of
  // the same exception.
  EXPECT_THROW(
      {
        try {
          fetch_netease_shared(base, "9");
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "歌单读取失败（code=404）：歌单不存在");
          throw;
        }
      },
      std::invalid_argument);

  // No code is success; no playlist gives the fallback name and no song request.
  server.set("/playlist/detail", StandInAnswer::json(R"({})"));
  // Not const, because tracks is assigned again further down.
  auto [meta, tracks, not_returned, over_bound] = fetch_netease_shared(base, "9");
  EXPECT_EQ(meta.name, QStringLiteral("分享歌单 9"));
  EXPECT_TRUE(tracks.empty());
  EXPECT_FALSE(over_bound);
  EXPECT_EQ(meta.track_count, 0);
  // Zero, a missing id, a bare number and an empty string are four entries that give no id to ask
  // for.
  server.set("/playlist/detail",
             StandInAnswer::json(R"({"code":200,"playlist":{"name":"x","trackIds":[{"id":0},{"v":1},5,{"id":""}]}})"));
  EXPECT_TRUE(fetch_netease_shared(base, "9").tracks.empty());
  // Covers both reads above: with no usable id, no song request may be sent, not even one with an
  // empty list.
  EXPECT_EQ(server.count("/song/detail"), 0u);

  server.set("/playlist/detail", StandInAnswer::json(R"({"playlist":{"name":"x","trackIds":[{"id":1},{"id":"2"}]}})"));
  // Artist entries without a name are skipped before joining, giving "A / B", and the length
  // 1234.9 is cut to 1234, not rounded. The second song has just an id and must still come
  // through, with empty texts and length 0.
  server.set("/song/detail",
             StandInAnswer::json(R"({"songs":[{"id":1,"name":"一","ar":[{"name":"A"},{},{"name":""},{"name":"B"}],)"
                                 R"("al":{"name":"专"},"dt":1234.9},{"id":2}]})"));
  tracks = fetch_netease_shared(base, "9").tracks;
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0], (TrackMeta{"1", "一", "A / B", "专", 1234, ""}));
  EXPECT_EQ(tracks[1], (TrackMeta{"2", "", "", "", 0, ""}));
  EXPECT_EQ(server.requests("/song/detail").back().target, "/song/detail?ids=1%2C2");
  EXPECT_TRUE(log.has(INFO, QStringLiteral("分享歌单: 拉取完成 id=9 name='x' 共 2 首")));

  // An id that cannot be read is a song of the playlist that did not come.
  server.set("/playlist/detail", StandInAnswer::json(R"({"playlist":{"trackIds":[{"id":"abc"}]}})"));
  const SharedPlaylist unreadable = fetch_netease_shared(base, "9");
  EXPECT_TRUE(unreadable.tracks.empty());
  EXPECT_EQ(unreadable.meta.track_count, 1);
}

// Ids beyond the signed 64-bit range go out and come back digit for digit.
TEST(ShareFetch, IdsKeepEveryDigit) {
  HttpStandIn server;
  // The first id is the largest unsigned 64-bit value and the second fits no 64-bit integer; a
  // double would lose digits of both. The other two are normalised: " 0042 " loses its spaces but
  // keeps its zeros, and 9.0 becomes 9.
  server.set("/playlist/detail",
             StandInAnswer::json(R"({"playlist":{"name":"x","trackIds":[{"id":18446744073709551615},)"
                                 R"({"id":123456789012345678901234567890},{"id":" 0042 "},{"id":9.0}]}})"));
  server.set("/song/detail", StandInAnswer::json(R"({"songs":[{"id":18446744073709551615},)"
                                                 R"({"id":123456789012345678901234567890}]})"));
  const auto tracks = fetch_netease_shared(QString::fromStdString(server.base_url()), "9").tracks;
  EXPECT_EQ(server.requests("/song/detail").at(0).target,
            "/song/detail?ids=18446744073709551615%2C123456789012345678901234567890%2C0042%2C9");
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].id, QStringLiteral("18446744073709551615"));
  EXPECT_EQ(tracks[1].id, QStringLiteral("123456789012345678901234567890"));
  // The free function keeps no cache, so this is a fresh read. The two ids without an answer are
  // 0042 and 9.
  EXPECT_EQ(fetch_netease_shared(QString::fromStdString(server.base_url()), "9").not_returned, 2);
  // A song answered under another spelling of its id is the song asked for, stored by that id.
  server.set("/playlist/detail", StandInAnswer::json(R"({"playlist":{"name":"x","trackIds":[{"id":1800000001}]}})"));
  // Compared as plain text, "1800000001.0" would not match the id asked for, and the song would
  // wrongly count as not returned.
  server.set("/song/detail", StandInAnswer::json(R"({"songs":[{"id":1800000001.0,"name":"歌"}]})"));
  const auto respelled = fetch_netease_shared(QString::fromStdString(server.base_url()), "9").tracks;
  ASSERT_EQ(respelled.size(), 1u);
  EXPECT_EQ(respelled[0].id, QStringLiteral("1800000001"));
}

TEST(ShareFetch, GetJsonTransport) {
  // The second server is the redirect's target and exists to show that nothing reaches it.
  HttpStandIn server, elsewhere;
  const QString base = QString::fromStdString(server.base_url());
  // No redirect is followed: the cookie never leaves the configured address.
  server.set("/r", StandInAnswer::redirect(302, elsewhere.url("/x")));
  try {
    _get_json(base, "/r", {}, 12.0, QStringLiteral("MUSIC_U=secret"));
    ADD_FAILURE();
  } catch (const providers::platform::PlatformError& e) {
    // The redirect itself is raised as an error with its own status, not treated as an empty
    // answer.
    EXPECT_EQ(e.status_code(), 302);
    EXPECT_FALSE(QString::fromUtf8(e.what()).contains("secret"));
  }
  EXPECT_EQ(elsewhere.requests().size(), 0u);
  // The body is valid JSON, so the failure comes from the status alone.
  server.set("/e", StandInAnswer::json("{}", 503));
  EXPECT_THROW(_get_json(base, "/e"), providers::platform::PlatformError);
  server.set("/h", StandInAnswer::html("<html>"));
  // An answer that cannot be read says so, not in the parser's own words.
  for (const char* body : {"<html>", R"({"playlist":{"trackCount":1e400}})"}) {
    server.set("/h", StandInAnswer::json(body));
    const auto failure = test::platform_error_of([&] { _get_json(base, "/h"); });
    ASSERT_TRUE(failure) << body;
    EXPECT_EQ(failure->second.message(), "响应不是有效 JSON");
  }
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD, so one
  // bad character in a name does not cost the whole answer.
  server.set("/u", StandInAnswer::json("{\"name\":\"a\xFF\"}"));
  EXPECT_EQ(_get_json(base, "/u")["name"], "a\xEF\xBF\xBD");
  // The two quotes make the body two bytes longer than MAX_BODY_BYTES. It is valid JSON, so its
  // size is the reason for the error.
  server.set("/big", StandInAnswer::json("\"" + std::string(MAX_BODY_BYTES, 'x') + "\""));
  EXPECT_THROW(_get_json(base, "/big"), providers::platform::PlatformError);
  test::RefusedPort refused;
  // A connection that cannot be made has its own error type, apart from answers that arrive but
  // cannot be used.
  EXPECT_THROW(_get_json(QString::fromStdString(refused.base_url()), "/x"), providers::platform::PlatformNetworkError);
  // With no parameters the target has no trailing question mark.
  EXPECT_EQ(server.requests("/u").back().target, "/u");
}

TEST(ShareProvider, CachesOneReadAndServesSlices) {
  HttpStandIn server;
  routes::shared_playlist(server, "表", routes::numbered_songs(160));
  ShareProvider provider(QString::fromStdString(server.base_url()), {"netease", "3"});
  // A share needs no login: status, polling and logout work without a request, and starting a
  // login is refused.
  EXPECT_EQ(provider.login_status(), LoginState::LOGGED_OUT);
  EXPECT_EQ(provider.login_poll(), LoginState::LOGGED_OUT);
  provider.logout();
  EXPECT_THROW(provider.login_start(), std::invalid_argument);
  EXPECT_EQ(server.requests().size(), 0u);

  // The playlist id passed in is ignored, since the provider serves the one share it was built
  // with; "x" and "whatever" both give the songs of share 3.
  EXPECT_EQ(provider.all_tracks("x", 200, 3).size(), 3u);
  EXPECT_EQ(provider.all_tracks("x").size(), 160u);
  EXPECT_TRUE(provider.list_playlists(1).empty());
  EXPECT_EQ(provider.list_playlists(0, 1).at(0).name, QStringLiteral("表"));
  // Offset 100 with a limit of 50 gives songs 101 to 150, cut from the list already read.
  const auto page = provider.list_tracks("whatever", 100, 50);
  ASSERT_EQ(page.size(), 50u);
  EXPECT_EQ(page.front().id, "101");
  EXPECT_EQ(server.count("/playlist/detail"), 1u);

  // A failed read leaves nothing cached: the next operation reads everything again.
  HttpStandIn flaky;
  routes::shared_playlist(flaky, "表", routes::numbered_songs(2));
  // Queued for one request; after it the route answers normally again, which lets the second
  // attempt succeed.
  flaky.push("/song/detail", StandInAnswer::json("{}", 500));
  ShareProvider retry(QString::fromStdString(flaky.base_url()), {"netease", "3"});
  EXPECT_THROW(retry.all_playlists(), providers::platform::PlatformError);
  EXPECT_EQ(retry.all_tracks("3").size(), 2u);
  // The first playlist answer was good, yet it is fetched again, because it is kept only together
  // with its songs.
  EXPECT_EQ(flaky.count("/playlist/detail"), 2u);

  // Uses the server that already served the netease share, so its count of 1 at the end shows that
  // none of the four qq calls sent a playlist request.
  ShareProvider qq(QString::fromStdString(server.base_url()), {"qq", "7"});
  for (const auto& call :
       std::vector<std::function<void()>>{[&] { qq.all_playlists(); }, [&] { qq.all_tracks("7"); },
                                          [&] { qq.list_playlists(); }, [&] { qq.list_tracks("7"); }}) {
    try {
      call();
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), QQ_NOT_SUPPORTED);
    }
  }
  EXPECT_EQ(server.count("/playlist/detail"), 1u);
}

}  // namespace
}  // namespace corvalen::application::playlist_share
