/*
 * Turns a typed or browsed folder into a custom device entry that can be saved only after a
 * successful probe of that folder. Editing the path drops the probe and raises a generation
 * number; a probe runs as a task, and its answer counts only while that number is unchanged. A
 * good answer fills the preview, the music folder choices and what was set earlier for a listed
 * folder, then leaves Save enabled, while a failed one resets preview and choices. Accepting
 * stores nothing here: result_device() hands out the entry.
 */
#include "ui/devices/custom_device_dialog.h"

#include "base/logging_setup.h"
#include "ui/devices/device_info.h"
#include "ui/common/dialogs.h"
#include "ui/common/slot_guard.h"
#include "ui/common/wrapped_text.h"
#include "ui/tasks/task_host.h"
#include "util/errors.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QIcon>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <exception>
#include <memory>
#include <utility>

namespace corvalen::ui {

namespace {

Logger& log() { return get_log("ui"); }

QString or_empty_mark(const QString& s) { return s.isEmpty() ? QStringLiteral("(空)") : s; }

// For the dialog's own fixed captions; texts that come from a device or quote a path go through
// wrapped_label or set_wrapped_text instead.
QLabel* plain_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

CustomDeviceDialog::CustomDeviceDialog(QWidget* parent, Options options)
    : QDialog(parent),
      _theme(options.theme ? *options.theme : current_theme(parent)),
      _probe_func(options.probe_func ? std::move(options.probe_func)
                                     : ProbeFunc([](const QString& raw) { return devices::probe_device_path(raw); })),
      _task_host(TaskHost::create(this)) {
  _build();
  log().info("打开自定义设备向导（ticket #05）");
  // Needs the widgets from _build(), because set_path() emits textChanged and its handler writes
  // to the status and the Save button. The probe is started by hand, as setText does not emit
  // editingFinished.
  if (!options.initial_path.isEmpty()) {
    set_path(options.initial_path);
    probe();
  }
}

CustomDeviceDialog::~CustomDeviceDialog() {
  // Closing hides the dialog, which takes the focus from the path field and so ends its editing:
  // by then this object is only a QDialog, and a probe started from that signal would run on it.
  disconnect(_path_edit, nullptr, this, nullptr);
}

void CustomDeviceDialog::_build() {
  setObjectName(QStringLiteral("customDeviceDialog"));
  setWindowTitle(QStringLiteral("添加自定义设备"));
  setMinimumWidth(560);
  setStyleSheet(dialog_qss(_theme));

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(_theme.space_md, _theme.space_md, _theme.space_md, _theme.space_md);
  root->setSpacing(_theme.space_sm);

  QLabel* title = plain_label(QStringLiteral("添加自定义设备"), this);
  title->setObjectName(QStringLiteral("dialogTitle"));
  root->addWidget(title);
  QLabel* hint = plain_label(QStringLiteral("自动发现不到设备时，可手动指定磁盘驱动器或挂载目录。\n"
                                            "选择后会立即探测卷标 / 文件系统 / 容量 / 可写 / 音乐目录，确认后保存。"),
                             this);
  hint->setObjectName(QStringLiteral("dialogHint"));
  hint->setWordWrap(true);
  root->addWidget(hint);

  auto* path_row = new QHBoxLayout();
  _path_edit = new QLineEdit(this);
  _path_edit->setObjectName(QStringLiteral("devicePathEdit"));
  _path_edit->setPlaceholderText(QStringLiteral("例如 E:\\ 或 /media/me/MBED USB DISK"));
  // Also emitted when the program sets a different text, so a browsed folder drops the earlier
  // probe just as typing does.
  connect(_path_edit, &QLineEdit::textChanged, this,
          [this] { guarded("path changed", [this] { _invalidate_probe(); }); });
  // Emitted on Enter and again when the field loses the focus; _probe_if_needed() keeps the second
  // from repeating a probe that is running or has succeeded.
  connect(_path_edit, &QLineEdit::editingFinished, this,
          [this] { guarded("path entered", [this] { _probe_if_needed(); }); });
  path_row->addWidget(_path_edit, 1);
  _btn_browse = new QPushButton(QStringLiteral("浏览目录…"), this);
  _btn_browse->setObjectName(QStringLiteral("browseDeviceButton"));
  connect(_btn_browse, &QPushButton::clicked, this, [this] { guarded("browse", [this] { browse(); }); });
  path_row->addWidget(_btn_browse, 0);
  _btn_probe = new QPushButton(QStringLiteral("探测"), this);
  _btn_probe->setObjectName(QStringLiteral("probeDeviceButton"));
  connect(_btn_probe, &QPushButton::clicked, this, [this] { guarded("probe", [this] { probe(); }); });
  path_row->addWidget(_btn_probe, 0);
  root->addLayout(path_row);

  auto* preview = new QFormLayout();
  preview->setLabelAlignment(Qt::AlignRight);
  _label_value = _preview_label();
  _fs_value = _preview_label();
  _capacity_value = _preview_label();
  _writable_value = _preview_label();
  _detected_value = _preview_label();
  preview->addRow(plain_label(QStringLiteral("卷标"), this), _label_value);
  preview->addRow(plain_label(QStringLiteral("文件系统"), this), _fs_value);
  preview->addRow(plain_label(QStringLiteral("容量"), this), _capacity_value);
  preview->addRow(plain_label(QStringLiteral("可写"), this), _writable_value);
  preview->addRow(plain_label(QStringLiteral("自动识别音乐目录"), this), _detected_value);
  root->addLayout(preview);

  auto* form = new QFormLayout();
  form->setLabelAlignment(Qt::AlignRight);
  _alias_edit = new QLineEdit(this);
  _alias_edit->setObjectName(QStringLiteral("deviceAliasEdit"));
  _alias_edit->setPlaceholderText(QStringLiteral("留空则用卷标 / 目录名"));
  form->addRow(plain_label(QStringLiteral("显示名称"), this), _alias_edit);
  _music_combo = new QComboBox(this);
  _music_combo->setObjectName(QStringLiteral("musicDirCombo"));
  _music_combo->setEditable(true);
  // Typed text must not become an item: it would carry no data, and music_dir_override() would
  // read that empty data as the automatic choice.
  _music_combo->setInsertPolicy(QComboBox::NoInsert);
  // An item's data is the override it stands for, and its text is only for show. Empty data means
  // that the folder is detected automatically.
  _music_combo->addItem(AUTO_LABEL + QStringLiteral("（选择目录后填写）"), QString());
  form->addRow(plain_label(QStringLiteral("音乐目录"), this), _music_combo);
  root->addLayout(form);

  _status = wrapped_label(QString(), this);  // a failure can quote the path
  _status->setObjectName(QStringLiteral("probeStatus"));
  _set_status(QStringLiteral("请选择设备目录后再保存。"), QStringLiteral("muted"));
  root->addWidget(_status);

  _buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
  _save_button = _buttons->button(QDialogButtonBox::Save);
  _save_button->setText(QStringLiteral("保存"));
  _set_save(false, QStringLiteral("先选择设备目录并完成探测，才能保存"));
  _buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
  for (QAbstractButton* b : _buttons->buttons()) b->setIcon(QIcon());  // texts only, as in every dialog
  // Enter in a field must never press Save: no button may become the default, not even by
  // taking the focus (an auto-default button does).
  for (QPushButton* b : {_btn_browse, _btn_probe, _save_button, _buttons->button(QDialogButtonBox::Cancel)}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  connect(_buttons, &QDialogButtonBox::accepted, this, [this] { guarded("save", [this] { accept(); }); });
  connect(_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  root->addWidget(_buttons);
}

// The volume's label and the music folder come from the device and may be of any length; they
// wrap rather than widen the dialog, and can be selected to copy them.
QLabel* CustomDeviceDialog::_preview_label() {
  QLabel* label = wrapped_label(UNSET_TEXT, this);
  label->setObjectName(QStringLiteral("probePreview"));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

void CustomDeviceDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The button box makes its first accept button the default when it is shown; undo that.
  _save_button->setDefault(false);
}

// Blanks around the path do not count, but adding one still drops the probe, since textChanged
// compares the untrimmed text.
QString CustomDeviceDialog::path() const { return _path_edit->text().trimmed(); }
QString CustomDeviceDialog::alias_text() const { return _alias_edit->text().trimmed(); }
QString CustomDeviceDialog::status_text() const { return written_text(*_status); }

QString CustomDeviceDialog::preview_text() const {
  QStringList values;
  for (const QLabel* label : {_label_value, _fs_value, _capacity_value, _writable_value, _detected_value})
    values << written_text(*label);
  return values.join(QStringLiteral(" · "));
}

QString CustomDeviceDialog::music_dir_override() const {
  const QString text = _music_combo->currentText().trimmed();
  // Typing leaves the current index on the item chosen before, so the item's data counts only
  // while the field still shows its text. An item shown as "MUSIC（当前识别）" thus gives "MUSIC", and
  // changing the field to "Podcasts" skips the item and goes on to the rules for typed text.
  const int index = _music_combo->currentIndex();
  if (index >= 0 && index < _music_combo->count() && _music_combo->itemText(index) == text)
    return _music_combo->itemData(index).toString();
  // Catches an automatic label that no longer matches its item, for instance after the user
  // deleted part of the folder name behind it. An emptied field means automatic as well.
  if (text.startsWith(AUTO_LABEL) || text.isEmpty()) return QString();
  if (text == ROOT_LABEL) return devices::ROOT_MUSIC_DIR;
  return devices::normalize_music_dir_override(std::optional<QString>(text));
}

// Empty without a successful probe. The path is the normalized one worked out along with the
// probe, not the text of the field; both mean the same folder, because an edit of the field drops
// the probe.
std::optional<devices::CustomDevice> CustomDeviceDialog::result_device() const {
  if (!is_probe_ok()) return std::nullopt;
  return devices::CustomDevice{_probed_path, alias_text(), music_dir_override(), devices::detail::now()};
}

void CustomDeviceDialog::set_path(const QString& raw) { _path_edit->setText(raw); }
void CustomDeviceDialog::set_alias(const QString& text) { _alias_edit->setText(text); }

// Looks for the value in the items' data, not in their labels. An empty value finds the automatic
// item; a value that is not offered is put into the field as typed text and still counts as the
// override, though the result is false.
bool CustomDeviceDialog::select_music_dir(const QString& value) {
  const QString wanted =
      value.isEmpty() ? QString() : devices::normalize_music_dir_override(std::optional<QString>(value));
  for (int i = 0; i < _music_combo->count(); ++i) {
    if (_music_combo->itemData(i).toString() == wanted) {
      _music_combo->setCurrentIndex(i);
      return true;
    }
  }
  _music_combo->setEditText(wanted);
  return false;
}

void CustomDeviceDialog::browse() {
  log().info("UI 点击: 浏览设备目录");
  const QString chosen = dialogs().existing_directory(this, QStringLiteral("选择设备目录（磁盘驱动器/挂载点）"));
  // Cancelling leaves the path and any finished probe as they were.
  if (chosen.isEmpty()) {
    log().info("浏览设备目录: 用户取消");
    return;
  }
  set_path(chosen);
  // Choosing the folder that is already in the field emits no textChanged; this call is what
  // probes it again.
  probe();
}

// True says only that there was a path to probe. The outcome arrives later in _on_probed(), so a
// caller must not read the preview or result_device() right after this returns.
bool CustomDeviceDialog::probe() {
  const QString raw = path();
  log().info("UI 点击: 探测设备目录 %s", or_empty_mark(raw));
  if (raw.isEmpty()) {
    _apply_failure(QStringLiteral("请先选择设备目录。"));
    return false;
  }
  _set_status(QStringLiteral("正在探测…"), QStringLiteral("muted"));
  // The callback keeps this number. If a probe starts as 5 and the user then edits the path, the
  // counter is 6 when the answer comes, and the answer for the old path is dropped.
  const int generation = ++_probe_generation;
  _probing = true;
  // The probe and the resolution of the path as it is stored both ask the folder's file system.
  // The entry already stored for the folder is read with it, from the configuration.
  struct Outcome {
    devices::DeviceProbe probe;
    QString stored_path;
    std::optional<devices::CustomDevice> listed;
  };
  // Shared by the operation, which fills it, and the callback, which reads it, so it lives until
  // both are gone.
  auto outcome = std::make_shared<Outcome>();
  // Copied so that the operation does not capture the dialog; only the callback touches its
  // members.
  const ProbeFunc probe_func = _probe_func;
  Operation op = plain_operation(QStringLiteral("probe_device_path"), [probe_func, raw, outcome] {
    // An exception becomes a failed probe and so reaches the user the same way as an ordinary
    // failure. This covers the path and configuration lookups too: if one throws after a good
    // probe, the whole probe counts as failed.
    try {
      outcome->probe = probe_func(raw);
      if (outcome->probe.ok()) {
        outcome->stored_path = devices::detail::norm_path(raw);
        outcome->listed = devices::get_custom_device(outcome->stored_path);
      }
    } catch (const std::exception& e) {
      log().exception("自定义设备探测异常: %s", error_message(e));
      outcome->probe = devices::DeviceProbe{raw, std::nullopt, QStringLiteral("探测异常: ") + error_message(e), {}};
    }
    // The result travels in outcome, so the operation's own value stays empty and the callback
    // ignores it.
    return QVariant();
  });
  RunOptions run;
  run.callbacks.on_done = [this, generation, outcome](const QVariant&) {
    _on_probed(generation, outcome->probe, outcome->stored_path, outcome->listed);
  };
  // A task that was not started will bring no answer; with the flag left set, _probe_if_needed()
  // would refuse to probe this path again.
  if (!_task_host->run(QStringLiteral("探测设备目录"), std::move(op), std::move(run))) _probing = false;
  return true;
}

void CustomDeviceDialog::_on_probed(int generation, const devices::DeviceProbe& result, const QString& stored_path,
                                    const std::optional<devices::CustomDevice>& listed) {
  if (generation != _probe_generation) return;  // the path changed, or another probe started
  _probing = false;
  // Set before _apply_probe() enables Save, so that result_device() cannot pair a new probe with
  // an earlier path.
  _probed_path = stored_path;
  _apply_probe(result);
  // Comes after _apply_probe(), which rebuilds the list of music folders that select_music_dir()
  // searches.
  if (result.ok()) _fill_from_listed(listed);
}

// A folder that is already listed opens with what the user set for it, so that saving it again
// keeps that unless it is changed here. A field the user edited since it was last filled keeps
// the user's text.
void CustomDeviceDialog::_fill_from_listed(const std::optional<devices::CustomDevice>& listed) {
  const QString alias = listed ? listed->alias : QString();
  // If "Car" was filled in for one folder and is still there, a probe of an unlisted folder clears
  // it. If the user has changed it to "Van", "Van" stays, and so does the remembered "Car".
  if (alias_text() == _filled_alias) {
    _alias_edit->setText(alias);
    _filled_alias = alias;
  }
  const QString music_dir = listed ? listed->music_dir_override : QString();
  // _populate_music_dirs() has just carried the earlier choice into the new list, so this compares
  // that choice, not a reset one, with the last value filled in.
  if (music_dir_override() == _filled_music_dir) {
    select_music_dir(music_dir);
    _filled_music_dir = music_dir;
  }
}

void CustomDeviceDialog::_apply_probe(const devices::DeviceProbe& result) {
  if (!result.ok()) {
    _apply_failure(result.error.isEmpty() ? QStringLiteral("探测失败（原因未知）") : result.error);
    return;
  }
  // From here the dialog holds a result; an edit of the path or a failure drops it again.
  _probe = result;
  const devices::DiscoveredDevice& d = *result.device;
  set_wrapped_text(*_label_value, d.label.isEmpty() ? QStringLiteral("（无卷标）") : d.label);
  set_wrapped_text(*_fs_value, d.filesystem.isEmpty() ? QStringLiteral("格式未知") : d.filesystem);
  // A total of zero or less is shown as unknown rather than as a size.
  set_wrapped_text(*_capacity_value, d.total_bytes > 0 ? format_bytes(d.total_bytes) + QStringLiteral("（可用 ") +
                                                             format_bytes(d.free_bytes) + QStringLiteral("）")
                                                       : QStringLiteral("容量未知"));
  set_wrapped_text(*_writable_value,
                   d.writable ? QStringLiteral("可写") : QStringLiteral("只读（无法写入，仍可添加）"));
  set_wrapped_text(*_detected_value, d.music_dir.isEmpty() ? QStringLiteral("根目录") : d.music_dir);
  _populate_music_dirs(d.music_dir, result.music_dir_candidates);
  _set_save(true, QStringLiteral("保存为自定义设备（只写入配置，不修改目录内容）"));
  _btn_probe->setText(QStringLiteral("重新探测"));
  // A read-only device can still be saved; only the wording and the tone of the status differ.
  if (d.writable)
    _set_status(QStringLiteral("探测成功：设备可写，可以保存。"), QStringLiteral("ok"));
  else
    _set_status(QStringLiteral("探测成功：设备只读，同步会失败；仍可保存以便后续排查。"), QStringLiteral("warn"));
  log().info("自定义设备探测成功: %s label=%s fs=%s writable=%s 音乐目录=%s", d.mount_path, d.label, d.filesystem,
             d.writable, d.music_dir.isEmpty() ? QStringLiteral("(根)") : d.music_dir);
}

// Serves both an empty path and a failed probe. An earlier good result is dropped and Save
// disabled, and a music folder typed so far goes with the list; the display name stays as the user
// left it.
void CustomDeviceDialog::_apply_failure(const QString& reason) {
  _probe.reset();
  for (QLabel* label : {_label_value, _fs_value, _capacity_value, _writable_value, _detected_value})
    set_wrapped_text(*label, UNSET_TEXT);
  _music_combo->clear();
  _music_combo->addItem(AUTO_LABEL + QStringLiteral("（探测成功后可选）"), QString());
  _set_save(false, QStringLiteral("探测成功后才能保存"));
  _btn_probe->setText(QStringLiteral("重试探测"));
  _set_status(QStringLiteral("探测失败：") + reason, QStringLiteral("danger"));
  log().warning("自定义设备探测失败: %s（%s）", or_empty_mark(path()), reason);
}

void CustomDeviceDialog::_populate_music_dirs(const QString& detected, const QStringList& candidates) {
  // Read before clear(), which empties the list and the edit field. The value is put back at the
  // end: if "Podcasts" was chosen and the new folder does not offer it, it returns as typed text
  // instead of silently becoming automatic.
  const QString previous = _music_combo->count() > 0 ? music_dir_override() : QString();
  _music_combo->clear();
  // The label names the detected folder, but the data stays empty: this choice keeps following the
  // detection, while picking the same folder further down fixes its name.
  _music_combo->addItem(AUTO_LABEL + QStringLiteral("（") + (detected.isEmpty() ? QStringLiteral("根目录") : detected) +
                            QStringLiteral("）"),
                        QString());
  // The root needs a value of its own, because the empty one already means automatic.
  _music_combo->addItem(ROOT_LABEL, devices::ROOT_MUSIC_DIR);
  for (const QString& name : candidates)
    _music_combo->addItem(name == detected ? name + QStringLiteral("（当前识别）") : name, name);
  _music_combo->setCurrentIndex(0);
  if (!previous.isEmpty()) select_music_dir(previous);
}

void CustomDeviceDialog::_invalidate_probe() {
  // Makes the answer of a probe still under way stale, so it cannot enable Save for a path that
  // has since changed.
  ++_probe_generation;
  const bool was_probing = std::exchange(_probing, false);  // its answer is dropped
  const bool had = _probe.has_value() || was_probing;
  _probe.reset();
  _set_save(false, QStringLiteral("目录已修改，请重新探测后再保存"));
  // With no result and no running probe there is nothing to lose, so the opening hint, or the
  // reason of the last failure, stays readable while the user types.
  if (had) _set_status(QStringLiteral("目录已修改，请重新探测。"), QStringLiteral("muted"));
}

void CustomDeviceDialog::_probe_if_needed() {
  // A failed probe leaves no result, so finishing the field again retries the same path.
  if (!path().isEmpty() && !_probe && !_probing) probe();
}

void CustomDeviceDialog::accept() {
  // Save is disabled in this state, but accept() can also be called directly; the dialog then
  // stays open.
  if (!is_probe_ok()) {
    log().warning("自定义设备向导: 探测未成功，忽略保存请求: %s", or_empty_mark(path()));
    return;
  }
  log().info("自定义设备向导保存: path=%s alias=%r 音乐目录覆盖=%r", path(), alias_text(), music_dir_override());
  QDialog::accept();
}

void CustomDeviceDialog::_set_status(const QString& message, const QString& tone) {
  set_wrapped_text(*_status, message);
  _status->setProperty("tone", tone);
  // Qt does not match style sheet rules again when a dynamic property changes; taking the style
  // off and putting it back applies the colours of the new tone.
  _status->style()->unpolish(_status);
  _status->style()->polish(_status);
}

// State and tooltip change together, so that a disabled Save tells what is still needed.
void CustomDeviceDialog::_set_save(bool enabled, const QString& tooltip) {
  _save_button->setEnabled(enabled);
  _save_button->setToolTip(tooltip);
}

}  // namespace corvalen::ui
