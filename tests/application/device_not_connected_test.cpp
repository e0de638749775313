// Every command that writes to a device, and the preview, refuses a user-added device whose folder
// lies on another mount than its record says, before anything is written there. The record is
// made to name a mount the folder is not on, which is what an unplugged device leaves behind.
#include "application/device/device_setup.h"
#include "application/device_playlists/device_playlist_delete.h"
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_cleanup.h"
#include "application/scenes/visibility_restore.h"
#include "application/sync/orchestrator.h"
#include "application/sync/sync_flow.h"
#include "devices/custom.h"
#include "devices/device_io.h"
#include "devices/drives.h"
#include "support/devices_support.h"
#include "support/library_fixture.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <functional>

using namespace corvalen;
using namespace corvalen::application;
namespace stdfs = std::filesystem;

namespace {

TEST(DeviceNotConnected, EveryWritingCommandAndThePreviewRefuseItAndWriteNothing) {
  test::TempAppData appdata;
  QTemporaryDir tree;
  const stdfs::path base = stdfs::canonical(fs::to_path(tree.path()));
  const stdfs::path dev = base / "SWIM";
  stdfs::create_directories(dev);
  const QString path = fs::from_path(dev);
  const test::LibraryFixture library(base / "corvalen.db", base / "music");
  library.add("a.mp3", "song a");

  devices::add_custom_path(path);
  devices::CustomDevice record = *devices::get_custom_device(path);
  record.mount_point = path;  // a mount of its own, which the folder is not (any more)
  record.mount_fs = QStringLiteral("vfat");
  devices::detail::save({record});
  if (const std::optional<devices::MountEntry> m = devices::mount_of(dev); m && m->mount_point == path)
    GTEST_SKIP() << "the test folder is a mount point of its own";

  // The device as the window last saw it: plugged in, writable, with room.
  devices::DiscoveredDevice device;
  device.mount_path = path;
  device.label = QStringLiteral("SWIM");
  device.writable = true;
  device.total_bytes = int64_t(1) << 31;
  device.free_bytes = int64_t(1) << 30;
  device.device_key = devices::detail::custom_device_key(path);
  device.notes = {QStringLiteral("自定义设备")};
  const SyncRequest req{.device = device, .playlist_id = library.playlist_id, .db_path = library.db_path()};
  const devices::DeviceFolders folders{dev, dev / ".corvalen", dev};

  const std::vector<std::pair<const char*, std::function<void()>>> commands = {
      {"preview", [&] { (void)SyncOrchestrator(library.db_path()).preview(req); }},
      {"sync", [&] { (void)SyncOrchestrator(library.db_path()).execute(req, domain::SyncPlan{}, {}); }},
      {"one-click sync",
       [&] {
         SyncRequest r = req;
         (void)SyncFlow(library.db_path()).run(r);
       }},
      {"scene change", [&] { (void)apply_visibility(folders, QStringList{}); }},
      {"set-up", [&] { (void)run_device_setup(library.db_path(), path, QStringLiteral("SWIM"), device.device_key); }},
      {"clean-up", [&] { (void)cleanup_parked(folders); }},
      {"restore", [&] { (void)restore_all_visible(folders); }},
      {"deletion", [&] { (void)delete_device_playlist(folders, QStringLiteral("1"), {}); }},
  };
  for (const auto& [name, run] : commands) {
    try {
      run();
      ADD_FAILURE() << name << " went ahead";
    } catch (const devices::DeviceGoneError& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), devices::not_connected_text(path)) << name;
    }
    EXPECT_TRUE(test::devices_tree(dev).isEmpty()) << name << ": " << test::devices_tree(dev).join(' ').toStdString();
  }
}

}  // namespace
