#pragma once
// The window's read model of the local library: scan roots, every track's folder location, the
// folder groups and sorted/filtered track rows, valid for one library version read by two
// aggregate queries. The snapshot part can be kept in a file so that a restart of an unchanged
// library skips the rebuild; rows stay in memory only.
#include "application/library/folder_groups.h"
#include "storage/db.h"
#include "util/repr.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

namespace corvalen::application {

constexpr int DEFAULT_ROWS_CACHE_SIZE = 8;
constexpr int64_t DEFAULT_ROWS_CACHE_BYTES = 33554432;
constexpr int BYTES_SAMPLE_ROWS = 64;
inline const QString DISK_CACHE_NAME = QStringLiteral("library-snapshot.json");
constexpr int DISK_CACHE_FORMAT = 1;

// The library version read from the database. The six values of tuple() are what the snapshot
// file stores and what the log shows; the conversion marks (sums of the ids of tracks marked
// "done" and "failed") also count for equality, so a conversion run invalidates cached rows
// although it changes neither the track count nor a scan stamp.
struct VersionBase {
  int64_t tracks = 0;
  int64_t max_track_id = 0;
  QString last_scan;
  int64_t roots = 0;
  int64_t max_root_id = 0;
  int64_t active_roots = 0;
  int64_t done_mark = 0;
  int64_t failed_mark = 0;

  PyValue tuple() const;
  bool operator==(const VersionBase&) const = default;
};

// The epoch of the cache followed by the version base.
struct LibraryVersion {
  int64_t epoch = 0;
  VersionBase base;
  PyValue tuple() const;
  bool operator==(const LibraryVersion&) const = default;
};

// One track's location, readable by the column names "source_id" and "path".
struct PathRow {
  int64_t source_id = 0;
  QString path;
  // Throws std::out_of_range carrying the key for any other name.
  storage::Value operator[](const QString& key) const;
  bool operator==(const PathRow&) const = default;
};

struct LibrarySnapshot {
  LibraryVersion version;
  RootMap roots;  // active scan root id -> root path, in the repository's order
  std::vector<PathRow> paths;
  std::vector<RootGroup> groups;
  int64_t total = 0;
  int64_t node_count() const;
};

using SnapshotPtr = std::shared_ptr<const LibrarySnapshot>;
using RowsPtr = std::shared_ptr<const std::vector<storage::Row>>;
using GroupBuilder = std::function<std::vector<RootGroup>(const RootMap&, const std::vector<PathRow>&)>;
using VersionReader = std::function<VersionBase(storage::Connection&)>;

// The track query of rows(): every field is optional, as in the repository.
struct RowsQuery {
  std::optional<QString> order_by{};
  bool descending = false;
  std::optional<QStringList> path_prefixes{};
  std::optional<QStringList> exact_dirs{};
  std::optional<QString> search{};
};

VersionBase read_library_version(storage::Connection& conn);
// build_folder_groups over path rows.
std::vector<RootGroup> build_groups_from_paths(const RootMap& roots, const std::vector<PathRow>& paths);
int64_t estimate_rows_bytes(const std::vector<storage::Row>& rows);

struct LibraryCacheOptions {
  std::optional<QString> cache_dir{};
  GroupBuilder group_builder = build_groups_from_paths;
  VersionReader version_reader = read_library_version;
  int64_t max_entries = DEFAULT_ROWS_CACHE_SIZE;
  int64_t max_bytes = DEFAULT_ROWS_CACHE_BYTES;
};

class LibraryCache {
 public:
  explicit LibraryCache(LibraryCacheOptions options = {});

  // The read model of the library behind conn; the same object while the version holds.
  SnapshotPtr snapshot(storage::Connection& conn);
  // The filtered and sorted track rows; the same object on every hit. An unknown sort key
  // raises the repository's std::invalid_argument.
  RowsPtr rows(storage::Connection& conn, const RowsQuery& query = {});
  // Forgets everything cached, the snapshot file included.
  void invalidate();
  // Counters and sizes for the log; no track data.
  QString stats() const;

  std::optional<std::filesystem::path> disk_path() const;

  int64_t snapshot_hits = 0;
  int64_t snapshot_rebuilds = 0;
  int64_t disk_hits = 0;
  int64_t disk_misses = 0;
  int64_t disk_writes = 0;
  int64_t row_hits = 0;
  int64_t row_misses = 0;

  // The snapshot file; exposed for tests. None of them raises for the file or its content.
  SnapshotPtr load_disk(const VersionBase& base_version, const LibraryVersion& version);
  void write_disk(const VersionBase& base_version, const LibrarySnapshot& snapshot);
  void write_disk_file(const std::filesystem::path& path, const VersionBase& base_version,
                       const LibrarySnapshot& snapshot);
  void remove_disk();

  int64_t rows_bytes() const { return rows_bytes_; }
  size_t row_entries() const { return rows_.size(); }

 private:
  struct Key {
    std::optional<QString> order_by;
    bool descending = false;
    std::optional<QStringList> path_prefixes;
    std::optional<QStringList> exact_dirs;
    std::optional<QString> search;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    RowsPtr rows;
    int64_t size = 0;
  };

  LibraryVersion version(storage::Connection& conn);
  void drop_rows();
  void store(Key key, RowsPtr rows);

  GroupBuilder build_groups_;
  VersionReader read_version_;
  std::optional<std::filesystem::path> cache_dir_;
  int64_t max_entries_;
  int64_t max_bytes_;
  int64_t epoch_ = 0;
  SnapshotPtr snapshot_;
  std::list<Entry> rows_;  // least recently used first
  int64_t rows_bytes_ = 0;
  std::optional<LibraryVersion> rows_version_;
};

}  // namespace corvalen::application
