/*
 * Covers how a music client is found, addressed and started on each system. The launcher tests use
 * a made-up process table and program files; the link tests check deep links and the installation
 * check that decides whether a link is handed out. The Windows tests replace the registry with
 * FakeRegistry and the environment with lambdas, then follow the search from uninstall entries to
 * Program Files and on to the launch that results. FakeRegistry counts reads and open handles, so
 * the tests can also see lookups that should not happen and handles left open.
 */
#include "application/platforms/platform_clients.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <system_error>

namespace corvalen::application {
namespace {

// An ASSERT that fails here ends the helper only, so the test would go on without the file.
void write(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// The folder names stand for process numbers, and the launcher is given this folder in place of
// the system's table. A process matches by the file name in its command line or by its comm entry.
TEST(LinuxClientLauncher, FindsNoClientAndReadsTheProcessTable) {
  QTemporaryDir proc;
  ASSERT_TRUE(proc.isValid());
  write(proc.filePath("12/comm"), "bash\n");
  write(proc.filePath("12/cmdline"), QByteArray("/usr/bin/bash\0-l\0", 17));
  write(proc.filePath("40/comm"), "wine-preloader\n");
  // The 37 bytes are the 36 characters of the Windows path plus the closing NUL, the form a
  // command line has in the process table.
  write(proc.filePath("40/cmdline"), QByteArray("C:\\Program Files\\QQMusic\\QQMusic.exe\0", 37));
  write(proc.filePath("self/comm"), "QQMusic.exe\n");  // not a process number
  LinuxClientLauncher launcher(proc.path());
  EXPECT_FALSE(launcher.find("qq", "track", "abc", "1"));
  EXPECT_FALSE(launcher.find("netease", "playlist", "7", ""));
  EXPECT_TRUE(launcher.process_running("/opt/qq/QQMusic.exe"));
  // Both slash styles are cut down to the last part, so the two folders may differ and still name
  // the same program.
  EXPECT_TRUE(launcher.process_running("D:\\QQMusic\\QQMusic.exe"));
  EXPECT_FALSE(launcher.process_running("/opt/qq/qqmusic.exe"));  // names compare exactly
  // A path ending in a slash has no file name left, and an empty name must not match anything.
  EXPECT_FALSE(launcher.process_running("/opt/qq/"));
  QFile::remove(proc.filePath("40/cmdline"));
  write(proc.filePath("41/comm"), "QQMusic.exe\n");
  EXPECT_TRUE(launcher.process_running("QQMusic.exe"));
}

TEST(LinuxClientLauncher, StartsOnlyTheClientProgramAndOpensOnlyClientLinks) {
  QTemporaryDir dir;
  LinuxClientLauncher launcher;
  QString error;
  EXPECT_FALSE(launcher.start(dir.filePath("QQMusic.exe"), {}, error));  // missing
  EXPECT_EQ(error, QStringLiteral("不是客户端程序文件"));
  // A folder with exactly the right name shows that the name alone is not enough; the path has to
  // be a file.
  QDir().mkpath(dir.filePath("QQMusic.exe.d/QQMusic.exe"));
  EXPECT_FALSE(launcher.start(dir.filePath("QQMusic.exe.d/QQMusic.exe"), {}, error));  // a folder
  write(dir.filePath("other.sh"), "#!/bin/sh\n");
  EXPECT_FALSE(launcher.start(dir.filePath("other.sh"), {}, error));  // another name
  write(dir.filePath("x\\QQMusic.exe"), "#!/bin/sh\n");
  EXPECT_FALSE(launcher.start(dir.filePath("x\\QQMusic.exe"), {}, error));  // the backslash is in the name
  EXPECT_EQ(error, QStringLiteral("不是客户端程序文件"));
  for (const char* url : {"https://music.163.com/", "file:///etc/passwd", "orpheus", ""}) {
    error.clear();
    EXPECT_FALSE(launcher.open_link(QString::fromLatin1(url), error)) << url;
    EXPECT_EQ(error, QStringLiteral("不是客户端链接")) << url;
  }
}

// Platform and kind are trimmed and matched without regard to case. What happens to the id depends
// on the platform: netease takes digits only, xiaoyuzhou a clean id, and qq ignores it because its
// link only opens the client.
TEST(ClientLinks, LinksByPlatformKindAndId) {
  struct Case {
    std::optional<QString> platform, kind, id;
    std::optional<QString> link;
  };
  const std::optional<QString> none;
  // Shared by the first two rows, so the padded, mixed-case input must give exactly the link of
  // the clean one.
  const QString song = QStringLiteral("orpheus://eyJ0eXBlIjoic29uZyIsImlkIjoiMjI4Mjk5MzAiLCJjbWQiOiJwbGF5In0=");
  // For xiaoyuzhou the kind picks the page: a track id goes to shownotes and a playlist id to
  // podcast. "../x" is refused, so an id cannot change the path of the link.
  const Case cases[] = {
      {"netease", "track", "22829930", song},
      {" NetEase ", " Track ", " 22829930 ", song},
      // {"type":"playlist","id":"7","cmd":"play"}
      {"netease", "playlist", "7", "orpheus://eyJ0eXBlIjoicGxheWxpc3QiLCJpZCI6IjciLCJjbWQiOiJwbGF5In0="},
      {"netease", "track", "-12", none},
      {"netease", "track", "1 2", none},
      {"netease", "track", "", none},
      {"netease", "track", none, none},
      {"netease", "album", "7", none},
      {"qq", "track", "", "qqmusicmac://"},
      {"qq", "playlist", "not clean!", "qqmusicmac://"},
      {"qq", "artist", "x", none},
      {"xiaoyuzhou", "track", "6a1b-2", "cosmos://page.cos/shownotes/6a1b-2"},
      {"xiaoyuzhou", "playlist", "p9", "cosmos://page.cos/podcast/p9"},
      {"xiaoyuzhou", "track", "../x", none},
      {none, "track", "1", none},
      {"", "track", "1", none},
      {"spotify", "track", "1", none},
  };
  for (const Case& c : cases) {
    // The kind is read without a fallback, so each row must give one; platform and id may be
    // absent.
    const std::string what = c.platform.value_or("<absent>").toStdString() + "/" + c.kind->toStdString() + "/" +
                             c.id.value_or("<absent>").toStdString();
    EXPECT_EQ(build_client_deep_link(c.platform, c.kind, c.id), c.link) << what;
  }
}

TEST(ClientLinks, InstallationDecidesTheLinkAndTheSystemDecidesTheCheck) {
  QStringList asked;
  // Makes an installation check with a fixed answer that also records the platform it was asked
  // about.
  const auto answer = [&](bool yes) {
    return [&asked, yes](const QString& p) {
      asked << p;
      return yes;
    };
  };
  EXPECT_EQ(client_deep_link(" QQ ", "track", "", answer(true)), QStringLiteral("qqmusicmac://"));
  // The link itself could be built, but a client that is not installed gets none.
  EXPECT_EQ(client_deep_link("qq", "track", "", answer(false)), std::nullopt);
  EXPECT_EQ(client_deep_link("netease", "track", "-1", answer(true)), std::nullopt);  // no link, no check
  // Two entries for three calls: the check received "qq" for " QQ " as well, so the name is
  // cleaned before it is passed on, and the call with the bad id never reached the check.
  EXPECT_EQ(asked, (QStringList{"qq", "qq"}));

  QTemporaryDir home;
  // An application folder under the given home is what makes the client count as installed on
  // darwin.
  QDir(home.path()).mkpath("Applications/小宇宙.app");
  const ClientCheckOptions mac{.sys_platform = "darwin", .home = home.path()};
  EXPECT_TRUE(client_app_installed("xiaoyuzhou", mac));
  EXPECT_FALSE(client_app_installed("netease", mac));
  EXPECT_FALSE(client_app_installed("spotify", mac));
  // The same home folder still holds the application, so only the system name changes the answer
  // here and in the next check.
  EXPECT_FALSE(client_app_installed("xiaoyuzhou", {.sys_platform = "linux", .home = home.path()}));
  EXPECT_FALSE(client_app_installed("xiaoyuzhou", {.sys_platform = "win32", .home = home.path()}));
  EXPECT_FALSE(client_app_installed("netease"));  // this system: no client is addressable
  EXPECT_EQ(client_app_name(" QQ "), QStringLiteral("QQMusic"));
  EXPECT_EQ(client_app_name("netease"), std::nullopt);
}

// The icon index after the comma is dropped. Unquoted values must end in .exe in any letter case;
// a quoted path is taken up to its closing quote, so a value with an opening quote only gives an
// empty result.
TEST(ClientLinks, ProgramPathOfADisplayIcon) {
  const std::pair<std::optional<QString>, QString> cases[] = {
      {R"("C:\Program Files\QQMusic\QQMusic.exe",0)", R"(C:\Program Files\QQMusic\QQMusic.exe)"},
      {R"("D:\QQ\icon.ico",2)", R"(D:\QQ\icon.ico)"},  // quoted: whatever its suffix
      {R"( D:\QQ\QQMUSIC.EXE , 1)", R"(D:\QQ\QQMUSIC.EXE)"},
      {R"(D:\QQ\QQMusic.ico,0)", ""},
      {R"("D:\QQ\QQMusic.exe,0)", ""},  // no closing quote
      {"  ", ""},
      {std::nullopt, ""},
  };
  for (const auto& [value, exe] : cases) EXPECT_EQ(_exe_from_display_icon(value), exe) << value->toStdString();
}

// A registry of keys by full path ("HKLM\\SOFTWARE\\..."), each with subkeys in order and values.
class FakeRegistry : public RegistryAccess {
 public:
  struct Node {
    // May list a name that has no node of its own; opening that subkey then throws, like an entry
    // that disappeared after it was listed.
    QStringList subkeys;
    std::map<QString, std::optional<QString>> values;
  };
  std::map<QString, Node> keys;
  // Raised at the start of each open, enumeration and query, so a lookup that ends in a throw is
  // counted too.
  int reads = 0;
  // Goes up on a successful open and down on each close. Zero after a search means the two
  // balance, including on paths left through an exception.
  int open_handles = 0;

  Key OpenKey(Key parent, const QString& sub_path, int, int access) override {
    ++reads;
    EXPECT_EQ(access, KEY_READ);
    // The parent may be a root constant or a handle opened earlier; both turn into a full path, so
    // nested opens build up the map key step by step.
    const QString path = name_of(parent) + "\\" + sub_path;
    if (!keys.count(path)) throw missing();
    handles_[++last_] = path;
    ++open_handles;
    return last_;
  }
  QString EnumKey(Key key, int index) override {
    ++reads;
    const QStringList& subkeys = keys.at(handles_.at(key)).subkeys;
    // Running past the last subkey throws, which is how a caller learns that the list has ended.
    if (index >= subkeys.size()) throw missing();
    return subkeys[index];
  }
  std::pair<std::optional<QString>, int> QueryValueEx(Key key, const QString& name) override {
    ++reads;
    // A handle that was closed is no longer in handles_, so using it throws out_of_range instead
    // of quietly reading a key.
    const auto& values = keys.at(handles_.at(key)).values;
    const auto it = values.find(name);
    if (it == values.end()) throw missing();
    return {it->second, 1};
  }
  void CloseKey(Key key) override {
    handles_.erase(key);
    --open_handles;
  }

  // Entries are enumerated in the order they are added, so the order of these calls sets the order
  // of the search. The root key comes into being with its first entry.
  void add_uninstall(const QString& root, const QString& entry,
                     const std::map<QString, std::optional<QString>>& values) {
    keys[root].subkeys << entry;
    keys[root + "\\" + entry].values = values;
  }

 private:
  // A missing key, the end of a list and an absent value all raise this same error; only the call
  // that threw tells them apart.
  static std::system_error missing() { return std::system_error(2, std::system_category(), "not found"); }
  QString name_of(Key key) const {
    switch (key) {
      case HKEY_CLASSES_ROOT: return "HKCR";
      case HKEY_LOCAL_MACHINE: return "HKLM";
      case HKEY_CURRENT_USER: return "HKCU";
      default: return handles_.at(key);
    }
  }
  std::map<Key, QString> handles_;
  // Raised before use, so the first handle is 0x1001. Numbers are not reused, and a stale handle
  // can't end up naming a later key.
  Key last_ = 0x1000;
};

// Must be spelled exactly as the search joins the path, prefix from name_of included: the map
// compares letter case, unlike the Windows registry.
const QString HKLM_UNINSTALL = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const QString WOW_UNINSTALL = "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const QString HKCU_UNINSTALL = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The search goes on past entries whose files are missing, to later roots and at last to the
// Program Files folders; only a display name naming the client matches, and only the client's
// own program counts.
TEST(WindowsClients, QQMusicProgramSearch) {
  // Entry a has a valid icon but is named "QQ Music" with a space, so it must not match. Entry b
  // matches but its file is gone, c has another name, and "vanished" can't be opened. That leaves
  // d under the current user, matched despite its capitals; its padded install folder leads to
  // cu/QQMusic.exe.
  QTemporaryDir dir;
  const QString real = dir.filePath("Tencent/QQMusic/QQMusic.exe");
  write(real, "MZ");
  write(dir.filePath("QQMusicUninst.exe"), "MZ");
  write(dir.filePath("cu/QQMusic.exe"), "MZ");
  FakeRegistry reg;
  reg.add_uninstall(HKLM_UNINSTALL, "a", {{"DisplayName", "QQ Music"}, {"DisplayIcon", "\"" + real + "\",0"}});
  reg.add_uninstall(HKLM_UNINSTALL, "b",
                    {{"DisplayName", "QQ音乐 19.51"}, {"DisplayIcon", dir.filePath("gone/QQMusic.exe,0")}});
  reg.add_uninstall(HKLM_UNINSTALL, "c", {{"DisplayName", "x"}});
  reg.keys[HKLM_UNINSTALL].subkeys << "vanished";  // listed, cannot be opened
  // An uninstaller as the icon does not count; the install folder then does.
  reg.add_uninstall(HKCU_UNINSTALL, "d",
                    {{"DisplayName", "Tencent QQMUSIC"},
                     {"DisplayIcon", dir.filePath("QQMusicUninst.exe")},
                     {"InstallLocation", " " + dir.filePath("cu") + " "}});
  const auto no_env = [](const QString&) { return std::optional<QString>(); };
  EXPECT_EQ(_windows_qqmusic_exe(&reg, no_env), QDir(dir.filePath("cu")).filePath("QQMusic.exe"));
  // The search met a key it could not open and values that were absent, and must still have closed
  // all it opened.
  EXPECT_EQ(reg.open_handles, 0);

  // The root goes on listing "d", which now can't be opened. With no environment either, the
  // result is empty, which also proves that entry a was passed over.
  reg.keys.erase(HKCU_UNINSTALL + "\\d");
  EXPECT_EQ(_windows_qqmusic_exe(&reg, no_env), QString());
  // Variables other than ProgramFiles come back set but empty, a different case from the absent
  // ones of no_env.
  const auto env = [&](const QString& name) {
    return name == "ProgramFiles" ? std::optional<QString>(dir.path()) : std::optional<QString>(QString());
  };
  EXPECT_EQ(_windows_qqmusic_exe(&reg, env), real);
  EXPECT_EQ(_windows_qqmusic_exe(nullptr, env), real);  // no registry: straight to Program Files
  EXPECT_EQ(reg.open_handles, 0);
  EXPECT_TRUE(client_app_installed("qq", {.sys_platform = "win32", .winreg_module = &reg, .env = env}));
}

TEST(WindowsClients, Launches) {
  QTemporaryDir dir;
  const QString exe = dir.filePath("QQMusic.exe");
  write(exe, "MZ");
  FakeRegistry reg;
  // Placed under the WOW6432Node root and with a plain path as icon, without quotes or index, so
  // the launch depends on that root being searched as well.
  reg.add_uninstall(WOW_UNINSTALL, "q", {{"DisplayName", "QQMusic"}, {"DisplayIcon", exe}});
  const QStringList play = {"/playbysongid", "cmd_count==1&&id_0==97773&&songtype_0==0"};
  struct Case {
    const char* kind;
    std::optional<QString> numeric;
    QStringList args;
  };
  // Only a track with a usable numeric id gets arguments: " 97773 " is trimmed and lands in
  // id_0==97773. With "97a", an empty or absent id, or a playlist, the client is still started,
  // but without arguments.
  const Case cases[] = {
      {"track", " 97773 ", play},  {"track", "97a", {}},      {"track", "", {}},
      {"track", std::nullopt, {}}, {"playlist", "97773", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(windows_client_launch("qq", c.kind, "mid", c.numeric, &reg),
              (ClientLaunch{.kind = "exe", .executable = exe, .args = c.args}))
        << c.kind << " " << c.numeric.value_or("<absent>").toStdString();
  // A good id does not help when neither registry nor environment leads to the program: there is
  // nothing to launch.
  EXPECT_EQ(windows_client_launch("qq", "track", "mid", "97773", nullptr,
                                  [](const QString&) { return std::optional<QString>(); }),
            std::nullopt);
  EXPECT_EQ(windows_client_launch("xiaoyuzhou", "track", "e1", {}, &reg), std::nullopt);

  // NetEase: only through a registered handler; an unclean id reads nothing.
  const QString link = *build_client_deep_link("netease", "track", "5");
  EXPECT_EQ(windows_client_launch("netease", "track", "5", {}, &reg), std::nullopt);
  reg.keys["HKCR\\orpheus\\shell\\open\\command"].values[""] = "  ";
  EXPECT_EQ(windows_client_launch("netease", "track", "5", {}, &reg), std::nullopt);  // blank: not registered
  // The registered command only proves that a handler exists. The launch carries the link itself
  // and not the program named here.
  reg.keys["HKCR\\orpheus\\shell\\open\\command"].values[""] = "\"C:\\cloudmusic.exe\" --webcmd=\"%1\"";
  EXPECT_EQ(windows_client_launch("netease", "track", "5", {}, &reg), (ClientLaunch{.kind = "url", .url = link}));
  // Taken after the earlier launches, so that the comparison below shows whether the bad id "5/6"
  // caused even one further registry call.
  const int reads = reg.reads;
  EXPECT_EQ(windows_client_launch("netease", "track", "5/6", {}, &reg), std::nullopt);
  EXPECT_EQ(reg.reads, reads);
  EXPECT_EQ(reg.open_handles, 0);
}

}  // namespace
}  // namespace corvalen::application
