// The shipped NetEase API server itself, started by the managers and by service-check. Runs only in
// a network namespace of its own (see tests/CMakeLists.txt): loopback is its only interface, so the
// server reaches no outside host and nothing outside reaches it.
#include "providers/platform/local_service.h"
#include "support/build_paths.h"
#include "providers/platform/credentials.h"
#include "support/run_program.h"
#include "support/service_stand_ins.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using namespace corvalen;
using namespace corvalen::providers::platform;
namespace stdfs = std::filesystem;

namespace {

// Ports in LISTEN state with their local addresses, from /proc/net/tcp and tcp6.
std::vector<std::pair<std::string, int>> listeners() {
  std::vector<std::pair<std::string, int>> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "0A") continue;
      const size_t colon = local.rfind(':');
      out.emplace_back(local.substr(0, colon), std::stoi(local.substr(colon + 1), nullptr, 16));
    }
  }
  return out;
}

// Every process whose group is `pgid`.
std::vector<int> group_members(int pgid) {
  std::vector<int> out;
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    int ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

// Waits up to `timeout_s` until the server with this id listens on the port of its run record
// below `data_dir`: its event loop runs then, and with it the watch of the program that started it
// (before, a loaded machine may keep it loading its modules for seconds); whether it does.
bool listening(const stdfs::path& data_dir, int pid, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  std::optional<int> port;
  do {
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(data_dir / "service-run", ec)) {
      const std::optional<Json> doc = try_parse_json(fs::read_file_if_exists(e.path()).value_or(""));
      if (doc && doc->is_object() && doc->value("pid", 0) == pid && doc->contains("port"))
        port = (*doc)["port"].get<int>();
    }
    if (port)
      for (const auto& [address, p] : listeners())
        if (p == *port) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// The children of this process.
std::set<int> own_children() {
  std::set<int> out;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    int pid;
    while (in >> pid) out.insert(pid);
  }
  return out;
}

class RealNeteaseServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new QTemporaryDir();
    for (const char* sub : {"home", "tmp", "appdata"}) stdfs::create_directories(fs::to_path(home_->path()) / sub);
    ::setenv("PATH", "/usr/bin:/bin", 1);  // npm visible, nothing of the host's own
    ::setenv("HOME", (home_->path() + "/home").toUtf8().constData(), 1);
    ::setenv("TMPDIR", (home_->path() + "/tmp").toUtf8().constData(), 1);
    ::setenv("APPDATA", (home_->path() + "/appdata").toUtf8().constData(), 1);
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override {
    // /proc/net/dev belongs to the network namespace of the reader (sysfs to that of its mount).
    std::vector<std::string> interfaces;
    std::ifstream dev("/proc/net/dev");
    std::string line;
    while (std::getline(dev, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const size_t start = line.find_first_not_of(' ');
      interfaces.push_back(line.substr(start, colon - start));
    }
    ASSERT_EQ(interfaces, std::vector<std::string>{"lo"}) << "run this suite only through ctest (its own namespace)";
    ASSERT_TRUE(find_app()) << "the NetEase API server is not installed in runtime/api-enhanced: run scripts/setup";
    ASSERT_TRUE(find_node()) << "node is missing: run scripts/setup";
  }
  static stdfs::path appdata() { return fs::to_path(home_->path()) / "appdata"; }
  static inline QTemporaryDir* home_ = nullptr;
};

TEST_F(RealNeteaseServer, StartProbeReuseStop) {
  LocalApiService svc;
  const auto [ok, url] = svc.ensure_running(QString(), START_TIMEOUT_S);
  ASSERT_TRUE(ok) << url.toStdString();
  const int port = url.mid(url.lastIndexOf(':') + 1).toInt();
  EXPECT_GE(port, 40000);
  EXPECT_LE(port, 48999);
  EXPECT_TRUE(probe(url));
  EXPECT_FALSE(probe_qq(url));
  const auto version = json_get(url + "/inner/version?timestamp=1", 2.0);
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["data"]["version"], "4.40.0");

  std::vector<std::string> on_port;
  for (const auto& [address, p] : listeners())
    if (p == port) on_port.push_back(address);
  EXPECT_EQ(on_port, std::vector<std::string>{"0100007F"});  // 127.0.0.1, nothing else

  const int pid = *svc.pid();
  const std::set<int> children = own_children();
  EXPECT_EQ(svc.ensure_running(QString(), START_TIMEOUT_S), std::make_pair(true, url));
  EXPECT_EQ(*svc.pid(), pid);
  EXPECT_EQ(own_children(), children);
  EXPECT_EQ(children, std::set<int>{pid});

  svc.stop();
  EXPECT_TRUE(group_members(pid).empty());
  for (const auto& [address, p] : listeners()) EXPECT_NE(p, port);
}

TEST_F(RealNeteaseServer, ServiceCheckCommand) {
  const stdfs::path out = appdata() / "check.txt";
  test::RunOptions o;
  o.args = {"service-check", "--out", out.string()};
  o.timeout = std::chrono::milliseconds(120000);
  const test::RunResult r = test::run_program(o);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const QStringList lines = r.out_text().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2) << r.out;
  EXPECT_TRUE(QRegularExpression("^\\[OK\\] 网易云: http://127\\.0\\.0\\.1:4[0-8]\\d{3}$").match(lines[0]).hasMatch())
      << r.out;
  EXPECT_EQ(lines[1], QStringLiteral("[FAIL] QQ音乐: 未安装内置QQ音乐服务；可在 config.json 的 qq_api_base_url "
                                     "填写已部署的 API 地址"));
  EXPECT_EQ(fs::read_file(out), r.out);

  const stdfs::path logs = appdata() / "corvalen" / "logs";
  const QString service_log = QString::fromStdString(fs::read_file(logs / "netease-service.log"));
  EXPECT_TRUE(QRegularExpression("(^|\\n)\\n=== \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 网易云服务启动 ===\\n")
                  .match(service_log)
                  .hasMatch())
      << service_log.toStdString();
  const QString app_log = QString::fromStdString(fs::read_file(logs / "corvalen.log"));
  EXPECT_TRUE(app_log.contains(QStringLiteral("网易云服务: 启动内置服务 node=")));
  EXPECT_TRUE(app_log.contains(QStringLiteral("平台服务: 就绪 http://127.0.0.1:")));
  const QRegularExpressionMatch stop = QRegularExpression("平台服务: 停止内置服务 pid=(\\d+)").match(app_log);
  ASSERT_TRUE(stop.hasMatch()) << app_log.toStdString();
  EXPECT_TRUE(group_members(stop.captured(1).toInt()).empty());
}

// The window (with a NetEase account stored, so that its start-up check starts the server) and
// service-check, each stopped by a signal while the real server runs: within 5 s no server of
// ours is left. SIGTERM and SIGINT end them by their own paths, SIGKILL by none at all.
TEST_F(RealNeteaseServer, NoServerOutlivesAKilledProgram) {
  PlatformCredential account;
  account.platform = QStringLiteral("netease");
  account.cookie = QStringLiteral("MUSIC_U=abc");
  account.user_id = QStringLiteral("10086");
  CredentialStore().save(account);
  const struct {
    const char* name;
    std::vector<std::string> args;
  } programs[] = {{"window", {}}, {"service-check", {"service-check"}}};
  for (const auto& program : programs) {
    for (const int sig : {SIGTERM, SIGINT, SIGKILL}) {
      SCOPED_TRACE(std::string(program.name) + " " + std::to_string(sig));
      std::vector<std::string> env = process::current_environment();
      process::set_env_entry(env, "QT_QPA_PLATFORM", "offscreen");
      process::set_env_entry(env, "CORVALEN_UPDATE_DISABLE", "1");
      process::SpawnOptions options;
      options.env = env;
      options.out = process::Stdio::null_device();
      options.err = process::Stdio::null_device();
      std::vector<std::string> argv = {test::built_program_path()};
      argv.insert(argv.end(), program.args.begin(), program.args.end());
      auto child = process::ChildProcess::start(argv, options);
      const std::vector<int> servers = test::wait_for_server_records(appdata() / "corvalen", "netease-service", 60.0);
      ASSERT_EQ(servers.size(), 1u);
      ASSERT_TRUE(listening(appdata() / "corvalen", servers[0], 60.0));
      ::kill(child->pid(), sig);
      EXPECT_TRUE(child->wait(std::chrono::seconds(60)).has_value());
      EXPECT_TRUE(test::wait_until_gone(servers[0], 5.0));
      EXPECT_TRUE(group_members(servers[0]).empty());
      stdfs::remove_all(appdata() / "corvalen" / "service-run");
    }
  }
}

}  // namespace
