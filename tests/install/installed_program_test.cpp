// The program installed as scripts/install installs it (cmake --install --strip) into a
// temporary prefix, and called by its name, as the README's examples call it: nothing of the
// checkout or the build folder is needed any more, the NetEase API server included.
#include "support/audio_fixtures.h"
#include "support/build_paths.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace corvalen::test {
namespace {

namespace stdfs = std::filesystem;

class InstalledProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    root_ = stdfs::canonical(tmp_.path().toStdString());
    prefix_ = root_ / "prefix";
    home_ = root_ / "home";
    const stdfs::path sys = root_ / "system";
    stdfs::create_directories(sys / "proc" / "self");
    std::ofstream(sys / "proc" / "self" / "mountinfo").flush();
    stdfs::create_directories(sys / "sys" / "class" / "block");
    stdfs::create_directories(sys / "dev");
    stdfs::create_directories(home_);

    RunOptions install;
    install.program = "/bin/sh";
    install.args = {"-c", "exec cmake --install \"$0\" --prefix \"$1\" --strip",
                    stdfs::path(test::built_program_path()).parent_path().string(), prefix_.string()};
    install.timeout = std::chrono::milliseconds(120000);
    const RunResult r = run_program(install);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // `corvalen ARGS…` through the shell's search path, which holds the prefix's bin and the
  // system's folders only; `wrap` goes before it (a network namespace).
  RunResult corvalen(std::vector<std::string> args, const std::string& wrap = {}) const {
    RunOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", wrap + "corvalen \"$@\"", "corvalen"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"PATH", (prefix_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
             {"HOME", home_.string()},
             {"APPDATA", (root_ / "appdata").string()},
             {"CORVALEN_TEST_SYSTEM_ROOT", (root_ / "system").string()},
             {"CORVALEN_UPDATE_DISABLE", "1"}};
    o.working_dir = home_.string();
    o.timeout = std::chrono::milliseconds(120000);
    return run_program(o);
  }

  QTemporaryDir tmp_;
  stdfs::path root_, prefix_, home_;
};

TEST_F(InstalledProgram, RunsTheReadmeExamplesByItsName) {
  const stdfs::path package = prefix_ / "lib" / "corvalen";
  EXPECT_EQ(stdfs::read_symlink(prefix_ / "bin" / "corvalen"), stdfs::path("../lib/corvalen/corvalen"));
  for (const char* file :
       {"resources/icons/icon-256.png", "runtime/api-enhanced/node_modules/@neteasecloudmusicapienhanced/api/app.js"})
    EXPECT_TRUE(stdfs::is_regular_file(package / file)) << file;
  EXPECT_FALSE(stdfs::is_symlink(package / "runtime" / "api-enhanced" / "node_modules"));

  write_audio(home_ / "Music" / "a.mp3", AudioKind::MP3, {{"TITLE", {"song title"}}});
  write_audio(home_ / "Music" / "b.mp3", AudioKind::MP3, {{"TITLE", {"another one"}}});
  stdfs::create_directories(home_ / "media" / "me" / "HEADPHONES");

  const RunResult help = corvalen({"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_TRUE(help.out_text().contains(QStringLiteral("\n命令:\n"))) << help.out;

  const RunResult scan = corvalen({"scan", "~/Music"});
  EXPECT_EQ(scan.exit_code, 0) << scan.err;
  EXPECT_TRUE(scan.out_text().startsWith(QStringLiteral("扫描完成: 2 首 -> "))) << scan.out;
  const RunResult list = corvalen({"list"});
  EXPECT_TRUE(list.out_text().startsWith(QStringLiteral("--- 曲目 (2) ---\n"))) << list.out;

  const RunResult created = corvalen({"playlist", "create", "游泳"});
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("^创建歌单 \\[(\\d+)\\] 游泳\n$")).match(created.out_text());
  ASSERT_TRUE(m.hasMatch()) << created.out << created.err;
  const std::string playlist = m.captured(1).toStdString();
  const RunResult added = corvalen({"playlist", "add", playlist, "song title"});
  EXPECT_EQ(added.out, "歌单 [" + playlist + "] 现有 1 首\n") << added.err;

  const RunResult device = corvalen({"device", "add", (home_ / "media" / "me" / "HEADPHONES").string()});
  EXPECT_EQ(device.exit_code, 0) << device.out << device.err;
  const RunResult preview = corvalen({"preview", "--playlist", playlist});
  EXPECT_EQ(preview.exit_code, 0) << preview.out << preview.err;
  const RunResult sync = corvalen({"sync", "--playlist", playlist});
  EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  EXPECT_TRUE(sync.out_text().contains(QStringLiteral("结果: 已传输 1 首"))) << sync.out;

  // The program finds the API server it was installed with, beside itself.
  const RunResult doctor = corvalen({"doctor"});
  EXPECT_EQ(doctor.exit_code, 0) << doctor.err;
  EXPECT_TRUE(doctor.out_text().contains(
      QStringLiteral("\nAPI 服务 : %1\n")
          .arg(QString::fromStdString(
              (package / "runtime/api-enhanced/node_modules/@neteasecloudmusicapienhanced/api/app.js").string()))))
      << doctor.out;
}

// The service check starts the installed NetEase API server; it runs in a network namespace of
// its own with only loopback, so the server reaches no outside host (that needs root).
TEST_F(InstalledProgram, ChecksTheApiServerItWasInstalledWith) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the real NetEase server runs in a network namespace of its own, which needs root";
  const RunResult r = corvalen({"service-check"}, "exec unshare -n sh -c 'ip link set lo up && exec \"$0\" \"$@\"' ");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;  // QQ Music has no server to install
  const QStringList lines = r.out_text().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2) << r.out << r.err;
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("^\\[OK\\] 网易云: http://127\\.0\\.0\\.1:\\d+$")).match(lines[0]).hasMatch())
      << r.out;
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("[FAIL] QQ音乐: 未安装内置QQ音乐服务"))) << r.out;
}

}  // namespace
}  // namespace corvalen::test
