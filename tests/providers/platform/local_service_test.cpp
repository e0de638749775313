#include "providers/platform/local_service.h"

#include "providers/platform/service_records.h"

#include "support/http_stand_in.h"
#include "support/log_capture.h"
#include "support/qt_print.h"
#include "support/run_program.h"
#include "support/service_stand_ins.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace corvalen;
using namespace corvalen::providers::platform;
using test::StandInMode;
namespace stdfs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot distort the limits checked
// below.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes what follows the last colon, so it suits addresses without a path. Text that is no number
// gives 0.
int port_of(const QString& url) { return url.mid(url.lastIndexOf(':') + 1).toInt(); }

// "<unset>" tells a variable missing from the child's environment from one that is set but empty.
std::string env_of(const Json& record, const char* name) {
  const auto it = record["env"].find(name);
  return it == record["env"].end() ? std::string("<unset>") : it->get<std::string>();
}

class LocalService : public ::testing::Test {
 protected:
  test::TempAppData app;
  test::ServiceStandIns runtime;
  test::LogCapture log{QStringLiteral("corvalen.platform")};
  stdfs::path data() const { return app.root() / "corvalen"; }
};

// A manager whose port test the test decides.
class CountingPorts : public LocalApiService {
 public:
  // Both are public so that the test can read the count and set the answer; false makes every port
  // look taken.
  int tested = 0;
  bool answer = false;

 protected:
  bool _port_free(int, bool) override {
    ++tested;
    return answer;
  }
};

TEST_F(LocalService, StartsOnARandomPortAndReusesItsServer) {
  LocalApiService svc;
  EXPECT_EQ(svc.status_text(), "未启动");
  const auto [ok, url] = svc.ensure_running(QStringLiteral(" http://127.0.0.1:3000/ "), 20.0);
  ASSERT_TRUE(ok) << url.toStdString();
  // Matches ports 40000 to 48999. The loopback address with port 3000 passed in is not taken up
  // here, unlike the free loopback port in PreferredAddresses.
  EXPECT_TRUE(QRegularExpression("^http://127\\.0\\.0\\.1:(4[0-8]\\d\\d\\d)$").match(url).hasMatch())
      << url.toStdString();
  EXPECT_EQ(svc.base_url(), url);
  EXPECT_TRUE(svc.running());
  EXPECT_EQ(svc.status_text(), "已就绪");
  const QStringList lines = log.lines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("INFO 网易云服务: 启动内置服务 node=")));
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" port=%1").arg(port_of(url))));
  EXPECT_EQ(lines[1], "INFO 平台服务: 就绪 " + url);

  log.clear();
  EXPECT_EQ(svc.ensure_running(QString(), 20.0), std::make_pair(true, url));  // the same server, no line
  EXPECT_TRUE(log.lines().isEmpty());
  EXPECT_EQ(runtime.records("netease").size(), 1u);

  // Read before stop(), so that the check below concerns the very process that served the address.
  const int pid = *svc.pid();
  svc.stop();
  EXPECT_FALSE(test::process_alive(pid));
  EXPECT_EQ(svc.base_url(), "");
  EXPECT_EQ(log.lines(), QStringList{QStringLiteral("INFO 平台服务: 停止内置服务 pid=%1").arg(pid)});
  log.clear();
  // A second stop() finds nothing to end and stays silent.
  svc.stop();
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(LocalService, ChildArgumentsFolderAndEnvironment) {
  QQApiService qq;
  const auto [ok, url] = qq.ensure_running(QString(), 20.0);
  ASSERT_TRUE(ok) << url.toStdString();
  const std::vector<Json> records = runtime.records("qq");
  ASSERT_EQ(records.size(), 1u);
  const Json& r = records[0];
  // The QQ server's state folder is its working folder too, and holds the secret and both login
  // files named in the environment.
  const stdfs::path state = data() / "qq-service";
  EXPECT_EQ(r["argv"][1], runtime.qq_entry().string());
  EXPECT_EQ(r["cwd"], state.string());
  // The child learns its port from PORT alone, so this value has to agree with the address handed
  // to the caller.
  EXPECT_EQ(env_of(r, "PORT"), std::to_string(port_of(url)));
  EXPECT_EQ(env_of(r, "HOST"), "127.0.0.1");
  EXPECT_EQ(env_of(r, "NODE_ENV"), "production");
  EXPECT_EQ(env_of(r, "npm_config_offline"), "true");
  EXPECT_EQ(env_of(r, "TMPDIR"), (data() / "service-tmp" / "qq-service").string());
  EXPECT_EQ(env_of(r, "QQ_AUTH_STATE_PATH"), (state / "auth-state.json").string());
  EXPECT_EQ(env_of(r, "QQ_AUTH_SESSION_PATH"), (state / "auth-session.json").string());
  EXPECT_EQ(env_of(r, "APPDATA"), app.root().string());  // the rest is inherited

  const std::string secret = fs::read_file(state / "session-secret");
  // 64 lower-case hex digits, which is 32 bytes. The child must receive exactly what the file
  // holds.
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(QString::fromStdString(secret)).hasMatch()) << secret;
  EXPECT_EQ(env_of(r, "QQ_SESSION_SECRET"), secret);
  struct stat st {};
  ::stat((state / "session-secret").c_str(), &st);
  // The secret may be read by its owner only, and the state and temporary folders below may be
  // entered by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(state.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((data() / "service-tmp" / "qq-service").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The NetEase server runs beside it: its own folder, port, process and log.
  LocalApiService netease;
  const auto [ok2, url2] = netease.ensure_running(QString(), 20.0);
  ASSERT_TRUE(ok2);
  EXPECT_NE(url2, url);
  EXPECT_NE(netease.pid(), qq.pid());
  // Unlike the QQ server, this one runs in the folder of its own entry script.
  EXPECT_EQ(runtime.records("netease")[0]["cwd"], runtime.netease_entry().parent_path().string());
  EXPECT_TRUE(stdfs::is_regular_file(data() / "logs" / "netease-service.log"));
  EXPECT_NE(fs::read_file(data() / "logs" / "qq-service.log").find("QQ音乐服务启动 ==="), std::string::npos);
}

TEST_F(LocalService, SessionSecretIsMadeOnceAndKept) {
  const stdfs::path file = QQApiService::_state_dir() / "session-secret";
  struct Case {
    std::optional<std::string> stored;
    bool kept;
  };
  // No file: a secret is made. "abc123" with a line break: the file keeps its bytes, but the child
  // gets the text without the break. Only white space: counts as no secret and is replaced by a
  // new one.
  for (const Case& c : {Case{std::nullopt, false}, Case{"abc123\n", true}, Case{" \n\t", false}}) {
    if (c.stored)
      fs::write_file_atomic(file, *c.stored);
    else
      stdfs::remove(file);
    QQApiService qq;
    ASSERT_TRUE(qq.ensure_running(QString(), 20.0).first);
    const std::string after = fs::read_file(file);
    if (c.kept) {
      EXPECT_EQ(after, *c.stored);
      // Records pile up over the rows, so the last one belongs to the start made in this round.
      EXPECT_EQ(env_of(runtime.records("qq").back(), "QQ_SESSION_SECRET"), "abc123");
    } else {
      EXPECT_EQ(after.size(), 64u);
      EXPECT_EQ(env_of(runtime.records("qq").back(), "QQ_SESSION_SECRET"), after);
    }
  }
  // A second start reads the secret back and leaves the file alone.
  const std::string before = fs::read_file(file);
  // Equal bytes alone would not rule out a rewrite with the same content; the unchanged time does.
  const auto mtime = stdfs::last_write_time(file);
  QQApiService again;
  ASSERT_TRUE(again.ensure_running(QString(), 20.0).first);
  EXPECT_EQ(fs::read_file(file), before);
  EXPECT_EQ(stdfs::last_write_time(file), mtime);
}

TEST_F(LocalService, FailuresComeBackAsReasons) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    double timeout;
    QString reason;
    bool starts = true;
  };
  // The zero deadline fails although the server itself is healthy. A server that answers as the
  // other service runs into the deadline too, since an open port is not enough to count as ready.
  // The row without an entry script stands last because it deletes the file the others need.
  const Case cases[] = {
      {"exit code", [&] { runtime.set("netease", {.exit_code = 1}); }, 20.0,
       QStringLiteral("内置服务启动失败（进程退出码 1）")},
      {"deadline zero", [&] { runtime.set("netease", {}); }, 0.0,
       QStringLiteral("内置服务启动超时（0 秒）；请检查日志或改用已部署地址")},
      {"never listens", [&] { runtime.set("netease", {.listen = false}); }, 1.0,
       QStringLiteral("内置服务启动超时（1 秒）；请检查日志或改用已部署地址")},
      {"wrong identity", [&] { runtime.set("netease", {.answer_as = "qq"}); }, 1.0,
       QStringLiteral("内置服务启动超时（1 秒）；请检查日志或改用已部署地址")},
      {"no entry", [&] { stdfs::remove(runtime.netease_entry()); }, 20.0,
       QStringLiteral("未找到内置网易云服务（安装包不完整）；可手动填写已部署的 API 地址"), false},
  };
  for (const Case& c : cases) {
    c.arrange();
    const size_t before = runtime.records("netease").size();
    const std::string log_before = fs::read_file_if_exists(data() / "logs" / "netease-service.log").value_or("");
    LocalApiService svc;
    // Failures arrive as a false result with a text meant for the user, not as exceptions.
    EXPECT_EQ(svc.ensure_running(QString(), c.timeout), std::make_pair(false, c.reason)) << c.name;
    EXPECT_FALSE(svc.running()) << c.name;
    EXPECT_EQ(svc.status_text(), "未启动") << c.name;
    EXPECT_FALSE(svc.pid()) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a started child has written its record
    const std::vector<Json> records = runtime.records("netease");
    // With no child launched, neither a record nor a line in the service log may have been added.
    if (!c.starts) {
      EXPECT_EQ(records.size(), before) << c.name;
      EXPECT_EQ(fs::read_file_if_exists(data() / "logs" / "netease-service.log").value_or(""), log_before) << c.name;
    }
    // Looks at the records of all rows so far, so a child that outlived an earlier failure would
    // be found as well.
    for (const Json& r : records) EXPECT_FALSE(test::process_alive(r["pid"].get<int>())) << c.name;
  }
}

TEST_F(LocalService, MissingNodeOrQqServerOrPorts) {
  {
    QTemporaryDir empty;
    // PATH belongs to the whole process, so it is put back right after the call and before any
    // check; the later parts of this test and other tests look for node through it.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", empty.path().toUtf8());
    LocalApiService svc;
    const auto result = svc.ensure_running(QString(), 5.0);
    qputenv("PATH", path);
    EXPECT_EQ(
        result,
        std::make_pair(false, QStringLiteral("未找到内置 Node 运行时（安装包不完整）；可手动填写已部署的 API 地址")));
  }
  // Removes only the QQ package. Node is found again by now, so the reason has to name the missing
  // service.
  stdfs::remove_all(runtime.root() / QQ_PACKAGE_MODULES);
  QQApiService qq;
  EXPECT_EQ(
      qq.ensure_running(QString(), 5.0),
      std::make_pair(
          false, QStringLiteral("未安装内置QQ音乐服务；可在 config.json 的 qq_api_base_url 填写已部署的 API 地址")));

  CountingPorts svc;
  EXPECT_EQ(svc.ensure_running(QString(), 5.0),
            std::make_pair(false, QStringLiteral("本地端口 40000-48999 没有可用端口，无法启动内置网易云服务")));
  // The search gives up after 200 refused candidates instead of going through all 9000 ports of
  // the range, and no child is started.
  EXPECT_EQ(svc.tested, 200);
  EXPECT_TRUE(runtime.records("netease").empty());
}

TEST_F(LocalService, PreferredAddresses) {
  // A loopback address that does not answer is probed twice, then its port is used.
  LocalApiService svc;
  // Drawn at random, so that suites running side by side on one machine do not pick the same port.
  const std::optional<int> free_port = choose_port(PORT_RANGE, [](int p) { return port_free(p, true); });
  ASSERT_TRUE(free_port);
  const auto t0 = Clock::now();
  const auto [ok, url] = svc.ensure_running(QStringLiteral("http://localhost:%1").arg(*free_port), 20.0);
  ASSERT_TRUE(ok);
  EXPECT_GE(seconds_since(t0), 0.4);
  EXPECT_EQ(url, QStringLiteral("http://127.0.0.1:%1").arg(*free_port));
  EXPECT_TRUE(log.messages(WARNING).isEmpty());

  // A server answering at the preferred address is reused as it is, even while ours runs.
  test::HttpStandIn deployed;
  // This answer at /inner/version is what makes the probe accept a server as the NetEase one.
  deployed.set("/inner/version", test::StandInAnswer::json(R"({"code": 200, "data": {"version": "4.40.0"}})"));
  const QString there = QString::fromStdString(deployed.base_url());
  log.clear();
  // The trailing slash is dropped from the address returned, so it equals the plain base address.
  EXPECT_EQ(svc.ensure_running(there + "/", 20.0), std::make_pair(true, there));
  EXPECT_EQ(svc.base_url(), there);
  // The manager now points to the deployed server, yet the child started earlier is still its own
  // and still running; the stop() below ends that one.
  EXPECT_TRUE(svc.running());
  EXPECT_EQ(log.lines(), QStringList{"INFO 平台服务: 复用已部署服务 " + there});
  svc.stop();

  // One that answers only the second probe is still taken.
  test::HttpStandIn late;
  // The pushed answer is used up by the first probe, which therefore sees a 500. The standing
  // answer set next serves the second.
  late.push("/inner/version", test::StandInAnswer::json("{}", 500));
  late.set("/inner/version", test::StandInAnswer::json(R"({"code": 200, "data": {"version": "4.40.0"}})"));
  LocalApiService second;
  EXPECT_EQ(second.ensure_running(QString::fromStdString(late.base_url()), 20.0),
            std::make_pair(true, QString::fromStdString(late.base_url())));
  // The one record comes from the first part of this test; neither reused server led to a start.
  EXPECT_TRUE(runtime.records("netease").size() == 1u);
}

TEST_F(LocalService, RemoteAddressThatDoesNotAnswerFallsBackWithAWarning) {
  test::RefusedPort refused;
  // Another host (the whole of 127/8 is this computer, but only 127.0.0.1 counts as local), so its
  // port is not tried: the built-in server starts on a random port.
  const QString remote = QStringLiteral("http://127.0.0.2:%1").arg(refused.port());
  LocalApiService svc;
  const auto [ok, url] = svc.ensure_running(remote, 20.0);
  ASSERT_TRUE(ok);
  EXPECT_NE(port_of(url), refused.port());
  // A loopback address that does not answer is passed over without a warning, as in
  // PreferredAddresses; a remote one is a setting the user should hear about, so exactly one is
  // expected.
  ASSERT_EQ(log.messages(WARNING).size(), 1);
  // The text in the inner brackets comes from the failed connection and may vary, so the message
  // is checked from both ends.
  EXPECT_TRUE(log.messages(WARNING)[0].startsWith("网易云服务: " + remote + " 不是可用的接口服务（无法连接（"))
      << log.messages(WARNING)[0].toStdString();
  EXPECT_TRUE(log.messages(WARNING)[0].endsWith(QStringLiteral("），改用内置服务")));
}

TEST_F(LocalService, QqManagerRefusesTheNeteaseServer) {
  test::HttpStandIn neteaselike;
  // Both paths answer with code 200, so the QQ manager cannot go by a successful answer alone; it
  // has to recognise that this is another service.
  neteaselike.set("/inner/version", test::StandInAnswer::json(R"({"code": 200, "data": {"version": "4.40.0"}})"));
  neteaselike.set("/login/status", test::StandInAnswer::json(R"({"code": 200})"));
  const QString there = QString::fromStdString(neteaselike.base_url());
  QQApiService qq;
  const auto [ok, url] = qq.ensure_running(there, 20.0);
  ASSERT_TRUE(ok);
  EXPECT_NE(url, there);  // its port is taken, so a random one
  EXPECT_EQ(port_of(url) / 1000 >= 40 && port_of(url) < 49000, true);
  EXPECT_TRUE(log.messages(WARNING).isEmpty());
}

// 127.0.0.1:<port> bound as another program's socket would hold it (not listening, so that a probe
// is refused at once instead of waiting for an answer).
class PortHolder {
 public:
  // Close-on-exec keeps the started server from inheriting the socket, which would hold the port
  // beyond this object's life. fd_ is declared before held_ and is set first.
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // False when the socket could not be made or the port was already in use, so a test can tell
    // that its setup failed.
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// A manager whose first `taken` port choices are taken by another program right after the
// choice, before the server can bind them. Its ports lie below the system's range of ephemeral
// ports, which the connections of the tests running beside it take at random: only what this test
// holds is taken there.
class PortTakenAfterTheChoice : public LocalApiService {
 public:
  // taken is the number of choices to spoil; with 0 the class only records the ports chosen.
  explicit PortTakenAfterTheChoice(int taken) : taken_(taken) {}
  std::vector<int> chosen;
  bool all_held = true;

 protected:
  std::pair<int, int> port_range() const override { return {21000, 30000}; }
  // Lets the real choice happen, then occupies the port and returns it all the same, so the child
  // fails when it binds. With taken = 1 the first port is blocked and the second left free, which
  // gives two starts.
  std::optional<int> _choose_port() override {
    const std::optional<int> port = LocalApiService::_choose_port();
    if (port) {
      chosen.push_back(*port);
      if (static_cast<int>(holders_.size()) < taken_) {
        holders_.push_back(std::make_unique<PortHolder>(*port));
        all_held = all_held && holders_.back()->held();
      }
    }
    return port;
  }

 private:
  // The holders live as long as the manager, so a spoiled port stays taken while the next start
  // picks another.
  int taken_;
  std::vector<std::unique_ptr<PortHolder>> holders_;
};

TEST_F(LocalService, APortTakenBeforeTheServerBindsItIsLeftForAnotherOne) {
  const auto taken_line = [](int port) {
    return QStringLiteral("网易云服务: 端口 %1 在启动期间被其他程序占用（进程退出码 1），换端口重新启动").arg(port);
  };
  struct Case {
    const char* name;
    int taken;
    StandInMode mode;
    bool ok;
    size_t starts;
  };
  // The last row ends with the same exit code 1 but on a free port and is started only once: a new
  // attempt depends on the port being taken, not on the exit code.
  const Case cases[] = {
      {"taken once", 1, {}, true, 2},
      {"taken at every start", START_ATTEMPTS, {}, false, START_ATTEMPTS},
      {"a server that ends by itself on a free port", 0, {.exit_code = 1}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.set("netease", c.mode);
    const size_t before = runtime.records("netease").size();
    log.clear();
    PortTakenAfterTheChoice svc(c.taken);
    const auto [ok, url] = svc.ensure_running(QString(), 20.0);
    // If a port could not be held, the rest of the row would say nothing about the race, so the
    // test stops here.
    ASSERT_TRUE(svc.all_held);
    ASSERT_EQ(svc.chosen.size(), c.starts);
    EXPECT_EQ(ok, c.ok) << url.toStdString();
    EXPECT_EQ(url, c.ok ? QStringLiteral("http://127.0.0.1:%1").arg(svc.chosen.back())
                        : QStringLiteral("内置服务启动失败（进程退出码 1）"));
    QStringList warnings;
    // One warning for each start that is followed by another. The last start has none: two starts
    // give one line, a single start gives none.
    for (size_t i = 0; i + 1 < c.starts; ++i) warnings << taken_line(svc.chosen[i]);
    EXPECT_EQ(log.messages(WARNING), warnings);
    // The early exit is logged as an error only when the manager gives up; a start that is retried
    // leaves just its warning.
    EXPECT_EQ(log.messages(ERROR), c.ok ? QStringList() : QStringList{QStringLiteral("平台服务进程提前退出: code=1")});
    EXPECT_EQ(runtime.records("netease").size(), before + c.starts);
    EXPECT_EQ(svc.running(), c.ok);
  }
}

TEST_F(LocalService, ChildIgnoringTerminationIsKilledAfterThreeSeconds) {
  runtime.set("netease", {.ignore_sigterm = true});
  LocalApiService svc;
  ASSERT_TRUE(svc.ensure_running(QString(), 20.0).first);
  const int pid = *svc.pid();
  const auto t0 = Clock::now();
  svc.stop();
  const double took = seconds_since(t0);
  // Slightly below the three seconds of grace, to allow for timer rounding. A faster stop would
  // mean that the child was killed without being given its time.
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 6.0);
  // Allows up to another second for the process to disappear after the kill.
  for (int i = 0; i < 100 && test::process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(test::process_alive(pid));
}

TEST_F(LocalService, TwoThreadsOneChild) {
  // The delay keeps the first call waiting while the second one arrives, so the second must join
  // the start in progress rather than launch its own.
  runtime.set("netease", {.ready_after_ms = 800});
  LocalApiService svc;
  std::pair<bool, QString> a, b;
  std::thread t1([&] { a = svc.ensure_running(QString(), 20.0); });
  std::thread t2([&] { b = svc.ensure_running(QString(), 20.0); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.first);
  EXPECT_EQ(a, b);
  EXPECT_EQ(runtime.records("netease").size(), 1u);
}

TEST_F(LocalService, StopWhileWaitingForReadiness) {
  runtime.set("netease", {.ready_after_ms = 60000});
  LocalApiService svc;
  std::pair<bool, QString> result;
  std::thread worker([&] { result = svc.ensure_running(QString(), 30.0); });
  // Waits up to five seconds for the child to exist. Stopping earlier would find nothing to stop
  // and miss the case under test.
  for (int i = 0; i < 500 && !svc.pid(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(svc.pid());
  const int pid = *svc.pid();
  const auto t0 = Clock::now();
  svc.stop();  // the exit hook or the window closing, on another thread
  // The join comes before result is read, since the worker writes it without a lock.
  worker.join();
  // Far below both the 30 second timeout and the 60 seconds until the server would be ready, so
  // only stop() can have ended the wait.
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_EQ(result, std::make_pair(false, QStringLiteral("内置服务启动已中止（服务被停止）")));
  EXPECT_FALSE(test::process_alive(pid));
  EXPECT_FALSE(svc.running());
}

TEST_F(LocalService, AServerThatStopsAnsweringIsRestarted) {
  LocalApiService svc;
  const auto first = svc.ensure_running(QString(), 20.0);
  ASSERT_TRUE(first.first);
  const int old_pid = *svc.pid();
  // The process goes on living, so a check of the pid alone would wrongly reuse it; the second
  // call has to probe the address.
  runtime.mute(old_pid);  // alive, but no longer the right server
  const auto second = svc.ensure_running(QString(), 20.0);
  ASSERT_TRUE(second.first);
  EXPECT_NE(*svc.pid(), old_pid);
  // The warning names the old address, the one that stopped answering.
  EXPECT_TRUE(log.has(WARNING, "平台服务: 已托管进程无响应，重启: " + first.second));
  for (int i = 0; i < 300 && test::process_alive(old_pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(test::process_alive(old_pid));
}

TEST(NoopService, AnswersWithTheConfiguredAddress) {
  NoopApiService a(QStringLiteral("https://api.example"));
  EXPECT_EQ(a.ensure_running(), std::make_pair(true, QStringLiteral("https://api.example")));
  // An address passed in wins over the configured one and is returned as it is, even when it is
  // only blanks. The configured one serves when nothing is passed.
  EXPECT_EQ(a.ensure_running(QStringLiteral("http://b")), std::make_pair(true, QStringLiteral("http://b")));
  EXPECT_EQ(a.ensure_running(QStringLiteral("  ")), std::make_pair(true, QStringLiteral("  ")));
  EXPECT_EQ(NoopApiService().ensure_running(), std::make_pair(true, QString()));
  EXPECT_FALSE(a.running());
  a.stop();
  a.stop();
  EXPECT_FALSE(a.running());
}

// In the process the test below starts (this program again, marked by the environment): start a
// server and leave through exit() without stop(), so that only the exit hook can end the server.
[[maybe_unused]] const int exit_hook_child = [] {
  const char* root = std::getenv("CORVALEN_SERVICE_CHILD");  // the parent's fixture package root
  if (!root) return 0;
  detail::set_runtime_locations([r = stdfs::path(root)] { return RuntimeLocations{r, std::nullopt}; });
  static LocalApiService* leaked = new LocalApiService();  // never destroyed
  const bool ok = leaked->ensure_running(QString(), 20.0).first;
  std::printf("child-pid=%d ok=%d\n", leaked->pid().value_or(0), ok ? 1 : 0);
  std::fflush(stdout);
  if (std::getenv("CORVALEN_SERVICE_CHILD_STAYS"))  // until a signal of the test ends it
    for (;;) ::pause();
  // exit() runs the registered exit handlers, which is the step under test.
  std::exit(0);
}();

TEST(LocalServiceExit, NoServerOutlivesTheProgram) {
  test::TempAppData app;
  test::ServiceStandIns runtime;
  test::RunOptions run;
  run.program = process::executable_path().string();
  // Should the marker have no effect, the child would merely list its tests instead of running the
  // whole suite again.
  run.args = {"--gtest_list_tests"};
  run.env = {{"CORVALEN_SERVICE_CHILD", runtime.root().string()}};
  const test::RunResult r = test::run_program(run);
  const auto at = r.out.find("child-pid=");
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  // 10 is the length of "child-pid="; stoi stops at the blank after the number.
  const int pid = std::stoi(r.out.substr(at + 10));
  // Only a server that had become ready makes its absence meaningful; a failed start would leave
  // no process either.
  ASSERT_NE(r.out.find("ok=1"), std::string::npos) << r.out;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(runtime.records("netease").size(), 1u);
  // The number printed by the child and the one the server recorded itself must agree, so the
  // check below looks at the right process.
  EXPECT_EQ(runtime.records("netease")[0]["pid"], pid);
  EXPECT_FALSE(test::process_alive(pid));
}

// However the program ends (here without any handler of its own, so every signal kills it at
// once), its server sees the pipe to it close and ends within moments.
TEST(LocalServiceExit, AKilledProgramTakesItsServerAlong) {
  test::TempAppData app;
  test::ServiceStandIns runtime;
  for (const int sig : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    process::SpawnOptions options;
    options.out = process::Stdio::null_device();
    std::vector<std::string> env = process::current_environment();
    process::set_env_entry(env, "CORVALEN_SERVICE_CHILD", runtime.root().string());
    process::set_env_entry(env, "CORVALEN_SERVICE_CHILD_STAYS", "1");
    options.env = env;
    auto program = process::ChildProcess::start({process::executable_path().string(), "--gtest_list_tests"}, options);
    // The child's output is discarded, so the server's pid is taken from the record files in the
    // data folder, with up to 30 seconds for them to appear.
    const std::vector<int> servers = test::wait_for_server_records(app.data_dir(), "netease-service", 30.0);
    ASSERT_EQ(servers.size(), 1u);
    // Shows that the server was alive before the signal, so its end below can be put down to it.
    ASSERT_TRUE(test::process_alive(servers[0]));
    ::kill(program->pid(), sig);
    // wait() reports death by a signal as the negative signal number; SIGKILL, which is 9, gives
    // -9.
    EXPECT_EQ(program->wait(std::chrono::seconds(10)), -sig);
    EXPECT_TRUE(test::wait_until_gone(servers[0], 5.0));
    // A killed program cannot remove its records. Left in place they would be found in the next
    // round, which expects exactly one server.
    stdfs::remove_all(app.data_dir() / "service-run");
  }
}

// A server an earlier run left behind is known by its record and stopped, never reused; a server of
// the user's (no record of ours) at the preferred address is reused and outlives our stop.
TEST_F(LocalService, AnOrphanIsStoppedAndTheUsersServerReused) {
  // Starts a server without going through a manager, so no record of it is written. It waits up to
  // 15 seconds for an answer and returns the child either way; the two probes asserted below
  // decide whether it came up.
  const auto start_server = [&](int port) {
    process::SpawnOptions options;
    options.out = process::Stdio::null_device();
    std::vector<std::string> env = process::current_environment();
    process::set_env_entry(env, "PORT", std::to_string(port));
    process::set_env_entry(env, "HOST", "127.0.0.1");
    options.env = env;
    auto child = process::ChildProcess::start({find_node()->string(), runtime.netease_entry().string()}, options);
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    for (int i = 0; i < 300 && !probe(url); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return child;
  };
  // The second call leaves out the orphan's port so that the two servers cannot be given the same
  // one; 0 lies outside the range and excludes nothing.
  const auto free_port = [](int avoid) {
    return *choose_port({41000, 48000}, [avoid](int p) { return p != avoid && port_free(p); });
  };
  const int orphan_port = free_port(0);
  auto orphan = start_server(orphan_port);
  const int user_port = free_port(orphan_port);
  auto users = start_server(user_port);
  ASSERT_TRUE(probe(QStringLiteral("http://127.0.0.1:%1").arg(orphan_port)));
  ASSERT_TRUE(probe(QStringLiteral("http://127.0.0.1:%1").arg(user_port)));

  // The orphan's record, as a program that has ended since left it.
  const int gone = [] {
    auto ended = process::ChildProcess::start({"/bin/true"});
    ended->wait();
    return ended->pid();
  }();
  Json record = Json::object();
  record["pid"] = orphan->pid();
  // A pid can be given to a new process later, so the start time is recorded with it. It has to be
  // the orphan's true one for the record to be accepted as describing this process.
  record["start_ticks"] = static_cast<long long>(*process_start_ticks(orphan->pid()));
  record["port"] = orphan_port;
  record["owner_pid"] = gone;
  record["owner_start_ticks"] = 1;
  fs::ensure_private_dir(data() / "service-run", true);
  // The name is built from the service and the pid of the server, the form in which the manager
  // looks for records.
  const stdfs::path planted = data() / "service-run" / ("netease-service-" + std::to_string(orphan->pid()) + ".json");
  fs::write_private_file_atomic(planted, dump_json(record));

  LocalApiService svc;
  const QString users_url = QStringLiteral("http://127.0.0.1:%1").arg(user_port);
  // One call does both: it clears away the orphan and then returns the user's address without
  // starting a child.
  EXPECT_EQ(svc.ensure_running(users_url, 20.0), std::make_pair(true, users_url));
  // The orphan is a child of this test, so wait() is needed to collect it as well as to see that
  // it ended.
  EXPECT_TRUE(orphan->wait(std::chrono::seconds(5)).has_value());
  EXPECT_FALSE(stdfs::exists(planted));
  EXPECT_TRUE(log.has(
      WARNING,
      QStringLiteral("平台服务: 停止上次运行遗留的内置服务 pid=%1 port=%2").arg(orphan->pid()).arg(orphan_port)));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("平台服务: 复用已部署服务 ") + users_url));
  // The manager only reused this server, so its stop() must leave it running and answering.
  svc.stop();
  EXPECT_TRUE(test::process_alive(users->pid()));
  EXPECT_TRUE(probe(users_url));

  // A record of a program that still runs (another window) is left alone, and so is its server.
  record["pid"] = users->pid();
  record["start_ticks"] = static_cast<long long>(*process_start_ticks(users->pid()));
  record["owner_pid"] = ::getpid();
  record["owner_start_ticks"] = static_cast<long long>(*process_start_ticks(::getpid()));
  const stdfs::path live = data() / "service-run" / ("netease-service-" + std::to_string(users->pid()) + ".json");
  fs::write_private_file_atomic(live, dump_json(record));
  // 0 is the number of servers stopped; the record has to stay too, since its owner still needs
  // it.
  EXPECT_EQ(stop_orphan_servers(QStringLiteral("netease-service"), 1.0), 0);
  EXPECT_TRUE(stdfs::exists(live));
  EXPECT_TRUE(test::process_alive(users->pid()));
}

}  // namespace
