/*
 * Covers the small helpers of the migration first, namely stamp comparison, clock texts, JSON
 * reading and writing and audio listings, then plan_migration. The plan tests lay files on a
 * temporary volume, resolve its layout and check what the plan reports: older folders that take
 * part or are refused, playlist ids, conflicts and duplicate songs. The files must be there before
 * the plan is made, since it describes the volume as found.
 */
#include "application/device/device_layout_migrate.h"
#include "application/device/device_layout_migrate_support.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::DeviceTree;
using corvalen::test::MigrationVolume;
namespace stdfs = std::filesystem;

TEST(DeviceLayoutMigrateUtil, NewerComparesStampsAsText) {
  // Equal stamps count as newer, so the first argument wins a tie, and an empty stamp loses to any
  // other. In the last row the day digit decides, 2 against 1, before the hours are reached. The
  // dated rows share one offset, where text order is time order.
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"2026-01-01T00:00:00+08:00", "2026-01-01T00:00:00+08:00", true},
      {"", "2026-01-01T00:00:00+08:00", false},
      {"2026-01-01T00:00:00+08:00", "", true},
      {"2026-01-02T00:00:00+08:00", "2026-01-01T23:00:00+08:00", true},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(DeviceLayoutMigrateUtil, ClockGivesStampAndIsoTime) {
  MigrationVolume v;
  // Both texts name one fixed instant: the compact form can go into file names, the ISO form has
  // the offset.
  EXPECT_EQ(detail::stamp(), "20261217-172652");
  EXPECT_EQ(detail::now(), "2026-12-17T17:26:52+08:00");
}

TEST(DeviceLayoutMigrateUtil, ReadJsonTakesOnlyObjectsFromRegularFiles) {
  DeviceTree t;
  const stdfs::path d = DeviceTree::dir(t.root / "d");
  // Rejected are a byte order mark, a top-level list, cut-off text, and \xE9, which is a letter in
  // Latin-1 but an incomplete sequence in UTF-8.
  struct Case {
    const char* name;
    std::string bytes;
    bool object;
  } cases[] = {
      {"ok.json", "{\"a\": 1}", true},   {"bom.json", "\xEF\xBB\xBF{\"a\": 1}", false}, {"array.json", "[1]", false},
      {"broken.json", "{\"a\":", false}, {"latin1.json", "{\"a\": \"\xE9\"}", false},
  };
  for (const auto& c : cases) {
    DeviceTree::write(d / c.name, c.bytes);
    EXPECT_EQ(detail::read_json(d / c.name).has_value(), c.object) << c.name;
  }
  EXPECT_FALSE(detail::read_json(d / "missing.json"));
  // The link leads to the file accepted above, so only its being a link can explain the refusal.
  stdfs::create_symlink(d / "ok.json", d / "link.json");
  EXPECT_FALSE(detail::read_json(d / "link.json"));
}

TEST(DeviceLayoutMigrateUtil, WriteJsonCreatesFoldersAndReplacesWithIndentOne) {
  DeviceTree t;
  const stdfs::path target = t.root / "new" / "deeper" / "x.json";
  Json j = Json::object();
  j["名"] = "值";
  j["list"] = Json::array({1});
  j["empty"] = Json::object();
  // Writes go through an object rooted at the test folder, and the two folders above the target do
  // not exist yet.
  const fs::Beneath io(t.root);
  detail::write_json(io, target, j);
  EXPECT_EQ(DeviceTree::read(target), "{\n \"名\": \"值\",\n \"list\": [\n  1\n ],\n \"empty\": {}\n}");
  // The second text is much shorter than the first, so any leftover bytes would show.
  detail::write_json(io, target, Json::object());
  EXPECT_EQ(DeviceTree::read(target), "{}");
  // No temporary file may stay beside the target.
  EXPECT_EQ(DeviceTree::names(target.parent_path()), QStringList{"x.json"});
}

TEST(DeviceLayoutMigrateUtil, AudioListingsTakeRegularAudioFilesOnly) {
  DeviceTree t;
  const stdfs::path m = DeviceTree::dir(t.root / "m");
  // Four of the nine names pass. Letter case is ignored and only the last suffix counts, so
  // "e.mp3.off" fails; ".mp3" has no stem and "g." no extension.
  for (const char* name : {"a.MP3", "b.opus", "c.wma", "d.ape", "e.mp3.off", "f.flac.part", ".mp3", "g.", "h.txt"})
    DeviceTree::write(m / name, "x");
  // A folder and a link with audio names: the name alone is not enough.
  DeviceTree::dir(m / "folder.mp3");
  stdfs::create_symlink(m / "a.MP3", m / "link.mp3");
  EXPECT_EQ(detail::music_audio_names(m), (std::set<QString>{"a.MP3", "b.opus", "c.wma", "d.ape"}));
  EXPECT_EQ(detail::iter_audio(m).size(), 4u);
  EXPECT_TRUE(detail::music_audio_names(t.root / "missing").empty());
}

TEST(DeviceLayoutMigratePlan, NoOlderFolderListsTheCanonicalIdsAlone) {
  MigrationVolume v;
  MigrationVolume::put_json(v.canonical() / "playlists" / "7.json", MigrationVolume::backup("7", "", Json::array()));
  const MigrationPlan plan = plan_migration(v.layout());
  EXPECT_FALSE(plan.needed());
  // Ids are listed even when there is nothing to migrate.
  EXPECT_EQ(plan.playlist_ids, QStringList{"7"});
  EXPECT_TRUE(plan.conflicts.isEmpty());
  EXPECT_EQ(plan.canonical, DeviceTree::q(v.canonical()));
}

TEST(DeviceLayoutMigratePlan, WhichOlderFoldersTakePart) {
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> lay;
    bool part;
  } cases[] = {
      {"scene memory only", [](const stdfs::path& l) { MigrationVolume::put(l / "playlists" / "scene-ui.json", "{}"); },
       true},
      {"empty playlists folder", [](const stdfs::path& l) { DeviceTree::dir(l / "playlists"); }, false},
      {"one backup", [](const stdfs::path& l) { MigrationVolume::put(l / "playlists" / "1.json", "{}"); }, true},
  };
  for (const auto& c : cases) {
    MigrationVolume v;
    // The older folder exists in every row, so its content alone decides. An empty object as
    // backup or scene memory is enough, an empty playlists folder is not.
    DeviceTree::dir(v.legacy());
    c.lay(v.legacy());
    const MigrationPlan plan = plan_migration(v.layout());
    EXPECT_EQ(plan.needed(), c.part) << c.what;
  }
}

TEST(DeviceLayoutMigratePlan, IdsConflictsAndSummary) {
  MigrationVolume v;
  MigrationVolume::put_json(v.canonical() / "playlists" / "12.json", MigrationVolume::backup("12", "", Json::array()));
  MigrationVolume::put_json(v.legacy() / "playlists" / "12.json", MigrationVolume::backup("12", "", Json::array()));
  // The same id twice in one folder: the conflict below still names that folder once.
  MigrationVolume::put_json(v.legacy() / "playlists" / "copy.json", MigrationVolume::backup("12", "", Json::array()));
  // The ids 0 and "" count as absent, so the file name without its extension steps in and gives
  // "9" and "A".
  MigrationVolume::put(v.legacy() / "playlists" / "9.json", "{\"id\": 0, \"name\": \"x\"}");
  MigrationVolume::put(v.legacy() / "playlists" / "A.JSON", "{\"id\": \"\", \"name\": \"x\"}");
  MigrationVolume::put(v.legacy() / "playlists" / "10.json", "{\"id\": 10}");
  // Neither this nor the next file adds an id: one is not an object, the other is scene memory,
  // whatever id it holds.
  MigrationVolume::put(v.legacy() / "playlists" / "list.json", "[1]");
  MigrationVolume::put(v.legacy() / "playlists" / "scene-ui.json", "{\"id\": \"scene\"}");

  const MigrationPlan plan = plan_migration(v.layout());
  ASSERT_TRUE(plan.needed());
  // Ids are sorted as text, which puts "10" and "12" before "9".
  EXPECT_EQ(plan.playlist_ids, (QStringList{"10", "12", "9", "A"}));
  const QString c = DeviceTree::q(v.canonical()), l = DeviceTree::q(v.legacy());
  EXPECT_EQ(plan.conflicts, QStringList{"playlist 12: 多个根 ['" + c + "', '" + l + "']"});
  EXPECT_EQ(plan.summary(), "canonical=" + c + " legacy=1 playlists=4 conflicts=1 duplicate_audio=0");
}

TEST(DeviceLayoutMigratePlan, DuplicateAudioNeedsNameSizeAndContent) {
  MigrationVolume v;
  // Gives the older folder something to migrate, so that the songs beside it are compared with the
  // music folder.
  MigrationVolume::put(v.legacy() / "manifest.json", "{\"files\": {\"a\": {}}}");
  MigrationVolume::put(v.music / "Song.mp3", "same");
  MigrationVolume::put(v.music / "Other.mp3", "abcd");
  MigrationVolume::put(v.vol / "SONG.MP3", "same");   // same name in other case, same content
  MigrationVolume::put(v.vol / "other.mp3", "abce");  // same name and size, other content
  // Same bytes as Song.mp3, but the ".off" suffix keeps it out of the audio listing.
  MigrationVolume::put(v.vol / "song.mp3.off", "same");
  const MigrationPlan plan = plan_migration(v.layout());
  ASSERT_EQ(plan.duplicate_audio.size(), 1u);
  const Json& d = plan.duplicate_audio[0];
  EXPECT_EQ(d["name"], "SONG.MP3");
  EXPECT_EQ(d["size"], 4);
  // The copy outside the music folder is the duplicate, and the one inside it is kept.
  EXPECT_EQ(d["duplicate"], (v.vol / "SONG.MP3").string());
  EXPECT_EQ(d["kept"], (v.music / "Song.mp3").string());
}

TEST(DeviceLayoutMigratePlan, NoDuplicatesWhenTheMusicFolderIsTheVolumeOrEmpty) {
  MigrationVolume v;
  MigrationVolume::put(v.vol / "a.mp3", "x");
  MigrationVolume::put(v.legacy() / "manifest.json", "{\"files\": {\"a\": {}}}");
  devices::DiscoveredDevice d = v.device();
  // The music folder becomes the volume itself, where a.mp3 would otherwise be compared with
  // itself.
  d.music_dir.clear();
  EXPECT_TRUE(plan_migration(devices::resolve_layout(d)).duplicate_audio.empty());
  EXPECT_TRUE(plan_migration(v.layout()).duplicate_audio.empty());  // Music holds nothing
}

TEST(DeviceLayoutMigratePlan, OlderFoldersBehindLinksOrOffTheVolumeAreRefused) {
  MigrationVolume v;
  // A "corvalen" folder outside the volume, and a link inside the volume that leads to it.
  const stdfs::path outside = DeviceTree::dir(v.tree.root / "outside" / "corvalen");
  MigrationVolume::put(outside / "manifest.json", "{\"files\": {\"a.mp3\": {}}}");
  // Two songs with equal name and content: accepting the outside folder would report a duplicate.
  MigrationVolume::put(outside.parent_path() / "a.mp3", "x");
  MigrationVolume::put(v.music / "a.mp3", "x");
  stdfs::create_directory_symlink(outside, v.music_legacy());
  devices::DeviceLayout layout = v.layout();
  // Resolving the layout already leaves out the linked folder, so the next step adds it by hand to
  // reach the plan's own check.
  EXPECT_TRUE(layout.legacy.empty());
  // Whoever hands in such folders anyway (a layout built elsewhere) gets them refused.
  for (const stdfs::path& p : {outside, v.music_legacy()}) layout.legacy.push_back({DeviceTree::q(p), 1, 0, 1});
  const MigrationPlan plan = plan_migration(layout);
  EXPECT_FALSE(plan.needed());
  // Both are listed: the folder off the volume and the link that leads to it.
  ASSERT_EQ(plan.refused.size(), 2u);
  EXPECT_TRUE(plan.duplicate_audio.empty());  // the folders beside them are never compared
}
