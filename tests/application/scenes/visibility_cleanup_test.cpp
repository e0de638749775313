#include "application/scenes/visibility_cleanup.h"

#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scene_ui.h"
#include "storage/manifest.h"
#include "support/device_io_support.h"
#include "support/visibility_device.h"

#include <gtest/gtest.h>

#include <set>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::VisibilityDevice;
namespace stdfs = std::filesystem;

namespace {

// A manifest that records the given device names.
void manifest_of(const VisibilityDevice& dev, std::initializer_list<const char*> names) {
  Json files = Json::object();
  for (const char* n : names) files[n] = Json{{"size", 1}};
  dev.write_data("manifest.json", dump_json(Json{{"version", 1}, {"files", files}}));
}

std::set<QString> manifest_names(const VisibilityDevice& dev) {
  std::set<QString> out;
  for (const auto& [name, record] : storage::load_manifest(dev.data()).files) out.insert(name);
  return out;
}

}  // namespace

TEST(VisibilityCleanup, EachKindOfParkedCopyIsHandledByTheDisk) {
  VisibilityDevice dev;
  dev.write("same.mp3.off", "12345");
  dev.write("same.mp3", "12345");
  dev.write("diff.mp3.off", "aaaaa");
  dev.write("diff.mp3", "bbbbb");
  dev.write("lone.mp3.off", "123");
  dev.write("Album/x.flac.off", "1234567");
  dev.write("notes.txt.off", "mine");
  dev.write("folder.m4a.off", "1");
  stdfs::create_directories(dev.root / "folder.m4a");
  dev.write("kept.mp3", "visible");
  manifest_of(dev, {"same.mp3", "diff.mp3", "lone.mp3", "Album/x.flac", "gone.mp3", "kept.mp3", "other.mp3"});
  dev.write_data("parked.json", R"({"state": "applying", "checked": ["a"], "previous_checked": [], "done": 4,
      "parked": {"diff.mp3.off": {"scene": "s1", "original": "diff.mp3", "parked_at": "then"},
                 "notes.txt.off": {"scene": "s1"}, "lone.mp3.off": {"scene": "s2"},
                 "gone.mp3.off": {"original": ""}, "kept.mp3.off": {"original": "kept.mp3"}}})");
  dev.write_data("playlists/scene-ui.json", R"({"checked": ["a"], "guide_seen": true, "mode": "scene"})");

  std::vector<std::pair<int64_t, int64_t>> calls;
  const CleanupReport report = cleanup_parked(dev.folders(), [&](int64_t d, int64_t t) { calls.emplace_back(d, t); });

  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.count, 3);
  EXPECT_EQ(report.bytes_released, 5 + 3 + 7);
  EXPECT_EQ(report.error, QString());
  EXPECT_EQ(report.conflicts, (QStringList{"diff.mp3.off", "folder.m4a.off"}));
  // Walk order: Album/x.flac.off comes after the top-level files.
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));

  for (const char* gone : {"same.mp3.off", "lone.mp3.off", "Album/x.flac.off"}) EXPECT_FALSE(dev.exists(gone)) << gone;
  for (const char* stays : {"same.mp3", "diff.mp3.off", "diff.mp3", "notes.txt.off", "folder.m4a.off", "kept.mp3"})
    EXPECT_TRUE(dev.exists(stays)) << stays;
  EXPECT_EQ(VisibilityDevice::read(dev.at("notes.txt.off")), "mine");

  // Deleted without a twin, or registered but gone (even with a visible file): dropped.
  EXPECT_EQ(manifest_names(dev), (std::set<QString>{"diff.mp3", "other.mp3", "same.mp3"}));

  const ParkedLog log = load_parked(dev.data());
  EXPECT_EQ(log.state, STATE_STABLE);
  EXPECT_FALSE(log.checked.has_value());
  EXPECT_FALSE(log.previous_checked.has_value());
  EXPECT_EQ(log.done, 0);
  EXPECT_TRUE(log.failed.isEmpty());
  EXPECT_EQ(log.parked.keys(), (QStringList{"diff.mp3.off", "folder.m4a.off"}));
  EXPECT_EQ(*log.parked.find("diff.mp3.off"), (ParkedEntry{"s1", "diff.mp3", "then"})) << "its entry is kept";
  EXPECT_EQ(*log.parked.find("folder.m4a.off"), (ParkedEntry{"", "folder.m4a", VisibilityDevice::STAMP}));

  EXPECT_EQ(load_scene_ui(dev.data()), (SceneUiMemory{std::nullopt, true}));
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_SCENE);

  const QStringList warnings = dev.messages(WARNING);
  EXPECT_TRUE(warnings.contains("重复副本内容不同，保留 .off: diff.mp3.off"));
  EXPECT_TRUE(warnings.contains("清理停放跳过非音频 .off：notes.txt.off"));
  EXPECT_EQ(warnings.filter("校验重复副本失败（按不同处理）: ").size(), 1) << "the folder twin cannot be compared";
  const QStringList infos = dev.messages(INFO);
  EXPECT_EQ(infos.first(), QStringLiteral("清理停放开始: 设备=%1 磁盘停放=6 登记停放=5").arg(fs::from_path(dev.root)));
  EXPECT_TRUE(infos.contains("清理重复副本（与可见文件相同）: same.mp3.off"));
  EXPECT_TRUE(infos.contains("清理停放: 磁盘已无 gone.mp3.off，仅清登记"));
  EXPECT_TRUE(infos.contains("清理停放: 磁盘已无 kept.mp3.off，仅清登记"));
  EXPECT_EQ(infos.filter("磁盘已无").size(), 2) << "deleted copies are not seen again";
  EXPECT_TRUE(infos.contains("清理停放完成: 已删 3 首，释放 15 字节，保留冲突 2 个"));
}

TEST(VisibilityCleanup, ADeviceWithoutCopiesStillResetsItsStores) {
  VisibilityDevice dev;
  dev.write_data("playlists/scene-ui.json", R"({"checked": [], "mode": "normal"})");
  int calls = 0;
  const CleanupReport report = cleanup_parked(dev.folders(), [&](int64_t, int64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.count, 0);
  EXPECT_EQ(report.bytes_released, 0);
  EXPECT_TRUE(report.conflicts.isEmpty());
  EXPECT_TRUE(stdfs::exists(dev.data() / "parked.json"));
  EXPECT_TRUE(storage::load_manifest(dev.data()).valid);
  EXPECT_TRUE(stdfs::exists(dev.data() / "manifest.json")) << "an empty manifest is written";
  EXPECT_EQ(load_scene_ui(dev.data()).checked, std::nullopt);
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_NORMAL);
}

TEST(VisibilityCleanup, ADamagedManifestStaysByteIdentical) {
  VisibilityDevice dev;
  dev.write("lone.mp3.off", "123");
  dev.write_data("parked.json", R"({"parked": {"gone.mp3.off": {}}})");
  const std::string damaged = "{\"files\": {\"lone.mp3\": ";
  dev.write_data("manifest.json", damaged);
  const CleanupReport report = cleanup_parked(dev.folders());
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.count, 1);
  EXPECT_FALSE(dev.exists("lone.mp3.off"));
  EXPECT_EQ(VisibilityDevice::read(dev.data() / "manifest.json"), damaged);
  EXPECT_TRUE(load_parked(dev.data()).parked.empty());
}

TEST(VisibilityCleanup, FailedCopiesAreReportedAndTheStoresStillWritten) {
  VisibilityDevice dev;
  dev.write("a.mp3.off", "1");
  dev.write("b.mp3.off", "22");
  dev.write("c.mp3.off", "333");
  dev.write("d.mp3.off", "4444");
  manifest_of(dev, {"b.mp3", "d.mp3"});
  dev.write_data("parked.json", R"({"parked": {"b.mp3.off": {"scene": "s"}}})");

  // The copies vanish between the walk and their deletion, as on a device that is being pulled.
  std::vector<std::pair<int64_t, int64_t>> calls;
  const CleanupReport report = cleanup_parked(dev.folders(), [&](int64_t d, int64_t t) {
    calls.emplace_back(d, t);
    if (d == 1) {
      stdfs::remove(dev.at("b.mp3.off"));
      stdfs::remove(dev.at("d.mp3.off"));
    }
  });
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.count, 2);
  EXPECT_EQ(report.bytes_released, 1 + 3);
  EXPECT_EQ(report.error, "b.mp3.off: No such file or directory; d.mp3.off: No such file or directory");
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{1, 4}, {3, 4}})) << "failed copies add no call";

  const ParkedLog log = load_parked(dev.data());
  EXPECT_EQ(log.failed, report.error.split("; "));
  EXPECT_TRUE(log.parked.empty());
  // A failed copy drops nothing by itself; b.mp3.off was registered and is now gone from the disk.
  EXPECT_EQ(manifest_names(dev), (std::set<QString>{"d.mp3"}));
  EXPECT_TRUE(dev.messages(INFO).contains("清理停放: 磁盘已无 b.mp3.off，仅清登记"));
  EXPECT_EQ(dev.messages(WARNING).filter("清理停放删除失败: ").size(), 2);
  EXPECT_EQ(dev.messages(ERROR),
            QStringList{"清理停放失败: 已删 2 首，释放 4 字节，失败=['b.mp3.off: No such file or directory', "
                        "'d.mp3.off: No such file or directory']"});
}

TEST(VisibilityCleanup, RegisteredNamesNeverReachOutsideTheDevice) {
  VisibilityDevice dev;
  const stdfs::path outside = dev.root.parent_path() / "outside";
  stdfs::create_directories(outside);
  fs::write_file_atomic(outside / "o.mp3.off", "x");
  stdfs::create_directory_symlink(outside, dev.root / "link");
  dev.write("../a.mp3.off", "x");
  manifest_of(dev, {"a.mp3", "link/o.mp3", "b.mp3"});
  dev.write_data("parked.json", R"({"parked": {"../a.mp3.off": {"original": "a.mp3"},
      "link/o.mp3.off": {}, "/abs.mp3.off": {"original": "b.mp3"}}})");

  const CleanupReport report = cleanup_parked(dev.folders());
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.count, 0) << "the walk does not enter the linked folder";
  EXPECT_TRUE(stdfs::exists(outside / "o.mp3.off"));
  EXPECT_TRUE(stdfs::exists(dev.root.parent_path() / "a.mp3.off"));
  EXPECT_EQ(manifest_names(dev), (std::set<QString>{"a.mp3", "b.mp3", "link/o.mp3"})) << "unsafe keys drop no record";
  EXPECT_TRUE(load_parked(dev.data()).parked.empty());
  EXPECT_EQ(dev.messages(WARNING).filter("清理停放跳过非法文件名: ").size(), 3);
  EXPECT_TRUE(dev.messages(INFO).filter("磁盘已无").isEmpty());
}

TEST(VisibilityCleanup, AFailedStoreReachesTheCallerAfterTheEarlierOnes) {
  VisibilityDevice dev;
  dev.write("lone.mp3.off", "1");
  manifest_of(dev, {"lone.mp3"});
  dev.write_data("playlists/scene-ui.json", R"({"checked": ["a"]})");
  const test::FailingWrite failing("manifest.json");
  EXPECT_THROW(cleanup_parked(dev.folders()), stdfs::filesystem_error);
  EXPECT_FALSE(dev.exists("lone.mp3.off")) << "deleted copies stay deleted";
  EXPECT_TRUE(stdfs::exists(dev.data() / "parked.json")) << "the log comes first";
  EXPECT_EQ(manifest_names(dev), std::set<QString>{"lone.mp3"});
  EXPECT_EQ(load_scene_ui(dev.data()).checked, QStringList{"a"}) << "the memory comes last";
}

TEST(VisibilityParkedStats, CountAudioCopiesOnTheDisk) {
  VisibilityDevice dev;
  EXPECT_EQ(load_parked_stats(dev.root), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(load_parked_stats(dev.root / "missing"), (std::pair<int64_t, int64_t>{0, 0}));
  dev.write("x.MP3.off", "123");
  dev.write("sub/y.flac.off", "12");
  dev.write("x.mp3.OFF", "1234");
  dev.write("notes.txt.off", "1234");
  dev.write(".hidden/z.mp3.off", "1234");
  dev.write("y.mp3", "12345");
  dev.write_data("parked.json", R"({"parked": {"gone.mp3.off": {}, "sub/y.flac.off": {}}})");
  EXPECT_EQ(load_parked_stats(dev.root), (std::pair<int64_t, int64_t>{2, 5})) << "registered or not";
  EXPECT_EQ(detail::parked_size_bytes(dev.folders()), 2) << "only the registered copy that exists";
  EXPECT_TRUE(dev.messages(INFO).isEmpty());

  dev.write_data("parked.json", R"({"parked": {"gone.mp3.off": {}}})");
  EXPECT_EQ(detail::parked_size_bytes(dev.folders()), 0);
}

TEST(VisibilityParkedStats, SameContentComparesSizeThenDigest) {
  VisibilityDevice dev;
  const stdfs::path a = dev.write("a", "same"), b = dev.write("b", "same"), c = dev.write("c", "diff"),
                    d = dev.write("d", "longer");
  EXPECT_TRUE(detail::same_content(a, b));
  EXPECT_FALSE(detail::same_content(a, c));
  EXPECT_FALSE(detail::same_content(a, d));
  EXPECT_TRUE(dev.messages(WARNING).isEmpty());
  EXPECT_FALSE(detail::same_content(a, dev.at("missing")));
  ASSERT_EQ(dev.messages(WARNING).size(), 1);
  EXPECT_TRUE(dev.messages(WARNING)[0].startsWith(QStringLiteral("校验重复副本失败（按不同处理）: %1 vs %2 (")
                                                      .arg(fs::from_path(a), fs::from_path(dev.at("missing")))));
}
