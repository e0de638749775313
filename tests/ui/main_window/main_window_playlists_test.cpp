// The computer playlists' context menu, renaming and deleting, platform pages and links, the
// desktop clients and the QQ Music numeric song id lookup.
#include "ui/main_window/main_window.h"

#include "storage/manifest.h"
#include "storage/playlist_entry_repo.h"
#include "ui/common/elided_label.h"
#include "ui/common/folder_chip.h"
#include "ui/common/tooltip_text.h"
#include "ui/common/wrapped_text.h"
#include "ui/devices/device_chip.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/library/add_songs_guidance.h"
#include "ui/library/library_filter.h"
#include "ui/library_window_fixture.h"
#include "ui/platforms/platform_status.h"
#include "ui/playlists/playlist_detail.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

namespace corvalen::ui {
namespace {

using application::ClientLaunch;
using application::PlatformOpenTarget;
using application::PlaylistRow;
using test::Latch;
using test::wait_until;

// A launcher of the test's own: clients found as told, every start and link recorded.
struct FakeLauncher : application::ClientLauncher {
  // What find() gives for any arguments. Empty means no desktop client is installed, and each test
  // starts that way because SetUp makes a new launcher.
  std::optional<ClientLaunch> found;
  bool running = false;
  bool start_ok = true;
  // Counts the process_running() calls, so a test can tell that a path asked once or did not ask
  // at all.
  int checks = 0;
  std::vector<QStringList> starts;  // arguments of each start
  QStringList links;
  std::optional<ClientLaunch> find(const QString&, const QString&, const QString&, const QString&) override {
    return found;
  }
  // The arguments are recorded before the outcome is decided, so a start that fails still counts
  // in starts. The executable's path is not kept.
  bool start(const QString&, const QStringList& args, QString& error) override {
    starts.push_back(args);
    if (!start_ok) error = QStringLiteral("无法启动进程");
    return start_ok;
  }
  bool open_link(const QString& url, QString&) override {
    links << url;
    return true;
  }
  bool process_running(const QString&) override {
    ++checks;
    return running;
  }
};

// Fixture for the computer playlists. The client launcher is shared by the whole process, so the
// fake one is swapped in for each test and the previous one is kept to be put back.
class Playlists : public test::LibraryWindowTest {
 protected:
  void SetUp() override {
    LibraryWindowTest::SetUp();
    launcher_ = std::make_shared<FakeLauncher>();
    old_launcher_ = application::set_client_launcher(launcher_);
  }
  void TearDown() override {
    // The base class is taken down first, while the fake launcher is still installed, so nothing
    // that runs during the teardown can start a real client.
    LibraryWindowTest::TearDown();
    application::set_client_launcher(old_launcher_);
  }
  // Writes the playlist straight to the database and returns its id. The window is not told: a
  // test still has to call select() or reload the list.
  int64_t playlist(const QString& name, const QString& source = QStringLiteral("local"), const QString& external = {}) {
    storage::CreatePlaylistOptions o;
    o.source_type = source;
    // An empty id leaves external_id unset instead of storing an empty string.
    if (!external.isEmpty()) o.external_id = external;
    return storage::PlaylistRepo(*conn_).create(name, o);
  }
  // Lists the playlist as a row of the computer playlist list and makes it current.
  void select(int64_t id, const QString& source) {
    auto* item = new QListWidgetItem(QStringLiteral("row"));
    // A row carries the playlist's id in UserRole and its source type in the role after it. The
    // text "row" is not the playlist's name, so a name the window reports cannot come from the
    // row's text.
    item->setData(Qt::UserRole, qlonglong(id));
    item->setData(Qt::UserRole + 1, source);
    // The list widget owns the item from here on.
    A::ui(window()).playlist_list->addItem(item);
    // The change of the current item drives the window's own selection handling, which also writes
    // the status line that the rename test reads.
    A::ui(window()).playlist_list->setCurrentItem(item);
  }
  // Builds a fresh menu and returns the texts of its entries in order, with "-" for a separator.
  // Without arguments it stands for a click on the current playlist with no song row under it.
  QStringList menu(bool blank = false, const std::optional<PlaylistRow>& row = std::nullopt) {
    std::unique_ptr<QMenu> m(window()._playlist_menu(blank, row));
    return texts(m.get());
  }
  // Compares the whole text and returns null when no entry has it. The action belongs to the menu,
  // so the menu must outlive the pointer.
  QAction* entry(QMenu* m, const QString& text) {
    for (QAction* a : m->actions())
      if (a->text() == text) return a;
    return nullptr;
  }
  PlaylistRow row(const QString& status, const QString& track_id, const QString& title = QStringLiteral("Blue")) {
    PlaylistRow r;
    r.title = title;
    r.artist = QStringLiteral("Band");
    r.status = status;
    // Left unset for an empty id, so that a row without a platform id can be told from one with an
    // id.
    if (!track_id.isEmpty()) r.external_track_id = track_id;
    return r;
  }
  QStringList infos() { return logs_.messages(INFO); }
  QStringList warnings() { return logs_.messages(WARNING); }

  std::shared_ptr<FakeLauncher> launcher_;

 private:
  std::shared_ptr<application::ClientLauncher> old_launcher_;
};

// The block every place of the click has in common; on the blank area of the list it is the whole
// menu.
const QStringList PLAYLIST_ENTRIES = {"导入歌单", "新建歌单", "下载缺失歌曲"};
// Follows the common block directly, with no separator between them. A platform playlist's tail
// differs: it has no 添加歌曲… and adds an entry to fetch the cover again.
const QStringList LOCAL_TAIL = {
    "添加歌曲…", "加入歌单（选中曲目）", "同步到设备（一键）", "预览同步…", "-", "更换封面…", "-", "重命名歌单",
    "删除歌单"};

TEST_F(Playlists, MenuEntriesByPlaceOfTheClick) {
  const int64_t netease = playlist(QStringLiteral("云"), QStringLiteral("netease"), QStringLiteral("123"));
  // The cover address belongs to the playlist whose menu below lists 重新下载封面.
  storage::PlaylistRepo(*conn_).set_cover_source(netease, QStringLiteral("https://p.example/c.jpg"));
  const int64_t local = playlist(QStringLiteral("晨跑"));
  const int64_t device = playlist(QStringLiteral("设备"), QStringLiteral("device"), QStringLiteral("dev-key"));

  EXPECT_EQ(menu(true), PLAYLIST_ENTRIES);  // blank area of the list
  select(local, QStringLiteral("local"));
  EXPECT_EQ(menu(), PLAYLIST_ENTRIES + LOCAL_TAIL);
  select(device, QStringLiteral("device"));
  // Platform entries would stand before the common block, so looking at the first entry is enough
  // to show there are none.
  EXPECT_EQ(menu().first(), QStringLiteral("导入歌单"));  // a device key is no platform id

  // Stays the current playlist for the rest of the test; the song rows and the busy menu below are
  // all judged against it.
  select(netease, QStringLiteral("netease"));
  const QStringList platform_tail = {"加入歌单（选中曲目）",
                                     "同步到设备（一键）",
                                     "预览同步…",
                                     "-",
                                     "更换封面…",
                                     "重新下载封面",
                                     "-",
                                     "重命名歌单",
                                     "删除歌单"};
  EXPECT_EQ(menu(), QStringList({"去网易云下载歌单", "复制歌单链接", "-"}) + PLAYLIST_ENTRIES + platform_tail);
  // The launcher's answer changes between two menus of the same playlist, so the client entry has
  // to come from a question asked at each build. It goes between the page entry and the copy
  // entry.
  launcher_->found = ClientLaunch{.kind = "url", .url = "orpheus://x"};
  EXPECT_EQ(menu().mid(0, 3), (QStringList{"去网易云下载歌单", "在网易云客户端打开", "复制歌单链接"}));
  // Back to no client, the state the song comparisons below are written for.
  launcher_->found.reset();
  // A song waiting for download: the song block, no playlist block; an available song: neither.
  EXPECT_EQ(menu(false, row(application::STATUS_PENDING, "55")).mid(0, 3),
            (QStringList{"去网易云下载", "复制歌曲链接", "-"}));
  EXPECT_EQ(menu(false, row(application::STATUS_LOCAL_OK, "55")), PLAYLIST_ENTRIES + platform_tail);

  // Kept in a variable because the actions looked up below live only as long as the menu.
  std::unique_ptr<QMenu> m(window()._playlist_menu());
  // Qt menus do not show the tooltips of their actions unless told to; without this the reasons on
  // disabled entries would never appear.
  EXPECT_TRUE(m->toolTipsVisible());
  EXPECT_EQ(entry(m.get(), "去网易云下载歌单")->toolTip(),
            QStringLiteral("打开网易云音乐官方歌单页面；是否可下载、是否需要会员由平台决定"));
  QAction* add = entry(m.get(), "加入歌单（选中曲目）");
  // The entry stays in the menu, disabled, and its tooltip tells the user why.
  EXPECT_FALSE(add->isEnabled());
  EXPECT_EQ(add->toolTip(), QStringLiteral("平台歌单不能手动加歌；请用「导入歌单」或同步"));
  EXPECT_TRUE(entry(m.get(), "新建歌单")->isEnabled());
  EXPECT_EQ(entry(m.get(), "新建歌单")->toolTip(), QStringLiteral("新建一个空的电脑歌单"));
  EXPECT_TRUE(entry(m.get(), "删除歌单")->isEnabled());
  // QAction falls back to its text when no tooltip was set.
  EXPECT_EQ(entry(m.get(), "删除歌单")->toolTip(), QStringLiteral("删除歌单"));  // no tooltip of its own

  // While a task runs every keyed entry carries its busy text.
  Latch gate;
  // The task blocks at the gate, which keeps the window busy for as long as the checks below need
  // it.
  window()._run_async(QStringLiteral("任务"), Operation{QStringLiteral("t"), [&](TaskCall&) {
                                                          gate.wait();
                                                          return QVariant();
                                                        }});
  // The menu m was built while the window was idle, so the busy texts are looked for in one built
  // now.
  std::unique_ptr<QMenu> busy(window()._playlist_menu());
  EXPECT_FALSE(entry(busy.get(), "导入歌单")->isEnabled());
  EXPECT_EQ(entry(busy.get(), "导入歌单")->toolTip(), QStringLiteral("有任务正在进行，完成后可导入"));
  EXPECT_EQ(entry(busy.get(), "新建歌单")->toolTip(), QStringLiteral("有任务正在进行，完成后可用"));
  // Renaming does not depend on the running task, unlike importing and creating.
  EXPECT_TRUE(entry(busy.get(), "重命名歌单")->isEnabled());
  gate.release();
  // The task uses the gate by reference, so the test waits for its end before the gate goes out of
  // scope.
  ASSERT_TRUE(wait_until([&] { return !A::tasks(window()).busy; }));
}

TEST_F(Playlists, RightClicksSelectWhatTheyHitBeforeTheMenuIsBuilt) {
  const int64_t a = playlist(QStringLiteral("A"));
  const int64_t b = playlist(QStringLiteral("B"), QStringLiteral("qq"), QStringLiteral("77"));
  MainWindow& w = window();
  w.resize(1200, 800);
  // Only a window that is laid out gives rows real rectangles to click in.
  w.show();
  select(a, QStringLiteral("local"));
  select(b, QStringLiteral("qq"));
  QListWidget* list = A::ui(w).playlist_list;
  // select() left B current. Moving back to A first makes sure that the click, and not the setup,
  // selects B.
  list->setCurrentRow(0);
  w._on_playlist_context_menu(list->visualItemRect(list->item(1)).center());
  EXPECT_EQ(w._current_playlist_id(), b);
  // The fixture keeps the entry texts of each menu shown, in order: index 0 is the click on B, 1
  // the blank area, 2 the song table.
  ASSERT_EQ(menus_.size(), 1u);
  EXPECT_EQ(menus_[0].first(), QStringLiteral("去QQ音乐下载歌单"));
  // Five pixels above the lower edge of the viewport, well below the two rows. B is still a qq
  // playlist, yet its platform entries must not appear here.
  w._on_playlist_context_menu(QPoint(5, list->viewport()->height() - 5));  // blank: no playlist
  EXPECT_EQ(menus_[1], PLAYLIST_ENTRIES);

  // The detail table: the row under the click joins the selection unless it is in it already.
  application::PlaylistView view;
  view.id = b;
  view.source_type = QStringLiteral("qq");
  // One song available and one waiting for download: only the second can give the song entries, so
  // the menu shows which row was taken.
  view.rows = {row(application::STATUS_LOCAL_OK, "x1"), row(application::STATUS_PENDING, "x2")};
  PlaylistDetail* detail = A::ui(w).playlist_detail;
  detail->set_playlist(view);
  QTableWidget* songs = detail->table();
  // Row 0 is selected beforehand. The click on row 1 then leaves exactly one selected row, row 1,
  // so it takes the place of the old selection.
  songs->selectRow(0);
  const QPoint on_second = songs->visualRect(songs->model()->index(1, 0)).center();
  w._on_playlist_detail_context(on_second);
  EXPECT_EQ(songs->selectionModel()->selectedRows().size(), 1);
  EXPECT_EQ(songs->selectionModel()->selectedRows().front().row(), 1);
  EXPECT_EQ(menus_[2].mid(0, 2), (QStringList{"去QQ音乐下载", "复制歌曲链接"}));
}

// The minimum size a fresh layout pass gives the window: no size hint cached from before.
QSize fresh_minimum(QWidget& window) {
  // Widgets first tell their layouts that their hints changed, then each layout drops what it has
  // cached; the hint is then computed anew without waiting for the event loop.
  for (QWidget* child : window.findChildren<QWidget*>()) child->updateGeometry();
  for (QLayout* layout : window.findChildren<QLayout*>()) layout->invalidate();
  return window.minimumSizeHint();
}

// A text of any length from a user, a device or a platform is cut where the window shows it,
// whole in its tooltip: the window's minimum size stays what it is with a short text.
TEST_F(Playlists, ALongNameNeverWidensTheWindow) {
  MainWindow& w = window();
  // The tags matter as much as the length: a label that took the text for rich text would not show
  // it as it was written.
  const QString long_text = QStringLiteral("<b>长</b>") + QString(476, QChar(u'泳'));  // 483 characters
  const QString long_latin = QString(483, QLatin1Char('x'));                           // one word: nowhere to wrap
  const int64_t folder = music_folder(QStringLiteral("m"));
  tracks(folder, root("m"), 2);
  std::map<QString, int64_t> playlists;
  auto select_playlist = [&](const QString& name) {
    // Playlist names are unique in the database and the cases show the same short name more than
    // once, so each playlist is created on its first use and found again in the map.
    if (!playlists.count(name)) {
      playlists[name] = playlist(name);
      // The two tracks created above are the first in a new database, so their ids are 1 and 2.
      storage::PlaylistRepo(*conn_).add_tracks(playlists[name], {1, 2});
      w.reload_playlists();
    }
    QListWidget* list = A::ui(w).playlist_list;
    // Looks for the id and not the text, so the search does not depend on how a long name is
    // shown.
    for (int r = 0; r < list->count(); ++r)
      if (list->item(r)->data(Qt::UserRole).toLongLong() == playlists[name]) list->setCurrentRow(r);
  };
  const QString mount = QString::fromStdString((appdata_.root() / "dev").string());
  QDir().mkpath(mount);
  auto plug = [&](const QString& label, bool offline) {
    DiscoveredDevice d;
    // The key is the same in every call, so a new label renames the one device instead of adding
    // another.
    d.device_key = QStringLiteral("k1");
    d.mount_path = mount;
    d.label = label;
    d.writable = true;
    d.total_bytes = 1000;
    d.free_bytes = 400;
    d.offline_placeholder = offline;
    // Hands the window a device list directly, the way a poll would, with no hardware involved.
    w._apply_devices(MainWindow::_read_devices({d}), QStringLiteral("poll"));
    // The panel's rows name the playlists found on the device.
    storage::BackupLoadResult result;
    result.backups.push_back(Json{{"id", "a"}, {"name", label.toStdString()}, {"tracks", Json::array()}});
    if (!offline) A::ui(w).device_playlists->set_result(result, label, d.device_key, {.initialized = true});
  };
  // A folder's name holds no "/".
  auto folder_name = [](const QString& text) { return QString(text).replace(QLatin1Char('/'), QLatin1Char('-')); };
  auto show_folders = [&](const QString& text) {
    // The closing tag in long_text holds a slash; as a dash it keeps the path one level below the
    // music folder.
    const QString path = root("m") + QLatin1Char('/') + folder_name(text);
    // The filter's tab must be in front and the filter open, or the chip would count as hidden in
    // shown_in().
    A::ui(w).content_tabs->setCurrentWidget(A::ui(w).folder_filter->parentWidget());
    A::ui(w).btn_filter_toggle->setChecked(true);
    A::ui(w).folder_filter->set_groups({{path, {{path, folder_name(text), application::KIND_EXACT, 2}}}});
  };
  auto log_in = [&](const QString& nickname) {
    providers::platform::PlatformCredential credential;
    credential.platform = QStringLiteral("netease");
    credential.cookie = QStringLiteral("c");
    credential.user_id = QStringLiteral("77");
    credential.nickname = nickname;
    A::ui(w).platform_status_bar->update_states({{credential.platform, credential}}, {});
  };
  // isVisibleTo() answers whether the widget would show if the window did, so the test need not
  // show the window. Null means the text is not on display.
  auto shown_in = [&](QWidget* widget, bool holds) { return holds && widget->isVisibleTo(&w) ? widget : nullptr; };
  struct Case {
    const char* name;
    std::function<void(const QString&)> show;
    // Guards against an empty success: a width that stays the same proves nothing if the long text
    // never reached the window.
    std::function<QWidget*(const QString&)> where;  // the widget showing the text, null when none does
  };
  const std::vector<Case> cases = {
      {"playlist name", select_playlist,
       [&](const QString& text) {
         return shown_in(A::ui(w).playlist_detail->title(), A::ui(w).playlist_detail->title()->text() == text);
       }},
      {"search text", [&](const QString& text) { A::ui(w).playlist_detail->search()->setText(text); },
       [&](const QString& text) {
         // The search runs in the playlist the case before it left selected. Neither of its songs
         // matches, so the empty title quotes the search text; keep this case after the playlist
         // one.
         QLabel* empty = A::ui(w).playlist_detail->empty_title();
         return shown_in(empty,
                         written_text(*empty) == QStringLiteral("没有匹配「") + text + QStringLiteral("」的歌曲"));
       }},
      {"device label", [&](const QString& label) { plug(label, false); },
       [&](const QString& label) {
         DeviceSyncedPlaylists* panel = A::ui(w).device_playlists;
         const SyncedRow* row = panel->row_at(0);
         // The label has to arrive in both places, the device chip and the panel's first row, for
         // the case to count as shown.
         const bool chip = A::ui(w).device_chip->current_device()->label == label;
         return shown_in(panel->list_widget, chip && row && row->name() == label);
       }},
      {"offline device label", [&](const QString& label) { plug(label, true); },
       [&](const QString& label) {
         DeviceChip* chip = A::ui(w).device_chip;
         return shown_in(chip, chip->current_device() && chip->current_device()->label == label);
       }},
      {"device read error",
       [&](const QString& text) {
         // A fixed short label, so that the error text is the one thing that varies in this case.
         plug(QStringLiteral("SWIM"), false);
         storage::BackupLoadResult failed;
         failed.error = QStringLiteral("无法读取备份目录：") + text;
         A::ui(w).device_playlists->set_result(failed, QStringLiteral("SWIM"), QStringLiteral("k1"));
       },
       [&](const QString& text) {
         QLabel* empty = A::ui(w).device_playlists->empty;
         return shown_in(empty, written_text(*empty).endsWith(text));
       }},
      {"folder name", show_folders,
       [&](const QString& text) -> QWidget* {
         // The chip may cut its visible text, so it is found by its accessible name, which holds
         // the whole folder name.
         for (FolderChip* chip : A::ui(w).folder_filter->findChildren<FolderChip*>())
           if (chip->accessibleName() == folder_name(text)) return shown_in(chip, true);
         return nullptr;
       }},
      {"nickname", log_in,
       [&](const QString& nickname) {
         PlatformStatusIcon* icon = A::ui(w).platform_status_bar->icon(QStringLiteral("netease"));
         return shown_in(icon, icon->accessibleName().contains(nickname));
       }},
  };
  for (const Case& c : cases) {
    c.show(QStringLiteral("晨泳"));
    // Measured for each case on its own, because every case leaves the window in another state.
    const int with_short = fresh_minimum(w).width();
    EXPECT_LT(with_short, 1280) << c.name;
    for (const QString& text : {long_text, long_latin}) {
      c.show(text);
      EXPECT_NE(c.where(text), nullptr) << c.name << " " << text.left(3).toStdString();
      EXPECT_EQ(fresh_minimum(w).width(), with_short) << c.name << " " << text.left(3).toStdString();
    }
    // Puts the short text back, or the next case would take its own baseline with a long text
    // still in the window.
    c.show(QStringLiteral("晨泳"));
  }

  select_playlist(long_text);
  ElidedLabel* title = A::ui(w).playlist_detail->title();
  // Qt shows a tooltip that looks like markup as rich text. The expected value goes through
  // plain_tooltip() because long_text holds tags.
  EXPECT_EQ(title->toolTip(), plain_tooltip(long_text));
  ElidedLabel* context = A::ui(w).playlist_context_label;
  EXPECT_EQ(context->text(), QStringLiteral("当前歌单：") + long_text);
  EXPECT_EQ(context->toolTip(), plain_tooltip(QStringLiteral("当前歌单：") + long_text));
}

TEST_F(Playlists, RenameTrimsRefusesCollisionsAndIgnoresNoChange) {
  const int64_t run = playlist(QStringLiteral("晨跑"));
  const int64_t swim = playlist(QStringLiteral("晨泳"));
  MainWindow& w = window();
  w.on_rename_playlist();
  EXPECT_EQ(message(), QStringLiteral("先选中一个电脑歌单"));
  select(swim, QStringLiteral("local"));
  // The unchanged name, an empty answer and one of blanks alone, among them the ideographic space
  // U+3000, which has to be trimmed like an ordinary one.
  for (const QString& same : {QStringLiteral("晨泳"), QString(), QStringLiteral(" \u3000 ")}) {
    dialogs_->text_answers = {same};
    w.on_rename_playlist();
  }
  EXPECT_EQ(message(), QStringLiteral("歌单「晨泳」：共 0 首，本地可用 0"));  // the selection's line, nothing after it
  dialogs_->text_answers = {QStringLiteral("晨跑")};
  w.on_rename_playlist();
  ASSERT_EQ(dialogs_->shown.back().title, QStringLiteral("重命名失败"));
  // The collision is reported with the database's own words: its UNIQUE constraint refuses the
  // name, and both playlists keep theirs.
  EXPECT_TRUE(dialogs_->shown.back().text.startsWith(QStringLiteral("歌单「晨跑」已存在。\nUNIQUE constraint failed")));
  EXPECT_EQ(application::load_playlist_name(db(), swim), QStringLiteral("晨泳"));
  EXPECT_EQ(application::load_playlist_name(db(), run), QStringLiteral("晨跑"));

  // The blanks around the name are cut before it is stored: "  夜跑 " becomes "夜跑".
  dialogs_->text_answers = {QStringLiteral("  夜跑 ")};
  w.on_rename_playlist();
  EXPECT_EQ(application::load_playlist_name(db(), swim), QStringLiteral("夜跑"));
  EXPECT_EQ(message(), QStringLiteral("已重命名歌单: 晨泳 → 夜跑"));
  EXPECT_TRUE(infos().contains(QStringLiteral("重命名歌单完成: id=%1 '晨泳' → '夜跑'").arg(swim)));
  // The last dialog is still the question for the name, so a rename that worked opened no other
  // one.
  EXPECT_EQ(dialogs_->shown.back().text, QStringLiteral("新名称："));
}

TEST_F(Playlists, DeleteAsksWithNoAsDefaultAndKeepsTheTracks) {
  const int64_t m = music_folder(QStringLiteral("m"));
  tracks(m, root("m"), 3);
  const int64_t pid = playlist(QStringLiteral("晨跑"), QStringLiteral("netease"), QStringLiteral("9"));
  // Two of the three tracks are members, and the platform entries are kept in a table of their
  // own. Deleting must empty both tables and leave all three tracks.
  storage::PlaylistRepo(*conn_).add_tracks(pid, {1, 2});
  storage::PlaylistEntryRepo(*conn_).replace(pid, {{"e1", "A", "", "", 0, ""}, {"e2", "B", "", "", 0, ""}});
  MainWindow& w = window();
  select(pid, QStringLiteral("netease"));
  // The window is put in the middle of picking songs for this very playlist. Deleting has to end
  // that too, or the id and the banner would point at a playlist that is gone.
  A::library(w).pick_playlist_id = pid;
  A::ui(w).pick_banner->show();

  w.on_delete_playlist();  // Enter answers No
  EXPECT_EQ(
      dialogs_->boxes().last(),
      QStringLiteral("删除歌单|删除歌单「晨跑」？\n只删除歌单与其成员关系；曲目源文件、设备端文件都不会被删除。"));
  EXPECT_TRUE(infos().contains(QStringLiteral("删除歌单取消: '晨跑'")));
  // The refusal must leave the row in place; the same count drops to 0 after the Yes below.
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlists"), 1);

  dialogs_->message_answers = {QMessageBox::Yes};
  w.on_delete_playlist();
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlists"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_tracks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_entries"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 3);
  EXPECT_FALSE(A::library(w).pick_playlist_id);
  EXPECT_FALSE(A::ui(w).pick_banner->isVisibleTo(&w));
  EXPECT_EQ(message(), QStringLiteral("已删除歌单: 晨跑（源文件未动）"));
}

TEST_F(Playlists, SongAndPlaylistTargets) {
  const int64_t local = playlist(QStringLiteral("L"));
  const int64_t qq = playlist(QStringLiteral("Q"), QStringLiteral("qq"), QStringLiteral("p1"));
  MainWindow& w = window();
  // No playlist and a local playlist both give no page to open; the qq one gives a link built from
  // its external id.
  EXPECT_FALSE(w._playlist_open_target_for_current(std::nullopt));
  EXPECT_FALSE(w._playlist_open_target_for_current(local));
  EXPECT_EQ(w._playlist_open_target_for_current(qq)->url, QStringLiteral("https://y.qq.com/n/ryqq/playlist/p1"));

  struct Case {
    const char* source;
    QString status;
    const char* track_id;
    // True when the target carries the song's own id, false when it could be made without one.
    std::optional<bool> exact;  // none: no target
  };
  // An unusable id still gives netease and qq a target, marked as not exact, while xiaoyuzhou gets
  // none. A local playlist has no platform, and a song found only on the device gets no target
  // even with a good id.
  for (const Case& c : {Case{"netease", application::STATUS_PENDING, "123", true},
                        Case{"netease", application::STATUS_PENDING, "bad id", false},
                        Case{"qq", application::STATUS_MISSING, "-x", false},
                        Case{"xiaoyuzhou", application::STATUS_PENDING, "bad id", std::nullopt},
                        Case{"local", application::STATUS_MISSING, "123", std::nullopt},
                        Case{"netease", application::STATUS_DEVICE_ONLY, "123", std::nullopt}}) {
    application::PlaylistView view;
    view.source_type = QString::fromLatin1(c.source);
    // The row does not know its platform: the window takes the source type from the playlist on
    // display, so the view is set before the row is judged.
    A::ui(w).playlist_detail->set_playlist(view);
    const auto target = w._platform_open_target_for_row(row(c.status, QString::fromLatin1(c.track_id)));
    EXPECT_EQ(target.has_value(), c.exact.has_value()) << c.source << " " << c.track_id;
    if (target && c.exact) {
      EXPECT_EQ(target->has_external_id, *c.exact) << c.source;
    }
  }
  // A numeric id found earlier in this run joins a QQ Music row that has none stored.
  application::PlaylistView view;
  view.source_type = QStringLiteral("qq");
  A::ui(w).playlist_detail->set_playlist(view);
  // The key is the row's platform song id, here "mid9", and the value is what the target must
  // carry as its numeric id.
  A::library(w).qq_id_cache[QStringLiteral("mid9")] = QStringLiteral("4242");
  EXPECT_EQ(w._platform_open_target_for_row(row(application::STATUS_PENDING, "mid9"))->numeric_id,
            QStringLiteral("4242"));
}

TEST_F(Playlists, OpeningAndCopyingPagesTellsWhatHappened) {
  MainWindow& w = window();
  const auto song = *application::platform_open_target(QStringLiteral("netease"), QStringLiteral("12345"));
  const auto podcast = *application::playlist_open_target(QStringLiteral("xiaoyuzhou"), QStringLiteral("abc"));
  w._open_platform_target(song);
  EXPECT_EQ(opened_, std::vector<QString>{"https://music.163.com/#/song?id=12345"});
  EXPECT_EQ(message(), QStringLiteral("已打开网易云页面；准备好可播放文件后放进音乐库文件夹，再点「扫描」"));
  EXPECT_TRUE(infos().contains(QStringLiteral("UI 点击: 去平台打开 platform=netease exact_id=True kind=track")));
  w._open_platform_target(podcast);
  EXPECT_EQ(message(), QStringLiteral("已打开小宇宙播客页面；准备好可播放文件后放进音乐库文件夹，再点「扫描」"));

  // The system now refuses each link. The hint names the copy entry that fits the target, one
  // wording for a song and another for a playlist.
  open_answer_ = false;
  w._open_platform_target(song);
  EXPECT_EQ(message(), QStringLiteral("无法打开链接；可右键「复制歌曲链接」"));
  EXPECT_TRUE(warnings().contains(QStringLiteral("站外打开被系统拒绝: platform=netease")));
  w._open_platform_target(podcast);
  EXPECT_EQ(message(), QStringLiteral("无法打开链接；可右键「复制歌单链接」"));

  // Only https pages are handed on.
  PlatformOpenTarget odd = song;
  odd.url = QStringLiteral("file:///etc/passwd");
  opened_.clear();
  // The opener would accept again, so the refusal below can only come from the window's check of
  // the address.
  open_answer_ = true;
  w._open_platform_target(odd);
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(message(), QStringLiteral("无法打开链接；可右键「复制歌曲链接」"));

  w._copy_platform_link(podcast);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), podcast.url);
  EXPECT_EQ(message(), QStringLiteral("已复制歌单链接"));
  EXPECT_EQ(infos().last(), QStringLiteral("UI 点击: 复制歌单链接 platform=xiaoyuzhou"));
}

TEST_F(Playlists, DesktopClientStartsByCase) {
  MainWindow& w = window();
  const QString exe = QStringLiteral("/opt/qq/QQMusic.exe");
  // The two launches differ in their arguments alone: bare just starts the client, with_id also
  // tells it which song to play.
  const ClientLaunch bare{.kind = "exe", .executable = exe};
  const ClientLaunch with_id{
      .kind = "exe", .executable = exe, .args = {"/playbysongid", "cmd_count==1&&id_0==97773&&songtype_0==0"}};
  const auto qq_song =
      *application::platform_open_target(QStringLiteral("qq"), QStringLiteral("mid1"), {}, {}, QStringLiteral("97773"));
  const auto qq_list = *application::playlist_open_target(QStringLiteral("qq"), QStringLiteral("p1"));
  struct Case {
    const char* name;
    ClientLaunch launch;
    PlatformOpenTarget target;
    bool running, start_ok;
    // Starts expected before any timer fires. {{}} is one start without arguments, not an empty
    // list.
    std::vector<QStringList> starts_at_once;
    // Delays in milliseconds of the timers armed by the call.
    std::vector<int> timers;
    int checks;
    bool web;
  };
  const QStringList play = with_id.args;
  // A running client gets the play command at once. A stopped one is started bare and gets the
  // command from a timer 4000 ms later. A start that fails arms no timer and opens the web page. A
  // playlist has no command to send, so nobody asks whether the client runs.
  const Case cases[] = {
      {"running client, numeric id", with_id, qq_song, true, true, {play}, {}, 1, false},
      {"cold start, numeric id", with_id, qq_song, false, true, {{}}, {4000}, 1, false},
      {"cold start fails", with_id, qq_song, false, false, {{}}, {}, 1, true},
      {"playlist", bare, qq_list, false, true, {{}}, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The launcher and the window serve all the cases, so everything recorded is cleared before
    // the next one.
    launcher_->starts.clear();
    launcher_->checks = 0;
    launcher_->running = c.running;
    launcher_->start_ok = c.start_ok;
    timers_.clear();
    opened_.clear();
    w._open_client_target(c.target, c.launch);
    EXPECT_EQ(launcher_->starts, c.starts_at_once);
    std::vector<int> armed;
    for (const auto& t : timers_) armed.push_back(t.first);
    EXPECT_EQ(armed, c.timers);
    EXPECT_EQ(launcher_->checks, c.checks);
    EXPECT_EQ(!opened_.empty(), c.web);
    EXPECT_EQ(message().startsWith(QStringLiteral("已在QQ音乐客户端打开；")), !c.web);
    // Runs the armed timers now instead of waiting. In the cold start this sends the command that
    // was held back.
    fire_timers();
    if (!c.timers.empty()) {
      EXPECT_EQ(launcher_->starts.back(), play);
    }
  }
  const auto netease = *application::platform_open_target(QStringLiteral("netease"), QStringLiteral("5"));
  // A client reached by address goes through open_link() and never through start().
  w._open_client_target(netease, ClientLaunch{.kind = "url", .url = "orpheus://song/5"});
  EXPECT_EQ(launcher_->links, QStringList{"orpheus://song/5"});
  EXPECT_EQ(message(), QStringLiteral("已在网易云客户端打开；准备好可播放文件后放进音乐库文件夹，再点「扫描」"));
}

TEST_F(Playlists, NumericIdLookupPlaysWritesBackAndRunsOncePerSong) {
  // Inserted with a fixed id, because the log line of the write-back names the playlist by its
  // number.
  conn_->execute("INSERT INTO playlists (id, name, source_type, external_id) VALUES (7, 'Q', 'qq', 'p')");
  conn_->commit();
  storage::PlaylistEntryRepo(*conn_).replace(7, {{"mid1", "Song", "", "", 0, ""}});
  // Holds the lookup open, so the second click and the closing of the window fall while it runs.
  Latch answer;
  // Counted on the lookup's worker thread and read by the test, hence atomic.
  std::atomic<int> lookups{0};
  test::SeamScope fetch(LibrarySeams::fetch_qq_numeric_id(),
                        std::function<QString(const QString&)>([&](const QString&) {
                          ++lookups;
                          answer.wait();
                          // The blanks are deliberate: the cache and the database must hold
                          // "97773" without them.
                          return QStringLiteral(" 97773 ");
                        }));
  MainWindow& w = window();
  select(7, QStringLiteral("qq"));
  const auto song = *application::platform_open_target(QStringLiteral("qq"), QStringLiteral("mid1"));
  const ClientLaunch bare{.kind = "exe", .executable = QStringLiteral("/opt/QQMusic.exe")};
  now_ = 1000.0;
  w._open_client_target(song, bare);  // client not running: started bare, lookup begins
  EXPECT_EQ(launcher_->starts, std::vector<QStringList>{{}});
  EXPECT_EQ(launcher_->checks, 1);
  // The client is started bare once more, but the song already has a worker, so no second lookup
  // begins.
  w._open_client_target(song, bare);  // a second click while the lookup runs
  EXPECT_TRUE(infos().contains(QStringLiteral("QQ 数字 songid 解析已在进行，跳过重复请求")));
  EXPECT_EQ(A::library(w).qq_id_workers.size(), 1u);

  // The window refuses to close while a lookup runs.
  w.close();
  EXPECT_TRUE(w.isVisible() || !A::library(w).qq_id_workers.empty());
  EXPECT_EQ(message(), QStringLiteral("正在结束后台扫描，请稍候…"));

  now_ = 1001.5;  // the lookup ends 1.5 s after the cold start
  answer.release();
  // The worker leaves the map once its result was handled; the cache and the timer can be read
  // after that.
  ASSERT_TRUE(wait_until([&] { return A::library(w).qq_id_workers.empty(); }));
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(A::library(w).qq_id_cache.at(QStringLiteral("mid1")), QStringLiteral("97773"));
  EXPECT_TRUE(infos().contains(QStringLiteral("QQ 数字 songid 已回填: playlist_id=7")));
  EXPECT_EQ(conn_->query_one("SELECT external_numeric_id FROM playlist_entries")->at(0).to_text(),
            QStringLiteral("97773"));
  ASSERT_EQ(timers_.size(), 1u);  // the play command waits for the client: 4000 - 1500 ms
  EXPECT_EQ(timers_[0].first, 2500);
  fire_timers();
  EXPECT_EQ(launcher_->starts.size(), 3u);  // two bare starts, one play command
  EXPECT_EQ(launcher_->starts.back().front(), QStringLiteral("/playbysongid"));

  // Now cached: the next click sends the command itself, no lookup; 6 s late gives no wait.
  now_ = 2000.0;
  // The client is still not running, so this click arms the full wait of 4000 ms for the cached
  // id.
  w._open_client_target(song, bare);
  now_ = 2006.0;
  // False says the client was not running, and 2000.0 is when it was started. By 2006.0, 6000 ms
  // have passed: 4000 - 6000 is below zero and is held at 0.
  w._send_qq_play_command(bare.executable, QStringLiteral("1"), false, 2000.0);
  EXPECT_EQ(lookups, 1);
  ASSERT_EQ(timers_.size(), 2u);
  EXPECT_EQ(timers_[0].first, 4000);
  EXPECT_EQ(timers_[1].first, 0);
}

TEST_F(Playlists, LookupResultsThatAreNoIdOrGoNowhere) {
  MainWindow& w = window();
  const QString exe = QStringLiteral("/opt/QQMusic.exe");
  // The handler is called directly, as if a lookup had ended. "12a" is not all digits, so it is
  // neither cached nor sent to the client.
  w._on_qq_numeric_resolved(QStringLiteral("m"), QStringLiteral("12a"), exe, true, 0, 7);
  EXPECT_TRUE(warnings().contains(QStringLiteral("QQ 数字 songid 解析无结果（仅打开客户端）")));
  EXPECT_TRUE(A::library(w).qq_id_cache.empty());
  EXPECT_TRUE(launcher_->starts.empty());
  // True says the client was running, so the command goes out with no timer. Without a selected
  // playlist there is no entry to store the id in.
  w._on_qq_numeric_resolved(QStringLiteral("m"), QStringLiteral("12"), exe, true, 0, std::nullopt);
  EXPECT_TRUE(infos().contains(QStringLiteral("QQ 数字 songid 回填跳过：当前没有选中歌单")));
  // Playlist 99 does not exist, so the write-back finds no entry; that is logged and does not hold
  // back the command.
  w._on_qq_numeric_resolved(QStringLiteral("n"), QStringLiteral("13"), exe, true, 0, 99);
  EXPECT_TRUE(infos().contains(QStringLiteral("QQ 数字 songid 回填跳过：条目已不存在 playlist_id=99")));
  EXPECT_EQ(launcher_->starts.size(), 2u);  // the play command goes out all the same
  EXPECT_TRUE(infos().contains(QStringLiteral("QQ 播放命令已发送: platform=qq")));
  // A failed lookup ends in a warning that carries the error's text.
  w._on_qq_numeric_failed(QStringLiteral("m"), QStringLiteral("RuntimeError: boom"));
  EXPECT_TRUE(warnings().contains(QStringLiteral("QQ 数字 songid 解析失败（仅打开客户端）: RuntimeError: boom")));
}

}  // namespace
}  // namespace corvalen::ui
