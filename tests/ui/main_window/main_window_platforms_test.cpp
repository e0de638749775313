// The window's platform layer: the shared store, providers and service managers, the login
// check and its merge rules, the account dialog launch, login and logout, and the background
// cover downloads.
#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "providers/platform/errors.h"
#include "providers/platform/fake.h"
#include "providers/platform/registry.h"
#include "support/http_stand_in.h"
#include "support/log_capture.h"
#include "support/platform_api_scripts.h"
#include "ui/main_window_access.h"
#include "ui/common/message_feedback.h"
#include "ui/platforms/platform_status.h"
#include "util/fs.h"

#include <QLabel>
#include <atomic>
#include <barrier>
#include <map>
#include <thread>

namespace corvalen::ui {
namespace {

namespace platform = providers::platform;
using platform::LoginState;
using test::Latch;
using test::LogCapture;
using test::wait_until;

// The calls the fakes saw, in order, from any thread.
class CallLog {
 public:
  // Factories, providers and services call this from the window's worker thread as well as from
  // the test thread, so the append needs the lock.
  void add(const QString& call) {
    std::lock_guard lock(mutex_);
    calls_.append(call);
  }
  // Returns a copy taken under the lock, so a test can compare the list while a worker still
  // appends.
  QStringList calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Goes through calls(), which takes the lock itself. Locking here as well would lock the
  // non-recursive mutex twice on one thread.
  bool contains(const QString& call) const { return calls().contains(call); }

 private:
  mutable std::mutex mutex_;
  QStringList calls_;
};

// What one platform answers when it is checked.
struct Probe {
  // A default Probe is a logged-in platform whose service starts. An id missing from a test's
  // probe map gets exactly that, because the factories look it up with operator[].
  LoginState state = LoginState::LOGGED_IN;
  std::exception_ptr failure;           // thrown by login_status instead
  std::optional<QString> service_down;  // the service does not start, for this reason
  // Not owned: the test's Latch must outlive the wait in login_status.
  Latch* gate = nullptr;                // login_status waits here first
};

Probe answers(LoginState state, Latch* gate = nullptr) {
  Probe probe;
  probe.state = state;
  probe.gate = gate;
  return probe;
}
Probe fails(std::exception_ptr failure) {
  Probe probe;
  probe.failure = std::move(failure);
  return probe;
}
Probe service_down(const QString& reason) {
  Probe probe;
  probe.service_down = reason;
  return probe;
}

// Provider with a scripted login state. login_status records the call, then waits at the gate if
// there is one, then throws or answers.
class ProbeProvider : public platform::FakeProvider {
 public:
  ProbeProvider(QString id, Probe probe, std::shared_ptr<CallLog> calls)
      : id_(std::move(id)), probe_(probe), calls_(std::move(calls)) {}
  LoginState login_status() override {
    // Recorded before the gate, so a test that sees "status:<id>" knows the worker has entered
    // login_status and cannot answer until the gate is released.
    calls_->add(QStringLiteral("status:") + id_);
    if (probe_.gate) probe_.gate->wait();
    if (probe_.failure) std::rethrow_exception(probe_.failure);
    return probe_.state;
  }

 private:
  QString id_;
  Probe probe_;
  std::shared_ptr<CallLog> calls_;
};

// Service manager that starts no process. It refuses with the given reason, or reports success
// with its fixed address, or with the caller's preferred one when it has none.
class ProbeService : public platform::ApiService {
 public:
  ProbeService(QString id, std::optional<QString> down, std::shared_ptr<CallLog> calls, QString address = {})
      : id_(std::move(id)), down_(std::move(down)), calls_(std::move(calls)), address_(std::move(address)) {}
  std::pair<bool, QString> ensure_running(const QString& preferred, double) override {
    // Recorded before the refusal, so a service that is down still leaves its "ensure:" entry,
    // while the missing "status:" entry shows that the probe stopped there.
    calls_->add(QStringLiteral("ensure:") + id_);
    if (down_) return {false, *down_};
    // Echoing the preferred address keeps the configured one in use. A fixed address_ plays a
    // service that came up somewhere else.
    return {true, address_.isEmpty() ? preferred : address_};
  }
  void stop() override {}
  bool running() override { return false; }
  QString base_url() const override { return address_; }

 private:
  QString id_;
  std::optional<QString> down_;
  std::shared_ptr<CallLog> calls_;
  QString address_;
};

class Platforms : public test::WindowTest {
 protected:
  // Stores one account per id, in the given order, which becomes the order in which the login
  // check probes. Ids are not validated here: tests also store "bogus" to see how the window
  // treats it.
  void save_accounts(const QStringList& ids) {
    for (const QString& id : ids) {
      platform::PlatformCredential account;
      account.platform = id;
      account.cookie = QStringLiteral("c-") + id;
      account.user_id = QStringLiteral("7");
      platform::CredentialStore().save(account);
    }
  }

  // A window whose providers and service managers are the fakes of `probes`.
  MainWindow& build(std::map<QString, Probe> probes) {
    // Kept in the fixture because the factories below capture only `this` and look the probe up
    // when the window asks for a platform, long after build() has returned.
    probes_ = std::move(probes);
    MainWindowOptions options;
    options.provider_factory = [this](const QString& id, const QString&, const platform::CredentialStore&) {
      // Logs the creation itself, so a call list shows whether a provider was built before its
      // service was started.
      calls_->add(QStringLiteral("provider:") + id);
      return std::make_shared<ProbeProvider>(id, probes_[id], calls_);
    };
    options.service_factory = [this](const QString& id) -> ServicePtr {
      return std::make_shared<ProbeService>(id, probes_[id].service_down, calls_);
    };
    // The netease manager is handed over ready-made, while the other platforms' managers come from
    // service_factory. Both carry the same probe's service_down reason.
    options.platform_service = std::make_shared<ProbeService>(QStringLiteral("netease"),
                                                              probes_[QStringLiteral("netease")].service_down, calls_);
    window_ = std::make_unique<MainWindow>(appdata_.data_dir() / "corvalen.db", std::move(options));
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void and this one returns the window.
    EXPECT_TRUE(test::discovery_settled(*window_));
    return *window_;
  }

  // Starts the check and processes events until the worker pointer is cleared, after which the
  // callers read the merged marks. An ASSERT failing here leaves only this helper, not the calling
  // test.
  void run_check(MainWindow& w) {
    w._check_platform_logins();
    ASSERT_TRUE(wait_until([&] { return !A::platforms(w).platform_status_worker; }));
  }

  QString status(MainWindow& w) { return A::feedback(w)->currentMessage(); }
  // QSet has no defined order, so marks are sorted before they are compared with a literal list.
  static QStringList sorted(const QSet<QString>& ids) {
    QStringList list(ids.begin(), ids.end());
    list.sort();
    return list;
  }

  // Shared with the fakes, which keep the log alive for as long as they exist. The factories read
  // this member at call time, so replacing it before build() gives the new window a log of its
  // own.
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::map<QString, Probe> probes_;
};

// Follows the expired platforms' names, which are joined with "、": two expired platforms give
// "网易云、QQ音乐" and then this tail.
const QString EXPIRED_TAIL = QStringLiteral("登录已过期，点「平台账号」重新扫码");

// ---- the login check ----

struct CheckCase {
  // One run of the check. calls and errors must match exactly, order included, whereas info lists
  // lines that must occur among possibly others.
  const char* name;
  QStringList stored;  // file order
  QStringList marked_before;
  std::map<QString, Probe> probes;
  QStringList marked_after;
  // Expected platform_logged_in: true in these cases when a stored account of a known platform
  // ends up without an expired mark.
  bool logged_in;
  QString status;  // empty: the status line stays as it was
  QStringList calls;
  QStringList info;  // lines expected among the INFO records
  QStringList errors;
};

// The merge rule: EXPIRED sets a mark, LOGGED_IN and LOGGED_OUT remove it, and a platform that
// could not be determined keeps the mark it had. Probing follows the order of the file, while
// messages name the platforms in id order.
TEST_F(Platforms, LoginCheckProbesInFileOrderAndMergesTheMarks) {
  // An exception_ptr can be copied into the case table and rethrown on the worker. Its type name
  // and text both return in the expected "未判定" log line.
  const std::exception_ptr network =
      std::make_exception_ptr(platform::PlatformNetworkError(QStringLiteral("连接被拒绝")));
  // Used twice in the same case, as the service's refusal and as the end of the expected ERROR
  // record, so the reason must reach the log unchanged.
  const QString qq_down =
      QStringLiteral("未安装内置QQ音乐服务；可在 config.json 的 qq_api_base_url 填写已部署的 API 地址");
  // In the third case all three platforms start out marked: netease fails with a network error and
  // stays marked, qq answers LOGGED_OUT and xiaoyuzhou LOGGED_IN, so {netease} remains. The last
  // case expects no calls at all, because the unknown id fails before a provider or service is
  // asked for.
  const std::vector<CheckCase> cases = {
      {"netease expired, qq logged in",
       {"netease", "qq"},
       {},
       {{"netease", answers(LoginState::EXPIRED)}, {"qq", answers(LoginState::LOGGED_IN)}},
       {"netease"},
       true,
       QStringLiteral("网易云") + EXPIRED_TAIL,
       {"provider:netease", "ensure:netease", "status:netease", "provider:qq", "ensure:qq", "status:qq"},
       {"启动登录巡检: 待检查平台=netease,qq", "启动登录巡检: 过期平台=netease"},
       {}},
      {"both expired, named in id order",
       {"qq", "netease"},
       {},
       {{"netease", answers(LoginState::EXPIRED)}, {"qq", answers(LoginState::EXPIRED)}},
       {"netease", "qq"},
       false,
       QStringLiteral("网易云、QQ音乐") + EXPIRED_TAIL,
       {"provider:qq", "ensure:qq", "status:qq", "provider:netease", "ensure:netease", "status:netease"},
       {"启动登录巡检: 过期平台=netease,qq"},
       {}},
      {"an undetermined platform keeps its mark, a logged-out one loses it",
       {"netease", "qq", "xiaoyuzhou"},
       {"netease", "qq", "xiaoyuzhou"},
       {{"netease", fails(network)},
        {"qq", answers(LoginState::LOGGED_OUT)},
        {"xiaoyuzhou", answers(LoginState::LOGGED_IN)}},
       {"netease"},
       true,
       {},
       {"provider:netease", "ensure:netease", "status:netease", "provider:qq", "ensure:qq", "status:qq",
        "provider:xiaoyuzhou", "ensure:xiaoyuzhou", "status:xiaoyuzhou"},
       {"启动登录巡检: platform=netease 未判定（PlatformNetworkError: 连接被拒绝）",
        "启动登录巡检: 未判定平台=netease（保留上次状态）", "启动登录巡检: 所有平台登录态正常"},
       {}},
      {"a service that does not start leaves the others probed",
       {"qq", "netease"},
       {},
       {{"qq", service_down(qq_down)}, {"netease", answers(LoginState::LOGGED_IN)}},
       {},
       true,
       {},
       {"provider:qq", "ensure:qq", "provider:netease", "ensure:netease", "status:netease"},
       {"启动登录巡检: 未判定平台=qq（保留上次状态）", "启动登录巡检: 所有平台登录态正常"},
       {QStringLiteral("内置qq服务不可用: ") + qq_down}},
      {"an id that names no platform is undetermined and counts for nothing",
       {"bogus"},
       {},
       {},
       {},
       false,
       {},
       {},
       {"启动登录巡检: platform=bogus 未判定（ValueError: 未知平台: bogus）",
        "启动登录巡检: 未判定平台=bogus（保留上次状态）"},
       {}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // save_accounts adds to the file, so accounts left from the previous case would be probed too
    // and would change the order.
    std::filesystem::remove(platform::default_credentials_path());
    // Must come before build(), which gives the netease manager its log at construction.
    calls_ = std::make_shared<CallLog>();
    save_accounts(c.stored);
    MainWindow& w = build(c.probes);
    // Set directly on the new window to play the outcome of an earlier check. Without marks
    // beforehand, "keeps its mark" and "loses it" could not be told apart.
    A::platforms(w).platform_expired = QSet<QString>(c.marked_before.begin(), c.marked_before.end());
    const QString before = status(w);
    // Opened after build(), so records written during startup do not enter the exact comparison of
    // the ERROR lines below.
    LogCapture log(QStringLiteral("corvalen.ui"));
    run_check(w);
    EXPECT_EQ(sorted(A::platforms(w).platform_expired), c.marked_after);
    EXPECT_EQ(A::platforms(w).platform_logged_in, c.logged_in);
    // An empty expected status means that the check said nothing, so the text from before it must
    // still be there.
    EXPECT_EQ(status(w), c.status.isEmpty() ? before : c.status);
    EXPECT_EQ(calls_->calls(), c.calls);
    const QStringList info = log.messages(INFO);
    for (const QString& line : c.info) EXPECT_TRUE(info.contains(line)) << line.toStdString();
    EXPECT_EQ(log.messages(ERROR), c.errors);
    // The import hint follows the same flag: with no usable login it asks for one before a
    // platform playlist can be imported.
    EXPECT_EQ(A::ui(w).import_hint->text(),
              c.logged_in ? IMPORT_HINT : QStringLiteral("先登录平台账号，再导入平台歌单。"));
    // Destroys this window before the next case creates its own on the same database. Assigning
    // over window_ would build the new one while the old one was still alive.
    window_.reset();
  }
}

// With nothing stored the check returns without creating a worker, so the assertions can follow at
// once, with no waiting.
TEST_F(Platforms, LoginCheckWithoutAccountsStartsNothing) {
  // Opened before build() because the expected line, with both lists empty, is written while the
  // window is being set up.
  LogCapture log(QStringLiteral("corvalen.ui"));
  MainWindow& w = build({});
  EXPECT_TRUE(log.has(INFO, QStringLiteral("平台账号: 已登录平台= 过期平台=")));
  w._check_platform_logins();
  EXPECT_EQ(A::platforms(w).platform_status_worker, nullptr);
  EXPECT_TRUE(calls_->calls().isEmpty());
  EXPECT_FALSE(A::platforms(w).platform_logged_in);
}

// Each login or logout raises platform_generation, and a check's result counts only if the number
// is still the one it started with. Here the check starts at 0, the login makes it 1, and the
// EXPIRED answer is dropped instead of marking the account that has just logged in.
TEST_F(Platforms, LoginDuringTheCheckDropsItsResult) {
  save_accounts({"netease"});
  Latch gate;
  MainWindow& w = build({{"netease", answers(LoginState::EXPIRED, &gate)}});
  LogCapture log(QStringLiteral("corvalen.ui"));
  w._check_platform_logins();
  // The login must fall between the start of the probe and its answer. Seeing the logged call
  // proves that the worker is inside login_status, where the gate holds it.
  ASSERT_TRUE(wait_until([&] { return calls_->contains(QStringLiteral("status:netease")); }));
  w._on_platform_login(QStringLiteral("netease"));
  gate.release();
  ASSERT_TRUE(wait_until([&] { return !A::platforms(w).platform_status_worker; }));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("丢弃迟到的平台巡检结果（发起版本=0 当前=1）")));
  // EXPIRED would have put netease here and its notice on the status line. Both still show the
  // login's outcome.
  EXPECT_TRUE(A::platforms(w).platform_expired.isEmpty());
  EXPECT_TRUE(A::platforms(w).platform_logged_in);
  EXPECT_EQ(status(w), QStringLiteral("网易云音乐：登录成功"));
}

// close() is refused while the check's worker runs. The window then closes by itself when the
// worker has finished, without a second close().
TEST_F(Platforms, CloseDuringTheCheckWaitsForIt) {
  save_accounts({"netease", "qq"});
  Latch gate;
  // Only netease is gated. qq would get the default probe and answer at once, so its absence from
  // the log at the end is due to the cancellation.
  MainWindow& w = build({{"netease", answers(LoginState::LOGGED_IN, &gate)}});
  w.show();
  w._check_platform_logins();
  ASSERT_TRUE(wait_until([&] { return calls_->contains(QStringLiteral("status:netease")); }));
  EXPECT_FALSE(w.close());
  EXPECT_EQ(status(w), QStringLiteral("正在结束平台登录巡检，请稍候…"));
  gate.release();
  ASSERT_TRUE(wait_until([&] { return !w.isVisible(); }));
  // The cancellation was honoured before the next platform.
  EXPECT_FALSE(calls_->contains(QStringLiteral("provider:qq")));
}

// The real NetEase provider and service manager against our stand-in of the local API server:
// the manager reuses the configured address because the right server answers there.
TEST_F(Platforms, CheckAfterTheFirstShowFindsTheStoredNeteaseLogin) {
  test::HttpStandIn server;
  server.set("/inner/version", test::StandInAnswer::json(R"({"code":200,"data":{"version":"4.40.0"}})"));
  server.set("/login/status", test::netease_routes::profile("10086", "晨泳"));
  // The port is known only once the server runs, so the config is put together here. It is kept in
  // a variable to be compared byte for byte at the end.
  const std::string config = "{\r\n  \"netease_api_base_url\": \"" + server.base_url() + "\"\r\n}\r\n";
  appdata_.write_config(config);
  platform::PlatformCredential account;
  // account.platform keeps its default value. The stored login is expected to appear under the
  // netease icon.
  account.cookie = QStringLiteral("MUSIC_U=abc");
  account.user_id = QStringLiteral("10086");
  platform::CredentialStore().save(account);

  LogCapture log(QStringLiteral("corvalen.ui"));
  MainWindow& w = window();
  // Showing the window is what starts the check; the test never calls _check_platform_logins
  // itself.
  w.show();
  ASSERT_TRUE(wait_until([&] { return log.has(INFO, QStringLiteral("启动登录巡检: 所有平台登录态正常")); }, 10000))
      << log.lines().join('\n').toStdString();
  EXPECT_EQ(A::ui(w).platform_status_bar->icon(QStringLiteral("netease"))->state(), QStringLiteral("logged_in"));
  EXPECT_TRUE(A::platforms(w).platform_logged_in);
  // Shows that the logged-in state came from asking the server, not merely from an account being
  // stored.
  EXPECT_FALSE(server.requests("/login/status").empty());
  // The service was reused at its configured address, so the file must be unchanged down to its
  // CRLF line ends.
  EXPECT_EQ(appdata_.read_config(), config);
}

// ---- providers, managers, the service start ----

TEST_F(Platforms, TwoThreadsAskingAtOnceGetOneProvider) {
  MainWindow& w = window();
  LogCapture log(QStringLiteral("corvalen.ui"));
  constexpr int ROUNDS = 20;
  for (int round = 0; round < ROUNDS; ++round) {
    {
      // Empties the cache so that each round races over a creation again. The map is shared
      // between threads and is changed under its lock.
      std::lock_guard lock(A::platforms(w).platform_lock);
      A::platforms(w).platform_providers.clear();
    }
    // Holds both threads until the second has arrived, so that their calls overlap as closely as
    // possible.
    std::barrier start(2);
    ProviderPtr first, second;
    std::thread a([&] {
      start.arrive_and_wait();
      first = w._platform_provider(QStringLiteral("qq"));
    });
    std::thread b([&] {
      start.arrive_and_wait();
      second = w._platform_provider(QStringLiteral("qq"));
    });
    // first and second are each written by one thread and may be read only after both joins.
    a.join();
    b.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
  }
  // Equal pointers alone would not reveal a provider that was built and thrown away. The count
  // does: 20 rounds with two calls each must log exactly 20 creations.
  EXPECT_EQ(log.messages(INFO).count(QStringLiteral("平台 provider 已创建: platform=qq")), ROUNDS);
}

// Follows which objects are reused: the injected provider for good, other providers until the next
// login or logout, service managers throughout. An unknown id is an error for providers but falls
// back to the netease manager for services.
TEST_F(Platforms, ProvidersAndManagersAreSharedAndFallBackAsTheyShould) {
  auto injected = std::make_shared<ProbeProvider>(QStringLiteral("netease"), Probe{}, calls_);
  auto netease_service = std::make_shared<ProbeService>(QStringLiteral("netease"), std::nullopt, calls_);
  int made = 0;
  MainWindowOptions options;
  options.platform_provider = injected;
  options.platform_service = netease_service;
  options.service_factory = [&](const QString& id) -> ServicePtr {
    ++made;
    return std::make_shared<ProbeService>(id, std::nullopt, calls_);
  };
  window_ = std::make_unique<MainWindow>(appdata_.data_dir() / "corvalen.db", std::move(options));
  EXPECT_TRUE(test::discovery_settled(*window_));
  MainWindow& w = *window_;

  EXPECT_EQ(w._platform_provider(), injected);
  w._on_platform_login(QStringLiteral("netease"));
  w._on_platform_logout();
  // A login and a logout empty the provider cache, yet the injected provider still answers for
  // netease.
  EXPECT_EQ(w._platform_provider(QStringLiteral("netease")), injected);
  EXPECT_EQ(A::platforms(w).platform_generation->value(), 2);

  // The options carry no provider_factory, so this one is built by the window's default route.
  const ProviderPtr qq = w._platform_provider(QStringLiteral("qq"));
  EXPECT_NE(qq, injected);
  EXPECT_EQ(w._platform_provider(QStringLiteral("qq")), qq);
  w._on_platform_login(QStringLiteral("qq"));
  EXPECT_TRUE(A::platforms(w).platform_providers.empty());
  // The local `qq` keeps the old provider alive, so a new one cannot turn up at the same address
  // and make the comparison misleading.
  EXPECT_NE(w._platform_provider(QStringLiteral("qq")), qq);  // built anew on the file as it now is

  try {
    w._platform_provider(QStringLiteral("bogus"));
    ADD_FAILURE() << "no failure";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "未知平台: bogus");
  }
  // The failed lookup must leave no empty entry behind for the unknown id.
  EXPECT_FALSE(A::platforms(w).platform_providers.count(QStringLiteral("bogus")));

  // The fallback is stored under "netease", not under the id that was asked for, so unknown ids do
  // not add entries to the map.
  EXPECT_EQ(w._platform_service_for(QStringLiteral("bogus")), netease_service);
  EXPECT_TRUE(A::platforms(w).platform_services.count(QStringLiteral("netease")));
  EXPECT_FALSE(A::platforms(w).platform_services.count(QStringLiteral("bogus")));
  const ServicePtr qq_service = w._platform_service_for(QStringLiteral("qq"));
  EXPECT_EQ(w._platform_service_for(QStringLiteral("qq")), qq_service);
  // Only qq went through the factory, and only once: netease came from the options, and the second
  // request for qq found the first manager.
  EXPECT_EQ(made, 1);
}

// The service answers with port 40123 where the config says 39100, so the new address has to be
// written back. The unknown id falls back to netease, and the address is saved under netease's
// key.
TEST_F(Platforms, ServiceStartSavesTheAddressThroughTheOneConfigWriter) {
  appdata_.write_config(
      "{\r\n  \"a\": 1,\r\n  \"netease_api_base_url\": \"http://127.0.0.1:39100\",\r\n  \"名字\": \"中\"\r\n}\r\n");
  MainWindowOptions options;
  options.platform_service = std::make_shared<ProbeService>(QStringLiteral("netease"), std::nullopt, calls_,
                                                            QStringLiteral("http://127.0.0.1:40123"));
  window_ = std::make_unique<MainWindow>(appdata_.data_dir() / "corvalen.db", std::move(options));
  EXPECT_TRUE(test::discovery_settled(*window_));
  std::pair<bool, QString> answer;
  // Run on a thread of its own, not on the one that owns the window. The join makes `answer`
  // readable here.
  std::thread worker([&] { answer = window_->_ensure_platform_service(QStringLiteral("bogus")); });
  worker.join();
  EXPECT_EQ(answer, std::make_pair(true, QStringLiteral("http://127.0.0.1:40123")));
  // Just the one value may change: key order, indentation, CRLF line ends and the non-ASCII key
  // and value must all survive the rewrite.
  EXPECT_EQ(
      appdata_.read_config(),
      "{\r\n  \"a\": 1,\r\n  \"netease_api_base_url\": \"http://127.0.0.1:40123\",\r\n  \"名字\": \"中\"\r\n}\r\n");
}

TEST_F(Platforms, AddressThatCannotBeSavedIsStillUsed) {
  appdata_.write_config("{\r\n  \"xiaoyuzhou_api_base_url\": \"https://api.example.org\"\r\n}\r\n");
  const std::string before = appdata_.read_config();
  MainWindow& w = window();  // Xiaoyuzhou gets the registry's manager, which starts nothing
  // Makes the rename that puts a new config.json in place fail with EROFS, as on a read-only file
  // system. Other renames return 0 and go ahead.
  const fs::RenameFault old =
      fs::set_atomic_rename_fault([](const std::filesystem::path&, const std::filesystem::path& to) {
        return to.filename() == "config.json" ? EROFS : 0;
      });
  LogCapture log(QStringLiteral("corvalen.ui"));
  std::pair<bool, QString> answer;
  std::thread worker([&] { answer = w._ensure_platform_service(QStringLiteral("xiaoyuzhou")); });
  worker.join();
  // Put back before the assertions, since a failing ASSERT would return from the test with the
  // fault still installed.
  fs::set_atomic_rename_fault(old);
  EXPECT_EQ(answer, std::make_pair(true, QStringLiteral("https://api.example.org")));
  const QStringList warnings = log.messages(WARNING);
  // Fatal on a mismatch, because the next line indexes the first warning.
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("保存平台地址失败（不影响本次使用）: ")))
      << warnings[0].toStdString();
  EXPECT_EQ(appdata_.read_config(), before);
}

// ---- account dialog, login, logout, failures ----

TEST_F(Platforms, AccountMenuOpensTheDialogOnTheStoredPlatform) {
  struct Case {
    QStringList stored;
    QString title;
  };
  // The title reveals which platform the window chose. {"qq", "netease"} gives netease although qq
  // comes first in the file, {"bogus", "xiaoyuzhou"} passes over the unknown id, and an empty
  // store falls back to netease.
  const std::vector<Case> cases = {
      {{}, QStringLiteral("平台账号 · 网易云音乐")},
      {{"qq"}, QStringLiteral("平台账号 · QQ音乐")},
      {{"qq", "netease"}, QStringLiteral("平台账号 · 网易云音乐")},
      {{"bogus", "xiaoyuzhou"}, QStringLiteral("平台账号 · 小宇宙")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.join(',').toStdString());
    std::filesystem::remove(platform::default_credentials_path());
    save_accounts(c.stored);
    MainWindow& w = build({});
    // The recorder belongs to the fixture, so it is emptied to keep earlier dialogs out of the
    // count of one.
    dialogs_->shown.clear();
    w.on_platform_account();
    ASSERT_EQ(dialogs_->shown.size(), 1u);
    EXPECT_EQ(dialogs_->shown[0].kind, QStringLiteral("exec"));
    EXPECT_EQ(dialogs_->shown[0].title, c.title);
    window_.reset();
  }
}

// The dialog's signals reach the window while it runs; its result code is ignored.
TEST_F(Platforms, LoginAndLogoutInTheDialogReachTheWindow) {
  save_accounts({"qq"});
  MainWindow& w = build({});
  A::platforms(w).platform_expired = {QStringLiteral("qq")};
  // Called in place of the dialog's event loop, with the dialog fully connected. The window has
  // handled the emitted signal by the time Q_EMIT returns, which is why its state can be checked
  // inside.
  dialogs_->exec_answers.push_back([&](QDialog& dialog) {
    auto& account = static_cast<PlatformAccountDialog&>(dialog);
    Q_EMIT account.login_done(QStringLiteral("qq"));
    EXPECT_EQ(status(w), QStringLiteral("QQ音乐：登录成功"));
    EXPECT_TRUE(A::platforms(w).platform_logged_in);
    return int(QDialog::Accepted);
  });
  w._open_platform_account(QStringLiteral("qq"));
  EXPECT_EQ(A::platforms(w).platform_generation->value(), 1);

  // Marked again because the login above removed the mark. Otherwise the empty set after the
  // logout would prove nothing.
  A::platforms(w).platform_expired = {QStringLiteral("qq")};
  dialogs_->exec_answers.push_back([&](QDialog& dialog) {
    // The account has to be gone before the signal, because the window works out
    // platform_logged_in from what is stored. With qq still in the file it would count as logged
    // in once its mark was removed.
    platform::CredentialStore().clear(QStringLiteral("qq"));
    Q_EMIT static_cast<PlatformAccountDialog&>(dialog).logout_done();
    return int(QDialog::Rejected);
  });
  w._open_platform_account(QStringLiteral("qq"));
  EXPECT_EQ(status(w), QStringLiteral("已退出平台账号（凭据已清除）"));
  EXPECT_TRUE(A::platforms(w).platform_expired.isEmpty());
  EXPECT_FALSE(A::platforms(w).platform_logged_in);
  EXPECT_EQ(A::platforms(w).platform_generation->value(), 2);
}

TEST_F(Platforms, UnreadableCredentialsAreReportedAndOpenNoDialog) {
  MainWindow& w = build({});
  // Puts a directory where the credentials file belongs, so reading it fails whatever rights the
  // user has, unlike a file with its permissions removed.
  std::filesystem::create_directories(platform::default_credentials_path() / "x");
  LogCapture log(QStringLiteral("corvalen.ui"));
  dialogs_->shown.clear();
  w._open_platform_account(QStringLiteral("bogus"));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("UI 点击: 平台账号 platform=bogus")));
  // The one thing shown must be the error box; an account dialog would be a second entry or one of
  // kind "exec".
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  const test::ShownDialog& box = dialogs_->shown[0];
  EXPECT_EQ(box.kind, QStringLiteral("message"));
  EXPECT_EQ(box.icon, BoxIcon::Critical);
  EXPECT_EQ(box.title, QStringLiteral("平台错误"));
  ASSERT_TRUE(box.text.startsWith(QStringLiteral("读取平台凭据失败："))) << box.text.toStdString();
  // The wording of the cause depends on the system, so it is taken from the box and then required,
  // identically, on the status line and in the log.
  const QString detail = box.text.mid(QStringLiteral("读取平台凭据失败：").size());
  EXPECT_FALSE(detail.isEmpty());
  EXPECT_EQ(status(w), QStringLiteral("平台失败: ") + detail);
  const auto errors = log.of(QStringLiteral("corvalen.ui"), ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, QStringLiteral("平台失败（读取平台凭据）: ") + detail);
  // The picture counts it as no account at all.
  w._refresh_platform_hint();
  EXPECT_FALSE(A::platforms(w).platform_logged_in);
}

// Starts each case with both accounts marked expired. A login removes its own mark, a login
// without an id removes none, and a logout removes them all.
TEST_F(Platforms, LoginAndLogoutUpdateThePicture) {
  struct Case {
    const char* name;
    QString login;
    bool logout;
    QStringList marked_after;
    QString status;
    QString log_line;
  };
  const std::vector<Case> cases = {
      {"NetEase login",
       QStringLiteral("netease"),
       false,
       {"qq"},
       QStringLiteral("网易云音乐：登录成功"),
       QStringLiteral("UI 平台账号: 扫码登录成功 platform=netease")},
      {"login without an id",
       QString(),
       false,
       {"netease", "qq"},
       QStringLiteral("平台账号：登录成功"),
       QStringLiteral("UI 平台账号: 扫码登录成功 platform=-")},
      {"QQ Music login",
       QStringLiteral("qq"),
       false,
       {"netease"},
       QStringLiteral("QQ音乐：登录成功"),
       QStringLiteral("UI 平台账号: 扫码登录成功 platform=qq")},
      {"logout empties every mark",
       QString(),
       true,
       {},
       QStringLiteral("已退出平台账号（凭据已清除）"),
       QStringLiteral("UI 平台账号: 已退出登录，凭据已清除")},
  };
  // Stored once for all cases: the two handlers called below do not touch the credentials file.
  save_accounts({"netease", "qq"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MainWindow& w = build({});
    A::platforms(w).platform_expired = {QStringLiteral("netease"), QStringLiteral("qq")};
    // Puts a provider into the cache, so that finding it empty afterwards shows that the handler
    // cleared it.
    w._platform_provider(QStringLiteral("qq"));
    w._refresh_platform_hint();
    EXPECT_FALSE(A::platforms(w).platform_logged_in);
    LogCapture log(QStringLiteral("corvalen.ui"));
    if (c.logout)
      w._on_platform_logout();
    else
      w._on_platform_login(c.login);
    EXPECT_EQ(sorted(A::platforms(w).platform_expired), c.marked_after);
    // Two accounts are stored, so fewer than two marks leaves a usable one: after the netease
    // login only qq is marked, giving true. The logout case gives true as well, because here
    // nobody removed the stored accounts as the dialog would.
    EXPECT_EQ(A::platforms(w).platform_logged_in, c.marked_after.size() < 2);
    EXPECT_EQ(status(w), c.status);
    EXPECT_TRUE(log.has(INFO, c.log_line));
    EXPECT_TRUE(A::platforms(w).platform_providers.empty());
    // Each new window starts at 0, and both handlers raise the number by exactly one.
    EXPECT_EQ(A::platforms(w).platform_generation->value(), 1);
    window_.reset();
  }
}

// ---- cover downloads ----

class CoverDownloads : public Platforms {
 protected:
  using Task = application::covers::CoverTask;
  using Download = std::function<int(const std::filesystem::path&, const std::vector<Task>&, bool)>;

  void SetUp() override {
    Platforms::SetUp();
    // set() returns the function it replaces, which is kept so that TearDown can put it back.
    old_ = MainWindowSeams::cover_download().set(
        [this](const std::filesystem::path&, const std::vector<Task>& tasks, bool force) {
          std::function<int(const std::vector<Task>&)> answer;
          {
            std::lock_guard lock(mutex_);
            batches_.push_back({tasks, force});
            // Copied under the lock but called after it is released. Some answers wait at a gate,
            // and holding the mutex meanwhile would block batches() on the test thread.
            answer = answer_;
          }
          // With no scripted answer, each task counts as a stored cover.
          return answer ? answer(tasks) : int(tasks.size());
        });
  }
  void TearDown() override {
    // The base teardown runs while the replacement is still installed. The original download
    // function returns only afterwards.
    Platforms::TearDown();
    MainWindowSeams::cover_download().set(std::move(old_));
  }
  // Applies to batches that start later; one already running uses the copy it took.
  void answer(std::function<int(const std::vector<Task>&)> fn) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(fn);
  }
  size_t batches() {
    std::lock_guard lock(mutex_);
    return batches_.size();
  }
  // True once no worker is recorded, which happens when its finish has been handled and not merely
  // when its thread has ended.
  bool idle(MainWindow& w) { return !A::platforms(w).cover_worker; }

  std::mutex mutex_;
  std::function<int(const std::vector<Task>&)> answer_;
  // The tasks and force flag of each batch that reached the download step. Batches the window
  // turned away never appear here.
  std::vector<std::pair<std::vector<Task>, bool>> batches_;
  Download old_;
};

TEST_F(CoverDownloads, OutcomesOfABatch) {
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    // Passed for both flags of _start_cover_downloads, the forced download and the status notes.
    bool forced_with_notes;
    std::function<int(const std::vector<Task>&)> answer;
    QString status;  // empty: unchanged
    QString log_line;
  };
  // The first batch has three tasks, but the third has no address, so two reach the download and
  // the default answer reports 2. An exception ends with the same note as storing nothing, and
  // only the log tells the two apart.
  const std::vector<Case> cases = {
      {"silent batch storing two",
       {{1, "https://img.example/1.jpg"}, {2, "https://img.example/2.jpg"}, {3, ""}},
       false,
       nullptr,
       {},
       QStringLiteral("封面后台下载结果: 成功 2 个")},
      {"forced refresh storing nothing",
       {{1, "https://img.example/1.jpg"}},
       true,
       [](const std::vector<Task>&) { return 0; },
       QStringLiteral("封面下载失败，保留当前封面"),
       QStringLiteral("封面后台下载结果: 成功 0 个")},
      {"forced refresh storing one",
       {{1, "https://img.example/1.jpg"}},
       true,
       nullptr,
       QStringLiteral("封面已更新：1 个"),
       QStringLiteral("封面后台下载结果: 成功 1 个")},
      {"the whole step fails",
       {{1, "https://img.example/1.jpg"}},
       true,
       [](const std::vector<Task>&) -> int { throw std::runtime_error("磁盘已满"); },
       QStringLiteral("封面下载失败，保留当前封面"),
       QStringLiteral("封面后台下载失败（已忽略）: RuntimeError: 磁盘已满")},
  };
  MainWindow& w = window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    // Sets a known text, so that a silent batch can be recognised by leaving it in place.
    A::feedback(w)->showMessage(QStringLiteral("就绪"));
    LogCapture log(QStringLiteral("corvalen.ui"));
    w._start_cover_downloads(c.tasks, c.forced_with_notes, c.forced_with_notes);
    ASSERT_TRUE(wait_until([&] { return idle(w); }));
    EXPECT_EQ(status(w), c.status.isEmpty() ? QStringLiteral("就绪") : c.status);
    EXPECT_TRUE(log.has(INFO, c.log_line)) << log.lines().join('\n').toStdString();
  }
  // Held while batches_ is read directly. Calling batches() below this line would lock the same
  // mutex again.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(batches_.size(), cases.size());
  EXPECT_EQ(batches_[0].first.size(), 2u);  // the task without an address is dropped
  EXPECT_FALSE(batches_[0].second);
  EXPECT_TRUE(batches_[1].second);
}

TEST_F(CoverDownloads, NothingToFetchStartsNothing) {
  MainWindow& w = window();
  // Both addresses are empty, so nothing is left to download and no worker may be created, even
  // with force and notes on.
  w._start_cover_downloads({{1, ""}, {2, ""}}, true, true);
  EXPECT_TRUE(idle(w));
  // No recorded address: the note only while no foreground task runs, the log line always.
  LogCapture log(QStringLiteral("corvalen.ui"));
  w.on_refresh_cover(42);
  EXPECT_EQ(status(w), QStringLiteral("这个歌单没有平台封面可下载"));
  Latch task;
  // Occupies the window with a foreground task that stays at the latch, so the second refresh
  // meets a busy window.
  ASSERT_TRUE(w._run_async(QStringLiteral("同步中..."), plain_operation(QStringLiteral("sync"), [&] {
                             task.wait();
                             return QVariant();
                           })));
  const QString running = status(w);
  w.on_refresh_cover(42);
  EXPECT_EQ(status(w), running);
  task.release();
  ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }));
  // One line for each of the two refreshes, including the one that left the status line alone.
  EXPECT_EQ(log.messages(INFO).count(QStringLiteral("重新下载封面跳过（无平台封面 URL）: id=42")), 2);
  EXPECT_EQ(batches(), 0u);
}

TEST_F(CoverDownloads, BatchWhileOneRunsIsDroppedAndALateFinishKeepsTheNewerWorker) {
  MainWindow& w = window();
  Latch gate;
  answer([&](const std::vector<Task>& tasks) {
    // Only the second batch is held; the first returns at once so that its thread can end.
    if (tasks.front().playlist_id == 2) gate.wait();
    return 1;
  });
  // The first worker's thread ends, but its finished is not handled before the next batch starts.
  w._start_cover_downloads({{1, "https://img.example/1.jpg"}});
  FuncWorker* first = A::platforms(w).cover_worker;
  // Waits for the thread without processing events, so the first worker's finished signal stays
  // queued and cover_worker still points to it.
  ASSERT_TRUE(first->wait(5000));
  // Accepted although a worker is still recorded, because that worker's thread is no longer
  // running.
  w._start_cover_downloads({{2, "https://img.example/2.jpg"}});
  FuncWorker* second = A::platforms(w).cover_worker;
  EXPECT_NE(second, first);
  // Now the first worker's finished is delivered. It must not clear cover_worker, which already
  // belongs to the second batch.
  test::pump_events(50);
  EXPECT_EQ(A::platforms(w).cover_worker, second);

  LogCapture log(QStringLiteral("corvalen.ui"));
  // Not forced but with notes, so the refusal shows on the status line. The batch after it has no
  // notes and leaves only its log line.
  w._start_cover_downloads({{3, "https://img.example/3.jpg"}}, false, true);
  EXPECT_EQ(status(w), QStringLiteral("封面正在下载，请稍候"));
  w._start_cover_downloads({{4, "https://img.example/4.jpg"}, {5, "https://img.example/5.jpg"}});
  EXPECT_EQ(log.messages(INFO), QStringList({QStringLiteral("封面下载已在运行，跳过本批 1 张"),
                                             QStringLiteral("封面下载已在运行，跳过本批 2 张")}));
  gate.release();
  ASSERT_TRUE(wait_until([&] { return idle(w); }));
  // Batches 1 and 2 reached the download; the refused 3 and 4-5 were dropped and not queued for
  // later.
  EXPECT_EQ(batches(), 2u);
}

TEST_F(CoverDownloads, CloseWaitsForTheWorkerAndNothingArrivesAfter) {
  MainWindow& w = window();
  w.show();
  Latch gate;
  answer([&](const std::vector<Task>&) {
    gate.wait();
    return 1;
  });
  w._start_cover_downloads({{1, "https://img.example/1.jpg"}}, true, true);
  // Refused while the download is held at the gate. The window hides by itself after the worker
  // has ended.
  EXPECT_FALSE(w.close());
  EXPECT_EQ(status(w), QStringLiteral("正在结束后台扫描，请稍候…"));
  gate.release();
  ASSERT_TRUE(wait_until([&] { return !w.isVisible(); }));
  EXPECT_TRUE(idle(w));
  // Gives events still queued a chance to reach the closed window before it is destroyed.
  test::pump_events(50);
  window_.reset();
}

}  // namespace
}  // namespace corvalen::ui
