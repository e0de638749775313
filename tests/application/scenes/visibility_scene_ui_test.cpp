/*
 * Checks how the scene screen's memory (checked scene ids, guide flag and device mode) is stored
 * in one JSON file in a device's data folder and read back. Each test builds its own
 * VisibilityDevice, then either writes through the save functions or plants raw bytes with
 * write_data. It compares the file's exact bytes, the captured log messages, or what load_scene_ui
 * and load_scene_mode return. Those two loaders read the same file separately, so a change to one
 * field is checked against the other loader too.
 */
#include "application/scenes/visibility_scene_ui.h"

#include "support/device_io_support.h"
#include "support/visibility_device.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::join_lines;
using corvalen::test::VisibilityDevice;
namespace stdfs = std::filesystem;

namespace {

// Spelled out by hand rather than taken from scene_ui_path, so that the first test can compare
// that function with a path it did not produce itself.
stdfs::path ui_file(const VisibilityDevice& dev) { return dev.data() / "playlists" / "scene-ui.json"; }

}  // namespace

TEST(VisibilitySceneUiSave, WritesTheFixedLayoutAndLogsWhatItWrote) {
  VisibilityDevice dev;
  // With no data folder yet both loaders give their defaults, and reading must not create the
  // folder.
  EXPECT_EQ(load_scene_ui(dev.data()), SceneUiMemory());
  EXPECT_FALSE(load_scene_mode(dev.data()).has_value());
  EXPECT_FALSE(stdfs::exists(dev.data()));

  // The list is stored as given: the repeated "a" and the order both survive.
  save_scene_ui(dev.io(), dev.data(), QStringList{"a", "场景", "a"}, true, SCENE_MODE_SCENE);
  EXPECT_EQ(scene_ui_path(dev.data()), ui_file(dev));
  // The comparison is byte for byte, so key order, indentation and unescaped Chinese text are all
  // fixed. The timestamp is the same after both saves, so the test relies on a clock that stands
  // still.
  EXPECT_EQ(
      VisibilityDevice::read(ui_file(dev)),
      join_lines({"{", " \"version\": 1,", " \"guide_seen\": true,", " \"checked\": [", "  \"a\",", "  \"场景\",",
                  "  \"a\"", " ],", " \"updated_at\": \"2026-12-19T14:05:09+00:00\",", " \"mode\": \"scene\"", "}"},
                 "\n"));
  EXPECT_EQ(dev.messages(INFO).last(),
            QStringLiteral("界面记忆已写: %1 checked=['a', '场景', 'a'] guide_seen=True mode=scene")
                .arg(fs::from_path(ui_file(dev))));

  // No checked list is written as null, not as an empty list. A mode that is passed but cannot be
  // stored drops the key, whereas leaving the argument out keeps the stored mode (see
  // PartialWritersKeepWhatTheyDoNotChange).
  save_scene_ui(dev.io(), dev.data(), std::nullopt, false, QStringLiteral("recovery"));
  EXPECT_EQ(VisibilityDevice::read(ui_file(dev)),
            join_lines({"{", " \"version\": 1,", " \"guide_seen\": false,", " \"checked\": null,",
                        " \"updated_at\": \"2026-12-19T14:05:09+00:00\"", "}"},
                       "\n"))
      << "a mode that cannot be stored is left out, and the stored one is lost with it";
  EXPECT_TRUE(dev.messages(INFO).last().endsWith("checked=None guide_seen=False mode=None"));
}

TEST(VisibilitySceneUiSave, AFailedWriteLeavesTheOldMemoryIntact) {
  VisibilityDevice dev;
  save_scene_ui(dev.io(), dev.data(), QStringList{"a"}, true, SCENE_MODE_NORMAL);
  const std::string before = VisibilityDevice::read(ui_file(dev));
  // Declared after the first save, which has to succeed to leave bytes to compare, and kept as a
  // named object so that it lives through the update below.
  const test::FailingWrite failing("scene-ui.json");
  EXPECT_THROW(update_scene_ui_checked(dev.io(), dev.data(), QStringList{}), stdfs::filesystem_error);
  EXPECT_EQ(VisibilityDevice::read(ui_file(dev)), before);
}

TEST(VisibilitySceneUiLoad, StoredShapesReadTolerantly) {
  // Values of the wrong kind fall back one by one. The flag goes by truthiness: "yes" and [0] read
  // as true, 0 and null as false. The mode must match exactly, so "Scene" gives none. In ["场景",
  // "", 7] the empty text is dropped and 7 becomes "7". JSON that parses but has the wrong shape,
  // such as [1, 2], is silent; text refused by the parser, a byte-order mark included, warns.
  struct Case {
    const char* label;
    std::string bytes;
    // None means no choice is remembered; an empty list means that nothing is checked.
    std::optional<QStringList> checked;
    bool guide_seen;
    std::optional<QString> mode;
    bool warned;
  } cases[] = {
      {"empty object", "{}", std::nullopt, false, std::nullopt, false},
      {"a list", "[1, 2]", std::nullopt, false, std::nullopt, false},
      {"broken JSON", "{\"checked\": [", std::nullopt, false, std::nullopt, true},
      {"byte-order mark", "\xEF\xBB\xBF{\"guide_seen\": true}", std::nullopt, false, std::nullopt, true},
      {"checked text", R"({"checked": "a", "guide_seen": "yes", "mode": "Scene"})", std::nullopt, true, std::nullopt,
       false},
      {"checked number", R"({"checked": 3, "guide_seen": 0, "mode": "recovery"})", std::nullopt, false, std::nullopt,
       false},
      {"checked object", R"({"checked": {"a": 1}, "guide_seen": null, "mode": null})", std::nullopt, false,
       std::nullopt, false},
      {"checked list", R"({"checked": ["场景", "", 7], "guide_seen": [0], "mode": "normal"})", QStringList{"场景", "7"},
       true, QStringLiteral("normal"), false},
      {"empty checks", R"({"checked": [], "mode": "scene"})", QStringList{}, false, QStringLiteral("scene"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new device for each case, so that warnings of earlier cases are not counted.
    VisibilityDevice dev;
    dev.write_data("playlists/scene-ui.json", c.bytes);
    EXPECT_EQ(load_scene_ui(dev.data()), (SceneUiMemory{c.checked, c.guide_seen}));
    EXPECT_EQ(load_scene_mode(dev.data()), c.mode);
    const QStringList warnings = dev.messages(WARNING);
    if (c.warned) {
      // ASSERT stops here on a wrong count, before warnings[0] could index an empty list. The two
      // reads are load_scene_ui and load_scene_mode above.
      ASSERT_EQ(warnings.size(), 2) << "one per read";
      EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("scene-ui.json 损坏，按「无界面记忆」处理：") +
                                         fs::from_path(ui_file(dev)) + " ("));
    } else {
      EXPECT_TRUE(warnings.isEmpty());
    }
  }
}

// The steps build on one another: each expectation includes what earlier calls left in the file,
// so their order matters.
TEST(VisibilitySceneUiSave, PartialWritersKeepWhatTheyDoNotChange) {
  VisibilityDevice dev;
  save_scene_ui(dev.io(), dev.data(), QStringList{"a"}, true, SCENE_MODE_NORMAL);

  save_scene_ui(dev.io(), dev.data(), QStringList{"b"}, false);
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_NORMAL) << "no mode given: the stored one stays";

  // None is a value to store here, not a request to leave the list alone: "b" is gone afterwards,
  // while the flag stays false.
  update_scene_ui_checked(dev.io(), dev.data(), std::nullopt);
  EXPECT_EQ(load_scene_ui(dev.data()), (SceneUiMemory{std::nullopt, false}));
  // Sets the flag and replaces the checked list in the same write.
  mark_scene_guide_seen(dev.io(), dev.data(), QStringList{"c"});
  EXPECT_EQ(load_scene_ui(dev.data()), (SceneUiMemory{QStringList{"c"}, true}));
  update_scene_ui_checked(dev.io(), dev.data(), QStringList{});
  EXPECT_EQ(load_scene_ui(dev.data()), (SceneUiMemory{QStringList{}, true})) << "the guide flag stays";
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_NORMAL);

  save_scene_mode(dev.io(), dev.data(), SCENE_MODE_SCENE);
  EXPECT_EQ(load_scene_ui(dev.data()), (SceneUiMemory{QStringList{}, true})) << "only the mode changes";
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_SCENE);

  const std::string before = VisibilityDevice::read(ui_file(dev));
  try {
    // Unlike save_scene_ui, which leaves such a mode out, this call throws, and the file must
    // still hold its earlier bytes.
    save_scene_mode(dev.io(), dev.data(), MODE_RECOVERY);
    ADD_FAILURE() << "recovery is never stored";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "未知设备模式: 'recovery'");
  }
  EXPECT_EQ(VisibilityDevice::read(ui_file(dev)), before);
}

TEST(VisibilitySceneUiSave, ADamagedMemoryIsReplacedFromNothing) {
  VisibilityDevice dev;
  // Only the closing brace is missing, yet neither value is salvaged: the update starts from
  // defaults, so the flag ends as false and the mode as none.
  dev.write_data("playlists/scene-ui.json", "{\"guide_seen\": true, \"mode\": \"scene\"");
  update_scene_ui_checked(dev.io(), dev.data(), QStringList{"a"});
  EXPECT_EQ(load_scene_ui(dev.data()), (SceneUiMemory{QStringList{"a"}, false}));
  EXPECT_FALSE(load_scene_mode(dev.data()).has_value());
}
