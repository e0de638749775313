/*
 * Checks the JSON backup a sync writes for a playlist, the cover copied beside it and the snapshot
 * file of a run. The tests build tracks with a SyncFixture, call backup_playlist or one of its
 * helpers, then parse what landed on disk. Lambdas in BackupSources stand in for the library, so
 * the name and cover are chosen by the test; the last test passes empty sources and goes through a
 * real database instead. Expected statuses follow from the results and the skip set handed in, not
 * from any copy made here.
 */
#include "application/sync/sync_backup.h"

#include "base/paths.h"
#include "storage/db.h"
#include "storage/manifest.h"
#include "storage/playlist_repo.h"
#include "support/sync_engine_fixture.h"
#include "support/temp_appdata.h"
#include "util/errors.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::application;
using corvalen::domain::PreviewAction;
using corvalen::test::DeviceTree;
using corvalen::test::SyncFixture;
namespace stdfs = std::filesystem;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

// The database path points nowhere, which is harmless while the injected readers ignore it. A test
// that relies on the default readers must replace db_path first.
SyncRequest request(int64_t id) {
  SyncRequest r;
  r.playlist_id = id;
  r.db_path = "/nowhere/corvalen.db";
  return r;
}

// The name carries spaces on both sides so that the tests see it trimmed. The cover is captured by
// value because the reader runs after this function has returned.
BackupSources sources(std::optional<PlaylistCover> cover = std::nullopt) {
  return {.read_name = [](const QString&, int64_t) { return std::optional<QString>(u(" 跑步 ")); },
          .read_cover = [cover](const QString&, int64_t) { return cover; }};
}

// Finds a backup by its playlist number alone. One written under an id of its own has another file
// name and must be read directly.
Json written(const stdfs::path& data_root, int64_t id) {
  return parse_json(fs::read_file(data_root / "playlists" / (std::to_string(id) + ".json")));
}

}  // namespace

TEST(SyncBackup, EntriesNameFilesLikeThePlanAndClaimOnlyKnownTransfers) {
  SyncFixture f;
  test::TempAppData app;
  // Two sources share the base name a.mp3, so the second becomes a-2.mp3. The .ncm track gets
  // neither an entry nor a planned name.
  auto a1 = f.track("x/a.mp3", "1");
  auto a2 = f.track("y/a.mp3", "2");
  auto ncm = f.track("z/b.ncm", "3");
  auto c = f.track("c.flac", "4");
  auto d = f.track("d.mp3", "5");
  auto e = f.track("e.mp3", "6");
  // Only a successful transfer counts as done: a.mp3 does, a-2.mp3 failed and stays planned, and
  // the successful DELETE of d.mp3 does not claim a copy. e.mp3 has no result at all and is
  // planned too.
  const std::vector<ItemResult> results = {
      {"a.mp3", PreviewAction::ADD, true},
      {"a-2.mp3", PreviewAction::ADD, false, "boom"},
      {"d.mp3", PreviewAction::DELETE, true},
  };
  // A skipped name is done without any result, since its copy is already there.
  const QSet<QString> skip = {"c.flac"};
  // The entry must use the name given here, not the track's own kept.mp3, and it comes after the
  // playlist's tracks.
  const std::vector<KeptCopy> kept = {{f.track("w/kept.mp3", "7"), "kept-processed.mp3"}};
  backup_playlist(f.io(), request(13), {a1, a2, ncm, c, d, e}, f.data(), &results, &skip, sources(), kept);
  const Json doc = written(f.data(), 13);
  EXPECT_EQ(doc["name"], "跑步");
  EXPECT_FALSE(doc.contains("cover"));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& t : doc["tracks"]) got.emplace_back(t["device_name"], t["status"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a.mp3", "done"},
                                                                   {"a-2.mp3", "planned"},
                                                                   {"c.flac", "done"},
                                                                   {"d.mp3", "planned"},
                                                                   {"e.mp3", "planned"},
                                                                   {"kept-processed.mp3", "planned"}}));
  EXPECT_EQ(QStringList({"a.mp3", "a-2.mp3", "c.flac", "d.mp3", "e.mp3"}),
            planned_device_names({a1, a2, ncm, c, d, e}));
  const Json& first = doc["tracks"][0];
  EXPECT_EQ(first["sha256"], a1.sha256.toStdString());
  EXPECT_EQ(first["source_path"], a1.path.toStdString());
  EXPECT_EQ(first["title"], "a");
  EXPECT_EQ(first["artist"], "歌手");
  ASSERT_EQ(f.tree.log.messages(INFO).size(), 1u);
  // The 6 entries are five named tracks plus the kept copy; done=2 is a.mp3 and c.flac. The
  // message names the device folder, not the data folder below it.
  EXPECT_EQ(f.tree.log.messages(INFO).back(), u("歌单备份: 6 条（done=2）-> ") + DeviceTree::q(f.dev));

  // Without results nothing is claimed.
  backup_playlist(f.io(), request(14), {a1}, f.data(), nullptr, nullptr, sources());
  EXPECT_EQ(written(f.data(), 14)["tracks"][0]["status"], "planned");
}

// What an entry says is what the device holds for it: a product's entry names the library file it
// was made from; a track that met another file under its name (a conflict, a copy that found its
// name taken) names no file; an earlier copy that stays, and a removed row's file, carry the
// digest and source of what was written. The backup names its library and takes the id given it.
TEST(SyncBackup, EntriesSayWhatTheDeviceHoldsForThem) {
  SyncFixture f;
  test::TempAppData app;
  // The track's path is the processed file, so the device name comes from that, while origin
  // points back to the library file.
  auto product = f.track("p/.corvalen-postprocess/a-processed.mp3", "a");
  product.origin = fs::from_path(f.lib / "p" / "a.mp3");
  auto conflict = f.track("b.mp3", "b");
  auto taken = f.track("c.mp3", "c");
  const std::vector<ItemResult> results = {{"a-processed.mp3", PreviewAction::ADD, true},
                                           {"c.mp3", PreviewAction::ADD, false, "taken", 0, false, true}};
  // b.mp3 has no result and c.mp3 a failed one; both entries must lose device_name yet keep their
  // digest.
  const QSet<QString> unclaimed = {"b.mp3", "c.mp3"};
  // The digest and paths differ from those of the k.ncm track it is paired with, so the test can
  // tell that the record wins. Title and artist still come from the track.
  const domain::DeviceFile earlier{"k.flac", "kk", 2, "/lib/k.flac", "/lib/k.ncm"};
  const std::vector<KeptCopy> kept = {{f.track("k.ncm", "encrypted"), "k.flac", earlier}};
  const std::vector<domain::DeviceFile> removed = {{"gone.mp3", "gg", 2, "/lib/gone.mp3", "/lib/gone.wav"}};
  backup_playlist(f.io(), request(13), {product, conflict, taken}, f.data(), &results, nullptr, sources(), kept,
                  nullptr, removed, {.id = u("13-0123abcd"), .library = u("0123abcd-lib"), .unclaimed = &unclaimed});
  // The given id replaces the number in the file name as well as in the document.
  const Json doc = parse_json(fs::read_file(f.data() / "playlists" / "13-0123abcd.json"));
  EXPECT_EQ(doc["id"], "13-0123abcd");
  EXPECT_EQ(doc["library"], "0123abcd-lib");
  const Json& tracks = doc["tracks"];
  // Three playlist tracks and one kept copy; the removed file goes into its own array.
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(tracks[0]["device_name"], "a-processed.mp3");
  EXPECT_EQ(tracks[0]["origin"], product.origin.toStdString());
  EXPECT_EQ(tracks[0]["status"], "done");
  for (const int i : {1, 2}) {
    EXPECT_FALSE(tracks[i].contains("device_name")) << tracks[i].dump();
    EXPECT_FALSE(tracks[i].contains("origin")) << "a track that is its own library file";
    EXPECT_EQ(tracks[i]["status"], "planned");
  }
  EXPECT_EQ(tracks[1]["sha256"], conflict.sha256.toStdString()) << "the track is still the playlist's";
  // Comparing the whole object also rejects extra keys.
  EXPECT_EQ(tracks[3], (Json{{"device_name", "k.flac"},
                             {"title", "k"},
                             {"artist", "歌手"},
                             {"sha256", "kk"},
                             {"source_path", "/lib/k.flac"},
                             {"origin", "/lib/k.ncm"},
                             {"status", "planned"}}));
  EXPECT_EQ(doc["removed"], Json::array({{{"device_name", "gone.mp3"},
                                          {"source_path", "/lib/gone.mp3"},
                                          {"sha256", "gg"},
                                          {"origin", "/lib/gone.wav"}}}));
}

TEST(SyncBackup, CoverIsCopiedOnlyForAChosenPictureInsideTheCoversFolder) {
  struct Case {
    std::optional<PlaylistCover> cover;
    const char* want;  // expected cover value, "" for none
  };
  for (const Case& c : std::vector<Case>{
           {PlaylistCover{"image", "8c1f000000000000000000000000000000000000.png"}, "covers/13.png"},
           {PlaylistCover{"image", "8c1f000000000000000000000000000000000000.jpg"}, "covers/13.jpg"},
           {PlaylistCover{"image", "plain"}, ""},  // not a name the cover cache gives
           {PlaylistCover{"image", "8C1F000000000000000000000000000000000000.png"}, ""},
           {PlaylistCover{"auto", "8c1f000000000000000000000000000000000000.png"}, ""},
           {PlaylistCover{"image", ""}, ""},
           {PlaylistCover{"image", "missing.png"}, ""},
           {PlaylistCover{"image", "../secret.png"}, ""},  // never a file outside the covers folder
           {std::nullopt, ""},
       }) {
    SCOPED_TRACE(c.cover ? c.cover->value.toStdString() : "none");
    // A fresh fixture for each case keeps a cover copied by an earlier one from hiding a failure.
    SyncFixture f;
    test::TempAppData app;
    const stdfs::path covers = paths::data_dir() / "covers";
    DeviceTree::write(covers / "8c1f000000000000000000000000000000000000.png", "png bytes");
    DeviceTree::write(covers / "8c1f000000000000000000000000000000000000.jpg", "jpg bytes");
    // The refused names plain, the upper-case one and ../secret.png all exist on disk, so their
    // refusal must come from the value itself and not from an absent file.
    DeviceTree::write(covers / "plain", "jpg bytes");
    DeviceTree::write(covers / "8C1F000000000000000000000000000000000000.png", "png bytes");
    DeviceTree::write(paths::data_dir() / "secret.png", "secret");
    EXPECT_EQ(playlist_cover_rel(f.io(), request(13), f.data(), sources(c.cover).read_cover), u(c.want));
    if (*c.want) {
      // The two pictures hold different bytes, which shows that the right one was copied and not
      // just that a name was returned.
      const std::string expect = QString(c.want).endsWith(".png") ? "png bytes" : "jpg bytes";
      EXPECT_EQ(fs::read_file(f.data() / fs::to_path(u(c.want))), expect);
      // A backup written beside another library's has its cover beside that one's too.
      EXPECT_EQ(playlist_cover_rel(f.io(), request(13), f.data(), sources(c.cover).read_cover, u("13-0123abcd")),
                u(c.want).replace(u("13."), u("13-0123abcd.")));
    }
  }
}

TEST(SyncBackup, UnreadableLibraryLeavesTheCoverOutWithAWarning) {
  SyncFixture f;
  test::TempAppData app;
  // Both readers throw, yet the backup must still be written, with a name made from the id and no
  // cover.
  BackupSources s{.read_name = [](const QString&, int64_t) -> std::optional<QString> {
                    throw DatabaseError("unable to open database file");
                  },
                  .read_cover = [](const QString&, int64_t) -> std::optional<PlaylistCover> {
                    throw DatabaseError("unable to open database file");
                  }};
  backup_playlist(f.io(), request(5), {}, f.data(), nullptr, nullptr, s);
  const Json doc = written(f.data(), 5);
  EXPECT_EQ(doc["name"], "playlist-5");
  EXPECT_FALSE(doc.contains("cover"));
  const auto w = f.tree.log.messages(WARNING);
  // One warning per failed reader. The size is asserted because the next line indexes the second,
  // which pins the cover's warning after the first.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1], u("封面信息读取失败（跳过设备封面）: unable to open database file"));
}

TEST(SyncBackup, SnapshotFileRoundTrip) {
  SyncFixture f;
  EXPECT_EQ(snapshot_path("/lib/corvalen.db", 7), stdfs::path("/lib/snapshots/run-7.json"));
  const stdfs::path p = snapshot_path(f.tree.root / "db" / "corvalen.db", 7);
  // An absent snapshot is normal and loads as empty without a warning, unlike the damaged one
  // below.
  EXPECT_TRUE(load_snapshot(p).isEmpty());
  EXPECT_TRUE(f.tree.log.messages(WARNING).empty());
  save_snapshot(p, {{"歌.mp3", "done"}, {"a.mp3", "done"}});
  // Pins the exact bytes: sorted keys, one space of indent, unescaped UTF-8 and no newline at the
  // end.
  EXPECT_EQ(fs::read_file(p), "{\n \"a.mp3\": \"done\",\n \"歌.mp3\": \"done\"\n}");
  EXPECT_EQ(load_snapshot(p), (Snapshot{{"歌.mp3", "done"}, {"a.mp3", "done"}}));
  DeviceTree::write(p, "{nope");
  EXPECT_TRUE(load_snapshot(p).isEmpty());
  // The count covers the whole test, so the good save and load before it must have been silent.
  EXPECT_EQ(f.tree.log.messages(WARNING).size(), 1u);
}

TEST(SyncBackup, DefaultReadersUseTheLibraryDatabase) {
  SyncFixture f;
  test::TempAppData app;
  const stdfs::path db = paths::data_dir() / "corvalen.db";
  int64_t id = 0;
  {
    // The inner scope drops this connection before the backup reads the same database; id is
    // declared outside to outlive it.
    auto conn = storage::connect(db);
    storage::migrate(*conn);
    storage::PlaylistRepo repo(*conn);
    id = repo.create(u("  夜跑  "), {.cover_kind = QStringLiteral("image"),
                                     .cover_value = QStringLiteral("abababababababababababababababababababab.webp")});
  }
  // The database row alone is not enough: the picture must be in the covers folder for the backup
  // to name it.
  DeviceTree::write(paths::data_dir() / "covers" / "abababababababababababababababababababab.webp", "webp");
  SyncRequest req = request(id);
  req.db_path = fs::from_path(db);
  // Empty sources select the default readers, which use req.db_path.
  backup_playlist(f.io(), req, {}, f.data(), nullptr, nullptr, {});
  const Json doc = written(f.data(), id);
  EXPECT_EQ(doc["name"], "夜跑");
  EXPECT_EQ(doc["cover"], "covers/" + std::to_string(id) + ".webp");
}
