/*
 * Reads playlists from the library database and turns stored members into rows that can be shown
 * without further lookups. load_playlist_view reads the playlist's head row first, because the
 * source type found there decides which member table is queried: "local" uses playlist_tracks, any
 * other value uses playlist_entries, whose entries may have no linked track. Statuses come from a
 * look at the disk while loading, so two loads of an unchanged database can differ. The totals are
 * then counted from those statuses.
 */
#include "application/library/playlist_view.h"

#include "domain/display.h"
#include "providers/platform/registry.h"
#include "storage/db.h"

#include <sys/stat.h>

namespace corvalen::application {
namespace {

using storage::Row;

QString text_or_empty(const storage::Value& v) { return v.is_null() ? QString() : v.to_text(); }

// Null and "" both become "local", so the view and the brief agree on the type of the same
// playlist. It also decides which member table is read.
QString source_or_local(const storage::Value& v) {
  const QString s = text_or_empty(v);
  return s.isEmpty() ? QStringLiteral("local") : s;
}

// An id that is present is therefore never blank: " 123 " gives "123", while null, "" and "  " all
// give no value.
std::optional<QString> trimmed_or_absent(const storage::Value& v) {
  if (v.is_null()) return std::nullopt;
  const QString s = v.to_text().trimmed();
  if (s.isEmpty()) return std::nullopt;
  return s;
}

// The artists list, else the album artist, else the stored artist column as it is.
QString track_artist(const storage::Value& artists_json, const storage::Value& album_artist,
                     const storage::Value& artist_col) {
  const QString text =
      domain::display_artist(domain::parse_artists_json(text_or_empty(artists_json)), text_or_empty(album_artist));
  const QString artist = text_or_empty(artist_col);
  // The placeholder is compared as text. The plain artist column replaces it only when that column
  // holds something; otherwise the placeholder is what the row shows.
  if (text == domain::UNKNOWN_ARTIST && !artist.isEmpty()) return artist;
  return text;
}

// The inner join yields a row only for members whose track still exists in tracks, so a dangling
// member is neither shown nor counted. Equal positions are ordered by track id, which keeps the
// order stable between loads.
std::vector<PlaylistRow> load_local(storage::Connection& conn, int64_t playlist_id) {
  std::vector<PlaylistRow> out;
  const auto rows = conn.query(
      "SELECT t.id AS tid, t.path, t.title, t.artist, t.artists_json, "
      "t.album, t.album_artist, t.duration_ms "
      "FROM playlist_tracks pt "
      "JOIN tracks t ON t.id = pt.track_id "
      "WHERE pt.playlist_id = ? "
      "ORDER BY pt.position, t.id",
      {playlist_id});
  out.reserve(rows.size());
  for (const Row& r : rows) {
    const QString path = text_or_empty(r["path"]);
    PlaylistRow row;
    const QString title = text_or_empty(r["title"]);
    row.title = title.isEmpty() ? detail::filename_stem(path) : title;
    row.artist = track_artist(r["artists_json"], r["album_artist"], r["artist"]);
    row.album = text_or_empty(r["album"]);
    row.duration_ms = r["duration_ms"].to_int();
    // This makes one file system call per row, so loading a long playlist takes as long as its
    // disk needs to answer.
    row.status = detail::file_available(path) ? STATUS_LOCAL_OK : STATUS_MISSING;
    row.track_id = r["tid"].to_int();
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<PlaylistRow> load_entries(storage::Connection& conn, int64_t playlist_id, const QString& source_type) {
  // The status for a member without a usable file depends on the source type alone, so it is
  // chosen once for the whole playlist: device, then registered platform, and "missing" for an
  // unregistered type.
  QString unavailable = STATUS_MISSING;
  if (source_type == QLatin1String("device"))
    unavailable = STATUS_DEVICE_ONLY;
  else if (providers::platform::find_platform(source_type))
    unavailable = STATUS_PENDING;

  std::vector<PlaylistRow> out;
  // The left join keeps entries without a linked track; their track columns come back null. The
  // aliases keep apart the columns that both tables have, such as title and duration_ms.
  const auto rows = conn.query(
      "SELECT pe.external_track_id, pe.external_numeric_id, pe.title AS etitle, "
      "pe.artist AS eartist, "
      "pe.album AS ealbum, pe.duration_ms AS eduration, "
      "t.id AS tid, t.path, t.title AS ttitle, t.artist AS tartist, "
      "t.artists_json, t.album AS talbum, t.album_artist, "
      "t.duration_ms AS tduration "
      "FROM playlist_entries pe "
      "LEFT JOIN tracks t ON t.id = pe.track_id "
      "WHERE pe.playlist_id = ? "
      "ORDER BY pe.position, pe.id",
      {playlist_id});
  out.reserve(rows.size());
  for (const Row& r : rows) {
    // A null track id is the sign that the join found no track.
    const bool has_track = !r["tid"].is_null();
    const QString path = has_track ? text_or_empty(r["path"]) : QString();
    PlaylistRow row;
    const QString etitle = text_or_empty(r["etitle"]);
    const QString ttitle = text_or_empty(r["ttitle"]);
    // The entry's own text wins over the linked track's, here and for artist and album. With
    // neither title nor a linked track the path is empty, and so is the title.
    row.title = !etitle.isEmpty() ? etitle : !ttitle.isEmpty() ? ttitle : detail::filename_stem(path);
    const QString eartist = text_or_empty(r["eartist"]);
    row.artist = !eartist.isEmpty() ? eartist : track_artist(r["artists_json"], r["album_artist"], r["tartist"]);
    const QString ealbum = text_or_empty(r["ealbum"]);
    row.album = !ealbum.isEmpty() ? ealbum : text_or_empty(r["talbum"]);
    const int64_t eduration = r["eduration"].to_int();
    // Zero stands for "not known" here: an entry with 0 linked to a track of 215000 ms shows
    // 215000.
    row.duration_ms = eduration != 0 ? eduration : r["tduration"].to_int();
    // A linked track whose file is gone gets the source type's status, so a platform entry shows
    // as pending again, not as missing.
    row.status = has_track && detail::file_available(path) ? STATUS_LOCAL_OK : unavailable;
    row.external_track_id = trimmed_or_absent(r["external_track_id"]);
    row.external_numeric_id = trimmed_or_absent(r["external_numeric_id"]);
    if (has_track) row.track_id = r["tid"].to_int();
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

bool PlaylistBrief::is_platform() const {
  return source_type != QLatin1String("local") && source_type != QLatin1String("device");
}

std::optional<PlaylistView> load_playlist_view(const std::filesystem::path& db_path, int64_t playlist_id) {
  auto conn = storage::connect_readonly(db_path);
  const auto head =
      conn->query_one("SELECT id, name, source_type, external_id FROM playlists WHERE id = ?", {playlist_id});
  // No value means that the id is unknown; an existing playlist without members gives a view with
  // empty rows.
  if (!head) return std::nullopt;
  PlaylistView view;
  view.id = (*head)["id"].to_int();
  view.name = text_or_empty((*head)["name"]);
  view.source_type = source_or_local((*head)["source_type"]);
  view.external_id = (*head)["external_id"].to_optional_text();
  view.rows = view.source_type == QLatin1String("local") ? load_local(*conn, playlist_id)
                                                         : load_entries(*conn, playlist_id, view.source_type);
  view.total = static_cast<int64_t>(view.rows.size());
  for (const PlaylistRow& row : view.rows)
    if (row.status == STATUS_LOCAL_OK) ++view.available;
  // Everything not playable from disk counts as missing, pending and device-only members included:
  // 10 rows with 6 available, 3 pending and 1 lost file give 4.
  view.missing = view.total - view.available;
  return view;
}

std::optional<PlaylistBrief> load_playlist_brief(const std::filesystem::path& db_path, int64_t playlist_id) {
  auto conn = storage::connect_readonly(db_path);
  const auto r = conn->query_one(
      "SELECT id, name, source_type, external_id, cover_source_url "
      "FROM playlists WHERE id = ?",
      {playlist_id});
  if (!r) return std::nullopt;
  PlaylistBrief brief;
  brief.id = (*r)["id"].to_int();
  brief.name = text_or_empty((*r)["name"]);
  brief.source_type = source_or_local((*r)["source_type"]);
  brief.external_id = (*r)["external_id"].to_optional_text();
  brief.cover_source_url = text_or_empty((*r)["cover_source_url"]);
  return brief;
}

QString load_playlist_name(const std::filesystem::path& db_path, int64_t playlist_id) {
  const std::optional<PlaylistBrief> brief = load_playlist_brief(db_path, playlist_id);
  // A playlist stored without a name gives "" as well, so the result cannot tell it from an
  // unknown id.
  return brief ? brief->name : QString();
}

bool library_has_tracks(const std::filesystem::path& db_path) {
  auto conn = storage::connect_readonly(db_path);
  return conn->query_one("SELECT 1 FROM tracks LIMIT 1").has_value();
}

namespace detail {

QString filename_stem(const QString& path) {
  if (path.isEmpty()) return {};
  const QString name = path.section(QLatin1Char('/'), -1);
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // No dot (-1), a leading dot and a trailing dot leave the name whole: ".hidden" and "name." stay
  // as they are, while "/m/a.b.flac" gives "a.b".
  if (dot <= 0 || dot == name.size() - 1) return name;
  return name.left(dot);
}

bool file_available(const QString& path) {
  if (path.isEmpty()) return false;
  struct stat st {};
  const QByteArray bytes = path.toUtf8();
  // Any failure of stat counts as unavailable, a folder that may not be searched as much as a file
  // that does not exist.
  if (::stat(bytes.constData(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

}  // namespace detail

}  // namespace corvalen::application
