// The downloader's construction, its per-platform gate with the rate-limit streak, its failure
// results and the naming of download targets.
#include "application/downloads/downloader.h"

#include "domain/filenames.h"
#include "support/audio_fixtures.h"
#include "support/log_capture.h"
#include "support/qt_print.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <atomic>
#include <chrono>
#include <thread>

using namespace corvalen;
using namespace corvalen::application;
using providers::platform::TrackMeta;
namespace stdfs = std::filesystem;

namespace {

// Builds the downloader that most tests here start from. Only the four arguments vary. The level
// stays at its default, which is why FailureResults can expect "exhigh" as the requested quality.
TrackDownloader make(const QString& platform = QStringLiteral("netease"), int workers = 3,
                     std::optional<std::map<QString, int>> limits = std::nullopt,
                     const stdfs::path& dest = "/nonexistent/dl") {
  TrackDownloaderOptions o;
  o.platform = platform;
  o.workers = workers;
  o.platform_limits = std::move(limits);
  // Both trailing slashes matter: WorkersAndGateLimits expects base_url() to come back with
  // neither of them.
  return TrackDownloader(QStringLiteral("http://127.0.0.1:39100//"), std::nullopt, dest, o);
}

// Polls the condition on the calling thread, up to 200 times with 5 ms sleeps, so it gives up
// after roughly a second instead of hanging the test. The last call after the loop catches a
// change made during the final sleep.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace

TEST(DownloaderSetup, WorkersAndGateLimits) {
  struct Case {
    const char* platform;
    int workers;
    // An absent map leaves the built-in limits alone; a given map changes just the platforms it
    // names.
    std::optional<std::map<QString, int>> limits;
    int pool, gate;
  };
  // The pool is the worker count raised to at least 1. The gate is the smaller of that pool and
  // the platform's limit, again at least 1. So qq with 3 workers gives min(3, 2) = 2, netease with
  // 5 gives min(5, 3) = 3, and a configured limit of 0 still lets one thread through.
  const Case cases[] = {
      {"netease", 3, {}, 3, 3},
      {"qq", 3, {}, 3, 2},  // the third thread waits at the gate
      {"xiaoyuzhou", 3, {}, 3, 3},
      {"qq", 1, {}, 1, 1},
      {"netease", 5, {}, 5, 3},
      {"netease", 0, {}, 1, 1},
      {"xiaoyuzhou", -4, {}, 1, 1},
      {"qq", 3, std::map<QString, int>{{"qq", 0}}, 3, 1},
      {"xiaoyuzhou", 3, std::map<QString, int>{{"xiaoyuzhou", 1}}, 3, 1},
      {"qq", 3, std::map<QString, int>{{"netease", 1}}, 3, 2},  // the other defaults stay
      {"QQ", 3, {}, 3, 3},                                      // ids are looked up exactly
  };
  for (const Case& c : cases) {
    TrackDownloader d = make(QString::fromLatin1(c.platform), c.workers, c.limits);
    EXPECT_EQ(d.workers(), c.pool) << c.platform << " " << c.workers;
    EXPECT_EQ(d.gate().limit(), c.gate) << c.platform << " " << c.workers;
  }
  TrackDownloader d = make();
  EXPECT_EQ(d.base_url(), QStringLiteral("http://127.0.0.1:39100"));
  EXPECT_EQ(d.backoff(), (std::vector<double>{2.0, 5.0, 10.0}));
  TrackDownloaderOptions o;
  // A given backoff list replaces the default as a whole: two entries go in and two come out, with
  // no third step filled in from 2, 5, 10.
  o.retry_backoff_s = {1.0, 3.0};
  EXPECT_EQ(TrackDownloader("http://x", QStringLiteral("c"), "/d", o).backoff(), (std::vector<double>{1.0, 3.0}));
}

TEST(DownloaderSetup, LevelIsNormalisedWithOneWarning) {
  struct Case {
    // Absent and empty both fall back to exhigh, but the log tells them apart: None without quotes
    // against '' with them.
    std::optional<QString> given;
    const char* stored;
    const char* warning;  // nullptr: no line
  };
  // Surrounding blanks are forgiven, letter case is not: "  lossless " is stored trimmed, while
  // "LOSSLESS" counts as unknown.
  const Case cases[] = {
      {QStringLiteral("exhigh"), "exhigh", nullptr},
      {QStringLiteral("  lossless "), "lossless", nullptr},
      {QStringLiteral("auto"), "auto", nullptr},
      {QStringLiteral("LOSSLESS"), "exhigh", "下载音质非法，回落默认: platform=qq requested='LOSSLESS' → exhigh"},
      {QStringLiteral("best"), "exhigh", "下载音质非法，回落默认: platform=qq requested='best' → exhigh"},
      {QStringLiteral(""), "exhigh", "下载音质非法，回落默认: platform=qq requested='' → exhigh"},
      {std::nullopt, "exhigh", "下载音质非法，回落默认: platform=qq requested=None → exhigh"},
  };
  for (const Case& c : cases) {
    // The capture has to exist before the downloader, because the warning is logged during
    // construction. A fresh one per case keeps the lines of earlier cases out of the comparison.
    test::LogCapture log(QStringLiteral("corvalen.download"));
    TrackDownloaderOptions o;
    o.platform = QStringLiteral("qq");
    o.level = c.given;
    TrackDownloader d("http://x", std::nullopt, "/d", o);
    EXPECT_EQ(d.level(), QString::fromLatin1(c.stored));
    // Comparing whole lists also checks the count: a second warning, or one for a valid level,
    // fails the case.
    const QStringList expected = c.warning ? QStringList{QString::fromUtf8(c.warning)} : QStringList{};
    EXPECT_EQ(log.messages(WARNING), expected) << c.given.value_or("<absent>").toStdString();
  }
}

TEST(DownloaderSetup, FailureResults) {
  TrackDownloader d = make();
  const TrackMeta track{.id = QStringLiteral("42"), .title = QStringLiteral("T")};
  // 302 characters, two more than the 300 that detail keeps. The reason carries the text uncut, so
  // the two fields must differ here.
  const QString long_detail = QString(301, QLatin1Char('x')) + QStringLiteral("尾");
  // The code goes in with blanks and in lower case; it is trimmed and upper-cased before it is
  // looked up. Whether the failure is retryable is not passed in but follows from the code.
  const TrackDownload r = d._failure(track, " url_empty ", long_detail, 503);
  EXPECT_EQ(r.track_id, QStringLiteral("42"));
  EXPECT_EQ(r.title, QStringLiteral("T"));
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.path);
  EXPECT_EQ(r.code, QStringLiteral("URL_EMPTY"));
  EXPECT_TRUE(r.retryable);
  EXPECT_EQ(r.detail, QString(300, QLatin1Char('x')));
  EXPECT_EQ(r.reason, QStringLiteral("平台未返回播放地址（") + long_detail + QStringLiteral("）"));
  EXPECT_EQ(r.http_status, 503);
  EXPECT_EQ(r.quality_requested, QStringLiteral("exhigh"));
  // Checks the shape of the timestamp only, not its value.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")).match(r.at).hasMatch());
  const TrackDownload disk = d._failure(track, domain::DownloadCode::DISK_FULL);
  // Without a detail the reason is the plain text for the code, with no empty brackets after it.
  EXPECT_EQ(disk.reason, QStringLiteral("磁盘空间不足"));
  EXPECT_FALSE(disk.retryable);
  EXPECT_EQ(d._failure(track, "nonsense").code, QStringLiteral("UNKNOWN"));
}

TEST(DownloaderGate, LimitsAndReleases) {
  // Fractions are cut, not rounded: 1.9 gives 1 and 2.7 gives 2. Zero and negative values are
  // raised to 1, since a gate with no places would block every acquire() for good.
  for (double given : {0.0, -3.0, 1.0, 1.9}) EXPECT_EQ(PlatformGate(given).limit(), 1) << given;
  EXPECT_EQ(PlatformGate(2.7).limit(), 2);

  PlatformGate idle(2);
  // A release without a holder must leave the count at 0. At -1, a gate of 2 would later admit
  // three holders.
  idle.release();
  EXPECT_EQ(idle.active(), 0);

  PlatformGate gate(2);
  gate.acquire();
  gate.acquire();
  std::atomic<bool> third_in{false};
  std::thread third([&] {
    PlatformGate::Scope place(gate);
    third_in = true;
  });
  // Gives the third thread time to slip through if the gate fails to hold it. A slow start of that
  // thread cannot fail the check, as the flag is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third_in);
  // Has to come before the join: the third thread is waiting for this place, so joining first
  // would never return. Its Scope hands the place back when the thread ends, which leaves one
  // manual acquire for the release below.
  gate.release();
  third.join();
  EXPECT_TRUE(third_in);
  gate.release();
  EXPECT_EQ(gate.active(), 0);

  // A place is given back when the block raises, and the failure reaches the caller unchanged.
  EXPECT_THROW(
      {
        PlatformGate::Scope place(gate);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_EQ(gate.active(), 0);
}

TEST(DownloaderGate, ThrottledWithHoldersInside) {
  test::LogCapture log(QStringLiteral("corvalen.download"));
  PlatformGate gate(3);
  gate.acquire();
  gate.acquire();
  gate.throttle();
  // The limit is already 1 by now, so the second call changes nothing and logs nothing; the single
  // expected warning depends on that.
  gate.throttle();
  EXPECT_EQ(gate.limit(), 1);
  EXPECT_EQ(log.messages(WARNING), QStringList{QStringLiteral("平台连续限流: 本批并发降为 1")});
  std::atomic<bool> in{false};
  std::thread next([&] {
    PlatformGate::Scope place(gate);
    in = true;
  });
  // Two holders were inside when the limit fell from 3 to 1. This release leaves one, which still
  // fills the gate, so the waiting thread gets in only after the second release.
  gate.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(in);  // one earlier holder is still inside
  gate.release();
  next.join();
  EXPECT_TRUE(in);

  test::LogCapture quiet(QStringLiteral("corvalen.download"));
  PlatformGate single(1);
  // A gate that already has one place has nothing to lower, so throttling it stays silent.
  single.throttle();
  EXPECT_TRUE(quiet.messages(WARNING).isEmpty());
}

TEST(DownloaderGate, RateLimitStreak) {
  {
    test::LogCapture log(QStringLiteral("corvalen.download"));
    TrackDownloader d = make();
    d._note_rate_limited();
    // A success resets the streak, so limited, ok, limited counts as 1 and not 2, and the limit
    // stays at 3.
    d._note_rate_ok();
    d._note_rate_limited();
    EXPECT_EQ(d.rate_streak(), 1);
    EXPECT_EQ(d.gate().limit(), 3);
    d._note_rate_limited();
    // The streak goes on to 3 here, past the point of throttling, yet the log must still hold one
    // warning.
    d._note_rate_limited();
    EXPECT_EQ(d.gate().limit(), 1);
    EXPECT_EQ(log.messages(WARNING), QStringList{QStringLiteral("平台连续限流: 本批并发降为 1")});
  }
  // Two threads meeting a rate limit at once throttle once.
  test::LogCapture log(QStringLiteral("corvalen.download"));
  TrackDownloader d = make();
  // In either order the two calls take the streak from 0 to 2, which is enough to throttle. If one
  // update were lost, the streak would stop at 1 and the limit would stay at 3.
  std::thread a([&] { d._note_rate_limited(); });
  std::thread b([&] { d._note_rate_limited(); });
  a.join();
  b.join();
  EXPECT_TRUE(eventually([&] { return d.gate().limit() == 1; }));
  EXPECT_EQ(log.messages(WARNING).size(), 1);
}

// ---------------------------------------------------------------------------------------------
// Naming

TEST(DownloaderNaming, Stems) {
  struct Case {
    const char* artist;
    const char* title;
    const char* id;
    QString stem;
  };
  // Each forbidden character becomes one dash, then blanks and dots are trimmed from the ends.
  // "../../x" turns into "..-..-x" and, without its leading dots, "-..-x". A title with nothing
  // left gives way to the id, and an id with nothing left to a hash of it.
  const Case cases[] = {
      {"A / B", "T", "1", QStringLiteral("A - B - T")},
      {"", "T", "1", QStringLiteral("T")},
      {"", "What? Yes: <no>", "1", QStringLiteral("What- Yes- -no-")},
      {"   ", "T", "1", QStringLiteral("- T")},  // blanks count as an artist, then go with the trim
      {"", " . ", "123", QStringLiteral("123")},
      {"", "", "abc", QStringLiteral("abc")},
      // The id is outside input as well: it cannot name a path elsewhere.
      {"", "", "../../x", QStringLiteral("-..-x")},
      {"", "..", "..", domain::hash_fallback(QStringLiteral(".."))},
  };
  TrackDownloader d = make();
  for (const Case& c : cases) {
    const TrackMeta t{
        .id = QString::fromUtf8(c.id), .title = QString::fromUtf8(c.title), .artist = QString::fromUtf8(c.artist)};
    EXPECT_EQ(d._target_stem(t), c.stem) << c.artist << "|" << c.title << "|" << c.id;
  }
}

TEST(DownloaderNaming, TargetsStayInTheFolderWithAKnownExtension) {
  test::TempAppData app;
  const stdfs::path dest = app.root() / "dl";
  TrackDownloader d = make("netease", 3, std::nullopt, dest);
  const TrackMeta t{.id = QStringLiteral("1"), .title = QStringLiteral("T"), .artist = QStringLiteral("A")};
  // The extension is lower-cased, and an unknown or empty one becomes mp3. The test has not
  // created the folder yet, so a target can be named before it exists.
  EXPECT_EQ(d._target_path(t, QStringLiteral("FLAC")), dest / "A - T.flac");
  EXPECT_EQ(d._target_path(t, QStringLiteral("exe")), dest / "A - T.mp3");
  EXPECT_EQ(d._target_path(t, QStringLiteral("")), dest / "A - T.mp3");
  // A link planted under the target's name that leads to a file out of the folder is neither
  // a download nor a target: its file is never tagged or replaced.
  test::write_bytes(app.root() / "elsewhere.mp3", "ID3 not ours");
  stdfs::create_directories(dest);
  // The link needs a known extension; an unknown one would turn into mp3 and never meet it. The
  // file behind it has content, so it is not refused merely for being empty.
  stdfs::create_symlink(app.root() / "elsewhere.mp3", dest / "A - T.ogg");
  EXPECT_FALSE(d._target_path(t, QStringLiteral("ogg")));
  EXPECT_FALSE(d._existing_audio(t));
}

TEST(DownloaderNaming, ExistingAudio) {
  test::TempAppData app;
  const stdfs::path dest = app.root() / "dl";
  TrackDownloader d = make("netease", 3, std::nullopt, dest);
  const TrackMeta t{.id = QStringLiteral("1"), .title = QStringLiteral("T"), .artist = QStringLiteral("A")};
  EXPECT_FALSE(d._existing_audio(t));  // the folder does not exist yet

  // Four near misses, each with its own flaw, so the check below fails if any one of them is
  // accepted. The spellings mp3, Mp3 and MP3 are separate files only on a case-sensitive file
  // system.
  test::write_bytes(dest / "A - T.mp3", "");            // empty
  test::write_bytes(dest / "A - T.flac.part", "abcd");  // a broken transfer
  test::write_bytes(dest / "A - T.Mp3", "abcd");        // mixed case
  stdfs::create_directories(dest / "A - T.ogg");        // a folder
  EXPECT_FALSE(d._existing_audio(t));

  test::write_bytes(dest / "A - T.MP3", "abcd");
  EXPECT_EQ(d._existing_audio(t), dest / "A - T.MP3");
  test::write_bytes(dest / "A - T.flac", "abcd");
  // In raw byte order "MP3" would come before "flac", so the expected winner rests on an order
  // that does not compare plain bytes.
  EXPECT_EQ(d._existing_audio(t), dest / "A - T.flac");  // the first in name order wins

  // A downloader on another folder looks only there.
  EXPECT_FALSE(make("netease", 3, std::nullopt, app.root() / "other")._existing_audio(t));
}

TEST(DownloaderNaming, DefaultFolderIsStableAndNotCreated) {
  // Must be alive before the first call, as the default folder is expected under this temporary
  // data directory.
  test::TempAppData app;
  const stdfs::path a = default_download_dir(QStringLiteral("qq"));
  EXPECT_EQ(a, app.data_dir() / "downloads" / "qq");
  EXPECT_EQ(default_download_dir(QStringLiteral("qq")).string(), a.string());
  EXPECT_EQ(default_download_dir(), app.data_dir() / "downloads" / "netease");
  // Asking for the path only computes it; even the shared parent folder is not created.
  EXPECT_FALSE(stdfs::exists(app.data_dir() / "downloads"));
}
