#pragma once
// Playlists and their ordered membership over one borrowed connection. Operations with a
// `commit` flag leave their writes in the connection's open transaction when it is false.
#include "storage/db.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvalen::storage {

// The cover kinds, in order. "auto" stores no value: the picture follows from the name.
extern const QStringList COVER_KINDS;

struct Playlist {
  int64_t id = 0;
  QString name;
  int track_count = 0;
  QString source_type = QStringLiteral("local");
  std::optional<QString> external_id{};
  QString cover_kind = QStringLiteral("auto");
  QString cover_value;
  QString cover_source_url;
  std::optional<QString> cover_updated_at{};

  // Platform imports and device-songs playlists alike.
  bool is_platform() const { return source_type != QStringLiteral("local"); }
  bool operator==(const Playlist&) const = default;
};

struct CreatePlaylistOptions {
  QString source_type = QStringLiteral("local");
  std::optional<QString> external_id{};
  std::optional<QString> cover_kind = QStringLiteral("auto");
  std::optional<QString> cover_value = QString();
  bool commit = true;
};

class PlaylistRepo {
 public:
  explicit PlaylistRepo(Connection& conn) : conn_(conn) {}

  // Throws std::invalid_argument for a cover kind outside COVER_KINDS; the database's constraint
  // error for a name or (source type, external id) that exists.
  int64_t create(const QString& name, const CreatePlaylistOptions& options = {});
  // An absent source_url keeps the recorded address; an empty one clears it. Always commits.
  void set_cover(int64_t playlist_id, const std::optional<QString>& kind,
                 const std::optional<QString>& value = QString(),
                 const std::optional<QString>& source_url = std::nullopt);
  void set_cover_source(int64_t playlist_id, const std::optional<QString>& url, bool commit = true);
  void rename(int64_t playlist_id, const QString& name);
  void delete_(int64_t playlist_id);  // deletes the playlist; its members and entries go with it
  std::optional<Playlist> find_by_source(const QString& source_type, const QString& external_id);
  std::optional<Playlist> find_by_source(const QString& source_type, int64_t external_id);
  bool adopt_external_id(int64_t playlist_id, const QString& external_id, bool commit = true);
  void mark_external_updated(int64_t playlist_id, bool commit = true);
  std::vector<Playlist> list();
  std::optional<Playlist> get(int64_t playlist_id);
  int count_tracks(int64_t playlist_id);
  void add_track(int64_t playlist_id, int64_t track_id, std::optional<int64_t> position = std::nullopt,
                 bool commit = true);
  // The tracks in their order after the last member, as add_track one by one would place them,
  // with one position query and one commit (when asked) for the whole batch. When an add fails,
  // those before it stay (committed when asked) and the failure propagates.
  void add_tracks(int64_t playlist_id, const std::vector<int64_t>& track_ids, bool commit = true);
  void remove_track(int64_t playlist_id, int64_t track_id);
  void reorder(int64_t playlist_id, const std::vector<int64_t>& track_ids);
  // The members with every tracks column by name followed by `position`, in sync order.
  std::vector<Row> tracks(int64_t playlist_id);
  // The members' track ids, in no particular order.
  std::vector<int64_t> track_ids(int64_t playlist_id);
  // Every playlist's name, and whether one has exactly this name.
  QSet<QString> names();
  bool has_name(const QString& name);
  // The distinct paths of the tracks that a playlist other than `playlist_id` holds.
  QStringList paths_held_elsewhere(int64_t playlist_id);

  static Playlist row_to_playlist(const Row& row, int track_count = 0);

 private:
  Connection& conn_;
};

}  // namespace corvalen::storage
