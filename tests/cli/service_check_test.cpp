// service-check, run as the built program placed in a package root whose runtime holds stand-ins.
#include "support/run_program.h"
#include "support/service_stand_ins.h"
#include "support/temp_appdata.h"
#include "util/fs.h"
#include "util/process.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace corvalen::test {
namespace {

namespace stdfs = std::filesystem;

// Holds no line break, so a caller comparing whole output must add one. The test that removes the
// qq-api folder expects exactly this text.
const QString QQ_MISSING =
    QStringLiteral("[FAIL] QQ音乐: 未安装内置QQ音乐服务；可在 config.json 的 qq_api_base_url 填写已部署的 API 地址");

class ServiceCheck : public ::testing::Test {
 protected:
  TempAppData app;
  ServiceStandIns runtime;
  // Members are initialised in declaration order and this one calls into runtime, so it must stay
  // declared after it.
  const stdfs::path program = runtime.install_program();

  // The subcommand goes in front of whatever the test passes, so run({}) starts the program with
  // "service-check" alone.
  RunResult run(std::vector<std::string> args) {
    RunOptions o;
    o.program = program.string();
    o.args = std::move(args);
    o.args.insert(o.args.begin(), "service-check");
    o.env = {{"APPDATA", app.root().string()}};
    return run_program(o);
  }
  void expect_no_stand_in_alive() {
    for (const char* id : {"netease", "qq"})
      for (const Json& r : runtime.records(id)) EXPECT_FALSE(process_alive(r["pid"].get<int>())) << id;
  }
};

TEST_F(ServiceCheck, BothServicesAvailable) {
  const stdfs::path out = app.root() / "result.txt";
  const RunResult r = run({"--out", out.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const QStringList lines = r.out_text().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2) << r.out;
  // The port pattern accepts 40000 to 48999: a 4, a digit from 0 to 8, then three more digits.
  EXPECT_TRUE(QRegularExpression("^\\[OK\\] 网易云: http://127\\.0\\.0\\.1:4[0-8]\\d{3}$").match(lines[0]).hasMatch());
  EXPECT_TRUE(QRegularExpression("^\\[OK\\] QQ音乐: http://127\\.0\\.0\\.1:4[0-8]\\d{3}$").match(lines[1]).hasMatch());
  EXPECT_EQ(fs::read_file(out), r.out);
  expect_no_stand_in_alive();

  const std::string app_log = fs::read_file(app.root() / "corvalen" / "logs" / "corvalen.log");
  for (const char* line :
       {"[corvalen.platform] 网易云服务: 启动内置服务 node=", "[corvalen.platform] 平台服务: 就绪 ",
        "[corvalen.platform] 平台服务: 停止内置服务 pid=", "[corvalen.platform] QQ音乐服务: 启动内置服务"})
    EXPECT_NE(app_log.find(line), std::string::npos) << line;
  const std::string service_log = fs::read_file(app.root() / "corvalen" / "logs" / "netease-service.log");
  // Without the multiline option ^ matches only at the very start, so the log must open with the
  // blank line and header. The end is left open for further server output.
  EXPECT_TRUE(
      QRegularExpression("^\\n=== \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 网易云服务启动 ===\\nstand-in netease")
          .match(QString::fromStdString(service_log))
          .hasMatch())
      << service_log;
}

TEST_F(ServiceCheck, AFailingServiceDoesNotStopTheOther) {
  runtime.set("netease", {.exit_code = 1});
  // With its folder gone the second service fails differently from the first, and comparing the
  // whole output below also fixes the order of the two lines.
  stdfs::remove_all(runtime.root() / "runtime" / "qq-api");
  const RunResult r = run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out_text(), QStringLiteral("[FAIL] 网易云: 内置服务启动失败（进程退出码 1）\n") + QQ_MISSING + "\n");
}

TEST_F(ServiceCheck, AnUnwritableResultFileIsReportedOnly) {
  // Nothing creates the "missing" folder, so the file cannot be opened. The services still pass,
  // hence exit code 0 and a third line after the two results.
  const RunResult r = run({"--out", (app.root() / "missing" / "r.txt").string()});
  EXPECT_EQ(r.exit_code, 0);
  const QStringList lines = r.out_text().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 3) << r.out;
  EXPECT_TRUE(lines[2].startsWith(QStringLiteral("写结果文件失败: "))) << r.out;
}

TEST_F(ServiceCheck, CtrlCOnceOrTwiceLeavesNoServerRunning) {
  // A server that ignores SIGTERM keeps the first Ctrl-C busy for three seconds, so that a second
  // one lands while the program is still stopping it.
  runtime.set("netease", {.ready_after_ms = 600000, .ignore_sigterm = true});
  for (int presses : {1, 2}) {
    process::SpawnOptions o;
    std::vector<std::string> env = process::current_environment();
    process::set_env_entry(env, "APPDATA", app.root().string());
    o.env = env;
    o.out = process::Stdio::null_device();
    o.err = process::Stdio::null_device();
    o.own_process_group = false;
    // Both rounds share one runtime and its records pile up, so a new server shows only as growth
    // over this count.
    const size_t before = runtime.records("netease").size();
    auto cli = process::ChildProcess::start({program.string(), "service-check"}, o);
    // Waits at most 500 × 20 ms, about 10 seconds.
    for (int i = 0; i < 500 && runtime.records("netease").size() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(runtime.records("netease").size(), before);
    const int server = runtime.records("netease").back()["pid"].get<int>();
    // Unless the server is alive before the signal, finding it gone at the end would prove
    // nothing.
    ASSERT_TRUE(process_alive(server));
    ::kill(cli->pid(), SIGINT);
    if (presses == 2) {
      // The second press once the program is stopping the server (it has asked it to end), however
      // late a busy machine lets it get there.
      const std::filesystem::path asked =
          runtime.root() / "records" / ("netease-" + std::to_string(server) + ".sigterm");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!std::filesystem::exists(asked) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(std::filesystem::exists(asked));
      ::kill(cli->pid(), SIGINT);
    }
    const std::optional<int> code = cli->wait(std::chrono::seconds(10));
    ASSERT_TRUE(code) << presses;
    // One press is handled and gives 128 + 2 = 130. After two, -2 cannot be an exit status, so it
    // marks an end by the signal itself.
    EXPECT_EQ(*code, presses == 1 ? 130 : -SIGINT);
    // The server may outlast the program briefly, so it gets up to 100 × 20 ms, about 2 seconds,
    // to disappear.
    for (int i = 0; i < 100 && process_alive(server); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_alive(server)) << presses;
  }
  EXPECT_TRUE(runtime.records("qq").empty());  // the first Ctrl-C also ends the check
}

}  // namespace
}  // namespace corvalen::test
