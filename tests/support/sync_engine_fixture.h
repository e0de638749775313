#pragma once
// A library folder and one device volume for sync plan and execution tests, with helpers that
// write source files as catalogued tracks and files onto the device, and a counter of file-content
// reads through the engine's hashing seam.
#include "application/sync/sync_execute.h"
#include "application/sync/sync_plan.h"
#include "devices/layout_test_support.h"
#include "util/beneath.h"
#include "util/hash.h"
#include "util/json.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace corvalen::test {

class SyncFixture {
 public:
  SyncFixture() {
    dev = tree.volume("vol");
    lib = DeviceTree::dir(tree.root / "lib");
    prev_hasher = application::detail::set_file_hasher([this](const stdfs::path& p) {
      ++hashed;
      return QString::fromStdString(hash::sha256_file(p));
    });
  }
  ~SyncFixture() { application::detail::set_file_hasher(prev_hasher); }
  SyncFixture(const SyncFixture&) = delete;
  SyncFixture& operator=(const SyncFixture&) = delete;

  // A source file in the library (below `folder`) and its catalogued track.
  domain::Track track(const std::string& rel, const std::string& content) {
    const stdfs::path p = lib / rel;
    DeviceTree::write(p, content);
    return domain::Track{.path = fs::from_path(p),
                         .size = static_cast<int64_t>(content.size()),
                         .sha256 = QString::fromStdString(hash::sha256_hex(content)),
                         .title = QString::fromStdString(p.stem().string()),
                         .artist = QStringLiteral("歌手")};
  }
  void put(const QString& name, const std::string& content) const {
    DeviceTree::write(dev / fs::to_path(name), content);
  }
  std::string read(const QString& name) const { return fs::read_file(dev / fs::to_path(name)); }
  // The handle the program writes the device through.
  fs::Beneath io() const { return fs::Beneath(dev); }
  // The device's data folder, at the volume root.
  stdfs::path data() const { return dev / ".corvalen"; }
  bool exists(const QString& name) const { return stdfs::exists(stdfs::symlink_status(dev / fs::to_path(name))); }
  static domain::DeviceFile record(const QString& name, const domain::Track& t) {
    return {name, t.sha256, t.size, application::source_text(t)};
  }
  // Backup entries that record writing each of the manifest's files, as a sync writes them.
  static Json entries_of(const storage::DeviceManifest& m) {
    Json entries = Json::array();
    for (const auto& [name, rec] : m.files)
      entries.push_back({{"device_name", name.toStdString()},
                         {"sha256", rec.sha256.toStdString()},
                         {"source_path", rec.source_path.toStdString()}});
    return entries;
  }

  // A context that counts bytes exactly (block 1, no reserve) unless told otherwise.
  application::SyncContext ctx(std::vector<domain::Track> selected, int64_t free = int64_t(1) << 40,
                               application::SyncContext::Options o = {}) const {
    if (!o.block_size) o.block_size = 1;
    if (!o.reserve) o.reserve = 0;
    return application::SyncContext(dev, std::move(selected), free, std::move(o));
  }

  DeviceTree tree;
  stdfs::path dev;
  stdfs::path lib;
  std::atomic<int> hashed{0};  // copies made ahead hash on their own threads

 private:
  application::detail::FileHasher prev_hasher;
};

// A clock for the saves a run makes as it goes: each reading is `step` after the one before
// (by default a whole save interval, so that every save is due as soon as enough items passed).
struct ScopedSaveClock {
  explicit ScopedSaveClock(std::chrono::steady_clock::duration step = application::MANIFEST_SAVE_MIN_INTERVAL)
      : prev(application::detail::set_save_clock([this, step] { return now += step; })) {}
  ~ScopedSaveClock() { application::detail::set_save_clock(prev); }
  std::chrono::steady_clock::time_point now{};
  application::detail::SaveClock prev;
};

}  // namespace corvalen::test
