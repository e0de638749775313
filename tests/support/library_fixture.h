#pragma once
// A small library: a database with one local music folder and one playlist. Files written into
// the folder are catalogued as a scan would do it (title from the file name, artist "歌手", size
// and SHA-256 of the bytes) and joined to the playlist.
#include "domain/models.h"
#include "storage/db.h"

#include <QString>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace corvalen::test {

class LibraryFixture {
 public:
  // Opens (creating and migrating) `db`, adds `music` as a local folder and creates the playlist.
  LibraryFixture(std::filesystem::path db, std::filesystem::path music,
                 const QString& playlist = QStringLiteral("歌单"));

  std::unique_ptr<storage::Connection> open() const;
  QString db_path() const;

  // Writes <music>/<name> and catalogues it; returns the track id. The track joins the playlist
  // unless `catalogue_only`.
  int64_t add(const std::string& name, const std::string& bytes, bool catalogue_only = false) const;
  // Catalogues a file that exists already.
  int64_t add_file(const std::filesystem::path& file, bool catalogue_only = false) const;
  // Catalogues a track record as it stands.
  int64_t add_track(const domain::Track& track, bool catalogue_only = false) const;
  // Takes the track out of the playlist (it stays catalogued).
  void remove(int64_t track_id) const;

  const std::filesystem::path db;
  const std::filesystem::path music;
  int64_t source_id = 0;
  int64_t playlist_id = 0;
};

}  // namespace corvalen::test
