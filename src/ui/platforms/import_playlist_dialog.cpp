/*
 * Lets the user pick playlists of a platform, preview their songs and import them, with an
 * optional download of unmatched songs. Loading, previewing and importing share one background
 * slot in _run_worker: the worker function works on what it captured, its result returns through
 * _on_worker_done, and _on_worker_finished frees the slot. A load checks the login, then the
 * stored consent, and only then reads playlists; a login or consent that is lacking ends in a
 * prompt instead of a list. Once a list is filled, row i shows _metas[i], and the preview and the
 * import marks rely on that.
 */
#include "ui/platforms/import_playlist_dialog.h"

#include "application/operation_error_text.h"
#include "base/logging_setup.h"
#include "util/errors.h"
#include "providers/platform/errors.h"
#include "providers/platform/redact.h"
#include "base/paths.h"
#include "application/import/download_session.h"
#include "domain/display.h"
#include "providers/platform/settings.h"
#include "ui/common/availability.h"
#include "ui/platforms/consent_dialog.h"
#include "ui/platforms/platform_cover_prefetch.h"
#include "ui/common/dialogs.h"
#include "ui/playlists/playlist_row.h"
#include "ui/common/segmented.h"
#include "ui/common/slot_guard.h"
#include "ui/tasks/task_host.h"
#include "ui/common/table_fill.h"
#include "ui/common/theme.h"
#include "ui/common/window_fit.h"
#include "ui/common/wrapped_text.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QScreen>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QTimer>
#include <algorithm>
#include <stdexcept>
#include <variant>

namespace corvalen::ui {

namespace platform = providers::platform;
using platform::LoginState;
using platform::PlaylistMeta;

Logger& import_playlist_log() {
  static Logger& l = get_log("ui.import_playlist");
  return l;
}

namespace {

Logger& log() { return import_playlist_log(); }

const QString LOAD_LABEL = QStringLiteral("拉取平台歌单...");
const QString PREVIEW_LABEL = QStringLiteral("预览平台歌单...");
const QString DOWNLOAD_TOOLTIP = QStringLiteral(
    "导入后，电脑里没有的歌曲会自动下载（需要登录）。无版权/需会员的曲目会跳过并说明原因；已有的文件不会重复下载。");

// A listed playlist's texts, "<count> <unit>" with " · 已导入" once it has been imported: the list
// item's own text, and the second line of the row widget that covers it.
QString imported_mark(bool imported) { return imported ? QStringLiteral(" · 已导入") : QString(); }
// The name is joined on and not passed through arg(), so a "%1" in a playlist's name stays as it
// is. An imported "Jazz" with 12 songs reads "Jazz（12 首） · 已导入" here and "12 首 · 已导入" in
// row_meta_text.
QString listed_text(const PlaylistMeta& meta, const QString& unit, bool imported) {
  return meta.name + QStringLiteral("（%1 ").arg(meta.track_count) + unit + QStringLiteral("）") +
         imported_mark(imported);
}
QString row_meta_text(const PlaylistMeta& meta, const QString& unit, bool imported) {
  return QString::number(meta.track_count) + QLatin1Char(' ') + unit + imported_mark(imported);
}

}  // namespace

// Makes the service behind a provider ready, and returns whether it is and, if not, why. The
// second value of ensure_ready has two meanings: the reason on failure, the base address on
// success. An empty address leaves the provider's own one in place, and without an ensure_ready
// function the provider is used as it stands. Both worker bodies call this before they use the
// network.
std::pair<bool, QString> prepare_provider(platform::PlatformProvider& provider, const EnsureReady& ensure_ready,
                                          const std::optional<QString>& platform) {
  if (!ensure_ready) return {true, QString()};
  const auto [ok, info] = ensure_ready(platform);
  if (!ok) return {false, info};
  if (!info.isEmpty()) platform::set_provider_base_url(provider, info);
  return {true, QString()};
}

// Lets PlaylistRow draw a platform playlist like any other card. The cover starts as "auto" with
// no value; _on_cover_ready replaces it once a picture has been fetched.
PlatformPlaylistView::PlatformPlaylistView(const PlaylistMeta& meta, const QString& platform)
    : PlaylistCard(meta.name, meta.track_count, platform, QStringLiteral("auto"), QString()) {}

ImportPlaylistDialog::ImportPlaylistDialog(const std::filesystem::path& db_path, std::shared_ptr<Provider> provider,
                                           QWidget* parent, Options options)
    : QDialog(parent),
      _db_path(db_path),
      _provider(std::move(provider)),
      _track_page_size(options.track_page_size),
      _playlist_page_size(options.playlist_page_size),
      _ensure_ready(std::move(options.ensure_ready)),
      _credential_store(options.credential_store ? std::move(*options.credential_store) : platform::CredentialStore()) {
  // An unknown platform id falls back to "netease" before the lookup, so that _platform and _spec
  // describe the same platform from the start.
  _platform = platform::find_platform(options.platform) ? options.platform : QStringLiteral("netease");
  _spec = platform::find_platform(_platform);
  _provider_factory = std::move(options.provider_factory);
  // Has to exist before the constructor's last line, which already starts a background load.
  _task_host = TaskHost::create(this);

  setWindowTitle(QStringLiteral("导入平台歌单"));
  // 760 x 920, or less where the screen has less room (a 1366 x 768 laptop), so that its buttons
  // at the bottom stay on the screen.
  const QScreen* shown_on = parent ? parent->screen() : screen();
  const QRect wanted(QPoint(), QSize(760, 920));
  resize(shown_on ? fit_frame(wanted, {}, shown_on->availableGeometry()).size() : wanted.size());
  fit_frame_once_shown(*this);  // and again with the window manager's frame
  setObjectName(QStringLiteral("importPlaylistDialog"));
  _theme = &current_theme(this);
  setStyleSheet(dialog_qss(*_theme));

  SegmentedControl::Options tabs;
  for (const QString& id : platform::platform_ids()) tabs.push_back({id, platform::platform_label(id)});
  _platform_tabs = new SegmentedControl(tabs, _platform, this, QStringLiteral("importPlaylistPlatform"));
  connect(_platform_tabs, &SegmentedControl::changed, this,
          [this](const QString& id) { guarded("切换导入平台", [&] { _on_platform_selected(id); }); });
  auto* platform_row = new QHBoxLayout;
  platform_row->setSpacing(8);
  platform_row->addWidget(_platform_tabs);
  platform_row->addStretch(1);

  _status_label = new QLabel(this);
  _status_label->setObjectName(QStringLiteral("importPlaylistStatus"));
  _status_label->setWordWrap(true);
  _status_label->setTextFormat(Qt::PlainText);
  _hint_label = new QLabel(this);
  _hint_label->setObjectName(QStringLiteral("importPlaylistHint"));
  _hint_label->setWordWrap(true);
  _hint_label->setTextFormat(Qt::PlainText);

  // The limit row is built for every platform and only hidden where it does not apply, because
  // _apply_platform can show it later without rebuilding the layout.
  const bool limited = _spec && _spec->supports_track_limit;
  _limit_box = new QWidget(this);
  auto* limit_row = new QHBoxLayout(_limit_box);
  limit_row->setContentsMargins(0, 0, 0, 0);
  _limit_label = new QLabel(_limit_box);
  _limit_spin = new QSpinBox(_limit_box);
  _limit_spin->setObjectName(QStringLiteral("importPlaylistLimitSpin"));
  _limit_spin->setRange(1, 500);
  _limit_spin->setValue(30);
  _limit_spin->setSuffix(limited ? QStringLiteral(" 集") : QStringLiteral(" 首"));
  _limit_spin->setToolTip(QStringLiteral("只取最近发布的 N 集/首；导入后仍可再调大重新导入"));
  limit_row->addWidget(_limit_label);
  limit_row->addWidget(_limit_spin);
  limit_row->addStretch(1);
  _limit_box->setVisible(limited);

  _playlist_list = new QListWidget(this);
  _playlist_list->setObjectName(QStringLiteral("importPlaylistList"));
  _playlist_list->setSelectionMode(QAbstractItemView::SingleSelection);
  // Holds because _on_playlists_loaded gives each item the same size hint; rows of differing
  // heights would break it.
  _playlist_list->setUniformItemSizes(true);
  _playlist_list->setItemDelegate(new PlaylistItemDelegate(_playlist_list));
  connect(_playlist_list, &QListWidget::currentRowChanged, this,
          [this](int row) { guarded("预览平台歌单", [&] { _on_playlist_row_changed(row); }); });
  // The tick follows the press: a press on a row not yet imported makes it current, which starts
  // its preview and disables the list before the button comes up, so a click's release never
  // arrives.
  connect(_playlist_list, &QListWidget::itemPressed, this,
          [this](QListWidgetItem* item) { guarded("勾选平台歌单", [&] { _on_playlist_item_clicked(item); }); });
  // The list item holds the tick; the row widget drawn over it is only a copy. Every change of the
  // item, by press or by set_item_checked, comes through this signal, which updates the widget and
  // the import button.
  connect(_playlist_list, &QListWidget::itemChanged, this,
          [this](QListWidgetItem* item) { guarded("平台歌单勾选变化", [&] { _on_playlist_item_changed(item); }); });

  _btn_reload = new QPushButton(QStringLiteral("重新加载"), this);
  _btn_reload->setObjectName(QStringLiteral("importPlaylistReloadButton"));
  _btn_import = new QPushButton(QStringLiteral("导入所选"), this);
  _btn_import->setObjectName(QStringLiteral("importPlaylistImportButton"));
  _btn_import->setEnabled(false);
  _btn_close = new QPushButton(QStringLiteral("关闭"), this);
  _btn_close->setObjectName(QStringLiteral("importPlaylistCloseButton"));
  connect(_btn_reload, &QPushButton::clicked, this,
          [this] { guarded("刷新平台歌单列表", [this] { on_reload_playlists(); }); });
  connect(_btn_import, &QPushButton::clicked, this,
          [this] { guarded("导入选中平台歌单", [this] { on_import_selected(); }); });
  connect(_btn_close, &QPushButton::clicked, this, [this] { guarded("关闭导入平台歌单", [this] { on_close(); }); });

  _chk_download = new QCheckBox(QStringLiteral("自动下载缺的歌曲"), this);
  _chk_download->setObjectName(QStringLiteral("importPlaylistDownloadCheck"));
  _chk_download->setChecked(false);
  _chk_download->setToolTip(DOWNLOAD_TOOLTIP);
  _update_download_check_label();
  auto* button_row = new QHBoxLayout;
  button_row->setSpacing(8);
  button_row->addWidget(_btn_reload);
  button_row->addWidget(_btn_import);
  button_row->addWidget(_chk_download);
  button_row->addStretch(1);
  button_row->addWidget(_btn_close);

  _progress = new QProgressBar(this);
  _progress->setObjectName(QStringLiteral("importPlaylistProgress"));
  _progress->setTextVisible(false);
  _progress->hide();
  _result_label = wrapped_label(QString(), this);  // names of playlists and songs, failure texts
  _result_label->setObjectName(QStringLiteral("importPlaylistResult"));
  _entry_label = wrapped_label(QString(), this);  // failure texts
  _entry_label->setObjectName(QStringLiteral("importPlaylistEntryLabel"));

  _entry_table = new QTableWidget(0, static_cast<int>(ENTRY_HEADERS.size()), this);
  _entry_table->setObjectName(QStringLiteral("importPlaylistEntries"));
  _entry_table->setHorizontalHeaderLabels(ENTRY_HEADERS);
  _entry_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _entry_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  _entry_table->verticalHeader()->setVisible(false);
  // Status, title, artist and album get a width of their own; the duration column after them keeps
  // the default.
  const int widths[] = {110, 220, 160, 160};
  for (int c = 0; c < 4; ++c) _entry_table->setColumnWidth(c, widths[c]);

  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("dialogTitle"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(14);
  layout->addWidget(_title);
  layout->addLayout(platform_row);
  layout->addWidget(_status_label);
  layout->addWidget(_hint_label);
  layout->addWidget(_limit_box);
  layout->addWidget(_playlist_list, 2);
  layout->addLayout(button_row);
  layout->addWidget(_progress);
  layout->addWidget(_result_label);
  layout->addWidget(_entry_label);
  layout->addWidget(_entry_table, 3);

  // The handlers below are reached by signals of the dialog itself, so that a report made on
  // another thread is queued to this one before it touches a widget.
  connect(this, &ImportPlaylistDialog::cover_ready, this, [this](const QString& id, const QString& filename) {
    guarded("平台歌单封面", [&] { _on_cover_ready(id, filename); });
  });
  connect(this, &ImportPlaylistDialog::task_finished, this,
          [this] { guarded("导入任务结束", [this] { _on_task_finished(); }); });
  // Progress has two ways in. The importer of a list load emits this signal, while a task run with
  // progress injected calls _on_progress through its run callbacks.
  connect(this, &ImportPlaylistDialog::progress_event, this,
          [this](const QString& phase, int done, int total, const QString& detail) {
            guarded("导入进度", [&] { _on_progress(phase, done, total, detail); });
          });

  // The load comes last: it writes to the labels, disables the controls through _set_busy and
  // needs the task host, so all of them must exist. _apply_platform_texts clears the result line
  // and therefore runs before the load writes to it.
  const QString name = _provider ? _provider->display_name : QString();
  _status_label->setText(QStringLiteral("正在连接") + name + QStringLiteral("…"));
  _apply_platform_texts();
  _refresh_availability();
  _load_playlists();
}

// A cover fetch can outlive the dialog. Both flags live in shared memory that the fetch holds too,
// so it can still read them afterwards and see that it has to stop.
ImportPlaylistDialog::~ImportPlaylistDialog() {
  _cover_closing->store(true);
  ++*_cover_generation;
}

QString ImportPlaylistDialog::status_text() const { return _status_label->text(); }
QString ImportPlaylistDialog::result_text() const { return written_text(*_result_label); }
QString ImportPlaylistDialog::entry_text() const { return written_text(*_entry_label); }
int ImportPlaylistDialog::playlist_count() const { return _playlist_list->count(); }
int ImportPlaylistDialog::entry_row_count() const { return _entry_table->rowCount(); }

// A row outside the list gives an empty text, and item_checked gives false for it;
// set_item_checked throws instead, since a tick that goes nowhere would pass unnoticed.
QString ImportPlaylistDialog::item_text(int row) const {
  const QListWidgetItem* item = _playlist_list->item(row);
  return item ? item->text() : QString();
}

bool ImportPlaylistDialog::item_checked(int row) const {
  const QListWidgetItem* item = _playlist_list->item(row);
  return item && item->checkState() == Qt::Checked;
}

void ImportPlaylistDialog::set_item_checked(int row, bool checked) {
  QListWidgetItem* item = _playlist_list->item(row);
  if (!item) throw std::invalid_argument(QStringLiteral("歌单列表没有第 %1 行").arg(row).toStdString());
  item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

QString ImportPlaylistDialog::entry_cell(int row, int column) const {
  const QTableWidgetItem* cell = _entry_table->item(row, column);
  return cell ? cell->text() : QString();
}

// The background as "#rrggbb", or an empty string where there is no cell.
QString ImportPlaylistDialog::entry_row_color(int row, int column) const {
  const QTableWidgetItem* cell = _entry_table->item(row, column);
  return cell ? cell->background().color().name(QColor::HexRgb) : QString();
}

// A scanned QR code already counts as logged in. The worker in _load_playlists tests the same two
// states and has to stay in step: if it returned early for a state accepted here, the window would
// show an empty list as if the account had no playlists.
bool ImportPlaylistDialog::_logged_in() const {
  return _login_state == LoginState::LOGGED_IN || _login_state == LoginState::QR_SCANNED;
}

// Judges the cached _consent_record against the current text version. The cache is renewed by
// _consent_refresh after a login check and by _on_consent_decision after an answer. The worker
// does not use it but reads the store itself.
bool ImportPlaylistDialog::_consent_allowed() const {
  return contracts::allows_playlist_read(_consent_record, platform::CONSENT_TEXT_VERSION);
}

QString ImportPlaylistDialog::_noun() const {
  return _spec && !_spec->content_noun.isEmpty() ? _spec->content_noun : QStringLiteral("歌单");
}

// The counting word for songs or episodes follows supports_track_limit, the same switch that shows
// the limit row.
QString ImportPlaylistDialog::_unit() const {
  return _spec && _spec->supports_track_limit ? QStringLiteral("集") : QStringLiteral("首");
}

// Gives 0 where the platform has no track limit, whatever number the hidden spin box still holds.
int ImportPlaylistDialog::_limit_value() const {
  if (!_spec || !_spec->supports_track_limit || !_limit_spin) return 0;
  return _limit_spin->value();
}

void ImportPlaylistDialog::_update_download_check_label() {
  if (!_chk_download) return;
  const QString item_noun = _spec && !_spec->item_noun.isEmpty() ? _spec->item_noun : QStringLiteral("歌曲");
  _chk_download->setText(QStringLiteral("同时下载未匹配") + item_noun);
}

// Builds a new importer for each task, so that it takes the provider and the limit as they are at
// that moment; a later platform switch does not reach a task already running. Page sizes that were
// not given keep the importer's own defaults.
std::shared_ptr<application::PlaylistImporter> ImportPlaylistDialog::_importer(
    application::ImportProgressCb on_progress) const {
  application::PlaylistImporter::Options options;
  if (_track_page_size) options.track_page_size = *_track_page_size;
  if (_playlist_page_size) options.playlist_page_size = *_playlist_page_size;
  options.max_tracks = _limit_value();
  options.on_progress = std::move(on_progress);
  return std::make_shared<application::PlaylistImporter>(_db_path, _provider, std::move(options));
}

namespace {

// A ticked row that carries a platform playlist.
bool ticked_playlist(const QListWidgetItem* item) {
  // The type test keeps out items without a playlist behind them, whose value<PlaylistMeta>()
  // would be an empty record.
  return item->checkState() == Qt::Checked &&
         item->data(Qt::UserRole).metaType() == QMetaType::fromType<PlaylistMeta>();
}

}  // namespace

std::vector<PlaylistMeta> ImportPlaylistDialog::_checked_metas() const {
  std::vector<PlaylistMeta> out;
  for (int row = 0; row < _playlist_list->count(); ++row) {
    const QListWidgetItem* item = _playlist_list->item(row);
    if (ticked_playlist(item)) out.push_back(item->data(Qt::UserRole).value<PlaylistMeta>());
  }
  return out;
}

int ImportPlaylistDialog::_checked_count() const {
  // What _checked_metas() would return, counted without copying a record: every tick asks.
  int n = 0;
  for (int row = 0; row < _playlist_list->count(); ++row)
    if (ticked_playlist(_playlist_list->item(row))) ++n;
  return n;
}

// Starts fn in the background, one task at a time. A non-null _worker marks the slot as taken, and
// a second call is logged and dropped, not queued. on_done is kept in _on_done until the task ends
// and receives what fn returned. fn runs on the worker and must not touch widgets; on_done may.
// inject_progress is needed only by a body that calls on_progress(), as the import does.
void ImportPlaylistDialog::_run_worker(const QString& label, std::function<QVariant(const TaskCall&)> fn,
                                       std::function<void(const QVariant&)> on_done, bool inject_progress) {
  if (_worker) {
    log().info("导入平台歌单: 上一任务未结束，忽略 %s", label);
    return;
  }
  // Set before the task starts, so the controls are already disabled when the first callback
  // arrives. The label is stored as well, because _on_worker_failed picks its title by it.
  _set_busy(true, label);
  _on_done = std::move(on_done);
  _task_label = label;
  Operation op{label, [fn = std::move(fn)](TaskCall& call) { return fn(call); },
               QStringList{QStringLiteral("check_cancelled"), QStringLiteral("on_progress")}};
  RunOptions run;
  run.inject_progress = inject_progress;
  run.inject_cancel = true;
  run.callbacks.on_progress = [this](const QString& phase, int done, int total, const QString& detail) {
    _on_progress(phase, done, total, detail);
  };
  run.callbacks.on_done = [this](const QVariant& r) { _on_worker_done(r); };
  run.callbacks.on_failed = [this](const QString& err) { _on_worker_failed(err); };
  run.callbacks.on_cancelled = [this] { _on_worker_cancelled(); };
  run.callbacks.on_finished = [this] { _on_worker_finished(); };
  _worker = _task_host->run(label, std::move(op), std::move(run));
  if (!_worker) {
    // A closing host starts nothing and reports no end: leave the busy state here.
    _on_done = nullptr;
    // While the window is closing only the flag is reset; _set_busy would also redraw the controls
    // of a hidden window.
    if (_closing)
      _busy = false;
    else
      _set_busy(false);
  }
}

void ImportPlaylistDialog::_set_busy(bool busy, const QString& label) {
  _busy = busy;
  _progress->setVisible(busy);
  if (busy) {
    // A range of 0 to 0 makes the bar run without a percentage until the first report with a
    // total.
    _progress->setRange(0, 0);
    log().info("导入平台歌单: 任务开始 %s", label);
  }
  _refresh_availability();
}

// Shows one report. A total of 0 or less means the amount is unknown and gives the running bar.
// The phase "import" with 2 of 5 writes "正在导入 2/5：" and the detail; with a total of 1 the counter
// would say nothing, so the name alone is shown. "download" always shows the counter, and other
// phases move the bar but leave the text.
void ImportPlaylistDialog::_on_progress(const QString& phase, int done, int total, const QString& detail) {
  if (_closing) return;
  if (total <= 0) {
    _progress->setRange(0, 0);
    return;
  }
  _progress->setRange(0, total);
  _progress->setValue(done);
  if (phase == QLatin1String("import") && total > 1)
    set_wrapped_text(*_result_label, QStringLiteral("正在导入 %1/%2：").arg(done).arg(total) + detail);
  else if (phase == QLatin1String("import") && total == 1)
    set_wrapped_text(*_result_label, QStringLiteral("正在导入「") + detail + QStringLiteral("」…"));
  else if (phase == QLatin1String("download"))
    set_wrapped_text(*_result_label, QStringLiteral("正在下载 %1/%2：").arg(done).arg(total) + detail);
}

// Hands the result to the handler that _run_worker stored. When the window is closing the result
// is dropped, since no box may appear over a window the user has dismissed; what the task stored
// stays stored. An exception in the handler is shown here as a failure to process the result,
// apart from a failure of the task itself.
void ImportPlaylistDialog::_on_worker_done(const QVariant& result) {
  if (_closing) {
    log().info("导入平台歌单: 任务已完成，但窗口正在关闭，不弹结果框");
    return;
  }
  if (!_on_done) return;
  try {
    _on_done(result);
  } catch (const std::exception& e) {
    log().exception("导入平台歌单: 结果处理失败: %s", platform::redact(error_message(e)));
    const QString text = QStringLiteral("结果处理失败：") + platform::describe_error(e);
    set_wrapped_text(*_result_label, text);
    critical(this, QStringLiteral("错误"), text);
  }
}

// Reached in two ways: from the task host when the body threw, and from _on_import_done when some
// playlists were stored before one failed. The second relies on _task_label still being set, which
// holds because _on_worker_finished clears it later.
void ImportPlaylistDialog::_on_worker_failed(const QString& err) {
  log().error("导入平台歌单失败: %s", platform::redact(err));
  if (_closing) {
    log().info("导入平台歌单: 任务失败，但窗口正在关闭，不弹框");
    return;
  }
  const QString message = application::describe_error_text(err, QStringLiteral("import"));
  // A failed list load or preview imported nothing and says so.
  const QString title = _task_label == LOAD_LABEL      ? QStringLiteral("加载歌单失败")
                        : _task_label == PREVIEW_LABEL ? QStringLiteral("预览失败")
                                                       : QStringLiteral("导入失败");
  set_wrapped_text(*_result_label, QStringLiteral("失败：") + message);
  warning(this, title, message);
  Q_EMIT result_ready(title, message, QStringLiteral("danger"));
}

void ImportPlaylistDialog::_on_worker_cancelled() {
  log().info("导入平台歌单: 任务已被取消");
  if (_closing) return;
  set_wrapped_text(*_result_label, QStringLiteral("已取消"));
  Q_EMIT result_ready(QStringLiteral("导入已取消"), QString(), QStringLiteral("warn"));
}

// The slot and the busy flag are freed before task_finished is emitted. _on_task_finished may
// switch the platform and start a load at once, and _load_playlists refuses while _busy is set,
// _run_worker while _worker is. With the window closing, this is also where the delayed close is
// completed.
void ImportPlaylistDialog::_on_worker_finished() {
  _worker = nullptr;
  _on_done = nullptr;
  _task_label.clear();
  if (_closing) {
    _busy = false;
    _finish_close();
  } else {
    _set_busy(false);
  }
  Q_EMIT task_finished();
}

// Brings the buttons, their tooltips and the enabled state of the inputs in line with the busy
// flag, the login, the consent and the ticks. Nothing updates these by itself, so every method
// that changes one of the four calls this afterwards.
void ImportPlaylistDialog::_refresh_availability() {
  if (!_btn_import) return;
  ImportUiState state{_busy, _logged_in(), _checked_count()};
  const bool consent_ok = _consent_allowed();
  const QString noun = _noun();
  Rule<ImportUiState> reload;
  reload.tooltip = QStringLiteral("重新连接平台并加载歌单");
  reload.busy_reason = QStringLiteral("任务进行中，完成后可刷新");
  Rule<ImportUiState> import_rule;
  // ImportUiState carries no consent, so the rule captures it by value. The rules are built anew
  // on each call, so the captured value is current.
  import_rule.enabled = [consent_ok](const ImportUiState& s) {
    return s.logged_in && s.checked_count > 0 && consent_ok;
  };
  // Gives the first obstacle in the order the user has to clear them: login, consent, ticks.
  // Logged in with consent and 0 ticks gives the hint to tick something; with 3 ticks the button
  // is enabled and the tooltip says "导入勾选的 3 个".
  import_rule.reason = std::function<QString(const ImportUiState&)>([consent_ok, noun](const ImportUiState& s) {
    if (!s.logged_in) return QStringLiteral("还没登录，先扫码登录音乐平台");
    if (!consent_ok) return QStringLiteral("先确认歌单数据访问同意");
    return QStringLiteral("先勾选要导入的") + noun;
  });
  import_rule.tooltip = std::function<QString(const ImportUiState&)>([noun](const ImportUiState& s) {
    return QStringLiteral("导入勾选的 %1 个").arg(s.checked_count) + noun + QStringLiteral("；导入过的会更新匹配");
  });
  import_rule.busy_reason = QStringLiteral("任务进行中，完成后可导入");
  Rule<ImportUiState> close_rule;
  close_rule.tooltip = QStringLiteral("关闭导入页");
  close_rule.busy_reason = QStringLiteral("任务进行中，完成后可关闭");
  apply(_btn_reload, reload, state);
  apply(_btn_import, import_rule, state);
  apply(_btn_close, close_rule, state);
  // The list is locked during a task so that ticks and the current row do not change under it, and
  // the tabs so that the platform does not.
  for (QWidget* w : {static_cast<QWidget*>(_playlist_list), static_cast<QWidget*>(_entry_table),
                     static_cast<QWidget*>(_limit_spin), static_cast<QWidget*>(_platform_tabs)})
    if (w) w->setEnabled(!_busy);
  if (!_chk_download) return;
  _chk_download->setEnabled(!_busy);
  _chk_download->setToolTip(DOWNLOAD_TOOLTIP);
  _update_download_check_label();
}

void ImportPlaylistDialog::on_close() {
  log().info("UI 点击: 关闭导入平台歌单");
  _request_close();
}

void ImportPlaylistDialog::closeEvent(QCloseEvent* event) {
  // The event is ignored because Qt must not finish the close itself: a task may still be running
  // and has to end first. _request_close hides the window, and _finish_close ends the dialog.
  event->ignore();
  guarded("关闭导入平台歌单", [this] { _request_close(); });
}

// QDialog's accept() and reject() both end in done(), so Escape takes this path too. The result
// code is dropped; the dialog finishes as Rejected whatever was passed.
void ImportPlaylistDialog::done(int) { _request_close(); }

// Closes in two steps. The window disappears at once, but with a task running the dialog ends only
// when _on_worker_finished reports that task's end; without one it ends here. _closing is set
// first, so that callbacks arriving from now on show nothing, and a second request returns at the
// top.
void ImportPlaylistDialog::_request_close() {
  if (_closing) return;
  _closing = true;
  _cover_closing->store(true);
  ++*_cover_generation;
  log().info("导入平台歌单: 收到关闭请求，窗口即将隐藏");
  hide();
  if (_worker) {
    log().info("导入平台歌单: 正在请求取消后台任务");
    _task_host->close_request();
    return;
  }
  _task_host->close_request();
  _finish_close();
}

void ImportPlaylistDialog::_finish_close() {
  // Lets the final step run once, however many paths lead here.
  if (_close_cleanup_done) return;
  _close_cleanup_done = true;
  log().info("导入平台歌单: 后台任务收尾，完成关闭");
  QDialog::done(QDialog::Rejected);
}

void ImportPlaylistDialog::_on_playlist_item_clicked(QListWidgetItem* item) {
  if (!item) return;
  item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

void ImportPlaylistDialog::_on_playlist_item_changed(QListWidgetItem* item) {
  if (!item) return;
  const QVariant data = item->data(Qt::UserRole);
  // itemChanged also fires for changes other than ticks and for items that carry no playlist;
  // those have no row widget to update.
  if (data.metaType() != QMetaType::fromType<PlaylistMeta>()) return;
  // The id may have no row yet or no longer, while the list is being filled or after it was
  // cleared.
  const auto row = _playlist_rows.find(data.value<PlaylistMeta>().id);
  if (row != _playlist_rows.end()) row->second->set_checked(item->checkState() == Qt::Checked);
  _refresh_availability();
}

// ---- data-access consent

contracts::ConsentState ImportPlaylistDialog::_consent_refresh(const QString& platform_arg) {
  const QString pid = platform_arg.isEmpty() ? _platform : platform_arg;
  std::optional<platform::PlatformCredential> credential;
  try {
    credential = _credential_store.load(pid);
  } catch (const std::exception& e) {
    log().warning("导入平台歌单: 凭据读取失败，按未同意处理 platform=%s: %s", pid, platform::describe_error(e));
  }
  _consent_account_ref = platform::account_ref_from_credential(credential);
  _consent_record = _consent_store.consent_for(pid, _consent_account_ref);
  _consent_state = platform::effective_state(_consent_record, platform::CONSENT_TEXT_VERSION);
  return _consent_state;
}

// Asks for consent, or only says that it is lacking. An account whose stored answer is DENIED or
// REVOKED is not asked again straight away: the first call writes a hint and notes the platform in
// _consent_prompted, and the next one, after a press on reload, opens the window. An account that
// never answered gets the window on the first call.
void ImportPlaylistDialog::_show_consent_dialog(const QString& pid) {
  const QString label = platform::platform_label(pid);
  set_wrapped_text(
      *_result_label,
      label +
          QStringLiteral(
              "账号已登录。首次读取歌单前需要你确认数据访问范围；同意后才会拉取歌单。若之前撤回过同意，需重新确认。"));
  _clear_list();
  _refresh_availability();
  log().info("导入平台歌单: 同意界面展示中 platform=%s account_ref=%s state=%s version=%s", pid, _consent_account_ref,
             contracts::to_text(_consent_state), platform::CONSENT_TEXT_VERSION);
  if (!_consent_prompted.count(pid) &&
      (_consent_state == contracts::ConsentState::DENIED || _consent_state == contracts::ConsentState::REVOKED)) {
    set_wrapped_text(*_result_label,
                     label + QStringLiteral("的歌单数据访问未同意，暂时不能拉取歌单；点「重新加载」可重新确认。"));
    _consent_prompted.insert(pid);
    return;
  }
  // The dialog deletes itself on close, so _consent_dialog and self must not be used without a
  // check; self turns null when the object goes.
  auto* dialog = new ConsentDialog(pid, label, this, platform::CONSENT_TEXT_VERSION);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Modal over this dialog only, so the main window stays usable.
  dialog->setWindowModality(Qt::WindowModal);
  _consent_prompted.insert(pid);
  _consent_dialog = dialog;
  // The decision belongs to the account that was current when the window opened.
  const QString account_ref = _consent_account_ref;
  QPointer<ConsentDialog> self(dialog);
  // Drops an answer that no longer fits. If the window opened for one account and a refresh has
  // since set another reference, or another platform is shown, the choice would be stored under
  // the wrong account.
  auto decide = [this, pid, account_ref, self](contracts::ConsentState state) {
    if (_consent_dialog == self) _consent_dialog = nullptr;
    if (account_ref != _consent_account_ref || pid != _platform) {
      log().info("导入平台歌单: 同意界面的账号已变化，忽略本次选择 platform=%s", pid);
      return;
    }
    _on_consent_decision(pid, state);
  };
  connect(dialog, &ConsentDialog::accepted_consent, this,
          [decide] { guarded("数据访问同意", [&] { decide(contracts::ConsentState::GRANTED); }); });
  connect(dialog, &ConsentDialog::rejected_explicitly, this,
          [decide] { guarded("数据访问拒绝", [&] { decide(contracts::ConsentState::DENIED); }); });
  connect(dialog, &ConsentDialog::declined_consent, this, [this, pid, self] {
    guarded("数据访问同意关闭", [&] {
      // Counts only while this window is still the open one. decide() clears _consent_dialog, so a
      // close that follows an answer does not overwrite the text that answer produced.
      if (!self || _consent_dialog != self) return;
      _consent_dialog = nullptr;
      set_wrapped_text(*_result_label, QStringLiteral("未同意数据访问，暂时不能拉取歌单；点「重新加载」可重新确认。"));
      log().info("导入平台歌单: 同意界面未选择而关闭 platform=%s", pid);
    });
  });
  // show() returns at once, unlike exec(), so the load callback that led here can finish and free
  // the task slot before the user answers.
  dialog->show();
}

// Stores the answer first and acts on it only if that worked. When the write fails nothing is
// granted and no playlist is read; the cached record and state stay as they were.
void ImportPlaylistDialog::_on_consent_decision(const QString& pid, contracts::ConsentState state) {
  try {
    platform::ConsentRecordOptions options;
    options.text_version = platform::CONSENT_TEXT_VERSION;
    _consent_store.record(pid, _consent_account_ref, state, options);
  } catch (const std::exception& e) {
    log().exception("平台同意记录写入失败: platform=%s: %s", pid, platform::describe_error(e));
    set_wrapped_text(*_result_label, QStringLiteral("同意记录保存失败，请重试或查看诊断日志。"));
    return;
  }
  // Read back from the store, so that _consent_allowed judges what was really saved.
  _consent_record = _consent_store.consent_for(pid, _consent_account_ref);
  _consent_state = state;
  Q_EMIT consent_recorded(pid, contracts::to_text(state));
  const QString label = platform::platform_label(pid);
  if (state == contracts::ConsentState::GRANTED) {
    log().info("平台数据访问已同意: platform=%s account_ref=%s", pid, _consent_account_ref);
    set_wrapped_text(*_result_label, label + QStringLiteral("：已同意读取歌单，正在加载…"));
    _load_playlists();
    return;
  }
  log().info("平台数据访问未同意: platform=%s state=%s", pid, contracts::to_text(state));
  set_wrapped_text(
      *_result_label,
      label + QStringLiteral("：未同意读取歌单；本地曲库和设备同步不受影响。要重新确认，点「重新加载」。"));
}

// ---- login state and platform switching

void ImportPlaylistDialog::_apply_login_state(LoginState state) {
  _login_state = state;
  const QString name = _provider ? _provider->display_name : QString();
  _status_label->setText(name + QStringLiteral(" · ") + platform::state_label(state));
  if (_logged_in()) {
    _login_prompted.erase(_platform);
    _consent_refresh(_platform);
  } else {
    _clear_list();
    _consent_state = contracts::ConsentState::NOT_CONSENTED;
  }
  _refresh_availability();
  log().info("导入平台歌单: 登录态=%s platform=%s", platform::to_text(state),
             _provider ? _provider->platform_id : QString());
}

void ImportPlaylistDialog::_sync_platform_tabs() { _platform_tabs->select(_platform, false); }

// Handles a tab change. Choosing the platform already shown withdraws a waiting switch: with a
// task running on A, choosing B stores B, and choosing A again clears it, so nothing changes when
// the task ends. Without a provider factory no switch is possible and the tab is set back.
void ImportPlaylistDialog::_on_platform_selected(const QString& pid) {
  if (pid.isEmpty()) return;
  if (pid == _platform) {
    _pending_platform.clear();
    return;
  }
  if (!_provider_factory) {
    _sync_platform_tabs();
    return;
  }
  if (_busy) {
    _pending_platform = pid;
    return;
  }
  _apply_platform(pid);
}

void ImportPlaylistDialog::_on_task_finished() {
  if (_closing) {
    _pending_platform.clear();
    return;
  }
  // Taken out and cleared in one step, so that the load started by the switch does not find the
  // same request again when it ends.
  const QString pending = std::exchange(_pending_platform, QString());
  if (!pending.isEmpty() && pending != _platform && _provider_factory) _apply_platform(pending);
}

void ImportPlaylistDialog::_apply_platform_texts() {
  const QString noun = _noun();
  const QString item_noun = _spec && !_spec->item_noun.isEmpty() ? _spec->item_noun : QStringLiteral("歌曲");
  const bool limited = _spec && _spec->supports_track_limit;
  // The noun comes from _spec, so _spec must already belong to the new platform when this runs.
  set_wrapped_text(*_entry_label, QStringLiteral("选一个") + noun + QStringLiteral("，这里会显示它的") + item_noun +
                                      QStringLiteral("和匹配结果。"));
  _hint_label->setText(QStringLiteral("① 勾选想导入的") + noun + QStringLiteral(" ② 点「导入所选」。\n") +
                       QStringLiteral("导入后会自动匹配电脑里的") + item_noun +
                       QStringLiteral("；没匹配到的会标成「需下载」，下载后即可同步。"));
  _limit_label->setText(QStringLiteral("每个") + noun + QStringLiteral("最多导入"));
  _result_label->clear();
  _title->setText(QStringLiteral("导入") + noun);
  const QString name = _provider ? _provider->display_name : QString();
  setWindowTitle(limited ? QStringLiteral("导入") + name + noun : QStringLiteral("导入平台歌单"));
}

// Switches the whole window to another platform. It must not run during a task, because its last
// step, the load, is ignored while _busy is set; both callers see to that. The id, the spec and
// the provider are replaced before anything reads them for texts, limits or the request.
void ImportPlaylistDialog::_apply_platform(const QString& pid) {
  log().info("导入平台歌单: 切换平台 %s -> %s", _platform, pid);
  _platform = pid;
  _spec = platform::find_platform(pid);
  _provider = _provider_factory(pid);
  const bool limited = _spec && _spec->supports_track_limit;
  _limit_box->setVisible(limited);
  _limit_spin->setSuffix(limited ? QStringLiteral(" 集") : QStringLiteral(" 首"));
  _update_download_check_label();
  // The old platform's playlists and entries go before the load starts, so they cannot be taken
  // for the new platform's while it runs or if it fails.
  _clear_list();
  _entry_table->setRowCount(0);
  _consent_state = contracts::ConsentState::NOT_CONSENTED;
  // Forgets that this platform was already asked about, so a refused one shows its hint first
  // again and opens the window only on the next reload.
  _consent_prompted.erase(pid);
  _apply_platform_texts();
  _refresh_availability();
  _load_playlists();
}

// ---- playlist list

void ImportPlaylistDialog::_clear_list() {
  // The row widgets belong to the list, which disposes of them here. _playlist_rows holds plain
  // pointers to them and has to be emptied in the same step, and _metas with it, since its indexes
  // are the row numbers.
  _playlist_list->clear();
  _playlist_views.clear();
  _playlist_rows.clear();
  _metas.clear();
}

void ImportPlaylistDialog::on_reload_playlists() {
  log().info("UI 点击: 刷新平台歌单列表");
  // A new provider, so that a reload does not go on with the session state the old one held, for
  // instance after a login elsewhere.
  if (_provider_factory) _provider = _provider_factory(_platform);
  _reload_requested = true;
  _load_playlists();
}

// Reads the login state, the consent and the playlists in one background task;
// _on_playlists_loaded shows the outcome. The task returns early with a state in place of a list
// when the login or the consent is lacking. Only real failures leave it as an exception and end in
// _on_worker_failed.
void ImportPlaylistDialog::_load_playlists() {
  if (_busy) {
    log().info("导入平台歌单: 忙，忽略刷新列表");
    return;
  }
  set_wrapped_text(*_result_label, QStringLiteral("正在连接") + (_provider ? _provider->display_name : QString()) +
                                       QStringLiteral("…"));
  // The importer reports from the worker; the signal crosses to the interface thread queued.
  QPointer<ImportPlaylistDialog> self(this);
  auto importer = _importer([self](const QString& phase, int64_t done, int64_t total, const QString& detail) {
    if (self) Q_EMIT self->progress_event(phase, int(done), int(total), detail);
  });
  // Takes the stores, the provider and the platform id by value and leaves out this, so the worker
  // does not depend on members that change on the interface thread.
  auto fetch = [provider = _provider, ensure = _ensure_ready, pid = _platform, importer,
                credentials = _credential_store, consents = _consent_store](const TaskCall& call) -> QVariant {
    const CancelCheck check = call.check_cancelled();
    const auto [ready, reason] = prepare_provider(*provider, ensure, pid);
    if (!ready) throw platform::PlatformError(QStringLiteral("内置平台服务不可用：") + reason);
    check();
    PlaylistLoadResult out;
    try {
      out.state = provider->login_status();
    } catch (const platform::PlatformAuthExpiredError&) {
      // An expired login is an outcome, not a failure: it goes back as a state and leads to the
      // login prompt. Any other platform error goes on as a failed task.
      out.state = LoginState::EXPIRED;
    } catch (const platform::PlatformError& e) {
      log().warning("导入平台歌单: 检查登录态失败 platform=%s：%s", pid, platform::describe_error(e));
      throw;
    }
    if (out.state != LoginState::LOGGED_IN && out.state != LoginState::QR_SCANNED) return QVariant::fromValue(out);
    check();
    std::optional<platform::PlatformCredential> credential;
    try {
      // An unreadable credential leaves no account to look up, so the consent check below runs
      // without one. The interface side does the same in _consent_refresh.
      credential = credentials.load(pid);
    } catch (const std::exception& e) {
      log().warning("导入平台歌单: 凭据读取失败，按未同意处理 platform=%s: %s", pid, platform::describe_error(e));
    }
    const auto record = consents.consent_for(pid, platform::account_ref_from_credential(credential));
    // This check comes before list_playlists() on purpose: no playlist data is requested for an
    // account that has not agreed to the current text.
    if (!contracts::allows_playlist_read(record, platform::CONSENT_TEXT_VERSION)) {
      out.consent_required = true;
      out.consent_state = contracts::to_text(platform::effective_state(record, platform::CONSENT_TEXT_VERSION));
      return QVariant::fromValue(out);
    }
    out.metas = importer->list_playlists();
    check();
    QStringList ids;
    for (const auto& m : out.metas) ids << m.id;
    out.imported = importer->imported_map(ids);
    return QVariant::fromValue(out);
  };
  _run_worker(LOAD_LABEL, std::move(fetch), [this](const QVariant& r) { _on_playlists_loaded(r); });
}

// Goes through the outcomes in the order the worker tested them: expired, not logged in, consent
// lacking, list. Each but the last returns after telling the user what to do next.
void ImportPlaylistDialog::_on_playlists_loaded(const QVariant& payload) {
  const auto result = payload.value<PlaylistLoadResult>();
  _apply_login_state(result.state);
  if (result.state == LoginState::EXPIRED) {
    set_wrapped_text(*_result_label, QStringLiteral("登录已过期，正在打开扫码登录…"));
    log().warning("导入平台歌单: 登录已过期，请求扫码 platform=%s", _platform);
    // Asks for a login once per platform, until _apply_login_state sees a login and removes the
    // mark. Without it, an expired session that triggers a reload would open the login again and
    // again. The timer emits the signal after this callback has returned.
    if (!_login_prompted.count(_platform)) {
      _login_prompted.insert(_platform);
      QTimer::singleShot(0, this, [this, pid = _platform] { Q_EMIT login_required(pid); });
    }
    return;
  }
  if (!_logged_in()) {
    set_wrapped_text(*_result_label, QStringLiteral("还没登录，登录后就能选择") + _noun() + QStringLiteral("。"));
    log().info("导入平台歌单: 未登录，禁用导入 platform=%s", _platform);
    // A message box appears only after a press on reload; the first load and a platform switch
    // write just the line above.
    if (_reload_requested) {
      _reload_requested = false;
      information(this, QStringLiteral("还没登录"), QStringLiteral("先扫码登录音乐平台，登录后会自动回到这里。"));
    }
    return;
  }
  if (result.consent_required) {
    _consent_state = contracts::ConsentState::NOT_CONSENTED;
    if (!result.consent_state.isEmpty()) {
      try {
        // The worker passes the state as text. One that cannot be parsed leaves NOT_CONSENTED, the
        // value that leads to the question being asked.
        _consent_state = contracts::consent_state_from_text(result.consent_state);
      } catch (const std::invalid_argument&) {
      }
    }
    _show_consent_dialog(_platform);
    return;
  }
  _clear_list();
  _metas = result.metas;
  _imported = result.imported;
  // Makes covers still being fetched for the previous list stale: if that fetch runs under 1 and
  // this list takes 2, its next check finds 2 and stops.
  const int generation = ++*_cover_generation;
  const auto covers = paths::data_dir() / "covers";
  const QString unit = _unit();
  for (const PlaylistMeta& meta : _metas) {
    const bool imported = _imported.count(meta.id) > 0;
    auto* item = new QListWidgetItem(listed_text(meta, unit, imported));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
    // The whole record travels with the item, so the ticks can be turned into playlists without an
    // index; the type also marks the item as a playlist for ticked_playlist.
    item->setData(Qt::UserRole, QVariant::fromValue(meta));
    item->setSizeHint(QSize(1, PlaylistRow::ROW_HEIGHT));
    if (imported) item->setToolTip(QStringLiteral("已导入过：再次导入会刷新条目与匹配状态（不会新建歌单）"));
    // Silences the list widget only while an item goes in, so adding the first rows does not count
    // as choosing one and start a preview. The model has its own signals, and the view still
    // learns of the new row.
    const QSignalBlocker block(_playlist_list);
    _playlist_list->addItem(item);
  }
  // The row widgets only once every item is in: each item added to a shown list lays out again
  // the row widgets it holds already, so adding both in turn costs the square of the rows.
  for (size_t i = 0; i < _metas.size(); ++i) {
    const PlaylistMeta& meta = _metas[i];
    const bool imported = _imported.count(meta.id) > 0;
    // Works because the first loop added one item per playlist in the same order.
    QListWidgetItem* item = _playlist_list->item(static_cast<int>(i));
    PlatformPlaylistView view(meta, _platform);
    PlaylistRowOptions options;
    options.count = meta.track_count;
    options.covers_dir = covers;
    options.meta_override = row_meta_text(meta, unit, imported);
    options.checkable = true;
    auto* row = new PlaylistRow(view, *_theme, options);
    // setItemWidget makes the list the owner of the row; the pointer kept in _playlist_rows is
    // only for looking it up by id.
    _playlist_list->setItemWidget(item, row);
    _playlist_views.insert_or_assign(meta.id, view);
    _playlist_rows[meta.id] = row;
  }
  _start_cover_prefetch(_metas, generation);
  QString text = QStringLiteral("平台") + _noun() + QStringLiteral(" %1 个").arg(_metas.size());
  if (!_imported.empty()) text += QStringLiteral("（已导入 %1 个）").arg(_imported.size());
  // The button is called "导入所选".
  text += QStringLiteral("；勾选后点「导入所选」。");
  set_wrapped_text(*_result_label, text);
  _refresh_availability();
  log().info("导入平台歌单: 列表已刷新 共 %d 个（已导入 %d）", int(_metas.size()), int(_imported.size()));
}

// Fetches covers away from the interface thread. The callbacks hold the two shared flags and not
// the dialog, so they can still run after it is gone. A fetch goes on only while the window is
// open and its generation is the current one.
void ImportPlaylistDialog::_start_cover_prefetch(const std::vector<PlaylistMeta>& metas, int generation) {
  QPointer<ImportPlaylistDialog> self(this);
  const auto closing = _cover_closing;
  const auto current = _cover_generation;
  CoverPrefetch run;
  run.metas = metas;
  run.folder = paths::data_dir() / "covers";
  run.keep_going = [closing, current, generation] { return !closing->load() && current->load() == generation; };
  run.announce = [self, closing, current, generation](const QString& id, const QString& file) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    // Checked again on the interface thread: a rebuild or a close may have come between the
    // fetching thread's check and this call's turn, and a stale cover must never be announced.
    QMetaObject::invokeMethod(
        app,
        [self, closing, current, generation, id, file] {
          if (self && !closing->load() && current->load() == generation) Q_EMIT self->cover_ready(id, file);
        },
        Qt::QueuedConnection);
    return true;
  };
  start_cover_prefetch(std::move(run));
}

void ImportPlaylistDialog::_on_cover_ready(const QString& playlist_id, const QString& filename) {
  auto view = _playlist_views.find(playlist_id);
  auto row = _playlist_rows.find(playlist_id);
  // A picture for an id the list does not hold is dropped.
  if (view == _playlist_views.end() || row == _playlist_rows.end()) return;
  view->second.cover_kind = QStringLiteral("image");
  view->second.cover_value = filename;
  row->second->set_cover(view->second.cover_kind, filename);
}

// ---- entry preview

void ImportPlaylistDialog::_on_playlist_row_changed(int row) {
  if (row < 0 || row >= int(_metas.size())) {
    _entry_table->setRowCount(0);
    return;
  }
  const PlaylistMeta meta = _metas[size_t(row)];
  if (auto it = _imported.find(meta.id); it != _imported.end()) {
    _show_db_entries(it->second);
    return;
  }
  if (_busy) {
    // With the slot taken the preview is skipped, not queued; the row has to be chosen again
    // later.
    log().info("导入平台歌单: 忙，暂不预览 %s", meta.name);
    return;
  }
  set_wrapped_text(*_result_label, QStringLiteral("正在预览「") + meta.name + QStringLiteral("」的曲目与匹配情况…"));
  auto importer = _importer();
  _run_worker(
      PREVIEW_LABEL,
      [importer, meta](const TaskCall& call) {
        const CancelCheck check = call.check_cancelled();
        check();
        // The preview itself cannot be interrupted from here, so the stop is tested before it and
        // again after it, and a cancelled preview shows nothing.
        auto entries = importer->preview_playlist(meta).entries;
        check();
        return QVariant::fromValue(entries);
      },
      [this](const QVariant& r) { _on_preview_loaded(r); });
}

void ImportPlaylistDialog::_show_db_entries(int64_t playlist_id) {
  std::vector<EntryRow> rows;
  try {
    for (const auto& e : _importer()->entries(playlist_id))
      rows.push_back({e.title, e.artist, e.album, e.duration_ms, e.matched()});
  } catch (const std::exception& e) {
    // A failed read leaves the table as it was and says so in the line above it.
    log().exception("导入平台歌单: 读取库内条目失败 playlist_id=%s: %s", playlist_id, platform::describe_error(e));
    set_wrapped_text(*_entry_label, QStringLiteral("读取条目失败：") + platform::describe_error(e));
    return;
  }
  _render_entries(rows);
  const auto matched = std::count_if(rows.begin(), rows.end(), [](const EntryRow& r) { return r.matched; });
  // With 12 rows of which 9 matched this reads "共 12 首（匹配 9 / 未匹配 3）". The size is made signed
  // before the subtraction, so both operands have the same kind of type.
  set_wrapped_text(*_entry_label,
                   QStringLiteral("已导入条目：共 %1 ").arg(rows.size()) + _unit() +
                       QStringLiteral("（匹配 %1 / 未匹配 %2）").arg(matched).arg(qsizetype(rows.size()) - matched));
}

// Same table and counts as _show_db_entries, but from a preview that stored nothing, which the
// text says.
void ImportPlaylistDialog::_on_preview_loaded(const QVariant& value) {
  std::vector<EntryRow> rows;
  for (const auto& e : value.value<std::vector<application::PreviewEntry>>())
    rows.push_back({e.title, e.artist, e.album, e.duration_ms, e.matched()});
  _render_entries(rows);
  const auto matched = std::count_if(rows.begin(), rows.end(), [](const EntryRow& r) { return r.matched; });
  set_wrapped_text(*_entry_label,
                   QStringLiteral("预览（未导入）：共 %1 ").arg(rows.size()) + _unit() +
                       QStringLiteral("（匹配 %1 / 未匹配 %2）；未匹配项导入后显示「需下载/未匹配」且不参与同步。")
                           .arg(matched)
                           .arg(qsizetype(rows.size()) - matched));
  log().info("导入平台歌单: 预览完成 共 %d 匹配 %d", int(rows.size()), int(matched));
}

void ImportPlaylistDialog::_render_entries(const std::vector<EntryRow>& rows) {
  const TableFill fill(*_entry_table);
  // Setting 0 rows first deletes the old cells, so none of the previous playlist can remain.
  _entry_table->setRowCount(0);
  _entry_table->setRowCount(int(rows.size()));
  const QColor match(_theme->match_bg), mismatch(_theme->mismatch_bg), text(_theme->text);
  for (int r = 0; r < int(rows.size()); ++r) {
    const EntryRow& e = rows[size_t(r)];
    // The five texts follow the order of the table's columns; the colour of the whole row shows
    // whether the song was matched.
    const QString cells[] = {e.matched ? STATUS_MATCHED : STATUS_UNMATCHED, e.title, e.artist, e.album,
                             domain::format_duration(e.duration_ms)};
    for (int c = 0; c < 5; ++c) {
      auto* cell = new QTableWidgetItem(cells[c]);
      cell->setBackground(e.matched ? match : mismatch);
      cell->setForeground(text);
      _entry_table->setItem(r, c, cell);
    }
  }
}

// ---- import run

void ImportPlaylistDialog::on_import_selected() {
  const std::vector<PlaylistMeta> metas = _checked_metas();
  log().info("UI 点击: 导入选中平台歌单（勾选 %d 个）", int(metas.size()));
  if (metas.empty()) {
    information(this, QStringLiteral("提示"), QStringLiteral("先勾选要导入的平台") + _noun());
    return;
  }
  if (_busy) {
    log().info("导入平台歌单: 忙，忽略重复点击");
    return;
  }
  QStringList names;
  for (const auto& m : metas) names << m.name;
  set_wrapped_text(*_result_label, QStringLiteral("正在导入 %1 个").arg(metas.size()) + _noun() + QStringLiteral("：") +
                                       names.join(QStringLiteral("、")) + QStringLiteral("…"));
  const bool auto_download = _chk_download->isChecked();
  // The run installs its own progress callback here once it starts on the worker.
  auto sink = std::make_shared<ProgressHook>();
  // The importer has to be built before the task exists, but the progress callback comes only with
  // the task. The lambda therefore shares the hook and looks into it at each report; the body
  // fills it as its first step, before the importer can report.
  auto importer = _importer([sink](const QString& phase, int64_t done, int64_t total, const QString& detail) {
    (*sink)(phase, double(done), double(total), detail);
  });
  auto body = [metas, importer, sink, auto_download, ensure = _ensure_ready, pid = _platform,
               db = _db_path](const TaskCall& call) -> QVariant {
    const CancelCheck check = call.check_cancelled();
    *sink = call.on_progress();
    ImportRunResult run;
    const int n = int(metas.size());
    try {
      for (int k = 0; k < n; ++k) {
        // Stops are honoured between playlists, so a playlist that was begun is stored whole or
        // fails by itself.
        check();
        log().info("导入平台歌单: 开始第 %d/%d 个", k + 1, n);
        run.results.push_back(importer->import_playlist(metas[size_t(k)]));
        check();
      }
    } catch (const CancelledError&) {
      // A stop is no failure and must not be turned into one by the handler below; it leaves
      // through the cancelled path.
      throw;
    } catch (const std::exception& e) {
      // What was stored stays stored; the window must learn of it before the failure.
      if (run.results.empty()) throw;
      // With 3 playlists ticked and the second failing, the run goes back with one result and the
      // failure text, and neither the third playlist nor the downloads are tried. Had the first
      // failed, nothing would be stored and the exception itself would go on.
      run.failure = failure_text(e);
      return QVariant::fromValue(run);
    }
    check();
    if (!auto_download) return QVariant::fromValue(run);

    // Points at the importer's provider but shares ownership of the importer, so the provider
    // lives as long as anything in the download session holds this pointer.
    auto provider = std::shared_ptr<Provider>(importer, &importer->provider());
    const auto [ready, reason] = prepare_provider(*provider, ensure, pid);
    if (!ready) {
      // From here on a problem is noted as text in the summaries and the run still counts as
      // returned, because the imports are already stored. The empty name says that the note
      // concerns no single playlist.
      run.summaries.push_back({QString(), QStringLiteral("内置服务不可用：") + reason});
      return QVariant::fromValue(run);
    }
    if (!provider->session_ready()) {
      run.summaries.push_back({QString(), QStringLiteral("未登录，跳过下载（先在「平台账号」扫码登录）")});
      return QVariant::fromValue(run);
    }
    application::DownloadSession::Options options;
    options.provider_for = [provider](const QString&) { return provider; };
    options.credential_for = [](const QString&) { return std::optional<platform::PlatformCredential>(); };
    // prepare_provider has already started the service above, so the session is only told the
    // address and does not start it a second time.
    options.ensure_service = [provider](const QString&) {
      return std::pair<bool, QString>(true, provider->base_url());
    };
    options.quality_for = [](const QString& platform_id) { return platform::load_quality(platform_id); };
    application::DownloadSession session(db, std::move(options));
    for (size_t i = 0; i < metas.size(); ++i) {
      // The loop is reached only when each import succeeded, so results[i] belongs to metas[i].
      const application::ImportResult& result = run.results[i];
      // A playlist whose songs were all matched has nothing to download.
      if (result.unmatched <= 0) continue;
      check();
      application::SessionDownloadOptions dl;
      const ProgressHook progress = *sink;
      dl.on_progress = [progress, name = metas[i].name](int64_t done, int64_t total, const QString& detail) {
        progress(QStringLiteral("download"), double(done), double(total), name + QStringLiteral("：") + detail);
      };
      dl.check_cancelled = cancel_of(check);
      std::optional<application::DownloadSummary> summary = session.download_missing(result.playlist_id, dl);
      if (summary) {
        run.summaries.push_back({result.name, *summary});
      } else {
        // No summary means the download did not run. The session is asked why; its reason is shown
        // if it has one, otherwise a general text.
        const auto [usable, why] = session.usable(result.playlist_id);
        run.summaries.push_back({result.name, usable || why.isEmpty() ? QStringLiteral("缺歌下载未进行") : why});
      }
    }
    return QVariant::fromValue(run);
  };
  _run_worker(
      QStringLiteral("导入平台歌单..."), std::move(body), [this](const QVariant& r) { _on_import_done(r); }, true);
}

namespace {

// A download that failed, was stopped or could not run makes the run's tone a warning.
bool download_fell_short(const std::vector<std::pair<QString, application::DownloadOutcome>>& summaries) {
  for (const auto& [name, outcome] : summaries) {
    if (std::holds_alternative<QString>(outcome)) return true;
    const auto& summary = std::get<application::DownloadSummary>(outcome);
    if (summary.failed > 0 || summary.blocked > 0 || !summary.aborted.isEmpty()) return true;
  }
  return false;
}

}  // namespace

// Shows a finished import. _imported is updated first, because both the marks in the list and the
// entries shown below are looked up in it; without that order, selecting the new playlist's row
// would try a preview.
void ImportPlaylistDialog::_on_import_done(const QVariant& payload) {
  ImportRunResult run;
  if (payload.metaType() == QMetaType::fromType<ImportRunResult>()) run = payload.value<ImportRunResult>();
  _last_results = run.results;
  application::ImportSummary summary{_last_results, run.summaries};
  const QString headline = summary.headline(_unit());
  const QString details = summary.details();
  for (const auto& r : _last_results) _imported[r.external_id] = r.playlist_id;
  _remark_imported();
  if (run.failure) {
    log().warning("导入平台歌单: 已导入 %d 个后失败", int(_last_results.size()));
    // Listeners learn of the playlists that were stored before the failure is shown, so their
    // views include them while the message is still open.
    Q_EMIT playlists_imported(QVariant::fromValue(_last_results));
    _on_worker_failed(*run.failure);
    return;
  }
  set_wrapped_text(*_result_label, details.isEmpty() ? headline : headline + QLatin1Char('\n') + details);
  // Of several imported playlists the last one is shown.
  if (!_last_results.empty()) _show_imported_entries(_last_results.back().playlist_id);
  log().info("导入平台歌单: 完成 %d 个 共 %d 首 匹配 %d 未匹配 %d", int(_last_results.size()), summary.total(),
             summary.matched(), summary.unmatched());
  Q_EMIT playlists_imported(QVariant::fromValue(_last_results));
  // A playlist the platform sent short of its own count is no whole import either.
  const bool short_list = std::any_of(_last_results.begin(), _last_results.end(),
                                      [](const application::ImportResult& r) { return !r.shortfall_text().isEmpty(); });
  Q_EMIT result_ready(headline, details,
                      download_fell_short(run.summaries) || short_list ? QStringLiteral("warn") : QStringLiteral("ok"));
}

// Adds the mark to rows imported since the list was loaded, without fetching the list again. Ticks
// and fetched covers are kept that way.
void ImportPlaylistDialog::_remark_imported() {
  const QString unit = _unit();
  for (int i = 0; i < int(_metas.size()); ++i) {
    const PlaylistMeta& meta = _metas[size_t(i)];
    if (!_imported.count(meta.id)) continue;
    QListWidgetItem* item = _playlist_list->item(i);
    if (!item || item->text().contains(QStringLiteral("已导入"))) continue;
    // setText would otherwise raise itemChanged and with it a refresh of the buttons for each row
    // marked.
    const QSignalBlocker block(_playlist_list);
    item->setText(listed_text(meta, unit, /*imported=*/true));
    // The row widget covers the item's text: its second line carries the mark the user sees,
    // as a row built for an imported playlist does.
    if (auto row = _playlist_rows.find(meta.id); row != _playlist_rows.end())
      row->second->set_meta_text(row_meta_text(meta, unit, /*imported=*/true));
  }
}

// Selects the row of a stored playlist, found by its database id. Selecting a new row shows the
// entries through _on_playlist_row_changed; a row that is already current raises no signal, so
// they are shown directly.
void ImportPlaylistDialog::_show_imported_entries(int64_t playlist_id) {
  for (int i = 0; i < int(_metas.size()); ++i) {
    const auto it = _imported.find(_metas[size_t(i)].id);
    if (it == _imported.end() || it->second != playlist_id) continue;
    if (_playlist_list->currentRow() == i)
      _show_db_entries(playlist_id);
    else
      _playlist_list->setCurrentRow(i);
    return;
  }
  // The playlist has no row in the present list, so its entries are shown without a selection.
  _show_db_entries(playlist_id);
}

}  // namespace corvalen::ui
