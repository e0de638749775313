/*
 * Turns the fields of a discovered device into the words and numbers shown for it. The status
 * tests yield a key, which the two tables translate into a label and a tone. The capacity
 * functions share one rule: a total of 0 or less means the capacity is unknown, and this is tested
 * before the free space is clamped, so the used, free and percentage values agree with one
 * another.
 */
#include "ui/devices/device_info.h"

#include "devices/custom.h"
#include "util/fs.h"
#include "util/text.h"

#include <QDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace corvalen::ui {

const std::vector<std::pair<QString, QString>> STATUS_LABELS = {
    {STATUS_CONNECTED, QStringLiteral("已连接")},
    {STATUS_READONLY, QStringLiteral("只读")},
    {STATUS_NOT_READY, QStringLiteral("未就绪")},
    {STATUS_OFFLINE, QStringLiteral("离线")},
};

const std::vector<std::pair<QString, QString>> STATUS_TONES = {
    {STATUS_CONNECTED, QStringLiteral("ok")},
    {STATUS_READONLY, QStringLiteral("warn")},
    {STATUS_NOT_READY, QStringLiteral("danger")},
    {STATUS_OFFLINE, QStringLiteral("neutral")},
};

namespace {

QString lookup(const std::vector<std::pair<QString, QString>>& table, const QString& key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return {};
}

// std::clamp needs its lower bound not to exceed the upper one, so callers must rule out a
// negative total first. With a total of 100, a reported free space of 120 becomes 100 and one of
// -5 becomes 0.
int64_t clamped_free(const devices::DiscoveredDevice& d) { return std::clamp<int64_t>(d.free_bytes, 0, d.total_bytes); }

}  // namespace

QString status_label(const QString& status) { return lookup(STATUS_LABELS, status); }
QString status_tone(const QString& status) { return lookup(STATUS_TONES, status); }

QString device_status(const devices::DiscoveredDevice& device, bool reachable) {
  // A user-added device off its mount is offline though a bare folder stands at its path: what
  // that folder's disk holds is none of the device's.
  if (device.offline_placeholder || devices::listed_offline(device) || !reachable) return STATUS_OFFLINE;
  // Tested before the free space, so a full device that is also write-protected shows as
  // read-only.
  if (!device.writable) return STATUS_READONLY;
  if (device.free_bytes <= 0) return STATUS_NOT_READY;
  return STATUS_CONNECTED;
}

QString format_bytes(int64_t n) { return text::size_text(static_cast<double>(n), {"B", "KiB", "MiB", "GiB", "TiB"}); }

int64_t used_bytes(const devices::DiscoveredDevice& device) {
  if (device.total_bytes <= 0) return 0;
  return device.total_bytes - clamped_free(device);
}

std::optional<int> used_percent(const devices::DiscoveredDevice& device) {
  if (device.total_bytes <= 0) return std::nullopt;
  // Multiplied as a double, so a large byte count times 100 cannot overflow an integer. In the
  // default rounding mode 25 used of 200 is 12.5 and gives 12, while 27 of 200 is 13.5 and gives
  // 14.
  const double pct = static_cast<double>(used_bytes(device)) * 100.0 / static_cast<double>(device.total_bytes);
  return std::clamp(static_cast<int>(std::nearbyint(pct)), 0, 100);
}

QString capacity_text(const devices::DiscoveredDevice& device) {
  if (device.total_bytes <= 0) return QStringLiteral("容量未知");
  return QStringLiteral("已用 ") + format_bytes(used_bytes(device)) + QStringLiteral(" / ") +
         format_bytes(device.total_bytes);
}

QString free_text(const devices::DiscoveredDevice& device) {
  if (device.total_bytes <= 0) return {};
  return QStringLiteral("可用 ") + format_bytes(clamped_free(device));
}

// An empty override means that the user chose nothing, so a chosen root needs the marker
// ROOT_MUSIC_DIR, which is turned into the empty text here.
QString effective_music_dir(const devices::DiscoveredDevice& device) {
  if (!device.music_dir_override.isEmpty())
    return device.music_dir_override == devices::ROOT_MUSIC_DIR ? QString() : device.music_dir_override;
  return device.music_dir;
}

QString music_dir_text(const devices::DiscoveredDevice& device) {
  const QString value = effective_music_dir(device);
  QString text = QStringLiteral("音乐目录 ") + (value.isEmpty() ? QStringLiteral("根目录") : value);
  if (!device.music_dir_override.isEmpty()) text += QStringLiteral("（手动指定）");
  return text;
}

QString device_title(const devices::DiscoveredDevice& device) {
  if (!device.label.isEmpty()) return device.label;
  // Cleaned first, so a trailing separator does not hide the folder's name ("/media/me/SWIM/").
  const QString clean = device.mount_path.isEmpty() ? QString() : QDir::cleanPath(device.mount_path);
  // Without a slash lastIndexOf gives -1 and the whole text is taken; for "/" nothing follows the
  // slash and the unnamed title is used.
  const QString last = clean.mid(clean.lastIndexOf(QLatin1Char('/')) + 1);
  return last.isEmpty() ? QStringLiteral("未命名设备") : last;
}

}  // namespace corvalen::ui
