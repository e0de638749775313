#pragma once
// The window's device facts in one holder: the devices online at the last refresh, the offline
// placeholders shown after the last device was unplugged, the chosen sync target (by device
// key) and the generation that makes late results of device work stale. Beside it the
// comparison shapes of a device, one per question the window asks about a device list, and the
// rule that picks the default sync target. In memory only; used on the interface thread.
#include "devices/discovery.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace corvalen::application {

using devices::DiscoveredDevice;

// The folder in which the device panel reads a device's music (its native path text).
using RootFor = std::function<QString(const DiscoveredDevice&)>;

// Still the same device, or did it only lose write access? No capacity: a change of free space
// alone is no change.
struct IdentityShape {
  QString mount_path;
  bool writable = false;
  QString music_dir;
  QStringList notes;
  bool operator==(const IdentityShape&) const = default;
};

// Must the device list be redrawn? Identity plus the displayed capacity.
struct SnapshotShape {
  QString mount_path;
  bool writable = false;
  int64_t total_bytes = 0;
  int64_t free_bytes = 0;
  QString music_dir;
  QStringList notes;
  bool operator==(const SnapshotShape&) const = default;
};

// Does a late result still belong to what is shown? Identity plus the folder actually read.
struct ContextShape {
  QString mount_path;
  QString panel_root;
  bool writable = false;
  QString music_dir;
  QStringList notes;
  bool operator==(const ContextShape&) const = default;
};

// The key one asynchronous job carries: device, mount path, panel root and generation.
struct ContextValue {
  QString device_key;
  QString mount_path;
  QString panel_root;
  int64_t generation = 0;
  bool operator==(const ContextValue&) const = default;
};

// Device key -> shape; equal when the keys and the shapes under them are equal. When two
// records share a key, the later one's shape wins.
using IdentityMap = std::map<QString, IdentityShape>;
using SnapshotMap = std::map<QString, SnapshotShape>;
using ContextMap = std::map<QString, ContextShape>;

IdentityMap identity_map(const std::vector<DiscoveredDevice>& devices);
SnapshotMap snapshot_map(const std::vector<DiscoveredDevice>& devices);
// Asks `root_for` once per device, in order.
ContextMap context_map(const std::vector<DiscoveredDevice>& devices, const RootFor& root_for);
ContextValue context_value(const DiscoveredDevice& device, const QString& panel_root, int64_t generation);

// The default sync target: the previous one while it is visible (writable or not), else the
// single writable newly connected device, else, when nothing new came in, the single writable
// device; absent otherwise, and the user chooses.
std::optional<QString> select_target_key(const std::optional<QString>& previous_key,
                                         const std::vector<DiscoveredDevice>& visible,
                                         const std::set<QString>& previous_online_keys);

class DeviceRoster {
 public:
  explicit DeviceRoster(RootFor root_for);

  const std::vector<DiscoveredDevice>& devices() const { return devices_; }
  const std::vector<DiscoveredDevice>& offline() const { return offline_; }
  // The online devices, or the placeholders once every device was unplugged.
  const std::vector<DiscoveredDevice>& visible() const { return devices_.empty() ? offline_ : devices_; }
  const SnapshotMap& snapshot() const { return snapshot_; }
  // The stored target as set, also when no visible device carries it.
  const std::optional<QString>& target_key() const { return target_; }
  int64_t generation() const { return generation_; }

  // Stores a new device set; true when it changed apart from capacity (the panel roots compared
  // are those `root_for` gave when each set was stored).
  bool replace(const std::vector<DiscoveredDevice>& devices);
  void set_offline(const std::vector<DiscoveredDevice>& devices);
  void clear_offline();
  // Stores the target unchecked; absent clears it.
  void set_target(const std::optional<QString>& key);
  // The stored target when it is not empty and some visible device carries it.
  std::optional<QString> current_key() const;
  // The first visible device carrying current_key().
  std::optional<DiscoveredDevice> selected() const;
  // Makes every device result started before stale; returns the new generation.
  int64_t bump();
  int64_t token() const { return generation_; }
  bool accept(int64_t token) const { return token == generation_; }

 private:
  RootFor root_for_;
  std::vector<DiscoveredDevice> devices_;
  std::vector<DiscoveredDevice> offline_;
  SnapshotMap snapshot_;
  ContextMap context_;  // of devices_, with the roots they were stored with
  std::optional<QString> target_;
  int64_t generation_ = 0;
};

namespace detail {
IdentityShape identity(const DiscoveredDevice& device);
SnapshotShape snapshot(const DiscoveredDevice& device);
ContextShape context(const DiscoveredDevice& device, const QString& panel_root);
}  // namespace detail

}  // namespace corvalen::application
