/*
 * Checks the device manifest, the JSON record of the files a device holds, from loading and saving
 * to name lookups under the medium's case rule. Loading turns damage into an invalid, empty
 * manifest plus a warning, and saving refuses such a manifest unless forced, so a failed read
 * cannot quietly wipe the record. Saves compare with what is on disk and leave the file alone when
 * nothing but its time stamp would differ. The tests on that rule and on cancellation cover
 * playlist backups as well, since both kinds of record must behave alike.
 */
#include "storage/manifest.h"
#include "support/device_io_support.h"

#include "devices/layout_test_support.h"
#include "domain/device_data.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <utility>

using namespace corvalen;
using namespace corvalen::storage;
using corvalen::test::DeviceTree;
namespace stdfs = std::filesystem;

namespace {

// Saved manifests carry a time stamp, so comparing them byte for byte needs a fixed time. The
// destructor restores whatever clock was active before.
struct ScopedManifestClock {
  ScopedManifestClock()
      : prev(detail::set_clock([] { return QDateTime(QDate(2025, 3, 1), QTime(8, 5, 9), Qt::UTC); })) {}
  ~ScopedManifestClock() { detail::set_clock(prev); }
  detail::Clock prev;
};

// Equal arguments give equal entries, which the change tests rely on. The source path is built
// from the name, so another spelling changes the entry's content as well as its key. The origin
// stays empty.
domain::DeviceFile file(const QString& name, const QString& sha = "s", int64_t size = 1) {
  return {name, sha, size, "C:\\Music\\" + name};
}

}  // namespace

TEST(DeviceManifest, AFileWhereTheDataFolderMustGoFailsTheSave) {
  DeviceTree t;
  const stdfs::path blocked = t.volume("blocked");
  // A plain file takes the place of the data folder, so the folder cannot be created. The save
  // must throw and leave that file's content as it was.
  DeviceTree::write(blocked / ".corvalen", "x");
  DeviceManifest m;
  m.record(file("a.mp3"));
  EXPECT_THROW(save_manifest(test::device_of(blocked / ".corvalen"), blocked / ".corvalen", m),
               stdfs::filesystem_error);
  EXPECT_EQ(DeviceTree::read(blocked / ".corvalen"), "x");
}

TEST(DeviceManifest, LoadsEntries) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  EXPECT_EQ(load_manifest(vol / ".corvalen"), DeviceManifest{});  // no file: empty and valid

  // Loading is lenient about some fields: the text "12" reads as 12, 12.9 is cut to 12, a null
  // sha256 becomes empty and a missing size becomes 0. A rel_path does not show up in the loaded
  // entry, which equals one built without it.
  DeviceTree::write(vol / ".corvalen" / "manifest.json",
                    R"({"version": 2, "files": {
                      "b.mp3": {"sha256": "bb", "size": "12", "source_path": "C:\\b.mp3", "rel_path": "M/b.mp3"},
                      "泳.mp3": {"size": 12.9},
                      "c.mp3": {"sha256": null},
                      "d.mp3": {"source_path": "/m/.p/d-processed.mp3", "origin": "/m/d.MP3"},
                      "e.mp3": {"origin": 7}}})");
  DeviceManifest m = load_manifest(vol / ".corvalen");
  EXPECT_TRUE(m.valid);
  ASSERT_EQ(m.files.size(), 5u);
  EXPECT_EQ(m.files["d.mp3"], (domain::DeviceFile{"d.mp3", "", 0, "/m/.p/d-processed.mp3", "/m/d.MP3"}));
  EXPECT_EQ(m.files["e.mp3"], (domain::DeviceFile{"e.mp3", "", 0, ""})) << "an origin that is no text says nothing";
  EXPECT_EQ(m.files["b.mp3"], (domain::DeviceFile{"b.mp3", "bb", 12, "C:\\b.mp3"}));
  EXPECT_EQ(m.files[QStringLiteral("泳.mp3")].size, 12);
  EXPECT_EQ(m.files["c.mp3"], (domain::DeviceFile{"c.mp3", "", 0, ""}));

  // A missing "files", null, an empty list and 0 all mean no entries, and the manifest stays
  // valid. A list with something in it is damage, as the next test shows.
  for (const char* empty : {R"({})", R"({"files": null})", R"({"files": []})", R"({"files": 0})"}) {
    DeviceTree::write(vol / ".corvalen" / "manifest.json", empty);
    DeviceManifest e = load_manifest(vol / ".corvalen");
    EXPECT_TRUE(e.valid) << empty;
    EXPECT_TRUE(e.files.empty()) << empty;
  }
  EXPECT_TRUE(t.log.messages(WARNING).empty());
}

TEST(DeviceManifest, DamagedFilesReadAsInvalidWithOneWarning) {
  // One bad entry condemns the whole file: "ok" is well formed, but the size "many" beside it
  // leaves no entries at all. A null size is damage although a null sha256 is not, and a sha256 or
  // source_path of the wrong type is damage although such an origin is merely ignored.
  const std::vector<std::string> damaged{
      "",
      "\xEF\xBB\xBF{\"files\": {}}",
      "[1, 2]",
      "{\"files\": {\"a\": 1}}",
      "{\"files\": [\"a\"]}",
      "{\"files\": {\"ok\": {\"size\": 1}, \"a\": {\"size\": \"many\"}}}",
      "{\"files\": {\"a\": {\"size\": null}}}",
      "{\"files\": {\"a\": {\"sha256\": 5}}}",
      "{\"files\": {\"a\": {\"source_path\": [\"x\"]}}}",
      "{\"files\": {\xff}}",
  };
  for (const std::string& bytes : damaged) {
    // A new tree for each input gives a new log, so the count of one warning belongs to this input
    // alone.
    DeviceTree t;
    const stdfs::path vol = t.volume("vol");
    DeviceTree::write(vol / ".corvalen" / "manifest.json", bytes);
    DeviceManifest m = load_manifest(vol / ".corvalen");
    EXPECT_FALSE(m.valid) << bytes;
    EXPECT_TRUE(m.files.empty()) << bytes;
    auto w = t.log.messages(WARNING);
    ASSERT_EQ(w.size(), 1u) << bytes;
    // The text in parentheses depends on the kind of damage, so only the part before it is
    // compared.
    EXPECT_TRUE(
        w[0].startsWith("manifest 损坏，进入保守模式：" + DeviceTree::q(vol / ".corvalen" / "manifest.json") + " ("))
        << w[0].toStdString();
  }
}

TEST(DeviceManifest, OversizedFileIsRefusedAsDamaged) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  const stdfs::path p = DeviceTree::dir(vol / ".corvalen") / "manifest.json";
  // The content starts as a valid manifest; growing the file to one byte past the limit is what
  // gets it refused.
  DeviceTree::write(p, "{\"files\": {}}");
  stdfs::resize_file(p, domain::MAX_DEVICE_JSON_BYTES + 1);  // sparse: nothing is really written
  DeviceManifest m = load_manifest(vol / ".corvalen");
  EXPECT_FALSE(m.valid);
  EXPECT_EQ(t.log.messages(WARNING).size(), 1u);
}

// An unsafe name costs only its own entry, unlike a malformed field, which invalidates the whole
// manifest. Of the six names, four are dropped with one warning each: the climbing path, the
// absolute path, the drive prefix and the embedded null character. A plain subfolder passes.
TEST(DeviceManifest, UnsafeNamesAreSkipped) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  DeviceTree::write(vol / ".corvalen" / "manifest.json",
                    R"({"files": {"../../etc/passwd": {}, "/abs.mp3": {}, "C:evil.mp3": {}, "ok/sub.mp3": {},
                        "a\u0000b": {}, "fine.mp3": {}}})");
  DeviceManifest m = load_manifest(vol / ".corvalen");
  EXPECT_TRUE(m.valid);
  std::vector<QString> names;
  for (const auto& [name, df] : m.files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<QString>{"fine.mp3", "ok/sub.mp3"}));
  EXPECT_EQ(t.log.messages(WARNING).size(), 4u);
}

TEST(DeviceManifest, RecordAndDrop) {
  DeviceManifest m;
  m.record(file("a", "1"));
  m.record(file("a", "2"));
  // Dropping a name that is not there does nothing.
  m.drop("missing");
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files["a"].sha256, "2");
  m.drop("a");
  EXPECT_TRUE(m.files.empty());
}

// On a medium that ignores letter case names that fold alike reach one file: they are one entry,
// found under any spelling, replaced by a record under another spelling and dropped with it. On
// any other medium they stay apart.
TEST(DeviceManifest, NamesFoldAlikeOnlyWhereTheMediumIgnoresCase) {
  for (const bool folds : {false, true}) {
    SCOPED_TRACE(folds ? "case ignored" : "case kept");
    DeviceManifest m;
    m.folds_case = folds;
    m.record(file("Intro.mp3", "1"));
    m.record(file("b.mp3", "b"));
    EXPECT_EQ(m.find("Intro.mp3")->sha256, "1");
    EXPECT_EQ(m.contains("INTRO.MP3"), folds);
    // The stored spelling comes back, not the one asked for, and a null string when nothing
    // matches.
    EXPECT_EQ(m.key_of("intro.mp3"), folds ? QStringLiteral("Intro.mp3") : QString());
    m.record(file("intro.mp3", "2"));
    QStringList keys;
    for (const auto& [name, rec] : m.files) keys << name;
    // With folding, the second spelling replaces the first together with its key, leaving two
    // entries. Without it there are three, and "Intro.mp3" comes first because capitals sort
    // before small letters.
    EXPECT_EQ(keys, folds ? QStringList({"b.mp3", "intro.mp3"}) : QStringList({"Intro.mp3", "b.mp3", "intro.mp3"}));
    EXPECT_EQ(m.find("intro.mp3")->sha256, "2");
    m.drop("INTRO.mp3");
    // Folding removes "intro.mp3" and leaves b.mp3. Without folding no entry is spelled
    // "INTRO.mp3", so all three remain.
    EXPECT_EQ(m.files.size(), folds ? 1u : 3u);
    // Entries put straight into the map are found as well, by the medium's upcase of each
    // character, never a fuller folding: "Strasse" is another name.
    m.files["Straße.mp3"] = file("Straße.mp3", "3");
    EXPECT_EQ(m.contains("STRAßE.MP3"), folds);
    EXPECT_FALSE(m.contains("STRASSE.MP3"));
    // This must not replace "Straße.mp3", which would happen if ß were folded to ss; the next
    // check finds the older record untouched.
    m.record(file("Strasse.mp3", "4"));
    EXPECT_EQ(m.find("Straße.mp3")->sha256, "3");
    // The lookup gives a null pointer when nothing matches, so it is tested before the record is
    // read.
    EXPECT_EQ(m.find("strasse.mp3") ? m.find("strasse.mp3")->sha256 : QString(), folds ? "4" : "");
  }
}

// The rule a medium folds by is said after the entries are read (and a manifest read for one
// medium may serve another): the index of folded names follows it. "ä.ogg" is "Ä.ogg" by the
// exFAT up-case table, another name where only the ASCII letters fold, and "A.OGG" is "a.ogg" by
// both.
TEST(DeviceManifest, NamesFoldByTheRuleTheMediumHasNow) {
  DeviceManifest m;
  m.record(file("ä.ogg", "1"));
  m.record(file("a.ogg", "2"));
  // Each pair holds the expected answers for "Ä.ogg" and "A.OGG". The list ends with the rule it
  // began with, so an index left over from the exact rule would be caught too.
  const std::vector<std::pair<text::CaseRule, std::vector<bool>>> rules = {
      {text::CaseRule::UPCASE, {true, true}},
      {text::CaseRule::ASCII, {false, true}},
      {text::CaseRule::EXACT, {false, false}},
      {text::CaseRule::UPCASE, {true, true}},
  };
  for (const auto& [rule, found] : rules) {
    // Nothing is recorded between two rules, so the lookup itself has to notice the change; an
    // index built once would keep giving the first rule's answers.
    m.folds_case = rule;
    EXPECT_EQ(m.contains("Ä.ogg"), found[0]) << static_cast<int>(rule.kind());
    EXPECT_EQ(m.contains("A.OGG"), found[1]) << static_cast<int>(rule.kind());
  }
}

TEST(DeviceManifest, SavedBytesAreFixed) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  DeviceTree::write(vol / ".corvalen" / "layout.json",
                    R"({"kind": "corvalen-layout", "schema": 2, "roots": {"data": ".corvalen", "music": "Music"}})");
  ScopedManifestClock clock;
  // The names run by code point. Sorting by UTF-16 units would put the emoji before "Ａ", because
  // its first unit is D83D and "Ａ" is FF21.
  const QStringList in_order{"B.mp3", "a.mp3", QStringLiteral("é.mp3"), QStringLiteral("Ａ.mp3"),
                             QStringLiteral("😀.mp3")};
  DeviceManifest m;
  // Recording runs backwards, so the order of insertion cannot produce the expected file by
  // accident. The hash and size come from the position: B.mp3 at 0 gets a hash ending in 1 and
  // size 1000, the emoji name at 4 gets 5 and 1004.
  for (int i = in_order.size() - 1; i >= 0; --i)
    m.record(file(in_order[i], QString::asprintf("%064x", i + 1), 1000 + i));
  save_manifest(test::device_of(vol / ".corvalen"), vol / ".corvalen", m);
  EXPECT_EQ(DeviceTree::read(vol / ".corvalen" / "manifest.json"),
            corvalen::test::layout_test_data("device_manifest.json"));
  EXPECT_EQ(DeviceTree::names(vol / ".corvalen"), (QStringList{"layout.json", "manifest.json"}));

  // Reading the file back must give equal entries, so nothing is lost between the names in memory
  // and the keys on disk.
  DeviceManifest back = load_manifest(vol / ".corvalen");
  EXPECT_TRUE(back.valid);
  EXPECT_EQ(back.files, m.files);
}

// The library file a copy was made from is written where it is known, and read back.
TEST(DeviceManifest, AnOriginIsWrittenWhereKnown) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  DeviceManifest m;
  m.record({"a.mp3", "aa", 1, "/m/.p/a-processed.mp3", "/m/a.MP3"});
  m.record({"b.mp3", "bb", 2, "/m/b.mp3"});
  save_manifest(test::device_of(vol / ".corvalen"), vol / ".corvalen", m);
  const Json files = parse_json(DeviceTree::read(vol / ".corvalen" / "manifest.json"))["files"];
  EXPECT_EQ(files["a.mp3"]["origin"], "/m/a.MP3");
  // An empty origin is left out rather than written as empty text. Loading turns the absent key
  // back into an empty origin, which is why the entries still compare equal below.
  EXPECT_FALSE(files["b.mp3"].contains("origin"));
  EXPECT_EQ(load_manifest(vol / ".corvalen").files, m.files);
}

// Two names apart in memory can meet as one key in the file (lone surrogates are written as the
// same replacement): the file keeps one member, holding the record that sorts later.
TEST(DeviceManifest, NamesThatMeetAsOneKeyAreWrittenOnce) {
  DeviceTree t;
  const stdfs::path data = t.volume("vol") / ".corvalen";
  // Each name starts with the first half of a surrogate pair that has no second half. The two
  // differ in memory, and D800 sorts before DBFF, so the record called "high" is the one to
  // survive.
  const QString low = QString(QChar(0xD800)) + QStringLiteral(".mp3");
  const QString high = QString(QChar(0xDBFF)) + QStringLiteral(".mp3");
  ASSERT_EQ(text::to_utf8(low), text::to_utf8(high));
  DeviceManifest m;
  m.record(file("a.mp3", "first"));
  m.record(file(low, "low"));
  m.record(file(high, "high"));
  m.record(file("z.mp3", "z"));
  save_manifest(test::device_of(data), data, m);
  const std::string bytes = DeviceTree::read(data / "manifest.json");
  size_t members = 0;
  // Members are counted in the raw bytes because a parsed object holds each key once and would
  // hide a duplicate. Four records must leave three members.
  for (size_t at = bytes.find("\"sha256\""); at != std::string::npos; at = bytes.find("\"sha256\"", at + 1)) ++members;
  EXPECT_EQ(members, 3u);
  const Json doc = parse_json(bytes);
  std::vector<std::string> keys;
  for (auto it = doc["files"].begin(); it != doc["files"].end(); ++it) keys.push_back(it.key());
  // The replacement character sorts after "z", so the merged key comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"a.mp3", "z.mp3", text::to_utf8(low)}));
  EXPECT_EQ(doc["files"][text::to_utf8(low)]["sha256"], "high");
}

TEST(DeviceManifest, SaveTakesSchemaAndMusicFolder) {
  ScopedManifestClock clock;
  // Expectations for one save. The version is compared as dumped JSON, so the number 2 differs
  // from the text "2". A null rel marks a row that expects the older form without music folder
  // fields, and a null layout means no layout record is written.
  struct Case {
    const char* layout;
    QString music;
    int schema;
    const char* version;
    const char* rel;
    const char* music_out;
  };
  // With no music folder or schema passed, both come from the layout record. Passing "Songs"
  // overrides its "Music", giving "Songs/a.mp3". Passing schema 3 leaves the record's folder
  // unused: the path is the bare "a.mp3" and the version is still 2. A record that is a list, or
  // whose schema is text or null, gives version 1, just like no record.
  const std::vector<Case> cases{
      {nullptr, "", 0, "1", nullptr, nullptr},
      {R"({"schema": 2, "roots": {"music": "Music"}})", "", 0, "2", "Music/a.mp3", "Music"},
      {R"({"schema": 2, "roots": {"music": ""}})", "", 0, "2", "a.mp3", ""},
      {R"({"schema": 2, "roots": {"music": "Music"}})", "Songs", 0, "2", "Songs/a.mp3", "Songs"},
      {R"({"schema": 2, "roots": {"music": "Music"}})", "", 3, "2", "a.mp3", ""},
      {R"({"schema": "x", "roots": {"music": "Music"}})", "", 0, "1", nullptr, nullptr},
      {R"([2])", "", 0, "1", nullptr, nullptr},
      {R"({"schema": null, "roots": {"music": "Music"}})", "", 0, "1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    DeviceTree t;
    const stdfs::path vol = t.volume("vol");
    if (c.layout) DeviceTree::write(vol / ".corvalen" / "layout.json", c.layout);
    DeviceManifest m;
    m.record(file("a.mp3"));
    save_manifest(test::device_of(vol / ".corvalen"), vol / ".corvalen", m, c.music, c.schema);
    Json doc = parse_json(DeviceTree::read(vol / ".corvalen" / "manifest.json"));
    const std::string what = std::string(c.layout ? c.layout : "-") + " " + c.music.toStdString();
    EXPECT_EQ(doc["version"].dump(), c.version) << what;
    const Json& entry = doc["files"]["a.mp3"];
    if (c.rel) {
      EXPECT_EQ(entry["rel_path"], c.rel) << what;
      EXPECT_EQ(doc["music_root"], c.music_out) << what;
      EXPECT_TRUE(doc.contains("layout_schema")) << what;
    } else {
      // In the older form an entry holds exactly three fields, so rel_path must be absent as well.
      EXPECT_EQ(entry.size(), 3u) << what;
      EXPECT_FALSE(doc.contains("layout_schema")) << what;
      EXPECT_FALSE(doc.contains("music_root")) << what;
    }
  }
}

TEST(DeviceManifest, InvalidManifestIsNotSavedUnlessForced) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  const stdfs::path p = vol / ".corvalen" / "manifest.json";
  const std::string damaged = R"({"files": {"a.mp3": {"size": "lots"}}})";
  DeviceTree::write(p, damaged);
  DeviceManifest m = load_manifest(vol / ".corvalen");
  ASSERT_FALSE(m.valid);
  // The loaded manifest is empty because of the damage. Writing it would destroy bytes that might
  // still be of use, so the save throws and the file stays as it was.
  EXPECT_THROW(save_manifest(test::device_of(vol / ".corvalen"), vol / ".corvalen", m), std::invalid_argument);
  EXPECT_EQ(DeviceTree::read(p), damaged);

  // Forcing accepts that loss: the empty manifest replaces the damaged file, and the next load is
  // valid again.
  save_manifest(test::device_of(vol / ".corvalen"), vol / ".corvalen", m, "", 0, /*force=*/true);
  DeviceManifest again = load_manifest(vol / ".corvalen");
  EXPECT_TRUE(again.valid);
  EXPECT_TRUE(again.files.empty());
}

TEST(DeviceManifest, SaveCreatesTheDataFolderAndIgnoresLeftovers) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  save_manifest(test::device_of(vol / ".corvalen"), vol / ".corvalen", DeviceManifest{});
  // No entries are written as an empty object, not as null or a missing key.
  EXPECT_EQ(parse_json(DeviceTree::read(vol / ".corvalen" / "manifest.json"))["files"], Json::object());

  // A half-written leftover next to the manifest must not affect loading.
  DeviceTree::write(vol / ".corvalen" / "manifest.json.tmp", "half a fi");
  EXPECT_TRUE(load_manifest(vol / ".corvalen").valid);
  DeviceManifest m;
  m.record(file("x.mp3"));
  save_manifest(test::device_of(vol / ".corvalen"), vol / ".corvalen", m);
  // The writer's temporary has a name of its own: a leftover under the old fixed name is neither
  // written through nor needed.
  EXPECT_EQ(DeviceTree::names(vol / ".corvalen"), (QStringList{"manifest.json", "manifest.json.tmp"}));
  EXPECT_EQ(load_manifest(vol / ".corvalen").files.size(), 1u);

  // A device that was never migrated keeps writing into its older folder.
  const stdfs::path old = t.volume("old");
  // The folder without the leading dot makes device_folders choose it as the data root. The save
  // must follow that choice and not create a second data folder beside it.
  DeviceTree::dir(old / "corvalen");
  save_manifest(test::device_of(devices::device_folders(old).data_root), devices::device_folders(old).data_root, m);
  EXPECT_TRUE(stdfs::is_regular_file(old / "corvalen" / "manifest.json"));
  EXPECT_FALSE(stdfs::exists(old / ".corvalen"));
}

namespace {

// A file's identity and time: a file written anew (a temporary renamed over it) has another inode.
std::pair<ino_t, int64_t> written_at(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {0, 0};
  // Nanoseconds matter here: with whole seconds, two writes within the same second would look
  // alike. The cast comes before the multiplication so that the product is computed in 64 bits.
  return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

// A record is written only when it would change what the file holds; the time in its stamp alone
// is no change, and the file keeps its inode and time.
TEST(DeviceRecords, AreWrittenOnlyWhenWhatTheyRecordChanged) {
  DeviceTree t;
  const stdfs::path data = t.volume("vol") / ".corvalen";
  const fs::Beneath device = test::device_of(data);
  int minute = 0;
  // Each reading of the clock moves it on by a minute, so a repeated save carries a different
  // stamp. Its result of false then shows that the stamp was ignored, not that the bytes happened
  // to match.
  const detail::Clock prev =
      detail::set_clock([&] { return QDateTime(QDate(2025, 3, 1), QTime(8, minute++, 0), Qt::UTC); });
  DeviceManifest m;
  m.record(file("a.mp3"));
  const stdfs::path manifest = data / "manifest.json";
  ASSERT_TRUE(save_manifest(device, data, m));
  const std::string first = DeviceTree::read(manifest);
  const auto at = written_at(manifest);
  EXPECT_FALSE(save_manifest(device, data, m)) << "the same records at another time";
  EXPECT_EQ(DeviceTree::read(manifest), first);
  EXPECT_EQ(written_at(manifest), at);
  m.record(file("b.mp3"));
  EXPECT_TRUE(save_manifest(device, data, m));
  EXPECT_EQ(load_manifest(data).files.size(), 2u);

  const Json tracks = Json::array({Json{{"device_name", "a.mp3"}, {"status", "done"}}});
  const stdfs::path backup = data / "playlists" / "7.json";
  ASSERT_TRUE(save_playlist_backup(device, data, "7", "晨泳", tracks));
  const auto backup_at = written_at(backup);
  // The clock has moved on here too, so a backup follows the same rule as the manifest.
  EXPECT_FALSE(save_playlist_backup(device, data, "7", "晨泳", tracks));
  EXPECT_EQ(written_at(backup), backup_at);
  EXPECT_TRUE(save_playlist_backup(device, data, "7", "夜跑", tracks)) << "a new name is a change";
  detail::set_clock(prev);

  // What the file holds against what is to be written: only the text of the top-level stamp may
  // differ. `held` is what a caller read; none: the file is read.
  const std::string fresh = "{\r\n \"v\": 1,\r\n \"updated_at\": \"2025-03-01T08:09:00Z\",\r\n \"files\": {}\r\n}";
  // Returns a copy of fresh with the first occurrence of `from` replaced. `from` must occur in
  // fresh, or replace throws std::out_of_range.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string s = fresh;
    return s.replace(s.find(from), from.size(), to);
  };
  struct Case {
    const char* what;
    std::string held;
    bool stamped;
    bool written;
  };
  const stdfs::path target = data / "record.json";
  // A different stamp is forgiven only when the caller says the record is stamped, and only if the
  // rest of its line is the same. One space of indent marks the top level: the same key behind two
  // spaces counts as nested, so the file is written. So is a stamp of 5, since it is not text.
  for (const Case& c : {
           Case{"the same bytes", fresh, false, false},
           Case{"another stamp", with("08:09", "09:10"), true, false},
           Case{"another stamp where none is ignored", with("08:09", "09:10"), false, true},
           Case{"another record", with("\"v\": 1", "\"v\": 2"), true, true},
           Case{"a stamp that is no text", with("\"2025-03-01T08:09:00Z\"", "5"), true, true},
           Case{"more on the stamp's line", with("08:09:00Z\",", "08:09:00Z\", \"files\": 1,"), true, true},
           Case{"a nested stamp only", with("\r\n \"updated_at\"", "\r\n  \"updated_at\""), true, true},
       }) {
    SCOPED_TRACE(c.what);
    DeviceTree::write(target, c.held);
    const auto before = written_at(target);
    EXPECT_EQ(write_if_changed(device, target, fresh, c.stamped), c.written);
    // A skipped write leaves the held bytes in place, older stamp included.
    EXPECT_EQ(DeviceTree::read(target), c.written ? fresh : c.held);
    if (!c.written) {
      EXPECT_EQ(written_at(target), before);
    }
  }
  stdfs::remove(target);
  EXPECT_TRUE(write_if_changed(device, target, fresh, true)) << "a missing file holds nothing";
}

// The changed flag depends on whether the entries really differ, not on whether record or drop was
// called. On a medium that ignores case, recording "A.mp3" over "a.mp3" keeps one entry but alters
// its spelling, which counts as a change.
TEST(DeviceManifest, KnowsWhetherItsEntriesChanged) {
  DeviceManifest m;
  m.record(file("a.mp3"));
  ASSERT_TRUE(m.changed());
  struct Case {
    const char* what;
    bool folds_case;
    std::function<void(DeviceManifest&)> change;
    bool changed;
  };
  for (const Case& c : {
           Case{"the same entry again", false, [](DeviceManifest& d) { d.record(file("a.mp3")); }, false},
           Case{"an entry of other content", false, [](DeviceManifest& d) { d.record(file("a.mp3", "t")); }, true},
           Case{"a new entry", false, [](DeviceManifest& d) { d.record(file("b.mp3")); }, true},
           Case{"a name it lacks dropped", false, [](DeviceManifest& d) { d.drop("b.mp3"); }, false},
           Case{"an entry dropped", false, [](DeviceManifest& d) { d.drop("a.mp3"); }, true},
           Case{"the same entry on a case-blind medium", true, [](DeviceManifest& d) { d.record(file("a.mp3")); },
                false},
           Case{"another spelling on a case-blind medium", true, [](DeviceManifest& d) { d.record(file("A.mp3")); },
                true},
       }) {
    SCOPED_TRACE(c.what);
    // As read from a file: nothing changed yet.
    DeviceManifest read;
    // Assigning the map directly, instead of calling record, does not mark the manifest as
    // changed; the assertion below confirms this starting state.
    read.files = m.files;
    read.folds_case = c.folds_case;
    ASSERT_FALSE(read.changed());
    c.change(read);
    EXPECT_EQ(read.changed(), c.changed);
  }
}

// A cancellation while the records are read is no damage: it goes on to the caller, and nothing
// is taken for unreadable.
TEST(DeviceRecords, ACancellationWhileTheyAreReadGoesOn) {
  DeviceTree t;
  const stdfs::path data = t.volume("vol") / ".corvalen";
  DeviceManifest m;
  // A large manifest separates the two places that ask: one call per record gives 3000, so a count
  // above that must include calls made during parsing.
  for (int i = 0; i < 3000; ++i) m.record(file(QStringLiteral("%1.mp3").arg(i)));
  save_manifest(test::device_of(data), data, m);
  Json tracks = Json::array();
  for (int i = 0; i < 3000; ++i)
    tracks.push_back(Json{{"device_name", std::to_string(i) + ".mp3"}, {"status", "done"}});
  save_playlist_backup(test::device_of(data), data, "7", "晨泳", tracks);
  int asked = 0;
  const auto counting = [&] { ++asked; };
  EXPECT_EQ(load_manifest(data, counting).files.size(), 3000u);
  EXPECT_GT(asked, 3000) << "asked per record and while the document is parsed";
  asked = 0;
  EXPECT_EQ(load_playlist_backups_report(data, counting).total(), 1);
  // There is only one backup, so asking once per file would give just 1.
  EXPECT_GE(asked, 2) << "asked while the backup is parsed";

  // Throws the first time it is asked. Loading catches damage and turns it into an invalid
  // manifest or a skipped backup, so this exception has to pass through that handling instead of
  // being reported as a broken file.
  const auto cancelled = [] { throw CancelledError(); };
  EXPECT_THROW(load_manifest(data, cancelled), CancelledError);
  EXPECT_THROW(load_playlist_backups_report(data, cancelled), CancelledError);
}
