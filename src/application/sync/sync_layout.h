#pragma once
// The two folders a sync writes to on a device: the data folder and the sync root (the music
// folder), both from the device layout; a read-only caller stays on an older data folder until it
// is migrated, a writing caller migrates it first.
#include "application/sync/sync_request.h"
#include "devices/device_io.h"
#include "devices/layout.h"

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>

namespace corvalen::application {

// What a sync reads of the migration of an older data folder.
struct MigrationOutcome {
  bool ok = true;
  QString error{};
};
// Migrates the layout's older data folders into the current one (not a dry run, older folders
// not kept, no duplicate-audio removal).
using LayoutMigrator = std::function<MigrationOutcome(const devices::DeviceLayout&)>;

struct SyncRoots {
  devices::DeviceLayout layout;
  std::filesystem::path data_root;
  std::filesystem::path sync_root;
  bool migrated = false;
  // A writing caller's hold on the device: the handle of its root, opened once, and the device
  // lock, taken before anything is migrated or written and held as long as these roots live.
  std::shared_ptr<devices::DeviceIo> io{};
  std::shared_ptr<devices::DeviceLock> lock{};
};

// The sync root from the request and the device record alone: the request's folder, else the
// custom device's music folder, else the music folder found by discovery, else the mount root.
// Reads nothing from the device.
std::filesystem::path device_root(const SyncRequest& req);

// Settles the roots of one sync. A damaged layout file, a layout newer than the program and a
// request folder other than the music folder the device has recorded are refused
// (std::invalid_argument); with `migrate_now` the device root is opened and the device lock taken
// (devices::DeviceBusyError when another command holds it), then an older data folder is migrated
// first (a failure is std::runtime_error "设备数据整理失败: ..."), a fresh device gets its data
// folder and a missing music folder is created. Without `migrate_now` nothing is written. With
// `planned`, a device root other than the one a plan was made on (unplugged, another disk
// mounted there) is devices::DeviceGoneError before anything is written.
// A writing caller that passes `wait` waits its turn for a device another run holds instead.
SyncRoots layout_for(const SyncRequest& req, bool migrate_now, const LayoutMigrator& migrate = {},
                     const domain::RootIdentity* planned = nullptr, const devices::DeviceLockWait* wait = nullptr);

}  // namespace corvalen::application
