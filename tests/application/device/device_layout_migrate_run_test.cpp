/*
 * Runs migrate() on a temporary device volume and checks the files it leaves, the report it
 * returns and the layout record it writes. A typical test lays out older data through
 * MigrationVolume, takes a fingerprint of the tree, migrates, and compares the disk with that
 * fingerprint. A step hook lets a test throw, swap a file or hold a run at a named step. The hook
 * and the clock are set through free functions and put back by the MigrationVolume destructor, so
 * the volume has to live as long as the test migrates. The fixed clock is what makes names such as
 * corvalen.legacy-20261217-172652 predictable.
 */
#include "application/device/device_layout_migrate.h"
#include "application/device/device_layout_migrate_support.h"
#include "domain/device_data.h"
#include "support/device_io_support.h"

#include <gtest/gtest.h>

#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::DeviceTree;
using corvalen::test::MigrationVolume;
using corvalen::test::tree_state;
namespace stdfs = std::filesystem;

namespace {

using M = MigrationVolume;

// Two older folders: the volume's with a manifest, two backups and a cover; the music folder's
// with the scene memory and a parking log. The current folder holds one older copy of backup 1.
void lay_device(MigrationVolume& v) {
  // The two manifests below overlap in b.mp3, with different digests (sb and sb-other), so a merge
  // has a clash to settle and still ends with two names, a.mp3 and b.mp3.
  M::put(v.music / "a.mp3", "aaa");
  M::put_json(v.legacy() / "manifest.json", M::manifest({{"a.mp3", "sa"}, {"b.mp3", "sb"}}));
  M::put_json(v.canonical() / "manifest.json", M::manifest({{"b.mp3", "sb-other"}}));
  // Dated 2026-02-01, a month later than the copy of backup 1 in the current folder, so the merged
  // backup has to take its date and its cover from here.
  M::put_json(v.legacy() / "playlists" / "1.json",
              M::backup("1", "2026-02-01T00:00:00Z", Json::array({M::track("a.mp3", "sa", "done")}), "covers/1.jpg"));
  M::put(v.legacy() / "covers" / "1.jpg", "jpeg");
  M::put_json(v.legacy() / "playlists" / "2.json", M::backup("2", "2026-01-01T00:00:00Z", Json::array()));
  M::put_json(v.canonical() / "playlists" / "1.json",
              M::backup("1", "2026-01-01T00:00:00Z", Json::array({M::track("b.mp3", "sb")})));
  // Written on one line on purpose: the merged copy is expected with line breaks and a one-space
  // indent, which shows that it was parsed and written anew.
  M::put(v.music_legacy() / "playlists" / "scene-ui.json", "{\"updated_at\": \"2026-03-01T00:00:00+08:00\"}");
  M::put(v.music_legacy() / "parked.json",
         "{\"updated_at\": \"2026-03-01T00:00:00+08:00\", \"parked\": {\"x.mp3.off\": {\"scene\": \"s\"}}}");
}

// Everything on the volume outside the current data folder (and the duplicate "A.mp3", which a
// confirmed deduplication deletes for good).
std::map<std::string, std::string> outside_canonical(const MigrationVolume& v) {
  // The loop header has no increment, because erase already returns the next position and the
  // other branch steps on by itself. rfind with position 0 is a prefix test:
  // ".corvalen/playlists/1.json" is dropped, "corvalen/manifest.json" stays. It compares text, so
  // a sibling whose name starts with .corvalen is dropped too.
  auto state = tree_state(v.vol);
  for (auto it = state.begin(); it != state.end();)
    it = it->first.rfind(".corvalen", 0) == 0 || it->first == "A.mp3" ? state.erase(it) : std::next(it);
  return state;
}

// Replaces from left to right and resumes after the inserted text, so a replacement that contains
// the search text is not replaced again. The search text must not be empty: it would be found at
// every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

}  // namespace

TEST(DeviceLayoutMigrateRun, ReportFileBytes) {
  MigrationVolume v;
  lay_device(v);
  const MigrationReport report = migrate(v.layout());
  ASSERT_TRUE(report.ok) << report.error.toStdString();
  const stdfs::path file = v.canonical() / "migration-report-20261217-172652.json";
  EXPECT_EQ(report.report_path, DeviceTree::q(file));
  // The temporary volume has a different path on each run, so it becomes <VOL> before the report
  // is compared byte for byte with the stored text.
  const std::string bytes = replace_all(DeviceTree::read(file), v.vol.string(), "<VOL>");
  EXPECT_EQ(bytes, corvalen::test::layout_test_data("migration_report.json"));
}

TEST(DeviceLayoutMigrateRun, ResultOnTheDeviceAndTheLayoutRecord) {
  MigrationVolume v;
  lay_device(v);
  const MigrationReport report = migrate(v.layout());
  ASSERT_TRUE(report.ok) << report.error.toStdString();
  // Counts ids, not files: backup 1 lies in both the older and the current folder and backup 2 in
  // one, which makes 2.
  EXPECT_EQ(report.merged_playlists, 2);
  EXPECT_EQ(report.manifest_files, 2);
  EXPECT_EQ(report.covers, 1);
  // Each older folder is renamed where it stands, the volume's at the root and the music folder's
  // inside Music, both with the stamp of the same clock.
  EXPECT_TRUE(stdfs::is_directory(v.vol / "corvalen.legacy-20261217-172652"));
  EXPECT_TRUE(stdfs::is_directory(v.music / "corvalen.legacy-20261217-172652"));
  EXPECT_EQ(DeviceTree::read(v.canonical() / "covers" / "1.jpg"), "jpeg");
  EXPECT_EQ(DeviceTree::read(v.canonical() / "playlists" / "scene-ui.json"),
            "{\n \"updated_at\": \"2026-03-01T00:00:00+08:00\"\n}");
  EXPECT_TRUE(stdfs::exists(v.canonical() / "parked.json"));
  EXPECT_TRUE(test::device_lock_free(v.vol, v.canonical()));

  const Json record = parse_json(DeviceTree::read(devices::layout_path(v.vol)));
  EXPECT_EQ(record["roots"]["music"], "Music");
  ASSERT_EQ(record["legacy"].size(), 2u);
  // Paths in the record are relative to the volume, with the volume's own older folder before the
  // one in the music folder.
  EXPECT_EQ(record["legacy"][0]["path"], "corvalen");
  EXPECT_EQ(record["legacy"][1]["path"], "Music/corvalen");
  EXPECT_EQ(record["legacy"][1]["migrated_at"], "2026-12-17T17:26:52+08:00");
  EXPECT_EQ(record["legacy"][1]["action"], "renamed");
  const Json& m = record["migrations"][0];
  EXPECT_EQ(m["id"], "layout-v1-to-v2");
  EXPECT_EQ(m["legacy"], Json::array({"corvalen", "Music/corvalen"}));
  EXPECT_EQ(m["playlists"], 2);
  // Compared with the report rather than a fixed number, so the record and the report must agree
  // whatever the merge counts as a conflict.
  EXPECT_EQ(m["conflicts"], static_cast<int>(report.conflicts.size()));

  // The device now reads as migrated, and a second run merges nothing and changes nothing.
  const devices::DeviceLayout after = v.layout();
  EXPECT_EQ(after.source, "layout");
  EXPECT_TRUE(after.legacy.empty());
  const auto before = tree_state(v.vol);
  const MigrationReport again = migrate(after);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.merged_playlists + again.manifest_files + again.covers, 0);
  EXPECT_TRUE(again.report_path.isEmpty());
  EXPECT_EQ(tree_state(v.vol), before);
}

TEST(DeviceLayoutMigrateRun, FailureAtEachStepLeavesTheOlderFoldersAndARepeatSucceeds) {
  // For {"legacy", 2} the hook lets the first older folder pass with calls at 1 and throws at the
  // second with calls at 2. That is the case in which a rename may already have happened and has
  // to be undone.
  struct Case {
    const char* step;
    int nth;  // which call of the step fails (the "legacy" step runs once per older folder)
  } cases[] = {{"manifest", 1}, {"playlists", 1}, {"scene_ui", 1}, {"parked", 1}, {"verify", 1},
               {"layout", 1},   {"legacy", 1},    {"legacy", 2},   {"dedupe", 1}, {"report", 1}};
  for (const auto& c : cases) {
    MigrationVolume v;
    lay_device(v);
    M::put(v.vol / "A.mp3", "aaa");  // a duplicate of Music/a.mp3
    // The current data folder is left out of the comparison because a run that fails late may
    // already have merged data into it.
    const auto before = outside_canonical(v);
    int calls = 0;
    detail::set_migrate_step_hook([&](const QString& step) {
      // The step is compared first, so calls counts just the step under test. Once the count has
      // passed nth the hook no longer throws.
      if (step == c.step && ++calls == c.nth) throw std::runtime_error("injected");
    });
    MigrateOptions opts;
    opts.dedupe_audio = opts.confirm_audio = true;
    const MigrationReport failed = migrate(v.layout(), opts);
    // Cleared before the repeat, so the second run passes through no hook. The lambda refers to
    // locals of this iteration and must not stay installed after them.
    detail::set_migrate_step_hook({});
    const std::string what = std::string(c.step) + "#" + std::to_string(c.nth);
    EXPECT_FALSE(failed.ok) << what;
    EXPECT_EQ(failed.error, "injected") << what;
    EXPECT_TRUE(failed.renamed.empty()) << what;
    EXPECT_EQ(outside_canonical(v), before) << what;
    // Without a record the device still resolves to its two older folders, which is what lets the
    // repeat below find and migrate them.
    EXPECT_FALSE(stdfs::exists(devices::layout_path(v.vol))) << what;
    EXPECT_TRUE(test::device_lock_free(v.vol, v.canonical())) << what;
    EXPECT_FALSE(stdfs::exists(v.canonical() / "migration-report-20261217-172652.json")) << what;
    // Exactly one error is logged for each failed run, with the injected text after the prefix.
    EXPECT_EQ(v.tree.log.messages(ERROR), QStringList{"设备布局迁移失败: injected"}) << what;

    const MigrationReport repeated = migrate(v.layout(), opts);
    EXPECT_TRUE(repeated.ok) << what << " " << repeated.error.toStdString();
    EXPECT_EQ(repeated.merged_playlists, 2) << what;
    EXPECT_EQ(repeated.manifest_files, 2) << what;
    EXPECT_EQ(repeated.renamed.size(), 2u) << what;
    // Only a failure after the deletions leaves the duplicate already gone.
    EXPECT_EQ(repeated.deduped_audio.size() + failed.deduped_audio.size(), 1u) << what;
    EXPECT_FALSE(stdfs::exists(v.vol / "A.mp3")) << what;
    EXPECT_EQ(DeviceTree::read(v.music / "a.mp3"), "aaa") << what;
    EXPECT_TRUE(stdfs::exists(devices::layout_path(v.vol))) << what;
    EXPECT_TRUE(v.layout().legacy.empty()) << what;
    const Json merged = parse_json(DeviceTree::read(v.canonical() / "playlists" / "1.json"));
    // The later date must win even if the failed run had already merged backup 1 into the current
    // folder, so merging twice has to give the same result as merging once.
    EXPECT_EQ(merged["updated_at"], "2026-02-01T00:00:00Z") << what;
    EXPECT_EQ(merged["cover"], "covers/1.jpg") << what;
  }
}

TEST(DeviceLayoutMigrateRun, TwoRunsContendForTheDeviceLockAndOneMigrates) {
  MigrationVolume v;
  lay_device(v);
  const devices::DeviceLayout layout = v.layout();
  // The promises fix the order: the run on the test thread enters its manifest step and signals,
  // the other thread then migrates and gives up, and its signal lets the first run go on.
  std::promise<void> first_inside, second_done;
  std::shared_future<void> second_done_f = second_done.get_future().share();
  const std::thread::id first_id = std::this_thread::get_id();
  // The thread check keeps the second run from waiting for itself. Should it ever reach the
  // manifest step, it passes through and the expectations fail, where an unconditional wait would
  // hang the test.
  detail::set_migrate_step_hook([&](const QString& step) {
    if (step == "manifest" && std::this_thread::get_id() == first_id) {
      first_inside.set_value();
      second_done_f.wait();
    }
  });
  // The first run does not leave its step before the second has returned, so the second spends its
  // whole lock wait; a short one keeps the test quick.
  const test::ScopedLockWait short_wait(std::chrono::milliseconds(200));
  MigrationReport second;
  std::thread other([&] {
    first_inside.get_future().wait();
    second = migrate(layout);
    second_done.set_value();
  });
  const MigrationReport first = migrate(layout);
  // The other thread writes second, so it must be joined before the report is read here.
  other.join();
  EXPECT_TRUE(first.ok) << first.error.toStdString();
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error, devices::busy_text(v.vol));
  EXPECT_EQ(first.renamed.size(), 2u);
  EXPECT_TRUE(second.renamed.empty());
}

TEST(DeviceLayoutMigrateRun, DryRunChangesNoByte) {
  MigrationVolume v;
  lay_device(v);
  M::put(v.vol / "A.mp3", "aaa");
  // Takes the whole volume, the current data folder included, since a dry run may not write there
  // either.
  const auto before = tree_state(v.vol);
  MigrateOptions opts;
  opts.dry_run = true;
  opts.dedupe_audio = true;  // no confirmation needed for a dry run
  const MigrationReport r = migrate(v.layout(), opts);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.dry_run);
  EXPECT_EQ(r.merged_playlists, 2);  // the plan's ids: 1 and 2
  EXPECT_EQ(r.manifest_files, 2);
  EXPECT_EQ(r.covers, 1);
  EXPECT_TRUE(r.report_path.isEmpty());
  EXPECT_EQ(tree_state(v.vol), before);
}

TEST(DeviceLayoutMigrateRun, RefusalsTouchNothing) {
  struct Case {
    const char* what;
    // Runs after lay_device, so the volume has data worth migrating and the refusal can come just
    // from what this adds or from the options.
    std::function<void(MigrationVolume&)> lay;
    MigrateOptions opts;
    QString error;
  };
  MigrateOptions dry;
  dry.dry_run = true;
  MigrateOptions unconfirmed;
  unconfirmed.dedupe_audio = true;
  // The schema 3 record is tried with and without dry_run and must give the same text both times.
  // The record of another kind carries schema 2, so it is its kind that gets it refused.
  const Case cases[] = {
      {"newer schema, dry run",
       [](MigrationVolume& v) {
         M::put(devices::layout_path(v.vol), "{\"kind\": \"corvalen-layout\", \"schema\": 3}");
       },
       dry, "布局 schema 高于本版本，不能迁移: 3"},
      {"newer schema",
       [](MigrationVolume& v) {
         M::put(devices::layout_path(v.vol), "{\"kind\": \"corvalen-layout\", \"schema\": 3}");
       },
       {},
       "布局 schema 高于本版本，不能迁移: 3"},
      {"dedupe without confirmation", [](MigrationVolume&) {}, unconfirmed,
       "dedupe_audio 需要 confirm_audio=True（删除前二次确认）"},
      // A record that cannot be used is damaged, whatever schema it was read as.
      {"record that does not parse",
       [](MigrationVolume& v) { M::put(devices::layout_path(v.vol), "{\"kind\": \"corvalen-layout\", "); },
       {},
       "设备布局文件损坏: 读取失败: "},
      {"record of another kind",
       [](MigrationVolume& v) { M::put(devices::layout_path(v.vol), "{\"kind\": \"other\", \"schema\": 2}"); }, dry,
       "设备布局文件损坏: 不是 corvalen layout"},
  };
  for (const auto& c : cases) {
    MigrationVolume v;
    lay_device(v);
    c.lay(v);
    const auto before = tree_state(v.vol);
    // The layout is resolved after lay has run; resolved earlier, it would not reflect the record
    // just written.
    const MigrationReport r = migrate(v.layout(), c.opts);
    EXPECT_FALSE(r.ok) << c.what;
    // A parser's own message follows the reading failure's prefix.
    if (c.error.endsWith(QStringLiteral("读取失败: ")))
      EXPECT_TRUE(r.error.startsWith(c.error)) << c.what << r.error.toStdString();
    else
      EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(tree_state(v.vol), before) << c.what;
    // A refusal is told through the report alone, unlike a failure in the middle of a run, which
    // also logs an error.
    EXPECT_TRUE(v.tree.log.messages(ERROR).empty()) << c.what;
  }
}

TEST(DeviceLayoutMigrateRun, NoOlderFolderWithoutARecordStillWritesTheRecord) {
  MigrationVolume v;
  const MigrationReport r = migrate(v.layout());
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_TRUE(r.renamed.empty());
  // A report file is written although nothing was merged, because this first run creates the
  // layout record.
  EXPECT_TRUE(stdfs::exists(fs::to_path(r.report_path)));
  const Json record = parse_json(DeviceTree::read(devices::layout_path(v.vol)));
  // The list is present and empty, not missing, both here and in the migration entry.
  EXPECT_EQ(record["legacy"], Json::array());
  ASSERT_EQ(record["migrations"].size(), 1u);
  EXPECT_EQ(record["migrations"][0]["legacy"], Json::array());
  // With the record there and nothing older, a run writes nothing, deduplication asked or not.
  const auto before = tree_state(v.vol);
  MigrateOptions opts;
  opts.dedupe_audio = opts.confirm_audio = true;
  EXPECT_TRUE(migrate(v.layout(), opts).ok);
  EXPECT_EQ(tree_state(v.vol), before);
}

TEST(DeviceLayoutMigrateRun, KeptOlderFolderGetsTheNoteAndIsNoLongerListed) {
  MigrationVolume v;
  M::put_json(v.legacy() / "playlists" / "2.json", M::backup("2", "", Json::array()));
  MigrateOptions opts;
  opts.keep_legacy = true;
  const MigrationReport r = migrate(v.layout(), opts);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  const QString l = DeviceTree::q(v.legacy());
  ASSERT_EQ(r.renamed.size(), 1u);
  // A kept folder is listed as renamed to itself, so renamed still names the older folders a run
  // has dealt with.
  EXPECT_EQ(r.renamed[0], std::make_pair(l, l));
  EXPECT_EQ(DeviceTree::read(v.legacy() / "README.txt"),
            "此目录是 corvalen 旧布局数据，已迁移：2026-12-17T17:26:52+08:00 合并到同卷的 .corvalen/。\n"
            "确认新版本显示正常后可手动删除本目录。\n");
  // The folder still stands under its old name, so resolving must leave it out by what the
  // migration recorded; otherwise the next run would merge it again.
  EXPECT_TRUE(v.layout().legacy.empty());
}

TEST(DeviceLayoutMigrateRun, TakenFolderNamesGetACounter) {
  MigrationVolume v;
  M::put_json(v.legacy() / "playlists" / "2.json", M::backup("2", "", Json::array()));
  // The plain name is taken by a folder and the one ending in -2 by a file. Either kind counts as
  // taken, and counting starts at 2, so the expected name ends in -3.
  DeviceTree::dir(v.vol / "corvalen.legacy-20261217-172652");
  M::put(v.vol / "corvalen.legacy-20261217-172652-2", "a file");
  const MigrationReport r = migrate(v.layout());
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(r.renamed[0].second, DeviceTree::q(v.vol / "corvalen.legacy-20261217-172652-3"));
  EXPECT_EQ(DeviceTree::read(v.vol / "corvalen.legacy-20261217-172652-2"), "a file");
}

TEST(DeviceLayoutMigrateRun, DeduplicationListsWhatItDeleted) {
  MigrationVolume v;
  M::put(v.music / "a.mp3", "aaa");
  M::put(v.music / "b.mp3", "bbb");
  M::put(v.vol / "a.mp3", "aaa");
  M::put(v.vol / "b.mp3", "bbb");
  M::put_json(v.legacy() / "playlists" / "2.json", M::backup("2", "", Json::array()));
  // b.mp3 is replaced by a folder after the plan: it can't be deleted as a file.
  detail::set_migrate_step_hook([&](const QString& step) {
    if (step == "dedupe") {
      stdfs::remove(v.vol / "b.mp3");
      DeviceTree::dir(v.vol / "b.mp3");
    }
  });
  MigrateOptions opts;
  opts.dedupe_audio = opts.confirm_audio = true;
  const MigrationReport r = migrate(v.layout(), opts);
  // A duplicate that can't be deleted does not fail the run: it becomes a conflict of kind audio,
  // and a.mp3 is still deleted and listed.
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(r.deduped_audio, QStringList{DeviceTree::q(v.vol / "a.mp3")});
  EXPECT_FALSE(stdfs::exists(v.vol / "a.mp3"));
  EXPECT_EQ(DeviceTree::read(v.music / "a.mp3"), "aaa");
  ASSERT_EQ(r.conflicts.size(), 1u);
  EXPECT_EQ(r.conflicts[0].kind, "audio");
  EXPECT_EQ(r.conflicts[0].key, "b.mp3");
}

TEST(DeviceLayoutMigrateRun, VerificationCountsReadableBackups) {
  MigrationVolume v;
  M::put_json(v.legacy() / "playlists" / "1.json", M::backup("1", "", Json::array()));
  M::put_json(v.legacy() / "playlists" / "2.json", M::backup("2", "", Json::array()));
  M::put_json(v.legacy() / "playlists" / "3.json", M::backup("3", "", Json::array()));
  detail::set_migrate_step_hook([&](const QString& step) {
    // Breaks one merged backup after the merge and just before the check. Three were merged and
    // two can still be parsed, which gives the "2 < 3" in the error.
    if (step == "verify") M::put(v.canonical() / "playlists" / "3.json", "{broken");
  });
  const auto before = outside_canonical(v);
  const MigrationReport r = migrate(v.layout());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "迁移后歌单数不足: 2 < 3");
  // The check comes before the older folders are renamed, so a shortfall leaves them as they were.
  EXPECT_EQ(outside_canonical(v), before);
  EXPECT_FALSE(stdfs::exists(devices::layout_path(v.vol)));
}

TEST(DeviceLayoutMigrateRun, TheOlderVersionsLockFileHoldsOnlyWhileItsProcessLives) {
  // A pid that is surely gone: a child that has ended and was reaped.
  const pid_t dead = ::fork();
  // _exit ends the child at once, without the exit handlers and buffered output it inherited from
  // the test process.
  if (dead == 0) ::_exit(0);
  // A failed fork returns -1, and waitpid with -1 would wait for any child. The wait itself is
  // needed because an ended child keeps its pid until it is reaped.
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  struct Case {
    const char* what;
    std::string content;
    int age_s;
    bool honoured;
  };
  // The parent process outlives the test and is not the process that migrates, so its pid stands
  // for a live holder elsewhere. With the same pid and an age of 601 seconds the file no longer
  // holds: age outweighs a live pid.
  const Case cases[] = {
      {"a live holder", std::to_string(::getppid()), 0, true},
      {"a killed holder", std::to_string(dead), 0, false},
      {"a live pid in a stale file", std::to_string(::getppid()), 601, false},
      {"no pid at all", "", 0, false},
  };
  const test::ScopedLockWait short_wait(std::chrono::milliseconds(150));
  for (const Case& c : cases) {
    MigrationVolume v;
    lay_device(v);
    const stdfs::path old_lock = v.canonical() / domain::LEGACY_LOCK_NAME;
    M::put(old_lock, c.content);
    // Set after the file is written, since writing it would reset the time to now.
    stdfs::last_write_time(old_lock, stdfs::file_time_type::clock::now() - std::chrono::seconds(c.age_s));
    const MigrationReport r = migrate(v.layout());
    if (c.honoured) {
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_EQ(r.error, "设备正在被另一个迁移任务占用: " + DeviceTree::q(old_lock)) << c.what;
      // A lock that is honoured belongs to another process, so the refused run must leave its
      // content alone.
      EXPECT_EQ(DeviceTree::read(old_lock), c.content) << c.what;
      EXPECT_FALSE(stdfs::exists(devices::layout_path(v.vol))) << c.what;
    } else {
      EXPECT_TRUE(r.ok) << c.what << ": " << r.error.toStdString();
      EXPECT_FALSE(stdfs::exists(old_lock)) << c.what << ": a dead holder's file goes";
    }
  }
}

TEST(DeviceLayoutMigrateRun, AnOlderFolderOffTheVolumeIsNeitherMergedNorMoved) {
  MigrationVolume v;
  const stdfs::path outside = DeviceTree::dir(v.tree.root / "outside" / "corvalen");
  M::put_json(outside / "playlists" / "9.json", M::backup("9", "", Json::array()));
  devices::DeviceLayout layout = v.layout();
  // Added by hand after resolving, so migrate itself has to notice that the folder is not on the
  // volume.
  layout.legacy.push_back({DeviceTree::q(outside), 1, 1});
  // Fingerprints the parent, so a renamed folder beside the original would show up as well as a
  // change inside it.
  const auto before = tree_state(outside.parent_path());
  const MigrationReport r = migrate(layout);
  // The foreign folder is skipped, not fatal: the run succeeds and reports it as a conflict keyed
  // by its full path.
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(r.merged_playlists, 0);
  EXPECT_TRUE(r.renamed.empty());
  ASSERT_EQ(r.conflicts.size(), 1u);
  EXPECT_EQ(r.conflicts[0].kind, "legacy");
  EXPECT_EQ(r.conflicts[0].key, DeviceTree::q(outside));
  EXPECT_EQ(tree_state(outside.parent_path()), before);
}
