// The devices area: the roster of the window (discovery results, offline placeholders, the sync
// target, the device generation and the device context that late results are checked against),
// the reads of the devices that the window works from, the device chip with its tooltip and
// menu, and discovery: the 10-second background poll and the explicit refreshes. Discovery and
// every read of a device run on worker threads: a mount that stops answering stops a worker,
// never the window.
#include "ui/main_window/main_window.h"

#include "application/scenes/visibility_cleanup.h"
#include "application/scenes/visibility_recover.h"
#include "devices/layout.h"
#include "devices/test_system_root.h"
#include "providers/platform/redact.h"
#include "ui/devices/device_chip.h"
#include "ui/devices/device_info.h"
#include "ui/common/display_settings.h"
#include "ui/library/library_filter.h"
#include "ui/main_window/guard.h"
#include "ui/common/message_feedback.h"
#include "ui/common/tooltip_text.h"

#include <QActionGroup>
#include <QMenu>
#include <QPushButton>
#include <filesystem>
#include <set>
#include <system_error>

namespace corvalen::ui {
namespace {

Logger& log() { return get_log("ui"); }

// A seam that is set answers in place of the real discovery and receives the quiet flag too.
std::vector<DiscoveredDevice> discover_devices(bool quiet) {
  if (auto seam = MainWindowSeams::discover().get()) return seam(quiet);
  devices::DiscoverOptions options;
  options.quiet = quiet;
  options.drives = devices::test_system_drive_source();
  return devices::discover(options);
}

std::set<QString> keys_of(const std::vector<DiscoveredDevice>& devices) {
  std::set<QString> keys;
  for (const auto& device : devices) keys.insert(device.device_key);
  return keys;
}

// Where the record says the music is, without asking the device.
QString record_music_root(const DiscoveredDevice& device) {
  const QString music = effective_music_dir(device);
  return music.isEmpty() ? device.mount_path : fs::from_path(fs::to_path(device.mount_path) / fs::to_path(music));
}

// The error_code overload turns a failing mount into false instead of an exception. The call can
// still block on a mount that hangs, so it belongs on a worker.
bool is_folder(const QString& path) {
  std::error_code ec;
  return !path.isEmpty() && std::filesystem::is_directory(fs::to_path(path), ec) && !ec;
}

// Whether two sets of reads show the devices alike (the chip's tooltip, the commands).
bool shown_alike(const std::map<QString, DeviceLook>& a, const std::map<QString, DeviceLook>& b) {
  // Equal sizes plus every key of one found in the other mean equal key sets, so one pass is
  // enough. Music roots are not compared here; _on_poll_result() does that with roots_of().
  if (a.size() != b.size()) return false;
  for (const auto& [key, look] : a) {
    const auto it = b.find(key);
    if (it == b.end()) return false;
    const DeviceLook& other = it->second;
    if (look.mount_path != other.mount_path || look.reachable != other.reachable || look.parked != other.parked ||
        look.recovery.signature != other.recovery.signature)
      return false;
  }
  return true;
}

// The kinds of discovery by weight: a refresh covers a quiet refresh, which covers a poll.
int discovery_weight(const QString& kind) {
  // The empty text of a free pending slot weighs 0 like a poll, so either kind of refresh takes
  // the slot.
  if (kind == QLatin1String("refresh")) return 2;
  if (kind == QLatin1String("poll-quiet")) return 1;
  return 0;
}

// The music roots of the devices as the reads found them, to tell a read that moved a device's
// music from one that did not.
std::map<QString, QString> roots_of(const std::vector<DiscoveredDevice>& devices,
                                    const std::map<QString, DeviceLook>& looks) {
  // Every device gets an entry. One without a read has an empty root, so it differs from the same
  // device with a music root found.
  std::map<QString, QString> roots;
  for (const DiscoveredDevice& device : devices) {
    const auto it = looks.find(device.device_key);
    roots[device.device_key] = it == looks.end() ? QString() : it->second.music_root;
  }
  return roots;
}

}  // namespace

// ---- accessors ----

const std::vector<DiscoveredDevice>& MainWindow::_devices() const { return devices_.roster->devices(); }
const std::vector<DiscoveredDevice>& MainWindow::_offline_devices() const { return devices_.roster->offline(); }
const application::SnapshotMap& MainWindow::_device_snapshot() const { return devices_.roster->snapshot(); }
const std::optional<QString>& MainWindow::_target_device_key() const { return devices_.roster->target_key(); }
int64_t MainWindow::_device_generation() const { return devices_.roster->generation(); }
const std::vector<DiscoveredDevice>& MainWindow::_visible_devices() const { return devices_.roster->visible(); }
std::optional<QString> MainWindow::_current_device_key() const { return devices_.roster->current_key(); }
std::optional<DiscoveredDevice> MainWindow::_selected_device() const { return devices_.roster->selected(); }

application::IdentityMap MainWindow::_device_identity(const std::vector<DiscoveredDevice>& devices) {
  return application::identity_map(devices);
}

application::SnapshotMap MainWindow::_snapshot(const std::vector<DiscoveredDevice>& devices) {
  return application::snapshot_map(devices);
}

// Prefers the root the last read found on the device; until there is a read for this mount, the
// record's own statement serves.
QString MainWindow::_device_panel_root(const DiscoveredDevice& device) const {
  const DeviceLook* look = _device_look(device);
  return look ? look->music_root : record_music_root(device);
}

devices::DeviceFolders MainWindow::_device_folders(const QString& music_root, const QString& mount_path) {
  return devices::device_folders(fs::to_path(music_root), fs::to_path(mount_path));
}

// ---- the reads of a device ----

DeviceLook MainWindow::_read_device_look(const DiscoveredDevice& device) {
  // Collects all that the window needs in one go, because the window must not ask the device
  // later. The steps catch their own expected failures and note them in the look, so a broken
  // layout, for example, does not cost the parked counts.
  DeviceLook look;
  look.mount_path = device.mount_path;
  // Filled in first from the record, so that an offline device, or one whose layout cannot be
  // resolved, still has a root to show.
  look.music_root = record_music_root(device);
  look.recovery.root = look.music_root;
  if (device_status(device) == STATUS_OFFLINE) return look;
  look.reachable = is_folder(device.mount_path);
  try {
    look.music_root = devices::resolve_layout(device, QStringLiteral("read")).music_root;
  } catch (const std::exception& e) {
    look.root_error = QString::fromUtf8(e.what());
  }
  // Without the mount there is nothing to list. The recovery root is brought up to the resolved
  // one before leaving, as the scene check further down is skipped.
  if (!look.reachable) {
    look.recovery.root = look.music_root;
    return look;
  }
  try {
    look.folders = _device_folders(look.music_root, device.mount_path);
  } catch (const std::exception& e) {
    look.folders_error = QString::fromUtf8(e.what());
  }
  // Unreadable parked files count as none, which also leaves their line out of the tooltip.
  try {
    const std::filesystem::path root = fs::to_path(look.music_root);
    const auto reader = MainWindowSeams::parked_stats().get();
    look.parked = reader ? reader(root) : application::load_parked_stats(root);
  } catch (const std::filesystem::filesystem_error&) {
    look.parked = {0, 0};
  }
  look.recovery = _look_for_scene_change(look);
  // Counting the progress is extra work on the device, so it is done just when a scene change was
  // found and the folders are known.
  if (look.recovery.signature && look.folders) {
    try {
      look.recovery.progress = application::recovery_progress(*look.folders);
    } catch (const std::system_error&) {
      // Only the recovery dialog's counts are an estimate; the choice is still offered.
    }
  }
  return look;
}

// Reads the devices one after another on the calling thread, so a mount that hangs holds up the
// whole batch. The looks are keyed by device key and travel together with the devices they were
// read from.
DeviceReading MainWindow::_read_devices(std::vector<DiscoveredDevice> devices) {
  DeviceReading reading;
  reading.devices = std::move(devices);
  for (const DiscoveredDevice& device : reading.devices) reading.looks[device.device_key] = _read_device_look(device);
  return reading;
}

DeviceReading MainWindow::_read_devices(bool quiet) { return _read_devices(discover_devices(quiet)); }

// Asks the device itself and lets failures out as exceptions, so call it on a worker.
// _look_folders() answers the same question from the stored read.
devices::DeviceFolders MainWindow::_read_device_folders(const DiscoveredDevice& device) {
  return _device_folders(devices::resolve_layout(device, QStringLiteral("read")).music_root, device.mount_path);
}

// A look counts only for the mount it was read from: a device that came back at another path is
// treated as unread. The pointer leads into devices_.looks, so do not keep it across an assignment
// of new looks.
const DeviceLook* MainWindow::_device_look(const DiscoveredDevice& device) const {
  const auto it = devices_.looks.find(device.device_key);
  if (it == devices_.looks.end() || it->second.mount_path != device.mount_path) return nullptr;
  return &it->second;
}

// A device not read yet gets the benefit of the doubt here and counts as reachable, so it is not
// shown as offline before its first read.
QString MainWindow::_device_status(const DiscoveredDevice& device) const {
  const DeviceLook* look = _device_look(device);
  return device_status(device, !look || look->reachable);
}

// The opposite default to _device_status(): without a read the answer is no, because what depends
// on the root needs proof that it is there.
bool MainWindow::_device_root_reachable(const DiscoveredDevice& device) const {
  const DeviceLook* look = _device_look(device);
  return look && look->recovery.reachable;
}

// A layout failure is reported before a folder failure, since the folders are looked for below the
// root that the layout gives.
devices::DeviceFolders MainWindow::_look_folders(const DiscoveredDevice& device) const {
  const DeviceLook* look = _device_look(device);
  if (!look) throw std::runtime_error("设备尚未读取");
  if (!look->root_error.isEmpty()) throw std::runtime_error(look->root_error.toStdString());
  if (!look->folders) throw std::runtime_error(look->folders_error.toStdString());
  return *look->folders;
}

// The function fn runs on the worker and must not touch widgets; done runs on the interface
// thread, because the window is the receiver of the signal. When the job fails, a warning is
// logged and done is not called, so a caller must not rely on done for clean-up.
void MainWindow::_run_device_job(const QString& name, std::function<QVariant()> fn,
                                 std::function<void(const QVariant&)> done) {
  WorkerOptions options;
  options.parent = this;
  auto* worker = new FuncWorker(plain_operation(name, std::move(fn)), {}, options);
  connect(worker, &FuncWorker::succeeded, this,
          [done, name](const QVariant& result) { guarded(name.toUtf8().constData(), [&] { done(result); }); });
  connect(worker, &FuncWorker::failed, this, [name](const QString& err) { log().warning("%s 失败: %s", name, err); });
  connect(worker, &QThread::finished, this, [this, worker] {
    devices_.job_workers.erase(worker);
    worker->deleteLater();
  });
  // Entered before the start, so the set holds the worker for as long as it runs; the finished
  // handler takes it out again and deletes it.
  devices_.job_workers.insert(worker);
  worker->start();
}

void MainWindow::_read_device_then(const DiscoveredDevice& device, std::function<void(const DeviceLook&)> then) {
  _read_device_then(device, {}, [then](const DeviceLook& look, const QVariant&) { then(look); });
}

void MainWindow::_read_device_then(const DiscoveredDevice& device, std::function<QVariant()> beside,
                                   std::function<void(const DeviceLook&, const QVariant&)> then) {
  // Key, mount and generation are noted at the start to judge the result by when it arrives. If
  // the generation goes from 4 to 5 while the read runs, the result is dropped and the
  // continuation never runs.
  const QString key = device.device_key;
  const QString mount = device.mount_path;
  const int64_t generation = _device_generation();
  _run_device_job(
      QStringLiteral("read_device"),
      [device, beside] {
        const DeviceLook look = _read_device_look(device);
        // The look and the value read beside it come back as one result, so both belong to the
        // same moment and pass the same check. The extra function also runs on the worker, after
        // the look.
        return QVariantList{QVariant::fromValue(look), beside ? beside() : QVariant()};
      },
      [this, key, mount, generation, then](const QVariant& result) {
        const std::optional<DiscoveredDevice> now = _device_by_key(key);
        if (!now || now->mount_path != mount || _device_generation() != generation) {
          log().debug("设备读取结果过期，已丢弃: %s", key);
          return;
        }
        const QVariantList parts = result.toList();
        const auto look = parts.value(0).value<DeviceLook>();
        // A placeholder's read is not stored, so the look kept from when the device was present
        // survives; the continuation still gets the new one.
        if (!now->offline_placeholder) devices_.looks[key] = look;
        then(look, parts.value(1));
      });
}

DeviceContext MainWindow::_device_context_value(const DiscoveredDevice& device) const {
  DeviceContext context;
  context.device_key = device.device_key;
  context.mount_path = device.mount_path;
  context.music_root = _device_panel_root(device);
  context.generation = _device_generation();
  const auto it = devices_.backup_data_generation.find(device.device_key);
  // A device whose backup data has no count yet starts at 0, and looking it up does not create an
  // entry.
  context.data_generation = it == devices_.backup_data_generation.end() ? 0 : it->second;
  return context;
}

void MainWindow::_bump_device_generation() { devices_.roster->bump(); }

void MainWindow::_clear_scene_mode_marks() {
  scenes_.scene_mode_applied_for.reset();
  scenes_.scene_mode_pending.reset();
}

// ---- the one entry of discovery results ----

void MainWindow::_apply_devices(const DeviceReading& reading, const QString& announce) {
  application::DeviceRoster& roster = *devices_.roster;
  // Taken before the roster changes: the old count, target and online keys are what the steps
  // below compare with to tell a device that went away or newly arrived.
  const int before = static_cast<int>(roster.devices().size());
  const std::optional<QString> previous_key = _current_device_key();
  const std::set<QString> previous_online = keys_of(roster.devices());

  const std::vector<DiscoveredDevice>& incoming = reading.devices;
  // The roster compares the music roots of the new reads with those it keeps of the last ones.
  if (!incoming.empty()) devices_.looks = reading.looks;
  // The last devices vanished with this result. They stay in the roster as placeholders, and their
  // looks stay too, so the window can still name them. A further empty result finds before at 0
  // and leaves the placeholders alone; the next device found clears them.
  const bool offline_transition = incoming.empty() && before > 0;
  if (offline_transition) {
    std::vector<DiscoveredDevice> placeholders = roster.devices();
    for (auto& device : placeholders) device.offline_placeholder = true;
    roster.set_offline(placeholders);
    _clear_scene_mode_marks();
  } else if (!incoming.empty()) {
    roster.clear_offline();
  }

  const bool identity_changed = roster.replace(incoming);
  const bool forced = announce == QLatin1String("refresh");
  // The new generation makes reads still under way count as outdated, and the results cached for
  // the old state go with it. Going offline is left out, so what is known of the placeholders is
  // kept.
  if ((forced || identity_changed) && !offline_transition) {
    _bump_device_generation();
    devices_.backup_results.clear();
    devices_.panel_reads.clear();
    devices_.device_setup_scanned.clear();
  }
  _sync_theme();

  const std::optional<QString> chosen = application::select_target_key(previous_key, roster.visible(), previous_online);
  // True for a target that differs from the previous one and was not online before. With nothing
  // connected, plugging in A is automatic; falling back from A to B, which was connected all
  // along, is not.
  const bool automatic =
      chosen && chosen != previous_key && !previous_online.count(*chosen) && !roster.devices().empty();
  if (chosen != previous_key) _clear_scene_mode_marks();
  // The target has to be set before the chip, the playlists and the recovery question below, as
  // they all work from the roster's current device.
  roster.set_target(chosen);
  _sync_device_chip();

  // A quiet update with the same identity, such as one of capacity, leaves the playlists alone.
  // The argument is true for an explicit refresh or a changed identity.
  if (announce != QLatin1String("poll-quiet") || identity_changed)
    _load_target_device_playlists(forced || identity_changed);
  if (announce != QLatin1String("poll-quiet"))
    _maybe_prompt_scene_recovery(_selected_device(), QStringLiteral("发现设备"));
  const int now = static_cast<int>(roster.devices().size());
  if (forced)
    log().info("设备刷新完成: %d 台（上次 %d 台，离线占位 %d 台）", now, before,
               static_cast<int>(roster.offline().size()));

  if (now == 0) {
    _set_device_status(roster.offline().empty() ? QStringLiteral("未发现设备") : QStringLiteral("设备已离线"));
  } else if (automatic) {
    const std::optional<DiscoveredDevice> target = _selected_device();
    const QString title = target ? device_title(*target) : QString();
    log().info("设备自动选中: key=%s name=%r reason=newly_connected", *chosen, title);
    _set_device_status(QStringLiteral("已连接 ") + title);
  } else if (announce != QLatin1String("poll-quiet")) {
    _set_device_status(QStringLiteral("发现 %1 台设备").arg(now));
  }
  _update_action_states();
}

void MainWindow::_set_target_device(const std::optional<QString>& key) {
  std::optional<QString> target = key;
  // The menu may have been open while the device went away; a key the roster no longer knows then
  // means no target.
  if (target && !_device_by_key(*target)) target.reset();
  if (target != _current_device_key()) _clear_scene_mode_marks();
  devices_.roster->set_target(target);
  _sync_device_chip();
  _load_target_device_playlists(true);
  _update_action_states();
  _maybe_prompt_scene_recovery(_selected_device(), QStringLiteral("切换目标设备"));
}

void MainWindow::_sync_device_chip() {
  if (!ui_.device_chip) return;
  // The chip and its tooltip say what the commands go by: the last read of the target.
  const std::optional<DiscoveredDevice> target = _selected_device();
  // Without a read the device is taken as reachable, in step with _device_status().
  const DeviceLook* look = target ? _device_look(*target) : nullptr;
  const bool reachable = !look || look->reachable;
  ui_.device_chip->set_devices(_visible_devices(), _current_device_key(), reachable);
  if (target) {
    ui_.device_chip->setToolTip(
        plain_tooltip(_device_tooltip(*target, look ? look->parked : std::pair<int64_t, int64_t>{}, reachable)));
  } else if (!_visible_devices().empty()) {
    ui_.device_chip->setToolTip(QStringLiteral("多台设备：点这里选择同步目标"));
  } else {
    ui_.device_chip->setToolTip(QStringLiteral("未发现设备：插上耳机后约 10 秒自动识别；点这里可添加自定义设备"));
  }
}

void MainWindow::_on_refresh_devices_clicked() {
  log().info("UI 点击: 刷新设备");
  refresh_devices();
}

void MainWindow::refresh_devices(std::function<void()> then) {
  if (ui_.device_chip) ui_.device_chip->set_detecting(true);
  // The callback waits in pending_then until a discovery starts and claims it. If one is already
  // running, the callback therefore belongs to the next, whose findings are newer than this call.
  if (then) devices_.pending_then.push_back(std::move(then));
  _start_discovery(QStringLiteral("refresh"));
}

void MainWindow::_refresh_devices_after_failure() { _start_discovery(QStringLiteral("poll-quiet")); }

// ---- discovery on a worker: the poll and the refreshes ----

void MainWindow::_start_discovery(const QString& kind) {
  // One discovery runs at a time. A poll that meets a running one is simply dropped, since the
  // next poll follows anyway; a refresh is remembered, and the slot keeps the heaviest kind asked
  // for.
  if (devices_.poll_worker) {
    if (kind == QLatin1String("poll")) {
      log().debug("设备轮询跳过：上一轮探测尚未结束");
      return;
    }
    // What the running discovery found may be older than what the caller changed: its own
    // discovery follows.
    if (discovery_weight(kind) > discovery_weight(devices_.discovery_pending)) devices_.discovery_pending = kind;
    return;
  }
  // True for the poll alone. The kind "poll-quiet" still discovers with quiet off; its name
  // concerns how little _apply_devices() announces.
  const bool quiet = kind == QLatin1String("poll");
  if (quiet) {
    if (theme_mode() == THEME_SYSTEM) {
      invalidate_system_theme_cache();
      _sync_theme();
    }
    log().debug("设备轮询启动（后台线程，quiet=True）");
  }
  // Moves the waiting callbacks over to this discovery, so that those added while it runs are left
  // for the one after it.
  devices_.discovery_then = std::exchange(devices_.pending_then, {});
  // Remembered so that _on_discovery_result() can tell whether another message was shown while the
  // worker ran.
  devices_.discovery_serial = feedback()->serial();
  WorkerOptions options;
  options.parent = this;
  auto* worker = new FuncWorker(Operation{QStringLiteral("discover"),
                                          [](TaskCall& call) {
                                            const bool quiet = call.kwargs.value(QStringLiteral("quiet")).toBool();
                                            // A poll lets its exception out, which arrives as the
                                            // failed signal and is just logged. A refresh returns
                                            // its failure as a reading with an error text, so the
                                            // result handler still runs and with it the callbacks
                                            // that wait for the refresh.
                                            if (quiet) return QVariant::fromValue(_read_devices(true));
                                            // A refresh says why it failed in the window's words.
                                            try {
                                              return QVariant::fromValue(_read_devices(false));
                                            } catch (const std::exception& e) {
                                              DeviceReading failed;
                                              failed.error = QString::fromUtf8(e.what());
                                              return QVariant::fromValue(failed);
                                            }
                                          },
                                          QStringList{QStringLiteral("quiet")}},
                                {}, options, {{QStringLiteral("quiet"), quiet}});
  connect(worker, &FuncWorker::succeeded, this, [this, kind](const QVariant& result) {
    guarded("discovery result", [&] { _on_discovery_result(kind, result); });
  });
  connect(worker, &FuncWorker::failed, this,
          [this, kind](const QString& err) { guarded("discovery failed", [&] { _on_discovery_failed(kind, err); }); });
  connect(worker, &QThread::finished, this,
          [this, worker] { guarded("discovery end", [&] { _on_discovery_finished(worker); }); });
  // Set before the start, as this pointer is what keeps a second discovery from starting.
  devices_.poll_worker = worker;
  worker->start();
}

void MainWindow::_set_device_status(const QString& message) {
  // Dropping the message here keeps a slow refresh from covering news that is more recent than its
  // own start.
  if (devices_.status_spoken_over) {
    log().debug("状态栏已有更新的消息，设备结果不再覆盖: %s", message);
    return;
  }
  _set_status_if_idle(message);
}

void MainWindow::_on_discovery_result(const QString& kind, const QVariant& result) {
  const DeviceReading reading = result.canConvert<DeviceReading>() ? result.value<DeviceReading>() : DeviceReading{};
  // A poll's news is current; a refresh's words would have come before whatever the line said
  // since it began (a sync's receipt, a failure), had it not run on a worker.
  devices_.status_spoken_over = kind != QLatin1String("poll") && feedback()->serial() != devices_.discovery_serial;
  // Clears the flag when the scope is left, also by an exception; otherwise later device messages
  // would stay suppressed.
  struct Spoken {
    bool& flag;
    ~Spoken() { flag = false; }
  } spoken{devices_.status_spoken_over};
  if (kind == QLatin1String("poll")) {
    // A poll's reading is compared with the present state first, while a refresh is applied even
    // when nothing changed.
    _on_poll_result(reading);
  } else if (!reading.error.isEmpty()) {
    // Redacted once, before the text reaches either the log or the window.
    const QString error = providers::platform::redact(reading.error);
    if (kind == QLatin1String("poll-quiet")) {
      log().warning("失败后设备刷新失败: %s", error);
    } else {
      log().error("设备探测失败: %s", error);
      if (ui_.device_chip) {
        // The roster is as it was before the failed refresh, so the chip is rebuilt from it. The
        // error becomes the tooltip when there is no current device to describe.
        _sync_device_chip();
        if (!ui_.device_chip->current_device())
          ui_.device_chip->setToolTip(plain_tooltip(QStringLiteral("暂时无法读取设备：") + error));
      }
      _set_device_status(QStringLiteral("暂时无法读取设备: ") + error);
    }
  } else {
    _apply_devices(reading, kind);
  }
  // Cleared before the callbacks run, so that messages they set are not taken for the old
  // discovery's.
  devices_.status_spoken_over = false;
  // The list is emptied before the first callback runs. A callback may thus ask for another
  // refresh without changing the list being walked; that request waits until the finished handler
  // below.
  for (const auto& then : std::exchange(devices_.discovery_then, {})) then();
}

void MainWindow::_on_discovery_failed(const QString& kind, const QString& err) {
  if (kind == QLatin1String("poll")) _on_poll_failed(err);
}

// The slot must be free before the pending kind is started, or _start_discovery() would merely
// queue it again. The exchange empties the pending kind first, so it runs once.
void MainWindow::_on_discovery_finished(FuncWorker* worker) {
  if (devices_.poll_worker == worker) devices_.poll_worker = nullptr;
  if (worker) worker->deleteLater();
  if (!devices_.discovery_pending.isEmpty()) _start_discovery(std::exchange(devices_.discovery_pending, {}));
}

// ---- the background poll ----

void MainWindow::_poll_devices() { _start_discovery(QStringLiteral("poll")); }

void MainWindow::_on_poll_result(const DeviceReading& reading) {
  const std::vector<DiscoveredDevice>& devices = reading.devices;
  const int n = static_cast<int>(devices.size());
  // A device whose music moved (its layout changed on the device) is a change of what is shown.
  if (_snapshot(devices) == _device_snapshot() &&
      roots_of(devices, reading.looks) == roots_of(devices, devices_.looks)) {
    log().debug("设备轮询: 无变化（%d 台）", n);
    // The parked files and an unfinished scene change may still have changed: the chip's tooltip
    // and the commands follow the new reads.
    if (!devices.empty() && !shown_alike(reading.looks, devices_.looks)) {
      devices_.looks = reading.looks;
      _sync_device_chip();
      _update_action_states();
    }
    return;
  }
  // The same devices with other details, for example free space or a moved music folder, are
  // applied quietly. A change in identity goes on to the full update with its messages.
  if (_device_identity(devices) == _device_identity(_devices())) {
    log().info("设备变化: 仅容量更新（%d 台），刷新 Chip", n);
    _apply_devices(reading, QStringLiteral("poll-quiet"));
    return;
  }
  log().info("设备变化: 轮询发现 %d 台设备（%s），自动刷新设备 UI", n, _describe_device_change(devices));
  _apply_devices(reading, QStringLiteral("poll"));
}

QString MainWindow::_describe_device_change(const std::vector<DiscoveredDevice>& devices) const {
  // Compares keys alone. From A and B to B and C it reports one added and one removed; with equal
  // keys on both sides the change lies in the details, and the fallback text says so.
  const std::set<QString> fresh = keys_of(devices);
  std::set<QString> old;
  for (const auto& [key, shape] : _device_snapshot()) old.insert(key);
  int added = 0;
  int removed = 0;
  for (const auto& key : fresh) added += old.count(key) ? 0 : 1;
  for (const auto& key : old) removed += fresh.count(key) ? 0 : 1;
  QStringList parts;
  if (added) parts << QStringLiteral("新增 %1").arg(added);
  if (removed) parts << QStringLiteral("移除 %1").arg(removed);
  if (parts.isEmpty()) parts << QStringLiteral("容量/可写/音乐目录变化");
  return parts.join(QStringLiteral("，"));
}

// Roster and looks stay as the last good discovery left them, so one failed poll does not make the
// devices vanish from the window.
void MainWindow::_on_poll_failed(const QString& err) { log().error("设备轮询失败（下轮重试）: %s", err); }

// ---- the chip's tooltip and menu ----

QString MainWindow::_device_tooltip(const DiscoveredDevice& device, std::pair<int64_t, int64_t> parked,
                                    bool reachable) {
  const QString status = device_status(device, reachable);
  const bool offline = status == STATUS_OFFLINE;
  QStringList lines;
  lines << device_title(device) + QStringLiteral(" · ") + status_label(status);
  lines << QStringLiteral("挂载: ") + device.mount_path;
  lines << QStringLiteral("文件系统: ") + (device.filesystem.isEmpty() ? QStringLiteral("-") : device.filesystem);
  QString capacity = QStringLiteral("容量: ") + capacity_text(device);
  if (const QString free = free_text(device); !free.isEmpty()) capacity += QStringLiteral(" · ") + free;
  lines << capacity;
  const QString music = effective_music_dir(device);
  QString music_line = QStringLiteral("音乐目录: ") + (music.isEmpty() ? QStringLiteral("(根目录)") : music);
  if (!device.music_dir_override.isEmpty()) music_line += QStringLiteral("（手动指定）");
  lines << music_line;
  QString writable = device.writable ? QStringLiteral("可写: 是") : QStringLiteral("可写: 否");
  if (offline) writable += QStringLiteral("（当前不可访问，可能已拔出）");
  lines << writable;
  // Skipped for an offline device, whose counts cannot be current, and for a count of zero, which
  // is also what a device without a read passes in.
  if (!offline && parked.first > 0)
    lines << QStringLiteral("停放: %1 首 · %2（设备上不可见，仍占空间）")
                 .arg(parked.first)
                 .arg(format_bytes(parked.second));
  if (!device.notes.isEmpty()) lines << QStringLiteral("备注: ") + device.notes.join(QStringLiteral(", "));
  return lines.join(QLatin1Char('\n'));
}

QMenu* MainWindow::_device_menu() {
  auto* menu = new QMenu(this);
  // The menu deletes itself after closing, so whoever shows it must not use the pointer later.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  auto* group = new QActionGroup(menu);
  group->setExclusive(true);
  const std::optional<QString> current = _current_device_key();
  const std::vector<DiscoveredDevice> visible = _visible_devices();
  if (visible.empty()) {
    menu->addAction(QStringLiteral("未发现设备"))->setEnabled(false);
  }
  for (const auto& device : visible) {
    const std::optional<int> percent = used_percent(device);
    // The second percent sign has no digit after it, so arg() leaves it as text: 42 gives "42%".
    const QString usage = percent ? QStringLiteral("%1%").arg(*percent) : QStringLiteral("容量未知");
    QAction* action = menu->addAction(plain_action_text(device_title(device) + QStringLiteral(" · ") + usage));
    action->setCheckable(true);
    action->setChecked(current && *current == device.device_key);
    group->addAction(action);
    // Copied for the lambda, because the action fires after this function has returned and its
    // local list of devices is gone.
    const QString key = device.device_key;
    connect(action, &QAction::triggered, this,
            [this, key] { guarded("device target", [&] { _set_target_device(key); }); });
  }
  menu->addSeparator();
  connect(menu->addAction(QStringLiteral("刷新设备")), &QAction::triggered, this,
          [this] { guarded("refresh devices", [this] { _on_refresh_devices_clicked(); }); });
  connect(menu->addAction(QStringLiteral("添加自定义设备…")), &QAction::triggered, this,
          [this] { guarded("add custom device", [this] { on_add_custom_device(); }); });
  const std::optional<DiscoveredDevice> target = _selected_device();
  if (target && target->notes.contains(CUSTOM_DEVICE_NOTE)) {
    connect(menu->addAction(QStringLiteral("移除当前自定义设备")), &QAction::triggered, this,
            [this] { guarded("remove custom device", [this] { on_remove_custom_device(); }); });
  }
  return menu;
}

void MainWindow::_show_device_menu() {
  QMenu* menu = _device_menu();
  // Opens below the chip's lower left corner; without a chip the point is the origin of the screen
  // coordinates.
  const QPoint at = ui_.device_chip ? ui_.device_chip->mapToGlobal(ui_.device_chip->rect().bottomLeft()) : QPoint();
  menu->exec(at);
}

void MainWindow::_on_filter_toggle(bool expanded) {
  log().info("UI 点击: 目录过滤 expanded=%s", expanded);
  ui_.folder_filter->setVisible(expanded);
  ui_.btn_filter_toggle->setText(expanded ? QStringLiteral("收起目录过滤") : QStringLiteral("目录过滤"));
}

void MainWindow::_show_status_message(const QString& message) { feedback()->showMessage(message); }

}  // namespace corvalen::ui
