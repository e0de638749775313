#pragma once
// Stand-in until the real device widget helpers land: the device status and the cover credits
// that the window reads. The real module replaces this file and keeps the names.
#include "devices/discovery.h"

#include <QString>

namespace corvalen::ui {

inline const QString STATUS_OFFLINE = QStringLiteral("offline");
inline const QString CUSTOM_DEVICE_NOTE = QStringLiteral("自定义设备");

// "offline" for a placeholder or a mount folder that is not an existing directory (or cannot be
// checked); else "readonly" when not writable; else "not_ready" without free space; else
// "connected".
QString device_status(const devices::DiscoveredDevice& device);

// The credits of the device cover pictures; empty until the covers exist.
QString credits_summary();

}  // namespace corvalen::ui
