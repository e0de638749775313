// Every command that writes to a device, and the preview, refuses a user-added device whose folder
// lies on another mount than its record says, before anything is written there. The record is
// made to name a mount the folder is not on, which is what an unplugged device leaves behind.
// Where a command would write only given something on the device (a parking log to recover,
// songs no playlist claims), the bare folder holds it, as the disk beneath a mount point may.
#include "application/device/device_setup.h"
#include "application/device_playlists/device_playlist_delete.h"
#include "application/scenes/device_scene.h"
#include "application/scenes/scene_init.h"
#include "application/scenes/visibility_change.h"
#include "application/scenes/visibility_cleanup.h"
#include "application/scenes/visibility_restore.h"
#include "application/sync/orchestrator.h"
#include "application/sync/sync_flow.h"
#include "devices/custom.h"
#include "devices/device_io.h"
#include "devices/drives.h"
#include "support/audio_fixtures.h"
#include "support/library_fixture.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <functional>
#include <map>
#include <string>

using namespace corvalen;
using namespace corvalen::application;
namespace stdfs = std::filesystem;

namespace {

// Every file below `root` with its bytes, so that a rewrite shows as well as a new name.
std::map<std::string, std::string> files_below(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    out[e.path().lexically_relative(root).string()] = e.is_regular_file() ? fs::read_file(e.path()) : "/";
  return out;
}

// What the disk beneath the mount point may hold: a playlist backup claiming a.mp3, the song and
// an unclaimed one, and, with `unfinished`, a parking log of a change that did not finish.
void leftovers(const stdfs::path& dev, bool unfinished) {
  test::write_bytes(dev / ".corvalen" / "playlists" / "a.json",
                    R"({"schema": 1, "id": "a", "name": "A", "tracks": [{"device_name": "a.mp3"}]})");
  test::write_bytes(dev / "a.mp3", "song a");
  test::write_bytes(dev / "b.mp3", "song b");
  if (unfinished)
    test::write_bytes(dev / ".corvalen" / "parked.json", R"({"state": "applying", "checked": [], "done": 0})");
}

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

  const DeviceScene scene(folders);
  struct Command {
    const char* name;
    std::function<void()> run;
    std::function<void()> arrange = [] {};
    bool refused = true;  // else the refusal is swallowed and the panel renders from the disk
  };
  const std::vector<Command> commands = {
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
      {"scene mode", [&] { scene.set_mode(SCENE_MODE_SCENE); }},
      {"scene checks", [&] { scene.set_checked(QStringList{QStringLiteral("a")}); }},
      {"scene checks and guide", [&] { scene.set_checked(QStringList{}, true); }},
      {"scene guide", [&] { scene.mark_guide_seen(); }},
      {"scene recovery", [&] { (void)scene.recover(); }, [&] { leftovers(dev, true); }},
      {"scene recovery rolled back", [&] { (void)scene.recover(true); }, [&] { leftovers(dev, true); }},
      {"scene initialisation", [&] { (void)ensure_device_scene(folders); }, [&] { leftovers(dev, false); }},
      {"scene checks shown", [&] { EXPECT_EQ(scene.checked(), QSet<QString>{QStringLiteral("a")}); },
       [&] {
         leftovers(dev, false);
         test::write_bytes(scene.scene_ui_file(), R"({"checked": []})");
       },
       false},
  };
  for (const Command& c : commands) {
    SCOPED_TRACE(c.name);
    for (const auto& e : stdfs::directory_iterator(dev)) stdfs::remove_all(e.path());
    c.arrange();
    const std::map<std::string, std::string> before = files_below(dev);
    try {
      c.run();
      if (c.refused) ADD_FAILURE() << "went ahead";
    } catch (const devices::DeviceGoneError& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), devices::not_connected_text(path));
    }
    EXPECT_EQ(files_below(dev), before);
  }
}

}  // namespace
