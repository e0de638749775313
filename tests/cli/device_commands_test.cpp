// source and mount table come from an empty fixture tree, never from the host.
#include "domain/device_data.h"
#include "cli/device_commands.h"
#include "devices/discovery.h"
#include "devices/device_io.h"
#include "devices/drives.h"
#include "domain/device_data.h"
#include "support/device_io_support.h"
#include "support/run_program.h"
#include "support/temp_appdata.h"
#include "util/fs.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <set>

namespace corvalen::test {
namespace {

namespace stdfs = std::filesystem;

// Runs the built program as a child process against two temporary trees: system_ stands in for the
// system files that discovery reads, and devices_ holds the folders used as devices. Settings and
// logs go to the temporary APPDATA. Tests then compare exit code, both streams and what is left on
// disk.
class DeviceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(system_.isValid());
    ASSERT_TRUE(devices_.isValid());
    // An empty mount table: no drive is found, and every folder is a volume of its own.
    const stdfs::path self = stdfs::path(system_.path().toStdString()) / "proc" / "self";
    stdfs::create_directories(self);
    // Opening the stream is what creates the file; it stays empty unless a test writes a mount
    // line into it.
    std::ofstream(self / "mountinfo").flush();
    stdfs::create_directories(stdfs::path(system_.path().toStdString()) / "sys" / "class" / "block");
    stdfs::create_directories(stdfs::path(system_.path().toStdString()) / "dev");
    // The program's output is compared with these paths as text, so symbolic links in the
    // temporary folder's own path are resolved once, up front. Before this line tree_ is empty and
    // the helpers that build on it must not be used.
    tree_ = stdfs::canonical(stdfs::path(devices_.path().toStdString()));
  }

  // Kept apart from run() so that the lock test can hand the same arguments and environment to
  // another runner. An empty working_dir is passed on as an empty string.
  RunOptions options(std::vector<std::string> args, const stdfs::path& working_dir = {}) {
    RunOptions o;
    o.args = std::move(args);
    o.env = {{"APPDATA", appdata_.path().toStdString()}, {"CORVALEN_TEST_SYSTEM_ROOT", system_.path().toStdString()}};
    o.working_dir = working_dir.string();
    return o;
  }
  RunResult run(std::vector<std::string> args, const stdfs::path& working_dir = {}) {
    return run_program(options(std::move(args), working_dir));
  }
  stdfs::path make_dir(const std::string& rel) {
    const stdfs::path p = tree_ / rel;
    stdfs::create_directories(p);
    return p;
  }
  // Creates the parent folders as needed and replaces a file that already exists, which lets a
  // test overwrite the empty mount table. Binary mode keeps the byte counts exact.
  static void write(const stdfs::path& p, const std::string& content) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Names of everything below the folder, relative to it and at any depth, hidden entries
  // included. A leftover probe file or a new .corvalen folder therefore changes the set.
  static std::set<std::string> entries(const stdfs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : stdfs::recursive_directory_iterator(dir))
      names.insert(stdfs::relative(e.path(), dir).string());
    return names;
  }
  // Only builds the path. Tests also use it to show that the program wrote no configuration.
  stdfs::path config_file() const { return stdfs::path(appdata_.path().toStdString()) / "corvalen" / "config.json"; }

  TempAppData appdata_;
  QTemporaryDir system_, devices_;
  stdfs::path tree_;
};

TEST_F(DeviceCommands, ListWithoutAnyDeviceFails) {
  const RunResult r = run({"device", "list"});
  // The short answer goes to standard output and the hint about the cable and mode to standard
  // error, so both streams are checked.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out_text(), QStringLiteral("未发现设备（检查连接，或用 device add 添加自定义路径）\n"));
  EXPECT_TRUE(r.err_text().contains(
      QStringLiteral("未发现可移动设备（耳机需处于 USB MSC 存储模式并已挂载；确认原装磁吸线已连接）")))
      << r.err;
}

TEST_F(DeviceCommands, AddListRemoveAUserAddedFolder) {
  const stdfs::path swim = make_dir("Swim");
  make_dir("Swim/Music");
  const std::string path = swim.string();
  // The expected key comes from the program's own function, so the test checks that the listing
  // shows that key without fixing its value.
  const QString key = devices::detail::custom_device_key(QString::fromStdString(path));

  // Adding twice succeeds both times with the same path.
  for (int i = 0; i < 2; ++i) {
    const RunResult r = run({"device", "add", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "已添加自定义设备: " + path + "\n");
  }
  const Json config = parse_json(fs::read_file(config_file()));
  ASSERT_TRUE(config.contains("custom_devices"));
  // Two successful adds leave one entry: adding again must not append a duplicate.
  ASSERT_EQ(config["custom_devices"].size(), 1u);
  std::vector<std::string> keys;
  // The order in which the keys are read back is part of the check, so this relies on Json keeping
  // the order of the file.
  for (const auto& [k, v] : config["custom_devices"][0].items()) keys.push_back(k);
  // The mount the folder lies on comes last, when the mount table names one.
  std::vector<std::string> expected{"path", "alias", "music_dir_override", "last_seen"};
  if (devices::mount_of(swim)) expected.insert(expected.end(), {"mount_point", "mount_fs"});
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(config["custom_devices"][0]["path"], path);

  const RunResult listed = run({"device", "list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  // Key and path are escaped because they may hold characters that mean something in a pattern.
  // File system and size depend on the disk the test runs on, so only their form is checked, and
  // "?" is allowed for the size.
  const QRegularExpression online(
      QStringLiteral("^\\[自定义\\] ok %1  %2  label=Swim fs=\\S+ (\\d+\\.\\dGB|\\?) 音乐目录=Music\\n$")
          .arg(QRegularExpression::escape(key), QRegularExpression::escape(QString::fromStdString(path))));
  EXPECT_TRUE(online.match(listed.out_text()).hasMatch()) << listed.out;
  // Listing leaves neither the write probe nor a data folder behind.
  EXPECT_EQ(entries(swim), (std::set<std::string>{"Music"}));

  // Unplugged: the same key, as an offline placeholder.
  stdfs::rename(swim, tree_ / "Swim-away");
  const RunResult offline = run({"device", "list"});
  EXPECT_EQ(offline.exit_code, 0) << offline.err;
  // Only the start is compared; the music folder shown for an offline device is left open.
  EXPECT_TRUE(offline.out_text().startsWith(
      QStringLiteral("[自定义] ro %1  %2  label=Swim fs=? ? 音乐目录=").arg(key, QString::fromStdString(path))))
      << offline.out;
  stdfs::rename(tree_ / "Swim-away", swim);

  const RunResult removed = run({"device", "rm", path});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "已移除自定义设备: " + path + "（磁盘文件未动）\n");
  EXPECT_EQ(entries(swim), (std::set<std::string>{"Music"}));
  // Removing the last entry leaves an empty list in the file, not a missing key. The folder itself
  // keeps its content, as the check above shows.
  EXPECT_EQ(parse_json(fs::read_file(config_file()))["custom_devices"], Json::array());
}

TEST(DeviceListLine, AccessMarkTellsAFullDeviceFromAReadOnlyOne) {
  devices::DiscoveredDevice d;
  d.mount_path = "/media/u/SWIM";
  d.device_key = "k";
  d.label = "SWIM";
  // Each pair is writable, then full. Both "ro" and "full" mean that writing fails; the second
  // flag only says why. The fields left at their defaults print as "?" and as the root mark.
  const std::pair<std::pair<bool, bool>, const char*> cases[] = {
      {{true, false}, "ok"}, {{false, false}, "ro"}, {{false, true}, "full"}};
  for (const auto& [state, mark] : cases) {
    d.writable = state.first;
    d.full = state.second;
    EXPECT_EQ(cli::detail::device_line(d),
              QStringLiteral("[自动] %1 k  /media/u/SWIM  label=SWIM fs=? ? 音乐目录=(根)").arg(mark));
  }
}

TEST(DeviceListSize, GigabytesWithOneDecimal) {
  // Units are decimal, so 7816000000 / 1000000000 = 7.816 prints as 7.8GB. Zero stands for an
  // unknown size and prints "?", while a single byte is a known size and rounds to 0.0GB.
  // 1949999999999 rounds up to 1950.0GB.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "?"}, {7816000000, "7.8GB"}, {64000000000, "64.0GB"}, {1, "0.0GB"}, {1949999999999, "1950.0GB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(cli::detail::size_text(bytes).toStdString(), text) << bytes;
}

// A removable drive in the fixture tree: a vfat partition on a USB disk, labelled SWIM.
TEST_F(DeviceCommands, AFoundDriveIsMarkedAutomaticUntilItsRootIsAdded) {
  const stdfs::path mount = make_dir("SWIM");
  const stdfs::path sys = stdfs::path(system_.path().toStdString());
  // Replaces the empty table from SetUp. The mount point is the fourth field after the id here,
  // and the file system type and device follow the lone dash; 8:17 is the device number of sdb1.
  write(sys / "proc" / "self" / "mountinfo", "36 25 8:17 / " + mount.string() + " rw,relatime - vfat /dev/sdb1 rw\n");
  stdfs::create_directories(sys / "sys" / "devices" / "usb1" / "sdb" / "sdb1");
  write(sys / "sys" / "devices" / "usb1" / "sdb" / "sdb1" / "partition", "1");
  // As in a real sysfs, the entry under class/block is a link into the device tree. The target is
  // relative to the link's own folder, so it leads to sys/devices in the fixture and not on the
  // host, and the path it resolves to shows the USB parent.
  stdfs::create_directory_symlink("../../devices/usb1/sdb/sdb1", sys / "sys" / "class" / "block" / "sdb1");
  write(sys / "dev" / "sdb1", "");
  stdfs::create_directories(sys / "dev" / "disk" / "by-label");
  stdfs::create_symlink("../../sdb1", sys / "dev" / "disk" / "by-label" / "SWIM");

  // The pattern is filled in two steps. Passing "%1" as the first argument puts that marker back
  // into the text, so the path is fixed now and the mark can be set for each listing below.
  const QString line =
      QStringLiteral("^\\[%1\\] ok [0-9a-f]{16}  %2  label=SWIM fs=vfat (\\d+\\.\\dGB|\\?) 音乐目录=\\(根\\)\\n$")
          .arg(QStringLiteral("%1"), QRegularExpression::escape(QString::fromStdString(mount.string())));
  const RunResult found = run({"device", "list"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_TRUE(QRegularExpression(line.arg(QStringLiteral("自动"))).match(found.out_text()).hasMatch()) << found.out;

  ASSERT_EQ(run({"device", "add", mount.string()}).exit_code, 0);
  const RunResult marked = run({"device", "list"});
  EXPECT_EQ(marked.exit_code, 0) << marked.err;
  // Once its root is added, the same drive is listed once, under the user's mark and with a key
  // that starts with "custom-". The pattern from above is reused with just those two parts
  // changed.
  EXPECT_TRUE(QRegularExpression(line.arg(QStringLiteral("自定义"))
                                     .replace(QStringLiteral("[0-9a-f]{16}"), QStringLiteral("custom-[0-9a-f]{16}")))
                  .match(marked.out_text())
                  .hasMatch())
      << marked.out;
  // The device counted as writable in both listings, yet nothing may remain on it, neither a probe
  // file nor a data folder.
  EXPECT_EQ(entries(mount), std::set<std::string>{});
}

TEST_F(DeviceCommands, RefusedConfigurationChangesPrintTheReason) {
  const std::string missing = (tree_ / "nowhere").string();
  const std::string file = (tree_ / "a-file").string();
  write(file, "x");
  make_dir("Known");
  // Differs from the folder made above only in the case of its first letter.
  const std::string other_case = (tree_ / "known").string();  // paths compare natively
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"device", "add", missing}, "失败: 路径不存在或不是目录: " + missing + "\n"},
      {{"device", "add", file}, "失败: 路径不存在或不是目录: " + file + "\n"},
      {{"device", "rm", missing}, "失败: 不在自定义设备列表: " + missing + "\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_EQ(r.out, c.out);
  }
  // The add has to succeed first. Otherwise the refusal below would only show that the list was
  // empty.
  ASSERT_EQ(run({"device", "add", (tree_ / "Known").string()}).exit_code, 0);
  const RunResult r = run({"device", "rm", other_case});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "失败: 不在自定义设备列表: " + other_case + "\n");
}

TEST_F(DeviceCommands, UsageErrorsAndHelp) {
  // Covers a missing subcommand at both levels, a missing path and an option that does not exist.
  // All end with 2 before any command does its work, so standard output stays empty.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"device"},
                                               {"device", "layout"},
                                               {"device", "add"},
                                               {"device", "layout", "show"},
                                               {"device", "layout", "migrate", "x", "--force"}}) {
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
  // A missing or unknown subcommand: the reason names the subcommands there are.
  const std::pair<std::vector<std::string>, std::string> named[] = {
      {{"device"}, "corvalen device: 缺少子命令；可选：list、add、rm、layout\n"},
      {{"device", "foo"}, "corvalen device: 未知子命令「foo」；可选：list、add、rm、layout\n"},
      {{"device", "layout", "x"}, "corvalen device layout: 未知子命令「x」；可选：show、plan、migrate\n"},
  };
  for (const auto& [args, reason] : named) {
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.err.ends_with(reason)) << r.err;
  }
  const RunResult help = run({"device", "layout", "migrate", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--keep-legacy"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
  EXPECT_FALSE(stdfs::exists(stdfs::path(appdata_.path().toStdString()) / "corvalen"));  // no log written
}

TEST_F(DeviceCommands, LayoutOnAMissingPathOrAFileIsAUsageExit) {
  const std::string missing = (tree_ / "gone").string();
  const stdfs::path file = tree_ / "song.mp3";
  write(file, "not a device");
  for (const char* sub : {"show", "plan", "migrate"}) {
    // The two slashes are added on purpose: the message must name the path without them.
    const RunResult r = run({"device", "layout", sub, missing + "//"});
    EXPECT_EQ(r.exit_code, 2) << sub;
    EXPECT_EQ(r.out, "路径不存在: " + missing + "\n") << sub;
    // A plain file is no device: no data folder "inside" it, nothing written beside it.
    const RunResult f = run({"device", "layout", sub, file.string()});
    // A path that is no folder counts as wrong usage here and gives 2, whereas "device add"
    // answers the same mistake with 1.
    EXPECT_EQ(f.exit_code, 2) << sub;
    EXPECT_EQ(f.out, "路径不存在或不是目录: " + file.string() + "\n") << sub;
    EXPECT_EQ(entries(tree_), std::set<std::string>{"song.mp3"}) << sub;
  }
}

TEST_F(DeviceCommands, RelativeFoldersAreTakenFromTheCurrentFolder) {
  make_dir("Swim");
  const RunResult added = run({"device", "add", "Swim"}, tree_);
  EXPECT_EQ(added.exit_code, 0) << added.out << added.err;
  // The program runs inside tree_, and what it reports, and so what the user sees later, is the
  // full path.
  EXPECT_EQ(added.out, "已添加自定义设备: " + (tree_ / "Swim").string() + "\n");

  const RunResult shown = run({"device", "layout", "show", "./Swim", "--json"}, tree_);
  ASSERT_EQ(shown.exit_code, 0) << shown.out << shown.err;
  const Json doc = parse_json(shown.out);
  // The leading "./" must be gone as well, since the result is compared as text.
  EXPECT_EQ(doc["volume_root"], (tree_ / "Swim").string());
  EXPECT_EQ(doc["data_root"], (tree_ / "Swim" / ".corvalen").string());
}

TEST_F(DeviceCommands, AFolderNameThatIsNotUtf8IsRefusedForWhatItIs) {
  // The byte 0xff cannot occur in UTF-8, so the name cannot be turned into text without loss.
  const stdfs::path bad = tree_ / "\xff\xfe歌";
  stdfs::create_directories(bad);
  // The temporary folder removes its content by name as text, which this name is not.
  struct Cleanup {
    // Declared before the program runs, so the folder goes away on every way out of the test. The
    // overload with an error code is used because a destructor must not throw.
    stdfs::path p;
    ~Cleanup() {
      std::error_code ec;
      stdfs::remove_all(p, ec);
    }
  } cleanup{bad};
  const RunResult r = run({"device", "add", bad.string()});
  EXPECT_EQ(r.exit_code, 1);
  // The doubled backslashes make the expected text hold the visible characters \xff and \xfe:
  // bytes that are not valid are shown escaped, and the readable rest of the name is kept.
  EXPECT_EQ(r.out, "失败: 文件名不是有效的 UTF-8: " + tree_.string() + "/\\xff\\xfe歌\n");
  EXPECT_FALSE(stdfs::exists(config_file()));
}

// A folder with an older data folder "corvalen" holding one playlist, one manifest entry and a cover.
class DeviceLayoutCommands : public DeviceCommands {
 protected:
  void SetUp() override {
    // Has to come first, because make_dir builds on tree_, which the base class sets. The fixture
    // is made to agree with itself: "audio-a" is 7 bytes long, as the manifest says, and the
    // playlist names the same a.mp3 and the cover written below.
    DeviceCommands::SetUp();
    dev_ = make_dir("Swim");
    write(dev_ / "Music" / "a.mp3", "audio-a");
    write(dev_ / "corvalen" / "manifest.json",
          R"({"version": 1, "files": {"a.mp3": {"sha256": "", "size": 7, "source_path": "/lib/a.mp3"}}})");
    write(
        dev_ / "corvalen" / "playlists" / "7.json",
        R"({"schema": 1, "id": "7", "name": "晨泳", "updated_at": "2026-01-01T00:00:00+00:00", "tracks": [{"device_name": "a.mp3", "title": "A", "artist": "X", "sha256": ""}], "cover": "covers/7.jpg"})");
    write(dev_ / "corvalen" / "covers" / "7.jpg", "jpg");
  }
  // Maps each path below the device to its content. Folders get a fixed mark, so two equal
  // snapshots mean that no file changed and that not even an empty folder was added or removed.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : stdfs::recursive_directory_iterator(dev_)) {
      const std::string rel = stdfs::relative(e.path(), dev_).string();
      files[rel] = e.is_regular_file() ? fs::read_file(e.path()) : "<dir>";
    }
    return files;
  }
  stdfs::path dev_;
};

TEST_F(DeviceLayoutCommands, ShowPrintsTheResolvedLayoutOfAnUnknownFolder) {
  const auto before = snapshot();
  const std::string d = dev_.string();
  const RunResult r = run({"device", "layout", "show", d});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The data root is named although .corvalen does not exist yet; it is where a migration would
  // go. Music is found by itself, hence "auto", and the older folder is listed with one playlist,
  // one manifest entry and one cover.
  EXPECT_EQ(r.out, "数据根: " + d +
                       "/.corvalen\n"
                       "音乐根: " +
                       d +
                       "/Music（auto）\n"
                       "布局: schema=1 source=legacy-scan anchor=volume\n"
                       "旧根:\n"
                       "  - " +
                       d + "/corvalen 歌单=1 manifest=1 封面=1\n");

  const RunResult j = run({"device", "layout", "show", d, "--json"});
  EXPECT_EQ(j.exit_code, 0) << j.err;
  // Compared as raw text and not as a parsed document, so the order of the keys and the
  // indentation are fixed too.
  EXPECT_EQ(j.out,
            "{\n"
            "  \"volume_root\": \"" +
                d +
                "\",\n"
                "  \"data_root\": \"" +
                d +
                "/.corvalen\",\n"
                "  \"music_root\": \"" +
                d +
                "/Music\",\n"
                "  \"schema\": 1,\n"
                "  \"anchor\": \"volume\",\n"
                "  \"music_source\": \"auto\",\n"
                "  \"source\": \"legacy-scan\",\n"
                "  \"supported\": true,\n"
                "  \"needs_migration\": true,\n"
                "  \"legacy\": [\n"
                "    {\n"
                "      \"path\": \"" +
                d +
                "/corvalen\",\n"
                "      \"playlists\": 1,\n"
                "      \"manifest_files\": 1,\n"
                "      \"covers\": 1\n"
                "    }\n"
                "  ]\n"
                "}\n");
  EXPECT_EQ(snapshot(), before);  // read mode creates nothing
}

TEST_F(DeviceLayoutCommands, ShowWithoutOlderRootsEndsWithNone) {
  // With no Music folder inside, the device's root serves as the music root, which the output
  // marks as "root".
  const stdfs::path plain = make_dir("Plain");
  const RunResult r = run({"device", "layout", "show", plain.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out_text().endsWith(QStringLiteral("\n旧根: 无\n"))) << r.out;
  EXPECT_TRUE(r.out_text().contains(QStringLiteral("音乐根: %1（root）").arg(QString::fromStdString(plain.string()))))
      << r.out;
}

TEST_F(DeviceLayoutCommands, AUserAddedFolderBringsItsOwnSettings) {
  // The registered folder is found by discovery and keeps its music-folder override.
  make_dir("Swim/Other");
  const std::string d = dev_.string();
  ASSERT_EQ(run({"device", "add", d}).exit_code, 0);
  Json config = parse_json(fs::read_file(config_file()));
  // The override is written straight into the file, since "device add" is given only a path.
  // "Other" must win over the Music folder that is also there.
  config["custom_devices"][0]["music_dir_override"] = "Other";
  fs::write_file_atomic(config_file(), dump_json(config));
  // The trailing slash must not keep the folder from being matched with its registered path.
  const RunResult r = run({"device", "layout", "show", d + "/"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out_text().contains(QStringLiteral("音乐根: %1/Other（override）").arg(QString::fromStdString(d))))
      << r.out;
}

TEST_F(DeviceLayoutCommands, PlanTakesStockWithoutChangingAnything) {
  const auto before = snapshot();
  const std::string d = dev_.string();
  const RunResult r = run({"device", "layout", "plan", d});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "canonical=" + d +
                       "/.corvalen legacy=1 playlists=1 conflicts=0 duplicate_audio=0\n"
                       "  旧根: " +
                       d + "/corvalen\n");
  EXPECT_EQ(snapshot(), before);

  // Without older roots the canonical folder's playlists are still listed.
  const stdfs::path plain = make_dir("Plain");
  // This playlist lies in the current data folder, not in an older one, so it has to be listed
  // while "legacy" stays empty.
  write(plain / ".corvalen" / "playlists" / "3.json", R"({"schema": 2, "id": "3", "name": "n", "tracks": []})");
  const RunResult j = run({"device", "layout", "plan", plain.string(), "--json"});
  EXPECT_EQ(j.exit_code, 0) << j.err;
  const Json doc = parse_json(j.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"canonical", "legacy", "playlists", "conflicts", "duplicate_audio"}));
  EXPECT_EQ(doc["legacy"], Json::array());
  EXPECT_EQ(doc["conflicts"], Json::array());
  EXPECT_EQ(doc["playlists"], Json::array({"3"}));
  // Parsing would hide the layout, so the raw text is searched: an empty list stays on one line.
  EXPECT_NE(j.out.find("\n  \"legacy\": [],\n"), std::string::npos) << j.out;
}

TEST_F(DeviceLayoutCommands, RefusedAndDryRunMigrationsChangeNoByte) {
  const auto before = snapshot();
  const std::string d = dev_.string();
  struct Case {
    std::vector<std::string> flags;
    int code;
    std::string first_line;
  };
  // Removing duplicate audio is refused with 1 unless it is confirmed. The same flag with
  // --dry-run passes, as nothing would be deleted.
  const Case cases[] = {
      {{"--dry-run"}, 0, "迁移 OK  canonical=" + d + "/.corvalen"},
      {{"--dedupe-audio"},
       1,
       "迁移 FAILED: dedupe_audio 需要 confirm_audio=True（删除前二次确认）  canonical=" + d + "/.corvalen"},
      {{"--dedupe-audio", "--dry-run"}, 0, "迁移 OK  canonical=" + d + "/.corvalen"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"device", "layout", "migrate", d};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, c.code) << c.flags[0] << r.err;
    EXPECT_EQ(r.out_text().split('\n').value(0).toStdString(), c.first_line);
    // Neither a refusal nor a dry run may announce a report.
    EXPECT_EQ(r.out.find("报告: "), std::string::npos);
    EXPECT_EQ(snapshot(), before);
  }
  // The JSON form must refuse as well: "ok" is false and the exit code is still 1.
  const RunResult j = run({"device", "layout", "migrate", d, "--dedupe-audio", "--json"});
  EXPECT_EQ(j.exit_code, 1);
  EXPECT_EQ(parse_json(j.out)["ok"], false);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DeviceLayoutCommands, MigrateMergesTheOlderFolderOnce) {
  const std::string d = dev_.string();
  const RunResult r = run({"device", "layout", "migrate", d});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const QStringList lines = r.out_text().split('\n');
  // Four printed lines; the fifth entry is the empty text after the last line break.
  ASSERT_EQ(lines.size(), 5) << r.out;
  EXPECT_EQ(lines[0].toStdString(), "迁移 OK  canonical=" + d + "/.corvalen");
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^歌单=1 曲目=\\d+ manifest=1 封面=1$")).match(lines[1]).hasMatch())
      << r.out;
  // The one rename is the older data folder, which is kept under a new name and not deleted; the
  // loop further down looks for it.
  EXPECT_EQ(lines[2], QStringLiteral("冲突=0 改名=1"));
  ASSERT_TRUE(lines[3].startsWith(QStringLiteral("报告: "))) << r.out;
  // The label is four characters long, two ideographs, a colon and a space, so mid(4) leaves the
  // path. The report must exist on disk.
  EXPECT_TRUE(stdfs::is_regular_file(fs::to_path(lines[3].mid(4))));

  const stdfs::path data = dev_ / ".corvalen";
  EXPECT_TRUE(stdfs::is_regular_file(data / "layout.json"));
  EXPECT_TRUE(parse_json(fs::read_file(data / "manifest.json"))["files"].contains("a.mp3"));
  EXPECT_TRUE(stdfs::is_regular_file(data / "playlists" / "7.json"));
  EXPECT_TRUE(stdfs::is_regular_file(data / "covers" / "7.jpg"));
  EXPECT_FALSE(stdfs::exists(dev_ / "corvalen"));
  int legacy = 0;
  for (const auto& e : stdfs::directory_iterator(dev_)) {
    const std::string name = e.path().filename().string();
    // The name ends in eight digits and six digits, so the pattern checks the form and not the
    // moment of the run. Exactly one such folder may exist.
    if (QRegularExpression(QStringLiteral("^corvalen\\.legacy-\\d{8}-\\d{6}$"))
            .match(QString::fromStdString(name))
            .hasMatch())
      ++legacy;
  }
  EXPECT_EQ(legacy, 1);
  // The device lock's file stays, held by nobody; the older migration lock is gone.
  for (const auto& e : stdfs::recursive_directory_iterator(data))
    if (e.path().filename() != domain::DEVICE_LOCK_NAME) {
      EXPECT_EQ(e.path().filename().string().find("lock"), std::string::npos) << e.path();
    }
  // The file's presence alone says nothing, so the test checks that the lock can be had.
  EXPECT_TRUE(test::device_lock_free(dev_, data));

  // A second run finds nothing left to merge. The renamed folder must not be taken for an older
  // data root again, or the counts would not be zero.
  const RunResult again = run({"device", "layout", "migrate", d, "--json"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  const Json doc = parse_json(again.out);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["merged_playlists"], 0);
  EXPECT_EQ(doc["manifest_files"], 0);
  EXPECT_EQ(doc["renamed"], Json::array());
}

// Another run holds the device: the migration says once that it waits. Ctrl-C ends the wait at
// once as a cancellation (exit 130, no failure, the device untouched); a holder that lets go in
// time lets the migration run.
TEST_F(DeviceLayoutCommands, AMigrationSaysItWaitsForTheDeviceAndCtrlCEndsTheWait) {
  const stdfs::path lock_file = dev_ / ".corvalen" / domain::DEVICE_LOCK_NAME;
  // Written before the snapshot, so the lock file and its folder belong to the state that a
  // cancelled run must leave as it was.
  write(lock_file, "");
  const std::map<std::string, std::string> before = snapshot();
  const std::string line = devices::waiting_text(dev_).toStdString();
  // The order matters. The cancelled pass leaves the device as it was, so the second pass still
  // has a folder to migrate; the other way round, the comparison with the first snapshot would
  // fail.
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "Ctrl-C while waiting" : "the other run lets go");
    const RunResult r =
        run_while_locked(options({"device", "layout", "migrate", dev_.string()}), lock_file, line, cancel);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out_text().count(QString::fromStdString(line)), 1) << r.out;
    if (cancel) {
      EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
      // Nothing but the waiting line and the cancellation is printed, so the run never got as far
      // as a result line.
      EXPECT_EQ(r.out, line + "\n已取消\n");
      EXPECT_FALSE(r.err_text().contains(QStringLiteral("ERROR"))) << r.err;
      EXPECT_EQ(snapshot(), before) << "nothing is changed while the other run holds the device";
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_TRUE(r.out_text().contains(QStringLiteral("迁移 OK  canonical="))) << r.out;
      // Shows that the migration really ran after the wait: the older folder no longer has its old
      // name.
      EXPECT_FALSE(stdfs::exists(dev_ / "corvalen"));
    }
  }
}

}  // namespace
}  // namespace corvalen::test
