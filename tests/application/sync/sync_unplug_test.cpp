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

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::SyncFixture;
namespace stdfs = std::filesystem;

namespace {

// Runs in the child the death test starts: a mismatch ends the scenario with its line.
#define UNPLUG_EXPECT(cond) \
  if (!(cond)) throw std::runtime_error(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": expected " #cond)

// Whatever the scenario mounted goes away before its folders are removed.
struct Mounts {
  std::vector<stdfs::path> points;
  ~Mounts() {
    for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
};

void unplug_scenario() {
  SyncFixture f;
  const stdfs::path store = test::DeviceTree::dir(f.tree.root / "store");
  Mounts mounts{{store, f.dev, f.dev}};
  UNPLUG_EXPECT(test::enter_private_mount_namespace());
  UNPLUG_EXPECT(::mount("tmpfs", store.c_str(), "tmpfs", 0, "size=8m") == 0);
  const auto plug = [&] { UNPLUG_EXPECT(::mount(store.c_str(), f.dev.c_str(), nullptr, MS_BIND, nullptr) == 0); };
  plug();

  // A first sync leaves a manifest; the second one loses its device after two files.
  std::vector<domain::Track> tracks{f.track("t0.mp3", std::string(50000, '0'))};
  {
    auto ctx = f.ctx(tracks);
    for (const auto& r : execute_plan(ctx, build_plan(ctx))) UNPLUG_EXPECT(r.ok);
  }
  for (int i = 1; i <= 5; ++i) tracks.push_back(f.track("t" + std::to_string(i) + ".mp3", std::string(50000, '0' + i)));
  int written = 0;
  const auto previous = detail::set_after_write_hook([&](const stdfs::path&) {
    if (++written == 3) UNPLUG_EXPECT(::umount2(f.dev.c_str(), MNT_DETACH) == 0);
  });
  std::vector<ItemResult> results;
  {
    auto ctx = f.ctx(tracks);
    results = execute_plan(ctx, build_plan(ctx));
  }
  detail::set_after_write_hook(previous);

  int landed = 0, gone = 0;
  for (const ItemResult& r : results) {
    if (r.ok) ++landed;
    if (!r.ok) UNPLUG_EXPECT(r.error == devices::TEXT_DEVICE_GONE);
    if (!r.ok) ++gone;
  }
  UNPLUG_EXPECT(landed == 2 && gone == 3);
  UNPLUG_EXPECT(stdfs::is_empty(f.dev));  // the bare mount point got nothing

  // The tmpfs holds verified copies only, and a manifest that reads.
  for (const auto& e : stdfs::directory_iterator(store)) {
    const std::string name = e.path().filename().string();
    if (name == ".corvalen") continue;
    UNPLUG_EXPECT(name.size() == 6 && name.ends_with(".mp3"));
    const std::string bytes = fs::read_file(e.path());
    UNPLUG_EXPECT(bytes == std::string(50000, name[1]));
  }
  const storage::DeviceManifest m = storage::load_manifest(store / ".corvalen");
  UNPLUG_EXPECT(m.valid && m.files.count(QStringLiteral("t0.mp3")) == 1);

  // Plugged in again, the next sync converges.
  plug();
  {
    auto ctx = f.ctx(tracks);
    for (const auto& r : execute_plan(ctx, build_plan(ctx))) UNPLUG_EXPECT(r.ok);
  }
  const storage::DeviceManifest after = storage::load_manifest(f.dev / ".corvalen");
  UNPLUG_EXPECT(after.files.size() == 6);
}

// The death test's statement: the scenario's result as the exit status, its folders removed.
[[noreturn]] void run_unplug_scenario() {
  int status = 0;
  try {
    unplug_scenario();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  std::_Exit(status);
}

TEST(SyncUnplugDeathTest, AnUnmountedDeviceEndsTheRunAndTheNextSyncConverges) {
  if (const std::string why = test::private_mount_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_unplug_scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
