#include "application/sync/sync_plan.h"

#include "storage/manifest.h"
#include "support/device_io_support.h"
#include "support/sync_engine_fixture.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::domain::PreviewAction;
using corvalen::domain::PreviewItem;
using corvalen::test::SyncFixture;
namespace stdfs = std::filesystem;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

struct Expect {
  PreviewAction action;
  const char* name;
  QString reason;
  int64_t bytes;
  bool parked = false;
  const char* stale = "";
};

void expect_items(const std::vector<PreviewItem>& items, const std::vector<Expect>& want) {
  ASSERT_EQ(items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].action, want[i].action);
    EXPECT_EQ(items[i].device_name, u(want[i].name));
    EXPECT_EQ(items[i].reason, want[i].reason);
    EXPECT_EQ(items[i].bytes, want[i].bytes);
    EXPECT_EQ(items[i].parked, want[i].parked);
    EXPECT_EQ(items[i].stale_device_name, u(want[i].stale));
  }
}

void write_parked_log(const stdfs::path& dev, const std::string& json) {
  test::DeviceTree::write(dev / ".corvalen" / "parked.json", json);
}

}  // namespace

TEST(SyncPlan, DecidesEachTrackByContentAndRecord) {
  SyncFixture f;
  auto fresh = f.track("fresh.mp3", "new");
  auto same = f.track("same.mp3", "same");
  auto parked_same = f.track("ps.mp3", "ps");
  auto parked_changed = f.track("pc.mp3", "pc-new");
  auto changed = f.track("changed.mp3", "changed-new");
  auto user = f.track("user.mp3", "mine");
  auto other = f.track("other.mp3", "other");
  auto gone = f.track("gone.mp3", "gone");
  f.put("same.mp3", "same");
  f.put("ps.mp3.off", "ps");
  f.put("pc.mp3.off", "pc-old");
  f.put("changed.mp3", "changed-old");
  f.put("user.mp3", "users own file");
  f.put("other.mp3", "other-old");
  storage::DeviceManifest m;
  m.record({"pc.mp3", "old", 6, source_text(parked_changed)});
  m.record({"changed.mp3", "old", 11, source_text(changed)});
  m.record({"other.mp3", "old", 9, "/elsewhere/other.mp3"});
  m.record(SyncFixture::record("gone.mp3", gone));  // file missing on the device
  storage::save_manifest(test::device_of(f.data()), f.data(), m);

  auto ctx = f.ctx({fresh, same, parked_same, parked_changed, changed, user, other, gone});
  auto plan = build_plan(ctx);
  expect_items(plan.items,
               {
                   {PreviewAction::ADD, "fresh.mp3", "", 3},
                   {PreviewAction::SKIP, "same.mp3", "指纹相同", 0},
                   {PreviewAction::SKIP, "ps.mp3", "指纹相同（停放中）", 0},
                   {PreviewAction::UPDATE, "pc.mp3", "指纹变化，原子覆盖（保持停放）", 6, true},
                   {PreviewAction::UPDATE, "changed.mp3", "指纹变化，原子覆盖", 11},
                   {PreviewAction::CONFLICT, "user.mp3", "同名不同内容且非本应用管理（设备上已有用户文件）", 4},
                   {PreviewAction::CONFLICT, "other.mp3", "同名不同内容且非本曲（设备文件来自其他源）", 5},
                   {PreviewAction::ADD, "gone.mp3", "", 4},
               });
  EXPECT_TRUE(plan.manifest_present);
  // Copies found in place are adopted into the working manifest; a record naming another source
  // is left as it was.
  EXPECT_EQ(ctx.manifest->files.at("same.mp3"), SyncFixture::record("same.mp3", same));
  EXPECT_EQ(ctx.manifest->files.at("ps.mp3"), SyncFixture::record("ps.mp3", parked_same));
  EXPECT_EQ(ctx.manifest->files.at("other.mp3").source_path, "/elsewhere/other.mp3");
  // Nothing was written to the device.
  EXPECT_EQ(storage::load_manifest(f.data()).files.size(), 4u);
}

// A device file is a track's copy only while the manifest says it was made from the track's library
// file (where it says which): a product's name that passed from one library file to another never
// makes the one's copy the other's, neither to be replaced nor to be renamed.
TEST(SyncPlan, ACopyIsTheTracksOnlyWhileMadeFromItsLibraryFile) {
  struct Case {
    const char* what;
    const char* origin;  // the library file the manifest names for both copies
    Expect replaced;
    Expect moved;
  };
  for (const Case& c : {
           Case{"the same library file",
                "/m/Song.mp3",
                {PreviewAction::UPDATE, "Song-processed.mp3", "指纹变化，原子覆盖", 3},
                {PreviewAction::ADD, "Other-processed.mp3", "", 5, false, "old.mp3"}},
           Case{"a manifest of an older version",
                "",
                {PreviewAction::UPDATE, "Song-processed.mp3", "指纹变化，原子覆盖", 3},
                {PreviewAction::ADD, "Other-processed.mp3", "", 5, false, "old.mp3"}},
           Case{"another library file",
                "/m/Song.MP3",
                {PreviewAction::CONFLICT, "Song-processed.mp3", "同名不同内容且非本曲（设备文件来自其他源）", 3},
                {PreviewAction::ADD, "Other-processed.mp3", "", 5}},
       }) {
    SCOPED_TRACE(c.what);
    SyncFixture f;
    domain::Track song = f.track("p/Song-processed.mp3", "new");
    song.origin = u("/m/Song.mp3");
    domain::Track other = f.track("p/Other-processed.mp3", "other");
    other.origin = u("/m/Song.mp3");
    f.put("Song-processed.mp3", "old");
    f.put("old.mp3", "other, earlier");
    storage::DeviceManifest m;
    m.record({"Song-processed.mp3", "old", 3, source_text(song), u(c.origin)});
    m.record({"old.mp3", "earlier", 14, source_text(other), u(c.origin)});
    storage::save_manifest(test::device_of(f.data()), f.data(), m);
    auto ctx = f.ctx({song, other});
    expect_items(build_plan(ctx).items, {c.replaced, c.moved});
  }
}

// The earlier copy a track finds is the first of the manifest that is its copy and has no
// planned name, whether its record names the library file or only the source.
TEST(SyncPlan, TheStaleNameIsTheFirstUnplannedCopyInManifestOrder) {
  storage::DeviceManifest m;
  m.record({u("d.mp3"), "1", 1, u("/lib/S.mp3"), u("/m/O2.mp3")});
  m.record({u("c.mp3"), "1", 1, u("/lib/X.mp3"), u("/m/O.mp3")});
  m.record({u("b.mp3"), "1", 1, u("/lib/S.mp3"), QString()});
  m.record({u("a.mp3"), "1", 1, u("/lib/S.mp3"), u("/m/O.mp3")});
  const detail::StaleNames stale(m);
  struct Case {
    const char* origin;
    QStringList planned;
    const char* found;
  };
  for (const Case& c :
       {Case{"/m/O.mp3", {}, "a.mp3"}, Case{"/m/O.mp3", {"a.mp3"}, "b.mp3"},
        Case{"/m/O.mp3", {"a.mp3", "b.mp3"}, "c.mp3"}, Case{"/m/O.mp3", {"a.mp3", "b.mp3", "c.mp3"}, ""},
        Case{"", {"a.mp3", "b.mp3"}, "d.mp3"}, Case{"/m/O2.mp3", {}, "b.mp3"}, Case{"/m/O3.mp3", {"b.mp3"}, ""}}) {
    domain::Track track{.path = u("/lib/S.mp3"), .origin = u(c.origin)};
    SCOPED_TRACE(std::string(c.origin) + " " + c.planned.join(' ').toStdString());
    EXPECT_EQ(stale.find(track, domain::UsedNames(c.planned)), u(c.found));
  }
}

TEST(SyncPlan, NamesAreCleanedAndUniqueIgnoringCase) {
  SyncFixture f;
  auto a = f.track("a/song.mp3", "1");
  auto b = f.track("b/song.mp3", "2");
  auto c = f.track("c/Song.mp3", "3");  // the same file as song.mp3 on FAT
  auto ncm = f.track("d/SONG.NCM", "4");
  auto bad = f.track("e/a:b?.mp3", "5");
  auto ctx = f.ctx({ncm, a, b, c, bad});
  auto plan = build_plan(ctx);
  QStringList names;
  for (const auto& it : plan.items) names << it.device_name;
  EXPECT_EQ(names, (QStringList{"SONG.NCM", "song.mp3", "song-2.mp3", "Song-3.mp3", "a-b-.mp3"}));
  EXPECT_EQ(plan.items[0].action, PreviewAction::FAILED);
  EXPECT_EQ(plan.items[0].reason, u("NCM 未转换（加密容器），需先转换"));
  EXPECT_EQ(planned_device_names({ncm, a, b, c, bad}), names.mid(1));
}

TEST(SyncPlan, RecordedNamesOfTheSelectedSourcesAreKeptWhateverTheOrder) {
  SyncFixture f;
  auto a = f.track("a/song.mp3", "1");
  auto b = f.track("b/song.mp3", "2");
  auto c = f.track("c/song.mp3", "3");
  auto other = f.track("d/other.mp3", "4");
  f.put("song.mp3", "1");
  f.put("song-2.mp3", "2");
  f.put("Other (old).mp3", "4");
  storage::DeviceManifest m;
  m.record(SyncFixture::record("song.mp3", a));
  m.record(SyncFixture::record("song-2.mp3", b));
  // A record of this source under a name that is none of its rule's names: the rule decides,
  // and the old name is the stale one.
  m.record(SyncFixture::record("Other (old).mp3", other));
  storage::save_manifest(test::device_of(f.data()), f.data(), m);

  // b and a reordered, with a new track of the same file name first: nobody takes a kept name.
  auto ctx = f.ctx({c, b, a, other});
  const auto plan = build_plan(ctx);
  expect_items(plan.items, {
                               {PreviewAction::ADD, "song-3.mp3", "", 1},
                               {PreviewAction::SKIP, "song-2.mp3", "指纹相同", 0},
                               {PreviewAction::SKIP, "song.mp3", "指纹相同", 0},
                               {PreviewAction::ADD, "other.mp3", "", 1, false, "Other (old).mp3"},
                           });
  EXPECT_EQ(planned_device_names({c, b, a, other}, &m),
            (QStringList{"song-3.mp3", "song-2.mp3", "song.mp3", "other.mp3"}));
}

// Two products of one content (the same audio in two folders) whose records, as older versions
// wrote them, name no library file: each track keeps the name its own source's record holds; the
// digest they share decides nothing while a record of the source is there.
TEST(SyncPlan, ProductsOfOneContentKeepTheNamesOfTheirOwnSources) {
  SyncFixture f;
  domain::Track first = f.track("A/.corvalen-postprocess/Song-processed.mp3", "same audio");
  domain::Track second = f.track("B/.corvalen-postprocess/Song-processed.mp3", "same audio");
  first.origin = fs::from_path(f.lib / "A" / "Song.mp3");
  second.origin = fs::from_path(f.lib / "B" / "Song.mp3");
  storage::DeviceManifest m;
  m.record(SyncFixture::record("Song-processed.mp3", first));
  m.record(SyncFixture::record("Song-processed-2.mp3", second));
  for (const auto& order : {std::vector<domain::Track>{first, second}, std::vector<domain::Track>{second, first}}) {
    const QStringList names = planned_device_names(order, &m);
    EXPECT_EQ(names[order[0].origin == first.origin ? 0 : 1], QStringLiteral("Song-processed.mp3"));
    EXPECT_EQ(names[order[0].origin == first.origin ? 1 : 0], QStringLiteral("Song-processed-2.mp3"));
  }
}

TEST(SyncPlan, CapacityFirstFitWithBlocksAndReserve) {
  struct Case {
    int64_t free, block, reserve;
    std::vector<int> sizes;
    std::vector<PreviewAction> want;
  };
  const auto A = PreviewAction::ADD, O = PreviewAction::OVER_CAPACITY;
  for (const Case& c : std::vector<Case>{
           {100, 1, 0, {60, 50, 30}, {A, O, A}},
           {110, 1, 0, {60, 50, 30}, {A, A, O}},  // filling the space exactly fits
           // 15000 bytes fit by bytes, but each file takes two 4096-byte blocks.
           {2 * 8192 + 5000, 4096, 0, {5000, 5000, 5000}, {A, A, O}},
           // The data folder's reserve is not given away to the last file.
           {300, 1, 50, {100, 100, 100}, {A, A, O}},
       }) {
    SyncFixture f;
    std::vector<domain::Track> tracks;
    for (size_t i = 0; i < c.sizes.size(); ++i)
      tracks.push_back(f.track("t" + std::to_string(i) + ".mp3", std::string(c.sizes[i], char('a' + i))));
    auto ctx = f.ctx(tracks, c.free, {.block_size = c.block, .reserve = c.reserve});
    auto plan = build_plan(ctx);
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "free " << c.free << " item " << i);
      EXPECT_EQ(plan.items[i].action, c.want[i]);
      if (c.want[i] == O) {
        EXPECT_EQ(plan.items[i].reason, u("本批放不下，手动调整选曲后重试"));
        EXPECT_EQ(plan.items[i].bytes, 0);
      }
    }
  }
}

TEST(SyncPlan, DefaultReserveAndBlockComeFromTheDevice) {
  SyncFixture f;
  auto t = f.track("a.mp3", "x");
  SyncContext ctx(f.dev, {t}, 1 << 30);
  ASSERT_TRUE(ctx.block_size && ctx.reserve);
  EXPECT_GT(*ctx.block_size, 0);
  EXPECT_GE(*ctx.reserve, DATA_RESERVE_BASE);
  EXPECT_EQ(*ctx.reserve % *ctx.block_size, 0);
  // A device with less than the reserve left takes nothing.
  SyncContext tight(f.dev, {t}, DATA_RESERVE_BASE / 2);
  EXPECT_EQ(build_plan(tight).items[0].action, PreviewAction::OVER_CAPACITY);
}

// A deletion is planned only for a recorded file that this playlist's backup records writing
// (an entry with the record's digest) and that nothing else keeps: no file that no backup lists or
// that the backup names without a digest or with another, none another playlist's backup names or
// whose source it lists, no file the plan gives a track, and no earlier copy of a track that meets
// another file under its name (by its source, its library file or, where the record names none,
// its digest).
TEST(SyncPlan, DeletionsOnlyForRecordedUnprotectedNames) {
  SyncFixture f;
  auto kept = f.track("kept.mp3", "k");
  auto renamed = f.track("x/new.mp3", "n");
  auto twice = f.track("dup.mp3", "d");               // one of its two rows was removed
  auto conflicted = f.track("cf.mp3", "cf");          // a user's file stands under its name
  auto product = f.track("p/x-processed.mp3", "px");  // the same, for a product of a library file
  product.origin = fs::from_path(f.lib / "p" / "x.mp3");
  for (const char* n :
       {"b.mp3", "a.mp3", "nosrc.mp3", "parked-by-log.mp3", "hidden.mp3.off", "old.mp3", "scene.mp3", "failed-now.mp3",
        "orphan.mp3", "shared.mp3", "cf-old.mp3", "no-digest.mp3", "claimed.mp3", "px-old.mp3", "px-older.mp3"})
    f.put(n, "old");
  f.put("dup.mp3", "d");
  f.put("dup-2.mp3", "d");
  f.put("cf.mp3", "the user's");
  f.put("x-processed.mp3", "the user's");
  storage::DeviceManifest m;
  m.record({"b.mp3", "s", 3, "/lib/b.mp3"});
  m.record({"a.mp3", "s", 3, "/lib/a.mp3"});
  m.record({"nosrc.mp3", "s", 3, ""});
  m.record({"missing.mp3", "s", 3, "/lib/missing.mp3"});    // gone from the device: still a deletion
  m.record({"parked-by-log.mp3", "s", 3, "/lib/p.mp3"});    // a parking log entry keeps nothing
  m.record({"hidden.mp3", "s", 3, "/lib/h.mp3"});           // only its parked copy exists: that goes
  m.record({"old.mp3", "s", 3, source_text(renamed)});      // the track's earlier name
  m.record({"scene.mp3", "s", 3, "/lib/scene.mp3"});        // another playlist names it
  m.record({"failed-now.mp3", "s", 3, "/lib/failed.mp3"});  // its preparation failed this time
  m.record({"../escape.mp3", "s", 3, "/lib/e.mp3"});        // never touched: not a safe name
  m.record({"orphan.mp3", "s", 3, "/lib/orphan.mp3"});      // a run whose backup was never written
  m.record({"shared.mp3", "s", 3, "/lib/shared.mp3"});      // another playlist lists its source
  m.record(SyncFixture::record("dup.mp3", twice));          // the copy of the removed row
  m.record(SyncFixture::record("dup-2.mp3", twice));
  m.record({"cf-old.mp3", "s", 3, source_text(conflicted)});                  // may be the track's only copy
  m.record({"px-old.mp3", "s", 3, "/lib/p/.earlier/x.mp3", product.origin});  // so may its library file's
  m.record({"px-older.mp3", product.sha256, 2, "/lib/p/.earlier/x2.mp3"});    // and its content's
  m.record({"no-digest.mp3", "s", 3, "/lib/nd.mp3"});                         // the backup names it without a digest
  m.record({"claimed.mp3", "s", 3, "/lib/c.mp3"});                            // the backup names it with another's
  storage::save_manifest(test::device_of(f.data()), f.data(), m);
  write_parked_log(f.dev, R"({"parked": {"x.off": {"original": "parked-by-log.mp3"}}})");
  storage::save_playlist_backup(
      test::device_of(f.data()), f.data(), "7", "other",
      Json::array({{{"device_name", "scene.mp3"}}, {{"device_name", "s.mp3"}, {"source_path", "/lib/shared.mp3"}}}));
  Json own = Json::array();
  for (const Json& e : SyncFixture::entries_of(m)) {
    const std::string name = e["device_name"];
    if (name == "b.mp3" || name == "missing.mp3" || name == "orphan.mp3") continue;
    if (name == "no-digest.mp3")
      own.push_back({{"device_name", name}});
    else if (name == "claimed.mp3")
      own.push_back({{"device_name", name}, {"sha256", "t"}, {"source_path", "/lib/t.mp3"}});
    else
      own.push_back(e);
  }
  // The files of rows removed earlier whose deletion was declined are listed apart.
  storage::save_playlist_backup(
      test::device_of(f.data()), f.data(), "3", "this", own, {}, 0,
      Json::array({{{"device_name", "b.mp3"}, {"sha256", "s"}}, {{"device_name", "missing.mp3"}, {"sha256", "s"}}}));

  auto ctx = f.ctx({kept, renamed, twice, conflicted, product}, int64_t(1) << 40,
                   {.playlist_id = QStringLiteral("3"), .kept_sources = {QStringLiteral("/lib/failed.mp3")}});
  auto plan = build_plan(ctx);
  std::vector<Expect> want = {
      {PreviewAction::ADD, "kept.mp3", "", 1},
      {PreviewAction::ADD, "new.mp3", "", 1, false, "old.mp3"},
      {PreviewAction::SKIP, "dup-2.mp3", "指纹相同", 0},
      {PreviewAction::CONFLICT, "cf.mp3", "同名不同内容且非本应用管理（设备上已有用户文件）", 2},
      {PreviewAction::CONFLICT, "x-processed.mp3", "同名不同内容且非本应用管理（设备上已有用户文件）", 2},
      {PreviewAction::DELETE, "a.mp3", "歌单已移除（源：/lib/a.mp3）", 0, false, "a.mp3"},
      {PreviewAction::DELETE, "b.mp3", "歌单已移除（源：/lib/b.mp3）", 0, false, "b.mp3"},
      {PreviewAction::DELETE, "dup.mp3", u("歌单已移除（源：") + source_text(twice) + u("）"), 0, false, "dup.mp3"},
      {PreviewAction::DELETE, "hidden.mp3", "歌单已移除（源：/lib/h.mp3）", 0, true, "hidden.mp3"},
      {PreviewAction::DELETE, "missing.mp3", "歌单已移除（源：/lib/missing.mp3）", 0, false, "missing.mp3"},
      {PreviewAction::DELETE, "nosrc.mp3", "歌单已移除（源：未知）", 0, false, "nosrc.mp3"},
      {PreviewAction::DELETE, "parked-by-log.mp3", "歌单已移除（源：/lib/p.mp3）", 0, false, "parked-by-log.mp3"},
  };
  expect_items(plan.items, want);
  EXPECT_EQ(plan.deletions_blocked, QString());
  const auto kept_files = kept_device_files(ctx);
  ASSERT_EQ(kept_files.size(), 1u);
  EXPECT_EQ(kept_files[0].device_name, "failed-now.mp3");

  // A damaged manifest plans no deletion but adds as usual.
  test::DeviceTree::write(storage::manifest_path(f.data()), "{broken");
  auto damaged = f.ctx({kept});
  auto cons = build_plan(damaged);
  EXPECT_FALSE(cons.manifest_present);
  expect_items(cons.items, {{PreviewAction::ADD, "kept.mp3", "", 1}});
}

// A plan made before the run held the device is decided again against what the device records
// then: a deletion another playlist's backup now names, or whose record went, is dropped; a skip
// whose file went is copied again; an update of a file another library file's copy now holds is a
// conflict; a backup damaged since drops every deletion and says why. Nothing is added.
TEST(SyncPlan, APlanIsDecidedAgainAgainstTheRecordsOfTheRunsTurn) {
  SyncFixture f;
  auto stays = f.track("stays.mp3", "s");
  auto went = f.track("went.mp3", "w");
  auto changed = f.track("p/.corvalen-postprocess/u-processed.mp3", "u-new");
  changed.origin = fs::from_path(f.lib / "p" / "u.mp3");
  f.put("stays.mp3", "s");
  f.put("went.mp3", "w");
  f.put("u-processed.mp3", "u-old");
  for (const char* n : {"claimed.mp3", "unrecorded.mp3", "free.mp3"}) f.put(n, "old");
  storage::DeviceManifest m;
  m.record(SyncFixture::record("stays.mp3", stays));
  m.record(SyncFixture::record("went.mp3", went));
  m.record({"u-processed.mp3", "uu", 5, source_text(changed), changed.origin});
  for (const char* n : {"claimed.mp3", "unrecorded.mp3", "free.mp3"}) m.record({n, "o", 3, "/lib/" + QString(n)});
  storage::save_manifest(test::device_of(f.data()), f.data(), m);
  storage::save_playlist_backup(test::device_of(f.data()), f.data(), "3", "this", SyncFixture::entries_of(m));
  auto before = f.ctx({stays, went, changed}, int64_t(1) << 40, {.playlist_id = QStringLiteral("3")});
  const domain::SyncPlan plan = build_plan(before);
  ASSERT_EQ(plan.counts(), (std::vector<std::pair<QString, int>>{{"skip", 2}, {"update", 1}, {"delete", 3}}));

  // Meanwhile another run: removed a file and a record, wrote a backup that names a file, and put
  // the copy of another library file where the update goes.
  stdfs::remove(f.dev / "went.mp3");
  m.drop("unrecorded.mp3");
  m.record({"u-processed.mp3", "vv", 5, source_text(changed), fs::from_path(f.lib / "p" / "v.mp3")});
  storage::save_manifest(test::device_of(f.data()), f.data(), m);
  storage::save_playlist_backup(test::device_of(f.data()), f.data(), "4", "other",
                                Json::array({{{"device_name", "claimed.mp3"}}}));
  auto during = f.ctx({stays, went, changed}, int64_t(1) << 40, {.playlist_id = QStringLiteral("3")});
  const domain::SyncPlan decided = recheck_plan(during, plan);
  expect_items(decided.items,
               {
                   {PreviewAction::SKIP, "stays.mp3", "指纹相同", 0},
                   {PreviewAction::ADD, "went.mp3", "", 1},
                   {PreviewAction::CONFLICT, "u-processed.mp3", "同名不同内容且非本曲（设备文件来自其他源）", 0},
                   {PreviewAction::DELETE, "free.mp3", "歌单已移除（源：/lib/free.mp3）", 0, false, "free.mp3"},
               });
  EXPECT_EQ(decided.deletions_blocked, QString());
  EXPECT_EQ(decided.kept_for_others, 1) << "the file the other backup names";

  test::DeviceTree::write(f.data() / "playlists" / "5.json", "{cut sh");
  auto damaged = f.ctx({stays, went, changed}, int64_t(1) << 40, {.playlist_id = QStringLiteral("3")});
  const domain::SyncPlan blocked = recheck_plan(damaged, plan);
  EXPECT_TRUE(blocked.deletions().empty());
  EXPECT_EQ(blocked.deletions_blocked,
            u("歌单备份损坏（5.json），无法确认共享关系：本次不删除任何文件，1 个待删除的文件等备份修复后再删除"));
  EXPECT_EQ(blocked.held_back, 1);
  EXPECT_EQ(blocked.kept_for_others, 1);
}
