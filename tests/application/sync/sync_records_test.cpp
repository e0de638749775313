#include "application/sync/sync_records.h"

#include "application/sync/sync_plan.h"
#include "storage/manifest.h"
#include "support/device_io_support.h"
#include "support/file_times.h"
#include "support/sync_engine_fixture.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvalen::application {
namespace {

namespace stdfs = std::filesystem;
using test::SyncFixture;

// The records a preview read are taken over by the execution only while the device's records are
// what they were: any change of their bytes, also one that keeps a file's size and time, or a
// backup that appears or goes, makes the execution read them again. What the preview's plan
// adopted into its manifest is not kept.
TEST(SyncRecords, AreTakenOverOnlyWhileTheDevicesRecordsAreUnchanged) {
  struct Case {
    const char* what;
    std::function<void(const SyncFixture&)> change;  // none: nothing changes
    bool reused;
  };
  const auto same_size_and_time = [](const stdfs::path& p) {
    const int64_t t = test::mtime_ns(p);
    std::string bytes = fs::read_file(p);
    bytes[bytes.find("\"n\"") + 1] = 'm';
    fs::write_file_atomic(p, bytes);
    test::set_mtime_ns(p, t);
  };
  const std::vector<Case> cases = {
      {"nothing changed", {}, true},
      {"a backup rewritten with its size and time",
       [&](const SyncFixture& f) { same_size_and_time(f.data() / "playlists" / "2.json"); }, false},
      {"a backup added",
       [](const SyncFixture& f) {
         storage::save_playlist_backup(test::device_of(f.data()), f.data(), "3", "c", Json::array());
       },
       false},
      {"a backup removed", [](const SyncFixture& f) { stdfs::remove(f.data() / "playlists" / "2.json"); }, false},
      {"the manifest rewritten",
       [](const SyncFixture& f) {
         storage::DeviceManifest m = storage::load_manifest(f.data());
         m.drop("kept.mp3");
         storage::save_manifest(test::device_of(f.data()), f.data(), m);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncFixture f;
    const domain::Track kept = f.track("kept.mp3", "kept"), found = f.track("found.mp3", "found");
    f.put("kept.mp3", "kept");
    f.put("found.mp3", "found");  // on the device, not recorded: the plan adopts it
    storage::DeviceManifest m;
    m.record(SyncFixture::record("kept.mp3", kept));
    storage::save_manifest(test::device_of(f.data()), f.data(), m);
    storage::save_playlist_backup(test::device_of(f.data()), f.data(), "1", "a", SyncFixture::entries_of(m));
    storage::save_playlist_backup(test::device_of(f.data()), f.data(), "2", "n", Json::array());
    const RecordsKey key{.data_root = f.data(), .playlist_id = QStringLiteral("1")};
    SyncContext preview = f.ctx({kept, found}, int64_t(1) << 40, {.playlist_id = key.playlist_id});
    build_plan(preview);
    ASSERT_EQ(preview.adopted, QStringList{"found.mp3"});
    keep_read_records(key, preview);
    if (c.change) c.change(f);

    EXPECT_FALSE(take_read_records({.data_root = f.data(), .playlist_id = QStringLiteral("9")}))
        << "records of another sync";
    std::optional<ReadRecords> read = take_read_records(key);
    ASSERT_EQ(read.has_value(), c.reused);
    if (!read) continue;
    EXPECT_TRUE(read->manifest.contains("kept.mp3"));
    EXPECT_FALSE(read->manifest.contains("found.mp3")) << "what the plan adopted is not the device's record";
    EXPECT_TRUE(read->claims->own_names("kept.mp3"));
    EXPECT_FALSE(take_read_records(key)) << "taken once";
  }
}

}  // namespace
}  // namespace corvalen::application
