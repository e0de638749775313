// The devices area: discovery, the device roster, the device panel, backups and set-up. Until
// its module lands, the entries here are stand-ins: discovery fills the roster, the chip and the
// action states, the poll runs in the background, and nothing shows a text of its own.
#include "ui/main_window/main_window.h"

#include "devices/layout.h"
#include "ui/main_window/guard.h"
#include "ui/device_chip.h"
#include "ui/library_filter.h"

#include <QPushButton>
#include <set>

Q_DECLARE_METATYPE(std::vector<corvalen::devices::DiscoveredDevice>)

namespace corvalen::ui {
namespace {

std::vector<DiscoveredDevice> discover_devices(bool quiet) {
  if (auto seam = MainWindowSeams::discover().get()) return seam(quiet);
  devices::DiscoverOptions options;
  options.quiet = quiet;
  return devices::discover(options);
}

}  // namespace

namespace {
void apply_devices(MainWindow&, application::DeviceRoster& roster, DeviceChip* chip,
                   const std::vector<DiscoveredDevice>& found) {
  std::set<QString> previous_online;
  for (const auto& device : roster.devices()) previous_online.insert(device.device_key);
  roster.replace(found);
  roster.set_target(application::select_target_key(roster.target_key(), roster.visible(), previous_online));
  if (chip) chip->set_devices(roster.visible(), roster.current_key());
}
}  // namespace

void MainWindow::refresh_devices() {
  if (ui_.device_chip) ui_.device_chip->set_detecting(true);
  apply_devices(*this, *devices_.roster, ui_.device_chip, discover_devices(true));
  _update_action_states();
}

void MainWindow::_poll_devices() {
  if (devices_.poll_worker && devices_.poll_worker->isRunning()) return;
  if (theme_mode() == QLatin1String("system")) {
    invalidate_system_theme_cache();
    _sync_theme();
  }
  if (devices_.poll_worker) devices_.poll_worker->deleteLater();
  WorkerOptions options;
  options.parent = this;
  auto* worker = new FuncWorker(
      Operation{QStringLiteral("discover"),
                [](TaskCall& call) {
                  return QVariant::fromValue(discover_devices(call.kwargs.value(QStringLiteral("quiet")).toBool()));
                }},
      {}, options, {{QStringLiteral("quiet"), true}});
  connect(worker, &FuncWorker::succeeded, this, [this](const QVariant& result) {
    guarded("poll result", [&] {
      apply_devices(*this, *devices_.roster, ui_.device_chip, result.value<std::vector<DiscoveredDevice>>());
      _sync_theme();
      _update_action_states();
    });
  });
  devices_.poll_worker = worker;
  worker->start();
}

void MainWindow::on_add_custom_device() {}
void MainWindow::on_remove_custom_device() {}
void MainWindow::on_reset_device_state() {}
void MainWindow::_on_import_selected_device() {}
void MainWindow::_on_cleanup_parked() {}
void MainWindow::_show_device_menu() {}
void MainWindow::_on_view_all_device_playlists() {}
void MainWindow::_on_device_playlist_activated(const QString&) {}
void MainWindow::_on_device_playlist_delete_requested(const QString&, const QString&) {}
void MainWindow::_on_retry_device_playlists() {}
void MainWindow::_on_initialize_device() {}

void MainWindow::_show_status_message(const QString& message) { _set_status_if_idle(message); }

void MainWindow::_on_filter_toggle(bool expanded) {
  get_log("ui").info("UI 点击: 目录过滤 expanded=%s", expanded);
  ui_.folder_filter->setVisible(expanded);
  ui_.btn_filter_toggle->setText(expanded ? QStringLiteral("收起目录过滤") : QStringLiteral("目录过滤"));
}

QString MainWindow::_device_panel_root(const DiscoveredDevice& device) {
  return devices::resolve_layout(device, QStringLiteral("read")).music_root;
}

std::optional<DiscoveredDevice> MainWindow::_selected_device() const { return devices_.roster->selected(); }

const std::vector<DiscoveredDevice>& MainWindow::_devices() const { return devices_.roster->devices(); }

}  // namespace corvalen::ui
