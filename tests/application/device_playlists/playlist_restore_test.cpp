/*
 * Exercises restoring a playlist from a backup read off a device, from matching single entries to
 * writing the finished playlist. The tests run from small to large: matching one entry to a
 * library track, splitting artist names, finding a free playlist name, then restore_backup, which
 * combines these steps and reports the counts. Each test builds its own temporary library, so no
 * rows carry over from one to another. Where a device manifest is involved, it is either passed in
 * as a map or saved to a simulated device whose folders are handed to restore_backup.
 */
#include "application/device_playlists/playlist_restore.h"

#include "application/sync/product_records.h"
#include "application/sync/sync_postprocess.h"
#include "storage/manifest.h"
#include "storage/playlist_repo.h"
#include "support/audio_fixtures.h"
#include "support/device_io_support.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"
#include "support/visibility_device.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace corvalen::application::playlist_restore {
namespace {

using storage::Connection;

struct TrackSpec {
  int64_t id;
  QString path;
  QString title = {};
  QString artist = {};
  QString artists_json = QStringLiteral("[]");
  // Left empty, add() stores "s" plus the id instead, so track 3 gets "s3". The fingerprint rule
  // then cannot hit a track by accident.
  QString sha = {};
  QString converted = {};
};

// A fresh library with hand-made tracks.
class RestoreLibrary {
 public:
  RestoreLibrary() : conn(storage::connect(app.file(QStringLiteral("lib.db")))) {
    conn->execute("INSERT INTO music_sources (id, provider, root_path) VALUES (1, 'local', '/m')");
  }
  void add(const TrackSpec& t) {
    conn->execute(
        "INSERT INTO tracks (id, source_id, path, format, size, sha256, title, artist, artists_json, converted_path) "
        "VALUES (?, 1, ?, '.mp3', 1, ?, ?, ?, ?, ?)",
        {t.id, t.path, t.sha.isEmpty() ? QStringLiteral("s%1").arg(t.id) : t.sha, t.title, t.artist, t.artists_json,
         t.converted.isEmpty() ? storage::Value() : storage::Value(t.converted)});
    // Ends the insert's transaction before the code under test runs, so a rollback there undoes
    // its own work and not the tracks set up here.
    conn->commit();
  }
  // Ids in the order the repository returns them, which lets a test check the order of a playlist
  // as well as its content.
  std::vector<int64_t> members(int64_t playlist_id) {
    std::vector<int64_t> out;
    for (const auto& row : storage::PlaylistRepo(*conn).tracks(playlist_id)) out.push_back(row["id"].to_int());
    return out;
  }
  // The result row is used unchecked, so pass a query that always yields one, such as SELECT
  // COUNT(*).
  int64_t count(const char* sql) { return conn->query_one(sql)->at(0).to_int(); }

  // Must stay declared before conn: the constructor asks app for the database path, and members
  // are destroyed in reverse order, so the connection goes first.
  test::TempAppData app;
  std::unique_ptr<Connection> conn;
};

Json entry(std::initializer_list<std::pair<const char*, const char*>> fields) {
  // Starts as an object rather than null, so entry({}) is still an object. A restore counts that
  // as an entry, while it skips plain numbers and strings.
  Json e = Json::object();
  for (const auto& [k, v] : fields) e[k] = v;
  return e;
}

TEST(PlaylistRestoreMatching, RulesFromMostReliable) {
  RestoreLibrary lib;
  lib.add({1, "C:\\Music\\a.mp3", "A"});
  lib.add({2, "/m/b.mp3", "B", "", "[]", "f00d"});
  // Tracks 3 and 4 share a title and differ only in the separator between the same two artists. An
  // entry with "甲/乙" must therefore take 4 by exact comparison before names are split and 3 gets a
  // chance.
  lib.add({3, "/m/t.mp3", "Song", "甲、乙"});
  lib.add({4, "/m/u.mp3", "Song", "甲/乙"});
  lib.add({5, "/m/v.mp3", "Solo", "x"});
  lib.add({6, "/m/w1.mp3", "Twice"});
  lib.add({7, "/m/w2.mp3", "Twice"});
  // The blanks around the second name are deliberate: the entry asks for "丁" without them and
  // still has to match.
  lib.add({8, "/m/j.mp3", "Json", "", "[\"丙\", \" 丁 \"]"});
  lib.add({9, "/m/n/song.ncm", "N", "", "[]", "", "/m/n/song.flac"});
  // The manifest's post.mp3 points to Track-processed.mp3 in a subfolder, so matching has to get
  // from the product back to this track although the extension differs in letter case.
  lib.add({10, "/m/p/Track.MP3", "P"});
  lib.add({11, "/m/dev.mp3", "ByManifest"});
  // Each record holds device name, fingerprint, size, local path and, optionally, the library file
  // it was made from. The path of made.mp3 belongs to no track, so only that last field can lead
  // to track 8.
  const ManifestFiles manifest = {{"dev.mp3", {"dev.mp3", "d1", 1, "/m/dev.mp3"}},
                                  {"post.mp3", {"post.mp3", "p1", 1, "/m/p/.corvalen-postprocess/Track-processed.mp3"}},
                                  {"made.mp3", {"made.mp3", "m1", 1, "/m/elsewhere-processed.mp3", "/m/j.mp3"}}};

  struct Case {
    const char* label;
    Json entry;
    std::optional<int64_t> id;
  };
  // The manifest rule needs more than a device name: the fingerprint must agree, or the entry must
  // name the same library file. "D1" agrees with the recorded "d1", yet "F00D" does not find the
  // track stored as "f00d", so the two comparisons treat letter case differently. When the
  // manifest disagrees, matching goes on to the next rule, which gives track 2 by its path. A
  // title alone counts only if it is unique, and an artist that doesn't fit rules out even a
  // unique title.
  const std::vector<Case> cases = {
      {"manifest path wins over own path",
       entry({{"device_name", " dev.mp3 "}, {"source_path", "/m/b.mp3"}, {"sha256", "D1"}}), 11},
      {"manifest record of other content",
       entry({{"device_name", "dev.mp3"}, {"source_path", "/m/b.mp3"}, {"sha256", "other"}}), 2},
      {"device name alone", entry({{"device_name", "dev.mp3"}}), std::nullopt},
      {"manifest record of the entry's library file", entry({{"device_name", "made.mp3"}, {"origin", "/m/j.mp3"}}), 8},
      {"library file the entry names", entry({{"origin", "/m/v.mp3"}, {"source_path", "/m/b.mp3"}}), 5},
      {"forward slashes and blanks", entry({{"source_path", "  C:/Music//./x/../a.mp3 "}}), 1},
      {"letter case differs", entry({{"source_path", "c:\\music\\a.mp3"}}), std::nullopt},
      {"NCM product beside the .ncm", entry({{"source_path", "/m/n/song.flac"}}), 9},
      {"post-processing product via manifest", entry({{"device_name", "post.mp3"}, {"sha256", "p1"}}), 10},
      {"fingerprint", entry({{"sha256", " f00d "}}), 2},
      {"upper-case fingerprint", entry({{"sha256", "F00D"}}), std::nullopt},
      {"artist exact first pass", entry({{"title", "Song"}, {"artist", "甲/乙"}}), 4},
      {"artist as one of the names", entry({{"title", "Song"}, {"artist", "乙"}}), 3},
      {"artist from artists_json", entry({{"title", "Json"}, {"artist", "丁"}}), 8},
      {"unknown artist of a unique title", entry({{"title", "Solo"}, {"artist", "y"}}), std::nullopt},
      {"unique title without artist", entry({{"title", "Solo"}}), 5},
      {"two tracks of the title", entry({{"title", "Twice"}}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::match_track(*lib.conn, c.entry, manifest), c.id) << c.label;
}

TEST(PlaylistRestoreMatching, ArtistNamesOfARow) {
  RestoreLibrary lib;
  lib.add({1, "/m/a.mp3", "t", "A & B、C, D", "not json"});
  const auto row = lib.conn->query_one("SELECT artist, artists_json FROM tracks WHERE id = 1");
  // The comma is no separator, so "C, D" stays one name. Text that isn't JSON adds nothing and
  // raises no error.
  EXPECT_EQ(detail::artist_names(*row), (QSet<QString>{"A", "B", "C, D"}));
}

TEST(PlaylistRestoreName, SeriesOfFreeNames) {
  RestoreLibrary lib;
  storage::PlaylistRepo repo(*lib.conn);
  EXPECT_EQ(unique_playlist_name(*lib.conn, QStringLiteral("  ")), QStringLiteral("设备歌单"));
  repo.create(QStringLiteral("跑步"));
  EXPECT_EQ(unique_playlist_name(*lib.conn, QStringLiteral("跑步")), QStringLiteral("跑步 (设备)"));
  repo.create(QStringLiteral("跑步 (设备)"));
  EXPECT_EQ(unique_playlist_name(*lib.conn, QStringLiteral(" 跑步 ")), QStringLiteral("跑步 (设备 2)"));
  // Uses up the numbered names 2 to 999. With the plain name and "(设备)" already taken, no
  // candidate is left and the call has to throw.
  for (int i = 2; i <= 999; ++i) repo.create(QStringLiteral("跑步 (设备 %1)").arg(i));
  try {
    unique_playlist_name(*lib.conn, QStringLiteral("跑步"));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "无法为歌单生成唯一名称: 跑步");
  }
}

TEST(PlaylistRestore, CreatesThePlaylistInEntryOrder) {
  test::VisibilityDevice dev;
  storage::DeviceManifest m;
  m.record({QStringLiteral("x.mp3"), QStringLiteral("c1"), 1, QStringLiteral("/m/c.mp3")});
  storage::save_manifest(test::device_of(dev.data()), dev.data(), m, QString(), 1);
  RestoreLibrary lib;
  lib.add({1, "/m/a.mp3", "A"});
  lib.add({2, "/m/b.mp3", "B"});
  lib.add({3, "/m/c.mp3", "C"});
  // Eight elements, of which 5 and "text" are not objects and are left out of the total of 6. The
  // entries give tracks 2 and 3, then 2 again as a duplicate, two misses, and track 1: 3 + 1 + 2 =
  // 6. With an empty name, the playlist is called after the backup's id.
  Json backup = {{"id", 7},
                 {"name", ""},
                 {"tracks", Json::array({entry({{"source_path", "/m/b.mp3"}}), 5, "text",
                                         entry({{"device_name", "x.mp3"}, {"sha256", "c1"}}), entry({{"title", "B"}}),
                                         entry({{"device_name", "nope.mp3"}}), entry({}), entry({{"title", "A"}})})}};
  const RestoreReport r = restore_backup(*lib.conn, backup, dev.folders());
  EXPECT_EQ(r.name, QStringLiteral("设备歌单 7"));
  EXPECT_EQ(r.total, 6);
  EXPECT_EQ(r.matched, 3);
  EXPECT_EQ(r.duplicates, 1);
  // A miss is listed by its device name when there is no title, and as "?" when the entry has
  // neither.
  EXPECT_EQ(r.unmatched_titles, (QStringList{"nope.mp3", "?"}));
  EXPECT_EQ(r.summary(), QStringLiteral("已恢复「设备歌单 7」：匹配 3/6 首，未匹配 2 首，重复跳过 1 首"));
  EXPECT_EQ(lib.members(r.playlist_id), (std::vector<int64_t>{2, 3, 1}));
  EXPECT_FALSE(lib.conn->in_transaction());

  // A second restore never reuses the first playlist.
  const RestoreReport again = restore_backup(*lib.conn, backup);
  EXPECT_EQ(again.name, QStringLiteral("设备歌单 7 (设备)"));
  EXPECT_EQ(again.matched, 2);  // without the device root the manifest rule is gone
  EXPECT_EQ(lib.members(r.playlist_id).size(), 3u);
}

// A backup written before a file named as a synced one but for the letter case of its extension
// came into the folder is restored with the files that were synced: each device file is tied to
// the source its product was made from, whether the device's manifest says so, only the product's
// record does, the records are an older version's (which name no source) or gone.
TEST(PlaylistRestore, ATwinThatCameAfterTheSyncIsNoMemberOfTheRestore) {
  // State of the product records when the restore runs: as written, without the source name, or
  // deleted along with the product folder.
  enum Records { CURRENT, OLDER, GONE };
  struct Case {
    const char* what;
    bool with_device;
    Records records;
  };
  for (const Case& c :
       {Case{"manifest", true, CURRENT}, Case{"product records", false, CURRENT},
        Case{"manifest and records of an older version", true, OLDER},
        Case{"records of an older version", false, OLDER}, Case{"manifest, product folder removed", true, GONE}}) {
    SCOPED_TRACE(c.what);
    RestoreLibrary lib;
    const std::filesystem::path folder = lib.app.root() / "m";
    const auto source = [&](const char* name) { return QString::fromStdString((folder / name).string()); };
    // Synced alone, then its twin came and was synced in a playlist of its own.
    test::write_audio(folder / "Song.WAV", test::AudioKind::WAV, {}, 0.3);
    const Product first = make_product(source("Song.WAV"));
    if (c.records == OLDER) {
      Json record = product_records::find(first.path).value();
      record.erase("source_name");
      product_records::put(first.path, record);
    }
    test::write_audio(folder / "Song.wav", test::AudioKind::WAV, {}, 0.5);
    const Product twin = make_product(source("Song.wav"));
    // The Product values stay in memory, so the manifest and the backup can still name paths and
    // fingerprints of files that are gone.
    if (c.records == GONE) std::filesystem::remove_all(folder / ".corvalen-postprocess");
    lib.add({1, source("Song.WAV"), "大写"});
    lib.add({2, source("Song.wav"), "小写"});

    test::VisibilityDevice dev;
    storage::DeviceManifest m;
    const bool origins = c.records != OLDER;  // an older version's manifest names none
    m.record({"Song-processed.wav", first.sha256, first.size, first.path, origins ? source("Song.WAV") : ""});
    m.record({"Song-processed-2.wav", twin.sha256, twin.size, twin.path, origins ? source("Song.wav") : ""});
    storage::save_manifest(test::device_of(dev.data()), dev.data(), m, QString(), 1);
    // Carries no title, and its fingerprint is the product's, not the "s1" or "s2" stored for the
    // tracks. The match must therefore come from tracing the product to its source.
    const auto backup_of = [](const Product& p, const char* device_name) {
      return Json{{"name", "备份"},
                  {"tracks", Json::array({Json{{"device_name", device_name},
                                               {"source_path", p.path.toStdString()},
                                               {"sha256", p.sha256.toStdString()}}})}};
    };
    // Without a device, the manifest saved above is never consulted, which leaves the product
    // records to identify the source.
    const std::optional<devices::DeviceFolders> device = c.with_device ? std::optional(dev.folders()) : std::nullopt;
    EXPECT_EQ(lib.members(restore_backup(*lib.conn, backup_of(first, "Song-processed.wav"), device).playlist_id),
              (std::vector<int64_t>{1}));
    EXPECT_EQ(lib.members(restore_backup(*lib.conn, backup_of(twin, "Song-processed-2.wav"), device).playlist_id),
              (std::vector<int64_t>{2}));
  }
}

TEST(PlaylistRestore, FailureWhileAddingLeavesNothing) {
  RestoreLibrary lib;
  lib.add({1, "/m/a.mp3", "A"});
  lib.add({2, "/m/b.mp3", "B"});
  // Positions start at 0, so the second track fails after the playlist and its first track were
  // inserted. ABORT undoes only the failing statement, so the empty tables checked below show that
  // restore_backup rolled back the rest.
  lib.conn->execute(
      "CREATE TRIGGER fail_second BEFORE INSERT ON playlist_tracks WHEN NEW.position = 1 "
      "BEGIN SELECT RAISE(ABORT, 'forced'); END");
  const Json backup = {{"name", "跑步"}, {"tracks", Json::array({entry({{"title", "A"}}), entry({{"title", "B"}})})}};
  EXPECT_THROW(restore_backup(*lib.conn, backup), DatabaseError);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM playlists"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM playlist_tracks"), 0);
  EXPECT_FALSE(lib.conn->in_transaction());
}

TEST(PlaylistRestore, EmptyBackupStillCreatesAPlaylistAndLogsProgress) {
  RestoreLibrary lib;
  test::LogCapture log;
  const RestoreReport empty = restore_backup(*lib.conn, Json{{"name", "空"}});
  EXPECT_EQ(empty.total, 0);
  // The part about skipped duplicates is absent from the summary when there are none.
  EXPECT_EQ(empty.summary(), QStringLiteral("已恢复「空」：匹配 0/0 首，未匹配 0 首"));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM playlists"), 1);

  Json tracks = Json::array();
  for (int i = 0; i < 250; ++i) tracks.push_back(entry({{"title", "none"}}));
  restore_backup(*lib.conn, Json{{"name", "多"}, {"tracks", tracks}});
  QStringList beats;
  for (const LogRecord& r : log.of(QStringLiteral("corvalen.application"), INFO))
    if (r.message.contains(QStringLiteral("已匹配="))) beats << r.message;
  // A line appears at every hundredth entry, before that entry is counted, hence 99 misses at 100.
  // The end of the 250 entries gets no line of its own.
  EXPECT_EQ(beats,
            (QStringList{"歌单恢复心跳: 100/250 已匹配=0 未匹配=99", "歌单恢复心跳: 200/250 已匹配=0 未匹配=199"}));
}

}  // namespace
}  // namespace corvalen::application::playlist_restore
