// The environment report, run as the built program with an empty drive fixture.
#include "support/run_program.h"
#include "support/temp_appdata.h"
#include "base/version.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

namespace corvalen::test {
namespace {

namespace stdfs = std::filesystem;

// Runs the doctor command against a private APPDATA and an empty tree that takes the place of the
// host's system root, so the drives of the machine running the tests do not reach the report.
// Devices exist only when a test adds folders below devices_ through "device add", and the tests
// check report lines by position or by pattern.
class DoctorCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(system_.isValid());
    ASSERT_TRUE(devices_.isValid());
    const stdfs::path sys = system_.path().toStdString();
    stdfs::create_directories(sys / "proc" / "self");
    // Opening the stream is what creates the file; left empty, it is a mount table with no
    // entries.
    std::ofstream(sys / "proc" / "self" / "mountinfo").flush();
    stdfs::create_directories(sys / "sys" / "class" / "block");
    stdfs::create_directories(sys / "dev");
  }
  RunResult run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.push_back({"APPDATA", appdata_.path().toStdString()});
    env.push_back({"CORVALEN_TEST_SYSTEM_ROOT", system_.path().toStdString()});
    // Nothing creates this path, so the converter line reads the same whether or not the host has
    // a converter installed.
    env.push_back({"CORVALEN_NCMDUMP_BIN", (stdfs::path(devices_.path().toStdString()) / "no-converter").string()});
    return run_corvalen(std::move(args), env);
  }
  // Splitting on newlines leaves an empty last element when the output ends with a newline; the
  // expected tail in the first test counts on it.
  QStringList out_lines(const RunResult& r) { return r.out_text().split('\n'); }
  std::string appdata() const { return appdata_.path().toStdString(); }
  stdfs::path log_dir() const { return stdfs::path(appdata()) / "corvalen" / "logs"; }

  TempAppData appdata_;
  QTemporaryDir system_, devices_;
};

TEST_F(DoctorCommand, ReportWithoutDevicesOrErrors) {
  const RunResult r = run({"doctor"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const QStringList lines = out_lines(r);
  // Fatal on purpose: the indexing below would run past the end of a shorter list.
  ASSERT_GE(lines.size(), 20) << r.out;
  EXPECT_EQ(lines[0], QStringLiteral("corvalen ") + QString::fromUtf8(version));
  EXPECT_EQ(lines[1], QStringLiteral("构建     : ") + build_id());
  EXPECT_TRUE(lines[2].startsWith(QStringLiteral("运行时   : "))) << lines[2].toStdString();
  EXPECT_EQ(lines[3], QStringLiteral("数据库   : %1/corvalen/corvalen.db").arg(QString::fromStdString(appdata())));
  EXPECT_EQ(lines[4], QStringLiteral("日志目录 : ") + QString::fromStdString(log_dir().string()));
  EXPECT_EQ(lines[5], QStringLiteral("NCM转换器: 未找到（NCM 转换不可用）"));
  EXPECT_EQ(lines[6], QStringLiteral("自定义设备: 0 个"));
  // Library versions are matched by shape, since they depend on what the program is built with.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^标签库   : TagLib \\d+\\.\\d+\\.\\d+$")).match(lines[7]).hasMatch());
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^UI框架   : Qt 6\\.\\d+\\.\\d+$")).match(lines[8]).hasMatch());
  EXPECT_TRUE(lines[9].startsWith(QStringLiteral("二维码   : libqrencode "))) << lines[9].toStdString();
  EXPECT_TRUE(lines[10].startsWith(QStringLiteral("Node.js  : "))) << lines[10].toStdString();
  EXPECT_TRUE(lines[11].startsWith(QStringLiteral("API 服务 : "))) << lines[11].toStdString();
  const QStringList tail = lines.mid(12);
  const QStringList expected = {
      QString(),
      QStringLiteral("--- 设备发现 ---"),
      QStringLiteral("未发现可移动设备。检查："),
      QStringLiteral("  1. 小米骨传导2 是否用原装磁吸线连接（普通 C-to-C 不通电不识别）"),
      tail.value(4),
      QStringLiteral("  3. 机身拨动开关是否在本地播放档"),
      QString(),
      QStringLiteral("最近错误日志（%1/corvalen.log）:").arg(QString::fromStdString(log_dir().string())),
      QStringLiteral("  （无）"),
      QString(),
  };
  EXPECT_EQ(tail, expected) << r.out;
  // Entry 4 is compared with itself in the list above, so only its prefix is pinned, here. value()
  // yields an empty string if the entry is absent.
  EXPECT_TRUE(tail.value(4).startsWith(QStringLiteral("  2. "))) << r.out;
  // The console shows the run's DEBUG records between the report lines.
  EXPECT_TRUE(r.err_text().contains(QStringLiteral("DEBUG   [corvalen] 日志初始化: dir="))) << r.err;
  EXPECT_TRUE(stdfs::exists(log_dir() / "corvalen.log"));
}

TEST_F(DoctorCommand, ListsUserAddedDevicesAndRecentErrors) {
  // Canonicalising the parent resolves symbolic links, so the expected paths match the ones
  // printed. "A" is appended afterwards because canonical() needs a path that exists.
  const stdfs::path a = stdfs::canonical(stdfs::path(devices_.path().toStdString())) / "A";
  const stdfs::path b = a.parent_path() / "B";
  stdfs::create_directories(a);
  stdfs::create_directories(b / "Music");
  ASSERT_EQ(run({"device", "add", a.string()}).exit_code, 0);
  ASSERT_EQ(run({"device", "add", b.string()}).exit_code, 0);
  stdfs::remove(a);  // unplugged: an offline placeholder
  {
    // Appending keeps what the earlier runs logged. The stream cannot create folders, so this
    // relies on the "device add" runs having made the log folder.
    std::ofstream log(log_dir() / "corvalen.log", std::ios::app);
    log << "2026-12-15 10:00:02.000 ERROR   [corvalen.sync] 同步失败\nTraceback (most recent call last):\n";
  }

  const RunResult r = run({"doctor"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const QString out = r.out_text();
  const QString pa = QString::fromStdString(a.string()), pb = QString::fromStdString(b.string());
  EXPECT_TRUE(out.contains(QStringLiteral("\n自定义设备: 2 个（%1, %2）\n").arg(pa, pb))) << r.out;
  EXPECT_FALSE(out.contains(QStringLiteral("未发现可移动设备。检查：")));
  // A missing folder is still listed, with zero capacity, not writable and with a second note,
  // 未挂载, that the present device lacks.
  const QRegularExpression offline(QStringLiteral("\n  \\[custom-[0-9a-f]{16}\\] %1 卷标='A' fs=\n      容量=0 可用=0 "
                                                  "可写=False 备注=\\['自定义设备', '未挂载'\\]\n")
                                       .arg(QRegularExpression::escape(pa)));
  EXPECT_TRUE(offline.match(out).hasMatch()) << r.out;
  // File system and sizes vary with the host, so they are matched loosely; the label, the writable
  // flag and the notes are exact.
  const QRegularExpression online(QStringLiteral("\n  \\[custom-[0-9a-f]{16}\\] %1 卷标='B' fs=\\S*\n      容量=\\d+ "
                                                 "可用=\\d+ 可写=True 备注=\\['自定义设备'\\]\n")
                                      .arg(QRegularExpression::escape(pb)));
  EXPECT_TRUE(online.match(out).hasMatch()) << r.out;
  // The error record is the last thing printed: the traceback line appended after it is left out,
  // as are the records of the earlier runs.
  EXPECT_TRUE(
      out.endsWith(QStringLiteral("/corvalen.log）:\n2026-12-15 10:00:02.000 ERROR   [corvalen.sync] 同步失败\n")))
      << r.out;
}

// The Node.js that would run the NetEase API server, with the releases the server is tested on.
TEST_F(DoctorCommand, SaysWhichNodeTheApiServerRunsOnAndIsTestedWith) {
  const stdfs::path with = stdfs::path(devices_.path().toStdString()) / "with-node";
  const stdfs::path without = stdfs::path(devices_.path().toStdString()) / "without-node";
  stdfs::create_directories(with);
  stdfs::create_directories(without);
  // The script answers any call with a fixed version. It works under the narrowed PATH below
  // because /bin/sh is an absolute path and echo is built into the shell.
  std::ofstream(with / "node") << "#!/bin/sh\necho v18.19.0\n";
  // A newly written file has no execute permission, so without this the script could not be run as
  // node.
  stdfs::permissions(with / "node", stdfs::perms::owner_all);
  const struct {
    stdfs::path path;
    QString line;
  } cases[] = {
      {with, QStringLiteral("Node.js  : v18.19.0 %1（网易云 API 服务以 Node 18、20 测试；其依赖包要求 20.19 或更新）")
                 .arg(QString::fromStdString((with / "node").string()))},
      {without, QStringLiteral("Node.js  : 未找到（网易云 API 服务不可用；它以 Node 18、20 测试）")},
  };
  for (const auto& c : cases) {
    // PATH is replaced by one folder, so a Node.js installed on the host cannot be found and the
    // second case really has none.
    const RunResult r = run({"doctor"}, {{"PATH", c.path.string()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Index 10 is the Node.js line, the same position the first test checks, so a line added above
    // it shifts both.
    EXPECT_EQ(out_lines(r).value(10), c.line) << r.out;
  }
}

TEST_F(DoctorCommand, HelpTouchesNoLog) {
  const RunResult r = run({"doctor", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("doctor"), std::string::npos);
  EXPECT_EQ(r.err, "");
  // A plain doctor run creates the log file, as the first test shows; asking for help has to end
  // before logging is set up.
  EXPECT_FALSE(stdfs::exists(stdfs::path(appdata()) / "corvalen"));
}

}  // namespace
}  // namespace corvalen::test
