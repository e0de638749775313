/*
 * Opens real SQLite files in temporary folders and checks how connecting creates, migrates, locks
 * and reads them. A test builds its starting file through connect, from a stored SQL fixture, or
 * by editing with a raw SQLite::Database that bypasses the migration. It then compares the stored
 * schema and rows, the captured log lines and the errors raised. Order matters throughout: the log
 * capture starts after the setup whose lines are unwanted, and a connection is closed before its
 * file is compared or reopened. The expected versions, column lists and log texts are exact, so a
 * schema change needs matching edits in several tests.
 */
#include "storage/db.h"

#include "base/paths.h"
#include "support/library_db_support.h"
#include "support/log_capture.h"
#include "support/temp_appdata.h"
#include "util/hash.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <QFile>
#include <chrono>
#include <functional>
#include <thread>

namespace corvalen::storage {
namespace {

using test::LogCapture;
using test::TempAppData;

QStringList column_names(Connection& conn, const char* table) {
  QStringList names;
  for (const auto& row : conn.query(std::string("PRAGMA table_info(") + table + ")")) names << row["name"].to_text();
  return names;
}

int64_t pragma_int(Connection& conn, const char* pragma) {
  return conn.query_one(std::string("PRAGMA ") + pragma)->at(0).to_int();
}

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function that
// yields a value. If the open fails, the test is marked failed and the comparison goes on with
// empty bytes.
QByteArray file_bytes(const std::filesystem::path& p) {
  QFile f(QString::fromStdString(p.string()));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return f.readAll();
}

TEST(LibrarySchema, NewDataFolderGetsCurrentSchema) {
  // Declared before the connection, so it is destroyed after it: locals go in reverse order, and
  // the database is closed while the temporary folder object still exists.
  TempAppData appdata;
  LogCapture logs(QStringLiteral("corvalen.storage.db"));
  auto conn = connect(paths::db_path());

  EXPECT_EQ(pragma_int(*conn, "user_version"), 9);
  EXPECT_EQ(conn->query_one("PRAGMA journal_mode")->at(0).to_text(), "wal");
  // Foreign key enforcement and the busy timeout belong to a connection, not to the file, so these
  // two checks show that connect sets them on opening. WAL mode, by contrast, is stored in the
  // file.
  EXPECT_EQ(pragma_int(*conn, "foreign_keys"), 1);
  EXPECT_EQ(pragma_int(*conn, "busy_timeout"), 5000);

  // Column order is part of the expectation for a new file. Migrated files may hold the same
  // columns in another order, since added columns go to the end.
  const std::vector<std::pair<const char*, QStringList>> tables = {
      {"music_sources", {"id", "provider", "root_path", "status", "last_scan_at", "created_at"}},
      {"tracks", {"id",           "source_id",    "path",      "format",         "size",           "sha256",
                  "title",        "artist",       "album",     "track_number",   "year",           "duration_ms",
                  "artists_json", "album_artist", "cover_ref", "convert_status", "converted_path", "mtime",
                  "scanned_at",   "mtime_ns",     "inode",     "ctime_ns",       "drive"}},
      {"playlists",
       {"id", "name", "source_type", "external_id", "external_updated_at", "created_at", "updated_at", "cover_kind",
        "cover_value", "cover_source_url", "cover_updated_at"}},
      {"playlist_entries",
       {"id", "playlist_id", "position", "external_track_id", "external_numeric_id", "title", "artist", "album",
        "duration_ms", "match_status", "track_id", "created_at", "updated_at"}},
      {"playlist_tracks", {"playlist_id", "track_id", "position", "added_at"}},
      {"devices",
       {"device_key", "name", "transport", "volume_label", "mount_path", "total_bytes", "free_bytes", "target_dir",
        "layout_mode", "alias", "last_sync_at"}},
      {"sync_runs",
       {"id", "device_key", "playlist_id", "status", "rules_json", "started_at", "finished_at", "created_at"}},
      {"sync_items",
       {"id", "run_id", "track_id", "action", "device_name", "status", "error", "retries", "verified", "updated_at"}},
      {"library_settings", {"key", "value"}},
  };
  QStringList expected_tables;
  for (const auto& [table, columns] : tables) {
    EXPECT_EQ(column_names(*conn, table), columns) << table;
    expected_tables << table;
  }
  // Comparing the full list of tables also catches one that exists in the file but is absent from
  // the list above. The name filter drops SQLite's internal tables, and both lists are sorted
  // because sqlite_master promises no order.
  QStringList stored_tables;
  for (const auto& row :
       conn->query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"))
    stored_tables << row["name"].to_text();
  std::sort(stored_tables.begin(), stored_tables.end());
  std::sort(expected_tables.begin(), expected_tables.end());
  EXPECT_EQ(stored_tables, expected_tables);

  // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY constraints have a NULL sql
  // column, so this filter leaves just the ones created by name.
  QStringList indexes;
  for (const auto& row :
       conn->query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"))
    indexes << row["name"].to_text();
  EXPECT_EQ(indexes, (QStringList{"idx_items_run", "idx_pe_playlist", "idx_pe_track", "idx_playlists_external",
                                  "idx_plt_track", "idx_tracks_artist", "idx_tracks_sha"}));
  // Without this flag the loop would pass silently if the index were missing, as its checks would
  // never run.
  bool found_external = false;
  for (const auto& row : conn->query("PRAGMA index_list(playlists)")) {
    if (row["name"].to_text() != "idx_playlists_external") continue;
    found_external = true;
    EXPECT_EQ(row["unique"].to_int(), 1);
    EXPECT_EQ(row["partial"].to_int(), 1);
  }
  EXPECT_TRUE(found_external);

  // A new file starts at version 0 and goes through the same migration as an old one. Only the
  // four cover columns of playlists are reported as added; the other columns checked above arrive
  // without such a line.
  EXPECT_EQ(logs.lines(),
            (QStringList{
                "INFO 数据库迁移开始: user_version=0 → 9",
                "INFO 数据库迁移: playlists 增加列 cover_kind TEXT NOT NULL DEFAULT 'auto'",
                "INFO 数据库迁移: playlists 增加列 cover_value TEXT NOT NULL DEFAULT ''",
                "INFO 数据库迁移: playlists 增加列 cover_source_url TEXT NOT NULL DEFAULT ''",
                "INFO 数据库迁移: playlists 增加列 cover_updated_at TEXT",
                "INFO 数据库迁移完成: user_version=9（v0→v9，新增列 ['playlists.cover_kind', 'playlists.cover_value', "
                "'playlists.cover_source_url', 'playlists.cover_updated_at']）",
            }));
}

TEST(LibrarySchema, SecondOpenLogsAndWritesNothing) {
  TempAppData appdata;
  const auto db = paths::db_path();
  // Closing the last connection moves the WAL content into the main file and removes the WAL, so
  // the bytes read next hold the whole database.
  connect(db).reset();
  const QByteArray before = file_bytes(db);

  LogCapture logs(QStringLiteral("corvalen.storage.db"));
  {
    // A writer holding the lock does not delay opening a current file: the open needs no lock.
    auto writer = connect(db);
    writer->execute_script("BEGIN IMMEDIATE");
    // With a timeout of 0 any attempt to take the held lock would fail at once instead of waiting,
    // so a needless write on opening shows up as an error here.
    auto conn = connect(db, 0);
    EXPECT_EQ(migrate(*conn), 9);
    writer->rollback();
  }
  EXPECT_TRUE(logs.lines().isEmpty()) << logs.lines().join("\n").toStdString();
  // Both connections are closed by now, so anything they had committed would have reached the main
  // file and changed its bytes.
  EXPECT_EQ(file_bytes(db), before);
}

TEST(LibrarySchema, MissingParentFoldersAreCreated) {
  TempAppData appdata;
  const auto db = appdata.file("a/b/c/corvalen.db");
  auto conn = connect(db);
  EXPECT_TRUE(std::filesystem::is_regular_file(db));
  EXPECT_EQ(pragma_int(*conn, "user_version"), 9);
}

// One old database and what its migration must report. The found field is the user_version stored
// in the fixture, and backfilled tells whether track 1 must receive its file's modification time.
struct FixtureCase {
  const char* fixture;
  int found;
  QString added;  // as the completion line lists them
  bool backfilled;
};

class LibraryMigration : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(LibraryMigration, BringsOldFileToCurrentVersion) {
  const FixtureCase& c = GetParam();
  TempAppData appdata;
  const auto dir = appdata.file("music");
  std::filesystem::create_directories(dir);
  const QString dir_text = QString::fromStdString(dir.string());
  // Track 1 is expected to take its time from this file. Track 2 has no such file and must keep 0,
  // which is why the backfill line below counts one track.
  const auto present = dir / "present.mp3";
  QFile(QString::fromStdString(present.string())).open(QIODevice::WriteOnly);
  // A fixed time in whole seconds converts to a REAL without rounding, so the stored value can be
  // compared exactly with 1700000000.0.
  struct utimbuf times {
    1700000000, 1700000000
  };
  ASSERT_EQ(::utime(present.c_str(), &times), 0);
  const auto db = appdata.file("corvalen.db");
  test::load_library_fixture(db, c.fixture, dir_text);

  LogCapture logs(QStringLiteral("corvalen.storage.db"));
  auto conn = connect(db);
  EXPECT_EQ(pragma_int(*conn, "user_version"), 9);

  QStringList expected;
  expected << QString("INFO 数据库迁移开始: user_version=%1 → 9").arg(c.found);
  // Drops the line logged for each added column, leaving the start, backfill and completion lines.
  // The completion line survives because it says 新增列, not 增加列, and it still names every added
  // column in order.
  QStringList lines = logs.lines();
  lines.erase(std::remove_if(lines.begin(), lines.end(), [](const QString& l) { return l.contains("增加列"); }),
              lines.end());
  if (c.backfilled) expected << "INFO 数据库迁移: 回填曲目修改时间 1 首";
  // Each arg call fills the lowest-numbered marker left: for the version 4 fixture, %1 becomes 4
  // and gives "v4→v9", then %2 takes the bracketed list.
  expected << QString("INFO 数据库迁移完成: user_version=9（v%1→v9，新增列 %2）").arg(c.found).arg(c.added);
  EXPECT_EQ(lines, expected);

  // Existing rows keep their data and take the new columns' defaults; rows read by name.
  auto track = conn->query_one("SELECT * FROM tracks WHERE id = 1");
  EXPECT_EQ((*track)["title"].to_text(), "晴天");
  EXPECT_EQ((*track)["duration_ms"].to_int(), 269000);
  // Adding the column is not enough to trigger the backfill: the version 6 fixture gains
  // tracks.mtime but expects 0 here, while versions 2 and 4 gain it and expect the file's time.
  EXPECT_EQ((*track)["mtime"].to_real(), c.backfilled ? 1700000000.0 : 0.0);
  EXPECT_EQ(conn->query_one("SELECT mtime FROM tracks WHERE id = 2")->at(0).to_real(), 0.0);
  // Rows from before file stamps have none, so the next scan reads their files once more.
  EXPECT_EQ(conn->query_one("SELECT COUNT(*) FROM tracks WHERE mtime_ns IS NOT NULL OR inode IS NOT NULL OR "
                            "ctime_ns IS NOT NULL")
                ->at(0)
                .to_int(),
            0);
  for (const char* table : {"tracks", "playlists", "playlist_entries"}) {
    // These are the column counts of a new file: 23 for tracks, 11 for playlists and 13 for
    // playlist_entries. Only the count is compared, because the order in a migrated table can
    // differ.
    EXPECT_EQ(column_names(*conn, table).size(), (QStringList{"tracks"}.contains(table) ? 23
                                                  : QString(table) == "playlists"       ? 11
                                                                                        : 13))
        << table;
  }
  auto playlist = conn->query_one("SELECT * FROM playlists WHERE id = 1");
  EXPECT_FALSE((*playlist)["cover_kind"].to_text().isEmpty());
  EXPECT_TRUE(conn->query_one("SELECT 1 FROM sqlite_master WHERE name = 'idx_playlists_external'").has_value());

  // Idempotent: the next open finds nothing to do.
  conn.reset();
  // Cleared after the old connection is closed, so whatever is captured from here on comes from
  // the second open and the explicit migrate call.
  logs.clear();
  conn = connect(db);
  EXPECT_EQ(migrate(*conn), 9);
  EXPECT_TRUE(logs.lines().isEmpty());
}

// Every fixture lacks these four columns. Being a string literal, the macro joins with its
// neighbours at compile time, so each expected list stays one exact text.
#define STAMP_COLUMNS "'tracks.mtime_ns', 'tracks.inode', 'tracks.ctime_ns', 'tracks.drive'"
INSTANTIATE_TEST_SUITE_P(
    Fixtures, LibraryMigration,
    ::testing::Values(FixtureCase{"db_v2.sql", 2,
                                  "['tracks.mtime', 'playlists.source_type', 'playlists.external_id', "
                                  "'playlists.external_updated_at', 'playlists.cover_kind', 'playlists.cover_value', "
                                  "'playlists.cover_source_url', 'playlists.cover_updated_at', " STAMP_COLUMNS "]",
                                  true},
                      FixtureCase{"db_v4.sql", 4,
                                  "['tracks.mtime', 'playlist_entries.external_numeric_id', " STAMP_COLUMNS "]", true},
                      FixtureCase{"db_v5.sql", 5, "['playlist_entries.external_numeric_id', " STAMP_COLUMNS "]", false},
                      FixtureCase{"db_v6_missing_column.sql", 6, "['tracks.mtime', " STAMP_COLUMNS "]", false}),
    [](const auto& info) {
      std::string name = info.param.fixture;
      // Cuts "db_" from the front and ".sql" from the end, 7 characters in all: "db_v2.sql" has 9,
      // so 2 are kept, giving "v2". The dot has to go because GoogleTest allows only letters,
      // digits and underscores in test names. A fixture name must therefore keep this prefix and
      // suffix.
      name = name.substr(3, name.size() - 7);
      return name;
    });

TEST(LibraryMigration, AddedColumnStandsLastInOlderTable) {
  TempAppData appdata;
  const auto db = appdata.file("corvalen.db");
  test::load_library_fixture(db, "db_v5.sql", "/x");
  auto conn = connect(db);
  // ALTER TABLE appends a column, whereas a new file has external_numeric_id in fifth place. Code
  // that reads rows by position would mix up fields between new and migrated files; reading by
  // name works for both.
  EXPECT_EQ(column_names(*conn, "playlist_entries").last(), "external_numeric_id");
  EXPECT_EQ(column_names(*conn, "tracks").last(), "drive");
  auto entry = conn->query_one("SELECT * FROM playlist_entries WHERE id = 1");
  EXPECT_EQ((*entry)["external_numeric_id"].to_text(), "");
  EXPECT_EQ((*entry)["title"].to_text(), "晴天");
}

TEST(LibraryMigration, NewerVersionOpensUnchanged) {
  TempAppData appdata;
  const auto db = appdata.file("corvalen.db");
  test::load_library_fixture(db, "db_v4.sql", QString::fromStdString(appdata.root().string()));
  // Gives a backfill a file it could stamp, so the mtime of 0 checked at the end shows that none
  // ran.
  QFile(QString::fromStdString((appdata.root() / "present.mp3").string())).open(QIODevice::WriteOnly);
  {
    SQLite::Database raw(db, SQLite::OPEN_READWRITE);
    // Adds the same six columns that the version 4 case above expects from migration, then marks
    // the file one version ahead of the current 9. The file must come through with its own
    // version, no log lines and no downgrade.
    raw.exec(
        "ALTER TABLE tracks ADD COLUMN mtime REAL NOT NULL DEFAULT 0;"
        "ALTER TABLE playlist_entries ADD COLUMN external_numeric_id TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE tracks ADD COLUMN mtime_ns INTEGER;"
        "ALTER TABLE tracks ADD COLUMN inode INTEGER;"
        "ALTER TABLE tracks ADD COLUMN ctime_ns INTEGER;"
        "ALTER TABLE tracks ADD COLUMN drive TEXT;"
        "PRAGMA user_version = 10;");
  }
  LogCapture logs(QStringLiteral("corvalen.storage.db"));
  auto conn = connect(db);
  EXPECT_EQ(pragma_int(*conn, "user_version"), 10);
  EXPECT_EQ(migrate(*conn), 10);
  EXPECT_TRUE(logs.lines().isEmpty());
  EXPECT_EQ(conn->query_one("SELECT mtime FROM tracks WHERE id = 1")->at(0).to_real(), 0.0);
}

TEST(LibraryMigration, FailureIsLoggedTwiceAndLeavesTheFileAsItWas) {
  TempAppData appdata;
  const auto db = appdata.file("corvalen.db");
  test::load_library_fixture(db, "db_v2.sql", "/x");
  {
    // A damaged file: playlists is a view, which cannot gain columns.
    SQLite::Database raw(db, SQLite::OPEN_READWRITE);
    raw.exec("DROP TABLE playlist_tracks; DROP TABLE playlists; CREATE VIEW playlists AS SELECT 1 AS id, 'x' AS name;");
  }
  LogCapture logs(QStringLiteral("corvalen.storage.db"));
  // The failure is logged by the migration and again by connect, and still reaches the caller as
  // an exception.
  EXPECT_THROW(connect(db), DatabaseError);
  const auto records = logs.records();
  // Has to be a fatal check: with fewer than two records, the size minus 2 below would wrap around
  // and index out of range.
  ASSERT_GE(records.size(), 2u);
  const auto& fail = records[records.size() - 2];
  const auto& conn_fail = records.back();
  EXPECT_EQ(fail.level, ERROR);
  // Only tracks.mtime is listed because the next column in order, playlists.source_type, is the
  // first to meet the view.
  EXPECT_EQ(fail.message, "数据库迁移失败: user_version=2 已加列=['tracks.mtime']");
  EXPECT_FALSE(fail.traceback.isEmpty());
  EXPECT_EQ(conn_fail.level, ERROR);
  EXPECT_EQ(conn_fail.message,
            QString("数据库连接/建表失败: path=%1 busy_timeout_ms=5000").arg(QString::fromStdString(db.string())));

  // The migration ran under one write transaction: nothing of it stays behind.
  SQLite::Database raw(db, SQLite::OPEN_READONLY);
  // Read through a raw read-only handle, since connect would try the migration again. The log
  // named tracks.mtime as added, yet the column is absent, so the rollback covered the schema
  // changes too.
  EXPECT_EQ(raw.execAndGet("PRAGMA user_version").getInt(), 2);
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM pragma_table_info('tracks') WHERE name = 'mtime'").getInt(), 0);
}

TEST(LibraryMigration, TwoProcessesOpeningAnOldFileAddEachColumnOnce) {
  TempAppData appdata;
  const auto db = appdata.file("corvalen.db");
  test::load_library_fixture(db, "db_v4.sql", "/x");
  SQLite::Database(db, SQLite::OPEN_READWRITE).exec(SCHEMA);  // only the columns are missing now
  LogCapture logs(QStringLiteral("corvalen.storage.db"));
  // Hold the write lock so that both openers reach the migration before either can write.
  SQLite::Database holder(db, SQLite::OPEN_READWRITE);
  holder.exec("BEGIN IMMEDIATE");
  // Sized up front so that each thread writes its own slot; no lock is needed, and the vector
  // never reallocates while they run.
  std::vector<std::exception_ptr> failures(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The other
    // captures are references, valid because both threads are joined before the test ends.
    threads.emplace_back([&, i] {
      try {
        // Opened and closed on the same thread, since a connection refuses use from another one.
        // An exception escaping the thread function would end the whole process, so it is stored
        // for the main thread to report.
        connect(db).reset();
      } catch (...) {
        failures[static_cast<size_t>(i)] = std::current_exception();
      }
    });
  }
  // Long enough for both openers to be waiting, yet far below the default busy timeout of 5000 ms,
  // so they wait for the lock rather than fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  holder.exec("COMMIT");
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_FALSE(f) << failure_text(f).toStdString();
  // A count of 1 means the opener that got the lock second looked at the file again and found the
  // work done. "REAL" is part of the filter because "增加列 mtime" alone would also match the
  // mtime_ns line.
  EXPECT_EQ(logs.lines().filter("增加列 mtime REAL").size(), 1);
  EXPECT_EQ(logs.lines().filter("增加列 ctime_ns").size(), 1);
  EXPECT_EQ(logs.lines().filter("增加列 external_numeric_id").size(), 1);
  EXPECT_EQ(logs.lines().filter("数据库迁移完成").size(), 1);
}

TEST(LibraryConnection, ConnectFailureOnFileSystemIsLoggedAndPropagates) {
  TempAppData appdata;
  // A plain file stands where the database's parent folder would have to be, so creating that
  // folder fails before SQLite is involved. Hence the filesystem error type and a single log
  // record.
  QFile(QString::fromStdString(appdata.file("blocker").string())).open(QIODevice::WriteOnly);
  LogCapture logs(QStringLiteral("corvalen.storage.db"));
  const auto db = appdata.file("blocker/corvalen.db");
  EXPECT_THROW(connect(db, 1234), std::filesystem::filesystem_error);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message,
            QString("数据库连接/建表失败: path=%1 busy_timeout_ms=1234").arg(QString::fromStdString(db.string())));
  EXPECT_FALSE(logs.records()[0].traceback.isEmpty());
}

TEST(LibraryConnection, TransactionsOpenBeforeWritesAndEndOnlyByCommitOrRollback) {
  TempAppData appdata;
  const auto db = appdata.file("corvalen.db");
  auto conn = connect(db);
  // Reading opens no transaction; the first write does so implicitly, and it stays open until
  // commit or rollback.
  conn->query("SELECT * FROM music_sources");
  EXPECT_FALSE(conn->in_transaction());
  conn->execute("INSERT INTO music_sources (provider, root_path) VALUES ('local', '/a')");
  EXPECT_TRUE(conn->in_transaction());
  conn->commit();
  EXPECT_FALSE(conn->in_transaction());
  // The leading spaces, the SQL comment and the lower-case keyword check that a write is still
  // recognised when the text does not begin with INSERT.
  conn->execute("  -- note\n insert INTO music_sources (provider, root_path) VALUES ('local', '/b')");
  EXPECT_TRUE(conn->in_transaction());
  conn->rollback();
  conn->execute("UPDATE music_sources SET status = 'active' WHERE root_path = '/a'");
  conn->execute("INSERT INTO music_sources (provider, root_path) VALUES ('local', '/c')");
  conn.reset();  // closing discards the open transaction

  auto again = connect(db);
  QStringList roots;
  for (const auto& row : again->query("SELECT root_path FROM music_sources ORDER BY id"))
    roots << row["root_path"].to_text();
  // Only '/a' was committed: '/b' was rolled back, and '/c' was lost with the unfinished
  // transaction when the connection closed.
  EXPECT_EQ(roots, QStringList{"/a"});
}

TEST(LibraryConnection, RefusesUseFromAnotherThreadAndAfterClose) {
  TempAppData appdata;
  auto conn = connect(appdata.file("corvalen.db"));
  std::exception_ptr failure;
  // The exception is carried out of the thread and rethrown below, because one that left the
  // thread function would terminate the program. Joining at once makes reading it from the main
  // thread free of races.
  std::thread([&] {
    try {
      conn->query("SELECT 1");
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), DatabaseProgrammingError);
  // The refused call does no harm to the connection, which still works on the thread that owns it.
  EXPECT_EQ(conn->query_one("SELECT 1")->at(0).to_int(), 1);
  conn->close();
  EXPECT_THROW(conn->query("SELECT 1"), DatabaseProgrammingError);
  EXPECT_THROW(conn->commit(), DatabaseProgrammingError);
}

// Which database error kind a failing statement raises.
enum class Kind { BUSY, CONSTRAINT, READ_ONLY, OTHER };

// Runs the statement and turns the exception into a Kind. The DatabaseError handler stands last,
// so OTHER means that none of the three specific types matched, and it also checks the reported
// type name. If nothing is thrown, the test is marked failed and OTHER is returned just to give a
// value. Exceptions of other types pass through.
Kind kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const DatabaseBusyError&) {
    return Kind::BUSY;
  } catch (const DatabaseConstraintError&) {
    return Kind::CONSTRAINT;
  } catch (const DatabaseReadOnlyError&) {
    return Kind::READ_ONLY;
  } catch (const DatabaseError& e) {
    EXPECT_EQ(error_type_name(e), "OperationalError");
    return Kind::OTHER;
  }
  ADD_FAILURE() << "no database error";
  return Kind::OTHER;
}

TEST(LibraryConnection, DatabaseErrorsKeepTheirKinds) {
  TempAppData appdata;
  const auto db = appdata.file("corvalen.db");
  auto conn = connect(db);
  conn->execute("INSERT INTO playlists (name) VALUES ('a')");
  conn->commit();
  // A timeout of 0 makes the lock conflict below raise its error immediately.
  auto other = connect(db, 0);

  EXPECT_EQ(kind_of([&] { conn->execute("INSERT INTO playlists (name) VALUES ('a')"); }), Kind::CONSTRAINT);
  // There is no playlist 9 or track 9, so this breaks a foreign key, while the statement before it
  // repeats a name. Both must come out as the same kind.
  EXPECT_EQ(
      kind_of([&] { conn->execute("INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (9, 9, 0)"); }),
      Kind::CONSTRAINT);
  // Ends any transaction the failed inserts left open, so that the next insert starts its own and
  // takes the write lock.
  conn->rollback();
  conn->execute("INSERT INTO playlists (name) VALUES ('b')");  // holds the write lock
  EXPECT_EQ(kind_of([&] { other->execute("INSERT INTO playlists (name) VALUES ('c')"); }), Kind::BUSY);
  other->rollback();
  conn->rollback();
  auto ro = connect_readonly(db);
  EXPECT_EQ(kind_of([&] { ro->execute("INSERT INTO playlists (name) VALUES ('d')"); }), Kind::READ_ONLY);
  EXPECT_EQ(kind_of([&] { conn->query("SELECT * FROM no_such_table"); }), Kind::OTHER);
}

TEST(LibraryConnection, ReadOnlyConnection) {
  TempAppData appdata;
  const auto db = appdata.file("corvalen.db");
  LogCapture logs(QStringLiteral("corvalen.storage.db"));
  try {
    connect_readonly(db);
    FAIL() << "opened a missing file";
  } catch (const MissingDatabaseError& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), "数据库不存在: " + QString::fromStdString(db.string()));
    EXPECT_EQ(error_type_name(e), "FileNotFoundError");
  }
  // A failed read-only open must neither create the file nor log anything; connect, in contrast,
  // creates what is missing.
  EXPECT_FALSE(std::filesystem::exists(db));
  EXPECT_TRUE(logs.lines().isEmpty());

  auto writer = connect(db, 2000);
  writer->execute("INSERT INTO playlists (name) VALUES ('committed')");
  writer->commit();
  // Left uncommitted on purpose: the writer now sees two playlists, while the read-only connection
  // must count one.
  writer->execute("INSERT INTO playlists (name) VALUES ('pending')");
  auto ro = connect_readonly(db, 2000);
  EXPECT_EQ(pragma_int(*ro, "busy_timeout"), 2000);
  EXPECT_EQ(pragma_int(*writer, "busy_timeout"), 2000);
  EXPECT_EQ(pragma_int(*ro, "query_only"), 1);
  // Reading works while the writer's transaction is open, and sees committed rows only.
  EXPECT_EQ(ro->query_one("SELECT COUNT(*) FROM playlists")->at(0).to_int(), 1);
  EXPECT_THROW(ro->execute("DELETE FROM playlists"), DatabaseReadOnlyError);
}

// A library draws its identity once and keeps it; another library file has another one, and a
// read-only file of an older version without the table has none.
TEST(LibrarySchema, TheLibraryIdIsDrawnOnceAndKept) {
  TempAppData appdata;
  QString first;
  {
    auto conn = connect(paths::db_path());
    first = library_id(*conn);
    EXPECT_EQ(first.size(), 36) << first.toStdString();
    EXPECT_EQ(library_id(*conn), first);
    // Drawing the id must not leave a transaction open on the caller's connection, as that would
    // keep the write lock held.
    EXPECT_FALSE(conn->in_transaction());
  }
  // The id has to be the same through a new connection, a read-only one and the overload that
  // takes a path.
  EXPECT_EQ(library_id(*connect(paths::db_path())), first);
  EXPECT_EQ(library_id(*connect_readonly(paths::db_path())), first);
  EXPECT_EQ(library_id(paths::db_path()), first);
  const auto other = connect(appdata.file("other.db"));
  const QString second = library_id(*other);
  EXPECT_NE(second, first);
  EXPECT_EQ(library_id(appdata.file("other.db")), second);
  {
    auto older = connect(appdata.file("older.db"));
    older->execute("DROP TABLE library_settings");
    older->commit();
  }
  LogCapture logs(QStringLiteral("corvalen.storage.db"));
  // A read-only connection cannot create the missing table, so the answer is an empty id, not an
  // error. In Qt a null and an empty QString compare equal, so this accepts either.
  EXPECT_EQ(library_id(*connect_readonly(appdata.file("older.db"))), QString());
}

// A library is given its id when its table is made: a new one, and one of a version before ids
// (once opened for work). One whose id row is lost while it holds playlists draws none anew, which
// would make its own records on its devices another library's: it says so and has none; one
// without playlists draws a new one.
TEST(LibrarySchema, ALostIdIsNotDrawnAnewWhereTheLibraryHoldsPlaylists) {
  TempAppData appdata;
  // Counts the stored rows directly, because calling library_id could itself draw an id and hide
  // what was there before.
  const auto id_rows = [](Connection& conn) {
    return conn.query("SELECT value FROM library_settings WHERE key = 'library_id'").size();
  };
  {
    // A library of the version that drew its id at the first sync, with playlists and no sync yet.
    auto older = connect(appdata.file("older.db"));
    older->execute("INSERT INTO playlists (name) VALUES ('跑步')");
    older->execute("DELETE FROM library_settings");
    // Sets the file back to an older version so that the next connect migrates it. That path draws
    // an id even though a playlist exists, unlike the lost-id case further down.
    older->execute("PRAGMA user_version = 7");
    older->commit();
  }
  auto conn = connect(appdata.file("older.db"));
  // Checked before library_id is called, so the row can only have come from connect.
  EXPECT_EQ(id_rows(*conn), 1u) << "drawn when the library is brought up to this version";
  const QString drawn = library_id(*conn);
  EXPECT_EQ(drawn.size(), 36);

  conn->execute("DELETE FROM library_settings");
  conn->commit();
  LogCapture logs(QStringLiteral("corvalen.storage.db"));
  EXPECT_EQ(library_id(*conn), QString());
  EXPECT_EQ(library_id(appdata.file("older.db")), QString()) << "not the id read before";
  // The refusal must not write anything either, so the row stays missing after both lookups.
  EXPECT_EQ(id_rows(*conn), 0u);
  EXPECT_TRUE(logs.has(WARNING, QStringLiteral("音乐库标识丢失：库中已有歌单，不另行生成新标识（设备上本音乐库写的"
                                               "记录将无法确认归属）")));

  conn->execute("DELETE FROM playlists");
  conn->commit();
  // With no playlists left, the same call that returned nothing above now draws an id, and it must
  // differ from the lost one.
  const QString fresh = library_id(*conn);
  EXPECT_EQ(fresh.size(), 36);
  EXPECT_NE(fresh, drawn);
}

TEST(LibrarySchema, CascadesAndPartialUniqueIndex) {
  TempAppData appdata;
  auto conn = connect(appdata.file("corvalen.db"));
  // Source 1 owns track 1, and source 2 owns tracks 2 and 3. Playlist 1 mixes tracks 1 and 2, so
  // deleting source 1 touches only part of it.
  conn->execute_script(R"SQL(
    INSERT INTO music_sources (id, provider, root_path) VALUES (1, 'local', '/m'), (2, 'local', '/n');
    INSERT INTO tracks (id, source_id, path, format, size, sha256) VALUES
      (1, 1, '/m/a', '.mp3', 1, 'x'), (2, 2, '/n/b', '.mp3', 1, 'y'), (3, 2, '/n/c', '.mp3', 1, 'z');
    INSERT INTO playlists (id, name, source_type, external_id) VALUES (1, 'p', 'qq', '7'), (2, 'q', 'local', NULL);
    INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (1, 1, 0), (1, 2, 1), (2, 3, 0);
    INSERT INTO playlist_entries (playlist_id, position, external_track_id, match_status, track_id)
      VALUES (1, 0, 'e1', 'matched', 1), (1, 1, 'e2', 'matched', 2);
  )SQL");
  auto count = [&](const char* sql) { return conn->query_one(sql)->at(0).to_int(); };

  conn->execute("DELETE FROM music_sources WHERE id = 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE source_id = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_tracks WHERE track_id = 1"), 0);
  // The entry outlives its track: track_id becomes NULL, but match_status still says "matched".
  // Code that needs the track must check track_id, not the status alone.
  auto entry = conn->query_one("SELECT match_status, track_id FROM playlist_entries WHERE external_track_id = 'e1'");
  EXPECT_EQ((*entry)["match_status"].to_text(), "matched");
  EXPECT_TRUE((*entry)["track_id"].is_null());

  // Removes both entries and the remaining link to track 2, showing that the cascade from
  // playlists works apart from the one from sources.
  conn->execute("DELETE FROM playlists WHERE id = 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_entries"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_tracks WHERE playlist_id = 1"), 0);

  // The unique index covers source_type and external_id together: 'qq' with '8' is refused a
  // second time, but 'netease' with '8' is accepted. Rows given no external id do not collide with
  // each other.
  conn->execute("INSERT INTO playlists (name, source_type, external_id) VALUES ('r', 'qq', '8')");
  EXPECT_THROW(conn->execute("INSERT INTO playlists (name, source_type, external_id) VALUES ('s', 'qq', '8')"),
               DatabaseConstraintError);
  conn->execute("INSERT INTO playlists (name, source_type, external_id) VALUES ('s', 'netease', '8')");
  conn->execute("INSERT INTO playlists (name) VALUES ('t')");
  conn->execute("INSERT INTO playlists (name) VALUES ('u')");
  // The five are 'q', which survived the deletion, plus 'r', the netease 's', 't' and 'u'; the
  // refused 's' left no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlists"), 5);
}

}  // namespace
}  // namespace corvalen::storage
