// The window's construction: state of every area, menus, the central layout and the status bar.
#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "base/paths.h"
#include "base/version.h"
#include "providers/platform/settings.h"
#include "ui/main_window/guard.h"
#include "ui/common/elided_label.h"
#include "ui/common/flash.h"
#include "ui/common/message_feedback.h"
#include "ui/library/add_songs_guidance.h"
#include "ui/common/switch.h"
#include "ui/devices/device_chip.h"
#include "ui/devices/device_synced_playlists.h"
#include "ui/library/library_filter.h"
#include "ui/library/library_view.h"
#include "ui/platforms/platform_status.h"
#include "ui/playlists/playlist_detail.h"
#include "ui/playlists/playlist_row.h"
#include "ui/common/window_fit.h"
#include "ui/common/workspace_root.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace corvalen::ui {
QString APP_VERSION() { return QString::fromLatin1(corvalen::version); }

// The constructor takes the folder of whatever database path it is given as the data folder, so
// with this path the cache folder and update_state.json end up next to corvalen.db.
std::filesystem::path _db_path() { return paths::data_dir_path() / "corvalen.db"; }

// Construction goes from state to widgets to data: the theme, stores, services and caches are set
// first because the build methods read them, then the menus and central layout are made, and then
// devices, playlists and tracks are loaded into the finished widgets. The poll timer starts after
// the first device refresh. Objects passed in through the options replace the ones the window
// would otherwise make for itself.
MainWindow::MainWindow(const std::filesystem::path& db_path, MainWindowOptions options) : QMainWindow(nullptr) {
  shell_.db_path = db_path;
  // Derived from the database path passed in, not from the default data folder, so a window opened
  // on /x/test.db reads /x/update_state.json and, unless a cache is supplied, caches under
  // /x/cache.
  const std::filesystem::path data_dir = db_path.parent_path();
  // A cache handed in by the caller is shared as it is; its own options then apply and the folder
  // under data_dir is not used.
  if (options.library_cache) {
    library_.library_cache = options.library_cache;
  } else {
    application::LibraryCacheOptions cache_options;
    cache_options.cache_dir = QString::fromStdString((data_dir / "cache").string());
    library_.library_cache = std::make_shared<application::LibraryCache>(cache_options);
  }
  // The roster asks the window for a device's panel root through this callback. It captures the
  // window itself, so the roster must not be used after the window has gone; holding it in
  // devices_ ties the two lifetimes together.
  devices_.roster = std::make_unique<application::DeviceRoster>(
      [this](const DiscoveredDevice& device) { return _device_panel_root(device); });
  scenes_.scene_prompts = std::make_unique<application::ScenePromptState>();
  // Has to be set before _build_central: the methods that build the layout dereference
  // shell_.theme without checking it.
  shell_.theme = &current_theme();
  library_.coach_pick_seen = _load_coach_pick_seen();
  platforms_.platform_store_obj = options.platform_store;
  // Falls back to a local API service when the caller supplies none, so the pointer is set in
  // either case.
  platforms_.platform_service =
      options.platform_service ? options.platform_service : std::make_shared<providers::platform::LocalApiService>();
  platforms_.platform_generation = std::make_unique<application::Generation>();
  platforms_.platform_provider_obj = options.platform_provider;
  platforms_.service_factory = std::move(options.service_factory);
  platforms_.provider_factory = std::move(options.provider_factory);

  // The download session knows nothing of the window's stores; it reaches providers, credentials,
  // the platform service and the quality setting through these four callbacks. They look things up
  // when called and capture no values now, so a login or a quality change made later is seen by
  // the next call.
  application::DownloadSessionOptions downloads;
  downloads.provider_for = [this](const QString& platform) { return _platform_provider(platform); };
  downloads.credential_for = [this](const QString& platform) { return _platform_store()->load(platform); };
  downloads.ensure_service = [this](const QString& platform) { return _ensure_platform_service(platform); };
  downloads.quality_for = [](const QString& platform) { return providers::platform::load_quality(platform); };
  // The options are moved in, so `downloads` must not be read after this line.
  sync_.downloads = std::make_unique<application::DownloadSession>(db_path, std::move(downloads));

  updates_.update_state = UpdateState::load(data_dir / "update_state.json");

  // Made and connected here but not started. While it runs it fires every 2000 ms, which lets the
  // track table fill up during a scan instead of at its end.
  library_.scan_refresh_timer = new QTimer(this);
  library_.scan_refresh_timer->setInterval(2000);
  // The handlers in this file mostly go through guarded, whose first argument is a label naming
  // the action. Passing `this` as the context object matters as well: it is what lets the
  // destructor cut lambda connections with disconnect(this).
  connect(library_.scan_refresh_timer, &QTimer::timeout, this,
          [this] { guarded("scan refresh", [this] { _refresh_tracks_during_scan(); }); });

  setWindowTitle(QStringLiteral("Corvalen | 把歌单送进游泳耳机"));
  // 1600 x 900, or less where the screen has less room (the sync button stays on screen). The
  // window manager's frame is not known before the first show, which fits the window again.
  const QScreen* shown_on = screen();
  // With no screen to measure, the window takes WINDOW_SIZE unchanged. The empty second argument
  // stands for a frame of no thickness.
  resize(shown_on ? fit_frame(QRect(QPoint(), WINDOW_SIZE), {}, shown_on->availableGeometry()).size() : WINDOW_SIZE);
  // The central layout has to exist before the lines that follow: _build_central creates the
  // platform hint label and installs the status bar that the messages and the flash label below go
  // to.
  _build_toolbar();
  _build_central();
  _refresh_platform_hint();
  // Permanent widgets are laid out in the order they are added, so the flash label comes to the
  // right of the progress bar and buttons that _add_status_widgets has already put there.
  ui_.flash_label = new FlashLabel(this);
  feedback()->addPermanentWidget(ui_.flash_label);
  feedback()->showMessage(QStringLiteral("就绪"));
  // The first load of devices, playlists and tracks waits until the widgets that display them have
  // been built.
  refresh_devices();
  reload_playlists();
  reload_tracks();
  devices_.poll_timer = new QTimer(this);
  // 10000 ms is the "about 10 seconds" that the refresh item's tooltip in the device menu
  // promises; change the two together.
  devices_.poll_timer->setInterval(10000);
  connect(devices_.poll_timer, &QTimer::timeout, this, [this] { guarded("device poll", [this] { _poll_devices(); }); });
  devices_.poll_timer->start();
  apply_app_stylesheet(shell_.theme);
  apply_native_color_scheme();
  _install_theme_watcher();
  _schedule_update_checks();
}

MainWindow::~MainWindow() {
  // The widgets are destroyed after this body, by the base class: none of their signals may reach
  // the window's handlers once its own state is going.
  for (QObject* child : findChildren<QObject*>()) child->disconnect(this);
  // The foreground worker has no parent: it is released here, once its thread has ended.
  if (tasks_.worker) {
    // The order matters. Signals are cut first so that a result arriving now finds no handler,
    // cancel then asks the job to stop, and wait holds the destructor until the thread has ended,
    // since a thread object must not be deleted while it is running.
    tasks_.worker->disconnect(this);
    tasks_.worker->cancel();
    tasks_.worker->wait();
    delete tasks_.worker;
  }
  // This worker gets no cancel, unlike the foreground one, so closing the window lasts until the
  // update job has finished by itself.
  if (updates_.update_worker) {
    updates_.update_worker->disconnect(this);
    updates_.update_worker->wait();
    delete updates_.update_worker;
  }
  // Workers parented to the window must not be destroyed while running.
  for (FuncWorker* worker : findChildren<FuncWorker*>(Qt::FindDirectChildrenOnly)) worker->wait();
}

// Fills the menu bar, and records the actions by key in ui_.actions and in creation order in
// ui_.action_order. Both are emptied first so that they describe just the actions made by this
// call.
void MainWindow::_build_toolbar() {
  ui_.actions.clear();
  ui_.action_order.clear();
  // Makes one menu entry and connects it. `key` serves both as the lookup name and as the label
  // for guarded. The connection keeps the bare pointer for as long as the action lives, so pass a
  // string literal, never the buffer of a temporary string.
  auto add = [this](QMenu* menu, const QString& text, std::function<void()> slot, const char* key,
                    const QString& tooltip = QString()) {
    auto* action = new QAction(text, this);
    connect(action, &QAction::triggered, this, [slot, key] { guarded(key, slot); });
    // Without a tooltip of its own, as with "sync" and "quit", a QAction shows its menu text as
    // the tooltip.
    if (!tooltip.isEmpty()) action->setToolTip(tooltip);
    menu->addAction(action);
    // Keys have to be unique: a second action under the same key would take the place of the first
    // here, while action_order would list the key twice.
    ui_.actions[QString::fromLatin1(key)] = action;
    ui_.action_order.push_back(QString::fromLatin1(key));
    return action;
  };
  QMenuBar* bar = menuBar();
  // The order of these calls is the order of the menus from left to right.
  QMenu* file = bar->addMenu(QStringLiteral("文件"));
  QMenu* device = bar->addMenu(QStringLiteral("设备"));
  QMenu* playlist = bar->addMenu(QStringLiteral("歌单"));
  QMenu* platform = bar->addMenu(QStringLiteral("平台"));
  QMenu* settings = bar->addMenu(QStringLiteral("设置"));
  QMenu* help = bar->addMenu(QStringLiteral("帮助"));

  add(
      file, QStringLiteral("添加文件夹"), [this] { on_add_root(); }, "add_root",
      QStringLiteral("选择音乐文件夹加入曲库（不会移动或删除文件）"));
  add(
      file, QStringLiteral("扫描音乐库"), [this] { on_scan(); }, "scan",
      QStringLiteral("扫描已添加的音乐文件夹，更新曲库"));
  add(
      file, QStringLiteral("导入平台歌单"), [this] { on_import_playlist(); }, "import_playlist");
  add(
      file, QStringLiteral("从分享链接导入歌单"), [this] { on_import_shared_playlist(); }, "import_shared",
      QStringLiteral("从网易云 / QQ音乐分享链接导入公开歌单（无需登录）"));
  add(
      file, QStringLiteral("导入我喜欢的音乐并下载"), [this] { on_prepare_device(); }, "prepare_device",
      QStringLiteral("导入「我喜欢的音乐」→ 下载未匹配歌曲 → 提示同步"));
  file->addSeparator();
  add(
      file, QStringLiteral("清理不可访问的扫描根"), [this] { on_purge_unreachable_roots(); }, "purge_roots",
      QStringLiteral("移除不存在 / 无权限 / "
                     "已空的扫描根，和所在磁盘未连接、或因文件夹无法读取而暂时保留的歌曲（只删库记录，不删磁盘文件）"));
  file->addSeparator();
  // Closes the window instead of ending the application directly, so whatever the window does on a
  // close event happens here too.
  add(
      file, QStringLiteral("退出"), [this] { close(); }, "quit");

  add(
      device, QStringLiteral("刷新设备"), [this] { _on_refresh_devices_clicked(); }, "refresh_devices",
      QStringLiteral("重新探测已连接的设备（约 10 秒自动刷新一次）"));
  add(
      device, QStringLiteral("添加自定义设备"), [this] { on_add_custom_device(); }, "add_custom_device",
      QStringLiteral("手动指定一个音乐目录作为同步目标"));
  add(
      device, QStringLiteral("移除自定义设备"), [this] { on_remove_custom_device(); }, "remove_custom_device",
      QStringLiteral("移除当前自定义设备（只删配置，不删设备文件）"));
  device->addSeparator();
  add(
      device, QStringLiteral("重置设备状态（当作新设备）…"), [this] { on_reset_device_state(); }, "reset_device_state",
      QStringLiteral("删除本机为这台设备建立的歌单索引；不会动设备里的任何文件"));
  add(
      device, QStringLiteral("将设备歌曲建为歌单…"), [this] { _on_import_selected_device(); }, "import_device_songs",
      QStringLiteral("读取设备音乐目录并建成电脑歌单（不修改设备）"));
  // The item can be chosen with no device selected: _on_cleanup_parked itself turns away a missing
  // or offline device and a running task, and the user is asked before anything is deleted.
  add(
      device, QStringLiteral("清理停放文件…"), [this] { _on_cleanup_parked(); }, "cleanup_parked",
      QStringLiteral("删除设备上不可见的停放文件，释放空间"));

  add(
      playlist, QStringLiteral("新建歌单"), [this] { on_new_playlist(); }, "new_playlist",
      QStringLiteral("新建一个空的电脑歌单"));
  add(
      playlist, QStringLiteral("加入歌单"), [this] { on_add_to_playlist(); }, "add_to_playlist",
      QStringLiteral("把曲目表中选中的歌曲加入当前电脑歌单"));
  // Runs the same on_sync as the large button in the context bar, so both follow one path.
  add(
      playlist, QStringLiteral("同步到设备（一键）"), [this] { on_sync(); }, "sync");
  add(
      playlist, QStringLiteral("预览同步…"), [this] { on_preview_sync(); }, "preview_sync",
      QStringLiteral("先预览同步计划（可勾选删除设备文件）再执行"));

  add(
      platform, QStringLiteral("平台账号"), [this] { on_platform_account(); }, "platform_account",
      QStringLiteral("扫码登录 / 退出平台账号（网易云 / QQ音乐 / 小宇宙）"));
  add(
      settings, QStringLiteral("显示设置…"), [this] { on_display_settings(); }, "display_settings",
      QStringLiteral("外观：跟随系统 / 浅色 / 深色"));
  add(
      help, QStringLiteral("检查更新…"), [this] { on_check_updates(); }, "check_updates",
      QStringLiteral("检查并安装新版本"));
  add(
      help, QStringLiteral("诊断日志"), [this] { on_show_logs(); }, "logs", QStringLiteral("打开诊断日志与提示"));
  add(
      help, QStringLiteral("图片来源…"), [this] { on_cover_credits(); }, "cover_credits",
      QStringLiteral("设备歌单封面所用图片的作者与许可"));

  // A QMenu does not show its actions' tooltips by default; without this the texts given to add
  // above would never appear in the menus. A new menu has to be added to this list.
  for (QMenu* menu : {file, device, playlist, platform, settings, help}) menu->setToolTipsVisible(true);
}

// Builds a stack of two pages, the workspace and the feedback page, and then the status bar. The
// workspace holds the context bar above a splitter with the playlist pane on the left and the
// content tabs on the right. Widgets are made without a parent and get their owner when they are
// added to a layout, splitter or stack.
void MainWindow::_build_central() {
  const Theme& t = *shell_.theme;
  auto* splitter = new QSplitter(Qt::Horizontal);
  auto* root = new WorkspaceRoot(splitter);
  ui_.workspace_root = root;
  ui_.content_splitter = splitter;
  auto* root_layout = new QVBoxLayout(root);
  root_layout->setContentsMargins(t.page_margin_h, t.page_margin_v, t.page_margin_h, t.page_margin_v);
  root_layout->setSpacing(t.space_lg);
  root_layout->addWidget(_build_context_bar());
  splitter->setObjectName(QStringLiteral("mainContentSplitter"));
  QWidget* playlist_page = _build_playlist_pane();
  auto* workspace = new QWidget;
  auto* workspace_layout = new QVBoxLayout(workspace);
  workspace_layout->setContentsMargins(0, 0, 0, 0);
  workspace_layout->setSpacing(t.space_xs);
  // Does not return the tab widget but leaves it in ui_.content_tabs, which is why the next line
  // can place it.
  _build_content_tabs(workspace);
  workspace_layout->addWidget(ui_.content_tabs, 1);
  splitter->addWidget(playlist_page);
  splitter->addWidget(workspace);
  // The splitter treats these as proportions once it has its real width: 280 of 1100 is about a
  // quarter. In a width of 1540, leaving aside the handle and minimum widths, the panes get 392
  // and 1148.
  splitter->setSizes({280, 820});
  root_layout->addWidget(splitter, 1);

  ui_.page_stack = new QStackedWidget;
  // The first page added to a QStackedWidget becomes the current one, so the window opens on the
  // workspace.
  ui_.page_stack->addWidget(root);
  ui_.feedback_page = new FeedbackPage;
  ui_.page_stack->addWidget(ui_.feedback_page);
  setCentralWidget(ui_.page_stack);

  // The status bar must be in place before _add_status_widgets puts widgets on it, and
  // _build_coach needs the tab bar of ui_.content_tabs, built above.
  _install_status_bar();
  _build_coach();
  _add_status_widgets();
}

// Lays out the bar from left to right: platform accounts, the current playlist, then the target
// device and the sync button. The widget is returned without a parent; the caller's addWidget
// takes ownership.
QWidget* MainWindow::_build_context_bar() {
  const Theme& t = *shell_.theme;
  auto* bar = new QWidget;
  ui_.context_bar = bar;
  bar->setObjectName(QStringLiteral("contextBar"));
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(t.space_lg, 10, t.space_lg, 10);
  layout->setSpacing(t.space_md);

  auto* platform_label = new QLabel(QStringLiteral("音乐平台"));
  platform_label->setObjectName(QStringLiteral("contextFieldLabel"));
  layout->addWidget(platform_label);
  // Belongs to the bar but has no place in its layout; it starts hidden and takes up no room.
  ui_.platform_hint = new QLabel(QString(), bar);
  ui_.platform_hint->setObjectName(QStringLiteral("platformLoginHint"));
  ui_.platform_hint->hide();
  ui_.platform_status_bar = new PlatformStatusBar(t, bar);
  ui_.platform_status_bar->setObjectName(QStringLiteral("platformStatusBar"));
  ui_.platform_status_bar->setToolTip(QStringLiteral("点击图标管理音乐平台账号"));
  // The inner lambda borrows platform_id by reference, so guarded has to run it before returning.
  // The same holds for the other handlers here that capture with [&].
  connect(ui_.platform_status_bar, &PlatformStatusBar::icon_clicked, this, [this](const QString& platform_id) {
    guarded("platform icon", [&] { _open_platform_account(platform_id); });
  });
  layout->addWidget(ui_.platform_status_bar);
  layout->addSpacing(4);
  layout->addWidget(_bar_separator());
  layout->addSpacing(4);
  ui_.playlist_context_label = new ElidedLabel();  // "当前歌单：" and a name of any length
  ui_.playlist_context_label->set_text(QStringLiteral("当前歌单：未选择"));
  ui_.playlist_context_label->setObjectName(QStringLiteral("contextFieldLabel"));
  ui_.playlist_context_label->setAlignment(Qt::AlignCenter);
  ui_.playlist_context_label->setMinimumWidth(80);
  // The label's wish for width is ignored, so a long playlist name is cut short instead of
  // widening the window. The minimum of 80 keeps it from vanishing, and the stretch factor below
  // gives it the room the other widgets leave.
  ui_.playlist_context_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  layout->addWidget(ui_.playlist_context_label, 1);
  layout->addSpacing(4);
  layout->addWidget(_bar_separator());
  layout->addSpacing(4);
  auto* target_label = new QLabel(QStringLiteral("同步到"));
  target_label->setObjectName(QStringLiteral("contextFieldLabel"));
  layout->addWidget(target_label);
  ui_.device_chip = new DeviceChip(t);
  // The bar is built before the constructor's first refresh_devices, so the chip starts out as
  // detecting instead of claiming that there is no device.
  ui_.device_chip->set_detecting(true);
  ui_.device_chip->setToolTip(QStringLiteral("正在探测设备…"));
  connect(ui_.device_chip, &DeviceChip::clicked, this,
          [this] { guarded("device chip", [this] { _show_device_menu(); }); });
  layout->addWidget(ui_.device_chip);
  layout->addSpacing(4);
  ui_.btn_sync_devices = new QPushButton(QStringLiteral("同步当前歌单到设备"));
  ui_.btn_sync_devices->setObjectName(QStringLiteral("primaryAction"));
  ui_.btn_sync_devices->setToolTip(QStringLiteral("一键同步：缺歌自动下载 → 直接写入设备（不删除设备上已有文件）"));
  connect(ui_.btn_sync_devices, &QPushButton::clicked, this, [this] { guarded("sync", [this] { on_sync(); }); });
  layout->addWidget(ui_.btn_sync_devices);
  return bar;
}

// Stacks the title row, the import button with its hint, the computer's playlists and the panel of
// playlists on the device. The widgets here only report what the user did; the window's handlers
// do the work.
QWidget* MainWindow::_build_playlist_pane() {
  const Theme& t = *shell_.theme;
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("playlistPane"));
  // Has Qt paint a background from the stylesheet for this plain container widget.
  page->setAttribute(Qt::WA_StyledBackground, true);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(t.space_lg, t.space_lg, t.space_lg, t.space_lg);
  layout->setSpacing(t.space_md);

  auto* header = new QHBoxLayout;
  header->setSpacing(t.space_sm);
  ui_.computer_playlist_title = new QLabel(QStringLiteral("电脑歌单"));
  ui_.computer_playlist_title->setObjectName(QStringLiteral("sectionTitle"));
  ui_.computer_playlist_title->setToolTip(
      QStringLiteral("选中歌单后，右侧直接显示完整曲目；右键可下载、预览、重命名或删除"));
  header->addWidget(ui_.computer_playlist_title);
  // Takes up the spare width, so the title stays at the left and the "new" button at the right
  // edge.
  header->addStretch();
  ui_.btn_new_playlist = new QPushButton(QStringLiteral("新建"));
  ui_.btn_new_playlist->setToolTip(QStringLiteral("新建电脑歌单"));
  connect(ui_.btn_new_playlist, &QPushButton::clicked, this,
          [this] { guarded("new playlist", [this] { on_new_playlist(); }); });
  header->addWidget(ui_.btn_new_playlist);
  layout->addLayout(header);

  ui_.btn_import_playlist = new QPushButton(QStringLiteral("导入歌单"));
  ui_.btn_import_playlist->setObjectName(QStringLiteral("importPlaylistPrimary"));
  ui_.btn_import_playlist->setAccessibleName(QStringLiteral("导入歌单或播客"));
  ui_.btn_import_playlist->setToolTip(_import_tooltip());
  ui_.btn_import_playlist->setIcon(_import_icon());
  ui_.btn_import_playlist->setIconSize(QSize(16, 16));
  ui_.btn_import_playlist->setFixedHeight(40);
  ui_.btn_import_playlist->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The style text is worked out from the theme in force now. A later theme does not reach it
  // unless the text is made and set again; the hint's style below is the same.
  ui_.btn_import_playlist->setStyleSheet(guide_button_qss(t));
  connect(ui_.btn_import_playlist, &QPushButton::clicked, this,
          [this] { guarded("import playlist", [this] { on_import_playlist(); }); });
  layout->addWidget(ui_.btn_import_playlist);

  ui_.import_hint = new QLabel(IMPORT_HINT);
  ui_.import_hint->setObjectName(QStringLiteral("importPlaylistHint"));
  ui_.import_hint->setWordWrap(true);
  ui_.import_hint->setContentsMargins(2, 0, 2, 0);
  ui_.import_hint->setStyleSheet(hint_qss(t));
  layout->addWidget(ui_.import_hint);

  ui_.playlist_list = new QListWidget;
  ui_.playlist_list->setObjectName(QStringLiteral("computerPlaylistList"));
  ui_.playlist_list->setToolTip(QStringLiteral("选中歌单，右侧会显示全部歌曲和处理状态"));
  ui_.playlist_list->setMinimumWidth(240);
  // setItemDelegate does not take ownership, so the list is given as the delegate's parent to have
  // it deleted along with the list.
  ui_.playlist_list->setItemDelegate(new PlaylistItemDelegate(ui_.playlist_list));
  ui_.playlist_list->setSelectionMode(QAbstractItemView::SingleSelection);
  // Needed for the customContextMenuRequested signal connected below; with the default policy Qt
  // would not emit it.
  ui_.playlist_list->setContextMenuPolicy(Qt::CustomContextMenu);
  // Qt reports row -1 when the list has no current item, for instance after it is cleared, so the
  // handler has to cope with that as well as with real rows.
  connect(ui_.playlist_list, &QListWidget::currentRowChanged, this,
          [this](int row) { guarded("playlist selected", [&] { _on_playlist_selected(row); }); });
  // For item views the position is in the coordinates of the viewport, so it must be mapped from
  // there, not from the list widget, to place a menu on the screen.
  connect(ui_.playlist_list, &QListWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { guarded("playlist menu", [&] { _on_playlist_context_menu(pos); }); });
  // With stretch 1 the list takes the spare height, and the device panel beneath it keeps to the
  // height it asks for.
  layout->addWidget(ui_.playlist_list, 1);

  auto* panel = new DeviceSyncedPlaylists(t);
  ui_.device_playlists = panel;
  connect(panel, &DeviceSyncedPlaylists::view_all_requested, this,
          [this] { guarded("view all", [this] { _on_view_all_device_playlists(); }); });
  connect(panel, &DeviceSyncedPlaylists::backup_activated, this,
          [this](const QString& id) { guarded("backup", [&] { _on_device_playlist_activated(id); }); });
  connect(panel, &DeviceSyncedPlaylists::delete_requested, this, [this](const QString& id, const QString& scope) {
    guarded("delete backup", [&] { _on_device_playlist_delete_requested(id, scope); });
  });
  connect(panel, &DeviceSyncedPlaylists::add_device_requested, this,
          [this] { guarded("add device", [this] { on_add_custom_device(); }); });
  connect(panel, &DeviceSyncedPlaylists::retry_requested, this,
          [this] { guarded("retry", [this] { _on_retry_device_playlists(); }); });
  connect(panel, &DeviceSyncedPlaylists::initialize_requested, this,
          [this] { guarded("initialize", [this] { _on_initialize_device(); }); });
  // Passes on the playlist's id and its new check state, so the handler does not need to read the
  // panel again.
  connect(panel, &DeviceSyncedPlaylists::scene_check_changed, this, [this](const QString& id, bool checked) {
    guarded("scene check", [&] { _on_scene_check_changed(id, checked); });
  });
  connect(panel, &DeviceSyncedPlaylists::mode_changed, this,
          [this](const QString& mode) { guarded("scene mode", [&] { _on_scene_mode_changed(mode); }); });
  connect(panel, &DeviceSyncedPlaylists::recovery_requested, this,
          [this] { guarded("scene recovery warning", [this] { _on_scene_recovery_warning_clicked(); }); });
  connect(panel, &DeviceSyncedPlaylists::status_message_requested, this,
          [this](const QString& message) { guarded("status", [&] { _show_status_message(message); }); });
  connect(panel, &DeviceSyncedPlaylists::guide_seen, this, [this](const devices::DeviceFolders& folders) {
    guarded("scene guide seen", [&] { _on_scene_guide_seen(folders); });
  });
  layout->addWidget(panel);
  return page;
}

// Makes the tab widget with the playlist's songs at index 0 and the computer's music library at
// index 1. These indexes are what _on_content_tab_changed receives, so inserting a tab or changing
// the order affects that handler.
void MainWindow::_build_content_tabs(QWidget*) {
  const Theme& t = *shell_.theme;
  ui_.content_tabs = new QTabWidget;
  ui_.content_tabs->setObjectName(QStringLiteral("contentTabs"));

  ui_.playlist_detail = new PlaylistDetail;
  connect(ui_.playlist_detail, &PlaylistDetail::context_requested, this,
          [this](const QPoint& pos) { guarded("detail menu", [&] { _on_playlist_detail_context(pos); }); });
  connect(ui_.playlist_detail, &PlaylistDetail::add_from_library_requested, this,
          [this] { guarded("add from library", [this] { on_add_songs_from_library(); }); });
  connect(ui_.playlist_detail, &PlaylistDetail::add_folder_requested, this,
          [this] { guarded("add folder", [this] { on_add_root(); }); });
  ui_.content_tabs->addTab(ui_.playlist_detail, QStringLiteral("歌单歌曲"));

  auto* music_page = new QWidget;
  auto* mv = new QVBoxLayout(music_page);
  mv->setContentsMargins(t.space_xl, t.space_md, t.space_xl, t.space_lg);
  mv->setSpacing(t.space_sm);
  ui_.pick_banner = new PickBanner(t);
  // Hidden widgets take no room in the layout, so the library header sits at the top until the
  // banner is shown.
  ui_.pick_banner->hide();
  connect(ui_.pick_banner, &PickBanner::done_requested, this,
          [this] { guarded("pick done", [this] { _finish_pick_mode(); }); });
  mv->addWidget(ui_.pick_banner);

  auto* lib_header = new QHBoxLayout;
  ui_.lib_title = new QLabel(QStringLiteral("我的音乐库"));
  ui_.lib_title->setObjectName(QStringLiteral("sectionTitle"));
  ui_.lib_title->setToolTip(QStringLiteral("双击曲目加入当前歌单；右键批量全选/取消全选/反选/加入歌单"));
  lib_header->addWidget(ui_.lib_title);
  ui_.search_edit = new QLineEdit;
  ui_.search_edit->setObjectName(QStringLiteral("librarySearch"));
  ui_.search_edit->setPlaceholderText(QStringLiteral("搜索标题、艺术家或专辑"));
  ui_.search_edit->setClearButtonEnabled(true);
  ui_.search_edit->setFixedWidth(220);
  ui_.search_edit->setToolTip(QStringLiteral("按标题/艺术家/专辑/路径过滤曲库；不影响扫描与同步"));
  ui_.search_timer = new QTimer(this);
  ui_.search_timer->setSingleShot(true);
  // Together with the textChanged connection below this puts off the search until typing pauses:
  // start() on a running timer begins the 250 ms again. Keys pressed at 0, 100 and 200 ms lead to
  // one search at 450 ms, not three.
  ui_.search_timer->setInterval(250);
  connect(ui_.search_timer, &QTimer::timeout, this,
          [this] { guarded("library search", [this] { _apply_library_search(); }); });
  connect(ui_.search_edit, &QLineEdit::textChanged, this, [this](const QString&) { ui_.search_timer->start(); });
  lib_header->addWidget(ui_.search_edit);
  ui_.btn_scan = new QPushButton(QStringLiteral("扫描"));
  ui_.btn_scan->setToolTip(QStringLiteral("重新扫描全部音乐文件夹（「目录过滤」只影响显示，不影响同步）"));
  connect(ui_.btn_scan, &QPushButton::clicked, this, [this] { guarded("scan", [this] { on_scan(); }); });
  lib_header->addWidget(ui_.btn_scan);
  ui_.btn_add_root = new QPushButton(QStringLiteral("添加文件夹"));
  ui_.btn_add_root->setToolTip(QStringLiteral("添加一个音乐文件夹作为扫描根"));
  connect(ui_.btn_add_root, &QPushButton::clicked, this, [this] { guarded("add root", [this] { on_add_root(); }); });
  lib_header->addWidget(ui_.btn_add_root);
  ui_.btn_filter_toggle = new QPushButton(QStringLiteral("目录过滤"));
  // Has to be checkable for the toggled signal used below to fire on a click. The button starts
  // unchecked and the filter panel starts hidden, so the two agree from the beginning.
  ui_.btn_filter_toggle->setCheckable(true);
  ui_.btn_filter_toggle->setToolTip(QStringLiteral("展开高级目录过滤；取消勾选只隐藏视图，不删除曲目、不影响同步"));
  lib_header->addWidget(ui_.btn_filter_toggle);
  lib_header->addStretch();
  ui_.chk_dedupe = new SwitchCheckBox(QStringLiteral("去重 (1) 副本"), t);
  ui_.chk_dedupe->setChecked(true);
  ui_.chk_dedupe->setToolTip(QStringLiteral("扫描时过滤文件名仅有 (1) 等副本后缀差异的重复条目（保留无后缀原版）"));
  lib_header->addWidget(ui_.chk_dedupe);
  mv->addLayout(lib_header);

  ui_.folder_filter = new LibraryFilterPanel;
  connect(ui_.folder_filter, &LibraryFilterPanel::filter_changed, this,
          [this] { guarded("folder filter", [this] { _on_folder_filter_changed(); }); });
  connect(ui_.folder_filter, &LibraryFilterPanel::remove_root_requested, this,
          [this](const QString& root) { guarded("remove root", [&] { on_remove_root(root); }); });
  connect(ui_.folder_filter, &LibraryFilterPanel::rescan_requested, this,
          [this] { guarded("rescan", [this] { on_scan(); }); });
  ui_.folder_filter->hide();
  connect(ui_.btn_filter_toggle, &QPushButton::toggled, this,
          [this](bool expanded) { guarded("filter toggle", [&] { _on_filter_toggle(expanded); }); });
  mv->addWidget(ui_.folder_filter);

  // Sorting is reported through a callback passed to the constructor, not through a signal
  // connected afterwards like the table's other events.
  auto* table =
      new LibraryTable(SortCallback{this, [this] { guarded("library sort", [this] { _on_library_sort_changed(); }); }});
  // Both names point to the same table; replacing the table means setting both.
  ui_.library_view = table;
  ui_.track_table = table;
  table->setObjectName(QStringLiteral("libraryTable"));
  connect(table, &QTableWidget::itemDoubleClicked, this,
          [this](QTableWidgetItem* item) { guarded("track double click", [&] { _on_track_double_click(item); }); });
  table->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(table, &QTableWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { guarded("track menu", [&] { _on_track_context_menu(pos); }); });
  table->setToolTip(
      QStringLiteral("同步规则：FLAC 直接复制、其余转 MP3 320k；设备端平铺，保留原文件名（同名冲突加 -N）"));
  // The signal comes from the selection model, not from the table, so it is tied to the model in
  // place now. This handler is connected directly, without guarded.
  connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &MainWindow::_on_track_selection_changed);
  mv->addWidget(table);
  ui_.library_row_limit = new QLabel;
  ui_.library_row_limit->setObjectName(QStringLiteral("libraryRowLimit"));
  // By default a QLabel guesses whether its text is rich text; with plain text, characters such as
  // "<" are shown as they are.
  ui_.library_row_limit->setTextFormat(Qt::PlainText);
  // The limit is filled in from the constant, so the tooltip keeps up when the constant changes.
  ui_.library_row_limit->setToolTip(
      QStringLiteral("曲目表最多显示 %1 首；用搜索、目录过滤或点表头排序找到其余曲目").arg(TRACK_TABLE_MAX_ROWS));
  ui_.library_row_limit->hide();
  mv->addWidget(ui_.library_row_limit);
  ui_.content_tabs->addTab(music_page, QStringLiteral("电脑音乐"));
  // Connected after both tabs are in. Adding the first tab already changes the current index from
  // -1 to 0, and an earlier connection would have run the handler while the library page was still
  // unbuilt.
  connect(ui_.content_tabs, &QTabWidget::currentChanged, this,
          [this](int index) { guarded("tab changed", [&] { _on_content_tab_changed(index); }); });
}

// Prepares the hint bubble and its two one-shot timers, 3 seconds for the attempt to show it and 8
// seconds for dismissing it. Neither timer is started here. The bubble is a child of the window
// and belongs to no layout, so it can lie over the other widgets.
void MainWindow::_build_coach() {
  ui_.coach_bubble = new CoachBubble(*shell_.theme, this);
  ui_.coach_bubble->hide();
  connect(ui_.coach_bubble, &CoachBubble::dismissed, this,
          [this] { guarded("coach dismissed", [this] { _on_coach_dismissed(); }); });
  ui_.coach_timer = new QTimer(this);
  ui_.coach_timer->setSingleShot(true);
  ui_.coach_timer->setInterval(3000);
  connect(ui_.coach_timer, &QTimer::timeout, this, [this] { guarded("coach", [this] { _maybe_show_coach(); }); });
  ui_.coach_hide_timer = new QTimer(this);
  ui_.coach_hide_timer->setSingleShot(true);
  ui_.coach_hide_timer->setInterval(8000);
  connect(ui_.coach_hide_timer, &QTimer::timeout, this,
          [this] { guarded("coach hide", [this] { _dismiss_coach(); }); });
  // tabBarClicked also fires for a click on the tab that is already open, which currentChanged
  // would not report, so such a click cancels the hint too. The index is of no interest here.
  connect(ui_.content_tabs->tabBar(), &QTabBar::tabBarClicked, this,
          [this](int) { guarded("tab bar", [this] { _cancel_coach(); }); });
}

// setStatusBar hands ownership to the window. This must come before any use of feedback() during
// construction.
void MainWindow::_install_status_bar() {
  ui_.status = new MessageFeedback(this);
  setStatusBar(ui_.status);
  const Theme& t = *shell_.theme;
  ui_.status->setContentsMargins(t.page_margin_h, 0, t.page_margin_h, 0);
}

// Adds the progress bar, abort, update, the two log buttons and the log toggle in that order,
// which is their order from left to right. The progress bar, abort, update and the two log buttons
// start hidden; only the toggle is visible from the start.
void MainWindow::_add_status_widgets() {
  MessageFeedback* bar = feedback();
  ui_.progress = new QProgressBar;
  ui_.progress->setMaximumWidth(260);
  ui_.progress->hide();
  bar->addPermanentWidget(ui_.progress);

  // The caption for an empty task name is stored in tasks_ as well as shown on the button, so the
  // two start out equal.
  tasks_.abort_text = abort_text(QString());
  ui_.btn_abort = new QPushButton(tasks_.abort_text);
  // Start state with no task: nothing to abort and no abort asked for, in step with the hidden
  // button.
  tasks_.abort_available = false;
  tasks_.abort_requested = false;
  ui_.btn_abort->hide();
  ui_.btn_abort->setAutoDefault(false);
  ui_.btn_abort->setToolTip(QStringLiteral("停止当前任务；已完成的部分保留，未完成的不会写坏"));
  connect(ui_.btn_abort, &QPushButton::clicked, this, &MainWindow::_on_abort_task);
  bar->addPermanentWidget(ui_.btn_abort);

  ui_.btn_update = new QPushButton;
  ui_.btn_update->hide();
  ui_.btn_update->setToolTip(QStringLiteral("发现新版本：查看更新说明并下载"));
  connect(ui_.btn_update, &QPushButton::clicked, this,
          [this] { guarded("open update", [this] { on_open_update(); }); });
  bar->addPermanentWidget(ui_.btn_update);

  ui_.btn_refresh_logs = new QPushButton(QStringLiteral("刷新日志"));
  ui_.btn_refresh_logs->setToolTip(QStringLiteral("重新读取提示历史与最近运行日志"));
  connect(ui_.btn_refresh_logs, &QPushButton::clicked, this, &MainWindow::on_show_logs);
  ui_.btn_copy_logs = new QPushButton(QStringLiteral("复制最新50行"));
  ui_.btn_copy_logs->setToolTip(QStringLiteral("把当前日志与提示页面的末尾 50 行复制到剪贴板"));
  connect(ui_.btn_copy_logs, &QPushButton::clicked, this, &MainWindow::on_copy_latest_feedback);
  ui_.btn_refresh_logs->hide();
  bar->addPermanentWidget(ui_.btn_refresh_logs);
  ui_.btn_copy_logs->hide();
  bar->addPermanentWidget(ui_.btn_copy_logs);

  ui_.btn_logs = new QPushButton(QStringLiteral("< 展开日志与提示"));
  ui_.btn_logs->setCheckable(true);
  ui_.btn_logs->setToolTip(QStringLiteral("展开提示历史与运行日志；再点一次收起，回到刚才的页面"));
  // toggled follows the check state, not the mouse, so calling setChecked with a new value from
  // code opens or closes the feedback page as well.
  connect(ui_.btn_logs, &QPushButton::toggled, this, &MainWindow::_toggle_feedback);
  bar->addPermanentWidget(ui_.btn_logs);
}

}  // namespace corvalen::ui
