/*
 * Checks how playlist backups on a device become scenes, and which files those scenes cover.
 * load_scenes turns the backups planted through VisibilityDevice into Scene values with an id, a
 * name and a set of member file names. managed_members, visible_members and scene_ids then work on
 * such a list alone, so their test builds it by hand without a device.
 */
#include "application/scenes/visibility_scenes.h"

#include "support/visibility_device.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::VisibilityDevice;

namespace {

// Builds a set, so order and repeats play no part in the comparisons below.
QSet<QString> names(std::initializer_list<const char*> items) {
  QSet<QString> out;
  for (const char* s : items) out.insert(QString::fromUtf8(s));
  return out;
}

}  // namespace

TEST(VisibilityScenesLoad, ADeviceWithoutBackupsHasNoScenes) {
  VisibilityDevice dev;
  EXPECT_TRUE(load_scenes(dev.folders()).empty());
  EXPECT_TRUE(dev.messages(WARNING).isEmpty());
  EXPECT_FALSE(std::filesystem::exists(dev.data()));
}

// Ids are trimmed and turned into text before sorting, so the order is "10", "12", "2", "t" and
// not numeric. A null, zero or blank id leaves no scene, which takes the seven backups down to
// four.
TEST(VisibilityScenesLoad, IdsNamesAndMembersAreCleanedAndSortedAsText) {
  VisibilityDevice dev;
  dev.backup("p1", 12, "", {"a.mp3"});
  dev.backup("p2", "  2 ", "Two", {" b.mp3 ", "b.mp3", "", "   "});
  dev.backup("p3", "10", "十", {"A.mp3"});
  dev.backup("p4", nullptr, "无标识", {"x.mp3"});
  dev.backup("p5", 0, "零", {"y.mp3"});
  dev.backup("p6", "   ", "", {"z.mp3"});
  // Written as raw JSON to get a missing name and odd tracks: the null and the absent device_name
  // add no member, and the number 5 becomes "5".
  dev.write_data("playlists/p7.json",
                 R"({"id": "t", "tracks": [{"device_name": null}, {"other": 1}, {"device_name": 5}]})");
  // The screen's memory lies in the same folder as the backups; it must give neither a scene nor a
  // warning.
  dev.write_data("playlists/scene-ui.json", R"({"version": 1})");

  const std::vector<Scene> scenes = load_scenes(dev.folders());
  ASSERT_EQ(scenes.size(), 4u);
  EXPECT_EQ(scenes[0], (Scene{"10", "十", names({"A.mp3"})}));
  EXPECT_EQ(scenes[1], (Scene{"12", "12", names({"a.mp3"})})) << "no name: the id";
  EXPECT_EQ(scenes[2], (Scene{"2", "Two", names({"b.mp3"})}));
  EXPECT_EQ(scenes[3], (Scene{"t", "t", names({"5"})}));

  const QStringList warnings = dev.messages(WARNING);
  // One warning per skipped backup, in the order p4, p5, p6; p6 has no name either and is shown as
  // '?'.
  EXPECT_EQ(warnings,
            (QStringList{"歌单备份缺少 id，无法作为场景，已跳过：'无标识'",
                         "歌单备份缺少 id，无法作为场景，已跳过：'零'", "歌单备份缺少 id，无法作为场景，已跳过：'?'"}));
}

// The members of the user playlists are taken out of each device-songs scene: {a, b, c} without
// {A, b, d} leaves {a, c}, and {b, d} leaves nothing.
TEST(VisibilityScenesLoad, TheDeviceSongsSceneLosesExactlyTheUserMembers) {
  VisibilityDevice dev;
  dev.backup("a", "device-songs", "设备已有歌曲", {"a.mp3", "b.mp3", "c.mp3"});
  dev.backup("b", "device-songs", "设备已有歌曲", {"b.mp3", "d.mp3"});
  dev.backup("c", "u1", "U1", {"A.mp3", "b.mp3"});
  dev.backup("d", "u2", "U2", {"d.mp3"});
  const std::vector<Scene> scenes = load_scenes(dev.folders());
  ASSERT_EQ(scenes.size(), 4u);
  EXPECT_EQ(scenes[0].id, DEVICE_SONGS_SCENE_ID);
  EXPECT_EQ(scenes[0].members, names({"a.mp3", "c.mp3"})) << "A.mp3 removes nothing: names are exact";
  EXPECT_EQ(scenes[1].id, DEVICE_SONGS_SCENE_ID) << "stable order of equal ids";
  EXPECT_TRUE(scenes[1].members.isEmpty()) << "kept even when nothing remains";
  EXPECT_EQ(scenes[2].members, names({"A.mp3", "b.mp3"}));

  // With no user playlist on the device there is nothing to take out.
  VisibilityDevice alone;
  alone.backup("a", "device-songs", "设备已有歌曲", {"a.mp3", "b.mp3"});
  ASSERT_EQ(load_scenes(alone.folders()).size(), 1u);
  EXPECT_EQ(load_scenes(alone.folders())[0].members, names({"a.mp3", "b.mp3"}));
}

TEST(VisibilityScenesMembers, VisibleAndManagedSetsFollowTheChecks) {
  const std::vector<Scene> scenes = {
      {"a", "A", names({"shared.mp3", "a.mp3"})},
      {"b", "B", names({"shared.mp3", "b.mp3"})},
  };
  EXPECT_TRUE(managed_members({}).isEmpty());
  EXPECT_EQ(managed_members(scenes), names({"shared.mp3", "a.mp3", "b.mp3"}));
  EXPECT_TRUE(visible_members(scenes, {}).isEmpty());
  // "gone" matches no scene and is ignored.
  const QSet<QString> visible = visible_members(scenes, {"a", "gone"});
  EXPECT_EQ(visible, names({"shared.mp3", "a.mp3"})) << "a file of a checked scene stays visible";
  // Managed minus visible gives the files to park. shared.mp3 is not among them, because the
  // checked scene "a" holds it too.
  EXPECT_EQ(managed_members(scenes) - visible, names({"b.mp3"})) << "only the unchecked scene's own file parks";
  EXPECT_EQ(visible_members(scenes, {"a", "b"}), managed_members(scenes));
  EXPECT_EQ(scene_ids(scenes), (QStringList{"a", "b"}));
}
