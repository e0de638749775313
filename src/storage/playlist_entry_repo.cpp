/*
 * Keeps a playlist's entries in step with an outside list and turns the matched ones into
 * membership rows. Data passes through replace(), which stores the outside items, then
 * set_matches(), which writes status and track id on them, then sync_tracks(), which carries the
 * matched entries into playlist_tracks. The steps share nothing but the tables, so sync_tracks()
 * works from the matches last written. With commit false they can be joined in one transaction,
 * which the caller then has to commit.
 */
#include "storage/playlist_entry_repo.h"

#include "util/text.h"

#include <unicode/uchar.h>

#include <QSet>

namespace corvalen::storage {

namespace {

// int64_t is long on some platforms and long long on others; the cast hands the statement
// parameters one integer type on both.
long long id_param(int64_t v) { return static_cast<long long>(v); }

// Digits of any script: numeric type Decimal (full-width, Arabic-Indic) or Digit (superscripts);
// other numerals such as Roman numerals are no digits of an id.
bool all_decimal_digits(const QString& s) {
  // Goes by code point, so a digit outside the 16-bit range is tested whole and not as two
  // surrogates. Empty text passes this loop, which is why the caller tests for it first.
  for (const char32_t c : text::to_u32(s)) {
    const int type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    if (type != U_NT_DECIMAL && type != U_NT_DIGIT) return false;
  }
  return true;
}

}  // namespace

PlaylistEntry PlaylistEntryRepo::row(const Row& r) {
  PlaylistEntry e;
  e.id = r["id"].to_int();
  e.playlist_id = r["playlist_id"].to_int();
  e.position = r["position"].to_int();
  e.external_track_id = r["external_track_id"].to_text();
  e.title = r["title"].to_text();
  e.artist = r["artist"].to_text();
  e.album = r["album"].to_text();
  e.duration_ms = r["duration_ms"].to_int();
  const QString status = r["match_status"].to_text();
  // An empty stored status reads as unmatched, so matched() compares against a real status text.
  e.match_status = status.isEmpty() ? UNMATCHED : status;
  e.track_id = r["track_id"].to_optional_int();
  e.external_numeric_id = r["external_numeric_id"].to_text();
  return e;
}

std::vector<PlaylistEntry> PlaylistEntryRepo::list(int64_t playlist_id) {
  std::vector<PlaylistEntry> out;
  for (const auto& r : conn_.query(
           "SELECT id, playlist_id, position, external_track_id, title, artist, album, duration_ms, match_status, "
           "track_id, external_numeric_id FROM playlist_entries WHERE playlist_id = ? ORDER BY position, id",
           {id_param(playlist_id)})) {
    out.push_back(row(r));
  }
  return out;
}

// Uses the same test as PlaylistEntry::matched(): the status alone is not enough, the track id
// must be there too. SUM over no rows is NULL, hence the COALESCE that gives 0 for a playlist
// without entries.
std::pair<int, int> PlaylistEntryRepo::counts(int64_t playlist_id) {
  auto r = conn_.query_one(
      "SELECT COUNT(*) AS total, COALESCE(SUM(CASE WHEN match_status = ? AND track_id IS NOT NULL THEN 1 ELSE 0 END), "
      "0) AS matched FROM playlist_entries WHERE playlist_id = ?",
      {MATCHED, id_param(playlist_id)});
  if (!r) return {0, 0};
  return {static_cast<int>((*r)["total"].to_int()), static_cast<int>((*r)["matched"].to_int())};
}

EntryChange PlaylistEntryRepo::replace(int64_t playlist_id, const std::vector<EntryPayload>& entries, bool commit) {
  // The map finds the row to update by external id; the list beside it keeps each stored row, so
  // that the deletion at the end can go through them one by one.
  QHash<QString, int64_t> existing;
  std::vector<std::pair<QString, int64_t>> existing_rows;
  for (const auto& r : conn_.query("SELECT id, external_track_id FROM playlist_entries WHERE playlist_id = ?",
                                   {id_param(playlist_id)})) {
    const QString ext = r["external_track_id"].to_text();
    existing.insert(ext, r["id"].to_int());
    existing_rows.emplace_back(ext, r["id"].to_int());
  }
  EntryChange change;
  QSet<QString> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntryPayload& item = entries[i];
    const QString& ext = item.external_track_id;
    // A skipped item still uses up its index. The ids "a", "", "a", "b" store a at position 0 and
    // b at position 3, and total() gives 2.
    if (ext.isEmpty() || seen.contains(ext)) continue;
    seen.insert(ext);
    const long long position = static_cast<long long>(i);
    auto it = existing.constFind(ext);
    if (it != existing.constEnd()) {
      // match_status and track_id are left out of the update on purpose: an item that stays in the
      // outside list keeps the match it had, while a new row starts with the table's defaults.
      conn_.execute(
          "UPDATE playlist_entries SET position = ?, title = ?, artist = ?, album = ?, duration_ms = ?, "
          "external_numeric_id = ?, updated_at = datetime('now') WHERE id = ?",
          {position, item.title, item.artist, item.album, id_param(item.duration_ms), item.external_numeric_id,
           id_param(it.value())});
      ++change.updated;
    } else {
      conn_.execute(
          "INSERT INTO playlist_entries (playlist_id, position, external_track_id, title, artist, album, duration_ms, "
          "external_numeric_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {id_param(playlist_id), position, ext, item.title, item.artist, item.album, id_param(item.duration_ms),
           item.external_numeric_id});
      ++change.inserted;
    }
  }
  std::vector<Params> stale;
  for (const auto& [ext, id] : existing_rows) {
    // Rows with an empty external id are always stale, since the loop above never puts an empty id
    // into seen.
    if (ext.isEmpty() || !seen.contains(ext)) stale.push_back({id_param(id)});
  }
  if (!stale.empty()) conn_.execute_many("DELETE FROM playlist_entries WHERE id = ?", stale);
  change.removed = static_cast<int>(stale.size());
  if (commit) conn_.commit();
  return change;
}

bool PlaylistEntryRepo::set_external_numeric_id(int64_t playlist_id, const QString& external_track_id,
                                                const std::optional<QString>& numeric_id) {
  const QString numeric = text::strip(numeric_id.value_or(QString()));
  // An absent id has become empty text by now and is refused here too. Superscript digits pass; a
  // sign, a decimal point or an inner space does not.
  if (numeric.isEmpty() || !all_decimal_digits(numeric)) return false;
  const int64_t changed = conn_.execute(
      "UPDATE playlist_entries SET external_numeric_id = ?, updated_at = datetime('now') "
      "WHERE playlist_id = ? AND external_track_id = ?",
      {numeric, id_param(playlist_id), external_track_id});
  conn_.commit();
  return changed > 0;
}

int PlaylistEntryRepo::set_matches(int64_t playlist_id, const QHash<QString, int64_t>& matches, bool commit) {
  int count = 0;
  for (const auto& r : conn_.query("SELECT id, external_track_id FROM playlist_entries WHERE playlist_id = ?",
                                   {id_param(playlist_id)})) {
    auto it = matches.constFind(r["external_track_id"].to_text());
    const bool found = it != matches.constEnd();
    // Entries missing from `matches` are reset, not left alone, so the caller must pass the full
    // set of matches and not just the new ones. An empty map clears the playlist's matches. The
    // count returned covers both outcomes.
    conn_.execute(
        "UPDATE playlist_entries SET match_status = ?, track_id = ?, updated_at = datetime('now') WHERE id = ?",
        {found ? MATCHED : UNMATCHED, found ? Value(id_param(it.value())) : Value(), r["id"]});
    ++count;
  }
  if (commit) conn_.commit();
  return count;
}

// Compares the wanted membership with the stored one and writes just the difference. With matched
// entries for track 7 at 0, 9 at 2 and 7 again at 5, and members 7 at 0 and 4 at 1, it deletes 4,
// leaves 7, inserts 9 at 2 and returns (1, 1).
std::pair<int, int> PlaylistEntryRepo::sync_tracks(int64_t playlist_id, bool commit) {
  std::vector<std::pair<int64_t, int64_t>> desired;
  QHash<int64_t, int64_t> desired_map;
  for (const auto& r :
       conn_.query("SELECT track_id, position FROM playlist_entries WHERE playlist_id = ? AND match_status = ? "
                   "AND track_id IS NOT NULL ORDER BY position, id",
                   {id_param(playlist_id), MATCHED})) {
    const int64_t track = r["track_id"].to_int();
    // Several entries can match one track, but membership holds a track once. The query is ordered
    // by position, so the earliest place wins.
    if (desired_map.contains(track)) continue;
    desired_map.insert(track, r["position"].to_int());
    desired.emplace_back(track, r["position"].to_int());
  }
  QHash<int64_t, int64_t> current;
  for (const auto& r :
       conn_.query("SELECT track_id, position FROM playlist_tracks WHERE playlist_id = ?", {id_param(playlist_id)})) {
    current.insert(r["track_id"].to_int(), r["position"].to_int());
  }
  std::vector<Params> removed;
  for (auto it = current.constBegin(); it != current.constEnd(); ++it) {
    // Members that no matched entry backs are removed, including tracks that were added to the
    // playlist by other means.
    if (!desired_map.contains(it.key())) removed.push_back({id_param(playlist_id), id_param(it.key())});
  }
  if (!removed.empty())
    conn_.execute_many("DELETE FROM playlist_tracks WHERE playlist_id = ? AND track_id = ?", removed);
  int written = 0;
  for (const auto& [track, position] : desired) {
    auto it = current.constFind(track);
    if (it != current.constEnd() && it.value() == position) continue;
    conn_.execute(
        "INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (?, ?, ?) "
        "ON CONFLICT (playlist_id, track_id) DO UPDATE SET position = excluded.position",
        {id_param(playlist_id), id_param(track), id_param(position)});
    ++written;
  }
  // Runs even when nothing was written or removed, so the playlist's updated_at tells the time of
  // the last sync, not of the last change in membership.
  conn_.execute("UPDATE playlists SET updated_at = datetime('now') WHERE id = ?", {id_param(playlist_id)});
  if (commit) conn_.commit();
  return {written, static_cast<int>(removed.size())};
}

}  // namespace corvalen::storage
