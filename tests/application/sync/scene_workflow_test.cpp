#include "application/sync/scene_workflow.h"

#include "storage/db.h"
#include "storage/library_repo.h"
#include "storage/manifest.h"
#include "storage/playlist_repo.h"
#include "support/library_db_support.h"
#include "support/log_capture.h"
#include "support/device_io_support.h"
#include "support/visibility_device.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

using namespace corvalen;
using namespace corvalen::application;
namespace stdfs = std::filesystem;

namespace {

// Captured records are filtered by this logger name, so the exact message lists expected below
// hold only for what the workflow itself logs under it.
const QString WORKFLOW_LOG = QStringLiteral("corvalen.application.scene_workflow");

// A device plus a library with one playlist (id 1) whose tracks are given by path.
class LinkFixture : public test::VisibilityDevice {
 public:
  // The database gets a temporary folder of its own, apart from the device tree. The path is set
  // in the constructor body, when the member holding that folder already exists.
  LinkFixture() { db = fs::from_path(stdfs::path(lib.path().toStdString()) / "lib.db"); }

  // Creates the playlist with tracks at the given paths; (path, converted path) pairs.
  int64_t playlist(const std::vector<std::pair<QString, QString>>& tracks) {
    // Goes through the real repositories in the order the rows depend on each other: source,
    // tracks, playlist, then membership. In a fresh database the first playlist gets id 1, which
    // the tests that expect a backup id of "1" rely on.
    auto conn = storage::connect(fs::to_path(db));
    storage::LibraryRepo repo(*conn);
    const int64_t source = repo.add_source(QStringLiteral("local"), QStringLiteral("/music"));
    std::vector<domain::Track> records;
    for (const auto& t : tracks) records.push_back(test::library_track(t.first));
    repo.upsert_tracks(source, records);
    storage::PlaylistRepo playlists(*conn);
    const int64_t id = playlists.create(QStringLiteral("P"));
    for (const auto& t : tracks) {
      // The playlist takes track ids while the callers give paths, so each id is looked up by its
      // path once the tracks are stored.
      const int64_t track = conn->query("SELECT id FROM tracks WHERE path = ?", {t.first}).at(0)["id"].to_int();
      // An empty second path means the track has no converted file, and its conversion status is
      // then left as it was stored.
      if (!t.second.isEmpty()) repo.set_convert_status(track, QStringLiteral("done"), t.second);
      playlists.add_track(id, track);
    }
    return id;
  }
  // Device names are numbered from 0 in the order of the sources, so the first source is held as
  // f0.mp3, the name the backups in the tests refer to.
  void manifest_sources(const QStringList& sources) const {
    storage::DeviceManifest m;
    int i = 0;
    for (const QString& s : sources) m.record({QStringLiteral("f%1.mp3").arg(i++), QString(), 1, s});
    storage::save_manifest(io(), data(), m);
  }
  // The id is derived from the database path by the same storage function each time, so a backup
  // carrying it counts as this library's own.
  QString library_id() const { return storage::library_id(fs::to_path(db)); }
  // A backup as this library's sync writes it (naming the library).
  void own_backup(const QString& id, const QStringList& device_names) const {
    // The id is used twice, as the file name and as the "id" field. The "library" field is what
    // sets this backup apart from another library's file with the same playlist id.
    Json tracks = Json::array();
    for (const QString& n : device_names) tracks.push_back(Json{{"device_name", n.toStdString()}});
    const Json doc = {{"schema", 1},
                      {"id", id.toStdString()},
                      {"name", "P" + id.toStdString()},
                      {"library", library_id().toStdString()},
                      {"tracks", tracks}};
    write_data("playlists/" + id.toStdString() + ".json", dump_json(doc));
  }
  // The defaults meet every condition for a link: scene mode is on and the panel shows the device
  // being synced. A test changes just the field it is about. The fallback tick "9" matches no
  // backup written here, so finding it in a target proves that the fallback was used.
  SyncLinkRequest request(int64_t playlist_id = 1) const {
    SyncLinkRequest r;
    r.device_key = QStringLiteral("key");
    r.device = folders();
    r.playlist_id = playlist_id;
    r.db_path = db;
    r.scene_mode = true;
    r.panel_root = fs::from_path(root);
    r.scene_name = QStringLiteral("跑步");
    r.fallback_checked = {QStringLiteral("9")};
    return r;
  }
  // The capture keeps growing during a test, so after a second plan the list also holds the first
  // one's messages; such tests look at the last entry.
  QStringList link_messages(int level) const {
    QStringList out;
    for (const LogRecord& r : log.of(WORKFLOW_LOG, level)) out << r.message;
    return out;
  }

  QTemporaryDir lib;
  QString db;
};

// A successful report with the moved, skipped and dropped counts left at their defaults. Tests
// that want detail lines set those themselves.
VisibilityReport visibility(int64_t visible, int64_t parked, int64_t elapsed_ms) {
  VisibilityReport r;
  r.ok = true;
  r.state = QStringLiteral("stable");
  r.visible = visible;
  r.parked = parked;
  r.elapsed_ms = elapsed_ms;
  return r;
}

// The link's own id "3" is also its only target, so the synced playlist counts as shown until a
// test replaces the target. The device paths are made up: use this link with callbacks that touch
// no files.
SceneLink link_of(bool first_time, const QString& name = QStringLiteral("跑步")) {
  return SceneLink{QStringLiteral("key"), {"/dev/x", "/dev/x/.corvalen"}, QStringLiteral("3"), name, first_time,
                   {QStringLiteral("3")}};
}

}  // namespace

// ---- plan_sync_link ----

TEST(SceneWorkflowPlan, NoLinkOutsideSceneModeOrForAnotherDevice) {
  LinkFixture dev;
  struct Case {
    const char* name;
    bool scene_mode;
    std::optional<QString> panel;
    const char* message;
  };
  // The expected texts of the two panel cases contain the temporary root and cannot be literals in
  // the table. Their message stays null and the text is built after the loop.
  const QString other = fs::from_path(dev.root / "other");
  const Case cases[] = {
      {"normal mode", false, fs::from_path(dev.root), "场景联动跳过: 常规模式同步（新文件直接可见，不动勾选/停放）"},
      {"no panel", true, std::nullopt, nullptr},
      {"other device", true, other, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncLinkRequest r = dev.request();
    r.scene_mode = c.scene_mode;
    r.panel_root = c.panel;
    EXPECT_FALSE(plan_sync_link(r).has_value());
  }
  // Comparing the whole list also proves that each refused plan logs one line, in the order of the
  // cases. A panel that shows nothing is written as None.
  EXPECT_EQ(
      dev.link_messages(INFO),
      (QStringList{
          QString::fromUtf8(cases[0].message),
          QStringLiteral("场景联动跳过: 左栏显示的不是本次同步设备（左栏=None 同步=%1）").arg(fs::from_path(dev.root)),
          QStringLiteral("场景联动跳过: 左栏显示的不是本次同步设备（左栏=%1 同步=%2）")
              .arg(other, fs::from_path(dev.root))}));
}

TEST(SceneWorkflowPlan, FirstSyncTargetsOnlyThePlaylistAndNamesItByIdWhenUnnamed) {
  LinkFixture dev;
  const int64_t id = dev.playlist({{"/music/a.mp3", {}}});
  dev.manifest_sources({"/music/other.mp3"});
  SyncLinkRequest r = dev.request(id);
  r.panel_root = fs::from_path(dev.root) + "/";  // the same folder written differently
  r.scene_name.clear();
  const std::optional<SceneLink> link = plan_sync_link(r);
  ASSERT_TRUE(link.has_value());
  // With no scene name given, the link falls back to the backup id, so both its id and its name
  // are "1". The log line below still prints the empty name.
  EXPECT_EQ(*link, (SceneLink{"key", dev.folders(), "1", "1", true, {"1"}}));
  EXPECT_EQ(dev.link_messages(INFO), QStringList{"场景联动: 首次同步『』(id=1) → 完成后设为唯一显示场景"});
}

// The playlist's scene is its own backup, as the sync reads the backups: songs the device holds
// for other playlists, and another library's backup of the same id, make no re-sync of it.
TEST(SceneWorkflowPlan, APlaylistWithoutItsOwnBackupIsSyncedForTheFirstTime) {
  LinkFixture dev;
  const int64_t id = dev.playlist({{"/music/shared.mp3", {}}, {"/music/new.mp3", {}}});
  dev.manifest_sources({"/music/shared.mp3"});
  dev.own_backup("2", {"f0.mp3"});  // another playlist of this library holds the shared song
  std::optional<SceneLink> link = plan_sync_link(dev.request(id));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(*link, (SceneLink{"key", dev.folders(), "1", "跑步", true, {"1"}}));
  // A missing backup alone gives no warning. That is kept for the case where the ticks still hold
  // the id, as the next test shows.
  EXPECT_TRUE(dev.link_messages(WARNING).isEmpty());

  // Another library's backup holds the playlist's id: this library's goes beside it, and that
  // one is the scene shown.
  Json foreign = {{"schema", 1},
                  {"id", "1"},
                  {"name", "通勤"},
                  {"library", "another-library"},
                  {"tracks", Json::array({{{"device_name", "f0.mp3"}}})}};
  dev.write_data("playlists/1.json", dump_json(foreign));
  link = plan_sync_link(dev.request(id));
  ASSERT_TRUE(link.has_value());
  // When 1.json belongs to someone else, the backup id becomes the playlist id, a dash and the
  // first eight characters of the library id. The other library's file is thus not overwritten,
  // and the ticks can tell the two scenes apart.
  const QString beside = QStringLiteral("1-") + dev.library_id().left(8);
  EXPECT_EQ(link->backup_id, beside);
  EXPECT_TRUE(link->first_time);
  EXPECT_EQ(link->target_checked, QSet<QString>{beside});

  // Once the sync wrote it, the next one is a re-sync.
  dev.own_backup(beside, {"f1.mp3"});
  // The other library's 1.json is still in place, so this plan has to pass it over and find the
  // own backup under the longer name.
  link = plan_sync_link(dev.request(id));
  EXPECT_EQ(link->backup_id, beside);
  EXPECT_FALSE(link->first_time);
}

// A backup that went missing while the ticks still hold its id: the playlist was shown, and a
// sync of it keeps every tick as it is.
TEST(SceneWorkflowPlan, AMissingBackupTheTicksStillHoldIsAReSync) {
  LinkFixture dev;
  const int64_t id = dev.playlist({{"/music/a.mp3", {}}});
  dev.own_backup("2", {"b.mp3"});
  // The ticks name "1" although no 1.json was written, so this record is the only sign that the
  // playlist was on the device before.
  dev.write_data("parked.json", R"({"state": "stable", "checked": ["1", "2"], "parked": {}})");
  const std::optional<SceneLink> link = plan_sync_link(dev.request(id));
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(link->first_time);
  // The id without a backup stays in the target. Treated as a first sync, the target would be "1"
  // alone and scene "2" would be hidden.
  EXPECT_EQ(link->target_checked, (QSet<QString>{"1", "2"}));
  EXPECT_EQ(dev.link_messages(WARNING), QStringList{"场景联动: 备份缺失但勾选中仍有该歌单，按补同步处理（id=1）"});
}

// The playlist's own backup is there but cannot be read: the playlist was synced before, and its
// sync is no first one that would leave it the only scene shown; the ticks stay as they are.
TEST(SceneWorkflowPlan, ADamagedOwnBackupIsNoFirstSync) {
  LinkFixture dev;
  const int64_t id = dev.playlist({{"/music/a.mp3", {}}});
  dev.own_backup("2", {"b.mp3"});
  // The text breaks off inside the tracks array, so it does not parse and cannot say whose backup
  // it is. The plan still takes the file as this playlist's and keeps the id "1" instead of moving
  // to a longer name.
  dev.write_data("playlists/1.json", "{\"schema\": 1, \"id\": \"1\", \"tracks\": [");
  dev.write_data("parked.json", R"({"state": "stable", "checked": ["2"], "parked": {}})");
  const std::optional<SceneLink> link = plan_sync_link(dev.request(id));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->backup_id, "1");
  EXPECT_FALSE(link->first_time);
  // The synced playlist is not added to the ticks: it was not among them before, and a re-sync
  // does not show it on its own account.
  EXPECT_EQ(link->target_checked, QSet<QString>{"2"});
}

TEST(SceneWorkflowPlan, AReSyncFollowsTheCurrentChecksOrThePanelWhenTheyCannotBeRead) {
  LinkFixture dev;
  dev.own_backup("1", {"a.mp3"});
  dev.own_backup("2", {"b.mp3"});
  // No parking log has been written yet, and without one every backup on the device counts as
  // ticked, hence the target of "1" and "2".
  std::optional<SceneLink> link = plan_sync_link(dev.request());
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(link->first_time);
  EXPECT_EQ(link->target_checked, (QSet<QString>{"1", "2"}));
  EXPECT_EQ(dev.link_messages(INFO).last(), "场景联动: 补同步『跑步』(id=1) → 新文件跟随勾选=['1', '2']");

  // A parking log that cannot be looked at (a link to itself) makes reading the checks fail.
  stdfs::create_symlink("parked.json", dev.data() / "parked.json");
  link = plan_sync_link(dev.request());
  ASSERT_TRUE(link.has_value());
  // The backups 1 and 2 are still there, but once the ticks cannot be read the target comes wholly
  // from the request's fallback and is not merged with them.
  EXPECT_EQ(link->target_checked, QSet<QString>{"9"});
  ASSERT_FALSE(dev.link_messages(WARNING).isEmpty());
  // Just the start is compared, because the rest is the error text of the system or library and
  // can differ between platforms.
  EXPECT_TRUE(dev.link_messages(WARNING).last().startsWith("场景联动: 读取当前勾选集失败，退用面板勾选态: "));
}

// A command-line sync links its scene on the music folder the layout records where discovery
// found none: the folder the sync writes to, which the window's panel shows.
TEST(SceneWorkflowPlan, ACommandLineSyncLinksOnTheMusicFolderTheLayoutRecords) {
  LinkFixture dev;
  const int64_t id = dev.playlist({{"/music/a.mp3", {}}});
  dev.write_data("layout.json", R"({"kind": "corvalen-layout", "schema": 2,
      "roots": {"data": ".corvalen", "music": "Songs"}, "music_source": "auto"})");
  stdfs::create_directories(dev.root / "Songs");
  // This record is what puts the device in scene mode. It lies in the same folder as the playlist
  // backups, and its empty list of ticks does not keep the link from being planned.
  dev.write_data("playlists/scene-ui.json", R"({"version": 1, "mode": "scene", "checked": []})");
  SyncRequest req{.playlist_id = id, .db_path = dev.db};
  req.device.mount_path = fs::from_path(dev.root);
  const DeviceSyncLink out = plan_device_sync_link(req);
  EXPECT_EQ(out.mode, SCENE_MODE_SCENE);
  ASSERT_TRUE(out.link.has_value());
  // The request gave only the mount path. A link on that root instead of Songs would look for the
  // songs in a folder the sync does not write to.
  EXPECT_EQ(out.link->device.music_root, dev.root / "Songs");
  EXPECT_TRUE(out.link->first_time);
}

// ---- apply_after_sync ----

TEST(SceneWorkflowApply, NothingWithoutALinkOrAfterAFailedSync) {
  test::LogCapture log;
  int calls = 0;
  const VisibilityApplier apply = [&](const devices::DeviceFolders&, const QStringList&, const StepProgressFn&) {
    ++calls;
    return visibility(0, 0, 0);
  };
  // An untouched report counts as a successful sync; a single failed file is enough to make it
  // unsuccessful and hold the link back.
  SyncReport failed;
  failed.failed = 1;
  EXPECT_FALSE(apply_after_sync(std::nullopt, SyncReport{}, nullptr, apply).has_value());
  EXPECT_FALSE(apply_after_sync(link_of(true), failed, nullptr, apply).has_value());
  EXPECT_EQ(calls, 0);
  // Two calls, one log line: having no link is the ordinary case and passes silently, while a
  // planned link that is dropped leaves a trace.
  ASSERT_EQ(log.of(WORKFLOW_LOG, INFO).size(), 1u);
  EXPECT_EQ(log.of(WORKFLOW_LOG, INFO)[0].message, "场景联动跳过: 同步未成功，设备可见性保持原样");
}

TEST(SceneWorkflowApply, RunsTheChangeWithTheSortedTargetAndForwardsProgress) {
  test::LogCapture log;
  SceneLink link = link_of(false);
  // The target is a set without a fixed order, so it is sorted before it is passed on and logged.
  // The order goes by character code, which puts the capital first: C, a, b.
  link.target_checked = {"b", "a", "C"};
  QStringList seen;
  const VisibilityApplier apply = [&](const devices::DeviceFolders& device, const QStringList& checked,
                                      const StepProgressFn& progress) {
    EXPECT_EQ(device, (devices::DeviceFolders{"/dev/x", "/dev/x/.corvalen"}));
    EXPECT_EQ(checked, (QStringList{"C", "a", "b"}));
    EXPECT_TRUE(progress);
    // The change reports only two numbers. The workflow adds the phase "visibility" and an empty
    // detail, so 1 and 2 reach the sync's callback as "visibility 1/2 ''".
    progress(1, 2);
    return visibility(4, 5, 60);
  };
  const auto outcome = apply_after_sync(
      link, SyncReport{},
      [&](const QString& phase, int64_t d, int64_t t, const QString& detail) {
        seen << QStringLiteral("%1 %2/%3 '%4'").arg(phase).arg(d).arg(t).arg(detail);
      },
      apply);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->report.has_value());
  EXPECT_EQ(outcome->report->visible, 4);
  EXPECT_TRUE(outcome->error.isEmpty());
  EXPECT_EQ(seen, QStringList{"visibility 1/2 ''"});
  QStringList infos;
  for (const LogRecord& r : log.of(WORKFLOW_LOG, INFO)) infos << r.message;
  EXPECT_EQ(infos, (QStringList{"场景联动开始: 设备=/dev/x 首次=False 目标勾选=['C', 'a', 'b']",
                                "场景联动完成: 勾选=['C', 'a', 'b'] 可见=4 停放=5 耗时 60ms"}));

  // Without a progress callback the change gets none.
  const VisibilityApplier quiet = [](const devices::DeviceFolders&, const QStringList&,
                                     const StepProgressFn& progress) {
    EXPECT_FALSE(progress);
    return visibility(0, 0, 0);
  };
  EXPECT_TRUE(apply_after_sync(link, SyncReport{}, nullptr, quiet).has_value());
}

// The sync itself has already succeeded when the change runs, so these two kinds of failure are
// returned as an outcome with an error and no report. The caller can then show the sync's result
// together with the reason.
TEST(SceneWorkflowApply, OperatingSystemErrorsAndUnreadableRecordsBecomeAnOutcome) {
  test::LogCapture log;
  const VisibilityApplier fs_error = [](const devices::DeviceFolders&, const QStringList&,
                                        const StepProgressFn&) -> VisibilityReport {
    throw stdfs::filesystem_error("rename", std::make_error_code(std::errc::read_only_file_system));
  };
  const auto outcome = apply_after_sync(link_of(true), SyncReport{}, nullptr, fs_error);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->report.has_value());
  EXPECT_FALSE(outcome->error.isEmpty());
  // The link is a first sync's, yet the error decides the text: the playlist is not announced as
  // the only scene shown.
  EXPECT_EQ(format_link_receipt(outcome), "场景切换失败: " + outcome->error);
  ASSERT_EQ(log.of(WORKFLOW_LOG, WARNING).size(), 1u);
  EXPECT_EQ(log.of(WORKFLOW_LOG, WARNING)[0].message, "场景联动失败（同步已完成，新文件全部可见）: " + outcome->error);

  // A record the change cannot read: it changed nothing, and the receipt names the record.
  const VisibilityApplier unreadable = [](const devices::DeviceFolders&, const QStringList&,
                                          const StepProgressFn&) -> VisibilityReport {
    throw SceneRecordError(QStringLiteral("「游泳」的歌单备份损坏（2.json）：场景未切换，设备上没有改动"));
  };
  const auto refused = apply_after_sync(link_of(false), SyncReport{}, nullptr, unreadable);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->report.has_value());
  EXPECT_EQ(format_link_receipt(refused), "场景切换失败: 「游泳」的歌单备份损坏（2.json）：场景未切换，设备上没有改动");
  EXPECT_EQ(
      log.of(WORKFLOW_LOG, WARNING).back().message,
      "场景联动未执行（同步已完成，新文件全部可见）: 「游泳」的歌单备份损坏（2.json）：场景未切换，设备上没有改动");

  // Other exceptions pass through. A filesystem_error is itself a runtime_error by inheritance, so
  // widening the handler to runtime_error would swallow this one as well.
  const VisibilityApplier other = [](const devices::DeviceFolders&, const QStringList&,
                                     const StepProgressFn&) -> VisibilityReport { throw std::runtime_error("boom"); };
  EXPECT_THROW(apply_after_sync(link_of(true), SyncReport{}, nullptr, other), std::runtime_error);
}

// ---- prompts ----

TEST(SceneWorkflowPrompt, RecoverySignatureFingerprintsAnUnfinishedChange) {
  test::VisibilityDevice dev;
  EXPECT_FALSE(recovery_signature(dev.data()).has_value());  // no log: stable
  ParkedLog log;
  log.state = STATE_APPLYING;
  log.done = 3;
  log.previous_checked = QStringList{"b", "B", "a"};
  save_parked(dev.io(), dev.data(), log);
  const std::optional<RecoverySignature> absent = recovery_signature(dev.data());
  ASSERT_TRUE(absent.has_value());
  // The previous ticks b, B, a come out sorted as B, a, b, so the order in which the log lists
  // them does not change the fingerprint. Ticks that were never recorded read as an empty list.
  EXPECT_EQ(*absent, (RecoverySignature{"applying", 3, {}, {"B", "a", "b"}}));
  log.checked = QStringList{};
  save_parked(dev.io(), dev.data(), log);
  // An empty list of ticks gives the same fingerprint as none recorded, so the user is not asked
  // twice over that difference.
  EXPECT_EQ(recovery_signature(dev.data()), absent);
  log.state = STATE_STABLE;
  // The done count and the previous ticks are still in the log here; the stable state alone is
  // enough for there to be no fingerprint.
  save_parked(dev.io(), dev.data(), log);
  EXPECT_FALSE(recovery_signature(dev.data()).has_value());
}

TEST(SceneWorkflowPrompt, DecideAsksOncePerFingerprintAndDefersWhileBusy) {
  const RecoverySignature sig{"applying", 1, {"1"}, {}};
  RecoverySignature advanced = sig;
  // Only the progress count differs. That makes it a new fingerprint, so a change that got further
  // before stopping again is asked about once more.
  advanced.done = 2;
  ScenePromptState state;
  EXPECT_EQ(state.decide("k", std::nullopt, true), SKIP);
  EXPECT_FALSE(state.has_pending());
  EXPECT_EQ(state.decide("k", sig, true), DEFER);
  EXPECT_EQ(state.decide("k", sig, false), PROMPT);  // the deferral recorded nothing
  EXPECT_EQ(state.decide("k", sig, false), SKIP);
  EXPECT_EQ(state.decide("k", advanced, false), PROMPT);
  // Answers are remembered per device key, so the same fingerprint on another device is still
  // asked about.
  EXPECT_EQ(state.decide("other", sig, false), PROMPT);
  // Forgetting a key that was never asked about has no effect. Forgetting "k" drops its remembered
  // fingerprint, and the same question comes up again.
  state.forget("never");
  state.forget("k");
  EXPECT_EQ(state.decide("k", advanced, false), PROMPT);
}

TEST(SceneWorkflowPrompt, OnePendingSlotForTheWholeWindow) {
  const RecoverySignature a{"applying", 1, {}, {}};
  const RecoverySignature b{"inconsistent", 2, {}, {}};
  ScenePromptState state;
  // The return values do not matter here: deciding while busy fills the pending slot as a side
  // effect, and the second device replaces the first.
  state.decide("d1", a, true);
  state.decide("d2", b, true);
  EXPECT_TRUE(state.has_pending());
  EXPECT_EQ(state.take_pending(), (ScenePromptState::Pending{"d2", b}));
  EXPECT_FALSE(state.take_pending().has_value());
  state.defer("d1", a);
  // Deferring with no fingerprint empties the slot, so a device that no longer needs recovery
  // leaves no outdated question behind.
  state.defer("d1", std::nullopt);
  EXPECT_FALSE(state.has_pending());
}

// ---- receipts ----

TEST(SceneWorkflowReceipts, InitReceipt) {
  SceneInitReport r;
  // With nothing added or removed the headline has a text of its own and the details stay empty,
  // even for a device with no audio at all.
  EXPECT_EQ(format_init(r), std::make_pair(QStringLiteral("设备 0 首音频都已在设备歌单中"), QString()));
  r.scanned = 9;
  r.added = 1;
  r.removed = 2;
  r.members = 4;
  EXPECT_EQ(format_init(r),
            std::make_pair(
                QStringLiteral("设备 9 首音频，补充「设备已有歌曲」1 首（共 4 首），整理掉 2 首重复成员"),
                QStringLiteral("扫描设备音频 9 首\n「设备已有歌曲」共 4 首\n整理掉 2 首已归入其他歌单的重复成员")));
}

TEST(SceneWorkflowReceipts, VisibilityTexts) {
  VisibilityReport r = visibility(3, 4, 1260);
  // Times are shown in seconds with one decimal, so 1260 ms reads 1.3. Empty scene names are
  // skipped instead of being printed as empty brackets.
  EXPECT_EQ(visibility_receipt(r, {"A", "", "B"}), "已显示「A」「B」：可见 3 首 · 停放 4 首 · 耗时 1.3 秒");
  EXPECT_EQ(visibility_receipt(visibility(1, 0, 0), {"A"}), "已显示「A」：可见 1 首 · 停放 0 首 · 耗时 0.0 秒");
  // A list holding only an empty name counts as no scene shown, and the text for that leaves out
  // the counts although the report has 3 visible songs.
  EXPECT_EQ(visibility_receipt(r, {""}), "所有场景都已停放，设备上没有可播放的场景歌曲");

  EXPECT_EQ(format_visibility(r, {"A", "B"}), std::make_pair(QStringLiteral("已显示 2 个场景：可见 3 首，停放 4 首"),
                                                             QStringLiteral("已显示场景：「A」、「B」")));
  r.moved_to_visible = 2;
  r.moved_to_parked = 1;
  r.skipped = {"x.mp3", "y.mp3"};
  r.unknown_checked = {"7", "8"};
  // The detail lines keep a fixed order: restored, parked, unhandled files, unknown ids. With no
  // scene named, the line listing the scenes is dropped.
  EXPECT_EQ(format_visibility(r, {""}),
            std::make_pair(
                QStringLiteral("所有场景都已停放，设备上没有可播放的场景歌曲"),
                QStringLiteral("从停放恢复 2 首\n停放隐藏 1 首\n以下 2 个文件未处理（重复副本/文件名过长或非法）：\n"
                               "  - x.mp3\n  - y.mp3\n未知场景 id（已忽略）：7, 8")));

  // A song to hide whose visible and parked copies are both on the device stays playable: the
  // headline and the link's receipt say so, the details name it once.
  r.playable = {"y.mp3"};
  const QString playable = QStringLiteral("；1 首未勾选的歌仍可播放（设备上同时有它的可见与停放副本）");
  EXPECT_EQ(format_visibility(r, {"A"}).first, QStringLiteral("已显示 1 个场景：可见 3 首，停放 4 首") + playable);
  // y.mp3 is still in the skipped list as well. Because it is named among the playable ones, the
  // unhandled count falls from 2 to 1 and x.mp3 alone is left there.
  EXPECT_EQ(
      format_visibility(r, {"A"}).second,
      QStringLiteral("已显示场景：「A」\n从停放恢复 2 首\n停放隐藏 1 首\n"
                     "以下 1 首应停放隐藏，但设备上同时有可见与停放副本，仍可播放（确认哪个是要的歌后删掉另一个）：\n"
                     "  - y.mp3\n以下 1 个文件未处理（重复副本/文件名过长或非法）：\n  - x.mp3\n"
                     "未知场景 id（已忽略）：7, 8"));
  EXPECT_EQ(visibility_receipt(r, {"A"}),
            QStringLiteral("已显示「A」：可见 3 首 · 停放 4 首 · 耗时 1.3 秒") + playable);
}

TEST(SceneWorkflowReceipts, LinkReceipt) {
  EXPECT_EQ(format_link_receipt(std::nullopt), "");
  EXPECT_EQ(format_link_receipt(SceneOutcome{link_of(true), std::nullopt, "磁盘只读"}), "场景切换失败: 磁盘只读");
  VisibilityReport failed = visibility(1, 1, 10);
  // A report that is not ok, with no error text, gives an empty receipt, so a change that did not
  // succeed is never presented as done.
  failed.ok = false;
  EXPECT_EQ(format_link_receipt(SceneOutcome{link_of(true), failed, ""}), "");
  EXPECT_EQ(format_link_receipt(SceneOutcome{link_of(true), std::nullopt, ""}), "");
  EXPECT_EQ(format_link_receipt(SceneOutcome{link_of(true, "3"), visibility(1, 1, 10), ""}),
            "『3』已同步，设为当前唯一显示场景，其他歌已停放隐藏。");
  // On a re-sync the names come from the second argument, the scenes now shown, and the text is
  // the same as for a change made by ticking.
  EXPECT_EQ(format_link_receipt(SceneOutcome{link_of(false), visibility(2, 1, 500), ""}, {"跑步"}),
            "已显示「跑步」：可见 2 首 · 停放 1 首 · 耗时 0.5 秒");
}

// What the link parked, said beside the sync's counts: how many and why, only when it parked some.
TEST(SceneWorkflowReceipts, TheSongsALinkParkedAndWhy) {
  const auto parked = [](int64_t n) {
    VisibilityReport r = visibility(3, n, 700);
    r.moved_to_parked = n;
    return r;
  };
  SceneLink hidden = link_of(false);
  hidden.target_checked = {QStringLiteral("9")};  // the scenes shown leave the synced playlist out
  VisibilityReport failed = parked(4);
  failed.ok = false;
  // The reason depends on the link: a target without its own id "3" means the synced playlist is
  // hidden, a first sync means only that playlist is shown, and otherwise the parked songs belong
  // to no ticked scene. Only the first of these counts as hiding the synced songs.
  const struct {
    const char* what;
    std::optional<SceneOutcome> outcome;
    const char* part;
    bool hid_synced;
  } cases[] = {
      {"no link", std::nullopt, "", false},
      {"nothing parked", SceneOutcome{hidden, parked(0), ""}, "", false},
      {"a change that failed", SceneOutcome{hidden, failed, ""}, "", false},
      {"a link that raised", SceneOutcome{hidden, std::nullopt, "磁盘只读"}, "", false},
      {"the synced playlist not shown", SceneOutcome{hidden, parked(7000), ""},
       "停放隐藏 7000 首（「跑步」未勾选显示）", true},
      {"a first sync shows only its playlist", SceneOutcome{link_of(true), parked(5), ""},
       "停放隐藏 5 首（只显示「跑步」）", false},
      {"the playlist shown, strays of others", SceneOutcome{link_of(false), parked(1), ""},
       "停放隐藏 1 首（不属于勾选的场景）", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(link_parked_part(c.outcome), QString::fromUtf8(c.part));
    EXPECT_EQ(link_hid_synced_songs(c.outcome), c.hid_synced);
  }
  // The receipt says how to hear them before the counts of the change.
  EXPECT_EQ(format_link_receipt(SceneOutcome{hidden, parked(7000), ""}, {"游泳"}),
            "「跑步」未勾选显示，本次同步的歌已停放隐藏（不删除）；在左栏勾选「跑步」即可在设备上播放\n"
            "已显示「游泳」：可见 3 首 · 停放 7000 首 · 耗时 0.7 秒");
}

TEST(SceneWorkflowReceipts, RecoveryReceipt) {
  EXPECT_EQ(format_recovery(visibility(5, 6, 0), true),
            std::make_pair(QStringLiteral("已回滚到变更前：可见 5 首，停放 6 首"), QString()));
  // Each count that is not zero gets its own line, and 2040 ms rounds to 2.0 seconds. The report
  // above had nothing moved or dropped and took 0 ms, so its details are empty.
  VisibilityReport r = visibility(5, 6, 2040);
  r.moved_to_visible = 1;
  r.moved_to_parked = 2;
  r.dropped = 3;
  EXPECT_EQ(format_recovery(r, false),
            std::make_pair(QStringLiteral("已继续完成上次场景变更：可见 5 首，停放 6 首"),
                           QStringLiteral("从停放恢复 1 首\n停放隐藏 2 首\n对账丢弃 3 个失真条目\n耗时 2.0 秒")));
}

TEST(SceneWorkflowApply, AFirstSyncLeavesOnlyItsSceneShown) {
  test::VisibilityDevice dev;
  dev.write("a.mp3", "a");
  dev.write("b.mp3", "b");
  dev.write("loose.mp3", "c");
  dev.backup("1", "1", "P", {"a.mp3"});
  dev.backup("2", "2", "Q", {"b.mp3"});
  const SceneLink link{"key", dev.folders(), "1", "P", true, {"1"}};
  // No callback is passed, so the real change runs and renames files on the temporary device.
  const auto outcome = apply_after_sync(link, SyncReport{});
  ASSERT_TRUE(outcome.has_value() && outcome->report.has_value());
  EXPECT_TRUE(outcome->report->ok);
  EXPECT_TRUE(dev.exists("a.mp3"));
  EXPECT_TRUE(dev.exists("b.mp3.off"));
  // This song is in no backup and therefore belongs to no scene, so the change leaves it playable.
  // That is why the count below is 1, for b.mp3 alone.
  EXPECT_TRUE(dev.exists("loose.mp3"));
  EXPECT_EQ(format_link_receipt(outcome), "『P』已同步，设为当前唯一显示场景，其他歌已停放隐藏。");
  EXPECT_EQ(link_parked_part(outcome), "停放隐藏 1 首（只显示「P」）");
}

// A re-sync of a playlist the device does not show: the songs it copied are parked by the link,
// and the link's outcome counts them.
TEST(SceneWorkflowApply, AReSyncOfAPlaylistNotShownParksTheSongsItCopied) {
  test::VisibilityDevice dev;
  dev.write("a.mp3", "a");
  dev.write("b.mp3", "b");  // copied by the sync, visible until the link runs
  dev.write("c.mp3", "c");
  dev.backup("1", "1", "P", {"a.mp3"});
  dev.backup("2", "2", "Q", {"b.mp3", "c.mp3"});
  // The link is for scene 2 while its target holds only scene 1. Both songs of Q therefore get the
  // .off ending, which makes the count of 2 below, and a.mp3 is left alone.
  const SceneLink link{"key", dev.folders(), "2", "Q", false, {"1"}};
  const auto outcome = apply_after_sync(link, SyncReport{});
  ASSERT_TRUE(outcome.has_value() && outcome->report.has_value());
  EXPECT_TRUE(dev.exists("a.mp3"));
  EXPECT_TRUE(dev.exists("b.mp3.off"));
  EXPECT_TRUE(dev.exists("c.mp3.off"));
  EXPECT_EQ(link_parked_part(outcome), "停放隐藏 2 首（「Q」未勾选显示）");
  EXPECT_TRUE(link_hid_synced_songs(outcome));
}
