/*
 * Runs LibraryRepo against a database file in a temporary folder and reads the results back,
 * partly through the repo and partly by plain SQL on the same connection. The fixture opens that
 * connection and builds the repo on it; tests add a source first, since tracks are stored under a
 * source's id. Many tests then ask whether a transaction is still open, because the repo's writes
 * are expected to commit themselves. Tests that need another connection's view open a second one
 * on the same file. Search and folder filters are checked by parameterised suites, where each case
 * gets a fresh fixture.
 */
#include "storage/library_repo.h"

#include "support/library_db_support.h"
#include "support/temp_appdata.h"

#include <gtest/gtest.h>

#include <set>

namespace corvalen::storage {
namespace {

using test::library_track;

class LibraryRepoTest : public ::testing::Test {
 protected:
  // The order of these four members matters: each is initialised from the one above it, and they
  // are destroyed in reverse, so the connection goes before the temporary folder that holds its
  // file.
  test::TempAppData appdata;
  std::filesystem::path db = appdata.file("corvalen.db");
  std::unique_ptr<Connection> conn = connect(db);
  LibraryRepo repo{*conn};

  // The statement has to yield a row whose first column is a number, as the result is dereferenced
  // unchecked. COUNT(*) without GROUP BY yields one even for an empty table.
  int64_t count(const char* sql) { return conn->query_one(sql)->at(0).to_int(); }
  // The ids of rows, in order.
  static std::vector<int64_t> ids(const std::vector<Row>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r["id"].to_int());
    return out;
  }
  // The paths of rows, as a set.
  static std::set<QString> path_set(const std::vector<Row>& rows) {
    // A set drops order and duplicates, so a test that cares about either compares ids or counts
    // rows instead.
    std::set<QString> out;
    for (const auto& r : rows) out.insert(r["path"].to_text());
    return out;
  }
  // Stores tracks with the given paths (titles = paths) in one source; returns their ids in order.
  std::vector<int64_t> store(const QStringList& paths, int64_t source = 0) {
    // Source 0 stands for "none given". add_source returns the id of a folder it already knows, so
    // repeated calls without a source all fill the same "/lib".
    if (!source) source = repo.add_source("local", "/lib");
    std::vector<domain::Track> tracks;
    for (const auto& p : paths) tracks.push_back(library_track(p, p));
    repo.upsert_tracks(source, tracks);
    std::vector<int64_t> out;
    // Looked up by path and source together, since the same path may be stored under two sources.
    for (const auto& p : paths)
      out.push_back(
          conn->query_one("SELECT id FROM tracks WHERE path = ? AND source_id = ?", {p, source})->at(0).to_int());
    return out;
  }
};

TEST_F(LibraryRepoTest, SourcesAreKeyedByProviderAndExactRootPath) {
  const int64_t a = repo.add_source("local", "D:/Music");
  EXPECT_EQ(repo.add_source("local", "D:/Music"), a);
  // The root path is compared as text: the same folder spelled with the other separator becomes a
  // source of its own.
  const int64_t b = repo.add_source("local", "D:\\Music");
  EXPECT_NE(b, a);
  const int64_t manual = repo.add_source("manual", MANUAL_ROOT_PATH);
  // Three rows for four calls: the repeated "D:/Music" gave back its row instead of adding one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_sources"), 3);
  EXPECT_FALSE(conn->in_transaction());

  conn->execute("UPDATE music_sources SET status = 'gone' WHERE id = ?", {static_cast<long long>(a)});
  conn->commit();
  // The source marked gone is left out, and so is the manual one, which is listed only when asked
  // for by its provider, as at the end of this test.
  EXPECT_EQ(repo.sources(), (std::vector<Source>{{b, "local", "D:\\Music"}}));
  EXPECT_EQ(repo.add_source("local", "D:/Music"), a);  // marked active again
  EXPECT_EQ(repo.sources().size(), 2u);

  // A folder active already is not written again (a rescan waits for no commit there), and what
  // the caller left open is committed all the same.
  const std::unique_ptr<Connection> other = connect(db);
  // Read on a second connection, where a commit made through conn shows as a changed number. An
  // equal number later therefore means that nothing was committed in between.
  const int64_t seen = other->data_version();
  EXPECT_EQ(repo.add_source("local", "D:/Music"), a);
  EXPECT_EQ(other->data_version(), seen);
  // Leaves a write pending on purpose: add_source has nothing of its own to write for an active
  // folder, yet must still close this transaction.
  conn->execute("UPDATE music_sources SET last_scan_at = 'then' WHERE id = ?", {static_cast<long long>(b)});
  EXPECT_EQ(repo.add_source("local", "D:/Music"), a);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_NE(other->data_version(), seen);
  EXPECT_EQ(repo.sources("manual"), (std::vector<Source>{{manual, "manual", "<手动添加>"}}));
}

TEST_F(LibraryRepoTest, RemoveSourceTakesItsTracksAndMemberships) {
  const int64_t keep = repo.add_source("local", "/keep");
  const auto gone_ids = store({"/lib/a.mp3", "/lib/b.mp3"});
  store({"/keep/c.mp3"}, keep);
  conn->execute("INSERT INTO playlists (id, name) VALUES (1, 'p')");
  conn->execute("INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (1, ?, 0)",
                {static_cast<long long>(gone_ids[0])});
  // Committed here so that the transaction check below speaks of remove_source alone.
  conn->commit();
  const int64_t source = conn->query_one("SELECT source_id FROM tracks WHERE path = '/lib/a.mp3'")->at(0).to_int();

  repo.remove_source(source);
  // An id that no source has is accepted and removes nothing.
  repo.remove_source(9999);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(path_set(repo.tracks()), (std::set<QString>{"/keep/c.mp3"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_tracks"), 0);
}

// A track with every field set.
domain::Track full_track() {
  domain::Track full = library_track("/lib/晴天.flac", "晴天", "周杰伦", "叶惠美");
  full.ext = ".flac";
  full.size = 1234;
  full.track_number = 3;
  full.year = 2003;
  full.duration_ms = 269000;
  // The quotes and the backslash in the second name need escaping in JSON, so artists_json shows
  // whether they are written correctly.
  full.artists = {"周杰伦", "A \"B\"\\"};
  full.album_artist = "周杰伦";
  // A quarter is exact in binary, so the stored number can be compared with plain equality.
  full.mtime = 1700000000.25;
  return full;
}

TEST_F(LibraryRepoTest, UpsertWritesTheRowAsScanned) {
  const int64_t source = repo.add_source("local", "/lib");
  domain::Track full = full_track();
  const domain::Track bare = library_track("/lib/bare.mp3", "bare");

  EXPECT_EQ(repo.upsert_tracks(source, {full, bare}), 2);
  EXPECT_FALSE(conn->in_transaction());
  // Both tracks come from library_track with the same digest, so one lookup returns the two rows.
  auto a = repo.find_by_sha(full.sha256);
  ASSERT_EQ(a.size(), 2u);
  // The lookup promises no order here, so the rows are told apart by path.
  const Row& f = a[0]["path"].to_text() == full.path ? a[0] : a[1];
  const Row& b = a[0]["path"].to_text() == full.path ? a[1] : a[0];
  EXPECT_EQ(f["source_id"].to_int(), source);
  EXPECT_EQ(f["format"].to_text(), ".flac");
  EXPECT_EQ(f["size"].to_int(), 1234);
  EXPECT_EQ(f["title"].to_text(), "晴天");
  EXPECT_EQ(f["artist"].to_text(), "周杰伦");
  EXPECT_EQ(f["album"].to_text(), "叶惠美");
  EXPECT_EQ(f["track_number"].to_int(), 3);
  EXPECT_EQ(f["year"].to_int(), 2003);
  EXPECT_EQ(f["duration_ms"].to_int(), 269000);
  // The list is stored as JSON text with a space after the comma and with non-ASCII names left as
  // they are.
  EXPECT_EQ(f["artists_json"].to_text(), R"(["周杰伦", "A \"B\"\\"])");
  EXPECT_EQ(f["album_artist"].to_text(), "周杰伦");
  EXPECT_EQ(f["mtime"].to_real(), 1700000000.25);
  EXPECT_EQ(f["convert_status"].to_text(), "none");
  // Fields that were never set differ in what they store: year and album artist become null, while
  // the artist list becomes an empty JSON list and duration and mtime become zero.
  EXPECT_TRUE(b["year"].is_null());
  EXPECT_TRUE(b["album_artist"].is_null());
  EXPECT_EQ(b["artists_json"].to_text(), "[]");
  EXPECT_EQ(b["duration_ms"].to_int(), 0);
  EXPECT_EQ(b["mtime"].to_real(), 0.0);
}

TEST_F(LibraryRepoTest, RescanKeepsIdentityAndConversionState) {
  const int64_t source = repo.add_source("local", "/lib");
  domain::Track t = library_track("/lib/a.ncm", "old");
  t.ext = ".ncm";
  t.mtime = 5.0;
  repo.upsert_tracks(source, {t});
  const int64_t id = repo.tracks()[0]["id"].to_int();
  repo.set_convert_status(id, "done", QString("/lib/a.flac"));
  // Set far back so that a renewed scan time is sure to differ, however quickly the test runs.
  conn->execute("UPDATE tracks SET scanned_at = '2000-01-01 00:00:00'");
  conn->commit();

  t.title = "new";
  t.ext = ".mp3";
  t.size = 999;
  // Zero is written like any other time: the 5.0 of the first scan must not survive it.
  t.mtime = 0.0;
  EXPECT_EQ(repo.upsert_tracks(source, {t}), 1);
  const Row row = repo.tracks()[0];
  EXPECT_EQ(row["id"].to_int(), id);
  EXPECT_EQ(row["title"].to_text(), "new");
  EXPECT_EQ(row["size"].to_int(), 999);
  // The format stays that of the first scan although the track now says ".mp3"; title, size and
  // mtime follow the new scan.
  EXPECT_EQ(row["format"].to_text(), ".ncm");
  EXPECT_EQ(row["mtime"].to_real(), 0.0);
  EXPECT_EQ(row["convert_status"].to_text(), "done");
  EXPECT_EQ(row["converted_path"].to_text(), "/lib/a.flac");
  EXPECT_NE(row["scanned_at"].to_text(), "2000-01-01 00:00:00");

  // A status set without a path clears the path stored earlier, so a failed conversion does not
  // keep pointing at the old result.
  repo.set_convert_status(id, "failed");
  EXPECT_TRUE(repo.tracks()[0]["converted_path"].is_null());
  // An empty batch is allowed: it reports 0 and leaves no transaction open.
  EXPECT_EQ(repo.upsert_tracks(source, {}), 0);
  EXPECT_FALSE(conn->in_transaction());
}

// A row gives back the stamp it was written with; a row written without one, or read without the
// stamp columns, gives none.
TEST_F(LibraryRepoTest, StoredStampIsTheOneTheRowWasWrittenWith) {
  const int64_t source = repo.add_source("local", "/lib");
  domain::Track stamped = library_track("/lib/stamped.mp3", "stamped");
  // The stamp's size is the track's own size column.
  stamped.stamp = FileStamp{stamped.size, 1'700'000'000'123'456'789, 77, 1'700'000'001'000'000'001};
  const domain::Track unstamped = library_track("/lib/unstamped.mp3", "unstamped");
  repo.upsert_tracks(source, {stamped, unstamped});
  for (const Row& row : repo.tracks()) {
    SCOPED_TRACE(row["path"].to_text().toStdString());
    const bool has_stamp = row["path"].to_text() == stamped.path;
    // The nanosecond values lie above 2^53, so a detour through a double would lose their last
    // digits and fail this comparison.
    EXPECT_EQ(stored_stamp(row), has_stamp ? stamped.stamp : std::nullopt);
  }
  // Either row will do: without the stamp columns, even the stamped one must give no stamp, not an
  // error.
  EXPECT_EQ(stored_stamp(*conn->query_one("SELECT sha256, size FROM tracks")), std::nullopt);
}

TEST_F(LibraryRepoTest, FileStampsAreThoseOfTheSourcesStampedRows) {
  const int64_t source = repo.add_source("local", "/lib");
  domain::Track full = full_track();
  // The first number has to equal full.size, because a stamp read back takes its size from the
  // track's size column. The negative number must come back with its sign.
  full.stamp = FileStamp{1234, 1700000000250000000, -5, 1700000001000000001};
  domain::Track bare = library_track("/lib/bare.mp3", "bare");
  bare.stamp = FileStamp{100, 1, 2, 3};
  const domain::Track unstamped = library_track("/lib/old.mp3", "old");
  repo.upsert_tracks(source, {full, unstamped, bare});
  // The same path in another source with another stamp. The stamps are keyed by path alone, so a
  // query that missed the source condition could return 4, 5, 6 for bare.
  domain::Track elsewhere = bare;
  elsewhere.stamp = FileStamp{100, 4, 5, 6};
  repo.upsert_tracks(repo.add_source("local", "/other"), {elsewhere});
  EXPECT_EQ(repo.source_rows(source).stamps,
            (QHash<QString, FileStamp>{{full.path, *full.stamp}, {bare.path, *bare.stamp}}));
}

TEST_F(LibraryRepoTest, TracksWithTheirRowsStampOnlyHaveTheirScanTimeMoved) {
  // More unchanged tracks than one statement takes, one whose file changed, one read without a
  // stamp to keep, a stored row the call leaves out and the same path in another source.
  const int64_t source = repo.add_source("local", "/lib");
  const int64_t other = repo.add_source("local", "/other");
  std::vector<domain::Track> tracks;
  for (int i = 0; i < 250; ++i) {
    tracks.push_back(library_track(QString("/lib/%1.mp3").arg(i)));
    // The numbers differ from track to track, so a stamp matched to the wrong row would not go
    // unnoticed.
    tracks.back().stamp = FileStamp{tracks.back().size, 1700000000000000000 + i, 1000 + i, 1700000000000000000 + i};
  }
  repo.upsert_tracks(source, tracks);
  repo.upsert_tracks(source, {library_track("/lib/left-out.mp3")});
  repo.upsert_tracks(other, {tracks[7]});
  conn->execute("UPDATE tracks SET scanned_at = '2000-01-01 00:00:00'");
  conn->commit();

  // Taken before the tracks are altered: upsert_tracks compares each track's stamp with this map
  // to tell which rows need writing.
  const QHash<QString, FileStamp> stored = repo.source_rows(source).stamps;
  tracks[120].title = "changed";
  // One nanosecond is enough to make the file count as changed, so the whole row is written, new
  // title included.
  tracks[120].stamp->mtime_ns += 1;
  tracks[121].title = "read with a warning";
  // With no stamp there is nothing to compare, so this row is written in full too, and its stored
  // stamp is dropped.
  tracks[121].stamp.reset();
  tracks[122].title = "ignored: a file with its stamp is the file its row was read from";
  // The result counts rows that were only moved as well as those rewritten: 248 with an unchanged
  // stamp plus tracks 120 and 121.
  EXPECT_EQ(repo.upsert_tracks(source, tracks, &stored), 250);
  EXPECT_FALSE(conn->in_transaction());
  // The two rows still carrying the old time are "/lib/left-out.mp3" and the copy of "/lib/7.mp3"
  // in the other source.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE scanned_at = '2000-01-01 00:00:00'"), 2);
  const auto moved = [&](int64_t id) {
    return conn
        ->query_one("SELECT COUNT(*) FROM tracks WHERE source_id = ? AND scanned_at <> '2000-01-01 00:00:00'",
                    {static_cast<long long>(id)})
        ->at(0)
        .to_int();
  };
  EXPECT_EQ(moved(source), 250);
  EXPECT_EQ(moved(other), 0);
  const auto title = [&](const char* path) {
    // The path alone finds the right row for 120 to 122; only "/lib/7.mp3" is stored in both
    // sources.
    return conn->query_one("SELECT title FROM tracks WHERE path = ?", {QString(path)})->at(0).to_text();
  };
  EXPECT_EQ(title("/lib/120.mp3"), "changed");
  EXPECT_EQ(title("/lib/121.mp3"), "read with a warning");
  EXPECT_EQ(title("/lib/122.mp3"), "t");
  EXPECT_FALSE(repo.source_rows(source).stamps.contains("/lib/121.mp3"));
}

TEST_F(LibraryRepoTest, BatchBecomesVisibleToOtherConnectionsAtItsCommit) {
  const int64_t source = repo.add_source("local", "/lib");
  // Opened before the batch is written, so it has to notice a commit made after it connected.
  auto reader = connect_readonly(db);
  repo.upsert_tracks(source, {library_track("/lib/1.mp3"), library_track("/lib/2.mp3")});
  EXPECT_EQ(LibraryRepo(*reader).tracks().size(), 2u);
}

TEST_F(LibraryRepoTest, FailedBatchCommitsNothingAndLeavesItsStatementsPending) {
  const int64_t source = repo.add_source("local", "/lib");
  repo.upsert_tracks(source, {library_track("/lib/kept.mp3")});
  conn->execute("DELETE FROM tracks");  // the caller's own pending write
  // No source has the id 9999, so the insert breaks a constraint. The exception must leave the
  // transaction open, so that the caller decides what becomes of its own DELETE.
  EXPECT_THROW(repo.upsert_tracks(9999, {library_track("/lib/x.mp3")}), DatabaseConstraintError);
  EXPECT_TRUE(conn->in_transaction());
  conn->rollback();
  // The kept track is back, which shows that the failed batch did not commit the pending DELETE
  // along the way.
  EXPECT_EQ(path_set(repo.tracks()), (std::set<QString>{"/lib/kept.mp3"}));
}

TEST_F(LibraryRepoTest, SourceRowsAreThoseOfOneSourceByExactPath) {
  const int64_t other = repo.add_source("local", "/other");
  store({"/other/x.mp3"}, other);
  store({"/lib/A.mp3", "/lib/b.mp3"});
  // Returns the id of the source that store() has just created; no second one is added.
  const int64_t source = repo.add_source("local", "/lib");

  // The source's rows whose path (exact text) is not present go.
  const auto prune = [&](const QSet<QString>& present) {
    std::vector<int64_t> stale;
    // The ids are gathered first and deleted after the loop, in one call. When nothing is stale
    // that call gets an empty list and deletes nothing.
    for (const auto& [id, path] : repo.source_rows(source).rows)
      if (!present.contains(path)) stale.push_back(id);
    repo.delete_tracks(stale);
    return stale.size();
  };
  EXPECT_EQ(prune({"/lib/A.mp3", "/lib/b.mp3"}), 0u);
  // "/lib/a.mp3" does not stand for the stored "/lib/A.mp3", so that row is stale: case counts
  // here.
  EXPECT_EQ(prune({"/lib/a.mp3", "/lib/b.mp3"}), 1u);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(path_set(repo.tracks()), (std::set<QString>{"/lib/b.mp3", "/other/x.mp3"}));
  // With nothing present the source loses its last row, while the other source's row stays.
  EXPECT_EQ(prune({}), 1u);
  EXPECT_EQ(path_set(repo.tracks()), (std::set<QString>{"/other/x.mp3"}));
}

TEST_F(LibraryRepoTest, DefaultOrderIgnoresAsciiCaseAndBreaksTiesById) {
  const int64_t source = repo.add_source("local", "/lib");
  repo.upsert_tracks(source, {
                                 library_track("/1", "b", "beta", "x"),
                                 library_track("/2", "a", "Beta", "x"),
                                 library_track("/3", "A", "beta", "X"),
                                 library_track("/4", "z", "ALPHA", ""),
                             });
  // ALPHA comes first, then the three betas, whose albums are equal without case. Their titles put
  // a and A before b, and rows 2 and 3, equal in everything, fall back to their ids.
  const std::vector<int64_t> expected = {4, 2, 3, 1};
  EXPECT_EQ(ids(repo.tracks()), expected);
  // Without a sort key the descending flag has no effect.
  EXPECT_EQ(ids(repo.tracks({.descending = true})), expected);
  EXPECT_EQ(ids(repo.tracks({.order_by = "title"})), (std::vector<int64_t>{2, 3, 1, 4}));
  // Descending turns the ties round as well: 3 now stands before 2.
  EXPECT_EQ(ids(repo.tracks({.order_by = "title", .descending = true})), (std::vector<int64_t>{4, 1, 3, 2}));
}

TEST_F(LibraryRepoTest, NumericKeysSortWithoutCollation) {
  const int64_t source = repo.add_source("local", "/lib");
  std::vector<domain::Track> tracks;
  for (int64_t d : {300, 100, 300, 200}) {
    // The running number keeps the paths distinct: the two tracks of 300 become "/300-0" and
    // "/300-2" and so stay two rows, with ids 1 and 3.
    tracks.push_back(library_track(QString("/%1-%2").arg(d).arg(tracks.size())));
    tracks.back().duration_ms = d;
  }
  repo.upsert_tracks(source, tracks);
  EXPECT_EQ(ids(repo.tracks({.order_by = "duration", .descending = true})), (std::vector<int64_t>{3, 1, 4, 2}));
  EXPECT_EQ(ids(repo.tracks({.order_by = "duration"})), (std::vector<int64_t>{2, 4, 1, 3}));
}

TEST_F(LibraryRepoTest, UnknownSortKeyFailsBeforeAnyStatement) {
  // Keys are matched with their case, and an empty key is an error too, not a request for the
  // default order.
  for (const QString key : {"xyz", "Artist", ""}) {
    try {
      repo.tracks({.order_by = key});
      // Reached only when no exception was thrown; without it the test would pass silently.
      ADD_FAILURE() << key.toStdString();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()),
                "未知排序键: '" + key +
                    "'（可用: ['album', 'artist', 'directory', 'duration', 'format', 'mtime', 'title']）");
    }
  }
}

// A case names the expected tracks by title, so the titles stored by the test have to differ from
// one another.
struct SearchCase {
  const char* search;
  std::set<QString> titles;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SearchCase.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << '"' << c.search << '"'; }

class LibrarySearch : public LibraryRepoTest, public ::testing::WithParamInterface<SearchCase> {};

// The tracks come in pairs that a wildcard would confuse: "50%" as a pattern would also find "500
// miles", and "a_b" would also find "axb". Track 8 is the one that "_" can reach only through its
// path.
TEST_P(LibrarySearch, MatchesLiterallyInTitleArtistAlbumOrPath) {
  const int64_t source = repo.add_source("local", "/lib");
  repo.upsert_tracks(source, {
                                 library_track("/lib/1.mp3", "50% off"),
                                 library_track("/lib/2.mp3", "500 miles"),
                                 library_track("/lib/3.mp3", "a_b"),
                                 library_track("/lib/4.mp3", "axb"),
                                 library_track("/lib/5.mp3", "wow!"),
                                 library_track("/lib/6.mp3", "wow", "ABC"),
                                 library_track("/lib/7.mp3", "t7", "", "Ärger"),
                                 library_track("/lib/folder_x/8.mp3", "t8"),
                             });
  std::set<QString> titles;
  for (const auto& r : repo.tracks({.search = QString::fromUtf8(GetParam().search)}))
    titles.insert(r["title"].to_text());
  EXPECT_EQ(titles, GetParam().titles);
}

// Has to list the titles stored in the test above; a track added there is missing from the blank
// searches until it is added here.
const std::set<QString> ALL_TITLES = {"50% off", "500 miles", "a_b", "axb", "wow!", "wow", "t7", "t8"};

// A search of blanks alone, the ideographic space included, filters nothing, and blanks around a
// word are cut off. Case is ignored for ASCII letters only: "abc" finds the artist "ABC", but
// "ärger" does not find "Ärger".
INSTANTIATE_TEST_SUITE_P(Cases, LibrarySearch,
                         ::testing::Values(SearchCase{"", ALL_TITLES}, SearchCase{" \t\u3000", ALL_TITLES},
                                           SearchCase{"50%", {"50% off"}}, SearchCase{"a_b", {"a_b"}},
                                           SearchCase{"_", {"a_b", "t8"}}, SearchCase{"!", {"wow!"}},
                                           SearchCase{"wow!", {"wow!"}}, SearchCase{"abc", {"wow"}},
                                           SearchCase{"\u3000ABC ", {"wow"}}, SearchCase{"ärger", {}},
                                           SearchCase{"Ärger", {"t7"}}, SearchCase{"folder_x", {"t8"}},
                                           SearchCase{"%", {"50% off"}}));

struct FolderCase {
  // Becomes part of the test's name, so it must be unique and hold no spaces or punctuation.
  const char* name;
  // Prefixes admit everything below a folder, exact only what lies directly in it. No value means
  // that the list was not given; an empty list was given and admits nothing.
  std::optional<QStringList> prefixes;
  std::optional<QStringList> exact;
  std::set<QString> paths;
};
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

// Holds neighbours that merely begin like a folder ("Music2", the emoji folder with an x), both
// separators, a folder differing only in case, and characters that take two UTF-16 units.
const QStringList FOLDER_PATHS = {
    "D:\\Music\\a.mp3",  "D:\\Music/a2.mp3",   "D:/Music/a3.mp3", "D:\\Music\\sub\\b.mp3", "D:\\Music\\sub/c.mp3",
    "D:\\Music2\\x.mp3", "D:\\music\\low.mp3", "/音乐/🎵🎶🎸/y.mp3", "/音乐/🎵🎶🎸/d/z.mp3",     "/音乐/🎵🎶🎸x/w.mp3",
};

class LibraryFolderFilter : public LibraryRepoTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(LibraryFolderFilter, AdmitsExactlyTheFolderTree) {
  store(FOLDER_PATHS);
  const auto& c = GetParam();
  EXPECT_EQ(path_set(repo.tracks({.path_prefixes = c.prefixes, .exact_dirs = c.exact})), c.paths);
  // All the paths were stored, so one absent from the result was filtered out and not lost on the
  // way in.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), FOLDER_PATHS.size());
}

// In "Directly", "sub/c.mp3" passes because the rest after "D:\Music\" holds no further backslash,
// the separator that matched; "sub\b.mp3" holds one and is out. Given both lists, a track needs to
// satisfy only one of them.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryFolderFilter,
    ::testing::Values(
        FolderCase{"NoFilter", std::nullopt, std::nullopt, std::set<QString>(FOLDER_PATHS.begin(), FOLDER_PATHS.end())},
        FolderCase{"EmptyPrefixes", QStringList{}, std::nullopt, {}},
        FolderCase{"BothEmpty", QStringList{}, QStringList{}, {}},
        FolderCase{"Below",
                   QStringList{"D:\\Music"},
                   std::nullopt,
                   {"D:\\Music\\a.mp3", "D:\\Music/a2.mp3", "D:\\Music\\sub\\b.mp3", "D:\\Music\\sub/c.mp3"}},
        FolderCase{"BelowWithTrailingSeparators",
                   QStringList{"D:\\Music\\/"},
                   std::nullopt,
                   {"D:\\Music\\a.mp3", "D:\\Music/a2.mp3", "D:\\Music\\sub\\b.mp3", "D:\\Music\\sub/c.mp3"}},
        FolderCase{"BelowIsCaseSensitive", QStringList{"D:\\music"}, std::nullopt, {"D:\\music\\low.mp3"}},
        FolderCase{"Directly",
                   std::nullopt,
                   QStringList{"D:\\Music"},
                   {"D:\\Music\\a.mp3", "D:\\Music/a2.mp3", "D:\\Music\\sub/c.mp3"}},
        FolderCase{"BelowOutsideBmp", QStringList{"/音乐/🎵🎶🎸"}, std::nullopt, {"/音乐/🎵🎶🎸/y.mp3", "/音乐/🎵🎶🎸/d/z.mp3"}},
        FolderCase{"DirectlyOutsideBmp", std::nullopt, QStringList{"/音乐/🎵🎶🎸/"}, {"/音乐/🎵🎶🎸/y.mp3"}},
        FolderCase{"EitherList",
                   QStringList{"D:\\Music2"},
                   QStringList{"/音乐/🎵🎶🎸"},
                   {"D:\\Music2\\x.mp3", "/音乐/🎵🎶🎸/y.mp3"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LibraryRepoTest, ConditionsCombineWithSourceAndOrder) {
  const int64_t other = repo.add_source("local", "/other");
  store({"/other/m/x.mp3"}, other);
  const int64_t source = repo.add_source("local", "/lib");
  repo.upsert_tracks(source, {library_track("/lib/m/1.mp3", "1", "b"), library_track("/lib/m/2.mp3", "2", "a"),
                              library_track("/lib/n/3.mp3", "3", "c")});
  // The prefixes are alternatives, but the other conditions must hold as well: "/other/m" is
  // listed, yet the source rules its track out, and "/lib/n/3.mp3" fails the prefixes. Every path
  // contains "mp3", so the search removes nothing.
  const auto rows = repo.tracks({.source_id = source,
                                 .order_by = "artist",
                                 .descending = true,
                                 .path_prefixes = QStringList{"/lib/m", "/other/m"},
                                 .search = "mp3"});
  std::vector<QString> titles;
  for (const auto& r : rows) titles.push_back(r["title"].to_text());
  EXPECT_EQ(titles, (std::vector<QString>{"1", "2"}));
}

TEST_F(LibraryRepoTest, RowsOutliveTheirConnection) {
  store({"/lib/a.mp3"});
  auto rows = repo.tracks();
  auto paths = repo.paths();
  // Closes the connection under the repo, which must not be used from here on; the rows have to
  // hold their own values and column names.
  conn.reset();
  EXPECT_EQ(rows[0]["title"].to_text(), "/lib/a.mp3");
  EXPECT_EQ(paths[0].keys(), (QStringList{"source_id", "path"}));
}

TEST(LibraryFolderTerms, CountCodePoints) {
  // Trailing separators are cut off first, then one needle is made for each separator, slash
  // before backslash.
  EXPECT_EQ(prefix_needles("D:\\Music\\//"), (QStringList{"D:\\Music/", "D:\\Music\\"}));
  const auto terms = direct_terms("/𝄞");
  // An assertion that ends the test, since both elements are indexed below.
  ASSERT_EQ(terms.size(), 2u);
  // The number is where the rest of a path starts, counted from 1 in code points: "/𝄞/" has three,
  // so the rest starts at 4. Counted in UTF-16 units, where 𝄞 takes two, it would be 5 and skip a
  // character.
  EXPECT_EQ(terms[0], std::make_tuple(QString("/𝄞/"), int64_t{4}, QString("/")));
  EXPECT_EQ(terms[1], std::make_tuple(QString("/𝄞\\"), int64_t{4}, QString("\\")));
}

}  // namespace
}  // namespace corvalen::storage
