// The window's scene side, asserted on a device folder: ticks park and unpark files, leaving
// scene mode restores the names, an unfinished change is offered once, the remembered mode is
// decided once per connection (also when a task ran), and parked files on a normal device come
// back, also when that restore had to wait.
#include "ui/main_window/main_window.h"
#include "support/build_paths.h"

#include "application/scenes/device_scene.h"
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_parked.h"
#include "application/scenes/visibility_scene_ui.h"
#include "devices/custom.h"
#include "devices/drives.h"
#include "domain/device_data.h"
#include "util/fs.h"
#include "support/device_io_support.h"
#include "support/log_capture.h"
#include "ui/devices/device_backups_dialog.h"
#include "support/visibility_device.h"
#include "support/visibility_engine_support.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/common/icon.h"
#include "ui/main_window_access.h"
#include "ui/common/message_feedback.h"
#include "ui/scenes/scene_recovery_dialog.h"
#include "ui/scenes/scene_widgets.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>

namespace corvalen::ui {
namespace {

using test::Latch;
using test::LogCapture;
using test::wait_until;

class Scenes : public test::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    populate();
    DiscoveredDevice d;
    d.device_key = QStringLiteral("swim");
    d.label = QStringLiteral("游泳耳机");
    d.mount_path = QString::fromStdString(dev_.root.string());
    d.writable = true;
    d.total_bytes = 1 << 20;
    d.free_bytes = 1 << 19;
    devices_ = {d};
  }
  // Two playlists, 晨泳 and 夜跑, of one song each.
  void populate() {
    dev_.write("a1.mp3", "aaaa");
    dev_.write("b1.mp3", "bbbb");
    dev_.backup("a", "a", "晨泳", {QStringLiteral("a1.mp3")});
    dev_.backup("b", "b", "夜跑", {QStringLiteral("b1.mp3")});
  }
  DeviceSyncedPlaylists* panel() { return A::ui(window()).device_playlists; }
  bool idle() {
    auto& t = A::tasks(window());
    return !t.busy && (!t.worker || t.worker_settled);
  }
  bool shown() { return panel()->mode() == DeviceSyncedPlaylists::MODE_RESULT; }
  QString message() { return A::feedback(window())->currentMessage(); }
  application::DeviceScene scene() const { return application::DeviceScene(dev_.folders()); }
  int count(const LogCapture& log, int level, const QString& prefix) {
    int n = 0;
    for (const QString& m : log.messages(level)) n += m.startsWith(prefix);
    return n;
  }
  // A parking log in `state` after the first step of a change towards "a" alone, written to the device.
  application::ParkedLog unfinished_log(const QString& state) {
    application::ParkedLog parked;
    parked.state = state;
    parked.done = 1;
    parked.checked = QStringList{QStringLiteral("a")};
    application::save_parked(dev_.io(), dev_.data(), parked);
    return parked;
  }
  // The panel's row of a scene; null when the panel does not list it.
  SyncedRow* row_of(const QString& id) {
    for (int i = 0; i < panel()->list_widget->count(); ++i)
      if (SyncedRow* row = panel()->row_at(i); row && row->backup_id() == id) return row;
    return nullptr;
  }
  // Runs a task that waits at the latch.
  void hold(Latch& latch) {
    ASSERT_TRUE(window()._run_async(QStringLiteral("同步中..."), Operation{QStringLiteral("hold"), [&latch](TaskCall&) {
                                                                             latch.wait();
                                                                             return QVariant();
                                                                           }}));
  }

  test::VisibilityDevice dev_;
};

TEST_F(Scenes, UntickParksAndLeavingSceneModeRestoresTheNames) {
  MainWindow& w = window();
  ASSERT_TRUE(wait_until([&] { return shown(); }));
  panel()->set_scene_mode(true, false, false);
  w._on_scene_check_changed(QStringLiteral("b"), false);
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_TRUE(dev_.exists("a1.mp3"));
  EXPECT_TRUE(dev_.exists("b1.mp3.off"));
  EXPECT_FALSE(dev_.exists("b1.mp3"));
  EXPECT_EQ(application::load_parked(dev_.data()).state, application::STATE_STABLE);

  w._on_scene_mode_changed(application::SCENE_MODE_NORMAL);
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_TRUE(dev_.exists("b1.mp3"));
  EXPECT_FALSE(dev_.exists("b1.mp3.off"));
  EXPECT_TRUE(message().startsWith(QStringLiteral("已切回常规模式"))) << message().toStdString();
  EXPECT_EQ(scene().mode(), application::SCENE_MODE_NORMAL);
}

TEST_F(Scenes, SongsOfTheDeviceItselfStayVisibleWhenTheUserUnticksAPlaylist) {
  dev_.write("own1.mp3", "own one");
  dev_.write("Sub/own2.mp3", "own two");
  window();
  ASSERT_TRUE(wait_until([&] { return idle() && shown(); }));
  ASSERT_EQ(row_of(QStringLiteral("device-songs")), nullptr);
  // The user's switch: the window files the two songs under the device-songs record, and the
  // panel lists that record once it has read the device again.
  panel()->set_scene_mode(true, true, false);
  ASSERT_TRUE(wait_until([&] { return idle() && shown() && row_of(QStringLiteral("device-songs")); }));
  EXPECT_EQ(panel()->scene_name(QStringLiteral("device-songs")), QStringLiteral("设备已有歌曲"));

  // Unticking 晨泳 and 夜跑 with their circles, as the user does, within the panel's settling
  // time: one change parks both playlists' songs and nothing else.
  QTest::mouseClick(row_of(QStringLiteral("a"))->circle(), Qt::LeftButton);
  QTest::mouseClick(row_of(QStringLiteral("b"))->circle(), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return idle() && dev_.exists("a1.mp3.off") && dev_.exists("b1.mp3.off"); }));
  EXPECT_TRUE(dev_.exists("own1.mp3"));
  EXPECT_TRUE(dev_.exists("Sub/own2.mp3"));
  ASSERT_TRUE(wait_until([&] { return shown(); }));
  SyncedRow* own = row_of(QStringLiteral("device-songs"));
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->circle()->is_checked());
  EXPECT_FALSE(own->is_dimmed());
  EXPECT_TRUE(
      message().startsWith(QStringLiteral("已显示 1 个场景：可见 2 首，停放 2 首\n已显示场景：「设备已有歌曲」")))
      << message().toStdString();
}

TEST_F(Scenes, ATickChangeLeavesAlonePlaylistsThePanelDoesNotListAndTheReceiptNamesThem) {
  MainWindow& w = window();
  ASSERT_TRUE(wait_until([&] { return idle() && shown(); }));
  panel()->set_scene_mode(true, false, false);
  // A record the panel's read does not hold: written to the device after that read.
  dev_.write("c1.mp3", "cccc");
  dev_.backup("c", "c", "游泳课", {QStringLiteral("c1.mp3")});
  ASSERT_EQ(row_of(QStringLiteral("c")), nullptr);
  w._on_scene_check_changed(QStringLiteral("a"), false);
  ASSERT_TRUE(wait_until([&] { return idle() && dev_.exists("a1.mp3.off"); }));
  EXPECT_TRUE(dev_.exists("b1.mp3"));
  EXPECT_TRUE(dev_.exists("c1.mp3"));
  EXPECT_EQ(message(),
            QStringLiteral("已显示 2 个场景：可见 2 首，停放 1 首\n已显示场景：「夜跑」、「游泳课」\n停放隐藏 1 首"));
}

// The device's remembered checks change after the panel was drawn (another run parked 夜跑): the
// user's tick changes 晨泳 alone, and 夜跑 stays as the device remembers it, not as its row shows.
TEST_F(Scenes, ATickChangeStartsFromTheDevicesChecksNotFromTheRowsShown) {
  dev_.write("c1.mp3", "cccc");
  dev_.backup("c", "c", "游泳课", {QStringLiteral("c1.mp3")});
  window();
  ASSERT_TRUE(wait_until([&] { return idle() && shown(); }));
  ASSERT_TRUE(test::device_jobs_settled(window()));  // the mode a connection finds is applied first
  panel()->set_scene_mode(true, false, false);
  ASSERT_TRUE(
      wait_until([&] { return idle() && shown() && row_of(QStringLiteral("a")) && row_of(QStringLiteral("b")); }));
  ASSERT_TRUE(row_of(QStringLiteral("b"))->circle()->is_checked());

  ASSERT_TRUE(application::apply_ticks(dev_.folders(), {{QStringLiteral("b"), false}}).ok);
  ASSERT_TRUE(dev_.exists("b1.mp3.off"));
  ASSERT_TRUE(row_of(QStringLiteral("b"))->circle()->is_checked());  // the panel has not read it again

  QTest::mouseClick(row_of(QStringLiteral("a"))->circle(), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return idle() && dev_.exists("a1.mp3.off"); }));
  EXPECT_TRUE(dev_.exists("b1.mp3.off"));
  EXPECT_FALSE(dev_.exists("b1.mp3"));
  EXPECT_TRUE(dev_.exists("c1.mp3"));
  EXPECT_EQ(scene().checked(), QSet<QString>{QStringLiteral("c")});
}

TEST_F(Scenes, RefusedTicksTouchNothing) {
  MainWindow& w = window();
  ASSERT_TRUE(wait_until([&] { return shown(); }));
  Latch latch;
  hold(latch);
  w._on_scene_check_changed(QStringLiteral("b"), false);
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("忙|有任务正在进行，稍后再切换")});
  // Leaving scene mode while busy puts the panel back without a signal.
  panel()->set_scene_mode(true, false, false);
  w._on_scene_mode_changed(application::SCENE_MODE_NORMAL);
  EXPECT_TRUE(panel()->scene_mode());
  latch.release();
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_TRUE(dev_.exists("b1.mp3"));
  EXPECT_FALSE(dev_.exists("b1.mp3.off"));
}

TEST_F(Scenes, UnfinishedChangeIsOfferedOncePerSignatureAndNeverInsideTheDiscovery) {
  application::ParkedLog parked = unfinished_log(application::STATE_APPLYING);
  int opened_inside = 0;
  bool in_refresh = false;
  dialogs_->exec_answers.push_back([&](QDialog&) {
    opened_inside += in_refresh;
    return int(QDialog::Rejected);
  });
  MainWindow& w = window();
  ASSERT_TRUE(wait_until([&] { return message() == QStringLiteral("已暂不恢复上次场景变更"); }));
  in_refresh = true;
  ASSERT_TRUE(test::refresh_devices(w));
  in_refresh = false;
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  int execs = 0;
  for (const auto& shown : dialogs_->shown) execs += shown.kind == QLatin1String("exec");
  EXPECT_EQ(execs, 1);
  EXPECT_EQ(opened_inside, 0);

  // A new step of the same change is a new signature: offered again, and "continue" finishes it.
  parked.done = 2;
  application::save_parked(dev_.io(), dev_.data(), parked);
  dialogs_->exec_answers.push_back([](QDialog& dialog) {
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
      if (button->text() == QStringLiteral("继续")) button->click();
    return int(QDialog::Accepted);
  });
  ASSERT_TRUE(test::refresh_devices(w));
  ASSERT_TRUE(
      wait_until([&] { return idle() && application::load_parked(dev_.data()).state == application::STATE_STABLE; }));
}

TEST_F(Scenes, TheWarningIconShowsWhileTheParkingLogIsUnfinished) {
  MainWindow& w = window();
  ASSERT_TRUE(wait_until([&] { return idle() && shown(); }));
  const auto write_log = [&](const QString& state) { unfinished_log(state); };
  const struct {
    const char* what;
    std::function<void()> make;
    bool shown;
  } cases[] = {
      {"no log", [] {}, false},
      {"stable", [&] { write_log(application::STATE_STABLE); }, false},
      {"applying", [&] { write_log(application::STATE_APPLYING); }, true},
      {"inconsistent", [&] { write_log(application::STATE_INCONSISTENT); }, true},
      // A damaged file reads as the empty stable log.
      {"damaged", [&] { dev_.write_data("parked.json", "{\"state\": "); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    w._rerender_device_playlists();
    ASSERT_TRUE(test::device_jobs_settled(w));  // the device is read again, then drawn
    EXPECT_EQ(panel()->recovery_warning_shown(), c.shown);
    QCoreApplication::processEvents();  // a prompt this render scheduled is answered "not now"
  }
}

TEST_F(Scenes, TheWarningIconOpensTheRecoveryDialog) {
  application::ParkedLog parked = unfinished_log(application::STATE_APPLYING);
  const auto execs = [&] {
    int n = 0;
    for (const auto& d : dialogs_->shown) n += d.kind == QLatin1String("exec");
    return n;
  };
  // The warning drawing from the source tree.
  const auto previous_roots = set_resource_roots([] {
    return ResourceRoots{std::filesystem::path(test::checkout_dir()), "/nonexistent", std::nullopt};
  });
  MainWindow& w = window();
  set_resource_roots(previous_roots);
  // The prompt of the connection is put off; the icon stays as the way back.
  ASSERT_TRUE(wait_until([&] { return message() == QStringLiteral("已暂不恢复上次场景变更"); }));
  ASSERT_TRUE(wait_until([&] { return panel()->recovery_warning_shown(); }));  // with the panel's read
  EXPECT_EQ(panel()->recovery_warning->toolTip(), QStringLiteral("上次场景切换没有完成：点击继续或回滚"));
  EXPECT_FALSE(panel()->recovery_warning->icon().isNull());

  // While a task runs the icon cannot be clicked, and a request that still comes only says so.
  Latch latch;
  hold(latch);
  EXPECT_FALSE(panel()->recovery_warning->isEnabled());
  Q_EMIT panel()->recovery_requested();
  EXPECT_EQ(message(), QStringLiteral("有任务正在进行，完成后可用"));
  EXPECT_EQ(execs(), 1);
  latch.release();
  ASSERT_TRUE(wait_until([&] { return idle(); }));

  SceneRecoveryDialog* offered = nullptr;
  dialogs_->exec_answers.push_back([&](QDialog& dialog) {
    offered = qobject_cast<SceneRecoveryDialog*>(&dialog);
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
      if (button->text() == QStringLiteral("继续")) button->click();
    return int(QDialog::Accepted);
  });
  panel()->recovery_warning->click();
  ASSERT_TRUE(wait_until([&] { return execs() == 2; }));  // once the log was read again
  EXPECT_NE(offered, nullptr);
  ASSERT_TRUE(
      wait_until([&] { return idle() && application::load_parked(dev_.data()).state == application::STATE_STABLE; }));
  ASSERT_TRUE(test::device_jobs_settled(w));
  EXPECT_FALSE(panel()->recovery_warning_shown());

  // Unplugged: the offline panel shows no icon, even for an unfinished log.
  application::save_parked(dev_.io(), dev_.data(), parked);
  w._rerender_device_playlists();
  ASSERT_TRUE(test::device_jobs_settled(w));
  ASSERT_TRUE(panel()->recovery_warning_shown());
  devices_.clear();
  ASSERT_TRUE(test::refresh_devices(w));
  EXPECT_EQ(panel()->mode(), DeviceSyncedPlaylists::MODE_OFFLINE);
  EXPECT_FALSE(panel()->recovery_warning_shown());
}

TEST_F(Scenes, TwoRendersMakeOneDecisionAndARenderWhileBusyDecidesAfterTheTask) {
  LogCapture log;
  MainWindow& w = window();
  ASSERT_TRUE(wait_until([&] { return shown(); }));
  const QString decided = QStringLiteral("场景模式恢复: key=swim mode=normal");
  ASSERT_TRUE(wait_until([&] { return count(log, DEBUG, decided) + count(log, INFO, decided) == 1; }));
  w._rerender_device_playlists();
  w._rerender_device_playlists();
  EXPECT_EQ(count(log, DEBUG, decided) + count(log, INFO, decided), 1);

  // Another connection: the mark is gone, a task runs, the decision waits for it.
  A::scenes(w).scene_mode_applied_for.reset();
  scene().set_mode(application::SCENE_MODE_SCENE);
  Latch latch;
  hold(latch);
  w._rerender_device_playlists();
  ASSERT_TRUE(A::scenes(w).scene_mode_pending.has_value());
  EXPECT_FALSE(A::scenes(w).scene_mode_pending->restore);
  EXPECT_FALSE(panel()->scene_mode());
  latch.release();
  ASSERT_TRUE(wait_until([&] { return idle() && panel()->scene_mode(); }))
      << log.lines().join(QLatin1Char(10)).toStdString();
  EXPECT_TRUE(log.has(INFO, QStringLiteral("场景模式恢复: key=swim mode=scene（自动切换，不触发初始化）")));
  EXPECT_EQ(A::scenes(w).scene_mode_applied_for,
            std::make_pair(QStringLiteral("swim"), QString::fromStdString(dev_.root.string())));
}

TEST_F(Scenes, ParkedFilesOfANormalDeviceComeBackAlsoAfterWaitingForATask) {
  std::filesystem::rename(dev_.at("a1.mp3"), dev_.at("a1.mp3.off"));
  scene().set_mode(application::SCENE_MODE_NORMAL);
  Latch latch;
  bool held = false;
  // The first read of the panel is held until a task runs, so the restore meets a busy window.
  MainWindowSeams::backup_summary().set([&](const QString&) {
    latch.wait();
    return QVariant::fromValue(storage::load_playlist_backups_report(dev_.data()));
  });
  MainWindow& w = window();
  Latch task;
  ASSERT_TRUE(w._run_async(QStringLiteral("同步中..."), Operation{QStringLiteral("hold"), [&](TaskCall&) {
                                                                    held = true;
                                                                    latch.release();
                                                                    task.wait();
                                                                    return QVariant();
                                                                  }}));
  ASSERT_TRUE(wait_until([&] { return shown(); }));
  ASSERT_TRUE(wait_until([&] { return A::scenes(w).scene_mode_pending.has_value(); }));
  EXPECT_FALSE(A::scenes(w).scene_mode_pending->restore);  // the decision itself waits first
  task.release();
  ASSERT_TRUE(wait_until([&] { return idle() && dev_.exists("a1.mp3"); }));
  EXPECT_FALSE(dev_.exists("a1.mp3.off"));
  EXPECT_EQ(message(), QStringLiteral("已恢复历史停放文件 1 首，设备上歌曲全部可见"));
  EXPECT_TRUE(held);
  MainWindowSeams::backup_summary().set({});
}

TEST_F(Scenes, DeferredRestoreRunsItsStartTestsAgain) {
  std::filesystem::rename(dev_.at("a1.mp3"), dev_.at("a1.mp3.off"));
  scene().set_mode(application::SCENE_MODE_NORMAL);
  MainWindow& w = window();
  ASSERT_TRUE(wait_until([&] { return idle() && dev_.exists("a1.mp3"); }));
  std::filesystem::rename(dev_.at("a1.mp3"), dev_.at("a1.mp3.off"));
  Latch latch;
  hold(latch);
  w._schedule_normal_restore_if_needed(w._devices()[0]);
  ASSERT_TRUE(A::scenes(w).scene_mode_pending.has_value());
  EXPECT_TRUE(A::scenes(w).scene_mode_pending->restore);
  latch.release();
  ASSERT_TRUE(wait_until([&] { return idle() && dev_.exists("a1.mp3"); }));
}

TEST_F(Scenes, AnOlderDeviceWithoutAStoredModeIsJudgedByItsParkedFiles) {
  std::filesystem::rename(dev_.at("a1.mp3"), dev_.at("a1.mp3.off"));
  ASSERT_FALSE(scene().mode().has_value());
  LogCapture log;
  window();
  ASSERT_TRUE(wait_until([&] { return idle() && panel()->scene_mode(); }));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("场景模式恢复: key=swim mode=scene（自动切换，不触发初始化）")));
  // A look writes nothing: no mode memory, no scene initialisation, no restore of the parked file.
  ASSERT_TRUE(test::device_jobs_settled(window()));
  EXPECT_FALSE(std::filesystem::exists(scene().scene_ui_file()));
  EXPECT_TRUE(dev_.exists("a1.mp3.off"));
  EXPECT_FALSE(dev_.exists("a1.mp3"));
}

// A window started beside a device that has its data folder and no scene memory decides the mode
// from what it reads and writes nothing on the device; it decides again only for another root.
TEST_F(Scenes, TheModeIsDecidedAgainOnlyForAnotherRootAndAStartWritesNothing) {
  LogCapture log;
  MainWindow& w = window();
  auto& marks = A::scenes(w);
  ASSERT_TRUE(wait_until([&] { return idle() && marks.scene_mode_applied_for.has_value(); }));
  ASSERT_TRUE(test::device_jobs_settled(w));
  const QString root = QString::fromStdString(dev_.root.string());
  const QString decided = QStringLiteral("场景模式恢复: key=swim mode=normal");
  const auto decisions = [&] { return count(log, DEBUG, decided) + count(log, INFO, decided); };
  ASSERT_EQ(decisions(), 1);
  const auto data_files = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dev_.data()))
      names.insert(std::filesystem::relative(e.path(), dev_.data()).generic_string());
    return names;
  };
  EXPECT_FALSE(std::filesystem::exists(scene().scene_ui_file()));
  EXPECT_EQ(data_files(), (std::set<std::string>{"playlists", "playlists/a.json", "playlists/b.json"}));

  // Offline: nothing is decided or recorded, so the next render decides.
  marks.scene_mode_applied_for.reset();
  DiscoveredDevice gone = w._devices()[0];
  gone.offline_placeholder = true;
  w._maybe_restore_device_mode(gone);
  EXPECT_FALSE(marks.scene_mode_applied_for.has_value());
  EXPECT_EQ(decisions(), 1);

  // The settled token names another music root: the decision runs again for this one, and the
  // stored mode, already the judged one, is not written again.
  marks.scene_mode_applied_for = std::make_pair(QStringLiteral("swim"), QStringLiteral("/elsewhere"));
  w._maybe_restore_device_mode(w._devices()[0]);
  ASSERT_TRUE(test::device_jobs_settled(w));  // the mode is read on a device job
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(marks.scene_mode_applied_for, std::make_pair(QStringLiteral("swim"), root));
  EXPECT_EQ(decisions(), 2);
  EXPECT_FALSE(std::filesystem::exists(scene().scene_ui_file()));
}

TEST_F(Scenes, AFolderThatCannotBeLookedAtKeepsThePanelAndWarns) {
  LogCapture log;
  MainWindow& w = window();
  auto& marks = A::scenes(w);
  ASSERT_TRUE(wait_until([&] { return idle() && marks.scene_mode_applied_for.has_value(); }));
  marks.scene_mode_applied_for.reset();
  // A data folder name that loops on itself cannot be looked at, even by root.
  const std::filesystem::path kept = dev_.root.parent_path() / "kept-data";
  std::filesystem::rename(dev_.data(), kept);
  std::filesystem::create_symlink(".corvalen", dev_.data());
  EXPECT_NO_THROW(w._maybe_restore_device_mode(w._devices()[0]));
  ASSERT_TRUE(test::device_jobs_settled(w));
  std::filesystem::remove(dev_.data());
  std::filesystem::rename(kept, dev_.data());

  const QString head =
      QStringLiteral("场景模式恢复判定失败（保持当前 UI）：") + QString::fromStdString(dev_.root.string());
  EXPECT_EQ(count(log, WARNING, head), 1) << log.lines().join(QLatin1Char(10)).toStdString();
  EXPECT_FALSE(marks.scene_mode_applied_for.has_value());
  EXPECT_FALSE(panel()->scene_mode());
}

// The switch to scene mode on a device that turned read-only: the initialisation says it in the
// words a tick change uses, not as a failed task.
TEST_F(Scenes, AnInitialisationOnAReadOnlyDeviceSaysItAsATickChangeDoes) {
  dev_.write("own1.mp3", "own one");
  MainWindow& w = window();
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  ASSERT_TRUE(wait_until([&] { return idle() && shown(); }));
  {
    const test::FailingWrite read_only("device-songs.json", EROFS);
    panel()->mode_toggle()->click();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    ASSERT_TRUE(test::device_jobs_settled(w));
  }
  const QString said = QStringLiteral("设备是只读的（写保护已打开，或以只读方式挂载），设备上没有改动：") +
                       QString::fromStdString(dev_.root.string()) +
                       QStringLiteral("。请关闭写保护或重新插好设备后再试");
  EXPECT_EQ(message(), said + QStringLiteral("\nDeviceReadOnlyError: ") + said);
  EXPECT_FALSE(std::filesystem::exists(dev_.data() / "playlists" / "device-songs.json"));
  EXPECT_TRUE(dev_.exists("own1.mp3"));
}

// The user's switch on a device with songs of its own: the window files them under the
// device-songs record and reads the records again right after the guide bubble showed. The
// bubble is there once the rows are back, and counts as seen only once the user closed it.
TEST_F(Scenes, TheGuideOnADeviceWithItsOwnSongsOutlastsTheRereadAndCountsWhenSeen) {
  dev_.write("own1.mp3", "own one");
  MainWindow& w = window();
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  ASSERT_TRUE(wait_until([&] { return idle() && shown(); }));
  panel()->mode_toggle()->click();
  ASSERT_TRUE(wait_until([&] { return idle() && shown() && row_of(QStringLiteral("device-songs")); }));
  SceneGuideBubble* bubble = panel()->scene_guide_bubble();
  ASSERT_NE(bubble, nullptr);
  EXPECT_TRUE(bubble->isVisible());
  EXPECT_TRUE(panel()->scene_guide_visible());
  EXPECT_FALSE(scene().ui_checked().second);

  QTest::mouseClick(bubble->ack(), Qt::LeftButton);
  EXPECT_FALSE(bubble->isVisible());
  ASSERT_TRUE(test::device_jobs_settled(w));  // the mark is written on a device job
  EXPECT_TRUE(scene().ui_checked().second);
  // The mark keeps the device's checks: its own songs stay ticked and visible.
  w._rerender_device_playlists();
  ASSERT_TRUE(test::device_jobs_settled(w));
  ASSERT_NE(row_of(QStringLiteral("device-songs")), nullptr);
  EXPECT_TRUE(row_of(QStringLiteral("device-songs"))->circle()->is_checked());
  EXPECT_TRUE(dev_.exists("own1.mp3"));
}

// Another run holds the device: a tick change says so as the task's status, and the user's
// abort ends the wait; nothing on the device changed, and the panel shows it as it is.
TEST_F(Scenes, ATickChangeThatWaitsForTheDeviceSaysSoAndEndsOnAbort) {
  application::save_scene_ui(dev_.io(), dev_.data(), std::nullopt, true, application::SCENE_MODE_SCENE);
  MainWindow& w = window();
  ASSERT_TRUE(wait_until([&] { return idle() && shown() && panel()->scene_mode(); }));
  const test::ScopedLockWait long_bound(std::chrono::minutes(10));  // only the abort ends it
  std::filesystem::create_directories(dev_.data());
  const std::filesystem::path lock_file = dev_.data() / domain::DEVICE_LOCK_NAME;
  fs::UniqueFd held(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(held && ::flock(held.get(), LOCK_EX) == 0);
  w._on_scene_check_changed(QStringLiteral("b"), false);
  const bool said = wait_until([&] { return message() == devices::waiting_text(dev_.root); });
  const bool abortable = !A::ui(w).btn_abort->isHidden();
  const QString abort_text = A::ui(w).btn_abort->text();
  w._on_abort_task();
  const bool ended = wait_until([&] { return idle(); });
  held.reset();  // whatever happened: the task must be able to end
  ASSERT_TRUE(ended);
  EXPECT_TRUE(said) << message().toStdString();
  EXPECT_TRUE(abortable);
  EXPECT_EQ(abort_text, QStringLiteral("中止场景切换"));
  EXPECT_EQ(message(), QStringLiteral("已中止，已完成的文件保留"));
  EXPECT_TRUE(dev_.exists("b1.mp3"));
  EXPECT_FALSE(dev_.exists("b1.mp3.off"));
  ASSERT_TRUE(test::device_jobs_settled(w));
  ASSERT_TRUE(wait_until([&] { return shown() && row_of(QStringLiteral("b")); }));
  ASSERT_TRUE(panel()->scene_mode());
  EXPECT_TRUE(row_of(QStringLiteral("b"))->circle()->is_checked());
}

// A tick change whose wait for the device another run holds runs out: nothing began, so the
// window says the wait ran out and nothing changed, and sends the user to no warning icon.
TEST_F(Scenes, ATickChangeWhoseWaitRunsOutSaysNothingChanged) {
  application::save_scene_ui(dev_.io(), dev_.data(), std::nullopt, true, application::SCENE_MODE_SCENE);
  MainWindow& w = window();
  ASSERT_TRUE(wait_until([&] { return idle() && shown() && panel()->scene_mode(); }));
  const test::ScopedLockWait short_bound(std::chrono::milliseconds(300));
  const std::filesystem::path lock_file = dev_.data() / domain::DEVICE_LOCK_NAME;
  fs::UniqueFd held(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(held && ::flock(held.get(), LOCK_EX) == 0);
  w._on_scene_check_changed(QStringLiteral("b"), false);
  const bool ended = wait_until([&] { return idle(); });
  held.reset();
  ASSERT_TRUE(ended);
  const QString headline = QStringLiteral("场景未切换：设备正被另一个任务使用，等待超时，设备上没有改动");
  const QString failure = QStringLiteral("DeviceBusyError: ") + devices::busy_text(dev_.root);
  EXPECT_EQ(A::feedback(w)->line()->text(), headline);
  EXPECT_EQ(message(), headline + QStringLiteral("\n") + failure);
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("错误|") + failure});
  EXPECT_TRUE(dev_.exists("b1.mp3"));
  EXPECT_FALSE(dev_.exists("b1.mp3.off"));
  EXPECT_EQ(application::load_parked(dev_.data()).state, application::STATE_STABLE);
  ASSERT_TRUE(test::device_jobs_settled(w));
  ASSERT_TRUE(wait_until([&] { return shown() && row_of(QStringLiteral("b")); }));
  EXPECT_FALSE(panel()->recovery_warning_shown());
  EXPECT_TRUE(row_of(QStringLiteral("b"))->circle()->is_checked());
}

// A tick change that fails for another reason than a wait that ran out never says that it ran
// out: a failed rename sends the user to the warning icon, and a full device says so and what to
// do.
TEST_F(Scenes, ATickChangeThatFailsOtherwiseNeverSaysTheWaitRanOut) {
  application::save_scene_ui(dev_.io(), dev_.data(), std::nullopt, true, application::SCENE_MODE_SCENE);
  const QString root = QString::fromStdString(dev_.root.string());
  struct Case {
    const char* what;
    std::function<std::function<void()>()> fault;  // sets the fault; what it gives back takes it away
    QString headline;
  };
  const std::vector<Case> cases = {
      {"a rename refused",
       [] {
         auto calls = std::make_shared<int>(0);
         auto previous = application::detail::set_rename_hook(test::refuse_rename(1, calls.get()));
         return [previous, calls] { application::detail::set_rename_hook(previous); };
       },
       QStringLiteral("场景切换失败，可点击左栏警告图标继续或回滚")},
      {"a full device",
       [] {
         auto previous = fs::set_atomic_rename_fault(test::fail_rename_of("parked.json", ENOSPC));
         return [previous] { fs::set_atomic_rename_fault(previous); };
       },
       QStringLiteral("设备空间已满，设备上没有改动：") + root +
           QStringLiteral("。请先在设备上删除一些不需要的文件、腾出空间后再试")},
  };
  MainWindow& w = window();
  ASSERT_TRUE(wait_until([&] { return idle() && shown() && panel()->scene_mode(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::function<void()> undo = c.fault();
    w._on_scene_check_changed(QStringLiteral("b"), false);
    const bool ended = wait_until([&] { return idle(); });
    undo();
    ASSERT_TRUE(ended);
    EXPECT_EQ(A::feedback(w)->line()->text(), c.headline);
    EXPECT_FALSE(message().contains(QStringLiteral("等待超时"))) << message().toStdString();
    ASSERT_TRUE(test::device_jobs_settled(w));
    EXPECT_TRUE(dev_.exists("b1.mp3"));
    application::ParkedLog stable;
    application::save_parked(dev_.io(), dev_.data(), stable);
  }
}

// The abort button of a recovery names what it stops: "中止恢复" for a continued change, "中止回滚"
// for one rolled back.
TEST_F(Scenes, TheAbortButtonOfARecoveryNamesItsDirection) {
  MainWindow& w = window();
  ASSERT_TRUE(wait_until([&] { return idle() && shown(); }));
  const test::ScopedLockWait long_bound(std::chrono::minutes(10));  // only the abort ends the wait
  for (const bool rollback : {false, true}) {
    SCOPED_TRACE(rollback ? "rollback" : "continue");
    unfinished_log(application::STATE_APPLYING);
    const std::filesystem::path lock_file = dev_.data() / domain::DEVICE_LOCK_NAME;
    fs::UniqueFd held(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(held && ::flock(held.get(), LOCK_EX) == 0);
    w._start_scene_recovery(w._devices()[0], rollback);
    const bool said = wait_until([&] { return message() == devices::waiting_text(dev_.root); });
    const QString abort_text = A::ui(w).btn_abort->text();
    w._on_abort_task();
    const bool ended = wait_until([&] { return idle(); });
    held.reset();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(said) << message().toStdString();
    EXPECT_EQ(abort_text, rollback ? QStringLiteral("中止回滚") : QStringLiteral("中止恢复"));
    EXPECT_EQ(application::load_parked(dev_.data()).state, application::STATE_APPLYING);
    ASSERT_TRUE(test::device_jobs_settled(w));
  }
}

// A restart with the device last left in scene mode and its guide never seen: the window brings
// the mode back and the guide with it; once seen, a start brings the mode back alone.
TEST_F(Scenes, AStartInSceneModeShowsTheGuideWhileItIsDue) {
  for (const bool seen : {false, true}) {
    SCOPED_TRACE(seen ? "seen" : "due");
    application::save_scene_ui(dev_.io(), dev_.data(), std::nullopt, seen, application::SCENE_MODE_SCENE);
    window_.reset();
    MainWindow& w = window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_TRUE(wait_until([&] { return idle() && shown() && panel()->scene_mode(); }));
    ASSERT_TRUE(test::device_jobs_settled(w));
    EXPECT_EQ(panel()->scene_guide_visible(), !seen);
    if (!seen) {
      ASSERT_NE(panel()->scene_guide_bubble(), nullptr);
      EXPECT_TRUE(panel()->scene_guide_bubble()->isVisible());
    }
  }
}

// The device refuses the guide's mark: the window says so in the log, and the guide shows again
// the next time scene mode is entered.
TEST_F(Scenes, AGuideMarkTheDeviceRefusesLeavesTheGuideDue) {
  LogCapture log;
  MainWindow& w = window();
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  ASSERT_TRUE(wait_until([&] { return idle() && shown(); }));
  panel()->mode_toggle()->click();
  ASSERT_TRUE(wait_until([&] { return idle() && shown() && panel()->scene_guide_visible(); }));
  {
    const test::FailingWrite failing("scene-ui.json");
    QTest::mouseClick(panel()->scene_guide_bubble()->ack(), Qt::LeftButton);
    ASSERT_TRUE(test::device_jobs_settled(w));
  }
  EXPECT_EQ(count(log, WARNING, QStringLiteral("首次引导气泡标记写入失败（本次仍展示）：")), 1)
      << log.lines().join(QLatin1Char(10)).toStdString();
  EXPECT_FALSE(scene().ui_checked().second);
  panel()->set_scene_mode(false, false, false);
  panel()->set_scene_mode(true, false, true);
  EXPECT_TRUE(panel()->scene_guide_visible());
}

// The panel shows the parking log's ticks where the device's memory remembers others, while
// another process holds the device: the look writes nothing on it, and the guide's mark, which
// waits for the lock, leaves the guide due.
TEST_F(Scenes, TheTicksReadUnderAnothersLockWriteNothing) {
  application::ParkedLog parked;
  parked.checked = QStringList{QStringLiteral("a")};
  application::save_parked(dev_.io(), dev_.data(), parked);
  application::save_scene_ui(dev_.io(), dev_.data(), QStringList{QStringLiteral("a"), QStringLiteral("b")}, false,
                             application::SCENE_MODE_SCENE);
  const std::string memory = dev_.read(scene().scene_ui_file());
  const std::filesystem::path lock_file = dev_.data() / domain::DEVICE_LOCK_NAME;
  fs::UniqueFd held(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(held && ::flock(held.get(), LOCK_EX) == 0);
  const auto wait = devices::detail::set_lock_wait(std::chrono::milliseconds(200));
  LogCapture log;
  MainWindow& w = window();
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  ASSERT_TRUE(wait_until([&] { return idle() && shown() && panel()->scene_mode() && panel()->scene_guide_visible(); }));
  ASSERT_NE(row_of(QStringLiteral("b")), nullptr);
  EXPECT_TRUE(row_of(QStringLiteral("a"))->circle()->is_checked());
  EXPECT_FALSE(row_of(QStringLiteral("b"))->circle()->is_checked());
  QTest::mouseClick(panel()->scene_guide_bubble()->ack(), Qt::LeftButton);
  ASSERT_TRUE(
      wait_until([&] { return count(log, WARNING, QStringLiteral("首次引导气泡标记写入失败（本次仍展示）：")) == 1; }));
  ASSERT_TRUE(test::device_jobs_settled(w));
  devices::detail::set_lock_wait(wait);
  EXPECT_EQ(dev_.read(scene().scene_ui_file()), memory);
}

// A parking log cut short and a backup damaged after the panel was read: the panel shows the ticks
// the memory holds and leaves it as it is; a tick change moves nothing, and the window names the
// record. Mended, the next tick change keeps every tick the user gave.
TEST_F(Scenes, ARecordThatCannotBeReadStopsATickChangeAndTheWindowSaysWhichOne) {
  ASSERT_TRUE(application::apply_visibility(dev_.folders(), QStringList{QStringLiteral("a")}).ok);
  const std::string log_bytes = test::VisibilityDevice::read(dev_.data() / "parked.json");
  dev_.write_data("parked.json", log_bytes.substr(0, 10));
  const std::string memory = test::VisibilityDevice::read(dev_.data() / "playlists" / "scene-ui.json");
  MainWindow& w = window();
  ASSERT_TRUE(wait_until([&] { return idle() && shown() && panel()->scene_mode(); }));
  ASSERT_TRUE(test::device_jobs_settled(w));
  ASSERT_NE(row_of(QStringLiteral("b")), nullptr);
  EXPECT_TRUE(row_of(QStringLiteral("a"))->circle()->is_checked());
  EXPECT_FALSE(row_of(QStringLiteral("b"))->circle()->is_checked());
  EXPECT_EQ(test::VisibilityDevice::read(dev_.data() / "playlists" / "scene-ui.json"), memory);

  w._on_scene_check_changed(QStringLiteral("b"), true);
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  const QString headline = A::feedback(w)->line()->text();
  EXPECT_TRUE(headline.startsWith(QStringLiteral("停放记录 parked.json 损坏（"))) << headline.toStdString();
  EXPECT_TRUE(headline.endsWith(QStringLiteral("）：场景未切换，设备上没有改动；切回常规模式可恢复全部歌曲")));
  EXPECT_TRUE(dev_.exists("b1.mp3.off"));

  dev_.write_data("parked.json", log_bytes);
  const std::string backup = test::VisibilityDevice::read(dev_.data() / "playlists" / "a.json");
  dev_.write_data("playlists/a.json", backup.substr(0, backup.size() / 2));
  w._on_scene_check_changed(QStringLiteral("b"), true);
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(A::feedback(w)->line()->text(),
            QStringLiteral("「晨泳」的歌单备份损坏（a.json）：场景未切换，设备上没有改动"));
  EXPECT_TRUE(dev_.exists("b1.mp3.off"));
  EXPECT_EQ(test::VisibilityDevice::read(dev_.data() / "playlists" / "scene-ui.json"), memory);

  dev_.write_data("playlists/a.json", backup);
  w._on_scene_check_changed(QStringLiteral("b"), true);
  ASSERT_TRUE(wait_until([&] { return idle() && dev_.exists("b1.mp3"); }));
  EXPECT_TRUE(dev_.exists("a1.mp3"));
  EXPECT_EQ(scene().checked(), (QSet<QString>{QStringLiteral("a"), QStringLiteral("b")}));
}

// Scene mode switched on while the device list still shows a device that is gone: the switch is
// refused with the reason, the switch and the rows stay in normal mode, and nothing is written.
TEST_F(Scenes, SceneModeRightAfterAnUnplugSaysWhyAndLeavesThePanelAsTheDeviceIs) {
  const QString path = QString::fromStdString(dev_.root.string());
  if (const std::optional<devices::MountEntry> m = devices::mount_of(dev_.root); m && m->mount_point == path)
    GTEST_SKIP() << "the test folder is a mount point of its own";
  const struct {
    const char* what;
    std::function<void()> unplug;
    QString text;
  } cases[] = {
      // The window decides from the device's last read, which still has it: the task finds it gone.
      {"the folder went with the device", [&] { std::filesystem::remove_all(dev_.root); }, devices::TEXT_DEVICE_GONE},
      {"a user-added device off its mount",
       [&] {
         devices::add_custom_path(path);
         devices::CustomDevice record = *devices::get_custom_device(path);
         record.mount_point = path;  // the mount it was added on, which the folder is no longer
         record.mount_fs = QStringLiteral("vfat");
         devices::detail::save({record});
       },
       devices::not_connected_text(path)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window_.reset();
    devices::detail::save({});
    populate();
    LogCapture log;
    window();
    ASSERT_TRUE(wait_until([&] { return idle() && shown(); }));
    ASSERT_TRUE(test::device_jobs_settled(window()));  // nothing writes to the device as it goes
    const std::optional<QString> mode_before = std::filesystem::exists(dev_.root) ? scene().mode() : std::nullopt;
    c.unplug();
    panel()->mode_toggle()->click();
    ASSERT_TRUE(wait_until([&] { return idle() && message() == c.text; })) << message().toStdString();
    EXPECT_FALSE(panel()->scene_mode());
    EXPECT_EQ(panel()->mode_toggle()->current_mode(), SceneModeToggle::MODE_NORMAL);
    ASSERT_TRUE(wait_until([&] { return shown(); }));
    for (const QString& id : {QStringLiteral("a"), QStringLiteral("b")}) {
      ASSERT_NE(row_of(id), nullptr) << id.toStdString();
      EXPECT_EQ(row_of(id)->circle(), nullptr) << id.toStdString();
      EXPECT_FALSE(row_of(id)->is_dimmed()) << id.toStdString();
    }
    if (std::filesystem::exists(dev_.root)) {
      EXPECT_EQ(scene().mode(), mode_before);
    }
    EXPECT_EQ(count(log, ERROR, QStringLiteral("界面操作失败")), 0) << log.lines().join(QLatin1Char(10)).toStdString();
  }
}

TEST(SceneReceipts, LeavingSceneMode) {
  application::RestoreReport seven;
  for (int i = 1; i <= 7; ++i) seven.failed << QStringLiteral("f%1.mp3: 拒绝访问").arg(i);
  seven.restored = 2;
  application::RestoreReport dup;
  dup.restored = 4;
  dup.duplicates = 3;
  application::RestoreReport unsaved;
  unsaved.restored = 1;
  unsaved.mode_saved = false;
  unsaved.mode_error = QStringLiteral("只读");
  const struct {
    application::RestoreReport report;
    QString headline, details, tone;
  } cases[] = {
      {seven, "已恢复 2 首，7 个文件恢复失败；仍在场景模式",
       "失败文件仍保持 .off；可重试或检查设备写保护。\nf1.mp3: 拒绝访问\nf2.mp3: 拒绝访问\nf3.mp3: 拒绝访问\nf4.mp3: "
       "拒绝访问\nf5.mp3: 拒绝访问",
       "warn"},
      {dup, "已切回常规模式：恢复 4 首，全部歌曲可见；3 个 .off 是重复副本（未删除）",
       "这些 .off "
       "与可见文件同名（歌曲已经能播），是此前同步重拷留下的副本。确认不需要后，可在设备菜单「清理停放文件…」逐字"
       "节校验后清理。",
       "ok"},
      {unsaved, "已恢复 1 首，全部歌曲可见；常规模式没能记下，仍在场景模式", "只读\n恢复 1 首，设备上所有歌曲可见。",
       "warn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MainWindow::_normal_restore_receipt(c.report), std::make_tuple(c.headline, c.details, c.tone));
  }
}

TEST(SceneReceipts, RestoreOfParkedFiles) {
  application::RestoreReport six;
  for (int i = 1; i <= 6; ++i) six.failed << QStringLiteral("x%1.mp3.off: 只读").arg(i);
  six.restored = 9;
  application::RestoreReport nothing;
  nothing.mode_saved = false;
  application::RestoreReport only_dups;
  only_dups.duplicates = 2;
  application::RestoreReport unsaved;
  unsaved.restored = 3;
  unsaved.mode_saved = false;
  using Receipt = std::optional<std::tuple<QString, QString, QString>>;
  const struct {
    application::RestoreReport report;
    Receipt expected;
  } cases[] = {
      {six, std::make_tuple(
                QStringLiteral("常规模式仍有 6 个历史停放文件未能恢复"),
                QStringLiteral("设备仍保持常规模式；文件仍为 .off，可重试或检查写保护。\nx1.mp3.off: 只读\nx2.mp3.off: "
                               "只读\nx3.mp3.off: 只读\nx4.mp3.off: 只读\nx5.mp3.off: 只读"),
                QStringLiteral("warn"))},
      {nothing, std::nullopt},
      {only_dups,
       std::make_tuple(QStringLiteral("已恢复历史停放文件 0 首，设备上歌曲全部可见；2 个同名副本保留"),
                       QStringLiteral("同名 .off 与可见文件并存，未删除；可在「清理停放文件…」逐字节校验后处理。"),
                       QStringLiteral("ok"))},
      {unsaved, std::make_tuple(QStringLiteral("已恢复历史停放文件 3 首，设备上歌曲全部可见（模式记忆写入失败）"),
                                QStringLiteral("文件已全部可见；下次连接可能仍按场景模式。"), QStringLiteral("warn"))},
  };
  for (const auto& c : cases) EXPECT_EQ(MainWindow::_auto_restore_receipt(c.report), c.expected);
}

}  // namespace
}  // namespace corvalen::ui
