/*
 * Shows the playlist backups read from a device, the tracks of the selected one, and restores a
 * chosen record into the computer's database. Reading and restoring run as operations on the
 * dialog's task host, and their results come back through callbacks that carry a generation
 * number, so a late result of an older run is dropped. A finished read lands in _result,
 * _render_result sorts it and fills the list, and each list item holds an index into it;
 * selection, menu and restore go through that index. Deletion is not done here: the row menu emits
 * a signal, and reload() reads the device again. Closing waits for a running read and is refused
 * during a restore.
 */
#include "ui/devices/device_backups_dialog.h"

#include "application/operation_error_text.h"
#include "application/scenes/visibility.h"
#include "base/logging_setup.h"
#include "providers/platform/redact.h"
#include "storage/db.h"
#include "ui/devices/device_backup_row.h"
#include "ui/playlists/playlist_panel.h"
#include "ui/tasks/task_host.h"
#include "ui/common/table_fill.h"
#include "ui/common/tooltip_text.h"
#include "ui/common/wrapped_text.h"
#include "util/seam.h"
#include "util/text.h"

#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

namespace corvalen::ui {

namespace stdfs = std::filesystem;
using application::playlist_restore::RestoreReport;
using providers::platform::redact;

namespace {

Logger& log() {
  static Logger& l = get_log("ui");
  return l;
}

// The function-local static makes one override serve every dialog in the process. _start_load asks
// the seam at each read, so a loader set later takes effect from the next read on, and an empty
// one selects load_backups.
Seam<DeviceBackupsDialog::Loader>& loader_seam() {
  static Seam<DeviceBackupsDialog::Loader> seam;
  return seam;
}

Seam<DeviceBackupsDialog::RestoreJob>& restore_seam() {
  static Seam<DeviceBackupsDialog::RestoreJob> seam;
  return seam;
}

// Records come from data_root, while the dialog's _root, used for its log lines, is music_root.
// The QVariant must hold exactly a BackupLoadResult, because _on_loaded compares the meta type and
// treats another type as a failed read.
QVariant load_backups(const devices::DeviceFolders& device) {
  return QVariant::fromValue(storage::load_playlist_backups_report(device.data_root));
}

// Runs on the worker: a connection of its own, closed whether the restore returns or raises.
QVariant restore_job(const stdfs::path& db_path, const devices::DeviceFolders& device, const Json& backup) {
  std::unique_ptr<storage::Connection> conn = storage::connect(db_path);
  return QVariant::fromValue(application::playlist_restore::restore_backup(*conn, backup, device));
}

// A steady clock has an arbitrary starting point, so the value is good for differences alone, but
// a change of the system time during a read cannot distort them.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The fraction of a millisecond is cut off: a start of 10.0 and a current reading of 11.25 give
// 1250.
int elapsed_ms(double started) { return static_cast<int>((monotonic_seconds() - started) * 1000.0); }

// With Qt::PlainText, angle brackets in a text show as typed and are not interpreted as markup.
QLabel* plain_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// One line for each skipped file, its name and the reason; an empty list gives an empty string.
QString skipped_tooltip(const storage::BackupLoadResult& result) {
  QStringList lines;
  for (const storage::BackupIssue& issue : result.skipped)
    lines << issue.filename + QStringLiteral("：") + issue.reason;
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

DeviceBackupsDialog::Loader DeviceBackupsDialog::set_loader(Loader loader) {
  return loader_seam().set(std::move(loader));
}

// Works like the loader's override: _restore_selected picks up the job when a restore starts, so a
// restore under way keeps the one it began with.
DeviceBackupsDialog::RestoreJob DeviceBackupsDialog::set_restore_job(RestoreJob job) {
  return restore_seam().set(std::move(job));
}

// ---- construction ------------------------------------------------------------------------------

DeviceBackupsDialog::DeviceBackupsDialog(const devices::DeviceFolders& device, const QString& device_label,
                                         const stdfs::path& db_path, const DeviceBackupsOptions& options)
    : QDialog(options.parent),
      _device(device),
      _root(device.music_root),
      _db_path(db_path),
      _device_label(device_label.isEmpty() ? QStringLiteral("设备") : device_label),
      _can_delete(options.can_delete),
      _focus_backup_id(options.focus_backup_id) {
  // The theme has to be set before the widgets are built, since dialog_qss and _status_qss below
  // read its colours and sizes.
  _theme = options.theme ? *options.theme : current_theme(this);
  _task_host = TaskHost::create(this);

  const QString window_title = QStringLiteral("歌单备份 · ") + _device_label;
  setObjectName(QStringLiteral("deviceBackupsDialog"));
  setWindowTitle(window_title);
  setStyleSheet(dialog_qss(_theme));
  resize(720, 560);
  setMinimumSize(600, 420);

  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(24, 20, 24, 20);
  _layout->setSpacing(16);

  title = wrapped_label(window_title, this);  // the device's label is of any length
  title->setObjectName(QStringLiteral("dialogTitle"));
  title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  _layout->addWidget(title);

  hint = plain_label(QStringLiteral("这是本应用保存的歌单记录，不是耳机的播放列表。"), this);
  hint->setObjectName(QStringLiteral("dialogHint"));
  hint->setWordWrap(true);
  hint->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  _layout->addWidget(hint);

  status = wrapped_label(QStringLiteral("正在读取…"), this);  // names and failure texts
  status->setObjectName(QStringLiteral("backupStatus"));
  status->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  // _status_qss also records the tone, which lets apply_theme colour the line again later.
  status->setStyleSheet(_status_qss(QStringLiteral("muted")));
  _layout->addWidget(status);

  list_widget = new QListWidget(this);
  list_widget->setObjectName(QStringLiteral("deviceBackupList"));
  list_widget->setSelectionMode(QAbstractItemView::SingleSelection);
  list_widget->setWordWrap(true);
  list_widget->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_widget->setDragDropMode(QAbstractItemView::NoDragDrop);
  // The row number is passed on but not used by the handler, which looks up the current item
  // instead.
  connect(list_widget, &QListWidget::currentRowChanged, this, [this](int row) { _on_backup_selected(row); });
  list_widget->setMinimumHeight(96);
  // The custom policy makes the list emit customContextMenuRequested with a position in viewport
  // coordinates, which itemAt expects and _on_context_menu maps to the screen.
  list_widget->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_widget, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { _on_context_menu(pos); });
  _layout->addWidget(list_widget, 2);

  track_table = new QTableWidget(0, 3, this);
  track_table->setObjectName(QStringLiteral("deviceBackupTracks"));
  track_table->setHorizontalHeaderLabels(
      {QStringLiteral("曲目"), QStringLiteral("艺术家"), QStringLiteral("备份状态")});
  track_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  track_table->setSelectionMode(QAbstractItemView::NoSelection);
  track_table->setAlternatingRowColors(true);
  track_table->verticalHeader()->setVisible(false);
  QHeaderView* header = track_table->horizontalHeader();
  header->setStretchLastSection(false);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  track_table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  track_table->setMinimumHeight(80);
  _layout->addWidget(track_table, 3);

  unmatched_list = new QListWidget(this);
  unmatched_list->setObjectName(QStringLiteral("deviceBackupUnmatched"));
  unmatched_list->setMaximumHeight(96);
  unmatched_list->hide();
  _layout->addWidget(unmatched_list);

  restore_note = plain_label(RESTORE_NOTE, this);
  restore_note->setObjectName(QStringLiteral("dialogHint"));
  restore_note->setWordWrap(true);
  restore_note->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  _layout->addWidget(restore_note);
  // This spacer takes the free height while the list and table are hidden, keeping the texts at
  // the top and the buttons at the bottom. _render_result switches it to Fixed when there are
  // records, so the list and table get that height.
  _bottom_spacer = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
  _layout->addItem(_bottom_spacer);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  retry_button = new QPushButton(QStringLiteral("重试"), this);
  retry_button->setObjectName(QStringLiteral("deviceBackupsRetryButton"));
  retry_button->hide();
  connect(retry_button, &QPushButton::clicked, this, [this] { _start_load(); });
  buttons->addWidget(retry_button);
  buttons->addStretch(1);
  restore_button = new QPushButton(QStringLiteral("恢复到电脑歌单"), this);
  restore_button->setObjectName(QStringLiteral("deviceBackupsRestoreButton"));
  // Stays disabled until _on_backup_selected finds a record to restore.
  restore_button->setEnabled(false);
  restore_button->setDefault(true);
  connect(restore_button, &QPushButton::clicked, this, [this] { _restore_selected(); });
  buttons->addWidget(restore_button);
  open_button = new QPushButton(QStringLiteral("查看电脑歌单"), this);
  open_button->setObjectName(QStringLiteral("deviceBackupsOpenButton"));
  open_button->hide();
  connect(open_button, &QPushButton::clicked, this, [this] { _open_created_playlist(); });
  buttons->addWidget(open_button);
  close_button = new QPushButton(QStringLiteral("关闭"), this);
  close_button->setObjectName(QStringLiteral("deviceBackupsCloseButton"));
  // Calls the virtual reject(), so the button passes through the same _hold_close check as the
  // window's close event.
  connect(close_button, &QPushButton::clicked, this, [this] { reject(); });
  buttons->addWidget(close_button);
  _layout->addLayout(buttons);

  // The first read starts within construction, so every widget and connection that its loading
  // state touches must exist by this point.
  _set_loading(true);
  _start_load();
}

DeviceBackupsDialog::~DeviceBackupsDialog() {
  // The rows' and lists' signals must not reach a half-destroyed window.
  list_widget->blockSignals(true);
}

// Not a pure helper: it stores the tone as a side effect. "ok" and "danger" have colours of their
// own, and another tone falls back to the muted colour.
QString DeviceBackupsDialog::_status_qss(const QString& tone) {
  _status_tone = tone;
  const QString& color = tone == QLatin1String("ok")       ? _theme.ok_fg
                         : tone == QLatin1String("danger") ? _theme.danger_fg
                                                           : _theme.text_muted;
  return QStringLiteral("color: %1; font-size: %2px;").arg(color).arg(_theme.font_small);
}

// The tooltip is left as it was; a caller whose message has details behind it sets the tooltip
// itself afterwards.
void DeviceBackupsDialog::_set_status(const QString& text, const QString& tone) {
  set_wrapped_text(*status, text);
  status->setStyleSheet(_status_qss(tone));
}

// The pair 2 and 3 shares spare height between list and table when records are shown; 0 and 0 is
// used while both are hidden.
void DeviceBackupsDialog::_set_stretch(int list, int table) {
  _layout->setStretchFactor(list_widget, list);
  _layout->setStretchFactor(track_table, table);
}

// The status line has a stylesheet of its own, which takes precedence over the dialog's, so it has
// to be rebuilt from the remembered tone.
void DeviceBackupsDialog::apply_theme(const Theme& theme) {
  _theme = theme;
  setStyleSheet(dialog_qss(theme));
  status->setStyleSheet(_status_qss(_status_tone.isEmpty() ? QStringLiteral("muted") : _status_tone));
}

// During a read there is no result to draw, and the stored flag is picked up by the render that
// ends the read. Otherwise the rows are rebuilt at once, because the circle is created only in a
// row's constructor.
void DeviceBackupsDialog::set_scene_mode(bool scene_mode) {
  _scene_mode = scene_mode;
  if (_result) _render_result(*_result);
}

// Covers both ways a close can be under way: hidden and waiting for a read to end, or the task
// host already told to close.
bool DeviceBackupsDialog::is_closing() const { return _closing_after_load || _task_host->closing(); }

bool DeviceBackupsDialog::is_busy() const { return _task_host->is_busy(); }

// ---- loading -----------------------------------------------------------------------------------

void DeviceBackupsDialog::_hide_restore_controls() {
  restore_button->setEnabled(false);
  restore_button->hide();
  open_button->hide();
  unmatched_list->hide();
  restore_note->hide();
}

// Loading hides both views whatever _result holds, takes away the restore controls and gives the
// free height to the spacer. The layout must be invalidated after changeSize, since a spacer does
// not report its new size to the layout by itself.
void DeviceBackupsDialog::_set_loading(bool loading) {
  const bool shown = !loading && _result && _result->total() > 0;
  list_widget->setVisible(shown);
  track_table->setVisible(shown);
  retry_button->hide();
  if (!loading) return;
  _set_status(QStringLiteral("正在读取…"), QStringLiteral("muted"));
  _hide_restore_controls();
  _set_stretch(0, 0);
  _bottom_spacer->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
  _layout->invalidate();
}

// A second call while a read runs does nothing, so reload() has to remember its request in
// _reload_pending. Otherwise the old records, ticks and restore outcome are dropped before the new
// read begins.
void DeviceBackupsDialog::_start_load() {
  if (_load_worker && _load_worker->isRunning()) return;
  // The callbacks below compare their copy of this number with the member, so a result belonging
  // to an earlier read cannot overwrite a newer one.
  const int generation = ++_load_generation;
  _restore_report.reset();
  _restored_backup_id.reset();
  _result.reset();
  _read.reset();
  _set_loading(true);
  const double started = monotonic_seconds();
  log().info("设备备份读取开始: %s（设备=%s）", _root, _device_label);
  // The loader is fetched here on the calling thread and copied into the operation, so the worker
  // does not touch the seam.
  Loader loader = loader_seam().get();
  if (!loader) loader = load_backups;
  // The ticks and covers are read on the same worker, right after the records.
  auto read = std::make_shared<std::optional<DevicePanelRead>>();
  // The lambda captures copies and the shared holder, not this, so the worker reads no member of
  // the dialog. The holder is filled on the worker and read in on_done.
  Operation op{QStringLiteral("load_playlist_backups_report"), [loader, device = _device, read](TaskCall&) {
                 QVariant records = loader(device);
                 // An overriding loader may return some other type. The panel read is then left
                 // out and the value is passed on, for _on_loaded to report as a failure.
                 if (records.metaType() == QMetaType::fromType<storage::BackupLoadResult>())
                   *read = read_device_panel(device, records.value<storage::BackupLoadResult>());
                 return records;
               }};
  RunOptions run;
  run.callbacks.on_done = [this, generation, started, read](const QVariant& r) {
    // _read has to be in place before _on_loaded runs, because the render it leads to takes the
    // ticks and covers from there.
    if (generation == _load_generation) _read = *read;
    _on_loaded(generation, r, started);
  };
  run.callbacks.on_failed = [this, generation](const QString& err) { _on_load_failed(generation, err); };
  run.callbacks.on_finished = [this, generation] { _on_load_finished(generation); };
  _load_worker = _task_host->run(QStringLiteral("读取设备备份"), std::move(op), std::move(run));
}

// Ends in one of four ways: a stale result is dropped, a value of the wrong type goes to
// _on_load_failed, a result with its own error text goes to the error display, and the rest is
// rendered.
void DeviceBackupsDialog::_on_loaded(int generation, const QVariant& value, double started) {
  if (generation != _load_generation) {
    log().debug("设备备份读取结果过期，已丢弃（generation=%s）", generation);
    return;
  }
  if (value.metaType() != QMetaType::fromType<storage::BackupLoadResult>()) {
    _on_load_failed(generation, QStringLiteral("读取结果形状无效"));
    return;
  }
  _result = value.value<storage::BackupLoadResult>();
  const storage::BackupLoadResult& result = *_result;
  log().info("设备备份读取完成: %d 份可读, %d 个异常（%s，耗时 %dms）", result.total(),
             static_cast<int>(result.skipped.size()), _root, elapsed_ms(started));
  // This error concerns the read as a whole. Single unreadable files are listed in skipped and do
  // not stop the others from being shown.
  if (!result.error.isEmpty()) {
    _show_load_error(QString(result.error));  // the error display drops the held result
    return;
  }
  _render_result(result);
}

// The log gets the redacted raw text, while the window shows the wording that describe_error_text
// chooses for it.
void DeviceBackupsDialog::_on_load_failed(int generation, const QString& err) {
  if (generation != _load_generation) return;
  log().error("设备备份读取失败: %s（%s）", redact(err), _root);
  _show_load_error(application::describe_error_text(err, QStringLiteral("backup")));
}

void DeviceBackupsDialog::_on_load_finished(int generation) {
  // The end of a superseded read: the current read's worker and a close waiting for it stay.
  if (generation != _load_generation) return;
  // Cleared before the restart below, since _start_load returns early as long as _load_worker
  // points to a running worker.
  _load_worker = nullptr;
  if (_closing_after_load) {
    _closing_after_load = false;
    // Calls the base class's done directly; the close was already accepted by _hold_close when it
    // hid the window.
    QDialog::done(QDialog::Rejected);
    return;
  }
  // A reload asked while this read ran: the records may have changed since it started.
  if (_reload_pending) {
    // The flag is taken down first and holds no count, so several reloads asked during one read
    // lead to a single further read.
    _reload_pending = false;
    if (!_task_host->closing()) _start_load();
  }
}

// _result goes first, so that a selection signal caused by clearing the list finds no current
// backup and restores nothing to the table. The retry button is the way on from here.
void DeviceBackupsDialog::_show_load_error(const QString& message) {
  _result.reset();
  list_widget->clear();
  list_widget->hide();
  track_table->setRowCount(0);
  track_table->hide();
  _set_status(LOAD_ERROR_PREFIX + QStringLiteral("：") + message, QStringLiteral("danger"));
  retry_button->show();
  _hide_restore_controls();
  _set_stretch(0, 0);
}

// Blocks the calling thread. It returns true at once when no read is running, and otherwise
// whether the worker ended within timeout_ms; a timeout does not stop the read.
bool DeviceBackupsDialog::wait_for_load(int timeout_ms) {
  if (!_load_worker || !_load_worker->isRunning()) return true;
  return _load_worker->wait(QDeadlineTimer(timeout_ms));
}

// The wish is stored even before a result exists, and the next _render_result applies it. With a
// result present, list rows and _result->backups share one order, so index i serves both. An id
// that is not found leaves the selection alone.
void DeviceBackupsDialog::focus_backup(const std::optional<QString>& backup_id) {
  _focus_backup_id = backup_id;
  if (!_result) return;
  const QString wanted = backup_id.value_or(QString());
  for (int i = 0; i < _result->total(); ++i) {
    if (_backup_key(_result->backups[static_cast<size_t>(i)]) == wanted) {
      list_widget->setCurrentRow(i);
      return;
    }
  }
}

// ---- list --------------------------------------------------------------------------------------

QString DeviceBackupsDialog::_backup_key(const Json& backup) { return backup_field_text(backup, "id"); }

// Gives the JSON value itself, so its type counts in comparisons: the number 7 and the string "7"
// are different ids here, unlike in a comparison of text keys. A record without an id is
// identified by its name, and one with neither gives null.
Json DeviceBackupsDialog::_backup_id(const Json& backup) {
  if (!backup.is_object()) return Json();
  if (const auto it = backup.find("id"); it != backup.end()) return *it;
  if (const auto it = backup.find("name"); it != backup.end()) return *it;
  return Json();
}

// Seconds since the epoch, so 1500 ms becomes 1.5. A missing or unreadable time gives 0, which
// puts the record below those with a present-day date in the newest-first order.
double DeviceBackupsDialog::_backup_sort_key(const Json& backup) {
  const std::optional<QDateTime> when = parse_backup_time(backup_field_text(backup, "updated_at"));
  if (!when) return 0;
  return static_cast<double>(when->toMSecsSinceEpoch()) / 1000.0;
}

QString DeviceBackupsDialog::_backup_item_text(const Json& backup) {
  return backup_display_name(backup) + QLatin1Char('\n') + backup_meta_line(backup);
}

// In scene mode a line about the record's visibility on the device precedes the ordinary tooltip.
// The tick is passed in, so the text agrees with the circle drawn in the same render.
QString DeviceBackupsDialog::_backup_tooltip(const Json& backup, bool checked) const {
  if (!_scene_mode) return backup_tooltip(backup);
  QString name = backup_field_text(backup, "name");
  if (name.isEmpty()) name = QStringLiteral("设备歌单");
  const QString header = QStringLiteral("『") + name +
                         (checked ? QStringLiteral("』· 显示中：歌曲在设备上可见。点击圆圈即停放隐藏（不删除）。")
                                  : QStringLiteral("』· 停放中：设备上不可见（文件保留）。点击圆圈即恢复显示。"));
  return header + QLatin1Char('\n') + backup_tooltip(backup);
}

// An empty set means no ticks, and it is also the answer outside scene mode, before the panel read
// has arrived, or when that read did not find the device root.
QSet<QString> DeviceBackupsDialog::_checked_backup_ids() const {
  if (!_scene_mode || !_read || !_read->root_found) return {};
  return _read->checked;
}

// Sorts newest first, stores the sorted result in _result and rebuilds the list from it. The
// argument may be *_result itself, as both callers here pass it, so the code below must not empty
// _result before it has finished reading the argument.
void DeviceBackupsDialog::_render_result(const storage::BackupLoadResult& given) {
  std::vector<std::pair<double, size_t>> keys;
  keys.reserve(given.backups.size());
  for (size_t i = 0; i < given.backups.size(); ++i) keys.emplace_back(_backup_sort_key(given.backups[i]), i);
  // Only time and index pairs are sorted, not the JSON records. Keys 10, 30, 20 give the index
  // order 1, 2, 0, and the stable sort keeps records of equal time in the order they were read.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  bool reordered = false;
  // Looks for the first index out of place; records already in order are not copied.
  for (size_t i = 0; i < keys.size() && !reordered; ++i) reordered = keys[i].second != i;
  if (reordered) {
    storage::BackupLoadResult sorted{{}, given.skipped, given.directory, given.error};
    sorted.backups.reserve(given.backups.size());
    for (const auto& [key, index] : keys) sorted.backups.push_back(given.backups[index]);
    // The sorted copy is complete before this assignment. When the argument refers to *_result it
    // shows the new order from here on, so the rest of the method reads the result reference
    // instead.
    _result = std::move(sorted);
  } else if (!_result || &given != &*_result) {
    _result = given;
  }
  const storage::BackupLoadResult& result = *_result;

  const QSet<QString> checked = _checked_backup_ids();

  list_widget->clear();
  // Every item first, then the row widgets: a widget set while items are still being added is
  // laid out again at each addition.
  std::vector<bool> ticks(static_cast<size_t>(result.total()));
  for (int i = 0; i < result.total(); ++i) {
    const Json& backup = result.backups[static_cast<size_t>(i)];
    const bool ticked = checked.contains(_backup_key(backup));
    ticks[static_cast<size_t>(i)] = ticked;
    auto* item = new QListWidgetItem();
    // The index into _result->backups, which current_backup and row_menu read back. Reordering
    // _result without rebuilding the list would make a row act on another record.
    item->setData(Qt::UserRole, i);
    // The item has no display text because the row widget draws it, so assistive tools get the
    // words through this role.
    item->setData(Qt::AccessibleTextRole, _backup_item_text(backup));
    item->setToolTip(plain_tooltip(_backup_tooltip(backup, ticked)));
    // Fixes the row height at 64; the item has no text from which a height could be worked out.
    item->setSizeHint(QSize(0, 64));
    list_widget->addItem(item);
  }
  for (int i = 0; i < result.total(); ++i) {
    const Json& backup = result.backups[static_cast<size_t>(i)];
    const QString cover_name = backup_cover_name(backup);
    auto* row = new BackupRow(backup, _theme,
                              {.scene_mode = _scene_mode,
                               .checked = ticks[static_cast<size_t>(i)],
                               .device_label = _device_label,
                               .cover = _read ? _read->cover(cover_name) : std::nullopt,
                               .cover_name = cover_name});
    // The list takes ownership of the row widget and deletes it with the item, so a pointer to a
    // row does not outlive the next clear().
    list_widget->setItemWidget(list_widget->item(i), row);
  }

  const int skipped = static_cast<int>(result.skipped.size());
  if (result.total() > 0) {
    list_widget->show();
    // Leaves room for at most three rows, and further ones scroll: two records give 2 * 66 + 8 =
    // 140, three or more give 206.
    list_widget->setMaximumHeight(std::min(3, result.total()) * 66 + 8);
    track_table->show();
    restore_note->show();
    _set_stretch(2, 3);
    _bottom_spacer->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    _layout->invalidate();
    QString text = QStringLiteral("%1 份备份可读").arg(result.total());
    if (skipped > 0) text += QStringLiteral("，%1 个文件异常（已跳过）").arg(skipped);
    _set_status(text, QStringLiteral("muted"));
    status->setToolTip(plain_tooltip(skipped_tooltip(result)));
    // Row 0, the newest record, is chosen unless the wanted id is found.
    int row = 0;
    if (_focus_backup_id) {
      for (int i = 0; i < result.total(); ++i)
        if (_backup_key(result.backups[static_cast<size_t>(i)]) == *_focus_backup_id) {
          row = i;
          break;
        }
    }
    // setCurrentRow reports nothing when the row is current already; the selection handling
    // runs for the new rows either way.
    const bool same = list_widget->currentRow() == row;
    list_widget->setCurrentRow(row);
    if (same) _on_backup_selected(row);
    restore_button->show();
  } else {
    list_widget->hide();
    track_table->hide();
    restore_note->hide();
    _set_stretch(0, 0);
    _bottom_spacer->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
    _layout->invalidate();
    track_table->setRowCount(0);
    _set_status(EMPTY_NO_BACKUP, QStringLiteral("muted"));
    restore_button->hide();
    restore_button->setEnabled(false);
    // Files were found but none could be read, which must not look like a device without backups:
    // the count is added, the tooltip names the files, and a retry is offered.
    if (skipped > 0) {
      set_wrapped_text(*status, EMPTY_NO_BACKUP + QStringLiteral("\n另有 %1 个文件损坏，已跳过。").arg(skipped));
      status->setToolTip(plain_tooltip(skipped_tooltip(result)));
      retry_button->show();
    } else {
      status->setToolTip(QString());  // nothing from an earlier state is left to explain
    }
  }
  open_button->hide();
}

std::vector<Json> DeviceBackupsDialog::backups() const { return _result ? _result->backups : std::vector<Json>{}; }

// Returns a copy, so the caller may keep the record even if a reload drops _result meanwhile. No
// result, no current item or an index outside the result gives an empty optional.
std::optional<Json> DeviceBackupsDialog::current_backup() const {
  if (!_result) return std::nullopt;
  const QListWidgetItem* item = list_widget->currentItem();
  if (!item) return std::nullopt;
  bool ok = false;
  const int index = item->data(Qt::UserRole).toInt(&ok);
  if (!ok || index < 0 || index >= _result->total()) return std::nullopt;
  return _result->backups[static_cast<size_t>(index)];
}

// Needs both a report and the id it belongs to; _start_load and _restore_selected clear the two
// together.
bool DeviceBackupsDialog::_is_restored(const Json& backup) const {
  return _restore_report && _restored_backup_id && *_restored_backup_id == _backup_id(backup);
}

// A record that was just restored cannot be restored again from here. For another one, the open
// button and the unmatched titles are hidden, as they belong to the restored record.
void DeviceBackupsDialog::_update_restore_controls(const Json& backup) {
  const bool restored = _is_restored(backup);
  restore_button->setVisible(!restored);
  restore_button->setEnabled(!restored && !_restore_running());
  if (!restored) {
    open_button->hide();
    unmatched_list->hide();
  }
}

// Also called directly by _render_result, when the row number stays the same but the record behind
// it is new.
void DeviceBackupsDialog::_on_backup_selected(int) {
  const std::optional<Json> backup = current_backup();
  if (!backup) {
    track_table->setRowCount(0);
    restore_button->setEnabled(false);
    return;
  }
  _fill_tracks(*backup);
  _update_restore_controls(*backup);
}

void DeviceBackupsDialog::_on_context_menu(const QPoint& pos) {
  QListWidgetItem* item = list_widget->itemAt(pos);
  if (!item) return;
  // The row under the pointer becomes current first, so the tracks shown belong to the record the
  // menu acts on.
  list_widget->setCurrentItem(item);
  // The unique_ptr deletes the menu when this method returns. Without it each menu would stay
  // alive as a child of the dialog until the dialog is destroyed.
  std::unique_ptr<QMenu> menu(row_menu(item));
  if (!menu) return;
  menu->exec(list_widget->viewport()->mapToGlobal(pos));
}

// The caller owns the returned menu. There is none for a missing item, an index outside the
// result, a blank id or the reserved DEVICE_SONGS_SCENE_ID.
QMenu* DeviceBackupsDialog::row_menu(QListWidgetItem* item) {
  if (!item || !_result) return nullptr;
  bool ok = false;
  const int index = item->data(Qt::UserRole).toInt(&ok);
  if (!ok || index < 0 || index >= _result->total()) return nullptr;
  const QString bid = text::strip(_backup_key(_result->backups[static_cast<size_t>(index)]));
  if (bid.isEmpty() || bid == application::DEVICE_SONGS_SCENE_ID) return nullptr;
  // The entries stay visible but disabled when deletion is not permitted or the task host is busy.
  // This is decided when the menu is built and does not change while it is open.
  const bool enabled = _can_delete && !is_busy();
  auto* menu = new QMenu(this);
  QAction* record = menu->addAction(QStringLiteral("删除设备歌单…"));
  record->setEnabled(enabled);
  // The id is captured by value, so the signal carries the right one even if the list is rebuilt
  // while the menu is open. "record" and "files" tell the receiver which deletion was chosen.
  connect(record, &QAction::triggered, this, [this, bid] { Q_EMIT delete_requested(bid, QStringLiteral("record")); });
  QAction* files = menu->addAction(QStringLiteral("删除设备歌单及歌曲文件…"));
  files->setEnabled(enabled);
  connect(files, &QAction::triggered, this, [this, bid] { Q_EMIT delete_requested(bid, QStringLiteral("files")); });
  return menu;
}

void DeviceBackupsDialog::reload() {
  // The selection has to be noted now, because _start_load drops _result and current_backup would
  // then find nothing.
  if (const std::optional<Json> backup = current_backup()) _focus_backup_id = json_text_form(_backup_id(*backup));
  if (_load_running()) {
    // The running read may predate the change that asks for this one (a deletion): read again
    // once it has ended.
    _reload_pending = true;
    return;
  }
  _start_load();
}

// ---- tracks, restore and closing ---------------------------------------------------------------

void DeviceBackupsDialog::_fill_tracks(const Json& backup) {
  // These pointers are used together with the backup argument, which must stay alive until the
  // loop ends; _on_backup_selected holds its own copy for that time.
  const std::vector<const Json*> entries = backup_track_entries(backup);
  const int rows = static_cast<int>(entries.size());
  const TableFill fill(*track_table);
  track_table->setRowCount(rows);
  // The height follows the rows up to a limit of 320: two rows give 34 * 2 + 46 = 114, eight give
  // 318, and nine would give 352 and are cut to 320.
  track_table->setMaximumHeight(std::min(320, 34 * rows + 46));
  int row = 0;
  for (const Json* entry : entries) {
    QString title = backup_field_text(*entry, "title");
    if (title.isEmpty()) title = backup_field_text(*entry, "device_name");
    if (title.isEmpty()) title = QStringLiteral("?");
    const QString status_text = backup_track_status(*entry);
    // A status other than "done" or "planned", including an empty one, is shown as unconfirmed.
    const QString state = status_text == QLatin1String("done")      ? QStringLiteral("记录已传输")
                          : status_text == QLatin1String("planned") ? QStringLiteral("计划")
                                                                    : QStringLiteral("未确认");
    const QString cells[3] = {title, backup_field_text(*entry, "artist"), state};
    for (int column = 0; column < 3; ++column) {
      auto* cell = new QTableWidgetItem(cells[column]);
      cell->setFlags(cell->flags() & ~Qt::ItemIsEditable);
      track_table->setItem(row, column, cell);
    }
    ++row;
  }
}

// The numbers are filled into the last literal alone, so a playlist name containing "%1" stays as
// it is. With 8 of 10 matched the text ends in "匹配 8/10 首".
QString DeviceBackupsDialog::_restore_result_headline(const RestoreReport& report) {
  return QStringLiteral("已恢复「") + report.name +
         QStringLiteral("」：匹配 %1/%2 首").arg(report.matched).arg(report.total);
}

// Used as the tooltip of the status line. A restore with no unmatched tracks and no duplicates
// gives an empty string.
QString DeviceBackupsDialog::_restore_result_details(const RestoreReport& report) {
  QStringList lines;
  if (report.unmatched() > 0) {
    lines << QStringLiteral("未匹配 %1 首：").arg(report.unmatched());
    for (const QString& title : report.unmatched_titles) lines << QStringLiteral("  - ") + title;
  }
  if (report.duplicates > 0) lines << QStringLiteral("备份中重复 %1 首，已去重").arg(report.duplicates);
  return lines.join(QLatin1Char('\n'));
}

void DeviceBackupsDialog::_restore_selected() {
  const std::optional<Json> backup = current_backup();
  if (!backup) {
    _set_status(QStringLiteral("先在列表里选择一份备份"), QStringLiteral("muted"));
    return;
  }
  // One restore at a time: the id and name kept for the running one would otherwise be
  // overwritten.
  if (_restore_running()) return;
  const int generation = ++_restore_generation;
  _restore_report.reset();
  _restored_backup_id.reset();
  restore_button->setEnabled(false);
  open_button->hide();
  unmatched_list->hide();
  _set_status(QStringLiteral("正在恢复，请稍候…"), QStringLiteral("muted"));
  const double started = monotonic_seconds();
  // Kept apart from the selection, which the user may change while the worker runs; _on_restored
  // and the failure log refer to these.
  _restoring_id = _backup_id(*backup);
  _restoring_name = backup_field_text(*backup, "name");
  const auto tracks = backup->find("tracks");
  // Counted for the log line alone; a record whose tracks are missing or not an array counts as 0.
  const int entries = tracks != backup->end() && tracks->is_array() ? static_cast<int>(tracks->size()) : 0;
  log().info("歌单恢复开始: 备份=%r 条目=%d 设备根=%s", _restoring_name, entries, _root);

  RestoreJob job = restore_seam().get();
  if (!job) job = restore_job;
  // The job works on its own copies of path, device and record, so a new selection or a reload
  // during the restore does not affect it.
  Operation op{QStringLiteral("restore_backup"),
               [job, db = _db_path, device = _device, record = *backup](TaskCall&) { return job(db, device, record); }};
  RunOptions run;
  run.callbacks.on_done = [this, generation, started](const QVariant& r) { _on_restored(generation, r, started); };
  run.callbacks.on_failed = [this, generation](const QString& err) { _on_restore_failed(generation, err); };
  run.callbacks.on_finished = [this] { _on_restore_finished(); };
  _restore_worker = _task_host->run(QStringLiteral("恢复设备备份"), std::move(op), std::move(run));
}

void DeviceBackupsDialog::_on_restored(int generation, const QVariant& value, double started) {
  if (generation != _restore_generation) return;
  // Guards against a replaced job that returns another type; value() would otherwise give a
  // default report that looks like a success with nothing matched.
  if (value.metaType() != QMetaType::fromType<RestoreReport>()) {
    _on_restore_failed(generation, QStringLiteral("恢复结果形状无效"));
    return;
  }
  const auto report = value.value<RestoreReport>();
  _restore_report = report;
  ++_restores_made;
  // The record whose restore started, not the row that happens to be current now: otherwise a
  // selection change during the restore would offer the restored record again.
  _restored_backup_id = _restoring_id;
  const QString headline = _restore_result_headline(report);
  const QString details = _restore_result_details(report);
  log().info("歌单恢复完成: %s（耗时 %dms）", headline, elapsed_ms(started));
  _set_status(headline, QStringLiteral("ok"));
  status->setToolTip(plain_tooltip(details));
  // The controls are first set as if the restored record were still selected, and the last step
  // corrects them if it is not.
  restore_button->hide();
  restore_button->setEnabled(false);
  open_button->show();
  if (report.unmatched() > 0) {
    unmatched_list->clear();
    for (const QString& title : report.unmatched_titles) unmatched_list->addItem(title);
    unmatched_list->show();
  } else {
    unmatched_list->hide();
  }
  // Another record chosen meanwhile offers its own restore.
  if (const std::optional<Json> current = current_backup(); current && !_is_restored(*current))
    _update_restore_controls(*current);
}

// The status line gives a general message and the redacted error goes to the tooltip and the log.
// The button returns only as usable as the selection allows.
void DeviceBackupsDialog::_on_restore_failed(int generation, const QString& err) {
  if (generation != _restore_generation) return;
  const QString shown = redact(err);
  log().error("歌单恢复失败: %s（备份=%s）", shown, _restoring_name);
  _set_status(QStringLiteral("恢复失败，请检查曲库后重试"), QStringLiteral("danger"));
  status->setToolTip(plain_tooltip(shown));
  restore_button->show();
  restore_button->setEnabled(current_backup().has_value());
  open_button->hide();
  unmatched_list->hide();
}

void DeviceBackupsDialog::_on_restore_finished() {
  // Cleared before the button is enabled again. _update_restore_controls keeps it disabled while a
  // restore counts as running, so the enabling for another selected record is completed here.
  _restore_worker = nullptr;
  if (_task_host->closing()) {
    QDialog::done(QDialog::Rejected);
    return;
  }
  // Without a result a reload is under way or has failed, and there is no record to offer.
  if (!_result) return;
  const std::optional<Json> current = current_backup();
  // No report means the restore failed, so the selected record may be tried again. With a report,
  // a record other than the restored one is offered.
  if (!_restore_report)
    restore_button->setEnabled(current.has_value());
  else if (current && !_is_restored(*current))
    restore_button->setEnabled(true);
}

void DeviceBackupsDialog::_open_created_playlist() {
  if (!_restore_report) return;
  // The id is sent before accept() ends the dialog, while the report that holds it is still in
  // place.
  Q_EMIT playlist_open_requested(_restore_report->playlist_id);
  accept();
}

// True means the close must not go ahead now. The restore is checked first, so the window stays
// visible with its message even when a read is running too.
bool DeviceBackupsDialog::_hold_close() {
  if (_restore_running()) {
    // A running worker and a half-written database transaction are never torn down.
    _set_status(QStringLiteral("正在完成恢复，请稍候…"), QStringLiteral("muted"));
    return true;
  }
  if (_load_running()) {
    // A read only reads: hide now, close for real when it has ended.
    _closing_after_load = true;
    hide();
    _task_host->close_request();
    return true;
  }
  return false;
}

// Tells the task host to close only after _hold_close has let the request through, so a refused
// close leaves the host working.
void DeviceBackupsDialog::reject() {
  if (_hold_close()) return;
  _task_host->close_request();
  QDialog::reject();
}

void DeviceBackupsDialog::closeEvent(QCloseEvent* event) {
  if (_hold_close()) {
    // Ignoring the event keeps Qt from closing the dialog now. During a read the window is already
    // hidden, and _on_load_finished ends it later.
    event->ignore();
    return;
  }
  _task_host->close_request();
  QDialog::closeEvent(event);
}

}  // namespace corvalen::ui
