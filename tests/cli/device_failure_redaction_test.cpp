// A failure that escapes a device command is reported without the credentials its text carries.
#include "cli/cli.h"

#include "base/logging_setup.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <gtest/gtest.h>

namespace corvalen::cli {
namespace {

namespace stdfs = std::filesystem;

// Drives run() in-process with a parser holding one command whose handler throws, so the exception
// leaves the handler and the outer code must report it. The report is then read back from both
// places it lands: captured stderr and the log file under the temporary APPDATA.
TEST(DeviceFailureReport, CredentialsInTheFailureTextAreMasked) {
  test::TempAppData appdata;
  const int level = root_level();
  // Logging state belongs to the process, so it is reset here and again after the run, and the
  // saved level is put back for later tests.
  reset_logging();

  Parser p;
  p.add_command(Rank::DEVICE, "device", {}, [](Parser& p, CLI::App& cmd) {
    CLI::App& list = p.add_subcommand(cmd, "list", {}, &Args::device_cmd);
    p.set_function(list, [](const Args&) -> int {
      throw std::runtime_error("设备服务拒绝: token=s3cr3t-value Cookie: MUSIC_U=abcdef");
    });
    Parser::require_subcommand(cmd);
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = run(p, {"device", "list"});
  // Fetching the text also ends the capture; the output itself is not checked.
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  const stdfs::path log_file = appdata.root() / "corvalen" / "logs" / "corvalen.log";
  const std::string log = fs::read_file(log_file);

  reset_logging();
  set_root_level(level);

  EXPECT_EQ(code, EXIT_FAILED);
  for (const std::string& text : {err, log}) {
    EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos) << text;
    EXPECT_EQ(text.find("abcdef"), std::string::npos) << text;
    EXPECT_NE(text.find("设备服务拒绝: token=***"), std::string::npos) << text;
  }
  // The log names the top-level command, "device", and the exception type ahead of the masked
  // text.
  EXPECT_NE(log.find("[corvalen.cli] 命令失败: device\nRuntimeError: 设备服务拒绝: token=***"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace corvalen::cli
