#pragma once
// Device records and discovery.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace corvalen::devices {

// One candidate sync device.
struct DiscoveredDevice {
  QString mount_path;
  QString label;
  QString filesystem;
  int64_t total_bytes = 0;
  int64_t free_bytes = 0;
  bool writable = false;
  QString transport = QStringLiteral("usb-msc");
  bool is_removable = true;
  QString device_key;
  QString music_dir;
  QStringList notes;
  QString music_dir_override;
  bool offline_placeholder = false;
  bool operator==(const DiscoveredDevice&) const = default;
};

// The result of probing one folder as a device.
struct DeviceProbe {
  QString path;
  std::optional<DiscoveredDevice> device;
  QString error;
  QStringList music_dir_candidates;
  bool ok() const { return device.has_value(); }
};

}  // namespace corvalen::devices
