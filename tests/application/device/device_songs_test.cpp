/*
 * Tests the import of songs already on a device into a playlist of their own, from reading tags
 * and walking the folder to storing and matching the entries. Each test fills a temporary Music
 * folder, may add library tracks or playlists through its own database connection, runs
 * import_device_songs and reads the stored rows back over a fresh connection. Entries are the
 * device's files; members are the library tracks those entries were matched to. The source key
 * ties a device to its playlist between runs, so repeated imports with one key must meet the same
 * playlist.
 */
#include "application/device/device_songs.h"

#include "storage/db.h"
#include "storage/library_repo.h"
#include "storage/playlist_entry_repo.h"
#include "storage/playlist_repo.h"
#include "support/device_setup_support.h"
#include "support/devices_support.h"
#include "support/library_db_support.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"
#include "util/errors.h"
#include "util/fs.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace corvalen::application {
namespace {

namespace stdfs = std::filesystem;
using test::device_touch;
using test::device_write_flac;

class DeviceSongsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.isValid());
    music_ = fs::to_path(device_.path()) / "Music";
    stdfs::create_directories(music_);
    // Only the path is set here and no database is opened; the missing-folder test relies on the
    // file not existing yet.
    db_ = fs::from_path(app_.file("library.db"));
  }

  QString music() const { return fs::from_path(music_); }
  std::unique_ptr<storage::Connection> open() { return storage::connect(db_); }

  // A library track; with `playlist` it is made a member of that (new or existing) playlist.
  int64_t library_track(const QString& path, const QString& title, const QString& artist = {},
                        const QString& playlist = {}) {
    auto conn = open();
    storage::LibraryRepo lib(*conn);
    const int64_t source = lib.add_source("local", "/lib");
    lib.upsert_tracks(source, {test::library_track(path, title, artist)});
    // The row was stored just above, so the result is dereferenced without a check.
    const int64_t id = conn->query_one("SELECT id FROM tracks WHERE path = ?", {path})->operator[]("id").to_int();
    if (!playlist.isEmpty()) {
      storage::PlaylistRepo repo(*conn);
      // Looking the name up first lets several calls put their tracks into one playlist instead of
      // creating a second one of the same name.
      auto row = conn->query_one("SELECT id FROM playlists WHERE name = ?", {playlist});
      const int64_t pid = row ? (*row)["id"].to_int() : repo.create(playlist);
      repo.add_track(pid, id);
    }
    return id;
  }

  std::vector<storage::PlaylistEntry> entries(int64_t playlist_id) {
    auto conn = open();
    return storage::PlaylistEntryRepo(*conn).list(playlist_id);
  }
  // The ids are the file names below the music folder, in the order the repository lists the
  // entries.
  QStringList entry_ids(int64_t playlist_id) {
    QStringList out;
    for (const auto& e : entries(playlist_id)) out.push_back(e.external_track_id);
    return out;
  }
  // Library track ids in the playlist. An entry without a match adds none, so this list can be
  // shorter than entries().
  std::vector<int64_t> members(int64_t playlist_id) {
    auto conn = open();
    std::vector<int64_t> out;
    for (const auto& row : storage::PlaylistRepo(*conn).tracks(playlist_id)) out.push_back(row["id"].to_int());
    return out;
  }
  // Sets only the source key; the other import options stay at their defaults.
  ImportOptions key(const QString& k) {
    ImportOptions o;
    o.source_key = k;
    return o;
  }

  test::TempAppData app_;
  QTemporaryDir device_;
  stdfs::path music_;
  QString db_;
};

TEST_F(DeviceSongsTest, ReadMetaFallbacks) {
  // The blank artist in the middle is dropped when the names are joined, giving "A / B", and 2.5
  // seconds come back as 2500 milliseconds.
  device_write_flac(music_ / "full.flac", "Title", {"A", "", "B"}, "Album", 2.5);
  // An empty title falls back to the file name without its extension, while the artist that is
  // present is kept.
  device_write_flac(music_ / "untitled.flac", "", {"Solo"});
  device_write_flac(music_ / "named.mp3", "By content");  // FLAC content behind an MP3 name
  device_touch(music_ / "junk.mp3", "not audio at all");
  struct Case {
    const char* file;
    std::tuple<QString, QString, QString, int64_t> expected;
  };
  // The last file is never created: an unreadable file yields its name and empty fields, not an
  // error. Only the last extension is cut, so "missing.v2.mp3" becomes "missing.v2".
  const Case cases[] = {
      {"full.flac", {"Title", "A / B", "Album", 2500}}, {"untitled.flac", {"untitled", "Solo", "", 0}},
      {"named.mp3", {"By content", "", "", 0}},         {"junk.mp3", {"junk", "", "", 0}},
      {"missing.v2.mp3", {"missing.v2", "", "", 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::read_meta(fs::from_path(music_ / c.file)), c.expected) << c.file;
}

TEST_F(DeviceSongsTest, ScanReportsFirstAndEveryTwentyFifthFileAndLogsEveryHundredth) {
  struct Case {
    int files;
    std::vector<int64_t> reports;
    int heartbeats;
  };
  // With 37 files the reports come at 1 and 25, the next being due at 50. With 100 files the last
  // report and the single heartbeat line both fall on file 100.
  const Case cases[] = {{37, {1, 25}, 0}, {100, {1, 25, 50, 75, 100}, 1}};
  for (const Case& c : cases) {
    // A new folder for each case keeps the first case's 37 files out of the count of 100.
    QTemporaryDir dir;
    for (int i = 0; i < c.files; ++i)
      device_touch(fs::to_path(dir.path()) / QString("%1.mp3").arg(i, 3, 10, QChar('0')).toStdString());
    std::vector<int64_t> seen;
    test::LogCapture logs(QStringLiteral("corvalen.application"));
    const auto files =
        scan_device_audio(dir.path(), [&](const QString& phase, int64_t done, int64_t total, const QString& detail) {
          EXPECT_EQ(phase, "扫描设备");
          EXPECT_EQ(total, 0);
          // Names are padded to three digits so that name order equals number order: report 25
          // must name "024.mp3". This also checks that the scan delivers files sorted.
          EXPECT_EQ(detail, dir.path() + QString("/%1.mp3").arg(done - 1, 3, 10, QChar('0')));
          seen.push_back(done);
        });
    EXPECT_EQ(static_cast<int>(files.size()), c.files);
    EXPECT_EQ(seen, c.reports) << c.files;
    EXPECT_EQ(logs.lines().filter("设备歌曲扫描进行中").size(), c.heartbeats) << c.files;
    EXPECT_EQ(logs.lines().last(), QString("INFO 设备歌曲扫描: %1 共 %2 首音频").arg(dir.path()).arg(c.files));
  }
}

TEST_F(DeviceSongsTest, MissingFolderFailsBeforeTheDatabaseIsOpened) {
  device_touch(music_ / "file.mp3");
  // One path does not exist and the other is a regular file; both must be refused with the same
  // message.
  for (const QString& bad : {music() + "/gone", music() + "/file.mp3"}) {
    try {
      import_device_songs(db_, bad, "Player");
      ADD_FAILURE() << "no failure for " << bad.toStdString();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), "设备音乐目录不可访问：" + bad);
    }
  }
  // SetUp made no database file, so its absence shows that the folder was checked first.
  EXPECT_FALSE(stdfs::exists(fs::to_path(db_)));
}

TEST_F(DeviceSongsTest, KeepsSongsInNoPlaylistAndMatchesThem) {
  // This track is in a playlist, so its file name counts as known whatever its title is.
  library_track("/lib/known.mp3", "Elsewhere", {}, "Mine");
  // In the library but in no playlist: the device's hello.flac is still listed, and finds this
  // track by title and artist although the file names differ.
  const int64_t hello = library_track("/lib/x/Other.flac", "Hello", "Ann");
  device_touch(music_ / "known.mp3");
  // Known names are compared without their folder, so this copy is left out of the playlist too.
  device_touch(music_ / "sub" / "known.mp3");
  device_touch(music_ / "Known.MP3");  // another name: letter case counts
  device_write_flac(music_ / "hello.flac", "Hello", {"Ann"});
  // This file and the next three must not be counted: a hidden file, the program's own folder, a
  // system folder, and a name whose last extension is not an audio one.
  device_touch(music_ / ".h.mp3");
  device_touch(music_ / ".corvalen" / "x.mp3");
  device_touch(music_ / "System Volume Information" / "y.mp3");
  device_touch(music_ / "p.mp3.off");

  test::LogCapture logs(QStringLiteral("corvalen.application"));
  const DeviceImportResult r = import_device_songs(db_, music(), "Player", key("dev-1"));
  EXPECT_EQ(r.playlist_name, "设备已有歌曲 · Player");
  // The four are known.mp3, its copy in sub, Known.MP3 and hello.flac. The first two are already
  // in "Mine", which leaves a total of 2.
  EXPECT_EQ(r.scanned, 4);
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(r.matched, 1);
  EXPECT_EQ(r.summary(), "设备已有 4 首，其中 2 首不在歌单中（已建立兼容歌单，可匹配 1 首）");

  const auto stored = entries(r.playlist_id);
  ASSERT_EQ(stored.size(), 2u);
  // The capital K sorts before the small h, so this file takes position 0.
  EXPECT_EQ(stored[0].external_track_id, "Known.MP3");
  EXPECT_EQ(stored[0].position, 0);
  EXPECT_FALSE(stored[0].matched());
  EXPECT_EQ(stored[1].external_track_id, "hello.flac");
  EXPECT_EQ(stored[1].position, 1);
  EXPECT_EQ(stored[1].track_id, hello);
  // Only the matched track becomes a member; the unmatched entry is stored without one.
  EXPECT_EQ(members(r.playlist_id), std::vector<int64_t>{hello});

  auto conn = open();
  const auto playlist = storage::PlaylistRepo(*conn).find_by_source("device", "dev-1");
  ASSERT_TRUE(playlist.has_value());
  EXPECT_EQ(playlist->id, r.playlist_id);
  EXPECT_TRUE(logs.lines().contains("INFO 设备已有歌曲: 扫描 4 首，歌单内 2 首，未在任何歌单 2 首"));
  EXPECT_TRUE(logs.lines().contains(
      QString("INFO 设备已有歌曲: 新建兼容歌单 id=%1 name='设备已有歌曲 · Player'").arg(r.playlist_id)));
}

TEST_F(DeviceSongsTest, RepeatedImportsKeepEntriesTheyMatchedByFileName) {
  // The device file matches a library track of the same file name; once it is a member of this
  // playlist, that must not make it a known name at the next run.
  const int64_t song = library_track("/lib/song.flac", "Song");
  device_write_flac(music_ / "song.flac", "Song");
  device_touch(music_ / "other.mp3");
  const DeviceImportResult first = import_device_songs(db_, music(), "Old", key("dev-1"));
  // Fatal, because the repeated runs prove nothing unless the first import made the song a member.
  ASSERT_EQ(first.matched, 1);
  const auto before = entries(first.playlist_id);

  test::LogCapture logs(QStringLiteral("corvalen.application"));
  // The first repeat is the first run that finds the song already a member; the second shows that
  // the outcome then stays the same.
  for (int run = 0; run < 2; ++run) {
    const DeviceImportResult again = import_device_songs(db_, music(), "New label", key("dev-1"));
    EXPECT_EQ(again.playlist_id, first.playlist_id);
    EXPECT_EQ(again.playlist_name, "设备已有歌曲 · Old");  // the stored name stays
    EXPECT_EQ(std::make_tuple(again.scanned, again.total, again.matched), std::make_tuple(2, 2, 1)) << run;
    EXPECT_EQ(entry_ids(again.playlist_id), (QStringList{"other.mp3", "song.flac"}));
    EXPECT_EQ(members(again.playlist_id), std::vector<int64_t>{song});
  }
  EXPECT_EQ(entries(first.playlist_id)[0].id, before[0].id);  // updated in place
  EXPECT_TRUE(logs.lines().contains(
      QString("INFO 设备已有歌曲: 复用兼容歌单 id=%1 name='设备已有歌曲 · Old'").arg(first.playlist_id)));
}

TEST_F(DeviceSongsTest, MembersOfOtherIndexPlaylistsStillCount) {
  library_track("/lib/song.flac", "Song");
  device_write_flac(music_ / "song.flac", "Song");
  // The match makes the library track a member of device A's playlist, which is what the second
  // import has to notice.
  ASSERT_EQ(import_device_songs(db_, music(), "A", key("dev-a")).matched, 1);
  // The same file on a second device is now a member of the first device's playlist.
  const DeviceImportResult b = import_device_songs(db_, music(), "B", key("dev-b"));
  EXPECT_EQ(b.scanned, 1);
  // Only the playlist being rebuilt is left out when known names are gathered. Device A's playlist
  // is another one, so the song counts as known here.
  EXPECT_EQ(b.total, 0);
}

TEST_F(DeviceSongsTest, NameIsMadeUniqueWhenAnotherPlaylistBearsIt) {
  {
    auto conn = open();
    // Created by hand and without a source key, so the import for k4 cannot reuse it and has to
    // step aside to "(2)".
    storage::PlaylistRepo(*conn).create("设备已有歌曲 · Mine");
  }
  // The order of these calls matters: k1 takes the plain name, so k2 gets "(2)" and k3 "(3)".
  EXPECT_EQ(import_device_songs(db_, music(), "Same", key("k1")).playlist_name, "设备已有歌曲 · Same");
  EXPECT_EQ(import_device_songs(db_, music(), "Same", key("k2")).playlist_name, "设备已有歌曲 · Same (2)");
  EXPECT_EQ(import_device_songs(db_, music(), "Same", key("k3")).playlist_name, "设备已有歌曲 · Same (3)");
  EXPECT_EQ(import_device_songs(db_, music(), "Mine", key("k4")).playlist_name, "设备已有歌曲 · Mine (2)");
  // Percent signs with digits are placeholders to QString::arg; a label that contains them must
  // come through literally, with and without a number added.
  EXPECT_EQ(import_device_songs(db_, music(), "%2 %1", key("k5")).playlist_name, "设备已有歌曲 · %2 %1");
  EXPECT_EQ(import_device_songs(db_, music(), "%2 %1", key("k6")).playlist_name, "设备已有歌曲 · %2 %1 (2)");
  // Each device keeps its own playlist on the next run.
  EXPECT_EQ(import_device_songs(db_, music(), "Same", key("k2")).playlist_name, "设备已有歌曲 · Same (2)");
}

TEST_F(DeviceSongsTest, WithoutKeyOrLabelTheFolderNamesThePlaylist) {
  device_touch(music_ / "a.mp3");
  // The trailing slash must affect neither the name taken from the folder nor the key: the reset
  // below passes the path without it and still finds this playlist.
  const DeviceImportResult r = import_device_songs(db_, music() + "/", "");
  EXPECT_EQ(r.playlist_name, "设备已有歌曲 · Music");
  EXPECT_FALSE(reset_device_playlist(db_, music() + "/other").has_value());
  // A reset returns the name of the playlist it emptied. A second reset finds nothing under the
  // key and returns no value.
  EXPECT_EQ(reset_device_playlist(db_, music()), "设备已有歌曲 · Music");
  EXPECT_TRUE(entries(r.playlist_id).empty());
  EXPECT_FALSE(reset_device_playlist(db_, music()).has_value());
  // The next import builds a new playlist.
  EXPECT_NE(import_device_songs(db_, music(), "").playlist_id, r.playlist_id);
}

TEST_F(DeviceSongsTest, EmptyDeviceStillGetsItsPlaylist) {
  const DeviceImportResult r = import_device_songs(db_, music(), "P", key("k"));
  // The playlist row is created even when there is nothing to put in it.
  EXPECT_GT(r.playlist_id, 0);
  EXPECT_EQ(std::make_tuple(r.scanned, r.total, r.matched), std::make_tuple(0, 0, 0));
  EXPECT_EQ(r.summary(), "设备已有 0 首，其中 0 首不在歌单中（已建立兼容歌单，可匹配 0 首）");
}

// Both files carry the title of the one library track. A track is given to one entry at most, and
// a.flac comes first in the list.
TEST_F(DeviceSongsTest, TwoEntriesFittingOneTrackMatchTheEarlierOnly) {
  const int64_t t = library_track("/lib/t.mp3", "Twin");
  device_write_flac(music_ / "a.flac", "Twin");
  device_write_flac(music_ / "b.flac", "Twin");
  const DeviceImportResult r = import_device_songs(db_, music(), "P", key("k"));
  const auto stored = entries(r.playlist_id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].track_id, t);
  EXPECT_FALSE(stored[1].matched());
}

TEST_F(DeviceSongsTest, DatabaseFailureIsLoggedAndPassedOn) {
  device_touch(music_ / "a.mp3");
  {
    auto conn = open();
    // The trigger refuses new entry rows, so the import passes the folder check and the scan and
    // fails only while storing. The connection closes at the end of this block, before the import
    // opens its own.
    conn->execute_script(
        "CREATE TRIGGER refuse BEFORE INSERT ON playlist_entries BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  test::LogCapture logs(QStringLiteral("corvalen.application"));
  // The error must be logged with its traceback and still reach the caller.
  EXPECT_THROW(import_device_songs(db_, music(), "P", key("k")), DatabaseError);
  bool logged = false;
  for (const LogRecord& r : logs.records())
    if (r.level == ERROR && r.message == "设备已有歌曲: 落库失败" && !r.traceback.isEmpty()) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(DeviceSongsTest, NothingOnTheDeviceIsWritten) {
  device_write_flac(music_ / "a.flac", "A");
  device_touch(music_ / "b.mp3");
  // Taken before the import, so that a rewritten tag would show as a changed time even if the
  // names stayed the same.
  const auto before = stdfs::last_write_time(music_ / "a.flac");
  import_device_songs(db_, music(), "P", key("k"));
  reset_device_playlist(db_, "k");
  QStringList tree;
  // The walk is recursive and includes folders, so a data folder created on the device would
  // appear in the list as well.
  for (const auto& e : stdfs::recursive_directory_iterator(music_)) tree.push_back(fs::from_path(e.path().filename()));
  tree.sort();
  EXPECT_EQ(tree, (QStringList{"a.flac", "b.mp3"}));
  EXPECT_EQ(stdfs::last_write_time(music_ / "a.flac"), before);
}

}  // namespace
}  // namespace corvalen::application
