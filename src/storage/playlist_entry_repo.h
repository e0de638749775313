#pragma once
// The entries of playlists that follow an outside list (a platform playlist, a device's songs):
// stored in outside order with their local match, and the playlist's membership derived from
// the matched ones. Operations with a `commit` flag leave their writes in the connection's open
// transaction when it is false.
#include "storage/db.h"

#include <QHash>
#include <QString>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace corvalen::storage {

inline const QString MATCHED = QStringLiteral("matched");
inline const QString UNMATCHED = QStringLiteral("unmatched");

// One outside item to store; its position is its index in the list handed to replace().
struct EntryPayload {
  QString external_track_id;
  QString title;
  QString artist;
  QString album;
  int64_t duration_ms = 0;
  QString external_numeric_id;
  bool operator==(const EntryPayload&) const = default;
};

struct EntryChange {
  int inserted = 0;
  int updated = 0;
  int removed = 0;
  // The number of entries the playlist holds afterwards.
  int total() const { return inserted + updated; }
  bool operator==(const EntryChange&) const = default;
};

struct PlaylistEntry {
  int64_t id = 0;
  int64_t playlist_id = 0;
  int64_t position = 0;
  QString external_track_id;
  QString title;
  QString artist;
  QString album;
  int64_t duration_ms = 0;
  QString match_status = UNMATCHED;
  std::optional<int64_t> track_id;
  QString external_numeric_id;

  // An entry whose track was deleted keeps its status but counts as unmatched.
  bool matched() const { return match_status == MATCHED && track_id.has_value(); }
  bool operator==(const PlaylistEntry&) const = default;
};

class PlaylistEntryRepo {
 public:
  explicit PlaylistEntryRepo(Connection& conn) : conn_(conn) {}

  // In outside order (position, then id).
  std::vector<PlaylistEntry> list(int64_t playlist_id);
  // (total, matched).
  std::pair<int, int> counts(int64_t playlist_id);
  static PlaylistEntry row(const Row& row);
  // Makes the stored entries equal to the list: empty and repeated external ids are skipped
  // (the first occurrence wins, a skipped index is given to nothing else); stored entries keep
  // their match; entries the list no longer holds are deleted.
  EntryChange replace(int64_t playlist_id, const std::vector<EntryPayload>& entries, bool commit = true);
  // Stores a numeric id made of decimal digits only (trimmed, kept as given); false without
  // any statement for other text, false after committing when the entry does not exist.
  bool set_external_numeric_id(int64_t playlist_id, const QString& external_track_id,
                               const std::optional<QString>& numeric_id);
  // Rewrites the match of every entry: matched with the track named under its external id, else
  // unmatched with no track. Returns the number of entries written.
  int set_matches(int64_t playlist_id, const QHash<QString, int64_t>& matches, bool commit = true);
  // Makes the membership equal to the matched entries at their positions; (written, removed).
  std::pair<int, int> sync_tracks(int64_t playlist_id, bool commit = true);

 private:
  Connection& conn_;
};

}  // namespace corvalen::storage
