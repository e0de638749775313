// The API providers' whole-list fetches and their longest play-address chains, over loopback
// against the stand-in server (wall time, client CPU) and on in-memory answers (the provider's
// own CPU: building addresses, parsing pages, mapping records).
#include "providers/platform/netease.h"
#include "providers/platform/qq.h"
#include "support/http_stand_in.h"
#include "support/platform_api_scripts.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <algorithm>
#include <map>

using namespace corvalen;
using namespace corvalen::providers::platform;

namespace {

// Measures the two providers against scripted answers. The JSON pages are built once into static
// maps keyed by offset, and the same bodies come either from a loopback server or from a fetch
// function placed in the provider's options, so comparing the two runs shows what HTTP adds. The
// other benchmarks script a server of their own, ask for a whole playlist list or a playback
// address, and report requests per iteration. The benchmark library may call a function several
// times while it settles on an iteration count, so servers are static and request counts are taken
// as differences.
constexpr int SONGS = 10000;
// Both the size the scripted pages are cut to and the size passed to all_tracks. The two must
// agree, because page_for looks up exact offsets and ignores a limit in the request.
constexpr int PAGE = 100;

std::string netease_song(int i) {
  const std::string n = std::to_string(i);
  return R"({"id":)" + std::to_string(1800000 + i) + R"(,"name":"歌曲 )" + n + R"(","ar":[{"id":)" + n +
         R"(,"name":"歌手甲"},{"id":7,"name":"歌手乙"}],"al":{"id":)" + n + R"(,"name":"专辑 )" + n +
         R"(","picUrl":"http://p.example/)" + n +
         R"(.jpg"},"dt":215000,"fee":8,"mv":0,"pop":100,"publishTime":1600000000000})";
}

std::string qq_song(int i) {
  const std::string n = std::to_string(i);
  return R"({"mid":"003M)" + n + R"(","id":)" + std::to_string(200000 + i) + R"(,"name":"歌曲 )" + n +
         R"(","singer":[{"mid":"s1","name":"歌手甲"},{"mid":"s2","name":"歌手乙"}],"album":{"mid":"a)" + n +
         R"(","name":"专辑 )" + n + R"("},"interval":215,"pay":{"pay_play":0}})";
}

// The body of each page by its offset, and the final empty page.
std::map<int, std::string> pages(const char* list_key, std::string (*song)(int)) {
  std::map<int, std::string> out;
  // The bound is inclusive, so offset 10000 gets a page as well. There the inner loop starts at
  // its own limit and adds nothing, so the map holds 101 pages, the last with an empty list.
  for (int offset = 0; offset <= SONGS; offset += PAGE) {
    std::string items;
    for (int i = offset; i < std::min(offset + PAGE, SONGS); ++i) items += (items.empty() ? "" : ",") + song(i);
    out[offset] = std::string(R"({"code":200,")") + list_key + R"(":[)" + items + "]}";
  }
  return out;
}

const std::map<int, std::string>& netease_pages() {
  // Kept for the life of the process, because memory_pages and the server's handlers go on reading
  // it by reference.
  static const auto p = pages("songs", netease_song);
  return p;
}
const std::map<int, std::string>& qq_pages() {
  static const auto p = pages("songs", qq_song);
  return p;
}

std::string page_for(const std::map<int, std::string>& pages, const std::string& offset) {
  // The keys are multiples of 100, so 50 or 10100 finds nothing and gets an empty list. Text that
  // is not a number makes std::stoi throw.
  const auto it = pages.find(std::stoi(offset));
  return it == pages.end() ? R"({"code":200,"songs":[]})" : it->second;
}

// Answers from memory: the page the request's offset names.
http::Fetch memory_pages(const std::map<int, std::string>& pages) {
  // Holds a reference to the map, not a copy, so the map must outlive the provider that uses this
  // function. The static maps do.
  return [&pages](const http::Request& r) {
    const QString offset = test::query_of(r.url).queryItemValue("offset");
    return test::ScriptedFetch::json(page_for(pages, offset.toStdString()));
  };
}

test::HttpStandIn& server() {
  static test::HttpStandIn s;
  // The server outlives a single benchmark call, and both providers' benchmarks share it; the flag
  // keeps the two handlers from being registered again.
  static bool scripted = false;
  if (!scripted) {
    s.handle("/playlist/track/all", [](const test::RecordedRequest& r) {
      return test::StandInAnswer::json(page_for(netease_pages(), r.query_value("offset").value_or("0")));
    });
    s.handle("/user/playlist-detail", [](const test::RecordedRequest& r) {
      return test::StandInAnswer::json(page_for(qq_pages(), r.query_value("offset").value_or("0")));
    });
    scripted = true;
  }
  return s;
}

CredentialStore& store() {
  // Declared before the store so that it is destroyed after it: the credentials file lies in this
  // folder.
  static QTemporaryDir dir;
  static CredentialStore s(std::filesystem::path(dir.path().toStdString()) / "platform_credentials.json");
  return s;
}

template <class Provider, class Options>
void all_tracks(benchmark::State& state, const std::map<int, std::string>& pages, bool loopback) {
  Options o;
  // With no loopback the provider gets an empty base address and this fetch, and server() is not
  // called, so no server is started for that run.
  if (!loopback) o.seams.fetch = memory_pages(pages);
  Provider p(loopback ? QString::fromStdString(server().base_url()) : QString(), store(), o);
  for (auto _ : state) {
    // The list id has no influence on the answer, since the scripts look at the offset alone.
    const auto tracks = p.all_tracks("8051", PAGE);
    if (tracks.size() != SONGS) state.SkipWithError("wrong track count");
  }
  state.counters["pages"] = static_cast<double>(pages.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * SONGS);
}

void BM_NeteaseAllTracks10k(benchmark::State& state) {
  all_tracks<NeteaseProvider, netease::NeteaseOptions>(state, netease_pages(), state.range(0) != 0);
}
// Argument 1 is the loopback run and 0 the in-memory one. Without UseRealTime the iteration count
// and the items per second follow CPU time, not wall time.
BENCHMARK(BM_NeteaseAllTracks10k)->ArgName("loopback")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_QQAllTracks10k(benchmark::State& state) {
  all_tracks<QQMusicProvider, qq::QQMusicOptions>(state, qq_pages(), state.range(0) != 0);
}
BENCHMARK(BM_QQAllTracks10k)->ArgName("loopback")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_QQAllPlaylists300(benchmark::State& state) {
  static test::HttpStandIn s;
  // The server pages the account's list by offset and limit, with its total.
  s.handle("/user/playlist", [](const test::RecordedRequest& r) {
    const int offset = std::stoi(r.query_value("offset").value_or("0"));
    const int limit = std::stoi(r.query_value("limit").value_or("100"));
    std::string entries;
    // The upper end is capped at 300, so an offset of 300 or more gives an empty list while the
    // total stays 300. With a limit of 50, offsets 0 to 250 cover the list in six pages.
    for (int i = offset; i < std::min(300, offset + limit); ++i)
      entries += std::string(i > offset ? "," : "") + R"({"tid":)" + std::to_string(7000000 + i) + R"(,"dirId":)" +
                 std::to_string(i + 1) + R"(,"dirName":"歌单 )" + std::to_string(i) +
                 R"(","songNum":42,"picUrl":"http://p.example/c.jpg"})";
    return test::StandInAnswer::json(R"({"code":200,"total":300,"playlist":[)" + entries + "]}");
  });
  test::ProviderScene scene(QStringLiteral("corvalen.bench"));
  scene.store_cookie("qq", "uin=1; qm_keyst=x", "1");
  qq::QQMusicOptions o;
  QQMusicProvider p(QString::fromStdString(s.base_url()), scene.store, o);
  // The static server still holds the counts of earlier calls of this function, so they are
  // subtracted below.
  const std::size_t before = s.count("/user/playlist");
  for (auto _ : state) {
    if (p.all_playlists(50).size() != 300) state.SkipWithError("wrong playlist count");
  }
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(s.count("/user/playlist") - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_QQAllPlaylists300)->Unit(benchmark::kMillisecond)->UseRealTime();

// NetEase "auto" where no level gives an address: four levels and the entitlement query.
void BM_NeteaseWorstChain(benchmark::State& state) {
  static test::HttpStandIn s;
  s.set("/song/url/v1", test::StandInAnswer::json(R"({"code":200,"data":[{"id":1,"url":null,"code":404,"fee":1}]})"));
  s.set("/song/detail", test::StandInAnswer::json(R"({"code":200,"privileges":[{"st":0,"fee":1}],"songs":[{}]})"));
  test::ProviderScene scene(QStringLiteral("corvalen.bench"));
  scene.store_cookie("netease", "MUSIC_U=x", "1");
  NeteaseProvider p(QString::fromStdString(s.base_url()), scene.store);
  // Both routes are counted, because the chain ends with a query to the second one.
  const std::size_t before = s.count("/song/url/v1") + s.count("/song/detail");
  for (auto _ : state) {
    // Checking the code guards the measurement: a chain that stopped early with an address or
    // another error would look fast.
    if (p.playback("186016", QStringLiteral("auto"))->code != "VIP_REQUIRED") state.SkipWithError("wrong code");
  }
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(s.count("/song/url/v1") + s.count("/song/detail") - before),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NeteaseWorstChain)->Unit(benchmark::kMicrosecond)->UseRealTime();

// QQ "lossless" on a fresh provider of a server that refuses the quality parameter and then
// every value: the refused request, its retry, and the two further values.
void BM_QQWorstChain(benchmark::State& state) {
  static test::HttpStandIn s;
  s.handle("/getMusicPlay/003Mabc", [](const test::RecordedRequest& r) {
    // Any request that carries a quality is refused with 400. One without it is accepted but still
    // gets an empty address, so no request ever succeeds in yielding one.
    if (r.query_value("quality")) return test::StandInAnswer::json(R"({"message":"quality"})", 400);
    return test::StandInAnswer::json(
        R"({"code":200,"data":{"playUrl":{"003Mabc":{"url":"","restriction":{"hint":{"key":"playback.maybe-membership"},"codes":{"result":104003}}}}}})");
  });
  test::ProviderScene scene(QStringLiteral("corvalen.bench"));
  const std::size_t before = s.count("/getMusicPlay/003Mabc");
  for (auto _ : state) {
    // Built inside the loop, so nothing a provider remembers about the refusal carries over to the
    // next iteration. Its construction is therefore part of the time.
    QQMusicProvider p(QString::fromStdString(s.base_url()), scene.store);
    if (p.playback("003Mabc", QStringLiteral("lossless"))->code != "VIP_REQUIRED") state.SkipWithError("wrong code");
  }
  state.counters["requests"] = benchmark::Counter(static_cast<double>(s.count("/getMusicPlay/003Mabc") - before),
                                                  benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_QQWorstChain)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
