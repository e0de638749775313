#include "storage/device_claims.h"

#include "devices/layout_test_support.h"
#include "storage/manifest.h"
#include "support/device_io_support.h"
#include "util/errors.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace corvalen;
using namespace corvalen::storage;
using corvalen::test::DeviceTree;
namespace stdfs = std::filesystem;

namespace {

struct Device {
  DeviceTree t;
  stdfs::path vol = t.volume("vol");
  stdfs::path data = vol / ".corvalen";
  void put(const std::string& file, const std::string& bytes) const {
    DeviceTree::write(data / "playlists" / file, bytes);
  }
  void backup(const QString& id, const Json& tracks, const QString& library = {}, const QString& name = "n") const {
    save_playlist_backup(test::device_of(data), data, id, name, tracks, {}, 0, Json(), library);
  }
};

Json entry(const char* name, const char* sha = "s", const char* source = "/m/a.mp3") {
  return {{"device_name", name}, {"sha256", sha}, {"source_path", source}};
}

}  // namespace

// Only a record of having written the file lets its playlist remove it: the entry's digest is the
// file's, and where both say, so are its source and its library file. An entry of an older
// version, without a digest, is tied to the file by the source the manifest records.
TEST(DeviceClaims, AnEntryRecordsWritingOnlyTheFileOfItsDigest) {
  const domain::DeviceFile file{"a.mp3", "abc", 3, "/m/a-processed.mp3", "/m/a.mp3"};
  struct Case {
    const char* what;
    BackupEntry entry;
    bool wrote;
  };
  const std::vector<Case> cases = {
      {"all alike", {"a.mp3", "abc", "/m/a-processed.mp3", "/m/a.mp3"}, true},
      {"digest in capitals", {"a.mp3", "ABC", "/m/a-processed.mp3", ""}, true},
      {"no source, no library file", {"a.mp3", "abc", "", ""}, true},
      {"no digest, the record's source", {"a.mp3", "", "/m/a-processed.mp3", ""}, true},
      {"no digest, another source", {"a.mp3", "", "/m/b-processed.mp3", ""}, false},
      {"no digest, no source", {"a.mp3", "", "", "/m/a.mp3"}, false},
      {"no digest, another library file", {"a.mp3", "", "/m/a-processed.mp3", "/m/b.mp3"}, false},
      {"another digest", {"a.mp3", "abd", "/m/a-processed.mp3", "/m/a.mp3"}, false},
      {"another source", {"a.mp3", "abc", "/m/b-processed.mp3", ""}, false},
      {"another library file", {"a.mp3", "abc", "/m/a-processed.mp3", "/m/b.mp3"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(entry_wrote(c.entry, file), c.wrote) << c.what;
}

// Every entry of another backup keeps the file it names, as the medium compares names; only the
// playlist's own backup records writing.
TEST(DeviceClaims, OtherBackupsKeepTheFilesTheyNameAsTheMediumComparesNames) {
  Device d;
  d.backup("1", Json::array({entry("Own.mp3")}));
  d.backup("2", Json::array({entry("Shared.mp3"), {{"status", "planned"}, {"source_path", "/m/conflict.mp3"}}}));
  const domain::DeviceFile own{"Own.mp3", "s", 1, "/m/a.mp3"};
  const domain::DeviceFile by_source{"elsewhere.mp3", "t", 1, "/m/conflict.mp3"};
  for (const bool folds : {false, true}) {
    SCOPED_TRACE(folds ? "case ignored" : "case kept");
    const DeviceClaims c = DeviceClaims::read(d.data, {.playlist_id = QStringLiteral("1"), .folds_case = folds});
    EXPECT_FALSE(c.blocked());
    EXPECT_TRUE(c.own_wrote("Own.mp3", own));
    EXPECT_EQ(c.own_wrote("OWN.MP3", own), folds);
    EXPECT_FALSE(c.protects("Own.mp3"));
    EXPECT_TRUE(c.protects(" Shared.mp3 "));
    EXPECT_EQ(c.protects("shared.MP3"), folds);
    EXPECT_TRUE(c.protects("elsewhere.mp3", &by_source)) << "another backup lists the file's source";
    EXPECT_FALSE(c.protects("elsewhere.mp3"));
    EXPECT_EQ(c.own_id(), QStringLiteral("1"));
  }
  // Without a playlist every backup is another's.
  EXPECT_TRUE(DeviceClaims::read(d.data, {}).protects("Own.mp3"));
}

// A backup that cannot be read may name any file: it blocks, by its file name, whatever its fault.
// One that names no id but a name is read and is another's.
TEST(DeviceClaims, ABackupThatCannotBeReadBlocksByItsFileName) {
  struct Case {
    const char* what;
    std::string bytes;
    bool blocked;
    bool named = true;  // the text names the playlist the file still states
  };
  const std::vector<Case> cases = {
      {"cut short", R"({"id": "2", "name": "n", "tracks": [{"device_name": "a.mp3"})", true},
      {"no JSON", "not json", true, false},
      {"tracks not a list", R"({"id": "2", "name": "n", "tracks": {"device_name": "a.mp3"}})", true},
      {"an entry not an object", R"({"id": "2", "name": "n", "tracks": [{"device_name": "a.mp3"}, 7]})", true},
      {"neither id nor name", R"({"tracks": [{"device_name": "a.mp3"}]})", true, false},
      {"removed files not a list", R"({"id": "2", "name": "n", "tracks": [], "removed": "a.mp3"})", true},
      {"a removed file not an object", R"({"id": "2", "name": "n", "tracks": [], "removed": [1]})", true},
      {"no id", R"({"name": "n", "tracks": [{"device_name": "a.mp3"}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device d;
    d.backup("1", Json::array({entry("a.mp3")}));
    d.put("2.json", c.bytes);
    const DeviceClaims claims = DeviceClaims::read(d.data, {.playlist_id = QStringLiteral("1")});
    EXPECT_EQ(claims.unreadable(), c.blocked ? QStringList{"2.json"} : QStringList{});
    const QString text = QStringLiteral("歌单备份损坏（2.json），无法确认共享关系：本次不删除任何文件");
    if (c.blocked) {
      EXPECT_EQ(claims.refusal(), c.named ? QStringLiteral("「n」的") + text : text);
      EXPECT_EQ(claims.refusal(3), claims.refusal() + QStringLiteral("，3 个待删除的文件等备份修复后再删除"));
      EXPECT_FALSE(claims.own_damaged());
    } else {
      EXPECT_TRUE(claims.protects("a.mp3"));
      EXPECT_EQ(claims.refusal(), QString());
    }
  }
  // A playlists folder that cannot be listed says nothing about any file.
  Device d;
  DeviceTree::write(d.data / "playlists", "a file where the folder goes");
  EXPECT_EQ(DeviceClaims::read(d.data, {}).unreadable(), QStringList{"playlists"});
  // A cancellation while the backups are read is no damage: it goes on to the caller.
  Device readable;
  readable.backup("1", Json::array({entry("a.mp3")}));
  EXPECT_THROW(DeviceClaims::read(readable.data, {.check_cancelled = [] { throw CancelledError(); }}), CancelledError);
}

// A backup names the library that wrote it. One of another library that holds the playlist's id is
// never the playlist's own: its files are another's, and the playlist's backup takes an id of its
// own beside it, for as long as it has one there. Backups that name no library are the reader's.
TEST(DeviceClaims, ABackupOfAnotherLibraryIsAnothers) {
  const QString mine = QStringLiteral("0123abcd-0000-4000-8000-000000000000");
  const QString theirs = QStringLiteral("ffffeeee-0000-4000-8000-000000000000");
  const ClaimsQuery query{.playlist_id = QStringLiteral("1"), .library = mine};
  Device d;
  d.backup("1", Json::array({entry("older.mp3")}));
  EXPECT_TRUE(DeviceClaims::read(d.data, query).own_names("older.mp3")) << "a backup without the member";
  EXPECT_EQ(DeviceClaims::read(d.data, query).own_id(), QStringLiteral("1"));

  d.backup("1", Json::array({entry("swim.mp3")}), theirs, QStringLiteral("游泳"));
  DeviceClaims c = DeviceClaims::read(d.data, query);
  EXPECT_FALSE(c.own_names("swim.mp3"));
  EXPECT_TRUE(c.protects("swim.mp3"));
  EXPECT_EQ(c.foreign_names(), QStringList{"游泳"});
  EXPECT_EQ(c.own_id(), QStringLiteral("1-0123abcd"));

  d.backup(QStringLiteral("1-0123abcd"), Json::array({entry("run.mp3")}), mine);
  c = DeviceClaims::read(d.data, query);
  EXPECT_TRUE(c.own_names("run.mp3"));
  EXPECT_FALSE(c.protects("run.mp3"));
  // The other library's backup gone, the playlist keeps the id it took.
  stdfs::remove(d.data / "playlists" / "1.json");
  EXPECT_EQ(DeviceClaims::read(d.data, query).own_id(), QStringLiteral("1-0123abcd"));
  // For the other library, the one beside its own is another's.
  d.backup("1", Json::array({entry("swim.mp3")}), theirs, QStringLiteral("游泳"));
  c = DeviceClaims::read(d.data, {.playlist_id = QStringLiteral("1"), .library = theirs});
  EXPECT_TRUE(c.own_names("swim.mp3"));
  EXPECT_TRUE(c.protects("run.mp3"));
  EXPECT_EQ(c.own_id(), QStringLiteral("1"));
}

// What another backup's entry keeps: a track entry the file it names, unless it states another
// digest than the manifest's record of that file (a song that never got there); a removed row
// nothing, unless it is one of an older version that the record does not tie to the file.
TEST(DeviceClaims, AnEntryKeepsTheFileItNamesAndARemovedRowNothing) {
  Device d;
  Json removed = Json::array({{{"device_name", "gone.mp3"}, {"sha256", "g"}, {"source_path", "/m/gone.mp3"}},
                              {{"device_name", "old.mp3"}, {"source_path", "/m/old.mp3"}}});
  save_playlist_backup(test::device_of(d.data), d.data, "2", "other",
                       Json::array({entry("x.mp3", "planned-digest", "/m/x.mp3")}), {}, 0, removed);
  const DeviceClaims c = DeviceClaims::read(d.data, {.playlist_id = QStringLiteral("1")});
  struct Case {
    const char* what;
    const char* name;
    domain::DeviceFile record;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"the song the entry names", "x.mp3", {"x.mp3", "planned-digest", 1, "/m/x.mp3"}, true},
      {"another song under that name", "x.mp3", {"x.mp3", "theirs", 1, "/n/x.mp3"}, false},
      {"a removed row", "gone.mp3", {"gone.mp3", "g", 1, "/m/gone.mp3"}, false},
      {"an older row tied to the file", "old.mp3", {"old.mp3", "o", 1, "/m/old.mp3"}, false},
      {"an older row of another source", "old.mp3", {"old.mp3", "o", 1, "/n/old.mp3"}, true},
  };
  for (const Case& k : cases) EXPECT_EQ(c.protects(k.name, &k.record), k.kept) << k.what;
  EXPECT_TRUE(c.protects("x.mp3")) << "without the record, the name alone keeps it";
  for (const char* n : {"x.mp3", "gone.mp3", "old.mp3"}) EXPECT_TRUE(c.named(n)) << n;
  EXPECT_FALSE(c.named("other.mp3"));
}

// Whose a backup is: one that names its library is that library's; one that names none (written
// before backups named it) is another library's where one of its songs is known to be (a file on
// the computer that is none of the reader's), the reader's where its songs that are still known are
// files of the reader's library and it records the playlist's name, and otherwise nobody's that can
// be told: then it is never written over and its files are told apart. A library that cannot tell
// its id owns none and may write over none. A damaged backup under the playlist's id is its own
// unless what it still states says otherwise.
TEST(DeviceClaims, ABackupIsTheOwnOneOnlyWhenItsLibraryOrItsSongsSaySo) {
  const QString mine = QStringLiteral("0123abcd-0000-4000-8000-000000000000");
  const auto library_file = [](const QString& path) { return path.startsWith(QStringLiteral("/mine/")); };
  // Songs of another library's folder are on this computer; those of "/gone/" are nowhere.
  const auto computer_file = [](const QString& path) {
    return path.startsWith(QStringLiteral("/mine/")) || path.startsWith(QStringLiteral("/theirs/"));
  };
  enum Whose { OWN, FOREIGN, UNTOLD, NONE };
  struct Case {
    const char* what;
    std::function<void(const Device&)> put;
    std::optional<QString> library;
    Whose whose;
    QString own_id;
    bool may_write = true;
    bool own_damaged = false;
  };
  const auto legacy = [](const char* source, const QString& name = "n") {
    return [source, name](const Device& d) { d.backup("1", Json::array({entry("a.mp3", "s", source)}), {}, name); };
  };
  const std::vector<Case> cases = {
      {"no library, its songs ours", legacy("/mine/a.mp3"), mine, OWN, "1"},
      {"no library, its songs another's", legacy("/theirs/a.mp3"), mine, FOREIGN, "1-0123abcd"},
      {"no library, a song of ours and one of another's",
       [](const Device& d) {
         d.backup("1", Json::array({entry("a.mp3", "s", "/mine/a.mp3"), entry("b.mp3", "s", "/theirs/b.mp3")}));
       },
       mine, FOREIGN, "1-0123abcd"},
      {"no library, a song of ours and one that left the library",
       [](const Device& d) {
         d.backup("1", Json::array({entry("a.mp3", "s", "/mine/a.mp3"), entry("b.mp3", "s", "/gone/b.mp3")}));
       },
       mine, OWN, "1"},
      {"no library, none of its songs known", legacy("/gone/a.mp3"), mine, UNTOLD, "1-0123abcd"},
      {"no library, its songs ours, another playlist's name", legacy("/mine/a.mp3", "跑步"), mine, UNTOLD,
       "1-0123abcd"},
      {"our id unknown", legacy("/mine/a.mp3"), QString(), NONE, "1", false},
      {"our id unknown, no backup yet", [](const Device&) {}, QString(), NONE, "1"},
      {"cut short, stating our library",
       [&](const Device& d) {
         d.put("1.json", R"({"id": "1", "library": ")" + mine.toStdString() + R"(", "name": "n", "tracks": [)");
       },
       mine, NONE, "1", true, true},
      {"cut short, stating another library",
       [](const Device& d) { d.put("1.json", R"({"id": "1", "library": "ffff", "name": "游泳", "tracks": [)"); }, mine,
       FOREIGN, "1-0123abcd"},
      {"cut short, its first songs another's",
       [](const Device& d) {
         d.put("1.json", R"({"id": "1", "name": "n", "tracks": [{"source_path": "/theirs/a.mp3"}, {"dev)");
       },
       mine, FOREIGN, "1-0123abcd"},
      {"nothing readable left", [](const Device& d) { d.put("1.json", "{"); }, mine, NONE, "1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device d;
    c.put(d);
    const DeviceClaims claims = DeviceClaims::read(d.data, {.playlist_id = QStringLiteral("1"),
                                                            .library = c.library,
                                                            .library_file = library_file,
                                                            .computer_file = computer_file,
                                                            .playlist_name = [] { return QStringLiteral("n"); }});
    EXPECT_EQ(claims.own_names("a.mp3"), c.whose == OWN);
    EXPECT_EQ(claims.foreign_names().size(), c.whose == FOREIGN ? 1 : 0);
    EXPECT_EQ(claims.untold_names().size(), c.whose == UNTOLD ? 1 : 0);
    // A file it records writing is told apart: it may be one the playlist let go.
    EXPECT_EQ(claims.untold_wrote("a.mp3", {"a.mp3", "s", 1, ""}), c.whose == UNTOLD);
    EXPECT_EQ(claims.own_id(), c.own_id);
    EXPECT_EQ(claims.may_write(), c.may_write);
    EXPECT_EQ(claims.own_damaged(), c.own_damaged);
    EXPECT_EQ(claims.library_unknown(), c.library && c.library->isEmpty());
  }
}
