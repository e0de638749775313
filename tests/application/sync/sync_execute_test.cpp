#include "application/sync/sync_execute.h"

#include "storage/manifest.h"
#include "support/case_blind_medium.h"
#include "support/device_io_support.h"
#include "support/sync_engine_fixture.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <utility>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::domain::PreviewAction;
using corvalen::domain::PreviewItem;
using corvalen::test::SyncFixture;
namespace stdfs = std::filesystem;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

struct ScopedWriteHook {
  explicit ScopedWriteHook(detail::AfterWriteHook h) : prev(detail::set_after_write_hook(std::move(h))) {}
  ~ScopedWriteHook() { detail::set_after_write_hook(prev); }
  detail::AfterWriteHook prev;
};

struct ScopedSaver {
  explicit ScopedSaver(detail::ManifestSaver s) : prev(detail::set_manifest_saver(std::move(s))) {}
  ~ScopedSaver() { detail::set_manifest_saver(prev); }
  detail::ManifestSaver prev;
};

std::vector<QString> part_files(const stdfs::path& dir) {
  std::vector<QString> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".part")) out.push_back(fs::from_path(e.path().filename()));
  return out;
}

// What can happen to the sync folder once it was moved out of the device, and whether the run
// then ends.
struct FolderMove {
  const char* what;
  std::function<void(const stdfs::path& music, const stdfs::path& moved)> after_move;
  bool run_ends;
};
const std::vector<FolderMove>& folder_moves() {
  static const std::vector<FolderMove> moves{
      {"replaced by a link to where it went",
       [](const stdfs::path& music, const stdfs::path& moved) { stdfs::create_directory_symlink(moved, music); }, true},
      {"moved away", [](const stdfs::path&, const stdfs::path&) {}, true},
      {"replaced by another folder",
       [](const stdfs::path& music, const stdfs::path&) { stdfs::create_directory(music); }, false},
  };
  return moves;
}

std::vector<QString> warnings(const test::DeviceTree& t) {
  std::vector<QString> out;
  for (const auto& r : t.log.of("corvalen.application.sync_engine", WARNING)) out.push_back(r.message);
  return out;
}

}  // namespace

TEST(SyncExecute, FirstRunCopiesVerifiesAndRecordsThenSecondPlanOnlyStats) {
  SyncFixture f;
  std::vector<domain::Track> tracks;
  for (int i = 0; i < 3; ++i)
    tracks.push_back(f.track("t" + std::to_string(i) + ".mp3", std::string(size_t(1 << 20) + i, char('a' + i))));
  {
    auto ctx = f.ctx(tracks);
    auto plan = build_plan(ctx);
    auto fresh = f.ctx(tracks);
    auto results = execute_plan(fresh, plan);
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(results[i], (ItemResult{QString("t%1.mp3").arg(i), PreviewAction::ADD, true, "", tracks[i].size}));
      EXPECT_EQ(f.read(results[i].device_name), fs::read_file(fs::to_path(tracks[i].path)));
    }
    EXPECT_TRUE(part_files(f.dev).empty());
  }
  const auto saved = storage::load_manifest(f.data());
  ASSERT_EQ(saved.files.size(), 3u);
  EXPECT_EQ(saved.files.at("t1.mp3"), SyncFixture::record("t1.mp3", tracks[1]));

  f.hashed = 0;
  auto again = f.ctx(tracks);
  auto plan = build_plan(again);
  for (const auto& it : plan.items) EXPECT_EQ(it.action, PreviewAction::SKIP);
  EXPECT_EQ(f.hashed, 0);  // decided from the manifest and the file sizes alone
  EXPECT_TRUE(execute_plan(again, plan).empty());
}

TEST(SyncExecute, DamagedPartIsRetriedAndNeverReplacesTheTarget) {
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> damage;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"flipped byte",
            [](const stdfs::path& p) {
              std::fstream s(p, std::ios::in | std::ios::out | std::ios::binary);
              s.seekp(5);
              s.put('#');
            },
            "SHA-256 校验失败"},
           {"cut short", [](const stdfs::path& p) { stdfs::resize_file(p, 3); }, "大小不符：3 != 20"},
       }) {
    SCOPED_TRACE(c.what);
    SyncFixture f;
    auto t = f.track("song.mp3", std::string(20, 'n'));
    f.put("song.mp3", "the old copy");
    storage::DeviceManifest m;
    m.record({"song.mp3", "old", 12, source_text(t)});
    storage::save_manifest(f.io(), f.data(), m);
    int writes = 0;
    ScopedWriteHook hook([&](const stdfs::path& part) {
      ++writes;
      c.damage(part);
    });
    auto ctx = f.ctx({t});
    auto plan = build_plan(ctx);
    ASSERT_EQ(plan.items[0].action, PreviewAction::UPDATE);
    auto results = execute_plan(ctx, plan);
    EXPECT_EQ(writes, MAX_RETRIES);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(results[0].error, u(c.error));
    EXPECT_EQ(f.read("song.mp3"), "the old copy");
    EXPECT_TRUE(part_files(f.dev).empty());
    EXPECT_EQ(storage::load_manifest(f.data()).files.at("song.mp3").sha256, "old");
    const auto w = warnings(f.tree);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[2], u("传输失败（第 3 次）song.mp3: ") + u(c.error));
  }
}

TEST(SyncExecute, SourceChangedSinceCataloguedFailsVerification) {
  SyncFixture f;
  auto t = f.track("s.mp3", "catalogued");
  test::DeviceTree::write(fs::to_path(t.path), "changed!!!");  // same size, other content
  auto ctx = f.ctx({t});
  auto results = execute_plan(ctx, build_plan(ctx));
  EXPECT_EQ(results[0].error, u("SHA-256 校验失败"));
  EXPECT_FALSE(f.exists("s.mp3"));
}

TEST(SyncExecute, DeviceChangedSincePreviewIsNotOverwritten) {
  SyncFixture f;
  auto t = f.track("a.mp3", "track");
  auto u2 = f.track("b.mp3", "bbb");
  f.put("user.mp3", "user");
  auto conflict = f.track("user.mp3", "ours");
  auto ctx = f.ctx({t, u2, conflict});
  auto plan = build_plan(ctx);
  ASSERT_EQ(plan.items[2].action, PreviewAction::CONFLICT);
  f.put("a.mp3", "someone else's");  // appeared since the preview, other content
  f.put("b.mp3", "bbb");             // appeared with the track's own content
  auto fresh = f.ctx({t, u2, conflict});
  auto results = execute_plan(fresh, plan);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (ItemResult{"a.mp3", PreviewAction::ADD, false, u("设备上已出现同名文件且内容不同，未覆盖"), 0,
                                    false, true}));
  EXPECT_EQ(results[1], (ItemResult{"b.mp3", PreviewAction::ADD, true, "", 3, true}))
      << "the file is taken as it is, not copied again";
  EXPECT_EQ(f.read("a.mp3"), "someone else's");
  EXPECT_EQ(f.read("user.mp3"), "user");
  const auto saved = storage::load_manifest(f.data());
  EXPECT_FALSE(saved.files.count("a.mp3"));
  EXPECT_TRUE(saved.files.count("b.mp3"));
  EXPECT_FALSE(saved.files.count("user.mp3"));
}

TEST(SyncExecute, DeletionsOnlyWhenConfirmedRecordedAndUnchanged) {
  SyncFixture f;
  const std::string old = "old content";
  const QString sha = QString::fromStdString(hash::sha256_hex(old));
  f.put("gone-later.mp3", old);
  f.put("edited.mp3", "edited by the user");
  f.put("user.mp3", old);
  stdfs::create_directories(f.tree.root / "outside");
  test::DeviceTree::write(f.tree.root / "outside" / "x.mp3", old);
  stdfs::create_symlink(f.tree.root / "outside" / "x.mp3", f.dev / "link.mp3");
  storage::DeviceManifest m;
  for (const char* n : {"gone-later.mp3", "edited.mp3", "already-gone.mp3", "link.mp3"})
    m.record({n, sha, int64_t(old.size()), "/lib/x"});
  storage::save_manifest(f.io(), f.data(), m);
  const Json names = SyncFixture::entries_of(m);
  storage::save_playlist_backup(f.io(), f.data(), "1", "p", names);

  auto pctx = f.ctx({}, int64_t(1) << 40, {.playlist_id = QStringLiteral("1")});
  auto plan = build_plan(pctx);
  ASSERT_EQ(plan.deletions().size(), 3u);  // the link leads out of the sync root
  plan.items.push_back(PreviewItem{.action = PreviewAction::DELETE, .device_name = "user.mp3"});
  {
    auto ctx = f.ctx({});
    EXPECT_TRUE(execute_plan(ctx, plan).empty());
    EXPECT_TRUE(f.exists("gone-later.mp3"));
  }
  std::vector<std::pair<int64_t, int64_t>> steps;
  auto ctx = f.ctx({});
  auto results =
      execute_plan(ctx, plan, {.confirm_deletions = true, .on_progress = [&](int64_t d, int64_t t, const PreviewItem&) {
                                 steps.emplace_back(d, t);
                               }});
  EXPECT_EQ(results, (std::vector<ItemResult>{
                         {"already-gone.mp3", PreviewAction::DELETE, true, "", 0},
                         {"edited.mp3", PreviewAction::DELETE, false, u("设备文件与 manifest 记录不符，未删除"), 0},
                         {"gone-later.mp3", PreviewAction::DELETE, true, "", 0},
                         {"user.mp3", PreviewAction::DELETE, false, u("不在 manifest 中，拒绝删除"), 0},
                     }));
  EXPECT_EQ(steps, (std::vector<std::pair<int64_t, int64_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  EXPECT_FALSE(f.exists("gone-later.mp3"));
  EXPECT_EQ(f.read("edited.mp3"), "edited by the user");
  EXPECT_EQ(f.read("user.mp3"), old);
  EXPECT_EQ(fs::read_file(f.tree.root / "outside" / "x.mp3"), old);
  const auto saved = storage::load_manifest(f.data());
  EXPECT_EQ(saved.files.size(), 2u);  // edited.mp3 and link.mp3 stay recorded

  // A link out of the root is refused even when a plan names it.
  auto lctx = f.ctx({});
  Snapshot snap;
  auto r = detail::delete_one(lctx, PreviewItem{.action = PreviewAction::DELETE, .device_name = "link.mp3"}, snap);
  EXPECT_EQ(r.error, u("设备文件名不安全，拒绝处理"));
  EXPECT_TRUE(stdfs::exists(f.tree.root / "outside" / "x.mp3"));
}

TEST(SyncExecute, RenamedTrackReplacesItsStaleCopyAndParkedUpdateStaysParked) {
  SyncFixture f;
  auto renamed = f.track("x/new.mp3", "new content");
  auto parked = f.track("p.mp3", "parked new");
  f.put("old.mp3", "old");
  f.put("p.mp3.off", "parked old");
  storage::DeviceManifest m;
  m.record({"old.mp3", QString::fromStdString(hash::sha256_hex(std::string("old"))), 3, source_text(renamed)});
  m.record({"p.mp3", "x", 10, source_text(parked)});
  storage::save_manifest(f.io(), f.data(), m);
  auto ctx = f.ctx({renamed, parked});
  auto plan = build_plan(ctx);
  ASSERT_EQ(plan.items[0].stale_device_name, "old.mp3");
  ASSERT_TRUE(plan.items[1].parked);
  auto results = execute_plan(ctx, plan);
  EXPECT_TRUE(results[0].ok && results[1].ok);
  EXPECT_FALSE(f.exists("old.mp3"));
  EXPECT_EQ(f.read("new.mp3"), "new content");
  EXPECT_FALSE(f.exists("p.mp3"));
  EXPECT_EQ(f.read("p.mp3.off"), "parked new");
  const auto saved = storage::load_manifest(f.data());
  EXPECT_FALSE(saved.files.count("old.mp3"));
  EXPECT_EQ(saved.files.at("p.mp3"), SyncFixture::record("p.mp3", parked));
}

// A renamed song whose file cannot be read now fails at its row and keeps the name of its earlier
// copy, which no deletion may take then; its reason is asked as that of a song the device holds a
// copy of. A new song that cannot be read is asked as one of which the device holds none.
TEST(SyncExecute, AnUnreadableSongKeepsTheNameOfItsEarlierCopy) {
  SyncFixture f;
  auto renamed = f.track("x/new.mp3", "new content");
  auto fresh = f.track("fresh.mp3", "fresh content");
  f.put("old.mp3", "old");
  storage::DeviceManifest m;
  m.record({"old.mp3", QString::fromStdString(hash::sha256_hex(std::string("old"))), 3, source_text(renamed)});
  storage::save_manifest(f.io(), f.data(), m);
  SyncContext::Options o;
  o.unreadable = [](const QString& path, bool device_copy) {
    return std::optional<QString>(fs::file_name_of(path) +
                                  (device_copy ? QStringLiteral(" copy") : QStringLiteral(" none")));
  };
  auto ctx = f.ctx({renamed, fresh}, int64_t(1) << 40, std::move(o));
  const auto plan = build_plan(ctx);
  ASSERT_EQ(plan.items.size(), 2u);
  EXPECT_EQ(plan.items[0].action, PreviewAction::FAILED);
  EXPECT_EQ(plan.items[0].stale_device_name, "old.mp3");
  EXPECT_EQ(plan.items[0].reason, "new.mp3 copy");
  EXPECT_EQ(plan.items[1].action, PreviewAction::FAILED);
  EXPECT_EQ(plan.items[1].reason, "fresh.mp3 none");
  execute_plan(ctx, plan);
  EXPECT_EQ(f.read("old.mp3"), "old");
}

TEST(SyncExecute, ByteProgressStaysBelowTheWholeUntilTheEnd) {
  SyncFixture f;
  auto a = f.track("a.mp3", std::string(3 * (1 << 20) + 7, 'a'));
  auto b = f.track("b.mp3", std::string(1 << 20, 'b'));
  auto ctx = f.ctx({a, b});
  auto plan = build_plan(ctx);
  std::vector<TransferProgress> seen;
  int items = 0;
  execute_plan(ctx, plan,
               {.on_progress = [&](int64_t, int64_t, const PreviewItem&) { ++items; },
                .on_transfer = [&](const TransferProgress& p) { seen.push_back(p); }});
  ASSERT_GT(seen.size(), 4u);
  const int64_t total = a.size + b.size;
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_LT(seen[i].percent(), 100.0) << i;
    EXPECT_LE(seen[i].done_bytes, total * 99 / 100);
  }
  EXPECT_EQ(seen.back().done_bytes, total);
  EXPECT_EQ(seen.back().done_files, 2);
  EXPECT_EQ(seen.back().current_name, "b.mp3");
  EXPECT_EQ(items, 2);
}

TEST(SyncExecute, ProgressCallbackFailureIsLoggedAndIgnored) {
  SyncFixture f;
  auto a = f.track("a.mp3", "a");
  auto ctx = f.ctx({a});
  auto results = execute_plan(ctx, build_plan(ctx),
                              {.on_transfer = [](const TransferProgress&) { throw std::runtime_error("ui gone"); }});
  EXPECT_TRUE(results.at(0).ok);
  const auto w = warnings(f.tree);
  EXPECT_EQ(w.size(), 3u);  // before the item, after its one chunk, after the item
  for (const auto& m : w) EXPECT_EQ(m, u("传输进度回调失败（忽略）"));
}

TEST(SyncExecute, CancellationKeepsFinishedRecordsAndLeavesNoPart) {
  SyncFixture f;
  auto a = f.track("a.mp3", "small");
  auto big = f.track("big.mp3", std::string(3 << 20, 'b'));
  auto ctx = f.ctx({a, big});
  auto plan = build_plan(ctx);
  bool cancel = false;
  Snapshot snap;
  EXPECT_THROW(execute_plan(ctx, plan,
                            {.on_transfer =
                                 [&](const TransferProgress& p) {
                                   if (p.current_name == "big.mp3" && p.done_bytes > a.size) cancel = true;
                                 },
                             .snapshot = &snap,
                             .check_cancelled =
                                 [&] {
                                   if (cancel) throw CancelledError();
                                 }}),
               CancelledError);
  EXPECT_TRUE(part_files(f.dev).empty());
  EXPECT_FALSE(f.exists("big.mp3"));
  EXPECT_EQ(snap, (Snapshot{{"a.mp3", "done"}}));
  const auto saved = storage::load_manifest(f.data());
  EXPECT_TRUE(saved.valid);
  EXPECT_EQ(saved.files.size(), 1u);
  EXPECT_TRUE(saved.files.count("a.mp3"));

  // Cancelled before the first item: nothing copied, and nothing written, as the run changed no
  // record.
  SyncFixture g;
  auto t = g.track("t.mp3", "t");
  auto gctx = g.ctx({t});
  EXPECT_THROW(execute_plan(gctx, build_plan(gctx), {.check_cancelled = [] { throw CancelledError(); }}),
               CancelledError);
  EXPECT_FALSE(g.exists("t.mp3"));
  EXPECT_FALSE(stdfs::exists(storage::manifest_path(g.data())));
}

TEST(SyncExecute, ClosingSaveKeepsTheErrorInFlightAndNeverWritesADamagedManifest) {
  SyncFixture f;
  auto t = f.track("t.mp3", "t");
  int saves = 0;
  ScopedSaver saver([&](const stdfs::path&, const storage::DeviceManifest&) {
    ++saves;
    throw stdfs::filesystem_error("save", std::make_error_code(std::errc::no_space_on_device));
  });
  auto u = f.track("u.mp3", "u");
  auto ctx = f.ctx({t, u});
  auto plan = build_plan(ctx);
  // Cancelled once the first copy landed: its record is saved, and the save's failure does not
  // take the cancellation's place.
  EXPECT_THROW(execute_plan(ctx, plan,
                            {.check_cancelled =
                                 [&] {
                                   if (f.exists("t.mp3")) throw CancelledError();
                                 }}),
               CancelledError);
  EXPECT_THROW(execute_plan(ctx, plan), stdfs::filesystem_error);
  EXPECT_EQ(saves, 2);

  // A damaged manifest is never saved as it was read: the context rebuilds it, and the run saves
  // what it rebuilt.
  test::DeviceTree::write(storage::manifest_path(f.data()), "{damaged");
  auto t2 = f.track("t2.mp3", "t2");
  auto damaged = f.ctx({t2});
  EXPECT_TRUE(damaged.manifest->valid);
  EXPECT_TRUE(damaged.manifest->mended);
  EXPECT_THROW(execute_plan(damaged, build_plan(damaged)), stdfs::filesystem_error);
  EXPECT_TRUE(f.exists("t2.mp3"));
  EXPECT_EQ(saves, 3);
  EXPECT_EQ(fs::read_file(storage::manifest_path(f.data())), "{damaged");
}

// Saves while the run goes on wait for both enough items and enough time since the last one, so
// that a long run of quick items does not spend its time rewriting the manifest; a save that takes
// long spaces out the ones after it.
TEST(SyncExecute, SavesMidwayAfterEnoughItemsAndEnoughTime) {
  struct Case {
    int ms_per_item;
    int items;
    std::vector<int64_t> saved_after;  // the last one is the closing save
    int ms_per_save = 0;
  };
  const std::vector<Case> cases{
      {100, 60, {50, 60}},                  // items are the later condition
      {30, 140, {67, 134, 140}},            // time is the later condition
      {0, 60, {60}},                        // never enough time: only the closing save
      {30, 400, {67, 201, 335, 400}, 200},  // 200 ms per save: 4 s between saves, not 2
  };
  for (const Case& c : cases) {
    SyncFixture f;
    std::vector<domain::Track> tracks;
    for (int i = 0; i < c.items; ++i) tracks.push_back(f.track("t" + std::to_string(i) + ".mp3", std::to_string(i)));
    test::ScopedSaveClock clock(std::chrono::milliseconds(0));
    int64_t done = 0;
    std::vector<int64_t> saved_after;
    ScopedSaver saver([&](const stdfs::path& base, const storage::DeviceManifest& m) {
      saved_after.push_back(done);
      EXPECT_EQ(m.files.size(), static_cast<size_t>(done));
      storage::save_manifest(f.io(), base, m);
      clock.now += std::chrono::milliseconds(c.ms_per_save);
    });
    auto ctx = f.ctx(tracks);
    ExecuteOptions o;
    o.on_progress = [&](int64_t d, int64_t, const domain::PreviewItem&) {
      done = d;
      clock.now += std::chrono::milliseconds(c.ms_per_item);
    };
    execute_plan(ctx, build_plan(ctx), o);
    EXPECT_EQ(saved_after, c.saved_after) << c.ms_per_item << " ms per item";
    EXPECT_EQ(storage::load_manifest(f.data()).files.size(), static_cast<size_t>(c.items));
  }
}

TEST(SyncExecute, LongRunSavesMidwayAndRecordsAdoptedCopies) {
  SyncFixture f;
  std::vector<domain::Track> tracks;
  for (int i = 0; i < MANIFEST_SAVE_EVERY + 1; ++i)
    tracks.push_back(f.track("t" + std::to_string(i) + ".mp3", std::to_string(i)));
  auto adopted = f.track("there.mp3", "already there");
  f.put("there.mp3", "already there");
  tracks.push_back(adopted);
  test::ScopedSaveClock clock;
  std::vector<size_t> saved_sizes;
  ScopedSaver saver([&](const stdfs::path& base, const storage::DeviceManifest& m) {
    saved_sizes.push_back(m.files.size());
    storage::save_manifest(f.io(), base, m);
  });
  auto preview = f.ctx(tracks);
  auto plan = build_plan(preview);
  auto ctx = f.ctx(tracks);  // fresh from the device: the preview's adoption is not in it
  execute_plan(ctx, plan);
  // The adopted copy is recorded from the start; the first save comes after 50 items.
  EXPECT_EQ(saved_sizes, (std::vector<size_t>{MANIFEST_SAVE_EVERY + 1, MANIFEST_SAVE_EVERY + 2}));
  EXPECT_EQ(storage::load_manifest(f.data()).files.at("there.mp3"), SyncFixture::record("there.mp3", adopted));
}

// A part is ours only by what a run noted before it made it: the run's token, which the part's
// name carries, beside the device name. The parts a killed run noted go; a user's file under the
// plain part name of a planned file, one a list of the older form names without a token, one of a
// token no run noted and a case variant of a noted part all stay. While the run copies, the list
// holds its token and names; once it ended, the list is empty.
TEST(SyncExecute, OnlyPartsThatANotedRunMadeAreRemoved) {
  struct Case {
    const char* what;
    const char* list;
    std::vector<QString> removed;
  };
  const Case cases[] = {
      {"an older list without a token", R"({"names": ["user.mp3", "a.mp3", "other.mp3"]})", {}},
      {"a killed run's note",
       R"({"runs": [{"token": "k3z", "names": ["other.mp3", "a.mp3", 7, "../x"]}]})",
       {"a.mp3.k3z.part", "other.mp3.k3z.part"}},
  };
  const std::vector<QString> planted = {"a.mp3.part",     "user.mp3.part",      "other.mp3.k3z.part",
                                        "a.mp3.k3z.part", "other.mp3.q01.part", "other.mp3.K3Z.part",
                                        "movie.part"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncFixture f;
    auto t = f.track("a.mp3", "a");
    for (const QString& name : planted) f.put(name, "not this run's");
    f.io().make_dirs(f.data());
    f.io().write_atomic(f.data() / PENDING_PARTS_FILE, c.list);
    std::optional<Json> noted;
    QString part;
    const ScopedWriteHook hook([&](const stdfs::path& p) {
      part = fs::from_path(p.filename());
      noted = parse_json(fs::read_file(f.data() / PENDING_PARTS_FILE));
    });
    auto ctx = f.ctx({t});
    const auto results = execute_plan(ctx, build_plan(ctx));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << results[0].error.toStdString();
    EXPECT_EQ(f.read("a.mp3"), "a");

    std::vector<QString> stay;
    for (const QString& name : planted)
      if (std::find(c.removed.begin(), c.removed.end(), name) == c.removed.end()) stay.push_back(name);
    std::vector<QString> left = part_files(f.dev);
    std::sort(left.begin(), left.end());
    std::sort(stay.begin(), stay.end());
    EXPECT_EQ(left, stay);
    for (const QString& name : stay) EXPECT_EQ(f.read(name), "not this run's") << name.toStdString();

    ASSERT_TRUE(noted) << "no part was written";
    ASSERT_EQ(ctx.part_token.size(), PART_TOKEN_LENGTH);
    EXPECT_EQ(part, part_file_name("a.mp3", ctx.part_token));
    EXPECT_EQ(
        *noted,
        (Json{{"runs", Json::array({{{"token", ctx.part_token.toStdString()}, {"names", Json::array({"a.mp3"})}}})}}));
    EXPECT_FALSE(stdfs::exists(f.data() / PENDING_PARTS_FILE)) << "the run's names outlived it";
  }
}

// A noted part that cannot be removed (a folder stands under its name) keeps its run's names in the
// list. A run that leaves the list as it was does not write it again: its file stays the one it
// was, spared the write on slow flash.
TEST(SyncExecute, AnUnchangedListOfPendingPartsIsNotWrittenAgain) {
  SyncFixture f;
  auto t = f.track("a.mp3", "a");
  stdfs::create_directories(f.dev / "b.mp3.k3z.part");
  f.io().make_dirs(f.data());
  f.io().write_atomic(f.data() / PENDING_PARTS_FILE, R"({"runs": [{"token": "k3z", "names": ["b.mp3"]}]})");
  auto first = f.ctx({t});
  ASSERT_TRUE(execute_plan(first, build_plan(first)).at(0).ok);
  const std::string listed = fs::read_file(f.data() / PENDING_PARTS_FILE);
  EXPECT_EQ(parse_json(listed), (Json{{"runs", Json::array({{{"token", "k3z"}, {"names", Json::array({"b.mp3"})}}})}}));
  struct stat before {};
  ASSERT_EQ(::stat((f.data() / PENDING_PARTS_FILE).c_str(), &before), 0);

  auto again = f.ctx({t});  // nothing to copy: the list stays as it is
  const domain::SyncPlan plan = build_plan(again);
  ASSERT_EQ(plan.items.at(0).action, domain::PreviewAction::SKIP);
  execute_plan(again, plan);
  struct stat after {};
  ASSERT_EQ(::stat((f.data() / PENDING_PARTS_FILE).c_str(), &after), 0);
  EXPECT_EQ(fs::read_file(f.data() / PENDING_PARTS_FILE), listed);
  EXPECT_EQ(after.st_ino, before.st_ino) << "written again";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(stdfs::is_directory(f.dev / "b.mp3.k3z.part"));
}

// On a medium that ignores letter case (FAT, exFAT) a user's "a.mp3.K3Z.PART" answers to the name of
// the part of "a.mp3" in the run of token "k3z": it is neither replaced nor removed, whether the copy is made in turn
// or ahead, and only that track fails.
TEST(SyncExecute, AUsersFileThatAnswersToAPartsNameStays) {
  for (const int tracks : {1, 4}) {
    SCOPED_TRACE(tracks);
    SyncFixture f;
    std::vector<domain::Track> selected;
    for (int i = 0; i < tracks; ++i)
      selected.push_back(f.track(std::string(1, char('a' + i)) + ".mp3", std::string(3 + i, char('a' + i))));
    f.put("a.mp3.K3Z.PART", "the user's own");
    const test::CaseBlindFolders blind;
    auto ctx = f.ctx(selected);
    ctx.part_token = QStringLiteral("k3z");
    const auto results = execute_plan(ctx, build_plan(ctx));
    ASSERT_EQ(results.size(), selected.size());
    EXPECT_EQ(results[0].error, u("设备上已有同名临时文件（不是本应用留下的），未覆盖"));
    for (size_t i = 1; i < results.size(); ++i) EXPECT_TRUE(results[i].ok) << results[i].error.toStdString();
    EXPECT_EQ(f.read("a.mp3.K3Z.PART"), "the user's own");
    EXPECT_FALSE(f.exists("a.mp3") && f.read("a.mp3") == "aaa") << "nothing of the track landed";
  }
}

// On a medium that ignores letter case, a song swapped for another whose name differs only in case
// ("Song" leaves, "song" joins): the old file goes first, and a driver that still answers the new
// spelling for a while after the unlink (it looked that spelling up before, as FUSE drivers of
// exFAT do) is asked again until it no longer does, so the new copy lands, whether it is made in
// turn or ahead.
TEST(SyncExecute, ACaseOnlySwapLandsWhileTheDriverStillAnswersTheOldName) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "copied ahead" : "copied in turn");
    SyncFixture f;
    const auto old_song = f.track("A/Song.mp3", "old audio");
    const auto new_song = f.track("B/song.mp3", "new audio, other");
    const auto more = f.track("B/more.mp3", "one more");
    f.put("Song.mp3", "old audio");
    storage::DeviceManifest m;
    m.folds_case = true;
    m.record(SyncFixture::record("Song.mp3", old_song));
    storage::save_manifest(f.io(), f.data(), m);
    std::vector<domain::Track> selected{new_song};
    if (ahead) selected.push_back(more);
    auto ctx = f.ctx(selected, int64_t(1) << 40, {.folds_case = true});
    domain::SyncPlan plan;
    plan.items.push_back(PreviewItem{.action = PreviewAction::ADD,
                                     .track = new_song,
                                     .device_name = "song.mp3",
                                     .bytes = new_song.size,
                                     .replaced_device_name = "Song.mp3"});
    if (ahead)
      plan.items.push_back(
          PreviewItem{.action = PreviewAction::ADD, .track = more, .device_name = "more.mp3", .bytes = more.size});
    plan.items.push_back(
        PreviewItem{.action = PreviewAction::DELETE, .device_name = "Song.mp3", .stale_device_name = "Song.mp3"});
    const test::CaseBlindFolders blind;
    const test::ScopedLingeringNames lingering(3);
    const auto results = execute_plan(ctx, plan, {.confirm_deletions = true});
    for (const ItemResult& r : results)
      EXPECT_TRUE(r.ok) << r.device_name.toStdString() << ": " << r.error.toStdString();
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(f.dev))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, ahead ? (std::vector<std::string>{"more.mp3", "song.mp3"}) : std::vector<std::string>{"song.mp3"});
    EXPECT_EQ(f.read("song.mp3"), "new audio, other");
    const storage::DeviceManifest after = storage::load_manifest(f.data());
    EXPECT_TRUE(after.files.count("song.mp3"));
    EXPECT_FALSE(after.files.count("Song.mp3"));
  }
}

TEST(SyncExecute, SnapshotResumeAndNcmRefusal) {
  SyncFixture f;
  auto t = f.track("a.mp3", "a");
  f.put("a.mp3", "a");
  Snapshot snap{{"a.mp3", "done"}};
  auto ctx = f.ctx({t});
  PreviewItem add{.action = PreviewAction::ADD, .track = t, .device_name = "a.mp3", .bytes = 1};
  EXPECT_EQ(detail::transfer_one(ctx, add, snap),
            (ItemResult{"a.mp3", PreviewAction::ADD, true, u("恢复：已完成"), 1}));
  auto ncm = f.track("b.ncm", "b");
  PreviewItem bad{.action = PreviewAction::ADD, .track = ncm, .device_name = "b.ncm", .bytes = 1};
  EXPECT_EQ(detail::transfer_one(ctx, bad, snap).error, u("拒绝同步未转换的 .ncm（加密容器，耳机不可播放）"));
  EXPECT_FALSE(f.exists("b.ncm"));
}

TEST(SyncExecute, AFileThatAppearsDuringTheCopyIsNotReplaced) {
  SyncFixture f;
  auto t = f.track("a.mp3", "ours");
  ScopedWriteHook hook([&](const stdfs::path&) { f.put("a.mp3", "theirs"); });
  auto ctx = f.ctx({t});
  auto results = execute_plan(ctx, build_plan(ctx));
  EXPECT_EQ(results.at(0).error, u("设备上已出现同名文件且内容不同，未覆盖"));
  EXPECT_EQ(f.read("a.mp3"), "theirs");
  EXPECT_TRUE(part_files(f.dev).empty());
  EXPECT_FALSE(storage::load_manifest(f.data()).files.count("a.mp3"));
}

// A copy works in a handle of its folder from the part to the rename. When the sync folder is
// moved out of the device or replaced while a copy is under way, nothing lands outside the
// device: the copy is not committed there, its part goes, and the run either goes on in the
// folder now at the path or ends with the failure.
TEST(SyncExecute, ASyncFolderMovedOrReplacedDuringACopyGetsNothingOutsideTheDevice) {
  for (const FolderMove& c : folder_moves()) {
    SCOPED_TRACE(c.what);
    SyncFixture f;
    const stdfs::path music = test::DeviceTree::dir(f.dev / "Music");
    const stdfs::path moved = test::DeviceTree::dir(f.tree.root / "outside") / "moved";
    test::DeviceTree::write(music / "keep.txt", "the user's");
    const std::vector<domain::Track> tracks{f.track("a.mp3", "aaa"), f.track("b.mp3", "bbb")};
    bool done = false;
    ScopedWriteHook hook([&](const stdfs::path&) {
      if (std::exchange(done, true)) return;
      stdfs::rename(music, moved);
      c.after_move(music, moved);
    });
    SyncContext ctx(music, tracks, int64_t(1) << 40, {.data_root = f.data(), .block_size = 1, .reserve = 0});
    bool ended = false;
    try {
      execute_plan(ctx, build_plan(ctx));
    } catch (const stdfs::filesystem_error&) {
      ended = true;
    }
    EXPECT_EQ(ended, c.run_ends);
    EXPECT_EQ(test::entry_listing(moved),
              (std::map<std::string, std::string>{{"keep.txt", hash::sha256_hex(std::string("the user's"))}}));
    const auto saved = storage::load_manifest(f.data());
    EXPECT_EQ(saved.files.size(), c.run_ends ? 0u : 2u);
    for (const auto& [name, rec] : saved.files)
      EXPECT_EQ(hash::sha256_hex(fs::read_file(music / fs::to_path(name))), rec.sha256.toStdString())
          << name.toStdString();
  }
}

// Small files are copied ahead of their turn on other threads; only the run's own thread commits
// them, in plan order. What a stop leaves is what a stop left when they were copied one at a
// time: the files committed before it, recorded, and no part.
TEST(SyncExecute, CopiesMadeAheadLandInPlanOrderAndAStopLeavesOnlyWhatLanded) {
  SyncFixture f;
  std::vector<domain::Track> tracks;
  for (int i = 0; i < 40; ++i) tracks.push_back(f.track("t" + std::to_string(i) + ".mp3", "song " + std::to_string(i)));
  const auto name = [](size_t i) { return QString("t%1.mp3").arg(i); };

  auto ctx = f.ctx(tracks);
  const auto plan = build_plan(ctx);
  bool cancel = false;
  Snapshot snap;
  EXPECT_THROW(execute_plan(ctx, plan,
                            {.on_transfer = [&](const TransferProgress& p) { cancel = cancel || p.done_files == 10; },
                             .snapshot = &snap,
                             .check_cancelled =
                                 [&] {
                                   if (cancel) throw CancelledError();
                                 }}),
               CancelledError);
  EXPECT_TRUE(part_files(f.dev).empty());
  std::map<std::string, std::string> landed, on_device;
  for (size_t i = 0; i < 10; ++i) landed[name(i).toStdString()] = fs::read_file(fs::to_path(tracks[i].path));
  for (const auto& e : stdfs::directory_iterator(f.dev))
    if (e.path().filename() != ".corvalen") on_device[e.path().filename().string()] = fs::read_file(e.path());
  EXPECT_EQ(on_device, landed);
  EXPECT_EQ(snap.size(), 10);
  EXPECT_EQ(storage::load_manifest(f.data()).files.size(), 10u);

  // The next run, resumed, brings the rest; its results come in plan order.
  auto rest = f.ctx(tracks);
  const auto results = execute_plan(rest, build_plan(rest), {.snapshot = &snap});
  ASSERT_EQ(results.size(), 30u);
  for (size_t k = 0; k < results.size(); ++k) {
    EXPECT_EQ(results[k], (ItemResult{name(k + 10), PreviewAction::ADD, true, "", tracks[k + 10].size}));
    EXPECT_EQ(f.read(name(k + 10)), fs::read_file(fs::to_path(tracks[k + 10].path)));
  }
  EXPECT_TRUE(part_files(f.dev).empty());
  EXPECT_EQ(storage::load_manifest(f.data()).files.size(), 40u);
}

// Copies made ahead write through one handle of the sync folder. When the folder is moved out of
// the device after the first file landed, no part made ahead stays where it went, and the run
// either ends or goes on in the folder now at the path.
TEST(SyncExecute, ASyncFolderMovedWhileCopiesRunAheadKeepsNoPartOutsideTheDevice) {
  for (const FolderMove& c : folder_moves()) {
    SCOPED_TRACE(c.what);
    SyncFixture f;
    const stdfs::path music = test::DeviceTree::dir(f.dev / "Music");
    const stdfs::path moved = test::DeviceTree::dir(f.tree.root / "outside") / "moved";
    std::vector<domain::Track> tracks;
    for (int i = 0; i < 12; ++i)
      tracks.push_back(f.track("t" + std::to_string(i) + ".mp3", std::string(100, char('a' + i))));
    bool done = false;
    ExecuteOptions options{.on_transfer = [&](const TransferProgress& p) {
      if (p.done_files != 1 || std::exchange(done, true)) return;
      stdfs::rename(music, moved);
      c.after_move(music, moved);
    }};
    SyncContext ctx(music, tracks, int64_t(1) << 40, {.data_root = f.data(), .block_size = 1, .reserve = 0});
    bool ended = false;
    try {
      execute_plan(ctx, build_plan(ctx), options);
    } catch (const stdfs::filesystem_error&) {
      ended = true;
    }
    EXPECT_EQ(ended, c.run_ends);
    EXPECT_EQ(test::entry_listing(moved),
              (std::map<std::string, std::string>{{"t0.mp3", hash::sha256_hex(std::string(100, 'a'))}}));
    if (!c.run_ends) {
      for (int i = 1; i < 12; ++i)
        EXPECT_EQ(fs::read_file(music / ("t" + std::to_string(i) + ".mp3")), std::string(100, char('a' + i)));
      EXPECT_TRUE(part_files(music).empty());
    }
  }
}
