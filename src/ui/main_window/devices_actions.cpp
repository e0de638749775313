// The devices area: user-added devices (stored and removed by device jobs, since both look at
// the devices' folders) and the reset of a device's state.
#include "ui/main_window/main_window.h"

#include "application/device/device_songs.h"
#include "base/logging_setup.h"
#include "devices/custom.h"
#include "ui/devices/custom_device_dialog.h"
#include "ui/devices/device_info.h"
#include "ui/common/dialogs.h"
#include "ui/common/message_feedback.h"
#include "util/fs.h"

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui"); }

}  // namespace

// ---- user-added devices ----

void MainWindow::on_add_custom_device() {
  log().info("UI 点击: 添加自定义设备（打开向导）");
  CustomDeviceDialog::Options options;
  options.theme = *shell_.theme;
  auto* dialog = new CustomDeviceDialog(this, options);
  const bool accepted = dialogs().exec(*dialog) == QDialog::Accepted;
  const std::optional<devices::CustomDevice> entry = accepted ? dialog->result_device() : std::nullopt;
  dialog->deleteLater();
  if (!accepted) {
    log().info("添加自定义设备: 用户取消");
    return;
  }
  if (!entry) {
    log().warning("添加自定义设备: 向导未产出有效条目");
    return;
  }
  // Storing the entry looks at the folder and at those of the devices already added: a device
  // job does it, and the new device is chosen once discovery has found it.
  const devices::CustomDevice added = *entry;
  _run_device_job(
      QStringLiteral("add_custom_device"),
      [added] {
        QVariantMap out;
        try {
          out[QStringLiteral("path")] =
              fs::from_path(devices::add_custom_path(added.path, added.alias, added.music_dir_override));
        } catch (const std::exception& e) {
          log().exception("添加自定义设备失败: %s", QString::fromUtf8(e.what()));
          out[QStringLiteral("error")] = QString::fromUtf8(e.what());
        }
        return QVariant(out);
      },
      [this](const QVariant& result) {
        const QVariantMap out = result.toMap();
        if (out.contains(QStringLiteral("error"))) {
          warning(this, QStringLiteral("添加失败"), out.value(QStringLiteral("error")).toString());
          return;
        }
        const QString path = out.value(QStringLiteral("path")).toString();
        const QString saved = QStringLiteral("已添加自定义设备: ") + path;
        // Said as soon as it is saved: the rediscovery that lists and selects the device asks
        // every drive, and one that stops answering holds it for as long as it hangs.
        feedback()->showMessage(saved);
        refresh_devices([this, path, saved] {
          const bool selected = _select_device_path(path);
          feedback()->showMessage(saved + (selected ? QString() : QStringLiteral("（设备当前未挂载，已保存为离线）")));
          log().info("添加自定义设备完成: %s 已选中=%s", path, selected);
        });
      });
}

bool MainWindow::_select_device_path(const QString& raw) {
  const QString target = devices::detail::norm_path(raw);
  for (const DiscoveredDevice& device : _devices()) {
    if (devices::detail::norm_path(device.mount_path) == target) {
      _set_target_device(device.device_key);
      return true;
    }
  }
  log().warning("设备列表未包含刚保存的自定义设备（未挂载？）: %s", raw);
  return false;
}

void MainWindow::on_remove_custom_device() {
  log().info("UI 点击: 移除自定义设备");
  const std::optional<DiscoveredDevice> device = _selected_device();
  if (!device || !device->notes.contains(CUSTOM_DEVICE_NOTE)) return;
  const QString path = device->mount_path;
  _run_device_job(
      QStringLiteral("remove_custom_device"),
      [path] {
        try {
          devices::remove_custom_path(path);
          return QVariant(QString());
        } catch (const std::exception& e) {
          log().exception("移除自定义设备失败: %s", QString::fromUtf8(e.what()));
          return QVariant(QString::fromUtf8(e.what()));
        }
      },
      [this, path](const QVariant& result) {
        if (const QString error = result.toString(); !error.isEmpty()) {
          warning(this, QStringLiteral("移除失败"), error);
          return;
        }
        refresh_devices([this, path] {
          feedback()->showMessage(QStringLiteral("已移除自定义设备: ") + path + QStringLiteral("（磁盘文件未动）"));
        });
        log().info("移除自定义设备完成（仅删配置条目，磁盘未动）: %s", path);
      });
}

// ---- the reset of a device's state ----

void MainWindow::on_reset_device_state() {
  const std::optional<QString> key = _current_device_key();
  if (!key) {
    information(this, QStringLiteral("重置设备状态"), QStringLiteral("先在顶栏选择要重置的设备。"));
    return;
  }
  // The reset deletes the library record a running task (a sync, a set-up) may be writing.
  if (tasks_.busy) {
    feedback()->showMessage(QStringLiteral("有任务正在进行，完成后可用"));
    return;
  }
  const std::optional<DiscoveredDevice> device = _device_by_key(*key);
  const QString label = device ? device_title(*device) : *key;
  const QString question = QStringLiteral("将删除本机为「") + label +
                           QStringLiteral(
                               "」建立的设备歌单索引，并把设备当作新设备。\n\n"
                               "设备里的音乐文件和歌单文件都不会被删除；重新初始化即可重新建立索引。\n\n"
                               "是否继续？");
  if (!ask_yes_no(this, QStringLiteral("重置设备状态"), question)) {
    log().info("UI 取消: 重置设备状态 key=%s", *key);
    return;
  }
  std::optional<QString> removed;
  try {
    removed = application::reset_device_playlist(QString::fromStdString(shell_.db_path.string()), *key);
  } catch (const std::exception& e) {
    log().exception("重置设备状态失败: key=%s", *key);
    warning(this, QStringLiteral("重置失败"), QStringLiteral("删除设备歌单索引失败：") + QString::fromUtf8(e.what()));
    return;
  }
  devices_.backup_results.erase(*key);
  devices_.panel_reads.erase(*key);
  devices_.device_setup_scanned.erase(*key);
  _bump_device_generation();
  log().info("UI 点击: 重置设备状态完成 key=%s removed=%r", *key, removed);
  reload_playlists();
  _request_backup_summaries(std::set<QString>{*key}, true);
  feedback()->showMessage(removed && !removed->isEmpty()
                              ? QStringLiteral("已重置「") + label +
                                    QStringLiteral("」：删除了设备歌单索引，设备文件未变")
                              : QStringLiteral("「") + label + QStringLiteral("」本来就没有设备歌单索引，无需重置"));
}

}  // namespace corvalen::ui
