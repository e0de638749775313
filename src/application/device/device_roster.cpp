/*
 * Reduces lists of discovered devices to maps keyed by device key, chooses a target device, and
 * holds the current roster. A replaced device list feeds both the snapshot and the context map,
 * and comparing the new context map with the old one tells the caller whether anything relevant
 * changed. The target is stored as a bare key and checked against the visible devices on each
 * read, so it may name a device that is absent.
 */
#include "application/device/device_roster.h"

#include <utility>

namespace corvalen::application {

namespace detail {

IdentityShape identity(const DiscoveredDevice& d) { return {d.mount_path, d.writable, d.music_dir, d.notes}; }

// Unlike the identity and context shapes, this one carries the byte counts, so it differs as soon
// as free space changes.
SnapshotShape snapshot(const DiscoveredDevice& d) {
  return {d.mount_path, d.writable, d.total_bytes, d.free_bytes, d.music_dir, d.notes};
}

ContextShape context(const DiscoveredDevice& d, const QString& panel_root) {
  return {d.mount_path, panel_root, d.writable, d.music_dir, d.notes};
}

}  // namespace detail

IdentityMap identity_map(const std::vector<DiscoveredDevice>& devices) {
  IdentityMap out;
  // If two devices share a key, the later one in the list wins.
  for (const DiscoveredDevice& d : devices) out.insert_or_assign(d.device_key, detail::identity(d));
  return out;
}

SnapshotMap snapshot_map(const std::vector<DiscoveredDevice>& devices) {
  SnapshotMap out;
  for (const DiscoveredDevice& d : devices) out.insert_or_assign(d.device_key, detail::snapshot(d));
  return out;
}

ContextMap context_map(const std::vector<DiscoveredDevice>& devices, const RootFor& root_for) {
  ContextMap out;
  for (const DiscoveredDevice& d : devices) {
    const QString key = d.device_key;
    const QString root = root_for(d);
    out.insert_or_assign(key, detail::context(d, root));
  }
  return out;
}

ContextValue context_value(const DiscoveredDevice& device, const QString& panel_root, int64_t generation) {
  return {device.device_key, device.mount_path, panel_root, generation};
}

std::optional<QString> select_target_key(const std::optional<QString>& previous_key,
                                         const std::vector<DiscoveredDevice>& visible,
                                         const std::set<QString>& previous_online_keys) {
  // A previous target that is still visible is kept even if it is read-only or new devices have
  // appeared.
  if (previous_key) {
    for (const DiscoveredDevice& d : visible)
      if (d.device_key == *previous_key) return previous_key;
  }
  std::vector<const DiscoveredDevice*> fresh;
  for (const DiscoveredDevice& d : visible)
    if (!previous_online_keys.count(d.device_key)) fresh.push_back(&d);
  // Once anything new came in, only the new devices count: plugging in a read-only volume must
  // not make a device that was online before the target for a moment.
  std::vector<const DiscoveredDevice*> candidates = fresh;
  if (candidates.empty())
    for (const DiscoveredDevice& d : visible) candidates.push_back(&d);
  const DiscoveredDevice* only = nullptr;
  int writable = 0;
  for (const DiscoveredDevice* d : candidates) {
    if (!d->writable) continue;
    ++writable;
    only = d;
  }
  // Zero or several writable candidates give no target. With B (writable) online before and C
  // (read-only) new, only C is a candidate, so the result is empty although B is writable.
  if (writable == 1) return only->device_key;
  return std::nullopt;
}

DeviceRoster::DeviceRoster(RootFor root_for) : root_for_(std::move(root_for)) {}

// Returns true when the contexts differ. A change in free space alone updates the snapshot but
// returns false. Target, offline list and generation stay as they were.
bool DeviceRoster::replace(const std::vector<DiscoveredDevice>& devices) {
  // The roots the last set was stored with: `root_for` may already answer for the new set.
  const ContextMap before = std::move(context_);
  devices_ = devices;
  snapshot_ = snapshot_map(devices_);
  context_ = context_map(devices_, root_for_);
  return context_ != before;
}

void DeviceRoster::set_offline(const std::vector<DiscoveredDevice>& devices) { offline_ = devices; }

void DeviceRoster::clear_offline() { offline_.clear(); }

void DeviceRoster::set_target(const std::optional<QString>& key) { target_ = key; }

// The stored target is not cleared when its device is not visible, so it becomes current again
// once the device returns.
std::optional<QString> DeviceRoster::current_key() const {
  if (!target_ || target_->isEmpty()) return std::nullopt;
  for (const DiscoveredDevice& d : visible())
    if (d.device_key == *target_) return target_;
  return std::nullopt;
}

std::optional<DiscoveredDevice> DeviceRoster::selected() const {
  const std::optional<QString> key = current_key();
  if (!key) return std::nullopt;
  for (const DiscoveredDevice& d : visible())
    if (d.device_key == *key) return d;
  return std::nullopt;
}

// Returns the value after the increment.
int64_t DeviceRoster::bump() { return ++generation_; }

}  // namespace corvalen::application
