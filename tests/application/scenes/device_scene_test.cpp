/*
 * Checks that a DeviceScene, built from nothing but a pair of folder paths, reads and changes a
 * device's scene state through one handle. The tests put playlist backups, song files and raw JSON
 * records on a VisibilityDevice, call the handle, and compare its answers with what is on disk.
 * Two records carry the state: parked.json, the log of what is parked and checked, and
 * playlists/scene-ui.json, which remembers the checks, the guide flag and the mode. Reading must
 * leave the memory as it was, while writing must wait for the device lock.
 */
#include "application/scenes/device_scene.h"

#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_cleanup.h"
#include "application/scenes/visibility_mode.h"
#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scene_ui.h"
#include "domain/device_data.h"
#include "support/visibility_engine_support.h"
#include "support/waiting_work.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <list>
#include <sys/file.h>

using namespace corvalen;
using namespace corvalen::application;
using namespace corvalen::test;
namespace stdfs = std::filesystem;

TEST(DeviceScene, MissingFolderReadsAsEmpty) {
  VisibilityDevice dev;
  const DeviceScene scene(devices::device_folders(dev.root / "nowhere"));
  // The data folder follows from the root path alone, so the handle can name it although neither
  // folder exists.
  EXPECT_EQ(scene.folders, (devices::DeviceFolders{dev.root / "nowhere", dev.root / "nowhere" / ".corvalen"}));
  EXPECT_TRUE(scene.scenes().empty());
  EXPECT_TRUE(scene.checked().isEmpty());
  EXPECT_EQ(scene.recover(), std::nullopt);
  EXPECT_FALSE(scene.has_restorable_off());
  // A missing folder is an ordinary empty state and stays silent, unlike the unreadable log in the
  // next test.
  EXPECT_TRUE(dev.messages(WARNING).isEmpty());
}

TEST(DeviceScene, UnreadableDeviceRendersWithNothingChecked) {
  VisibilityDevice dev;
  // The backup gives the empty result below its meaning: with no checks recorded, each scene
  // counts as checked, so "a" would show if the failed read were taken for an absent log.
  dev.backup("a", "a", "A", {"a.mp3"});
  // The parking log is a link to itself: looking at it fails with ELOOP, which is no absence.
  stdfs::create_directories(dev.data());
  stdfs::create_symlink("parked.json", dev.data() / "parked.json");
  const DeviceScene scene(dev.folders());
  // The free function lets the error out, which proves that the read really fails here and that
  // checked() is what turns it into an empty set.
  ASSERT_THROW((void)resolve_checked_ids(dev.folders()), std::system_error);
  EXPECT_TRUE(scene.checked().isEmpty());
  const auto warnings = dev.log.of("corvalen.application.device_scene", WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.startsWith("读取场景勾选态失败（按无勾选渲染）："));
}

// The checks as the parking log has them, read only: a disagreeing memory stays on disk.
TEST(DeviceScene, TheChecksAreReadAndTheMemoryLeftAlone) {
  // The log wins over the memory. In the last row the log holds null, which stands for every
  // scene, so both "a" and "b" show although the memory lists none.
  const struct {
    const char* memory;
    const char* log_checked;
    QSet<QString> shown;
  } cases[] = {
      {R"({"checked": ["a", "b"], "guide_seen": true})", R"(["b"])", {"b"}},
      {R"({"checked": ["b"]})", R"(["b"])", {"b"}},
      {R"({"checked": [], "mode": "scene"})", "null", {"a", "b"}},
  };
  for (const auto& c : cases) {
    VisibilityDevice dev;
    dev.backup("a", "a", "A", {"a.mp3"});
    dev.backup("b", "b", "B", {"b.mp3"});
    // The checks are spliced in as raw JSON, so that the last row stores a real null and not the
    // string "null".
    dev.write_data("parked.json", std::string(R"({"state": "stable", "checked": )") + c.log_checked + "}");
    dev.write_data("playlists/scene-ui.json", c.memory);
    const DeviceScene scene(dev.folders());
    // The bytes are taken before checked() runs, because that call is the one that might bring the
    // memory in line with the log.
    const std::string before = VisibilityDevice::read(scene.scene_ui_file());
    EXPECT_EQ(scene.checked(), c.shown) << c.memory;
    EXPECT_EQ(VisibilityDevice::read(scene.scene_ui_file()), before) << c.memory;
    EXPECT_TRUE(dev.messages(WARNING).isEmpty()) << c.memory;
  }
  // An unreadable parking log (a link to itself) renders as nothing checked.
  VisibilityDevice dev;
  dev.backup("a", "a", "A", {"a.mp3"});
  // The link can be made without creating the data folder first, since writing the backup has
  // already done so.
  stdfs::create_symlink("parked.json", dev.data() / "parked.json");
  EXPECT_TRUE(DeviceScene(dev.folders()).checked().isEmpty());
  EXPECT_EQ(dev.log.of("corvalen.application.device_scene", WARNING).size(), 1u);
}

TEST(DeviceScene, SetCheckedKeepsOrReplacesTheGuideFlagAndKeepsTheMode) {
  struct Case {
    // An absent value means different things for the two arguments: absent checks are stored as
    // "no list", replacing ["b"], while an absent guide flag keeps the stored true. The last row
    // shows that an empty list is stored as a list and is not the same as no list.
    std::optional<QStringList> checked;
    std::optional<bool> guide_seen;
    SceneUiMemory expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {std::nullopt, true}},
      {QStringList{"a"}, false, {QStringList{"a"}, false}},
      {QStringList{}, true, {QStringList{}, true}},
  };
  for (const Case& c : cases) {
    VisibilityDevice dev;
    dev.write_data("playlists/scene-ui.json", R"({"checked": ["b"], "guide_seen": true, "mode": "scene"})");
    const DeviceScene scene(dev.folders());
    scene.set_checked(c.checked, c.guide_seen);
    EXPECT_EQ(scene.ui_checked(), (std::pair{c.expected.checked, c.expected.guide_seen}));
    // The mode lives in the same file as the checks, so a write that rebuilt the file from its two
    // arguments alone would lose it.
    EXPECT_EQ(scene.mode(), SCENE_MODE_SCENE);
  }
}

TEST(DeviceScene, UnknownModeIsRefusedAndNothingIsWritten) {
  VisibilityDevice dev;
  dev.write_data("playlists/scene-ui.json", R"({"mode": "normal"})");
  const std::string before = VisibilityDevice::read(scene_ui_path(dev.data()));
  const DeviceScene scene(dev.folders());
  // Recovery is a state that detect_mode derives from an unfinished change in parked.json, not a
  // choice to be stored, so set_mode refuses it before writing.
  EXPECT_THROW(scene.set_mode(MODE_RECOVERY), std::invalid_argument);
  EXPECT_EQ(VisibilityDevice::read(scene.scene_ui_file()), before);
  scene.set_mode(SCENE_MODE_SCENE);
  EXPECT_EQ(scene.mode(), SCENE_MODE_SCENE);
}

TEST(DeviceScene, ChangeRecoveryAndRestoreGoThroughTheHandle) {
  VisibilityDevice dev;
  dev.backup("a", "a", "A", {"a.mp3"});
  dev.backup("b", "b", "B", {"b.mp3"});
  write_all(dev, {"a.mp3", "b.mp3"});
  const DeviceScene scene(dev.folders());
  std::vector<int64_t> dones;
  const VisibilityReport report = scene.apply(QStringList{"a"}, [&](int64_t d, int64_t) { dones.push_back(d); });
  EXPECT_TRUE(report.ok);
  // Only b.mp3 has to be parked, so there is one step of one; the second 1 is the closing call
  // that repeats the final count.
  EXPECT_EQ(dones, (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(scene.checked(), QSet<QString>{"a"});
  EXPECT_EQ(scene.detect_mode(), SCENE_MODE_SCENE);
  EXPECT_EQ(scene.parked().parked.keys(), QStringList{"b.mp3.off"});
  // The change ended with a stable log, so there is nothing to recover, even though b.mp3.off is
  // still there to restore.
  EXPECT_EQ(scene.recover(true), std::nullopt);
  EXPECT_TRUE(scene.has_restorable_off());

  // This replaces the finished log with one of a change cut off on its way to no checks, with
  // ["a"] as the state to go back to. The files on the device stay as they were.
  dev.write_data("parked.json", R"({"state": "applying", "checked": [], "previous_checked": ["a"]})");
  EXPECT_EQ(scene.detect_mode(), MODE_RECOVERY);
  EXPECT_EQ(scene.recovery_progress(), (std::pair<int64_t, int64_t>{0, 1}));
  const std::optional<VisibilityReport> rolled = scene.recover(true);
  ASSERT_TRUE(rolled);
  // The recovery went back to previous_checked; finishing the interrupted change would have
  // reported an empty list.
  EXPECT_EQ(rolled->checked, QStringList{"a"});

  const RestoreReport restored = scene.restore_normal();
  // Only b.mp3.off needs its visible name back, as a.mp3 was never parked.
  EXPECT_EQ(restored.restored, 1);
  EXPECT_EQ(scene.mode(), SCENE_MODE_NORMAL);
  EXPECT_EQ(files_on(dev), (std::set<std::string>{"a.mp3", "b.mp3"}));
}

TEST(DeviceScene, CleanupMatchesTheDirectCallWithoutProgress) {
  VisibilityDevice dev;
  // Two bytes, to agree with the size in the manifest. The manifest knows the song by its visible
  // name, a.mp3, so the parked file has to be matched without its ".off".
  dev.write("a.mp3.off", "12");
  dev.write_data("manifest.json", R"({"version": 1, "files": {"a.mp3": {"size": 2, "sha256": "ab"}}})");
  const CleanupReport report =
      DeviceScene(dev.folders()).cleanup_parked([](const domain::DeviceFile& record) { return record.sha256 == "ab"; });
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.count, 1);
  EXPECT_EQ(report.bytes_released, 2);
  EXPECT_FALSE(dev.exists("a.mp3.off"));
}

TEST(DeviceScene, ManagedMembersOfAnyRangeNeedNoDevice) {
  // A std::list shows that the function does not depend on a vector, and s.mp3, held by both
  // scenes, comes out once.
  const std::list<Scene> scenes = {{"a", "A", {"x.mp3", "s.mp3"}}, {"b", "B", {"s.mp3"}}};
  EXPECT_EQ(DeviceScene::managed_members(scenes), (QSet<QString>{"x.mp3", "s.mp3"}));
}

// Every step that writes the ticks (the user's tick change, the panel's memory, the guide's seen
// mark, the mode) waits while another process holds the device: it writes nothing until the
// holder lets go, then writes what it was asked.
TEST(DeviceScene, TheTicksAreWrittenOnlyUnderTheDeviceLock) {
  using Step = std::function<void(const DeviceScene&, const devices::DeviceLockWait&)>;
  // Each step must alter a record from the starting state, in which "a" is ticked and the mode is
  // scene; one that asked for what is already stored would fail the final comparison.
  const struct {
    const char* what;
    Step step;
  } steps[] = {
      {"a tick change",
       [](const DeviceScene& s, const devices::DeviceLockWait& w) {
         apply_ticks(s.folders, {{"b", true}}, nullptr, w);
       }},
      {"the panel's memory",
       [](const DeviceScene& s, const devices::DeviceLockWait& w) {
         s.set_checked(QStringList{"a", "b"}, std::nullopt, w);
       }},
      {"the guide's seen mark", [](const DeviceScene& s, const devices::DeviceLockWait& w) { s.mark_guide_seen(w); }},
      {"the mode", [](const DeviceScene& s, const devices::DeviceLockWait& w) { s.set_mode(SCENE_MODE_NORMAL, w); }},
  };
  for (const auto& c : steps) {
    SCOPED_TRACE(c.what);
    VisibilityDevice dev;
    dev.backup("a", "a", "A", {"a.mp3"});
    dev.backup("b", "b", "B", {"b.mp3"});
    write_all(dev, {"a.mp3", "b.mp3"});
    ASSERT_TRUE(apply_visibility(dev.folders(), QStringList{"a"}).ok);
    const DeviceScene scene(dev.folders());
    const auto records = [&] {
      return std::make_pair(VisibilityDevice::read(dev.data() / "parked.json"),
                            VisibilityDevice::read(scene.scene_ui_file()));
    };
    const auto before = records();

    // Another open of the lock file holds it as another process would.
    fs::UniqueFd held(::open((dev.data() / domain::DEVICE_LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // flock ties a lock to the open file and not to the process, so this descriptor shuts out the
    // step's own open of the lock file even though both are in one process.
    ASSERT_TRUE(held && ::flock(held.get(), LOCK_EX) == 0);
    test::WaitingWork work([&](const test::WaitingWork::Notice& on_wait) {
      c.step(scene, devices::DeviceLockWait{{}, on_wait, false});
    });
    // This has to come before the records are compared: unchanged records prove nothing until the
    // step is known to have reached the lock.
    ASSERT_TRUE(work.waits());
    EXPECT_EQ(records(), before);
    EXPECT_EQ(files_on(dev), expected_files({"a.mp3"}, {"b.mp3"}));
    // Closing the descriptor gives up the lock and lets the step go on.
    held.reset();
    // finish() comes before the last read of the records, so that the step is done writing. The
    // list also shows that the wait was announced exactly once.
    EXPECT_EQ(work.finish(), QStringList{devices::waiting_text(dev.root)});
    EXPECT_NE(records(), before);
  }
}
