// Figures of the track downloader and of the Xiaoyuzhou episode listing, on loopback servers:
//  - one 200 MB track through the downloader against `curl -o` of the same address, with the
//    throughput, the CPU seconds and the peak resident size of each (the server runs in a child
//    process so that its copy of the audio counts for neither);
//  - 30 tracks whose answers each wait 100 ms, with 1 and with 3 workers;
//  - a rerun of 1,000 tracks that are all present already;
//  - one podcast of 3,000 episodes listed from the start: requests and credential-file opens.
#include "application/downloads/downloader.h"
#include "providers/platform/xiaoyuzhou.h"
#include "support/audio_cdn.h"
#include "support/audio_fixtures.h"
#include "support/http_stand_in.h"
#include "support/stub_provider.h"
#include "support/temp_appdata.h"
#include "util/fs.h"
#include "util/json.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace corvalen;
using namespace corvalen::application;
using namespace corvalen::providers::platform;
namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t BIG_BYTES = 200u << 20;

double cpu_seconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// An audio server in a child process, started before this process has other threads; its
// address is "http://127.0.0.1:<port>/big.mp3".
class ForkedAudioServer {
 public:
  ForkedAudioServer() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      test::AudioCdn cdn;
      cdn.serve("/big.mp3", test::generated_mp3(BIG_BYTES));
      // The same audio already carrying the track's tags: nothing rewrites it once it is in place.
      char dir[] = "/tmp/corvalen-bench-XXXXXX";
      if (!::mkdtemp(dir)) ::_exit(1);
      const stdfs::path tagged = stdfs::path(dir) / "tagged.mp3";
      test::write_bytes(tagged, test::generated_mp3(BIG_BYTES));
      test::tag_audio(tagged, test::AudioKind::MP3, {{"TITLE", {"T"}}, {"ARTIST", {"A"}}});
      cdn.serve("/tagged.mp3", fs::read_file(tagged));
      stdfs::remove_all(dir);
      const int port = cdn.server.port();
      if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (::read(fds[0], &port_, sizeof port_) != sizeof port_) std::abort();
    ::close(fds[0]);
  }
  ~ForkedAudioServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // "/big.mp3" (no tags) or "/tagged.mp3".
  std::string url(const std::string& path = "/big.mp3") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

ForkedAudioServer& big_server() {
  static ForkedAudioServer server;
  return server;
}

std::shared_ptr<test::StubProvider> provider_at(std::function<std::string(const QString& id)> url_of) {
  auto p = std::make_shared<test::StubProvider>();
  p->on_playback = [url_of](const QString& id, const std::optional<QString>&) {
    return std::optional(test::source_at(url_of(id)));
  };
  return p;
}

TrackDownloader downloader(const stdfs::path& dest, std::shared_ptr<PlatformProvider> provider, int workers = 3) {
  TrackDownloaderOptions o;
  o.provider = std::move(provider);
  o.workers = workers;
  // The audio servers here are on loopback, which the address rule refuses to a real play address.
  o.fetch = test::trusting_loopback();
  return TrackDownloader(QStringLiteral("http://127.0.0.1:9"), std::nullopt, dest, o);
}

// The resident size of this process now, and its peak so far, in MB.
std::pair<double, double> rss_now_and_peak(pid_t pid = 0) {
  const std::string status = fs::read_file(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
  const auto field = [&](const char* name) {
    const std::size_t at = status.find(name);
    return at == std::string::npos ? 0.0 : std::atof(status.c_str() + at + std::strlen(name)) / 1024.0;
  };
  return {field("VmRSS:"), field("VmHWM:")};
}

// range(0): 0 the served audio has no tags (they are inserted at its head afterwards, which
// rewrites the file), 1 it carries them already.
void BM_Download200MB(benchmark::State& state) {
  const std::string url = big_server().url(state.range(0) ? "/tagged.mp3" : "/big.mp3");
  const double baseline = rss_now_and_peak().first;
  test::TempAppData app;
  const stdfs::path dest = app.root() / "dl";
  const TrackMeta track{.id = QStringLiteral("1"), .title = QStringLiteral("T"), .artist = QStringLiteral("A")};
  double cpu = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const DownloadSummary s = downloader(dest, provider_at([&](const QString&) { return url; })).download({track});
    ::getrusage(RUSAGE_SELF, &after);
    cpu += cpu_seconds(after) - cpu_seconds(before);
    if (s.ok != 1 || s.skipped != 0) state.SkipWithError("the download failed");
    state.PauseTiming();
    stdfs::remove_all(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BIG_BYTES));
  state.counters["cpu_s"] = cpu / double(state.iterations());
  state.counters["rss_before_MB"] = baseline;
  state.counters["peak_rss_MB"] = rss_now_and_peak().second;
}
BENCHMARK(BM_Download200MB)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same address with curl writing the file; curl neither verifies nor tags. range(0): 1 the
// file is then flushed to the disk with fsync, as the downloader does before its rename.
void BM_CurlOutput200MB(benchmark::State& state) {
  const std::string url = big_server().url();
  test::TempAppData app;
  const std::string out = (app.root() / "curl.mp3").string();
  double cpu = 0, rss = 0;
  for (auto _ : state) {
    const char* argv[] = {"curl", "-s", "-o", out.c_str(), url.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("curl cannot be started");
      break;
    }
    // A spawned child inherits this process's peak in its rusage: curl's own high-water mark is
    // read from its status while it runs.
    int status = 0;
    rusage used{};
    while (::wait4(pid, &status, WNOHANG, &used) == 0) {
      rss = std::max(rss, rss_now_and_peak(pid).second);
      ::usleep(5000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || stdfs::file_size(out) != BIG_BYTES)
      state.SkipWithError("curl failed");
    cpu += cpu_seconds(used);
    if (state.range(0)) {
      const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) state.SkipWithError("fsync failed");
      if (fd >= 0) ::close(fd);
    }
    state.PauseTiming();
    stdfs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BIG_BYTES));
  state.counters["cpu_s"] = cpu / double(state.iterations());
  state.counters["peak_rss_MB"] = rss;
}
BENCHMARK(BM_CurlOutput200MB)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// 30 tracks of 256 KiB whose every answer starts 100 ms late; range(0) workers.
void BM_ThirtyTracksAt100ms(benchmark::State& state) {
  test::TempAppData app;
  test::AudioCdn cdn;
  std::vector<TrackMeta> tracks;
  for (int i = 0; i < 30; ++i) {
    const QString id = QString::number(i);
    cdn.serve("/" + id.toStdString() + ".mp3", test::generated_mp3(256 << 10, unsigned(i)),
              [](test::StandInAnswer& answer, const test::RecordedRequest&, int) { answer.delay_s = 0.1; });
    tracks.push_back(TrackMeta{.id = id, .title = "Track " + id, .artist = QStringLiteral("A")});
  }
  const auto provider = provider_at([&](const QString& id) { return cdn.url("/" + id.toStdString() + ".mp3"); });
  const stdfs::path dest = app.root() / "dl";
  for (auto _ : state) {
    const DownloadSummary s = downloader(dest, provider, int(state.range(0))).download(tracks);
    if (s.ok != 30 || s.skipped != 0) state.SkipWithError("a download failed");
    state.PauseTiming();
    stdfs::remove_all(dest);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ThirtyTracksAt100ms)->Arg(1)->Arg(3)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A rerun of 1,000 tracks that the first run downloaded: no address and no transfer is asked for.
void BM_RerunOf1000Present(benchmark::State& state) {
  test::TempAppData app;
  test::AudioCdn cdn;
  const std::string audio = test::generated_mp3(8 << 10);
  cdn.server.handle("*", [&audio](const test::RecordedRequest& r) { return test::StandInAnswer::ranged(audio, r); });
  std::vector<TrackMeta> tracks;
  for (int i = 0; i < 1000; ++i)
    tracks.push_back(
        TrackMeta{.id = QString::number(i), .title = "Track " + QString::number(i), .artist = QStringLiteral("A")});
  const auto provider = provider_at([&](const QString& id) { return cdn.url("/" + id.toStdString() + ".mp3"); });
  const stdfs::path dest = app.root() / "dl";
  if (downloader(dest, provider).download(tracks).ok != 1000) {
    state.SkipWithError("the first run failed");
    return;
  }
  const std::size_t served = cdn.total_requests();
  for (auto _ : state) {
    const DownloadSummary s = downloader(dest, provider).download(tracks);
    if (s.skipped != 1000) state.SkipWithError("a track was not found present");
  }
  state.counters["cdn_requests"] = double(cdn.total_requests() - served);
}
BENCHMARK(BM_RerunOf1000Present)->Unit(benchmark::kMillisecond)->UseRealTime();

// A podcast of 3,000 episodes listed from offset 0 in pages of 100, as an import reads it.
void BM_Xiaoyuzhou3000Episodes(benchmark::State& state) {
  test::TempAppData app;
  test::HttpStandIn server;
  server.handle("/v1/episode/list", [](const test::RecordedRequest& r) {
    const Json body = parse_json(r.body);
    const int skip = body.contains("loadMoreKey") ? body.at("loadMoreKey").at("skip").get<int>() : 0;
    const int end = std::min(3000, skip + 15);
    Json rows = Json::array();
    for (int i = skip; i < end; ++i)
      rows.push_back(Json{{"eid", "e" + std::to_string(i)},
                          {"title", "Episode " + std::to_string(i)},
                          {"duration", 1800},
                          {"enclosure", {{"url", "https://media.example/e" + std::to_string(i) + ".m4a"}}},
                          {"podcast", {{"title", "Pod"}}}});
    Json answer{{"data", rows}};
    if (end < 3000) answer["loadMoreKey"] = Json{{"skip", end}};
    return test::StandInAnswer::json(dump_json(answer));
  });
  const CredentialStore store(app.root() / "platform_credentials.json");
  PlatformCredential login;
  login.platform = QStringLiteral("xiaoyuzhou");
  login.token = QStringLiteral("tok");
  login.extra = {{"refresh_token", "ref"}, {"device_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
  store.save(login);
  // Every open of the credential file is an event here. The closes are watched too: the kernel
  // folds an event into an identical one still unread, and an open then never follows an open.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ::inotify_add_watch(watch, store.path().c_str(), IN_OPEN | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE);
  const auto drain_opens = [watch] {
    std::size_t opens = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++opens;
    return opens;
  };
  std::size_t requests = 0, opens = 0, episodes = 0;
  for (auto _ : state) {
    xiaoyuzhou::XiaoyuzhouProvider p(QString::fromStdString(server.base_url()), store);
    const std::size_t asked = server.requests().size();
    drain_opens();
    episodes = 0;
    for (int offset = 0;; offset += 100) {
      const auto page = p.list_tracks(QStringLiteral("p"), offset, 100);
      episodes += page.size();
      if (page.empty()) break;
    }
    requests = server.requests().size() - asked;
    opens = drain_opens();
  }
  ::close(watch);
  state.counters["episodes"] = double(episodes);
  state.counters["requests"] = double(requests);
  state.counters["credential_opens"] = double(opens);
}
BENCHMARK(BM_Xiaoyuzhou3000Episodes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
