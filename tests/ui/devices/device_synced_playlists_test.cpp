// The device playlist section on a device folder of its own: every state and its texts, results
// and row order, parked marks, the title tooltip, scene mode with the guide and the debounced
// ticks, drawing from what was read with the records alone, and the row menu and actions.
#include "application/scenes/visibility_parked.h"
#include "storage/manifest.h"
#include "support/log_capture.h"
#include "support/ui/pixels.h"
#include "support/time_zone.h"
#include "support/ui/qt_print.h"
#include "support/visibility_device.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/scenes/scene_widgets.h"
#include "ui/common/theme.h"
#include "ui/ui_test_support.h"
#include "util/fs.h"

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

namespace stdfs = std::filesystem;
using Panel = DeviceSyncedPlaylists;

// Renders a rich-text tooltip to what the user reads. A label such as "<b>x</b>" only comes back
// whole if the panel escaped it; as live markup its tags would be gone.
QString shown_text(const QString& tooltip) {
  QTextDocument doc;
  doc.setHtml(tooltip);
  return doc.toPlainText();
}

// The panel in a shown window, over a device folder whose music and data lie in its root.
class PanelTest : public ::testing::Test {
 protected:
  // The host must be shown, since isVisible() is false for any child of a hidden window and the
  // state tests rely on it. The layout hands the panel to the host, which then owns it.
  void SetUp() override {
    test::ui_app();
    host.resize(320, 400);
    auto* layout = new QVBoxLayout(&host);
    panel = new Panel(LIGHT);
    layout->addWidget(panel);
    layout->addStretch(1);
    host.show();
  }

  // A record "<file>.json" with the given id, name, time and track statuses (one track each).
  void write_record(const std::string& file, const Json& id, const std::string& name, const std::string& updated,
                    std::initializer_list<const char*> statuses = {}) {
    // Track names are built from the file name and a counter ("p1-0.mp3", "p1-1.mp3"), so two
    // records never share a track.
    Json tracks = Json::array();
    int n = 0;
    for (const char* s : statuses)
      tracks.push_back({{"device_name", file + "-" + std::to_string(n++) + ".mp3"}, {"title", "t"}, {"status", s}});
    Json doc = {{"schema", 1}, {"id", id}, {"name", name}, {"tracks", tracks}};
    // An empty time leaves the key out altogether, which gives a record without a time rather than
    // one with an empty time.
    if (!updated.empty()) doc["updated_at"] = updated;
    // The file name and the id are separate arguments and may differ, as with "own" and
    // "device-songs" below.
    dev.write_data("playlists/" + file + ".json", dump_json(doc));
  }
  storage::BackupLoadResult read() const { return storage::load_playlist_backups_report(dev.data()); }
  // A read of the device as the window's worker makes it: the records and what lies beside them.
  void show(const Panel::ResultOptions& extra = {}, const QString& key = QStringLiteral("k1")) {
    // Works on a copy and fills in only what the caller left unset, so a test can still pass its
    // own root or read.
    Panel::ResultOptions o = extra;
    if (!o.device_root) o.device_root = dev.root;
    const storage::BackupLoadResult records = read();
    // Built from the same records that go to set_result, so ticks, parked marks and covers belong
    // to the rows they are drawn on.
    if (!o.read) o.read = read_device_panel(dev.folders(), records);
    panel->set_result(records, QStringLiteral("SWIM"), key, o);
  }
  // Marks ids as ticked on the device (the parking log's intent).
  void ticks_on_device(const QStringList& ids) const {
    // Only the ticks are set and nothing is listed as parked, so a row can be unticked here
    // without any file having been moved.
    application::ParkedLog log;
    log.checked = ids;
    application::save_parked(dev.io(), dev.data(), log);
  }
  QStringList row_names() const {
    QStringList out;
    for (int i = 0; i < panel->list_widget->count(); ++i) out << panel->row_at(i)->name();
    return out;
  }
  // Looks the row up by id on every call, because a redraw replaces the row widgets and a pointer
  // kept across one would dangle. Returns null when no row has the id.
  SyncedRow* row(const QString& id) const {
    for (int i = 0; i < panel->list_widget->count(); ++i)
      if (panel->row_at(i)->backup_id() == id) return panel->row_at(i);
    return nullptr;
  }
  // A real mouse click on the circle. The row must exist and have a circle, as both are
  // dereferenced unchecked.
  void click(const QString& id) { QTest::mouseClick(row(id)->circle(), Qt::LeftButton); }
  // Flattens the menu into one list, with "-" for a separator and "(off)" after a disabled entry,
  // so a single comparison covers order, grouping and enabled state. A null menu gives "(none)".
  QStringList menu_texts(int index) {
    // The caller owns the menu that row_menu returns, so it is freed here.
    std::unique_ptr<QMenu> menu(panel->row_menu(panel->list_widget->item(index)));
    if (!menu) return {QStringLiteral("(none)")};
    QStringList out;
    for (QAction* a : menu->actions())
      out << (a->isSeparator() ? QStringLiteral("-") : a->text() + (a->isEnabled() ? "" : "(off)"));
    return out;
  }

  // Members are destroyed in reverse order, so the host and the panel in it go before the log
  // capture and the device folder they work with.
  test::VisibilityDevice dev;
  test::LogCapture log{QStringLiteral("corvalen.ui")};
  QWidget host;
  Panel* panel = nullptr;
};

// ---- frame and states ----

struct Shown {
  // The expected values below are written by position, so the order of these fields is also the
  // order of arguments in each expect call; adding or moving one shifts them all.
  QString count, empty;
  bool empty_visible, list_visible, link_visible;
  QString link, action;
  bool action_visible, guide, toggle_visible;
};

// Reads the widgets as they are now. The guide counts as on when the panel has a style for it,
// whether or not the button that would wear it is visible.
Shown shown(const Panel& p) {
  return {p.count->text(),          p.empty->text(),
          p.empty->isVisible(),     p.list_widget->isVisible(),
          p.view_all->isVisible(),  p.view_all->text(),
          p.action->text(),         p.action->isVisible(),
          !p.guide_qss().isEmpty(), p.mode_toggle()->isVisible()};
}

// One panel goes through all states in turn without being rebuilt, so each step also checks that
// nothing of the previous state is left over, such as a button, a link or a count.
TEST_F(PanelTest, WhatEachStateShows) {
  const auto expect = [&](const Shown& want, const char* state) {
    const Shown got = shown(*panel);
    EXPECT_EQ(got.count, want.count) << state;
    EXPECT_EQ(got.empty, want.empty) << state;
    EXPECT_EQ(got.empty_visible, want.empty_visible) << state;
    EXPECT_EQ(got.list_visible, want.list_visible) << state;
    EXPECT_EQ(got.link_visible, want.link_visible) << state;
    EXPECT_EQ(got.link, want.link) << state;
    EXPECT_EQ(got.action_visible, want.action_visible) << state;
    // The text of a hidden button is not compared, so an empty action in an expected row with a
    // hidden button means "not looked at".
    if (want.action_visible) {
      EXPECT_EQ(got.action, want.action) << state;
    }
    EXPECT_EQ(got.guide, want.guide) << state;
    EXPECT_EQ(got.toggle_visible, want.toggle_visible) << state;
  };
  const QString all = QStringLiteral("查看全部 ›");
  EXPECT_EQ(panel->title->text(), QStringLiteral("设备歌单"));
  expect({"", "未连接设备", true, false, false, all, "添加自定义设备", true, false, false}, "new");
  EXPECT_EQ(panel->action->toolTip(), QStringLiteral("自动发现不到设备时，手动选择磁盘驱动器/挂载目录"));
  panel->set_no_selection();
  expect({"", "先在顶栏选择同步设备", true, false, false, all, "添加自定义设备", true, false, false}, "no selection");
  panel->set_loading(QStringLiteral("SWIM"), QStringLiteral("k1"));
  expect({"读取中…", "正在读取设备歌单…", true, false, false, all, "", false, false, false}, "loading");

  storage::BackupLoadResult failed;
  failed.error = QStringLiteral("备份路径不是目录");
  failed.backups.push_back(Json{{"id", "a"}, {"name", "a"}});  // an error wins over records
  panel->set_result(failed, "SWIM", QStringLiteral("k1"));
  expect({"", "暂时无法读取设备歌单\n备份路径不是目录", true, false, false, all, "重试", true, false, false}, "failed");

  storage::BackupLoadResult broken;
  // Two files were skipped and no record was read, so the text counts 2 and the link offers the
  // details instead of the full list.
  broken.skipped = {{"a.json", "ValueError: x"}, {"b.json", "ValueError: y"}};
  panel->set_result(broken, "SWIM", QStringLiteral("k1"));
  expect({"", "读取到 2 个备份，但都无法解析", true, false, true, "查看详情 ›", "", false, false, false}, "unreadable");

  // A scan count of 0 says that a scan ran and found nothing. Leaving it unset is a different
  // case: the result without options further down reads as not initialised.
  panel->set_result({}, "SWIM", QStringLiteral("k1"), {.scanned = 0});
  expect({"", "设备里没有找到音频文件\n确认音乐目录里有歌后重新扫描", true, false, false, all, "重新扫描", true, true,
          false},
         "no audio");
  EXPECT_EQ(panel->action->toolTip(), QStringLiteral("重新扫描设备里的歌曲；不会改动设备文件"));
  panel->set_result({}, "SWIM", QStringLiteral("k1"), {.initialized = true});
  expect({"", "设备上还没有歌单记录\n同步歌单后，设备里的歌单会显示在这里", true, false, false, all, "", false, false,
          false},
         "initialised, nothing synced");
  panel->set_result({}, "SWIM", QStringLiteral("k1"));
  expect({"", "这台设备还没初始化\n可直接同步歌单；初始化只建立本机索引，不会改动设备文件", true, false, false, all,
          "初始化设备", true, true, false},
         "not initialised");

  write_record("p1", "p1", "晨泳", "2025-03-01T07:30:00Z", {"done"});
  show();
  expect({"", "", false, true, true, all, "", false, false, true}, "records");
  // Going offline keeps the rows already drawn and marks them as last time's, but the list, the
  // mode toggle and deleting are all switched off.
  panel->set_offline(QStringLiteral("SWIM"));
  expect({"上次", "", false, true, false, all, "", false, false, true}, "offline snapshot");
  EXPECT_FALSE(panel->list_widget->isEnabled());
  EXPECT_FALSE(panel->mode_toggle()->isEnabled());
  EXPECT_FALSE(panel->can_delete());
  panel->set_loading(QStringLiteral("SWIM"));
  EXPECT_TRUE(panel->list_widget->isEnabled()) << "loading clears the snapshot";
  // Loading has dropped the rows, so this time there is no snapshot to keep and the offline text
  // takes their place.
  panel->set_offline(QStringLiteral("SWIM"));
  expect({"", "设备已离线\n重新连接后会更新", true, false, false, all, "", false, false, false}, "offline, nothing");
}

TEST_F(PanelTest, TheRecoveryWarningGoesWithEveryStateWithoutAResultAndAsksWhenClicked) {
  QSignalSpy asked(panel, &Panel::recovery_requested);
  const struct {
    const char* state;
    // Run inside the loop, after a result has been shown, not when the table is built.
    std::function<void()> set;
  } cases[] = {
      {"no device", [&] { panel->set_no_device(); }},
      {"no selection", [&] { panel->set_no_selection(); }},
      {"loading", [&] { panel->set_loading(QStringLiteral("SWIM"), QStringLiteral("k1")); }},
      {"offline", [&] { panel->set_offline(QStringLiteral("SWIM")); }},
  };
  for (const auto& c : cases) {
    // Every round starts from a fresh result with the warning visible. Without this the second
    // case would find it already gone and pass whatever its state does.
    show();
    panel->set_recovery_warning(true);
    ASSERT_TRUE(panel->recovery_warning->isVisible()) << c.state;
    c.set();
    EXPECT_FALSE(panel->recovery_warning_shown()) << c.state;
  }
  show();
  panel->set_recovery_warning(true);
  QTest::mouseClick(panel->recovery_warning, Qt::LeftButton);
  EXPECT_EQ(asked.count(), 1);
  // A repaint for the other theme keeps it.
  panel->apply_theme(DARK);
  EXPECT_TRUE(panel->recovery_warning_shown());
}

// The device label is put before the fixed sentence with " · " and is dropped again once there is
// no device.
TEST_F(PanelTest, TitleTooltipAndPlainTexts) {
  const QString sentence =
      QStringLiteral("本应用为这台设备建立的歌单：本机索引 + 已写入设备的 JSON 记录（不是耳机固件播放列表）");
  EXPECT_EQ(shown_text(panel->title->toolTip()), sentence);
  panel->set_loading(QStringLiteral("SWIM"));
  EXPECT_EQ(shown_text(panel->title->toolTip()), QStringLiteral("SWIM · ") + sentence);
  panel->set_no_device();
  EXPECT_EQ(panel->_tip(), sentence);
  // Labels and error texts come from outside and may look like markup, so they have to appear
  // letter by letter.
  for (const char* label : {"<img src=x>", "<b>x</b>", "a&b"}) {
    panel->set_loading(QString::fromUtf8(label));
    EXPECT_EQ(shown_text(panel->title->toolTip()), QString::fromUtf8(label) + " · " + sentence);
    storage::BackupLoadResult failed;
    failed.error = QString::fromUtf8(label);
    panel->set_result(failed, "x", std::nullopt);
    // A QLabel left on its default format guesses whether its text is rich. Plain text has to be
    // set so that an error containing tags is shown as it is.
    EXPECT_EQ(panel->empty->textFormat(), Qt::PlainText);
  }
}

// The header's stretch must not take the labels' room.
TEST_F(PanelTest, HeaderLabelsKeepTheirWidth) {
  panel->set_loading(QStringLiteral("SWIM"));  // count reads "读取中…"
  // The layout pass is a posted event; until it has run, the widths are those from before the text
  // changed.
  QCoreApplication::processEvents();
  for (QLabel* label : {panel->title, panel->count})
    EXPECT_GE(label->width(), label->sizeHint().width()) << label->objectName().toStdString();
}

TEST_F(PanelTest, GuideStyleIsSetOnceAndDropped) {
  panel->set_result({}, "SWIM", QStringLiteral("k1"));
  const QString guide = panel->action->styleSheet();
  EXPECT_EQ(guide, device_action_guide_qss(LIGHT));
  panel->set_result({}, "SWIM", QStringLiteral("k1"), {.initialized = true});  // guide asked, button hidden
  EXPECT_EQ(panel->action->styleSheet(), QString());
  storage::BackupLoadResult failed;
  failed.error = "e";
  // Puts the guide style back first, so that the failed result after it has something to remove.
  // The same button serves both states.
  panel->set_result({}, "SWIM", QStringLiteral("k1"));
  panel->set_result(failed, "SWIM", QStringLiteral("k1"));
  EXPECT_EQ(panel->action->styleSheet(), QString()) << "重试 is a plain link";
}

TEST_F(PanelTest, InitialisingOverlay) {
  panel->set_result({}, "SWIM", QStringLiteral("k1"), {.scanned = 0});
  // The overlay touches only the button, its text and whether it is enabled; the message above it
  // stays.
  panel->set_initializing();
  EXPECT_EQ(panel->action->text(), QStringLiteral("正在初始化…"));
  EXPECT_FALSE(panel->action->isEnabled());
  EXPECT_EQ(panel->empty->text(), QStringLiteral("设备里没有找到音频文件\n确认音乐目录里有歌后重新扫描"));
  // Cancelling restores the text that belongs to the state underneath, here the rescan, and not a
  // fixed one.
  panel->cancel_initializing();
  EXPECT_EQ(panel->action->text(), QStringLiteral("重新扫描"));
  EXPECT_TRUE(panel->action->isEnabled());
  // An initialised device offers no initialisation to overlay.
  panel->set_result({}, "SWIM", QStringLiteral("k1"), {.initialized = true, .scanned = 0});
  panel->set_initializing();
  EXPECT_EQ(panel->action->text(), QStringLiteral("重新扫描"));
  EXPECT_TRUE(panel->action->isEnabled());
  // The overlay holds through loading, and the next result ends it.
  panel->set_result({}, "SWIM", QStringLiteral("k1"));
  panel->set_initializing();
  // Loading hides the button but does not end the overlay, hence hidden and disabled at once.
  panel->set_loading(QStringLiteral("SWIM"));
  EXPECT_FALSE(panel->action->isVisible());
  EXPECT_FALSE(panel->action->isEnabled());
  panel->set_result({}, "SWIM", QStringLiteral("k1"));
  EXPECT_TRUE(panel->action->isEnabled());
  panel->set_no_device();
  // Without a device the button adds one, so there is nothing to initialise and the call is
  // ignored.
  panel->set_initializing();
  EXPECT_FALSE(panel->initializing());
}

// One button sends a different signal per state: adding for no device and for no selection (2
// together), retry after a failure (1), initialise on a device that is not set up (1).
TEST_F(PanelTest, ActionsFollowTheState) {
  QSignalSpy add(panel, &Panel::add_device_requested), retry(panel, &Panel::retry_requested),
      init(panel, &Panel::initialize_requested);
  panel->action->click();
  panel->set_no_selection();
  panel->action->click();
  storage::BackupLoadResult failed;
  failed.error = "e";
  panel->set_result(failed, "SWIM", QStringLiteral("k1"));
  panel->action->click();
  panel->set_result({}, "SWIM", QStringLiteral("k1"));
  panel->action->click();
  panel->set_loading("SWIM");
  // The button is hidden while loading. A click that reaches it anyway must send nothing, so the
  // counts below stay at 2, 1 and 1.
  QMetaObject::invokeMethod(panel->action, "click");
  EXPECT_EQ(add.count(), 2);
  EXPECT_EQ(retry.count(), 1);
  EXPECT_EQ(init.count(), 1);
  QSignalSpy all(panel, &Panel::view_all_requested);
  panel->view_all->click();
  EXPECT_EQ(all.count(), 1);
}

// ---- results and rows ----

TEST_F(PanelTest, RealReadsOfAFixtureDevice) {
  // The row shows local time, so the zone is fixed for this test: 07:30 UTC is 15:30 in Shanghai.
  test::ScopedTimeZone zone("Asia/Shanghai");
  write_record("p1", "p1", "晨泳", "2025-03-01T07:30:00Z", {"done", "planned"});
  // A file that does not parse gets no row but is not passed over in silence: the header counts
  // it.
  dev.write_data("playlists/p2.json", "{ not json");
  show();
  ASSERT_EQ(panel->list_widget->count(), 1);
  EXPECT_EQ(panel->row_at(0)->name(), QStringLiteral("晨泳"));
  EXPECT_EQ(panel->row_at(0)->meta(), QStringLiteral("03-01 15:30 · 2 首 · 已传输 1/2"));
  EXPECT_EQ(panel->count->text(), QStringLiteral("1 个异常"));
  // The row is drawn by a widget, so the item carries its name and meta line as accessible text
  // for screen readers.
  EXPECT_EQ(panel->list_widget->item(0)->data(Qt::AccessibleTextRole).toString(),
            QStringLiteral("晨泳 03-01 15:30 · 2 首 · 已传输 1/2"));
  EXPECT_EQ(panel->list_widget->item(0)->data(Qt::UserRole + 1).toString(), QStringLiteral("backup"));
  EXPECT_EQ(shown_text(panel->list_widget->item(0)->toolTip()), QStringLiteral("晨泳\n· t [已传输]\n· t [计划]"));
}

TEST_F(PanelTest, ListHeightAndOrder) {
  write_record("a", "a", "A", "2025-01-02T00:00:00Z");
  show();
  // The height is 64 per row plus 2: 66 for one row and 130 for two. Five rows still give 194,
  // which is three rows, so the list stops growing there.
  EXPECT_EQ(panel->list_widget->height(), 66);
  write_record("b", "b", "B", "2025-01-02T00:00:00Z");  // same time as A: file-name order
  show();
  EXPECT_EQ(panel->list_widget->height(), 130);
  write_record("c", "c", "C", "");  // no time: last
  write_record("d", "d", "D", "2025-01-05T00:00:00Z");
  write_record("e", "e", "E", "2025-01-01T00:00:00Z");
  show();
  EXPECT_EQ(panel->list_widget->height(), 194);
  // Newest first. A and B share a time and keep file-name order, E is older, and C without a time
  // comes last.
  EXPECT_EQ(row_names(), (QStringList{"D", "A", "B", "E", "C"}));
}

// Ticked rows form the first group and the others the second, each newest first. With n2 and n4
// ticked that gives second, fourth, then newest, third.
TEST_F(PanelTest, SceneModePutsTickedRowsFirst) {
  write_record("n1", "n1", "newest", "2025-01-04T00:00:00Z");
  write_record("n2", "n2", "second", "2025-01-03T00:00:00Z");
  write_record("n3", "n3", "third", "2025-01-02T00:00:00Z");
  write_record("n4", "n4", "fourth", "2025-01-01T00:00:00Z");
  ticks_on_device({"n2", "n4"});
  panel->set_scene_mode(true, false, false);
  show();
  EXPECT_EQ(row_names(), (QStringList{"second", "fourth", "newest", "third"}));
  EXPECT_TRUE(row("n2")->circle()->is_checked());
  EXPECT_FALSE(row("n1")->circle()->is_checked());
  EXPECT_TRUE(row("n1")->is_dimmed());
  // Only the first line is compared, because the tracks of the record follow it in the tooltip.
  EXPECT_EQ(shown_text(panel->list_widget->item(0)->toolTip()).section('\n', 0, 0),
            QStringLiteral("『second』· 显示中：歌曲在设备上可见。点击圆圈即停放隐藏（不删除）。"));
  EXPECT_EQ(shown_text(panel->list_widget->item(2)->toolTip()).section('\n', 0, 0),
            QStringLiteral("『newest』· 停放中：设备上不可见（文件保留）。点击圆圈即恢复显示。"));
  EXPECT_EQ(panel->target_checked_set(), (QSet<QString>{"n2", "n4"}));
  EXPECT_EQ(panel->scene_name("n3"), QStringLiteral("third"));
  // An unknown id gives an empty name.
  EXPECT_EQ(panel->scene_name("zz"), QString());
}

TEST_F(PanelTest, ParkedMarks) {
  // The spaces around the name are deliberate: the parked original is "x.mp3" and the mark must
  // still be found.
  dev.write_data("playlists/a.json",
                 dump_json(Json{{"id", "a"}, {"name", "A"}, {"tracks", {{{"device_name", " x.mp3 "}}}}}));
  dev.write_data("playlists/b.json",
                 dump_json(Json{{"id", "b"}, {"name", "B"}, {"tracks", {{{"device_name", "Y.mp3"}}}}}));
  dev.write_data("playlists/c.json",
                 dump_json(Json{{"id", "c"}, {"name", "C"}, {"tracks", {{{"device_name", "z.mp3"}}}}}));
  application::ParkedLog log;
  // The key is the name the file has while parked. A row is marked when one of its tracks matches
  // the original name exactly, letter case included, which is why record b gets no mark.
  log.parked.insert_or_assign("x.mp3.off", {"a", "x.mp3", ""});
  log.parked.insert_or_assign("y.mp3.off", {"b", "y.mp3", ""});  // letter case differs from Y.mp3
  log.parked.insert_or_assign("z.mp3.off", {"c", "", ""});       // an empty original: the key without .off
  application::save_parked(dev.io(), dev.data(), log);
  show();
  EXPECT_TRUE(row("a")->meta().endsWith(QStringLiteral(" · 有停放")));
  EXPECT_FALSE(row("b")->meta().contains(QStringLiteral("有停放")));
  EXPECT_TRUE(row("c")->meta().endsWith(QStringLiteral(" · 有停放")));

  storage::BackupLoadResult no_folder = read();
  // This result has no records folder and is passed without a panel read. Its rows carry no mark,
  // although the log on the device still lists x.mp3.
  no_folder.directory.clear();
  panel->set_result(no_folder, "SWIM", QStringLiteral("k1"), {.device_root = dev.root});
  EXPECT_FALSE(row("a")->meta().contains(QStringLiteral("有停放")));
}

TEST_F(PanelTest, ThemeRepaintKeepsStateAndPermission) {
  write_record("a", "a", "A", "2025-01-01T00:00:00Z");
  show({.can_delete = true});
  // Kept only to compare addresses; after the repaint the old row must not be used.
  const SyncedRow* before = panel->row_at(0);
  panel->apply_theme(DARK);
  EXPECT_NE(panel->row_at(0), before) << "rows are rebuilt";
  EXPECT_TRUE(panel->can_delete());
  // The second repaint happens while offline and must redraw the snapshot as a snapshot, still
  // marked and disabled, instead of turning it back into a live result.
  panel->set_offline("SWIM");
  panel->apply_theme(LIGHT);
  EXPECT_EQ(panel->mode(), Panel::MODE_OFFLINE);
  EXPECT_EQ(panel->count->text(), QStringLiteral("上次"));
  EXPECT_FALSE(panel->list_widget->isEnabled());
}

// The rows are drawn from what was read with the records: with the device gone, a redraw for the
// theme, the mode or a show keeps the ticks, the parked marks and the own cover as read.
TEST_F(PanelTest, RedrawsTouchNoFileOfTheDevice) {
  dev.write_data("playlists/a.json", dump_json(Json{{"id", "a"},
                                                    {"name", "A"},
                                                    {"updated_at", "2025-01-02T00:00:00Z"},
                                                    {"cover", "c.png"},
                                                    {"tracks", {{{"device_name", "x.mp3"}}}}}));
  write_record("b", "b", "B", "2025-01-01T00:00:00Z");
  QImage red(8, 8, QImage::Format_RGB32);
  red.fill(QColor("#ff0000"));
  stdfs::create_directories(dev.data() / "covers");
  // The record names only "c.png"; the picture itself lies in the covers folder of the device
  // data.
  ASSERT_TRUE(red.save(fs::from_path(dev.data() / "covers" / "c.png")));
  application::ParkedLog parked;
  parked.checked = QStringList{QStringLiteral("a")};
  parked.parked.insert_or_assign("x.mp3.off", {"a", "x.mp3", ""});
  application::save_parked(dev.io(), dev.data(), parked);
  // The guide is marked as seen here, so no bubble takes part in the redraws.
  dev.write_data("playlists/scene-ui.json", R"({"version": 1, "checked": ["a"], "guide_seen": true})");
  panel->set_scene_mode(true, false, false);
  show();
  // Takes the first label in the row that has a picture. A row that lost its cover gives a null
  // image.
  const auto cover_of = [](const SyncedRow* r) {
    for (const QLabel* label : r->findChildren<QLabel*>())
      if (!label->pixmap().isNull()) return label->pixmap().toImage();
    return QImage();
  };
  // An ASSERT in here leaves only this lambda, so the later redraws are still checked, and the
  // trace says which one failed.
  const auto as_read = [&](const char* after) {
    SCOPED_TRACE(after);
    ASSERT_NE(row("a"), nullptr);
    ASSERT_NE(row("a")->circle(), nullptr);
    EXPECT_TRUE(row("a")->circle()->is_checked());
    EXPECT_FALSE(row("b")->circle()->is_checked());
    EXPECT_TRUE(row("a")->meta().endsWith(QStringLiteral(" · 有停放")));
    EXPECT_TRUE(test::pixel_is(cover_of(row("a")), {24, 24}, "#ff0000"));
  };
  as_read("the first drawing");
  // From here on the whole device folder is gone. A redraw that went back to a file would lose the
  // ticks, the mark or the cover.
  stdfs::remove_all(dev.root);
  panel->apply_theme(DARK);
  as_read("a theme");
  // Two clicks, to normal mode and back, so the scene rows are built again with the device gone.
  panel->mode_toggle()->click();
  panel->mode_toggle()->click();
  as_read("normal mode and back");
  host.hide();
  host.show();
  as_read("a show");
}

// Ticks the device's memory disagrees with show as the parking log has them, and a look at the
// device writes nothing on it: the memory follows the next change the user makes.
TEST_F(PanelTest, AMemoryThatDisagreesIsShownAsTheLogHasItAndLeftAsItIs) {
  write_record("a", "a", "A", "2025-01-02T00:00:00Z");
  write_record("b", "b", "B", "2025-01-01T00:00:00Z");
  // The log ticks only a, while the memory written below ticks a and b. The log wins, so b has to
  // show unticked.
  ticks_on_device({"a"});
  const std::string memory = "playlists/scene-ui.json";
  dev.write_data(memory, R"({"version": 1, "checked": ["a", "b"], "guide_seen": true})");
  // Taken before the panel has seen the device and compared byte for byte, so even a rewrite with
  // the same meaning but other spacing would be noticed.
  const std::string bytes = fs::read_file(dev.data() / memory);
  show();
  panel->set_scene_mode(true, false, false);
  EXPECT_TRUE(row("a")->circle()->is_checked());
  EXPECT_FALSE(row("b")->circle()->is_checked());
  panel->apply_theme(DARK);
  show();
  EXPECT_EQ(fs::read_file(dev.data() / memory), bytes);
}

// ---- scene mode: the guide ----

class Guide : public PanelTest {
 protected:
  // The base goes first because it creates the panel that the spy needs, which is also why the spy
  // is behind a pointer. No scene-ui.json is written, so the guide is still due on this device.
  void SetUp() override {
    PanelTest::SetUp();
    write_record("a", "a", "A", "2025-01-01T00:00:00Z");
    show();
    marks = std::make_unique<QSignalSpy>(panel, &Panel::guide_seen);
  }
  // The guide-seen marks the panel asked for (the window writes them).
  int asked() const { return static_cast<int>(marks->count()); }
  // The panel's own flag and the widget must agree. The null check is needed because the bubble
  // does not exist before its first show.
  bool bubble_shown() const {
    return panel->scene_guide_visible() && panel->scene_guide_bubble() && panel->scene_guide_bubble()->isVisible();
  }
  // Counts the log lines written when a bubble is put up, which tells a new show from a redraw
  // that keeps the one already there.
  int shows() const {
    return static_cast<int>(log.messages(INFO).filter(QStringLiteral("UI 展示: 场景模式首次引导气泡")).size());
  }
  std::unique_ptr<QSignalSpy> marks;
};

// The guide counts as seen once the user had it in front of them: its button, or its own time on
// screen. Whatever takes it away earlier leaves it unseen, and it comes back while it is due.
TEST_F(Guide, CountsAsSeenOnlyOnceTheUserHadIt) {
  const struct {
    const char* how;
    std::function<void(Panel&)> end;
    bool seen;
  } cases[] = {
      {"the button", [](Panel& p) { QTest::mouseClick(p.scene_guide_bubble()->ack(), Qt::LeftButton); }, true},
      {"its own time",
       [](Panel& p) {
         QTimer* timer = p.scene_guide_bubble()->auto_hide_timer();
         // If the timer were not running, starting it below would hide the bubble by itself and
         // the case would prove nothing.
         ASSERT_TRUE(timer->isActive());
         timer->start(1);  // its time, shortened
         ASSERT_TRUE(test::wait_until([&] { return !p.scene_guide_bubble()->isVisible(); }));
       },
       true},
      {"normal mode", [](Panel& p) { p.mode_toggle()->click(); }, false},
      {"another device", [](Panel& p) { p.set_no_device(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // The panel remembers that the guide was seen, even though nobody writes the mark in this
    // test. Without forgetting it, the case after the button would get no bubble.
    panel->forget_guide_seen(dev.folders());
    panel->set_scene_mode(false, false, false);
    show();
    // Drops the signals of the earlier rounds, so the counts below belong to this one.
    marks->clear();
    panel->mode_toggle()->click();
    ASSERT_TRUE(bubble_shown());
    EXPECT_EQ(asked(), 0) << "nothing is asked for while the bubble shows";
    c.end(*panel);
    EXPECT_FALSE(bubble_shown());
    // ASSERT, since the next check reads the first signal and there has to be one.
    ASSERT_EQ(asked(), c.seen ? 1 : 0);
    if (c.seen) {
      // The signal says which device the mark is for, so its receiver need not ask the panel what
      // is selected by then.
      EXPECT_EQ(marks->at(0).at(0).value<devices::DeviceFolders>(), dev.folders());
    }
  }
}

// A re-read of the device right after the switch (the window files the device's own songs and
// reads the records again) takes the rows away for a moment: the bubble comes back with them.
// Once seen, a read taken before its mark was written does not bring it back.
TEST_F(Guide, ComesBackAfterARereadAndWithThePanel) {
  panel->mode_toggle()->click();
  ASSERT_TRUE(bubble_shown());
  // No tick is stored on this device, yet 'a' is listed as ticked: without a parking log a record
  // starts out as shown.
  EXPECT_TRUE(log.has(INFO, QStringLiteral("UI 展示: 场景模式首次引导气泡（设备=") + fs::from_path(dev.root) +
                                QStringLiteral(" 勾选=['a']）")));
  panel->set_loading(QStringLiteral("SWIM"), QStringLiteral("k1"));
  EXPECT_FALSE(bubble_shown());
  write_record("own", "device-songs", "设备已有歌曲", "2025-01-02T00:00:00Z");
  show();
  EXPECT_TRUE(bubble_shown());
  panel->apply_theme(LIGHT);  // a redraw while it shows: the same bubble, not a new one
  // One show for the switch and one for the reread. The theme change adds none.
  EXPECT_EQ(shows(), 2);

  host.hide();
  EXPECT_FALSE(panel->scene_guide_bubble()->isVisible());
  // Showing the window again puts the bubble back, and this is the third show that the last count
  // includes.
  host.show();
  EXPECT_TRUE(bubble_shown());
  EXPECT_EQ(asked(), 0);
  QTest::mouseClick(panel->scene_guide_bubble()->ack(), Qt::LeftButton);
  EXPECT_EQ(asked(), 1);
  show();                         // read before the mark was written: the flag still unset
  panel->mode_toggle()->click();  // normal
  panel->mode_toggle()->click();  // scene again: seen
  EXPECT_FALSE(bubble_shown());
  EXPECT_EQ(shows(), 3);
  // The bubble stays away although the device still says unseen, and the mark is not asked for a
  // second time.
  EXPECT_EQ(asked(), 1);
}

// The guide shows whenever it is due and rows are drawn in scene mode: at a start that brings the
// device back in scene mode before its records are read, and for another device shown while the
// panel is in scene mode. Only the window's revert of a refused switch draws the rows without it,
// and the next read decides again.
TEST_F(Guide, ShowsWithAnyRowsDrawnInSceneMode) {
  // The third argument asks for the guide. With false the rows already there are drawn without it,
  // but it stays due, so the next read brings it up.
  panel->set_scene_mode(true, false, false);
  EXPECT_FALSE(bubble_shown()) << "the revert";
  show();
  EXPECT_TRUE(bubble_shown()) << "the read after the revert";

  panel->set_no_device();
  // The mode is set while there are no rows, so the guide has to wait for the records.
  panel->set_scene_mode(true, false, true);
  EXPECT_FALSE(bubble_shown()) << "no rows yet";
  show();
  EXPECT_TRUE(bubble_shown()) << "the records read after the mode";

  panel->set_loading(QStringLiteral("SWIM"), QStringLiteral("k2"));
  EXPECT_FALSE(bubble_shown());
  // The panel tells devices apart by their key, so "k2" is another device even though the test
  // reads the same folder.
  show({}, QStringLiteral("k2"));
  EXPECT_TRUE(bubble_shown()) << "another device";
  EXPECT_EQ(asked(), 0);
}

// Seen while a device task runs (which may write the same file): the mark is asked for once the
// task has ended.
TEST_F(Guide, SeenDuringATaskIsAskedForAfterIt) {
  panel->mode_toggle()->click();
  // Stands for a running device task. The acknowledgement is remembered meanwhile, and enabling
  // the mode again releases it exactly once.
  panel->set_mode_enabled(false);
  QTest::mouseClick(panel->scene_guide_bubble()->ack(), Qt::LeftButton);
  EXPECT_EQ(asked(), 0);
  panel->set_mode_enabled(true);
  ASSERT_EQ(asked(), 1);
  EXPECT_EQ(marks->at(0).at(0).value<devices::DeviceFolders>(), dev.folders());
}

TEST_F(Guide, AMarkThatCouldNotBeWrittenLeavesItDue) {
  panel->mode_toggle()->click();
  QTest::mouseClick(panel->scene_guide_bubble()->ack(), Qt::LeftButton);
  ASSERT_EQ(asked(), 1);
  panel->forget_guide_seen(dev.folders());  // the window's answer to a failed write
  // To normal mode and back, because the bubble comes up on entering scene mode with rows.
  panel->mode_toggle()->click();
  panel->mode_toggle()->click();
  EXPECT_TRUE(bubble_shown()) << "shown again next time";
}

TEST_F(PanelTest, NoGuideWithoutRowsOrRoot) {
  // The device root is known but there are no records, so there is no row the guide could explain:
  // no bubble is created and nothing is written.
  panel->set_result({}, "SWIM", QStringLiteral("k1"), {.device_root = dev.root});
  panel->set_scene_mode(true);
  EXPECT_EQ(panel->scene_guide_bubble(), nullptr);
  EXPECT_FALSE(stdfs::exists(dev.data() / "playlists" / "scene-ui.json"));
  write_record("a", "a", "A", "2025-01-01T00:00:00Z");
  show();
  panel->set_scene_mode(true, false, true);
  EXPECT_TRUE(panel->scene_guide_visible()) << "a later entry with rows shows it";
  panel->set_scene_mode(false);
  EXPECT_FALSE(panel->scene_guide_visible());
}

// ---- scene mode: ticks ----

class Ticks : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    // All five share one time, so the rows stand in file-name order, a to e.
    for (const char* id : {"a", "b", "c", "d", "e"}) write_record(id, id, id, std::string("2025-01-0") + "1T00:00:00Z");
    // Everything starts ticked, so the first click on any row unticks it.
    ticks_on_device({"a", "b", "c", "d", "e"});
    // Marked as seen, so no guide bubble appears over the rows being clicked.
    dev.write_data("playlists/scene-ui.json", R"({"version": 1, "guide_seen": true})");
    panel->set_scene_mode(true, false, false);
    show();
  }
  // Keeps the event loop running while it waits, so the debounce timer can fire as it would in
  // use.
  static void wait(int ms) { QTest::qWait(ms); }
};

// Clicks fall at about 0, 150 and 300 ms and each one restarts the wait. The clock runs from the
// last click, so a timer left over from the first would fire too early and fail the 450 ms check.
TEST_F(Ticks, OneSignalPerBatchCarryingTheLastEntry) {
  QSignalSpy spy(panel, &Panel::scene_check_changed);
  QElapsedTimer clock;
  click("a");
  wait(150);
  click("b");
  wait(150);
  click("a");
  clock.start();
  ASSERT_TRUE(spy.wait(2000));
  EXPECT_GE(clock.elapsed(), 450);
  ASSERT_EQ(spy.count(), 1);
  // b and not a: a row keeps the place of its first click, so the second click on a only changes
  // its value and b stays last in the batch.
  EXPECT_EQ(spy[0][0].toString(), QStringLiteral("b"));
  EXPECT_EQ(spy[0][1].toBool(), false);
  EXPECT_TRUE(row("a")->circle()->is_checked()) << "A is back to its tick";
  // The whole batch, for the receiver: each row once, in the order of its first click.
  EXPECT_EQ(panel->take_announced_ticks(),
            (std::vector<std::pair<QString, bool>>{{QStringLiteral("a"), true}, {QStringLiteral("b"), false}}));
  // Taking the batch empties it, so the same ticks cannot be handled twice.
  EXPECT_TRUE(panel->take_announced_ticks().empty());
  EXPECT_TRUE(log.has(INFO, QStringLiteral("UI 点击: 场景勾选 id=b checked=False")));
  EXPECT_FALSE(spy.wait(700));
}

// A row clicked back to its old tick is still announced, with the value it had before. The
// receiver must expect a signal that changes nothing.
TEST_F(Ticks, TwoClicksOnOneRowAnnounceItsOldTick) {
  QSignalSpy spy(panel, &Panel::scene_check_changed);
  click("c");
  click("c");
  ASSERT_TRUE(spy.wait(2000));
  EXPECT_EQ(spy[0][0].toString(), QStringLiteral("c"));
  EXPECT_EQ(spy[0][1].toBool(), true);
}

TEST_F(Ticks, ClicksFourHundredMillisecondsApartAreOneBatch) {
  QSignalSpy spy(panel, &Panel::scene_check_changed);
  click("a");
  // Shorter than the debounce time, so the first click is still pending when b is clicked and
  // starts the full wait again.
  wait(400);
  EXPECT_EQ(spy.count(), 0);
  click("b");
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(spy.wait(2000));
  EXPECT_GE(clock.elapsed(), 450);
  EXPECT_EQ(spy.count(), 1);
}

TEST_F(Ticks, UntickAllIsOneSignalForTheLastRow) {
  QSignalSpy spy(panel, &Panel::scene_check_changed);
  panel->set_all_checks(false);
  // The rows change at once; only the signal waits for the debounce.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(panel->row_at(i)->is_dimmed());
  ASSERT_TRUE(spy.wait(2000));
  ASSERT_EQ(spy.count(), 1);
  // The rows enter the batch from top to bottom, so the signal names the last of the five.
  EXPECT_EQ(spy[0][0].toString(), panel->row_at(4)->backup_id());
  EXPECT_EQ(spy[0][1].toBool(), false);
  EXPECT_TRUE(log.has(INFO, QStringLiteral("UI 点击: 场景右键菜单 全部取消勾选 n=5")));
  // Every row is unticked already, so no batch starts: the log says so and no signal follows.
  panel->set_all_checks(false);
  EXPECT_TRUE(log.has(INFO, QStringLiteral("UI 点击: 场景右键菜单 全部取消勾选，无变化")));
  EXPECT_FALSE(spy.wait(700));
}

TEST_F(Ticks, ABusyPanelRefusesTicks) {
  QSignalSpy status(panel, &Panel::status_message_requested);
  // Disabling the whole panel means that a task is running. The menu and the circle are both
  // refused, each with its own status message, hence 2 below.
  panel->setEnabled(false);
  panel->set_all_checks(false);
  // Invoked directly, because a disabled widget would not receive a mouse click and the panel's
  // own refusal would go untested.
  QMetaObject::invokeMethod(row("a")->circle(), "clicked");
  EXPECT_TRUE(row("a")->circle()->is_checked());
  EXPECT_FALSE(panel->check_debounce_timer()->isActive());
  ASSERT_EQ(status.count(), 2);
  EXPECT_EQ(status[0][0].toString(), QStringLiteral("有任务正在进行，稍后再切换"));
  panel->setEnabled(true);
  // This switch covers only the circles; ticking through the menu keeps working, unlike with the
  // panel disabled.
  panel->set_checks_enabled(false);
  panel->set_all_checks(false);
  EXPECT_FALSE(row("a")->circle()->is_checked()) << "disabled circles still flip from the menu";
}

TEST_F(Ticks, ARealModeChangeDropsTheBatch) {
  QSignalSpy spy(panel, &Panel::scene_check_changed);
  click("a");
  panel->mode_toggle()->click();  // to normal
  // Normal mode has no target ticks. A receiver that read this empty set after a late signal would
  // take it as "nothing ticked".
  EXPECT_TRUE(panel->target_checked_set().isEmpty());
  EXPECT_FALSE(spy.wait(900)) << "a late signal would park every playlist";
  panel->mode_toggle()->click();  // back to scene
  // The dropped click never reached the device, so the row takes the tick that was read there.
  EXPECT_TRUE(row("a")->circle()->is_checked()) << "the device's tick";
}

TEST_F(Ticks, ARebuildForTheSameDeviceKeepsTheFlip) {
  QSignalSpy spy(panel, &Panel::scene_check_changed);
  click("a");
  panel->apply_theme(DARK);
  // The parking log still has a ticked, so the rebuilt row shows the pending click and not the
  // stored value.
  EXPECT_FALSE(row("a")->circle()->is_checked());
  show();  // a reread of the same device
  EXPECT_FALSE(row("a")->circle()->is_checked());
  // Neither the repaint nor the reread stops the timer, and the click is announced as if the rows
  // had never been replaced.
  ASSERT_TRUE(spy.wait(2000));
  EXPECT_EQ(spy[0][0].toString(), QStringLiteral("a"));
  EXPECT_EQ(spy[0][1].toBool(), false);
}

TEST_F(Ticks, AnotherDeviceOrAHideDropsTheBatch) {
  QSignalSpy spy(panel, &Panel::scene_check_changed);
  click("a");
  host.hide();
  host.show();
  // Hiding throws the pending click away, and the rows fall back to what was read.
  EXPECT_TRUE(row("a")->circle()->is_checked()) << "the stored tick comes back";
  click("b");
  // A new key means another device, so b's pending untick must not be announced for it.
  show({}, QStringLiteral("k2"));
  EXPECT_FALSE(spy.wait(900));
}

// ---- row menu and double click ----

TEST_F(PanelTest, MenusPerMode) {
  write_record("a", "a", "A", "2025-01-02T00:00:00Z");
  // The id "device-songs" is what sets this record apart; neither its name nor its file name
  // matters.
  write_record("s", "device-songs", "设备歌曲", "2025-01-01T00:00:00Z");
  show({.can_delete = true});
  EXPECT_EQ(menu_texts(0), (QStringList{"查看备份详情…", "-", "删除设备歌单…", "删除设备歌单及歌曲文件…"}));
  EXPECT_EQ(menu_texts(1), QStringList{"查看备份详情…"}) << "the device's own songs are never deleted here";
  // Without permission the delete entries stay in the menu, greyed out. They are left out only for
  // the device's own songs.
  show();
  EXPECT_EQ(menu_texts(0), (QStringList{"查看备份详情…", "-", "删除设备歌单…(off)", "删除设备歌单及歌曲文件…(off)"}));
  show({.can_delete = true});
  panel->setEnabled(false);
  EXPECT_EQ(menu_texts(0), (QStringList{"查看备份详情…", "-", "删除设备歌单…(off)", "删除设备歌单及歌曲文件…(off)"}));
  panel->setEnabled(true);

  ticks_on_device({"a"});
  show({.can_delete = true});
  panel->set_scene_mode(true, false, false);
  EXPECT_EQ(menu_texts(0), (QStringList{"取消勾选此场景", "-", "全部勾选", "全部取消勾选", "-", "查看备份详情…", "-",
                                        "删除设备歌单…", "删除设备歌单及歌曲文件…"}));
  EXPECT_EQ(menu_texts(1).front(), QStringLiteral("勾选此场景"));
  panel->set_no_device();
  // No item gives no menu, so a caller has to check for null.
  EXPECT_EQ(panel->row_menu(nullptr), nullptr);
}

TEST_F(PanelTest, MenuEntriesAndDoubleClickEmit) {
  write_record("a", "a", "A", "2025-01-02T00:00:00Z");
  write_record("b", "b", "B", "2025-01-01T00:00:00Z");
  show({.can_delete = true});
  QSignalSpy details(panel, &Panel::backup_activated), deletes(panel, &Panel::delete_requested);
  std::unique_ptr<QMenu> menu(panel->row_menu(panel->list_widget->item(1)));
  // Triggers every entry from top to bottom: the details first, then the two deletes, which differ
  // only in the kind they pass, "record" or "files".
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) a->trigger();
  EXPECT_EQ(details.count(), 1);
  EXPECT_EQ(details[0][0].toString(), QStringLiteral("b"));
  ASSERT_EQ(deletes.count(), 2);
  EXPECT_EQ(deletes[0][1].toString(), QStringLiteral("record"));
  EXPECT_EQ(deletes[1][1].toString(), QStringLiteral("files"));

  panel->set_scene_mode(true, false, false);
  const QSet<QString> ticks = panel->target_checked_set();
  // Emitted directly, so only the handler runs and no mouse event can land on a circle by chance.
  Q_EMIT panel->list_widget->itemDoubleClicked(panel->list_widget->item(0));
  EXPECT_EQ(details.count(), 2);
  EXPECT_EQ(details[1][0].toString(), QStringLiteral("a"));
  EXPECT_EQ(panel->target_checked_set(), ticks) << "a double click opens the details, it does not tick";
}

TEST_F(PanelTest, ARightClickSelectsTheRowAndTheMenuSurvivesARefill) {
  write_record("a", "a", "A", "2025-01-02T00:00:00Z");
  write_record("b", "b", "B", "2025-01-01T00:00:00Z");
  show();
  panel->set_scene_mode(true, false, false);
  std::unique_ptr<QMenu> menu(panel->row_menu(panel->list_widget->item(1)));
  show();  // a new result replaces the rows while the menu is open
  // Destroys everything waiting on deleteLater now. Otherwise the replaced rows might still be
  // alive, and an entry holding on to one would go unnoticed.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Either wording is accepted, because which one the menu has depends on the row's tick when it
  // was built.
  for (QAction* a : menu->actions())
    if (a->text() == QStringLiteral("勾选此场景") || a->text() == QStringLiteral("取消勾选此场景")) a->trigger();
  EXPECT_EQ(panel->check_debounce_timer()->isActive(), false) << "the entry's row is gone: nothing happens";

  // Queued before the menu opens. It fires from the event loop while the popup is up and closes
  // it, so a menu that blocks its caller gives control back to the test.
  QTimer::singleShot(0, [] {
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  });
  // The rectangle is in viewport coordinates, the same ones an item view uses for its context menu
  // position.
  const QRect second = panel->list_widget->visualItemRect(panel->list_widget->item(1));
  Q_EMIT panel->list_widget->customContextMenuRequested(second.center());
  // The first row was not clicked, so row 1 being current shows that the position picked the row.
  EXPECT_EQ(panel->list_widget->currentRow(), 1);
}

}  // namespace
}  // namespace corvalen::ui
