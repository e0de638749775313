#include "devices/custom.h"
#include "devices/drives.h"
#include "base/config_file.h"
#include "devices/discovery.h"

#include "support/devices_support.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include "support/device_io_support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using namespace corvalen;
using namespace corvalen::devices;
using corvalen::test::devices_tree;
using corvalen::test::devices_write;
namespace stdfs = std::filesystem;

namespace {

QDateTime day(int d, int h = 10) { return QDateTime(QDate(2026, 11, d), QTime(h, 0, 0)); }

struct CustomFixture : ::testing::Test {
  test::TempAppData appdata;
  QTemporaryDir dir;
  stdfs::path root = fs::to_path(dir.path());

  QString folder(const std::string& name) {
    stdfs::create_directories(root / name);
    return fs::from_path(root / name);
  }
  Json config() { return parse_json(appdata.read_config()); }
};

}  // namespace

TEST(CustomRecords, NormalisesOverrides) {
  const std::pair<Json, const char*> cases[] = {
      {Json(), ""},
      {Json(""), ""},
      {Json("  \t"), ""},
      {Json(false), ""},
      {Json(0), ""},
      {Json("."), "."},
      {Json("/"), "."},
      {Json("\\"), "."},
      {Json("根目录"), "."},
      {Json(" （根目录） "), "."},
      {Json("(根目录)"), "."},
      {Json("//"), "."},
      {Json("\\\\"), "."},
      {Json("MUSIC"), "MUSIC"},
      {Json(" \\MUSIC\\Sub\\ "), "MUSIC/Sub"},
      {Json("/Music/"), "Music"},
      {Json("./a//b/../c"), "./a//b/../c"},
      {Json(12), "12"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_music_dir_override(in), QString::fromUtf8(out)) << in.dump();
  EXPECT_EQ(normalize_music_dir_override(std::optional<QString>()), "");
  EXPECT_EQ(normalize_music_dir_override(std::optional<QString>("\\A\\")), "A");
}

TEST(CustomRecords, ParsesEntries) {
  const std::pair<Json, std::optional<CustomDevice>> cases[] = {
      {Json::array(), std::nullopt},
      {Json{{"alias", "x"}}, std::nullopt},
      {Json{{"path", 5}}, std::nullopt},
      {Json{{"path", "   "}}, std::nullopt},
      {Json{{"path", " /a "}}, CustomDevice{"/a", "", "", ""}},
      {Json{
           {"path", "/a"}, {"alias", " 耳机 "}, {"music_dir_override", "\\MUSIC\\"}, {"last_seen", " 2026 "}, {"x", 1}},
       CustomDevice{"/a", "耳机", "MUSIC", " 2026 "}},
      {Json{{"path", "/a"}, {"alias", nullptr}, {"music_dir_override", nullptr}, {"last_seen", 0}},
       CustomDevice{"/a", "", "", ""}},
      {Json{{"path", "/a"}, {"alias", 7}, {"music_dir_override", "根目录"}, {"last_seen", true}},
       CustomDevice{"/a", "7", ".", "True"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CustomDevice::from_dict(in), out) << in.dump();
  EXPECT_EQ((CustomDevice{"/a", "", "", ""}.to_dict().dump()),
            R"({"path":"/a","alias":"","music_dir_override":"","last_seen":""})");
}

TEST(CustomRecords, CanonicalFormOfPaths) {
  QTemporaryDir dir;
  const QString r = fs::from_path(stdfs::canonical(fs::to_path(dir.path())));
  stdfs::create_directories(fs::to_path(r) / "Music");
  stdfs::create_directory_symlink(fs::to_path(r) / "Music", fs::to_path(r) / "link");
  for (const QString& way :
       {r + "/Music", r + "/Music/", r + "/./Music", r + "/x/../Music", r + "//Music", r + "/link"})
    EXPECT_EQ(detail::norm_path(way), r + "/Music") << way.toStdString();
  EXPECT_NE(detail::norm_path(r + "/music"), r + "/Music");  // letter case is never folded
  EXPECT_EQ(detail::norm_path(r + "/Music/missing/../gone/"), r + "/Music/gone");
  EXPECT_EQ(detail::norm_path("/"), "/");
  const QByteArray old_home = qgetenv("HOME");
  qputenv("HOME", r.toUtf8());
  EXPECT_EQ(detail::norm_path("~/Music"), r + "/Music");
  qputenv("HOME", old_home);
  EXPECT_EQ(detail::now().size(), 19);
}

TEST_F(CustomFixture, InvalidAndDuplicateEntriesAreSkippedAndDroppedAtNextSave) {
  const QString a = folder("A");
  Json cfg = {{"custom_devices", Json::array({Json{{"alias", "no path"}}, Json{{"path", 3}}, Json{{"path", " "}},
                                              Json{{"path", a.toStdString()}, {"alias", "first"}},
                                              Json{{"path", (a + "/").toStdString()}, {"alias", "second"}},
                                              Json{{"path", (a + "/../A").toStdString()}}})}};
  appdata.write_config(cfg.dump());
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  const auto entries = load_custom_devices();
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].alias, "first");
  EXPECT_EQ(logs.messages(WARNING),
            (QStringList{"自定义设备条目无效（跳过）: {'alias': 'no path'}", "自定义设备条目无效（跳过）: {'path': 3}",
                         "自定义设备条目无效（跳过）: {'path': ' '}"}));
  EXPECT_EQ(logs.messages(DEBUG).size(), 2);
  EXPECT_EQ(appdata.read_config(), cfg.dump());  // loading writes nothing
  EXPECT_TRUE(mark_custom_device_seen(a, QString("2026-11-06T10:00:00")));
  EXPECT_EQ(config()["custom_devices"].size(), 1);
}

TEST_F(CustomFixture, ConvertsTheOlderKeyOnceKeepingOtherKeysInOrder) {
  const QString a = folder("A");
  appdata.write_config(Json{
      {"ui_theme", "dark"},
      {"custom_device_paths", Json::array({a.toStdString(), (a + "/").toStdString(), 5, "  "})},
      {"platforms", {{"qq", {{"quality", "flac"}}}}},
      {"zoom", 1.5}}.dump());
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  const auto entries = load_custom_devices();
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0], (CustomDevice{a, "", "", ""}));
  EXPECT_TRUE(logs.has(INFO, "自定义设备配置迁移: v1 custom_device_paths 1 条 → v2 custom_devices（共 1 条）"));
  const std::string p = a.toStdString();
  EXPECT_EQ(appdata.read_config(),
            "{\r\n"
            "  \"ui_theme\": \"dark\",\r\n"
            "  \"platforms\": {\r\n"
            "    \"qq\": {\r\n"
            "      \"quality\": \"flac\"\r\n"
            "    }\r\n"
            "  },\r\n"
            "  \"zoom\": 1.5,\r\n"
            "  \"custom_devices\": [\r\n"
            "    {\r\n"
            "      \"path\": \"" +
                p +
                "\",\r\n"
                "      \"alias\": \"\",\r\n"
                "      \"music_dir_override\": \"\",\r\n"
                "      \"last_seen\": \"\"\r\n"
                "    }\r\n"
                "  ]\r\n"
                "}\r\n");
  // Converted once: the next load writes nothing.
  const std::string after = appdata.read_config();
  logs.clear();
  EXPECT_EQ(load_custom_devices(), entries);
  EXPECT_EQ(appdata.read_config(), after);
  EXPECT_TRUE(logs.messages(INFO).isEmpty());
}

TEST_F(CustomFixture, OlderKeyEdgeCases) {
  // An empty older list alone is still converted.
  appdata.write_config(R"({"custom_device_paths": []})");
  EXPECT_TRUE(load_custom_devices().empty());
  EXPECT_EQ(appdata.read_config(), "{\r\n  \"custom_devices\": []\r\n}\r\n");

  // Both keys, every older path already listed: nothing written until a real change.
  const QString a = folder("A");
  const std::string both = Json{{"custom_devices", Json::array({Json{{"path", a.toStdString()}}})},
                                {"custom_device_paths", Json::array({(a + "/").toStdString()})}}
                               .dump();
  appdata.write_config(both);
  EXPECT_EQ(load_custom_devices().size(), 1);
  EXPECT_EQ(appdata.read_config(), both);
  add_custom_path(a);  // nothing changes: still no write
  EXPECT_EQ(appdata.read_config(), both);
  add_custom_path(a, QString("耳机"));
  EXPECT_FALSE(config().contains("custom_device_paths"));

  // A value of another shape.
  appdata.write_config(R"({"custom_device_paths": null, "custom_devices": {"a": 1}})");
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  EXPECT_TRUE(load_custom_devices().empty());
  EXPECT_EQ(logs.messages(WARNING), (QStringList{"custom_devices 不是数组（按空处理）: {'a': 1}",
                                                 "custom_device_paths 不是数组（忽略）: None"}));
}

TEST_F(CustomFixture, AddUpdateAndRemove) {
  test::DevicesClock clock(day(6));
  const QString a = folder("A");
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  EXPECT_EQ(add_custom_path(a + "/"), fs::to_path(a));
  EXPECT_TRUE(logs.has(INFO, "已添加自定义设备: " + a + " alias='' 音乐目录覆盖=''"));
  clock.set(day(7));
  add_custom_path(a);
  EXPECT_TRUE(logs.has(INFO, "自定义设备已存在（幂等）: " + a));
  EXPECT_EQ(get_custom_device(a)->last_seen, "2026-11-06T10:00:00");

  // The entry also keeps the mount its folder lies on (when the mount table names one).
  const std::optional<MountEntry> mount = mount_of(fs::to_path(a));
  const QString point = mount ? mount->mount_point : QString(), type = mount ? mount->fstype : QString();
  add_custom_path(a, QString(" 泳 "), QString("/Music/"));
  EXPECT_EQ(*get_custom_device(a), (CustomDevice{a, "泳", "Music", "2026-11-07T10:00:00", point, type}));
  EXPECT_TRUE(logs.has(INFO, "已更新自定义设备: " + a + " alias='泳' 音乐目录覆盖='Music'"));
  clock.set(day(8));
  add_custom_path(a, QString(""));  // the empty alias replaces; the override stays
  EXPECT_EQ(*get_custom_device(a), (CustomDevice{a, "", "Music", "2026-11-08T10:00:00", point, type}));

  const QString b = folder("B");
  add_custom_path(b);
  EXPECT_EQ(load_custom_paths(), (QStringList{a, b}));

  // Removing does not need the folder; a folder without entry fails.
  stdfs::remove(fs::to_path(a));
  EXPECT_EQ(remove_custom_path(a + "/"), fs::to_path(a));
  EXPECT_TRUE(logs.has(INFO, "已移除自定义设备: " + a + "（磁盘文件未动，仅删除配置条目）"));
  EXPECT_EQ(load_custom_paths(), QStringList{b});
  try {
    remove_custom_path(a);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), "不在自定义设备列表: " + a);
  }
  EXPECT_TRUE(logs.has(ERROR, "移除自定义设备失败: 不在列表 " + a));
  EXPECT_EQ(devices_tree(root), QStringList{"B"});  // the store never touches device files
}

TEST_F(CustomFixture, AddRefusesWhatIsNoFolder) {
  devices_write(root / "file");
  stdfs::create_symlink("loop", root / "loop");
  for (const QString& raw :
       {fs::from_path(root / "file"), fs::from_path(root / "missing"), fs::from_path(root / "loop")}) {
    test::LogCapture logs(QStringLiteral("corvalen.device"));
    try {
      add_custom_path(raw);
      FAIL() << raw.toStdString();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), "路径不存在或不是目录: " + raw);
    }
    EXPECT_TRUE(logs.has(ERROR, "添加自定义设备失败: 不存在或非目录 " + raw));
  }
  EXPECT_EQ(appdata.read_config(), "");
}

TEST_F(CustomFixture, MarkSeenWritesOncePerDay) {
  const QString a = folder("A");
  add_custom_path(a);
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  EXPECT_TRUE(mark_custom_device_seen(a, QString("2026-11-06T10:00:00")));
  EXPECT_TRUE(logs.has(DEBUG, "更新自定义设备 last_seen: " + a + " → 2026-11-06T10:00:00"));
  EXPECT_FALSE(mark_custom_device_seen(a + "/", QString("2026-11-06T23:59:59")));
  EXPECT_EQ(get_custom_device(a)->last_seen, "2026-11-06T10:00:00");
  EXPECT_TRUE(mark_custom_device_seen(a, QString("2026-11-07T00:00:01")));
  EXPECT_FALSE(mark_custom_device_seen(folder("other"), QString("2026-11-09T00:00:00")));
  {
    test::DevicesClock clock(day(20));
    EXPECT_TRUE(mark_custom_device_seen(a));
    EXPECT_EQ(get_custom_device(a)->last_seen, "2026-11-20T10:00:00");
  }
}

TEST_F(CustomFixture, FailedSaveKeepsTheFileAndReportsTheCause) {
  const QString a = folder("A");
  add_custom_path(a);
  const std::string before = appdata.read_config();
  const test::FailingWrite failing(appdata.config().filename().string());  // the medium refuses the rename
  test::LogCapture logs(QStringLiteral("corvalen.device"));
  try {
    add_custom_path(a, QString("x"));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("配置写入失败: ")) << e.what();
    try {
      std::rethrow_if_nested(e);
      FAIL() << "no cause attached";
    } catch (const std::filesystem::filesystem_error&) {
    }
  }
  const auto records = logs.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, ERROR);
  EXPECT_TRUE(records.back().message.startsWith("自定义设备配置写入失败: " + fs::from_path(appdata.config()) + ": "));
  EXPECT_FALSE(records.back().traceback.isEmpty());
  EXPECT_EQ(appdata.read_config(), before);

  logs.clear();
  EXPECT_FALSE(mark_custom_device_seen(a, QString("2030-01-01T00:00:00")));
  EXPECT_TRUE(logs.has(WARNING, "last_seen 写入失败（忽略）: " + a));

  // A conversion that cannot be written goes on with what it loaded.
  appdata.write_config(Json{{"custom_device_paths", Json::array({a.toStdString()})}}.dump());
  logs.clear();
  EXPECT_EQ(load_custom_paths(), QStringList{a});
  EXPECT_TRUE(logs.has(WARNING, "自定义设备配置迁移回写失败（本次按内存结果继续）"));
  EXPECT_TRUE(config().contains("custom_device_paths"));
}

TEST_F(CustomFixture, DamagedFileIsKeptAsideBeforeTheFirstRewrite) {
  test::DevicesClock clock(day(6));
  const QString a = folder("A");
  const std::string damaged = "{\"ui_theme\": \"dark\", \"token\": ";
  appdata.write_config(damaged);
  test::LogCapture logs(QStringLiteral("corvalen"));
  EXPECT_TRUE(load_custom_devices().empty());
  ASSERT_EQ(logs.messages(WARNING).size(), 1);
  EXPECT_TRUE(
      logs.messages(WARNING)[0].startsWith("配置文件读取失败（按空处理）: " + fs::from_path(appdata.config()) + ": "));
  EXPECT_EQ(appdata.read_config(), damaged);  // reading alone changes nothing

  add_custom_path(a);
  const stdfs::path aside = appdata.config().string() + ".bad-20261106-100000";
  EXPECT_EQ(fs::read_file(aside), damaged);
  EXPECT_EQ(config()["custom_devices"].size(), 1);
  EXPECT_TRUE(logs.has(WARNING, "配置文件已损坏，原文件另存为 " + fs::from_path(aside)));

  // A second damaged file within the same second gets its own name.
  appdata.write_config("[1, 2]");
  add_custom_path(a, QString("b"));
  EXPECT_EQ(fs::read_file(aside.string() + "-2"), "[1, 2]");
  EXPECT_EQ(fs::read_file(aside), damaged);
}

TEST_F(CustomFixture, ConcurrentChangesAreNotLost) {
  const QString seen = folder("seen");
  add_custom_path(seen);
  constexpr int N = 20;
  std::vector<QString> added;
  for (int i = 0; i < N; ++i) added.push_back(folder("f" + std::to_string(i)));
  std::atomic<bool> done{false};
  // The poll marks a device seen every "day" while the window adds devices.
  std::thread poll([&] {
    for (int d = 1; !done; d = d % 28 + 1)
      mark_custom_device_seen(seen, QStringLiteral("2026-02-%1T00:00:00").arg(d, 2, 10, QLatin1Char('0')));
  });
  std::thread window([&] {
    for (const QString& f : added) add_custom_path(f);
  });
  window.join();
  done = true;
  poll.join();
  EXPECT_EQ(load_custom_paths().size(), N + 1);
}

// A device folder whose file system stops answering holds no lock: while the poll's thread waits
// on it, the configuration (the window's own settings) is changed without waiting.
TEST_F(CustomFixture, AFolderThatNeverAnswersHoldsNoLock) {
  const QString stalled = folder("stalled");
  add_custom_path(folder("other"));
  add_custom_path(stalled);
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, released = false, timed_out = false;
  detail::set_path_resolver([&](const QString& text) -> std::optional<QString> {
    if (text == stalled) {
      std::unique_lock lock(m);
      inside = true;
      cv.notify_all();
      timed_out = !cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    }
    std::error_code ec;
    return fs::from_path(stdfs::weakly_canonical(fs::to_path(text), ec));
  });
  std::thread poll([] { load_custom_devices(); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
  }
  config::update_config([](Json& map) { map["ui_theme"] = "dark"; });
  {
    std::lock_guard lock(m);
    EXPECT_FALSE(timed_out) << "the change waited for the stalled folder";
    released = true;
    cv.notify_all();
  }
  poll.join();
  detail::set_path_resolver({});
  EXPECT_EQ(config()["ui_theme"], "dark");
  EXPECT_EQ(load_custom_paths().size(), 2);
}

// Saving one device resolves only the stored folders on its own mount: another device, on a
// mount that stops answering, never holds the save up. Discovery still resolves every folder.
TEST_F(CustomFixture, ASaveAsksNoFolderOnAnotherMount) {
  const QString mine = folder("mine");
  const std::optional<MountEntry> here = mount_of(fs::to_path(mine));
  std::optional<QString> elsewhere;
  for (const MountEntry& m : mounts::parse_mountinfo(fs::read_file("/proc/self/mountinfo")))
    if (here && m.mount_point != here->mount_point && !elsewhere) elsewhere = m.mount_point;
  if (!here || !elsewhere) GTEST_SKIP() << "the mount table names no second mount";
  // A folder of another device, as written on that mount; it need not exist.
  const QString stalled = fs::from_path(fs::to_path(*elsewhere) / "corvalen-stalled-device");
  detail::save({CustomDevice{stalled, QStringLiteral("远程"), {}, {}}});
  QStringList asked;
  struct Resolver {
    explicit Resolver(detail::PathResolver r) : previous(detail::set_path_resolver(std::move(r))) {}
    ~Resolver() { detail::set_path_resolver(previous); }
    detail::PathResolver previous;
  } resolver([&](const QString& text) -> std::optional<QString> {
    asked << text;
    std::error_code ec;
    return fs::from_path(stdfs::weakly_canonical(fs::to_path(text), ec));
  });

  add_custom_path(mine, QStringLiteral("晨泳"));
  add_custom_path(mine, QStringLiteral("夜跑"));
  EXPECT_EQ(get_custom_device(mine)->alias, QStringLiteral("夜跑"));
  EXPECT_FALSE(asked.contains(stalled)) << asked.join(' ').toStdString();
  EXPECT_EQ(load_custom_paths(), QStringList({stalled, fs::from_path(stdfs::canonical(fs::to_path(mine)))}));
  EXPECT_TRUE(asked.contains(stalled)) << "discovery resolves every folder";
}

TEST_F(CustomFixture, LockFileExcludesOtherProcesses) {
  const stdfs::path lock_path = appdata.config().parent_path() / "config.json.lock";
  auto try_flock = [&] {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  {
    ConfigFileLock lock;
    ConfigFileLock nested;  // re-entrant on one thread
    EXPECT_FALSE(try_flock());
  }
  EXPECT_TRUE(try_flock());
}
