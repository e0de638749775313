// The platform account dialog: what it shows for a stored account, the QR login
// from opening to the automatic close, expiry and the busy back-off, late
// callbacks of a replaced login flight, the quality choice, the consent
// actions, logout and the closing that never blocks.
#include "providers/platform/consent.h"
#include "providers/platform/errors.h"
#include "providers/platform/netease.h"
#include "providers/platform/registry.h"
#include "providers/platform/settings.h"
#include "support/http_stand_in.h"
#include "support/log_capture.h"
#include "support/platform_account_fakes.h"
#include "support/qr_reader.h"
#include "support/temp_appdata.h"
#include "support/ui/qt_print.h"
#include "support/ui/scripted_dialogs.h"
#include "support/ui/tooltips.h"
#include "ui/platforms/platform_account_dialog.h"
#include "ui/common/segmented.h"
#include "ui/ui_test_support.h"
#include "util/fs.h"

#include <QBuffer>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

namespace platform = providers::platform;
namespace stdfs = std::filesystem;
using platform::LoginState;
using test::AccountFakeProvider;
using test::LatchService;

// Fixture that swaps the dialog's two outside partners for fakes: providers come from the account
// provider factory hook, services from the options' factory. Both fakes live in maps keyed by
// platform id, so a test can script one before the dialog asks for it and read its counters
// afterwards. TearDown has to undo the hook, because its lambda captures this fixture.
class AccountDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_factory_ = set_account_provider_factory(
        [this](const QString& id, const QString& base, const platform::CredentialStore&) -> ProviderPtr {
          // Counted apart from the fake itself, so a test can prove that no provider was built for
          // a platform, even when it created the fake through fake().
          ++factory_calls[id];
          auto& f = fake(id);
          // The address the dialog passes in is kept on the fake; that is how a test sees which
          // service address the provider was built on.
          f.base = base;
          // A second build for the same platform gets the same object, so scripts and call counts
          // carry over from one login flight, or one dialog, to the next.
          return fakes[id];
        });
  }
  // The order matters. The dialog goes first so that nothing new is started, then every latch is
  // opened so that a start job blocked in a held service can return, and only then can the wait
  // for the active hosts succeed. The factory is put back last, when no job is left that could
  // still call it.
  void TearDown() override {
    dialog.reset();
    for (auto& [id, s] : services) s->release();
    test::wait_until([] { return active_hosts().empty(); });
    set_account_provider_factory(previous_factory_);
  }

  // Creates the fake on first use and returns the same one afterwards. The reference stays good
  // until fakes is cleared; tests that clear the map must call this again.
  AccountFakeProvider& fake(const QString& id) {
    auto& f = fakes[id];
    if (!f) {
      f = std::make_shared<AccountFakeProvider>(store, id);
      // At the 20 ms poll interval set in options(), the 2000 ms budget allows about 100 polls, so
      // the script cannot run out and let a login complete by itself.
      f->poll_script = std::deque<LoginState>(100000, LoginState::QR_WAITING);  // a code nobody scans
    }
    return *f;
  }
  // The held flag and the answer count only on the call that creates the entry. A test that needs
  // a blocking start must therefore call service(id, true) before the dialog is opened, since the
  // options' factory creates a latch that is not held.
  LatchService& service(const QString& id, bool held = false,
                        std::pair<bool, QString> answer = {true, QStringLiteral("http://127.0.0.1:40123")}) {
    auto& s = services[id];
    if (!s) s = std::make_shared<LatchService>(answer, held);
    return *s;
  }
  // Short timings keep the suite quick, but total_timeout_ms still leaves room for a normal login.
  // Tests of the timeout itself lower it further.
  PlatformAccountOptions options(const QString& platform_id = QStringLiteral("netease")) {
    PlatformAccountOptions o;
    o.platform = platform_id;
    o.config_path = appdata.config();
    o.poll_interval_ms = 20;
    o.total_timeout_ms = 2000;
    o.service_factory = [this](const QString& id) -> ServicePtr {
      // Makes sure the entry exists; an entry a test made beforehand, held or with another answer,
      // is left as it is and handed out on the next line.
      service(id);
      return services[id];
    };
    return o;
  }
  PlatformAccountDialog& open(PlatformAccountOptions o) {
    // The new dialog is built before the assignment destroys the old one, so for a moment both
    // exist. References returned by an earlier open() dangle afterwards, which is why looping
    // tests take a new one in each round.
    dialog = std::make_unique<PlatformAccountDialog>(store, nullptr, std::move(o));
    return *dialog;
  }
  // Writes straight to the credential file's store. A dialog that is already open is not told, so
  // the account normally has to be stored before open().
  void store_account(const QString& id, const QString& nickname = QStringLiteral("小明"),
                     const QString& user_id = QStringLiteral("42")) {
    platform::PlatformCredential c;
    c.platform = id;
    c.nickname = nickname;
    c.user_id = user_id;
    c.cookie = QStringLiteral("MUSIC_U=stored");
    store.save(c);
  }
  // Looks in the dialog that is current at the time of the call. An unknown object name gives
  // null, and the tests dereference the result unchecked.
  QLabel* label(const char* name) const { return dialog->findChild<QLabel*>(name); }
  QPushButton* button(const char* name) const { return dialog->findChild<QPushButton*>(name); }
  QToolButton* refresh_button() const { return dialog->findChild<QToolButton*>("platformRefreshQrButton"); }
  // Waits for an exact match of the whole text. It returns false on timeout instead of failing, so
  // callers wrap it in an ASSERT before they check anything that depends on the state.
  bool wait_for_status(const QString& text, int ms = 3000) const {
    return test::wait_until([&] { return dialog->qr_state_text() == text; }, ms);
  }

  // Declared before store, whose path is taken from it. The store in turn comes before the fakes
  // and the dialog, which are constructed with it, so it outlives them when the members are
  // destroyed in reverse order.
  test::TempAppData appdata;
  platform::CredentialStore store{appdata.data_dir() / "platform_credentials.json"};
  test::DialogsScope boxes;
  test::LogCapture logs{QStringLiteral("corvalen.ui.platform_account")};
  std::map<QString, std::shared_ptr<AccountFakeProvider>> fakes;
  std::map<QString, std::shared_ptr<LatchService>> services;
  std::map<QString, int> factory_calls;
  std::unique_ptr<PlatformAccountDialog> dialog;

 private:
  AccountProviderFactory previous_factory_;
};

// ---- Construction and the account texts
// ----------------------------------------------------------

TEST_F(AccountDialog, OpensIdleOnThePlatformAsked) {
  // Both a ready service and a service factory are set. The factory has to win: it is asked once,
  // its result is what service() returns, and the ready one is never called.
  int factory = 0;
  auto o = options();
  auto given = std::make_shared<LatchService>();
  o.service = given;
  o.service_factory = [&](const QString& id) -> ServicePtr {
    ++factory;
    EXPECT_EQ(id, QStringLiteral("netease"));
    // The comma expression first creates the map entry and then returns the shared pointer to it.
    return service(id), services[id];
  };
  auto& d = open(o);
  EXPECT_EQ(factory, 1);
  EXPECT_EQ(d.service(), services["netease"]);
  EXPECT_EQ(d.windowTitle(), QStringLiteral("平台账号 · 网易云音乐"));
  EXPECT_EQ(d.objectName(), QStringLiteral("platformAccountDialog"));
  EXPECT_EQ(d.minimumWidth(), 460);
  EXPECT_EQ(d.status_text(), QStringLiteral("网易云音乐 · 未登录"));
  EXPECT_EQ(d.qr_state_text(), QStringLiteral("未开始登录"));
  EXPECT_EQ(label("platformQrCode")->text(), QStringLiteral("正在准备二维码…"));
  EXPECT_EQ(label("platformQrCode")->size(), QSize(220, 220));
  EXPECT_TRUE(refresh_button()->isHidden());
  // Centred on the picture: (220 - 56) / 2 = 82 on both axes. A change to either size needs this
  // position changed too.
  EXPECT_EQ(refresh_button()->pos(), QPoint(82, 82));
  EXPECT_EQ(refresh_button()->size(), QSize(56, 56));
  EXPECT_EQ(d.findChild<SegmentedControl*>("platformAccountPlatform")->option_ids(),
            (QStringList{"netease", "qq", "xiaoyuzhou"}));
  EXPECT_FALSE(d.polling());
  // Generation 0 means that no login flight has begun. Each start and each cancelled flight raises
  // the number, and late callbacks are recognised by comparing it.
  EXPECT_EQ(d.login_flight().generation, 0);
  EXPECT_FALSE(button("platformLogoutButton")->isEnabled());
  EXPECT_EQ(d.quality_options(), (QStringList{"auto", "standard", "higher", "exhigh", "lossless"}));
  // No quality is configured in the fresh app data, so this is the default level.
  EXPECT_EQ(d.quality_value(), QStringLiteral("exhigh"));
  EXPECT_TRUE(d.quality_visible());
  // Construction must have no side effects: neither service is started and no provider is built.
  // The login waits for a show or an explicit trigger.
  EXPECT_EQ(given->calls() + service("netease").calls(), 0);
  EXPECT_TRUE(factory_calls.empty());
  EXPECT_EQ(fake("netease").status_calls + fake("netease").start_calls, 0);
}

// For QQ Music two local addresses count as built in, and the field stays empty for them. An
// address of the user's own is shown unchanged, so an empty field means that the built-in service
// is used.
TEST_F(AccountDialog, TheAddressFieldBlanksBuiltInDefaults) {
  const struct {
    const char* stored;
    const char* shown;
  } cases[] = {
      {"http://127.0.0.1:3200", ""}, {"http://127.0.0.1:39100", ""}, {"http://10.0.0.5:3000", "http://10.0.0.5:3000"}};
  for (const auto& c : cases) {
    // Saved before open(), because the field is filled from the config file while the dialog is
    // built.
    platform::save_base_url(QString::fromUtf8(c.stored), appdata.config(), QStringLiteral("qq"));
    open(options(QStringLiteral("qq")));
    EXPECT_EQ(dialog->base_url(), QString::fromUtf8(c.shown)) << c.stored;
  }
}

TEST_F(AccountDialog, AnUnknownPlatformOrOneWithoutServiceStillBuilds) {
  auto& unknown = open(options(QStringLiteral("spotify")));
  // An unknown id has no display name, so the title ends after the separator. It is still treated
  // as a platform with a local service, and no segment is selected.
  EXPECT_EQ(unknown.windowTitle(), QStringLiteral("平台账号 · "));
  EXPECT_TRUE(unknown.has_local_service());
  EXPECT_TRUE(unknown.findChild<SegmentedControl*>()->current_id().isEmpty());
  EXPECT_EQ(unknown.findChild<QLineEdit*>("platformBaseUrlEdit")->placeholderText(),
            QStringLiteral("http://127.0.0.1:39100"));
  auto& podcasts = open(options(QStringLiteral("xiaoyuzhou")));
  // This platform is reached directly. Without a local service it also has no quality choice, and
  // every quality accessor must cope by returning an empty value.
  EXPECT_FALSE(podcasts.has_local_service());
  EXPECT_FALSE(podcasts.quality_visible());
  EXPECT_TRUE(podcasts.quality_value().isEmpty());
  EXPECT_TRUE(podcasts.quality_options().isEmpty());
  EXPECT_TRUE(podcasts.quality_current().isEmpty());
  EXPECT_EQ(podcasts.hint_text(), QStringLiteral("打开即显示二维码；用手机小宇宙 App 扫码并确认登录。"));
}

// The name falls back from nickname to user id to a fixed word, and a missing id is shown as a
// dash. With nickname empty and id 42, both the status and the account text say 42. The last row
// holds markup in a nickname, which must appear literally.
TEST_F(AccountDialog, AccountTextsFromTheStoredCredential) {
  const struct {
    const char* nickname;
    const char* user_id;
    const char* status;
    const char* account;
  } cases[] = {
      {"小明", "42", "网易云音乐 · 已登录 · 小明", "账号 小明（UID 42）"},
      {"", "42", "网易云音乐 · 已登录 · 42", "账号 42（UID 42）"},
      {"", "", "网易云音乐 · 已登录 · 已连接", "账号 已连接（UID -）"},
      {"<b>x</b>", "1", "网易云音乐 · 已登录 · <b>x</b>", "账号 <b>x</b>（UID 1）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    store_account(QStringLiteral("netease"), c.nickname, c.user_id);
    auto& d = open(options());
    EXPECT_EQ(d.status_text(), QString::fromUtf8(c.status));
    // The nickname comes from the platform, so the label must not interpret it. With automatic
    // format detection the last row would be drawn as a bold x.
    EXPECT_EQ(label("platformAccountStatus")->textFormat(), Qt::PlainText);
    const QString account = QString::fromUtf8(c.account) + QStringLiteral(
                                                               "，登录态保存在本机（仅当前用户可读"
                                                               "）。「导入歌单」可拉取账号歌单。");
    // tooltip_shown gives the text as the user reads it, so the comparison does not depend on how
    // the tooltip is escaped.
    EXPECT_EQ(test::tooltip_shown(label("platformAccountStatus")->toolTip()), account);
    EXPECT_EQ(d.qr_state_text(), QStringLiteral("已登录，无需扫码"));
    EXPECT_EQ(label("platformQrCode")->text(), QStringLiteral("✓"));
    EXPECT_TRUE(button("platformLogoutButton")->isEnabled());
  }
  // A stored login shows its state and starts nothing.
  dialog->show();
  // Longer than the 50 ms after which a first show would start a login, so generation 0 below
  // proves that none was started and not merely that none was due yet.
  QTest::qWait(120);
  EXPECT_EQ(dialog->login_flight().generation, 0);
}

TEST_F(AccountDialog, AnUnreadableCredentialFileShowsAnUnknownState) {
  stdfs::create_directories(store.path());  // a folder where the file should be
  auto& d = open(options());
  EXPECT_EQ(d.status_text(), QStringLiteral("读取登录状态失败"));
  // A failed read is not presented as logged out. The status names the failure, and logout is
  // disabled with a reason of its own, because the dialog cannot tell whether there is anything to
  // log out of.
  EXPECT_FALSE(button("platformLogoutButton")->isEnabled());
  EXPECT_EQ(button("platformLogoutButton")->toolTip(), QStringLiteral("凭据读取失败，暂不可退出"));
  EXPECT_TRUE(logs.has(ERROR, "平台凭据读取失败（对话框显示未知态）"));
  // The first show still logs in: an unreadable file counts as no login.
  d.show();
  EXPECT_TRUE(test::wait_until([&] { return d.login_flight().generation == 1; }));
}

TEST_F(AccountDialog, ConsentButtonsFollowTheRecords) {
  store_account(QStringLiteral("netease"));
  const QString ref = platform::account_ref_from_credential(store.load(QStringLiteral("netease")));
  // Uses the default location, which the dialog reads as well; records made here therefore change
  // its buttons at the next open().
  platform::ConsentStore consents;
  // The rows run in order on one consent store and build on each other. Revoke follows the record
  // of the account that is logged in, while clear follows any record of the platform. That is why
  // the last row, with a record of another account only, offers clear but not revoke.
  const struct {
    const char* what;
    std::function<void()> arrange;
    bool revoke;
    const char* revoke_tip;
    bool clear;
  } cases[] = {
      {"no record", [] {}, false, "当前未同意读取歌单，无需撤回", false},
      {"granted under an older text version",
       [&] { consents.record("netease", ref, platform::ConsentState::GRANTED, {.text_version = "v1"}); }, true,
       "撤回后不再读取该账号歌单；已导入本机的歌单和曲目不会被删除。", true},
      {"another account only",
       [&] {
         // Removes the grant left by the row before; otherwise revoke would still be enabled.
         consents.clear(QStringLiteral("netease"));
         consents.record("netease", "other-account", platform::ConsentState::GRANTED);
       },
       false, "当前未同意读取歌单，无需撤回", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    open(options());
    EXPECT_EQ(button("platformRevokeConsentButton")->isEnabled(), c.revoke);
    EXPECT_EQ(button("platformRevokeConsentButton")->toolTip(), QString::fromUtf8(c.revoke_tip));
    EXPECT_EQ(button("platformClearConsentButton")->isEnabled(), c.clear);
  }
  // Logged out: clear still offered while any account of the platform left a
  // record.
  store.clear(QStringLiteral("netease"));
  open(options());
  EXPECT_FALSE(button("platformRevokeConsentButton")->isEnabled());
  EXPECT_TRUE(button("platformClearConsentButton")->isEnabled());
  // A credential that names no account cannot be revoked.
  platform::PlatformCredential anonymous;
  anonymous.platform = QStringLiteral("netease");
  store.save(anonymous);
  open(options());
  EXPECT_EQ(button("platformRevokeConsentButton")->toolTip(), QStringLiteral("当前账号无法标识，无需撤回"));
  // Calls the slot directly, so its own check is reached whatever state the button is in.
  dialog->on_revoke_consent();
  EXPECT_EQ(boxes->boxes(), QStringList{"无法撤回|当前没有可标识的平台账号登录。"});
}

// ---- The QR login
// ---------------------------------------------------------------------------------

TEST_F(AccountDialog, ANeteaseLoginRunsFromOpeningToTheAutomaticClose) {
  auto o = options();
  // Shorter than the 900 ms between login and automatic close. If the budget kept running after a
  // successful login, a refresh would fall into that gap and add another login_start to the list
  // below.
  o.total_timeout_ms = 300;
  auto& d = open(o);
  auto& f = fake("netease");
  // With an empty script the fake plays its own sequence instead of the endless waiting that
  // fake() sets up.
  f.poll_script.clear();  // scanned, then logged in
  QStringList seen;
  // Notes the status text at the moment the provider is called, that is, the text the user sees
  // while the call is under way, before its answer is handled.
  f.on_call = [&](const QString& op) { seen << op + ":" + d.qr_state_text(); };
  QSignalSpy done(&d, &PlatformAccountDialog::login_done);
  QSignalSpy finished(&d, &QDialog::finished);
  QElapsedTimer since_login;
  // Started by the signal itself, so the measured time covers only the delay between the finished
  // login and the return of exec().
  QObject::connect(&d, &PlatformAccountDialog::login_done, [&] { since_login.start(); });
  QTimer::singleShot(10000, &d, [&] { d.reject(); });  // never hang the suite
  const int result = d.exec();
  EXPECT_EQ(result, QDialog::Accepted);
  // The close is due after 900 ms; the bound leaves 50 ms for timer tolerance.
  EXPECT_GE(since_login.elapsed(), 850);
  // The stored login is checked before a code is requested. The text changes only after an answer:
  // the first poll still sees the waiting text, the second sees the scanned text that the first
  // one caused. Four entries also mean that polling stopped with the login.
  EXPECT_EQ(seen, (QStringList{"login_status:正在获取二维码…", "login_start:正在获取二维码…", "login_poll:等待扫码",
                               "login_poll:已扫码，等待确认…"}));
  ASSERT_EQ(done.count(), 1);
  EXPECT_EQ(done.at(0).at(0).toString(), QStringLiteral("netease"));
  EXPECT_EQ(finished.count(), 1);
  EXPECT_EQ(d.qr_state_text(), QStringLiteral("扫码登录成功"));
  EXPECT_EQ(label("platformQrCode")->text(), QStringLiteral("✓"));
  EXPECT_EQ(d.status_text(), QStringLiteral("网易云音乐 · 已登录 · 测试用户"));
  EXPECT_TRUE(logs.has(INFO, "平台登录发起: platform=netease generation=1 force=False auto=False"));
  EXPECT_TRUE(logs.has(INFO, "平台登录状态变化: - -> qr_scanned"));
  EXPECT_TRUE(logs.has(INFO, "平台登录完成: 扫码登录成功（0.9s 后自动关闭）"));
  // The started address was saved for the platform and the provider built on
  // it.
  EXPECT_EQ(platform::load_base_url(appdata.config(), QStringLiteral("netease")),
            QStringLiteral("http://127.0.0.1:40123"));
  EXPECT_EQ(f.base, QStringLiteral("http://127.0.0.1:40123"));
  EXPECT_EQ(service("netease").calls(), 1);
  // No address was configured, so the service is given no preference.
  EXPECT_TRUE(service("netease").last_preferred().isEmpty());
}

TEST_F(AccountDialog, AnExpiredStoredLoginFetchesANewCode) {
  auto& f = fake("netease");
  auto& d = open(options());
  store_account(QStringLiteral("netease"));  // after construction: the dialog still shows logged out
  // Must follow the store_account() call, since the fake reports EXPIRED only when there is a
  // stored login that can have lapsed.
  f.expire();                                // the fake answers EXPIRED for a stored but lapsed login
  d.on_login();
  ASSERT_TRUE(test::wait_until([&] { return d.polling(); }));
  // The lapsed login leads to one start within the same trigger; the user does not have to press
  // anything again.
  EXPECT_EQ(f.start_calls, 1);
  EXPECT_TRUE(logs.has(INFO, "平台登录态已过期，转入重新扫码"));
  EXPECT_EQ(d.hint_text(), QStringLiteral("登录已过期：请用手机重新扫码登录。"));
  EXPECT_EQ(d.status_text(), QStringLiteral("网易云音乐 · 登录已过期"));
}

TEST_F(AccountDialog, ExpiryRefreshesOnceThenOffersTheButton) {
  auto& f = fake("netease");
  // One entry for each code. The first expiry leads to an automatic refresh after 300 ms, the
  // second finds that refresh used up and hands over to the button, which gives two starts in all.
  f.poll_script = {LoginState::EXPIRED, LoginState::EXPIRED};
  auto& d = open(options());
  d.on_login();
  ASSERT_TRUE(wait_for_status(QStringLiteral("二维码已过期，正在自动刷新…")));
  EXPECT_EQ(label("platformQrCode")->text(), QStringLiteral("正在刷新二维码…"));
  EXPECT_TRUE(logs.has(INFO, "平台登录自动刷新: 二维码已过期，正在自动刷新…（300 ms 后）"));
  ASSERT_TRUE(wait_for_status(QStringLiteral("二维码已失效，请点中间刷新按钮重新扫码")));
  EXPECT_EQ(f.start_calls, 2);
  EXPECT_TRUE(d.can_refresh_qr());
  EXPECT_FALSE(refresh_button()->isHidden());
  EXPECT_EQ(test::tooltip_shown(label("platformQrCode")->toolTip()), QStringLiteral("二维码已失效"));
  // The automatic refresh is a new flight with its own generation, marked as forced and automatic
  // in the log, unlike the first one, which has both flags off.
  EXPECT_TRUE(logs.has(INFO, "平台登录发起: platform=netease generation=2 force=True auto=True"));
  EXPECT_TRUE(d.can_relogin());
}

// A retry time given by the provider replaces the usual 300 ms: 20 becomes 20000 ms, 0.5 becomes
// 500 ms though the text shows 0 seconds, and 600 is capped at 60000 ms while the text still says
// 600. A failure text is appended after the bar. A failure hint turns the automatic refresh off
// and is shown alone, so the x of the last row does not appear.
TEST_F(AccountDialog, TheProvidersFailureFieldsShapeTheRefresh) {
  const struct {
    double retry;
    const char* failure;
    const char* hint;
    const char* status;
    const char* line;  // empty: no automatic refresh
  } cases[] = {
      {20, "二维码已过期（上游）", "", "二维码已过期，正在自动刷新…（20 秒后自动重试）｜二维码已过期（上游）",
       "平台登录自动刷新: 二维码已过期，正在自动刷新…（20 "
       "秒后自动重试）｜二维码已过期（上游）（20000 ms 后）"},
      {0.5, "", "", "二维码已过期，正在自动刷新…（0 秒后自动重试）",
       "平台登录自动刷新: 二维码已过期，正在自动刷新…（0 秒后自动重试）（500 "
       "ms 后）"},
      {600, "", "", "二维码已过期，正在自动刷新…（600 秒后自动重试）",
       "平台登录自动刷新: 二维码已过期，正在自动刷新…（600 "
       "秒后自动重试）（60000 ms 后）"},
      {0, "x", "请在手机上退出其他设备后重试", "请在手机上退出其他设备后重试", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The log lines and the fake of the previous row have to go, or an old line could satisfy the
    // check and a used script would be carried over.
    logs.clear();
    fakes.clear();
    auto& f = fake("netease");
    f.poll_script = {LoginState::EXPIRED};
    f.retry_after = c.retry;
    f.failure = QString::fromUtf8(c.failure);
    f.failure_hint = QString::fromUtf8(c.hint);
    auto& d = open(options());
    d.on_login();
    // Waits only for the announcement. The long delays, up to a minute, are checked through the
    // log line and never waited for.
    ASSERT_TRUE(wait_for_status(QString::fromUtf8(c.status)));
    if (*c.line) {
      EXPECT_TRUE(logs.has(INFO, QString::fromUtf8(c.line)));
      // While an automatic refresh is pending the button is not offered; it appears only when the
      // user has to act.
      EXPECT_FALSE(d.can_refresh_qr());
    } else {
      EXPECT_TRUE(d.can_refresh_qr());
      EXPECT_EQ(test::tooltip_shown(label("platformQrCode")->toolTip()), QStringLiteral("登录未完成"));
      EXPECT_TRUE(logs.has(WARNING, "平台登录需要人工处理（不自动刷新）: 请在手机上退出其他设备后重试"));
    }
  }
}

TEST_F(AccountDialog, TheBudgetOfOneCodeEndsInAnAutomaticRefresh) {
  auto& f = fake("netease");
  f.poll_script = std::deque<LoginState>(10000, LoginState::QR_WAITING);
  auto o = options();
  // At a poll interval of 20 ms this budget allows about 15 polls. The lower bound of 5 further
  // down leaves room for a slow machine.
  o.total_timeout_ms = 300;
  auto& d = open(o);
  d.on_login();
  ASSERT_TRUE(wait_for_status(QStringLiteral("登录等待超时，正在自动刷新二维码…")));
  const int polls = f.poll_calls;
  EXPECT_GE(polls, 5);
  EXPECT_TRUE(logs.has(INFO, "平台登录状态变化: - -> qr_waiting"));
  // Every poll gives the same state, and only the first one is a change. Logging each poll would
  // flood the log for as long as a code is on show.
  EXPECT_EQ(logs.messages(INFO).filter(QStringLiteral("平台登录状态变化")).size(), 1);
}

TEST_F(AccountDialog, BusySessionsBackOffFourTimesAtMost) {
  auto& f = fake("netease");
  // One failure more than the dialog may use up. A fifth attempt would therefore fail as well and
  // show itself as a fifth entry in seen, instead of ending in a login.
  f.fail(QStringLiteral("login_start"), platform::PlatformSessionBusyError(), 5);
  auto& d = open(options());
  QStringList seen;
  // Records the text at each start. The first attempt has the plain fetching text, and each later
  // one still shows the notice of the wait that led to it, so the fourth attempt follows notice
  // 3/4.
  f.on_call = [&](const QString& op) {
    if (op == QLatin1String("login_start")) seen << d.qr_state_text();
  };
  QElapsedTimer clock;
  clock.start();
  d.on_login();
  // The three waits between the four attempts take more than four seconds together, longer than
  // the default timeout of this helper.
  ASSERT_TRUE(wait_for_status(QStringLiteral("上一个扫码会话正在确认，请点中间刷新按钮后重试"), 8000));
  EXPECT_GE(clock.elapsed(), 4400);
  // Gives a stray further attempt the chance to appear before the list is compared.
  QTest::qWait(300);
  EXPECT_EQ(seen, (QStringList{"正在获取二维码…", "上一个扫码会话正在确认，请稍候…（第 1/4 次）",
                               "上一个扫码会话正在确认，请稍候…（第 2/4 次）",
                               "上一个扫码会话正在确认，请稍候…（第 3/4 次）"}));
  EXPECT_TRUE(logs.has(ERROR, "平台登录会话忙重试耗尽: HTTP 409, attempts=4"));
  EXPECT_TRUE(d.can_refresh_qr());
  EXPECT_EQ(test::tooltip_shown(label("platformQrCode")->toolTip()), QStringLiteral("登录未完成"));
}

TEST_F(AccountDialog, ARefreshDuringTheBackOffDropsTheWaitingRetry) {
  auto& f = fake("netease");
  f.fail(QStringLiteral("login_start"), platform::PlatformSessionBusyError(), 1);
  auto& d = open(options());
  d.on_login();
  ASSERT_TRUE(wait_for_status(QStringLiteral("上一个扫码会话正在确认，请稍候…（第 1/4 次）")));
  // Starts a new flight at once while the timer of the old retry is still waiting.
  d.on_refresh_qr();
  ASSERT_TRUE(test::wait_until([&] { return d.polling(); }));
  EXPECT_EQ(f.start_calls, 2);
  // Outlasts the first back-off. The old retry does come due in this time, finds a newer
  // generation and is dropped with a single log line; without that check start_calls would reach
  // 3.
  QTest::qWait(1200);
  EXPECT_EQ(f.start_calls, 2);
  EXPECT_TRUE(logs.messages(INFO).filter(QStringLiteral("丢弃过期 409 重试: generation=")).size() == 1);
  EXPECT_EQ(d.busy_retry_count(), 0);
}

// Every failure ends in the same place: message under the QR area, platform-specific advice in the
// hint, refresh button on show, and no message box. Status code and address are appended when the
// error carries them, so a rate limit reads with HTTP 429. An exception of another type is shown
// with its type name.
TEST_F(AccountDialog, FailuresShowInTheQrAreaWithAdvice) {
  const struct {
    const char* platform;
    // Holding the exception as a pointer lets one table mix error types, which the dialog tells
    // apart when they are thrown.
    std::exception_ptr error;
    const char* op;
    const char* status;
    const char* hint;
    const char* tooltip_label;
  } cases[] = {
      {"netease", std::make_exception_ptr(platform::PlatformRateLimitError(QStringLiteral("请求过于频繁"))),
       "login_poll", "请求过于频繁 / HTTP 429（点中间刷新按钮重试）",
       "登录失败：未检测到本地 API 服务，需先启动 api-enhanced（悬停查看步骤）", "登录失败"},
      {"qq", std::make_exception_ptr(platform::PlatformError(QStringLiteral("二维码获取失败: 超时"))), "login_start",
       "二维码获取失败: 超时（点中间刷新按钮重试）",
       "二维码获取失败：内置 "
       "QQ音乐服务可能仍在初始化，点二维码中间的刷新按钮重试；多次失败请打开「"
       "帮助 → 诊断日志」查看 qq-service.log。",
       "二维码获取失败"},
      {"xiaoyuzhou", std::make_exception_ptr(std::runtime_error("boom")), "login_poll",
       "登录轮询异常: RuntimeError: boom（点中间刷新按钮重试）", "登录失败：无法连接小宇宙，请检查网络后重试。",
       "登录失败"},
      // Offline: the platform cannot be reached, and one more line says so.
      {"netease",
       std::make_exception_ptr(platform::PlatformError(QStringLiteral("api-enhanced 服务端错误（HTTP 502）"), 502,
                                                       QStringLiteral("http://127.0.0.1:40123/login/qr/key"))),
       "login_start",
       "api-enhanced 服务端错误（HTTP 502） / HTTP 502 / "
       "url=http://127.0.0.1:40123/login/qr/key（点中间刷新按钮重试）\n"
       "可能是这台电脑连不上该平台：请检查网络连接后重试",
       "登录失败：未检测到本地 API 服务，需先启动 api-enhanced（悬停查看步骤）", "登录失败"},
      {"xiaoyuzhou",
       std::make_exception_ptr(
           platform::PlatformNetworkError(QStringLiteral("无法连接小宇宙：Could not resolve host: api.example"))),
       "login_start",
       "无法连接小宇宙：Could not resolve host: api.example（点中间刷新按钮重试）\n"
       "可能是这台电脑连不上该平台：请检查网络连接后重试",
       "登录失败：无法连接小宇宙，请检查网络后重试。", "登录失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const QString id = QString::fromUtf8(c.platform);
    // Poll errors go into a queue of their own, because the poll normally answers from the script;
    // errors of other calls are registered by operation name.
    if (QString::fromUtf8(c.op) == QLatin1String("login_poll"))
      fake(id).poll_failures.push_back(c.error);
    else
      fake(id).fail(QString::fromUtf8(c.op), c.error);
    auto& d = open(options(id));
    d.on_login();
    ASSERT_TRUE(wait_for_status(QString::fromUtf8(c.status)));
    EXPECT_EQ(d.hint_text(), QString::fromUtf8(c.hint));
    EXPECT_EQ(test::tooltip_shown(label("platformQrCode")->toolTip()), QString::fromUtf8(c.tooltip_label));
    EXPECT_FALSE(refresh_button()->isHidden());
    EXPECT_TRUE(boxes->shown.empty());
  }
}

// The advice depends on the wording of the error, and the match is case-sensitive: Connection
// refused gets it, connection refused does not. A 502 gets none, because a server that answers is
// already running.
TEST_F(AccountDialog, SetupAdviceOnlyForUnreachableServices) {
  const QString advice = QStringLiteral(
      "\n\n软件自带平台服务（Node + "
      "api-enhanced），点「登录/"
      "检测连接」会自动启动。\n若仍失败：查看日志（帮助 → "
      "诊断日志），或在地址栏填已部署的 api-enhanced 地址。");
  for (const char* text : {"WinError 10061", "Connection refused", "连接超时", "timed out"})
    EXPECT_EQ(PlatformAccountDialog::_api_setup_hint(QString::fromUtf8(text)), QString::fromUtf8(text) + advice);
  for (const char* text : {"api-enhanced 服务端错误（HTTP 502）", "connection refused"})
    EXPECT_EQ(PlatformAccountDialog::_api_setup_hint(QString::fromUtf8(text)), QString::fromUtf8(text));
}

TEST_F(AccountDialog, AnInvalidAddressStopsTheLoginWithABox) {
  auto o = options();
  // A provider that is handed in would be ready to use, so its zero counters below show that the
  // address check comes before any provider call.
  auto injected = std::make_shared<AccountFakeProvider>(store);
  o.provider = injected;
  auto& d = open(o);
  // Wrong scheme together with a query value. The box has to explain the expected form without
  // repeating that value.
  d.findChild<QLineEdit*>("platformBaseUrlEdit")->setText(QStringLiteral("ftp://x?token=secret"));
  d.on_login();
  ASSERT_EQ(boxes->boxes().size(), 1);
  EXPECT_TRUE(
      boxes->boxes().at(0).startsWith(QStringLiteral("配置无效|api-enhanced 地址必须是 http(s)://主机[:端口] 形式：")));
  EXPECT_FALSE(boxes->boxes().at(0).contains(QStringLiteral("secret")));
  EXPECT_EQ(injected->status_calls + injected->start_calls, 0);
  EXPECT_EQ(service("netease").calls(), 0);
  // The flight must not be left marked as running, or a corrected address could not be tried.
  EXPECT_TRUE(d.can_relogin());
}

// ---- QR pictures
// ---------------------------------------------------------------------------------

QString png_base64() {
  QImage image(30, 30, QImage::Format_RGB32);
  image.fill(Qt::black);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return QString::fromLatin1(bytes.toBase64());
}

TEST_F(AccountDialog, TheQrPictureComesFromTheTextThenTheImageThenTheAddress) {
  // Each row takes away the better source. The first pairs a text with an undecodable image, so
  // its picture can only come from the text. In the second the encoder throws and the image is
  // used; in the third the image is broken and the address is shown as plain text; the fourth has
  // nothing to show.
  const struct {
    const char* what;
    bool encoder_fails;
    QString qr_text, image_url, url;
    bool drawn;
    QString text;
    QString warning;
  } cases[] = {
      {"text", false, "https://qr.example/a", "data:image/png;base64,!!!", "", true, "", ""},
      {"encoder missing", true, "https://qr.example/a", "data:image/png;base64," + png_base64(), "", true, "",
       "二维码本地渲染失败（退化为链接）: RuntimeError"},
      {"bad image", false, "", "data:image/png;base64,@@@", "https://qr.example/u", false, "https://qr.example/u",
       "二维码图片解码失败（退化为链接）: 二维码 base64 解码失败: Non-base64 "
       "digit found"},
      {"nothing", false, "", "", "", false, "二维码不可用，请刷新", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    // An empty encoder selects the built-in one, as the first row shows by drawing a picture with
    // it.
    const QrEncoder previous = set_qr_encoder(
        c.encoder_fails ? QrEncoder([](const QString&) -> QImage { throw std::runtime_error("x"); }) : QrEncoder());
    auto& d = open(options());
    platform::LoginChallenge challenge{.kind = "qr", .url = c.url, .image_url = c.image_url, .qr_text = c.qr_text};
    // Called directly, without a login flight, so that the result depends on the challenge alone.
    d._render_challenge(challenge);
    // The hook is global, so it is put back right after the one call that needs it and before any
    // check.
    set_qr_encoder(previous);
    EXPECT_EQ(!label("platformQrCode")->pixmap().isNull(), c.drawn);
    EXPECT_EQ(label("platformQrCode")->text(), c.text);
    // Without a picture there is nothing to scan, and the refresh button takes its place. The
    // status text stays the same in both cases.
    EXPECT_EQ(refresh_button()->isHidden(), c.drawn);
    EXPECT_EQ(d.can_refresh_qr(), !c.drawn);
    EXPECT_EQ(d.qr_state_text(), QStringLiteral("等待扫码"));
    if (!c.warning.isEmpty()) {
      // Compares the whole list, so a second warning would fail as well.
      EXPECT_EQ(logs.messages(WARNING), QStringList{c.warning});
    }
  }
}

TEST(QrImage, DecodesBackToItsText) {
  if (!QFile::exists(QString::fromUtf8(test::ZBARIMG))) GTEST_SKIP() << "zbarimg missing (scripts/setup)";
  // Mixed case on purpose: the alphanumeric QR mode has capital letters only, so an encoder that
  // folded the case to fit it would be caught here.
  const QString text = QStringLiteral("https://Login.example/qr?key=AbC-123&t=x");
  const QImage image = encode_qr_image(text);
  EXPECT_EQ(image.width() % 10, 0);
  EXPECT_EQ(image.width(), image.height());
  // At ten pixels a module, this is the centre of the corner module and (25, 25) the centre of the
  // third one along the diagonal. White here and black there fit a quiet zone of two modules: with
  // none this pixel would be dark, with one the other would hit the light ring inside the finder.
  EXPECT_EQ(image.pixel(5, 5), qRgb(255, 255, 255));  // quiet zone
  EXPECT_EQ(image.pixel(25, 25), qRgb(0, 0, 0));      // the first finder's corner
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("qr.png"));
  ASSERT_TRUE(image.save(file));
  // Read back by an independent tool, so an error in the encoder cannot cancel itself out.
  EXPECT_EQ(test::read_qr_code(file), text);
}

// A challenge message normally replaces the hint. Only a notice that the login has expired is kept
// in front of it, because it tells the user why a new scan is needed. An empty message leaves the
// hint alone.
TEST_F(AccountDialog, AChallengeMessageKeepsAnExpiryNotice) {
  auto& d = open(options());
  const struct {
    const char* hint;
    const char* message;
    const char* result;
  } cases[] = {
      {"登录已过期：请用手机重新扫码登录。", "请用 App 扫码", "登录已过期：请用手机重新扫码登录。｜请用 App 扫码"},
      {"别的提示", "请用 App 扫码", "请用 App 扫码"},
      {"别的提示", "", "别的提示"},
  };
  for (const auto& c : cases) {
    // Sets the starting hint by hand, so the rows can share one dialog without affecting each
    // other.
    label("platformAccountHint")->setText(QString::fromUtf8(c.hint));
    d._render_challenge({.kind = "qr", .qr_text = "x", .message = QString::fromUtf8(c.message)});
    EXPECT_EQ(d.hint_text(), QString::fromUtf8(c.result));
  }
}

// ---- Late callbacks and the closing
// --------------------------------------------------------------

TEST_F(AccountDialog, TwoTriggersDuringAStartMakeOneStartAndOneCode) {
  auto& s = service("netease", true);
  auto& d = open(options());
  d.on_login();
  // Returns once the job is inside the service call. Only then does the second trigger surely meet
  // a running start.
  ASSERT_TRUE(s.wait_entered());
  d.on_login();
  EXPECT_TRUE(logs.has(INFO, "平台登录已在进行中（服务启动中，generation=1），忽略重复触发"));
  // The interface answers while the start blocks.
  d.on_clear_consent();
  EXPECT_EQ(boxes->boxes(), QStringList{"无需清除|本机没有该平台的同意记录。"});
  s.release();
  ASSERT_TRUE(test::wait_until([&] { return d.polling(); }));
  // The third trigger meets the polling phase, which is recognised separately and has its own log
  // line. Both phases have to refuse a duplicate.
  d.on_login();
  EXPECT_TRUE(logs.has(INFO, "平台登录已在进行中（generation=1），忽略重复触发"));
  // Three triggers, but one service start and one code: a second code would make the first one
  // useless to a user who is about to scan it.
  EXPECT_EQ(s.calls(), 1);
  EXPECT_EQ(fake("netease").start_calls, 1);
}

TEST_F(AccountDialog, ARefreshDuringAStartDropsTheFirstResult) {
  auto& s = service("netease", true);
  auto& d = open(options());
  d.on_login();
  ASSERT_TRUE(s.wait_entered());
  d.on_refresh_qr();
  // Two steps: dropping the running flight raises the generation from 1 to 2, and the new start
  // raises it to 3. The blocked job still carries 1.
  EXPECT_EQ(d.login_flight().generation, 3);
  // Both starts share this latch, so one release lets both return.
  s.release();
  ASSERT_TRUE(test::wait_until([&] { return d.polling(); }));
  // The first start's late answer may arrive after the second start has begun polling.
  EXPECT_TRUE(test::wait_until([&] { return logs.has(INFO, "丢弃过期服务回调: generation=1 当前=3"); }));
  // Both service calls ran, but only the current flight went on to the provider.
  EXPECT_EQ(s.calls(), 2);
  EXPECT_EQ(fake("netease").start_calls, 1);
}

TEST_F(AccountDialog, ASwitchDuringAStartLeavesTheOldPlatformAlone) {
  auto& s = service("netease", true);
  // With a login stored for the target platform the switch begins no flight of its own, so the
  // only late callback is the one of the old platform.
  store_account(QStringLiteral("qq"));
  auto& d = open(options());
  d.on_login();
  ASSERT_TRUE(s.wait_entered());
  d.findChild<SegmentedControl*>()->select(QStringLiteral("qq"));
  EXPECT_EQ(d.windowTitle(), QStringLiteral("平台账号 · QQ音乐"));
  EXPECT_EQ(d.status_text(), QStringLiteral("QQ音乐 · 已登录 · 小明"));
  EXPECT_EQ(d.service(), services["qq"]);
  s.release();
  // The job has returned at this point, but its result may still be queued for the interface; the
  // short wait after it lets that callback arrive and be dropped.
  ASSERT_TRUE(test::wait_until([&] { return !d.task_host()->is_busy(); }));
  QTest::qWait(50);
  EXPECT_TRUE(logs.has(INFO, "丢弃过期服务回调: generation=1 当前=2"));
  // The late answer must neither build a provider for the platform left behind nor save its
  // address to the config.
  EXPECT_EQ(factory_calls["netease"], 0);
  EXPECT_EQ(appdata.read_config().find("netease_api_base_url"), std::string::npos);
  EXPECT_EQ(service("qq").calls(), 0);
}

TEST_F(AccountDialog, SwitchingStartsTheNewPlatformsLoginWhenNoneIsStored) {
  auto& d = open(options());
  d.on_login();
  ASSERT_TRUE(test::wait_until([&] { return d.polling(); }));
  d._on_platform_selected(QStringLiteral("netease"));  // the platform on show: nothing
  EXPECT_EQ(d.login_flight().generation, 1);
  d._on_platform_selected(QStringLiteral("xiaoyuzhou"));
  EXPECT_FALSE(d.quality_visible());
  ASSERT_TRUE(test::wait_until([&] { return d.polling(); }));
  // The switch also tells the old provider to give up its session, not just the dialog to ignore
  // the answers.
  EXPECT_EQ(fake("netease").cancel_login_count, 1);
  EXPECT_EQ(fake("xiaoyuzhou").start_calls, 1);
  // This platform has no local service, so the login goes straight to the provider.
  EXPECT_EQ(service("xiaoyuzhou").calls(), 0);
  EXPECT_EQ(d.base_url(), platform::load_base_url(appdata.config(), QStringLiteral("xiaoyuzhou")));
}

TEST_F(AccountDialog, AHandedInProviderServesNeteaseOnly) {
  auto o = options();
  auto injected = std::make_shared<AccountFakeProvider>(store);
  o.provider = injected;
  // Keeps the switch to this platform from starting a login, which would build a provider and hide
  // the null checked below.
  store_account(QStringLiteral("qq"));
  auto& d = open(o);
  EXPECT_TRUE(d.provider_is_injected());
  d._on_platform_selected(QStringLiteral("qq"));
  EXPECT_FALSE(d.provider_is_injected());
  EXPECT_EQ(d.provider(), nullptr);
  // Coming back does not restore the provider that was handed in; it was given up with the first
  // switch.
  d._on_platform_selected(QStringLiteral("netease"));
  // Whether or not the switch has begun a login by now, the service must count one call, because a
  // duplicate trigger is ignored.
  d.on_login();
  ASSERT_TRUE(test::wait_until([&] { return d.polling(); }));
  EXPECT_EQ(d.provider(),
            fakes["netease"]);  // built from the registry, with a service start
  EXPECT_EQ(service("netease").calls(), 1);
}

TEST_F(AccountDialog, ClosingDuringAStartHidesAtOnceAndCompletesAfterIt) {
  auto& s = service("netease", true);
  auto& d = open(options());
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();  // the first show starts the login 50 ms later
  ASSERT_TRUE(test::wait_until([&] { return s.calls() == 1; }));
  ASSERT_TRUE(s.wait_entered());
  // Closing cannot wait for the blocked service, so the window is hidden now and finished is held
  // back until the job returns. Code that waits for finished can then rely on no job being left
  // behind.
  d.close();
  EXPECT_FALSE(d.isVisible());
  EXPECT_TRUE(d.closing());
  EXPECT_EQ(finished.count(), 0);
  d.on_close();  // a second ending before completion: its result wins
  s.release();
  ASSERT_TRUE(test::wait_until([&] { return finished.count() == 1; }));
  EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Accepted);
  // Time for a second finished signal, which two endings could cause if each completed by itself.
  QTest::qWait(100);
  EXPECT_EQ(finished.count(), 1);
  // The start did return an address after the close, but it is neither saved nor used for a login.
  EXPECT_EQ(fake("netease").status_calls + fake("netease").start_calls, 0);
  EXPECT_EQ(appdata.read_config().find("netease_api_base_url"), std::string::npos);
}

TEST_F(AccountDialog, EndingsGiveTheirResultAtOnceWhenIdle) {
  const struct {
    const char* what;
    std::function<void(PlatformAccountDialog&)> end;
    int result;
  } cases[] = {
      {"window close", [](PlatformAccountDialog& d) { d.close(); }, QDialog::Rejected},
      {"Escape", [](PlatformAccountDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, QDialog::Rejected},
      {"关闭", [](PlatformAccountDialog& d) { d.findChild<QPushButton*>("platformCloseButton")->click(); },
       QDialog::Accepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A stored login keeps the show from starting a flight, so the dialog is idle and can end
    // without waiting for a job.
    store_account(QStringLiteral("netease"));
    auto& d = open(options());
    int seen = -1;
    // Queued before exec(), which blocks until the dialog ends.
    QTimer::singleShot(30, &d, [&] { c.end(d); });
    QObject::connect(&d, &QDialog::finished, [&](int r) { seen = r; });
    EXPECT_EQ(d.exec(), c.result);
    // The signal and the return value of exec() must agree, since callers may use either.
    EXPECT_EQ(seen, c.result);
  }
}

TEST_F(AccountDialog, ClosesInTheWaitsStartNothing) {
  const struct {
    const char* what;
    std::function<void(AccountFakeProvider&)> arrange;
    const char* status;
  } cases[] = {
      {"busy back-off",
       [](AccountFakeProvider& f) { f.fail(QStringLiteral("login_start"), platform::PlatformSessionBusyError(), 1); },
       "上一个扫码会话正在确认，请稍候…（第 1/4 次）"},
      {"automatic refresh delay", [](AccountFakeProvider& f) { f.poll_script = {LoginState::EXPIRED}; },
       "二维码已过期，正在自动刷新…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake for each row; the failure or the script of the row before must not be left
    // over.
    fakes.clear();
    auto& f = fake("netease");
    c.arrange(f);
    auto& d = open(options());
    d.on_login();
    ASSERT_TRUE(wait_for_status(QString::fromUtf8(c.status)));
    const int starts = f.start_calls;
    d.reject();
    // Longer than both waits, the 300 ms before an automatic refresh and the first busy back-off,
    // so a timer that survived the close would have raised the count.
    QTest::qWait(1200);
    EXPECT_EQ(f.start_calls, starts);
  }
  // The first show's delayed start, too.
  fakes.clear();
  auto& d = open(options());
  d.show();
  d.reject();
  // Outlasts the 50 ms delay after the first show, so a start that was still pending would have
  // happened by now.
  QTest::qWait(150);
  EXPECT_EQ(d.login_flight().generation, 0);
}

TEST_F(AccountDialog, DeletingTheDialogAfterExecDuringAStartIsSafe) {
  // Only weak, so the test itself does not keep the service alive and its end can be observed.
  std::weak_ptr<LatchService> held;
  auto o = options();
  o.service_factory = [&](const QString&) -> ServicePtr {
    auto s = std::make_shared<LatchService>(std::pair<bool, QString>{true, "http://127.0.0.1:40123"}, true);
    held = s;
    return s;
  };
  // Owned by the test instead of the fixture, because the deletion at a chosen moment is what is
  // being tested.
  auto* d = new PlatformAccountDialog(store, nullptr, o);
  // Rejected once the delayed start has begun, however long that takes.
  auto* started = new QTimer(d);
  QObject::connect(started, &QTimer::timeout, d, [d, &held] {
    if (const auto s = held.lock(); s && s->calls() > 0) d->reject();
  });
  started->start(10);
  // Returns although the service is still blocked; the latch is released only after the dialog has
  // been deleted.
  EXPECT_EQ(d->exec(), QDialog::Rejected);
  ASSERT_TRUE(held.lock()->wait_entered());
  delete d;
  // The start job keeps the manager alive until it returns.
  auto service = held.lock();
  ASSERT_TRUE(service);
  service->release();
  // Gives up the reference taken above, or the service could never expire in the wait below.
  service.reset();
  EXPECT_TRUE(test::wait_until([] { return active_hosts().empty(); }));
  EXPECT_TRUE(test::wait_until([&] { return held.expired(); }));
  // The result of the job arrives with no dialog left, so it must not lead to a provider call.
  EXPECT_EQ(fake("netease").status_calls, 0);
}

TEST_F(AccountDialog, AServiceThatCannotStartIsReportedAndRetried) {
  // The real QQ Music manager: this build ships no QQ Music server.
  auto o = options(QStringLiteral("qq"));
  // Replaces the latch by the real service factory, so the text checked below is the one the
  // service itself reports.
  o.service_factory = [](const QString& id) { return platform::create_service(id); };
  auto& d = open(o);
  d.on_login();
  // The hint and the address field are hidden: the service's own reason, which names the way
  // out, is shown under the QR area, and the retry button stands on an empty area.
  ASSERT_TRUE(wait_for_status(QStringLiteral("无法启动本地 API 服务\n未安装内置QQ音乐服务；可在 config.json 的 "
                                             "qq_api_base_url 填写已部署的 API 地址"),
                              20000))
      << d.qr_state_text().toStdString();
  EXPECT_TRUE(label("platformQrCode")->text().isEmpty());
  EXPECT_FALSE(refresh_button()->isHidden());
  EXPECT_TRUE(d.can_refresh_qr());
  EXPECT_TRUE(label("platformAccountHint")->toolTip().contains(QStringLiteral("未安装内置QQ音乐服务")));
  EXPECT_EQ(d.hint_text(), QStringLiteral("内置服务启动失败：可在地址栏填写已部署的 api-enhanced 地址后重试。"));
  EXPECT_TRUE(d.can_relogin());
  // A failed start has to clear this mark; otherwise the next trigger would be ignored as a
  // duplicate of a start that is already over.
  EXPECT_FALSE(d.login_flight().pending);
  EXPECT_EQ(logs.messages(ERROR).filter(QStringLiteral("内置服务不可用: 未安装内置QQ音乐服务")).size(), 1);
  EXPECT_EQ(fake("qq").start_calls, 0);
  d.on_login();  // the next trigger tries again
  EXPECT_EQ(d.login_flight().generation, 2);
  EXPECT_TRUE(d.login_flight().pending);
}

// ---- Quality, consent, logout, probe
// --------------------------------------------------------------

TEST_F(AccountDialog, QualityRebuildsQuietlyAndSavesAChoiceAtOnce) {
  // Contains CRLF line ends, a key the dialog does not know, and a level that QQ Music does not
  // offer. The file is compared byte for byte, so rewriting any of this would show.
  const std::string before =
      "{\r\n  \"qq_api_base_url\": \"http://127.0.0.1:3200\",\r\n  "
      "\"download_quality_qq\": \"higher\",\r\n  "
      "\"other\": \"保留\"\r\n}\r\n";
  appdata.write_config(before);
  auto& d = open(options(QStringLiteral("qq")));
  EXPECT_EQ(d.quality_options(), (QStringList{"auto", "standard", "exhigh", "lossless"}));
  auto* combo = d.findChild<QComboBox*>("platformQualityCombo");
  // The stored higher is not among the QQ Music levels and is shown as exhigh. Opening the dialog
  // does not write that replacement back.
  EXPECT_EQ(combo->currentText(), QStringLiteral("极高 320k"));
  EXPECT_EQ(combo->itemData(3, Qt::ToolTipRole).toString(), QStringLiteral("需要绿钻；免费账号自动降级到可用档"));
  EXPECT_EQ(combo->toolTip(), PlatformAccountDialog::QUALITY_HINT_TEXT);
  EXPECT_EQ(appdata.read_config(), before);
  // Filling the list also changes its index, and that must not count as a choice by the user.
  EXPECT_TRUE(logs.messages(INFO).filter(QStringLiteral("下载音质")).isEmpty());
  // Index 3 of auto, standard, exhigh, lossless. The log names exhigh as the old level, which is
  // the one shown and not the higher in the file.
  combo->setCurrentIndex(3);
  EXPECT_TRUE(logs.has(INFO, "UI 点击: 下载音质 qq exhigh -> lossless"));
  // Only the one value differs; key order, line ends and the unknown key are kept.
  EXPECT_EQ(appdata.read_config(),
            "{\r\n  \"qq_api_base_url\": \"http://127.0.0.1:3200\",\r\n  "
            "\"download_quality_qq\": \"lossless\",\r\n  "
            "\"other\": \"保留\"\r\n}\r\n");
  EXPECT_EQ(d.quality_current(), QStringLiteral("lossless"));
}

TEST_F(AccountDialog, AFailedQualitySaveReturnsToTheStoredLevel) {
  auto& d = open(options());
  auto* combo = d.findChild<QComboBox*>("platformQualityCombo");
  // Lets the final rename of the atomic write fail, so the save fails and the config file is left
  // as it was.
  const auto previous = fs::set_atomic_rename_fault([](const stdfs::path&, const stdfs::path&) { return EIO; });
  // Index 4 is lossless in the longer list of this platform.
  combo->setCurrentIndex(4);
  // Restored before any check, because the hook is global and the second choice below needs a
  // working save.
  fs::set_atomic_rename_fault(previous);
  EXPECT_EQ(d.quality_value(), QStringLiteral("exhigh"));
  EXPECT_EQ(d.quality_current(), QStringLiteral("exhigh"));
  // A single box also shows that setting the list back did not count as another choice: the fault
  // was still active then, and a second save would have failed too.
  ASSERT_EQ(boxes->boxes().size(), 1);
  EXPECT_TRUE(boxes->boxes().at(0).startsWith(QStringLiteral("保存失败|下载音质保存失败：")));
  combo->setCurrentIndex(0);
  // The old level in the log is the restored one, so the failed choice left no trace in the
  // dialog's own state.
  EXPECT_TRUE(logs.has(INFO, "UI 点击: 下载音质 netease exhigh -> auto"));
  EXPECT_EQ(platform::load_quality(QStringLiteral("netease"), appdata.config()), QStringLiteral("auto"));
}

TEST_F(AccountDialog, RevokeAndClearTheConsentRecords) {
  store_account(QStringLiteral("netease"));
  store_account(QStringLiteral("qq"));
  const QString ref = platform::account_ref_from_credential(store.load(QStringLiteral("netease")));
  platform::ConsentStore consents;
  // Three records to tell the scopes apart: the current account, another account of the same
  // platform, and another platform. Revoke touches the first, clear the first two, and neither the
  // third.
  consents.record(QStringLiteral("netease"), ref, platform::ConsentState::GRANTED, {.text_version = "v1"});
  consents.record(QStringLiteral("netease"), QStringLiteral("old-account"), platform::ConsentState::GRANTED);
  consents.record(QStringLiteral("qq"), QStringLiteral("someone"), platform::ConsentState::GRANTED);
  auto& d = open(options());
  QSignalSpy revoked(&d, &PlatformAccountDialog::consent_revoked);
  button("platformRevokeConsentButton")->click();
  const auto record = consents.consent_for(QStringLiteral("netease"), ref);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, platform::ConsentState::REVOKED);
  // Revoking keeps the record and rewrites it with the current text version instead of the v1
  // under which consent was given.
  EXPECT_EQ(record->text_version, QStringLiteral("v3"));
  EXPECT_EQ(d.hint_text(), QStringLiteral("已撤回网易云音乐的歌单数据访问；已导入本机的歌单和曲目保持不变。"));
  EXPECT_EQ(d.qr_state_text(), QStringLiteral("已撤回歌单数据访问"));
  EXPECT_FALSE(button("platformRevokeConsentButton")->isEnabled());
  EXPECT_EQ(button("platformRevokeConsentButton")->toolTip(), QStringLiteral("当前未同意读取歌单，无需撤回"));
  // Clear asks first; No (the default) keeps everything.
  button("platformClearConsentButton")->click();
  EXPECT_TRUE(
      boxes->boxes().last().startsWith(QStringLiteral("清除本机同意记录|"
                                                      "确定清除本机保存的网易云音乐全部同意记录吗（包括其他账号）？")));
  EXPECT_TRUE(consents.has_any(QStringLiteral("netease")));
  EXPECT_TRUE(logs.has(INFO, "平台同意记录清除已取消: platform=netease"));
  boxes->message_answers.push_back(QMessageBox::Yes);
  button("platformClearConsentButton")->click();
  EXPECT_FALSE(consents.has_any(QStringLiteral("netease")));
  EXPECT_TRUE(consents.has_any(QStringLiteral("qq")));
  EXPECT_FALSE(button("platformClearConsentButton")->isEnabled());
  EXPECT_EQ(button("platformClearConsentButton")->toolTip(), QStringLiteral("本机没有该平台的同意记录，无需清除"));
  EXPECT_EQ(d.qr_state_text(), QStringLiteral("已清除本机同意记录"));
  // One signal for the revocation and one for the confirmed clear; the cancelled clear sends none.
  ASSERT_EQ(revoked.count(), 2);
  EXPECT_EQ(revoked.at(1).at(0).toString(), QStringLiteral("netease"));
}

TEST_F(AccountDialog, LogoutClearsTheCredentialAndStartsAFreshCode) {
  store_account(QStringLiteral("netease"));
  store_account(QStringLiteral("qq"));
  platform::ConsentStore consents;
  // Logging out and withdrawing consent are separate: this record must survive the logout.
  consents.record(QStringLiteral("netease"), QStringLiteral("someone"), platform::ConsentState::GRANTED);
  auto& d = open(options());
  QSignalSpy logged_out(&d, &PlatformAccountDialog::logout_done);
  d.show();
  d.on_login();  // a new code while the stored account is shown
  ASSERT_TRUE(test::wait_until([&] { return d.polling(); }));
  // Taken before the logout, so the fresh code afterwards can be counted as exactly one more
  // start.
  const int starts = fake("netease").start_calls;
  button("platformLogoutButton")->click();
  // Checked without a wait: the old flight ends within the click, before the new one begins.
  EXPECT_FALSE(d.polling());
  EXPECT_FALSE(store.load(QStringLiteral("netease")));
  EXPECT_TRUE(store.load(QStringLiteral("qq")));
  EXPECT_EQ(fake("netease").logout_count, 1);
  EXPECT_EQ(logged_out.count(), 1);
  EXPECT_EQ(d.hint_text(), QStringLiteral("已退出登录，本机凭据已清除。"));
  EXPECT_TRUE(consents.has_any(QStringLiteral("netease")));
  ASSERT_TRUE(test::wait_until([&] { return d.polling(); }));
  EXPECT_EQ(fake("netease").start_calls, starts + 1);
  EXPECT_FALSE(label("platformQrCode")->pixmap().isNull());
  // Nothing stored: still reported, and a hidden dialog starts nothing.
  d.hide();
  // The logout cancels the flight, which raises this by one. A new start would raise it a second
  // time, so the exact comparison below shows that the hidden dialog requested no code.
  const int generation = d.login_flight().generation;
  d.on_logout();
  // Reported even with nothing stored, so listeners get their signal from every logout.
  EXPECT_EQ(logged_out.count(), 2);
  EXPECT_EQ(d.hint_text(), QStringLiteral("当前未登录，无需退出。"));
  QTest::qWait(50);
  EXPECT_EQ(d.login_flight().generation, generation + 1);
  EXPECT_FALSE(d.polling());
}

TEST_F(AccountDialog, AProbeOfAClosedPortAdvises) {
  test::RefusedPort port;
  auto o = options();
  const QString address = QString::fromStdString(port.base_url());
  // A real provider on a port that refuses connections, so the message comes from an actual
  // network error.
  o.provider = std::make_shared<platform::NeteaseProvider>(address, store);
  auto& d = open(o);
  d.findChild<QLineEdit*>("platformBaseUrlEdit")->setText(address);
  d.on_probe();
  // Read without a wait, as the probe has finished when the call returns.
  EXPECT_TRUE(d.hint_text().startsWith(QStringLiteral("API 不可用：")));
  EXPECT_TRUE(d.hint_text().contains(QStringLiteral("Connection refused")));
  EXPECT_TRUE(label("platformAccountHint")->toolTip().contains(QStringLiteral("软件自带平台服务")));
  // A probe only asks the given address and must not start the local service as a login would.
  EXPECT_EQ(service("netease").calls(), 0);
  EXPECT_EQ(d.status_text(), QStringLiteral("网易云音乐 · 未登录"));
}

}  // namespace
}  // namespace corvalen::ui
