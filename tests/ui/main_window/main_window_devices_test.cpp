// The window's devices: discovery results and the target, the poll, the summaries of the device
// playlists with their late results, the chip's tooltip and menu.
#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "devices/layout_test_support.h"
#include "storage/manifest.h"
#include "ui/devices/device_backups_dialog.h"
#include "storage/db.h"
#include "storage/playlist_repo.h"
#include "support/devices_support.h"
#include "support/log_capture.h"
#include "devices/custom.h"
#include "base/paths.h"
#include "ui/common/display_settings.h"
#include "ui/common/theme.h"
#include "ui/devices/device_panel_read.h"
#include "util/fs.h"
#include "ui/devices/custom_device_dialog.h"
#include <QTemporaryDir>
#include "ui/devices/device_chip.h"
#include "ui/devices/device_info.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/scenes/scene_widgets.h"
#include "ui/main_window_access.h"
#include "ui/common/message_feedback.h"
#include "ui/common/tooltip_text.h"

#include <QAction>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace corvalen::ui {
namespace {

using test::Latch;
using test::LogCapture;
using test::wait_until;

// Builds the value a discovery would report. With 1000 bytes in total and 400 free, 600 are used,
// which is the "60%" that the chip and menu tests expect. The label is the key in capitals, so key
// "a" reads as "A" in messages.
DiscoveredDevice device(const QString& key, const std::filesystem::path& mount, bool writable = true) {
  DiscoveredDevice d;
  d.device_key = key;
  d.mount_path = QString::fromStdString(mount.string());
  d.label = key.toUpper();
  d.writable = writable;
  d.total_bytes = 1000;
  d.free_bytes = 400;
  return d;
}

// Fixture for tests with made-up devices. A test fills devices_ before its first window() call,
// because the start's discovery reports that list and the tests read its outcome straight
// afterwards. Later changes go through apply() or a replaced discovery seam.
class Devices : public test::WindowTest {
 protected:
  QString message() { return A::feedback(window())->currentMessage(); }
  // A device whose mount folder exists below the temporary tree.
  DiscoveredDevice plugged(const QString& key, bool writable = true) {
    return device(key, tree_.volume(key.toStdString()), writable);
  }
  // Reads the given devices and hands the result over on the calling thread, past the discovery
  // seam and its worker. Assertions can therefore follow at once without waiting.
  void apply(const std::vector<DiscoveredDevice>& found, const QString& announce = QStringLiteral("poll")) {
    window()._apply_devices(MainWindow::_read_devices(found), announce);
  }
  std::optional<QString> target() { return window()._current_device_key(); }

  test::DeviceTree tree_;
};

TEST_F(Devices, StartSelectsTheOnlyWritableDeviceAndRaisesTheGeneration) {
  // The capture has to exist before window() builds the window, otherwise the lines of the
  // start-up refresh would be missed.
  LogCapture log;
  devices_ = {plugged("a")};
  MainWindow& w = window();
  EXPECT_EQ(target(), QStringLiteral("a"));
  // A new window has taken in one device list so far, the one from its start. Other tests compare
  // against a stored generation instead of a fixed number.
  EXPECT_EQ(w._device_generation(), 1);
  EXPECT_EQ(message(), QStringLiteral("已连接 A"));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("设备刷新完成: 1 台（上次 0 台，离线占位 0 台）")));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("设备自动选中: key=a name='A' reason=newly_connected")));
}

// One row: what was online before, what arrives, and what the window shows afterwards.
struct TargetCase {
  const char* name;
  std::vector<const char*> before;  // keys online before (all writable unless named "ro*")
  // Without a value no target is set by hand, so whatever the window chose itself after the first
  // list stands.
  std::optional<const char*> previous_target;
  std::vector<const char*> after;
  std::optional<const char*> expected_target;
  // The whole feedback text: a greeting with the label when a new device was chosen, otherwise the
  // count of devices found.
  const char* status;
};

TEST_F(Devices, TargetSelectionOverDevicesComingAndGoing) {
  // Example, third row: "a" and "b" arrive together, so the choice stays open. Then "c" joins them
  // as the one new writable device, is selected and gets the greeting "已连接 C". In the fifth row
  // "b" was already known when the target "a" leaves, so it becomes the target but the message is
  // just the count.
  const TargetCase cases[] = {
      {"one writable newly plugged", {}, std::nullopt, {"a"}, "a", "已连接 A"},
      {"read-only alone is never chosen", {}, std::nullopt, {"ro"}, std::nullopt, "发现 1 台设备"},
      {"a third writable one is chosen over two older ones",
       {"a", "b"},
       std::nullopt,
       {"a", "b", "c"},
       "c",
       "已连接 C"},
      {"a new read-only one keeps no target",
       {"a", "b"},
       std::nullopt,
       {"a", "b", "ro"},
       std::nullopt,
       "发现 3 台设备"},
      {"the remaining writable one takes over without a greeting", {"a", "b"}, "a", {"b"}, "b", "发现 1 台设备"},
      {"a visible target is kept when others arrive", {"a"}, "a", {"a", "b"}, "a", "发现 2 台设备"},
      {"two new writable ones leave the choice open", {}, std::nullopt, {"a", "b"}, std::nullopt, "发现 2 台设备"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row needs a fresh window that starts with no device. Otherwise the roster and target
    // of the row before would decide which devices count as new.
    window_.reset();
    devices_.clear();
    MainWindow& w = window();
    auto make = [&](const char* key) {
      // Keys beginning with "ro" become read-only devices, the rest are writable.
      return plugged(QString::fromLatin1(key), QByteArray(key).startsWith("ro") == false);
    };
    std::vector<DiscoveredDevice> before;
    for (const char* key : c.before) before.push_back(make(key));
    if (!before.empty()) apply(before);
    // This has to come after the first list is applied, because a key that is not among the
    // visible devices is refused as a target.
    if (c.previous_target) w._set_target_device(QString::fromLatin1(*c.previous_target));
    std::vector<DiscoveredDevice> after;
    for (const char* key : c.after) after.push_back(make(key));
    apply(after);
    const std::optional<QString> expected =
        c.expected_target ? std::optional<QString>(QString::fromLatin1(*c.expected_target)) : std::nullopt;
    EXPECT_EQ(target(), expected);
    EXPECT_EQ(message(), QString::fromUtf8(c.status));
  }
}

TEST_F(Devices, UnpluggingEverythingKeepsPlaceholdersTargetGenerationAndCache) {
  devices_ = {plugged("a")};
  MainWindow& w = window();
  // An empty result is enough as a marker: the test looks at whether the entry survives, not at
  // what it holds.
  A::devices(w).backup_results[QStringLiteral("a")] = storage::BackupLoadResult{};
  const int64_t generation = w._device_generation();
  // An empty list moves "a" to the offline placeholders under the same key and leaves it as the
  // target. The generation stays put, and the cached summary is still there afterwards.
  apply({});
  ASSERT_EQ(w._offline_devices().size(), 1u);
  EXPECT_TRUE(w._offline_devices()[0].offline_placeholder);
  EXPECT_EQ(w._offline_devices()[0].device_key, QStringLiteral("a"));
  EXPECT_EQ(target(), QStringLiteral("a"));
  EXPECT_EQ(w._device_generation(), generation);
  EXPECT_EQ(A::devices(w).backup_results.count(QStringLiteral("a")), 1u);
  EXPECT_EQ(message(), QStringLiteral("设备已离线"));

  // Back again: the placeholder's device is still the target, so there is no greeting.
  apply({plugged("a")});
  EXPECT_TRUE(w._offline_devices().empty());
  EXPECT_EQ(target(), QStringLiteral("a"));
  // The return of the device counts as a new device state, so the generation rises here although
  // it did not when the device went away.
  EXPECT_EQ(w._device_generation(), generation + 1);
  EXPECT_EQ(message(), QStringLiteral("发现 1 台设备"));
}

TEST_F(Devices, NothingBeforeAndNothingNowSaysNoDevice) {
  MainWindow& w = window();
  ASSERT_TRUE(test::refresh_devices(w));
  EXPECT_EQ(message(), QStringLiteral("未发现设备"));
  EXPECT_EQ(A::ui(w).device_chip->toolTip(),
            QStringLiteral("未发现设备：插上耳机后约 10 秒自动识别；点这里可添加自定义设备"));
}

TEST_F(Devices, ExplicitRefreshWithoutChangeRaisesTheGenerationAndEmptiesTheCache) {
  devices_ = {plugged("a")};
  MainWindow& w = window();
  A::devices(w).backup_results[QStringLiteral("a")] = storage::BackupLoadResult{};
  // An arbitrary entry whose disappearance shows that the refresh emptied the per-device state,
  // even though the same device was found again.
  A::devices(w).device_setup_scanned[QStringLiteral("a")] = 3;
  const int64_t generation = w._device_generation();
  ASSERT_TRUE(test::refresh_devices(w));
  EXPECT_EQ(w._device_generation(), generation + 1);
  // The check is on this map because a refresh also starts a new summary read, which can fill
  // backup_results again.
  EXPECT_TRUE(A::devices(w).device_setup_scanned.empty());
}

TEST_F(Devices, FailedRefreshKeepsTheRosterAndTheChipTooltip) {
  devices_ = {plugged("a")};
  MainWindow& w = window();
  // Kept from before the failure, since a failed discovery with a known device must leave this
  // very text in place.
  const QString tooltip = A::ui(w).device_chip->toolTip();
  const int64_t generation = w._device_generation();
  LogCapture log;
  // The seam is replaced after the start, so the window already has its device when discovery
  // begins to fail. The return type is spelled out because a body that just throws would deduce
  // void, which does not convert to the seam's function type.
  MainWindowSeams::discover().set([](bool) -> std::vector<DiscoveredDevice> { throw std::runtime_error("坏了"); });
  ASSERT_TRUE(test::refresh_devices(w));
  EXPECT_EQ(target(), QStringLiteral("a"));
  EXPECT_EQ(w._device_generation(), generation);
  EXPECT_EQ(A::ui(w).device_chip->toolTip(), tooltip);
  // The failure path must also end the chip's detecting state, or the chip would go on showing a
  // search that is over.
  EXPECT_FALSE(A::ui(w).device_chip->detecting());
  EXPECT_EQ(message(), QStringLiteral("暂时无法读取设备: 坏了"));
  EXPECT_TRUE(log.has(ERROR, QStringLiteral("设备探测失败: 坏了")));
}

TEST_F(Devices, FailedRefreshWithoutDeviceExplainsInTheTooltip) {
  MainWindow& w = window();
  MainWindowSeams::discover().set([](bool) -> std::vector<DiscoveredDevice> { throw std::runtime_error("坏了"); });
  ASSERT_TRUE(test::refresh_devices(w));
  // With an empty roster there is no device text to keep, so the tooltip carries the error. It
  // uses a full-width colon, while the feedback message for the same failure uses an ASCII one.
  EXPECT_EQ(A::ui(w).device_chip->toolTip(), plain_tooltip(QStringLiteral("暂时无法读取设备：坏了")));
}

// The chip, its tooltip and the commands judge the target by the same read: a device whose folder
// the last read did not find is offline on the chip as for a command, and connected on both once a
// read finds it.
TEST_F(Devices, TheChipSaysWhatTheCommandsFindOfTheTarget) {
  const std::filesystem::path mount = tree_.root / "unplugged";
  // Built with device() and not plugged(), because plugged() would create the mount folder and
  // this device has to start without one.
  const DiscoveredDevice d = device(QStringLiteral("a"), mount);
  devices_ = {d};
  MainWindow& w = window();
  ASSERT_EQ(target(), QStringLiteral("a"));
  DeviceChip* chip = A::ui(w).device_chip;
  // The order matters: the first pass needs the folder missing, the second creates it.
  for (const bool there : {false, true}) {
    SCOPED_TRACE(there);
    if (there) {
      std::filesystem::create_directories(mount);
      // Creating the folder is not enough. The chip and the commands go by the last read, so a new
      // read has to be applied before they can report the device as connected.
      apply({d});
    }
    const QString status = there ? QStringLiteral("已连接") : QStringLiteral("离线");
    EXPECT_EQ(status_label(w._device_status(d)), status);
    EXPECT_EQ(chip->accessibleName(), QStringLiteral("同步目标设备：A，") + status + QStringLiteral("，60%"));
    // The pair stands for no parked files, and the last argument says whether the read found the
    // folder. The expected text is thus built without touching the device.
    const QString tooltip = MainWindow::_device_tooltip(d, {0, 0}, there);
    EXPECT_TRUE(tooltip.startsWith(QStringLiteral("A · ") + status + QLatin1Char('\n'))) << tooltip.toStdString();
    EXPECT_EQ(chip->toolTip(), plain_tooltip(tooltip));
    if (!there) {
      // A command on the same device must be refused for the same reason the chip shows, before it
      // gets as far as deleting anything.
      w._request_device_playlist_delete(QStringLiteral("x"), QStringLiteral("record"), QStringLiteral("dialog"),
                                        QStringLiteral("a"));
      EXPECT_EQ(message(), QStringLiteral("设备当前未连接，无法删除设备歌单"));
    }
  }
}

TEST_F(Devices, TargetThatIsNotVisibleIsRefused) {
  devices_ = {plugged("a")};
  MainWindow& w = window();
  // An unknown key is not merely ignored: the earlier target "a" is given up too, and the chip
  // asks the user to choose, even with a single device in the list.
  w._set_target_device(QStringLiteral("gone"));
  EXPECT_EQ(w._target_device_key(), std::nullopt);
  EXPECT_EQ(A::ui(w).device_chip->toolTip(), QStringLiteral("多台设备：点这里选择同步目标"));
}

TEST_F(Devices, ContextChangesWithIdentityNotWithFreeSpace) {
  devices_ = {plugged("a")};
  MainWindow& w = window();
  // Copied by value, as the calls to apply() below replace the window's list.
  const DiscoveredDevice a = w._devices()[0];
  const DeviceContext before = w._device_context_value(a);
  DiscoveredDevice fuller = a;
  fuller.free_bytes = 1;
  // Free space falls from 400 to 1 and the context still matches, so work that began under it
  // stays valid. The lost write permission further down does change the context.
  apply({fuller}, QStringLiteral("poll-quiet"));
  EXPECT_TRUE(w._context_matches(QStringLiteral("a"), before));
  DiscoveredDevice locked = a;
  locked.writable = false;
  apply({locked});
  EXPECT_FALSE(w._context_matches(QStringLiteral("a"), before));
}

// ---- the poll ----

TEST_F(Devices, PollSkipsTicksWhileADiscoveryHangs) {
  MainWindow& w = window();
  Latch latch;
  // Atomic because the discovery runs on a worker while the test thread reads the count.
  std::atomic<int> calls{0};
  // Installed after the window's start, so the count covers the polls alone. A poll has to ask for
  // a quiet discovery.
  MainWindowSeams::discover().set([&](bool quiet) {
    EXPECT_TRUE(quiet);
    ++calls;
    latch.wait();
    return std::vector<DiscoveredDevice>{};
  });
  LogCapture log;
  // Three ticks in a row: the first starts a worker that blocks on the latch, and the next two
  // find it still running. That gives one discovery call and two skip lines.
  w._poll_devices();
  w._poll_devices();
  w._poll_devices();
  // The worker starts in its own time, so the call has to be waited for and cannot be asserted
  // directly.
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
  int skipped = 0;
  for (const QString& line : log.messages(DEBUG)) skipped += line == QStringLiteral("设备轮询跳过：上一轮探测尚未结束");
  EXPECT_EQ(skipped, 2);
  latch.release();
  // poll_worker becomes null once the result has been taken in. From then on the next tick may
  // start a new discovery, which the second call below proves.
  ASSERT_TRUE(wait_until([&] { return A::devices(w).poll_worker == nullptr; }));
  EXPECT_TRUE(log.has(DEBUG, QStringLiteral("设备轮询: 无变化（0 台）")));
  w._poll_devices();
  ASSERT_TRUE(wait_until([&] { return A::devices(w).poll_worker == nullptr; }));
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(Devices, FailedPollOnlyLogsAndTheNextTickPollsAgain) {
  devices_ = {plugged("a")};
  MainWindow& w = window();
  MainWindowSeams::discover().set([](bool) -> std::vector<DiscoveredDevice> { throw std::runtime_error("总线忙"); });
  LogCapture log;
  w._poll_devices();
  ASSERT_TRUE(wait_until([&] { return A::devices(w).poll_worker == nullptr; }));
  EXPECT_EQ(target(), QStringLiteral("a"));
  bool logged = false;
  // Checked by its start and by the exception text, so that wording around the error may vary
  // without breaking the test.
  for (const QString& line : log.messages(ERROR))
    logged |= line.startsWith(QStringLiteral("设备轮询失败（下轮重试）: ")) && line.contains(QStringLiteral("总线忙"));
  EXPECT_TRUE(logged);
  // A failed poll must not disturb the user: the greeting from the start is still the current
  // message.
  EXPECT_EQ(message(), QStringLiteral("已连接 A"));
}

TEST_F(Devices, PollResultsByKindOfChange) {
  devices_ = {plugged("a")};
  MainWindow& w = window();
  const DiscoveredDevice a = w._devices()[0];
  const int64_t generation = w._device_generation();
  LogCapture log;

  // Free space alone changes here. The chip and the snapshot take the new value, but the
  // generation stays, so cached summaries are not thrown away for a few written bytes.
  DiscoveredDevice fuller = a;
  fuller.free_bytes = 10;
  // The result is handed in directly, with no worker and no discovery, so each kind of change can
  // be tested in a fixed order.
  w._on_poll_result(MainWindow::_read_devices(std::vector<DiscoveredDevice>{fuller}));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("设备变化: 仅容量更新（1 台），刷新 Chip")));
  EXPECT_EQ(w._device_generation(), generation);
  EXPECT_EQ(w._device_snapshot().at(QStringLiteral("a")).free_bytes, 10);

  const DiscoveredDevice b = plugged("b");
  w._on_poll_result(MainWindow::_read_devices(std::vector<DiscoveredDevice>{fuller, b}));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("设备变化: 轮询发现 2 台设备（新增 1），自动刷新设备 UI")));

  // Describing a change does not apply it, so the roster is still "a" and "b". Against it the list
  // "a", "c" has one new key and one missing key, hence "新增 1，移除 1".
  const DiscoveredDevice c = plugged("c");
  EXPECT_EQ(w._describe_device_change({fuller, c}), QStringLiteral("新增 1，移除 1"));
  // With the same keys on both sides nothing was added or removed, so the description falls back
  // to the changed properties.
  DiscoveredDevice renamed = fuller;
  renamed.music_dir = QStringLiteral("Music");
  EXPECT_EQ(w._describe_device_change({renamed, b}), QStringLiteral("容量/可写/音乐目录变化"));

  w._on_poll_result(MainWindow::_read_devices(std::vector<DiscoveredDevice>{}));
  EXPECT_TRUE(log.has(INFO, QStringLiteral("设备变化: 轮询发现 0 台设备（移除 2），自动刷新设备 UI")));
  // A default reading holds no devices. The poll before it already emptied the online list, so
  // this counts as no change and is logged at debug level.
  w._on_poll_result(ui::DeviceReading{});
  EXPECT_TRUE(log.has(DEBUG, QStringLiteral("设备轮询: 无变化（0 台）")));
}

// ---- the window never waits on a device ----

// A stand-in for a file system that stops answering: once armed, every call waits until the test
// lets it go. The wait is bounded so that a window that does wait on it comes back and the test
// can say so.
class Stalled {
 public:
  // Passes straight through until arm() is called, then blocks until release(). After a release
  // the predicate already holds, so later callers return at once and a single release() is enough
  // for all of them.
  void enter() {
    std::unique_lock lock(m_);
    if (!armed_) return;
    ++inside_;
    cv_.notify_all();
    // The predicate covers spurious wake-ups as well as a release that came before the wait. The
    // wait returns false when 30 seconds pass without a release, and that is remembered for
    // timed_out().
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; })) timed_out_ = true;
  }
  void arm() {
    std::lock_guard lock(m_);
    armed_ = true;
  }
  // Tells whether a call has been held up so far. The count is not lowered when a caller leaves,
  // so this stays true after the first blocked call.
  bool inside() {
    std::lock_guard lock(m_);
    return inside_ > 0;
  }
  bool timed_out() {
    std::lock_guard lock(m_);
    return timed_out_;
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    // Wakes all waiters, because several workers can be blocked here at the same time.
    cv_.notify_all();
  }

 private:
  // Guards all the fields below, which are shared between the workers that call enter() and the
  // test thread.
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false;
  int inside_ = 0;
  bool released_ = false;
  bool timed_out_ = false;
};

// Discovery (the statfs of a mount), a read of a shown device or the read of what its panel
// shows beside the records that never answers stops a worker, never the window: it is built,
// takes a click, refreshes its commands and the chip, draws the panel again (a show, the other
// theme, the mode switch, the backups window), keeps polling and goes on with the device once the
// probe answers.
TEST_F(Devices, AProbeThatNeverAnswersLeavesTheWindowAnswering) {
  const DiscoveredDevice a = plugged("a");
  const std::filesystem::path mount(a.mount_path.toStdString());
  // Written before the window exists, so the panel has a record to list and reaches its result
  // mode.
  storage::save_playlist_backup(fs::Beneath(mount), mount / ".corvalen", QStringLiteral("7"), QStringLiteral("晨泳"),
                                Json::array());
  enum class Hang { discovery, look, panel };
  const QString skipped = QStringLiteral("设备轮询跳过：上一轮探测尚未结束");
  const struct {
    const char* what;
    Hang hang;
    // When the discovery or the device reads hang, the poll's own worker is stuck and further
    // ticks report a skip. A hanging panel read leaves the poll free, so it reports no change for
    // the one device.
    QString polled;  // the poll's line that shows the window's timers still run
  } cases[] = {
      {"discovery, from the start", Hang::discovery, skipped},
      {"the reads of a shown device", Hang::look, skipped},
      {"the read beside the records of a drawn panel", Hang::panel, QStringLiteral("设备轮询: 无变化（1 台）")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stalled stalled;
    // Discovery has to hang from the very start, so it is armed before the window is built. The
    // other two are armed after the start has settled, as they concern a device that is already
    // shown.
    if (c.hang == Hang::discovery) stalled.arm();
    MainWindowSeams::discover().set([&](bool) {
      if (c.hang == Hang::discovery) stalled.enter();
      return std::vector<DiscoveredDevice>{a};
    });
    test::SeamScope parked(
        MainWindowSeams::parked_stats(),
        std::function<std::pair<int64_t, int64_t>(const std::filesystem::path&)>([&](const std::filesystem::path&) {
          if (c.hang == Hang::look) stalled.enter();
          return std::pair<int64_t, int64_t>(1, 10);
        }));
    // Setting a reader returns the one that was installed. This guard keeps it and puts it back
    // when the row ends, also when an ASSERT leaves the test early, because the installed reader
    // refers to locals of this loop.
    struct PanelReader {
      detail::DevicePanelReader previous;
      ~PanelReader() { detail::set_device_panel_reader(std::move(previous)); }
    } reader{
        detail::set_device_panel_reader([&](const devices::DeviceFolders& folders, const storage::BackupLoadResult&) {
          if (c.hang == Hang::panel) stalled.enter();
          return DevicePanelRead{.folders = folders, .root_found = true, .guide_seen = true};
        })};
    LogCapture log;
    // Elsewhere the result of the start is in place once window() returns. With a hanging
    // discovery there can be no such result, so the window is built directly here.
    window_ = std::make_unique<MainWindow>(appdata_.data_dir() / "corvalen.db");
    MainWindow& w = *window_;
    DeviceSyncedPlaylists* panel = A::ui(w).device_playlists;
    if (c.hang != Hang::discovery) {
      ASSERT_TRUE(test::device_jobs_settled(w));
      ASSERT_EQ(w._current_device_key(), QStringLiteral("a"));
      stalled.arm();
    }
    if (c.hang == Hang::panel) {
      ASSERT_EQ(panel->mode(), DeviceSyncedPlaylists::MODE_RESULT);
      w._rerender_device_playlists();  // as after a task: the device is read again
    }
    // A tick every 20 ms brings the expected poll line within the waiting time of the test.
    A::devices(w).poll_timer->setInterval(20);
    // From here until release() a worker is held in the probe. Without this wait the actions below
    // could run before anything hangs and prove nothing.
    ASSERT_TRUE(wait_until([&] { return stalled.inside(); }));
    w.show();
    A::ui(w).content_tabs->setCurrentIndex(MUSIC_TAB_INDEX);
    QTest::mouseClick(A::ui(w).btn_filter_toggle, Qt::LeftButton);
    // The changed button text shows that the click was really handled while the probe was stuck.
    EXPECT_EQ(A::ui(w).btn_filter_toggle->text(), QStringLiteral("收起目录过滤"));
    w._update_action_states();
    w._sync_device_chip();
    if (c.hang == Hang::panel) {
      set_theme_mode(THEME_DARK);
      EXPECT_TRUE(w._sync_theme());
      // Back to the light theme, which draws the panel a second time and keeps the dark one from
      // carrying over into what follows.
      set_theme_mode(THEME_LIGHT);
      EXPECT_TRUE(w._sync_theme());
      panel->mode_toggle()->click();  // scene mode: the device is set up for it on a task
      // The task that sets up scene mode has to finish while the panel read is still blocked.
      EXPECT_TRUE(wait_until([&] { return !A::tasks(w).busy; }));
      EXPECT_TRUE(panel->scene_mode());
      panel->hide();
      panel->show();
      w._on_view_all_device_playlists();
      EXPECT_TRUE(A::devices(w).device_backups_dialog);
    }
    EXPECT_TRUE(wait_until([&] { return log.has(DEBUG, c.polled); }));
    // Asked before the release. Had the window itself entered the probe, it would have come back
    // after the 30-second limit with this flag set.
    EXPECT_FALSE(stalled.timed_out()) << "the window waited on the probe";
    stalled.release();
    EXPECT_TRUE(wait_until(
        [&] { return w._current_device_key() == QStringLiteral("a") && A::devices(w).poll_worker == nullptr; }));
    EXPECT_TRUE(test::device_jobs_settled(w));
    // The dialog is open just in the panel row. Its own work has to end before it is closed.
    if (DeviceBackupsDialog* dialog = A::devices(w).device_backups_dialog) {
      EXPECT_TRUE(wait_until([&] { return !dialog->is_busy(); }));
      dialog->reject();
    }
    window_.reset();  // its workers are waited for before the stand-in goes
  }
}

// ---- the summaries ----

TEST_F(Devices, SummaryOfAReplacedContextIsDroppedAndRequestsDuringAReadCollapse) {
  devices_ = {plugged("a")};
  Latch latch;
  std::atomic<int> loads{0};
  MainWindowSeams::backup_summary().set([&](const QString&) {
    // Just the first read blocks. The later ones return at once, so the follow-up read can finish
    // after the stale one is let go.
    if (++loads == 1) latch.wait();
    return QVariant::fromValue(storage::BackupLoadResult{});
  });
  MainWindow& w = window();  // the start's refresh starts the first read, which blocks
  ASSERT_TRUE(wait_until([&] { return loads.load() == 1; }));
  LogCapture log;
  // Forced requests for a device whose read is still running. They must not start further workers,
  // but be remembered as one read to do later.
  for (int i = 0; i < 3; ++i) w._request_backup_summaries(std::set<QString>{QStringLiteral("a")}, true);
  ASSERT_TRUE(test::refresh_devices(w));  // raises the generation: the blocked read is stale
  latch.release();
  // Two loads in total: the blocked one, and a single follow-up that answers the three requests
  // and the refresh together.
  ASSERT_TRUE(wait_until([&] { return A::devices(w).backup_workers.empty() && loads.load() == 2; }));
  ASSERT_TRUE(wait_until([&] { return A::devices(w).backup_results.count(QStringLiteral("a")) == 1; }));
  EXPECT_TRUE(log.has(DEBUG, QStringLiteral("设备备份摘要过期，已丢弃: a")));
  EXPECT_EQ(loads.load(), 2);
  // The stub holds references to the latch and the counter of this test, so it is taken out before
  // they go out of scope.
  MainWindowSeams::backup_summary().set({});
}

TEST_F(Devices, SummaryReadFailuresAndWrongShapesBecomeErrorResults) {
  devices_ = {plugged("a")};
  MainWindowSeams::backup_summary().set([](const QString&) -> QVariant { throw std::runtime_error("读不了"); });
  MainWindow& w = window();
  // A read that throws still leaves an entry in the cache. The panel can show the error from it
  // instead of waiting for a summary that will not come.
  ASSERT_TRUE(wait_until([&] { return A::devices(w).backup_results.count(QStringLiteral("a")) == 1; }));
  const auto failed = A::devices(w).backup_results.at(QStringLiteral("a"));
  EXPECT_TRUE(failed.error.contains(QStringLiteral("读不了")));
  // The error result names the folder that was to be read, although the loader never got as far as
  // filling it in.
  EXPECT_EQ(failed.directory, w._device_panel_root(w._devices()[0]));

  // An integer is not a BackupLoadResult. The window has to notice this and turn it into an error
  // of its own.
  MainWindowSeams::backup_summary().set([](const QString&) { return QVariant(7); });
  // Forced, because the error from the first read is already cached for this device.
  w._request_backup_summaries(std::set<QString>{QStringLiteral("a")}, true);
  ASSERT_TRUE(wait_until([&] {
    // The entry of the first failure may still be there, so its mere presence says nothing. The
    // wait is for the text of the new error.
    const auto it = A::devices(w).backup_results.find(QStringLiteral("a"));
    return it != A::devices(w).backup_results.end() && it->second.error == QStringLiteral("读取结果形状无效");
  }));
  MainWindowSeams::backup_summary().set({});
}

TEST_F(Devices, SummaryOfTheTargetRendersThePanelFromTheDevice) {
  const DiscoveredDevice a = plugged("a");
  const std::filesystem::path mount(a.mount_path.toStdString());
  storage::save_playlist_backup(fs::Beneath(mount), mount / ".corvalen", QStringLiteral("7"), QStringLiteral("晨泳"),
                                Json::array());
  devices_ = {a};
  MainWindow& w = window();
  DeviceSyncedPlaylists* panel = A::ui(w).device_playlists;
  ASSERT_TRUE(wait_until([&] { return panel->mode() == DeviceSyncedPlaylists::MODE_RESULT; }));
  EXPECT_EQ(panel->scene_name(QStringLiteral("7")), QStringLiteral("晨泳"));
  // A non-forced load with the cached result renders at once without a read.
  w._load_target_device_playlists();
  EXPECT_EQ(panel->mode(), DeviceSyncedPlaylists::MODE_RESULT);
  // No worker may be running right after the call: the cached result was enough to draw the panel.
  EXPECT_TRUE(A::devices(w).backup_workers.empty());
}

TEST_F(Devices, APlaylistRestoredInTheBackupsWindowIsListedOnceTheWindowIsClosed) {
  const DiscoveredDevice a = plugged("a");
  const std::filesystem::path mount(a.mount_path.toStdString());
  const QString name = QStringLiteral("游泳训练 1000m");
  storage::save_playlist_backup(fs::Beneath(mount), mount / ".corvalen", QStringLiteral("7"), name,
                                Json::array({Json{{"title", "海阔天空"}, {"device_name", "a.mp3"}}}));
  devices_ = {a};
  MainWindow& w = window();
  // Looks for the playlist name inside the row texts, since a row may show more than the name.
  const auto listed = [&] {
    QListWidget* list = A::ui(w).playlist_list;
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->text().contains(name)) return true;
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return A::ui(w).device_playlists->mode() == DeviceSyncedPlaylists::MODE_RESULT; }));
  w._on_view_all_device_playlists();
  // A guarded pointer, which becomes null by itself if the dialog is destroyed.
  QPointer<DeviceBackupsDialog> dialog = A::devices(w).device_backups_dialog;
  ASSERT_TRUE(dialog);
  // The restore button becomes usable after the dialog has loaded its records, so a click before
  // that would do nothing.
  ASSERT_TRUE(wait_until([&] { return !dialog->is_busy() && dialog->restore_button->isEnabled(); }));
  dialog->restore_button->click();
  ASSERT_TRUE(wait_until([&] { return !dialog->is_busy() && dialog->restore_report(); }));
  // The restore has finished, yet the list behind the dialog is still the old one. It is brought
  // up to date when the dialog closes.
  EXPECT_FALSE(listed());
  // "关闭", not "查看电脑歌单".
  dialog->close_button->click();
  ASSERT_TRUE(wait_until([&] { return !A::devices(w).device_backups_dialog; }));
  EXPECT_TRUE(listed());
}

TEST_F(Devices, PanelStatesWithoutATarget) {
  MainWindow& w = window();
  EXPECT_EQ(A::ui(w).device_playlists->mode(), DeviceSyncedPlaylists::MODE_NO_DEVICE);
  // Two writable devices that arrive together leave the choice open, so the panel asks for a
  // selection and does not report a missing device.
  apply({plugged("a"), plugged("b")});
  EXPECT_EQ(A::ui(w).device_playlists->mode(), DeviceSyncedPlaylists::MODE_NO_SELECTION);
  w._on_view_all_device_playlists();
  EXPECT_EQ(message(), QStringLiteral("先选择一个目标设备"));
}

// ---- the chip's tooltip and menu ----

TEST_F(Devices, TooltipLines) {
  const DiscoveredDevice base = plugged("a");
  struct Case {
    const char* name;
    std::function<void(DiscoveredDevice&)> change;
    QString expected;
  };
  const QString mount = base.mount_path;
  const Case cases[] = {
      {"plain", [](DiscoveredDevice& d) { d.filesystem = QStringLiteral("vfat"); },
       "A · 已连接\n挂载: " + mount + "\n文件系统: vfat\n容量: " + capacity_text(base) + " · " + free_text(base) +
           "\n音乐目录: (根目录)\n可写: 是"},
      {"override of the root, notes, no file system",
       [](DiscoveredDevice& d) {
         // An override of "." names the root itself. It is shown as the root folder, with the mark
         // that the user chose it by hand.
         d.music_dir_override = QStringLiteral(".");
         d.notes = {QStringLiteral("只读"), QStringLiteral("无卷标")};
       },
       "A · 已连接\n挂载: " + mount + "\n文件系统: -\n容量: " + capacity_text(base) + " · " + free_text(base) +
           "\n音乐目录: (根目录)（手动指定）\n可写: 是\n备注: 只读, 无卷标"},
      {"offline", [](DiscoveredDevice& d) { d.offline_placeholder = true; },
       "A · 离线\n挂载: " + mount + "\n文件系统: -\n容量: " + capacity_text(base) + " · " + free_text(base) +
           "\n音乐目录: (根目录)\n可写: 是（当前不可访问，可能已拔出）"},
  };
  for (const auto& c : cases) {
    DiscoveredDevice d = base;
    c.change(d);
    // The text is built from the device value alone, so this test needs no window. An empty file
    // system reads as "-", and notes are joined with a comma.
    EXPECT_EQ(MainWindow::_device_tooltip(d), c.expected) << c.name;
  }
  // One file of five bytes ending in ".off" counts as one parked song, which gives "1 首" and the
  // size of 5 bytes below.
  test::DeviceTree::write(std::filesystem::path(mount.toStdString()) / "a.mp3.off", "12345");
  // The count comes from a read of the device (made on a worker in the window).
  EXPECT_TRUE(
      MainWindow::_device_tooltip(base, MainWindow::_read_device_look(base).parked)
          .endsWith(QStringLiteral("停放: 1 首 · ") + format_bytes(5) + QStringLiteral("（设备上不可见，仍占空间）")));
}

// Outside text in the chip's tooltip reads back as written: markup literally, every line on its
// own, and a long label without a blank wrapped inside the screen. The read-error line of a
// failed discovery alike, and a device's "&" in its menu entry.
TEST_F(Devices, OutsideTextInTheChipTooltipAndTheMenuShowsAsWritten) {
  const QString long_label = QStringLiteral("SWIM_PRO_2026_") + QString(120, QLatin1Char('X'));
  // Renders the tooltip as rich text at a width of 600 and returns the plain text with the width
  // used. Zero-width spaces are removed first, because they are invisible break points and would
  // make the text differ from the original.
  const auto shown = [](const QString& tooltip) {
    QTextDocument doc;
    doc.setHtml(tooltip);
    doc.setTextWidth(600);
    return std::make_pair(doc.toPlainText().remove(QChar(0x200B)), doc.idealWidth());
  };
  const struct {
    const char* what;
    QString label;
    QStringList notes;
  } cases[] = {
      {"markup in the label and the notes", QStringLiteral("<b>SWIM</b>"), {QStringLiteral("<i>x</i> & <br>y")}},
      {"a long label without a blank", long_label, {}},
      {"an ampersand", QStringLiteral("A&B"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiscoveredDevice d = plugged("a");
    d.label = c.label;
    d.notes = c.notes;
    devices_ = {d};
    // The new list takes effect through the start of a new window, so the old one is dropped after
    // devices_ is set.
    window_.reset();
    MainWindow& w = window();
    const QString tooltip = A::ui(w).device_chip->toolTip();
    const QString lines = MainWindow::_device_tooltip(d);
    ASSERT_TRUE(lines.startsWith(c.label + QStringLiteral(" · 已连接\n挂载: ")));
    // The tooltip must be recognised as rich text. Otherwise Qt would show the escaped markup
    // literally, entities included.
    EXPECT_TRUE(Qt::mightBeRichText(tooltip));
    const auto [text, width] = shown(tooltip);
    EXPECT_EQ(text, lines);
    // A line that could not be broken, such as the label of 134 characters without a blank, would
    // go beyond this width.
    EXPECT_LE(width, 600);
    QMenu* menu = w._device_menu();
    // In an action's text a single "&" marks the shortcut letter and "&&" shows the character
    // itself, so "A&B" has to appear as "A&&B · 60%".
    EXPECT_EQ(menu->actions().at(0)->text(),
              QString(c.label).replace(QStringLiteral("&"), QStringLiteral("&&")) + QStringLiteral(" · 60%"));
    delete menu;
  }

  devices_.clear();
  window_.reset();
  MainWindow& w = window();
  // Installed after the window exists, so its start still succeeds with an empty list. The error
  // text has markup, a line break and leading blanks, all of which must come through unchanged.
  test::SeamScope failing(MainWindowSeams::discover(),
                          std::function<std::vector<DiscoveredDevice>(bool)>([](bool) -> std::vector<DiscoveredDevice> {
                            throw std::runtime_error("<b>sdb1</b> busy\n  at /dev/sdb1");
                          }));
  ASSERT_TRUE(test::refresh_devices(w));
  EXPECT_EQ(shown(A::ui(w).device_chip->toolTip()).first,
            QStringLiteral("暂时无法读取设备：<b>sdb1</b> busy\n  at /dev/sdb1"));
}

// Turns a menu into strings that can be compared: "-" is a separator, a trailing "*" means checked
// and "~" means disabled. So "C · 60%*" is the entry of the current target.
QStringList menu_texts(QMenu* menu) {
  QStringList out;
  for (QAction* a : menu->actions())
    out << (a->isSeparator() ? QStringLiteral("-")
                             : a->text() + (a->isChecked() ? "*" : "") + (a->isEnabled() ? "" : "~"));
  return out;
}

TEST_F(Devices, DeviceMenuListsTheVisibleDevicesAndTheActions) {
  MainWindow& w = window();
  {
    QMenu* menu = w._device_menu();
    EXPECT_EQ(menu_texts(menu), (QStringList{"未发现设备~", "-", "刷新设备", "添加自定义设备…"}));
    delete menu;
  }
  DiscoveredDevice unknown = plugged("b");
  // With a total of zero no percentage can be worked out, so the entry says that the capacity is
  // unknown.
  unknown.total_bytes = 0;
  DiscoveredDevice custom = plugged("c");
  // This note marks a device the user added. With such a device as the target, the menu offers the
  // extra entry to remove it.
  custom.notes = {QStringLiteral("自定义设备")};
  apply({plugged("a"), unknown, custom});
  // Three new writable devices leave the choice open, so the target has to be set by hand for the
  // check mark and the remove entry to appear.
  w._set_target_device(QStringLiteral("c"));
  QMenu* menu = w._device_menu();
  EXPECT_EQ(menu_texts(menu), (QStringList{"A · 60%", "B · 容量未知", "C · 60%*", "-", "刷新设备", "添加自定义设备…",
                                           "移除当前自定义设备"}));
  // The first action belongs to device "a". Triggering it changes the target away from "c".
  menu->actions()[0]->trigger();
  EXPECT_EQ(target(), QStringLiteral("a"));
  delete menu;
}

// "UI 点击: 刷新设备" stands for the user's click only: the start-up refresh and the refreshes the
// window runs itself (after a sync, a clean-up, a change of the user's devices) log no click.
TEST_F(Devices, OnlyTheUsersRefreshIsLoggedAsAClick) {
  LogCapture log;
  const QString click = QStringLiteral("UI 点击: 刷新设备");
  devices_ = {plugged("a")};
  MainWindow& w = window();
  // The same refresh the window runs for itself. It shows up as completed in the log, but not as a
  // click.
  ASSERT_TRUE(test::refresh_devices(w));
  EXPECT_TRUE(log.messages(INFO).filter(click).isEmpty()) << log.lines().join('\n').toStdString();
  ASSERT_TRUE(log.has(INFO, QStringLiteral("设备刷新完成: 1 台（上次 1 台，离线占位 0 台）")));

  A::ui(w).actions.at(QStringLiteral("refresh_devices"))->trigger();
  EXPECT_EQ(log.messages(INFO).filter(click), QStringList{click});
  // The first refresh has to be over before the next click, so that the two count as separate
  // refreshes in the generation below.
  ASSERT_TRUE(test::discovery_settled(w));
  QMenu* menu = w._device_menu();
  for (QAction* a : menu->actions())
    if (a->text() == QStringLiteral("刷新设备")) a->trigger();
  delete menu;
  EXPECT_EQ(log.messages(INFO).filter(click), (QStringList{click, click}));
  ASSERT_TRUE(test::discovery_settled(w));
  // Each click did refresh: the start, the window's own call and the two clicks.
  EXPECT_EQ(w._device_generation(), 4);
}

}  // namespace
}  // namespace corvalen::ui

namespace corvalen::ui {
namespace {

// ---- user-added devices and the reset ----

class CustomDevices : public test::WindowTest {
 protected:
  // The real discovery over an empty drive list: only the user-added folders are found.
  void SetUp() override {
    // The base set-up runs first, so the discovery set here is the one that stays in force for the
    // test.
    WindowTest::SetUp();
    MainWindowSeams::discover().set([this](bool quiet) {
      devices::DiscoverOptions options;
      options.quiet = quiet;
      // The options take the address of the fixture's drive list, so discovery sees whatever that
      // list holds at the time of the call.
      options.drives = &drives_;
      return devices::discover(options);
    });
  }
  void TearDown() override {
    WindowTest::TearDown();
    // The function set above captures this fixture, so the seam is emptied before the fixture is
    // gone.
    MainWindowSeams::discover().set({});
  }
  QString message() { return A::feedback(window())->currentMessage(); }
  // Answers the wizard with this folder, probed, and the name when one is given; `shown` gets
  // the name the wizard showed after the probe.
  void wizard_answers(const QString& path, const std::optional<QString>& alias = std::nullopt,
                      QString* shown = nullptr) {
    // Queues an answer that runs when the window opens its next dialog. That dialog has to be the
    // custom device wizard, since the cast is unchecked, and `shown` has to stay alive until then.
    dialogs_->exec_answers.push_back([path, alias, shown](QDialog& dialog) {
      auto& wizard = static_cast<CustomDeviceDialog&>(dialog);
      wizard.set_path(path);
      wizard.probe();
      // The probe runs in the background. The name is read after it ends, and a name given by the
      // test is set after that so the probe cannot replace it.
      EXPECT_TRUE(wait_until([&] { return !wizard.probing(); }));
      if (shown) *shown = wizard.alias_text();
      if (alias) wizard.set_alias(*alias);
      return int(QDialog::Accepted);
    });
  }

  test::FakeDriveSource drives_;
  QTemporaryDir folder_;
};

TEST_F(CustomDevices, AddedFolderBecomesTheTargetAndRemovingItKeepsItsFiles) {
  MainWindow& w = window();
  // Normalised in the same way as the stored path, otherwise the comparisons with the message and
  // the mount path could fail on spelling alone.
  const QString path = devices::detail::norm_path(folder_.path());
  test::devices_write(std::filesystem::path(path.toStdString()) / "a.mp3");
  wizard_answers(path);
  w.on_add_custom_device();
  ASSERT_TRUE(test::device_jobs_settled(w));
  EXPECT_EQ(message(), QStringLiteral("已添加自定义设备: ") + path);
  ASSERT_TRUE(w._selected_device().has_value());
  EXPECT_EQ(w._selected_device()->mount_path, path);
  EXPECT_TRUE(w._selected_device()->notes.contains(CUSTOM_DEVICE_NOTE));

  w.on_remove_custom_device();
  ASSERT_TRUE(test::device_jobs_settled(w));
  EXPECT_EQ(message(), QStringLiteral("已移除自定义设备: ") + path + QStringLiteral("（磁盘文件未动）"));
  EXPECT_TRUE(w._devices().empty());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path.toStdString()) / "a.mp3"));
}

// A listed device saved again from the wizard, which shows the name the user gave it: the name
// stays. The save is said as soon as it is stored, also while the rediscovery that selects the
// device waits for a drive that does not answer.
TEST_F(CustomDevices, SavingAListedDeviceAgainKeepsItsNameAndIsSaidAtOnce) {
  MainWindow& w = window();
  const QString path = devices::detail::norm_path(folder_.path());
  const QString name = QStringLiteral("游泳耳机");
  wizard_answers(path, name);
  w.on_add_custom_device();
  ASSERT_TRUE(test::device_jobs_settled(w));
  ASSERT_EQ(devices::get_custom_device(path)->alias, name);

  test::Latch hanging;
  MainWindowSeams::discover().set([this, &hanging](bool quiet) {
    // Just the explicit rediscovery hangs. Quiet polls go through, so they cannot be what delays
    // the message.
    if (!quiet) hanging.wait();
    devices::DiscoverOptions options;
    options.quiet = quiet;
    options.drives = &drives_;
    return devices::discover(options);
  });
  QString shown;
  wizard_answers(path, std::nullopt, &shown);
  // The first save left exactly the same text behind. Without clearing it the wait below would
  // succeed before the second save had happened.
  A::feedback(w)->showMessage(QString());
  w.on_add_custom_device();
  const bool said = wait_until([&] { return message() == QStringLiteral("已添加自定义设备: ") + path; });
  // Released before the result is checked, so that a missing message fails the test without
  // leaving the discovery stuck.
  hanging.release();
  EXPECT_TRUE(said);
  EXPECT_EQ(shown, name);
  EXPECT_EQ(devices::get_custom_device(path)->alias, name);
  ASSERT_TRUE(test::device_jobs_settled(w));
  ASSERT_TRUE(w._selected_device().has_value());
  EXPECT_EQ(w._selected_device()->label, name);
}

TEST_F(CustomDevices, ConfigKeepsOneLayoutWhoeverSavesIt) {
  // Saved before the window starts, so the config file already has an entry that the device
  // changes have to preserve.
  save_theme_mode(THEME_DARK);
  MainWindow& w = window();
  const QString path = devices::detail::norm_path(folder_.path());
  wizard_answers(path);
  w.on_add_custom_device();
  ASSERT_TRUE(test::device_jobs_settled(w));
  const std::string added = fs::read_file(paths::config_path());
  w.on_remove_custom_device();
  ASSERT_TRUE(test::device_jobs_settled(w));
  const std::string removed = fs::read_file(paths::config_path());
  for (const std::string& text : {added, removed}) {
    // Goes through every line feed and demands a carriage return before it. This catches a writer
    // that uses different line ends from the others.
    for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1))
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << text;
  }
  // The theme stays first and in place; the device list comes and goes after it.
  EXPECT_LT(added.find("theme"), added.find("custom_devices"));
  EXPECT_NE(added.find(path.toStdString()), std::string::npos);
  EXPECT_EQ(removed.find(path.toStdString()), std::string::npos);
  EXPECT_EQ(load_theme_mode(), THEME_DARK);
}

TEST_F(CustomDevices, CancelledWizardAndRefusedFolders) {
  MainWindow& w = window();
  LogCapture log;
  w.on_add_custom_device();  // no scripted answer: rejected
  EXPECT_TRUE(log.has(INFO, QStringLiteral("添加自定义设备: 用户取消")));
  EXPECT_TRUE(devices::load_custom_devices().empty());

  // A folder above the program's own data: restores and clean-ups would walk it.
  const QString above = devices::detail::norm_path(QString::fromStdString(appdata_.data_dir().parent_path().string()));
  EXPECT_THROW(devices::add_custom_path(above), std::invalid_argument);
  for (const char* forbidden : {"/", "/usr/share", "/etc"}) {
    SCOPED_TRACE(forbidden);
    // Written as a try block and not with EXPECT_THROW because the message is checked too. It must
    // name the folder in its normalised form.
    try {
      devices::add_custom_path(QString::fromLatin1(forbidden));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()),
                QStringLiteral("不能把系统目录或主目录设为设备: ") + devices::detail::norm_path(forbidden));
    }
  }
  EXPECT_THROW(devices::add_custom_path(QStringLiteral("~")), std::invalid_argument);
  // A refused folder must not be stored either, so the list is still empty after all the attempts.
  EXPECT_TRUE(devices::load_custom_devices().empty());
}

TEST_F(CustomDevices, ResetDropsTheIndexPlaylistAndRefusesWhileATaskRuns) {
  const QString path = devices::detail::norm_path(folder_.path());
  // Stored before the window starts, so the start's discovery finds this folder as its one device
  // and selects it.
  devices::add_custom_path(path);
  MainWindow& w = window();
  ASSERT_TRUE(w._selected_device().has_value());
  const QString key = w._selected_device()->device_key;
  {
    // A connection of its own to the window's database, closed at the end of this block before the
    // reset begins.
    auto conn = storage::connect(appdata_.data_dir() / "corvalen.db");
    storage::CreatePlaylistOptions device_playlist;
    // The source type "device" together with the device key as external id is what makes this
    // playlist the index of that device.
    device_playlist.source_type = QStringLiteral("device");
    device_playlist.external_id = key;
    storage::PlaylistRepo(*conn).create(QStringLiteral("设备歌曲"), device_playlist);
  }
  // While a task runs the reset waits.
  Latch latch;
  // Keeps the window busy until the latch opens, so the reset meets a running task for certain.
  ASSERT_TRUE(w._run_async(QStringLiteral("同步中..."), Operation{QStringLiteral("hold"), [&](TaskCall&) {
                                                                    latch.wait();
                                                                    return QVariant();
                                                                  }}));
  w.on_reset_device_state();
  EXPECT_EQ(message(), QStringLiteral("有任务正在进行，完成后可用"));
  latch.release();
  ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }));

  LogCapture log;
  w.on_reset_device_state();  // the question's default is No
  EXPECT_TRUE(log.has(INFO, QStringLiteral("UI 取消: 重置设备状态 key=") + key));
  // The playlist created above is still there, so the device still counts as initialised after the
  // cancelled reset.
  EXPECT_TRUE(w._device_initialized(key));

  const int64_t generation = w._device_generation();
  dialogs_->message_answers.push_back(QMessageBox::Yes);
  w.on_reset_device_state();
  EXPECT_FALSE(w._device_initialized(key));
  // A reset that is carried out raises the generation by one, which makes results read under the
  // old state stale.
  EXPECT_EQ(w._device_generation(), generation + 1);
  const QString title = device_title(*w._selected_device());
  EXPECT_EQ(message(), QStringLiteral("已重置「") + title + QStringLiteral("」：删除了设备歌单索引，设备文件未变"));
  dialogs_->message_answers.push_back(QMessageBox::Yes);
  // The index is already gone, so a second confirmed reset finds nothing to delete and says so
  // instead of reporting success again.
  w.on_reset_device_state();
  EXPECT_EQ(message(), QStringLiteral("「") + title + QStringLiteral("」本来就没有设备歌单索引，无需重置"));
}

}  // namespace
}  // namespace corvalen::ui
