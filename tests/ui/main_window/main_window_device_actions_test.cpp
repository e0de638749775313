// The window's device actions, asserted on real device folders: the set-up of a device into its
// index playlist, the clean-up of parked copies and the deletion of a device playlist through
// its two foreground tasks; their refusals, their failures and their result texts.
#include "ui/main_window/main_window.h"

#include "application/device/device_setup.h"
#include "devices/layout_test_support.h"
#include "storage/playlist_repo.h"
#include "support/audio_fixtures.h"
#include "support/device_setup_support.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/visibility_device.h"
#include "support/visibility_engine_support.h"
#include "ui/devices/device_delete_dialogs.h"
#include "ui/devices/device_info.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/main_window_access.h"
#include "ui/common/message_feedback.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/json.h"

#include <QPushButton>
#include <QRadioButton>
#include <stdexcept>
#include <system_error>

// Lets a DeviceSetupResult travel in a QVariant, as the tests of the done handler need. The macro
// specialises a Qt template, so it stands outside the namespaces and names the type in full.
Q_DECLARE_METATYPE(corvalen::application::DeviceSetupResult)

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;
using test::Latch;
using test::LogCapture;
using test::wait_until;

// Describes a device without touching the disk: whether it counts as connected depends on whether
// the folder at `mount` exists. "swim" gets a label different from its key, and other devices show
// their key. The sizes are 1 GiB in total with 512 MiB free.
DiscoveredDevice device_at(const QString& key, const stdfs::path& mount, bool writable = true) {
  DiscoveredDevice d;
  d.device_key = key;
  d.label = key == QLatin1String("swim") ? QStringLiteral("游泳耳机") : key;
  d.mount_path = QString::fromStdString(mount.string());
  d.writable = writable;
  d.total_bytes = int64_t(1) << 30;
  d.free_bytes = int64_t(1) << 29;
  return d;
}

// The window over a library database, with helpers every action test uses.
class ActionTest : public test::WindowTest {
 protected:
  // No task runs and the device reads it started (the panel's among them) have landed.
  bool idle() {
    // The busy flag alone is not enough. After a task ends, its worker may not have settled yet,
    // and reads of the device may still be in the two worker maps. A window that has had no worker
    // yet counts as settled.
    auto& t = A::tasks(window());
    const auto& d = A::devices(window());
    return !t.busy && (!t.worker || t.worker_settled) && d.job_workers.empty() && d.backup_workers.empty();
  }
  QString message() { return A::feedback(window())->currentMessage(); }
  DeviceSyncedPlaylists* panel() { return A::ui(window()).device_playlists; }
  QString mood() { return A::ui(window()).flash_label->mood(); }
  // Runs a task that waits at the latch.
  void hold(Latch& latch) {
    // The operation holds a reference to the caller's latch. The caller must release it and wait
    // for idle() before the latch goes out of scope.
    ASSERT_TRUE(window()._run_async(QStringLiteral("同步中..."), Operation{QStringLiteral("hold"), [&latch](TaskCall&) {
                                                                             latch.wait();
                                                                             return QVariant();
                                                                           }}));
  }
};

// ---- set-up ----

class Setup : public ActionTest {
 protected:
  // Two volumes exist, but just "swim" is in the device list. Tests that need a second device add
  // "bone" themselves, before the window opens or followed by a refresh.
  void SetUp() override {
    ActionTest::SetUp();
    // The fixture uses the same database file as the window, so what a set-up writes can be read
    // back through library_.
    library_ = std::make_unique<test::LibraryFixture>(appdata_.data_dir() / "corvalen.db", tree_.root / "music",
                                                      QStringLiteral("晨泳"));
    dev_ = tree_.volume("dev");
    other_ = tree_.volume("bone");
    devices_ = {device_at(QStringLiteral("swim"), dev_)};
  }
  // Numbering starts at 1, so a repeated call writes the same files again instead of adding more.
  // The titles differ per file.
  void songs(int n) {
    for (int i = 1; i <= n; ++i)
      test::device_write_flac(dev_ / ("歌" + std::to_string(i) + ".flac"), QStringLiteral("第%1首").arg(i));
  }
  // Looks the playlist up by its source, the device key, on a connection of its own. It gives
  // nullopt while the device has not been set up. Tests compare the id to tell a refreshed
  // playlist from a newly created one.
  std::optional<int64_t> index_playlist(const QString& key) {
    auto conn = library_->open();
    const auto found = storage::PlaylistRepo(*conn).find_by_source(QStringLiteral("device"), key);
    return found ? std::optional<int64_t>(found->id) : std::nullopt;
  }

  test::DeviceTree tree_;
  stdfs::path dev_, other_;
  std::unique_ptr<test::LibraryFixture> library_;
};

TEST_F(Setup, BuildsTheIndexPlaylistSelectsItAndRefreshesTheSameOneAgain) {
  songs(2);
  MainWindow& w = window();
  // The panel must have read the device first, because its action button takes its text from the
  // result.
  ASSERT_TRUE(wait_until([&] { return panel()->mode() == DeviceSyncedPlaylists::MODE_RESULT; }));
  ASSERT_EQ(panel()->action->text(), QStringLiteral("初始化设备"));
  w._on_initialize_device();
  // These two checks run before the event loop turns, so they see the state that the call itself
  // sets. The task's result cannot have arrived yet.
  EXPECT_TRUE(panel()->initializing());
  EXPECT_EQ(panel()->action->text(), QStringLiteral("正在初始化…"));
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  // Two files are scanned and both enter the playlist. No song was put into the library, so the
  // number that can be matched is 0.
  const QString done = QStringLiteral("设备初始化完成：扫描 2 首，建立歌单 2 首（可匹配 0）");
  EXPECT_EQ(message(), done);
  const std::optional<int64_t> index = index_playlist(QStringLiteral("swim"));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(w._current_playlist_id(), index);
  EXPECT_EQ(A::devices(w).device_setup_scanned.at(QStringLiteral("swim")), 2);
  EXPECT_FALSE(panel()->initializing());
  // Once the index playlist exists, the panel has no set-up to offer and hides its button.
  EXPECT_TRUE(panel()->action->isHidden());

  // The device menu's entry runs the same set-up and refreshes the same playlist.
  test::device_write_flac(dev_ / "歌3.flac", QStringLiteral("第3首"));
  w._on_import_selected_device();
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  EXPECT_EQ(message(), QStringLiteral("设备初始化完成：扫描 3 首，建立歌单 3 首（可匹配 0）"));
  // The same id shows that the second run filled the existing playlist with three songs and did
  // not create another one beside it.
  EXPECT_EQ(index_playlist(QStringLiteral("swim")), index);
}

TEST_F(Setup, ADeviceWithoutSongsIsOfferedARescan) {
  MainWindow& w = window();
  ASSERT_TRUE(wait_until([&] { return panel()->mode() == DeviceSyncedPlaylists::MODE_RESULT; }));
  w._on_initialize_device();
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  // A stored 0 is not the same as no entry. It tells the panel that a scan took place and found
  // nothing, so the button offers a rescan in place of the first set-up.
  EXPECT_EQ(A::devices(w).device_setup_scanned.at(QStringLiteral("swim")), 0);
  EXPECT_EQ(panel()->action->text(), QStringLiteral("重新扫描"));
}

TEST_F(Setup, AResultForAnotherTargetOnlyRefreshesThePlaylistList) {
  songs(1);
  devices_.push_back(device_at(QStringLiteral("bone"), other_));
  LogCapture log;
  MainWindow& w = window();
  // With two devices in the list the target is chosen explicitly, so that the set-up is known to
  // start on "swim".
  w._set_target_device(QStringLiteral("swim"));
  w._on_initialize_device();
  // The result cannot arrive before the event loop runs: the target changes first.
  w._set_target_device(QStringLiteral("bone"));
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("设备初始化结果晚到（当前已切到 bone），只刷新歌单列表")));
  // The scan count is filed under the device the result belongs to, not under the current target.
  // The playlist is stored as well. What the late result must not do is move the selection or the
  // panel away from "bone".
  EXPECT_EQ(A::devices(w).device_setup_scanned.at(QStringLiteral("swim")), 1);
  const std::optional<int64_t> index = index_playlist(QStringLiteral("swim"));
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(w._current_playlist_id(), index);
  EXPECT_EQ(message(), QStringLiteral("设备初始化完成：扫描 1 首，建立歌单 1 首（可匹配 0）"));
  EXPECT_EQ(panel()->current_key(), std::optional<QString>(QStringLiteral("bone")));
}

TEST_F(Setup, RefusalsRunNothingAndAReadOnlyDeviceIsSetUp) {
  // The mount folder is not created, which makes the device known but offline.
  devices_ = {device_at(QStringLiteral("gone"), tree_.root / "unplugged")};
  MainWindow& w = window();
  w._set_target_device(QStringLiteral("gone"));
  w._on_initialize_device();
  EXPECT_EQ(message(), QStringLiteral("设备已离线，重新连接后再试"));
  EXPECT_FALSE(A::tasks(w).busy);

  devices_ = {device_at(QStringLiteral("swim"), dev_), device_at(QStringLiteral("bone"), other_)};
  // The list was changed after the window had opened, so the window must discover the devices
  // again before it can know them.
  ASSERT_TRUE(test::refresh_devices(w));
  // Without a target both entry points, the panel's button and the device menu, must refuse with
  // the same text.
  w._set_target_device(std::nullopt);
  w._on_initialize_device();
  EXPECT_EQ(message(), QStringLiteral("先选择一个目标设备"));
  w._on_import_selected_device();
  EXPECT_EQ(message(), QStringLiteral("先选择一个目标设备"));
  EXPECT_FALSE(A::tasks(w).busy);

  w._set_target_device(QStringLiteral("swim"));
  Latch latch;
  hold(latch);
  w._on_initialize_device();
  // A running task is reported in a box, whereas the refusals above go to the status line. The
  // panel must not have switched to its initializing state for a set-up that did not start.
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("忙|有任务进行中，请稍候")});
  EXPECT_FALSE(panel()->initializing());
  latch.release();
  ASSERT_TRUE(wait_until([&] { return idle(); }));

  songs(1);
  // The device is now marked as not writable. Set-up accepts that, while the deletion of a device
  // playlist refuses such a device.
  devices_ = {device_at(QStringLiteral("swim"), dev_, false)};
  ASSERT_TRUE(test::refresh_devices(w));
  w._on_initialize_device();
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  EXPECT_EQ(message(), QStringLiteral("设备初始化完成：扫描 1 首，建立歌单 1 首（可匹配 0）"));
}

// Results are passed straight to the done handler, so that failures can be checked without making
// a real set-up fail.
TEST_F(Setup, AFailedStepOrAResultOfAnotherShapeIsReported) {
  LogCapture log;
  MainWindow& w = window();
  application::DeviceSetupResult failed;
  failed.device_key = QStringLiteral("swim");
  failed.scanned = 4;
  // A step holds its name, whether it succeeded and its error. The box shows step and error
  // together, and the status line names just the step that failed.
  failed.steps = {{QStringLiteral("建立设备歌单"), false, QStringLiteral("数据库只读")}};
  w._on_device_setup_done(QVariant::fromValue(failed));
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("设备初始化未完成|建立设备歌单：数据库只读")});
  EXPECT_EQ(message(), QStringLiteral("设备初始化未完成：建立设备歌单失败"));
  // The four songs scanned are not recorded, because a count there would make the panel treat the
  // device as set up or scanned.
  EXPECT_FALSE(A::devices(w).device_setup_scanned.contains(QStringLiteral("swim")));
  EXPECT_TRUE(log.has(WARNING, QStringLiteral("设备初始化未完成: 设备初始化未完成：建立设备歌单失败")));

  dialogs_->shown.clear();
  // An int is not a DeviceSetupResult. The handler must notice this, tell the user in the status
  // line without a box and leave the detail in the error log.
  w._on_device_setup_done(QVariant(42));
  EXPECT_EQ(message(), QStringLiteral("设备初始化失败：返回结果无效"));
  EXPECT_TRUE(dialogs_->boxes().isEmpty());
  EXPECT_FALSE(log.messages(ERROR).filter(QStringLiteral("设备初始化结果形状无效: ")).isEmpty());
}

// ---- the clean-up of parked copies ----

class Cleanup : public ActionTest {
 protected:
  // The library's music folder lies beside the device's root, not below it, so the library's own
  // files are not counted as songs on the device.
  void SetUp() override {
    ActionTest::SetUp();
    devices_ = {device_at(QStringLiteral("swim"), dev_.root)};
    library_ =
        std::make_unique<test::LibraryFixture>(appdata_.data_dir() / "corvalen.db", dev_.root.parent_path() / "music");
  }
  // The device in scene mode, where the clean-up belongs: a start restores no parked file.
  void scene_mode() const {
    // Call this before the window opens, since the mode is read when the device connects. Outside
    // scene mode the connection would rename hidden songs back before the clean-up could count
    // them.
    dev_.write_data("playlists/scene-ui.json", R"({"version": 1, "guide_seen": true, "mode": "scene"})");
  }
  // The window once the device's connection (its mode, its panel) has settled.
  MainWindow& settled_window() {
    // Waits first for the connection task and the scene mode, then for the remaining device jobs.
    // The function returns a reference, so it uses EXPECT: the ASSERT macros need a function that
    // returns void.
    MainWindow& w = window();
    EXPECT_TRUE(wait_until([&] { return idle() && A::scenes(w).scene_mode_applied_for.has_value(); }, 20000));
    EXPECT_TRUE(test::device_jobs_settled(w));
    return w;
  }
  // The manifest of a sync that copied these songs, each recorded whole (size, digest, source);
  // `in_library` also puts each song's file into the library.
  void synced(const std::vector<std::pair<std::string, std::string>>& songs, bool in_library = true) {
    // The manifest is written as a whole, so a second call replaces the entries of the first.
    // Entries carry the visible name, "alone.mp3", even where the device holds the song as
    // "alone.mp3.off".
    Json files = Json::object();
    for (const auto& [name, bytes] : songs) {
      if (in_library) library_->add(name, bytes);
      files[name] = Json{{"size", bytes.size()},
                         {"sha256", hash::sha256_hex(bytes)},
                         {"source_path", (library_->music / name).string()}};
    }
    dev_.write_data("manifest.json", dump_json(Json{{"version", 1}, {"files", files}}));
  }
  test::VisibilityDevice dev_;
  std::unique_ptr<test::LibraryFixture> library_;
};

// The question counts what the clean-up deletes: a copy whose visible twin differs is counted
// among those that stay, and the result agrees with the question.
TEST_F(Cleanup, DeletesCopiesThatCanGoAndKeepsThoseWhoseTwinDiffers) {
  // Three pairs of circumstances: "same" has an identical twin (4 bytes, can go), "other" has a
  // different twin (stays), and "alone" has no twin but is recorded and still in the library (2
  // bytes, can go). That makes 2 copies and 6 bytes to delete, and 1 to keep.
  dev_.write("same.mp3", "aaaa");
  dev_.write("same.mp3.off", "aaaa");
  dev_.write("other.mp3", "bbbb");
  dev_.write("other.mp3.off", "another version");
  dev_.write("alone.mp3.off", "cc");
  synced({{"alone.mp3", "cc"}});
  scene_mode();
  MainWindow& w = settled_window();
  // The answer is queued beforehand because the question appears while the device jobs run, inside
  // the wait below.
  dialogs_->message_answers.push_back(QMessageBox::Yes);
  w._on_cleanup_parked();
  ASSERT_TRUE(test::device_jobs_settled(w));  // the count, then the question
  const QString asked = QStringLiteral(
                            "清理停放文件|将从设备删除 2 个 .off 停放副本（%1）。\n\n"
                            "与可见文件同名的副本会先逐字节校验，内容不同则保留；没有可见副本的隐藏歌曲会被删"
                            "除（电脑上仍保留，之后需要再同步）。\n\n与可见文件内容不同的 1 个 .off 副本不会删除。")
                            .arg(format_bytes(4 + 2));
  EXPECT_EQ(dialogs_->boxes(), QStringList{asked});
  // The yes starts a foreground task of its own. device_jobs_settled above covered the count and
  // the question, not this deletion.
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  EXPECT_FALSE(dev_.exists("same.mp3.off"));
  EXPECT_FALSE(dev_.exists("alone.mp3.off"));
  EXPECT_TRUE(dev_.exists("same.mp3"));
  // Both versions must keep their bytes. The parked copy may not be deleted, nor may it replace
  // the visible song.
  EXPECT_EQ(test::VisibilityDevice::read(dev_.at("other.mp3.off")), "another version");
  EXPECT_EQ(test::VisibilityDevice::read(dev_.at("other.mp3")), "bbbb");
  EXPECT_EQ(message(), QStringLiteral("已清理 2 个副本，释放 %1；1 个内容不同的副本已保留\n"
                                      "内容不同的 .off 没有删除（可能是另一个版本）：\n  - other.mp3.off")
                           .arg(format_bytes(6)));
  EXPECT_EQ(mood(), QStringLiteral("happy"));
  // The result goes to the status area. The question remains the one box shown.
  EXPECT_EQ(dialogs_->boxes().size(), 1);
}

// A song the computer no longer keeps, a copy no record tells, and a copy a ticked playlist's song
// was hidden under by hand, stay: the question says so before the clean-up, and its receipt
// names them; the ticks stay as they were.
TEST_F(Cleanup, TheQuestionAndTheReceiptSayWhatStays) {
  // Each file stands for one verdict. "synced" is recorded and in the library, so it goes.
  // "deleted" is recorded but its source is gone. "by-hand" has no record. "hidden-by-hand"
  // belongs to a ticked playlist. Just the first, with its 16 bytes, may be deleted.
  dev_.write("synced.mp3.off", "from the library");
  dev_.write("deleted.mp3.off", "gone from the library");
  dev_.write("by-hand.mp3.off", "only here");
  dev_.write("hidden-by-hand.mp3.off", "a ticked song");
  dev_.backup("1", "1", "晨泳", {QStringLiteral("hidden-by-hand.mp3")});
  synced({{"synced.mp3", "from the library"}, {"hidden-by-hand.mp3", "a ticked song"}});
  Json manifest = parse_json(test::VisibilityDevice::read(dev_.data() / "manifest.json"));
  // The size of 21 and the digest match the file's text, so the record is complete. The missing
  // source file is what makes this song one that exists on the device alone.
  manifest["files"]["deleted.mp3"] = Json{{"size", 21},
                                          {"sha256", hash::sha256_hex(std::string("gone from the library"))},
                                          {"source_path", "/gone/deleted.mp3"}};
  dev_.write_data("manifest.json", dump_json(manifest));
  // Playlist "1" is ticked and the list of files parked by a scene is empty. A hidden song of that
  // playlist was therefore not parked by a scene.
  dev_.write_data("parked.json", R"({"state": "stable", "checked": ["1"], "parked": {}})");
  scene_mode();
  MainWindow& w = settled_window();
  dialogs_->message_answers.push_back(QMessageBox::Yes);
  w._on_cleanup_parked();
  ASSERT_TRUE(test::device_jobs_settled(w));
  const QString asked =
      QStringLiteral(
          "清理停放文件|将从设备删除 1 个 .off 停放副本（%1）。\n\n"
          "与可见文件同名的副本会先逐字节校验，内容不同则保留；没有可见副本的隐藏歌曲会被删除（电脑上仍保留，之后需要"
          "再同步）。\n\n只在设备上的 1 首隐藏歌曲（电脑上没有）不会删除，仍停放在设备上；无法确认电脑上仍有的 1 "
          "首隐藏歌曲（设备记录不全）不会删除，仍停放在设备上；属于勾选显示的歌单的 1 个 .off 副本不会删除。")
          .arg(format_bytes(16));
  // One kind of kept file gets one clause with its own count, and the number to delete excludes
  // them all. The user learns the full outcome before answering.
  EXPECT_EQ(dialogs_->boxes(), QStringList{asked});
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  EXPECT_FALSE(dev_.exists("synced.mp3.off"));
  EXPECT_TRUE(dev_.exists("deleted.mp3.off"));
  EXPECT_TRUE(dev_.exists("by-hand.mp3.off"));
  EXPECT_TRUE(dev_.exists("hidden-by-hand.mp3.off"));
  EXPECT_EQ(
      message(),
      QStringLiteral("已清理停放文件 1 首，释放 %1；1 首只在设备上的歌曲已保留；1 首无法确认电脑上仍有的歌曲已保留；"
                     "1 个勾选歌单的 .off 已保留\n只在设备上的隐藏歌曲没有删除（电脑上没有这些歌）：\n  - "
                     "deleted.mp3.off\n无法确认电脑上仍有的隐藏歌曲没有删除（设备记录没有它们完整的大小和校验值）："
                     "\n  - by-hand.mp3.off\n"
                     "属于勾选显示的歌单的 .off 没有删除（不是场景停放的）：\n  - hidden-by-hand.mp3.off")
          .arg(format_bytes(16)));
  // The clean-up may update the parked record, but the ticked playlists are the user's choice and
  // must survive it.
  EXPECT_EQ(application::load_parked(dev_.data()).checked, QStringList{"1"});

  // With nothing left to delete, nothing is asked.
  w._on_cleanup_parked();
  // No task follows when nothing can be deleted, so it is enough to wait for the count. The text
  // differs from the one for a device without parked files: here it explains why the three that
  // remain are kept.
  ASSERT_TRUE(test::device_jobs_settled(w));
  EXPECT_EQ(message(),
            QStringLiteral("当前设备没有可清理的停放文件：只在设备上的 1 首隐藏歌曲（电脑上没有）不会删除，仍"
                           "停放在设备上；无法确认电脑上仍有的 1 首隐藏歌曲（设备记录不全）不会删除，仍停放在设备上；"
                           "属于勾选显示的歌单的 1 个 .off 副本不会删除"));
  EXPECT_EQ(dialogs_->boxes().size(), 1);

  // A record that cannot be read: the clean-up does not start, and the user learns which one.
  dev_.write_data("parked.json", "{\"state\": ");
  w._on_cleanup_parked();
  ASSERT_TRUE(test::device_jobs_settled(w));
  // The first box is the question answered earlier. The second one reports the damaged record, so
  // no new question was asked.
  ASSERT_EQ(dialogs_->boxes().size(), 2);
  // The middle of the text holds the parser's own message, so just the start and the end are
  // compared.
  EXPECT_TRUE(dialogs_->boxes().back().startsWith(QStringLiteral("清理停放文件|停放记录 parked.json 损坏（")))
      << dialogs_->boxes().back().toStdString();
  EXPECT_TRUE(dialogs_->boxes().back().endsWith(QStringLiteral("）：未清理停放文件，设备上没有改动")));
  EXPECT_TRUE(dev_.exists("by-hand.mp3.off"));
}

TEST_F(Cleanup, NothingIsAskedOrDeletedWithoutAYes) {
  // The window opens while nothing is parked. The copy is added after that, so the connection has
  // no hidden file to restore and the copy is still there for the second request.
  MainWindow& w = window();
  w._on_cleanup_parked();
  ASSERT_TRUE(test::device_jobs_settled(w));
  EXPECT_EQ(message(), QStringLiteral("当前设备没有停放文件"));
  EXPECT_TRUE(dialogs_->boxes().isEmpty());

  dev_.write("alone.mp3.off", "cc");
  synced({{"alone.mp3", "cc"}});
  w._on_cleanup_parked();  // the box's default answer is No
  ASSERT_TRUE(test::device_jobs_settled(w));
  EXPECT_EQ(message(), QStringLiteral("已取消清理停放文件"));
  EXPECT_EQ(dialogs_->boxes().size(), 1);
  EXPECT_FALSE(A::tasks(w).busy);
  EXPECT_TRUE(dev_.exists("alone.mp3.off"));

  // A count that fails is told, before anything is asked.
  {
    // The scope puts the old function back at the end of the block. The block has to contain the
    // wait too, because the count runs as a device job after _on_cleanup_parked() has returned.
    test::SeamScope scope(MainWindowSeams::parked_stats(),
                          std::function<std::pair<int64_t, int64_t>(const stdfs::path&)>(
                              [](const stdfs::path&) -> std::pair<int64_t, int64_t> {
                                throw std::filesystem::filesystem_error("无法读取",
                                                                        std::make_error_code(std::errc::io_error));
                              }));
    w._on_cleanup_parked();
    ASSERT_TRUE(test::device_jobs_settled(w));
  }
  // This second box carries the error and asks nothing. The file must still be there after the
  // failed count.
  ASSERT_EQ(dialogs_->boxes().size(), 2);
  EXPECT_TRUE(dialogs_->boxes().back().startsWith(QStringLiteral("清理停放文件|清理停放文件失败：")))
      << dialogs_->boxes().back().toStdString();
  EXPECT_TRUE(dev_.exists("alone.mp3.off"));
}

// The device's connection restores old parked files as a task: a clean-up asked for meanwhile
// says the device is busy and reads nothing of that task's record; asked again once it ended,
// it counts what the device holds then.
TEST_F(Cleanup, AskedForDuringTheConnectionTaskItSaysBusyAndNeverAnUnfinishedChange) {
  // Outside scene mode the connection restores "alone", which has no visible twin. It cannot
  // rename "twin.mp3.off" because the visible name is taken, so that copy is left for the later
  // clean-up.
  dev_.write("alone.mp3.off", "cc");
  dev_.write("twin.mp3", "dd");
  dev_.write("twin.mp3.off", "dd");
  synced({{"alone.mp3", "cc"}});
  Latch latch;
  // The hook stops the connection task at its first rename, with its change half done. It must be
  // in place before window() opens the window and starts that task.
  test::RenameHookGuard held([&latch](const stdfs::path&, const stdfs::path&) { latch.wait(); });
  LogCapture log;
  MainWindow& w = window();
  ASSERT_TRUE(wait_until([&] { return A::tasks(w).busy; }, 20000)) << "the connection restores alone.mp3.off";
  w._on_cleanup_parked();
  // The box is the busy notice, not the question. Nothing about the device may be counted while
  // the task is still moving files.
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("忙|有任务进行中，请稍候")});
  latch.release();
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  ASSERT_TRUE(test::device_jobs_settled(w));
  EXPECT_TRUE(dev_.exists("alone.mp3"));

  dialogs_->message_answers.push_back(QMessageBox::Yes);
  w._on_cleanup_parked();
  ASSERT_TRUE(test::device_jobs_settled(w));
  ASSERT_EQ(dialogs_->boxes().size(), 2);
  // By now "alone" is visible again, so one copy is left to delete, the twin with equal content. A
  // count taken during the task would have included both.
  EXPECT_TRUE(dialogs_->boxes().back().startsWith(QStringLiteral("清理停放文件|将从设备删除 1 个 .off 停放副本")))
      << dialogs_->boxes().back().toStdString();
  ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
  EXPECT_FALSE(dev_.exists("twin.mp3.off"));
  // A clean-up that had read the task's record midway would have logged a scene change left
  // unfinished. No such line may appear.
  for (const QString& line : log.lines())
    EXPECT_FALSE(line.contains(QStringLiteral("上次场景变更未完成"))) << line.toStdString();
}

TEST_F(Cleanup, RefusesWithoutAReachableTarget) {
  // The folder of this device is not created, so the device is listed but cannot be reached.
  devices_.push_back(device_at(QStringLiteral("gone"), dev_.root / "unplugged"));
  dev_.write("alone.mp3.off", "cc");
  MainWindow& w = window();
  w._set_target_device(std::nullopt);
  // Both refusals come before the count and the question, so no box opens. The parked copy that is
  // present shows that they are not due to an empty device.
  w._on_cleanup_parked();
  EXPECT_EQ(message(), QStringLiteral("先选择一个目标设备"));
  w._set_target_device(QStringLiteral("gone"));
  w._on_cleanup_parked();
  EXPECT_EQ(message(), QStringLiteral("设备已离线，无法清理停放文件"));
  EXPECT_TRUE(dialogs_->boxes().isEmpty());
  EXPECT_TRUE(dev_.exists("alone.mp3.off"));
}

TEST_F(Cleanup, AMissingReportStillRefreshesTheDevices) {
  MainWindow& w = window();
  // The generation grows with a discovery of the devices. Comparing it afterwards with exactly one
  // more proves that the handler started one refresh and not several.
  const int64_t generation = w._device_generation();
  // An empty QVariant stands for a task that ended without a report. The device may have been
  // changed by then, so the window reads it again even though it can say nothing about the
  // outcome.
  w._on_cleanup_parked_done(QVariant());
  EXPECT_EQ(message(), QStringLiteral("清理停放文件失败：未知错误"));
  EXPECT_EQ(mood(), QStringLiteral("error"));
  ASSERT_TRUE(test::discovery_settled(w));
  EXPECT_EQ(w._device_generation(), generation + 1);
}

// The receipt is a static function of the report, so the texts can be checked without a window or
// a device.
TEST(CleanupReceipt, Texts) {
  application::CleanupReport failed;
  failed.error = QStringLiteral("a.mp3.off: 只读; b.mp3.off: 只读");
  application::CleanupReport clean;
  clean.ok = true;
  clean.count = 3;
  clean.bytes_released = 3 * 1024 * 1024;
  application::CleanupReport thirteen = clean;
  QStringList details{QStringLiteral("内容不同的 .off 没有删除（可能是另一个版本）：")};
  // The details list at most 12 names, while the headline counts them all. With 13 conflicts the
  // headline says 13 and the thirteenth name does not appear.
  for (int i = 1; i <= 13; ++i) {
    thirteen.conflicts << QStringLiteral("歌%1.mp3.off").arg(i);
    if (i <= 12) details << QStringLiteral("  - 歌%1.mp3.off").arg(i);
  }
  application::CleanupReport kept_too = thirteen;
  kept_too.device_only = {QStringLiteral("只在这里.mp3.off")};
  const QString size = format_bytes(3 * 1024 * 1024);
  // The headline counts songs when no copy conflicts, and copies as soon as one does. Kept files
  // add details and the "warn" tone but leave the mood happy, because the clean-up itself
  // succeeded. No report and a failed report share the error mood, and the former has an unknown
  // error as its reason.
  const struct {
    std::optional<application::CleanupReport> report;
    DeviceReceipt expected;
  } cases[] = {
      {std::nullopt, {.headline = "清理停放文件失败：未知错误", .mood = "error"}},
      {failed, {.headline = "清理停放文件失败：a.mp3.off: 只读; b.mp3.off: 只读", .mood = "error"}},
      {clean, {.headline = "已清理停放文件 3 首，释放 " + size, .mood = "happy"}},
      {thirteen,
       {.headline = "已清理 3 个副本，释放 " + size + "；13 个内容不同的副本已保留",
        .details = details.join('\n'),
        .tone = "warn",
        .mood = "happy"}},
      {kept_too,
       {.headline = "已清理 3 个副本，释放 " + size + "；13 个内容不同的副本已保留；1 首只在设备上的歌曲已保留",
        .details = details.join('\n') + "\n只在设备上的隐藏歌曲没有删除（电脑上没有这些歌）：\n  - 只在这里.mp3.off",
        .tone = "warn",
        .mood = "happy"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MainWindow::_cleanup_parked_receipt(c.report), c.expected) << c.expected.headline.toStdString();
}

// Songs whose library or drive cannot be read now are said as songs the computer may still have,
// in the question and in the receipt, never as songs it has not.
TEST(CleanupReceipt, SongsThatCannotBeToldAreNotSaidGoneFromTheComputer) {
  application::CleanupPlan plan;
  plan.count = 1;
  plan.bytes = 1024;
  // These two are kept apart from the one copy that can be deleted: count stays at 1, and the two
  // appear in a sentence of their own at the end of the question.
  plan.unsure = {QStringLiteral("a.mp3.off"), QStringLiteral("b.mp3.off")};
  const QString question = MainWindow::_cleanup_parked_question(plan);
  EXPECT_TRUE(question.endsWith(QStringLiteral(
      "\n\n无法确认电脑上是否还有的 2 首隐藏歌曲（音乐库或歌曲所在的磁盘现在读不到）不会删除，仍停放在设备上。")))
      << question.toStdString();
  // This wording belongs to songs known to be missing on the computer. Using it for songs that
  // merely cannot be read would make the user believe they are lost.
  EXPECT_FALSE(question.contains(QStringLiteral("电脑上没有")));

  application::CleanupReport report;
  report.ok = true;
  report.count = 1;
  report.bytes_released = 1024;
  report.unsure = plan.unsure;
  const DeviceReceipt receipt = MainWindow::_cleanup_parked_receipt(report);
  // The headline again keeps the two numbers separate, 1 deleted and 2 kept, and the details name
  // the reason together with both files.
  EXPECT_EQ(receipt.headline,
            "已清理停放文件 1 首，释放 " + format_bytes(1024) + "；2 首无法确认电脑上是否还有的歌曲已保留");
  EXPECT_EQ(receipt.details,
            "无法确认电脑上是否还有的隐藏歌曲没有删除（音乐库或歌曲所在的磁盘现在读不到）：\n  - a.mp3.off\n  - "
            "b.mp3.off");
}

// ---- the deletion of a device playlist ----

// A device that a real sync of three songs filled, with its manifest and playlist record.
class DeleteSynced : public ActionTest {
 protected:
  // The songs are real MP3 files with title tags, since they pass through the real sync. The
  // library holds them from the start, and the device stays empty until a test calls sync().
  void SetUp() override {
    ActionTest::SetUp();
    dev_ = tree_.volume("dev");
    devices_ = {device_at(QStringLiteral("swim"), dev_)};
    library_ = std::make_unique<test::LibraryFixture>(appdata_.data_dir() / "corvalen.db", tree_.root / "music",
                                                      QStringLiteral("晨泳"));
    for (int i = 1; i <= 3; ++i) {
      const stdfs::path file = library_->music / ("song" + std::to_string(i) + ".mp3");
      test::write_audio(file, test::AudioKind::MP3, {{"TITLE", {"第" + std::to_string(i) + "首"}}});
      library_->add_file(file);
    }
  }
  void sync() {
    MainWindow& w = window();
    // Selects the fixture's playlist first, because on_sync() works on the window's selection.
    ASSERT_TRUE(w._select_playlist_id(library_->playlist_id));
    w.on_sync();
    ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
    ASSERT_TRUE(message().startsWith(QStringLiteral("同步完成: 已传输 3 首"))) << message().toStdString();
    // The sync's discovery of the device and the panel's read of it.
    ASSERT_TRUE(test::discovery_settled(w));
    ASSERT_TRUE(wait_until([&] { return panel()->mode() == DeviceSyncedPlaylists::MODE_RESULT; }));
  }
  QString id() const { return QString::number(library_->playlist_id); }
  // The record on the device is named after the playlist's id in the library, for example 7.json
  // for id 7.
  stdfs::path record() const { return dev_ / ".corvalen" / "playlists" / (id().toStdString() + ".json"); }
  std::vector<stdfs::path> songs() const {
    std::vector<stdfs::path> out;
    // The listing does not descend into folders and takes regular files alone, so the manifest and
    // the records below .corvalen are not counted as songs.
    for (const auto& e : stdfs::directory_iterator(dev_))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  test::DeviceTree tree_;
  stdfs::path dev_;
  std::unique_ptr<test::LibraryFixture> library_;
};

TEST_F(DeleteSynced, FilesAndRecordGoThroughBothTasks) {
  sync();
  // The sizes must be added up before the deletion, because the expected message names the bytes
  // released and the files are gone afterwards.
  int64_t bytes = 0;
  for (const auto& song : songs()) bytes += int64_t(stdfs::file_size(song));
  ASSERT_EQ(songs().size(), 3u);
  LogCapture log;
  MainWindow& w = window();
  dialogs_->message_answers.push_back(QMessageBox::Yes);
  w._on_device_playlist_delete_requested(id(), QStringLiteral("files"));
  const QString done = QStringLiteral("已删除设备歌单「晨泳」：歌曲 3 首，释放 ") + format_size(bytes);
  // The message belongs to the condition. idle() can hold for a moment between the task that reads
  // what would be deleted and the task that deletes it.
  ASSERT_TRUE(wait_until([&] { return idle() && message() == done; }, 20000)) << message().toStdString();
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  EXPECT_EQ(dialogs_->shown[0].title, QStringLiteral("删除设备歌单及歌曲文件"));
  EXPECT_TRUE(songs().empty());
  EXPECT_FALSE(stdfs::exists(record()));
  EXPECT_EQ(mood(), QStringLiteral("happy"));
  // The deletion raises the device's data generation once, which marks earlier reads of its
  // playlists as outdated.
  EXPECT_EQ(A::devices(w).backup_data_generation.at(QStringLiteral("swim")), 1);
  // The expected line ends before the duration, which differs from run to run. The three deleted
  // songs, no restored ones and the removed record are fixed.
  EXPECT_FALSE(log.messages(INFO)
                   .filter(QStringLiteral("UI: 设备歌单删除完成 id=") + id() +
                           QStringLiteral(" source=panel 删除=3 恢复停放=0 JSON=True 状态=ok 耗时 "))
                   .isEmpty())
      << log.lines().join('\n').toStdString();
  // The panel reads the device again and no longer lists the playlist.
  ASSERT_TRUE(wait_until([&] { return panel()->mode() == DeviceSyncedPlaylists::MODE_RESULT; }));
  EXPECT_TRUE(panel()->scene_name(id()).isEmpty());
}

TEST_F(DeleteSynced, ARecordChangedWhileTheUserAnsweredIsRefusedByTheDeletion) {
  sync();
  MainWindow& w = window();
  // The hook runs while the question is on screen, after the scope of the deletion has been read.
  // Changing the record at this moment produces the conflict that the deletion has to detect.
  dialogs_->on_shown = [&](const test::ShownDialog&) {
    Json doc = parse_json(fs::read_file(record()));
    doc["updated_at"] = "2030-01-01T00:00:00+00:00";
    fs::write_file_atomic(record(), dump_json(doc));
  };
  dialogs_->message_answers.push_back(QMessageBox::Yes);
  w._on_device_playlist_delete_requested(id(), QStringLiteral("files"));
  const QString failed = QStringLiteral("删除失败：设备歌单已更新，请刷新后重试");
  ASSERT_TRUE(wait_until([&] { return idle() && message() == failed; }, 20000)) << message().toStdString();
  // The hook refers to locals of this test and would rewrite the record at any further dialog, so
  // it is taken off as soon as the deletion has ended.
  dialogs_->on_shown = nullptr;
  // The failure is told twice, in the status line and in a box. Neither the songs nor the record
  // may have been touched, not even in part.
  EXPECT_EQ(dialogs_->boxes().back(), QStringLiteral("删除设备歌单失败|") + failed);
  EXPECT_EQ(songs().size(), 3u);
  EXPECT_TRUE(stdfs::exists(record()));
}

TEST_F(DeleteSynced, ADeviceSeenAgainWhileTheUserAnsweredIsLeftAlone) {
  sync();
  LogCapture log;
  MainWindow& w = window();
  // Discovering the devices again during the question gives "swim" a new context, although nothing
  // on it has changed. The yes was given for the old context and no longer counts.
  dialogs_->on_shown = [&](const test::ShownDialog&) { test::refresh_devices(w); };
  dialogs_->message_answers.push_back(QMessageBox::Yes);
  w._on_device_playlist_delete_requested(id(), QStringLiteral("files"));
  // The deletion is dropped without a message to the user, so the log line is the sign to wait
  // for.
  ASSERT_TRUE(
      wait_until([&] { return log.has(INFO, QStringLiteral("设备歌单删除启动前上下文已变化，已放弃: key=swim")); }));
  dialogs_->on_shown = nullptr;
  // The device seen again has the panel read it anew; once every read has landed, nothing of the
  // playlist is gone.
  EXPECT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(songs().size(), 3u);
  EXPECT_TRUE(stdfs::exists(record()));
  EXPECT_FALSE(message().startsWith(QStringLiteral("已删除")));
}

// Playlist records without a manifest (a device no sync of ours has written).
class DeleteRecords : public ActionTest {
 protected:
  // Two playlists with one song each, recorded on the device but without a manifest. The program
  // therefore cannot tell whether the files came from its own sync, and it may not delete them.
  void SetUp() override {
    ActionTest::SetUp();
    dev_.write("a1.mp3", "aaaa");
    dev_.write("b1.mp3", "bbbb");
    dev_.backup("a", "a", "晨泳", {QStringLiteral("a1.mp3")});
    dev_.backup("b", "b", "夜跑", {QStringLiteral("b1.mp3")});
    devices_ = {device_at(QStringLiteral("swim"), dev_.root)};
  }
  test::VisibilityDevice dev_;
};

TEST_F(DeleteRecords, OnlyTheRecordGoesWhenFileOwnershipIsUnknown) {
  // The second case asks for the files as well. As their ownership is unknown, the window says so
  // in the title of the question and a yes removes just the record, with the same result text as
  // in the first case.
  const struct {
    QString scope, backup, title, done;
  } cases[] = {
      {"record", "a", "删除设备歌单", "已删除设备歌单记录「晨泳」；歌曲文件未删除"},
      {"files", "b", "无法删除歌曲文件", "已删除设备歌单记录「夜跑」；歌曲文件未删除"},
  };
  MainWindow& w = window();
  for (const auto& c : cases) {
    // Earlier dialogs are cleared so that shown[0] is the question of this case.
    dialogs_->shown.clear();
    dialogs_->message_answers.push_back(QMessageBox::Yes);
    w._on_device_playlist_delete_requested(c.backup, c.scope);
    ASSERT_TRUE(wait_until([&] { return idle() && message() == c.done; }, 20000)) << message().toStdString();
    ASSERT_EQ(dialogs_->shown.size(), 1u) << c.scope.toStdString();
    EXPECT_EQ(dialogs_->shown[0].title, c.title);
    EXPECT_FALSE(dev_.exists(".corvalen/playlists/" + c.backup.toStdString() + ".json"));
  }
  EXPECT_TRUE(dev_.exists("a1.mp3"));
  EXPECT_TRUE(dev_.exists("b1.mp3"));
  // The data generation counts both deletions, one step each.
  EXPECT_EQ(A::devices(w).backup_data_generation.at(QStringLiteral("swim")), 2);
}

TEST_F(DeleteRecords, ParkedSongsAreAskedForOnceAndCanComeBack) {
  // The song now exists under its parked name alone, so a deletion of the record has to settle
  // whether the song stays hidden.
  std::filesystem::rename(dev_.at("a1.mp3"), dev_.at("a1.mp3.off"));
  MainWindow& w = window();
  dialogs_->message_answers.push_back(QMessageBox::Yes);
  // The second dialog is run by exec(), so the test answers it with a function. The restore option
  // has to be chosen before the click, because the click confirms whichever option is set.
  dialogs_->exec_answers.push_back([](QDialog& dialog) {
    auto& choice = static_cast<ParkedChoiceDialog&>(dialog);
    choice.restore_radio->setChecked(true);
    choice.delete_button->click();
    return choice.result();
  });
  // Ownership cannot be told (no manifest): after that yes, the parked choice is the only question.
  w._on_device_playlist_delete_requested(QStringLiteral("a"), QStringLiteral("files"));
  const QString done = QStringLiteral("已删除设备歌单记录「晨泳」；已恢复 1 首显示，共享停放未动");
  ASSERT_TRUE(wait_until([&] { return idle() && message() == done; }, 20000)) << message().toStdString();
  // The order matters: the question about the files comes first, then the choice for parked songs.
  // There is no third confirmation after the choice.
  ASSERT_EQ(dialogs_->shown.size(), 2u);
  EXPECT_EQ(dialogs_->shown[0].title, QStringLiteral("无法删除歌曲文件"));
  EXPECT_EQ(dialogs_->shown[1].kind, QStringLiteral("exec"));
  EXPECT_TRUE(dev_.exists("a1.mp3"));
  EXPECT_FALSE(dev_.exists("a1.mp3.off"));
  EXPECT_FALSE(dev_.exists(".corvalen/playlists/a.json"));
}

TEST_F(DeleteRecords, TheBackupsWindowDeletesOnItsOwnDeviceNotOnTheTarget) {
  const stdfs::path bone = dev_.root / "bone";
  test::DeviceTree::write(bone / "c1.mp3", "cccc");
  // The record is written by hand, and its one track points to c1.mp3. This folder lies inside the
  // root of "swim" but is presented to the window as a device of its own.
  test::DeviceTree::write(
      bone / ".corvalen" / "playlists" / "c.json",
      dump_json(Json{
          {"schema", 1}, {"id", "c"}, {"name", "骑行"}, {"tracks", Json::array({Json{{"device_name", "c1.mp3"}}})}}));
  devices_.push_back(device_at(QStringLiteral("bone"), bone));
  MainWindow& w = window();
  w._set_target_device(QStringLiteral("swim"));
  ASSERT_TRUE(wait_until([&] { return panel()->mode() == DeviceSyncedPlaylists::MODE_RESULT; }));
  dialogs_->message_answers.push_back(QMessageBox::Yes);
  // The last argument names the device to work on. Without it the request would apply to the
  // target, which is "swim" here.
  w._request_device_playlist_delete(QStringLiteral("c"), QStringLiteral("record"), QStringLiteral("dialog"),
                                    QStringLiteral("bone"));
  const QString done = QStringLiteral("已删除设备歌单记录「骑行」；歌曲文件未删除");
  ASSERT_TRUE(wait_until([&] { return idle() && message() == done; }, 20000)) << message().toStdString();
  EXPECT_FALSE(stdfs::exists(bone / ".corvalen" / "playlists" / "c.json"));
  EXPECT_TRUE(stdfs::exists(bone / "c1.mp3"));
  EXPECT_TRUE(dev_.exists(".corvalen/playlists/a.json"));
  // The target's panel stays as it was; the other device's summary is read again.
  EXPECT_EQ(panel()->mode(), DeviceSyncedPlaylists::MODE_RESULT);
  EXPECT_EQ(panel()->current_key(), std::optional<QString>(QStringLiteral("swim")));
  EXPECT_EQ(A::devices(w).backup_data_generation.at(QStringLiteral("bone")), 1);
  // The target has no entry at all, which shows that its data was not marked as changed by a
  // deletion on another device.
  EXPECT_FALSE(A::devices(w).backup_data_generation.contains(QStringLiteral("swim")));
  // The summary is read again in the background and may arrive after the result text. The total is
  // 0 because "c" was the one playlist on that device.
  ASSERT_TRUE(wait_until([&] { return A::devices(w).backup_results.contains(QStringLiteral("bone")); }));
  EXPECT_EQ(A::devices(w).backup_results.at(QStringLiteral("bone")).total(), 0);
}

TEST_F(DeleteRecords, RefusalsTouchNothing) {
  devices_.push_back(device_at(QStringLiteral("ro"), dev_.root / "ro", false));
  // The folder of "ro" exists, so its case fails on the missing write permission and not because
  // the device is offline.
  std::filesystem::create_directories(dev_.root / "ro");
  devices_.push_back(device_at(QStringLiteral("gone"), dev_.root / "unplugged"));
  MainWindow& w = window();
  w._set_target_device(QStringLiteral("swim"));
  const QString before = QStringLiteral("（之前）");
  // An unknown scope is ignored without a word, so the earlier message must still stand. The other
  // cases each fail one condition: an unknown key, an absent folder, a device that is not
  // writable, and the built-in entry for songs already on the device.
  const struct {
    QString backup, scope, source;
    std::optional<QString> key;
    QString shown;
  } cases[] = {
      {"a", "everything", "panel", std::nullopt, before},
      {"a", "files", "dialog", QStringLiteral("nope"), "设备已不在列表中，请刷新后重试"},
      {"a", "files", "dialog", QStringLiteral("gone"), "设备当前未连接，无法删除设备歌单"},
      {"a", "record", "dialog", QStringLiteral("ro"), "设备当前不可写，无法删除设备歌单"},
      {application::DEVICE_SONGS_SCENE_ID, "record", "panel", std::nullopt, "「设备已有歌曲」不是用户歌单，不能删除"},
  };
  for (const auto& c : cases) {
    // Restoring the neutral text before each case keeps the message of the previous case from
    // satisfying the next check.
    A::feedback(w)->showMessage(before);
    w._request_device_playlist_delete(c.backup, c.scope, c.source, c.key);
    EXPECT_EQ(message(), c.shown) << c.scope.toStdString() << " " << c.key.value_or("-").toStdString();
    EXPECT_FALSE(A::tasks(w).busy);
  }
  w._set_target_device(std::nullopt);
  w._on_device_playlist_delete_requested(QStringLiteral("a"), QStringLiteral("record"));
  EXPECT_EQ(message(), QStringLiteral("先选择一个目标设备"));

  w._set_target_device(QStringLiteral("swim"));
  Latch latch;
  hold(latch);
  w._on_device_playlist_delete_requested(QStringLiteral("a"), QStringLiteral("record"));
  // Here a running task is reported in the status line, unlike in the set-up, which opens a box.
  // No dialog may have been shown by the end of the test.
  EXPECT_EQ(message(), QStringLiteral("有任务正在进行，稍后再试"));
  latch.release();
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_TRUE(dialogs_->boxes().isEmpty());
  EXPECT_TRUE(dev_.exists(".corvalen/playlists/a.json"));
  EXPECT_TRUE(dev_.exists("a1.mp3"));
}

TEST_F(DeleteRecords, PreviewAndResultsOfAnotherShapeAreReported) {
  MainWindow& w = window();
  DeviceDeleteRequest request;
  request.key = QStringLiteral("swim");
  request.scope = QStringLiteral("record");
  // The request keeps the context the device has now. The handlers compare it with the current one
  // when a result arrives.
  request.context = w._device_context_value(w._devices()[0]);
  // An int in place of the expected type stands for a result the handler cannot read. With a valid
  // context both handlers must report this to the user.
  w._on_device_delete_preview(QVariant(1), request);
  EXPECT_EQ(message(), QStringLiteral("读取删除范围失败，请重试"));
  w._on_device_delete_done(QVariant(1), {}, request, false, false, 0.0);
  EXPECT_EQ(message(), QStringLiteral("删除结果无效，请重试"));
  // A result for a context that changed meanwhile is dropped silently.
  LogCapture log;
  ASSERT_TRUE(test::refresh_devices(w));
  A::feedback(w)->showMessage(QStringLiteral("（之前）"));
  // The same call as before now leaves the message alone. The context is checked before the shape
  // of the result, otherwise the invalid int would be reported again.
  w._on_device_delete_done(QVariant(1), {}, request, false, false, 0.0);
  EXPECT_EQ(message(), QStringLiteral("（之前）"));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("设备歌单删除结果过期，已丢弃: key=swim")));
  EXPECT_TRUE(dialogs_->boxes().isEmpty());
}

TEST(DeviceDeleteReceipt, Texts) {
  using application::DeviceDeletePlan;
  using application::DeviceDeleteReport;
  // Builds a report from the three flags that choose the text: whether everything succeeded,
  // whether part of it was done and whether the playlist's record was removed.
  auto report = [](bool ok, bool partial, bool removed, const QString& error = {}) {
    DeviceDeleteReport r;
    r.ok = ok;
    r.partial = partial;
    r.backup_removed = removed;
    r.error = error;
    r.name = QStringLiteral("晨泳");
    return r;
  };
  DeviceDeleteReport files = report(true, false, true);
  // Two files and 2048 bytes give "歌曲 2 首，释放 2.0 KB" in the headline.
  files.deleted_files = {"a.mp3", "b.mp3"};
  files.bytes_released = 2048;
  DeviceDeleteReport files_shared = files;
  files_shared.kept_shared = {"c.mp3"};
  // One file is deleted but no released bytes are set, so the headline leaves that part out
  // instead of naming zero.
  DeviceDeleteReport nothing_freed = report(true, false, true);
  nothing_freed.deleted_files = {"a.mp3"};
  DeviceDeleteReport restored = report(true, false, true);
  restored.restored_parked = {"a.mp3", "b.mp3", "c.mp3"};
  DeviceDeletePlan plain;
  DeviceDeletePlan shared_only;
  // The plan knows a shared file and nothing to delete. This yields the text that no song could be
  // deleted, while adding a deletable file to it, as below, yields the plain text that the songs
  // were not deleted.
  shared_only.shared_files = {"a.mp3"};
  DeviceDeletePlan parked;
  parked.parked_shared = {"a.mp3"};
  DeviceDeletePlan deletable_and_shared = shared_only;
  deletable_and_shared.delete_files = {application::FileTarget{}};
  // A partial failure keeps the error mood and says whether the record is gone or can be used to
  // retry. A failure that changed nothing sets box_title instead. For a plan with parked songs,
  // the text depends on whether they were restored or just their visibility record went.
  const struct {
    DeviceDeleteReport report;
    DeviceDeletePlan plan;
    bool delete_files, unpark;
    DeviceReceipt expected;
  } cases[] = {
      {report(false, true, true, "b.mp3: 只读"),
       plain,
       true,
       false,
       {.headline = "已删除设备歌单「晨泳」，但有未完成项：b.mp3: 只读", .mood = "error"}},
      {report(false, true, false, "b.mp3: 只读"),
       plain,
       true,
       false,
       {.headline = "删除未完成：b.mp3: 只读；歌单记录已保留，可重试", .mood = "error"}},
      {report(false, false, false, "设备歌单已更新，请刷新后重试"),
       plain,
       true,
       false,
       {.headline = "删除失败：设备歌单已更新，请刷新后重试", .box_title = "删除设备歌单失败"}},
      {report(false, false, false),
       plain,
       false,
       false,
       {.headline = "删除失败：未知错误", .box_title = "删除设备歌单失败"}},
      {files, plain, true, false, {.headline = "已删除设备歌单「晨泳」：歌曲 2 首，释放 2.0 KB", .mood = "happy"}},
      {files_shared,
       plain,
       true,
       false,
       {.headline = "已删除设备歌单「晨泳」：歌曲 2 首，释放 2.0 KB；保留 1 首被其它歌单引用", .mood = "happy"}},
      {nothing_freed, plain, true, false, {.headline = "已删除设备歌单「晨泳」：歌曲 1 首", .mood = "happy"}},
      {restored,
       parked,
       false,
       true,
       {.headline = "已删除设备歌单记录「晨泳」；已恢复 3 首显示，共享停放未动", .mood = "happy"}},
      {report(true, false, true),
       shared_only,
       false,
       false,
       {.headline = "已删除设备歌单记录「晨泳」；没有可删除的歌曲文件", .mood = "happy"}},
      {report(true, false, true),
       parked,
       false,
       false,
       {.headline = "已删除设备歌单记录「晨泳」；歌曲文件未删除，该歌单的显隐记录已删除", .mood = "happy"}},
      {report(true, false, true),
       deletable_and_shared,
       false,
       false,
       {.headline = "已删除设备歌单记录「晨泳」；歌曲文件未删除", .mood = "happy"}},
      {report(true, false, true),
       plain,
       false,
       false,
       {.headline = "已删除设备歌单记录「晨泳」；歌曲文件未删除", .mood = "happy"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MainWindow::_device_delete_receipt(c.report, c.plan, c.delete_files, c.unpark), c.expected)
        << c.expected.headline.toStdString();
  // Names from the device are taken as they are, never as a pattern of the text.
  DeviceDeleteReport percent = files;
  // With QString's chained arg() calls, a name containing %1 or %2 could be filled in by the next
  // value. The name must appear unchanged, with the count and the size in their own places.
  percent.name = QStringLiteral("%2 %1");
  EXPECT_EQ(MainWindow::_device_delete_receipt(percent, plain, true, false).headline,
            QStringLiteral("已删除设备歌单「%2 %1」：歌曲 2 首，释放 2.0 KB"));
}

}  // namespace
}  // namespace corvalen::ui
