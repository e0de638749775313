// The window's frame: menus, the widget tree, the availability rules and the import hint.
#include "ui/main_window/main_window.h"

#include "support/log_capture.h"
#include "support/ui/theme_state.h"
#include "ui/devices/device_chip.h"
#include "ui/devices/device_cover.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/main_window_access.h"
#include "ui/common/display_settings.h"
#include "ui/common/message_feedback.h"
#include "ui/common/system_appearance.h"
#include "ui/common/theme.h"
#include "ui/library/library_view.h"
#include "ui/common/workspace_root.h"

#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <QSplitter>
#include <QTableWidget>
#include <atomic>
#include <filesystem>
#include <thread>

namespace corvalen::ui {
namespace {

using test::Latch;
using test::wait_until;

// The fixture adds three helpers to test::WindowTest: a device with a real folder behind it, a
// playlist row put straight into the window's list, and a lookup of menu actions by key. A device
// made here reaches the window only once it is in devices_ and a discovery has run, so a test
// either fills devices_ before the first window() call or calls test::refresh_devices afterwards.
class Shell : public test::WindowTest {
 protected:
  // A writable device folder of the test's own, as discovery would report it.
  DiscoveredDevice device(const QString& name, bool writable = true, QStringList notes = {}) {
    const std::filesystem::path root = appdata_.root() / name.toStdString();
    // The folder is really created, so the mount path exists on disk. The "folder gone" case
    // further down depends on that: it changes the path afterwards to one that was not created.
    std::filesystem::create_directories(root / "Music");
    DiscoveredDevice d;
    d.mount_path = QString::fromStdString(root.string());
    d.label = name;
    // The key follows from the name, "swim" giving "key-swim", so two devices in one test need
    // different names to be told apart.
    d.device_key = QStringLiteral("key-") + name;
    d.writable = writable;
    // 1 << 30 is 1 GiB and still fits a 32-bit int; a larger size has to be widened to int64_t
    // before the shift.
    d.free_bytes = 1 << 30;
    d.total_bytes = 1 << 30;
    d.music_dir = QStringLiteral("Music");
    d.notes = notes;
    return d;
  }
  // Only the list widget gets the playlist, nothing is written to the library. Id and source are
  // set on the item before it becomes current, so whatever reacts to the change of selection finds
  // both roles filled.
  void select_playlist(MainWindow& w, int64_t id, const QString& source) {
    auto* item = new QListWidgetItem(QStringLiteral("p"));
    item->setData(Qt::UserRole, qlonglong(id));
    item->setData(Qt::UserRole + 1, source);
    A::ui(w).playlist_list->addItem(item);
    A::ui(w).playlist_list->setCurrentItem(item);
  }
  // An unknown key makes at() throw, so a misspelt key fails the test at once instead of handing
  // back a null action.
  QAction* action(MainWindow& w, const char* key) { return A::ui(w).actions.at(QString::fromLatin1(key)); }
};

TEST_F(Shell, TitleSizeMenusAndTheWidgetTree) {
  MainWindow& w = window();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Corvalen | 把歌单送进游泳耳机"));
  // 1600 x 900 where the screen has the room (the gallery's screens check both cases); never more
  // than the screen offers.
  const QSize room = w.screen()->availableGeometry().size();
  // With 1920 x 1040 available the window is 1600 x 900; with 1366 x 728 it is 1366 x 728. Each
  // side is limited on its own.
  EXPECT_EQ(w.size(), QSize(std::min(1600, room.width()), std::min(900, room.height())));
  QStringList menus;
  std::map<QString, int> separators;
  for (QAction* top : w.menuBar()->actions()) {
    menus << top->text();
    QMenu* menu = top->menu();
    ASSERT_NE(menu, nullptr);
    // QMenu shows no tooltips for its actions by default. The reasons why an entry is disabled are
    // given as tooltips, so without this switch they would stay unseen in the menus.
    EXPECT_TRUE(menu->toolTipsVisible()) << top->text().toStdString();
    for (QAction* a : menu->actions())
      if (a->isSeparator()) ++separators[top->text()];
  }
  EXPECT_EQ(menus, (QStringList{"文件", "设备", "歌单", "平台", "设置", "帮助"}));
  EXPECT_EQ(separators[QStringLiteral("文件")], 2);
  EXPECT_EQ(separators[QStringLiteral("设备")], 1);
  // A menu without separators never gets an entry in the map, so a size of two means the other
  // four menus have none. The lookups above would insert a missing key, but it would read 0 and
  // fail there.
  EXPECT_EQ(separators.size(), 2u);

  const QStringList keys{"add_root",
                         "scan",
                         "import_playlist",
                         "import_shared",
                         "prepare_device",
                         "purge_roots",
                         "quit",
                         "refresh_devices",
                         "add_custom_device",
                         "remove_custom_device",
                         "reset_device_state",
                         "import_device_songs",
                         "cleanup_parked",
                         "new_playlist",
                         "add_to_playlist",
                         "sync",
                         "preview_sync",
                         "platform_account",
                         "display_settings",
                         "check_updates",
                         "logs",
                         "cover_credits"};
  // Compared as a list, so a changed order fails just like an added or missing key.
  EXPECT_EQ(QStringList(A::ui(w).action_order.begin(), A::ui(w).action_order.end()), keys);
  EXPECT_EQ(action(w, "reset_device_state")->text(), QStringLiteral("重置设备状态（当作新设备）…"));
  EXPECT_EQ(action(w, "reset_device_state")->toolTip(),
            QStringLiteral("删除本机为这台设备建立的歌单索引；不会动设备里的任何文件"));

  // The panes are set to 280 and 820; shown, Qt scales both to the window's width, keeping the
  // proportion.
  w.show();
  // 280 / 820 is about 0.341. The tolerance of 0.01 leaves room for rounding to whole pixels.
  const QList<int> shown = A::ui(w).content_splitter->sizes();
  EXPECT_NEAR(double(shown[0]) / shown[1], 280.0 / 820.0, 0.01);
  // Sizing the workspace root sizes the splitter.
  static_cast<WorkspaceRoot*>(A::ui(w).workspace_root)->setSizes({300, 1000});
  // 300 and 1000 work as weights, not as pixels: QSplitter keeps its overall width and shares it
  // out in that proportion, so the sum stays as it was and only the ratio becomes 0.3.
  const QList<int> resized = A::ui(w).content_splitter->sizes();
  EXPECT_EQ(resized[0] + resized[1], shown[0] + shown[1]);
  EXPECT_NEAR(double(resized[0]) / resized[1], 0.3, 0.01);
  // "就绪" first, then the start's device refresh reports what it found.
  EXPECT_EQ(A::feedback(w)->currentMessage(), QStringLiteral("未发现设备"));
  EXPECT_FALSE(A::ui(w).platform_hint->isVisible());
  // isVisible() is false for any child of a window that is not shown, so these checks mean
  // something only after the show() above.
  EXPECT_TRUE(A::ui(w).btn_logs->isVisible());
  for (QWidget* hidden : std::vector<QWidget*>{A::ui(w).progress, A::ui(w).btn_abort, A::ui(w).btn_update,
                                               A::ui(w).btn_refresh_logs, A::ui(w).btn_copy_logs})
    EXPECT_FALSE(hidden->isVisible());
  // The mascot is the last permanent widget, right of the log button.
  EXPECT_GT(A::ui(w).flash_label->geometry().left(), A::ui(w).btn_logs->geometry().left());
}

// The device widgets as the window holds them: the chip while detecting, the section without a
// device, and the picture credits from the help menu.
TEST_F(Shell, DeviceWidgetsInTheWindow) {
  MainWindow& w = window();
  DeviceChip* chip = A::ui(w).device_chip;
  ASSERT_NE(chip, nullptr);
  w.show();
  // While a detection runs the chip says so; its result ends that.
  QString during;
  // The replacement runs in the middle of the detection, the one moment at which the chip's
  // detecting text can be read. It still answers with the test's own device list, which is empty
  // here.
  auto previous = MainWindowSeams::discover().set([&](bool) {
    during = chip->accessibleName();
    return devices_.snapshot();
  });
  ASSERT_TRUE(test::refresh_devices(w));
  // The lambda refers to locals of this test, so the previous function goes back in before they
  // end.
  MainWindowSeams::discover().set(std::move(previous));
  EXPECT_EQ(during, QStringLiteral("同步目标设备：正在探测"));
  EXPECT_FALSE(chip->detecting());
  EXPECT_EQ(chip->accessibleName(), QStringLiteral("同步目标设备：未发现设备"));
  DeviceSyncedPlaylists* panel = A::ui(w).device_playlists;
  EXPECT_EQ(panel->mode(), DeviceSyncedPlaylists::MODE_NO_DEVICE);
  EXPECT_EQ(panel->empty->text(), QStringLiteral("未连接设备"));
  EXPECT_TRUE(panel->action->isVisible());
  EXPECT_EQ(panel->action->text(), QStringLiteral("添加自定义设备"));

  action(w, "cover_credits")->trigger();
  ASSERT_FALSE(dialogs_->shown.empty());
  EXPECT_EQ(dialogs_->shown.back().title, QStringLiteral("设备封面图片来源"));
  EXPECT_EQ(dialogs_->shown.back().text, credits_summary());
  // Guards the comparison above, which an empty summary and an empty dialog text would also pass.
  EXPECT_TRUE(credits_summary().contains(QStringLiteral("图片"))) << credits_summary().toStdString();
}

TEST_F(Shell, ImportTooltipIconAndHint) {
  MainWindow& w = window();
  EXPECT_EQ(w._import_tooltip(), QStringLiteral("从已登录的 网易云音乐 / QQ音乐 / 小宇宙 导入歌单/播客"));
  EXPECT_EQ(w._import_icon().availableSizes(), QList<QSize>{QSize(16, 16)});
  w.show();
  // The hint shows as long as no source is a platform. "local" and "device" in whatever case, and
  // an empty source, do not count as one; a single platform playlist beside a local one is enough
  // to hide it.
  const std::pair<std::vector<QString>, bool> cases[] = {
      {{}, true},
      {{"local", "DEVICE", "Local", ""}, true},
      {{"local", "netease"}, false},
      {{"QQ"}, false},
  };
  for (const auto& [sources, shown] : cases) {
    w._update_import_hint(sources);
    EXPECT_EQ(A::ui(w).import_hint->isVisible(), shown) << sources.size();
  }
}

// The state of a few entries in three situations: idle with nothing connected, a task running,
// and a ready set-up (local playlist, writable target, a login).
TEST_F(Shell, AvailabilityByRule) {
  struct Expect {
    const char* key;
    bool enabled;
    const char* tooltip;
  };
  const QString busy = QStringLiteral("有任务正在进行，完成后可用");
  MainWindow& w = window();

  // Idle, no device, no login.
  w._update_action_states();
  // Neither a device nor a playlist is there, yet sync names the device: the missing device comes
  // before the missing playlist. import_playlist stays enabled without a login because a click on
  // it starts the login.
  const Expect idle[] = {
      {"sync", false, "先连接设备（USB 大容量存储），插入后约 10 秒自动识别"},
      {"preview_sync", false, "先连接设备（USB 大容量存储），插入后约 10 秒自动识别"},
      {"prepare_device", false, "先登录平台账号（平台 → 平台账号）"},
      {"import_playlist", true, "还没登录：点一下先扫码登录，登录后自动进入导入"},
      {"remove_custom_device", false, "当前目标不是自定义设备"},
      {"import_device_songs", false, "先连接并选择一个设备"},
      {"cleanup_parked", false, "设备离线，无法清理停放文件"},
      {"add_to_playlist", false, "先在左侧选择一个歌单"},
      {"scan", true, "扫描已添加的音乐文件夹，更新曲库"},
      {"reset_device_state", true, "删除本机为这台设备建立的歌单索引；不会动设备里的任何文件"},
  };
  for (const Expect& e : idle) {
    EXPECT_EQ(action(w, e.key)->isEnabled(), e.enabled) << e.key;
    EXPECT_EQ(action(w, e.key)->toolTip(), QString::fromUtf8(e.tooltip)) << e.key;
  }
  EXPECT_EQ(A::ui(w).btn_scan->toolTip(), QStringLiteral("扫描已添加的音乐文件夹，更新曲库"));
  EXPECT_EQ(A::ui(w).btn_add_root->toolTip(), QStringLiteral("选择音乐文件夹加入曲库（不会移动或删除文件）"));

  // A task runs: every blocked entry shows its busy text, the unblocked ones stay.
  Latch latch;
  // The task waits on the latch, so the busy state holds still while it is checked. The checks up
  // to the release are EXPECTs on purpose of order: an ASSERT would return early and skip the
  // release.
  ASSERT_TRUE(w._run_async(QStringLiteral("任务"), Operation{QStringLiteral("op"), [&](TaskCall&) {
                                                               latch.wait();
                                                               return QVariant();
                                                             }}));
  // Six of the 22 entries stay enabled. scan and import_playlist, both enabled when idle, are
  // among the 16 that go off.
  for (const QString& key : A::ui(w).action_order) {
    const bool stays =
        QStringList{"display_settings", "check_updates", "logs", "quit", "reset_device_state", "cover_credits"}
            .contains(key);
    EXPECT_EQ(A::ui(w).actions.at(key)->isEnabled(), stays) << key.toStdString();
  }
  EXPECT_EQ(action(w, "scan")->toolTip(), busy);
  EXPECT_EQ(action(w, "import_playlist")->toolTip(), QStringLiteral("有任务正在进行，完成后可导入"));
  EXPECT_EQ(A::ui(w).btn_sync_devices->toolTip(), QStringLiteral("有任务正在进行，完成后可同步"));
  EXPECT_EQ(action(w, "preview_sync")->toolTip(), QStringLiteral("有任务正在进行，完成后可预览"));
  EXPECT_EQ(action(w, "platform_account")->toolTip(), QStringLiteral("有任务正在进行，完成后可管理账号"));
  for (QWidget* widget : std::vector<QWidget*>{A::ui(w).playlist_list, A::ui(w).track_table})
    EXPECT_FALSE(widget->isEnabled());
  latch.release();
  ASSERT_TRUE(wait_until([&] { return !A::tasks(w).busy; }));
  // Back by its own condition, not switched on blindly.
  EXPECT_FALSE(action(w, "add_to_playlist")->isEnabled());
  EXPECT_TRUE(A::ui(w).playlist_list->isEnabled());

  // A ready set-up: a local playlist, a writable target, selected tracks.
  devices_ = {device(QStringLiteral("swim"))};
  // Changing devices_ alone does not reach the window; the refresh does. No target is picked by
  // hand: the one device found is enough for sync to be enabled below.
  ASSERT_TRUE(test::refresh_devices(w));
  select_playlist(w, 7, QStringLiteral("local"));
  A::ui(w).track_table->setRowCount(2);
  A::ui(w).track_table->setItem(0, 0, new QTableWidgetItem(QStringLiteral("a")));
  A::ui(w).track_table->selectRow(0);
  EXPECT_TRUE(action(w, "sync")->isEnabled());
  EXPECT_EQ(action(w, "sync")->toolTip(),
            QStringLiteral("一键同步：缺歌自动下载 → 直接写入设备（不删除设备上已有文件）"));
  EXPECT_TRUE(action(w, "add_to_playlist")->isEnabled());
  EXPECT_TRUE(action(w, "import_device_songs")->isEnabled());
  EXPECT_EQ(action(w, "cleanup_parked")->toolTip(), QStringLiteral("当前设备没有停放文件"));
  // No login happens in this test, so even with a writable target this entry still names the
  // missing account.
  EXPECT_EQ(action(w, "prepare_device")->toolTip(), QStringLiteral("先登录平台账号（平台 → 平台账号）"));

  // The selection cleared: the refresh that follows says why.
  A::ui(w).track_table->clearSelection();
  EXPECT_FALSE(action(w, "add_to_playlist")->isEnabled());
  EXPECT_EQ(action(w, "add_to_playlist")->toolTip(), QStringLiteral("先在曲目表中选中要加入的歌曲"));

  // A platform playlist: no manual adding.
  A::ui(w).playlist_list->clear();
  select_playlist(w, 8, QStringLiteral("netease"));
  // A track is selected again so that the playlist's source is the one thing left to refuse.
  A::ui(w).track_table->selectRow(0);
  EXPECT_EQ(action(w, "add_to_playlist")->toolTip(), QStringLiteral("平台歌单不能手动加歌；请用「导入歌单」或同步"));
  // add_files has a rule but no key in action_order, so its busy text is read from the rule
  // itself.
  EXPECT_EQ(w._availability_rules().at(QStringLiteral("add_files")).busy_reason, busy);
}

TEST_F(Shell, SyncReadinessFollowsTheTarget) {
  MainWindow& w = window();
  struct Case {
    const char* name;
    std::function<void(std::vector<DiscoveredDevice>&)> setup;
    const char* reason;
  };
  // No case selects a playlist, so the table also fixes the order of the reasons: an unwritable
  // device, a missing folder and a missing target are each reported before the missing playlist.
  // That one appears only for the untouched device.
  const Case cases[] = {
      {"read-only", [](auto& d) { d[0].writable = false; }, "这台设备当前不可写（只读/被占用），换一台设备或检查连接"},
      {"folder gone", [](auto& d) { d[0].mount_path += QStringLiteral("-gone"); },
       "设备目录不可访问（可能已拔出），重新插好后再试"},
      {"no playlist", [](auto&) {}, "先在左侧选择一个歌单"},
      {"two devices, no target", [this](auto& d) { d.push_back(device(QStringLiteral("bone"))); },
       "先在顶部「同步到」选择目标设备"},
  };
  for (const Case& c : cases) {
    std::vector<DiscoveredDevice> found{device(QStringLiteral("swim"))};
    c.setup(found);
    devices_ = found;
    ASSERT_TRUE(test::refresh_devices(w));
    const bool chosen = devices_.size() == 1;
    // Set anew in each round, because the earlier rounds made "key-swim" the target and the last
    // case needs none: two devices give nullopt.
    A::devices(w).roster->set_target(chosen ? std::optional<QString>(devices_[0].device_key) : std::nullopt);
    EXPECT_EQ(w._sync_readiness(), std::make_pair(false, QString::fromUtf8(c.reason))) << c.name;
  }
}

// The parked files are counted by reads of the device on workers: a refresh of the commands reads
// nothing, and the end of a task has the target read again.
TEST_F(Shell, ParkedFilesAreCountedOffTheInterfaceThread) {
  // Atomic because the seam below is called from worker threads while the test reads the values.
  std::atomic<int> reads{0};
  std::atomic<bool> on_interface{false};
  const std::thread::id interface = std::this_thread::get_id();
  test::SeamScope parked(
      MainWindowSeams::parked_stats(),
      std::function<std::pair<int64_t, int64_t>(const std::filesystem::path&)>([&](const std::filesystem::path&) {
        ++reads;
        if (std::this_thread::get_id() == interface) on_interface = true;
        return std::pair<int64_t, int64_t>(2, 10);
      }));
  // Seam and device have to be in place before window(), since the discovery at the window's start
  // leads to the first read.
  devices_ = {device(QStringLiteral("swim"))};
  MainWindow& w = window();
  // Both worker lists must be empty before the count is taken; a late read would otherwise look
  // like one caused by the refresh below.
  ASSERT_TRUE(wait_until([&] { return A::devices(w).backup_workers.empty() && A::devices(w).job_workers.empty(); }));
  const int before = reads.load();
  EXPECT_GE(before, 1);
  w._update_action_states();
  EXPECT_EQ(reads.load(), before);
  EXPECT_TRUE(action(w, "cleanup_parked")->isEnabled());
  // Going busy and back stands for a task's end without running one. That has to bring a further
  // read, and the thread check at the end covers it too.
  w._set_busy(true);
  w._set_busy(false);
  ASSERT_TRUE(wait_until([&] { return reads.load() > before; }));
  EXPECT_FALSE(on_interface.load());
}

TEST_F(Shell, UpdateActionStatesBeforeTheLayoutChangesNothing) {
  // The rules read only their snapshot: an empty one gives the idle texts.
  MainWindow& w = window();
  const auto rules = w._availability_rules();
  // The number equals that of the menu entries, but the sets differ: add_files has a rule without
  // a menu entry, while reset_device_state has an entry without a rule, which is why a running
  // task leaves it enabled.
  EXPECT_EQ(rules.size(), 22u);
  EXPECT_FALSE(rules.count(QStringLiteral("reset_device_state")));
  EXPECT_EQ(evaluate(rules.at(QStringLiteral("cleanup_parked")), UiState{}),
            std::make_pair(false, QStringLiteral("设备离线，无法清理停放文件")));
}

TEST_F(Shell, LoginStateFromTheInjectedStore) {
  auto store = std::make_shared<providers::platform::CredentialStore>(appdata_.data_dir() / "creds.json");
  providers::platform::PlatformCredential qq;
  qq.platform = QStringLiteral("qq");
  qq.cookie = QStringLiteral("c");
  store->save(qq);
  MainWindowOptions options;
  options.platform_store = store;
  // Built by hand because the store is passed in the options, and kept in window_ so that the
  // fixture owns it. The credential is saved beforehand, so the window finds it when it starts;
  // the one platform "qq" is enough to count as logged in.
  window_ = std::make_unique<MainWindow>(appdata_.data_dir() / "corvalen.db", options);
  EXPECT_TRUE(test::discovery_settled(*window_));
  MainWindow& w = *window_;
  EXPECT_TRUE(A::platforms(w).platform_logged_in);
  EXPECT_EQ(A::ui(w).actions.at(QStringLiteral("import_playlist"))->toolTip(), w._import_tooltip());
  EXPECT_EQ(A::ui(w).import_hint->text(), IMPORT_HINT);
}

// A system switch between light and dark shows at once while the window follows the system, and
// never moves an explicit light or dark choice. The system's answer is cached on a clock that
// stands still here: only the window's watcher can make it look again.
TEST_F(Shell, ASystemSwitchShowsAtOnceOnlyWhileFollowingTheSystem) {
  const struct {
    QString mode;
    Appearance before, after;
    const Theme *shown_before, *shown_after;
  } cases[] = {
      {THEME_SYSTEM, Appearance::light, Appearance::dark, &LIGHT, &DARK},
      {THEME_SYSTEM, Appearance::dark, Appearance::light, &DARK, &LIGHT},
      {THEME_LIGHT, Appearance::light, Appearance::dark, &LIGHT, &LIGHT},
      {THEME_DARK, Appearance::dark, Appearance::light, &DARK, &DARK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.toStdString() + (c.after == Appearance::dark ? " to dark" : " to light"));
    test::ThemeTestState state;
    // Appearance and mode are set before the window is built, so that it starts with the theme
    // expected as shown_before.
    state.appearance.value = c.before;
    set_theme_mode(c.mode);
    MainWindow& w = window();
    EXPECT_EQ(A::shell(w).theme, c.shown_before);
    auto* watcher = w.findChild<AppearanceWatcher*>();
    ASSERT_NE(watcher, nullptr);
    QSignalSpy told(watcher, &AppearanceWatcher::changed);
    test::LogCapture log(QStringLiteral("corvalen.ui"));
    // The new value comes before the announcement, which is what makes the watcher look again.
    state.appearance.value = c.after;
    state.appearance.announce();
    // The watcher reports the switch in the explicit modes too. Waiting for it means an unchanged
    // theme is checked after the signal has come, not merely before it.
    ASSERT_TRUE(wait_until([&] { return told.count() == 1; }));
    EXPECT_EQ(A::shell(w).theme, c.shown_after);
    const QStringList expected =
        c.shown_after == c.shown_before
            ? QStringList{}
            : QStringList{QStringLiteral("主题切换: ") + (c.shown_after->dark ? "深色" : "浅色") +
                              QStringLiteral("（设备 Chip/只读区重新套用 token）"),
                          QStringLiteral("系统深浅色变化已应用（跟随系统）")};
    QStringList theme_lines;
    // Other messages of the same logger are left out; only the two kinds of line about the theme
    // are compared, in their order.
    for (const QString& line : log.messages(INFO))
      if (line.startsWith(QStringLiteral("主题切换")) || line.startsWith(QStringLiteral("系统深浅色")))
        theme_lines << line;
    EXPECT_EQ(theme_lines, expected);
    // The window goes while this round's theme state still exists, and the next round's window()
    // builds a new one under its own mode.
    window_.reset();
  }
}

}  // namespace
}  // namespace corvalen::ui
