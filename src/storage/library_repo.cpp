/*
 * Keeps a music library in SQLite: its sources, their tracks, the playlist references to those
 * tracks and some per-source settings, all through the one connection conn_. source_rows reads a
 * source's stored stamps by path, the form upsert_tracks takes to tell unchanged files from those
 * it must write. The map from same_paths_elsewhere goes into upsert_tracks and restamp_tracks, so
 * that rows of other sources with the same path get the same values. Since the connection is
 * shared, a commit in one method also ends what an earlier one left open. Some methods commit
 * themselves, some take a commit flag, and set_held_songs and restamp_tracks leave it to the
 * caller.
 */
#include "storage/library_repo.h"

#include "util/json.h"
#include "util/repr.h"
#include "util/text.h"

#include <algorithm>
#include <stdexcept>

namespace corvalen::storage {

// Sort keys a caller may pass, with the column each one sorts by. The column name is pasted into
// the SQL text, where no parameter can stand, so tracks() takes it from here and never from the
// caller's string.
const std::map<QString, QString> TRACK_ORDER_COLUMNS = {
    {QStringLiteral("artist"), QStringLiteral("artist")},  {QStringLiteral("album"), QStringLiteral("album")},
    {QStringLiteral("title"), QStringLiteral("title")},    {QStringLiteral("duration"), QStringLiteral("duration_ms")},
    {QStringLiteral("format"), QStringLiteral("format")},  {QStringLiteral("mtime"), QStringLiteral("mtime")},
    {QStringLiteral("directory"), QStringLiteral("path")},
};
// Keys whose columns hold text and sort with COLLATE NOCASE, which folds ASCII letters only. The
// other two, duration and mtime, sort by plain value.
const QSet<QString> TRACK_TEXT_ORDER_KEYS = {QStringLiteral("format"), QStringLiteral("artist"),
                                             QStringLiteral("album"), QStringLiteral("directory"),
                                             QStringLiteral("title")};
// The id at the end settles ties, so songs with equal artist, album and title come out in the same
// order each time.
const char* const DEFAULT_TRACK_ORDER =
    "artist COLLATE NOCASE ASC, album COLLATE NOCASE ASC, title COLLATE NOCASE ASC, id ASC";
// Both kinds are tried on every platform, so one folder gives two needles in prefix_needles.
const QStringList PATH_SEPARATORS = {QStringLiteral("/"), QStringLiteral("\\")};

namespace {

// Paths per statement when unchanged rows get their scan time moved (SQLite allows 999
// parameters at the least).
constexpr size_t TOUCH_CHUNK = 100;

std::string utf8(const QString& s) { return text::to_utf8(s); }

// The library setting in which libraries recorded a source's root device before each track kept its
// drive: nothing reads it now, and it goes with its source.
QString root_device_key(int64_t source_id) { return QStringLiteral("root_device:%1").arg(source_id); }

// The library setting that records a source's held songs (LibraryRepo::held_songs).
QString held_songs_key(int64_t source_id) { return QStringLiteral("held_songs:%1").arg(source_id); }

// The escape character first, so that the escapes added for % and _ stay single.
QString escape_like(const QString& s) {
  // Example: "50%_a!" becomes "50%_a!!", then "50!%_a!!", then "50!%!_a!!". With '!' escaped last,
  // "50%" would end as "50!!%": a literal '!' followed by a live wildcard.
  QString out = s;
  out.replace(QLatin1Char('!'), QStringLiteral("!!"));
  out.replace(QLatin1Char('%'), QStringLiteral("!%"));
  out.replace(QLatin1Char('_'), QStringLiteral("!_"));
  return out;
}

}  // namespace

// A track without artists gives an empty array, so the column holds a JSON array in either case.
QString artists_json(const domain::Track& track) {
  Json arr = Json::array();
  for (const auto& name : track.artists) arr.push_back(to_json(name));
  return QString::fromStdString(dump_json(arr, {.indent = -1}));
}

// Beginnings that a path below the folder can have, one per separator. "/music" and "/music/" both
// give "/music/" and "/music\"; the separator at the end keeps "/music2/a.mp3" from matching. The
// root "/" is cut down to nothing and comes back as "/" and "\".
QStringList prefix_needles(const QString& folder) {
  QString base = folder;
  while (base.endsWith(QLatin1Char('/')) || base.endsWith(QLatin1Char('\\'))) base.chop(1);
  QStringList needles;
  for (const auto& sep : PATH_SEPARATORS) needles.append(base + sep);
  return needles;
}

// For each needle: the needle, the 1-based position of the first character after it, and its
// separator. path_filter_clause binds the three in this order.
std::vector<std::tuple<QString, int64_t, QString>> direct_terms(const QString& folder) {
  std::vector<std::tuple<QString, int64_t, QString>> terms;
  for (const auto& needle : prefix_needles(folder)) {
    // SQLite's instr and substr count characters (code points) of text, never UTF-16 units.
    terms.emplace_back(needle, text::code_points(needle) + 1, needle.right(1));
  }
  return terms;
}

// Builds one parenthesised OR group over all folders: path_prefixes match at any depth, exact_dirs
// only files lying directly in the folder. Matching uses instr and not LIKE, so that case counts
// and '%' or '_' in a folder name need no escape. The params must stay in the order of the
// question marks.
std::pair<std::string, Params> path_filter_clause(const std::optional<QStringList>& path_prefixes,
                                                  const std::optional<QStringList>& exact_dirs) {
  // An empty fragment means no filter was asked for, and tracks() then adds no condition.
  if (!path_prefixes && !exact_dirs) return {};
  std::vector<std::string> terms;
  Params params;
  if (path_prefixes) {
    for (const auto& folder : *path_prefixes) {
      for (const auto& needle : prefix_needles(folder)) {
        terms.emplace_back("instr(path, ?) = 1");
        params.emplace_back(needle);
      }
    }
  }
  if (exact_dirs) {
    for (const auto& folder : *exact_dirs) {
      for (const auto& [needle, start, sep] : direct_terms(folder)) {
        // The second half looks for a further separator in the rest of the path. For "/music" the
        // needle "/music/" has 7 characters, so start is 8: "/music/a.mp3" leaves "a.mp3" and
        // matches, "/music/x/b.mp3" leaves "x/b.mp3" and does not.
        terms.emplace_back("(instr(path, ?) = 1 AND instr(substr(path, ?), ?) = 0)");
        params.emplace_back(needle);
        params.emplace_back(static_cast<long long>(start));
        params.emplace_back(sep);
      }
    }
  }
  // A filter that was given but lists no folders must select nothing. "0" is false for each row,
  // whereas an empty fragment would let the whole library through.
  if (terms.empty()) return {"0", {}};
  std::string fragment = "(";
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) fragment += " OR ";
    fragment += terms[i];
  }
  fragment += ")";
  return {fragment, params};
}

// Gives a stamp only if all four columns are in the row and hold integers. A single NULL yields
// nullopt, since a partly known stamp can't be compared with a file's.
std::optional<FileStamp> stored_stamp(const Row& row) {
  for (const char* column : {"size", "mtime_ns", "inode", "ctime_ns"}) {
    if (!row.contains(QString::fromUtf8(column)) || !row[column].is_int()) return std::nullopt;
  }
  return FileStamp{row["size"].to_int(), row["mtime_ns"].to_int(), row["inode"].to_int(), row["ctime_ns"].to_int()};
}

// Returns the id of the source for this provider and folder, creating it if needed. A row that
// exists with another status is set to active again and keeps its id, so whatever refers to that
// id stays valid.
int64_t LibraryRepo::add_source(const QString& provider, const QString& root_path) {
  // A folder that is there and active already needs no write, so that a rescan of it waits for
  // no commit here (what the caller left open is committed all the same).
  if (const auto known = conn_.query_one("SELECT id, status FROM music_sources WHERE provider = ? AND root_path = ?",
                                         {provider, root_path});
      known && known->at(1).to_text() == QLatin1String("active")) {
    conn_.commit();
    return known->at(0).to_int();
  }
  conn_.execute(
      "INSERT INTO music_sources (provider, root_path) VALUES (?, ?) "
      "ON CONFLICT (provider, root_path) DO UPDATE SET status = 'active'",
      {provider, root_path});
  conn_.commit();
  // The id is read back by its key because a conflict updates the old row and inserts none, so
  // SQLite's last insert id would not name it.
  auto row =
      conn_.query_one("SELECT id FROM music_sources WHERE provider = ? AND root_path = ?", {provider, root_path});
  if (!row) throw std::runtime_error("无法读取音乐来源 id");
  return (*row)["id"].to_int();
}

// Lists active sources only; a row with another status stays out until add_source activates it
// again.
std::vector<Source> LibraryRepo::sources(const QString& provider) {
  std::vector<Source> out;
  for (const auto& row : conn_.query(
           "SELECT id, provider, root_path FROM music_sources WHERE provider = ? AND status = 'active'", {provider})) {
    out.push_back(Source{row["id"].to_int(), row["provider"].to_text(), row["root_path"].to_text()});
  }
  return out;
}

// The settings carry the source id only inside the text of their key, so no foreign key could
// clear them and they are deleted by name. A new per-source setting needs its own delete here.
void LibraryRepo::remove_source(int64_t source_id) {
  conn_.execute("DELETE FROM music_sources WHERE id = ?", {static_cast<long long>(source_id)});
  conn_.execute("DELETE FROM library_settings WHERE key = ?", {root_device_key(source_id)});
  conn_.execute("DELETE FROM library_settings WHERE key = ?", {held_songs_key(source_id)});
  conn_.commit();
}

// Stores the value as {"folders":[...],"tracks":[...]} under the source's key, replacing the old
// one. Without tracks the entry is deleted, even if folders are given, and held_songs then reads
// it as empty. Nothing is committed here.
void LibraryRepo::set_held_songs(int64_t source_id, const HeldSongs& held) {
  if (held.tracks.empty()) {
    conn_.execute("DELETE FROM library_settings WHERE key = ?", {held_songs_key(source_id)});
    return;
  }
  Json value = Json::object();
  Json folders = Json::array(), tracks = Json::array();
  for (const QString& f : held.folders) folders.push_back(to_json(f));
  for (const int64_t id : held.tracks) tracks.push_back(id);
  value["folders"] = std::move(folders);
  value["tracks"] = std::move(tracks);
  conn_.execute("INSERT OR REPLACE INTO library_settings (key, value) VALUES (?, ?)",
                {held_songs_key(source_id), QString::fromStdString(dump_json(value, {.indent = -1}))});
}

// Reads back what set_held_songs wrote and never fails on odd content: a missing row, text that
// doesn't parse or a value that is no object gives an empty result, and list items of the wrong
// type are left out one by one.
HeldSongs LibraryRepo::held_songs(int64_t source_id) {
  const auto row = conn_.query_one("SELECT value FROM library_settings WHERE key = ?", {held_songs_key(source_id)});
  if (!row) return {};
  const std::optional<Json> value = try_parse_json(text::to_utf8(row->at(0).to_text()));
  if (!value || !value->is_object()) return {};
  HeldSongs out;
  if (const auto f = value->find("folders"); f != value->end() && f->is_array())
    for (const Json& folder : *f)
      if (folder.is_string()) out.folders << to_qstring(folder);
  if (const auto t = value->find("tracks"); t != value->end() && t->is_array())
    for (const Json& id : *t)
      if (id.is_number_integer()) out.tracks.push_back(id.get<int64_t>());
  return out;
}

// The time is SQLite's datetime('now'): UTC text in whole seconds.
void LibraryRepo::touch_scan(int64_t source_id) {
  conn_.execute("UPDATE music_sources SET last_scan_at = datetime('now') WHERE id = ?",
                {static_cast<long long>(source_id)});
  conn_.commit();
}

// Writes each track under its source and path, except those whose stamp equals the stored one. The
// result counts the tracks handled, not the rows written: with three tracks, one unchanged and one
// also held by two other sources, it returns 3 after four upserts.
int LibraryRepo::upsert_tracks(int64_t source_id, const std::vector<domain::Track>& tracks,
                               const QHash<QString, FileStamp>* stored, const UpsertOptions& options) {
  // On conflict the row keeps its id and the columns not listed, among them cover_ref,
  // convert_status and converted_path. So playlist references and a finished conversion outlive a
  // rescan of the file.
  static const char* const sql =
      "INSERT INTO tracks (source_id, path, format, size, sha256, title, artist, album, track_number, year, "
      "duration_ms, artists_json, album_artist, mtime, scanned_at, mtime_ns, inode, ctime_ns, drive) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), ?, ?, ?, ?) "
      "ON CONFLICT (source_id, path) DO UPDATE SET "
      "size = excluded.size, sha256 = excluded.sha256, title = excluded.title, artist = excluded.artist, "
      "album = excluded.album, track_number = excluded.track_number, year = excluded.year, "
      "duration_ms = excluded.duration_ms, artists_json = excluded.artists_json, "
      "album_artist = excluded.album_artist, mtime = excluded.mtime, scanned_at = excluded.scanned_at, "
      "mtime_ns = excluded.mtime_ns, inode = excluded.inode, ctime_ns = excluded.ctime_ns, "
      // A file read without its drive (added one by one) leaves the drive its scan recorded.
      "drive = COALESCE(excluded.drive, drive)";
  int count = 0;
  std::vector<const QString*> unchanged;
  for (const auto& t : tracks) {
    // Skipping needs both a stored table and a stamp on the track; a track without a stamp is
    // always written.
    if (stored && t.stamp) {
      if (auto it = stored->constFind(t.path); it != stored->cend() && *it == *t.stamp) {
        // Points into the caller's vector, which outlives the touch_tracks call below. This holds
        // only while the loop takes t by reference; with a copy the pointers would dangle.
        unchanged.push_back(&t.path);
        ++count;
        continue;
      }
    }
    Params params{
        static_cast<long long>(source_id),
        t.path,
        t.ext,
        static_cast<long long>(t.size),
        t.sha256,
        t.title,
        t.artist,
        t.album,
        t.track_number,
        t.year,
        static_cast<long long>(t.duration_ms),
        artists_json(t),
        t.album_artist.isEmpty() ? Value() : Value(t.album_artist),
        t.mtime,
        t.stamp ? Value(static_cast<long long>(t.stamp->mtime_ns)) : Value(),
        t.stamp ? Value(static_cast<long long>(t.stamp->inode)) : Value(),
        t.stamp ? Value(static_cast<long long>(t.stamp->ctime_ns)) : Value(),
        t.drive.isEmpty() ? Value() : Value(t.drive),
    };
    conn_.execute(sql, params);
    if (options.same_paths) {
      if (auto it = options.same_paths->constFind(t.path); it != options.same_paths->cend()) {
        // The same values go to the other sources' rows; only the source id, the first parameter,
        // changes. These writes don't add to count.
        for (const int64_t other : *it) {
          params[0] = static_cast<long long>(other);
          conn_.execute(sql, params);
        }
      }
    }
    ++count;
  }
  // Unchanged rows get just a new scan time, and only on request. Without the option their
  // scanned_at stays as it was.
  if (options.touch_unchanged) touch_tracks(source_id, unchanged);
  if (options.commit) conn_.commit();
  return count;
}

// Maps each path below root to the other sources that have it, in the form upsert_tracks and
// restamp_tracks look up. A range is used because an index on path can serve it. For "/music/" the
// bounds are "/music/" and "/music0": "/music/a.mp3" lies between them, "/music2/a.mp3" sorts
// after and "/music-old/a.mp3" before.
QHash<QString, std::vector<int64_t>> LibraryRepo::same_paths_elsewhere(int64_t source_id, const QString& root) {
  QHash<QString, std::vector<int64_t>> out;
  QString base = root;
  while (base.size() > 1 && base.endsWith(QLatin1Char('/'))) base.chop(1);
  // Every path "<root>/..." sorts between these bounds ('0' follows '/').
  const QString low = base + QLatin1Char('/'), high = base + QLatin1Char('0');
  for (const Row& row :
       conn_.query("SELECT source_id, path FROM tracks WHERE source_id != ? AND path >= ? AND path < ?",
                   {static_cast<long long>(source_id), low, high}))
    out[row.at(1).to_text()].push_back(row.at(0).to_int());
  return out;
}

void LibraryRepo::touch_tracks(int64_t source_id, const std::vector<const QString*>& paths) {
  // One statement per chunk instead of one per row: an unchanged rescan spends most of its time
  // here otherwise. The chunk is padded with its first path so that a single prepared statement
  // serves every size (a path listed twice is updated once).
  static const std::string touch = [] {
    // One question mark here and 99 from the loop make TOUCH_CHUNK paths; with the source id that
    // is 101 parameters, the size params is filled to below.
    std::string sql = "UPDATE tracks SET scanned_at = datetime('now') WHERE source_id = ? AND path IN (?";
    for (size_t i = 1; i < TOUCH_CHUNK; ++i) sql += ", ?";
    return sql + ")";
  }();
  // 250 paths take three statements, the last with 50 real paths and 50 copies of its first. An
  // empty list runs none.
  for (size_t start = 0; start < paths.size(); start += TOUCH_CHUNK) {
    const size_t end = std::min(paths.size(), start + TOUCH_CHUNK);
    Params params;
    params.reserve(TOUCH_CHUNK + 1);
    params.emplace_back(static_cast<long long>(source_id));
    for (size_t i = start; i < end; ++i) params.emplace_back(*paths[i]);
    while (params.size() < TOUCH_CHUNK + 1) params.emplace_back(*paths[start]);
    conn_.execute(touch, params);
  }
}

// Reads a source's tracks in one pass. rows and drives run in parallel, so drives[i] belongs to
// rows[i]; stamps is keyed by path and holds only rows whose three nullable stamp columns are all
// set.
SourceRows LibraryRepo::source_rows(int64_t source_id) {
  SourceRows out;
  // The stamps are put in the table once all are read, so that it is made at its size at once.
  std::vector<std::pair<size_t, FileStamp>> stamped;
  conn_.each_row(
      "SELECT id, path, size, mtime_ns, inode, ctime_ns, "
      "mtime_ns IS NOT NULL AND inode IS NOT NULL AND ctime_ns IS NOT NULL, drive FROM tracks WHERE source_id = ?",
      {static_cast<long long>(source_id)}, [&out, &stamped](const Cursor& row) {
        out.rows.emplace_back(row.to_int(0), row.to_text(1));
        // Nearly every row of a source names one drive: they share one text.
        QString drive = row.to_text(7);
        if (!out.drives.empty() && out.drives.back() == drive)
          out.drives.push_back(out.drives.back());
        else
          out.drives.push_back(std::move(drive));
        // Integers all where present: the program writes them so.
        if (row.to_int(6) != 0)
          stamped.emplace_back(out.rows.size() - 1,
                               FileStamp{row.to_int(2), row.to_int(3), row.to_int(4), row.to_int(5)});
      });
  out.stamps.reserve(static_cast<qsizetype>(stamped.size()));
  // The position is kept, not a reference to the path, because out.rows may move its elements
  // while it grows.
  for (const auto& [row, stamp] : stamped) out.stamps.insert(out.rows[row].second, stamp);
  return out;
}

// Records new times, inode and drive for files whose content columns (size, digest, tags) stay
// untouched. Unlike the upsert, an empty drive here overwrites the stored one with NULL. The
// caller commits.
void LibraryRepo::restamp_tracks(const std::vector<Restamp>& rows,
                                 const QHash<QString, std::vector<int64_t>>* same_paths) {
  static const char* const by_id =
      "UPDATE tracks SET mtime = ?, mtime_ns = ?, inode = ?, ctime_ns = ?, drive = ?, scanned_at = datetime('now') "
      "WHERE id = ?";
  static const char* const by_path =
      "UPDATE tracks SET mtime = ?, mtime_ns = ?, inode = ?, ctime_ns = ?, drive = ?, scanned_at = datetime('now') "
      "WHERE source_id = ? AND path = ?";
  for (const Restamp& r : rows) {
    Params params{r.mtime,
                  static_cast<long long>(r.stamp.mtime_ns),
                  static_cast<long long>(r.stamp.inode),
                  static_cast<long long>(r.stamp.ctime_ns),
                  r.drive.isEmpty() ? Value() : Value(r.drive),
                  static_cast<long long>(r.id)};
    conn_.execute(by_id, params);
    if (!same_paths) continue;
    if (const auto it = same_paths->constFind(r.path); it != same_paths->cend()) {
      // Both statements start with the same five values. Dropping the row id leaves those five,
      // and each copy then adds a source id and the path, seven in all.
      params.pop_back();
      for (const int64_t other : *it) {
        Params more = params;
        more.emplace_back(static_cast<long long>(other));
        more.emplace_back(r.path);
        conn_.execute(by_path, more);
      }
    }
  }
}

// An empty list returns before the commit, even with commit set, so earlier open writes stay open.
// delete_tracks does the same.
void LibraryRepo::set_drive(const std::vector<int64_t>& track_ids, const QString& drive, bool commit) {
  if (track_ids.empty()) return;
  std::vector<Params> rows;
  rows.reserve(track_ids.size());
  for (const int64_t id : track_ids) rows.push_back({drive, static_cast<long long>(id)});
  conn_.execute_many("UPDATE tracks SET drive = ? WHERE id = ?", rows);
  if (commit) conn_.commit();
}

QHash<int64_t, std::pair<int64_t, QString>> LibraryRepo::source_contents(int64_t source_id) {
  QHash<int64_t, std::pair<int64_t, QString>> out;
  conn_.each_row("SELECT id, size, sha256 FROM tracks WHERE source_id = ?", {static_cast<long long>(source_id)},
                 [&](const Cursor& row) {
                   out.insert(row.to_int(0), {row.to_int(1), row.to_text(2)});
                 });
  return out;
}

// A row with an empty digest counts like no row, so a caller never gets an empty string to compare
// with.
std::optional<QString> LibraryRepo::stored_digest(int64_t source_id, const QString& path) {
  const auto row = conn_.query_one("SELECT sha256 FROM tracks WHERE source_id = ? AND path = ?",
                                   {static_cast<long long>(source_id), path});
  if (!row || row->at(0).to_text().isEmpty()) return std::nullopt;
  return row->at(0).to_text();
}

// Ids of another source, or without a digest, are missing from the result. The test <> '' drops
// NULL as well, since a comparison with NULL is not true. The ids are checked here and not in SQL,
// so their number meets no parameter limit, at the cost of reading all digests of the source.
QHash<int64_t, QString> LibraryRepo::stored_digests(int64_t source_id, const QSet<int64_t>& ids) {
  QHash<int64_t, QString> out;
  if (ids.isEmpty()) return out;
  conn_.each_row("SELECT id, sha256 FROM tracks WHERE source_id = ? AND sha256 <> ''",
                 {static_cast<long long>(source_id)}, [&](const Cursor& row) {
                   if (const int64_t id = row.to_int(0); ids.contains(id)) out.insert(id, row.to_text(1));
                 });
  return out;
}

void LibraryRepo::delete_tracks(const std::vector<int64_t>& track_ids, bool commit) {
  if (track_ids.empty()) return;
  std::vector<Params> ids;
  ids.reserve(track_ids.size());
  for (const int64_t id : track_ids) ids.push_back({static_cast<long long>(id)});
  conn_.execute_many("DELETE FROM tracks WHERE id = ?", ids);
  if (commit) conn_.commit();
}

// Hands the playlist references of `from` to `into`, then deletes `from`; the references must move
// first, while the row is still there. The two ids must differ, as equal ones would delete the
// track itself.
void LibraryRepo::merge_track(int64_t from, int64_t into, bool commit) {
  const Params both{static_cast<long long>(into), static_cast<long long>(from)};
  // A place the playlist holds for `into` already stays; the other one goes with `from`.
  conn_.execute("UPDATE OR IGNORE playlist_tracks SET track_id = ? WHERE track_id = ?", both);
  conn_.execute("UPDATE playlist_entries SET track_id = ? WHERE track_id = ?", both);
  delete_tracks({from}, commit);
}

// Lets a track keep its id while it takes over the file of another row. With track 5 and found 9,
// row 9 is read, its playlist references go to 5, row 9 is deleted and 5 gets its values. If found
// doesn't exist, nothing is changed or committed.
void LibraryRepo::move_track(int64_t track_id, int64_t found, bool commit) {
  // A column not listed here keeps the value of the track's old row, so a new column that
  // describes the file has to be added.
  static const char* const columns =
      "source_id, path, format, size, sha256, title, artist, album, track_number, year, duration_ms, artists_json, "
      "album_artist, cover_ref, convert_status, converted_path, mtime, scanned_at, mtime_ns, inode, ctime_ns, drive";
  const std::optional<Row> file =
      conn_.query_one(std::string("SELECT ") + columns + " FROM tracks WHERE id = ?", {static_cast<long long>(found)});
  if (!file) return;
  // The found row holds the path (unique per source) until it goes.
  merge_track(found, track_id, false);
  Params params;
  // Names and values both come from the row read above, by the same index, so each question mark
  // gets its own column's value. That row was copied out before the merge deleted it.
  std::string sql = "UPDATE tracks SET ";
  for (int i = 0; i < file->size(); ++i) {
    if (i) sql += ", ";
    sql += utf8(file->keys()[i]) + " = ?";
    params.push_back(file->at(i));
  }
  sql += " WHERE id = ?";
  params.emplace_back(static_cast<long long>(track_id));
  conn_.execute(sql, params);
  if (commit) conn_.commit();
}

// Conditions and params grow together, so the question marks and their values keep the same order.
// Parts that are not set add no condition, and descending has no effect without order_by.
std::vector<Row> LibraryRepo::tracks(const TrackQuery& q) {
  std::string order;
  if (q.order_by) {
    auto it = TRACK_ORDER_COLUMNS.find(*q.order_by);
    if (it == TRACK_ORDER_COLUMNS.end()) {
      QStringList keys;
      for (const auto& [key, column] : TRACK_ORDER_COLUMNS) keys.append(key);
      text::sort_code_points(keys);
      throw std::invalid_argument(utf8(QStringLiteral("未知排序键: ") + repr(*q.order_by) + QStringLiteral("（可用: ") +
                                       PyValue(keys).repr() + QStringLiteral("）")));
    }
    const std::string dir = q.descending ? "DESC" : "ASC";
    order = utf8(it->second);
    if (TRACK_TEXT_ORDER_KEYS.contains(*q.order_by)) order += " COLLATE NOCASE";
    // The id follows the same direction, which makes the descending list the exact reverse of the
    // ascending one, ties included.
    order += " " + dir + ", id " + dir;
  } else {
    order = DEFAULT_TRACK_ORDER;
  }

  std::vector<std::string> conditions;
  Params params;
  if (q.source_id) {
    conditions.emplace_back("source_id = ?");
    params.emplace_back(static_cast<long long>(*q.source_id));
  }
  auto [fragment, filter_params] = path_filter_clause(q.path_prefixes, q.exact_dirs);
  if (!fragment.empty()) {
    conditions.push_back(fragment);
    params.insert(params.end(), filter_params.begin(), filter_params.end());
  }
  // A search of blanks only is no search and leaves the list unfiltered.
  const QString term = text::strip(q.search.value_or(QString()));
  if (!term.isEmpty()) {
    // "a_b" becomes "%a!_b%" and finds only a real underscore. LIKE ignores case for ASCII
    // letters, unlike the path filter.
    const QString pattern = QStringLiteral("%") + escape_like(term) + QStringLiteral("%");
    conditions.emplace_back(
        "(title LIKE ? ESCAPE '!' OR artist LIKE ? ESCAPE '!' OR album LIKE ? ESCAPE '!' OR path LIKE ? ESCAPE '!')");
    for (int i = 0; i < 4; ++i) params.emplace_back(pattern);
  }

  std::string sql = "SELECT * FROM tracks";
  // The first condition gets WHERE, the others AND. The OR groups bring their own parentheses;
  // without them AND would bind tighter and split them.
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
  sql += " ORDER BY " + order;
  return conn_.query(sql, params);
}

std::vector<Row> LibraryRepo::paths() { return conn_.query("SELECT source_id, path FROM tracks"); }

std::vector<Row> LibraryRepo::find_by_sha(const QString& sha256) {
  return conn_.query("SELECT * FROM tracks WHERE sha256 = ?", {sha256});
}

namespace {

// The statement must return a column called id; no matching row gives nullopt.
std::optional<int64_t> first_id(Connection& conn, std::string_view sql, const Params& params) {
  if (const std::optional<Row> row = conn.query_one(sql, params)) return (*row)["id"].to_int();
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> LibraryRepo::track_id(int64_t source_id, const QString& path) {
  return first_id(conn_, "SELECT id FROM tracks WHERE source_id = ? AND path = ?",
                  {static_cast<long long>(source_id), path});
}

// The same path can stand under several sources. No order is given, so which of their ids comes
// back is not fixed; track_id is the exact lookup.
std::optional<int64_t> LibraryRepo::track_id_by_path(const QString& path) {
  return first_id(conn_, "SELECT id FROM tracks WHERE path = ? LIMIT 1", {path});
}

// Of several matches the lowest id wins, so repeated calls agree; track_id_by_sha follows the same
// rule.
std::optional<int64_t> LibraryRepo::track_id_by_converted_path(const QString& converted_path) {
  return first_id(conn_, "SELECT id FROM tracks WHERE converted_path = ? ORDER BY id LIMIT 1", {converted_path});
}

std::optional<int64_t> LibraryRepo::track_id_by_sha(const QString& sha256) {
  return first_id(conn_, "SELECT id FROM tracks WHERE sha256 = ? ORDER BY id LIMIT 1", {sha256});
}

// low is included and high is not, as in same_paths_elsewhere. Both statements name their column
// p, so one loop reads either, and tracks whose converted_path is NULL fall out of the comparison.
std::vector<std::pair<int64_t, QString>> LibraryRepo::tracks_with_path_between(const QString& low, const QString& high,
                                                                               bool converted) {
  const char* sql = converted ? "SELECT id, converted_path AS p FROM tracks WHERE converted_path >= ? AND "
                                "converted_path < ? ORDER BY id"
                              : "SELECT id, path AS p FROM tracks WHERE path >= ? AND path < ? ORDER BY id";
  std::vector<std::pair<int64_t, QString>> out;
  for (const Row& row : conn_.query(sql, {low, high})) out.emplace_back(row["id"].to_int(), row["p"].to_text());
  return out;
}

// Lowest ids come first, so the limit cuts off the newer rows. SQLite takes a negative limit as
// none.
std::vector<Row> LibraryRepo::tracks_titled(const QString& title, int limit) {
  return conn_.query("SELECT id, artist, artists_json FROM tracks WHERE title = ? ORDER BY id LIMIT ?",
                     {title, static_cast<long long>(limit)});
}

// COUNT returns a row even for an empty table, so the result can be used without a check.
int64_t LibraryRepo::track_count() { return (*conn_.query_one("SELECT COUNT(*) AS n FROM tracks"))["n"].to_int(); }

// Indexes for the lookups by path, title and converted path. IF NOT EXISTS lets this run again on
// a library that has them.
void LibraryRepo::ensure_lookup_indexes() {
  for (const char* sql : {"CREATE INDEX IF NOT EXISTS idx_tracks_path ON tracks(path)",
                          "CREATE INDEX IF NOT EXISTS idx_tracks_title ON tracks(title)",
                          "CREATE INDEX IF NOT EXISTS idx_tracks_converted ON tracks(converted_path)"})
    conn_.execute(sql);
}

LibraryStamp LibraryRepo::stamp() {
  // The marks add up ids instead of counting rows, so a change in which tracks are done shows even
  // when their number stays: tracks 1 and 4 give 5, tracks 2 and 4 give 6. On an empty table MAX
  // and SUM are NULL, hence the COALESCE.
  const std::optional<Row> tracks = conn_.query_one(
      "SELECT COUNT(*) AS n,\n"
      "       COALESCE(MAX(id), 0) AS max_id,\n"
      "       COALESCE(MAX(scanned_at), '') AS last_scan,\n"
      "       COALESCE(SUM(CASE convert_status WHEN 'done' THEN id END), 0) AS done_mark,\n"
      "       COALESCE(SUM(CASE convert_status WHEN 'failed' THEN id END), 0) AS failed_mark\n"
      "FROM tracks");
  // The comparison yields 1 or 0, so the sum counts the active local sources. A source that
  // changes status moves this number while n and max_id stay.
  const std::optional<Row> sources = conn_.query_one(
      "SELECT COUNT(*) AS n,\n"
      "       COALESCE(MAX(id), 0) AS max_id,\n"
      "       COALESCE(SUM(status = 'active'), 0) AS active_n\n"
      "FROM music_sources\n"
      "WHERE provider = 'local'");
  LibraryStamp s;
  s.tracks = (*tracks)["n"].to_int();
  s.max_track_id = (*tracks)["max_id"].to_int();
  s.last_scan = (*tracks)["last_scan"].to_text();
  s.done_mark = (*tracks)["done_mark"].to_int();
  s.failed_mark = (*tracks)["failed_mark"].to_int();
  s.roots = (*sources)["n"].to_int();
  s.max_root_id = (*sources)["max_id"].to_int();
  s.active_roots = (*sources)["active_n"].to_int();
  return s;
}

// Both columns are written each time, so a call without a path drops the earlier one. scanned_at
// doesn't move; stamp() sees the change through its sums over 'done' and 'failed'.
void LibraryRepo::set_convert_status(int64_t track_id, const QString& status,
                                     const std::optional<QString>& converted_path) {
  conn_.execute("UPDATE tracks SET convert_status = ?, converted_path = ? WHERE id = ?",
                {status, converted_path, static_cast<long long>(track_id)});
  conn_.commit();
}

}  // namespace corvalen::storage
