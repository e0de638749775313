#pragma once
// "添加自定义设备": the user names a drive or mount folder that discovery does not find. The
// folder is probed by the same probe as discovery and previewed (label, file system, capacity,
// writable, detected music folder); the user confirms the music folder and may give a display
// name; a folder that is already listed opens with its stored name and music folder. Save is
// possible only after a successful probe of the path as it stands now; any change
// of the path throws the probe result away. The probe runs on the dialog's own task host: a
// folder whose file system stops answering stops that worker, never the window. The dialog
// writes nothing: the caller reads result_device() after exec() and stores it. Logs through
// "corvalen.ui".
#include "devices/custom.h"
#include "devices/discovery.h"
#include "ui/common/theme.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvalen::ui {

class TaskHost;

class CustomDeviceDialog : public QDialog {
  Q_OBJECT

 public:
  static inline const QString AUTO_LABEL = QStringLiteral("自动识别");
  static inline const QString ROOT_LABEL = QStringLiteral("根目录（设备根）");
  static inline const QString UNSET_TEXT = QStringLiteral("—");

  // Runs on a worker thread.
  using ProbeFunc = std::function<devices::DeviceProbe(const QString&)>;

  struct Options {
    std::optional<Theme> theme;
    QString initial_path;
    ProbeFunc probe_func;  // empty: devices::probe_device_path
  };

  explicit CustomDeviceDialog(QWidget* parent = nullptr, Options options = {});
  ~CustomDeviceDialog() override;

  const std::optional<devices::DeviceProbe>& probe_result() const { return _probe; }
  bool is_probe_ok() const { return _probe && _probe->ok(); }
  // A probe has started and its result has not come back (nor been dropped by a change of path).
  bool probing() const { return _probing; }
  const Theme& theme() const { return _theme; }

  QString path() const;
  QString alias_text() const;
  QString status_text() const;
  QString preview_text() const;
  QString music_dir_override() const;
  // The entry to store (absent unless the current path probed successfully): the path as typed,
  // home folder expanded, made absolute and resolved.
  std::optional<devices::CustomDevice> result_device() const;

  void set_path(const QString& raw);
  void set_alias(const QString& text);
  bool select_music_dir(const QString& value);

  void browse();
  // Starts the probe of the path as it stands; false when there is no path (said at once). The
  // result is shown when it comes back, unless the path changed meanwhile.
  bool probe();
  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _build();
  QLabel* _preview_label();
  void _on_probed(int generation, const devices::DeviceProbe& result, const QString& stored_path,
                  const std::optional<devices::CustomDevice>& listed);
  void _apply_probe(const devices::DeviceProbe& result);
  void _fill_from_listed(const std::optional<devices::CustomDevice>& listed);
  void _apply_failure(const QString& reason);
  void _populate_music_dirs(const QString& detected, const QStringList& candidates);
  void _invalidate_probe();
  void _probe_if_needed();
  void _set_status(const QString& message, const QString& tone);
  void _set_save(bool enabled, const QString& tooltip);

  Theme _theme;
  ProbeFunc _probe_func;
  std::shared_ptr<TaskHost> _task_host;
  // Counts probes and changes of the path: a result of an older one is dropped.
  int _probe_generation = 0;
  bool _probing = false;
  std::optional<devices::DeviceProbe> _probe;
  QString _probed_path;  // the path of the probe shown, resolved as it is stored
  // What the last probe filled in from the folder's stored entry (empty for a folder not listed).
  QString _filled_alias;
  QString _filled_music_dir;
  QLineEdit* _path_edit = nullptr;
  QPushButton* _btn_browse = nullptr;
  QPushButton* _btn_probe = nullptr;
  QLabel* _label_value = nullptr;
  QLabel* _fs_value = nullptr;
  QLabel* _capacity_value = nullptr;
  QLabel* _writable_value = nullptr;
  QLabel* _detected_value = nullptr;
  QLineEdit* _alias_edit = nullptr;
  QComboBox* _music_combo = nullptr;
  QLabel* _status = nullptr;
  QDialogButtonBox* _buttons = nullptr;
  QPushButton* _save_button = nullptr;
};

}  // namespace corvalen::ui
