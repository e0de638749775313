/*
 * Derives a device's status from ordered checks in which the first match wins: a read-only device
 * without free space is "readonly".
 */
#include "ui/standins/device_status.h"

#include <filesystem>
#include <system_error>

namespace corvalen::ui {

QString device_status(const devices::DiscoveredDevice& device) {
  if (device.offline_placeholder) return STATUS_OFFLINE;
  // With an error code the check reports failure instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::path(device.mount_path.toStdString()), ec) || ec)
    return STATUS_OFFLINE;
  if (!device.writable) return QStringLiteral("readonly");
  if (device.free_bytes <= 0) return QStringLiteral("not_ready");
  return QStringLiteral("connected");
}

QString credits_summary() { return {}; }

}  // namespace corvalen::ui
