/*
 * Exercises playlists and their member tracks through PlaylistRepo on a fresh database file for
 * each test, with raw SQL to inspect stored columns. Three questions recur: which writes refresh
 * updated_at, whether a call commits, and which positions come out. For the stamps, age sets a
 * playlist back to a fixed old date, and a later comparison with OLD tells whether a call wrote a
 * new one.
 */
#include "storage/playlist_repo.h"

#include "storage/library_repo.h"
#include "support/library_db_support.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

namespace corvalen::storage {
namespace {

// A date no new stamp can equal; comparing two fresh stamps could miss a rewrite within the same
// second.
const QString OLD = QStringLiteral("2000-01-01 00:00:00");

class PlaylistRepoTest : public ::testing::Test {
 protected:
  test::TempAppData appdata;
  std::unique_ptr<Connection> conn = connect(appdata.file("corvalen.db"));
  PlaylistRepo repo{*conn};

  // Library tracks with the given titles; returns their ids.
  std::vector<int64_t> tracks(const QStringList& titles) {
    LibraryRepo lib(*conn);
    const int64_t source = lib.add_source("local", "/lib");
    std::vector<domain::Track> list;
    for (const auto& t : titles) list.push_back(test::library_track("/lib/" + t, t));
    lib.upsert_tracks(source, list);
    std::vector<int64_t> ids;
    // One query per title keeps the ids in the order of titles, whatever order the rows have in
    // the table. Titles have to be unique, and each also serves as the file path.
    for (const auto& t : titles)
      ids.push_back(conn->query_one("SELECT id FROM tracks WHERE title = ?", {t})->at(0).to_int());
    return ids;
  }
  // Commits its own write so that a later in_transaction check sees only what the repository did.
  void age(int64_t playlist_id) {
    conn->execute("UPDATE playlists SET updated_at = ?, cover_updated_at = ? WHERE id = ?",
                  {OLD, OLD, static_cast<long long>(playlist_id)});
    conn->commit();
  }
  // Only for a playlist that exists, since the optional is dereferenced directly.
  Row row(int64_t playlist_id) {
    return *conn->query_one("SELECT * FROM playlists WHERE id = ?", {static_cast<long long>(playlist_id)});
  }
  // (track title, position) of the members in sync order.
  std::vector<std::pair<QString, int64_t>> members(int64_t playlist_id) {
    std::vector<std::pair<QString, int64_t>> out;
    for (const auto& r : repo.tracks(playlist_id)) out.emplace_back(r["title"].to_text(), r["position"].to_int());
    return out;
  }
};

struct CoverCase {
  std::optional<QString> kind;
  QString value;
  QString stored_kind;  // empty: refused
  QString stored_value;
  QString error;
};

TEST_F(PlaylistRepoTest, CreateNormalisesTheCoverKind) {
  // The kind is trimmed and lowercased before it is looked up. A missing or empty kind means auto,
  // and auto discards the value; a kind made of blanks is not empty and is refused. The message
  // quotes the kind as given, blanks and case included.
  const std::vector<CoverCase> cases = {
      {QString(" Solid "), "#123456", "solid", "#123456", ""},
      {QString("GRADIENT"), "sunset", "gradient", "sunset", ""},
      {QString(""), "x", "auto", "", ""},
      {std::nullopt, "x", "auto", "", ""},
      {QString("auto"), "ignored", "auto", "", ""},
      {QString("image"), "13.jpg", "image", "13.jpg", ""},
      {QString("   "), "", "", "", "未知封面种类: '   '"},
      {QString(" Bogus"), "", "", "", "未知封面种类: ' Bogus'"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const QString name = QString("p%1").arg(n++);
    // A refused kind must leave nothing behind: no row of that name and no open transaction.
    if (c.stored_kind.isEmpty()) {
      try {
        repo.create(name, {.cover_kind = c.kind, .cover_value = c.value});
        ADD_FAILURE() << name.toStdString();
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), c.error);
      }
      EXPECT_FALSE(conn->query_one("SELECT 1 FROM playlists WHERE name = ?", {name}).has_value());
      EXPECT_FALSE(conn->in_transaction());
      continue;
    }
    const int64_t id = repo.create(name, {.cover_kind = c.kind, .cover_value = c.value});
    const Row r = row(id);
    EXPECT_EQ(r["cover_kind"].to_text(), c.stored_kind) << name.toStdString();
    EXPECT_EQ(r["cover_value"].to_text(), c.stored_value) << name.toStdString();
    EXPECT_FALSE(r["cover_updated_at"].is_null());
    EXPECT_EQ(r["source_type"].to_text(), "local");
    EXPECT_TRUE(r["external_id"].is_null());
  }
}

TEST_F(PlaylistRepoTest, CreateRefusesTakenNamesAndPlatformIdentities) {
  const int64_t first = repo.create("歌单", {.source_type = "netease", .external_id = QString("42")});
  // Names are unique across source types: the first 歌单 belongs to netease, the second would be
  // local.
  EXPECT_THROW(repo.create("歌单"), DatabaseConstraintError);
  conn->rollback();
  // The pair of source type and external id is unique as well. The same 42 under qq is accepted,
  // and the two local playlists do not clash, as their external id is null.
  EXPECT_THROW(repo.create("other", {.source_type = "netease", .external_id = QString("42")}), DatabaseConstraintError);
  conn->rollback();
  repo.create("qq twin", {.source_type = "qq", .external_id = QString("42")});
  repo.create("local a");
  repo.create("local b");
  EXPECT_EQ(repo.get(first)->name, "歌单");
  EXPECT_EQ(repo.list().size(), 4u);

  // With commit off the new id is returned at once, though the row lives only in the open
  // transaction and goes with the rollback.
  const int64_t pending = repo.create("pending", {.commit = false});
  EXPECT_GT(pending, 0);
  EXPECT_TRUE(conn->in_transaction());
  conn->rollback();
  EXPECT_FALSE(repo.get(pending).has_value());
}

TEST_F(PlaylistRepoTest, CoverWritesLeaveTheContentStamp) {
  const int64_t id = repo.create("p");
  repo.set_cover_source(id, QString(" https://img/1.jpg "));
  age(id);

  // Leaving out the fourth argument keeps the stored source URL, while an empty string, as in the
  // next set_cover call, clears it. A cover change renews cover_updated_at and leaves updated_at
  // alone.
  repo.set_cover(id, QString("Solid"), QString("#fff"));
  Row r = row(id);
  EXPECT_EQ(r["cover_kind"].to_text(), "solid");
  EXPECT_EQ(r["cover_value"].to_text(), "#fff");
  EXPECT_EQ(r["cover_source_url"].to_text(), "https://img/1.jpg");
  EXPECT_EQ(r["updated_at"].to_text(), OLD);
  EXPECT_NE(r["cover_updated_at"].to_text(), OLD);

  repo.set_cover(id, QString("auto"), QString("#fff"), QString(""));
  r = row(id);
  EXPECT_EQ(r["cover_value"].to_text(), "");
  EXPECT_EQ(r["cover_source_url"].to_text(), "");
  EXPECT_EQ(r["updated_at"].to_text(), OLD);

  try {
    // Unlike in create, the message quotes the kind after trimming and lowercasing.
    repo.set_cover(id, QString(" Bogus "));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), "未知封面种类: 'bogus'");
  }
  // The ideographic space is trimmed too, so a blank URL is stored as an empty one.
  repo.set_cover_source(id, QString(" \u3000"));
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(row(id)["cover_source_url"].to_text(), "");
  repo.set_cover_source(id, QString("u"), false);
  EXPECT_TRUE(conn->in_transaction());
}

TEST_F(PlaylistRepoTest, ReadsCountMembersAndOrderNamesBytewise) {
  EXPECT_TRUE(repo.list().empty());
  const auto ids = tracks({"a", "b"});
  const int64_t zh = repo.create("中文");
  const int64_t lower = repo.create("apple");
  const int64_t upper = repo.create("Zebra", {.source_type = "device", .external_id = QString("dev")});
  repo.add_tracks(lower, ids);
  std::vector<std::pair<QString, int>> listed;
  for (const auto& p : repo.list()) listed.emplace_back(p.name, p.track_count);
  // Names compare by their bytes: Z is 0x5A, a is 0x61 and 中 begins with 0xE4 in UTF-8, so upper
  // case precedes lower case and Chinese comes last.
  EXPECT_EQ(listed, (std::vector<std::pair<QString, int>>{{"Zebra", 0}, {"apple", 2}, {"中文", 0}}));

  const Playlist got = *repo.get(lower);
  EXPECT_EQ(got.track_count, 2);
  EXPECT_FALSE(got.is_platform());
  EXPECT_EQ(repo.count_tracks(lower), 2);
  EXPECT_TRUE(repo.get(upper)->is_platform());
  EXPECT_EQ(repo.find_by_source("device", "dev")->id, upper);
  // Reads treat an unknown id as absent or empty, not as an error.
  EXPECT_FALSE(repo.get(999).has_value());
  EXPECT_EQ(repo.count_tracks(999), 0);
  EXPECT_TRUE(repo.tracks(999).empty());
  EXPECT_EQ(repo.get(zh)->cover_kind, "auto");
}

// A batch places its tracks as adds one by one would: after the last member, in order, a track
// given again (or already a member) moving to its later place. An id that names no track fails the
// batch at that id; the members before it stay committed, as with a commit per add.
TEST_F(PlaylistRepoTest, ABatchAddPlacesLikeSingleAddsAndKeepsWhatPrecedesAFailure) {
  const auto ids = tracks({"a", "b", "c"});
  const int64_t pid = repo.create("batch");
  repo.add_track(pid, ids[2]);
  // c starts at 0; then a takes 1, b takes 2, a moves to 3 and c to 4. The vacated positions 0 and
  // 1 are not filled again.
  repo.add_tracks(pid, {ids[0], ids[1], ids[0], ids[2]});
  EXPECT_EQ(members(pid), (std::vector<std::pair<QString, int64_t>>{{"b", 2}, {"a", 3}, {"c", 4}}));

  const int64_t other = repo.create("partial");
  EXPECT_THROW(repo.add_tracks(other, {ids[1], ids[0], 999999, ids[2]}), DatabaseConstraintError);
  EXPECT_FALSE(conn->in_transaction());
  // A second connection sees committed rows only, so its count of 2 shows that b and a were really
  // saved.
  auto fresh = connect(appdata.file("corvalen.db"));
  EXPECT_EQ(PlaylistRepo(*fresh).count_tracks(other), 2);
  EXPECT_EQ(members(other), (std::vector<std::pair<QString, int64_t>>{{"b", 0}, {"a", 1}}));
}

TEST_F(PlaylistRepoTest, FindBySourceTakesNumbersAsTheirText) {
  const int64_t id = repo.create("p", {.source_type = "qq", .external_id = QString("123")});
  repo.add_tracks(id, tracks({"a"}));
  const auto found = repo.find_by_source("qq", int64_t{123});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, id);
  // This lookup does not count members: track_count is 0 although a track was added. A caller who
  // needs the number has to use get, list or count_tracks.
  EXPECT_EQ(found->track_count, 0);
  EXPECT_EQ(found->external_id, QString("123"));
  EXPECT_FALSE(repo.find_by_source("netease", int64_t{123}).has_value());
}

TEST_F(PlaylistRepoTest, AdoptExternalIdChecksClashesWithinTheSourceType) {
  const int64_t a = repo.create("a", {.source_type = "qq", .external_id = QString("old")});
  repo.create("b", {.source_type = "qq", .external_id = QString("taken")});
  repo.create("c", {.source_type = "netease", .external_id = QString("new")});
  age(a);
  EXPECT_FALSE(repo.adopt_external_id(999, "x"));
  // Another qq playlist holds this id, so nothing is written, the stamp included. The id "new"
  // belongs to a netease playlist and is therefore free here.
  EXPECT_FALSE(repo.adopt_external_id(a, "taken"));
  EXPECT_EQ(row(a)["external_id"].to_text(), "old");
  EXPECT_EQ(row(a)["updated_at"].to_text(), OLD);
  EXPECT_TRUE(repo.adopt_external_id(a, "new"));
  EXPECT_EQ(row(a)["external_id"].to_text(), "new");
  age(a);
  // Adopting the id the playlist already has is no clash with itself; it succeeds and refreshes
  // updated_at.
  EXPECT_TRUE(repo.adopt_external_id(a, "new"));
  EXPECT_NE(row(a)["updated_at"].to_text(), OLD);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_TRUE(repo.adopt_external_id(a, "newer", false));
  EXPECT_TRUE(conn->in_transaction());
}

TEST_F(PlaylistRepoTest, RenameMarkAndDelete) {
  const auto ids = tracks({"a"});
  const int64_t id = repo.create("p", {.source_type = "qq", .external_id = QString("1")});
  repo.add_track(id, ids[0]);
  // Gives the delete further down an entry to take along.
  conn->execute("INSERT INTO playlist_entries (playlist_id, position, external_track_id) VALUES (?, 0, 'e')",
                {static_cast<long long>(id)});
  conn->commit();
  age(id);
  repo.rename(id, "q");
  EXPECT_EQ(row(id)["name"].to_text(), "q");
  EXPECT_NE(row(id)["updated_at"].to_text(), OLD);
  repo.mark_external_updated(id, false);
  EXPECT_TRUE(conn->in_transaction());
  conn->commit();
  EXPECT_FALSE(row(id)["external_updated_at"].is_null());

  // Deleting a playlist takes its member rows and entries with it, while the library track
  // remains.
  repo.delete_(id);
  EXPECT_FALSE(repo.get(id).has_value());
  EXPECT_TRUE(repo.tracks(id).empty());
  EXPECT_EQ(conn->query_one("SELECT COUNT(*) FROM playlist_entries")->at(0).to_int(), 0);
  EXPECT_EQ(conn->query_one("SELECT COUNT(*) FROM tracks")->at(0).to_int(), 1);
}

TEST_F(PlaylistRepoTest, AddTrackPositions) {
  const auto ids = tracks({"a", "b", "c", "d"});
  const int64_t p = repo.create("p");
  repo.add_track(p, ids[0]);
  EXPECT_EQ(members(p), (std::vector<std::pair<QString, int64_t>>{{"a", 0}}));
  // An explicit position is stored as given, gaps and all. Without one the track goes one past the
  // highest, so d follows 5 with 6.
  repo.add_track(p, ids[1], 1);
  repo.add_track(p, ids[2], 5);
  repo.add_track(p, ids[3]);
  EXPECT_EQ(members(p).back(), (std::pair<QString, int64_t>{"d", 6}));

  const int64_t q = repo.create("q");
  repo.add_track(q, ids[0], 0);
  repo.add_tracks(q, {ids[1], ids[2]});
  conn->execute("UPDATE playlist_tracks SET added_at = ? WHERE playlist_id = ?", {OLD, static_cast<long long>(q)});
  conn->commit();
  repo.add_track(q, ids[0]);  // already a member: moves to the end
  EXPECT_EQ(members(q), (std::vector<std::pair<QString, int64_t>>{{"b", 1}, {"c", 2}, {"a", 3}}));
  EXPECT_EQ(repo.count_tracks(q), 3);
  // The count runs over both playlists: the four newer stamps are the members of p, so a kept its
  // old added_at when it moved within q.
  EXPECT_EQ(conn->query_one("SELECT COUNT(*) FROM playlist_tracks WHERE added_at != ?", {OLD})->at(0).to_int(), 4);

  EXPECT_THROW(repo.add_track(q, 9999), DatabaseConstraintError);
  conn->rollback();
  repo.add_track(q, ids[3], std::nullopt, false);
  EXPECT_TRUE(conn->in_transaction());
}

TEST_F(PlaylistRepoTest, RemoveAndReorder) {
  const auto ids = tracks({"a", "b", "c"});
  const int64_t p = repo.create("p");
  repo.add_tracks(p, ids);
  age(p);
  // Removing a track that is no member drops nothing but still refreshes updated_at.
  repo.remove_track(p, 9999);
  EXPECT_NE(row(p)["updated_at"].to_text(), OLD);
  EXPECT_EQ(repo.count_tracks(p), 3);

  age(p);
  // Each id gets its index in the list as its position. The unknown id uses up index 1 without
  // effect, so a lands on 2, and b, which is not listed, keeps 1.
  repo.reorder(p, {ids[2], 9999, ids[0]});
  EXPECT_EQ(members(p), (std::vector<std::pair<QString, int64_t>>{{"c", 0}, {"b", 1}, {"a", 2}}));
  repo.reorder(p, {ids[2], ids[0]});
  // Now a gets index 1 and shares it with b, so positions are not necessarily unique. Neither
  // reorder call touches updated_at.
  EXPECT_EQ(members(p), (std::vector<std::pair<QString, int64_t>>{{"c", 0}, {"a", 1}, {"b", 1}}));
  EXPECT_EQ(row(p)["updated_at"].to_text(), OLD);
  EXPECT_FALSE(conn->in_transaction());

  // The remaining members keep their positions; the list is not renumbered from 0.
  repo.remove_track(p, ids[2]);
  EXPECT_EQ(members(p), (std::vector<std::pair<QString, int64_t>>{{"a", 1}, {"b", 1}}));
  const Row member = repo.tracks(p)[0];
  // position comes after the track columns, so a change to the columns this query returns has to
  // be reflected here.
  EXPECT_EQ(member.keys().size(), 24);
  EXPECT_EQ(member.keys().last(), "position");
  EXPECT_EQ(member["path"].to_text(), "/lib/a");
}

}  // namespace
}  // namespace corvalen::storage
