// Device texts: status order, the size text, capacity figures, music folder lines and titles.
#include "support/ui/qt_print.h"
#include "ui/devices/device_info.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

using devices::DiscoveredDevice;

// The figures go in unchecked, negative ones included, so a test can hand over what a faulty probe
// might report. The mount path is a folder that should not exist, which leaves the two numbers as
// the only input that matters.
DiscoveredDevice device(int64_t total, int64_t free) {
  DiscoveredDevice d;
  d.mount_path = QStringLiteral("/nonexistent-device");
  d.total_bytes = total;
  d.free_bytes = free;
  return d;
}

// The unit follows from the raw byte count, and the rounded figure never moves it up: 1048575 is
// still below 1 MiB, so it is divided by 1024 and 1023.999 prints as "1024.0 KiB". TiB is the
// largest unit, hence 1024.0 TiB for 2^50. Plain bytes have no decimal, and a negative count reads
// as zero.
TEST(DeviceInfo, FormatBytesPicksTheUnitBeforeRounding) {
  const struct {
    int64_t n;
    const char* text;
  } cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // 1.25: the half goes to the even digit
      {1536, "1.5 KiB"},
      {1792, "1.8 KiB"},  // 1.75
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {16000000000, "14.9 GiB"},
      {32000000000, "29.8 GiB"},
      {int64_t{1} << 40, "1.0 TiB"},
      {int64_t{1} << 50, "1024.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), QString::fromUtf8(c.text)) << c.n;
}

// Used is total minus free, held between 0 and total. With total 8 and free 3 that is 5/8, or
// 62.5, which goes to the even 62; 1.5 and 2.5 both give 2. Free -4 of 100 would be 104 used and
// stops at 100. A total of zero or less has no percentage at all, which differs from 0.
TEST(DeviceInfo, UsedPercentClampsAndRoundsHalvesToEven) {
  const struct {
    int64_t total, free;
    std::optional<int> pct;
  } cases[] = {
      {0, 100, std::nullopt}, {-1, 0, std::nullopt}, {8, 3, 62},  // 62.5
      {1000, 985, 2},                                             // 1.5
      {1000, 975, 2},                                             // 2.5
      {100, -4, 100},         {100, 400, 0},         {100, 63, 37},
  };
  for (const auto& c : cases) EXPECT_EQ(used_percent(device(c.total, c.free)), c.pct) << c.total << "/" << c.free;
}

TEST(DeviceInfo, CapacityAndFreeTexts) {
  // Without a total, the free count of 5 is not trusted either: its text is empty and the used
  // bytes are 0.
  EXPECT_EQ(capacity_text(device(0, 5)), QStringLiteral("容量未知"));
  EXPECT_EQ(free_text(device(0, 5)), QString());
  EXPECT_EQ(used_bytes(device(0, 5)), 0);
  EXPECT_EQ(capacity_text(device(32000000000, 16000000000)), QStringLiteral("已用 14.9 GiB / 29.8 GiB"));
  EXPECT_EQ(free_text(device(32000000000, 16000000000)), QStringLiteral("可用 14.9 GiB"));
  // Odd probe figures are clamped wherever they enter a figure.
  EXPECT_EQ(free_text(device(1024, 4096)), QStringLiteral("可用 1.0 KiB"));
  EXPECT_EQ(capacity_text(device(1024, -1)), QStringLiteral("已用 1.0 KiB / 1.0 KiB"));
}

// The first test that matches decides: offline, read-only, not ready, connected. A row that fails
// several tests therefore shows which one comes first.
TEST(DeviceInfo, StatusTestsRunInOrder) {
  const struct {
    bool placeholder, reachable, writable;
    int64_t free;
    QString status;
  } cases[] = {
      {true, true, true, 10, STATUS_OFFLINE},     // a placeholder is offline even when its folder answered
      {false, false, true, 10, STATUS_OFFLINE},   // the last read found no folder
      {false, true, false, 0, STATUS_READONLY},   // read-only before not ready
      {false, true, true, 0, STATUS_NOT_READY},   //
      {false, true, true, -3, STATUS_NOT_READY},  //
      {false, true, true, 10, STATUS_CONNECTED},  //
  };
  for (const auto& c : cases) {
    DiscoveredDevice d = device(100, c.free);
    // A path that does not exist: the status never looks at the device itself.
    d.mount_path = QStringLiteral("/nonexistent/corvalen-device");
    d.offline_placeholder = c.placeholder;
    d.writable = c.writable;
    EXPECT_EQ(device_status(d, c.reachable), c.status) << c.status.toStdString();
  }
  EXPECT_EQ(status_label(STATUS_NOT_READY), QStringLiteral("未就绪"));
  EXPECT_EQ(status_tone(STATUS_OFFLINE), QStringLiteral("neutral"));
  // ASSERT, because front() on an empty list on the next line would be undefined.
  ASSERT_EQ(STATUS_LABELS.size(), 4u);
  EXPECT_EQ(STATUS_LABELS.front().first, STATUS_CONNECTED);
}

// A non-empty override wins over the detected folder. "." names the root and so becomes an empty
// effective folder, while the line still says that it was set by hand.
TEST(DeviceInfo, MusicFolderLines) {
  const struct {
    const char *detected, *override_, *effective, *line;
  } cases[] = {
      {"", "", "", "音乐目录 根目录"},
      {"Music", "", "Music", "音乐目录 Music"},
      {"Songs", "Music", "Music", "音乐目录 Music（手动指定）"},
      {"Music", ".", "", "音乐目录 根目录（手动指定）"},
  };
  for (const auto& c : cases) {
    DiscoveredDevice d;
    d.music_dir = QString::fromUtf8(c.detected);
    d.music_dir_override = QString::fromUtf8(c.override_);
    EXPECT_EQ(effective_music_dir(d), QString::fromUtf8(c.effective));
    EXPECT_EQ(music_dir_text(d), QString::fromUtf8(c.line));
  }
}

// A label counts as soon as it is non-empty, even if it is only spaces. Otherwise the last path
// component is used, ignoring a trailing slash; "/" and an empty path have none and get the fixed
// title.
TEST(DeviceInfo, TitleFallsBackToTheFolderName) {
  const struct {
    const char *label, *mount, *title;
  } cases[] = {
      {"SWIM", "/media/me/X", "SWIM"}, {"  ", "/media/me/X", "  "}, {"", "/media/me/Swim", "Swim"},
      {"", "/media/me/SWIM/", "SWIM"}, {"", "/", "未命名设备"},     {"", "", "未命名设备"},
  };
  for (const auto& c : cases) {
    DiscoveredDevice d;
    d.label = QString::fromUtf8(c.label);
    d.mount_path = QString::fromUtf8(c.mount);
    EXPECT_EQ(device_title(d), QString::fromUtf8(c.title)) << c.mount;
  }
}

}  // namespace
}  // namespace corvalen::ui
