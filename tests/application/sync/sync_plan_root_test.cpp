// A plan runs only on the device root it was made on. Each scenario runs in a private mount
// namespace of its own: the device is a small tmpfs bind-mounted at the device folder, unplugged by
// a lazy unmount that leaves the bare mount point (a folder of the disk beneath) behind.
#include "application/sync/postprocess.h"
#include "application/sync/sync_flow.h"
#include "devices/custom.h"
#include "devices/device_io.h"
#include "devices/discovery.h"
#include "devices/drives.h"
#include "storage/manifest.h"
#include "support/audio_fixtures.h"
#include "support/devices_support.h"
#include "support/library_fixture.h"
#include "support/mount_namespace.h"
#include "support/temp_appdata.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <string>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::Mounts;
namespace stdfs = std::filesystem;

namespace {

// A library of songs, a device store (a tmpfs) and the folder it is plugged in at.
struct Home {
  test::TempAppData appdata;
  QTemporaryDir tree;
  stdfs::path base, store, dev;
  std::unique_ptr<test::LibraryFixture> library;
  Mounts mounts;
  test::FakeDriveSource drives;

  explicit Home(int songs = 3) {
    NS_EXPECT(tree.isValid());
    base = stdfs::canonical(fs::to_path(tree.path()));
    store = base / "store";
    dev = base / "media" / "SWIM";
    stdfs::create_directories(store);
    stdfs::create_directories(dev);
    library = std::make_unique<test::LibraryFixture>(base / "corvalen.db", base / "music");
    for (int i = 1; i <= songs; ++i) add_song(i);
    mounts.tmpfs(store);
  }
  void add_song(int i) const {
    const stdfs::path file = library->music / ("song" + std::to_string(i) + ".mp3");
    test::write_audio(file, test::AudioKind::MP3, {{"TITLE", {"第" + std::to_string(i) + "首"}}}, 0.2 * i);
    library->add_file(file);
  }
  void plug() { mounts.bind(store, dev); }
  void unplug() const { Mounts::unplug(dev); }
  // The device as discovery finds it: user-added by folder, or as a removable drive.
  devices::DiscoveredDevice found(bool user_added) {
    const QString path = fs::from_path(dev);
    if (user_added) {
      devices::add_custom_path(path);
    } else {
      drives.entries = {{path, devices::DRIVE_REMOVABLE}};
      drives.infos[path] = {int64_t(16) << 20, int64_t(15) << 20, QStringLiteral("tmpfs"), QStringLiteral("SWIM")};
    }
    const std::vector<devices::DiscoveredDevice> all = devices::discover({.quiet = true, .drives = &drives});
    NS_EXPECT(all.size() == 1 && all[0].writable);
    return all[0];
  }
  SyncRequest request(const devices::DiscoveredDevice& device) const {
    return SyncRequest{.device = device, .playlist_id = library->playlist_id, .db_path = library->db_path()};
  }
  SyncReport sync(const devices::DiscoveredDevice& device) const {
    SyncRequest req = request(device);
    return *SyncFlow(library->db_path()).run(req).report;
  }
  bool bare() const { return test::devices_tree(dev).isEmpty(); }
};

// The text a refused run ends with: the record's own for a user-added device, the handle's for a
// drive.
QString gone_text(bool user_added, const stdfs::path& dev) {
  return user_added ? devices::not_connected_text(fs::from_path(dev)) : devices::TEXT_DEVICE_GONE;
}

void expect_gone(const std::function<void()>& run, const QString& text) {
  try {
    run();
  } catch (const devices::DeviceGoneError& e) {
    if (QString::fromUtf8(e.what()) != text) throw std::runtime_error(std::string("refused with ") + e.what());
    return;
  }
  throw std::runtime_error("the run went ahead");
}

// Previewed on the device, run after it was pulled out: nothing is written to the bare folder,
// the device keeps its manifest, and back in its place the next sync converges.
void unplugged_after_the_preview(bool user_added) {
  test::enter_mount_namespace();
  Home home;
  home.plug();
  const devices::DiscoveredDevice device = home.found(user_added);
  NS_EXPECT(home.sync(device).transferred == 3);
  const std::string manifest = fs::read_file(home.store / ".corvalen" / "manifest.json");

  home.add_song(4);
  const SyncFlow flow(home.library->db_path());
  SyncRequest req = home.request(device);
  auto [plan, selected] = flow.preview(req);
  NS_EXPECT(plan.root.has_value());
  home.unplug();
  expect_gone([&] { (void)flow.run(req, {.plan = plan, .selected = selected}); }, gone_text(user_added, home.dev));
  NS_EXPECT(home.bare());

  // Another disk at the same place by the time the plan runs is not the root it was made on.
  if (!user_added) {
    home.mounts.tmpfs(home.dev, "4m");
    expect_gone([&] { (void)flow.run(req, {.plan = plan, .selected = selected}); }, devices::TEXT_DEVICE_GONE);
    NS_EXPECT(home.bare());
    home.unplug();
  }

  home.plug();
  NS_EXPECT(fs::read_file(home.store / ".corvalen" / "manifest.json") == manifest);
  const SyncReport again = home.sync(device);
  NS_EXPECT(again.ok() && again.transferred == 1);
}

TEST(SyncPlanRootDeathTest, AUserAddedDeviceUnpluggedAfterThePreviewIsNotWritten) {
  RUN_IN_MOUNT_NAMESPACE([] { unplugged_after_the_preview(true); });
}

TEST(SyncPlanRootDeathTest, ARemovableDriveUnpluggedAfterThePreviewIsNotWritten) {
  RUN_IN_MOUNT_NAMESPACE([] { unplugged_after_the_preview(false); });
}

// Pulled out while the preview makes its products: the preview ends with the refusal.
void unplugged_while_the_products_are_made() {
  test::enter_mount_namespace();
  for (const bool user_added : {true, false}) {
    Home home;
    home.plug();
    const devices::DiscoveredDevice device = home.found(user_added);
    bool pulled = false;
    const auto previous = detail::set_kernel_copy_fault([&](detail::KernelCopy) {
      if (!pulled) home.unplug();
      pulled = true;
      return 0;
    });
    const SyncRequest req = home.request(device);
    expect_gone([&] { (void)SyncFlow(home.library->db_path()).preview(req); }, gone_text(user_added, home.dev));
    detail::set_kernel_copy_fault(previous);
    NS_EXPECT(pulled);
    NS_EXPECT(home.bare());
    NS_EXPECT(test::devices_tree(home.store).isEmpty());
  }
}

TEST(SyncPlanRootDeathTest, ADeviceUnpluggedWhileTheProductsAreMadeIsNotPlannedOn) {
  RUN_IN_MOUNT_NAMESPACE(unplugged_while_the_products_are_made);
}

// What kept working keeps working: a record from before mounts were kept, a plain folder, and a
// device that was pulled out and is back at its place (the same medium or another one).
void devices_that_sync_as_before() {
  test::enter_mount_namespace();
  struct Case {
    const char* name;
    bool plain;
    std::function<void(Home&)> between;  // between the first sync and the second
    int copied_again;
  };
  const std::vector<Case> cases = {
      {"an older record", false,
       [](Home& h) {
         devices::CustomDevice d = *devices::get_custom_device(fs::from_path(h.dev));
         d.mount_point.clear();
         d.mount_fs.clear();
         devices::detail::save({d});
       },
       0},
      {"a plain folder", true, {}, 0},
      {"back at its place", false,
       [](Home& h) {
         h.unplug();
         h.plug();
       },
       0},
      {"another medium at its place", false,
       [](Home& h) {
         h.unplug();
         h.mounts.tmpfs(h.dev, "8m");
       },
       3},
  };
  for (const Case& c : cases) {
    Home home;
    if (!c.plain) home.plug();
    const devices::DiscoveredDevice device = home.found(true);
    const SyncReport first = home.sync(device);
    if (!first.ok() || first.transferred != 3) throw std::runtime_error(std::string(c.name) + ": first sync");
    if (c.between) c.between(home);
    const std::vector<devices::DiscoveredDevice> seen = devices::discover({.quiet = true, .drives = &home.drives});
    if (seen.size() != 1 || devices::listed_offline(seen[0])) throw std::runtime_error(std::string(c.name) + ": seen");
    const SyncReport second = home.sync(seen[0]);
    if (!second.ok() || second.transferred != c.copied_again)
      throw std::runtime_error(std::string(c.name) + ": second sync " + second.summary().toStdString());
    // Seen with its data folder, every record names the mount that holds the folder now.
    const QString expected = c.plain ? devices::mount_of(home.dev)->mount_point : fs::from_path(home.dev);
    if (devices::get_custom_device(fs::from_path(home.dev))->mount_point != expected)
      throw std::runtime_error(std::string(c.name) + ": recorded mount");
  }
}

TEST(SyncPlanRootDeathTest, OlderRecordsPlainFoldersAndRemountedDevicesSyncAsBefore) {
  RUN_IN_MOUNT_NAMESPACE(devices_that_sync_as_before);
}

}  // namespace
