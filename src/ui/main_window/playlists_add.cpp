// The playlists area, adding library songs by hand: the "加入歌单" command, the library table's
// context menu with its selection tools and batch add, the double click, the one routine they
// all end in, and the gate that lets only the computer's own playlists take songs by hand (the
// detail of a platform or device playlist lists its stored entries, so a member added by hand
// would be reported and never shown).
#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "providers/platform/redact.h"
#include "storage/playlist_repo.h"
#include "ui/common/dialogs.h"
#include "ui/library/library_view.h"
#include "ui/main_window/library_seams.h"
#include "ui/common/message_feedback.h"
#include "ui/playlists/playlist_detail.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QMenu>
#include <algorithm>
#include <set>

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui"); }

const QString REFUSAL = QStringLiteral("平台/设备歌单不支持手动加歌；平台歌单请在导入时勾选「同时下载未匹配」。");

}  // namespace

std::set<int> MainWindow::_selected_track_rows() const {
  std::set<int> rows;
  for (const QModelIndex& index : ui_.track_table->selectionModel()->selectedIndexes()) rows.insert(index.row());
  return rows;
}

void MainWindow::on_add_to_playlist() {
  log().info("UI 点击: 加入歌单");
  const std::optional<int64_t> pid = _current_playlist_id();
  if (!pid) {
    information(this, QStringLiteral("提示"), QStringLiteral("先在左侧选择一个歌单"));
    return;
  }
  if (!_manual_add_allowed(*pid)) return;
  const std::set<int> rows = _selected_track_rows();
  if (rows.empty()) {
    information(this, QStringLiteral("提示"), QStringLiteral("先在表格中选择曲目"));
    return;
  }
  _add_rows_to_playlist(*pid, rows);
}

void MainWindow::_on_track_context_menu(const QPoint& pos) {
  auto* menu = new QMenu(this);
  menu->addAction(QStringLiteral("全选"), this, [this] { on_select_all(); });
  menu->addAction(QStringLiteral("取消全选"), this, [this] { on_deselect_all(); });
  menu->addAction(QStringLiteral("反选"), this, [this] { on_invert_selection(); });
  menu->addSeparator();
  menu->addAction(QStringLiteral("批量添加到当前歌单"), this, [this] { on_batch_add_to_playlist(); });
  _exec_playlist_menu(menu, ui_.track_table->viewport()->mapToGlobal(pos));
}

void MainWindow::on_select_all() {
  log().info("UI 点击: 曲目全选");
  ui_.track_table->selectAll();
}

void MainWindow::on_deselect_all() {
  log().info("UI 点击: 曲目取消全选");
  ui_.track_table->clearSelection();
}

void MainWindow::on_invert_selection() {
  log().info("UI 点击: 曲目反选");
  const std::set<int> selected = _selected_track_rows();
  QItemSelectionModel* model = ui_.track_table->selectionModel();
  model->clearSelection();
  const int columns = ui_.track_table->columnCount();
  for (int r = 0; r < ui_.track_table->rowCount(); ++r) {
    if (selected.count(r)) continue;
    const QItemSelection row(ui_.track_table->model()->index(r, 0), ui_.track_table->model()->index(r, columns - 1));
    model->select(row, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
}

void MainWindow::on_batch_add_to_playlist() {
  log().info("UI 点击: 批量添加到歌单");
  const std::set<int> rows = _selected_track_rows();
  if (rows.empty()) {
    information(this, QStringLiteral("提示"), QStringLiteral("先选中要添加的曲目（右键可全选）"));
    return;
  }
  const std::optional<int64_t> pid = _current_playlist_id();
  if (!pid) {
    information(this, QStringLiteral("提示"), QStringLiteral("先选择一个歌单，再批量添加"));
    return;
  }
  _add_rows_to_playlist(*pid, rows);
}

void MainWindow::_on_track_double_click(QTableWidgetItem* item) {
  if (!item) return;
  const std::optional<int64_t> pid = library_.pick_playlist_id ? library_.pick_playlist_id : _current_playlist_id();
  if (!pid) {
    log().info("UI 点击: 双击曲目（未选歌单，忽略）");
    information(this, QStringLiteral("提示"), QStringLiteral("先选择一个歌单，再双击曲目"));
    return;
  }
  log().info("UI 点击: 双击曲目加入歌单（行 %d）", item->row());
  _add_rows_to_playlist(*pid, {item->row()});
}

void MainWindow::_add_rows_to_playlist(int64_t pid, const std::set<int>& rows) {
  if (!_manual_add_allowed(pid)) return;
  const std::vector<int64_t> track_ids =
      ui_.track_table->track_ids_for_rows(std::vector<int>(rows.begin(), rows.end()));
  if (track_ids.empty()) {
    log().info("UI 加入歌单: 选中行无主键（表格未装载数据），跳过");
    return;
  }
  // One transaction for the whole batch: a commit per song costs seconds for a few hundred songs
  // on a slow disk. A failing add is undone alone and the songs added before it are committed,
  // so they stay in the playlist as they would with one commit each.
  int64_t added = 0;
  const bool written = _db_guard(QStringLiteral("加入歌单"), [&] {
    auto conn = _connect();
    const char* count_sql = "SELECT COUNT(*) AS n FROM playlist_tracks WHERE playlist_id = ?";
    const int64_t before = conn->query_one(count_sql, {pid})->at(0).to_int();
    storage::PlaylistRepo repo(*conn);
    conn->begin_immediate();
    repo.add_tracks(pid, track_ids);
    added = conn->query_one(count_sql, {pid})->at(0).to_int() - before;
  });
  if (!written) return;
  reload_playlists();
  _select_playlist_id(pid);
  QString text;
  if (library_.pick_playlist_id == pid) {
    library_.pick_added += static_cast<int>(added);
    text = QStringLiteral("已加入「") + _playlist_name(pid) + QStringLiteral("」：") +
           QString::number(library_.pick_added) + QStringLiteral(" 首");
  } else if (added > 0) {
    text = QStringLiteral("已加入 ") + QString::number(added) + QStringLiteral(" 首到歌单 [") + QString::number(pid) +
           QStringLiteral("]");
  } else {
    text = QStringLiteral("这些歌曲已在歌单中，没有新增");
  }
  feedback()->showMessage(text);
  if (_current_playlist_id() == pid) _refresh_playlist_detail();
}

bool MainWindow::_manual_add_allowed(int64_t playlist_id) {
  if (_playlist_source(playlist_id) == QLatin1String("local")) return true;
  _reject_platform_add();
  return false;
}

void MainWindow::_reject_platform_add() {
  log().warning("UI 加歌被拒: 歌单不是本机歌单");
  feedback()->showMessage(REFUSAL);
  information(this, QStringLiteral("不能手动加歌"), REFUSAL);
}

void MainWindow::_refresh_playlist_detail() {
  const std::optional<int64_t> pid = _current_playlist_id();
  if (!pid) return;
  try {
    const std::optional<application::PlaylistView> view = application::load_playlist_view(shell_.db_path, *pid);
    if (!view) return;
    if (view->total == 0) ui_.playlist_detail->set_library_state(_library_has_tracks());
    ui_.playlist_detail->set_playlist(view);
  } catch (...) {
    // the panel keeps what it showed
  }
}

}  // namespace corvalen::ui
