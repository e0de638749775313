#pragma once
// The library database: its schema, the migration of older files and the two kinds of
// connection. A Connection follows the transaction rules the repositories rely on: a deferred
// transaction opens by itself before the first INSERT, UPDATE, DELETE or REPLACE; everything
// else runs at once outside a transaction; a transaction ends only by commit() or rollback(), and
// closing the connection discards an open one.
#include "util/errors.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace corvalen::storage {

// One SQL value: NULL, integer, real, text or blob. Used for bound parameters and read columns.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(long v) : v_(static_cast<int64_t>(v)) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(const QString& v) : v_(v) {}
  Value(const char* v) : v_(QString::fromUtf8(v)) {}
  Value(const QByteArray& blob) : v_(blob) {}
  template <class T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<QString>(v_); }
  bool is_blob() const { return std::holds_alternative<QByteArray>(v_); }

  // Conversions in the manner of SQLite's own: NULL gives 0 / 0.0 / empty text.
  int64_t to_int() const;
  double to_real() const;
  QString to_text() const;
  QByteArray to_blob() const;
  std::optional<int64_t> to_optional_int() const;
  std::optional<QString> to_optional_text() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, int64_t, double, QString, QByteArray> v_;
};

using Params = std::vector<Value>;

// One result row, readable by column name and by position. It owns its values, so it stays
// readable after its connection is closed.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const QStringList> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  // Throws std::out_of_range for a name the row does not hold.
  const Value& operator[](const QString& name) const;
  const Value& operator[](const char* name) const { return (*this)[QString::fromUtf8(name)]; }
  const Value& at(int index) const { return values_.at(static_cast<size_t>(index)); }
  bool contains(const QString& name) const { return index_of(name) >= 0; }
  int size() const { return static_cast<int>(values_.size()); }
  const QStringList& keys() const;
  const std::vector<Value>& values() const { return values_; }

 private:
  int index_of(const QString& name) const;
  std::shared_ptr<const QStringList> names_;
  std::vector<Value> values_;
};

// The current row of a stepping statement, read by position; valid only while it is handed out.
class Cursor {
 public:
  int64_t to_int(int index) const;
  QString to_text(int index) const;

 private:
  friend class Connection;
  explicit Cursor(SQLite::Statement& st) : st_(st) {}
  SQLite::Statement& st_;
};

// Turns an SQLite result code into the program's database error (busy, constraint, read-only or
// the general kind). The one place where result codes are classified.
[[noreturn]] void raise_database_error(int code, int extended_code, const std::string& message);

// The database file named to connect_readonly() does not exist. A file-system failure (ENOENT)
// whose message is exactly the text given.
class MissingDatabaseError : public std::system_error {
 public:
  explicit MissingDatabaseError(const std::string& message)
      : std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), message), message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class Connection {
 public:
  enum class Mode { READ_WRITE_CREATE, READ_ONLY };
  // Opens the file with the given lock wait. Prefer connect() / connect_readonly().
  Connection(const std::filesystem::path& path, Mode mode, int busy_timeout_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Every row of the statement.
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  // Hands each row to `row` in turn and keeps none: for a large result that the caller turns into
  // a structure of its own.
  void each_row(std::string_view sql, const Params& params, const std::function<void(const Cursor&)>& row);
  // The first row, or none.
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // Runs one statement; returns the number of rows it changed (0 for other statements).
  int64_t execute(std::string_view sql, const Params& params = {});
  // Runs one statement once per parameter set; returns the rows changed in total.
  int64_t execute_many(std::string_view sql, const std::vector<Params>& param_sets);
  // Commits an open transaction first, then runs the statements of the script one by one.
  void execute_script(std::string_view script);

  // Opens a transaction that holds the write lock from its start (waiting up to the busy
  // time-out for it). A read followed by a write in a deferred transaction cannot wait for the
  // lock under WAL: it fails at once with a busy snapshot when another writer committed after
  // the read. Throws DatabaseProgrammingError when a transaction is open already.
  void begin_immediate();
  // SQLite's counter of commits made by other connections ("PRAGMA data_version"): two readings
  // differ exactly when another connection committed between them.
  int64_t data_version();
  // Both are no-ops when no transaction is open.
  void commit();
  void rollback();
  // A named savepoint within the open transaction (one is begun when none is open), its release,
  // and the undoing of everything written since it. `name` is one of the program's own
  // identifiers, never outside text.
  void savepoint(const char* name);
  void release_savepoint(const char* name);
  void rollback_to_savepoint(const char* name);
  bool in_transaction() const;
  int64_t last_insert_rowid() const;
  // Discards an open transaction. Further use fails with DatabaseProgrammingError.
  void close();
  bool closed() const { return db_ == nullptr; }
  bool read_only() const { return mode_ == Mode::READ_ONLY; }
  const std::filesystem::path& path() const { return path_; }
  sqlite3* handle() const;

 private:
  void check_usable() const;
  SQLite::Statement& prepared(std::string_view sql);
  void begin_if_needed(std::string_view sql);
  void reset_statements();
  // Runs one statement under the connection's rules (its thread, the transaction opened before a
  // write, the statement cache, the parameters bound) and hands it to `step`; the statement is
  // reset afterwards and SQLite's failures become the program's database errors.
  void run(std::string_view sql, const Params& params, const std::function<void(SQLite::Statement&)>& step);

  std::filesystem::path path_;
  Mode mode_;
  std::thread::id owner_;
  std::unique_ptr<SQLite::Database> db_;
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> cache_;
};

using ColumnSet = std::vector<std::pair<const char*, const char*>>;

extern const char* const SCHEMA;
constexpr int SCHEMA_VERSION = 9;
constexpr int DEFAULT_BUSY_TIMEOUT_MS = 5000;
extern const ColumnSet TRACK_V2_COLUMNS;
extern const ColumnSet TRACK_V5_COLUMNS;
extern const ColumnSet PLAYLIST_V3_COLUMNS;
extern const ColumnSet PLAYLIST_V4_COLUMNS;
extern const ColumnSet ENTRY_V6_COLUMNS;
// The file stamp of a track (its size is the size column); rows without one are read again.
extern const ColumnSet TRACK_V7_COLUMNS;
// The identity of the drive a track's file was read from (mounts::DriveIdentity); none for rows
// from before drives were told apart, and for files added one by one.
extern const ColumnSet TRACK_V9_COLUMNS;
extern const std::vector<const char*> PLAYLIST_V3_DDL;

// Opens the library for all work: parent folders created, schema in place at SCHEMA_VERSION,
// foreign keys on, the lock wait set. The caller owns the connection and uses it on its thread.
std::unique_ptr<Connection> connect(const std::filesystem::path& db_path,
                                    std::optional<int> busy_timeout_ms = std::nullopt);
std::unique_ptr<Connection> connect(const QString& db_path, std::optional<int> busy_timeout_ms = std::nullopt);
// Opens an existing library file that refuses every write; no schema work.
std::unique_ptr<Connection> connect_readonly(const std::filesystem::path& db_path,
                                             std::optional<int> busy_timeout_ms = std::nullopt);
std::unique_ptr<Connection> connect_readonly(const QString& db_path, std::optional<int> busy_timeout_ms = std::nullopt);

// Brings an older file up to SCHEMA_VERSION; returns the version found before.
int migrate(Connection& conn);

// The library's own identity: a random id drawn once (when connect makes its table) and kept in the
// table library_settings, so that what this library wrote to a device is told from what another
// library (another computer, a fresh install) wrote there. Empty when it cannot be read or stored
// (a read-only file of an older version), with a warning for a failure, and when it was lost from
// a library that holds playlists (a new one would make this library's records on its devices
// another library's), with a warning; a library without playlists draws it anew.
QString library_id(Connection& conn);
// The same for the library file at the path, read once per file (a connection is opened only for
// a file whose id was not read yet). Throws what connect throws.
QString library_id(const std::filesystem::path& db_path);

namespace detail {
std::set<QString> table_columns(Connection& conn, const QString& table);
void add_missing_columns(Connection& conn, const QString& table, const ColumnSet& columns, QStringList& changed);
void backfill_track_mtime(Connection& conn);
}  // namespace detail

}  // namespace corvalen::storage
