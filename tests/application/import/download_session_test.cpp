/*
 * Runs the filling-in of missing songs for a playlist against a real library file, with a fake
 * provider, clock and downloader. The fixture imports the playlists, then replaces the session's
 * process-wide clock and downloader factory, and puts the old ones back at the end. The session
 * asks the fixture's fields through callbacks, so a test changes a field and calls the session
 * again. Whether a downloader was built, which skip was told and what was logged show how far a
 * call got.
 */
#include "application/import/download_session.h"

#include "application/downloads/downloader.h"
#include "support/import_fixture.h"
#include "support/log_capture.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace corvalen::application {
namespace {

using providers::platform::FakeProvider;
using providers::platform::PlatformCredential;
using test::fake_track;
using test::ImportLibrary;
using test::LogCapture;

// A fake platform whose session cookie is set by the test.
class CookieProvider : public FakeProvider {
 public:
  using FakeProvider::FakeProvider;
  // Empty means not logged in, as long as no stored credential is given either.
  QString cookie;
  QString session_cookie() override { return cookie; }
};

// The arguments of one call to the downloader factory, kept for the tests to compare.
struct Built {
  QString base, cookie, platform, level;
  std::filesystem::path dest;
};

// A library with two netease playlists (each with one song missing) and a local one; a session
// over it whose clock and downloader the test controls.
struct SessionFixture {
  // Stays first: the local playlist below is added to it while the members are being initialised.
  ImportLibrary lib;
  std::shared_ptr<CookieProvider> provider = std::make_shared<CookieProvider>(
      std::vector<PlaylistMeta>{{"p1", "一", 0, {}, {}, {}}, {"p2", "二", 0, {}, {}, {}}},
      FakeProvider::TrackTable{{"p1", {fake_track("a", "a", "x")}}, {"p2", {fake_track("b", "b", "y")}}});
  int64_t first = 0, second = 0;
  int64_t local = lib.add_playlist(QStringLiteral("本地"));
  // Seconds, read anew by the session at each call, so setting it moves time on.
  double clock = 1000.0;
  // Grows by one for each downloader made, so an unchanged size proves that a call stopped
  // earlier.
  std::vector<Built> built;
  std::optional<PlatformCredential> credential;
  std::pair<bool, QString> service{true, QStringLiteral("http://127.0.0.1:3000")};
  // This and make_provider are functions so that a test can put in one that throws.
  std::function<std::optional<PlatformCredential>()> read_credential = [this] { return credential; };
  std::function<void()> make_provider = [] {};

  SessionFixture() {
    provider->platform_id = QStringLiteral("netease");
    provider->cookie = QStringLiteral("MUSIC_U=own");
    PlaylistImporter importer(lib.db(), provider);
    // Importing gives the playlist its library id, which the session takes. The song itself is not
    // in the library and stays missing.
    first = importer.import_playlist(provider->playlists[0]).playlist_id;
    second = importer.import_playlist(provider->playlists[1]).playlist_id;
    // The hook is shared by the whole process, and set returns the previous one, which has to be
    // kept for the destructor.
    old_clock_ = DownloadSession::monotonic_clock().set([this] { return clock; });
    old_factory_ = DownloadSession::downloader_factory().set(
        [this](const QString& base, const QString& cookie, const std::filesystem::path& dest, const QString& platform,
               std::shared_ptr<PlatformProvider>, const QString& level) -> std::unique_ptr<SongDownloader> {
          built.push_back({base, cookie, platform, level, dest});
          return std::make_unique<test::FakeSongDownloader>(dest);
        });
  }
  // Both hooks refer to this object and must not stay behind it. Two fixtures may live at once, as
  // in one test below: the later one is destroyed first and puts back the hooks of the earlier
  // one.
  ~SessionFixture() {
    DownloadSession::monotonic_clock().set(old_clock_);
    DownloadSession::downloader_factory().set(old_factory_);
  }

  // The callbacks hold a pointer to the fixture, so the session must not outlive it. They read the
  // fields when called, so a change made after this point still takes effect.
  DownloadSession session(double cooldown_s = DEFAULT_COOLDOWN_S) {
    return DownloadSession(lib.db(), {.provider_for = [this](const QString&) -> std::shared_ptr<PlatformProvider> {
                                        make_provider();
                                        return provider;
                                      },
                                      .credential_for = [this](const QString&) { return read_credential(); },
                                      .ensure_service = [this](const QString&) { return service; },
                                      .quality_for = [](const QString&) { return QStringLiteral("lossless"); },
                                      .cooldown_s = cooldown_s});
  }

 private:
  std::function<double()> old_clock_;
  DownloadSession::DownloaderFactory old_factory_;
};

TEST(DownloadSession, CoolDownPerPlaylist) {
  struct Step {
    // The clock at this step in absolute seconds, not the time since the step before.
    double at;
    char playlist;  // '1', '2' or 'l' (local)
    bool force;
    bool runs;  // a downloader was built
    bool skipped_by_cool_down;
  };
  struct Case {
    const char* label;
    double cooldown_s;
    std::vector<Step> steps;
  };
  // The cool-down counts from the last attempt that was let through. After one at 100, a call at
  // 129.9 is skipped and one at 130.0 runs; the skips between do not push the limit on. A forced
  // call at 110 does: 135 is only 25 s later and is skipped, though 35 s have passed since 100. A
  // first call at clock 0 runs, so "no attempt yet" is not the same as "an attempt at 0".
  for (const Case& c : std::vector<Case>{
           {"a clock at 0 before any attempt proceeds", 30.0, {{0.0, '1', false, true, false}}},
           {"10 s later skips, 30 s later proceeds",
            30.0,
            {{100.0, '1', false, true, false},
             {110.0, '1', false, false, true},
             {129.9, '1', false, false, true},
             {130.0, '1', false, true, false}}},
           {"another playlist is not blocked",
            30.0,
            {{100.0, '1', false, true, false}, {100.0, '2', false, true, false}}},
           {"a forced call proceeds and restarts the clock",
            30.0,
            {{100.0, '1', false, true, false}, {110.0, '1', true, true, false}, {135.0, '1', false, false, true}}},
           {"an attempt that finds nothing to do blocks a repeat",
            30.0,
            {{100.0, 'l', false, false, false}, {105.0, 'l', false, false, true}}},
           {"a cool-down of 0 never skips", 0.0, {{100.0, '1', false, true, false}, {100.0, '1', false, true, false}}},
       }) {
    SCOPED_TRACE(c.label);
    SessionFixture f;
    DownloadSession session = f.session(c.cooldown_s);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at);
      const int64_t id = s.playlist == '1' ? f.first : s.playlist == '2' ? f.second : f.local;
      f.clock = s.at;
      // The list grows over the steps of a case, so each step compares with the size just before
      // its own call.
      const size_t built = f.built.size();
      // Made anew for each step, so that a line from an earlier skip is not counted again.
      LogCapture log(QStringLiteral("corvalen.application.download_session"));
      std::vector<DownloadSkip> skips;
      const auto summary = session.download_missing(
          id, {.force = s.force, .on_skipped = [&](DownloadSkip why) { skips.push_back(why); }});
      EXPECT_EQ(f.built.size() > built, s.runs);
      // A skipped call tells its cause exactly once, and a call that runs tells none.
      EXPECT_EQ(skips.size(), s.runs ? 0u : 1u);
      if (!s.runs) {
        EXPECT_EQ(skips.at(0), s.skipped_by_cool_down ? DownloadSkip::COOL_DOWN : DownloadSkip::NOT_PLATFORM);
      }
      EXPECT_EQ(summary.has_value(), s.runs);
      // The line belongs to the cool-down alone: the local playlist's first call is skipped
      // without it.
      EXPECT_EQ(log.has(INFO, QStringLiteral("跳过重复补歌：歌单 %1 距上次不足 %2 秒").arg(id).arg(c.cooldown_s)),
                s.skipped_by_cool_down);
    }
  }
}

TEST(DownloadSession, BuildsTheDownloaderAndFillsThePlaylist) {
  SessionFixture f;
  LogCapture log(QStringLiteral("corvalen.application.download_session"));
  // The session is a temporary and lives until the call has returned, which is enough here.
  const auto summary = f.session().download_missing(f.first);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->ok, 1);
  ASSERT_EQ(f.built.size(), 1u);
  EXPECT_EQ(f.built[0].base, QStringLiteral("http://127.0.0.1:3000"));
  EXPECT_EQ(f.built[0].cookie, QStringLiteral("MUSIC_U=own"));  // no stored credential: the provider's
  EXPECT_EQ(f.built[0].platform, QStringLiteral("netease"));
  EXPECT_EQ(f.built[0].level, QStringLiteral("lossless"));
  EXPECT_EQ(f.built[0].dest, default_download_dir(QStringLiteral("netease")));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("一键同步: 先补齐缺失歌曲 '一'")));
  auto conn = f.lib.connect();
  EXPECT_EQ(storage::PlaylistEntryRepo(*conn).counts(f.first), (std::pair<int, int>{1, 1}));

  // A stored credential's cookie wins.
  SessionFixture g;
  // The provider of this fixture still has its own cookie, so the check below shows which of the
  // two is taken first.
  g.credential = PlatformCredential{.cookie = QStringLiteral("MUSIC_U=stored")};
  g.session().download_missing(g.first);
  ASSERT_EQ(g.built.size(), 1u);
  EXPECT_EQ(g.built[0].cookie, QStringLiteral("MUSIC_U=stored"));
}

TEST(DownloadSession, SkipsAndFailures) {
  struct Case {
    const char* label;
    std::function<void(SessionFixture&)> arrange;
    int level;  // of the line logged; 0: the failure leaves
    // Empty where the whole text is not compared: either the failure leaves, or only the start of
    // the line is checked.
    QString line;
    std::optional<DownloadSkip> skip = std::nullopt;  // the cause told, for a skip
  };
  for (const Case& c : std::vector<Case>{
           {"service unavailable",
            [](SessionFixture& f) {
              f.service = {false, QStringLiteral("端口被占用")};
            },
            WARNING, QStringLiteral("内置netease服务不可用，跳过自动下载: 端口被占用"), DownloadSkip::NO_SERVICE},
           {"not logged in", [](SessionFixture& f) { f.provider->cookie.clear(); }, INFO,
            QStringLiteral("未登录 netease 账号或没有可用下载凭据，跳过自动下载（仍同步已匹配曲目）"),
            DownloadSkip::NOT_LOGGED_IN},
           {"credential file unreadable",
            [](SessionFixture& f) {
              f.read_credential = []() -> std::optional<PlatformCredential> {
                // This type derives from std::runtime_error, yet it ends in a skip while the plain
                // runtime_error of the next case leaves the call. A handler for the base type
                // would swallow both.
                throw std::filesystem::filesystem_error("读不了", std::make_error_code(std::errc::permission_denied));
              };
            },
            WARNING, QString(), DownloadSkip::NO_CREDENTIAL},
           {"another credential failure",
            [](SessionFixture& f) {
              f.read_credential = []() -> std::optional<PlatformCredential> { throw std::runtime_error("坏了"); };
            },
            0, QString()},
           {"provider failure", [](SessionFixture& f) { f.make_provider = [] { throw std::runtime_error("无"); }; }, 0,
            QString()},
       }) {
    SCOPED_TRACE(c.label);
    SessionFixture f;
    c.arrange(f);
    LogCapture log(QStringLiteral("corvalen.application.download_session"));
    DownloadSession session = f.session();
    std::optional<DownloadSkip> told;
    const SessionDownloadOptions options{.on_skipped = [&](DownloadSkip why) { told = why; }};
    if (c.level == 0) {
      // The exception reaches the caller and no skip is told, so a failure cannot be mistaken for
      // a reason to skip.
      EXPECT_THROW(session.download_missing(f.first, options), std::runtime_error);
      EXPECT_FALSE(told);
    } else {
      EXPECT_FALSE(session.download_missing(f.first, options));
      EXPECT_EQ(told, c.skip);
      if (!c.line.isEmpty()) {
        EXPECT_TRUE(log.has(c.level, c.line)) << log.messages(c.level).join('\n').toStdString();
      } else {
        // Only the start is compared, because the rest carries the system's error text, which
        // differs between platforms.
        EXPECT_TRUE(log.messages(c.level).first().startsWith(QStringLiteral("读取平台凭据失败（跳过自动下载）: ")));
      }
    }
    // Holds for all cases: each of these checks comes before the downloader is built.
    EXPECT_TRUE(f.built.empty());
  }
}

TEST(DownloadSession, UsableExplainsWhyNot) {
  SessionFixture f;
  // Three playlists that differ in one point each: a platform but no id, another platform with an
  // id, and a device, whose songs count as local in spite of its id.
  const int64_t no_id = f.lib.add_playlist(QStringLiteral("无 id"), "netease");
  const int64_t qq = f.lib.add_playlist(QStringLiteral("QQ"), "qq", QStringLiteral("9"));
  const int64_t device = f.lib.add_playlist(QStringLiteral("设备"), "device", QStringLiteral("d1"));
  DownloadSession session = f.session();
  EXPECT_EQ(session.usable(f.first), (std::pair<bool, QString>{true, QString()}));
  // An id that no playlist has gives a reason, not an exception.
  EXPECT_EQ(session.usable(999), (std::pair<bool, QString>{false, QStringLiteral("歌单不存在或库读取失败")}));
  EXPECT_EQ(session.usable(f.local), (std::pair<bool, QString>{false, QStringLiteral("这个歌单的歌曲都在本地")}));
  EXPECT_EQ(session.usable(device), (std::pair<bool, QString>{false, QStringLiteral("这个歌单的歌曲都在本地")}));
  EXPECT_EQ(session.usable(no_id), (std::pair<bool, QString>{false, QStringLiteral("歌单没有平台 id")}));
  f.provider->cookie.clear();
  EXPECT_EQ(session.usable(qq), (std::pair<bool, QString>{false, QStringLiteral("未登录 qq 账号")}));
  f.make_provider = [] { throw std::runtime_error("没装"); };
  // The cookie is still empty here, yet the provider's failure is the reason given: the provider
  // is created before the login is checked.
  EXPECT_EQ(session.usable(qq), (std::pair<bool, QString>{false, QStringLiteral("创建平台 provider 失败：没装")}));
  // Asking whether a playlist is usable builds no downloader.
  EXPECT_TRUE(f.built.empty());

  // A library that cannot be read gives no identity and one WARNING.
  std::filesystem::remove(f.lib.db());
  LogCapture log(QStringLiteral("corvalen.application.download_session"));
  EXPECT_FALSE(session.playlist(f.first));
  EXPECT_EQ(log.messages(WARNING).size(), 1);
}

}  // namespace
}  // namespace corvalen::application
