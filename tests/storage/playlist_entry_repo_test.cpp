/*
 * Exercises the entry list of a platform playlist and the member tracks derived from it, on a
 * fresh database file for each test. Data moves in three steps: replace stores the outside list,
 * set_matches ties entries to library tracks, and sync_tracks turns the matched entries into
 * members. Each step commits unless told not to, so some tests also look at in_transaction to see
 * whether a call left work pending.
 */
#include "storage/playlist_entry_repo.h"

#include "storage/library_repo.h"
#include "storage/playlist_repo.h"
#include "support/library_db_support.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

namespace corvalen::storage {
namespace {

const QString OLD = QStringLiteral("2000-01-01 00:00:00");

// The title falls back to the external id, and the numeric id stays empty.
EntryPayload item(const QString& ext, const QString& title = {}, int64_t duration = 0) {
  return EntryPayload{ext, title.isEmpty() ? ext : title, "artist", "album", duration, ""};
}

// Members are built in the order written, and that order matters: the repositories need conn,
// while pid and track already write to the database. appdata comes first and is therefore
// destroyed last, after the connection to the file in it.
class PlaylistEntryRepoTest : public ::testing::Test {
 protected:
  test::TempAppData appdata;
  std::unique_ptr<Connection> conn = connect(appdata.file("corvalen.db"));
  PlaylistEntryRepo repo{*conn};
  PlaylistRepo playlists{*conn};
  int64_t pid = playlists.create("平台歌单", {.source_type = "qq", .external_id = QString("1")});
  std::vector<int64_t> track = make_tracks(4);

  std::vector<int64_t> make_tracks(int n) {
    LibraryRepo lib(*conn);
    const int64_t source = lib.add_source("local", "/lib");
    std::vector<domain::Track> list;
    for (int i = 0; i < n; ++i) list.push_back(test::library_track(QString("/lib/%1.mp3").arg(i)));
    lib.upsert_tracks(source, list);
    std::vector<int64_t> ids;
    for (const auto& r : conn->query("SELECT id FROM tracks ORDER BY id")) ids.push_back(r["id"].to_int());
    return ids;
  }
  // (external id, position) in list order.
  std::vector<std::pair<QString, int64_t>> order() {
    std::vector<std::pair<QString, int64_t>> out;
    for (const auto& e : repo.list(pid)) out.emplace_back(e.external_track_id, e.position);
    return out;
  }
  // (track id, position) of the members in sync order.
  std::vector<std::pair<int64_t, int64_t>> members() {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& r : playlists.tracks(pid)) out.emplace_back(r["id"].to_int(), r["position"].to_int());
    return out;
  }
};

// Items are numbered before any is dropped: the second A (index 2) and the empty id (index 3) go,
// and C still gets position 4. Positions may therefore have gaps.
TEST_F(PlaylistEntryRepoTest, ReplaceKeepsFirstOccurrencesAtTheirOutsideIndex) {
  const EntryChange change =
      repo.replace(pid, {item("A", "first A"), item("B"), item("A", "second A"), item(""), item("C")});
  // The three counts are entries added, updated and removed. The total leaves out removals.
  EXPECT_EQ(change, (EntryChange{3, 0, 0}));
  EXPECT_EQ(change.total(), 3);
  EXPECT_EQ(order(), (std::vector<std::pair<QString, int64_t>>{{"A", 0}, {"B", 1}, {"C", 4}}));
  const auto entries = repo.list(pid);
  EXPECT_EQ(entries[0].title, "first A");
  EXPECT_EQ(entries[0].match_status, "unmatched");
  EXPECT_FALSE(entries[0].track_id.has_value());
  EXPECT_LT(entries[0].id, entries[1].id);
  EXPECT_LT(entries[1].id, entries[2].id);
  EXPECT_FALSE(conn->in_transaction());
}

TEST_F(PlaylistEntryRepoTest, RepeatedReplaceUpdatesInPlaceAndKeepsMatches) {
  repo.replace(pid, {item("A"), item("B"), item("C")});
  repo.set_matches(pid, {{"A", track[0]}, {"C", track[2]}});
  const auto before = repo.list(pid);

  // An identical list still counts as three updates, though ids, matches and contents come back
  // unchanged.
  EXPECT_EQ(repo.replace(pid, {item("A"), item("B"), item("C")}), (EntryChange{0, 3, 0}));
  EXPECT_EQ(repo.list(pid), before);

  EntryPayload moved = item("C", "C renamed", 1000);
  moved.external_numeric_id = "77";
  // C and A are found again by external id (2 updated), D is new (1 added) and B is gone (1
  // removed). C keeps its row id and its match although title, duration and position change.
  EXPECT_EQ(repo.replace(pid, {moved, item("D"), item("A")}), (EntryChange{1, 2, 1}));
  const auto after = repo.list(pid);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].external_track_id, "C");
  EXPECT_EQ(after[0].id, before[2].id);
  EXPECT_EQ(after[0].title, "C renamed");
  EXPECT_EQ(after[0].duration_ms, 1000);
  EXPECT_EQ(after[0].external_numeric_id, "77");
  EXPECT_TRUE(after[0].matched());
  EXPECT_EQ(after[0].track_id, track[2]);
  EXPECT_EQ(order(), (std::vector<std::pair<QString, int64_t>>{{"C", 0}, {"D", 1}, {"A", 2}}));
}

TEST_F(PlaylistEntryRepoTest, EmptyListRemovesEveryEntryAndThenEveryMember) {
  repo.replace(pid, {item("A"), item("B")});
  repo.set_matches(pid, {{"A", track[0]}, {"B", track[1]}});
  repo.sync_tracks(pid);
  ASSERT_EQ(members().size(), 2u);
  // Emptying the entries leaves the two member rows alone; they go only with the next sync_tracks,
  // whose pair is (added or moved, removed).
  const EntryChange change = repo.replace(pid, {});
  EXPECT_EQ(change, (EntryChange{0, 0, 2}));
  EXPECT_EQ(change.total(), 0);
  EXPECT_EQ(repo.sync_tracks(pid), (std::pair<int, int>{0, 2}));
  EXPECT_TRUE(members().empty());
}

TEST_F(PlaylistEntryRepoTest, NumericIdTakesDigitsOfAnyScript) {
  repo.replace(pid, {item("A")});
  struct Case {
    std::optional<QString> value;
    bool stored;
    QString expected;
  };
  // Surrounding white space is cut, the ideographic space included, and digits are stored as
  // written, not converted to ASCII. Superscript two passes as a digit; the Roman numeral twelve,
  // a sign or a letter gets the value refused.
  const std::vector<Case> cases = {
      {QString(" 123 "), true, "123"}, {QString("\u3000１２３\t"), true, "１２３"},
      {QString("٣٤"), true, "٣٤"},     {QString("12a"), false, ""},
      {QString(""), false, ""},        {QString("   "), false, ""},
      {std::nullopt, false, ""},       {QString("1²"), true, "1²"},
      {QString("Ⅻ"), false, ""},       {QString("-1"), false, ""},
  };
  for (const auto& c : cases) {
    conn->execute("UPDATE playlist_entries SET external_numeric_id = ''");  // pending, to see commits
    const bool result = repo.set_external_numeric_id(pid, "A", c.value);
    EXPECT_EQ(result, c.stored) << c.value.value_or("<none>").toStdString();
    // The UPDATE above opens a transaction. An accepted value commits it along with its own write,
    // while a refused one leaves it open, which is why the loop commits at its end.
    EXPECT_EQ(conn->in_transaction(), !c.stored) << c.value.value_or("<none>").toStdString();
    EXPECT_EQ(repo.list(pid)[0].external_numeric_id, c.expected);
    conn->commit();
  }
  conn->execute("UPDATE playlist_entries SET external_numeric_id = ''");
  // A valid number for an entry that does not exist also returns false, yet here the pending work
  // is committed: the result alone does not tell whether a transaction is still open.
  EXPECT_FALSE(repo.set_external_numeric_id(pid, "missing", QString("5")));
  EXPECT_FALSE(conn->in_transaction());
}

TEST_F(PlaylistEntryRepoTest, SetMatchesRewritesEveryEntry) {
  const int64_t other = playlists.create("other");
  repo.replace(other, {item("X")});
  repo.replace(pid, {item("A"), item("B"), item("C")});
  // The result is the number of entries in the playlist, not of matches: X is no entry here and is
  // ignored, and C is written as unmatched. The X of the other playlist stays as it was.
  EXPECT_EQ(repo.set_matches(pid, {{"A", track[0]}, {"B", track[1]}, {"X", track[3]}}), 3);
  EXPECT_EQ(repo.counts(pid), (std::pair<int, int>{3, 2}));
  EXPECT_EQ(repo.counts(other), (std::pair<int, int>{1, 0}));

  // A map without A and B clears their earlier matches, so a caller has to pass the complete set
  // each time.
  EXPECT_EQ(repo.set_matches(pid, {{"X", track[3]}}), 3);
  for (const auto& e : repo.list(pid)) {
    EXPECT_EQ(e.match_status, "unmatched");
    EXPECT_FALSE(e.track_id.has_value());
  }
  EXPECT_THROW(repo.set_matches(pid, {{"A", 99999}}), DatabaseConstraintError);
  conn->rollback();
  EXPECT_EQ(repo.counts(999), (std::pair<int, int>{0, 0}));
}

TEST_F(PlaylistEntryRepoTest, EntryOfADeletedTrackCountsAsUnmatched) {
  repo.replace(pid, {item("A"), item("B")});
  repo.set_matches(pid, {{"A", track[0]}, {"B", track[1]}});
  repo.sync_tracks(pid);
  // The deletion leaves the status text as it was, so matched() and counts go by more than that
  // text.
  conn->execute("DELETE FROM tracks WHERE id = ?", {static_cast<long long>(track[0])});
  conn->commit();
  const auto entries = repo.list(pid);
  EXPECT_EQ(entries[0].match_status, "matched");
  EXPECT_FALSE(entries[0].matched());
  EXPECT_EQ(repo.counts(pid), (std::pair<int, int>{2, 1}));
  // The member row already went with the track, so there is nothing left to remove, and the member
  // of B keeps position 1.
  EXPECT_EQ(repo.sync_tracks(pid), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(members(), (std::vector<std::pair<int64_t, int64_t>>{{track[1], 1}}));
}

TEST_F(PlaylistEntryRepoTest, SyncTracksDerivesMembershipFromMatchedEntries) {
  repo.replace(pid, {item("A"), item("B"), item("C"), item("D")});
  repo.set_matches(pid, {{"A", track[0]}, {"C", track[0]}, {"D", track[2]}});
  playlists.add_track(pid, track[3]);  // added by hand: no entry backs it
  // A and C share track[0], which becomes one member at the earlier position 0; D passes on its
  // entry's position 3. The two inserts count 2 and the removal of track[3] counts 1.
  EXPECT_EQ(repo.sync_tracks(pid), (std::pair<int, int>{2, 1}));
  EXPECT_EQ(members(), (std::vector<std::pair<int64_t, int64_t>>{{track[0], 0}, {track[2], 3}}));

  conn->execute("UPDATE playlists SET updated_at = ? WHERE id = ?", {OLD, static_cast<long long>(pid)});
  conn->execute("UPDATE playlist_tracks SET added_at = ?", {OLD});
  conn->commit();
  // Nothing differs, so both counts are zero, but updated_at is refreshed all the same.
  EXPECT_EQ(repo.sync_tracks(pid), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(members(), (std::vector<std::pair<int64_t, int64_t>>{{track[0], 0}, {track[2], 3}}));
  EXPECT_NE(
      conn->query_one("SELECT updated_at FROM playlists WHERE id = ?", {static_cast<long long>(pid)})->at(0).to_text(),
      OLD);

  // D moves to the front: its member is updated in place.
  repo.replace(pid, {item("D"), item("A"), item("B"), item("C")});
  // track[2] goes from 3 to 0 and track[0] from 0 to 1, which counts as two changes.
  EXPECT_EQ(repo.sync_tracks(pid), (std::pair<int, int>{2, 0}));
  EXPECT_EQ(members(), (std::vector<std::pair<int64_t, int64_t>>{{track[2], 0}, {track[0], 1}}));
  EXPECT_EQ(conn->query_one("SELECT COUNT(*) FROM playlist_tracks WHERE added_at = ?", {OLD})->at(0).to_int(), 2);
}

TEST_F(PlaylistEntryRepoTest, ImportWithoutCommitRollsBackAsOne) {
  repo.replace(pid, {item("A")});
  repo.set_matches(pid, {{"A", track[0]}});
  repo.sync_tracks(pid);
  const auto entries = repo.list(pid);
  const auto before_members = members();

  // Each step reads the uncommitted result of the one before it on the same connection, so B is
  // the sole member before anything is saved, and one rollback undoes all three.
  repo.replace(pid, {item("B"), item("C")}, false);
  repo.set_matches(pid, {{"B", track[1]}}, false);
  repo.sync_tracks(pid, false);
  EXPECT_TRUE(conn->in_transaction());
  EXPECT_EQ(members(), (std::vector<std::pair<int64_t, int64_t>>{{track[1], 0}}));
  conn->rollback();
  EXPECT_EQ(repo.list(pid), entries);
  EXPECT_EQ(members(), before_members);
}

}  // namespace
}  // namespace corvalen::storage
