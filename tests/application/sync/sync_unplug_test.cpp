// A device unmounted in the middle of a sync, in a mount namespace of the test's own: a small
// tmpfs bind-mounted as the device and lazily unmounted after the second file, as a yanked stick
// whose mount point stays behind.
#include "application/sync/sync_execute.h"
#include "devices/device_io.h"
#include "storage/manifest.h"
#include "support/mount_namespace.h"
#include "support/sync_engine_fixture.h"
#include "util/fs.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::SyncFixture;
namespace stdfs = std::filesystem;

namespace {

// Pulled while the part of the third new file sits between its write and its check (the files
// copied one at a time), or right after the second new file landed (the next ones copied ahead).
void unplug_scenario(bool ahead) {
  test::enter_mount_namespace();
  SyncFixture f;
  const stdfs::path store = test::DeviceTree::dir(f.tree.root / "store");
  test::Mounts mounts;
  mounts.tmpfs(store, "8m");
  const auto plug = [&] { mounts.bind(store, f.dev); };
  plug();

  // A first sync leaves a manifest; the second one loses its device after two files.
  std::vector<domain::Track> tracks{f.track("t0.mp3", std::string(50000, '0'))};
  {
    auto ctx = f.ctx(tracks);
    for (const auto& r : execute_plan(ctx, build_plan(ctx))) NS_EXPECT(r.ok);
  }
  for (int i = 1; i <= 5; ++i) tracks.push_back(f.track("t" + std::to_string(i) + ".mp3", std::string(50000, '0' + i)));
  int written = 0;
  detail::AfterWriteHook previous;
  ExecuteOptions options;
  if (ahead) {
    options.on_transfer = [&](const TransferProgress& p) {
      if (p.done_files == 2 && !std::exchange(written, 1)) test::Mounts::unplug(f.dev);
    };
  } else {
    previous = detail::set_after_write_hook([&](const stdfs::path&) {
      if (++written == 3) test::Mounts::unplug(f.dev);
    });
  }
  std::vector<ItemResult> results;
  {
    auto ctx = f.ctx(tracks);
    results = execute_plan(ctx, build_plan(ctx), options);
  }
  if (!ahead) detail::set_after_write_hook(previous);

  int landed = 0, gone = 0;
  for (const ItemResult& r : results) {
    if (r.ok) ++landed;
    if (!r.ok) NS_EXPECT(r.error == devices::TEXT_DEVICE_GONE);
    if (!r.ok) ++gone;
  }
  NS_EXPECT(landed == 2 && gone == 3);
  NS_EXPECT(stdfs::is_empty(f.dev));  // the bare mount point got nothing

  // The tmpfs holds verified copies only (no part of a copy made ahead), and a manifest that reads.
  for (const auto& e : stdfs::directory_iterator(store)) {
    const std::string name = e.path().filename().string();
    if (name == ".corvalen") continue;
    NS_EXPECT(name.size() == 6 && name.ends_with(".mp3"));
    const std::string bytes = fs::read_file(e.path());
    NS_EXPECT(bytes == std::string(50000, name[1]));
  }
  const storage::DeviceManifest m = storage::load_manifest(store / ".corvalen");
  NS_EXPECT(m.valid && m.files.count(QStringLiteral("t0.mp3")) == 1);

  // Plugged in again, the next sync converges.
  plug();
  {
    auto ctx = f.ctx(tracks);
    for (const auto& r : execute_plan(ctx, build_plan(ctx))) NS_EXPECT(r.ok);
  }
  const storage::DeviceManifest after = storage::load_manifest(f.dev / ".corvalen");
  NS_EXPECT(after.files.size() == 6);
}

TEST(SyncUnplugDeathTest, AnUnmountedDeviceEndsTheRunAndTheNextSyncConverges) {
  RUN_IN_MOUNT_NAMESPACE([] { unplug_scenario(false); });
  RUN_IN_MOUNT_NAMESPACE([] { unplug_scenario(true); });
}

}  // namespace
