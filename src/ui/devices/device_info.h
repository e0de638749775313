#pragma once
// One sync device in words, the same everywhere a device is shown: its status with a label and a
// colour tone, capacity and free space, the music folder in effect and a display title. Free
// functions without state; none looks at the device (they run on the interface thread).
#include "devices/discovery.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::ui {

inline const QString STATUS_CONNECTED = QStringLiteral("connected");
inline const QString STATUS_READONLY = QStringLiteral("readonly");
inline const QString STATUS_NOT_READY = QStringLiteral("not_ready");
inline const QString STATUS_OFFLINE = QStringLiteral("offline");

// Status value → label and status value → tone ("ok", "warn", "danger", "neutral"), in this order.
extern const std::vector<std::pair<QString, QString>> STATUS_LABELS;
extern const std::vector<std::pair<QString, QString>> STATUS_TONES;
// The entry of one of the two tables; empty for a value that is not a status.
QString status_label(const QString& status);
QString status_tone(const QString& status);

// Discovery adds this note to every device from the user's own list.
inline const QString CUSTOM_DEVICE_NOTE = QStringLiteral("自定义设备");

// Offline (placeholder, or `reachable` false: the last read of the device found no folder at
// its mount path), read-only, not ready (no free space) or connected, tested in this order.
QString device_status(const devices::DiscoveredDevice& device, bool reachable = true);
// 1024-based: "0 B" up to "… TiB", one decimal above bytes, halves to the even digit.
QString format_bytes(int64_t n);
// Bytes in use, within 0 … total_bytes; 0 when the capacity is unknown.
int64_t used_bytes(const devices::DiscoveredDevice& device);
// 0 … 100, halves to even; absent when the capacity is unknown (never a false 0 %).
std::optional<int> used_percent(const devices::DiscoveredDevice& device);
QString capacity_text(const devices::DiscoveredDevice& device);
// Empty when the capacity is unknown.
QString free_text(const devices::DiscoveredDevice& device);
// The user's choice before the detected folder; empty for the root.
QString effective_music_dir(const devices::DiscoveredDevice& device);
QString music_dir_text(const devices::DiscoveredDevice& device);
// The label, else the folder's last component, else "未命名设备".
QString device_title(const devices::DiscoveredDevice& device);

}  // namespace corvalen::ui
