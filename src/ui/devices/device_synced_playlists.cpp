/*
 * Draws a device's playlist records as a list, with a scene mode in which ticks choose the
 * playlists whose songs stay visible on the device. Results enter through set_result and are kept,
 * so a theme change, a mode switch or a reshow redraws from memory. A tick goes from the row's
 * circle into the pending changes, waits for the debounce timer, becomes the announced batch and
 * is signalled; the receiver collects it with take_announced_ticks. Changes to the device itself
 * are asked for through signals.
 */
#include "ui/devices/device_synced_playlists.h"

#include "application/scenes/visibility.h"
#include "base/logging_setup.h"
#include "ui/devices/device_cover.h"
#include "ui/common/icon.h"
#include "ui/playlists/playlist_cover.h"
#include "ui/scenes/scene_widgets.h"
#include "ui/common/slot_guard.h"
#include "ui/common/tooltip_text.h"
#include "ui/common/wrapped_text.h"
#include "util/repr.h"
#include "util/text.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

namespace corvalen::ui {

namespace {

Logger& log() { return get_log("ui"); }

const QString TIP_SENTENCE = QStringLiteral(
    "本应用为这台设备建立的歌单：本机索引 + 已写入设备的 JSON "
    "记录（不是耳机固件播放列表）");
const QString DEFAULT_ACTION_TIP = QStringLiteral("自动发现不到设备时，手动选择磁盘驱动器/挂载目录");
const QString ADD_DEVICE = QStringLiteral("添加自定义设备");
const QString BUSY_TEXT = QStringLiteral("有任务正在进行，稍后再切换");

QLabel* transparent_label(const QString& text, const QString& object_name, const QString& qss, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(object_name);
  label->setTextFormat(Qt::PlainText);
  label->setToolTip(plain_tooltip(text));
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The ignored width keeps a long playlist name from widening the column; the label takes what
  // the layout gives it.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  label->setStyleSheet(qss);
  return label;
}

// QSet has no fixed order, so the ids are sorted to make the logged list the same for the same
// ticks.
QStringList sorted(const QSet<QString>& ids) {
  QStringList out(ids.begin(), ids.end());
  text::sort_code_points(out);
  return out;
}

}  // namespace

// ---- texts and covers ---------------------------------------------------------------------------

QString synced_state_text(const Json& backup) {
  // A status other than "done" or "planned" counts as unconfirmed. With 10 entries, 7 done and 1
  // planned, 2 are unconfirmed and the text is "已传输 7/10 · 未确认 2". With 4 done and 6 planned it is
  // "已传输 4/10", and with planned entries alone it is "计划". A record without entries is reported as
  // unconfirmed, not as 0/0.
  const std::vector<const Json*> entries = backup_track_entries(backup);
  const int total = static_cast<int>(entries.size());
  if (total == 0) return QStringLiteral("未确认");
  int done = 0, planned = 0;
  for (const Json* e : entries) {
    const QString status = backup_track_status(*e);
    if (status == QLatin1String("done")) ++done;
    if (status == QLatin1String("planned")) ++planned;
  }
  const int unconfirmed = total - done - planned;
  const QString transferred = QStringLiteral("已传输 %1/%2").arg(done).arg(total);
  if (unconfirmed == total) return QStringLiteral("未确认");
  if (unconfirmed > 0)
    return (done > 0 ? transferred : QStringLiteral("计划")) + QStringLiteral(" · 未确认 %1").arg(unconfirmed);
  return done == 0 ? QStringLiteral("计划") : transferred;
}

namespace detail {

QString compact_time(const Json& raw) {
  const QString t = format_backup_time(raw);
  const std::u32string cps = text::to_u32(t);
  // Drops the year: "YYYY-MM-DD HH:MM" has 16 code points, and from position 5 on it reads "MM-DD
  // HH:MM". The length is tested first because positions 4 and 7 are then read; a text of another
  // shape is returned whole.
  if (cps.size() >= 16 && cps[4] == U'-' && cps[7] == U'-') return text::mid_code_points(t, 5);
  return t;
}

}  // namespace detail

// Picks the first picture that applies: the cover the record names, then the picture for the
// device label, then a cover drawn from the playlist's name. A named cover whose picture is absent
// stays in the first branch and does not fall back to the device picture.
QPixmap row_cover_pixmap(const RowCoverRequest& r, const Theme& theme) {
  if (!r.cover_name.isEmpty()) {
    // A cover that was not read (a name that is no single safe component) is drawn like a missing
    // file; no folder is given, so none is looked at.
    return cover_pixmap(
        theme,
        {.kind = QStringLiteral("image"), .value = r.cover_name, .name = r.name, .size = r.size, .image = r.cover});
  }
  if (const std::optional<QPixmap> device = device_cover_pixmap(r.device_label, r.size); device && !device->isNull())
    return *device;
  return cover_pixmap(theme, {.name = r.name, .size = r.size});
}

// ---- the row ------------------------------------------------------------------------------------

SyncedRow::SyncedRow(const Json& backup, const Theme& theme, const SyncedRowOptions& o)
    : QWidget(nullptr), _backup(backup), _scene_mode(o.scene_mode) {
  setObjectName(QStringLiteral("deviceSyncedRow"));
  // Outside scene mode the whole row lets the mouse through, so the list handles selection, double
  // clicks and menus directly. In scene mode the circle needs its own clicks, so the row takes
  // part in mouse handling and passes on what the circle does not use.
  setAttribute(Qt::WA_TransparentForMouseEvents, !o.scene_mode);
  const BackupSummary summary = o.summary ? *o.summary : summarize_backup(backup);
  _name = !o.name.isEmpty() ? o.name : backup_name(backup);
  _meta = detail::compact_time(backup_updated_at(backup)) + QStringLiteral(" · ") + QString::number(summary.total) +
          QStringLiteral(" 首 · ") + synced_state_text(backup);
  if (o.has_parked_members) _meta += QStringLiteral(" · 有停放");
  // Replaces the whole second line, the parked mark included, so it has to come after both parts
  // are put together.
  if (!o.meta_override.isEmpty()) _meta = o.meta_override;
  _backup_id = backup_field_text(backup, "id");

  auto* layout = new QHBoxLayout(this);
  layout->setSpacing(0);
  if (o.scene_mode) {
    _circle = new SceneCheckCircle(o.checked, theme, this);
    layout->addWidget(_circle, 0, Qt::AlignVCenter);
    layout->addSpacing(CIRCLE_SPACING);
    layout->setContentsMargins(10, 0, 10, 0);
  } else {
    layout->setContentsMargins(10, 6, 10, 6);
  }
  auto* cover = new QLabel(this);
  cover->setFixedSize(theme.cover_size, theme.cover_size);
  cover->setPixmap(row_cover_pixmap(
      {.cover_name = o.cover_name, .cover = o.cover, .device_label = o.device_label, .name = _name}, theme));
  cover->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(cover, 0, Qt::AlignVCenter);
  layout->addSpacing(theme.cover_gap);

  auto* texts = new QWidget(this);
  // The texts let the mouse through as the cover does, so a press on them arrives at the row and
  // is forwarded from one place.
  texts->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* column = new QVBoxLayout(texts);
  column->setContentsMargins(0, 6, 0, 6);
  column->setSpacing(2);
  column->addWidget(transparent_label(_name, QStringLiteral("deviceSyncedName"),
                                      QStringLiteral("color: %1; font-size: %2px; font-weight: %3; background: "
                                                     "transparent;")
                                          .arg(theme.text)
                                          .arg(theme.font_body)
                                          .arg(theme.weight_body),
                                      texts));
  column->addWidget(transparent_label(_meta, QStringLiteral("deviceSyncedMeta"),
                                      QStringLiteral("color: %1; font-size: %2px; background: transparent;")
                                          .arg(theme.text_muted)
                                          .arg(theme.font_small),
                                      texts));
  layout->addWidget(texts, 1);

  setAccessibleName(_name + QLatin1Char(' ') + _meta);
  // Runs last because raise() puts the overlay above the siblings that exist at that moment; a
  // child added afterwards would lie undimmed on top.
  _set_dimmed(o.scene_mode && !o.checked);
}

// Keeps at most one overlay: dimming a dimmed row reuses it and just places it again, and
// undimming a bright row changes nothing but the circle's look.
void SyncedRow::_set_dimmed(bool dimmed) {
  if (_circle) _circle->set_over_overlay(dimmed);
  if (!dimmed) {
    if (_dim_overlay) {
      // The overlay is destroyed later by the event loop, so the pointer is cleared at once;
      // dimming again before then builds a new overlay instead of using the dying one.
      _dim_overlay->deleteLater();
      _dim_overlay = nullptr;
    }
    return;
  }
  if (!_dim_overlay) {
    _dim_overlay = new QWidget(this);
    _dim_overlay->setObjectName(QStringLiteral("sceneDimOverlay"));
    _dim_overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    _dim_overlay->setAttribute(Qt::WA_StyledBackground);
    _dim_overlay->setStyleSheet(scrim_qss(DIM_ALPHA));
    // A child added to a widget that is already on screen stays hidden until it is shown, which is
    // the case when a tick is taken away by a click.
    _dim_overlay->show();
  }
  _place_overlay();
}

void SyncedRow::_place_overlay() {
  if (!_dim_overlay) return;
  // The overlay belongs to no layout, so its size has to follow the row by hand, from resizeEvent
  // as well. The circle is raised after it and therefore stays bright on a dimmed row.
  _dim_overlay->setGeometry(rect());
  _dim_overlay->raise();
  if (_circle) _circle->raise();
}

void SyncedRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _place_overlay();
}

void SyncedRow::mousePressEvent(QMouseEvent* event) { _forward_row_mouse(event); }
void SyncedRow::mouseReleaseEvent(QMouseEvent* event) { _forward_row_mouse(event); }
void SyncedRow::mouseDoubleClickEvent(QMouseEvent* event) { _forward_row_mouse(event); }

// Passes a mouse event that the circle did not take to the parent, which is the list's viewport
// once setItemWidget has placed the row. The list then selects, opens or shows its menu as if the
// row were not there.
void SyncedRow::_forward_row_mouse(QMouseEvent* event) {
  QWidget* target = parentWidget();
  if (!target) {
    event->ignore();
    return;
  }
  // The event's position is relative to the row. Without mapping it, the list would look up the
  // item near its own top edge whichever row was pressed.
  const QPoint local = mapTo(target, event->position().toPoint());
  QMouseEvent forwarded(event->type(), QPointF(local), event->globalPosition(), event->button(), event->buttons(),
                        event->modifiers());
  QCoreApplication::sendEvent(target, &forwarded);
  // Accepted, because Qt would otherwise hand the original event to the parent too, and the list
  // would see the same press twice.
  event->accept();
}

// ---- the panel: frame and states ----------------------------------------------------------------

DeviceSyncedPlaylists::DeviceSyncedPlaylists(const std::optional<Theme>& theme, QWidget* parent)
    : QWidget(parent), _theme(theme ? *theme : current_theme(parent)) {
  setObjectName(QStringLiteral("deviceSyncedSection"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  setMaximumHeight(240);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(4);

  auto* header = new QHBoxLayout();
  header->setSpacing(6);
  title = new QLabel(QStringLiteral("设备歌单"), this);
  title->setObjectName(QStringLiteral("deviceSyncedTitle"));
  title->setTextFormat(Qt::PlainText);
  // Preferred with a zero minimum: the header's stretch takes only what is left over, and a narrow column
  // squeezes the label instead of growing. An ignored width would lose every pixel to the stretch.
  title->setMinimumWidth(0);
  title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  count = new QLabel(this);
  count->setObjectName(QStringLiteral("deviceSyncedCount"));
  count->setTextFormat(Qt::PlainText);
  count->setMinimumWidth(0);
  count->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  view_all = new QPushButton(QStringLiteral("查看全部 ›"), this);
  view_all->setObjectName(QStringLiteral("deviceViewAll"));
  view_all->setCursor(Qt::PointingHandCursor);
  view_all->setFocusPolicy(Qt::StrongFocus);
  connect(view_all, &QPushButton::clicked, this, &DeviceSyncedPlaylists::view_all_requested);
  recovery_warning = new QToolButton(this);
  recovery_warning->setObjectName(QStringLiteral("deviceSceneRecoveryWarning"));
  recovery_warning->setAutoRaise(true);
  recovery_warning->setCursor(Qt::PointingHandCursor);
  recovery_warning->setFocusPolicy(Qt::StrongFocus);
  recovery_warning->setToolTip(RECOVERY_WARNING_TIP);
  recovery_warning->setAccessibleName(RECOVERY_WARNING_TIP);
  recovery_warning->hide();
  _paint_recovery_warning();
  connect(recovery_warning, &QToolButton::clicked, this, [this] {
    guarded("scene recovery warning", [this] {
      log().info("UI 点击: 场景变更未完成警告图标（设备=%s）", _device_label);
      Q_EMIT recovery_requested();
    });
  });
  _mode_toggle = new SceneModeToggle(_theme, this);
  _mode_toggle->setToolTip(
      QStringLiteral("常规：只看设备上已同步的歌单（默认）。场景：勾选要显示的"
                     "歌单，未勾选的歌停放隐藏（不删除）。"));
  connect(_mode_toggle, &SceneModeToggle::changed, this,
          [this](const QString& mode) { guarded("scene mode switch", [&] { _on_mode_changed(mode); }); });
  header->addWidget(title);
  header->addWidget(count);
  header->addStretch(1);
  header->addWidget(recovery_warning);
  header->addWidget(view_all);
  header->addWidget(_mode_toggle);
  box->addLayout(header);

  list_widget = new QListWidget(this);
  list_widget->setObjectName(QStringLiteral("deviceSyncedPlaylists"));
  list_widget->setSelectionMode(QAbstractItemView::SingleSelection);
  list_widget->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_widget->setDragDropMode(QAbstractItemView::NoDragDrop);
  list_widget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_widget->setSpacing(0);
  list_widget->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_widget, &QListWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { guarded("device playlist menu", [&] { _on_context_menu(pos); }); });
  connect(list_widget, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* item) { guarded("device playlist double click", [&] { _on_double_click(item); }); });
  list_widget->hide();
  box->addWidget(list_widget);

  // Each change of a tick starts the timer anew, so quick clicks are announced together 500 ms
  // after the last one. Changes at 0, 300 and 700 ms give one announcement at 1200 ms.
  _check_debounce_timer = new QTimer(this);
  _check_debounce_timer->setSingleShot(true);
  _check_debounce_timer->setInterval(500);
  connect(_check_debounce_timer, &QTimer::timeout, this,
          [this] { guarded("scene ticks", [this] { _emit_scene_check_changes(); }); });

  empty = wrapped_label(QStringLiteral("未连接设备"), this);
  empty->setObjectName(QStringLiteral("deviceSyncedEmpty"));
  // A read error can quote a long path: it wraps at the column's width, which the text never sets.
  empty->setMinimumWidth(0);
  empty->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  empty->setContentsMargins(2, 2, 2, 2);
  box->addWidget(empty);
  action = new QPushButton(this);
  action->setObjectName(QStringLiteral("deviceSyncedAction"));
  action->setToolTip(DEFAULT_ACTION_TIP);
  action->setCursor(Qt::PointingHandCursor);
  action->hide();
  connect(action, &QPushButton::clicked, this, [this] { guarded("device playlist action", [this] { _on_action(); }); });
  box->addWidget(action, 0, Qt::AlignLeft);

  // Has to stay at the end: the reset renders into the header, the list, the empty label, the
  // action button and the mode switch, which must all exist by now.
  _mode = MODE_NO_DEVICE;
  set_no_device();
}

// The shared way to put a state on screen. Every widget it covers is set on each call, and a field
// the caller leaves out takes its default, so nothing of the previous state remains. Rows, mode
// switch and recovery warning are handled separately by the callers.
void DeviceSyncedPlaylists::_render(const RenderArgs& a) {
  count->setText(a.count);
  set_wrapped_text(*empty, a.empty);
  empty->setToolTip(plain_tooltip(a.empty));
  empty->setVisible(a.show_empty);
  list_widget->setVisible(a.show_list);
  view_all->setText(a.view_all_text);
  view_all->setVisible(a.view_all);
  action->setText(a.action);
  action->setVisible(a.action_visible);
  // Tied to _initializing, so a render while an initialisation is running cannot make the button
  // clickable again.
  action->setEnabled(!_initializing);
  action->setToolTip(a.action_tip.isEmpty() ? DEFAULT_ACTION_TIP : a.action_tip);
  _set_guide_style(a.guide && a.action_visible);
  title->setToolTip(plain_tooltip(_tip()));
}

void DeviceSyncedPlaylists::_set_guide_style(bool guide) {
  const QString wanted = guide ? device_action_guide_qss(_theme) : QString();
  // Setting a style sheet makes Qt polish the widget again, so an unchanged one is skipped. The
  // text is built from the theme, so a theme with other colours still gets through the next time a
  // state is rendered.
  if (wanted == _guide_qss) return;
  _guide_qss = wanted;
  action->setStyleSheet(wanted);
}

QString DeviceSyncedPlaylists::_tip() const {
  return _device_label.isEmpty() ? TIP_SENTENCE : _device_label + QStringLiteral(" · ") + TIP_SENTENCE;
}

void DeviceSyncedPlaylists::_render_empty_state() {
  // A hint of 0 says that a scan ran and found no audio; an absent hint does not equal 0 and moves
  // on to the next tests. The scan result goes before _initialized, so an initialised device
  // without songs is offered a new scan.
  if (_scanned_hint == 0) {
    _render({.empty = QStringLiteral("设备里没有找到音频文件\n确认音乐目录里有歌后重新扫描"),
             .action = QStringLiteral("重新扫描"),
             .action_visible = true,
             .action_tip = QStringLiteral("重新扫描设备里的歌曲；不会改动设备文件"),
             .guide = true});
  } else if (_initialized) {
    _render({.empty = QStringLiteral("设备上还没有歌单记录\n同步歌单后，设备里的歌单会显示在这里"), .guide = true});
  } else {
    _render({.empty = QStringLiteral("这台设备还没初始化\n可直接同步歌单；初始化只"
                                     "建立本机索引，不会改动设备文件"),
             .action = QStringLiteral("初始化设备"),
             .action_visible = true,
             .action_tip = QStringLiteral("扫描设备里的歌曲，建立歌单索引；只读设备文件，不写入、不删除"),
             .guide = true});
  }
}

// Gates set_initializing and cancel_initializing. A start or cancel that arrives after the panel
// has moved on, for example to a read error, to rows or to an offline device, then leaves the
// screen as it is.
bool DeviceSyncedPlaylists::_shows_empty_action() const {
  return _mode == MODE_RESULT && _last_result && _last_result->error.isEmpty() && _last_result->total() == 0 &&
         _last_result->skipped.empty() && !_initialized;
}

void DeviceSyncedPlaylists::_clear_rows() {
  list_widget->clear();
  list_widget->setFixedHeight(0);
  // set_offline leaves the list disabled; without this the rows of the next result would not react
  // either.
  list_widget->setEnabled(true);
}

QSet<QString> DeviceSyncedPlaylists::_checked_backup_ids() const {
  if (!_device_root || !_read || !_read->root_found) return {};
  return _read->checked;
}

// Forgets the device altogether, for the states in which none is selected. The members are cleared
// before _render, which builds the title's tooltip from _device_label and the button's enabled
// state from _initializing. With the key gone, the next set_loading treats whatever device comes
// as a new one.
void DeviceSyncedPlaylists::_reset_to(const QString& mode, const QString& empty_text) {
  cancel_scene_guide();
  _mode = mode;
  _initializing = false;
  _device_label.clear();
  _current_key.reset();
  _last_result.reset();
  _initialized = false;
  _scanned_hint.reset();
  _device_root.reset();
  _can_delete = false;
  _read.reset();
  _clear_rows();
  _render({.empty = empty_text, .action = ADD_DEVICE, .action_visible = true});
  _hide_mode_toggle();
  set_recovery_warning(false);
}

void DeviceSyncedPlaylists::set_no_device() { _reset_to(MODE_NO_DEVICE, QStringLiteral("未连接设备")); }

void DeviceSyncedPlaylists::set_no_selection() { _reset_to(MODE_NO_SELECTION, QStringLiteral("先在顶栏选择同步设备")); }

void DeviceSyncedPlaylists::set_loading(const QString& device_label, const std::optional<QString>& device_key) {
  // A read of the same device (after a scene change or an initialisation) takes the rows away for
  // a moment: the guide comes back with them.
  if (device_key && device_key == _current_key)
    _hide_scene_guide();
  else
    cancel_scene_guide();
  _mode = MODE_LOADING;
  _device_label = device_label;
  _current_key = device_key;
  // With the old result gone, going offline during the read shows the offline text rather than
  // rows. _device_root is kept on purpose: the key has just been replaced, so in set_result it is
  // the root that tells whether waiting ticks belong to the same device.
  _last_result.reset();
  _read.reset();
  _can_delete = false;
  _clear_rows();
  _render({.count = QStringLiteral("读取中…"), .empty = QStringLiteral("正在读取设备歌单…")});
  _hide_mode_toggle();
  set_recovery_warning(false);
}

void DeviceSyncedPlaylists::set_offline(const QString& device_label) {
  cancel_scene_guide();
  _mode = MODE_OFFLINE;
  _initializing = false;
  _device_label = device_label;
  _can_delete = false;
  set_recovery_warning(false);
  // The last known rows stay readable but disabled, under the count "上次", and the mode switch is
  // shown without being usable. Without such rows the list is emptied and a text takes its place.
  if (_last_result && _last_result->total() != 0 && list_widget->count() > 0) {
    _render({.count = QStringLiteral("上次"), .show_empty = false, .show_list = true});
    list_widget->setEnabled(false);
    _show_mode_toggle(false);
    return;
  }
  _clear_rows();
  _render({.empty = QStringLiteral("设备已离线\n重新连接后会更新")});
  _hide_mode_toggle();
}

void DeviceSyncedPlaylists::set_initializing() {
  if (!_shows_empty_action()) return;
  // Set besides the button's own state so that _render keeps the button disabled. The button is
  // changed directly here, so the explanation above it stays in place.
  _initializing = true;
  action->show();
  action->setText(QStringLiteral("正在初始化…"));
  action->setEnabled(false);
}

void DeviceSyncedPlaylists::cancel_initializing() {
  if (!_shows_empty_action()) return;
  // Cleared before rendering, because _render enables the button from this flag.
  _initializing = false;
  _render_empty_state();
}

void DeviceSyncedPlaylists::set_recovery_warning(bool shown) { recovery_warning->setVisible(shown); }

// Asks for the button's own hidden flag. isVisible() would also be false while the panel or its
// window is hidden, although the warning is set.
bool DeviceSyncedPlaylists::recovery_warning_shown() const { return !recovery_warning->isHidden(); }

void DeviceSyncedPlaylists::_paint_recovery_warning() {
  const QIcon icon = themed_svg_icon(QStringLiteral("warning.svg"), _theme.warn_fg, RECOVERY_WARNING_SIZE);
  recovery_warning->setIcon(icon);
  recovery_warning->setIconSize(QSize(RECOVERY_WARNING_SIZE, RECOVERY_WARNING_SIZE));
  // Without the drawing (resources missing) the button still says what it is.
  recovery_warning->setText(icon.isNull() ? QStringLiteral("!") : QString());
  recovery_warning->setToolButtonStyle(icon.isNull() ? Qt::ToolButtonTextOnly : Qt::ToolButtonIconOnly);
}

void DeviceSyncedPlaylists::apply_theme(const Theme& theme) {
  _theme = theme;
  _mode_toggle->apply_theme(theme);
  _paint_recovery_warning();
  // Rows take their colours when they are built, so a new theme means building them again from the
  // kept result. set_result changes the mode, so whether the device was offline is noted first and
  // put back afterwards. It also assigns _last_result from its argument, hence the copy.
  if ((_mode == MODE_RESULT || _mode == MODE_OFFLINE) && _last_result) {
    const bool offline = _mode == MODE_OFFLINE;
    const storage::BackupLoadResult result = *_last_result;
    set_result(result, _device_label, _current_key, _current_options());
    if (offline) set_offline(_device_label);
  }
}

// Hands set_result the values it stored last time. A redraw thus has the same root and key as
// before, which keeps the waiting ticks and a guide on screen instead of dropping them as for a
// change of device.
DeviceSyncedPlaylists::ResultOptions DeviceSyncedPlaylists::_current_options() const {
  return {.initialized = _initialized,
          .scanned = _scanned_hint,
          .device_root = _device_root,
          .can_delete = _can_delete,
          .read = _read};
}

// ---- results and rows ---------------------------------------------------------------------------

// Every drawing of a result, also the redraws of the panel's own (a theme, the mode, a show): it
// works from the records and what was read with them alone.
void DeviceSyncedPlaylists::set_result(const storage::BackupLoadResult& result, const QString& device_label,
                                       const std::optional<QString>& device_key, const ResultOptions& options) {
  // Has to compare before the members below are overwritten. Ticks still waiting belong to the
  // previous device and would otherwise be announced for the new one. When root and key are the
  // same they survive, and _fill_rows draws them over the ticks just read.
  if (_device_root != options.device_root || _current_key != device_key) {
    cancel_scene_guide();
    _drop_pending();
  }
  _mode = MODE_RESULT;
  _initializing = false;
  _device_label = device_label;
  _current_key = device_key;
  _last_result = result;
  _initialized = options.initialized.value_or(false);
  _scanned_hint = options.scanned;
  _device_root = options.device_root;
  _can_delete = options.can_delete;
  _read = options.read;
  _clear_rows();

  // An error goes before everything else. Skipped records do not hide usable ones: with 2 skipped
  // and a positive total the list is shown and the header says "2 个异常". The text about unreadable
  // backups appears only when nothing usable is left, and the empty state only when nothing was
  // skipped either.
  if (!result.error.isEmpty()) {
    _render({.empty = QStringLiteral("暂时无法读取设备歌单\n") + result.error,
             .action = QStringLiteral("重试"),
             .action_visible = true});
    _hide_mode_toggle();
  } else if (result.total() > 0) {
    _fill_rows(result);
    _render({.count = result.skipped.empty() ? QString() : QStringLiteral("%1 个异常").arg(result.skipped.size()),
             .show_empty = false,
             .show_list = true,
             .view_all = true});
    _show_mode_toggle();
  } else if (!result.skipped.empty()) {
    _render({.empty = QStringLiteral("读取到 %1 个备份，但都无法解析").arg(result.skipped.size()),
             .view_all = true,
             .view_all_text = QStringLiteral("查看详情 ›")});
    _hide_mode_toggle();
  } else {
    _render_empty_state();
    _hide_mode_toggle();
  }
  // After the rendering, since the guide is shown only over a list that has rows.
  _resume_scene_guide();
}

void DeviceSyncedPlaylists::_fill_rows(const storage::BackupLoadResult& result) {
  // A copy of its own, since the rows are sorted and the result is const. The entries of pending
  // point into this vector, so it must not be changed once they are gathered.
  std::vector<Json> backups = result.backups;
  QSet<QString> ticks;
  if (_scene_mode) {
    ticks = _checked_backup_ids();
    // Changes not yet announced stay on screen over what the device says.
    if (_pending_check_changes)
      for (const auto& [id, checked] : *_pending_check_changes) {
        if (checked)
          ticks.insert(id);
        else
          ticks.remove(id);
      }
  }
  // Newest first, by comparing the time texts; a record without a time goes to the end. In scene
  // mode a second stable sort moves ticked records to the front and keeps the time order within
  // both groups: with A newest and unticked, and B and C older and ticked, the order becomes B, C,
  // A.
  std::stable_sort(backups.begin(), backups.end(), [](const Json& a, const Json& b) {
    return text::compare_code_points(backup_field_text(a, "updated_at"), backup_field_text(b, "updated_at")) > 0;
  });
  if (_scene_mode)
    std::stable_sort(backups.begin(), backups.end(), [&](const Json& a, const Json& b) {
      return ticks.contains(backup_field_text(a, "id")) && !ticks.contains(backup_field_text(b, "id"));
    });

  const QSet<QString> parked_names = _read ? _read->parked_names : QSet<QString>();

  // Every item goes in first and the row widgets afterwards: a widget set while items are still
  // being added is laid out again at each addition.
  struct Pending {
    QListWidgetItem* item;
    const Json* backup;
    BackupSummary summary;
    QString name;
    bool ticked;
    bool parked;
  };
  std::vector<Pending> pending;
  pending.reserve(backups.size());
  for (const Json& backup : backups) {
    const BackupSummary summary = summarize_backup(backup);
    const QString name = backup_name(backup);
    const QString id = backup_field_text(backup, "id");
    bool parked = false;
    // One track whose stripped device name is among the parked names is enough to mark the
    // playlist. Without a read the set is empty and no row is marked.
    for (const Json* t : backup_track_entries(backup)) {
      const QString member = text::strip(backup_field_text(*t, "device_name"));
      if (!member.isEmpty() && parked_names.contains(member)) parked = true;
    }
    const bool ticked = ticks.contains(id);
    auto* item = new QListWidgetItem();
    item->setData(Qt::UserRole, id);
    item->setData(Qt::UserRole + 1, QStringLiteral("backup"));
    item->setData(Qt::AccessibleTextRole, name + QLatin1Char(' ') + detail::compact_time(backup_updated_at(backup)) +
                                              QStringLiteral(" · ") + QString::number(summary.total) +
                                              QStringLiteral(" 首 · ") + synced_state_text(backup));
    item->setToolTip(plain_tooltip(_backup_tooltip(backup, ticked)));
    // The fixed height has to match the one used for the list's own height below; the width of 0
    // makes no demand on the column.
    item->setSizeHint(QSize(0, ROW_HEIGHT));
    list_widget->addItem(item);
    pending.push_back({item, &backup, summary, name, ticked, parked});
  }
  for (const Pending& p : pending) {
    const QString cover_name = backup_cover_name(*p.backup);
    auto* row = new SyncedRow(*p.backup, _theme,
                              {.name = p.name,
                               .summary = p.summary,
                               .scene_mode = _scene_mode,
                               .checked = p.ticked,
                               .has_parked_members = p.parked,
                               .cover = _read ? _read->cover(cover_name) : std::nullopt,
                               .cover_name = cover_name,
                               .device_label = _device_label});
    list_widget->setItemWidget(p.item, row);
    if (_scene_mode && row->circle()) {
      // A circle disabled explicitly stays disabled when the panel is enabled again, until
      // set_checks_enabled turns it on or a redraw replaces it.
      row->circle()->setEnabled(isEnabled());
      // The connection holds the row weakly, so a click on a row that a redraw has removed is
      // dropped instead of reaching a destroyed widget.
      connect(row->circle(), &SceneCheckCircle::clicked, this, [this, target = QPointer<SyncedRow>(row)] {
        guarded("scene tick", [&] {
          if (target) _on_circle_clicked(target);
        });
      });
    }
  }
  const int rows = static_cast<int>(pending.size());
  // The list grows with its rows up to MAX_ROWS and scrolls beyond that; even a count of 0 would
  // reserve the height of one row.
  list_widget->setFixedHeight(std::min(MAX_ROWS, std::max(1, rows)) * ROW_HEIGHT + 2);
}

// In scene mode the text tells what is visible now and what a click would do, so it depends on the
// tick. Whoever flips a tick has to set the item's tooltip again, as _on_circle_clicked and
// set_all_checks do.
QString DeviceSyncedPlaylists::_backup_tooltip(const Json& backup, bool checked) const {
  if (!_scene_mode) return backup_tooltip(backup);
  QString header = backup_field_text(backup, "name");
  if (header.isEmpty()) header = QStringLiteral("设备歌单");
  const QString state = checked ? QStringLiteral("』· 显示中：歌曲在设备上可见。点击圆圈即停放隐藏（不删除）。")
                                : QStringLiteral("』· 停放中：设备上不可见（文件保留）。点击圆圈即恢复显示。");
  return QStringLiteral("『") + header + state + QLatin1Char('\n') + backup_tooltip(backup);
}

// Applies just to a shown result: while loading, offline or without a device there is nothing to
// redraw, and the next result picks up the current mode.
void DeviceSyncedPlaylists::_render_current_state() {
  if (_mode != MODE_RESULT || !_last_result) return;
  _clear_rows();
  const storage::BackupLoadResult result = *_last_result;
  set_result(result, _device_label, _current_key, _current_options());
}

// Gives null for an index out of range as well as for an item whose row widget is not set, so
// callers test the result before using it.
SyncedRow* DeviceSyncedPlaylists::row_at(int index) const {
  QListWidgetItem* item = list_widget->item(index);
  return item ? qobject_cast<SyncedRow*>(list_widget->itemWidget(item)) : nullptr;
}

// ---- scene mode and ticks -----------------------------------------------------------------------

void DeviceSyncedPlaylists::_show_mode_toggle(bool enabled) {
  _mode_available = enabled;
  _mode_toggle->setVisible(true);
  _sync_mode_enabled();
}

void DeviceSyncedPlaylists::_hide_mode_toggle() {
  _mode_available = false;
  _mode_toggle->setVisible(false);
  _mode_toggle->setEnabled(false);
}

// The switch needs both flags: _mode_available follows what the panel shows, _mode_enabled is set
// from outside. Keeping them apart lets a new result arrive during a task without making the
// switch usable too early.
void DeviceSyncedPlaylists::_sync_mode_enabled() { _mode_toggle->setEnabled(_mode_available && _mode_enabled); }

void DeviceSyncedPlaylists::set_mode_enabled(bool enabled) {
  _mode_enabled = enabled;
  _sync_mode_enabled();
  // _mark_guide_seen takes the folders by value, because it resets _guide_mark_due, the very
  // optional they come from. _mode_enabled is already true here, so the mark is sent and not put
  // off again.
  if (enabled && _guide_mark_due) _mark_guide_seen(*_guide_mark_due);
}

// Throws the waiting ticks away and stops the timer that would announce them. The answer tells
// whether any were lost; hideEvent uses it to plan a redraw, since the circles on screen still
// show the dropped state.
bool DeviceSyncedPlaylists::_drop_pending() {
  _check_debounce_timer->stop();
  const bool had = _pending_check_changes && !_pending_check_changes->empty();
  _pending_check_changes.reset();
  return had;
}

void DeviceSyncedPlaylists::_on_mode_changed(const QString& mode) {
  log().info("UI 点击: 设备歌单模式 mode=%s device=%s", mode, _current_key);
  const bool scene = mode == SceneModeToggle::MODE_SCENE;
  // Ticks of the other mode must not be announced after the switch: in normal mode the shown tick set is
  // empty, and a late announcement would park every playlist.
  if (scene != _scene_mode) _drop_pending();
  _scene_mode = scene;
  // The redraw comes before the signal, so a receiver that asks for target_checked_set sees the
  // rows of the new mode.
  _render_current_state();
  _sync_scene_guide();
  Q_EMIT mode_changed(mode);
}

void DeviceSyncedPlaylists::set_scene_mode(bool scene_mode, bool emit, bool guide) {
  const QString mode = scene_mode ? SceneModeToggle::MODE_SCENE : SceneModeToggle::MODE_NORMAL;
  _mode_toggle->set_mode(mode, false);
  if (scene_mode != _scene_mode) _drop_pending();
  _scene_mode = scene_mode;
  if (guide) {
    _render_current_state();
    _sync_scene_guide();
  } else {
    // Not now: the rows would bring back a guide still due; the next result decides again.
    cancel_scene_guide();
    // Redrawing goes through set_result, which would bring the guide back through
    // _resume_scene_guide. The flag holds it off for this one redraw, and the rollback restores it
    // however the block is left.
    const QScopedValueRollback<bool> held(_guide_held, true);
    _render_current_state();
  }
  if (emit) Q_EMIT mode_changed(mode);
}

void DeviceSyncedPlaylists::_sync_scene_guide() {
  if (_scene_mode)
    _maybe_show_scene_guide();
  else
    cancel_scene_guide();
}

// The guide counts as seen only once the user had it in front of them: dismissed by its button, or
// left on screen until it hides itself. A bubble that a redraw, a re-read of the device or a hidden
// panel takes away earlier is shown again, and nothing is written until then.
void DeviceSyncedPlaylists::_maybe_show_scene_guide() {
  // Cleared first, so an early return below leaves no guide counted as wanted.
  _guide_wanted = false;
  if (!_device_root || !_read || !_read->root_found) return;
  if (list_widget->count() == 0) return;
  const devices::DeviceFolders& folders = _read->folders;
  if (_guide_mark_due && *_guide_mark_due == folders) return;  // seen; its mark waits for the task
  // The flag in _read may be older than a dismissal in this session, so the folders dismissed
  // since are kept in a set of their own and tested too.
  if (_read->guide_seen || _guide_seen_on.count(folders.data_root)) return;
  // Says that closing the bubble counts as having seen the guide. cancel_scene_guide takes it
  // back, so a bubble that was called off leaves no mark.
  _guide_wanted = true;
  if (_guide_visible || !isVisible()) return;  // already on screen, or shown with the panel
  const QStringList ticks = sorted(target_checked_set());
  if (!_guide_bubble) {
    _guide_bubble = new SceneGuideBubble(_theme, this);
    connect(_guide_bubble, &SceneGuideBubble::dismissed, this,
            [this] { guarded("scene guide", [this] { _on_guide_dismissed(); }); });
  }
  _guide_bubble->apply_theme(_theme);
  _guide_bubble->show_at(list_widget->mapToGlobal(QPoint(0, 0)));
  _guide_visible = true;
  log().info("UI 展示: 场景模式首次引导气泡（设备=%s 勾选=%s）", *_device_root, ticks);
}

// Whenever the rows are drawn or shown in scene mode: a guide that is due shows then, also
// after a start that brought the device back in scene mode, or another device in it.
void DeviceSyncedPlaylists::_resume_scene_guide() {
  if (!_guide_held && !_guide_visible && _scene_mode && _mode == MODE_RESULT && list_widget->count() > 0)
    _maybe_show_scene_guide();
}

void DeviceSyncedPlaylists::_on_guide_dismissed() {
  _guide_visible = false;
  // The exchange lets one dismissal count once: a second signal, or one arriving after a cancel,
  // finds the flag false and marks nothing.
  if (!std::exchange(_guide_wanted, false) || !_device_root || !_read) return;
  _mark_guide_seen(_read->folders);
}

void DeviceSyncedPlaylists::_mark_guide_seen(devices::DeviceFolders folders) {
  // Noted for this session before the branch below, so the guide stays away even while the mark is
  // still waiting for a task to end.
  _guide_seen_on.insert(folders.data_root);
  // A device task (the initialisation, a tick change) may be writing the same memory file: the mark
  // is asked for once it has ended, and then changes only the flag, keeping the checks the task wrote.
  if (!_mode_enabled) {
    _guide_mark_due = std::move(folders);
    return;
  }
  _guide_mark_due.reset();
  Q_EMIT guide_seen(folders);
}

// Takes back the session's note, so the guide can show again for these folders, unless the flag
// read from the device says it was seen or a mark for them is still waiting.
void DeviceSyncedPlaylists::forget_guide_seen(const devices::DeviceFolders& folders) {
  _guide_seen_on.erase(folders.data_root);
}

void DeviceSyncedPlaylists::_hide_scene_guide() {
  _guide_visible = false;
  if (!_guide_bubble) return;
  // The bubble's own timeout would count as a dismissal, so the timer is stopped before the bubble
  // goes; a guide taken away early is then not marked as seen.
  _guide_bubble->stop_timer();
  if (_guide_bubble->isVisible()) _guide_bubble->hide();
}

void DeviceSyncedPlaylists::cancel_scene_guide() {
  _guide_wanted = false;
  _hide_scene_guide();
}

void DeviceSyncedPlaylists::hideEvent(QHideEvent* event) {
  guarded("device playlists hidden", [this] {
    _hide_scene_guide();  // shown again with the panel
    // Flips that were never announced are taken back: the rows show the device again when the panel shows
    // again (not now: a hide may be the window closing).
    if (_drop_pending()) _rebuild_on_show = true;
  });
  QWidget::hideEvent(event);
}

void DeviceSyncedPlaylists::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  guarded("device playlists shown", [this] {
    // The redraw ends in set_result, which resumes the guide by itself, so one of the two branches
    // is enough.
    if (std::exchange(_rebuild_on_show, false))
      _render_current_state();
    else
      _resume_scene_guide();
  });
}

void DeviceSyncedPlaylists::_on_circle_clicked(SyncedRow* row) {
  // Both the click on the circle and the menu entry for one playlist come through here, so the
  // tests for the mode and for a disabled panel cover both.
  if (!_scene_mode) return;
  if (!isEnabled()) {
    log().info("UI 点击: 场景勾选被拒绝，有任务正在进行");
    Q_EMIT status_message_requested(BUSY_TEXT);
    return;
  }
  if (!row->circle()) return;
  const QString id = row->backup_id();
  // Derived from the state on screen, which may already differ from the device when an earlier
  // change is still waiting. Circle, dimming and tooltip are changed at once; the device hears of
  // it later.
  const bool now_checked = !row->circle()->is_checked();
  row->circle()->set_checked(now_checked);
  row->_set_dimmed(!now_checked);
  for (int i = 0; i < list_widget->count(); ++i) {
    QListWidgetItem* item = list_widget->item(i);
    if (list_widget->itemWidget(item) == row) {
      item->setToolTip(plain_tooltip(_backup_tooltip(row->backup(), now_checked)));
      break;
    }
  }
  if (!_pending_check_changes) _pending_check_changes.emplace();
  Pending& pending = *_pending_check_changes;
  // An id has at most one entry, holding its latest state. Ticking a playlist and unticking it
  // again within the delay leaves (id, false): the change is still announced, though it ends where
  // it began.
  const auto found = std::find_if(pending.begin(), pending.end(), [&](const auto& e) { return e.first == id; });
  if (found != pending.end())
    found->second = now_checked;
  else
    pending.emplace_back(id, now_checked);
  _check_debounce_timer->start();
  log().info("UI 点击: 场景勾选 id=%s checked=%s", id, now_checked);
}

void DeviceSyncedPlaylists::_on_menu_toggle(SyncedRow* row) {
  log().info("UI 点击: 场景右键菜单 切换勾选 id=%s", row->backup_id());
  _on_circle_clicked(row);
}

void DeviceSyncedPlaylists::set_all_checks(bool checked) {
  if (!_scene_mode) return;
  if (!isEnabled()) {
    log().info("UI 点击: 场景右键菜单 被拒绝，有任务正在进行");
    Q_EMIT status_message_requested(BUSY_TEXT);
    return;
  }
  // Works on a copy that is stored only if a row really changed. A call without effect therefore
  // neither touches the waiting changes nor restarts their timer.
  Pending pending = _pending_check_changes && !_pending_check_changes->empty() ? *_pending_check_changes : Pending{};
  int changed = 0;
  for (int i = 0; i < list_widget->count(); ++i) {
    SyncedRow* row = row_at(i);
    // Rows already in the wanted state are left out of the batch: with a ticked and b and c
    // unticked, ticking all adds (b, true) and (c, true) and counts 2.
    if (!row || !row->circle() || row->circle()->is_checked() == checked) continue;
    row->circle()->set_checked(checked);
    row->_set_dimmed(!checked);
    list_widget->item(i)->setToolTip(plain_tooltip(_backup_tooltip(row->backup(), checked)));
    const auto found =
        std::find_if(pending.begin(), pending.end(), [&](const auto& e) { return e.first == row->backup_id(); });
    if (found != pending.end())
      found->second = checked;
    else
      pending.emplace_back(row->backup_id(), checked);
    ++changed;
  }
  const QString label = checked ? QStringLiteral("全部勾选") : QStringLiteral("全部取消勾选");
  if (changed == 0) {
    log().info("UI 点击: 场景右键菜单 %s，无变化", label);
    return;
  }
  _pending_check_changes = std::move(pending);
  _check_debounce_timer->start();
  log().info("UI 点击: 场景右键菜单 %s n=%d", label, changed);
}

void DeviceSyncedPlaylists::_emit_scene_check_changes() {
  std::optional<Pending> changes = std::move(_pending_check_changes);
  // Moving from an optional leaves it holding an emptied vector, so it is reset as well. This
  // happens before the signal, so ticks made while it is handled start a new batch.
  _pending_check_changes.reset();
  if (!changes || changes->empty()) return;
  // Stored before the signal, so a directly connected slot can already take the batch. The signal
  // itself carries just the last entry: for (a, true), (b, false) it reports b, while
  // take_announced_ticks returns both. A new announcement replaces a batch that was not taken.
  _announced_check_changes = *changes;
  Q_EMIT scene_check_changed(changes->back().first, changes->back().second);
}

std::vector<std::pair<QString, bool>> DeviceSyncedPlaylists::take_announced_ticks() {
  // Handing the batch out also empties it, so a second call returns nothing until the next
  // announcement.
  return std::exchange(_announced_check_changes, {});
}

// Read from the circles on screen, so it includes flips not announced yet. In normal mode the rows
// have no circles and the set is empty, which says nothing about what the device shows.
QSet<QString> DeviceSyncedPlaylists::target_checked_set() const {
  QSet<QString> out;
  for (int i = 0; i < list_widget->count(); ++i) {
    const SyncedRow* row = row_at(i);
    if (row && row->circle() && row->circle()->is_checked()) out.insert(row->backup_id());
  }
  return out;
}

// Falls back to the id for a record without a name; an empty result means that no row has this id.
QString DeviceSyncedPlaylists::scene_name(const QString& backup_id) const {
  for (int i = 0; i < list_widget->count(); ++i) {
    const SyncedRow* row = row_at(i);
    if (!row || row->backup_id() != backup_id) continue;
    const QString name = backup_field_text(row->backup(), "name");
    return name.isEmpty() ? backup_id : name;
  }
  return {};
}

void DeviceSyncedPlaylists::set_checks_enabled(bool enabled) {
  for (int i = 0; i < list_widget->count(); ++i)
    if (SyncedRow* row = row_at(i); row && row->circle()) row->circle()->setEnabled(enabled);
}

// ---- row menu and actions -----------------------------------------------------------------------

QMenu* DeviceSyncedPlaylists::row_menu(QListWidgetItem* item) {
  // Gives no menu without a device root. The menu returned is a child of the panel, and whoever
  // shows it also disposes of it, as _on_context_menu does.
  if (!item || !_device_root) return nullptr;
  auto* row = qobject_cast<SyncedRow*>(list_widget->itemWidget(item));
  if (!row) return nullptr;
  auto* menu = new QMenu(this);
  // The menu runs its own event loop, in which a new result may replace the rows: every entry holds the row
  // weakly and the id by value.
  const QPointer<SyncedRow> target(row);
  const QString id = row->backup_id();
  if (_scene_mode && row->circle()) {
    menu->addAction(row->circle()->is_checked() ? QStringLiteral("取消勾选此场景") : QStringLiteral("勾选此场景"), this,
                    [this, target] {
                      guarded("scene menu", [&] {
                        if (target) _on_menu_toggle(target);
                      });
                    });
    menu->addSeparator();
    menu->addAction(QStringLiteral("全部勾选"), this,
                    [this] { guarded("scene menu", [this] { set_all_checks(true); }); });
    menu->addAction(QStringLiteral("全部取消勾选"), this,
                    [this] { guarded("scene menu", [this] { set_all_checks(false); }); });
    menu->addSeparator();
  }
  menu->addAction(QStringLiteral("查看备份详情…"), this, [this, id] { Q_EMIT backup_activated(id); });
  // The entry for the device's own songs, and a record without an id, get no delete entries at
  // all. For the others these are shown but greyed out while deleting is not allowed or the panel
  // is disabled.
  if (!id.isEmpty() && id != application::DEVICE_SONGS_SCENE_ID) {
    menu->addSeparator();
    const bool enabled = _can_delete && isEnabled();
    QAction* record = menu->addAction(QStringLiteral("删除设备歌单…"), this,
                                      [this, id] { Q_EMIT delete_requested(id, QStringLiteral("record")); });
    QAction* files = menu->addAction(QStringLiteral("删除设备歌单及歌曲文件…"), this,
                                     [this, id] { Q_EMIT delete_requested(id, QStringLiteral("files")); });
    record->setEnabled(enabled);
    files->setEnabled(enabled);
  }
  return menu;
}

void DeviceSyncedPlaylists::_on_context_menu(const QPoint& pos) {
  QListWidgetItem* item = list_widget->itemAt(pos);
  if (!item) return;
  list_widget->setCurrentItem(item);
  QMenu* menu = row_menu(item);
  if (!menu) return;
  // The panel, and the menu as its child, may be destroyed while exec runs its event loop. The
  // weak pointer then becomes null and the menu is not released twice.
  const QPointer<QMenu> guard(menu);
  menu->exec(list_widget->viewport()->mapToGlobal(pos));
  if (guard) guard->deleteLater();
}

void DeviceSyncedPlaylists::_on_double_click(QListWidgetItem* item) {
  // Uses the id stored in the item, so it works without the row widget; with no item the signal
  // carries an empty id.
  Q_EMIT backup_activated(item ? item->data(Qt::UserRole).toString() : QString());
}

void DeviceSyncedPlaylists::_on_action() {
  // One button serves several states, so the mode decides what a click asks for. In a result a
  // read error means retry; otherwise it asks for an initialisation, also when the button reads
  // "重新扫描". While loading or offline a click does nothing.
  if (_mode == MODE_NO_DEVICE || _mode == MODE_NO_SELECTION) {
    Q_EMIT add_device_requested();
  } else if (_mode == MODE_RESULT && _last_result) {
    if (!_last_result->error.isEmpty())
      Q_EMIT retry_requested();
    else
      Q_EMIT initialize_requested();
  }
}

}  // namespace corvalen::ui
