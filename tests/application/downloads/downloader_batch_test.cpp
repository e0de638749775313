// Whole download batches: the NetEase provider on its stand-in with a loopback audio server, a
// rerun, a broken transfer healed by a later batch, a lost login, quality fallback, the
// per-platform gate, cancellation, tracks of one name, and the run's edge cases.
#include "application/downloads/downloader.h"

#include "providers/audio_file.h"
#include "providers/platform/errors.h"
#include "providers/platform/netease.h"
#include "support/audio_cdn.h"
#include "support/audio_fixtures.h"
#include "support/log_capture.h"
#include "support/platform_api_scripts.h"
#include "support/qt_print.h"
#include "support/stub_provider.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace corvalen;
using namespace corvalen::application;
using namespace corvalen::providers::platform;
using test::AudioCdn;
using test::StandInAnswer;
namespace stdfs = std::filesystem;

namespace {

// The artist decides the file name the tests look for: with "A" and "T" it is "A - T.mp3", without
// an artist just the title, as in "a.mp3".
TrackMeta track(const QString& id, const QString& title, const QString& artist = {}) {
  return TrackMeta{.id = id, .title = title, .artist = artist};
}

// A clock that answers the given readings in turn, then keeps the last.
std::function<double()> readings(std::vector<double> values) {
  // The values and the position are shared because std::function copies its target: options copied
  // into several downloaders go on from one common position. The list must not be empty, since the
  // last index is size() - 1. With {100.0, 100.3} the calls give 100.0, 100.3, 100.3 and so on.
  auto shared = std::make_shared<std::vector<double>>(std::move(values));
  auto next = std::make_shared<std::size_t>(0);
  return [shared, next] { return (*shared)[std::min((*next)++, shared->size() - 1)]; };
}

// Each test gets a new scene: its own data folder, log capture, audio server and stub provider.
// Tests set up the servers and the provider first, then call make() for a downloader on that
// scene.
class BatchScene : public ::testing::Test {
 protected:
  test::TempAppData app;
  test::LogCapture log{QStringLiteral("corvalen.download")};
  test::RecordedSleeps sleeps;
  AudioCdn cdn;
  std::shared_ptr<test::StubProvider> provider = std::make_shared<test::StubProvider>();
  // Initialised from app, so app must stay declared above it.
  stdfs::path dest = app.root() / "dl";

  // The provider answers every track with the audio server's /<id>.mp3.
  void serve_by_id() {
    // The address is built at the time of the call, from the id alone, so a test may register its
    // files on the server before or after this.
    provider->on_playback = [this](const QString& id, const std::optional<QString>&) {
      return std::optional(test::source_at(cdn.url("/" + id.toStdString() + ".mp3")));
    };
  }
  // Fills in only what the test left unset, so a test can bring its own provider or sleep. The
  // fetch is wrapped in either case, because the audio comes from a loopback address. dest is read
  // here, so a test that changes it must do so before calling make().
  std::unique_ptr<TrackDownloader> make(TrackDownloaderOptions o = {}) {
    if (!o.sleep) o.sleep = sleeps.fn();
    if (!o.provider) o.provider = provider;
    o.fetch = test::trusting_loopback(std::move(o.fetch));
    return std::make_unique<TrackDownloader>(QStringLiteral("http://127.0.0.1:9"), std::nullopt, dest, o);
  }
  QStringList infos() const { return log.messages(INFO); }
  QStringList warnings() const { return log.messages(WARNING); }
};

using DownloaderBatch = BatchScene;

}  // namespace

// Runs the real NeteaseProvider with a stored login against a scripted API, then checks the file,
// its tags, the progress call, the log and the requests sent. A rerun of the same track must then
// reuse the file.
TEST_F(DownloaderBatch, NeteaseTrackEndToEndAndARerun) {
  test::HttpStandIn api;
  api.set("/login/status", test::netease_routes::profile("1001", "小明"));
  api.set("/song/url/v1", test::netease_routes::song_url(cdn.url("/a/186016.mp3")));
  const std::string audio = test::generated_mp3(200000);
  cdn.serve("/a/186016.mp3", audio);
  CredentialStore store(app.data_dir() / "platform_credentials.json");
  PlatformCredential credential;
  credential.platform = QStringLiteral("netease");
  credential.cookie = QStringLiteral("MUSIC_U=abc");
  store.save(credential);
  auto netease = std::make_shared<NeteaseProvider>(QString::fromStdString(api.base_url()), store);

  // Replaces the scene's folder with the platform's default one, which must lie below the
  // application data folder as the expected path further down shows.
  dest = default_download_dir(QStringLiteral("netease"));
  TrackDownloaderOptions o;
  o.provider = netease;
  // Two readings fix the elapsed time: 100.3 - 100.0 gives the 0.3s in the log lines. The rerun
  // copies this clock and so stays at 100.3.
  o.clock = readings({100.0, 100.3});
  auto d = make(o);
  std::vector<std::tuple<int, int, QString, std::thread::id>> progress;
  const TrackMeta t{.id = QStringLiteral("186016"),
                    .title = QStringLiteral("T"),
                    .artist = QStringLiteral("A"),
                    .album = QStringLiteral("专辑")};
  const DownloadSummary s = d->download({t}, [&](int done, int total, const QString& detail) {
    // The thread id is kept to show that the callback runs on the thread that called download(),
    // not on a worker.
    progress.emplace_back(done, total, detail, std::this_thread::get_id());
  });

  const stdfs::path file = app.data_dir() / "downloads" / "netease" / "A - T.mp3";
  ASSERT_EQ(s.results.size(), 1u);
  EXPECT_TRUE(s.results[0].ok) << s.results[0].reason.toStdString();
  EXPECT_EQ(s.results[0].path, fs::from_path(file));
  EXPECT_EQ(s.results[0].level, QStringLiteral("exhigh"));
  // Writing the tags changes the start of the file, so the comparison leaves out the first 1000
  // bytes and looks for the remaining audio in one unbroken piece.
  EXPECT_NE(fs::read_file(file).find(audio.substr(1000)), std::string::npos);
  EXPECT_FALSE(stdfs::exists(file.string() + ".part"));
  {
    // The inner scope closes the tag reader before the rerun looks at the same file.
    auto opened = providers::open_by_content(fs::from_path(file));
    ASSERT_TRUE(opened);
    const TagLib::PropertyMap props = opened->file->properties();
    EXPECT_EQ(providers::property_values(props, "TITLE"), QStringList{"T"});
    EXPECT_EQ(providers::property_values(props, "ARTIST"), QStringList{"A"});
    EXPECT_EQ(providers::property_values(props, "ALBUM"), QStringList{"专辑"});
  }
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0], std::make_tuple(1, 1, QStringLiteral("T"), std::this_thread::get_id()));
  // The whole list is compared, so an additional INFO line or a changed order fails too. The rate
  // is 100.0% for one track obtained out of one.
  EXPECT_EQ(infos(), (QStringList{
                         QStringLiteral("下载开始: 共 1 首 dest=") + fs::from_path(dest) +
                             QStringLiteral(" level=exhigh workers=3"),
                         QStringLiteral("下载完成: 成功 1 首（耗时 0.3s）"),
                         QStringLiteral("下载音质: platform=netease requested=exhigh actual=exhigh fallbacks=0"),
                         QStringLiteral("下载统计: platform=netease total=1 ok=1 skipped=0 unavailable=0 retryable=0 "
                                        "blocked=0 fallbacks=0 obtainable_rate=100.0% elapsed=0.3s"),
                     }));
  EXPECT_EQ(api.count("/song/url/v1"), 1u);
  // Position 0 means that the header begins with the stored cookie; more may follow it. A missing
  // header becomes an empty text, where find() gives npos, and the check fails.
  EXPECT_EQ(api.requests("/song/url/v1")[0].headers.get("Cookie").value_or("").find("MUSIC_U=abc"), 0u);

  // A second batch finds the file: no address, no transfer.
  const DownloadSummary again = make(o)->download({t});
  EXPECT_EQ(again.headline(), QStringLiteral("成功 0 首 · 已存在 1"));
  EXPECT_TRUE(again.results.at(0).skipped);
  // Both counts are still those of the first batch, so the rerun asked for neither an address nor
  // audio.
  EXPECT_EQ(cdn.total_requests(), 1u);
  EXPECT_EQ(api.count("/song/url/v1"), 1u);
}

TEST_F(DownloaderBatch, ABrokenTransferIsHealedByTheNextBatch) {
  // The served file already carries the track's tags, so nothing rewrites it once it is in place.
  const stdfs::path tagged = app.root() / "tagged.mp3";
  // 5 MiB of audio is more than the first batch can fetch in pieces of 1 MiB, so a part file is
  // left for the second batch to resume.
  test::write_bytes(tagged, test::generated_mp3(5 << 20));
  test::tag_audio(tagged, test::AudioKind::MP3, {{"TITLE", {"T"}}, {"ARTIST", {"A"}}});
  const std::string audio = fs::read_file(tagged);
  // The handler reads this by reference, so setting it to false between the batches repairs the
  // server without registering the file again.
  bool cut = true;
  cdn.serve("/7.mp3", audio, [&](StandInAnswer& a, const test::RecordedRequest&, int) {
    if (cut) a.close_after = 1 << 20;
  });
  serve_by_id();
  const TrackMeta t = track("7", "T", "A");
  const DownloadSummary broken = make()->download({t});
  ASSERT_EQ(broken.results.size(), 1u);
  EXPECT_EQ(broken.results[0].code, QStringLiteral("TRUNCATED"));
  EXPECT_TRUE(broken.results[0].reason.startsWith(QStringLiteral("文件不完整（连接提前断开（")));
  // Each answer breaks off after 1 MiB and the part holds 3 MiB, so the batch resumed the transfer
  // within itself instead of starting over, and kept the part when it gave up.
  EXPECT_EQ(stdfs::file_size(dest / "A - T.mp3.part"), 3u << 20);
  EXPECT_EQ(broken.headline(), QStringLiteral("成功 0 首 · 可重试 1"));

  cut = false;
  const DownloadSummary healed = make()->download({t});
  ASSERT_TRUE(healed.results.at(0).ok);
  // The later batch goes on from the size of the part, 3 * 1048576 = 3145728, and asks for the
  // open range from there.
  EXPECT_EQ(cdn.requests("/7.mp3").back().headers.get("Range"), "bytes=3145728-");
  // The equal hash shows that the pieces were joined without a gap or an overlap. It can hold only
  // because the tags were already right and the file was not rewritten.
  EXPECT_EQ(hash::sha256_file(dest / "A - T.mp3"), hash::sha256_hex(audio));
  EXPECT_FALSE(stdfs::exists(dest / "A - T.mp3.part"));
}

// The login is checked before the first track, so a login without a profile ends the batch with
// the tracks counted as blocked, not as failed.
TEST_F(DownloaderBatch, ALostLoginStopsTheWholeBatch) {
  test::HttpStandIn api;
  api.set("/login/status", test::netease_routes::no_profile());
  CredentialStore store(app.data_dir() / "platform_credentials.json");
  PlatformCredential credential;
  credential.platform = QStringLiteral("netease");
  credential.cookie = QStringLiteral("MUSIC_U=stale");
  store.save(credential);
  TrackDownloaderOptions o;
  o.provider = std::make_shared<NeteaseProvider>(QString::fromStdString(api.base_url()), store);
  // Equal readings make the elapsed time exactly 0.0s for the log comparison.
  o.clock = readings({5.0, 5.0});
  const DownloadSummary s = make(o)->download({track("1", "a"), track("2", "b"), track("3", "c")});
  EXPECT_EQ(s.blocked, 3);
  EXPECT_EQ(s.not_attempted, 3);
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(s.aborted, QStringLiteral("登录已过期，请重新登录"));
  EXPECT_EQ(s.headline(), QStringLiteral("未发起 3 首（登录已过期，请重新登录）"));
  // One result stands for the whole batch instead of one for each track. It carries no track id,
  // which is why retryable_ids() is empty although the batch could be run again after a login.
  ASSERT_EQ(s.results.size(), 1u);
  EXPECT_EQ(s.results[0].code, QStringLiteral("NOT_LOGGED_IN"));
  EXPECT_TRUE(s.results[0].track_id.isEmpty());
  EXPECT_TRUE(s.retryable_ids().isEmpty());
  // With no track attempted there is no rate to compute: rate() is empty and the statistics line
  // shows n/a instead of 0%.
  EXPECT_FALSE(s.rate());
  EXPECT_EQ(log.lines(), (QStringList{
                             QStringLiteral("INFO 下载开始: 共 3 首 dest=") + fs::from_path(dest) +
                                 QStringLiteral(" level=exhigh workers=3"),
                             QStringLiteral("WARNING 下载中止: 登录已过期，请重新登录（整批 3 首未发起请求）"),
                             QStringLiteral("INFO 下载音质: platform=netease requested=exhigh actual=- fallbacks=0"),
                             QStringLiteral("INFO 下载统计: platform=netease total=3 ok=0 skipped=0 unavailable=0 "
                                            "retryable=0 blocked=3 fallbacks=0 obtainable_rate=n/a elapsed=0.0s"),
                         }));
  // The three tracks caused neither an address request nor a transfer.
  EXPECT_EQ(api.count("/song/url/v1"), 0u);
  EXPECT_EQ(cdn.total_requests(), 0u);
}

TEST_F(DownloaderBatch, QualityFallbackIsReported) {
  cdn.serve("/1.mp3", test::generated_mp3(3000));
  // Makes the stub take the wanted level, here the default exhigh; its answer then names a lower
  // one.
  provider->takes_quality = true;
  provider->on_playback = [&](const QString&, const std::optional<QString>&) {
    PlaybackSource s = test::source_at(cdn.url("/1.mp3"), QStringLiteral("mp3"), QStringLiteral("standard"));
    // The provider itself marks the answer as a fallback. The track still succeeds, and the lower
    // level shows up in the counter, in the line for the track and in the quality line.
    s.fallback = true;
    return std::optional(s);
  };
  const DownloadSummary s = make()->download({track("1", "T")});
  EXPECT_EQ(s.fallbacks, 1);
  EXPECT_TRUE(infos().contains(QStringLiteral("取链接降级: T（exhigh → standard）")));
  EXPECT_TRUE(infos().contains(QStringLiteral("降级成功: 1 首（音质低于首选，文件已保留）")));
  EXPECT_TRUE(
      infos().contains(QStringLiteral("下载音质: platform=netease requested=exhigh actual=standard fallbacks=1")));
}

TEST_F(DownloaderBatch, TheGateBoundsTracksInFlight) {
  for (const char* platform : {"netease", "qq"}) {
    // The expected share for each platform: two tracks at once for qq, three for netease. Six
    // tracks fill several rounds of either.
    const int limit = std::string(platform) == "qq" ? 2 : 3;
    // Each answer waits until the gate's share of requests has arrived (a busy machine may start
    // the workers late), then lingers so that a gate letting more through would show it. The
    // requests being answered at once are counted here, not the server's open connections: the
    // connection of a track that has ended may close on the server's side only after the next
    // track's has opened.
    std::mutex m;
    // The mutex, the condition variable and the counters are declared before the server whose
    // handlers use them, so they are destroyed after it.
    std::condition_variable cv;
    int arrived = 0, answering = 0, peak = 0;
    AudioCdn slow;
    std::vector<TrackMeta> tracks;
    for (int i = 0; i < 6; ++i) {
      // The platform is part of the id and the title because both rounds write to the same folder.
      // With equal names the second round would find the files of the first and send no requests,
      // leaving peak at 0.
      const std::string id = std::string(platform) + std::to_string(i);
      slow.serve("/" + id + ".mp3", test::generated_mp3(2000), [&](StandInAnswer&, const test::RecordedRequest&, int) {
        std::unique_lock lock(m);
        ++arrived;
        // Counted and compared under the lock, so peak is the true highest number of answers in
        // progress.
        peak = std::max(peak, ++answering);
        cv.notify_all();
        // The wait releases the lock, so other handlers can enter and count themselves. arrived
        // only grows, so once the limit is reached later requests pass straight through. The time
        // limit turns a gate that is too narrow into a failed check of peak instead of a hang.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= limit; });
        // The lock must be free during the pause, or a surplus request could not enter and raise
        // peak.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        lock.lock();
        --answering;
      });
      tracks.push_back(track(QString::fromStdString(id), QString::fromStdString(id)));
    }
    // Set anew in each round, because it refers to that round's server, which ends with the loop
    // body.
    provider->on_playback = [&](const QString& id, const std::optional<QString>&) {
      return std::optional(test::source_at(slow.url("/" + id.toStdString() + ".mp3")));
    };
    TrackDownloaderOptions o;
    o.platform = QString::fromLatin1(platform);
    const DownloadSummary s = make(o)->download(tracks);
    // Checked along with the peak, so the limit cannot be met by dropping tracks.
    EXPECT_EQ(s.ok, 6) << platform;
    EXPECT_EQ(peak, limit) << platform;
  }
}

TEST_F(DownloaderBatch, TwoRateLimitsInARowLeaveOneTrackAtATime) {
  // The first window meets 429 on every first request; the second window runs on another
  // server whose meter shows what the gate lets through afterwards. A retry is answered only once
  // the downloader has counted two rate limits, so that no success comes between the two, however
  // the threads are scheduled.
  AudioCdn later;
  // The handlers run on other threads and are registered before the downloader exists, so they get
  // it through an atomic pointer that is null until it is set.
  std::atomic<const TrackDownloader*> downloader{nullptr};
  const auto two_limits_counted = [&] {
    // The deadline lets the handler return even if the count stays below two, so the test fails
    // instead of hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (const TrackDownloader* d = downloader.load(); d && d->rate_streak() >= 2) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  for (int i = 0; i < 3; ++i) {
    // Tracks 0 to 2 form the first window, as three workers are the default, and tracks 3 to 5 the
    // second. Here n counts the requests for one path, so each of the three paths answers 429
    // exactly once.
    cdn.serve("/" + std::to_string(i) + ".mp3", test::generated_mp3(2000),
              [&](StandInAnswer& a, const test::RecordedRequest&, int n) {
                if (n == 1)
                  a = StandInAnswer::text("", 429);
                else
                  two_limits_counted();
              });
    // The delay keeps each transfer open long enough for a second one to overlap it, if the gate
    // allowed that, and so to show in peak_connections().
    later.serve("/" + std::to_string(i + 3) + ".mp3", test::generated_mp3(2000),
                [](StandInAnswer& a, const test::RecordedRequest&, int) { a.delay_s = 0.2; });
  }
  provider->on_playback = [&](const QString& id, const std::optional<QString>&) {
    AudioCdn& server = id.toInt() < 3 ? cdn : later;
    return std::optional(test::source_at(server.url("/" + id.toStdString() + ".mp3")));
  };
  std::vector<TrackMeta> tracks;
  for (int i = 0; i < 6; ++i) tracks.push_back(track(QString::number(i), QStringLiteral("t%1").arg(i)));
  auto d = make();
  // Must come before download(), or a retry would wait out the whole deadline in
  // two_limits_counted().
  downloader = d.get();
  const DownloadSummary s = d->download(tracks);
  EXPECT_EQ(s.ok, 6);
  // The limit stays at one after the batch, although the tracks after the two rate limits
  // succeeded.
  EXPECT_EQ(d->gate().limit(), 1);
  EXPECT_EQ(later.server.peak_connections(), 1);
  // Three tracks meet a 429, but the drop to one track at a time is announced once only.
  EXPECT_EQ(warnings().count(QStringLiteral("平台连续限流: 本批并发降为 1")), 1);
}

TEST_F(DownloaderBatch, CancellingStopsStalledTransfersAndKeepsTheirParts) {
  cdn.serve("/1.mp3", test::generated_mp3(3000));
  // These answers send 65536 bytes and then stall with the connection open, so only a cancellation
  // can end them soon. Track 4 belongs to the second window.
  for (const char* path : {"/2.mp3", "/3.mp3", "/4.mp3"})
    cdn.serve(path, test::generated_mp3(200000),
              [](StandInAnswer& a, const test::RecordedRequest&, int) { a.stall_after = 65536; });
  serve_by_id();
  bool cancel = false;
  const auto started = std::chrono::steady_clock::now();
  // Track 1 is the one transfer that can finish. Its progress call sets the flag, and the next
  // cancellation check throws while tracks 2 and 3 are stalled. The exception must reach the
  // caller unchanged.
  EXPECT_THROW(make()->download(
                   {track("1", "a"), track("2", "b"), track("3", "c"), track("4", "d")},
                   [&](int, int, const QString&) { cancel = true; },
                   [&] {
                     if (cancel) throw CancelledError();
                   }),
               CancelledError);
  // The bound shows that the stalled transfers are broken off rather than left to their own
  // time-outs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(stdfs::exists(dest / "a.mp3"));
  for (const char* part : {"b.mp3.part", "c.mp3.part"}) {
    ASSERT_TRUE(stdfs::exists(dest / part)) << part;
    // The bytes received before the stall are kept, so a later batch can resume from there.
    EXPECT_EQ(stdfs::file_size(dest / part), 65536u) << part;
  }
  EXPECT_EQ(cdn.requests("/4.mp3").size(), 0u);  // the next window never starts
  for (const QString& line : infos()) EXPECT_FALSE(line.startsWith(QStringLiteral("下载完成"))) << line.toStdString();
}

// A finished file that cannot take its name is no failure of its transfer: the error leaves the
// batch as it is, once the other track of its window is in place, and there is no summary.
TEST_F(DownloaderBatch, AFinalNameThatCannotBeTakenEndsTheBatch) {
  cdn.serve("/1.mp3", test::generated_mp3(3000));
  cdn.serve("/2.mp3", test::generated_mp3(3000));
  serve_by_id();
  // A file cannot be renamed over a folder, so the transfer succeeds and only the last step fails.
  stdfs::create_directories(dest / "a.mp3");  // a folder where the file belongs
  test::write_bytes(dest / "a.mp3" / "keep.txt", "x");
  // Caught by hand, as EXPECT_THROW would not give access to the two paths. They show that the
  // failing step was the rename from the part file to the final name.
  try {
    make()->download({track("1", "a"), track("2", "b")});
    ADD_FAILURE() << "the batch went on";
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::error_code(EISDIR, std::generic_category()));
    EXPECT_EQ(e.path1(), dest / "a.mp3.part");
    EXPECT_EQ(e.path2(), dest / "a.mp3");
  }
  EXPECT_TRUE(stdfs::is_directory(dest / "a.mp3"));
  EXPECT_GT(stdfs::file_size(dest / "b.mp3"), 0u);
  for (const QString& line : infos()) EXPECT_FALSE(line.startsWith(QStringLiteral("下载完成"))) << line.toStdString();
}

// Both tracks lead to the name "A - T.mp3". Whichever worker comes second has to wait for the
// first and then find the finished file, or both would write to one part file.
TEST_F(DownloaderBatch, TracksOfOneNameShareOneFile) {
  cdn.serve("/1.mp3", test::generated_mp3(3000),
            [](StandInAnswer& a, const test::RecordedRequest&, int) { a.delay_s = 0.2; });
  cdn.serve("/2.mp3", test::generated_mp3(3000));
  serve_by_id();
  TrackDownloaderOptions o;
  o.workers = 2;
  const DownloadSummary s = make(o)->download({track("1", "T", "A"), track("2", "T", "A")});
  // A track that finds its file in place counts as ok and as skipped, hence 2 and 1 for two
  // tracks.
  EXPECT_EQ(s.ok, 2);
  EXPECT_EQ(s.skipped, 1);
  EXPECT_EQ(cdn.total_requests(), 1u);
  // One call for two tracks shows that the second one waits before it asks for an address, not
  // just before the transfer.
  EXPECT_EQ(provider->playback_calls, 1);
  EXPECT_EQ(s.results[0].path, s.results[1].path);
}

TEST_F(DownloaderBatch, ResultsOfAWindowComeAsTheyFinish) {
  // The first track is answered only once the batch has recorded the second one (its progress
  // call comes after the result is kept), so the order does not hang on how fast the machine is.
  std::mutex m;
  std::condition_variable cv;
  bool second_recorded = false;
  cdn.serve("/1.mp3", test::generated_mp3(3000), [&](StandInAnswer&, const test::RecordedRequest&, int) {
    std::unique_lock lock(m);
    // Holds back the answer for track 1. The time limit ends the wait if the second track is not
    // reported, and the order checked below is then wrong.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return second_recorded; });
  });
  cdn.serve("/2.mp3", test::generated_mp3(3000));
  cdn.serve("/3.mp3", test::generated_mp3(3000));
  serve_by_id();
  TrackDownloaderOptions o;
  // Two workers put tracks 1 and 2 into the first window and track 3 into the next.
  o.workers = 2;
  const DownloadSummary s =
      make(o)->download({track("1", "a"), track("2", "b"), track("3", "c")}, [&](int, int, const QString& title) {
        if (title != QStringLiteral("b")) return;
        std::lock_guard lock(m);
        second_recorded = true;
        cv.notify_all();
      });
  QStringList order;
  for (const TrackDownload& r : s.results) order << r.track_id;
  // Inside the window the order is that of finishing, 2 before 1. Track 3 comes last because its
  // window starts after the first one has ended.
  EXPECT_EQ(order, (QStringList{"2", "1", "3"}));
}

TEST_F(DownloaderBatch, EmptyListsAndEarlyCancellation) {
  int checks = 0;
  // Even an empty list runs the cancellation check once, and the summary still names the platform
  // and the wanted quality.
  const DownloadSummary s = make()->download({}, {}, [&] { ++checks; });
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(s.elapsed_s, 0.0);
  EXPECT_EQ(s.platform, QStringLiteral("netease"));
  EXPECT_EQ(s.quality_requested, QStringLiteral("exhigh"));
  EXPECT_TRUE(s.results.empty());
  // The check comes before anything else in the batch, so a batch cancelled at the start logs
  // nothing and does not ask for the login state.
  EXPECT_THROW(make()->download({track("1", "a")}, {}, [] { throw CancelledError(); }), CancelledError);
  EXPECT_TRUE(log.lines().isEmpty());
  EXPECT_EQ(provider->login_checks, 0);
}

TEST_F(DownloaderBatch, TheLoginCheckAndTheProgressCallbackNeverStopTheBatch) {
  cdn.serve("/1.mp3", test::generated_mp3(3000));
  cdn.serve("/2.mp3", test::generated_mp3(3000));
  serve_by_id();
  // A platform error from the login query says nothing about the login itself, so the batch skips
  // the check, notes it in the log and goes on.
  provider->state_error = std::make_exception_ptr(PlatformTimeoutError());
  const DownloadSummary s = make()->download({track("1", "a"), track("2", "b")},
                                             [](int, int, const QString&) { throw std::runtime_error("ui gone"); });
  EXPECT_EQ(s.ok, 2);
  EXPECT_TRUE(infos().contains(QStringLiteral("下载预检跳过（登录态查询失败）: 平台请求超时")));
  // One line for each of the two tracks: after the first exception the callback is still called
  // for the next.
  EXPECT_EQ(log.messages(ERROR),
            (QStringList{QStringLiteral("下载进度回调失败（忽略）"), QStringLiteral("下载进度回调失败（忽略）")}));

  // A failure of the check that is not the platform's leaves the batch.
  provider->state_error = std::make_exception_ptr(std::logic_error("bug"));
  EXPECT_THROW(make()->download({track("1", "a")}), std::logic_error);

  // No provider: no check at all.
  TrackDownloaderOptions o;
  o.fetch = [](const http::Request&) {
    return test::ScriptedFetch::failure(http::ErrorKind::Network, "Connection refused");
  };
  // Built directly because make() would put the stub in place of the missing provider. The empty
  // text means that the check found nothing to stop the batch.
  auto bare = std::make_unique<TrackDownloader>(QStringLiteral("http://127.0.0.1:9"), std::nullopt, dest, o);
  EXPECT_EQ(bare->_preflight(), QString());
}

TEST_F(DownloaderBatch, AnEmptyAnswerIsAskedOnceMore) {
  struct Case {
    bool exhausted;
    int resolutions;
    std::vector<double> waits;
  };
  // An empty answer is asked for again once, after 0.5 s, giving two calls. When the provider says
  // that its chain is exhausted, asking again could bring nothing new, so there is one call and no
  // wait.
  for (const Case& c : {Case{false, 2, {0.5}}, Case{true, 1, {}}}) {
    // A new provider and a new sleep record for each case, so the counts start at zero.
    auto p = std::make_shared<test::StubProvider>();
    p->on_playback = [&](const QString&, const std::optional<QString>&) {
      return std::optional(PlaybackSource{.code = QStringLiteral("URL_EMPTY"), .chain_exhausted = c.exhausted});
    };
    test::RecordedSleeps waits;
    TrackDownloaderOptions o;
    o.provider = p;
    o.sleep = waits.fn();
    const DownloadSummary s = make(o)->download({track("1", "a")});
    EXPECT_EQ(s.results.at(0).code, QStringLiteral("URL_EMPTY"));
    EXPECT_EQ(p->playback_calls, c.resolutions);
    EXPECT_EQ(waits.values(), c.waits);
  }
  // Neither an address nor a code counts as an empty answer too.
  auto p = std::make_shared<test::StubProvider>();
  p->on_playback = [](const QString&, const std::optional<QString>&) { return std::optional(PlaybackSource{}); };
  TrackDownloaderOptions o;
  o.provider = p;
  EXPECT_EQ(make(o)->download({track("1", "a")}).results.at(0).code, QStringLiteral("URL_EMPTY"));
  EXPECT_EQ(p->playback_calls, 2);
}

TEST_F(DownloaderBatch, FolderFailuresAreTheTracksResults) {
  test::write_bytes(app.root() / "file", "x");
  // The parent is a regular file, so creating the folder fails on any account, whatever its
  // rights.
  dest = app.root() / "file" / "dl";  // a folder that cannot be made
  cdn.serve("/1.mp3", test::generated_mp3(3000));
  cdn.serve("/2.mp3", test::generated_mp3(3000));
  serve_by_id();
  const DownloadSummary s = make()->download({track("1", "a"), track("2", "b")});
  // Unlike a final name that cannot be taken, a folder that cannot be made is recorded for each
  // track and the batch runs to its end. It is noticed before the transfer, so the audio server
  // sees no request.
  EXPECT_EQ(s.failed, 2);
  EXPECT_EQ(s.results.at(0).code, QStringLiteral("UNKNOWN"));
  EXPECT_EQ(s.results.at(1).code, QStringLiteral("UNKNOWN"));
  EXPECT_EQ(cdn.total_requests(), 0u);
}

TEST_F(DownloaderBatch, AHostileIdStaysInTheFolder) {
  cdn.serve("/x.mp3", test::generated_mp3(3000));
  provider->on_playback = [&](const QString&, const std::optional<QString>&) {
    return std::optional(test::source_at(cdn.url("/x.mp3")));
  };
  // With an empty title the name comes from the id. Each slash becomes a dash, giving "..-..-x",
  // and the leading dots go, giving "-..-x". Without a separator the name cannot lead out of the
  // folder.
  const DownloadSummary s = make()->download({track("../../x", "")});
  ASSERT_TRUE(s.results.at(0).ok) << s.results[0].reason.toStdString();
  EXPECT_EQ(s.results[0].path, fs::from_path(dest / "-..-x.mp3"));
  EXPECT_FALSE(stdfs::exists(app.root() / "x.mp3"));
}
