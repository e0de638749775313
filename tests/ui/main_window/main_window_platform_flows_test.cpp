// The window's platform flows over fakes: the missing-song download with its result dialog and
// retry, the one-click preparation, the favourites import after a login, and the two import
// dialogs as the window opens, keeps and releases them.
#include "ui/main_window/main_window.h"

#include "application/import/download_session.h"
#include "application/import/playlist_import.h"
#include "providers/platform/consent.h"
#include "providers/platform/fake.h"
#include "providers/platform/settings.h"
#include "support/download_fixtures.h"
#include "support/http_stand_in.h"
#include "support/import_fixture.h"
#include "support/platform_account_fakes.h"
#include "support/platform_api_scripts.h"
#include "ui/platforms/download_result_dialog.h"
#include "ui/common/flash.h"
#include "ui/platforms/import_playlist_dialog.h"
#include "ui/library_window_fixture.h"
#include "ui/platforms/share_import_dialog.h"

#include <QCoreApplication>
#include <QListWidget>
#include <QPushButton>

namespace corvalen::ui {
namespace {

namespace platform = providers::platform;
using application::DownloadSession;
using application::DownloadSummary;
using application::TrackDownload;
using test::wait_until;
namespace routes = test::netease_routes;

// A fake NetEase account whose session cookie the test sets.
class CookieProvider : public platform::FakeProvider {
 public:
  using FakeProvider::FakeProvider;
  // A non-empty cookie counts as logged in to the download flow. Windows already built share this
  // object through provider_, so clearing the member changes what they see too.
  QString cookie = QStringLiteral("MUSIC_U=own");
  QString session_cookie() override { return cookie; }
};

// Public: the case tables arrange a fixture through a reference to it.
class PlatformFlows : public test::LibraryWindowTest {
 public:
  // Replaces two process-wide seams, the downloader factory and the clock. Each set() hands back
  // the previous value, which is kept so that TearDown can put it back.
  void SetUp() override {
    LibraryWindowTest::SetUp();
    provider_->platform_id = QStringLiteral("netease");
    // The lambda captures this, so it must not stay installed after the fixture is gone. Only the
    // base URL, the cookie and the destination matter here; the other arguments are ignored.
    old_factory_ = DownloadSession::downloader_factory().set(
        [this](const QString& base, const QString& cookie, const std::filesystem::path& dest, const QString&,
               std::shared_ptr<platform::PlatformProvider>,
               const QString&) -> std::unique_ptr<application::SongDownloader> {
          auto d = std::make_unique<test::FakeSongDownloader>(dest);
          // The callback holds a raw pointer because d is moved to the caller below. It stays
          // valid because the callback is stored inside the very object it points to.
          d->run = [this, raw = d.get()](const std::vector<platform::TrackMeta>& tracks, const auto&, const auto&) {
            QStringList ids;
            for (const auto& t : tracks) ids << t.id;
            // Recorded before run_ is consulted, so a batch that throws or reports itself blocked
            // still counts as asked for.
            asked_.push_back(ids);
            // Read at the moment of the run, not when the downloader is built, so a test can set
            // or clear run_ without replacing the factory.
            if (run_) return run_(tracks);
            // Every song arrives as a tagged file.
            DownloadSummary s;
            s.total = s.ok = int(tracks.size());
            for (const auto& t : tracks) raw->write(t);
            return s;
          };
          bases_.push_back(base + QLatin1Char('|') + cookie);
          return d;
        });
    // Time stands still unless a test adds to now_, which makes the 30 second cool-down between
    // downloads exact and free of real waiting.
    old_clock_ = DownloadSession::monotonic_clock().set([this] { return now_; });
  }
  // The base tears down first, while both seams are still in place, so anything it still finishes
  // meets the fakes and not the real downloader or clock.
  void TearDown() override {
    LibraryWindowTest::TearDown();
    DownloadSession::downloader_factory().set(std::move(old_factory_));
    DownloadSession::monotonic_clock().set(std::move(old_clock_));
  }

  // Builds the window on first use. A test that swaps service_ must do so before the first call or
  // after window_.reset(), since a window keeps the service pointer it was built with.
  MainWindow& win() {
    if (!window_) {
      MainWindowOptions options;
      options.platform_provider = provider_;
      options.platform_service = service_;
      window_ = std::make_unique<MainWindow>(db(), options);
      // Startup discovery has to be over before a test acts, or its work could mix with the tasks
      // and messages the test looks at.
      EXPECT_TRUE(test::discovery_settled(*window_));
    }
    return *window_;
  }
  // The fake account's playlist imported into the library: two songs, neither local.
  int64_t platform_playlist() {
    // Imports straight through the importer and not through the window, so no task, message or
    // dialog of the window comes from this step.
    application::PlaylistImporter importer(db(), provider_);
    return importer.import_playlist(provider_->playlists[0]).playlist_id;
  }
  // A clear busy flag is not enough: the worker must have settled and the queue of follow-ups must
  // be empty. A sync accepted after the preparation, for example, runs only once the preparation
  // has ended, and a check of busy alone could fall into that gap.
  bool idle() {
    auto& t = A::tasks(win());
    return !t.busy && (!t.worker || t.worker_settled) && t.after_epilogue.empty();
  }
  // Waits until no foreground task runs and no import dialog the window let go of still works.
  void settle() {
    // A fatal assertion in a helper leaves only the helper. After a timeout the calling test goes
    // on, and its own expectations then fail as well.
    ASSERT_TRUE(wait_until(
        [&] {
          return idle() && A::platforms(win()).retired_import_dialogs.empty() && !A::platforms(win()).import_dialog;
        },
        20000));
  }
  // The next n modal runs close their dialog at once, as the user would.
  void close_dialogs(int n) {
    // Answers are queued and taken in order, one per modal run, so n has to match the number of
    // dialogs the test expects to open.
    for (int i = 0; i < n; ++i)
      dialogs_->exec_answers.push_back([](QDialog& d) {
        d.close();
        return int(QDialog::Rejected);
      });
  }
  QStringList history() { return A::feedback(win())->history(); }
  // An empty uid is a valid input here: it produces the stored login without a user id that
  // several case tables need.
  void store_credential(const QString& cookie, const QString& uid) {
    platform::PlatformCredential c;
    c.platform = QStringLiteral("netease");
    c.cookie = cookie;
    c.user_id = uid;
    platform::CredentialStore().save(c);
  }
  // Consent is recorded for the account named by the stored credential, so store_credential has to
  // come first. Clearing the credential store does not withdraw it: once the same account is
  // stored again, the consent applies again.
  void grant_consent() {
    const auto credential = platform::CredentialStore().load();
    platform::ConsentStore().record(QStringLiteral("netease"), platform::account_ref_from_credential(credential),
                                    contracts::ConsentState::GRANTED);
  }
  // Replaces the whole device list with this single entry. Callers do this before they build the
  // window.
  void add_device() {
    DiscoveredDevice d;
    d.device_key = QStringLiteral("swim");
    d.label = QStringLiteral("游泳耳机");
    d.mount_path = QString::fromStdString((appdata_.root() / "dev").string());
    devices_ = {d};
  }
  // A foreground task held until the latch opens.
  void hold_task(test::Latch& latch) {
    // Capturing the reference parameter by reference binds to the caller's latch, so the task
    // stays valid after this helper returns. The caller must keep the latch alive and release it
    // before settle(), which otherwise waits in vain for the task to end.
    ASSERT_TRUE(win()._run_async(QStringLiteral("同步中..."), Operation{QStringLiteral("hold"), [&](TaskCall&) {
                                                                          latch.wait();
                                                                          return QVariant();
                                                                        }}));
  }
  // Lists modal runs only; message boxes are read through boxes(). Both draw on the same fake, so
  // clearing dialogs_->shown starts both afresh.
  QStringList execs() const {
    QStringList out;
    for (const auto& s : dialogs_->shown)
      if (s.kind == QLatin1String("exec")) out << s.title;
    return out;
  }

  std::shared_ptr<CookieProvider> provider_ = std::make_shared<CookieProvider>(
      std::vector<platform::PlaylistMeta>{{"p1", "晨泳", 0, {}, {}, {}}},
      platform::FakeProvider::TrackTable{{"p1", {test::fake_track("a", "甲"), test::fake_track("b", "乙")}}});
  // The pair given to a LatchService is the outcome of its start: true with the base URL, or false
  // with the error text. A further true holds the start until release() is called.
  std::shared_ptr<test::LatchService> service_ = std::make_shared<test::LatchService>();
  // While empty, each batch succeeds and writes its files. A test sets it to return another
  // summary or to throw.
  std::function<DownloadSummary(const std::vector<platform::TrackMeta>&)> run_;
  // One entry per downloader run, with the song ids in the order they were asked for. Its size
  // therefore tells how many batches reached the downloader.
  std::vector<QStringList> asked_;
  QStringList bases_;

 private:
  DownloadSession::DownloaderFactory old_factory_;
  std::function<double()> old_clock_;
};

// ---- missing songs ----

TEST_F(PlatformFlows, DownloadMissingOutcomes) {
  // A batch stopped by a lost login: its single result carries no song id, and the abort text is
  // what both the receipt and the message box must repeat.
  DownloadSummary blocked;
  blocked.total = blocked.blocked = blocked.failed = 1;
  blocked.aborted = QStringLiteral("登录已过期，请重新登录");
  blocked.results = {test::failed_download(QString(), QString(), QStringLiteral("NOT_LOGGED_IN"), true,
                                           QStringLiteral("NOT_LOGGED_IN"))};
  struct Case {
    const char* label;
    std::function<void(PlatformFlows&)> arrange;
    QString receipt;    // the status line afterwards (headline of the receipt)
    QStringList boxes;  // title|text
    bool downloads;     // the downloader ran
  };
  // The first two cases never reach the downloader and share one receipt. The third reaches it and
  // is turned away there, so it alone gets a box as well as a receipt.
  for (const Case& c : std::vector<Case>{
           {"not logged in",
            [](PlatformFlows& t) { t.provider_->cookie.clear(); },
            QStringLiteral("下载未开始：未登录平台账号，或当前不是平台歌单"),
            {},
            false},
           {"the service does not start",
            [](PlatformFlows& t) {
              // Takes effect because the window was reset before arrange runs and is built again
              // only by the later call to win().
              t.service_ = std::make_shared<test::LatchService>(std::pair{false, QStringLiteral("坏")});
            },
            QStringLiteral("下载未开始：未登录平台账号，或当前不是平台歌单"),
            {},
            false},
           {"the login was lost before the batch",
            [blocked](PlatformFlows& t) { t.run_ = [blocked](const auto&) { return blocked; }; },
            QStringLiteral("下载未开始：登录已过期，请重新登录"),
            {QStringLiteral("需要重新登录|登录已过期，请重新登录")},
            true},
           // Last: its songs become local.
           {"all songs downloaded", {}, QStringLiteral("下载完成：成功 2 首"), {}, true},
       }) {
    SCOPED_TRACE(c.label);
    PlatformFlows& t = *this;
    // A new window per case brings an empty status history, so the check for the message about a
    // skipped step cannot find one left by an earlier case.
    window_.reset();
    dialogs_->shown.clear();
    asked_.clear();
    provider_->cookie = QStringLiteral("MUSIC_U=own");
    service_ = std::make_shared<test::LatchService>();
    run_ = nullptr;
    // Moves well past the 30 second cool-down, so a download in one case cannot cause a refusal in
    // the next.
    now_ += 100;
    if (c.arrange) c.arrange(t);
    const int64_t id = platform_playlist();
    win().on_download_missing(id);
    settle();
    EXPECT_EQ(history().last().section('\n', 0, 0), c.receipt);
    // A step that did not run says so in the status line first.
    EXPECT_EQ(history().contains(QStringLiteral("未下载：未登录或不是平台歌单")), !c.downloads);
    EXPECT_EQ(dialogs_->boxes(), c.boxes);
    // Asks whether the downloader was run, not whether songs arrived: the lost-login case counts
    // as run although it delivers nothing.
    EXPECT_EQ(!asked_.empty(), c.downloads);
    // No case opens the result dialog, not even the blocked batch, although its summary counts one
    // failure.
    EXPECT_TRUE(execs().isEmpty());
  }
}

TEST_F(PlatformFlows, DownloadMissingRefusals) {
  // No current playlist leaves only a log line, whereas a playlist with nothing to fetch, or an id
  // that does not exist, gets a message box.
  const int64_t local = storage::PlaylistRepo(*conn_).create(QStringLiteral("本地"));
  MainWindow& w = win();
  w.on_download_missing(std::nullopt);
  EXPECT_TRUE(logs_.has(INFO, QStringLiteral("UI 点击: 下载歌单缺失歌曲（无当前歌单，忽略）")));
  EXPECT_TRUE(dialogs_->boxes().isEmpty());
  // The id 999 belongs to no row, as the database holds a single playlist at this point. It is
  // answered exactly like a local playlist and starts no task.
  for (const int64_t id : {local, int64_t(999)}) {
    w.on_download_missing(id);
    EXPECT_EQ(dialogs_->boxes().last(), QStringLiteral("无需下载|这个歌单的歌曲都在本地。"));
  }
  EXPECT_EQ(dialogs_->boxes().size(), 2);
  EXPECT_FALSE(A::tasks(w).busy);

  // Another foreground task runs: the busy box, and nothing is downloaded.
  const int64_t id = platform_playlist();
  test::Latch latch;
  // Occupies the single foreground slot, so the next click must be refused at once and not queued:
  // after the release asked_ is still empty.
  hold_task(latch);
  w.on_download_missing(id);
  EXPECT_EQ(dialogs_->boxes().last(), QStringLiteral("忙|有任务进行中，请稍候"));
  latch.release();
  settle();
  EXPECT_TRUE(asked_.empty());
}

TEST_F(PlatformFlows, ASecondClickWithinTheCoolDownSaysSo) {
  const int64_t id = platform_playlist();
  MainWindow& w = win();
  w.on_download_missing(id);
  settle();
  // Ten seconds are less than the 30 required, so the second click is refused before a downloader
  // runs and asked_ keeps its one entry.
  now_ += 10;
  w.on_download_missing(id);
  settle();
  EXPECT_EQ(history().last(), QStringLiteral("下载未开始：距上次下载不足 30 秒，请稍后再试"));
  EXPECT_FALSE(history().contains(QStringLiteral("未下载：未登录或不是平台歌单")));
  EXPECT_EQ(asked_.size(), 1u);
}

TEST_F(PlatformFlows, FailedSongsOpenTheResultDialogWhoseRetryTakesOnlyTheRetryable) {
  const int64_t id = platform_playlist();
  // Both songs fail on every run, but only b with a code marked retryable. The retry must
  // therefore send b alone, and it fails again in the same way.
  run_ = [](const std::vector<platform::TrackMeta>& tracks) {
    std::vector<TrackDownload> results;
    for (const auto& t : tracks) {
      const bool retryable = t.id == QLatin1String("b");
      const QString code = retryable ? QStringLiteral("TIMEOUT") : QStringLiteral("NO_SOURCE");
      results.push_back(test::failed_download(t.id, t.id, code, retryable, code));
    }
    return test::download_summary(QString(), results);
  };
  int dialogs_opened = 0;
  // Only one answer is queued. The second result dialog falls back to the fake's default answer,
  // which is why dialogs_opened ends at 1 while execs() lists two runs, and why the retries do not
  // go on for ever.
  dialogs_->exec_answers.push_back([&](QDialog& d) {
    ++dialogs_opened;
    auto* result = dynamic_cast<DownloadResultDialog*>(&d);
    EXPECT_TRUE(result);
    // The click happens while the modal run is still active, as it would for a user. The retry
    // then runs as a task of its own, which settle() waits for.
    if (result) result->retry_button()->click();
    return int(QDialog::Accepted);
  });
  MainWindow& w = win();
  w.on_download_missing(id);
  settle();
  // The first batch asked for both, the forced retry (inside the cool-down) only the retryable one;
  // it failed again and opened a dialog of its own.
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(asked_[0], (QStringList{"a", "b"}));
  EXPECT_EQ(asked_[1], QStringList{"b"});
  EXPECT_EQ(execs(), (QStringList{QStringLiteral("下载结果"), QStringLiteral("下载结果")}));
  EXPECT_EQ(dialogs_opened, 1);
  EXPECT_TRUE(history().last().startsWith(QStringLiteral("下载完成：成功 0 首 · 可重试 1")))
      << history().last().toStdString();
  EXPECT_TRUE(logs_.has(INFO, QStringLiteral("UI 点击: 重试可重试项 playlist=%1 共 1 首").arg(id)));
  // An empty retry list must start nothing. The idle check follows directly, without settle(), so
  // a task started by mistake would not be hidden by waiting for it.
  w._retry_download_failures(id, {});
  EXPECT_TRUE(idle());
  EXPECT_EQ(asked_.size(), 2u);
}

// ---- the one-click preparation ----

// A NetEase account on a stand-in server whose favourites hold three songs, one of them local.
class Favourites : public PlatformFlows {
 public:
  void SetUp() override {
    PlatformFlows::SetUp();
    // Special type 5 marks the favourites list in this answer. A later test replaces it with a
    // list of type 0, which is then not accepted as favourites.
    routes::user_playlists(server_, {R"({"id":9,"name":"我喜欢的音乐","specialType":5,"trackCount":3})"});
    auto songs = routes::numbered_songs(3);
    for (auto& song : songs) song.dt = 0;  // the written files (a second long) then match
    routes::shared_playlist(server_, "我喜欢的音乐", songs);
    const int64_t source = music_folder(QStringLiteral("music"));
    // The local track copies the title and artist of song 1 and has the same zero duration, so the
    // import matches exactly 1 of the 3 songs and leaves 2 to download.
    tracks(source, root(QStringLiteral("music")), 1, {}, [](int, domain::Track& t) {
      t.title = QStringLiteral("歌1");
      t.artist = QStringLiteral("歌手1");
      t.duration_ms = 0;
    });
    service_ = std::make_shared<test::LatchService>(std::pair{true, QString::fromStdString(server_.base_url())});
  }
  int64_t playlists() { return count("SELECT COUNT(*) FROM playlists"); }

  test::HttpStandIn server_;
};

TEST_F(Favourites, PreparationChecksInOrder) {
  struct Case {
    const char* label;
    std::function<void(Favourites&)> arrange;
    QStringList boxes;
    QStringList execs;
  };
  // Each case meets one more condition than the one before: login, user id, consent, device. The
  // order matters, because the consent granted in the last case is not cleared between cases and
  // would satisfy the consent case if that came later.
  for (const Case& c : std::vector<Case>{
           {"no stored login", {}, {QStringLiteral("需要登录|先扫码登录平台账号，然后会自动继续。")}, {}},
           {"a cookie without a user id",
            [](Favourites& t) { t.store_credential(QStringLiteral("MUSIC_U=abc"), {}); },
            {QStringLiteral("账号不完整|请重新登录平台账号后再试。")},
            {}},
           // Consent comes before the device: without both, the import dialog asks for consent.
           {"no consent and no device",
            [](Favourites& t) {
              t.store_credential(QStringLiteral("MUSIC_U=abc"), QStringLiteral("77"));
              t.close_dialogs(1);
            },
            {},
            {QStringLiteral("导入平台歌单")}},
           {"no device",
            [](Favourites& t) {
              t.store_credential(QStringLiteral("MUSIC_U=abc"), QStringLiteral("77"));
              t.grant_consent();
            },
            {QStringLiteral("未发现设备|请先连接设备（USB 大容量存储模式），再点「导入我喜欢的音乐并下载」。")},
            {}},
       }) {
    SCOPED_TRACE(c.label);
    window_.reset();
    dialogs_->shown.clear();
    platform::CredentialStore().clear();
    if (c.arrange) c.arrange(*this);
    win().on_prepare_device();
    settle();
    EXPECT_EQ(dialogs_->boxes(), c.boxes);
    // Only the listed titles are looked for. A dialog that opens in a case without being listed
    // does not fail it.
    for (const QString& title : c.execs) EXPECT_TRUE(execs().contains(title)) << execs().join(',').toStdString();
    // Neither the requests nor the playlists are cleared between cases, so these two checks cover
    // all cases run so far: every refusal comes before the first request.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(playlists(), 0);
  }
}

TEST_F(Favourites, PreparationImportsDownloadsAndOffersTheSync) {
  store_credential(QStringLiteral("MUSIC_U=abc"), QStringLiteral("77"));
  grant_consent();
  add_device();
  struct Case {
    const char* label;
    std::function<void(Favourites&)> arrange;
    QMessageBox::StandardButton answer;
    QString status;  // the status history holds it
    QStringList boxes;
  };
  const QString summary = QStringLiteral("《我喜欢的音乐》共 3 首，匹配 3 首，新下载 2 首");
  // The cases build on one database. The failed download leaves 1 of 3 songs matched; the next
  // fetches the other 2 and reports 3 matched with 2 new; the last finds all 3 local and reports
  // no new ones. Reordering them changes the expected texts.
  for (const Case& c : std::vector<Case>{
           // The download fails after the import: its message is a warning receipt, the sync still offered.
           {"the download fails",
            [](Favourites& t) { t.run_ = [](const auto&) -> DownloadSummary { throw std::runtime_error("断网"); }; },
            QMessageBox::No,
            QStringLiteral("已导入《我喜欢的音乐》，但下载失败：断网；可稍后重试"),
            {QStringLiteral("已准备好|《我喜欢的音乐》共 3 首，匹配 1 首。\n\n现在同步到设备吗？")}},
           {"answered No",
            {},
            QMessageBox::No,
            QStringLiteral("已准备: ") + summary,
            {QStringLiteral("已准备好|") + summary + QStringLiteral("。\n\n现在同步到设备吗？")}},
           // Yes runs the sync after the preparation has ended; it refuses (no sync target).
           {"answered Yes",
            {},
            QMessageBox::Yes,
            QStringLiteral("已准备: 《我喜欢的音乐》共 3 首，匹配 3 首"),
            {QStringLiteral("已准备好|《我喜欢的音乐》共 3 首，匹配 3 首。\n\n现在同步到设备吗？"),
             QStringLiteral("现在无法同步|")}},
       }) {
    SCOPED_TRACE(c.label);
    window_.reset();
    dialogs_->shown.clear();
    // Drops the throwing downloader of the first case, so the following ones use the default that
    // writes files.
    run_ = nullptr;
    if (c.arrange) c.arrange(*this);
    dialogs_->message_answers.push_back(c.answer);
    MainWindow& w = win();
    w.on_prepare_device();
    settle();
    EXPECT_TRUE(history().contains(c.status)) << history().join('\n').toStdString();
    const QStringList boxes = dialogs_->boxes();
    // Fatal because the loop below indexes both lists by the same position. Boxes are compared by
    // prefix, which lets the refused sync be checked by its title alone.
    ASSERT_EQ(boxes.size(), c.boxes.size()) << boxes.join('\n').toStdString();
    for (int i = 0; i < boxes.size(); ++i) EXPECT_TRUE(boxes[i].startsWith(c.boxes[i])) << boxes[i].toStdString();
    // Importing the same favourites again reuses the existing playlist, so the count stays at 1
    // through all three runs.
    EXPECT_EQ(playlists(), 1);
    const int64_t favourites = count("SELECT id FROM playlists");
    // The imported playlist becomes the current one in every case, also when the download failed
    // or the sync was declined.
    EXPECT_EQ(w._current_playlist_id(), std::optional<int64_t>(favourites));
    EXPECT_EQ(service_->last_preferred(), platform::load_base_url());
  }
  EXPECT_TRUE(history().contains(QStringLiteral("已准备: 《我喜欢的音乐》共 3 首，匹配 3 首")));
}

TEST_F(Favourites, PreparationFailures) {
  store_credential(QStringLiteral("MUSIC_U=abc"), QStringLiteral("77"));
  grant_consent();
  // With login, consent and device in place, every check before the task passes, so the three
  // stages below fail or end inside the task itself.
  add_device();
  // The service does not start: the task fails; no result handling.
  service_ = std::make_shared<test::LatchService>(std::pair{false, QStringLiteral("端口被占用")});
  win().on_prepare_device();
  settle();
  ASSERT_EQ(dialogs_->boxes().size(), 1);
  EXPECT_TRUE(dialogs_->boxes()[0].startsWith(QStringLiteral("错误|"))) << dialogs_->boxes()[0].toStdString();
  EXPECT_TRUE(dialogs_->boxes()[0].contains(QStringLiteral("端口被占用")));
  EXPECT_TRUE(server_.requests().empty());

  // No favourites playlist: a result that is not ok.
  window_.reset();
  dialogs_->shown.clear();
  service_ = std::make_shared<test::LatchService>(std::pair{true, QString::fromStdString(server_.base_url())});
  // Replaces the answer given in SetUp: the account now has one ordinary playlist and no
  // favourites.
  routes::user_playlists(server_, {R"({"id":3,"name":"别的","specialType":0})"});
  win().on_prepare_device();
  settle();
  // A result that is not ok gets its own box title, while a task that throws gets the general
  // error title seen above. The same reason goes to the box, the status line and the log.
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("准备失败|账号里没有「我喜欢的音乐」歌单")});
  EXPECT_EQ(A::feedback(win())->currentMessage(), QStringLiteral("准备失败: 账号里没有「我喜欢的音乐」歌单"));
  EXPECT_TRUE(logs_.has(ERROR, QStringLiteral("一键准备失败: 账号里没有「我喜欢的音乐」歌单")));

  // An empty favourites playlist: no sync offered, the playlist selected.
  window_.reset();
  dialogs_->shown.clear();
  routes::user_playlists(server_, {R"({"id":9,"name":"我喜欢的音乐","specialType":5})"});
  routes::shared_playlist(server_, "我喜欢的音乐", {});
  win().on_prepare_device();
  settle();
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("没有歌曲|这个歌单里没有可导入的歌曲。")});
  // The two earlier stages imported nothing, so the table holds one row and the query without a
  // filter can only return the empty favourites.
  EXPECT_EQ(win()._current_playlist_id(), std::optional<int64_t>(count("SELECT id FROM playlists")));
}

// ---- the favourites after a login ----

TEST_F(Favourites, AutomaticImportOncePerWindow) {
  struct Case {
    const char* label;
    std::function<void(Favourites&)> arrange;
    bool imports;
    bool dialog;  // the import dialog opened for consent
  };
  // All three cases are refused before the platform is asked for playlists. Only missing consent
  // opens a dialog; the other two stay silent, because the user did not ask for this import.
  for (const Case& c : std::vector<Case>{
           {"no stored login", {}, false, false},
           {"a login without a user id", [](Favourites& t) { t.store_credential(QStringLiteral("MUSIC_U=abc"), {}); },
            false, false},
           {"no consent",
            [](Favourites& t) {
              t.store_credential(QStringLiteral("MUSIC_U=abc"), QStringLiteral("77"));
              // Two answers, because the loop below tries twice and each attempt opens the consent
              // dialog again.
              t.close_dialogs(2);
            },
            false, true},
       }) {
    SCOPED_TRACE(c.label);
    window_.reset();
    dialogs_->shown.clear();
    platform::CredentialStore().clear();
    if (c.arrange) c.arrange(*this);
    MainWindow& w = win();
    // Twice: a refused attempt leaves the next login free to try again.
    for (int i = 0; i < 2; ++i) {
      w._auto_import_favorites();
      settle();
    }
    // The flag marks an attempt as spent for this window. A refusal must not set it, or a complete
    // login afterwards would no longer import anything.
    EXPECT_FALSE(A::platforms(w).favorites_imported);
    EXPECT_EQ(execs().count(QStringLiteral("导入平台歌单")), c.dialog ? 2 : 0);
    EXPECT_TRUE(dialogs_->boxes().isEmpty());
    EXPECT_TRUE(server_.requests("/user/playlist").empty());
  }

  window_.reset();
  // Relies on the credential stored by the last case, which is still there: the consent is
  // recorded for that account and the import then runs with it.
  grant_consent();
  MainWindow& w = win();
  w._auto_import_favorites();
  settle();
  const QString message = QStringLiteral("已自动导入《我喜欢的音乐》3 首（本地已有 1 首，同步时自动下载其余）");
  EXPECT_EQ(A::feedback(w)->currentMessage(), message);
  EXPECT_TRUE(logs_.has(INFO, QStringLiteral("自动导入喜欢的音乐完成: ") + message));
  EXPECT_EQ(w._current_playlist_id(), std::optional<int64_t>(count("SELECT id FROM playlists")));
  EXPECT_TRUE(asked_.empty());  // nothing is downloaded
  // The count is taken after the successful import. The later login must leave it unchanged, which
  // shows that the attempt stops before any request.
  const size_t requests = server_.requests().size();
  w._auto_import_favorites();  // a later login in the same window
  settle();
  EXPECT_EQ(server_.requests().size(), requests);
}

// Favourites the platform does not return whole: the message says how many songs did not come.
TEST_F(Favourites, AnAutomaticImportSaysWhatDidNotCome) {
  auto songs = routes::numbered_songs(3);
  for (auto& song : songs) song.dt = 0;
  // Replaces the playlist from SetUp. The ids 901 and 902 are listed without song data, which
  // gives the 2 songs named in the message, while the other 3 are imported as usual.
  routes::shared_playlist(server_, "我喜欢的音乐", songs, {901, 902});
  store_credential(QStringLiteral("MUSIC_U=abc"), QStringLiteral("77"));
  grant_consent();
  MainWindow& w = win();
  w._auto_import_favorites();
  settle();
  EXPECT_EQ(A::feedback(w)->currentMessage(),
            QStringLiteral("已自动导入《我喜欢的音乐》3 首（本地已有 1 首，同步时自动下载其余）；"
                           "歌单另有 2 首平台未返回（可能已下架）"));

  // A playlist that counts more songs than it lists: the message says how many it counts.
  window_.reset();
  server_.set("/playlist/detail",
              test::StandInAnswer::json(R"({"code":200,"playlist":{"name":"我喜欢的音乐",)"
                                        R"("trackCount":5,"trackIds":[{"id":1},{"id":2},{"id":3}]}})"));
  // A new window is needed because the previous one has already spent its automatic import. The
  // playlist now lists 3 ids but counts 5, and the missing ids of the first part are no longer
  // listed, so the message changes to the comparison of the two numbers.
  MainWindow& again = win();
  again._auto_import_favorites();
  settle();
  EXPECT_EQ(A::feedback(again)->currentMessage(),
            QStringLiteral(
                "已自动导入《我喜欢的音乐》3 首（本地已有 1 首，同步时自动下载其余）；平台记有 5 首，只收到 3 首"));
}

TEST_F(Favourites, ALoginDuringATaskImportsAfterItWithoutABusyBox) {
  store_credential(QStringLiteral("MUSIC_U=abc"), QStringLiteral("77"));
  grant_consent();
  MainWindow& w = win();
  test::Latch latch;
  hold_task(latch);
  // Both calls come while the task is held. They must neither show a busy box nor be lost, and
  // together they lead to one import: a single playlist request after the release.
  w._auto_import_favorites();
  w._auto_import_favorites();
  // Waiting does not count as done: the flag changes only once the import has had its turn.
  EXPECT_FALSE(A::platforms(w).favorites_imported);
  latch.release();
  settle();
  EXPECT_TRUE(dialogs_->boxes().isEmpty()) << dialogs_->boxes().join('\n').toStdString();
  EXPECT_TRUE(A::platforms(w).favorites_imported);
  EXPECT_EQ(server_.requests("/user/playlist").size(), 1u);
  EXPECT_EQ(playlists(), 1);
}

TEST_F(Favourites, NoServiceEndsQuietlyAndCountsAsDone) {
  store_credential(QStringLiteral("MUSIC_U=abc"), QStringLiteral("77"));
  grant_consent();
  service_ = std::make_shared<test::LatchService>(std::pair{false, QStringLiteral("端口被占用")});
  MainWindow& w = win();
  w._auto_import_favorites();
  settle();
  EXPECT_TRUE(logs_.has(INFO, QStringLiteral("自动导入喜欢的音乐: 未完成（未登录/无歌单/服务不可用）")));
  EXPECT_TRUE(dialogs_->boxes().isEmpty());
  // Unlike a refusal for missing login or consent, an attempt that got as far as starting the
  // service is spent even when it fails, so this window does not try again at each login.
  EXPECT_TRUE(A::platforms(w).favorites_imported);
  EXPECT_EQ(service_->calls(), 1);
}

// ---- the import dialogs ----

TEST_F(PlatformFlows, AClosedImportDialogIsKeptUntilItsTaskEndsAndAWindowCloseWaitsForIt) {
  // The dialog's first load waits in the service start.
  service_ = std::make_shared<test::LatchService>(std::pair{true, QStringLiteral("http://127.0.0.1:40123")}, true);
  MainWindow& w = win();
  w.show();
  // Turns null when the dialog is deleted, so the test can watch its lifetime without owning it.
  QPointer<ImportPlaylistDialog> opened;
  dialogs_->exec_answers.push_back([&](QDialog& d) {
    opened = qobject_cast<ImportPlaylistDialog*>(&d);
    // Makes sure the load is really under way before the dialog closes. An idle dialog would be
    // released directly and never enter the retired list.
    EXPECT_TRUE(service_->wait_entered());
    // Opening again while it is open only brings it to the front.
    w.on_import_playlist();
    d.close();
    return int(QDialog::Rejected);
  });
  w.on_import_playlist();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->platform(), QStringLiteral("netease"));
  // Still a single modal run, although the import was requested a second time while the dialog was
  // open.
  EXPECT_EQ(execs(), QStringList{QStringLiteral("导入平台歌单")});
  EXPECT_FALSE(A::platforms(w).import_dialog);
  ASSERT_EQ(A::platforms(w).retired_import_dialogs.size(), 1u);
  // Without a parent the dialog does not die with the window, which would otherwise delete it
  // while its worker is still running.
  EXPECT_EQ(opened->parent(), nullptr);
  EXPECT_TRUE(opened->worker());

  // While a retired dialog still works, a new one is refused with a status message and no modal
  // run.
  w.on_import_playlist();
  EXPECT_EQ(message(), QStringLiteral("上次导入正在收尾，请稍候再打开"));
  EXPECT_EQ(execs().size(), 1);

  // The close is refused but remembered: once the service is released and the load ends, the
  // window closes by itself, without a second close().
  EXPECT_FALSE(w.close());
  EXPECT_EQ(message(), QStringLiteral("正在取消导入任务，请稍候…"));
  EXPECT_TRUE(w.isVisible());
  service_->release();
  ASSERT_TRUE(wait_until([&] { return !w.isVisible(); }));
  ASSERT_TRUE(wait_until([&] { return opened.isNull(); }));
  EXPECT_TRUE(A::platforms(w).retired_import_dialogs.empty());
}

// An error out of the modal run still lets go of the dialog (kept while its load runs).
TEST_F(PlatformFlows, AnErrorOutOfTheModalRunStillReleasesTheDialog) {
  service_ = std::make_shared<test::LatchService>(std::pair{true, QStringLiteral("http://127.0.0.1:40123")}, true);
  MainWindow& w = win();
  QPointer<ImportPlaylistDialog> opened;
  dialogs_->exec_answers.push_back([&](QDialog& d) -> int {
    opened = qobject_cast<ImportPlaylistDialog*>(&d);
    EXPECT_TRUE(service_->wait_entered());
    d.close();
    // Thrown after the dialog was closed and while its load is still held, so the cleanup has to
    // happen during stack unwinding and must reach the same state as a normal return.
    throw std::runtime_error("模态运行出错");
  });
  EXPECT_THROW(w.on_import_playlist(), std::runtime_error);
  EXPECT_FALSE(A::platforms(w).import_dialog);
  ASSERT_EQ(A::platforms(w).retired_import_dialogs.size(), 1u);
  EXPECT_EQ(opened->parent(), nullptr);
  service_->release();
  settle();
  EXPECT_TRUE(wait_until([&] { return opened.isNull(); }));
}

// A second close by the user while the window waits for an import ends the process at once.
TEST_F(PlatformFlows, ASecondUserCloseDuringTheImportWaitQuitsAtOnce) {
  // In this style the child process starts the test binary again and runs the test from its
  // beginning, which avoids forking a process that already has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit codes separate the outcomes: 4 if the first close is accepted, 3 if the second close
  // returns, and 0 only if the window itself ends the process. All of it happens in the child, so
  // the parent's fixture is not changed.
  EXPECT_EXIT(
      {
        service_ =
            std::make_shared<test::LatchService>(std::pair{true, QStringLiteral("http://127.0.0.1:40123")}, true);
        MainWindow& w = win();
        w.show();
        close_dialogs(1);
        w.on_import_playlist();
        service_->wait_entered();
        if (w.close()) std::exit(4);
        w.close();
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PlatformFlows, AnIdleDialogIsReleasedAndTheNextOpensAgain) {
  MainWindow& w = win();
  QPointer<ImportPlaylistDialog> first;
  dialogs_->exec_answers.push_back([&](QDialog& d) {
    first = qobject_cast<ImportPlaylistDialog*>(&d);
    // Its first load ends (consent missing: nothing was requested) before the user closes it.
    EXPECT_TRUE(wait_until([&] { return !first->worker(); }));
    d.close();
    return int(QDialog::Rejected);
  });
  w.on_import_playlist();
  EXPECT_TRUE(A::platforms(w).retired_import_dialogs.empty());
  // Called here outside any event loop, its deletion waits for an explicit delivery.
  ASSERT_TRUE(first);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  close_dialogs(1);
  w.on_import_playlist();
  EXPECT_EQ(execs().size(), 2);
  settle();
  EXPECT_TRUE(provider_->calls.empty());  // no playlist request without consent
}

TEST_F(PlatformFlows, SharedPlaylistImportSelectsTheNewPlaylist) {
  MainWindow& w = win();
  const int64_t id = platform_playlist();
  dialogs_->exec_answers.push_back([&](QDialog& d) {
    auto* share = qobject_cast<ShareImportDialog*>(&d);
    EXPECT_TRUE(share);
    // The signal is sent by hand with the id of a playlist imported beforehand, so the test covers
    // the window's reaction without resolving a link.
    if (share) Q_EMIT share->imported(id);
    // The window has answered while the share dialog is still open.
    EXPECT_EQ(message(), QStringLiteral("已从分享链接导入歌单"));
    return int(QDialog::Rejected);
  });
  w.on_import_shared_playlist();
  EXPECT_EQ(execs(), QStringList{QStringLiteral("从分享链接导入歌单")});
  EXPECT_EQ(w._current_playlist_id(), std::optional<int64_t>(id));
}

TEST_F(PlatformFlows, ImportedPlaylistsReloadTheListAndQueueTheirCoversQuietly) {
  using Task = application::covers::CoverTask;
  // The cover download runs on a worker, so the list it fills is guarded here and in the checks at
  // the end.
  std::mutex mutex;
  std::vector<std::pair<std::vector<Task>, bool>> batches;
  // Declared after mutex and batches and therefore destroyed before them, while the variables its
  // callback refers to still exist.
  test::SeamScope covers(MainWindowSeams::cover_download(),
                         std::function<int(const std::filesystem::path&, const std::vector<Task>&, bool)>(
                             [&](const std::filesystem::path&, const std::vector<Task>& tasks, bool force) {
                               std::lock_guard lock(mutex);
                               batches.emplace_back(tasks, force);
                               return int(tasks.size());
                             }));
  const int64_t id = platform_playlist();
  application::ImportResult with_cover{.playlist_id = id,
                                       .name = QStringLiteral("晨泳"),
                                       .total = 2,
                                       .unmatched = 2,
                                       .cover_url = QStringLiteral("http://127.0.0.1:1/c.jpg")};
  // Has no cover address, so it must not reach the cover batch, yet it counts as one of the 2
  // playlists in the log line.
  application::ImportResult without{.playlist_id = 77, .name = QStringLiteral("无封面")};
  MainWindow& w = win();
  dialogs_->exec_answers.push_back([&](QDialog& d) {
    auto& dialog = dynamic_cast<ImportPlaylistDialog&>(d);
    EXPECT_TRUE(wait_until([&] { return !dialog.worker(); }));
    Q_EMIT dialog.playlists_imported(QVariant::fromValue(std::vector<application::ImportResult>{with_cover, without}));
    Q_EMIT dialog.result_ready(QStringLiteral("导入完成"), QStringLiteral("细节"), QString());
    // An empty import must queue nothing: the number of batches stays at 1.
    Q_EMIT dialog.playlists_imported(QVariant::fromValue(std::vector<application::ImportResult>{}));
    d.close();
    return int(QDialog::Rejected);
  });
  w.on_import_playlist();
  settle();
  // settle() does not cover the cover worker, so its end is awaited separately before the recorded
  // batches are read.
  ASSERT_TRUE(wait_until([&] { return !A::platforms(w).cover_worker; }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].first, (std::vector<Task>{{id, with_cover.cover_url}}));
  EXPECT_FALSE(batches[0].second);
  EXPECT_TRUE(history().contains(QStringLiteral("导入完成\n细节")));
  EXPECT_EQ(A::ui(w).flash_label->mood(), QStringLiteral("happy"));  // an empty tone counts as "ok"
  // The totals are sums over both results: 2 and 0 songs give 2, none matched, 2 unmatched.
  EXPECT_TRUE(logs_.has(INFO, QStringLiteral("UI 平台歌单导入完成: 导入完成：2 个歌单，共 2 首（匹配 0 / 未匹配 2）")))
      << logs_.messages(INFO).join('\n').toStdString();
  EXPECT_TRUE(A::ui(w).playlist_list->count() > 0);
}

TEST_F(PlatformFlows, AnExpiredLoginInsideTheDialogOpensTheAccountDialogThenReloads) {
  struct Case {
    const char* label;
    bool logs_in;
  };
  for (const Case& c : {Case{"the user logs in", true}, Case{"the user gives up", false}}) {
    SCOPED_TRACE(c.label);
    window_.reset();
    dialogs_->shown.clear();
    platform::CredentialStore().clear();
    service_ = std::make_shared<test::LatchService>();
    MainWindow& w = win();
    // The answers nest: this one is still running when login_required opens the account dialog,
    // which takes the second answer. They have to be queued in this order.
    dialogs_->exec_answers.push_back([&](QDialog& d) {
      auto& dialog = dynamic_cast<ImportPlaylistDialog&>(d);
      EXPECT_TRUE(wait_until([&] { return !dialog.worker(); }));
      EXPECT_EQ(service_->calls(), 1);
      Q_EMIT dialog.login_required(QStringLiteral("netease"));
      // By now the account dialog has been answered. After a login a reload may be running, and
      // closing during it would retire the dialog instead of releasing it.
      EXPECT_TRUE(wait_until([&] { return !dialog.worker(); }));
      d.close();
      return int(QDialog::Rejected);
    });
    dialogs_->exec_answers.push_back([&](QDialog&) {  // the account dialog
      if (c.logs_in) store_credential(QStringLiteral("MUSIC_U=new"), QStringLiteral("77"));
      // Accepted in both cases, so the window cannot go by the dialog's return value: what tells a
      // login from giving up is the credential in the store.
      return int(QDialog::Accepted);
    });
    w.on_import_playlist();
    settle();
    EXPECT_EQ(execs(), (QStringList{QStringLiteral("导入平台歌单"), QStringLiteral("平台账号 · 网易云音乐")}));
    EXPECT_TRUE(logs_.has(INFO, QStringLiteral("导入平台歌单: 登录过期，打开扫码 platform=netease")));
    // A login loads the list again (a second service start); else the dialog stays as it was.
    EXPECT_EQ(service_->calls(), c.logs_in ? 2 : 1);
    EXPECT_EQ(logs_.has(INFO, QStringLiteral("导入平台歌单: 用户未完成登录，暂不重载")), !c.logs_in);
  }
}

TEST_F(PlatformFlows, TheDialogOpensOnTheStoredPlatform) {
  struct Case {
    const char* label;
    QStringList stored;
    QString provider_id;  // what the built provider calls itself
    QStringList execs;
    QString platform;  // of the dialog; empty: none opened
  };
  const QString account = QStringLiteral("平台账号 · 网易云音乐");
  // NetEase wins whenever it is stored, QQ Music is used when it stands alone, and a provider with
  // an unrecognised id falls back to NetEase even though only QQ Music is stored.
  for (const Case& c : std::vector<Case>{
           // Nothing stored: the NetEase account dialog first; closed without a login, nothing more.
           {"nothing stored", {}, {}, {account}, {}},
           {"QQ Music only", {QStringLiteral("qq")}, {}, {QStringLiteral("导入平台歌单")}, QStringLiteral("qq")},
           {"QQ Music and NetEase",
            {QStringLiteral("qq"), QStringLiteral("netease")},
            {},
            {QStringLiteral("导入平台歌单")},
            QStringLiteral("netease")},
           {"a provider of no known platform",
            {QStringLiteral("qq")},
            QStringLiteral("platform"),
            {QStringLiteral("导入平台歌单")},
            QStringLiteral("netease")},
       }) {
    SCOPED_TRACE(c.label);
    window_.reset();
    dialogs_->shown.clear();
    platform::CredentialStore().clear();
    for (const QString& id : c.stored) {
      platform::PlatformCredential credential;
      credential.platform = id;
      credential.cookie = QStringLiteral("c");
      platform::CredentialStore().save(credential);
    }
    // Built here and not through win(), because the platform has to be chosen by the window
    // through the factories; a fixed provider would settle it in advance.
    MainWindowOptions options;
    options.service_factory = [this](const QString&) { return service_; };
    options.provider_factory = [&c](const QString& id, const QString&, const platform::CredentialStore&) {
      auto provider = std::make_shared<CookieProvider>();
      // An empty provider_id makes the provider answer with the id it was asked for; a set one
      // makes it claim another.
      provider->platform_id = c.provider_id.isEmpty() ? id : c.provider_id;
      return std::shared_ptr<platform::PlatformProvider>(provider);
    };
    options.platform_service = service_;
    window_ = std::make_unique<MainWindow>(db(), options);
    EXPECT_TRUE(test::discovery_settled(*window_));
    QString opened;
    dialogs_->exec_answers.push_back([&](QDialog& d) {
      // Stays empty for any other dialog, so the case with nothing stored expects an empty
      // platform although the account dialog did open.
      if (auto* dialog = qobject_cast<ImportPlaylistDialog*>(&d)) opened = dialog->platform();
      d.close();
      return int(QDialog::Rejected);
    });
    window_->on_import_playlist();
    settle();
    EXPECT_EQ(execs(), c.execs);
    EXPECT_EQ(opened, c.platform);
    // An answer left unused refers to this pass's local variable and must not be taken by a dialog
    // of the next case.
    dialogs_->exec_answers.clear();
  }
}

}  // namespace
}  // namespace corvalen::ui
