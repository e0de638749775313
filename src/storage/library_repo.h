#pragma once
// The library's music sources and tracks over one borrowed connection: sources added, listed and
// removed, scanned tracks written and pruned per source, and the track query sorted, filtered by
// folder and searched in SQL over the whole library.
#include "domain/models.h"
#include "storage/db.h"
#include "util/file_stamp.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace corvalen::storage {

// A music source: a scanned folder (provider "local") or the one source of files added one by
// one (provider "manual", root path MANUAL_ROOT_PATH).
struct Source {
  int64_t id = 0;
  QString provider;
  QString root_path;
  bool operator==(const Source&) const = default;
};

inline const QString MANUAL_ROOT_PATH = QStringLiteral("<手动添加>");

// Sort key -> column, and the keys compared without regard to ASCII case.
extern const std::map<QString, QString> TRACK_ORDER_COLUMNS;
extern const QSet<QString> TRACK_TEXT_ORDER_KEYS;
extern const char* const DEFAULT_TRACK_ORDER;
// The folder filter tries both separators, in this order.
extern const QStringList PATH_SEPARATORS;

// Counts and marks of the catalogue that change with every scan, conversion and change of the
// music folders (local sources only).
struct LibraryStamp {
  int64_t tracks = 0;
  int64_t max_track_id = 0;
  QString last_scan{};
  int64_t done_mark = 0;    // sum of the ids converted
  int64_t failed_mark = 0;  // sum of the ids whose conversion failed
  int64_t roots = 0;
  int64_t max_root_id = 0;
  int64_t active_roots = 0;
};

// The track query's arguments; every one is optional.
struct TrackQuery {
  std::optional<int64_t> source_id{};
  std::optional<QString> order_by{};           // a key of TRACK_ORDER_COLUMNS
  bool descending = false;                     // only with order_by
  std::optional<QStringList> path_prefixes{};  // below any of these folders
  std::optional<QStringList> exact_dirs{};     // directly in any of these folders
  std::optional<QString> search{};
};

// The track's artists as a one-line JSON array with non-ASCII kept; "[]" when there are none.
QString artists_json(const domain::Track& track);

// The folder with its trailing separators removed, followed by "/" and by "\".
QStringList prefix_needles(const QString& folder);
// Per needle: (needle, its length in code points + 1, its separator).
std::vector<std::tuple<QString, int64_t, QString>> direct_terms(const QString& folder);
// The folder filter as an SQL fragment with its parameters. Both lists none: no filter (empty
// fragment); lists given but empty: "0", which matches nothing.
std::pair<std::string, Params> path_filter_clause(const std::optional<QStringList>& path_prefixes,
                                                  const std::optional<QStringList>& exact_dirs);

// The file stamp a track row holds; absent when the row has none (written before rows kept
// stamps, or its read gave nothing trustworthy) or was read without the stamp columns.
std::optional<FileStamp> stored_stamp(const Row& row);

struct UpsertOptions {
  bool commit = true;
  // Whether the rows that equal their `stored` entry have their scan time moved. A folder scan
  // leaves them as they are: rewriting every row of a large library costs an unchanged rescan
  // most of its time, and the folder's own scan time says when it was last confirmed.
  bool touch_unchanged = true;
  // Other sources' rows of the same paths (same_paths_elsewhere): a written track is written to
  // them too, so that no row of a file keeps what its file no longer holds.
  const QHash<QString, std::vector<int64_t>>* same_paths = nullptr;
};

// A row whose file a scan found again with the content stored for it, on another drive (a copy):
// its new stamp, modification time and drive.
struct Restamp {
  int64_t id = 0;
  QString path;
  FileStamp stamp;
  double mtime = 0.0;
  QString drive;
};

// A source's rows as a scan finds them at its start: (id, path) of each, the drive each was read
// from (empty where none is recorded), and the stamps of those that hold one, by exact
// path: each file as it was when its row was read from it.
struct SourceRows {
  std::vector<std::pair<int64_t, QString>> rows;
  std::vector<QString> drives;  // by the index of `rows`
  QHash<QString, FileStamp> stamps;
};

// The songs the last scan of a source kept although it saw them gone, because folders it could not
// read may hold them (moved in there), and those folders: what the clean-up offers for them.
struct HeldSongs {
  QStringList folders;
  std::vector<int64_t> tracks;
};

class LibraryRepo {
 public:
  explicit LibraryRepo(Connection& conn) : conn_(conn) {}

  int64_t add_source(const QString& provider, const QString& root_path);
  std::vector<Source> sources(const QString& provider = QStringLiteral("local"));
  void remove_source(int64_t source_id);
  void touch_scan(int64_t source_id);
  // The record goes where nothing is held; no commit.
  void set_held_songs(int64_t source_id, const HeldSongs& held);
  // None recorded (or a record that cannot be read) holds nothing.
  HeldSongs held_songs(int64_t source_id);
  // One statement per changed track and one commit at the end; returns the number written. A
  // track's stamp is stored with it (none when it has none). A track whose stamp equals its row's
  // in `stored` (the source's stamps as source_rows gave them) is the file as that row was read
  // from: the row holds every value already, so only its scan time moves, together with the
  // call's other such tracks, and its indexes stay untouched. `options` lets a scan write its
  // batches its own way.
  int upsert_tracks(int64_t source_id, const std::vector<domain::Track>& tracks,
                    const QHash<QString, FileStamp>* stored = nullptr, const UpsertOptions& options = {});
  // The other sources that hold a row of the same path, by path, for the paths under `root` (the
  // rows of one file that a music folder inside another, or a file added before its folder,
  // gives).
  QHash<QString, std::vector<int64_t>> same_paths_elsewhere(int64_t source_id, const QString& root);
  // Every row of the source, with the drives and the stamps, in one pass.
  SourceRows source_rows(int64_t source_id);
  // Writes each row's stamp, modification time and drive (and those of the other sources' rows of
  // its path, by `same_paths` as upsert_tracks takes it), leaving the rest of it as it is; no commit.
  void restamp_tracks(const std::vector<Restamp>& rows, const QHash<QString, std::vector<int64_t>>* same_paths);
  // The drive (mounts::DriveIdentity) the tracks' files were found on.
  void set_drive(const std::vector<int64_t>& track_ids, const QString& drive, bool commit = true);
  // The size and content digest stored for every row of the source, by id, in one pass.
  QHash<int64_t, std::pair<int64_t, QString>> source_contents(int64_t source_id);
  // The content digest stored for the source's row of this path; absent when there is none.
  std::optional<QString> stored_digest(int64_t source_id, const QString& path);
  // The content digests stored for those of the source's rows with these ids that hold one, by
  // id, in one pass.
  QHash<int64_t, QString> stored_digests(int64_t source_id, const QSet<int64_t>& ids);
  // The rows deleted by id. The writes below leave their changes in the connection's open
  // transaction when `commit` is false.
  void delete_tracks(const std::vector<int64_t>& track_ids, bool commit = true);
  // The track `from` goes, and its places go to `into`: its members' places in playlists (where a
  // playlist holds `into` already, that place stays) and the imported entries matched to it.
  void merge_track(int64_t from, int64_t into, bool commit = true);
  // The track keeps its id, its places in playlists and its imported entries, and takes on the
  // file of the row `found` (path, source, stamp, digest, tags), which goes: the same song seen
  // at another path.
  void move_track(int64_t track_id, int64_t found, bool commit = true);
  // Throws std::invalid_argument for an unknown sort key, before any statement runs.
  std::vector<Row> tracks(const TrackQuery& query = {});
  std::vector<Row> paths();
  std::vector<Row> find_by_sha(const QString& sha256);
  // One track by one column (the lowest id first where several match); absent when none does.
  std::optional<int64_t> track_id(int64_t source_id, const QString& path);
  std::optional<int64_t> track_id_by_path(const QString& path);
  std::optional<int64_t> track_id_by_converted_path(const QString& converted_path);
  std::optional<int64_t> track_id_by_sha(const QString& sha256);
  // (id, path) of the tracks whose path (or, with `converted`, whose converted path) lies in
  // [low, high) by text order, by id.
  std::vector<std::pair<int64_t, QString>> tracks_with_path_between(const QString& low, const QString& high,
                                                                    bool converted = false);
  // id, artist and artists_json of the tracks with exactly this title, at most `limit`, by id.
  std::vector<Row> tracks_titled(const QString& title, int limit);
  int64_t track_count();
  // Creates the indexes the lookups above use when they are missing; the database's error when
  // it cannot (a read-only library).
  void ensure_lookup_indexes();
  // What changes whenever the catalogue does.
  LibraryStamp stamp();
  void set_convert_status(int64_t track_id, const QString& status,
                          const std::optional<QString>& converted_path = std::nullopt);

 private:
  // Moves the scan time of the source's rows at these paths, and nothing else.
  void touch_tracks(int64_t source_id, const std::vector<const QString*>& paths);

  Connection& conn_;
};

}  // namespace corvalen::storage
