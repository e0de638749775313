#include "providers/platform/base.h"

#include "providers/platform/errors.h"
#include "support/log_capture.h"
#include "support/platform_api_scripts.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <functional>
#include <memory>
#include <stdexcept>

using namespace corvalen;
using namespace corvalen::providers::platform;

namespace {

// Captures the contract's log lines for the life of a test.
class LogFixture : public ::testing::Test {
 protected:
  QStringList lines() const { return capture_.lines(); }

 private:
  test::LogCapture capture_{QStringLiteral("corvalen.providers.platform.base")};
};

// A provider whose pages come from scripts; it records every request.
class ScriptedProvider : public PlatformProvider {
 public:
  std::function<std::vector<PlaylistMeta>(int offset, int limit)> playlists = [](int, int) {
    return std::vector<PlaylistMeta>{};
  };
  // Returns the page and sets the raw count (or leaves it alone when raw < 0).
  std::function<std::vector<TrackMeta>(int offset, int limit, int& raw)> tracks = [](int, int, int&) {
    return std::vector<TrackMeta>{};
  };
  // What the platform says of the whole list with the page at an offset.
  std::function<ListEnd(int offset)> end = [](int) { return ListEnd{}; };
  std::vector<int> offsets;

  LoginState login_status() override { return LoginState::EXPIRED; }
  LoginChallenge login_start(bool force) override {
    return {.kind = force ? QStringLiteral("qr") : QStringLiteral("already_logged_in")};
  }
  LoginState login_poll() override { return LoginState::QR_SCANNED; }
  void logout() override {}
  std::vector<PlaylistMeta> list_playlists(int offset, int limit) override {
    offsets.push_back(offset);
    last_playlist_page_end = end(offset);
    return playlists(offset, limit);
  }
  std::vector<TrackMeta> list_tracks(const QString&, int offset, int limit,
                                     const std::optional<PlaylistMeta>&) override {
    offsets.push_back(offset);
    last_page_end = end(offset);
    return tracks(offset, limit, last_page_raw_count);
  }
};

// A playlist of "a", "a", "b" (one track twice in a row), one track a page.
ScriptedProvider one_track_twice() {
  ScriptedProvider p;
  p.tracks = [](int offset, int, int&) {
    const QStringList order{"a", "a", "b"};
    std::vector<TrackMeta> page;
    if (offset < order.size()) page.push_back({.id = order[offset], .title = order[offset]});
    return page;
  };
  return p;
}

// `total` playlists, handed out at most `server_max` at a time.
auto playlist_server(int total, int server_max) {
  return [=](int offset, int limit) {
    std::vector<PlaylistMeta> page;
    for (int i = offset; i < total && i < offset + std::min(limit, server_max); ++i)
      page.push_back({.id = QString::number(i), .name = QStringLiteral("歌单%1").arg(i)});
    return page;
  };
}

std::vector<TrackMeta> numbered_tracks(int from, int count) {
  std::vector<TrackMeta> t;
  for (int i = from; i < from + count; ++i) t.push_back({.id = QString::number(i), .title = QString::number(i)});
  return t;
}

QStringList ids(const auto& items) {
  QStringList out;
  for (const auto& i : items) out << i.id;
  return out;
}

}  // namespace

using AllPlaylists = LogFixture;

TEST_F(AllPlaylists, ShortPagesAreNotTheEnd) {
  ScriptedProvider p;
  p.playlists = playlist_server(50, 20);
  const auto result = p.all_playlists();
  EXPECT_EQ(p.offsets, (std::vector<int>{0, 20, 40, 50}));
  ASSERT_EQ(result.size(), 50u);
  EXPECT_EQ(result.front().id, "0");
  EXPECT_EQ(result.back().id, "49");
  EXPECT_EQ(lines(),
            (QStringList{"INFO 平台歌单拉取开始: page_size=50", "INFO 平台歌单分页心跳: offset=0 本页=20 累计=20",
                         "INFO 平台歌单分页心跳: offset=20 本页=20 累计=40",
                         "INFO 平台歌单分页心跳: offset=40 本页=10 累计=50", "INFO 平台歌单拉取完成: 共 50 个"}));
}

TEST_F(AllPlaylists, EmptyAccountAndBadPageSize) {
  ScriptedProvider p;
  EXPECT_TRUE(p.all_playlists().empty());
  EXPECT_EQ(p.offsets.size(), 1u);
  EXPECT_EQ(lines(), (QStringList{"INFO 平台歌单拉取开始: page_size=50", "INFO 平台歌单拉取完成: 共 0 个"}));
  try {
    p.all_playlists(0);
    FAIL() << "page_size 0 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "page_size 必须为正整数");
  }
  EXPECT_EQ(p.offsets.size(), 1u);
}

// A list is whole only when the platform ends it: a platform that ignores the offset, or one that
// still answers after the page cap, ends the fetch with an error that says which, never with the
// part read so far. At the cap one more page decides.
TEST_F(AllPlaylists, AListThePlatformNeverEndsIsAnError) {
  ScriptedProvider same;
  same.playlists = [](int, int) { return playlist_server(3, 3)(0, 3); };
  const auto repeated = test::platform_error_of([&] { same.all_playlists(); });
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->second.message(), "歌单列表未读完：offset=3 的一页没有新的歌单，平台却仍在给出更多");
  EXPECT_EQ(same.offsets, (std::vector<int>{0, 3}));
  EXPECT_TRUE(lines().contains("WARNING 平台歌单分页无进展，停止拉取: offset=3 本页=3"));

  ScriptedProvider endless;
  endless.max_pages = 4;
  endless.playlists = playlist_server(1000000, 2);
  const auto capped = test::platform_error_of([&] { endless.all_playlists(2); });
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->second.message(), "歌单列表超过 4 页仍未读完（已读 8 个）");
  EXPECT_EQ(endless.offsets.size(), 5u);
  EXPECT_TRUE(lines().contains("WARNING 平台歌单分页达到页数上限，停止拉取: 页数=4 累计=8"));

  ScriptedProvider exact;
  exact.max_pages = 4;
  exact.playlists = playlist_server(8, 2);
  EXPECT_EQ(exact.all_playlists(2).size(), 8u);
  EXPECT_EQ(exact.offsets, (std::vector<int>{0, 2, 4, 6, 8}));
  EXPECT_EQ(lines().last(), "INFO 平台歌单拉取完成: 共 8 个");
}

TEST_F(AllPlaylists, PageFailureReachesTheCaller) {
  ScriptedProvider p;
  p.playlists = [](int offset, int) -> std::vector<PlaylistMeta> {
    if (offset > 0) throw PlatformRateLimitError();
    return playlist_server(10, 5)(0, 5);
  };
  EXPECT_THROW(p.all_playlists(5), PlatformRateLimitError);
}

using AllTracks = LogFixture;

TEST_F(AllTracks, ArgumentsAreCheckedBeforeAnyRequest) {
  ScriptedProvider p;
  struct Case {
    int page_size, max_tracks;
    const char* message;
  };
  for (auto c : {Case{0, -1, "page_size 必须为正整数"}, Case{100, -1, "max_tracks 不能为负"}}) {
    try {
      p.all_tracks("pl", c.page_size, c.max_tracks);
      FAIL() << "accepted " << c.page_size << "/" << c.max_tracks;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_TRUE(p.offsets.empty());
}

TEST_F(AllTracks, StrideFollowsTheRawCount) {
  // Page 0: 95 valid of 100; page 100: all 100 dropped; page 200: 7 tracks, no raw count; then end.
  ScriptedProvider p;
  p.tracks = [](int offset, int, int& raw) {
    switch (offset) {
      case 0: raw = 100; return numbered_tracks(0, 95);
      case 100: raw = 100; return std::vector<TrackMeta>{};
      case 200: return numbered_tracks(200, 7);
      default: return std::vector<TrackMeta>{};
    }
  };
  const auto result = p.all_tracks("pl");
  EXPECT_EQ(p.offsets, (std::vector<int>{0, 100, 200, 207}));
  EXPECT_EQ(result.size(), 102u);
  EXPECT_EQ(lines(), (QStringList{
                         "INFO 平台曲目拉取开始: playlist=pl page_size=100 max_tracks=0",
                         "INFO 平台曲目分页心跳: playlist=pl offset=0 本页=95 stride=100 累计=95",
                         "INFO 平台曲目分页心跳: playlist=pl offset=100 本页=0 stride=100 累计=95",
                         "INFO 平台曲目分页心跳: playlist=pl offset=200 本页=7 stride=7 累计=102",
                         "INFO 平台曲目拉取完成: playlist=pl 共 102 首",
                     }));
}

TEST_F(AllTracks, CapEndsTheFetchWithoutAnEndLine) {
  struct Case {
    int total, max_tracks;
    size_t requests, returned;
  };
  for (auto c : {Case{500, 30, 1, 30}, Case{200, 200, 2, 200}, Case{150, 200, 3, 150}}) {
    ScriptedProvider p;
    const int total = c.total;
    p.tracks = [total](int offset, int limit, int&) {
      return numbered_tracks(offset, std::max(0, std::min(limit, total - offset)));
    };
    const auto result = p.all_tracks("pl", 100, c.max_tracks);
    EXPECT_EQ(p.offsets.size(), c.requests) << c.total << "/" << c.max_tracks;
    EXPECT_EQ(result.size(), c.returned);
    const bool capped = c.returned == static_cast<size_t>(c.max_tracks);
    EXPECT_EQ(lines().last().startsWith("INFO 平台曲目达到导入上限: playlist=pl 截断到"), capped)
        << lines().last().toStdString();
  }
}

// A page that repeats the one before (a platform that ignores the offset) ends the fetch with an
// error; a track the playlist holds twice is no repeat. Past the page cap one more page decides.
TEST_F(AllTracks, ARepeatedPageOrOneBeyondTheCapIsAnError) {
  ScriptedProvider same;
  same.tracks = [](int, int, int&) { return numbered_tracks(0, 3); };
  const auto repeated = test::platform_error_of([&] { same.all_tracks("pl", 3); });
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->second.message(), "歌单曲目未读完：offset=3 的一页与上一页相同，平台却仍在给出更多（已读 3 首）");
  EXPECT_EQ(same.offsets, (std::vector<int>{0, 3}));
  EXPECT_TRUE(lines().contains("WARNING 平台曲目分页无进展，停止拉取: playlist=pl offset=3 本页=3"));
  // The playlist holds these three: the platform has said so, and nothing is missing.
  EXPECT_EQ(same.all_tracks("pl", 3, 0, PlaylistMeta{.id = "pl", .track_count = 3}).size(), 3u);

  // A playlist that holds one track twice in a row, read one track per page.
  ScriptedProvider twice = one_track_twice();
  EXPECT_EQ(ids(twice.all_tracks("pl", 1)), (QStringList{"a", "a", "b"}));

  // Every raw page dropped whole, forever: three pages without a new track end it, an error
  // without a count.
  ScriptedProvider filtered;
  filtered.tracks = [](int, int, int& raw) {
    raw = 100;
    return std::vector<TrackMeta>{};
  };
  const auto dropped = test::platform_error_of([&] { filtered.all_tracks("pl"); });
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->second.message(), "歌单曲目未读完：读了 3 页只有 0 首不同的曲目，平台却仍在给出更多");
  EXPECT_EQ(filtered.offsets, (std::vector<int>{0, 100, 200}));

  // New tracks past the page cap: the page after the cap is no end.
  ScriptedProvider endless;
  endless.max_pages = 5;
  endless.tracks = [](int offset, int limit, int&) { return numbered_tracks(offset, limit); };
  const auto capped = test::platform_error_of([&] { endless.all_tracks("pl"); });
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->second.message(), "歌单曲目超过 5 页仍未读完（已读 500 首）");
  EXPECT_EQ(endless.offsets, (std::vector<int>{0, 100, 200, 300, 400, 500}));
  EXPECT_TRUE(lines().contains("WARNING 平台曲目分页达到页数上限，停止拉取: playlist=pl 页数=5 累计=500"));
  // A podcast's texts count its episodes.
  endless.track_words = {QStringLiteral("单集列表"), QStringLiteral("单集"), QStringLiteral("集")};
  const auto episodes = test::platform_error_of([&] { endless.all_tracks("pl"); });
  ASSERT_TRUE(episodes);
  EXPECT_EQ(episodes->second.message(), "单集列表超过 5 页仍未读完（已读 500 集）");

  // A playlist of exactly the cap's pages: the empty page after them ends it whole.
  ScriptedProvider exact;
  exact.max_pages = 2;
  exact.tracks = [](int offset, int limit, int&) {
    return numbered_tracks(offset, std::max(0, std::min(limit, 200 - offset)));
  };
  EXPECT_EQ(exact.all_tracks("pl").size(), 200u);
  EXPECT_EQ(exact.offsets, (std::vector<int>{0, 100, 200}));
}

// An empty page ends a list only where the platform does not say more follows: where its word
// ("more") or its count of the whole list says so, the list is an error that names the platform and
// the place. Where only the playlist's own count says more, the list is taken as the platform sent
// it, with a warning; where the platform says nothing more, the empty page ends it.
TEST_F(AllTracks, AnEmptyPageWhereThePlatformSaysMoreIsAnError) {
  const struct {
    const char* name;
    bool playlists;
    ListEnd end;  // with every page
    int track_count;
    QString failure;  // empty: the list of 100 is whole
  } cases[] = {
      {"more, and an empty playlist page",
       true,
       {.more = true},
       0,
       "网易云音乐的歌单列表未读完：offset=100 的一页是空的，平台却说还有更多（已读 100 个）"},
      {"a total above the playlists read",
       true,
       {.total = 500},
       0,
       "网易云音乐的歌单列表未读完：offset=100 的一页是空的，平台却记有 500 个（已读 100 个）"},
      {"a total above the tracks read",
       false,
       {.total = 500},
       0,
       "网易云音乐的歌单曲目未读完：offset=100 的一页是空的，平台却记有 500 首（已读 100 首）"},
      {"more, and an empty track page",
       false,
       {.more = true},
       0,
       "网易云音乐的歌单曲目未读完：offset=100 的一页是空的，平台却说还有更多（已读 100 首）"},
      {"only the playlist's count says more", false, {}, 500, {}},
      {"no more, said plainly", true, {.more = false}, 0, {}},
      {"the total read", false, {.total = 100}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProvider p;
    p.display_name = QStringLiteral("网易云音乐");
    const ListEnd end = c.end;
    p.end = [end](int) { return end; };
    p.playlists = playlist_server(100, 100);
    p.tracks = [](int offset, int limit, int&) {
      return numbered_tracks(offset, std::max(0, std::min(limit, 100 - offset)));
    };
    const std::optional<PlaylistMeta> meta = PlaylistMeta{.id = "pl", .track_count = c.track_count};
    const qsizetype logged = lines().size();
    const auto failure = test::platform_error_of([&] {
      const std::size_t read = c.playlists ? p.all_playlists(100).size() : p.all_tracks("pl", 100, 0, meta).size();
      EXPECT_EQ(read, 100u);
    });
    EXPECT_EQ(failure ? failure->second.message() : QString(), c.failure);
    EXPECT_EQ(p.offsets, (std::vector<int>{0, 100}));
    EXPECT_EQ(lines().mid(logged).contains("WARNING 平台曲目少于歌单所记: playlist=pl 所记=500 收到=100"),
              c.track_count == 500);
  }
}

// A page of tracks read before is the server repeating itself: with a count (its total, or the
// playlist's own count) it ends the list, whole where as many different tracks came and with fewer
// entries than the count where fewer did, so a list that goes round two pages, or repeats a page of
// one track, never runs to the page cap; without a count it is an error. Before the count one track
// read again is no repeat (a playlist may hold one twice), and no entry of the list either.
TEST_F(AllTracks, PagesOfTracksReadBeforeEndTheList) {
  const auto alternating = [](int offset, int limit, int&) {
    return numbered_tracks(offset / limit % 2 * limit, limit);
  };
  const auto one_again = [](int, int, int&) { return numbered_tracks(0, 1); };
  const struct {
    const char* name;
    int page_size;
    std::function<std::vector<TrackMeta>(int, int, int&)> pages;
    int track_count;
    std::optional<long long> total;
    std::size_t requests;
    std::size_t returned;
    long long entries;
    QString failure{};
  } cases[] = {
      {"two pages by turns, 500 by the playlist", 100, alternating, 500, std::nullopt, 3, 200, 200},
      {"two pages by turns, 300 by the platform", 100, alternating, 0, 300, 3, 200, 200},
      {"one track again and again, 3 by the playlist", 1, one_again, 3, std::nullopt, 4, 3, 1},
      {"two pages by turns, no count", 100, alternating, 0, std::nullopt, 3, 0, 0,
       "歌单曲目未读完：offset=200 的一页只有读过的曲目，平台却仍在给出更多（已读 200 首）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProvider p;
    p.max_pages = 6;
    p.tracks = c.pages;
    const std::optional<long long> total = c.total;
    p.end = [total](int) { return ListEnd{.total = total}; };
    std::size_t returned = 0;
    const auto failure = test::platform_error_of([&] {
      returned = p.all_tracks("pl", c.page_size, 0, PlaylistMeta{.id = "pl", .track_count = c.track_count}).size();
    });
    EXPECT_EQ(failure ? failure->second.message() : QString(), c.failure);
    EXPECT_EQ(p.offsets.size(), c.requests);
    if (!failure) {
      EXPECT_EQ(returned, c.returned);
      EXPECT_EQ(p.last_list_entries, c.entries);
    }
  }
  // A playlist of three that holds one track twice, read one track a page, is whole.
  ScriptedProvider twice = one_track_twice();
  EXPECT_EQ(ids(twice.all_tracks("pl", 1, 0, PlaylistMeta{.id = "pl", .track_count = 3})),
            (QStringList{"a", "a", "b"}));
}

// A page keeps all the server sends, read from where its answer starts, and the next page starts
// after it: a server that sends three pages' worth from each offset is paged by what it sent,
// whatever the count says.
TEST_F(AllTracks, APageLargerThanAskedKeepsAllItSends) {
  for (const int track_count : {0, 150, 400}) {
    SCOPED_TRACE(track_count);
    ScriptedProvider p;
    p.tracks = [](int offset, int limit, int&) { return numbered_tracks(offset, std::min(3 * limit, 400 - offset)); };
    p.playlists = [](int offset, int limit) { return playlist_server(400, 1000)(offset, 3 * limit); };
    p.end = [track_count](int) { return ListEnd{.total = track_count}; };
    EXPECT_EQ(ids(p.all_tracks("pl", 100, 0, PlaylistMeta{.id = "pl", .track_count = track_count})),
              ids(numbered_tracks(0, 400)));
    EXPECT_EQ(p.offsets, (std::vector<int>{0, 300, 400}));
    p.offsets.clear();
    EXPECT_EQ(p.all_playlists(100).size(), 400u);
    EXPECT_EQ(p.offsets, (std::vector<int>{0, 300, 400}));
  }
}

// A playlist longer than any list holds brings its first songs, and says it was cut; a list of
// playlists longer than that is an error that names the bound.
TEST_F(AllTracks, MoreItemsThanAnyListHoldsKeepsTheFirst) {
  ScriptedProvider p;
  p.max_items = 250;
  p.tracks = [](int offset, int limit, int&) { return numbered_tracks(offset, limit); };
  p.playlists = playlist_server(1000000, 100);
  EXPECT_EQ(ids(p.all_tracks("pl")), ids(numbered_tracks(0, 250)));
  EXPECT_TRUE(p.last_list_cut);
  EXPECT_EQ(p.offsets.size(), 3u);
  const auto playlists = test::platform_error_of([&] { p.all_playlists(100); });
  ASSERT_TRUE(playlists);
  EXPECT_EQ(playlists->second.message(), "歌单列表超过 250 个仍未读完（已读 3 页）");
  // A count above the bound cuts the list once the bound is reached, without reading on.
  p.offsets.clear();
  EXPECT_EQ(p.all_tracks("pl", 125, 0, PlaylistMeta{.id = "pl", .track_count = 300}).size(), 250u);
  EXPECT_TRUE(p.last_list_cut);
  EXPECT_EQ(p.offsets.size(), 2u);
  // A list of exactly the bound is whole.
  ScriptedProvider exact;
  exact.max_items = 250;
  exact.tracks = [](int offset, int limit, int&) {
    return numbered_tracks(offset, std::max(0, std::min(limit, 250 - offset)));
  };
  EXPECT_EQ(exact.all_tracks("pl").size(), 250u);
  EXPECT_FALSE(exact.last_list_cut);
}

TEST(PlatformProvider, DefaultsOfAMinimalProvider) {
  ScriptedProvider p;
  EXPECT_EQ(p.platform_id, "platform");
  EXPECT_EQ(p.display_name, "平台");
  EXPECT_FALSE(p.session_ready());
  EXPECT_EQ(p.session_cookie(), "");
  EXPECT_FALSE(p.playback("1").has_value());
  EXPECT_EQ(p.check_connection(), std::make_pair(true, QStringLiteral("当前平台未提供连通性检测")));
  EXPECT_EQ(p.check_login(), LoginState::EXPIRED);
  EXPECT_EQ(p.poll_login(), LoginState::QR_SCANNED);
  EXPECT_EQ(p.login_qr(true).kind, "qr");
  EXPECT_EQ(p.login_qr().kind, "already_logged_in");
  p.cancel_login();
  EXPECT_EQ(p.login_status(), LoginState::EXPIRED);
  const LoginChallenge c{.kind = "qr"};
  EXPECT_EQ(c.expires_in_s, 180);
}

TEST(PlatformProvider, LoginStateTexts) {
  EXPECT_EQ(login_state_from_text("qr_scanned"), LoginState::QR_SCANNED);
  EXPECT_EQ(state_label(LoginState::QR_SCANNED), "已扫码，等待确认");
  EXPECT_TRUE(LoginState::LOGGED_IN == QStringLiteral("logged_in"));
  EXPECT_EQ(DEFAULT_STATE, LoginState::LOGGED_OUT);
  EXPECT_EQ(state_labels().size(), 5u);
  for (const auto& [state, label] : state_labels()) EXPECT_EQ(login_state_from_text(to_text(state)), state);
  EXPECT_THROW(login_state_from_text("LOGGED_IN"), std::invalid_argument);
}

TEST(PlatformProvider, AudioExtensionFromUrl) {
  struct Case {
    const char* url;
    const char* fallback;
    const char* ext;
  };
  const Case cases[] = {
      {"https://cdn/x/song.FLAC?name=a.mp3#b.wav", "mp3", "flac"},
      {"https://cdn/x/song.m4a;jsessionid=1.2", "mp3", "m4a"},
      {"https://cdn/x/song", "m4a", "m4a"},
      {"https://cdn.example.com/song", "mp3", "mp3"},
      {"https://cdn/v1.2/song", "ogg", "ogg"},
      {"https://cdn/x/song.ncm", "m4a", "m4a"},
      {"https://cdn/x/song.", "mp3", "mp3"},
      {"", "mp3", "mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_ext_from_url(c.url, c.fallback), c.ext) << c.url;
  EXPECT_EQ(audio_ext_from_url("https://cdn/a.wav"), "wav");
  EXPECT_THROW(audio_ext_from_url("http://[::1/a.mp3"), std::invalid_argument);
}
