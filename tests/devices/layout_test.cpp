/*
 * Checks how resolve_layout turns a discovered device into a volume root, a data folder and a
 * music folder. It draws on the mount points, the stored record, the device's settings and a scan
 * for older "corvalen" folders; a usable record goes before the settings, and write mode creates
 * one where none exists. The tests build a DeviceTree, declare volumes in it, place records or old
 * folders, and only then resolve. The mount point source and the write check are shared by the
 * whole process, so the tree must outlive the calls, and a second tree replaces the first one's
 * answers while it lives.
 */
#include "devices/layout.h"
#include "devices/layout_test_support.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::devices;
using corvalen::test::DeviceTree;
namespace stdfs = std::filesystem;

namespace {

// Label and size are the same for all devices made here, so without a stored id they share one
// fingerprint. music_dir stands for the folder found automatically and override_dir for the
// setting that beats it; the results report them as "auto" and "override".
DiscoveredDevice device_at(const stdfs::path& mount, const QString& music_dir = {}, const QString& override_dir = {}) {
  DiscoveredDevice d;
  d.mount_path = DeviceTree::q(mount);
  d.label = "SWIM";
  d.total_bytes = 31914983424LL;
  d.music_dir = music_dir;
  d.music_dir_override = override_dir;
  return d;
}

// Writes the text as given, without write_layout_file, so a test can place records the writer
// would not produce, such as a newer schema or a foreign kind.
void write_record(const stdfs::path& base, const std::string& json) { DeviceTree::write(layout_path(base), json); }

}  // namespace

TEST(DeviceLayout, MountinfoMountPoints) {
  // The mount point is the fifth field of a mountinfo line. "\\040" reaches the parser as a
  // backslash and the octal code of a blank, so it must be decoded to give "SWIM PRO". A line with
  // too few fields is skipped and does not spoil the others.
  const std::string text =
      "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "40 22 8:17 / /media/u/SWIM\\040PRO rw,nosuid - vfat /dev/sdb1 rw\n"
      "bad line\n";
  EXPECT_EQ(detail::mount_points_from(text), (std::vector<stdfs::path>{"/", "/media/u/SWIM PRO"}));
}

TEST(DeviceLayout, VolumeRootIsTheMountPointButNeverTheSystemRoot) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  const stdfs::path deep = DeviceTree::dir(vol / "a" / "b");
  // The answer is the nearest mount point at or above the path. DeviceTree also lists "/", so a
  // folder outside the declared volumes matches only that one; it is refused and the folder itself
  // is returned.
  EXPECT_EQ(volume_root_for(deep), vol);
  EXPECT_EQ(volume_root_for(vol / "a" / "not-yet"), vol);  // a path that does not exist yet
  EXPECT_EQ(volume_root_for(vol), vol);
  // A folder on the system disk is its own volume root.
  const stdfs::path folder = DeviceTree::dir(t.root / "folder-device");
  EXPECT_EQ(volume_root_for(folder), folder);
  // "sub" was never created, so the ".." has to be resolved without relying on the folder being
  // there.
  EXPECT_EQ(volume_root_for(folder / "sub" / ".."), folder);
}

TEST(DeviceLayout, DataFolderAnchorsAtTheVolumeOrTheDeviceFolder) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  const stdfs::path dev = DeviceTree::dir(vol / "Sync" / "Swim");

  // The device folder lies two levels below a volume that accepts writes, so the data folder goes
  // to the top of the volume while the music stays in the device folder.
  DeviceLayout on_volume = resolve_layout(device_at(dev));
  EXPECT_EQ(on_volume.volume_root, DeviceTree::q(vol));
  EXPECT_EQ(on_volume.data_root, DeviceTree::q(vol / ".corvalen"));
  EXPECT_EQ(on_volume.storage_base(), DeviceTree::q(vol));
  EXPECT_EQ(on_volume.anchor, "volume");
  EXPECT_EQ(on_volume.music_root, DeviceTree::q(dev));
  EXPECT_EQ(on_volume.relative_data(), ".corvalen");
  EXPECT_EQ(on_volume.relative_music(), "Sync/Swim");

  // From here the write check returns false for the volume, and the data folder moves into the
  // device folder. The volume root itself does not change, so relative_data still counts from it
  // and gives "Sync/Swim/.corvalen".
  t.refused.push_back(vol);
  DeviceLayout in_folder = resolve_layout(device_at(dev));
  EXPECT_EQ(in_folder.data_root, DeviceTree::q(dev / ".corvalen"));
  EXPECT_EQ(in_folder.anchor, "device");
  EXPECT_EQ(in_folder.relative_data(), "Sync/Swim/.corvalen");

  // The write check does not matter when the device is the volume itself.
  EXPECT_EQ(resolve_layout(device_at(vol)).anchor, "volume");
}

TEST(DeviceLayout, UserAddedFolderKeepsItsDataInsideEvenOnAMountedVolume) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  const stdfs::path dev = DeviceTree::dir(vol / "Sync" / "Swim");
  DiscoveredDevice d = device_at(dev);
  // This key is the only difference from the device of the previous test. It makes the folder its
  // own volume root, although the volume above is mounted and its write check would pass.
  d.device_key = QStringLiteral("custom-0123456789abcdef");
  DeviceLayout l = resolve_layout(d, "write");
  EXPECT_EQ(l.volume_root, DeviceTree::q(dev));
  EXPECT_EQ(l.data_root, DeviceTree::q(dev / ".corvalen"));
  // Write mode has created files by now, so this shows that none of them went to the volume.
  EXPECT_FALSE(stdfs::exists(vol / ".corvalen"));
}

TEST(DeviceDataFolder, SearchGoesUpwardButNeverAboveTheDeviceRoot) {
  DeviceTree t;
  // Data folders above a device are never taken for its own.
  DeviceTree::dir(t.root / ".corvalen");
  DeviceTree::dir(t.root / "corvalen");
  const stdfs::path vol = t.volume("vol");
  const stdfs::path music = DeviceTree::dir(vol / "Music");
  // The first argument is where the search starts, the second the device root where it ends. Both
  // folders made in t.root lie one level above that end. find_data_root reports only what exists,
  // while device_folders names the place to create.
  EXPECT_EQ(find_data_root(vol, vol), std::nullopt);
  EXPECT_EQ(device_folders(vol), (DeviceFolders{vol, vol / ".corvalen"})) << "the first writer creates it";

  // An older folder inside the music folder is seen from there only.
  DeviceTree::dir(music / "corvalen");
  EXPECT_EQ(find_data_root(vol, vol), std::nullopt);
  EXPECT_EQ(find_data_root(music, vol), music / "corvalen");

  // The current name anywhere up to the root wins over an older one at the folder itself.
  DeviceTree::dir(vol / ".corvalen");
  // music/corvalen still exists and is nearer. A search that tried both names folder by folder
  // would stop there, so the current name has to be looked for all the way up before an older one
  // is accepted.
  EXPECT_EQ(find_data_root(music, vol), vol / ".corvalen");
  EXPECT_EQ(device_folders(music, vol), (DeviceFolders{music, vol / ".corvalen"}));

  // A file of the name is no data folder.
  const stdfs::path blocked = t.volume("blocked");
  DeviceTree::write(blocked / ".corvalen", "x");
  EXPECT_EQ(find_data_root(blocked, blocked), std::nullopt);
}

// The same folder gives two answers depending on the root passed with it: with vol the search may
// climb to the volume's data folder, with inner it must not. device_folders with one argument
// takes the folder as its own root.
TEST(DeviceDataFolder, AFolderAddedAsADeviceIsItsOwnRoot) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  DeviceTree::dir(vol / ".corvalen");
  const stdfs::path inner = DeviceTree::dir(vol / "inner");
  EXPECT_EQ(find_data_root(inner, vol), vol / ".corvalen") << "a folder of the volume's device";
  EXPECT_EQ(find_data_root(inner, inner), std::nullopt) << "a device of its own";
  EXPECT_EQ(device_folders(inner), (DeviceFolders{inner, inner / ".corvalen"}));
}

TEST(DeviceLayout, FreshDeviceReadsAsLegacyScan) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  DeviceLayout l = resolve_layout(device_at(vol));
  // "legacy-scan" with schema 1 is the answer when no record could be used, even if the scan found
  // nothing. The id is then computed from label and size, and the features are the default pair.
  EXPECT_EQ(l.source, "legacy-scan");
  EXPECT_EQ(l.schema, 1);
  EXPECT_TRUE(l.legacy.empty());
  EXPECT_FALSE(l.needs_migration);
  EXPECT_TRUE(l.supported);
  EXPECT_TRUE(l.layout_error.isEmpty());
  EXPECT_EQ(l.device_id, fingerprint("SWIM", 31914983424LL));
  EXPECT_EQ(l.music_source, "root");
  EXPECT_EQ(l.relative_music(), ".");
  EXPECT_EQ(l.features, (std::set<QString>{"covers", "scene"}));
  EXPECT_FALSE(stdfs::exists(vol / ".corvalen"));  // read mode writes nothing
}

TEST(DeviceLayout, MusicFolderRules) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  struct Case {
    const char* music_dir;
    const char* override_dir;
    const char* target;
    const char* rel;
    const char* source;
  };
  // The requested folder beats the override, the override beats the automatic folder, and the
  // device root is the last resort. An override of "." normalises to an empty path but still
  // counts as a choice, so emptiness must be judged before normalising. A leading slash is dropped
  // from an override, but refused in a requested folder.
  for (auto c : std::vector<Case>{{"", "", "", ".", "root"},
                                  {"Music", "", "", "Music", "auto"},
                                  {"Music", ".", "", ".", "override"},
                                  {"Music", "/Songs/", "", "Songs", "override"},
                                  {"", "Songs", "Music", "Music", "explicit"}}) {
    DeviceLayout l = resolve_layout(device_at(vol, c.music_dir, c.override_dir), "read", std::nullopt, c.target);
    EXPECT_EQ(l.relative_music(), c.rel) << c.music_dir << "|" << c.override_dir << "|" << c.target;
    EXPECT_EQ(l.music_source, c.source) << c.music_dir << "|" << c.override_dir << "|" << c.target;
  }
  EXPECT_THROW(resolve_layout(device_at(vol, "a/../b")), std::invalid_argument);
  EXPECT_THROW(resolve_layout(device_at(vol), "read", std::nullopt, "../up"), std::invalid_argument);
  // An absolute request folder is refused like "..", not quietly made relative.
  const std::pair<const char*, const char*> absolute[] = {
      {"/Music", "'/Music'"}, {"\\Music", "'\\\\Music'"}, {" /Music", "'/Music'"}};
  // Blanks are trimmed before the check, so " /Music" is caught as well. The message shows a
  // backslash doubled, hence the four in the expected literal.
  for (const auto& [typed, shown] : absolute) {
    try {
      resolve_layout(device_at(vol), "read", std::nullopt, typed);
      ADD_FAILURE() << typed;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("布局路径不能是绝对路径: ") + shown);
    }
  }
  try {
    // An unknown mode must throw; treating it as "read" or "write" would hide a caller's typing
    // error.
    resolve_layout(device_at(vol), "readwrite");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "未知 mode: 'readwrite'");
  }
}

TEST(DeviceLayout, RecordGoesBeforeSettings) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  write_record(vol, R"({"kind": "corvalen-layout", "schema": 2,
    "device": {"id": "fp:stored", "anchor": "volume"},
    "roots": {"data": ".corvalen", "music": "Songs"},
    "music_source": "override", "features": {"covers": 1}})");
  // The automatic folder "Music" and the requested "Other" both lose to the stored "Songs". The
  // stored id likewise replaces the fingerprint.
  DeviceLayout l = resolve_layout(device_at(vol, "Music"), "read", std::nullopt, "Other");
  EXPECT_EQ(l.source, "layout");
  EXPECT_EQ(l.schema, 2);
  EXPECT_EQ(l.music_root, DeviceTree::q(vol / "Songs"));
  EXPECT_EQ(l.device_id, "fp:stored");
  EXPECT_EQ(l.music_source, "override");
  // An object of features is read by its keys; the record below gives them as a list and yields
  // the same kind of set.
  EXPECT_EQ(l.features, std::set<QString>{"covers"});
  EXPECT_TRUE(l.writable());

  // Without a stored music folder the settings decide; list features are read too.
  write_record(vol, R"({"kind": "corvalen-layout", "schema": "2", "roots": {"music": ""}, "features": ["a", "b"]})");
  DeviceLayout m = resolve_layout(device_at(vol, "Music"));
  EXPECT_EQ(m.music_root, DeviceTree::q(vol / "Music"));
  EXPECT_EQ(m.music_source, "auto");
  EXPECT_EQ(m.device_id, fingerprint("SWIM", 31914983424LL));
  EXPECT_EQ(m.features, (std::set<QString>{"a", "b"}));

  EXPECT_FALSE(m.music_recorded);

  write_record(vol, R"({"kind": "corvalen-layout", "schema": 2, "roots": {"music": "../../etc"}})");
  // A parent segment in the stored music folder throws out of resolve_layout. This differs from a
  // record the reader refuses, which comes back as a read-only layout with layout_error set.
  EXPECT_THROW(resolve_layout(device_at(vol)), std::invalid_argument);
}

TEST(DeviceLayout, ARecordedRootStaysTheMusicFolder) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  // The writer stores the root as "": with its source it is a recorded folder like any other,
  // whatever folder discovery finds later.
  write_record(vol, R"({"kind": "corvalen-layout", "schema": 2, "roots": {"data": ".corvalen", "music": ""},
    "music_source": "root"})");
  // The stored path is "" just as in the previous test, where the settings decided. What makes it
  // count as recorded here is music_source, so a writer that left the source out would let the
  // music folder move to "other".
  const DeviceLayout l = resolve_layout(device_at(vol, "other"));
  EXPECT_EQ(l.music_root, DeviceTree::q(vol));
  EXPECT_EQ(l.music_source, "root");
  EXPECT_TRUE(l.music_recorded);

  write_record(vol, R"({"kind": "corvalen-layout", "schema": 2, "roots": {"music": "Songs"}, "music_source": "auto"})");
  EXPECT_TRUE(resolve_layout(device_at(vol, "other")).music_recorded);
}

TEST(DeviceLayout, UnusableRecordsMakeTheDeviceReadOnly) {
  struct Case {
    const char* json;
    const char* error;
    const char* source;
    bool warns;
  };
  // A newer schema is still read, so the source stays "layout" and a warning is logged instead of
  // an error. The other two records are refused by the reader: the layout falls back to the scan
  // and carries the reason. All three end up unsupported, which also blocks the write mode used
  // below.
  for (auto c : std::vector<Case>{{R"({"kind": "corvalen-layout", "schema": 3})", "", "layout", true},
                                  {R"({"kind": "other", "schema": 2})", "不是 corvalen layout", "legacy-scan", false},
                                  {R"({"kind": "corvalen-layout", "schema": 2, "roots": {"data": "Data"}})",
                                   "数据目录不受支持: 'Data'", "legacy-scan", false}}) {
    DeviceTree t;
    const stdfs::path vol = t.volume("vol");
    write_record(vol, c.json);
    DeviceLayout l = resolve_layout(device_at(vol), "write");
    EXPECT_FALSE(l.supported) << c.json;
    EXPECT_FALSE(l.writable()) << c.json;
    EXPECT_EQ(l.layout_error, QString::fromUtf8(c.error)) << c.json;
    EXPECT_EQ(l.source, c.source) << c.json;
    EXPECT_EQ(DeviceTree::read(layout_path(vol)), c.json) << "write mode must leave the record untouched";
    auto warnings = t.log.messages(WARNING);
    if (c.warns) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "设备布局 schema=3 高于本版本 2，按只读处理: " + DeviceTree::q(vol));
    } else {
      EXPECT_TRUE(warnings.empty()) << c.json;
    }
  }
}

TEST(DeviceLayout, WriteModeCreatesTheRecordOnce) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  DeviceLayout first = resolve_layout(device_at(vol, "Music"), "write");
  // The returned layout describes the device as it was found, so it still says "legacy-scan" and
  // schema 1 although this same call has just written the record.
  EXPECT_EQ(first.source, "legacy-scan");
  EXPECT_EQ(first.schema, 1);
  ASSERT_TRUE(stdfs::is_regular_file(layout_path(vol)));
  Json rec = parse_json(DeviceTree::read(layout_path(vol)));
  EXPECT_EQ(rec["roots"]["music"], "Music");
  EXPECT_EQ(rec["device"]["id"], first.device_id.toStdString());
  EXPECT_EQ(rec["music_source"], "auto");

  // The automatic folder is now "Other", but the record from the first call holds "Music" and
  // wins. Without it the music folder would follow whatever was discovered last.
  DeviceLayout second = resolve_layout(device_at(vol, "Other"), "write");
  EXPECT_EQ(second.source, "layout");
  EXPECT_EQ(second.schema, 2);
  EXPECT_EQ(second.music_root, DeviceTree::q(vol / "Music"));
  EXPECT_EQ(second.data_root, first.data_root);
}

TEST(DeviceLayout, NothingIsCreatedAboveTheDeviceRoot) {
  DeviceTree t;  // no mounted volume: the folder sits on the system disk
  const stdfs::path parent = DeviceTree::dir(t.root / "parent");
  const stdfs::path dev = DeviceTree::dir(parent / "Swim");
  DeviceLayout l = resolve_layout(device_at(dev), "write");
  EXPECT_EQ(l.volume_root, DeviceTree::q(dev));
  EXPECT_EQ(l.data_root, DeviceTree::q(dev / ".corvalen"));
  EXPECT_TRUE(stdfs::is_regular_file(layout_path(dev)));
  // Both the current and the older name are checked, at each level of the temporary tree above the
  // device.
  for (const stdfs::path& above : {parent, t.root})
    for (const char* name : {".corvalen", "corvalen"}) EXPECT_FALSE(stdfs::exists(above / name)) << above;
  EXPECT_FALSE(stdfs::exists("/.corvalen"));
}

TEST(DeviceLayout, LegacyRootsAreFoundOnceAndCounted) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  const stdfs::path at_root = vol / "corvalen";
  DeviceTree::write(at_root / "playlists" / "1.json", "{}");
  // Playlists are counted by extension without regard to case, so 1.json and 2.JSON make two;
  // scene-ui.json and notes.txt do not count. In covers, the file counts and the subfolder does
  // not.
  DeviceTree::write(at_root / "playlists" / "2.JSON", "{}");
  DeviceTree::write(at_root / "playlists" / "scene-ui.json", "{}");
  DeviceTree::write(at_root / "playlists" / "notes.txt", "");
  DeviceTree::write(at_root / "manifest.json", R"({"files": {"a.mp3": {}, "b.mp3": {}}})");
  DeviceTree::write(at_root / "covers" / "1.jpg", "x");
  DeviceTree::dir(at_root / "covers" / "sub");
  // Found through music_dir and again through the first-level scan.
  const stdfs::path in_music = vol / "Music" / "corvalen";
  DeviceTree::write(in_music / "manifest.json", "not json");
  const stdfs::path scene_only = vol / "Zed" / "corvalen";
  DeviceTree::write(scene_only / "playlists" / "scene-ui.json", "{}");
  const stdfs::path migrated = vol / "Old" / "corvalen";
  DeviceTree::write(migrated / "manifest.json", R"({"files": {"x": {}}})");
  // The text marks the folder as already migrated, so it is left out of the result despite its
  // manifest entry. The closing byte is not valid UTF-8 and must not stop the text from being
  // recognised.
  DeviceTree::write(migrated / "README.txt", "此目录已迁移到 .corvalen\n\xff");
  DeviceTree::write(vol / "System Volume Information" / "corvalen" / "manifest.json", "{}");
  DeviceTree::write(vol / ".hidden" / "corvalen" / "manifest.json", "{}");
  // A link that leads off the device is not the device's data.
  DeviceTree outside;
  // This second tree also replaces the mount points, so vol is no longer a declared mount while it
  // lives. vol then counts as a folder that is its own volume root, which leads to the same paths.
  DeviceTree::write(outside.root / "corvalen" / "manifest.json", R"({"files": {"x": {}}})");
  stdfs::create_directory_symlink(outside.root, vol / "link");

  DeviceLayout l = resolve_layout(device_at(vol, "Music"));
  // The order is fixed: the device root, then the music folder, then the scan. Music/corvalen is
  // reached twice but listed once.
  ASSERT_EQ(l.legacy.size(), 3u);
  EXPECT_EQ(l.legacy[0].path, DeviceTree::q(at_root));
  EXPECT_EQ(l.legacy[0].playlists, 2);
  EXPECT_EQ(l.legacy[0].manifest_files, 2);
  EXPECT_EQ(l.legacy[0].covers, 1);
  EXPECT_GT(l.legacy[0].mtime, 0.0);
  EXPECT_EQ(l.legacy[1].path, DeviceTree::q(in_music));
  EXPECT_EQ(l.legacy[1].manifest_files, 1);  // damaged still counts as data
  EXPECT_TRUE(l.legacy[1].has_data());
  EXPECT_EQ(l.legacy[2].path, DeviceTree::q(scene_only));
  // A folder with nothing but scene-ui.json is listed, yet does not count as having data.
  EXPECT_FALSE(l.legacy[2].has_data());
  EXPECT_TRUE(l.needs_migration);

  // The folder in use is never its own legacy root, even when an older record names it.
  write_record(vol, R"({"kind": "corvalen-layout", "schema": 2})");
  DeviceLayout with_record = resolve_layout(device_at(vol, "Music"));
  EXPECT_EQ(with_record.legacy.size(), 3u);
}

TEST(DeviceLayout, FirstLevelScanStopsAfterTwoHundredEntries) {
  DeviceTree t;
  const stdfs::path vol = t.volume("vol");
  // Makes D000 to D200, which is 201 folders; the leading zeros make text order follow the
  // numbers.
  for (int i = 0; i <= 200; ++i) DeviceTree::dir(vol / QString::asprintf("D%03d", i).toStdString());
  DeviceTree::write(vol / "D199" / "corvalen" / "manifest.json", "{}");
  DeviceTree::write(vol / "d200" / "corvalen" / "manifest.json", "{}");  // case-folded it sorts last
  // After the swap D000 to D199 and d200 remain. D199 is entry 200 and is still scanned; d200 is
  // entry 201 and is passed over, although it holds the same manifest.
  stdfs::remove(vol / "D200");
  DeviceTree::dir(vol / "d200");
  DeviceLayout l = resolve_layout(device_at(vol));
  ASSERT_EQ(l.legacy.size(), 1u);
  EXPECT_EQ(l.legacy[0].path, DeviceTree::q(vol / "D199" / "corvalen"));
}

TEST(DeviceLayout, FolderAccessors) {
  DeviceLayout l;
  l.volume_root = "/media/u/SWIM";
  l.data_root = "/media/u/SWIM/.corvalen";
  l.music_root = "/elsewhere/Music";
  EXPECT_EQ(l.dir("covers"), "/media/u/SWIM/.corvalen/covers");
  EXPECT_EQ(l.dir("./playlists/"), "/media/u/SWIM/.corvalen/playlists");
  EXPECT_THROW(l.dir("../x"), std::invalid_argument);
  EXPECT_EQ(l.audio_path("a.mp3"), "/elsewhere/Music/a.mp3");
  // An empty string means the music folder lies outside the volume, while "." means it is the
  // volume root. Callers must keep the two apart.
  EXPECT_EQ(l.relative_music(), "");
  EXPECT_EQ(rel("/media/u/SWIM", "/media/u/SWIM"), ".");
  // "SWIMMER" begins with the text "SWIM" but is a sibling folder, so the comparison must end at a
  // path separator.
  EXPECT_EQ(rel("/media/u/SWIM", "/media/u/SWIMMER"), "");
  EXPECT_EQ(rel("/media/u/SWIM", "/media/u/SWIM/Music/Pop"), "Music/Pop");
}

TEST(DeviceLayout, ManifestEntriesOfAnOlderFolder) {
  struct Case {
    const char* json;
    int count;
  };
  // Only the entries of the top-level "files" object count: a repeated key counts once, a nested
  // "files" is ignored, and of two top-level ones the last wins. A "files" that is no object gives
  // 0. Text that cannot be parsed, whether cut short or led by a byte order mark, gives 1, so a
  // damaged manifest still marks the folder as holding data.
  for (auto c : std::vector<Case>{{R"({"files": {"a": {}, "b": {"files": {"x": 1}}, "a": {}}})", 2},
                                  {R"({"version": 1, "files": {"a": {}}, "files": {}})", 0},
                                  {R"({"files": []})", 0},
                                  {R"({"files": null, "other": {"a": 1}})", 0},
                                  {R"({})", 0},
                                  {R"([{"files": {"a": 1}}])", 1},
                                  {R"({"files": {"a": )", 1},
                                  {"\xEF\xBB\xBF{}", 1}}) {
    DeviceTree t;
    DeviceTree::write(t.root / "corvalen" / "manifest.json", c.json);
    EXPECT_EQ(detail::count_root(t.root / "corvalen").manifest_files, c.count) << c.json;
  }
}
