// The playlists area: the computer playlist list (rebuilt from the database, the last chosen
// playlist restored through the settings file), its selection feeding the detail panel, the
// context menu of the list and of the detail's song table, renaming and deleting. The commands
// that create playlists and add songs are stand-ins still.
#include "ui/main_window/main_window.h"

#include "application/library/cover_folder.h"
#include "base/logging_setup.h"
#include "providers/platform/settings.h"
#include "storage/playlist_entry_repo.h"
#include "ui/playlists/playlist_panel.h"
#include "ui/playlists/playlist_row.h"
#include "ui/common/elided_label.h"
#include "ui/common/tooltip_text.h"
#include "providers/platform/redact.h"
#include "storage/playlist_repo.h"
#include "ui/common/dialogs.h"
#include "ui/main_window/guard.h"
#include "ui/main_window/library_seams.h"
#include "ui/common/message_feedback.h"
#include "ui/playlists/new_playlist_dialog.h"
#include "ui/playlists/playlist_detail.h"

#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QTabWidget>
#include <QTimer>
#include <map>

namespace corvalen::ui {
namespace {

using providers::platform::redact;

// Keeps the playlist list, the detail panel and the database in step. A command reads the current
// id from the list, asks through a dialog, writes through a storage repository and then calls
// reload_playlists, which rebuilds the rows and reselects the saved playlist. Each list item
// carries the playlist id in Qt::UserRole and its source in the role after it; the other methods
// find their playlist through these. Selection ends in _on_playlist_selected, which saves the id
// before it loads the view. One menu builder serves the list and the song table, told apart by its
// blank flag and its row.
Logger& log() { return get_log("ui"); }

}  // namespace

// ---- new playlist and cover change ----

namespace {

// The covers folder for a dialog; when it cannot be made, the dialog looks in the default
// place without creating it (only a kept image cover would be missing from its cells).
std::optional<std::filesystem::path> dialog_covers_dir() {
  try {
    return application::covers_dir();
  } catch (const std::exception& e) {
    log().warning("封面目录不可用: %s", redact(error_message(e)));
    return std::nullopt;
  }
}

// Runs the dialog through the dialogs seam; true when it was accepted.
bool run_dialog(NewPlaylistDialog& dialog) { return dialogs().exec(dialog) == QDialog::Accepted; }

}  // namespace

// Cancelling or leaving the name empty returns before the database is touched. After the insert
// the order matters: the new row exists only once the list has been rebuilt, so the reload comes
// before the selection by id.
void MainWindow::on_new_playlist() {
  log().info("UI 点击: 新建歌单");
  NewPlaylistOptions options;
  options.theme = shell_.theme;
  options.covers_dir = dialog_covers_dir();
  NewPlaylistDialog dialog(options, this);
  if (!run_dialog(dialog)) {
    log().info("新建歌单取消");
    return;
  }
  const auto [name, kind, value] = dialog.values();
  if (name.isEmpty()) {
    log().info("新建歌单跳过（名称为空）");
    return;
  }
  // Pick mode ends before the insert is tried, so it stays ended even when the insert fails.
  _exit_pick_mode();
  int64_t new_id = 0;
  try {
    auto conn = _connect();
    storage::CreatePlaylistOptions create;
    create.cover_kind = kind;
    create.cover_value = value;
    new_id = storage::PlaylistRepo(*conn).create(name, create);
  } catch (const DatabaseConstraintError& e) {
    // The handler for constraint errors stands before the one for DatabaseError, so it is tried
    // first and the user sees the message itself in a dialog.
    warning(this, QStringLiteral("创建失败"), redact(error_message(e)));
    return;
  } catch (const DatabaseError&) {
    _db_failure(QStringLiteral("新建歌单"));
    return;
  } catch (const std::system_error&) {
    _db_failure(QStringLiteral("新建歌单"));
    return;
  } catch (const std::exception& e) {
    warning(this, QStringLiteral("创建失败"), redact(error_message(e)));
    return;
  }
  reload_playlists();
  // This is false when the new id has no row, for example because reload_playlists could not read
  // the database and left the old rows standing. The playlist is stored all the same, so that case
  // is only logged.
  if (_select_playlist_id(new_id)) {
    // Set here as well, because the reload puts back the tab that was open and
    // _on_playlist_selected returns before its own switch when the view cannot be loaded.
    ui_.content_tabs->setCurrentIndex(0);
    if (QListWidgetItem* item = ui_.playlist_list->currentItem()) ui_.playlist_list->scrollToItem(item);
  } else {
    log().warning("新建歌单后未在列表中找到 id=%s", new_id);
  }
  log().info("新建歌单完成: %r 封面=%s/%s", name, kind, value);
}

// Opens the same dialog as creation, filled with the stored name and cover. The id is taken once
// at the start, so the write goes to that playlist whatever is selected by the time the dialog
// closes.
void MainWindow::on_change_cover() {
  log().info("UI 点击: 更换歌单封面");
  const std::optional<int64_t> pid = _current_playlist_id();
  if (!pid) {
    _set_status_if_idle(QStringLiteral("先选中一个电脑歌单"));
    return;
  }
  std::optional<storage::Playlist> playlist;
  // The connection handle is a temporary that lives until the end of the full expression, so it
  // outlasts the repository call that uses it.
  if (!_db_guard(QStringLiteral("更换封面"), [&] { playlist = storage::PlaylistRepo(*_connect()).get(*pid); })) return;
  // The list can still show a playlist whose record is gone; the read then succeeds but yields
  // nothing, which is a different case from a failed read.
  if (!playlist) {
    _set_status_if_idle(QStringLiteral("该歌单已不存在"));
    log().info("更换封面跳过（歌单已不存在）: id=%s", *pid);
    return;
  }
  NewPlaylistOptions options;
  options.theme = shell_.theme;
  options.name = playlist->name;
  options.cover_kind = playlist->cover_kind;
  options.cover_value = playlist->cover_value;
  options.mode = MODE_CHANGE_COVER;
  options.covers_dir = dialog_covers_dir();
  NewPlaylistDialog dialog(options, this);
  if (!run_dialog(dialog)) {
    log().info("更换封面取消: id=%s", *pid);
    return;
  }
  // The dialog returns a name in this mode too, but only the cover kind and value are written.
  const auto [unused_name, kind, value] = dialog.values();
  (void)unused_name;
  if (!_db_guard(QStringLiteral("更换封面"), [&] { storage::PlaylistRepo(*_connect()).set_cover(*pid, kind, value); }))
    return;
  reload_playlists();
  // Shown after the reload, because reselecting the playlist there shows a message of its own.
  feedback()->showMessage(QStringLiteral("已更换封面: ") + playlist->name);
  log().info("更换封面完成: id=%s kind=%s value=%s", *pid, kind, value);
}

// Works in three stages: read everything from the database, clear the list, then build the items
// and after them their widgets. The widgets on screen are touched only once the read has
// succeeded.
void MainWindow::reload_playlists() {
  std::vector<storage::Playlist> playlists;
  std::map<int64_t, int> entry_counts;  // platform and device playlists show their entries
  const bool read = _db_guard(QStringLiteral("刷新歌单"), [&] {
    auto conn = _connect();
    playlists = storage::PlaylistRepo(*conn).list();
    storage::PlaylistEntryRepo entries(*conn);
    for (const storage::Playlist& p : playlists) {
      if (p.source_type == QLatin1String("local")) continue;
      // The inner handler limits a failed count to its own playlist; without it one bad count
      // would abort the outer read and the whole refresh.
      try {
        entry_counts[p.id] = entries.counts(p.id).first;
      } catch (const DatabaseError&) {
        // this row keeps its member count
      }
    }
  });
  if (!read) return;  // nothing cleared yet: the list keeps its rows and selection

  // The folder is known before the list is cleared, so a failure here leaves no half-built list.
  std::optional<std::filesystem::path> covers;
  try {
    covers = application::covers_dir();
  } catch (const std::exception& e) {
    log().warning("封面目录不可用（歌单不显示图片封面）: %s", redact(error_message(e)));
  }

  // Clearing deletes the row widgets with their items; forget them first, so that the selection
  // change it reports never reaches a deleted row.
  playlists_.playlist_rows.clear();
  // Selecting the playlist anew below opens its tab; reading the list again (after a scan, a
  // sync, covers that came) leaves the user on the tab they are on.
  const int tab = ui_.content_tabs->currentIndex();
  // Leaves the list without a current item. The row < 0 branch of _on_playlist_selected does not
  // write the settings, so the saved id outlives the clearing and can bring the same playlist back
  // below.
  ui_.playlist_list->clear();
  std::vector<QString> sources;
  std::vector<int> counts;
  for (const storage::Playlist& p : playlists) {
    const auto counted = entry_counts.find(p.id);
    // Presence in the map decides, not the value: with a track_count of 12, a counted 30 shows 30,
    // a counted 0 shows 0, and a playlist without a count shows 12.
    const int count = counted != entry_counts.end() ? counted->second : p.track_count;
    const QString source = p.source_type.isEmpty() ? QStringLiteral("local") : p.source_type;
    sources.push_back(source);
    counts.push_back(count);
    // Passing the list as parent appends the item, so item i belongs to playlists[i]. The second
    // loop relies on that.
    auto* item = new QListWidgetItem(computer_playlist_text(p.name, count, source), ui_.playlist_list);
    item->setData(Qt::UserRole, QVariant::fromValue<qint64>(p.id));
    // Holds the source after an empty one has become "local", so _current_playlist_source can
    // answer without a query.
    item->setData(Qt::UserRole + 1, source);
    // The list takes the row height from this hint and not from the widget laid over the item
    // later, so it has to match the widget's own height.
    item->setSizeHint(QSize(1, PlaylistRow::ROW_HEIGHT));
    // The name is the user's or a platform's: shown as written and wrapped, however long.
    item->setToolTip(plain_tooltip(p.name + QLatin1Char('\n') + QString::number(count) +
                                   QStringLiteral(" 首 · 来源：") + playlist_badge(source)));
  }
  // The row widgets only once every item is in: each item added to a shown list lays out again
  // the row widgets it holds already, so adding both in turn costs the square of the rows.
  for (size_t i = 0; i < playlists.size(); ++i) {
    const storage::Playlist& p = playlists[i];
    PlaylistRowOptions options;
    options.count = counts[i];
    options.covers_dir = covers;
    auto* row = new PlaylistRow(PlaylistCard(p), *shell_.theme, options, ui_.playlist_list);
    ui_.playlist_list->setItemWidget(ui_.playlist_list->item(static_cast<int>(i)), row);
    // A borrowed pointer: the list owns the widget from setItemWidget on and deletes it with the
    // item.
    playlists_.playlist_rows[p.id] = row;
  }
  _update_import_hint(sources);

  if (!_current_playlist_id()) {
    std::optional<long long> saved;
    try {
      saved = providers::platform::load_last_playlist_id();
    } catch (const std::system_error&) {
      // an unreadable settings file counts as no saved id
    }
    // A saved id whose playlist no longer exists matches no row, and the list simply stays without
    // a selection.
    if (saved) _select_playlist_id(*saved);
  }
  ui_.content_tabs->setCurrentIndex(tab);
}

// Searches by id because row numbers change with each rebuild. When nothing matches, the selection
// is left as it was. Choosing the row that is already current reports no change in Qt, so a caller
// that needs fresh details must also refresh the panel.
bool MainWindow::_select_playlist_id(int64_t playlist_id) {
  for (int row = 0; row < ui_.playlist_list->count(); ++row) {
    const QVariant id = ui_.playlist_list->item(row)->data(Qt::UserRole);
    if (id.isValid() && id.toLongLong() == playlist_id) {
      ui_.playlist_list->setCurrentRow(row);
      return true;
    }
  }
  return false;
}

// Asks the database first, since the value kept in the list may be older. If the read fails or
// there is no record, the source of the currently selected row is used instead. A null or empty
// column counts as "local".
QString MainWindow::_playlist_source(int64_t playlist_id) {
  std::optional<storage::Row> row;
  const bool read = warn_on_db_failure("读取歌单来源失败（按左栏缓存判断）: %s", [&] {
    row = _connect()->query_one("SELECT source_type FROM playlists WHERE id = ?", {playlist_id});
  });
  if (!read || !row) return _current_playlist_source();
  const QString source = row->at(0).to_optional_text().value_or(QString());
  return source.isEmpty() ? QStringLiteral("local") : source;
}

// Takes the new row number, negative when nothing is selected. For a real row the id is saved
// first, then the view is loaded and shown, and the action states are updated at the end.
void MainWindow::_on_playlist_selected(int row) {
  if (row < 0) {
    _stop_coach_timers();
    _dismiss_coach();
    ui_.playlist_detail->set_playlist(std::nullopt);
    if (ui_.playlist_context_label) ui_.playlist_context_label->set_text(QStringLiteral("当前歌单：未选择"));
    _update_action_states();
    return;
  }
  const QListWidgetItem* item = ui_.playlist_list->item(row);
  if (!item) return;
  const int64_t pid = item->data(Qt::UserRole).toLongLong();
  // Pick mode is bound to one playlist. With 7 being picked for, a rebuild that selects 7 again
  // keeps the mode, while selecting 9 ends it.
  if (library_.pick_playlist_id && *library_.pick_playlist_id != pid) _exit_pick_mode();
  try {
    // A settings file that cannot be written costs only the memory of the choice; the playlist is
    // shown all the same.
    providers::platform::save_last_playlist_id(pid);
  } catch (const std::exception& e) {
    log().warning("保存上次歌单失败: %s", redact(error_message(e)));
  }
  std::optional<application::PlaylistView> view;
  try {
    view = application::load_playlist_view(shell_.db_path, pid);
  } catch (const std::exception&) {
    _db_failure(QStringLiteral("读取歌单"));
    return;
  }
  if (!view) {
    feedback()->showMessage(QStringLiteral("歌单读取失败"));
  } else {
    // The panel learns whether the library holds songs before it gets the empty playlist. For a
    // playlist with songs the extra query is not made.
    if (view->total == 0) ui_.playlist_detail->set_library_state(_library_has_tracks());
    ui_.playlist_detail->set_playlist(view);
    // An empty optional differs from every id, so outside pick mode this opens the first tab.
    // While songs are being picked for this very playlist, the user stays on the tab in use.
    if (library_.pick_playlist_id != pid) ui_.content_tabs->setCurrentIndex(0);
    if (ui_.playlist_context_label) {
      const QString context = QStringLiteral("当前歌单：") + view->name;
      ui_.playlist_context_label->set_text(context);
    }
    feedback()->showMessage(QStringLiteral("歌单「") + view->name + QStringLiteral("」：共 ") +
                            QString::number(view->total) + QStringLiteral(" 首，本地可用 ") +
                            QString::number(view->available));
    _arm_coach(view);
  }
  _update_action_states();
}

// Fetches at most one row, so the cost does not grow with the library. The result starts as true,
// and a failed query therefore counts as a library with songs.
bool MainWindow::_library_has_tracks() {
  bool has = true;
  warn_on_db_failure("读取曲库规模失败（按有歌处理）: %s",
                     [&] { has = _connect(true)->query_one("SELECT 1 FROM tracks LIMIT 1").has_value(); });
  return has;
}

// Starts the coach timer only for an empty local playlist, outside pick mode, with songs in the
// library and the hint not yet seen. Cancelling first keeps a coach armed for the previous
// selection from carrying over.
void MainWindow::_arm_coach(const std::optional<application::PlaylistView>& view) {
  _cancel_coach();
  if (library_.coach_pick_seen || !view) return;
  const QString source = view->source_type.isEmpty() ? QStringLiteral("local") : view->source_type;
  if (source != QLatin1String("local") || view->total != 0) return;
  // The library query stands last, so it runs only when the cheaper conditions already hold.
  if (library_.pick_playlist_id || !_library_has_tracks()) return;
  if (ui_.coach_timer) ui_.coach_timer->start();
}

std::optional<int64_t> MainWindow::_current_playlist_id() const {
  const QListWidgetItem* item = ui_.playlist_list ? ui_.playlist_list->currentItem() : nullptr;
  if (!item) return std::nullopt;
  const QVariant id = item->data(Qt::UserRole);
  // Without this check an item lacking an id would turn into id 0, because toLongLong returns 0
  // for an invalid value.
  if (!id.isValid() || id.isNull()) return std::nullopt;
  return id.toLongLong();
}

// Also answers "local" when nothing is selected, so a caller must check the current id separately,
// as _playlist_menu does before asking.
QString MainWindow::_current_playlist_source() const {
  const QListWidgetItem* item = ui_.playlist_list ? ui_.playlist_list->currentItem() : nullptr;
  const QString source = item ? item->data(Qt::UserRole + 1).toString() : QString();
  return source.isEmpty() ? QStringLiteral("local") : source;
}

// Empty both when the playlist does not exist and when the read failed; the failure is only
// logged.
std::optional<application::PlaylistBrief> MainWindow::_playlist_info(int64_t playlist_id) {
  std::optional<application::PlaylistBrief> brief;
  warn_on_db_failure("读取歌单信息失败: %s",
                     [&] { brief = application::load_playlist_brief(shell_.db_path, playlist_id); });
  return brief;
}

// ---- the context menu ----

QMenu* MainWindow::_playlist_menu(bool blank, const std::optional<application::PlaylistRow>& row) {
  // A click on the blank area drops the id even though a playlist may still be selected, so the
  // entries that act on a playlist are left out.
  const std::optional<int64_t> pid = blank ? std::nullopt : _current_playlist_id();
  auto* menu = new QMenu(this);
  menu->setToolTipsVisible(true);
  // State and rules are read once, so all entries of one menu are judged by the same moment.
  const UiState state = _ui_state();
  const auto rules = _availability_rules();

  auto entry = [this, menu](const QString& text, std::function<void()> slot) {
    QAction* action = menu->addAction(text);
    // The slot is moved into the connection, because it runs long after this helper's own
    // parameters are gone.
    connect(action, &QAction::triggered, this, [slot = std::move(slot)] { guarded("playlist menu", slot); });
    return action;
  };
  // Adds an entry and applies the availability rule named by the key. Without a key, or with a key
  // that has no rule, the entry keeps its default enabled state.
  auto act = [&](const QString& text, std::function<void()> slot, const char* key = nullptr) {
    QAction* action = entry(text, std::move(slot));
    if (key) {
      const auto it = rules.find(QString::fromLatin1(key));
      if (it != rules.end()) apply(action, it->second, state);
    }
    return action;
  };
  auto platform_block = [&](const application::PlatformOpenTarget& target, const QString& copy_text) {
    entry(target.label, [this, target] { _open_platform_target(target); })->setToolTip(target.tooltip);
    _add_client_action(menu, target);
    entry(copy_text, [this, target] { _copy_platform_link(target); });
    menu->addSeparator();
  };

  // The playlist's own link is offered only when no song row was hit; on a song row the song's
  // link takes that place.
  if (!row)
    if (const auto target = _playlist_open_target_for_current(pid))
      platform_block(*target, QStringLiteral("复制歌单链接"));
  if (const auto target = _platform_open_target_for_row(row)) platform_block(*target, QStringLiteral("复制歌曲链接"));

  act(
      QStringLiteral("导入歌单"), [this] { on_import_playlist(); }, "import_playlist");
  act(
      QStringLiteral("新建歌单"), [this] { on_new_playlist(); }, "new_playlist");
  // Hands over the id the menu was built for, which is empty on the blank area; most of the other
  // entries look up the current playlist when they run.
  act(
      QStringLiteral("下载缺失歌曲"), [this, pid] { on_download_missing(pid); }, "download_missing");
  // From here on a playlist is certain, which the dereferences of pid below depend on.
  if (!pid) return menu;

  if (_current_playlist_source() == QLatin1String("local"))
    act(
        QStringLiteral("添加歌曲…"), [this] { on_add_files(); }, "add_files");
  // Offered for playlists of any source; on_add_to_playlist itself turns down those that take no
  // songs by hand.
  act(
      QStringLiteral("加入歌单（选中曲目）"), [this] { on_add_to_playlist(); }, "add_to_playlist");
  act(
      QStringLiteral("同步到设备（一键）"), [this] { on_sync(); }, "sync");
  act(
      QStringLiteral("预览同步…"), [this] { on_preview_sync(); }, "preview_sync");
  menu->addSeparator();
  act(QStringLiteral("更换封面…"), [this] { on_change_cover(); });
  // Queries the database each time the menu is built. A failed read gives an empty address, and
  // the entry is then left out.
  if (!_playlist_cover_source(*pid).isEmpty())
    act(QStringLiteral("重新下载封面"), [this, id = *pid] { on_refresh_cover(id); });
  menu->addSeparator();
  act(QStringLiteral("重命名歌单"), [this] { on_rename_playlist(); });
  act(QStringLiteral("删除歌单"), [this] { on_delete_playlist(); });
  return menu;
}

void MainWindow::_exec_playlist_menu(QMenu* menu, const QPoint& global_pos) {
  if (auto seam = LibrarySeams::exec_menu().get())
    seam(menu, global_pos);
  else
    menu->exec(global_pos);
  // The menu is a child of the window, so without this each right click would leave one alive
  // until the window goes. Callers must not use the menu after this call.
  menu->deleteLater();
}

void MainWindow::_on_playlist_context_menu(const QPoint& pos) {
  QListWidgetItem* item = ui_.playlist_list->itemAt(pos);
  // The click's row becomes the current playlist before the menu is built for it.
  if (item) ui_.playlist_list->setCurrentItem(item);
  _exec_playlist_menu(_playlist_menu(item == nullptr), ui_.playlist_list->viewport()->mapToGlobal(pos));
}

void MainWindow::_on_playlist_detail_context(const QPoint& pos) {
  const std::optional<application::PlaylistRow> row = ui_.playlist_detail->row_at_position(pos);
  // The clicked song is selected before the menu opens, so commands that work on the selection
  // include it. A click beside the rows gives the menu of the current playlist.
  if (row) ui_.playlist_detail->ensure_row_selected(ui_.playlist_detail->row_index_at_position(pos));
  _exec_playlist_menu(_playlist_menu(false, row), ui_.playlist_detail->map_to_global(pos));
}

// ---- names and cover addresses ----

QString MainWindow::_playlist_name(int64_t playlist_id) {
  // Stays empty when the read fails, so callers can get an empty name.
  QString name;
  _db_guard(QStringLiteral("读取歌单"), [&] { name = application::load_playlist_name(shell_.db_path, playlist_id); });
  return name;
}

QString MainWindow::_playlist_cover_source(int64_t playlist_id) {
  QString url;
  warn_on_db_failure("读取封面来源失败: %s", [&] {
    const auto brief = application::load_playlist_brief(shell_.db_path, playlist_id);
    if (brief) url = brief->cover_source_url;
  });
  return url;
}

// ---- rename and delete ----

void MainWindow::on_rename_playlist() {
  log().info("UI 点击: 重命名歌单");
  const std::optional<int64_t> pid = _current_playlist_id();
  if (!pid) {
    _set_status_if_idle(QStringLiteral("先选中一个电脑歌单"));
    return;
  }
  // Read from the database, as the text of the list item also carries the count and the source.
  const QString old_name = _playlist_name(*pid);
  const std::optional<QString> answer =
      dialogs().text_input(this, QStringLiteral("重命名歌单"), QStringLiteral("新名称："), old_name);
  if (!answer) {
    log().info("重命名歌单取消");
    return;
  }
  const QString new_name = answer->trimmed();
  // The comparison uses the trimmed answer: " Rock " typed for a playlist called "Rock" ends here
  // without a write.
  if (new_name.isEmpty() || new_name == old_name) return;
  try {
    const auto conn = _connect();
    storage::PlaylistRepo(*conn).rename(*pid, new_name);
  } catch (const DatabaseConstraintError& e) {
    warning(this, QStringLiteral("重命名失败"),
            QStringLiteral("歌单「") + new_name + QStringLiteral("」已存在。\n") + redact(error_message(e)));
    return;
  } catch (const DatabaseError&) {
    _db_failure(QStringLiteral("重命名歌单"));
    return;
  } catch (const std::system_error&) {
    _db_failure(QStringLiteral("重命名歌单"));
    return;
  }
  reload_playlists();
  feedback()->showMessage(QStringLiteral("已重命名歌单: ") + old_name + QStringLiteral(" → ") + new_name);
  log().info("重命名歌单完成: id=%s %r → %r", *pid, old_name, new_name);
}

void MainWindow::on_delete_playlist() {
  log().info("UI 点击: 删除歌单");
  const std::optional<int64_t> pid = _current_playlist_id();
  if (!pid) {
    _set_status_if_idle(QStringLiteral("先选中一个电脑歌单"));
    return;
  }
  // Fetched before the deletion, because the closing message needs a name that can no longer be
  // read afterwards.
  const QString name = _playlist_name(*pid);
  if (!ask_yes_no(this, QStringLiteral("删除歌单"),
                  QStringLiteral("删除歌单「") + name +
                      QStringLiteral("」？\n只删除歌单与其成员关系；曲目源文件、设备端文件都不会被删除。"))) {
    log().info("删除歌单取消: %r", name);
    return;
  }
  if (!_db_guard(QStringLiteral("删除歌单"), [&] {
        const auto conn = _connect();
        storage::PlaylistRepo(*conn).delete_(*pid);
      }))
    return;
  // Runs only after a successful deletion, so a failed one leaves pick mode untouched. The reload
  // that follows finds no row for a saved id that was just deleted, and nothing is selected then.
  if (library_.pick_playlist_id == pid) _exit_pick_mode();
  reload_playlists();
  feedback()->showMessage(QStringLiteral("已删除歌单: ") + name + QStringLiteral("（源文件未动）"));
  log().info("删除歌单完成: id=%s name=%r", *pid, name);
}

}  // namespace corvalen::ui
