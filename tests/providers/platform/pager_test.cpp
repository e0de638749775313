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

enum class Platform { NetEase, QQ, Xiaoyuzhou };

const char* name_of(Platform p) {
  switch (p) {
    case Platform::NetEase: return "NetEase";
    case Platform::QQ: return "QQ Music";
    default: return "Xiaoyuzhou";
  }
}

// What a platform's answer carries besides the page: QQ Music's total as it is written (empty: none).
struct Served {
  Pages pages;
  std::string total{};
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
    std::string items;
    for (const int id : ids) {
      const std::string n = std::to_string(id);
      if (!items.empty()) items += ",";
      if (platform_ == Platform::NetEase)
        items += playlists ? R"({"id":)" + n + "}" : R"({"id":)" + n + R"(,"name":"歌)" + n + R"("})";
      else if (platform_ == Platform::QQ)
        items += playlists ? R"({"tid":)" + std::to_string(1000 + id) + "}"
                           : R"({"mid":"m)" + n + R"(","name":"歌)" + n + R"("})";
      else
        items += playlists ? R"({"pid":"p)" + n + R"("})" : R"({"eid":"e)" + n + R"("})";
    }
    const std::string total = served_.total.empty() ? "" : R"("total":)" + served_.total + ",";
    if (platform_ == Platform::NetEase)
      return ScriptedFetch::json(std::string(R"({"code":200,)") + (playlists ? R"("playlist":[)" : R"("songs":[)") +
                                 items + "]}");
    if (platform_ == Platform::QQ)
      return ScriptedFetch::json(R"({"code":200,)" + total + (playlists ? R"("playlist":[)" : R"("songs":[)") + items +
                                 "]}");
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
  }
  if (row.requests != 0) {
    EXPECT_EQ(stand.requests(), row.requests);
  }
  if (row.count >= 0) {
    EXPECT_EQ(read.count, row.count);
  }
}

}  // namespace

// Tracks repeated in another order (page 3 of a list of 500 is page 2 reversed, or pages 2 to 4
// are page 1 shuffled) make no list whole: it ends where the platform ends it, and what came is
// told by its different tracks against the count, for the importer to say what is missing.
TEST(Pager, RepeatsInAnotherOrderAreJudgedByTheDifferentTracks) {
  const Row rows[] = {
      {Platform::NetEase, {repeats_page(500, 2, 1)}, 500, 400, {}, 6, 500},
      {Platform::QQ, {repeats_page(500, 2, 1), "500"}, 0, 400, {}, 6, 500},
      {Platform::NetEase, {repeats_page(500, 1, 0, 3)}, 500, 200, {}, 6, 500},
      {Platform::QQ, {repeats_page(500, 1, 0, 3), "500"}, 0, 200, {}, 6, 500},
      // The podcast's pages repeat: its listing keeps each episode once.
      {Platform::Xiaoyuzhou, {repeats_page(75, 2, 1)}, 75, 60, {}, 6, 75},
  };
  for (const Row& row : rows) check(row);
}

// Past a known count, pages that bring fewer new tracks than they hold end the list within a few
// pages, and what it keeps stays bounded by the count: a list of 500 that brings one new track a
// page is read in eight pages, not twenty thousand. A podcast's listing keeps each episode once, so
// its own page cap bounds it.
TEST(Pager, AListThatTricklesPastItsCountEndsWithinAFewPages) {
  const Row rows[] = {
      {Platform::NetEase,
       {trickle()},
       500,
       0,
       "网易云音乐的歌单曲目未读完：平台记有 500 首，offset=500 起又读了 3 页仍未读完（已读 503 首，不同的 107 首）",
       8},
      {Platform::QQ,
       {trickle(), "500"},
       0,
       0,
       "QQ音乐的歌单曲目未读完：平台记有 500 首，offset=500 起又读了 3 页仍未读完（已读 503 首，不同的 107 首）",
       8},
      {Platform::Xiaoyuzhou,
       {trickle()},
       75,
       0,
       "该播客的单集超过 200 页（已读 214 集）仍未读完：请把「每个播客最多导入」设为不超过 214 集后重试",
       201},
  };
  for (const Row& row : rows) check(row);
}

// A page never keeps more than the list can hold: a server that sends three pages' worth from each
// offset is read a page at a time and comes whole; one that sends 5,000 new tracks a page with a
// count of 500 keeps no more than the count and a few pages past it, and ends with an error.
TEST(Pager, PagesLargerThanAskedKeepOnlyWhatWasAsked) {
  const QString netease_over =
      "网易云音乐的歌单曲目未读完：平台记有 500 首，offset=500 起又读了 3 页仍未读完（已读 800 首，不同的 800 首）";
  const Row rows[] = {
      {Platform::NetEase, {larger_than_asked(3, 1000)}, 1000, 1000, {}, 11},
      {Platform::QQ, {larger_than_asked(3, 1000), "1000"}, 0, 1000, {}, 11},
      // A podcast's pages go on from the platform's continuation: each is kept whole.
      {Platform::Xiaoyuzhou, {larger_than_asked(3, 1000)}, 1000, 1000},
      {Platform::NetEase, {larger_than_asked(50)}, 500, 0, netease_over, 4},
      {Platform::QQ,
       {larger_than_asked(50), "500"},
       0,
       0,
       "QQ音乐的歌单曲目未读完：平台记有 500 首，offset=500 起又读了 3 页仍未读完（已读 800 首，不同的 800 首）",
       4},
      {Platform::Xiaoyuzhou,
       {larger_than_asked(400)},
       500,
       0,
       "小宇宙的单集列表未读完：平台记有 500 集，offset=500 起又读了 3 页仍未读完（已读 800 集，不同的 800 集）"},
  };
  for (const Row& row : rows) check(row);

  // However many a podcast's pages bring, its listing holds no more than its pages could.
  Stand flood(Platform::Xiaoyuzhou, {larger_than_asked(1000)});
  const Read read = read_tracks(flood, 0);
  EXPECT_EQ(read.failure,
            "该播客的单集超过 3000 集（已读 1 页）仍未读完：请把「每个播客最多导入」设为不超过 3000 集后重试");
  EXPECT_EQ(flood.provider().all_tracks("731", 100, 3000).size(), 3000u);
}

// A server that answers every offset with its whole list is read whole from its first answer
// where the list's count says that answer is the whole list; without a count its first page is
// kept as asked, and the next is that page repeated, an error.
TEST(Pager, AServerThatIgnoresPaging) {
  const Row rows[] = {
      {Platform::NetEase, {whole_list(500)}, 500, 500, {}, 2},
      {Platform::QQ, {whole_list(500), "500"}, 0, 500, {}, 2},
      {Platform::NetEase, {whole_list(500)}, 0, 0, "歌单曲目未读完：offset=100 的一页与上一页相同", 2},
      {Platform::QQ, {whole_list(500)}, 0, 0, "歌单曲目未读完：offset=100 的一页与上一页相同", 2},
      {Platform::Xiaoyuzhou, {whole_list(75)}, 75, 0, "该播客的单集超过 200 页（已读 75 集）仍未读完"},
  };
  for (const Row& row : rows) check(row);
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
      {Platform::QQ, {whole_list(500)}, 0, "歌单列表未读完：offset=50 的一页没有新的歌单"},
      {Platform::NetEase, {whole_list(500)}, 0, "歌单列表未读完：offset=50 的一页没有新的歌单"},
      {Platform::Xiaoyuzhou, {whole_list(500)}, 0, "歌单列表未读完：offset=50 的一页没有新的歌单"},
      {Platform::Xiaoyuzhou, {honest(120)}, 120, {}},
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
