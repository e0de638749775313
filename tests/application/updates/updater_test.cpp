// The hand-over: refused requests, the package content check, the Windows scripts' text, and
// the real update.sh run as an unprivileged user on a throw-away install tree.
#include "application/updates/manifest.h"
#include "application/updates/updater.h"
#include "support/tar_package.h"
#include "util/fs.h"
#include "util/process.h"

#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace corvalen::updates {
namespace {
namespace stdfs = std::filesystem;

// Must stay equal to the ids given to setpriv in `run_script`: the tree is handed to this user and
// the script runs as it.
constexpr uid_t NOBODY = 65534;

using Entry = test::TarEntry;
using test::make_tar;

// Both the install folder's name and the one top folder allowed in the package; the package check
// refuses entries outside it.
const std::string TOP = "corvalen-linux-x86_64";
const std::string LAUNCHER = "打开Corvalen.sh";

// The new version's launcher notes how it was started beside the install folder.
const std::string LAUNCHER_SCRIPT =
    "#!/bin/bash\n"
    "{ echo \"pid=$$ sid=$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f4)\"\n"
    "  echo \"preload=${LD_PRELOAD-unset}\"\n"
    "  echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
    "  echo \"path=$PATH\"; } > \"$(dirname \"$0\")/../launch-marker\"\n";

// The smallest package the updater accepts. The program holds "new" where the installed one holds
// "old", so a test can tell which tree is in place.
std::vector<Entry> good_package() {
  return {{TOP, AE_IFDIR, 0755},
          {TOP + "/corvalen", AE_IFREG, 0755, "new"},
          {TOP + "/" + LAUNCHER, AE_IFREG, 0755, LAUNCHER_SCRIPT}};
}

// `lchown` changes a link itself, not its target. A failed ASSERT leaves only this function; the
// caller goes on with the failure recorded.
void chown_tree(const stdfs::path& root) {
  ASSERT_EQ(::lchown(root.c_str(), NOBODY, NOBODY), 0);
  for (auto& e : stdfs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), NOBODY, NOBODY), 0);
}

// `SetUp` builds an installed tree owned by nobody and a package in a separate folder. Tests then
// ask for a plan with `options`, and either read the refusal or run the written script with
// `run_script` and compare the trees and the log. The seams make the updater believe it runs as
// the tree's owner, although the test process is root.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installed tree and the script are handed to nobody, and the script runs as nobody: only
    // root may do either.
    if (::geteuid() != 0) GTEST_SKIP() << "running the update as another user (nobody) needs root (as in CI)";
    ASSERT_TRUE(dir_.isValid());
    // QTemporaryDir opens its folder to the owner alone; the wider mode set next lets nobody reach
    // the folders inside it.
    root_ = fs::to_path(dir_.path());
    ::chmod(root_.c_str(), 0755);
    apps_ = root_ / "apps";
    install_ = apps_ / TOP;
    stdfs::create_directories(install_);
    std::ofstream(install_ / "corvalen") << "old";
    stdfs::create_directories(root_ / "dl");
    package_ = root_ / "dl" / "corvalen-0.9.1.tar.gz";
    make_tar(package_, good_package());
    // Only the install side changes owner. Its parent must belong to nobody too, since the script
    // makes the backup folder beside the install folder.
    chown_tree(apps_);
    // The updater refuses user 0 and any user who does not own the install folder, so the real id
    // of this process would have every request turned down.
    old_uid_ = UpdaterSeams::effective_uid().set([] { return NOBODY; });
    old_dev_ = UpdaterSeams::development_build().set([] { return false; });
  }
  void TearDown() override {
    // TearDown runs even after a skip. The saved functions are empty then, and restoring them
    // would overwrite the seams with nothing.
    if (IsSkipped()) return;
    UpdaterSeams::effective_uid().set(std::move(old_uid_));
    UpdaterSeams::development_build().set(std::move(old_dev_));
  }
  UpdaterOptions options(pid_t pid = 0) {
    UpdaterOptions o;
    o.version = QStringLiteral("0.9.1");
    o.platform = QStringLiteral("linux-x86_64");
    o.install_dir = install_;
    // By default the process to wait for has already ended, so the script has nothing to wait for.
    o.pid = pid ? pid : gone_pid();
    o.script_dir = root_ / "script";
    return o;
  }
  // A process id that has ended and been reaped.
  static pid_t gone_pid() {
    auto child = process::ChildProcess::start({"/bin/true"});
    const pid_t pid = child->pid();
    // Waiting reaps the child; an ended but unreaped process would still have its /proc entry.
    child->wait();
    return pid;
  }
  // An accepted request really writes its files to the script folder, so a caller that goes on
  // with other requests has to clear that folder.
  QString refusal(const UpdaterOptions& o, const stdfs::path& package) {
    try {
      write_updater_script(package, o);
    } catch (const UpdateError& e) {
      return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<accepted>");
  }
  // update.sh as nobody, with a preload in its environment that the relaunch must not keep.
  int run_script(const UpdaterPlan& plan, pid_t wait_for = 0, std::shared_ptr<process::ChildProcess> app = {}) {
    (void)wait_for;
    // The test wrote the script as root with mode 0700, so nobody could not even read it without
    // this change of owner.
    chown_tree(plan.script.parent_path());
    auto env = process::current_environment();
    // Names a library the programs load anyway, so the preload changes nothing but can be seen if
    // it survives until the relaunch.
    process::set_env_entry(env, "LD_PRELOAD", "libc.so.6");
    // setpriv changes user and group and drops the extra groups, so the script has no rights left
    // over from root.
    auto script = process::ChildProcess::start(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", plan.script.string()},
        process::SpawnOptions{.cwd = std::nullopt, .env = env});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (app) app->poll();  // reaped, so that its /proc entry goes
      if (auto code = script->poll()) return *code;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    script->kill();
    // Outside the 0 to 255 range of exit codes, so a timeout cannot be taken for an exit of the
    // script.
    return -999;
  }
  // A missing log reads as empty text, so polling before the script's first line is fine.
  std::string log(const UpdaterPlan& plan) { return fs::read_file_if_exists(plan.log_path).value_or(""); }

  QTemporaryDir dir_;
  stdfs::path root_, apps_, install_, package_;
  std::function<uid_t()> old_uid_;
  std::function<bool()> old_dev_;
};

TEST_F(Updater, RealScriptReplacesTheTreeAfterTheProgramEnds) {
  // Stands for the running program: the script must not touch the tree until this process has
  // ended.
  auto app = process::ChildProcess::start({"/bin/sleep", "1"});
  const UpdaterPlan plan = write_updater_script(package_, options(app->pid()));
  EXPECT_EQ(plan.install_dir, install_);
  EXPECT_EQ(plan.backup_dir, apps_ / (TOP + ".bak-0.9.1"));
  EXPECT_EQ(plan.script, root_ / "script" / "update.sh");
  EXPECT_EQ(plan.zip_path, root_ / "script" / "package.tar.gz");
  EXPECT_EQ(fs::read_file(package_), fs::read_file(plan.zip_path));  // copied where nobody else can change it
  struct stat st {};
  ASSERT_EQ(::stat(plan.script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Without this step the script exits with 1 and changes nothing, as the next test shows.
  confirm_updater(plan);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_script(plan, app->pid(), app), 0) << log(plan);
  // The sleep began before the clock was read, so slightly less than its full second may remain;
  // 900 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  EXPECT_EQ(fs::read_file(install_ / "corvalen"), "new");
  EXPECT_EQ(fs::read_file(plan.backup_dir / "corvalen"), "old");
  EXPECT_FALSE(stdfs::exists(plan.zip_path));
  const stdfs::path marker = apps_ / "launch-marker";
  // The launcher runs on its own after the script has returned, so its marker may come late; this
  // waits up to 100 times 50 ms, or 5 seconds.
  for (int i = 0; i < 100 && !stdfs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The shell creates the marker before the launcher has written all its lines, so its existence
  // alone does not mean it is complete.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string seen = fs::read_file(marker);
  // Returns the text between "key=" and the next space or line end. In "pid=12 sid=12", "pid" is
  // found at 0 and the space at 6, so 6 - 0 - 3 - 1 = 2 characters are taken.
  const auto field = [&](const std::string& key) {
    const auto at = seen.find(key + "=");
    return seen.substr(at + key.size() + 1, seen.find_first_of(" \n", at) - at - key.size() - 1);
  };
  // The launcher cuts its /proc stat line after the program name; the fourth field left is the
  // session id. It equals the process id only for a session leader.
  EXPECT_EQ(field("pid"), field("sid")) << seen;  // a session of its own
  // `${LD_PRELOAD-unset}` prints "unset" only if the variable is absent; one that is set but empty
  // would give empty text.
  EXPECT_EQ(field("preload"), "unset") << seen;
  EXPECT_EQ(field("stdin"), "/dev/null") << seen;
  // The relaunched program gets a fixed search path, not the one of the environment the script was
  // started with.
  EXPECT_EQ(field("path"), "/usr/bin:/bin") << seen;
  const std::string text = log(plan);
  EXPECT_NE(text.find("start pid=" + std::to_string(app->pid()) + " app=" + install_.string()), std::string::npos);
  EXPECT_NE(text.find("[update] replaced; backup=" + plan.backup_dir.string()), std::string::npos);
  EXPECT_TRUE(text.ends_with("[update] relaunched\n")) << text;
  // No extraction folder is left beside the install folder.
  for (auto& e : stdfs::directory_iterator(apps_))
    EXPECT_EQ(e.path().filename().string().find(".corvalen-extract"), std::string::npos);
}

TEST_F(Updater, ScriptChangesNothingWithoutConfirmationOrWithAlteredPackage) {
  // The plan is written but `confirm_updater` is not called, so the script has to give up by
  // itself with the old tree in place.
  const UpdaterPlan unconfirmed = write_updater_script(package_, options());
  EXPECT_EQ(run_script(unconfirmed), 1);
  EXPECT_TRUE(log(unconfirmed).ends_with("[update] not confirmed\n")) << log(unconfirmed);
  EXPECT_EQ(fs::read_file(install_ / "corvalen"), "old");
  EXPECT_FALSE(stdfs::exists(unconfirmed.backup_dir));

  make_tar(package_, good_package());
  auto o = options();
  // A second folder keeps the files and log of the unconfirmed run apart from this one.
  o.script_dir = root_ / "script2";
  const UpdaterPlan altered = write_updater_script(package_, o);
  // One byte is added after the plan was written, so the copy no longer matches the checksum taken
  // at the hand-over. The run is confirmed, which leaves the checksum as the only reason to stop.
  std::ofstream(altered.zip_path, std::ios::app) << "x";
  confirm_updater(altered);
  EXPECT_EQ(run_script(altered), 1);
  EXPECT_TRUE(log(altered).ends_with("sha256 mismatch\n")) << log(altered);
  EXPECT_EQ(fs::read_file(install_ / "corvalen"), "old");
  EXPECT_FALSE(stdfs::exists(altered.backup_dir));
}

TEST_F(Updater, HostileArchivesAreRefused) {
  // Every entry but the one under test is harmless, so each refusal names its own rule (a folder
  // entry is named with its final "/").
  const QString top = QString::fromStdString(TOP);
  const auto quoted = [](const QString& name) { return QLatin1Char('\'') + name + QLatin1Char('\''); };
  // An entry gives path, type, mode, content and link target. A regular file with a link target,
  // as in "hardlink", is a hard link; "setuid" differs from a normal file only by the leading 4 in
  // its mode.
  const std::tuple<const char*, std::vector<Entry>, QString> cases[] = {
      {"dotdot", {{TOP, AE_IFDIR, 0755}, {TOP + "/../x", AE_IFREG, 0644, "x"}}, "路径越界 " + quoted(top + "/../x")},
      {"absolute", {{TOP, AE_IFDIR, 0755}, {"/abs", AE_IFREG, 0644, "x"}}, "绝对路径 " + quoted("/abs")},
      {"symlink",
       {{TOP, AE_IFDIR, 0755}, {TOP + "/l", AE_IFLNK, 0755, "", "/etc/passwd"}},
       "含符号链接 " + quoted(top + "/l")},
      {"hardlink",
       {{TOP, AE_IFDIR, 0755}, {TOP + "/a", AE_IFREG, 0644, "a"}, {TOP + "/b", AE_IFREG, 0644, "", TOP + "/a"}},
       "含硬链接 " + quoted(top + "/b")},
      {"fifo", {{TOP, AE_IFDIR, 0755}, {TOP + "/f", AE_IFIFO, 0644}}, "含特殊文件 " + quoted(top + "/f")},
      {"setuid",
       {{TOP, AE_IFDIR, 0755}, {TOP + "/s", AE_IFREG, 04755, "s"}},
       "含 setuid/setgid 权限 " + quoted(top + "/s")},
      {"world-writable", {{TOP, AE_IFDIR, 0777}}, "含所有人可写的权限 " + quoted(top + "/")},
      {"two tops", {{TOP, AE_IFDIR, 0755}, {"other", AE_IFDIR, 0755}}, "顶层只能是 " + top + "/：" + quoted("other/")},
      {"empty", {}, QStringLiteral("包是空的")},
  };
  for (const auto& [what, entries, reason] : cases) {
    const stdfs::path bad = root_ / "dl" / "bad.tar.gz";
    make_tar(bad, entries);
    const QString got = refusal(options(), bad);
    EXPECT_EQ(got, QStringLiteral("更新包内容不安全：") + reason) << what << ": " << got.toStdString();
    EXPECT_TRUE(stdfs::exists(bad)) << what;  // handed back where it was
    // The contents are checked before a script is left on disk, so a refused package leaves
    // nothing that could be run.
    EXPECT_FALSE(stdfs::exists(root_ / "script" / "update.sh")) << what;
  }
  const stdfs::path zip = root_ / "dl" / "p.zip";
  // This text is no gzip archive, so the refusal comes from reading the package; only the common
  // prefix is compared.
  std::ofstream(zip) << "PK";
  EXPECT_TRUE(refusal(options(), zip).startsWith(QStringLiteral("更新包内容不安全：")));
}

TEST_F(Updater, DangerousRequestsAreRefused) {
  const QString inst = fs::from_path(install_);
  // Starts from options that are accepted and changes one thing, so each refusal belongs to that
  // change.
  auto with = [&](auto change) {
    UpdaterOptions o = options();
    change(o);
    return o;
  };
  stdfs::create_directories(root_ / "empty");
  // These folders go to nobody as well; otherwise the owner rule would refuse them first and hide
  // the rule under test.
  chown_tree(root_ / "empty");
  stdfs::create_directories(root_ / "bat-only");
  std::ofstream(root_ / "bat-only" / "corvalen-gui.bat") << "";
  chown_tree(root_ / "bat-only");
  stdfs::create_directories(root_ / "launcher-only");
  std::ofstream(root_ / "launcher-only" / LAUNCHER) << "";
  chown_tree(root_ / "launcher-only");
  // This folder holds the program file and would pass as an install, but the .git folder marks it
  // as a source tree, which must not be replaced.
  stdfs::create_directories(root_ / "tree" / ".git");
  std::ofstream(root_ / "tree" / "corvalen") << "";
  chown_tree(root_ / "tree");

  // The version rule is stricter here than in `parse_version`: a full-width digit is refused. The
  // Windows launcher alone does not make a Linux install, while the Linux launcher alone does.
  const std::pair<UpdaterOptions, QString> cases[] = {
      {with([](UpdaterOptions& o) { o.version = QStringLiteral("1.x"); }), "更新版本号非法：'1.x'"},
      {with([](UpdaterOptions& o) { o.version = QStringLiteral("１.2"); }), "更新版本号非法：'１.2'"},
      {with([&](UpdaterOptions& o) { o.install_dir = root_ / "missing"; }),
       "安装目录不存在：" + fs::from_path(root_ / "missing")},
      {with([](UpdaterOptions& o) { o.install_dir = "/etc"; }), "拒绝替换危险目录：/etc"},
      {with([](UpdaterOptions& o) { o.install_dir = "/tmp"; }), "拒绝替换危险目录：/tmp"},
      {with([&](UpdaterOptions& o) { o.install_dir = root_ / "tree"; }),
       "拒绝替换危险目录：" + fs::from_path(root_ / "tree")},
      {with([&](UpdaterOptions& o) { o.install_dir = root_ / "empty"; }),
       "目录不像 corvalen 便携包：" + fs::from_path(root_ / "empty")},
      {with([&](UpdaterOptions& o) { o.install_dir = root_ / "bat-only"; }),
       "目录不像 corvalen 便携包：" + fs::from_path(root_ / "bat-only")},
      {with([&](UpdaterOptions& o) { o.install_dir = root_ / "launcher-only"; }), "<accepted>"},
  };
  for (const auto& [o, want] : cases) {
    make_tar(package_, good_package());
    EXPECT_EQ(refusal(o, package_), want);
    // Clears what the accepted case wrote, so each request starts without a script folder.
    stdfs::remove_all(root_ / "script");
  }
  EXPECT_EQ(refusal(options(), root_ / "dl" / "none.tar.gz"),
            "更新包不存在：" + fs::from_path(root_ / "dl" / "none.tar.gz"));

  make_tar(package_, good_package());
  // The tree belongs to 65534, so 0 is refused as root and 1234 as a user who is not the owner,
  // both with the same message.
  for (auto seam :
       {std::function<uid_t()>([] { return uid_t(0); }), std::function<uid_t()>([] { return uid_t(1234); })}) {
    UpdaterSeams::effective_uid().set(seam);
    EXPECT_EQ(refusal(options(), package_), "拒绝替换危险目录：" + inst);
  }
  // The accepted user is put back first, so that the development build is the only reason left for
  // the last refusal.
  UpdaterSeams::effective_uid().set([] { return NOBODY; });
  UpdaterSeams::development_build().set([] { return true; });
  EXPECT_EQ(refusal(options(), package_), "拒绝替换危险目录：" + inst);
}

// Compares text only and needs no root, so it stands outside the fixture and also runs where the
// other tests are skipped.
TEST(UpdaterScripts, WindowsTextAndQuoting) {
  EXPECT_EQ(windows_updater_cmd().toStdString(),
            "@echo off\r\nrem corvalen updater: replace install dir after exit\r\n"
            "powershell -NoProfile -ExecutionPolicy Bypass -File \"%~dp0update.ps1\"\r\n");
  // The quote in the folder name shows the escaping: PowerShell doubles it inside single quotes,
  // so "it's" becomes 'it''s'. $Parent is derived from the install folder.
  UpdaterPlan plan{"C:/t/update.cmd",      "windows",         "C:/apps/it's",
                   "C:/apps/it's.bak-1.0", "C:/t/update.log", "C:/t/p.zip"};
  const QString ps1 = windows_updater_ps1(plan, {42, "corvalen-windows", "C:/t/p.zip"});
  EXPECT_TRUE(ps1.startsWith(QStringLiteral(
      "$ErrorActionPreference = 'Stop'\r\n$AppPid = 42\r\n$AppDir = 'C:/apps/it''s'\r\n$Parent = 'C:/apps'\r\n"
      "$Zip = 'C:/t/p.zip'\r\n$Bak = 'C:/apps/it''s.bak-1.0'\r\n$NewDirName = 'corvalen-windows'\r\n"
      "$LogPath = 'C:/t/update.log'\r\n")))
      << ps1.toStdString();
  // Each line is matched with its indentation and its CRLF ending, so a lone LF in the script
  // would fail here.
  for (const char* line :
       {"    if ((Get-Date) -gt $deadline) { throw '等待旧进程退出超时' }",
        "    Write-UpdaterLog '[update] not confirmed'",
        "  if (-not (Test-Path -LiteralPath (Join-Path $NewDir 'corvalen.exe'))) { throw '解压后缺少 corvalen.exe' }",
        "  Write-UpdaterLog ('[update] FAILED: ' + $_.Exception.Message)"})
    EXPECT_TRUE(ps1.contains(QString::fromUtf8(line) + "\r\n")) << line;
  EXPECT_TRUE(ps1.endsWith(QStringLiteral("exit 0\r\n")));

  // Plain ASCII path characters stay bare and other text gets single quotes. A quote inside closes
  // the string, adds "'" in double quotes and opens it again. Empty text becomes '' so that it
  // still counts as an argument.
  const std::pair<const char*, const char*> sh[] = {{"", "''"},
                                                    {"/a/b-c_d.e", "/a/b-c_d.e"},
                                                    {"it's", "'it'\"'\"'s'"},
                                                    {"打开Corvalen.sh", "'打开Corvalen.sh'"},
                                                    {"a b", "'a b'"}};
  for (const auto& [in, out] : sh) EXPECT_EQ(sh_quote(QString::fromUtf8(in)), QString::fromUtf8(out));
  EXPECT_EQ(ps_quote(QStringLiteral("it's")), QStringLiteral("'it''s'"));
  EXPECT_EQ(launcher_name(QStringLiteral("macos-intel")), QStringLiteral("打开Corvalen.command"));
  // An unknown platform gives an empty name, not an exception.
  EXPECT_EQ(launcher_name(QStringLiteral("plan9")), QString());
}

TEST_F(Updater, SpawnedScriptRunsDetachedAndWaitsForConfirmation) {
  auto o = options();
  // Without a script folder in the options the updater makes its own, outside the test's folder,
  // so the test has to remove it at the end.
  o.script_dir.reset();
  UpdaterSeams::effective_uid().set([] { return NOBODY; });
  // Starts the real script and returns without waiting for it. It is never confirmed here, so the
  // installed tree must stay as it is.
  const UpdaterPlan plan = spawn_updater(package_, o);
  EXPECT_TRUE(plan.script.parent_path().filename().string().starts_with("corvalen-update-"));
  struct stat st {};
  ASSERT_EQ(::stat(plan.script.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The detached script's last line, however late a busy machine runs it.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The log is the only sign of progress, since the plan gives no process to wait on. The last
  // line also means the folder can be removed below.
  while (!text.ends_with("[update] not confirmed\n") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = log(plan);
  }
  EXPECT_TRUE(text.ends_with("[update] not confirmed\n")) << text;
  EXPECT_EQ(fs::read_file(install_ / "corvalen"), "old");
  EXPECT_FALSE(stdfs::exists(package_));  // the script has its own copy
  stdfs::remove_all(plan.script.parent_path());
}

// Whichever step of a hand-over fails, the package stays where the caller has it and the
// attempt leaves no folder behind; the next attempt starts the script.
TEST_F(Updater, AFailedHandOverLeavesThePackageForARetryThatStarts) {
  const stdfs::path stand_in = root_ / "bash-stand-in";
  // Started in the script's folder with the script as its one argument.
  fs::write_file_atomic(stand_in, "#!/bin/sh\nprintf '%s\\n' \"$1\" > started\n");
  stdfs::permissions(stand_in, stdfs::perms::owner_all);
  // The seam below captures this variable by reference, so assigning to it changes which program
  // the next hand-over starts.
  stdfs::path interpreter = stand_in;
  // Resets both global hooks even when an ASSERT leaves the test early. It is declared after
  // `interpreter` and so destroyed first, before the seam could refer to a dead variable.
  struct Restore {
    ~Restore() {
      UpdaterSeams::interpreter().set({});
      fs::set_atomic_rename_fault({});
    }
  } restore;
  UpdaterSeams::interpreter().set([&] { return interpreter; });
  // Makes the final rename fail for one target name, by returning an error number; 0 lets other
  // files through, so the hand-over breaks at exactly that step.
  const auto fail_rename_onto = [](std::string name) {
    return fs::set_atomic_rename_fault(
        [name](const stdfs::path&, const stdfs::path& to) { return to.filename() == name ? EISDIR : 0; });
  };
  const auto script_folders = [] {
    int n = 0;
    for (const auto& e : stdfs::directory_iterator(stdfs::temp_directory_path()))
      n += e.path().filename().string().starts_with("corvalen-update-") ? 1 : 0;
    return n;
  };
  // The three faults follow the hand-over: writing the script, writing the checksum, and starting
  // bash once the files are in place.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"the script cannot be written", [&] { fail_rename_onto("update.sh"); }},
      {"the checksum cannot be written", [&] { fail_rename_onto("package.sha256"); }},
      {"bash does not start", [&] { interpreter = root_ / "no-such-shell"; }},
  };
  for (const auto& [what, fault] : cases) {
    SCOPED_TRACE(what);
    make_tar(package_, good_package());
    const std::string bytes = fs::read_file(package_);
    const int folders = script_folders();
    fault();
    // Any exception type will do, as a failed write and a failed start need not throw the same
    // one.
    EXPECT_ANY_THROW(spawn_updater(package_, options()));
    // Both faults are cleared whichever was set, so the retry differs from the failed attempt only
    // by the missing fault.
    fs::set_atomic_rename_fault({});
    interpreter = stand_in;
    ASSERT_TRUE(stdfs::exists(package_));
    // The bytes are compared too, since a package that is still there but cut short would be
    // useless for a retry.
    EXPECT_EQ(fs::read_file(package_), bytes);
    EXPECT_EQ(script_folders(), folders);

    const UpdaterPlan plan = spawn_updater(package_, options());
    const stdfs::path started = plan.script.parent_path() / "started";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for the line end, not just for the file: the shell creates "started" empty before
    // printf writes to it.
    while (!fs::read_file_if_exists(started).value_or("").ends_with("\n") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fs::read_file_if_exists(started).value_or(""), plan.script.string() + "\n");
    EXPECT_EQ(fs::read_file(plan.zip_path), bytes);
    // Only a hand-over that succeeded takes the package away from the caller; by then the copy in
    // the plan holds the same bytes.
    EXPECT_FALSE(stdfs::exists(package_));
    stdfs::remove_all(plan.script.parent_path());
  }
}

}  // namespace
}  // namespace corvalen::updates
