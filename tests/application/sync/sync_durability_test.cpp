// The order of the steps that make a write survive an unplug, recorded through the file-system
// seam: a step left out or moved shows here, where no other test would notice it.
#include "application/sync/sync_execute.h"
#include "support/sync_engine_fixture.h"
#include "storage/manifest.h"
#include "util/fs.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvalen::fs {
void PrintTo(const IoEvent& e, std::ostream* os) {
  static const char* const steps[] = {"WRITE", "FSYNC", "READ_BACK", "RENAME", "SYNC_DIR"};
  *os << steps[static_cast<int>(e.step)] << " " << e.name << (e.to.empty() ? "" : " -> " + e.to);
}
}  // namespace corvalen::fs

using namespace corvalen;
using namespace corvalen::application;
using corvalen::test::SyncFixture;
using fs::IoEvent;
using fs::IoStep;

namespace {

// Records every step for the lifetime of the object; a temporary's random part, and the token in
// the name of a copy's part, read "*".
class Recording {
 public:
  Recording()
      : previous_(fs::set_io_recorder([this](const IoEvent& e) {
          events.push_back({e.step, stable(e.name), stable(e.to)});
        })) {}
  ~Recording() { fs::set_io_recorder(previous_); }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // The events about the names in `names` (file names as recorded), in order.
  std::vector<IoEvent> about(const std::vector<std::string>& names) const {
    std::vector<IoEvent> out;
    for (const IoEvent& e : events)
      for (const std::string& n : names)
        if (e.name == n) {
          out.push_back(e);
          break;
        }
    return out;
  }

  std::vector<IoEvent> events;

 private:
  static std::string stable(const std::string& name) {
    const size_t at = name.find(".tmp-");
    if (at != std::string::npos) return name.substr(0, at) + ".tmp-*";
    constexpr size_t tail = PART_TOKEN_LENGTH + std::string_view(".part").size();
    const size_t token = name.size() - tail;
    if (name.size() > tail && name.ends_with(".part") && name[token - 1] == '.')
      return name.substr(0, token) + "*" + name.substr(token + PART_TOKEN_LENGTH);
    return name;
  }
  fs::IoRecorder previous_;
};

TEST(Durability, StepsComeInTheOrderThatSurvivesAnUnplug) {
  struct Case {
    const char* what;
    std::function<void(SyncFixture&)> run;
    std::vector<std::string> names;
    std::vector<IoEvent> expected;
  };
  const Case cases[] = {
      {"the verified copy, then the manifest",
       [](SyncFixture& f) {
         auto ctx = f.ctx({f.track("a.mp3", "song a")});
         const auto plan = build_plan(ctx);
         const auto results = execute_plan(ctx, plan);
         ASSERT_EQ(results.size(), 1u);
         ASSERT_TRUE(results[0].ok) << results[0].error.toStdString();
       },
       {"pending-parts.json.tmp-*", "a.mp3.*.part", "vol", "manifest.json.tmp-*", ".corvalen"},
       {
           // The names the run may leave parts of are on the medium before the first part is.
           {IoStep::WRITE, "pending-parts.json.tmp-*"},
           {IoStep::FSYNC, "pending-parts.json.tmp-*"},
           {IoStep::RENAME, "pending-parts.json.tmp-*", "pending-parts.json"},
           {IoStep::SYNC_DIR, ".corvalen"},
           {IoStep::WRITE, "a.mp3.*.part"},
           {IoStep::FSYNC, "a.mp3.*.part"},
           {IoStep::READ_BACK, "a.mp3.*.part"},
           {IoStep::RENAME, "a.mp3.*.part", "a.mp3"},
           {IoStep::SYNC_DIR, "vol"},
           {IoStep::WRITE, "manifest.json.tmp-*"},
           {IoStep::FSYNC, "manifest.json.tmp-*"},
           {IoStep::RENAME, "manifest.json.tmp-*", "manifest.json"},
           {IoStep::SYNC_DIR, ".corvalen"},
       }},
      {"the atomic writer",
       [](SyncFixture& f) { fs::write_file_atomic(f.lib / "config.json", "{}"); },
       {"config.json.tmp-*", "lib"},
       {
           {IoStep::WRITE, "config.json.tmp-*"},
           {IoStep::FSYNC, "config.json.tmp-*"},
           {IoStep::RENAME, "config.json.tmp-*", "config.json"},
           {IoStep::SYNC_DIR, "lib"},
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncFixture f;
    std::vector<IoEvent> got;
    {
      const Recording rec;
      c.run(f);
      got = rec.about(c.names);
    }
    EXPECT_EQ(got, c.expected);
  }
}

// A run of many copies, or of many deletions, syncs the device folder once per manifest save, not
// once per file, and before the save: no saved manifest names a copy (or leaves out a deleted
// file) whose folder entry the medium may not hold yet. A periodic save comes after
// MANIFEST_SAVE_EVERY items, the closing one at the end.
TEST(Durability, DeviceFolderIsSyncedOncePerSaveAndBeforeIt) {
  constexpr int N = MANIFEST_SAVE_EVERY + 5;
  struct Case {
    const char* what;
    bool deleting;
  };
  for (const Case c : {Case{"copies", false}, Case{"deletions", true}}) {
    SCOPED_TRACE(c.what);
    SyncFixture f;
    const test::ScopedSaveClock clock;  // every periodic save is due as soon as enough items passed
    std::vector<domain::Track> tracks;
    storage::DeviceManifest m;
    for (int i = 0; i < N; ++i) {
      const std::string body = "song " + std::to_string(i);
      const QString name = QStringLiteral("song %1.mp3").arg(i);
      if (!c.deleting) {
        tracks.push_back(f.track(name.toStdString(), body));
        continue;
      }
      f.put(name, body);
      m.record({name, QString::fromStdString(hash::sha256_hex(body)), int64_t(body.size()), "/gone/" + name});
    }
    storage::save_manifest(f.io(), f.data(), m);
    const Json names = SyncFixture::entries_of(m);
    storage::save_playlist_backup(f.io(), f.data(), "1", "p", names);
    auto ctx = f.ctx(tracks, int64_t(1) << 40, {.playlist_id = QStringLiteral("1")});
    const auto plan = build_plan(ctx);
    ASSERT_EQ(c.deleting ? plan.deletions().size() : plan.transfer_items().size(), size_t(N));

    std::vector<IoEvent> events;
    {
      const Recording rec;
      for (const ItemResult& r : execute_plan(ctx, plan, {.confirm_deletions = true}))
        ASSERT_TRUE(r.ok) << r.device_name.toStdString() << ": " << r.error.toStdString();
      events = rec.events;
    }
    // Copies show as renames onto their names; deletions show only in the device's state.
    std::vector<std::string> unsynced;
    int saves = 0, folder_syncs = 0;
    for (const IoEvent& e : events) {
      if (e.step == IoStep::RENAME && e.to.ends_with(".mp3")) {
        unsynced.push_back(e.to);
      } else if (e.step == IoStep::SYNC_DIR && e.name == "vol") {
        ++folder_syncs;
        unsynced.clear();
      } else if (e.step == IoStep::RENAME && e.to == "manifest.json") {
        ++saves;
        EXPECT_EQ(folder_syncs, saves) << "save " << saves << " without the folder sync before it";
        EXPECT_TRUE(unsynced.empty()) << "save " << saves << " came before the folder sync of " << unsynced.front();
      }
    }
    EXPECT_EQ(saves, 2) << "one while the run went on, one at its end";
    EXPECT_EQ(folder_syncs, saves) << "once per save, not once per file";
    const auto saved = storage::load_manifest(f.data());
    EXPECT_EQ(saved.files.size(), c.deleting ? 0u : size_t(N));
    for (int i = 0; i < N; ++i) EXPECT_EQ(f.exists(QStringLiteral("song %1.mp3").arg(i)), !c.deleting);
  }
}

}  // namespace
