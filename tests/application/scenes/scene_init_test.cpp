/*
 * Checks how audio on a device that no playlist claims is gathered into the "device-songs" backup.
 * ensure_device_scene scans the root, leaves out songs held by the other backups, reconciles the
 * stored list with the rest and writes it only if it changed; it may then add the new scene to the
 * checks in scene-ui.json. prepare_device_scene goes first through the layout check and the merge
 * of an older data folder, because merged playlists claim songs too. The tests set up files and
 * JSON by hand and compare counts, summary text and stored bytes, including when the lock is held
 * or a write fails.
 */
#include "application/scenes/scene_init.h"

#include "domain/device_data.h"
#include "storage/manifest.h"
#include "support/case_blind_medium.h"
#include "support/device_io_support.h"
#include "support/waiting_work.h"
#include "support/visibility_device.h"
#include "util/fs.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <tuple>
#include <unistd.h>

using namespace corvalen;
using namespace corvalen::application;
namespace stdfs = std::filesystem;

namespace {

// A device for the initialisation: the visibility device plus a settable backup clock, so that
// a rewrite of the device-songs backup shows in its "updated_at".
class SceneInitDevice : public test::VisibilityDevice {
 public:
  SceneInitDevice() {
    // The clock reads the member at each call, so a test can move time on by assigning to now. The
    // member already has its value, since default initialisers run before the constructor body.
    prev_ = storage::detail::set_clock([this] { return now; });
  }
  // The installed clock holds a pointer to this object, so it has to be replaced before the object
  // goes away.
  ~SceneInitDevice() { storage::detail::set_clock(prev_); }

  void touch(std::initializer_list<const char*> rels) const {
    for (const char* r : rels) write(r, "x");
  }
  Json device_songs() const { return parse_json(read(data() / "playlists" / "device-songs.json")); }
  bool has_device_songs() const { return stdfs::exists(data() / "playlists" / "device-songs.json"); }
  void device_songs_backup(const Json& tracks) const {
    // "old" is a value the clock cannot produce, so a test can tell a rewritten backup from an
    // untouched one.
    Json doc = {
        {"schema", 1}, {"id", "device-songs"}, {"name", "设备已有歌曲"}, {"tracks", tracks}, {"updated_at", "old"}};
    write_data("playlists/device-songs.json", dump_json(doc));
  }

  QDateTime now = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);

 private:
  storage::detail::Clock prev_;
};

QStringList names_of(const Json& tracks) {
  QStringList out;
  // A track without a name becomes "?", so it shows up in a failed comparison instead of being
  // passed over.
  for (const Json& t : tracks) out << QString::fromStdString(t.value("device_name", std::string("?")));
  return out;
}

}  // namespace

TEST(SceneInitSummary, EveryFormOfTheLine) {
  struct Case {
    int64_t scanned, added, removed, members;
    bool created;
    const char* text;
  };
  // The counts choose the form: nothing added or removed gives the first, removals alone the
  // second, and additions one of the last two, depending on whether the list was created. In the
  // last row both changes are told, with 4 as the size of the list after them.
  const Case cases[] = {
      {5, 0, 0, 0, false, "设备 5 首音频都已在设备歌单中"},
      {5, 0, 2, 3, false, "设备 5 首音频，「设备已有歌曲」整理掉 2 首已归入其他歌单的重复成员（共 3 首）"},
      {5, 3, 0, 3, true, "设备 5 首音频，新建「设备已有歌曲」3 首（共 3 首）"},
      {7, 1, 2, 4, false, "设备 7 首音频，补充「设备已有歌曲」1 首（共 4 首），整理掉 2 首重复成员"},
  };
  for (const Case& c : cases) {
    SceneInitReport r;
    r.scanned = c.scanned;
    r.added = c.added;
    r.removed = c.removed;
    r.members = c.members;
    r.created = c.created;
    EXPECT_EQ(r.summary(), QString::fromUtf8(c.text));
  }
}

TEST(SceneInit, FirstRunFilesUnclaimedAudioThenASecondRunWritesNothing) {
  SceneInitDevice dev;
  // Four of these count as audio: b.mp3, Sub/a.flac, C.wav and mine.mp3. The text file and the dot
  // file are left out, and "Mine" claims mine.mp3, which leaves three to add.
  dev.touch({"b.mp3", "Sub/a.flac", "C.wav", "mine.mp3", "notes.txt", ".hidden.mp3"});
  dev.backup("1", "1", "Mine", {"mine.mp3"});
  QStringList progress;
  const auto on_progress = [&](const QString& phase, int64_t done, int64_t total, const QString& detail) {
    progress << QStringLiteral("%1 %2 %3 %4").arg(phase).arg(done).arg(total).arg(detail);
  };

  const SceneInitReport first = ensure_device_scene(dev.folders(), on_progress);
  EXPECT_EQ(first.scanned, 4);
  EXPECT_EQ(first.added, 3);
  EXPECT_EQ(first.removed, 0);
  EXPECT_EQ(first.members, 3);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.scene_id, QStringLiteral("device-songs"));
  EXPECT_EQ(first.summary(), QStringLiteral("设备 4 首音频，新建「设备已有歌曲」3 首（共 3 首）"));
  // There are two calls, one before the total is known and one at the end; the second has an empty
  // detail, hence the trailing space.
  EXPECT_EQ(progress, (QStringList{QStringLiteral("scene-init 0 0 扫描设备音频"), QStringLiteral("scene-init 4 4 ")}));
  const Json doc = dev.device_songs();
  EXPECT_EQ(doc["id"], "device-songs");
  EXPECT_EQ(doc["name"], "设备已有歌曲");
  EXPECT_FALSE(doc.contains("cover"));
  // New names are in code point order, so the capitals C and S come before the small b.
  EXPECT_EQ(doc["tracks"], Json::parse(R"([{"device_name":"C.wav","status":"done"},
                                             {"device_name":"Sub/a.flac","status":"done"},
                                             {"device_name":"b.mp3","status":"done"}])"));
  // The run adds to a scene memory that exists but does not create one.
  EXPECT_FALSE(stdfs::exists(dev.data() / "playlists" / "scene-ui.json"));

  // With the clock a day on, any rewrite would carry another "updated_at", so equal bytes below
  // mean that the file was not written again.
  dev.now = dev.now.addDays(1);
  const std::string before = dev.read(dev.data() / "playlists" / "device-songs.json");
  const SceneInitReport second = ensure_device_scene(dev.folders());
  EXPECT_EQ(std::tie(second.added, second.removed, second.members, second.created),
            std::make_tuple(int64_t{0}, int64_t{0}, int64_t{3}, false));
  EXPECT_EQ(second.summary(), QStringLiteral("设备 4 首音频都已在设备歌单中"));
  EXPECT_EQ(dev.read(dev.data() / "playlists" / "device-songs.json"), before);
}

TEST(SceneInit, EverythingClaimedAndNoBackupWritesNothing) {
  SceneInitDevice dev;
  dev.touch({"a.mp3", "b.flac"});
  dev.backup("1", "1", "Mine", {"a.mp3", "b.flac"});
  const SceneInitReport r = ensure_device_scene(dev.folders());
  EXPECT_EQ(std::tie(r.scanned, r.added, r.removed, r.members, r.created),
            std::make_tuple(int64_t{2}, int64_t{0}, int64_t{0}, int64_t{0}, false));
  EXPECT_EQ(r.summary(), QStringLiteral("设备 2 首音频都已在设备歌单中"));
  // With nothing to file, no empty backup is created. A backup that exists already is treated
  // differently: it is emptied and kept.
  EXPECT_FALSE(dev.has_device_songs());
}

TEST(SceneInit, ReconcilesTheStoredListAndKeepsSurvivorsUnchanged) {
  SceneInitDevice dev;
  dev.touch({"keep.mp3", "Sub/a.flac", "claimed.mp3", "new.mp3"});
  // The padded id, which also differs from the file name, does not stop this backup from claiming
  // its song.
  dev.backup("1", " 7 ", "Mine", {"claimed.mp3"});
  // Two entries survive, the first keep.mp3 and the first spelling of Sub/a.flac. Six go: the two
  // repeats, which match once spaces are trimmed and backslashes read as slashes, the claimed
  // song, the one no longer on the device, the blank name and the entry without a name. With
  // new.mp3 added, the list has 2 + 1 = 3 members.
  dev.device_songs_backup(Json::parse(R"([
      {"device_name":"keep.mp3","title":"T","sha256":"abc","status":"planned"},
      {"device_name":" keep.mp3 "},
      {"device_name":"Sub\\a.flac","artist":"A"},
      {"device_name":"Sub/a.flac"},
      {"device_name":"claimed.mp3"},
      {"device_name":"gone.mp3"},
      {"device_name":"  "},
      {"title":"no name"}])"));

  const SceneInitReport r = ensure_device_scene(dev.folders());
  EXPECT_EQ(r.added, 1);
  EXPECT_EQ(r.removed, 6);
  EXPECT_EQ(r.members, 3);
  EXPECT_FALSE(r.created);
  EXPECT_EQ(r.summary(), QStringLiteral("设备 4 首音频，补充「设备已有歌曲」1 首（共 3 首），整理掉 6 首重复成员"));
  const Json doc = dev.device_songs();
  // Survivors keep their own fields and spelling, even the backslash and the "planned" status;
  // only the new entry is given "done".
  EXPECT_EQ(doc["tracks"], Json::parse(R"([
      {"device_name":"keep.mp3","title":"T","sha256":"abc","status":"planned"},
      {"device_name":"Sub\\a.flac","artist":"A"},
      {"device_name":"new.mp3","status":"done"}])"));
  EXPECT_NE(doc["updated_at"], "old");
}

TEST(SceneInit, DroppingOnlyUsesTheSecondFormAndEmptiesButKeepsTheBackup) {
  SceneInitDevice dev;
  dev.touch({"a.mp3"});
  dev.backup("1", "1", "Mine", {"a.mp3"});
  dev.device_songs_backup(Json::parse(R"([{"device_name":"a.mp3"}])"));
  const SceneInitReport r = ensure_device_scene(dev.folders());
  EXPECT_EQ(r.summary(),
            QStringLiteral("设备 1 首音频，「设备已有歌曲」整理掉 1 首已归入其他歌单的重复成员（共 0 首）"));
  // The list is now empty but the file stays, so later runs find an existing backup and not a
  // missing one.
  EXPECT_EQ(dev.device_songs()["tracks"], Json::array());
}

TEST(SceneInit, ParkedAudioCountsUnderItsVisibleNameAndCaseMatters) {
  SceneInitDevice dev;
  // Four songs count: a.mp3, b.MP3, Track.MP3 and both.mp3, whose visible and parked copies are
  // one. The audio extension may be in any case, but ".OFF" is not taken as the parking suffix,
  // and d.txt is no audio.
  dev.touch({"a.mp3.off", "b.MP3.off", "c.mp3.OFF", "d.txt.off", "Track.MP3", "both.mp3", "both.mp3.off"});
  // This claims track.mp3, which is not Track.MP3 where lookups respect case, so the latter is
  // still filed as unclaimed.
  dev.backup("1", "1", "Mine", {"track.mp3"});
  // A stored device-songs entry whose file is parked stays a member.
  dev.device_songs_backup(Json::parse(R"([{"device_name":"a.mp3","status":"done"}])"));
  const SceneInitReport r = ensure_device_scene(dev.folders());
  EXPECT_EQ(r.scanned, 4);
  EXPECT_EQ(r.removed, 0);
  // The stored member stays first and the new ones follow in code point order.
  EXPECT_EQ(names_of(dev.device_songs()["tracks"]), (QStringList{"a.mp3", "Track.MP3", "b.MP3", "both.mp3"}));
}

TEST(SceneInit, BackupsOtherThanDeviceSongsClaimAndDeviceSongsNeverDoes) {
  SceneInitDevice dev;
  dev.touch({"a.mp3", "b.mp3"});
  // A file carrying the device-songs id (after trimming) is the device-songs list, whatever its
  // file name: its names are members, never claims. A damaged file claims nothing.
  dev.backup("zz-copy", " device-songs ", "副本", {"a.mp3"});
  // One entry that is not an object spoils the whole file, so even the well-formed b.mp3 before it
  // is not claimed.
  dev.write_data("playlists/broken.json", R"({"id":"1","tracks":[{"device_name":"b.mp3"}, 3]})");
  const SceneInitReport r = ensure_device_scene(dev.folders());
  EXPECT_EQ(r.added, 1);
  // The list under the other file name counts as existing, so this is no creation, yet the result
  // is read below from device-songs.json.
  EXPECT_FALSE(r.created);
  EXPECT_EQ(names_of(dev.device_songs()["tracks"]), (QStringList{"a.mp3", "b.mp3"}));
}

TEST(SceneInit, SceneMemoryGainsDeviceSongsOnlyWhenItListsChecks) {
  struct Case {
    const char* name;
    const char* memory;         // scene-ui.json, or nullptr for none
    bool unclaimed;             // whether the device holds unclaimed audio
    const char* checked_after;  // JSON of the stored checks afterwards; nullptr: file unchanged
  };
  // The id is appended only if a list of checks is stored, does not hold it yet, and the
  // device-songs list has members. In the fourth row mine.mp3 is claimed and nothing else is
  // there, so the scene would be empty and the checks stay ["1"].
  const Case cases[] = {
      {"appends", R"({"version":1,"guide_seen":true,"checked":["1","2"],"mode":"scene"})", true,
       R"(["1","2","device-songs"])"},
      {"already listed", R"({"version":1,"guide_seen":false,"checked":["device-songs","1"]})", true, nullptr},
      {"no checked list", R"({"version":1,"guide_seen":true})", true, nullptr},
      {"empty device-songs list", R"({"version":1,"guide_seen":true,"checked":["1"]})", false, nullptr},
      {"no memory", nullptr, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneInitDevice dev;
    dev.touch({"mine.mp3"});
    if (c.unclaimed) dev.touch({"loose.mp3"});
    dev.backup("1", "1", "Mine", {"mine.mp3"});
    const stdfs::path ui = dev.data() / "playlists" / "scene-ui.json";
    if (c.memory) dev.write_data("playlists/scene-ui.json", c.memory);
    ensure_device_scene(dev.folders());
    if (!c.checked_after) {
      if (c.memory) {
        // Comparing the text, not the parsed JSON, also catches a rewrite that keeps the meaning
        // but changes the layout.
        EXPECT_EQ(dev.read(ui), c.memory);
      } else {
        EXPECT_FALSE(stdfs::exists(ui));
      }
      continue;
    }
    const Json doc = parse_json(dev.read(ui));
    EXPECT_EQ(doc["checked"], Json::parse(c.checked_after));
    // Appending to the checks rewrites a file that holds other settings too, and these must come
    // through.
    EXPECT_EQ(doc["guide_seen"], true);
    EXPECT_EQ(doc["mode"], "scene");
  }
}

TEST(SceneInit, ARootThatCannotBeListedIsRefusedAndTheBackupKept) {
  SceneInitDevice dev;
  dev.device_songs_backup(Json::parse(R"([{"device_name":"a.mp3"}])"));
  const std::string before = dev.read(dev.data() / "playlists" / "device-songs.json");
  const stdfs::path file_root = dev.write("file-root", "x");
  // One root does not exist and the other is a regular file; neither can be listed.
  for (const stdfs::path& root : {dev.root / "missing", file_root}) {
    SCOPED_TRACE(root.string());
    int calls = 0;
    EXPECT_THROW(
        ensure_device_scene({root, dev.data()}, [&](const QString&, int64_t, int64_t, const QString&) { ++calls; }),
        stdfs::filesystem_error);
    // The listing fails before the first progress call, so a caller never sees a scan begin.
    EXPECT_EQ(calls, 0);
  }
  // If a failed listing were read as a device without songs, a.mp3 would be dropped from the list
  // as gone.
  EXPECT_EQ(dev.read(dev.data() / "playlists" / "device-songs.json"), before);
}

// Another command holds the device: the initialisation says it waits, writes nothing meanwhile,
// and files the songs once the device is free; a bounded wait that runs out writes nothing.
TEST(SceneInit, WaitsForTheDeviceAnotherCommandHolds) {
  SceneInitDevice dev;
  dev.touch({"a.mp3"});
  dev.write_data("playlists/scene-ui.json", R"({"checked": ["1"], "mode": "scene"})");
  const stdfs::path memory = dev.data() / "playlists" / "scene-ui.json";
  const std::string before = dev.read(memory);
  const auto hold = [&] {
    // O_CREAT makes the lock file but not its folder, which exists because the scene memory was
    // written first.
    fs::UniqueFd held(::open((dev.data() / domain::DEVICE_LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // EXPECT is needed here because ASSERT returns from the function without a value, which a
    // lambda returning the descriptor does not allow.
    EXPECT_TRUE(held && ::flock(held.get(), LOCK_EX) == 0);
    return held;
  };

  {
    // The shortened wait is confined to this block, so it cannot cut off the second attempt, which
    // has to wait until the device is let go.
    const test::ScopedLockWait short_wait(std::chrono::milliseconds(100));
    const fs::UniqueFd held = hold();
    EXPECT_THROW(ensure_device_scene(dev.folders()), devices::DeviceBusyError);
    EXPECT_FALSE(dev.has_device_songs());
    EXPECT_EQ(dev.read(memory), before);
  }

  // The first descriptor must be closed by now. This flock has no LOCK_NB, so with the earlier
  // lock still held the test would block itself for good.
  fs::UniqueFd held = hold();
  test::WaitingWork init([&](const test::WaitingWork::Notice& on_wait) {
    ensure_device_scene(dev.folders(), nullptr, devices::DeviceLockWait{{}, on_wait, false});
  });
  // Once the wait is confirmed, the unchanged files below show that nothing is written before the
  // lock is held.
  ASSERT_TRUE(init.waits());
  EXPECT_FALSE(dev.has_device_songs());
  EXPECT_EQ(dev.read(memory), before);
  held.reset();
  EXPECT_EQ(init.finish(), QStringList{devices::waiting_text(dev.root)});
  EXPECT_EQ(names_of(dev.device_songs()["tracks"]), QStringList{"a.mp3"});
  // Both writes happen after the release: first the songs are filed, and the stored checks gain
  // the scene.
  EXPECT_EQ(parse_json(dev.read(memory))["checked"], Json::parse(R"(["1", "device-songs"])"));
}

TEST(SceneInit, AWriteFailurePropagates) {
  SceneInitDevice dev;
  dev.touch({"a.mp3"});
  const test::FailingWrite failing("device-songs.json");
  EXPECT_THROW(ensure_device_scene(dev.folders()), std::system_error);
  // The failed write leaves no partial backup that a later run could take for an existing list.
  EXPECT_FALSE(dev.has_device_songs());
}

TEST(SceneInitReconcile, NonMapEntriesAreNeitherKeptNorCountedAndNewNamesSortByCodePoint) {
  // "x" and 3 are skipped without being counted, z.mp3 survives and "gone" is the one removal. The
  // three new names follow the survivor as B (0x42), a (0x61) and é (0xE9), so the order is by
  // code point and not by a language's alphabet.
  const auto [entries, added, removed] =
      detail::reconcile_tracks(Json::parse(R"(["x", 3, {"device_name":"z.mp3"}, {"device_name":"gone"}])"),
                               QSet<QString>{"z.mp3", "a.mp3", "B.mp3", "\u00e9.mp3"});
  EXPECT_EQ(names_of(entries), (QStringList{"z.mp3", "B.mp3", "a.mp3", "\u00e9.mp3"}));
  EXPECT_EQ(added, 3);
  EXPECT_EQ(removed, 1);
}

namespace {

devices::DiscoveredDevice device_at(const stdfs::path& root) {
  devices::DiscoveredDevice d;
  d.mount_path = fs::from_path(root);
  return d;
}

}  // namespace

TEST(SceneInitPrepare, AnUnusableLayoutStopsBeforeTheScan) {
  struct Case {
    const char* layout;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind": "corvalen-layout", "schema": 3})", "设备布局版本过新（schema=3），请升级应用"},
      {"{broken", "设备布局文件损坏: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    SceneInitDevice dev;
    dev.touch({"a.mp3"});
    dev.write_data("layout.json", c.layout);
    int calls = 0;
    // The error is caught by hand because its text matters: the second message goes on with
    // details of the parse failure, so only its beginning is compared.
    try {
      prepare_device_scene(device_at(dev.root), dev.root,
                           [&](const QString&, int64_t, int64_t, const QString&) { ++calls; });
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QString::fromUtf8(c.error))) << e.what();
    }
    // No progress call and no backup together show that the layout is checked before the scan and
    // before anything is filed.
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(dev.has_device_songs());
  }
}

TEST(SceneInitPrepare, WithoutOlderFoldersNothingIsMigrated) {
  SceneInitDevice dev;
  dev.touch({"a.mp3"});
  const auto [migrated, report] = prepare_device_scene(device_at(dev.root), dev.root);
  EXPECT_FALSE(migrated);
  EXPECT_EQ(report.added, 1);
  // With nothing to merge, the run does not leave a layout file behind either.
  EXPECT_FALSE(stdfs::exists(dev.data() / "layout.json"));
}

TEST(SceneInitPrepare, AnOlderDataFolderIsMergedBeforeTheScan) {
  SceneInitDevice dev;
  dev.touch({"a.mp3", "b.mp3"});
  // The older folder is "corvalen" without the leading dot, beside the current data folder.
  dev.write(
      "corvalen/playlists/1.json",
      dump_json(
          Json{{"schema", 1}, {"id", "1"}, {"name", "Mine"}, {"tracks", Json::parse(R"([{"device_name":"a.mp3"}])")}}));
  // The merge has to come before the scan: the other way round, a.mp3 would still look unclaimed
  // and be filed as the device's own.
  const auto [migrated, report] = prepare_device_scene(device_at(dev.root), dev.root);
  EXPECT_TRUE(migrated);
  EXPECT_TRUE(stdfs::exists(dev.data() / "playlists" / "1.json"));
  // The merged playlist claims a.mp3, so only b.mp3 is unclaimed.
  EXPECT_EQ(names_of(dev.device_songs()["tracks"]), QStringList{"b.mp3"});
  EXPECT_EQ(report.members, 1);
}

// A file the backups hold is theirs: under another spelling where the medium ignores case (the
// user re-cased it by hand), and as a file a playlist let go that is still on the device. Only the
// rest is the device's own, and a stored entry of another spelling of its file is kept.
TEST(SceneInit, FilesTheBackupsHoldUnderAnySpellingOrLetGoAreNotTheDevicesOwn) {
  SceneInitDevice dev;
  // While this object lives, lookups ignore letter case. Without it Song.mp3 would not claim
  // SONG.mp3, and the stored mine.mp3 would be dropped as gone.
  const test::CaseBlindLookups case_blind;
  dev.touch({"SONG.mp3", "gone.mp3.off", "own.mp3", "Mine.mp3"});
  dev.backup("1", "1", "晨泳", {"Song.mp3"});
  dev.write_data("playlists/3.json", R"({"schema": 1, "id": "3", "name": "夜跑", "tracks": [],
      "removed": [{"device_name": "gone.mp3", "sha256": "s"}]})");
  dev.device_songs_backup(Json::array({{{"device_name", "mine.mp3"}, {"status", "done"}}}));
  const SceneInitReport r = ensure_device_scene(dev.folders());
  // All four files are scanned, gone.mp3.off under its visible name. Playlist 1 holds SONG.mp3 and
  // playlist 3 lists gone.mp3 as removed, which still counts as held. The stored mine.mp3 matches
  // Mine.mp3 and stays, so own.mp3 is the one addition and the list has two members.
  EXPECT_EQ(std::tie(r.scanned, r.added, r.removed, r.members),
            std::make_tuple(int64_t{4}, int64_t{1}, int64_t{0}, int64_t{2}));
  EXPECT_EQ(names_of(dev.device_songs()["tracks"]), (QStringList{"mine.mp3", "own.mp3"}));
}
