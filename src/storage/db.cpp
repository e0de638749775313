/*
 * Wraps an SQLite connection for use by one thread, holds the library's schema, brings older files
 * up to it and looks up the library's id. Queries and changes go through Connection::run, which
 * opens a transaction before a data-changing statement, takes a compiled statement from the cache,
 * binds, steps and resets it; changes then wait for commit. connect opens the file, applies SCHEMA
 * and calls migrate, in that order, while connect_readonly does neither of the last two. SQLite
 * errors leave as the program's own exception types. The ids read by library_id are shared between
 * threads in a map under a mutex.
 */
#include "storage/db.h"

#include "base/logging_setup.h"
#include "util/fs.h"
#include "util/repr.h"
#include "util/text.h"

#include <QUuid>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

namespace corvalen::storage {

namespace {

Logger& db_log() { return get_log("storage.db"); }

std::string utf8(const QString& s) { return text::to_utf8(s); }

// True for the statements before which the connection opens its transaction by itself.
bool is_dml(std::string_view sql) {
  // Blanks and comments in front are skipped so that the first word decides: "-- note", a line
  // break and "update t" yields UPDATE, hence true.
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    // The character functions are undefined for negative values, which bytes of non-ASCII text
    // have where char is signed; hence the cast.
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      const size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? n : end + 1;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const size_t end = sql.find("*/", i + 2);
      // An unterminated comment runs to the end of the text, which leaves an empty word and the
      // answer false.
      i = end == std::string_view::npos ? n : end + 2;
    } else {
      break;
    }
  }
  size_t j = i;
  while (j < n && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  std::string word(sql.substr(i, j - i));
  for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

// Callers sit in a catch block and rely on this not returning. The extended code is passed on too,
// so that a handler can tell apart failures that share a primary code.
[[noreturn]] void raise_from(const SQLite::Exception& e) {
  raise_database_error(e.getErrorCode(), e.getExtendedErrorCode(), e.what());
}

// SQLite counts parameters from 1, so params[0] goes to index 1. A placeholder without a value is
// NULL, because run clears the bindings of a cached statement after use.
void bind_all(SQLite::Statement& st, const Params& params) {
  for (size_t k = 0; k < params.size(); ++k) {
    const int idx = static_cast<int>(k) + 1;
    const Value& v = params[k];
    if (v.is_null()) {
      st.bind(idx);
    } else if (v.is_int()) {
      st.bind(idx, static_cast<int64_t>(v.to_int()));
    } else if (v.is_real()) {
      st.bind(idx, v.to_real());
    } else if (v.is_text()) {
      // The converted string is gone at the end of this line; bind keeps its own copy, as it does
      // for the blob below.
      st.bind(idx, utf8(v.to_text()));
    } else {
      const QByteArray b = v.to_blob();
      st.bind(idx, b.constData(), static_cast<int>(b.size()));
    }
  }
}

// Goes by the type of the value in this row, not by the column's declared type, since SQLite lets
// one column hold different types in different rows.
Value read_column(SQLite::Statement& st, int i) {
  SQLite::Column c = st.getColumn(i);
  switch (c.getType()) {
    case SQLITE_INTEGER: return Value(static_cast<long long>(c.getInt64()));
    case SQLITE_FLOAT: return Value(c.getDouble());
    case SQLITE_TEXT: return Value(QString::fromUtf8(c.getText(), c.getBytes()));
    case SQLITE_BLOB: return Value(QByteArray(static_cast<const char*>(c.getBlob()), c.getBytes()));
    default: return Value();
  }
}

// Resets a statement when the scope ends, so that no statement keeps a read open.
struct ResetGuard {
  SQLite::Statement& st;
  // sqlite3_reset reports the last step's error once more, so the form that does not throw is
  // used. An exception leaving this destructor would end the program, and it may run while another
  // is already on its way.
  ~ResetGuard() {
    st.tryReset();
    try {
      st.clearBindings();
    } catch (const SQLite::Exception&) {
    }
  }
};

}  // namespace

// --- Value ---------------------------------------------------------------------------------

int64_t Value::to_int() const {
  // A real is cut toward zero, -2.9 giving -2. Text must be a whole number: " 42 " gives 42 but
  // "4.7" gives 0, as do blobs and null.
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<QString>(&v_)) return s->trimmed().toLongLong();
  return 0;
}

double Value::to_real() const {
  // Above 2^53 a double cannot hold every integer, so large values may be rounded here; use to_int
  // for nanosecond times.
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* s = std::get_if<QString>(&v_)) return s->trimmed().toDouble();
  return 0.0;
}

// Converts whatever is held: the integer 7 gives "7", and a blob is read as UTF-8. Null gives an
// empty string; to_optional_text keeps the two apart.
QString Value::to_text() const {
  if (auto* s = std::get_if<QString>(&v_)) return *s;
  if (auto* i = std::get_if<int64_t>(&v_)) return QString::number(*i);
  if (auto* d = std::get_if<double>(&v_)) return float_str(*d);
  if (auto* b = std::get_if<QByteArray>(&v_)) return QString::fromUtf8(*b);
  return {};
}

QByteArray Value::to_blob() const {
  if (auto* b = std::get_if<QByteArray>(&v_)) return *b;
  if (is_null()) return {};
  // Numbers go by way of their text, so the integer 12 becomes the two bytes of "12".
  return to_text().toUtf8();
}

// Keeps NULL distinct from a stored 0, which to_int alone would merge.
std::optional<int64_t> Value::to_optional_int() const {
  if (is_null()) return std::nullopt;
  return to_int();
}

std::optional<QString> Value::to_optional_text() const {
  if (is_null()) return std::nullopt;
  return to_text();
}

// --- Row -----------------------------------------------------------------------------------

int Row::index_of(const QString& name) const {
  // The match is exact, case included, and the first of two equal column names wins, so a join
  // that needs both must give them aliases. A row without names answers -1.
  if (!names_) return -1;
  return static_cast<int>(names_->indexOf(name));
}

// The reference points into this row and must not outlive it. An unknown name throws instead of
// reading as null, so a misspelt column shows at once.
const Value& Row::operator[](const QString& name) const {
  const int i = index_of(name);
  if (i < 0) throw std::out_of_range("No item with that key: " + utf8(name));
  return values_[static_cast<size_t>(i)];
}

const QStringList& Row::keys() const {
  static const QStringList empty;
  return names_ ? *names_ : empty;
}

// --- Cursor --------------------------------------------------------------------------------

int64_t Cursor::to_int(int index) const { return st_.getColumn(index).getInt64(); }

QString Cursor::to_text(int index) const {
  const SQLite::Column c = st_.getColumn(index);
  // The text is fetched in a statement of its own, before the length: fetching may convert the
  // value, and getBytes must then measure the converted form. As two arguments of one call their
  // order would be open.
  const char* text = c.getText();
  return QString::fromUtf8(text, c.getBytes());
}

// --- errors --------------------------------------------------------------------------------

void raise_database_error(int code, int extended_code, const std::string& message) {
  // The low byte of an extended code is the primary one: SQLITE_CONSTRAINT_UNIQUE is 2067, and
  // 2067 & 0xff is 19, SQLITE_CONSTRAINT. Handlers can therefore catch by type whichever kind of
  // code arrives.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: throw DatabaseBusyError(message, code, extended_code);
    case SQLITE_CONSTRAINT: throw DatabaseConstraintError(message, code, extended_code);
    case SQLITE_READONLY: throw DatabaseReadOnlyError(message, code, extended_code);
    default: throw DatabaseError(message, code, extended_code);
  }
}

// --- Connection ----------------------------------------------------------------------------

Connection::Connection(const std::filesystem::path& path, Mode mode, int busy_timeout_ms)
    : path_(path), mode_(mode), owner_(std::this_thread::get_id()) {
  // A connection serves only the thread that made it (check_usable), so SQLite's lock around every
  // call, column reads included, guards nothing here.
  const int flags = SQLite::OPEN_NOMUTEX |
                    (mode == Mode::READ_ONLY ? SQLite::OPEN_READONLY : (SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE));
  try {
    // OPEN_CREATE makes a missing file but not a missing folder; connect creates the folder
    // beforehand.
    db_ = std::make_unique<SQLite::Database>(path, flags, busy_timeout_ms);
  } catch (const SQLite::Exception& e) {
    raise_from(e);
  }
}

Connection::~Connection() {
  // Statements go before the database, because sqlite3_close refuses a handle that still has
  // unfinalised statements.
  cache_.clear();
  db_.reset();  // sqlite3_close rolls back an open transaction
}

// The query and transaction methods reach this check, directly or through run or in_transaction,
// before they touch the handle. prepared, begin_if_needed and reset_statements do not repeat it,
// so a new caller of those must check first.
void Connection::check_usable() const {
  if (!db_) throw DatabaseProgrammingError("Cannot operate on a closed database.");
  if (std::this_thread::get_id() != owner_) {
    std::ostringstream s;
    s << "SQLite objects created in a thread can only be used in that same thread. The object was created in "
         "thread id "
      << owner_ << " and this is thread id " << std::this_thread::get_id() << ".";
    throw DatabaseProgrammingError(s.str());
  }
}

// The handle is lent: the connection still owns it, and the pointer is dead after close.
sqlite3* Connection::handle() const {
  check_usable();
  return db_->getHandle();
}

// Keyed by the exact SQL text, so values belong in the parameters: pasted into the text, each new
// value would compile and occupy another entry. The returned reference holds until the cache is
// cleared, here at 128 entries or in close.
SQLite::Statement& Connection::prepared(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end()) return *it->second;
  if (cache_.size() >= 128) cache_.clear();
  // Compiled before it is stored, so SQL that fails to compile throws and leaves no entry behind.
  auto st = std::make_unique<SQLite::Statement>(*db_, key);
  return *cache_.emplace(std::move(key), std::move(st)).first->second;
}

void Connection::begin_if_needed(std::string_view sql) {
  // sqlite3_get_autocommit is non-zero outside a transaction, so the first change issues BEGIN and
  // later ones join it. The changes are lost if the connection closes before commit.
  if (is_dml(sql) && sqlite3_get_autocommit(db_->getHandle())) db_->exec("BEGIN");
}

void Connection::reset_statements() {
  // A statement left in mid-step can hold its read open past COMMIT, so all are brought back to
  // their start first.
  for (auto& [sql, st] : cache_) st->tryReset();
}

// Only SQLite errors are translated; an exception thrown by the step callback itself passes
// through unchanged. A change that fails leaves the transaction open, with earlier changes in it,
// and the caller decides between commit and rollback.
void Connection::run(std::string_view sql, const Params& params, const std::function<void(SQLite::Statement&)>& step) {
  check_usable();
  try {
    begin_if_needed(sql);
    SQLite::Statement& st = prepared(sql);
    // Made before binding, so that a bind that fails half way also leaves the cached statement
    // clean for its next use.
    ResetGuard guard{st};
    bind_all(st, params);
    step(st);
  } catch (const SQLite::Exception& e) {
    raise_from(e);
  }
}

// Copies the whole result before returning, so the rows outlive the statement and the caller may
// run other SQL while going through them. For large results each_row avoids the copy.
std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  std::vector<Row> rows;
  run(sql, params, [&rows](SQLite::Statement& st) {
    const int n = st.getColumnCount();
    auto names = std::make_shared<QStringList>();
    names->reserve(n);
    for (int i = 0; i < n; ++i) names->append(QString::fromUtf8(st.getColumnName(i)));
    // One list of names serves all rows of the result, const so that no row can change it for the
    // others.
    std::shared_ptr<const QStringList> shared = names;
    while (st.executeStep()) {
      std::vector<Value> values;
      values.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) values.push_back(read_column(st, i));
      rows.emplace_back(shared, std::move(values));
    }
  });
  return rows;
}

void Connection::each_row(std::string_view sql, const Params& params, const std::function<void(const Cursor&)>& row) {
  run(sql, params, [&row](SQLite::Statement& st) {
    // A single cursor follows the statement from row to row, so what it gives belongs to the
    // current row and the cursor must not be kept after the callback returns.
    const Cursor cursor(st);
    while (st.executeStep()) row(cursor);
  });
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  // The query runs to its end before the first row is taken, so one that could match many rows
  // should carry its own LIMIT 1.
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

int64_t Connection::execute(std::string_view sql, const Params& params) {
  run(sql, params, [](SQLite::Statement& st) {
    while (st.executeStep()) {
    }
  });
  return is_dml(sql) ? sqlite3_changes64(db_->getHandle()) : 0;
}

// The first change opens the transaction and the others join it. If the third of five sets fails,
// the first two stay applied but uncommitted. An empty list returns 0 and opens nothing.
int64_t Connection::execute_many(std::string_view sql, const std::vector<Params>& param_sets) {
  int64_t total = 0;
  for (const auto& params : param_sets) total += execute(sql, params);
  return total;
}

void Connection::execute_script(std::string_view script) {
  check_usable();
  commit();
  try {
    // exec runs all statements of the text, where a prepared statement would take just the first.
    // No transaction is opened for them.
    db_->exec(std::string(script));
  } catch (const SQLite::Exception& e) {
    raise_from(e);
  }
}

bool Connection::in_transaction() const {
  check_usable();
  return sqlite3_get_autocommit(db_->getHandle()) == 0;
}

// Takes the write lock at once, so any wait for another writer happens here and not at the first
// change, after decisions have been made on data already read.
void Connection::begin_immediate() {
  if (in_transaction()) throw DatabaseProgrammingError("cannot start a transaction within a transaction");
  try {
    db_->exec("BEGIN IMMEDIATE");
  } catch (const SQLite::Exception& e) {
    raise_from(e);
  }
}

// SQLite changes this number when another connection commits to the file, not for this
// connection's own commits. It means something only when compared with an earlier value from the
// same connection.
int64_t Connection::data_version() {
  const auto row = query_one("PRAGMA data_version");
  return row ? row->at(0).to_int() : 0;
}

void Connection::commit() {
  // Without an open transaction this does nothing, so it may follow work that turned out to change
  // nothing. When COMMIT fails as busy, the transaction stays open and can be tried again.
  if (!in_transaction()) return;
  reset_statements();
  try {
    db_->exec("COMMIT");
  } catch (const SQLite::Exception& e) {
    raise_from(e);
  }
}

void Connection::rollback() {
  if (!in_transaction()) return;
  reset_statements();
  try {
    db_->exec("ROLLBACK");
  } catch (const SQLite::Exception& e) {
    raise_from(e);
  }
}

// SQLite takes no parameter for the name, so it is pasted in and must be a plain identifier from
// the code. Outside a transaction SAVEPOINT starts one, and releasing that outermost savepoint
// commits.
void Connection::savepoint(const char* name) { execute(std::string("SAVEPOINT ") + name); }

void Connection::release_savepoint(const char* name) { execute(std::string("RELEASE SAVEPOINT ") + name); }

// Undoes the changes made since the savepoint but keeps the savepoint itself, which still has to
// be released.
void Connection::rollback_to_savepoint(const char* name) { execute(std::string("ROLLBACK TO SAVEPOINT ") + name); }

// An INSERT OR IGNORE that adds no row leaves the former value in place, so this is meaningful
// only after an insert known to have added one.
int64_t Connection::last_insert_rowid() const {
  check_usable();
  return sqlite3_last_insert_rowid(db_->getHandle());
}

// After this the connection counts as closed, and a second call throws through check_usable.
void Connection::close() {
  check_usable();
  cache_.clear();
  db_.reset();
}

// --- schema --------------------------------------------------------------------------------

const char* const SCHEMA = R"SQL(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS music_sources (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider TEXT NOT NULL,
  root_path TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  last_scan_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (provider, root_path)
);

CREATE TABLE IF NOT EXISTS tracks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_id INTEGER NOT NULL REFERENCES music_sources(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  format TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  artist TEXT NOT NULL DEFAULT '',
  album TEXT NOT NULL DEFAULT '',
  track_number INTEGER NOT NULL DEFAULT 0,
  year INTEGER,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  artists_json TEXT NOT NULL DEFAULT '[]',
  album_artist TEXT,
  cover_ref TEXT,
  convert_status TEXT NOT NULL DEFAULT 'none',
  converted_path TEXT,
  mtime REAL NOT NULL DEFAULT 0,
  scanned_at TEXT NOT NULL DEFAULT (datetime('now')),
  mtime_ns INTEGER,
  inode INTEGER,
  ctime_ns INTEGER,
  drive TEXT,
  UNIQUE (source_id, path)
);
CREATE INDEX IF NOT EXISTS idx_tracks_sha ON tracks(sha256);
CREATE INDEX IF NOT EXISTS idx_tracks_artist ON tracks(artist);

CREATE TABLE IF NOT EXISTS playlists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  source_type TEXT NOT NULL DEFAULT 'local',
  external_id TEXT,
  external_updated_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS playlist_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  external_track_id TEXT NOT NULL,
  external_numeric_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  artist TEXT NOT NULL DEFAULT '',
  album TEXT NOT NULL DEFAULT '',
  duration_ms INTEGER NOT NULL DEFAULT 0,
  match_status TEXT NOT NULL DEFAULT 'unmatched',
  track_id INTEGER REFERENCES tracks(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (playlist_id, external_track_id)
);
CREATE INDEX IF NOT EXISTS idx_pe_playlist ON playlist_entries(playlist_id, position);
CREATE INDEX IF NOT EXISTS idx_pe_track ON playlist_entries(track_id);

CREATE TABLE IF NOT EXISTS playlist_tracks (
  playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  added_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (playlist_id, track_id)
);
CREATE INDEX IF NOT EXISTS idx_plt_track ON playlist_tracks(track_id);

CREATE TABLE IF NOT EXISTS devices (
  device_key TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  transport TEXT NOT NULL DEFAULT 'usb-msc',
  volume_label TEXT,
  mount_path TEXT NOT NULL,
  total_bytes INTEGER NOT NULL DEFAULT 0,
  free_bytes INTEGER NOT NULL DEFAULT 0,
  target_dir TEXT NOT NULL DEFAULT '',
  layout_mode TEXT NOT NULL DEFAULT 'flat',
  alias TEXT,
  last_sync_at TEXT
);

CREATE TABLE IF NOT EXISTS sync_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_key TEXT NOT NULL REFERENCES devices(device_key),
  playlist_id INTEGER REFERENCES playlists(id),
  status TEXT NOT NULL DEFAULT 'pending',
  rules_json TEXT NOT NULL DEFAULT '{}',
  started_at TEXT,
  finished_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS sync_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES sync_runs(id) ON DELETE CASCADE,
  track_id INTEGER NOT NULL REFERENCES tracks(id),
  action TEXT NOT NULL,
  device_name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT NOT NULL DEFAULT '',
  retries INTEGER NOT NULL DEFAULT 0,
  verified INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_items_run ON sync_items(run_id);

CREATE TABLE IF NOT EXISTS library_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)SQL";

// SQLite's ADD COLUMN accepts NOT NULL only with a non-null constant default, which existing rows
// then receive. A column added to one of these sets must keep to that.
const ColumnSet TRACK_V2_COLUMNS = {
    {"duration_ms", "INTEGER NOT NULL DEFAULT 0"},
    {"artists_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"album_artist", "TEXT"},
};
const ColumnSet TRACK_V5_COLUMNS = {
    {"mtime", "REAL NOT NULL DEFAULT 0"},
};
const ColumnSet PLAYLIST_V3_COLUMNS = {
    {"source_type", "TEXT NOT NULL DEFAULT 'local'"},
    {"external_id", "TEXT"},
    {"external_updated_at", "TEXT"},
};
// SCHEMA's playlists table does not have these four, so even a newly made file receives them from
// migrate.
const ColumnSet PLAYLIST_V4_COLUMNS = {
    {"cover_kind", "TEXT NOT NULL DEFAULT 'auto'"},
    {"cover_value", "TEXT NOT NULL DEFAULT ''"},
    {"cover_source_url", "TEXT NOT NULL DEFAULT ''"},
    {"cover_updated_at", "TEXT"},
};
const ColumnSet ENTRY_V6_COLUMNS = {
    {"external_numeric_id", "TEXT NOT NULL DEFAULT ''"},
};
// Without a default, existing rows hold NULL here, which can be told from a real 0.
const ColumnSet TRACK_V7_COLUMNS = {
    {"mtime_ns", "INTEGER"},
    {"inode", "INTEGER"},
    {"ctime_ns", "INTEGER"},
};
const ColumnSet TRACK_V9_COLUMNS = {
    {"drive", "TEXT"},
};
// Two playlists may not share a source and external id, while rows without an external id stay
// outside the index. It cannot stand in SCHEMA: that runs first, and an old playlists table has no
// external_id until migrate adds it.
const std::vector<const char*> PLAYLIST_V3_DDL = {
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_playlists_external\n"
    "ON playlists(source_type, external_id) WHERE external_id IS NOT NULL",
};

// --- migration -----------------------------------------------------------------------------

namespace {

struct TableSet {
  const char* table;
  const ColumnSet* columns;
};

// Both migration_needed and migrate go through this list, so a new column set takes effect once it
// has a row here.
const std::vector<TableSet>& migration_sets() {
  static const std::vector<TableSet> sets = {
      {"tracks", &TRACK_V2_COLUMNS},       {"tracks", &TRACK_V5_COLUMNS},           {"playlists", &PLAYLIST_V3_COLUMNS},
      {"playlists", &PLAYLIST_V4_COLUMNS}, {"playlist_entries", &ENTRY_V6_COLUMNS}, {"tracks", &TRACK_V7_COLUMNS},
      {"tracks", &TRACK_V9_COLUMNS},
  };
  return sets;
}

// The file's user_version; 0 (with a WARNING when asked) when it cannot be read.
int read_version(Connection& conn, bool warn) {
  try {
    auto row = conn.query_one("PRAGMA user_version");
    if (row && row->size() > 0) return static_cast<int>(row->at(0).to_int());
    if (warn) db_log().warning("读取 schema 版本失败（按 v0 处理）: %s", "no row");
  } catch (const DatabaseError& e) {
    if (warn) db_log().warning("读取 schema 版本失败（按 v0 处理）: %s", e.what());
  }
  // SQLite also gives 0 for a new file, so an unreadable version takes the same path as a new
  // library, through all the steps of migrate.
  return 0;
}

bool index_exists(Connection& conn, const char* name) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {name}).has_value();
}

// Whether the file lacks anything the migration adds. Reads only, so a current file never waits
// for the write lock.
bool migration_needed(Connection& conn) {
  try {
    auto row = conn.query_one("PRAGMA user_version");
    if (!row || row->size() == 0 || row->at(0).to_int() < SCHEMA_VERSION) return true;
    // The version number alone does not settle it: a file marked current that lacks a column or
    // the index is still sent to migration.
    for (const auto& set : migration_sets()) {
      const auto names = detail::table_columns(conn, QString::fromUtf8(set.table));
      for (const auto& [name, decl] : *set.columns) {
        if (!names.count(QString::fromUtf8(name))) return true;
      }
    }
    return !index_exists(conn, "idx_playlists_external");
  } catch (const DatabaseError&) {
    // An error counts as work to do, so that a real fault comes up again in migrate, where it is
    // logged and thrown.
    return true;
  }
}

// Modification time of a file in Unix seconds, or none when it cannot be examined.
std::optional<double> file_mtime(const QString& path) {
  struct stat st {};
  if (::stat(utf8(path).c_str(), &st) != 0) return std::nullopt;
  // 1700000000 s and 500000000 ns give 1700000000.5. At this size a double resolves about a
  // quarter of a microsecond, so compare such times with a tolerance or use the integer
  // nanoseconds.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

namespace detail {

std::set<QString> table_columns(Connection& conn, const QString& table) {
  std::set<QString> names;
  for (const auto& row : conn.query("PRAGMA table_info(" + utf8(table) + ")")) names.insert(row["name"].to_text());
  return names;
}

void add_missing_columns(Connection& conn, const QString& table, const ColumnSet& columns, QStringList& changed) {
  const auto existing = table_columns(conn, table);
  for (const auto& [name, decl] : columns) {
    const QString column = QString::fromUtf8(name);
    if (existing.count(column)) continue;
    // ALTER TABLE does not make execute open a transaction. Within migrate it runs under the one
    // begun there, so a rollback takes the column away again.
    conn.execute("ALTER TABLE " + utf8(table) + " ADD COLUMN " + name + " " + decl);
    // Entries read like "tracks.mtime_ns"; migrate uses the list for its log lines and to tell
    // whether anything was added.
    changed.append(table + "." + column);
    db_log().info("数据库迁移: %s 增加列 %s %s", table, column, decl);
  }
}

void backfill_track_mtime(Connection& conn) {
  std::vector<Row> rows;
  try {
    // Picks up both NULL and the default 0 that ADD COLUMN gave to older rows. If this read fails
    // the backfill is skipped, whereas a failing UPDATE below makes the whole migration fail.
    rows = conn.query("SELECT id, path FROM tracks WHERE COALESCE(mtime, 0) <= 0");
  } catch (const DatabaseError& e) {
    db_log().warning("回填曲目修改时间失败（跳过）: %s", e.what());
    return;
  }
  int updated = 0;
  for (const auto& row : rows) {
    const auto mtime = file_mtime(row["path"].to_text());
    // A file that is gone or cannot be examined keeps its 0.
    if (!mtime) continue;
    conn.execute("UPDATE tracks SET mtime = ? WHERE id = ?", {*mtime, row["id"].to_int()});
    ++updated;
  }
  if (updated > 0) db_log().info("数据库迁移: 回填曲目修改时间 %d 首", updated);
}

}  // namespace detail

namespace {

// Draws the library's id where none is stored; a second process drawing at the same moment keeps
// the first one stored.
void draw_library_id(Connection& conn) {
  // Must be asked before the INSERT, which opens a transaction by itself. Inside migrate the id is
  // left to be committed together with the new version number; called on its own, this commits.
  const bool own_transaction = !conn.in_transaction();
  conn.execute("INSERT OR IGNORE INTO library_settings (key, value) VALUES ('library_id', ?)",
               {QUuid::createUuid().toString(QUuid::WithoutBraces)});
  if (own_transaction) conn.commit();
}

}  // namespace

// Returns the version found before the work. A transaction the caller already holds is used as it
// is: success commits it, while on failure the rollback is left to the caller.
int migrate(Connection& conn) {
  // A file that needs work is migrated under the write lock, and everything is read again under
  // it: of two processes opening the same old file, the second finds the work done.
  bool began = false;
  if (!conn.in_transaction() && migration_needed(conn)) {
    conn.begin_immediate();
    began = true;
  }
  const int found = read_version(conn, true);
  if (found < SCHEMA_VERSION) db_log().info("数据库迁移开始: user_version=%d → %d", found, SCHEMA_VERSION);

  QStringList changed;
  try {
    for (const auto& set : migration_sets()) {
      detail::add_missing_columns(conn, QString::fromUtf8(set.table), *set.columns, changed);
    }
    // Comes after the column sets, because it reads and writes the mtime column that one of them
    // adds.
    if (found < 5) detail::backfill_track_mtime(conn);
    for (const char* ddl : PLAYLIST_V3_DDL) conn.execute(ddl);
    // A new library is given its id with its tables. Versions before 8 drew it at the first sync,
    // so a library brought up from one may have none yet: it is given one now, and from here on a
    // library without its id is one that lost it.
    if (found < 8) draw_library_id(conn);
    // The number is part of the file and rolls back with the rest, so written here it cannot stand
    // on a half-migrated file. A file with a higher version keeps its number.
    if (found < SCHEMA_VERSION) conn.execute(pyfmt("PRAGMA user_version = %d", SCHEMA_VERSION).toStdString());
    conn.commit();
  } catch (const DatabaseError&) {
    db_log().exception("数据库迁移失败: user_version=%d 已加列=%s", found, PyValue(changed));
    // Only a transaction begun here is undone. A failing rollback is swallowed so that the first
    // error is the one that reaches the caller.
    if (began) {
      try {
        conn.rollback();
      } catch (const DatabaseError&) {
      }
    }
    throw;
  } catch (...) {
    // Errors of other kinds, such as a failed allocation, need the same rollback, or the write
    // lock would stay held.
    if (began) {
      try {
        conn.rollback();
      } catch (const DatabaseError&) {
      }
    }
    throw;
  }
  if (!changed.isEmpty() || found < SCHEMA_VERSION) {
    db_log().info("数据库迁移完成: user_version=%d（v%d→v%d，新增列 %s）", SCHEMA_VERSION, found, SCHEMA_VERSION,
                  changed.isEmpty() ? PyValue(QStringLiteral("无")) : PyValue(changed));
  }
  return found;
}

// --- the library's identity ----------------------------------------------------------------

namespace {

// The ids read so far, by the identity of the library file (a file put in another's place has
// its own): a sync asks once per run, and a connection costs far more than the question.
// A library file by its device, inode and birth time: an inode number freed by a deleted library
// file may be given to a new one, which is another library. Without a birth time there is no key
// (the id is read each time).
using FileKey = std::tuple<uint64_t, uint64_t, int64_t, uint32_t>;

std::optional<FileKey> file_key(const std::filesystem::path& p) {
  struct statx st {};
  // With no flags statx follows links, so a link to the library file yields the same key as the
  // file itself.
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  // The mask tells which fields the file system really filled in; one without birth times leaves
  // the bit unset.
  if (!(st.stx_mask & STATX_BTIME)) return std::nullopt;
  // Major and minor share one number, the major in the upper half: device 8:1 becomes 8 * 2^32 + 1
  // = 34359738369.
  return FileKey{(uint64_t(st.stx_dev_major) << 32) | st.stx_dev_minor, st.stx_ino, st.stx_btime.tv_sec,
                 st.stx_btime.tv_nsec};
}

// Connections belong to one thread, but the map of ids is shared by all, so this lock must be held
// for every use of known_ids. Both are made on first use.
std::mutex& known_ids_mutex() {
  static std::mutex m;
  return m;
}

std::map<FileKey, QString>& known_ids() {
  static std::map<FileKey, QString> ids;
  return ids;
}

}  // namespace

// Gives an empty string when no id is stored and none may be drawn, or when reading fails; callers
// must allow for that.
QString library_id(Connection& conn) {
  static const char* const READ = "SELECT value FROM library_settings WHERE key = 'library_id'";
  const auto stored = [&conn]() -> QString {
    const std::optional<Row> row = conn.query_one(READ);
    return row ? text::strip(row->at(0).to_text()) : QString();
  };
  QString id;
  try {
    id = stored();
    if (id.isEmpty() && !conn.read_only()) {
      // A library is given its id when it is made or brought up to this version. One that holds
      // playlists and has none has lost it: a new one would make what it wrote to its devices
      // another library's, so none is drawn and nothing there is taken for its own.
      if (conn.query_one("SELECT 1 FROM playlists LIMIT 1"))
        db_log().warning("音乐库标识丢失：库中已有歌单，不另行生成新标识（设备上本音乐库写的记录将无法确认归属）");
      else
        draw_library_id(conn);
      // Read back instead of using the id just drawn, because the INSERT is ignored when another
      // process has stored one first.
      id = stored();
    }
  } catch (const DatabaseError& e) {
    db_log().warning("音乐库标识读取失败: %s", e.what());
    id.clear();
  }
  if (const std::optional<FileKey> key = file_key(conn.path())) {
    // Taken only for the update of the map, after the queries, so a slow or busy database does not
    // hold up other threads.
    const std::lock_guard lock(known_ids_mutex());
    if (id.isEmpty())
      known_ids().erase(*key);  // what was read before is not what the library says now
    else
      known_ids()[*key] = id;
  }
  return id;
}

QString library_id(const std::filesystem::path& db_path) {
  // A known file is answered without being opened. The lock ends with this block, which it must:
  // library_id below takes the same mutex, and a std::mutex locked twice by one thread would hang.
  if (const std::optional<FileKey> key = file_key(db_path)) {
    const std::lock_guard lock(known_ids_mutex());
    if (const auto it = known_ids().find(*key); it != known_ids().end()) return it->second;
  }
  // connect does its full work here, creating the file if it is missing; the call below then
  // enters the id in the map for the next time.
  const std::unique_ptr<Connection> conn = connect(db_path);
  return library_id(*conn);
}

// --- connections ---------------------------------------------------------------------------

std::unique_ptr<Connection> connect(const std::filesystem::path& db_path, std::optional<int> busy_timeout_ms) {
  const int timeout = busy_timeout_ms.value_or(DEFAULT_BUSY_TIMEOUT_MS);
  const QString shown = fs::from_path(db_path);
  auto fail_line = [&] { db_log().exception("数据库连接/建表失败: path=%s busy_timeout_ms=%d", shown, timeout); };

  std::unique_ptr<Connection> conn;
  try {
    // A bare file name has no parent path and so no folder to make. A failure here is a
    // filesystem_error, which is a std::system_error and is caught below.
    if (db_path.has_parent_path()) std::filesystem::create_directories(db_path.parent_path());
    conn = std::make_unique<Connection>(db_path, Connection::Mode::READ_WRITE_CREATE, timeout);
  } catch (const DatabaseError&) {
    fail_line();
    throw;
  } catch (const std::system_error&) {
    fail_line();
    throw;
  }
  try {
    conn->execute(pyfmt("PRAGMA busy_timeout = %d", timeout).toStdString());
    // Run on each connect, not just for a new file, because foreign_keys belongs to the connection
    // and not to the file. It precedes migrate, which expects the tables to exist.
    conn->execute_script(SCHEMA);
    migrate(*conn);
  } catch (const DatabaseError&) {
    // Closes the file and gives up its locks before the failure is logged and passed on.
    conn.reset();
    fail_line();
    throw;
  } catch (const std::system_error&) {
    conn.reset();
    fail_line();
    throw;
  } catch (...) {
    conn.reset();
    throw;
  }
  return conn;
}

std::unique_ptr<Connection> connect(const QString& db_path, std::optional<int> busy_timeout_ms) {
  return connect(fs::to_path(db_path), busy_timeout_ms);
}

std::unique_ptr<Connection> connect_readonly(const std::filesystem::path& db_path, std::optional<int> busy_timeout_ms) {
  // Neither SCHEMA nor migrate runs on this path, so an older file is read in its old shape and
  // queries must allow for columns it lacks.
  const int timeout = busy_timeout_ms.value_or(DEFAULT_BUSY_TIMEOUT_MS);
  const QString shown = fs::from_path(db_path);
  std::error_code ec;
  // With an error code this test does not throw: a missing file, a folder and a path that cannot
  // be examined all end in the same exception.
  if (!std::filesystem::is_regular_file(db_path, ec)) throw MissingDatabaseError(utf8("数据库不存在: " + shown));
  std::unique_ptr<Connection> conn;
  try {
    conn = std::make_unique<Connection>(db_path, Connection::Mode::READ_ONLY, timeout);
    conn->execute(pyfmt("PRAGMA busy_timeout = %d", timeout).toStdString());
    // Makes SQLite refuse changes on this connection, in addition to the read-only open mode.
    conn->execute("PRAGMA query_only = ON");
  } catch (const DatabaseError& e) {
    conn.reset();
    db_log().warning("只读数据库连接失败: path=%s (%s)", shown, e.what());
    throw;
  } catch (const std::system_error& e) {
    conn.reset();
    db_log().warning("只读数据库连接失败: path=%s (%s)", shown, e.what());
    throw;
  }
  return conn;
}

std::unique_ptr<Connection> connect_readonly(const QString& db_path, std::optional<int> busy_timeout_ms) {
  return connect_readonly(fs::to_path(db_path), busy_timeout_ms);
}

}  // namespace corvalen::storage
