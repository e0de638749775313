/*
 * Stores playlists, their covers and their ordered members, through statements on a connection it
 * shares with its caller. A playlist is one row of playlists; its members are rows of
 * playlist_tracks, each with a position, and the track count is computed from those when asked
 * for. Adding goes through next_position() and insert_member(), which keep a track in a playlist
 * once, and tracks() reads the result back in order. Methods without a commit choice commit at
 * once, and with that also whatever the caller had left open on the connection.
 */
#include "storage/playlist_repo.h"

#include "util/repr.h"
#include "util/text.h"

#include <stdexcept>

namespace corvalen::storage {

// The kinds that create() and set_cover() accept. They compare after normalise_kind(), so an entry
// here has to be lower-case without outer spaces to be reachable.
const QStringList COVER_KINDS = {QStringLiteral("auto"), QStringLiteral("solid"), QStringLiteral("gradient"),
                                 QStringLiteral("image")};

namespace {

// The columns row_to_playlist() reads, apart from the count. The "p." prefix means a query using
// this list must alias playlists as p; it also keeps the names unambiguous when playlist_tracks is
// joined.
constexpr const char* PLAYLIST_COLUMNS =
    "p.id, p.name, p.source_type, p.external_id, p.cover_kind, p.cover_value, p.cover_source_url, "
    "p.cover_updated_at";

// The kind as text ("auto" when empty or absent), trimmed and lower-cased.
QString normalise_kind(const std::optional<QString>& kind) {
  // Emptiness is tested before trimming: " Solid " becomes "solid", but a kind of nothing but
  // spaces becomes empty text and fails the callers' check instead of turning into "auto".
  const QString raw = kind && !kind->isEmpty() ? *kind : QStringLiteral("auto");
  return text::lower(text::strip(raw));
}

void touch(Connection& conn, int64_t playlist_id) {
  conn.execute("UPDATE playlists SET updated_at = datetime('now') WHERE id = ?", {static_cast<long long>(playlist_id)});
}

// The place after the playlist's last member.
int64_t next_position(Connection& conn, int64_t playlist_id) {
  // MAX over no members is NULL, so an empty playlist gives -1 + 1 = 0. Gaps are not filled:
  // members at 0, 1 and 5 give 6.
  auto row = conn.query_one("SELECT COALESCE(MAX(position), -1) + 1 AS p FROM playlist_tracks WHERE playlist_id = ?",
                            {static_cast<long long>(playlist_id)});
  return row ? (*row)["p"].to_int() : 0;
}

// A member at `position`; a track already in the playlist moves there.
void insert_member(Connection& conn, int64_t playlist_id, int64_t track_id, int64_t position) {
  // The conflict clause relies on a unique key over playlist_id and track_id; SQLite rejects the
  // statement without one. Other members are not shifted, so two of them can share a position.
  conn.execute(
      "INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (?, ?, ?) "
      "ON CONFLICT (playlist_id, track_id) DO UPDATE SET position = excluded.position",
      {static_cast<long long>(playlist_id), static_cast<long long>(track_id), static_cast<long long>(position)});
}

}  // namespace

// The count is passed in because not every query that feeds this computes one. Empty source and
// cover kinds fall back to "local" and "auto", so readers need not handle blank values.
Playlist PlaylistRepo::row_to_playlist(const Row& row, int track_count) {
  Playlist p;
  p.id = row["id"].to_int();
  p.name = row["name"].to_text();
  p.track_count = track_count;
  const QString source_type = row["source_type"].to_text();
  p.source_type = source_type.isEmpty() ? QStringLiteral("local") : source_type;
  p.external_id = row["external_id"].to_optional_text();
  const QString kind = row["cover_kind"].to_text();
  p.cover_kind = kind.isEmpty() ? QStringLiteral("auto") : kind;
  p.cover_value = row["cover_value"].to_text();
  p.cover_source_url = row["cover_source_url"].to_text();
  p.cover_updated_at = row["cover_updated_at"].to_optional_text();
  return p;
}

int64_t PlaylistRepo::create(const QString& name, const CreatePlaylistOptions& o) {
  const QString kind = normalise_kind(o.cover_kind);
  if (!COVER_KINDS.contains(kind)) {
    throw std::invalid_argument(text::to_utf8(QStringLiteral("未知封面种类: ") + repr(PyValue(o.cover_kind))));
  }
  // An automatic cover has no value of its own; one passed along with "auto" is dropped, here and
  // in set_cover().
  const QString value = kind == QStringLiteral("auto") ? QString() : o.cover_value.value_or(QString());
  conn_.execute(
      "INSERT INTO playlists (name, source_type, external_id, cover_kind, cover_value, cover_updated_at) "
      "VALUES (?, ?, ?, ?, ?, datetime('now'))",
      {name, o.source_type, o.external_id, kind, value});
  // Read straight after the insert, because a later insert on this connection would change it.
  const int64_t rowid = conn_.last_insert_rowid();
  if (o.commit) conn_.commit();
  if (rowid <= 0) throw DatabaseError("插入歌单后未获得 lastrowid");
  return rowid;
}

void PlaylistRepo::set_cover(int64_t playlist_id, const std::optional<QString>& kind_arg,
                             const std::optional<QString>& value, const std::optional<QString>& source_url) {
  const QString kind = normalise_kind(kind_arg);
  if (!COVER_KINDS.contains(kind)) {
    throw std::invalid_argument(text::to_utf8(QStringLiteral("未知封面种类: ") + repr(kind)));
  }
  const QString stored = kind == QStringLiteral("auto") ? QString() : value.value_or(QString());
  conn_.execute(
      "UPDATE playlists SET cover_kind = ?, cover_value = ?, cover_updated_at = datetime('now'), "
      "cover_source_url = COALESCE(?, cover_source_url) WHERE id = ?",
      {kind, stored, source_url, static_cast<long long>(playlist_id)});
  conn_.commit();
}

void PlaylistRepo::set_cover_source(int64_t playlist_id, const std::optional<QString>& url, bool commit) {
  const QString address = text::strip(url.value_or(QString()));
  // A blank address never erases a stored one. This way out also skips the commit, so writes the
  // caller left open stay open.
  if (address.isEmpty()) return;
  conn_.execute("UPDATE playlists SET cover_source_url = ? WHERE id = ?",
                {address, static_cast<long long>(playlist_id)});
  if (commit) conn_.commit();
}

void PlaylistRepo::rename(int64_t playlist_id, const QString& name) {
  conn_.execute("UPDATE playlists SET name = ?, updated_at = datetime('now') WHERE id = ?",
                {name, static_cast<long long>(playlist_id)});
  conn_.commit();
}

void PlaylistRepo::delete_(int64_t playlist_id) {
  conn_.execute("DELETE FROM playlists WHERE id = ?", {static_cast<long long>(playlist_id)});
  conn_.commit();
}

std::optional<Playlist> PlaylistRepo::find_by_source(const QString& source_type, const QString& external_id) {
  auto row = conn_.query_one(
      std::string("SELECT ") + PLAYLIST_COLUMNS + " FROM playlists p WHERE p.source_type = ? AND p.external_id = ?",
      {source_type, external_id});
  if (!row) return std::nullopt;
  // No members are joined here, so track_count is 0 whatever the playlist holds; get() or
  // count_tracks() gives the real number.
  return row_to_playlist(*row, 0);
}

std::optional<Playlist> PlaylistRepo::find_by_source(const QString& source_type, int64_t external_id) {
  // External ids are compared as text, so the number 42 looks for "42".
  return find_by_source(source_type, QString::number(external_id));
}

// Gives a playlist a new outside id unless another playlist of the same source type holds it. The
// same id under a different source type is no obstacle, and adopting the id it already has
// succeeds. Both refusals return before anything is written or committed.
bool PlaylistRepo::adopt_external_id(int64_t playlist_id, const QString& external_id, bool commit) {
  auto own = conn_.query_one("SELECT source_type FROM playlists WHERE id = ?", {static_cast<long long>(playlist_id)});
  if (!own) return false;
  auto holder = conn_.query_one("SELECT id FROM playlists WHERE source_type = ? AND external_id = ?",
                                {(*own)["source_type"].to_text(), external_id});
  if (holder && (*holder)["id"].to_int() != playlist_id) return false;
  conn_.execute("UPDATE playlists SET external_id = ?, updated_at = datetime('now') WHERE id = ?",
                {external_id, static_cast<long long>(playlist_id)});
  if (commit) conn_.commit();
  return true;
}

void PlaylistRepo::mark_external_updated(int64_t playlist_id, bool commit) {
  // SQLite gives 'now' one value within a statement step, so both columns receive the same time.
  conn_.execute("UPDATE playlists SET external_updated_at = datetime('now'), updated_at = datetime('now') WHERE id = ?",
                {static_cast<long long>(playlist_id)});
  if (commit) conn_.commit();
}

std::vector<Playlist> PlaylistRepo::list() {
  std::vector<Playlist> out;
  // The left join keeps playlists without members, and COUNT(pt.track_id) passes over the NULL
  // such a row carries, giving 0. COUNT(*) would give 1.
  for (const auto& row : conn_.query(std::string("SELECT ") + PLAYLIST_COLUMNS +
                                     ", COUNT(pt.track_id) AS n FROM playlists p "
                                     "LEFT JOIN playlist_tracks pt ON pt.playlist_id = p.id "
                                     "GROUP BY p.id ORDER BY p.name")) {
    out.push_back(row_to_playlist(row, static_cast<int>(row["n"].to_int())));
  }
  return out;
}

std::optional<Playlist> PlaylistRepo::get(int64_t playlist_id) {
  // GROUP BY matters even for a single id: without it the aggregate would return a row for an
  // unknown playlist, and the caller would get an empty Playlist in place of nullopt.
  auto row = conn_.query_one(std::string("SELECT ") + PLAYLIST_COLUMNS +
                                 ", COUNT(pt.track_id) AS n FROM playlists p "
                                 "LEFT JOIN playlist_tracks pt ON pt.playlist_id = p.id "
                                 "WHERE p.id = ? GROUP BY p.id",
                             {static_cast<long long>(playlist_id)});
  if (!row) return std::nullopt;
  return row_to_playlist(*row, static_cast<int>((*row)["n"].to_int()));
}

int PlaylistRepo::count_tracks(int64_t playlist_id) {
  auto row = conn_.query_one("SELECT COUNT(*) AS n FROM playlist_tracks WHERE playlist_id = ?",
                             {static_cast<long long>(playlist_id)});
  return row ? static_cast<int>((*row)["n"].to_int()) : 0;
}

void PlaylistRepo::add_track(int64_t playlist_id, int64_t track_id, std::optional<int64_t> position, bool commit) {
  // A given position is used as it is. A track that is already a member and comes without a
  // position moves to the end.
  insert_member(conn_, playlist_id, track_id, position ? *position : next_position(conn_, playlist_id));
  touch(conn_, playlist_id);
  if (commit) conn_.commit();
}

void PlaylistRepo::add_tracks(int64_t playlist_id, const std::vector<int64_t>& track_ids, bool commit) {
  if (track_ids.empty()) return;
  // One position query for the whole batch: each add takes the next place after the last member,
  // so the batch fills consecutive places in its order (a member added again moves there).
  int64_t pos = next_position(conn_, playlist_id);
  try {
    // With members at 0 to 2, the batch 5, 8 lands at 3 and 4. An id repeated in the batch ends at
    // its last place and leaves its earlier one empty.
    for (const int64_t id : track_ids) insert_member(conn_, playlist_id, id, pos++);
  } catch (...) {
    // The failing add is undone alone; the members added before it stay, as they would with a
    // commit of their own.
    try {
      touch(conn_, playlist_id);
      if (commit) conn_.commit();
    } catch (...) {
      // the failure being reported is the first one
    }
    // The inner handler has finished by now, so this rethrows the failure of the add, not one from
    // touch() or commit().
    throw;
  }
  touch(conn_, playlist_id);
  if (commit) conn_.commit();
}

void PlaylistRepo::remove_track(int64_t playlist_id, int64_t track_id) {
  // The positions of the remaining members stay as they are, so a gap is left; order is
  // unaffected, since readers sort by position.
  conn_.execute("DELETE FROM playlist_tracks WHERE playlist_id = ? AND track_id = ?",
                {static_cast<long long>(playlist_id), static_cast<long long>(track_id)});
  touch(conn_, playlist_id);
  conn_.commit();
}

// Numbers the members by their index in the list: 9, 4, 7 get 0, 1, 2. An id that is no member
// changes no row but uses up its number. Members missing from the list keep their old position and
// can then share one with a listed track, so pass the full membership.
void PlaylistRepo::reorder(int64_t playlist_id, const std::vector<int64_t>& track_ids) {
  long long index = 0;
  for (const int64_t id : track_ids) {
    conn_.execute("UPDATE playlist_tracks SET position = ? WHERE playlist_id = ? AND track_id = ?",
                  {index++, static_cast<long long>(playlist_id), static_cast<long long>(id)});
  }
  conn_.commit();
}

std::vector<Row> PlaylistRepo::tracks(int64_t playlist_id) {
  // The inner join leaves out members without a row in tracks. The track id settles the order of
  // members that share a position, so repeated reads agree.
  return conn_.query(
      "SELECT t.*, pt.position FROM playlist_tracks pt JOIN tracks t ON t.id = pt.track_id "
      "WHERE pt.playlist_id = ? ORDER BY pt.position, t.id",
      {static_cast<long long>(playlist_id)});
}

// Comes without a defined order, as the query has no ORDER BY; use tracks() where the playing
// order matters.
std::vector<int64_t> PlaylistRepo::track_ids(int64_t playlist_id) {
  std::vector<int64_t> out;
  for (const Row& row :
       conn_.query("SELECT track_id FROM playlist_tracks WHERE playlist_id = ?", {static_cast<long long>(playlist_id)}))
    out.push_back(row["track_id"].to_int());
  return out;
}

QSet<QString> PlaylistRepo::names() {
  QSet<QString> out;
  for (const Row& row : conn_.query("SELECT name FROM playlists")) out.insert(row["name"].to_text());
  return out;
}

bool PlaylistRepo::has_name(const QString& name) {
  return conn_.query_one("SELECT 1 FROM playlists WHERE name = ?", {name}).has_value();
}

// Lists the paths of tracks that at least one other playlist holds, whether or not this one holds
// them too. EXISTS yields a track once however many playlists share it, and DISTINCT merges
// separate tracks with the same path. For an id that no playlist has, the result covers the
// members of all playlists.
QStringList PlaylistRepo::paths_held_elsewhere(int64_t playlist_id) {
  QStringList out;
  for (const Row& row :
       conn_.query("SELECT DISTINCT t.path AS path FROM tracks t "
                   "WHERE EXISTS (SELECT 1 FROM playlist_tracks pt WHERE pt.track_id = t.id AND pt.playlist_id <> ?)",
                   {static_cast<long long>(playlist_id)}))
    out << row["path"].to_text();
  return out;
}

}  // namespace corvalen::storage
