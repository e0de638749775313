#include "application/scenes/visibility_cleanup.h"

#include "application/library/library_files.h"
#include "application/library/library_maintenance.h"

#include "application/scenes/scene_init.h"
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scene_ui.h"
#include "storage/manifest.h"
#include "support/device_io_support.h"
#include "support/library_fixture.h"
#include "support/temp_appdata.h"
#include "support/visibility_device.h"
#include "support/visibility_engine_support.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::VisibilityDevice;
namespace stdfs = std::filesystem;

namespace {

// A manifest that records the given device names as a sync records them, each with the size and
// digest of its file (parked or not) when there is one.
void manifest_of(const VisibilityDevice& dev, std::initializer_list<const char*> names) {
  Json files = Json::object();
  for (const char* n : names) {
    Json record{{"size", 1}, {"sha256", hash::sha256_hex(std::string(n))}};
    for (const std::string& rel : {std::string(n) + ".off", std::string(n)}) {
      if (!stdfs::is_regular_file(dev.at(rel))) continue;
      const std::string bytes = VisibilityDevice::read(dev.at(rel));
      record = Json{{"size", bytes.size()}, {"sha256", hash::sha256_hex(bytes)}};
      break;
    }
    files[n] = record;
  }
  dev.write_data("manifest.json", dump_json(Json{{"version", 1}, {"files", files}}));
}

// The computer keeps every song a device records.
const KeepsSong KEEPS_ALL = [](const domain::DeviceFile&) { return true; };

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
  dev.write("mine.mp3.off", "only here");  // copied by hand: no record tells which song it is
  dev.write("left.mp3.off", "gone from the computer");
  dev.write("shown.mp3.off", "hidden by hand");
  dev.backup("a", "a", "A", {"shown.mp3"});
  manifest_of(dev, {"same.mp3", "diff.mp3", "lone.mp3", "Album/x.flac", "gone.mp3", "kept.mp3", "other.mp3",
                    "shown.mp3", "left.mp3"});
  // The library no longer holds the song of left.mp3.
  const KeepsSong keeps = [](const domain::DeviceFile& record) { return record.device_name != "left.mp3"; };
  dev.write_data("parked.json", R"({"state": "stable", "checked": ["a"], "previous_checked": [], "done": 4,
      "parked": {"diff.mp3.off": {"scene": "s1", "original": "diff.mp3", "parked_at": "then"},
                 "notes.txt.off": {"scene": "s1"}, "lone.mp3.off": {"scene": "s2"},
                 "gone.mp3.off": {"original": ""}, "kept.mp3.off": {"original": "kept.mp3"}}})");
  dev.write_data("playlists/scene-ui.json", R"({"checked": ["a"], "guide_seen": true, "mode": "scene"})");

  // The question judges every copy as the clean-up does: what it counts is what goes.
  const CleanupPlan plan = plan_cleanup(dev.folders(), keeps);
  EXPECT_EQ(plan.count, 3);
  EXPECT_EQ(plan.bytes, 5 + 3 + 7);
  EXPECT_EQ(plan.conflicts, (QStringList{"diff.mp3.off", "folder.m4a.off"}));
  EXPECT_EQ(plan.device_only, QStringList{"left.mp3.off"});
  EXPECT_EQ(plan.unconfirmed, QStringList{"mine.mp3.off"});
  EXPECT_EQ(plan.shown, QStringList{"shown.mp3.off"});
  EXPECT_EQ(plan.refused, QString());

  std::vector<std::pair<int64_t, int64_t>> calls;
  const CleanupReport report =
      cleanup_parked(dev.folders(), keeps, [&](int64_t d, int64_t t) { calls.emplace_back(d, t); });

  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.count, plan.count);
  EXPECT_EQ(report.bytes_released, plan.bytes);
  EXPECT_EQ(report.error, QString());
  EXPECT_EQ(report.conflicts, plan.conflicts);
  EXPECT_EQ(report.device_only, plan.device_only);
  EXPECT_EQ(report.unconfirmed, plan.unconfirmed);
  EXPECT_EQ(report.shown, plan.shown);
  // Walk order: Album/x.flac.off comes after the top-level files.
  std::vector<std::pair<int64_t, int64_t>> every;
  for (int64_t i = 1; i <= 9; ++i) every.emplace_back(i, 9);
  EXPECT_EQ(calls, every);

  for (const char* gone : {"same.mp3.off", "lone.mp3.off", "Album/x.flac.off"}) EXPECT_FALSE(dev.exists(gone)) << gone;
  for (const char* stays : {"same.mp3", "diff.mp3.off", "diff.mp3", "notes.txt.off", "folder.m4a.off", "kept.mp3",
                            "mine.mp3.off", "left.mp3.off", "shown.mp3.off"})
    EXPECT_TRUE(dev.exists(stays)) << stays;
  EXPECT_EQ(VisibilityDevice::read(dev.at("notes.txt.off")), "mine");

  // Deleted without a twin, or registered but gone (even with a visible file): dropped.
  EXPECT_EQ(manifest_names(dev), (std::set<QString>{"diff.mp3", "left.mp3", "other.mp3", "same.mp3", "shown.mp3"}));

  // The ticks stay as the user left them; what stays parked stays registered.
  const ParkedLog log = load_parked(dev.data());
  EXPECT_EQ(log.state, STATE_STABLE);
  EXPECT_EQ(log.checked, QStringList{"a"});
  EXPECT_FALSE(log.previous_checked.has_value());
  EXPECT_EQ(log.done, 0);
  EXPECT_TRUE(log.failed.isEmpty());
  EXPECT_EQ(log.parked.keys(), (QStringList{"diff.mp3.off", "folder.m4a.off", "left.mp3.off", "mine.mp3.off"}));
  EXPECT_EQ(*log.parked.find("diff.mp3.off"), (ParkedEntry{"s1", "diff.mp3", "then"})) << "its entry is kept";
  EXPECT_EQ(*log.parked.find("folder.m4a.off"), (ParkedEntry{"", "folder.m4a", VisibilityDevice::STAMP}));
  EXPECT_EQ(*log.parked.find("mine.mp3.off"), (ParkedEntry{"", "mine.mp3", VisibilityDevice::STAMP}));

  EXPECT_EQ(load_scene_ui(dev.data()), (SceneUiMemory{QStringList{"a"}, true}));
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_SCENE);

  const QStringList warnings = dev.messages(WARNING);
  EXPECT_TRUE(warnings.contains("重复副本内容不同，保留 .off: diff.mp3.off"));
  EXPECT_TRUE(warnings.contains("清理停放跳过非音频 .off：notes.txt.off"));
  EXPECT_EQ(warnings.filter("校验重复副本失败（按不同处理）: ").size(), 2)
      << "the folder twin cannot be compared, for the question or the clean-up";
  const QStringList infos = dev.messages(INFO);
  EXPECT_EQ(infos.first(), QStringLiteral("清理停放开始: 设备=%1 磁盘停放=9 登记停放=5").arg(fs::from_path(dev.root)));
  EXPECT_TRUE(infos.contains("清理重复副本（与可见文件相同）: same.mp3.off"));
  EXPECT_TRUE(infos.contains("清理停放保留（只在设备上，电脑上没有这首歌）: left.mp3.off"));
  EXPECT_TRUE(infos.contains("清理停放保留（设备记录说不清是哪首歌，可能是唯一副本）: mine.mp3.off"));
  EXPECT_TRUE(infos.contains("清理停放保留（属于勾选显示的歌单，不是场景停放的）: shown.mp3.off"));
  EXPECT_TRUE(infos.contains("清理停放: 磁盘已无 gone.mp3.off，仅清登记"));
  EXPECT_TRUE(infos.contains("清理停放: 磁盘已无 kept.mp3.off，仅清登记"));
  EXPECT_EQ(infos.filter("磁盘已无").size(), 2) << "deleted copies are not seen again";
  EXPECT_TRUE(infos.contains(
      "清理停放完成: 已删 3 首，释放 15 字节，保留冲突 2 个，保留只在设备上的 1 首，保留无法确认的 1 首，保留勾选"
      "歌单的 1 个"));
}

// Songs only the device holds (copied there by hand) are filed under 「设备已有歌曲」; unticked, they
// are parked. A clean-up deletes the parked copy of a synced song the computer keeps, and keeps
// theirs (no record tells which songs they are), and says so; ticked again, they play.
TEST(VisibilityCleanup, TheOnlyCopyOfASongNoComputerHoldsStaysThroughACleanUp) {
  VisibilityDevice dev;
  dev.write("by-hand.mp3", "mine");
  dev.write("synced.mp3", "lib");
  dev.backup("1", "1", "P", {"synced.mp3"});
  manifest_of(dev, {"synced.mp3"});
  ASSERT_EQ(ensure_device_scene(dev.folders()).added, 1);
  ASSERT_TRUE(apply_visibility(dev.folders(), QStringList{}).ok);
  ASSERT_TRUE(dev.exists("by-hand.mp3.off"));
  ASSERT_TRUE(dev.exists("synced.mp3.off"));

  const CleanupPlan plan = plan_cleanup(dev.folders(), KEEPS_ALL);
  EXPECT_EQ(plan.count, 1);
  EXPECT_EQ(plan.bytes, 3);
  EXPECT_EQ(plan.unconfirmed, QStringList{"by-hand.mp3.off"});
  const CleanupReport report = cleanup_parked(dev.folders(), KEEPS_ALL);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.count, 1);
  EXPECT_EQ(report.unconfirmed, QStringList{"by-hand.mp3.off"});
  EXPECT_FALSE(dev.exists("synced.mp3.off"));
  EXPECT_EQ(VisibilityDevice::read(dev.at("by-hand.mp3.off")), "mine");

  ASSERT_TRUE(apply_ticks(dev.folders(), {{DEVICE_SONGS_ID, true}}).ok);
  EXPECT_EQ(VisibilityDevice::read(dev.at("by-hand.mp3")), "mine");
}

// A copy without a twin goes only where the manifest records its song whole and the copy is that
// file as far as its size tells: a record without a size or a digest, or of another size (the
// copy was replaced by another file), tells nothing, and the copy stays, however much the
// computer keeps.
TEST(VisibilityCleanup, ARecordThatDoesNotTellTheSongKeepsTheCopy) {
  const std::string bytes = "the user's own song";
  const std::string digest = hash::sha256_hex(bytes);
  const std::string size = std::to_string(bytes.size());
  const struct {
    const char* what;
    std::string record;
    bool deleted;
  } cases[] = {
      {"no size", R"({"sha256": ")" + digest + R"("})", false},
      {"a size of 0", R"({"size": 0, "sha256": ")" + digest + R"("})", false},
      {"no digest", R"({"size": )" + size + "}", false},
      {"an empty digest", R"({"size": )" + size + R"(, "sha256": " "})", false},
      {"another size", R"({"size": 3, "sha256": ")" + digest + R"("})", false},
      {"size and digest", R"({"size": )" + size + R"(, "sha256": ")" + digest + R"("})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VisibilityDevice dev;
    dev.write("replaced.mp3.off", bytes);
    dev.write_data("manifest.json", R"({"version": 1, "files": {"replaced.mp3": )" + c.record + "}}");
    const CleanupPlan plan = plan_cleanup(dev.folders(), KEEPS_ALL);
    const CleanupReport report = cleanup_parked(dev.folders(), KEEPS_ALL);
    EXPECT_EQ(plan.count, c.deleted ? 1 : 0);
    EXPECT_EQ(report.count, plan.count);
    EXPECT_EQ(plan.unconfirmed, c.deleted ? QStringList{} : QStringList{"replaced.mp3.off"});
    EXPECT_EQ(report.unconfirmed, plan.unconfirmed);
    EXPECT_EQ(dev.exists("replaced.mp3.off"), !c.deleted);
    EXPECT_EQ(load_parked(dev.data()).parked.keys(), plan.unconfirmed) << "what stays stays registered";
  }
}

// The computer keeps a parked song only where the library holds it now and its file is there with
// the recorded content: five songs of an unticked playlist, parked; two deleted from the computer
// and the folder rescanned (the library drops them), one changed there since the sync, one moved
// to another folder of the library. The clean-up deletes the copies of the two the computer
// keeps, and keeps the last copies of the other three.
TEST(VisibilityCleanup, ASongTheLibraryNoLongerHoldsKeepsItsLastCopy) {
  test::TempAppData appdata;
  VisibilityDevice dev;
  const stdfs::path music = dev.root.parent_path() / "music";
  test::LibraryFixture library(appdata.file("corvalen.db"), music);
  storage::DeviceManifest manifest;
  QStringList names;
  for (const char* name : {"kept.mp3", "deleted.mp3", "also-deleted.mp3", "changed.mp3", "moved.mp3"}) {
    const std::string bytes = std::string("song ") + name;
    library.add(name, bytes);
    dev.write(std::string(name) + ".off", bytes);
    manifest.record({QString::fromUtf8(name), QString::fromStdString(hash::sha256_hex(bytes)),
                     static_cast<int64_t>(bytes.size()), fs::from_path(music / name)});
    names << QString::fromUtf8(name);
  }
  storage::save_manifest(dev.io(), dev.data(), manifest);
  dev.backup("1", "1", "游泳", names);
  dev.write_data("parked.json", R"({"state": "stable", "checked": []})");
  stdfs::remove(music / "deleted.mp3");
  stdfs::remove(music / "also-deleted.mp3");
  fs::write_file_atomic(music / "changed.mp3", "song changed.MP3");
  stdfs::create_directories(music / "elsewhere");
  stdfs::rename(music / "moved.mp3", music / "elsewhere" / "moved.mp3");
  ASSERT_GE(scan_library(library.db_path()), 0);

  KeptSongs kept(library.db_path());
  const KeepsSong keeps = [&](const domain::DeviceFile& record) { return kept.keeps(record); };
  const CleanupPlan plan = plan_cleanup(dev.folders(), keeps);
  EXPECT_EQ(plan.count, 2);
  EXPECT_EQ(plan.device_only, (QStringList{"also-deleted.mp3.off", "changed.mp3.off", "deleted.mp3.off"}));
  const CleanupReport report = cleanup_parked(dev.folders(), keeps);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.count, 2);
  EXPECT_EQ(report.device_only, plan.device_only);
  EXPECT_FALSE(dev.exists("kept.mp3.off"));
  EXPECT_FALSE(dev.exists("moved.mp3.off"));
  for (const char* stays : {"deleted.mp3.off", "also-deleted.mp3.off", "changed.mp3.off"})
    EXPECT_EQ(VisibilityDevice::read(dev.at(stays)), std::string("song ") + strip_off(stays).toStdString()) << stays;
  EXPECT_EQ(load_parked(dev.data()).parked.keys(), plan.device_only);
  EXPECT_EQ(manifest_names(dev), (std::set<QString>{"also-deleted.mp3", "changed.mp3", "deleted.mp3"}));
}

// A song deleted on the computer and not rescanned keeps its last copy: the library still holds
// its row and its post-processing product is still in the products folder, but the product may go
// at any time and the next rescan drops the song. Where the library cannot be read, the copies
// stay as songs the computer may still have, not as songs it has not.
TEST(VisibilityCleanup, ASongWhoseOwnFileIsGoneKeepsItsLastCopyWhateverItsProduct) {
  test::TempAppData appdata;
  VisibilityDevice dev;
  const stdfs::path music = dev.root.parent_path() / "music";
  test::LibraryFixture library(appdata.file("corvalen.db"), music);
  const stdfs::path products = music / ".corvalen-postprocess";
  stdfs::create_directories(products);
  storage::DeviceManifest manifest;
  for (const char* name : {"kept.mp3", "deleted.mp3"}) {
    library.add(name, std::string("song ") + name);
    const std::string made = std::string("made of ") + name;
    fs::write_file_atomic(products / name, made);
    dev.write(std::string(name) + ".off", made);
    manifest.record({QString::fromUtf8(name), QString::fromStdString(hash::sha256_hex(made)),
                     static_cast<int64_t>(made.size()), fs::from_path(products / name), fs::from_path(music / name)});
  }
  storage::save_manifest(dev.io(), dev.data(), manifest);
  dev.backup("1", "1", "游泳", {"kept.mp3", "deleted.mp3"});
  dev.write_data("parked.json", R"({"state": "stable", "checked": []})");
  ASSERT_GE(scan_library(library.db_path()), 0);
  stdfs::remove(music / "deleted.mp3");

  for (const QString& db : {fs::from_path(appdata.file("elsewhere.db")), library.db_path()}) {
    KeptSongs kept(db);
    const KeepsSong keeps = [&](const domain::DeviceFile& record) { return kept.keeps(record); };
    const CleanupPlan plan = plan_cleanup(dev.folders(), keeps);
    if (db != library.db_path()) {
      EXPECT_EQ(plan.count, 0);
      EXPECT_EQ(plan.unsure, (QStringList{"deleted.mp3.off", "kept.mp3.off"}));
      EXPECT_TRUE(plan.device_only.isEmpty());
      continue;
    }
    EXPECT_EQ(plan.count, 1);
    EXPECT_EQ(plan.device_only, QStringList{"deleted.mp3.off"});
    EXPECT_TRUE(plan.unsure.isEmpty());
    const CleanupReport report = cleanup_parked(dev.folders(), keeps);
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.count, 1);
    EXPECT_EQ(report.device_only, plan.device_only);
  }
  EXPECT_FALSE(dev.exists("kept.mp3.off"));
  EXPECT_EQ(VisibilityDevice::read(dev.at("deleted.mp3.off")), "made of deleted.mp3");
  EXPECT_EQ(load_parked(dev.data()).parked.keys(), QStringList{"deleted.mp3.off"});
}

// A folder that cannot be listed, and one that lists but cannot be looked into, keep their parked
// copies and the records of them; the question and the clean-up name both folders, and nothing in
// them is said to have an unusable name.
TEST(VisibilityCleanup, FoldersThatCannotBeReadAreNamedAndKeepTheirCopies) {
  VisibilityDevice dev;
  for (const char* rel : {"Shut/a.mp3.off", "Blind/b.mp3.off", "twin.mp3.off", "twin.mp3"}) dev.write(rel, "x");
  dev.write_data("parked.json", R"({"state": "stable", "checked": [],
      "parked": {"Shut/a.mp3.off": {"original": "Shut/a.mp3"}, "Blind/b.mp3.off": {"original": "Blind/b.mp3"}}})");
  const stdfs::path blind = dev.at("Blind");
  test::UnlistableFolder shut(dev.at("Shut"));
  const detail::LookFault before =
      detail::set_look_fault([blind, inner = detail::set_look_fault({})](const stdfs::path& p) {
        if (p.parent_path() == blind) return EACCES;
        return inner ? inner(p) : 0;
      });
  const CleanupPlan plan = plan_cleanup(dev.folders(), KEEPS_ALL);
  const CleanupReport report = cleanup_parked(dev.folders(), KEEPS_ALL);
  detail::set_look_fault(before);
  EXPECT_EQ(plan.count, 1);
  EXPECT_EQ(plan.unlisted, (QStringList{"Blind", "Shut"}));
  EXPECT_TRUE(report.ok) << report.error.toStdString();
  EXPECT_EQ(report.count, 1);
  EXPECT_EQ(report.unlisted, plan.unlisted);
  EXPECT_EQ(cleanup_unlisted_text(report.unlisted),
            "无法读取文件夹「Blind」「Shut」，其中的 .off 副本没有清理：重新插好或恢复访问权限后再清理一次");
  shut.lift();
  EXPECT_TRUE(dev.exists("Shut/a.mp3.off"));
  EXPECT_TRUE(dev.exists("Blind/b.mp3.off"));
  EXPECT_FALSE(dev.exists("twin.mp3.off"));
  EXPECT_EQ(load_parked(dev.data()).parked.keys(), (QStringList{"Blind/b.mp3.off", "Shut/a.mp3.off"}));
}

TEST(VisibilityCleanup, ADeviceWithoutCopiesKeepsItsTicks) {
  VisibilityDevice dev;
  dev.write_data("playlists/scene-ui.json", R"({"checked": [], "mode": "normal"})");
  int calls = 0;
  const CleanupReport report = cleanup_parked(dev.folders(), KEEPS_ALL, [&](int64_t, int64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.count, 0);
  EXPECT_EQ(report.bytes_released, 0);
  EXPECT_TRUE(report.conflicts.isEmpty());
  EXPECT_TRUE(stdfs::exists(dev.data() / "parked.json"));
  EXPECT_TRUE(storage::load_manifest(dev.data()).valid);
  EXPECT_TRUE(stdfs::exists(dev.data() / "manifest.json")) << "an empty manifest is written";
  EXPECT_EQ(load_scene_ui(dev.data()).checked, QStringList{});
  EXPECT_EQ(load_scene_mode(dev.data()), SCENE_MODE_NORMAL);
}

// Without a manifest that can be read nothing tells which songs the copies are: a copy without a
// twin stays; one a twin repeats still goes.
TEST(VisibilityCleanup, ADamagedManifestStaysByteIdenticalAndKeepsEveryCopyWithoutATwin) {
  VisibilityDevice dev;
  dev.write("lone.mp3.off", "123");
  dev.write("twin.mp3.off", "45");
  dev.write("twin.mp3", "45");
  dev.write_data("parked.json", R"({"parked": {"gone.mp3.off": {}}})");
  const std::string damaged = "{\"files\": {\"lone.mp3\": ";
  dev.write_data("manifest.json", damaged);
  const CleanupReport report = cleanup_parked(dev.folders(), KEEPS_ALL);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.count, 1);
  EXPECT_EQ(report.unconfirmed, QStringList{"lone.mp3.off"});
  EXPECT_TRUE(dev.exists("lone.mp3.off"));
  EXPECT_FALSE(dev.exists("twin.mp3.off"));
  EXPECT_EQ(VisibilityDevice::read(dev.data() / "manifest.json"), damaged);
  EXPECT_EQ(load_parked(dev.data()).parked.keys(), QStringList{"lone.mp3.off"});
}

// A record the clean-up decides by that cannot be read, or a change that did not finish, leaves
// every copy where it is, and the question before the clean-up says why.
TEST(VisibilityCleanup, AnUnreadableRecordOrAnUnfinishedChangeDeletesNothing) {
  const struct {
    const char* what;
    const char* file;
    const char* bytes;
    const char* refused;
  } cases[] = {
      {"a damaged parking log", "parked.json", "{\"state\": ", "停放记录 parked.json 损坏（"},
      {"a damaged backup", "playlists/2.json", "{\"id\": \"2\", \"name\": \"游泳\", \"tracks\": [",
       "「游泳」的歌单备份损坏（2.json）：未清理停放文件，设备上没有改动"},
      {"an unfinished change", "parked.json", R"({"state": "applying", "checked": ["1"], "done": 3})",
       "上次场景变更未完成：未清理停放文件，设备上没有改动；先继续或回滚上次变更"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VisibilityDevice dev;
    dev.write("lone.mp3.off", "123");
    manifest_of(dev, {"lone.mp3"});
    dev.write_data(c.file, c.bytes);
    const std::string log_before = dev.exists(".corvalen/parked.json") ? dev.read(dev.data() / "parked.json") : "";
    const CleanupPlan plan = plan_cleanup(dev.folders());
    EXPECT_TRUE(plan.refused.startsWith(QString::fromUtf8(c.refused))) << plan.refused.toStdString();
    EXPECT_TRUE(plan.refused.contains(TEXT_CLEANUP_REFUSED));
    EXPECT_EQ(plan.count, 0);
    EXPECT_THROW(cleanup_parked(dev.folders()), SceneRecordError);
    EXPECT_TRUE(dev.exists("lone.mp3.off"));
    EXPECT_EQ(dev.exists(".corvalen/parked.json") ? dev.read(dev.data() / "parked.json") : "", log_before);
    EXPECT_EQ(manifest_names(dev), std::set<QString>{"lone.mp3"});
  }
}

TEST(VisibilityCleanup, FailedCopiesAreReportedAndTheStoresStillWritten) {
  VisibilityDevice dev;
  dev.write("a.mp3.off", "1");
  dev.write("b.mp3.off", "22");
  dev.write("c.mp3.off", "333");
  dev.write("d.mp3.off", "4444");
  manifest_of(dev, {"a.mp3", "b.mp3", "c.mp3", "d.mp3"});
  dev.write_data("parked.json", R"({"parked": {"b.mp3.off": {"scene": "s"}}})");

  // The copies vanish between the walk and their deletion, as on a device that is being pulled.
  std::vector<std::pair<int64_t, int64_t>> calls;
  const CleanupReport report = cleanup_parked(dev.folders(), KEEPS_ALL, [&](int64_t d, int64_t t) {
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
  EXPECT_TRUE(report.device_only.isEmpty());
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

TEST(VisibilityCleanup, AFailedStoreReachesTheCallerAfterTheLogAndNeverTouchesTheTicks) {
  VisibilityDevice dev;
  dev.write("lone.mp3.off", "1");
  manifest_of(dev, {"lone.mp3"});
  dev.write_data("playlists/scene-ui.json", R"({"checked": ["a"]})");
  const test::FailingWrite failing("manifest.json");
  EXPECT_THROW(cleanup_parked(dev.folders(), KEEPS_ALL), stdfs::filesystem_error);
  EXPECT_FALSE(dev.exists("lone.mp3.off")) << "deleted copies stay deleted";
  EXPECT_TRUE(stdfs::exists(dev.data() / "parked.json")) << "the log comes first";
  EXPECT_EQ(manifest_names(dev), std::set<QString>{"lone.mp3"});
  EXPECT_EQ(load_scene_ui(dev.data()).checked, QStringList{"a"}) << "the clean-up never writes the memory";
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
