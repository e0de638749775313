/*
 * Tests the steps that merge older data folders on a device volume into the current one: manifest,
 * playlists with their covers, scene memory and parking log. A test lays files on a temporary
 * volume, resolves the layout, runs one merge step, then reads back the written JSON and the
 * report. The manifest and playlist tests take their older folders from plan_migration, so the
 * files must be in place before the plan is made. The scene tests mostly hand in a folder
 * directly. Expected conflicts are compared as text, in order, so the wording and sequence of
 * report entries are part of what is fixed here.
 */
#include "application/device/device_layout_migrate.h"
#include "application/device/device_layout_migrate_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::DeviceTree;
using corvalen::test::MigrationVolume;
namespace stdfs = std::filesystem;

namespace {

// Flattens each conflict to "kind:key:detail", so one vector comparison checks number, order and
// text together.
std::vector<QString> kinds(const MigrationReport& r) {
  std::vector<QString> out;
  for (const auto& c : r.conflicts) out.push_back(c.kind + ":" + c.key + ":" + c.detail);
  return out;
}

Json read_obj(const stdfs::path& p) { return parse_json(DeviceTree::read(p)); }

}  // namespace

// ---- manifest ----

namespace {
// One row of the manifest table. Each row is about the single song a.mp3, and the want fields
// describe its merged record.
struct ManifestCase {
  const char* what;
  Json canonical;  // null: no manifest in the current folder
  Json older;
  const char* music_file;  // content of Music/a.mp3, or nullptr
  const char* want_sha;
  const char* want_source;
  std::vector<QString> want_conflicts;
};
}  // namespace

TEST(DeviceLayoutMigrateManifest, MergeRules) {
  // Digest of the bytes that the second row writes as Music/a.mp3, so only the older entry there
  // matches the real file. The string must outlive the table, which keeps a pointer into it.
  const std::string sha_x = hash::sha256_hex(std::string("xxx"));
  auto entry = [](const Json& sha, const char* src) {
    Json e = Json::object();
    // A null digest leaves the key out instead of storing null. The last row relies on this, and
    // its merged record is expected to hold an empty text.
    if (!sha.is_null()) e["sha256"] = sha;
    e["size"] = 3;
    e["source_path"] = src;
    return e;
  };
  // Wraps the entries in a bare "files" object. Version, music_root and rel_path are left out on
  // purpose, so finding them afterwards shows that the merge adds them.
  auto files = [](std::initializer_list<std::pair<const char*, Json>> f) {
    Json o = Json::object();
    for (const auto& [k, v] : f) o[k] = v;
    Json m = Json::object();
    m["files"] = o;
    return m;
  };
  // The digests named in a conflict are sorted and do not follow folder order: the third row has
  // s2 in the current folder and s1 in the older one, yet expects ['s1', 's2']. A missing digest
  // appears there as ''.
  const ManifestCase cases[] = {
      {"equal digests: the current folder's entry",
       files({{"a.mp3", entry("s1", "/cur")}}),
       files({{"a.mp3", entry("s1", "/old")}}),
       nullptr,
       "s1",
       "/cur",
       {}},
      {"different digests, file present: the matching entry",
       files({{"a.mp3", entry("s1", "/cur")}}),
       files({{"a.mp3", entry(Json(sha_x), "/old")}}),
       "xxx",
       sha_x.c_str(),
       "/old",
       {"manifest:a.mp3:sha 不一致: ['" + QString::fromStdString(sha_x) + "', 's1']"}},
      {"different digests, no file: the first entry",
       files({{"a.mp3", entry("s2", "/cur")}}),
       files({{"a.mp3", entry("s1", "/old")}}),
       nullptr,
       "s2",
       "/cur",
       {"manifest:a.mp3:sha 不一致: ['s1', 's2']"}},
      {"no digest beside one",
       files({{"a.mp3", entry(Json(), "/cur")}}),
       files({{"a.mp3", entry("s1", "/old")}}),
       nullptr,
       "",
       "/cur",
       {"manifest:a.mp3:sha 不一致: ['', 's1']"}},
  };
  for (const auto& c : cases) {
    // A new volume for each row, so no manifest or song carries over from the row before.
    MigrationVolume v;
    if (!c.canonical.is_null()) MigrationVolume::put_json(v.canonical() / "manifest.json", c.canonical);
    MigrationVolume::put_json(v.legacy() / "manifest.json", c.older);
    if (c.music_file) MigrationVolume::put(v.music / "a.mp3", c.music_file);
    const auto layout = v.layout();
    MigrationReport report;
    detail::merge_manifest(test::volume_io(layout), layout, plan_migration(layout).legacy, report);
    // The song is listed in both manifests but counts once, since records are merged by name.
    EXPECT_EQ(report.manifest_files, 1) << c.what;
    EXPECT_EQ(kinds(report), c.want_conflicts) << c.what;
    const Json m = read_obj(v.canonical() / "manifest.json");
    EXPECT_EQ(m["version"], 2) << c.what;
    EXPECT_EQ(m["music_root"], "Music") << c.what;
    EXPECT_EQ(m["files"]["a.mp3"]["sha256"], c.want_sha) << c.what;
    EXPECT_EQ(m["files"]["a.mp3"]["source_path"], c.want_source) << c.what;
    // The path is the music root, relative to the storage base, joined to the file name: "Music"
    // and "a.mp3" give "Music/a.mp3".
    EXPECT_EQ(m["files"]["a.mp3"]["rel_path"], "Music/a.mp3") << c.what;
  }
}

TEST(DeviceLayoutMigrateManifest, AMusicFolderAtTheStorageBaseIsADot) {
  MigrationVolume v;
  MigrationVolume::put_json(
      v.legacy() / "manifest.json",
      Json::parse(R"({"files": {"a.mp3": {"sha256": "s1", "size": 1, "source_path": "/l/a.mp3"}}})"));
  devices::DiscoveredDevice root_device = v.device();
  root_device.music_dir.clear();  // the songs lie at the top of the volume
  const auto layout = devices::resolve_layout(root_device);
  // Confirms the setup first: without a music folder name the layout must take the volume itself
  // as music root, or the checks below would test the ordinary case again.
  ASSERT_EQ(layout.music_root, DeviceTree::q(v.vol));
  MigrationReport report;
  detail::merge_manifest(test::volume_io(layout), layout, plan_migration(layout).legacy, report);
  const Json m = read_obj(v.canonical() / "manifest.json");
  // Relative to itself the volume is ".", never an empty text, and the record's path is joined to
  // that in the usual way.
  EXPECT_EQ(m["music_root"], ".");
  EXPECT_EQ(m["files"]["a.mp3"]["rel_path"], "./a.mp3");
}

TEST(DeviceLayoutMigrateManifest, ShapesNamesAndOrder) {
  MigrationVolume v;
  // Here "files" is a list, not an object. It adds no records and no conflict, and the merge goes
  // on with the older manifest.
  MigrationVolume::put(v.canonical() / "manifest.json", "{\"files\": [\"a\"]}");
  // Eight names: z.mp3, b.mp3 and Sub/c.mp3 are kept, n.mp3 is dropped silently because its value
  // is a number, and four are reported as unsafe: an absolute path, a climb with "..", a drive
  // prefix and an embedded NUL.
  MigrationVolume::put(v.legacy() / "manifest.json",
                       "{\"files\": {\"z.mp3\": {\"sha256\": \"1\"}, \"n.mp3\": 5, \"b.mp3\": {\"size\": \"7\"},"
                       " \"/etc/passwd\": {}, \"../up.mp3\": {}, \"C:x.mp3\": {}, \"a\\u0000b\": {},"
                       " \"Sub/c.mp3\": {}}}");
  const auto layout = v.layout();
  MigrationReport report;
  detail::merge_manifest(test::volume_io(layout), layout, plan_migration(layout).legacy, report);
  EXPECT_EQ(report.manifest_files, 3);
  const Json m = read_obj(v.canonical() / "manifest.json");
  std::vector<std::string> names;
  for (auto it = m["files"].begin(); it != m["files"].end(); ++it) names.push_back(it.key());
  // The input order was z, b, Sub/c. The merge sorts by character code, which puts the capital S
  // before the small letters.
  EXPECT_EQ(names, (std::vector<std::string>{"Sub/c.mp3", "b.mp3", "z.mp3"}));
  // A size stored as the text "7" comes out as a number.
  EXPECT_EQ(m["files"]["b.mp3"]["size"], 7);
  std::vector<QString> unsafe;
  for (const auto& c : report.conflicts) {
    EXPECT_EQ(c.kind, "manifest");
    EXPECT_EQ(c.detail, "文件名不安全，已跳过");
    unsafe.push_back(c.key);
  }
  EXPECT_EQ(unsafe.size(), 4u);
}

TEST(DeviceLayoutMigrateManifest, NothingReadableWritesNothing) {
  MigrationVolume v;
  MigrationVolume::put(v.canonical() / "manifest.json", "{broken");
  MigrationVolume::put(v.legacy() / "manifest.json", "[]");
  // A backup makes the older folder take part in the plan, so its manifest, valid JSON but not an
  // object, is really visited.
  MigrationVolume::put(v.legacy() / "playlists" / "1.json", "{}");
  const auto layout = v.layout();
  MigrationReport report;
  detail::merge_manifest(test::volume_io(layout), layout, plan_migration(layout).legacy, report);
  EXPECT_EQ(report.manifest_files, 0);
  // The damaged bytes stay as they were, because an empty result must not replace them.
  EXPECT_EQ(DeviceTree::read(v.canonical() / "manifest.json"), "{broken");
  // Said, not passed over: the next sync rebuilds it.
  EXPECT_EQ(
      kinds(report),
      std::vector<QString>{"manifest:manifest.json:manifest 损坏，未合并：下次同步时按设备上的文件与歌单备份重建记录"});
}

// A record keeps the library that wrote its file and the library file it was made from: the move
// changes no file's owner.
TEST(DeviceLayoutMigrateManifest, RecordsKeepTheirLibraryAndLibraryFile) {
  // One record carries both origin and library, the other neither: the merge has to copy them
  // where present and must not invent them where absent.
  MigrationVolume v;
  MigrationVolume::put_json(v.legacy() / "manifest.json", Json::parse(R"({"files": {"a.mp3": {"sha256": "s1",
      "size": 1, "source_path": "/l/.corvalen-postprocess/a-processed.mp3", "origin": "/l/a.flac",
      "library": "lib-1"}, "b.mp3": {"sha256": "s2", "size": 1, "source_path": "/l/b.mp3"}}})"));
  const auto layout = v.layout();
  MigrationReport report;
  detail::merge_manifest(test::volume_io(layout), layout, plan_migration(layout).legacy, report);
  const Json m = read_obj(v.canonical() / "manifest.json");
  EXPECT_EQ(m["files"]["a.mp3"]["origin"], "/l/a.flac");
  EXPECT_EQ(m["files"]["a.mp3"]["library"], "lib-1");
  EXPECT_FALSE(m["files"]["b.mp3"].contains("library"));
  EXPECT_FALSE(m["files"]["b.mp3"].contains("origin"));
}

// ---- playlists and covers ----

TEST(DeviceLayoutMigratePlaylists, NewestCopyTracksAndArchives) {
  // Three copies of playlist 5, dated 1 January in the current folder, 1 February in the older one
  // and 15 January in the one under the music folder. The February copy is the newest and supplies
  // the header fields.
  MigrationVolume v;
  using M = MigrationVolume;
  M::put_json(v.canonical() / "playlists" / "5.json",
              M::backup("5", "2026-01-01T00:00:00Z",
                        Json::array({M::track("a.mp3", "A", "planned"), M::track("b.mp3", "B", "done"),
                                     M::track("c.mp3", "C1")})));
  // The bare 7 and the track without a device_name cannot be matched by name. Both are dropped,
  // which leaves four merged tracks in the end.
  Json older = M::backup("5", "2026-02-01T00:00:00Z",
                         Json::array({M::track("b.mp3", "B", "planned"), M::track("c.mp3", "C2"), 7,
                                      Json::object({{"title", "no name"}})}));
  older["extra"] = "kept";
  M::put_json(v.legacy() / "playlists" / "5.json", older);
  Json third =
      M::backup("5", "2026-01-15T00:00:00Z", Json::array({M::track("a.mp3", "A", "done"), M::track("d.mp3", "D")}));
  M::put_json(v.music_legacy() / "playlists" / "5.json", third);

  const auto layout = v.layout();
  const auto plan = plan_migration(layout);
  // The archive names below carry a folder's place in this list, so both older folders have to be
  // there before the rest means anything.
  ASSERT_EQ(plan.legacy.size(), 2u);
  MigrationReport report;
  detail::merge_playlists(test::volume_io(layout), layout, plan.legacy, report, detail::stamp());

  const Json merged = read_obj(v.canonical() / "playlists" / "5.json");
  EXPECT_EQ(merged["extra"], "kept");
  EXPECT_EQ(merged["schema"], 2);
  EXPECT_EQ(merged["updated_at"], "2026-02-01T00:00:00Z");
  // The February copy gives b and c. The current copy knows b as done, which lifts its "planned"
  // without moving it. The January copies add a and d, and for a the "done" of 15 January wins
  // over the "planned" of 1 January.
  std::vector<std::string> order;
  for (const auto& t : merged["tracks"])
    order.push_back(t["device_name"].get<std::string>() + "=" + t.value("status", std::string("-")));
  // Newest copy first; "done" replaces "planned" in place; tracks only older copies hold follow.
  EXPECT_EQ(order, (std::vector<std::string>{"b.mp3=done", "c.mp3=-", "a.mp3=done", "d.mp3=-"}));
  EXPECT_EQ(report.merged_playlists, 1);
  EXPECT_EQ(report.merged_tracks, 4);

  // Both older copies differ from the newest: archived, and two roots named alike never collide.
  const stdfs::path arch = v.canonical() / "legacy" / "conflicts";
  // c.mp3 differs between the February and 1 January copies, hence the track conflict. An archive
  // is named after the playlist and its folder: "-2" marks the second older folder, while the
  // current folder's copy has no number.
  const std::vector<QString> want{"track:5/c.mp3:同名不同 sha，保留较新歌单条目",
                                  "playlist:5:旧副本存档: " + DeviceTree::q(arch / "playlist-5-corvalen-2.json"),
                                  "playlist:5:旧副本存档: " + DeviceTree::q(arch / "playlist-5-.corvalen.json")};
  EXPECT_EQ(kinds(report), want);
  // The archive holds the whole older copy, including the tracks that were also merged, so nothing
  // in it is lost.
  EXPECT_EQ(read_obj(arch / "playlist-5-corvalen-2.json"), third);
}

TEST(DeviceLayoutMigratePlaylists, TiesIdenticalCopiesAndExistingArchives) {
  // Playlist 1 has equal stamps but different names and tracks, playlist 2 is the same in both
  // folders. "T" is enough as a stamp because stamps are compared as text.
  MigrationVolume v;
  using M = MigrationVolume;
  M::put_json(v.canonical() / "playlists" / "1.json", M::backup("1", "T", Json::array({M::track("a", "A")})));
  Json other = M::backup("1", "T", Json::array({M::track("b", "B")}));
  other["name"] = "older name";
  M::put_json(v.legacy() / "playlists" / "1.json", other);
  M::put_json(v.canonical() / "playlists" / "2.json", M::backup("2", "T", Json::array()));
  M::put_json(v.legacy() / "playlists" / "2.json", M::backup("2", "T", Json::array()));
  // An archive an earlier run left behind is never replaced.
  M::put(v.canonical() / "legacy" / "conflicts" / "playlist-1-corvalen-1.json", "earlier");

  const auto layout = v.layout();
  MigrationReport report;
  detail::merge_playlists(test::volume_io(layout), layout, plan_migration(layout).legacy, report, detail::stamp());
  EXPECT_EQ(read_obj(v.canonical() / "playlists" / "1.json")["name"], "歌单 1");  // a tie: current folder
  const stdfs::path arch = v.canonical() / "legacy" / "conflicts";
  EXPECT_EQ(DeviceTree::read(arch / "playlist-1-corvalen-1.json"), "earlier");
  // The plain archive name is taken, so the run's stamp is added to it and the earlier file stays
  // untouched.
  EXPECT_EQ(read_obj(arch / "playlist-1-corvalen-1-20261217-172652.json")["name"], "older name");
  EXPECT_FALSE(stdfs::exists(arch / "playlist-2-corvalen-1.json"));  // identical copy
  EXPECT_EQ(report.merged_playlists, 2);
  // Only the archived copy of playlist 1 is reported. Its tracks a and b have different names, so
  // they do not clash, and identical copies are no conflict.
  EXPECT_EQ(report.conflicts.size(), 1u);
}

TEST(DeviceLayoutMigratePlaylists, IdsThatCannotBeFileNames) {
  // The output is named after the id inside the JSON, not after the file it came from. That is why
  // files with harmless names can still carry an unusable id.
  MigrationVolume v;
  using M = MigrationVolume;
  M::put(v.legacy() / "playlists" / "a.json", "{\"id\": \"../x\", \"name\": \"n\"}");
  M::put(v.legacy() / "playlists" / "b.json", "{\"id\": \"..\", \"name\": \"n\"}");
  M::put(v.legacy() / "playlists" / "c.json", "{\"id\": \"C:x\", \"name\": \"n\"}");
  const std::string long_id(300, 'x');  // longer than any file system's name limit
  M::put(v.legacy() / "playlists" / "d.json", "{\"id\": \"" + long_id + "\", \"name\": \"n\"}");
  // A good backup among the bad ones: a refused id must skip only its own playlist.
  M::put_json(v.legacy() / "playlists" / "ok.json", M::backup("ok", "", Json::array()));
  const auto layout = v.layout();
  MigrationReport report;
  detail::merge_playlists(test::volume_io(layout), layout, plan_migration(layout).legacy, report, detail::stamp());
  EXPECT_EQ(report.merged_playlists, 1);
  ASSERT_EQ(report.conflicts.size(), 4u);
  for (const auto& c : report.conflicts) {
    EXPECT_EQ(c.kind, "playlist");
    EXPECT_TRUE(c.detail.startsWith("歌单 id 不能用作文件名，已跳过")) << c.detail.toStdString();
  }
  // Joined to the playlists folder, "../x" would end up in the current data folder. That place and
  // the volume above it are both checked.
  EXPECT_FALSE(stdfs::exists(v.vol / "x.json"));
  EXPECT_FALSE(stdfs::exists(v.canonical() / "x.json"));
}

TEST(DeviceLayoutMigratePlaylists, Covers) {
  // One row of the cover table: field is the cover value written to the backup, lay puts the image
  // files in place, and the want members describe the merged field and the report.
  struct Case {
    const char* what;
    const char* field;
    std::function<void(MigrationVolume&)> lay;
    const char* want_field;
    int want_covers;
    std::vector<QString> want_conflicts;
    const char* conflict_copy;  // file name in covers/ that must exist, or nullptr
  };
  // A cover field may come with backslashes and a leading separator: "\covers\13.jpg" is stored as
  // "covers/13.jpg", and the image is copied from the older folder.
  const Case cases[] = {
      {"only in the older folder, backslashes",
       "\\covers\\13.jpg",
       [](MigrationVolume& v) { MigrationVolume::put(v.legacy() / "covers" / "13.jpg", "img"); },
       "covers/13.jpg",
       1,
       {},
       nullptr},
      {"same content already there",
       "covers/13.jpg",
       [](MigrationVolume& v) {
         // Equal bytes on both sides need no copy, so the cover count stays 0 and nothing is
         // reported.
         MigrationVolume::put(v.legacy() / "covers" / "13.jpg", "img");
         MigrationVolume::put(v.canonical() / "covers" / "13.jpg", "img");
       },
       "covers/13.jpg",
       0,
       {},
       nullptr},
      {"other content already there",
       "covers/13.jpg",
       [](MigrationVolume& v) {
         // With different bytes the current image keeps its name, and the older one is saved
         // beside it with the stamp placed before the extension.
         MigrationVolume::put(v.legacy() / "covers" / "13.jpg", "new");
         MigrationVolume::put(v.canonical() / "covers" / "13.jpg", "cur");
       },
       "covers/13.jpg",
       0,
       {"cover:13.jpg:同名封面内容不同，保留 canonical"},
       "13.conflict-20261217-172652.jpg"},
      {"missing",
       "covers/13.jpg",
       [](MigrationVolume&) {},
       "covers/13.jpg",
       0,
       {"cover:covers/13.jpg:封面文件不存在，保留原字段"},
       nullptr},
      {"outside the data folder",
       "../secret.jpg",
       [](MigrationVolume& v) { MigrationVolume::put(v.vol / "secret.jpg", "s"); },
       "../secret.jpg",
       0,
       {"cover:../secret.jpg:封面文件不存在，保留原字段"},
       nullptr},
      {"a link out of the data folder",
       "covers/13.jpg",
       [](MigrationVolume& v) {
         // The image lies above the volume and only a link in covers leads to it. The merge treats
         // it like a missing file: nothing is counted as copied, and the field keeps its value.
         MigrationVolume::put(v.tree.root / "host.jpg", "h");
         DeviceTree::dir(v.legacy() / "covers");
         stdfs::create_symlink(v.tree.root / "host.jpg", v.legacy() / "covers" / "13.jpg");
       },
       "covers/13.jpg",
       0,
       {"cover:covers/13.jpg:封面文件不存在，保留原字段"},
       nullptr},
  };
  for (const auto& c : cases) {
    MigrationVolume v;
    // Only the older folder holds the playlist, so the merged cover field can come from nowhere
    // else.
    MigrationVolume::put_json(v.legacy() / "playlists" / "1.json",
                              MigrationVolume::backup("1", "", Json::array(), c.field));
    // Images must be laid before the merge, which looks them up while it handles the playlist.
    c.lay(v);
    const auto layout = v.layout();
    MigrationReport report;
    detail::merge_playlists(test::volume_io(layout), layout, plan_migration(layout).legacy, report, detail::stamp());
    EXPECT_EQ(read_obj(v.canonical() / "playlists" / "1.json")["cover"], c.want_field) << c.what;
    EXPECT_EQ(report.covers, c.want_covers) << c.what;
    EXPECT_EQ(kinds(report), c.want_conflicts) << c.what;
    if (c.conflict_copy) {
      EXPECT_EQ(DeviceTree::read(v.canonical() / "covers" / c.conflict_copy), "new") << c.what;
      EXPECT_EQ(DeviceTree::read(v.canonical() / "covers" / "13.jpg"), "cur") << c.what;
    }
  }
}

// ---- scene files ----

TEST(DeviceLayoutMigrateScenes, SceneMemoryNewestWhole) {
  // One scene file wins as a whole and fields are never mixed: guide_seen disappears when the T2
  // file wins over the T1 file that had it. A null current or older means no such file, a null
  // want means none may be written. In the fourth row a missing stamp does not lose to an empty
  // one.
  struct Case {
    const char* what;
    const char* current;
    const char* older;
    const char* want;
  } cases[] = {
      {"only current", "{\"updated_at\": \"T1\", \"mode\": \"a\"}", nullptr,
       "{\n \"updated_at\": \"T1\",\n \"mode\": \"a\"\n}"},
      {"tie: current", "{\"updated_at\": \"T1\", \"mode\": \"a\"}", "{\"updated_at\": \"T1\", \"mode\": \"b\"}",
       "{\n \"updated_at\": \"T1\",\n \"mode\": \"a\"\n}"},
      {"older is newer", "{\"updated_at\": \"T1\", \"mode\": \"a\", \"guide_seen\": true}",
       "{\"updated_at\": \"T2\", \"mode\": \"b\"}", "{\n \"updated_at\": \"T2\",\n \"mode\": \"b\"\n}"},
      {"no stamp loses", "{\"mode\": \"a\"}", "{\"updated_at\": \"\", \"mode\": \"b\"}", "{\n \"mode\": \"a\"\n}"},
      {"none anywhere", nullptr, "[]", nullptr},
  };
  for (const auto& c : cases) {
    MigrationVolume v;
    const stdfs::path rel = stdfs::path("playlists") / "scene-ui.json";
    if (c.current) MigrationVolume::put(v.canonical() / rel, c.current);
    // The folder exists in every row, even when it holds no scene file, because it is handed to
    // the merge directly and not chosen by a plan.
    DeviceTree::dir(v.legacy());
    if (c.older) MigrationVolume::put(v.legacy() / rel, c.older);
    const devices::LegacyRoot root{DeviceTree::q(v.legacy())};
    detail::merge_scene_ui(test::volume_io(v.layout()), v.layout(), {root});
    if (c.want)
      EXPECT_EQ(DeviceTree::read(v.canonical() / rel), c.want) << c.what;
    else
      EXPECT_FALSE(stdfs::exists(v.canonical() / rel)) << c.what;
  }
}

TEST(DeviceLayoutMigrateScenes, ParkingLogMergesEntriesByKey) {
  // Two levels of choice: state and updated_at come from the log with the later stamp, here T2,
  // while the parked entries are chosen key by key through their own parked_at.
  MigrationVolume v;
  MigrationVolume::put(v.canonical() / "parked.json",
                       "{\"version\": 1, \"updated_at\": \"T2\", \"state\": \"stable\", \"parked\": {"
                       "\"k.mp3.off\": {\"scene\": \"new\", \"parked_at\": \"P1\"},"
                       "\"z.mp3.off\": {\"scene\": \"s\"}, \"bad.off\": \"text\"}}");
  // The older log still supplies entries although its header loses. only-old.mp3.off is found
  // nowhere else and is taken over, while the climbing and the absolute key are left out.
  MigrationVolume::put(v.legacy() / "parked.json",
                       "{\"version\": 1, \"updated_at\": \"T1\", \"state\": \"old\", \"parked\": {"
                       "\"k.mp3.off\": {\"scene\": \"old\", \"parked_at\": \"P1\"},"
                       "\"z.mp3.off\": {\"scene\": \"s2\", \"parked_at\": \"P0\"},"
                       "\"only-old.mp3.off\": {\"scene\": \"o\", \"parked_at\": \"P0\"},"
                       "\"../../etc/x.off\": {\"scene\": \"o\"}, \"/abs.off\": {}}}");
  const devices::LegacyRoot root{DeviceTree::q(v.legacy())};
  MigrationReport report;
  detail::merge_parked(test::volume_io(v.layout()), v.layout(), {root}, report);
  const Json out = read_obj(v.canonical() / "parked.json");
  EXPECT_EQ(out["state"], "stable");
  EXPECT_EQ(out["updated_at"], "T2");
  std::vector<std::string> keys;
  for (auto it = out["parked"].begin(); it != out["parked"].end(); ++it) keys.push_back(it.key());
  // Entries come out sorted by key. "bad.off" is gone as well, since its value is text and not an
  // object.
  EXPECT_EQ(keys, (std::vector<std::string>{"k.mp3.off", "only-old.mp3.off", "z.mp3.off"}));
  EXPECT_EQ(out["parked"]["k.mp3.off"]["scene"], "old");  // equal times: the copy visited later
  EXPECT_EQ(out["parked"]["z.mp3.off"]["scene"], "s2");   // a time beats none
  // Three keys were left out in all, but only two conflicts are recorded. The count is asserted
  // first because the next check indexes the list.
  ASSERT_EQ(report.conflicts.size(), 2u);
  EXPECT_EQ(report.conflicts[0].kind, "parked");
}

TEST(DeviceLayoutMigrateScenes, ParkingLogShapes) {
  // An empty list or null counts as no entries, while a filled list, a text or a number makes the
  // merge throw, so a log it cannot understand is not taken for an empty one.
  struct Case {
    const char* parked;
    bool throws;
  } cases[] = {{"[1]", true}, {"\"x\"", true}, {"3", true}, {"[]", false}, {"null", false}, {"{}", false}};
  for (const auto& c : cases) {
    MigrationVolume v;
    MigrationVolume::put(v.canonical() / "parked.json", std::string("{\"parked\": ") + c.parked + "}");
    MigrationReport report;
    if (c.throws) {
      EXPECT_ANY_THROW(detail::merge_parked(test::volume_io(v.layout()), v.layout(), {}, report)) << c.parked;
    } else {
      detail::merge_parked(test::volume_io(v.layout()), v.layout(), {}, report);
      // Whatever the empty form was, it is written back as an object.
      EXPECT_EQ(read_obj(v.canonical() / "parked.json")["parked"], Json::object()) << c.parked;
    }
  }
  // With no log in any folder the merge must not create one.
  MigrationVolume none;
  MigrationReport report;
  detail::merge_parked(test::volume_io(none.layout()), none.layout(), {}, report);
  EXPECT_FALSE(stdfs::exists(none.canonical() / "parked.json"));
}
