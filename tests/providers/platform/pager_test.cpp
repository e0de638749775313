// The whole-list reads of every platform through the one shared pager, against stand-in lists that
// go wrong in their order or their size: each case a table with a row per platform, each row the
// platform's own provider reading the list from its own answers.
#include "providers/platform/base.h"
#include "providers/platform/netease.h"
#include "providers/platform/qq.h"
#include "providers/platform/xiaoyuzhou.h"
#include "support/platform_api_scripts.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QUrlQuery>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <numeric>

using namespace corvalen;
using namespace corvalen::providers::platform;
using test::ScriptedFetch;

namespace {

// The ids a stand-in list answers for the page at `offset` asked to hold `limit`.
using Pages = std::function<std::vector<int>(int offset, int limit)>;

std::vector<int> range(int from, int to) {
  std::vector<int> out(static_cast<std::size_t>(std::max(0, to - from)));
  std::iota(out.begin(), out.end(), from);
  return out;
}

// A list of `n` items paged as asked.
Pages honest(int n) {
  return [n](int offset, int limit) { return range(offset, std::min(n, offset + limit)); };
}

// A list of `n` whose page `page` (from 0, of `limit` items) is page `like` reversed (or, with
// `through`, pages `page` to `through` are each page `like` in another order).
Pages repeats_page(int n, int page, int like, int through = -1) {
  return [=](int offset, int limit) {
    const int at = offset / limit;
    if (at < page || at > std::max(page, through)) return honest(n)(offset, limit);
    std::vector<int> ids = honest(n)(like * limit, limit);
    std::rotate(ids.begin(), ids.begin() + (at - page + 1) % limit, ids.end());
    if (at == page) std::reverse(ids.begin(), ids.end());
    return ids;
  };
}

// The first page, then pages of the first page's items but one and one new item each.
Pages trickle() {
  return [](int offset, int limit) {
    if (offset == 0) return range(0, limit);
    std::vector<int> ids = range(0, limit - 1);
    ids.push_back(limit - 1 + offset);
    return ids;
  };
}

// Pages of one item: a new one at each offset, or the first one again.
Pages one_item(bool new_each) {
  return [new_each](int offset, int) { return std::vector<int>{new_each ? offset : 0}; };
}

// `times` as many items as asked, from the offset on, up to `n` (0: without end).
Pages larger_than_asked(int times, int n = 0) {
  return [=](int offset, int limit) {
    return range(offset, n ? std::min(n, offset + times * limit) : offset + times * limit);
  };
}

// Every item of a list of `n`, whatever was asked.
Pages whole_list(int n) {
  return [n](int, int) { return range(0, n); };
}

// A list of `n` paged as asked, and past its end the page that ends it again, as a full page.
Pages repeats_past_the_end(int n) {
  return
      [n](int offset, int limit) { return offset < n ? honest(n)(offset, limit) : range(std::max(0, n - limit), n); };
}

// A list of `n` entries whose entry `at` is the track of entry `like` again: a playlist that holds
// one track twice.
Pages one_track_twice(int n, int at, int like) {
  return [=](int offset, int limit) {
    std::vector<int> ids = honest(n)(offset, limit);
    for (int& id : ids)
      if (id == at) id = like;
    return ids;
  };
}

// A list of `n` whose odd pages (from 0) begin one item early: a server that shifts.
Pages begins_early(int n) {
  return [n](int offset, int limit) {
    const int from = offset / limit % 2 == 1 ? offset - 1 : offset;
    return range(from, std::min(n, from + limit));
  };
}

// A list of `n` whose last item moves to the front before the page at `moved_at` is read.
Pages last_moved_to_front(int n, int moved_at) {
  return [=](int offset, int limit) {
    std::vector<int> list = range(0, n);
    if (offset >= moved_at) std::rotate(list.begin(), list.end() - 1, list.end());
    const int end = std::min(n, offset + limit);
    return offset < end ? std::vector<int>(list.begin() + offset, list.begin() + end) : std::vector<int>{};
  };
}

enum class Platform { NetEase, QQ, Xiaoyuzhou };

const char* name_of(Platform p) {
  switch (p) {
    case Platform::NetEase: return "NetEase";
    case Platform::QQ: return "QQ Music";
    default: return "Xiaoyuzhou";
  }
}

// What a platform's answer carries besides the page: QQ Music's total as it is written (empty: none),
// the code beside an empty page as it is written (empty: 200), and the offset from which the
// pages write their numeric ids as fractions (0: never).
struct Served {
  Pages pages;
  std::string total{};
  std::string empty_code{};
  int fractions_from = 0;
  // QQ Music's total as the end of each page and this many more (0: as `total` says).
  int total_ahead = 0;
  // Added to every numeric id as written: ids past 2^53 that a double cannot tell apart.
  unsigned long long id_base = 0;
  // The code beside every page as it is written (empty: 200, or `empty_code` beside an empty page).
  std::string code{};
  // The item whose id a NetEase page writes as null (-1: none).
  int null_at = -1;
  // From this offset on, pages come beside `code` (when given) and with this HTTP status (0: 200).
  int code_from = 0;
  int status = 0;
};

std::string body_of(const http::Request& r) { return r.body.value_or(""); }

std::string path_of(const std::string& url) {
  const std::string rest = url.substr(url.find("//") + 2);
  const std::string path = rest.substr(rest.find('/'));
  return path.substr(0, path.find('?'));
}

// A provider of type P (options O) of a local API server whose every request `fetch` answers.
template <class P, class O>
std::shared_ptr<PlatformProvider> on_fetch(test::ProviderScene& scene, const char* base, http::Fetch fetch) {
  O options;
  options.seams = scene.seams();
  options.seams.fetch = std::move(fetch);
  return std::make_shared<P>(QString::fromLatin1(base), scene.store, options);
}

// One platform's provider on a stand-in that answers its routes from the served list.
class Stand {
 public:
  Stand(Platform platform, Served served) : platform_(platform), served_(std::move(served)) {
    const auto answer = [this](const http::Request& r) { return respond(r); };
    switch (platform_) {
      case Platform::NetEase:
        scene_.store_cookie(QStringLiteral("netease"), QStringLiteral("MUSIC_U=a"), QStringLiteral("123"));
        provider_ = on_fetch<NeteaseProvider, netease::NeteaseOptions>(scene_, "http://127.0.0.1:39100", answer);
        break;
      case Platform::QQ:
        scene_.store_cookie(QStringLiteral("qq"), QStringLiteral("uin=1"), QStringLiteral("1"));
        provider_ = on_fetch<QQMusicProvider, qq::QQMusicOptions>(scene_, "http://127.0.0.1:3200", answer);
        break;
      case Platform::Xiaoyuzhou: {
        PlatformCredential c;
        c.platform = xiaoyuzhou::PLATFORM_ID;
        c.token = QStringLiteral("tok");
        scene_.store.save(c);
        xiaoyuzhou::XiaoyuzhouOptions o;
        o.opener = answer;
        o.auth_base_url = QStringLiteral("https://auth.example");
        provider_ = std::make_shared<XiaoyuzhouProvider>(QStringLiteral("https://api.example"), scene_.store, o);
        break;
      }
    }
  }
  PlatformProvider& provider() { return *provider_; }
  std::size_t requests() const { return requests_; }
  // Answers every request with this body instead of the list.
  void answer_with(http::Response response) { fixed_ = std::move(response); }

 private:
  http::Response respond(const http::Request& r) {
    ++requests_;
    if (fixed_) return *fixed_;
    const std::string path = path_of(r.url);
    const QUrlQuery q = test::query_of(r.url);
    int offset = q.queryItemValue("offset").toInt();
    int limit = q.queryItemValue("limit").toInt();
    if (platform_ == Platform::Xiaoyuzhou) {
      const Json body = parse_json(body_of(r));
      offset = body.contains("loadMoreKey") ? body["loadMoreKey"]["skip"].get<int>() : 0;
      limit = body["limit"].get<int>();
    }
    const std::vector<int> ids = served_.pages(offset, limit);
    const bool playlists = path == "/user/playlist" || path == "/v1/subscription/list";
    const bool fractions = served_.fractions_from > 0 && offset >= served_.fractions_from;
    const unsigned long long base = served_.id_base;
    const auto number = [fractions, base](int id) {
      return std::to_string(base + static_cast<unsigned long long>(id)) + (fractions ? ".0" : "");
    };
    std::string items;
    for (const int id : ids) {
      const std::string n = std::to_string(id);
      if (!items.empty()) items += ",";
      if (platform_ == Platform::NetEase)
        items += playlists ? R"({"id":)" + number(id) + "}"
                           : R"({"id":)" + (id == served_.null_at ? std::string("null") : number(id)) +
                                 R"(,"name":"歌)" + n + R"("})";
      else if (platform_ == Platform::QQ)
        items +=
            playlists ? R"({"tid":)" + number(1000 + id) + "}" : R"({"mid":"m)" + n + R"(","name":"歌)" + n + R"("})";
      else
        items += playlists ? R"({"pid":"p)" + n + R"("})" : R"({"eid":"e)" + n + R"("})";
    }
    std::string total = served_.total.empty() ? "" : R"("total":)" + served_.total + ",";
    if (served_.total_ahead > 0)
      total = R"("total":)" + std::to_string(offset + static_cast<int>(ids.size()) + served_.total_ahead) + ",";
    const bool late = offset >= served_.code_from;
    const int status = late && served_.status ? served_.status : 200;
    const std::string code = R"({"code":)" +
                             (!served_.code.empty() && late                ? served_.code
                              : ids.empty() && !served_.empty_code.empty() ? served_.empty_code
                                                                           : std::string("200")) +
                             ",";
    if (platform_ == Platform::NetEase)
      return ScriptedFetch::json(code + (playlists ? R"("playlist":[)" : R"("songs":[)") + items + "]}", status);
    if (platform_ == Platform::QQ)
      return ScriptedFetch::json(code + total + (playlists ? R"("playlist":[)" : R"("songs":[)") + items + "]}",
                                 status);
    const std::string more =
        ids.empty() || playlists ? "" : R"(,"loadMoreKey":{"skip":)" + std::to_string(offset + limit) + "}";
    return ScriptedFetch::json(R"({"data":[)" + items + "]" + more + "}");
  }

  Platform platform_;
  Served served_;
  test::ProviderScene scene_{QStringLiteral("corvalen.providers.platform")};
  std::shared_ptr<PlatformProvider> provider_;
  std::optional<http::Response> fixed_;
  std::atomic<std::size_t> requests_{0};
};

// What a whole read of a playlist's tracks came to.
struct Read {
  std::size_t kept = 0;      // tracks returned
  std::size_t distinct = 0;  // different ones among them
  long long count = 0;       // the count the pager read
  long long entries = 0;     // the entries of the list among them
  QString failure{};
};

Read read_tracks(Stand& stand, int track_count) {
  Read out;
  const auto failure = test::platform_error_of([&] {
    const auto tracks =
        stand.provider().all_tracks("731", 100, 0, PlaylistMeta{.id = "731", .track_count = track_count});
    QSet<QString> ids;
    for (const auto& t : tracks) ids.insert(t.id);
    out.kept = tracks.size();
    out.distinct = static_cast<std::size_t>(ids.size());
  });
  out.count = stand.provider().last_list_count;
  out.entries = stand.provider().last_list_entries;
  if (failure) out.failure = failure->second.message();
  return out;
}

// A row: a platform, the list as its server answers it, the playlist's own count, and what the
// read comes to (a failure that contains `failure`, or that many different tracks).
struct Row {
  Platform platform;
  Served served;
  int track_count;
  std::size_t distinct;
  QString failure{};
  std::size_t requests = 0;  // 0: not checked
  long long count = -1;      // -1: not checked
  long long entries = -1;    // the list's entries among what came; -1: as many as the different tracks
};

void check(const Row& row) {
  SCOPED_TRACE(name_of(row.platform));
  Stand stand(row.platform, row.served);
  const Read read = read_tracks(stand, row.track_count);
  if (row.failure.isEmpty()) {
    EXPECT_EQ(read.failure, QString());
  } else {
    EXPECT_TRUE(read.failure.contains(row.failure)) << read.failure.toStdString();
  }
  if (row.failure.isEmpty()) {
    EXPECT_EQ(read.distinct, row.distinct);
    EXPECT_EQ(read.entries, row.entries < 0 ? static_cast<long long>(row.distinct) : row.entries);
  }
  if (row.requests != 0) {
    EXPECT_EQ(stand.requests(), row.requests);
  }
  if (row.count >= 0) {
    EXPECT_EQ(read.count, row.count);
  }
}

}  // namespace

// Tracks read before, in another order (page 3 of a list of 500 is page 2 reversed, or pages 2 to
// 4 are page 1 shuffled), are the server repeating itself: the list ends there, and what came is
// told by its entries against the count, for the importer to say what is missing. Ids compare as
// the numbers they are, in whatever spelling a page writes them.
TEST(Pager, RepeatsInAnotherOrderEndTheList) {
  const Row rows[] = {
      {Platform::NetEase, {repeats_page(500, 2, 1)}, 500, 200, {}, 3, 500},
      {Platform::QQ, {repeats_page(500, 2, 1), "500"}, 0, 200, {}, 3, 500},
      {Platform::NetEase, {repeats_page(500, 1, 0, 3)}, 500, 100, {}, 2, 500},
      {Platform::QQ, {repeats_page(500, 1, 0, 3), "500"}, 0, 100, {}, 2, 500},
      // The repeat writes its ids as fractions: 100.0 is the track 100 read before.
      {Platform::NetEase, {.pages = repeats_page(500, 2, 1), .fractions_from = 200}, 500, 200, {}, 3, 500},
      // The podcast's pages repeat: its listing keeps each episode once.
      {Platform::Xiaoyuzhou, {repeats_page(75, 2, 1)}, 75, 60, {}, 6, 75},
  };
  for (const Row& row : rows) check(row);
}

// A playlist whose track was taken down, 499 of the 500 it counts, comes as the 499 whether its
// server ends it with an empty page, repeats its last page past the end, or sends the whole list
// at every offset. A track read twice covers none that never came: a playlist that holds one track
// twice, a server whose odd pages begin one track early, a last track moved to the front while the
// list is read all come short of their count, their entries telling how many came again. An entry
// without an id takes its place: the next page starts after it, and reads no track again.
TEST(Pager, AListOneShortComesAsItIs) {
  const Row rows[] = {
      {Platform::NetEase, {honest(499)}, 500, 499, {}, 6, 500},
      {Platform::NetEase, {repeats_past_the_end(499)}, 500, 499, {}, 6, 500},
      {Platform::QQ, {repeats_past_the_end(499), "500"}, 0, 499, {}, 6, 500},
      {Platform::NetEase, {whole_list(499)}, 500, 499, {}, 2, 500},
      {Platform::QQ, {whole_list(499), "500"}, 0, 499, {}, 2, 500},
      {Platform::NetEase, {one_track_twice(500, 300, 7)}, 500, 499, {}, 6, 500, 500},
      {Platform::QQ, {one_track_twice(500, 300, 7), "500"}, 0, 499, {}, 6, 500, 500},
      {Platform::NetEase, {begins_early(500)}, 500, 498, {}, 6, 500, 500},
      {Platform::QQ, {begins_early(500), "500"}, 0, 498, {}, 6, 500, 500},
      {Platform::NetEase, {last_moved_to_front(500, 100)}, 500, 499, {}, 6, 500, 500},
      {Platform::QQ, {last_moved_to_front(500, 100), "500"}, 0, 499, {}, 6, 500, 500},
      {Platform::NetEase, {.pages = honest(500), .null_at = 150}, 500, 499, {}, 6, 500, 499},
  };
  for (const Row& row : rows) check(row);
}

// Pages that bring fewer new tracks than they hold end the list within a few pages of what its
// tracks need, with or without a count, and what it keeps stays bounded: a list that brings one
// new track a page is read in five pages, not ten thousand. A podcast's listing keeps each episode
// once, so its own page cap bounds it, and its text says its pages repeat.
TEST(Pager, AListThatTricklesEndsWithinAFewPages) {
  const Row rows[] = {
      // One new track a page among those read before: the list has cost three pages more than its
      // tracks need after five, and ends there short of its count.
      {Platform::NetEase, {trickle()}, 500, 104, {}, 5, 500, 500},
      {Platform::QQ, {trickle(), "500"}, 0, 104, {}, 5, 500, 500},
      // A count that keeps saying more, or none: the same five pages.
      {Platform::QQ, {.pages = trickle(), .total_ahead = 1}, 0, 104, {}, 5, -1, 500},
      {Platform::NetEase, {trickle()}, 0, 0, "歌单曲目未读完：读了 5 页只有 104 首不同的曲目，平台却仍在给出更多", 5},
      // Pages of one track read before, with a count that keeps saying more or none: three in a row
      // end the list.
      {Platform::QQ, {.pages = one_item(false), .total_ahead = 1}, 0, 1, {}, 4},
      {Platform::NetEase, {one_item(false)}, 500, 1, {}, 4, 500},
      {Platform::NetEase, {one_item(false)}, 0, 0, "歌单曲目未读完：读了 4 页只有 1 首不同的曲目", 4},
      // Pages of one new track each where a hundred were asked: the list ends three pages past what
      // its tracks need.
      {Platform::NetEase, {one_item(true)}, 10000, 4, {}, 4, 10000},
      {Platform::QQ, {.pages = one_item(true), .total_ahead = 1}, 0, 4, {}, 4},
      {Platform::Xiaoyuzhou,
       {trickle()},
       75,
       0,
       "该播客的单集超过 200 页（已读 214 集）仍未读完：请把「每个播客最多导入」设为不超过 214 集后重试",
       201},
      // The same 15 episodes under new continuations for ever: no cap on the import would help.
      {Platform::Xiaoyuzhou,
       {whole_list(15)},
       0,
       0,
       "该播客的单集超过 200 页仍未读完：小宇宙最近 199 页给出的都是读过的单集（已读 15 集）",
       201},
  };
  for (const Row& row : rows) check(row);
}

// A list that grew since it was counted is read on past its count while its pages bring only new
// tracks: its end on the third page past the count, or on the page after it, ends it whole; a
// fourth page of new tracks ends it with an error.
TEST(Pager, AListThatGrewEndsWholeOnTheLastPagePastItsCount) {
  const Row rows[] = {
      {Platform::NetEase, {honest(701)}, 500, 701, {}, 9, 500},
      {Platform::QQ, {honest(701), "500"}, 0, 701, {}, 9, 500},
      {Platform::NetEase, {honest(800)}, 500, 800, {}, 9, 500},
      {Platform::NetEase,
       {honest(900)},
       500,
       0,
       "网易云音乐的歌单曲目未读完：平台记有 500 首，offset=500 起又读了 4 页仍未读完（已读 900 首，不同的 900 首）",
       9},
  };
  for (const Row& row : rows) check(row);
}

// A page keeps all the server sends, read from where its answer starts, but never more than a list
// can hold. A server that sends three pages' worth from each offset comes whole in fewer pages; one
// that sends twice the page, or all it has from the offset, for a list that grew past its count
// comes whole.
TEST(Pager, PagesLargerThanAskedAreReadFromWhereTheyStart) {
  const Row rows[] = {
      {Platform::NetEase, {larger_than_asked(3, 1000)}, 1000, 1000, {}, 5},
      {Platform::QQ, {larger_than_asked(3, 1000), "1000"}, 0, 1000, {}, 5},
      // A podcast's pages go on from the platform's continuation: each is kept whole.
      {Platform::Xiaoyuzhou, {larger_than_asked(3, 1000)}, 1000, 1000},
      {Platform::NetEase, {larger_than_asked(2, 400)}, 150, 400, {}, 3, 150},
      {Platform::QQ, {larger_than_asked(2, 400), "150"}, 0, 400, {}, 3, 150},
      {Platform::NetEase, {larger_than_asked(50, 400)}, 150, 400, {}, 2, 150},
      // 5,000 new tracks a page with a count of 500: the list grew, and its first 10,000 come.
      {Platform::NetEase, {larger_than_asked(50)}, 500, 10000, {}, 3, 500},
      {Platform::QQ, {larger_than_asked(50), "500"}, 0, 10000, {}, 3, 500},
      {Platform::Xiaoyuzhou,
       {larger_than_asked(400)},
       500,
       0,
       "小宇宙的单集列表未读完：平台记有 500 集，offset=500 起又读了 4 页仍未读完（已读 900 集，不同的 900 集）"},
  };
  for (const Row& row : rows) check(row);

  // However many a podcast's pages bring, its listing holds no more than its pages could.
  Stand flood(Platform::Xiaoyuzhou, {larger_than_asked(1000)});
  const Read read = read_tracks(flood, 0);
  EXPECT_EQ(read.failure,
            "该播客的单集超过 3000 集（已读 1 页）仍未读完：请把「每个播客最多导入」设为不超过 3000 集后重试");
  EXPECT_EQ(flood.provider().all_tracks("731", 100, 3000).size(), 3000u);
}

// A list longer than any playlist holds brings its first 10,000 tracks, with or without a count,
// and says it was cut: one whose count is above the bound stops there without reading on, one that
// grew past a count of 10,000 stops at the first track past the bound, and pages larger than asked,
// or the whole list at once, keep no more than the bound.
TEST(Pager, AListLongerThanTheBoundBringsItsFirstTracks) {
  const Row rows[] = {
      {Platform::NetEase, {larger_than_asked(3)}, 0, 10000, {}, 34},
      {Platform::QQ, {larger_than_asked(3)}, 0, 10000, {}, 34},
      {Platform::NetEase, {honest(10001)}, 10001, 10000, {}, 100, 10001},
      {Platform::QQ, {honest(20000), "20000"}, 0, 10000, {}, 100, 20000},
      {Platform::NetEase, {honest(10001)}, 10000, 10000, {}, 101, 10000},
      {Platform::QQ, {honest(10001), "10000"}, 0, 10000, {}, 101, 10000},
      {Platform::NetEase, {whole_list(20000)}, 20000, 10000, {}, 1, 20000},
      {Platform::QQ, {whole_list(20000), "20000"}, 0, 10000, {}, 1, 20000},
  };
  for (const Row& row : rows) {
    check(row);
    Stand stand(row.platform, row.served);
    read_tracks(stand, row.track_count);
    EXPECT_TRUE(stand.provider().last_list_cut) << name_of(row.platform);
  }
  // A list of exactly the bound is whole, and not cut.
  Stand exact(Platform::NetEase, {honest(10000)});
  EXPECT_EQ(read_tracks(exact, 10000).distinct, 10000u);
  EXPECT_FALSE(exact.provider().last_list_cut);
}

// A page never holds more than any list can, whatever the count says: the whole list of 20,000 at
// offset 0 is a page of the first 10,000.
TEST(Pager, APageHoldsNoMoreThanTheBound) {
  for (const Platform platform : {Platform::NetEase, Platform::QQ}) {
    SCOPED_TRACE(name_of(platform));
    Stand stand(platform, {whole_list(20000), "20000"});
    const auto page = stand.provider().list_tracks("731", 0, 100, PlaylistMeta{.id = "731", .track_count = 20000});
    EXPECT_EQ(page.size(), 10000u);
    EXPECT_EQ(stand.provider().last_page_raw_count, 10000);
  }
}

// A server that answers every offset with its whole list is read whole from its first answer,
// whatever its count says; the next answer, the same list again, ends it where there is a count,
// and is an error without one.
TEST(Pager, AServerThatIgnoresPaging) {
  const Row rows[] = {
      {Platform::NetEase, {whole_list(500)}, 500, 500, {}, 2},
      {Platform::QQ, {whole_list(500), "500"}, 0, 500, {}, 2},
      {Platform::NetEase, {whole_list(500)}, 0, 0, "歌单曲目未读完：offset=500 的一页与上一页相同", 2},
      {Platform::QQ, {whole_list(500)}, 0, 0, "歌单曲目未读完：offset=500 的一页与上一页相同", 2},
      // A count below the list it sends: the list grew since it was counted, and comes whole.
      {Platform::NetEase, {whole_list(500)}, 300, 500, {}, 2, 300},
      {Platform::QQ, {whole_list(1000), "300"}, 0, 1000, {}, 2, 300},
      {Platform::NetEase, {repeats_page(500, 2, 1)}, 0, 0, "歌单曲目未读完：offset=200 的一页只有读过的曲目", 3},
      {Platform::Xiaoyuzhou,
       {whole_list(75)},
       75,
       0,
       "该播客的单集超过 200 页仍未读完：小宇宙最近 199 页给出的都是读过的单集（已读 75 集）"},
  };
  for (const Row& row : rows) check(row);
}

// A code that is no success beside a page is a refusal in any spelling, with or without a count:
// an empty page beside it ends no list whole.
TEST(Pager, ARefusalBesideAnEmptyPageEndsTheListWithAnError) {
  for (const char* code : {"-460", "\"403\"", "403.0"}) {
    SCOPED_TRACE(code);
    const QString named = QStringLiteral("code ") + (std::string(code) == "-460" ? "-460" : "403");
    const Row rows[] = {
        {Platform::NetEase,
         {.pages = honest(200), .empty_code = code},
         0,
         0,
         "网易云拒绝了这一页的歌单曲目（offset=200，" + named + "）",
         3},
        {Platform::NetEase,
         {.pages = honest(200), .empty_code = code},
         200,
         0,
         "网易云拒绝了这一页的歌单曲目（offset=200，" + named + "）",
         3},
        {Platform::QQ,
         {.pages = honest(200), .empty_code = code},
         0,
         0,
         "原因=QQ音乐拒绝了这一页的歌曲列表（" + named + "））",
         3},
        {Platform::QQ,
         {.pages = honest(200), .total = "200", .empty_code = code},
         0,
         0,
         "原因=QQ音乐拒绝了这一页的歌曲列表（" + named + "））",
         3},
    };
    for (const Row& row : rows) check(row);
    for (const Platform platform : {Platform::NetEase, Platform::QQ}) {
      SCOPED_TRACE(name_of(platform));
      Stand stand(platform, {.pages = honest(100), .empty_code = code});
      const auto failure = test::platform_error_of([&] { stand.provider().all_playlists(50); });
      ASSERT_TRUE(failure);
      EXPECT_TRUE(failure->second.message().contains("拒绝了这一页的歌单列表"))
          << failure->second.message().toStdString();
      EXPECT_TRUE(failure->second.message().contains(named)) << failure->second.message().toStdString();
    }
  }
}

// A list of playlists is whole where as many different playlists came as the platform's total
// says, whatever the server does with the offset; a page without a new one before that is an
// error, never a list that looks whole.
TEST(Pager, AListOfPlaylistsIsWholeWhereAsManyDifferentCame) {
  const struct {
    Platform platform;
    Served served;
    std::size_t playlists;
    QString failure;
  } rows[] = {
      {Platform::QQ, {whole_list(500), "500"}, 500, {}},
      {Platform::QQ, {whole_list(500), "500.0"}, 500, {}},
      {Platform::QQ, {honest(500), "500"}, 500, {}},
      {Platform::QQ, {repeats_page(500, 2, 1), "500"}, 0, "歌单列表未读完：offset=100 的一页没有新的歌单"},
      {Platform::QQ, {whole_list(500)}, 0, "歌单列表未读完：offset=500 的一页没有新的歌单"},
      {Platform::NetEase, {whole_list(500)}, 0, "歌单列表未读完：offset=50 的一页没有新的歌单"},
      {Platform::Xiaoyuzhou, {whole_list(500)}, 0, "歌单列表未读完：offset=50 的一页没有新的歌单"},
      {Platform::Xiaoyuzhou, {honest(120)}, 120, {}},
      // The repeat writes its ids as fractions: 1100.0 is the playlist 1100 read before.
      {Platform::QQ,
       {.pages = repeats_page(500, 2, 1), .total = "500", .fractions_from = 100},
       0,
       "歌单列表未读完：offset=100 的一页没有新的歌单"},
      // Pages larger than asked for an account whose list grew past its total: read from where they
      // start, and on past the total while they bring only new playlists.
      {Platform::QQ, {larger_than_asked(2, 200), "80"}, 200, {}},
      {Platform::QQ, {larger_than_asked(2, 400), "80"}, 400, {}},
      {Platform::QQ,
       {larger_than_asked(1, 400), "80"},
       0,
       "QQ音乐的歌单列表未读完：平台记有 80 个，offset=100 起又读了 4 页仍未读完"},
      // New playlists for ever without a total: the bound ends the list.
      {Platform::QQ, {larger_than_asked(3)}, 0, "歌单列表超过 10000 个仍未读完"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(name_of(row.platform));
    Stand stand(row.platform, row.served);
    std::size_t listed = 0;
    const auto failure = test::platform_error_of([&] { listed = stand.provider().all_playlists(50).size(); });
    EXPECT_EQ(failure ? failure->second.message().section("（", 0, 0).section("，平台", 0, 0) : QString(), row.failure);
    if (row.failure.isEmpty()) {
      EXPECT_EQ(listed, row.playlists);
    }
  }
}

// The platform's total is read in every spelling of a whole number, as the playlists' counts are:
// a list that ends before it is unfinished, never a short list taken for whole.
TEST(Pager, TotalsInEachSpelling) {
  for (const char* total : {"500", "500.0", "5e2", "\"500\"", "\" 500 \""}) {
    SCOPED_TRACE(total);
    Stand stand(Platform::QQ, {honest(100), total});
    const Read read = read_tracks(stand, 0);
    EXPECT_EQ(read.failure, "QQ音乐的歌单曲目未读完：offset=100 的一页是空的，平台却记有 500 首（已读 100 首）");
    Stand lists(Platform::QQ, {honest(100), total});
    const auto failure = test::platform_error_of([&] { lists.provider().all_playlists(50); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->second.message(),
              "QQ音乐的歌单列表未读完：offset=100 的一页是空的，平台却记有 500 个（已读 100 个）");
  }
  // What is no whole number is no total: the list ends where the server ends it.
  for (const char* total : {"true", "\"五百\"", "null", "-1", "1e300"}) {
    SCOPED_TRACE(total);
    Stand stand(Platform::QQ, {honest(100), total});
    const Read read = read_tracks(stand, 0);
    EXPECT_EQ(read.failure, QString());
    EXPECT_EQ(read.distinct, 100u);
  }
}

// An answer refused for its size says so and names the bound it passed: the client's cap on the
// body, or the parse's bound on what an answer of its bytes may hold.
TEST(Pager, AnAnswerOverTheBoundSaysSo) {
  // 3 MiB of zeros in the list: valid JSON, far more values than its bytes may hold.
  std::string zeros((3 << 20) | 1, '0');
  for (std::size_t i = 1; i < zeros.size(); i += 2) zeros[i] = ',';
  const struct {
    Platform platform;
    std::string body;
    QString parse, cap;
  } rows[] = {
      {Platform::NetEase, R"({"code":200,"songs":[)" + zeros + "]}", "api-enhanced 的响应过大：",
       "api-enhanced 的响应超过 8388608 字节上限"},
      {Platform::QQ, R"({"code":200,"songs":[)" + zeros + "]}", "QQ音乐服务的响应过大：",
       "QQ音乐服务的响应超过 8388608 字节上限"},
      {Platform::Xiaoyuzhou, R"({"data":[)" + zeros + "]}", "小宇宙的响应过大：", "小宇宙的响应超过 16777216 字节上限"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(name_of(row.platform));
    Stand stand(row.platform, {honest(10)});
    stand.answer_with(ScriptedFetch::json(row.body));
    const std::size_t limit_mib = outside_json_limit(row.body.size()) >> 20;
    const QString parse = read_tracks(stand, 0).failure;
    EXPECT_TRUE(parse.contains(row.parse + QString::number(row.body.size()) + " 字节的响应解析时要用的内存超过 " +
                               QString::number(limit_mib)))
        << parse.toStdString();
    EXPECT_FALSE(parse.contains("不是有效 JSON"));
    stand.answer_with(ScriptedFetch::failure(http::ErrorKind::TooLarge, "body larger than the cap"));
    const QString cap = read_tracks(stand, 0).failure;
    EXPECT_TRUE(cap.contains(row.cap)) << cap.toStdString();
  }
}

// A login the platform no longer takes, on a page in the middle of a list and in any spelling, ends
// the read with the login expired and how to log in again, in a text that names no status the
// answer did not carry and no address; the playlists' list says the same.
TEST(Pager, ALostLoginMidListSaysSoOnEveryPlatform) {
  const struct {
    Platform platform;
    std::string code;
    int status;
  } rows[] = {
      {Platform::NetEase, "301", 0},   {Platform::NetEase, "\"401\"", 0}, {Platform::NetEase, "200", 401},
      {Platform::NetEase, "200", 403}, {Platform::QQ, "401", 0},          {Platform::QQ, "\"401\"", 0},
      {Platform::QQ, "401.0", 0},      {Platform::QQ, "200", 401},        {Platform::QQ, "200", 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(name_of(row.platform)) + " code " + row.code + " HTTP " + std::to_string(row.status));
    const QString expired = QString::fromUtf8(row.platform == Platform::NetEase ? "网易云音乐" : "QQ音乐") +
                            "的登录已过期，请点「平台账号」重新扫码登录";
    const Served served{.pages = honest(500), .code = row.code, .code_from = 100, .status = row.status};
    Stand tracks(row.platform, served);
    const auto failure = test::platform_error_of(
        [&] { tracks.provider().all_tracks("731", 100, 0, PlaylistMeta{.id = "731", .track_count = 500}); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->first, "PlatformAuthExpiredError");
    EXPECT_EQ(failure->second.describe(), expired);
    Stand lists(row.platform, served);
    const auto listed = test::platform_error_of([&] { lists.provider().all_playlists(100); });
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->first, "PlatformAuthExpiredError");
    EXPECT_EQ(listed->second.describe(), expired);
  }
}

// Ids are compared as the numbers they are, digit for digit: ids past 2^53 that differ by one,
// written as JSON integers, are two tracks and two playlists.
TEST(Pager, IdsPastTwoToTheFiftyThirdStayApart) {
  const unsigned long long past = 9007199254740992ULL;  // 2^53: the next integer has no double of its own
  for (const Platform platform : {Platform::NetEase, Platform::QQ}) {
    SCOPED_TRACE(name_of(platform));
    Stand stand(platform, {.pages = honest(4), .total = "4", .id_base = past});
    EXPECT_EQ(read_tracks(stand, 4).distinct, 4u);
    Stand lists(platform, {.pages = honest(4), .total = "4", .id_base = past});
    const auto playlists = lists.provider().all_playlists(50);
    QSet<QString> ids;
    for (const auto& p : playlists) ids.insert(p.id);
    EXPECT_EQ(ids.size(), 4);
  }
}

// What a list keeps stays bounded by the tracks it may bring, not by what its server repeats: after a
// first page of 5,000, pages of those 5,000 again and one new track each end within a few pages,
// and keep the repeats only up to the bound's entries.
TEST(Pager, ARepeatingServerKeepsNoMoreThanTheBound) {
  const Pages flood = [](int offset, int) {
    std::vector<int> ids = range(0, 5000);
    if (offset > 0) ids.push_back(100000 + offset);
    return ids;
  };
  for (const Platform platform : {Platform::NetEase, Platform::QQ}) {
    SCOPED_TRACE(name_of(platform));
    Stand stand(platform, {flood, "20000"});
    const Read read = read_tracks(stand, 20000);
    EXPECT_EQ(read.failure, QString());
    EXPECT_EQ(read.distinct, 5004u);
    EXPECT_EQ(stand.requests(), 5u);
    // The bound's entries, and the new tracks that came after them.
    EXPECT_LE(read.kept, static_cast<std::size_t>(MAX_LIST_ITEMS) + 4);
  }
}
