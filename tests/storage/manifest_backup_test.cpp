/*
 * Exercises the per-playlist backup files that live in a device's playlists folder: writing them,
 * checking their shape, reading them all into a report, and finding one by id. Each test that
 * touches the disk builds a Device, then either saves through the library and reads the bytes
 * back, or plants hand-written JSON and looks at what loading makes of it. Refused arguments
 * surface as std::invalid_argument, while damaged files met during a load go to the report's
 * skipped list and the log.
 */
#include "storage/manifest.h"
#include "support/device_io_support.h"

#include "devices/layout_test_support.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::storage;
using corvalen::test::DeviceTree;
namespace stdfs = std::filesystem;

namespace {

// The clock is state shared with the code under test, so the previous one is kept and put back on
// scope exit; otherwise later tests would run at the fixed time.
struct ScopedBackupClock {
  ScopedBackupClock() : prev(detail::set_clock([] { return QDateTime(QDate(2025, 3, 1), QTime(8, 5, 9), Qt::UTC); })) {}
  ~ScopedBackupClock() { detail::set_clock(prev); }
  detail::Clock prev;
};

// Members initialise in declaration order and each path builds on the one before, so t must stay
// first and vol, data, playlists must keep their order. The playlists folder does not exist until
// something is written into it.
struct Device {
  DeviceTree t;
  stdfs::path vol = t.volume("vol");
  stdfs::path data = vol / ".corvalen";
  stdfs::path playlists = data / "playlists";
  void put(const std::string& name, const std::string& json) { DeviceTree::write(playlists / name, json); }
};

// Only std::invalid_argument is caught; another exception type escapes and fails the test. The
// "(no error)" text keeps a call that passed apart from one that threw with an empty message.
std::string invalid_argument_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(PlaylistBackup, WrittenBytesAreFixed) {
  Device d;
  // An empty layout record is enough to move the backup from schema 1 to 2.
  DeviceTree::write(d.vol / ".corvalen" / "layout.json", "{}");
  ScopedBackupClock clock;
  Json tracks = Json::array({Json{{"device_name", "a.mp3"},
                                  {"title", "晨"},
                                  {"artist", "A"},
                                  {"sha256", QString::asprintf("%064x", 1).toStdString()},
                                  {"source_path", "C:\\Music\\.corvalen-postprocess\\a-processed.mp3"},
                                  {"origin", "C:\\Music\\a.mp3"},
                                  {"status", "done"}},
                             Json{{"device_name", "b.mp3"}, {"status", "planned"}}});
  save_playlist_backup(test::device_of(d.data), d.data, "12", QStringLiteral("游泳 \"晨练\""), tracks, "covers/12.jpg",
                       0, Json(), QStringLiteral("5f0c2a8e-7d41-4b6a-9c3e-2b8f1d6a4e90"));
  EXPECT_EQ(DeviceTree::read(d.playlists / "12.json"), corvalen::test::layout_test_data("device_backup.json"));
  // A single name also proves that the save left no temporary file behind.
  EXPECT_EQ(DeviceTree::names(d.playlists), QStringList{"12.json"});
  // The id is trimmed before the lookup, so " 12 " reaches 12.json.
  EXPECT_EQ(find_playlist_backup_path(d.data, " 12 "), d.playlists / "12.json");
}

TEST(PlaylistBackup, SchemaCoverAndRewrite) {
  Device d;
  save_playlist_backup(test::device_of(d.data), d.data, "7", "a", Json::array());
  Json first = parse_json(DeviceTree::read(d.playlists / "7.json"));
  EXPECT_EQ(first["schema"], 1);  // no layout record yet
  EXPECT_FALSE(first.contains("cover"));

  DeviceTree::write(d.vol / ".corvalen" / "layout.json", "{}");
  save_playlist_backup(test::device_of(d.data), d.data, "7", "b", Json::array());
  Json second = parse_json(DeviceTree::read(d.playlists / "7.json"));
  EXPECT_EQ(second["schema"], 2);
  EXPECT_EQ(second["name"], "b");

  // An explicit schema of 5 wins over the 2 that the layout record would give.
  save_playlist_backup(test::device_of(d.data), d.data, "8", "c", Json::array(), "", 5);
  EXPECT_EQ(parse_json(DeviceTree::read(d.playlists / "8.json"))["schema"], 5);
  EXPECT_EQ(load_playlist_backups(d.data).size(), 2u);
}

TEST(PlaylistBackup, IdsThatAreNoSafeFileNameAreRefused) {
  Device d;
  // This file shares the folder with the backups but is no playlist, so its name is reserved in
  // either letter case; a playlist with that id would overwrite it.
  d.put("scene-ui.json", R"({"mode": "x"})");
  for (const char* id : {"", "../up", "a/b", "a\\b", "..", "scene-ui", "Scene-UI", "C:x"}) {
    EXPECT_THROW(save_playlist_backup(test::device_of(d.data), d.data, QString::fromUtf8(id), "n", Json::array()),
                 std::invalid_argument)
        << id;
  }
  EXPECT_THROW(save_playlist_backup(test::device_of(d.data), d.data, "9", "n", Json::object()), std::invalid_argument);
  EXPECT_EQ(DeviceTree::read(d.playlists / "scene-ui.json"), R"({"mode": "x"})");
  EXPECT_FALSE(stdfs::exists(d.vol / "up.json"));
  EXPECT_FALSE(stdfs::exists(d.playlists / "a"));
}

TEST(PlaylistBackup, ShapeCheck) {
  struct Case {
    const char* json;
    const char* error;
  };
  // A name or an id is enough on its own, and a numeric id of 12 counts. Blank text, 0 and null
  // count as missing. Track positions in the message start at zero, so [{}, 3] is reported as
  // tracks[1].
  for (auto c : std::vector<Case>{{R"({"id": 12, "tracks": []})", ""},
                                  {R"({"name": "n", "tracks": [{}]})", ""},
                                  {R"([])", "顶层不是对象"},
                                  {R"({"name": "  ", "id": "", "tracks": []})", "缺少名称与标识"},
                                  {R"({"name": 0, "id": null, "tracks": []})", "缺少名称与标识"},
                                  {R"({"name": "n"})", "tracks 不是列表"},
                                  {R"({"name": "n", "tracks": null})", "tracks 不是列表"},
                                  {R"({"name": "n", "tracks": [{}, 3]})", "tracks[1] 不是对象"}}) {
    const Json payload = parse_json(c.json);
    EXPECT_EQ(invalid_argument_text([&] { detail::validate_playlist_backup(payload); }),
              *c.error ? c.error : "(no error)")
        << c.json;
  }
}

TEST(PlaylistBackup, ReportOfADevice) {
  {
    // A missing folder is an ordinary empty report when loading, yet an error when one particular
    // backup is asked for.
    Device d;  // never synced
    BackupLoadResult r = load_playlist_backups_report(d.data);
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.partial());
    EXPECT_EQ(r.total(), 0);
    EXPECT_EQ(r.directory, DeviceTree::q(d.playlists));
    EXPECT_EQ(invalid_argument_text([&] { find_playlist_backup_path(d.data, "1"); }),
              "备份目录不存在：" + d.playlists.string());
  }
  {
    Device d;
    DeviceTree::write(d.playlists, "a file");
    BackupLoadResult r = load_playlist_backups_report(d.data);
    EXPECT_EQ(r.error, "备份路径不是目录");
    EXPECT_FALSE(r.ok());
  }
  {
    Device d;
    d.put("b.json", R"({"name": "b", "tracks": []})");
    // The extension matches in any letter case, while 12.json.tmp is passed over without a report.
    // Loading leaves out scene-ui.json by its exact spelling before parsing it, so its broken
    // content raises no issue, and Scene-UI.json is read as a backup.
    d.put("A.JSON", R"({"name": "A", "tracks": []})");
    d.put("c.json", R"({"name": "c", "tracks": []})");
    d.put("bad.json", "[]");
    d.put("scene-ui.json", "not even json");
    d.put("Scene-UI.json", R"({"name": "s", "tracks": []})");
    d.put("12.json.tmp", R"({"name": "tmp", "tracks": []})");
    DeviceTree::dir(d.playlists / "dir.json");
    BackupLoadResult r = load_playlist_backups_report(d.data);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.partial());
    std::vector<std::string> names;
    for (const Json& b : r.backups) names.push_back(b["name"]);
    // Sorting the file names by plain bytes would put Scene-UI.json before b.json and give A, s,
    // b, c instead.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c", "s"}));
    ASSERT_EQ(r.skipped.size(), 2u);
    EXPECT_EQ(r.skipped[0], (BackupIssue{"bad.json", "ValueError: 顶层不是对象"}));
    EXPECT_EQ(r.skipped[1].filename, "dir.json");
    auto w = d.t.log.messages(WARNING);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "歌单备份损坏，已跳过 " + DeviceTree::q(d.playlists / "bad.json") + ": 顶层不是对象");
  }
  {
    Device d;
    // Neither truncated JSON nor a leading byte order mark is accepted. Losing every file still
    // leaves the report ok, only partial.
    d.put("1.json", "{");
    d.put("2.json", "\xEF\xBB\xBF{}");
    BackupLoadResult r = load_playlist_backups_report(d.data);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.partial());
    EXPECT_EQ(r.total(), 0);
  }
}

TEST(PlaylistBackup, UnsafeTrackNamesAreDropped) {
  Device d;
  d.put("1.json", R"({"id": "1", "tracks": [{"device_name": "ok.mp3"}, {"device_name": "../../x.mp3"},
                     {"device_name": "/etc/passwd"}, {"device_name": "sub/fine.mp3"}, {"title": "no name"}]})");
  // Two of the five tracks go, each with a warning: the one climbing out of the folder and the
  // absolute one. A subfolder is allowed, and a track with no device_name has nothing to check, so
  // it stays.
  BackupLoadResult r = load_playlist_backups_report(d.data);
  ASSERT_EQ(r.total(), 1);
  const Json& tracks = r.backups[0]["tracks"];
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0]["device_name"], "ok.mp3");
  EXPECT_EQ(tracks[1]["device_name"], "sub/fine.mp3");
  EXPECT_FALSE(tracks[2].contains("device_name"));
  EXPECT_EQ(d.t.log.messages(WARNING).size(), 2u);
}

TEST(PlaylistBackup, FindingByStoredId) {
  Device d;
  d.put("old.json", R"({"id": "7", "tracks": []})");
  d.put("8.json", R"({"id": "8 ", "tracks": []})");
  d.put("num.json", R"({"id": 12, "tracks": []})");
  d.put("broken.json", "{");
  // The id inside the file decides, not the file name: "7" finds old.json, while "old" finds
  // nothing. Stored ids are compared as trimmed text, so the number 12 matches "12", and
  // broken.json does not stop the search.
  EXPECT_EQ(find_playlist_backup_path(d.data, "7"), d.playlists / "old.json");
  EXPECT_EQ(find_playlist_backup_path(d.data, "8"), d.playlists / "8.json");
  EXPECT_EQ(find_playlist_backup_path(d.data, "12"), d.playlists / "num.json");
  EXPECT_EQ(invalid_argument_text([&] { find_playlist_backup_path(d.data, "  "); }), "歌单标识为空");
  EXPECT_EQ(invalid_argument_text([&] { find_playlist_backup_path(d.data, "old"); }), "找不到歌单备份：old");

  d.put("a.json", R"({"id": "7", "tracks": []})");
  d.put("b.json", R"({"id": "7"})");
  d.put("c.json", R"({"id": "7"})");
  // Four files now hold id 7, old.json among them, but the message names just the first three in
  // name order. The missing tracks in b.json and c.json do not keep them from counting as
  // duplicates.
  EXPECT_EQ(invalid_argument_text([&] { find_playlist_backup_path(d.data, "7"); }),
            "歌单备份 id 重复：7（a.json、b.json、c.json）");
}
