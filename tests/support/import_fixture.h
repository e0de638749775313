#pragma once
// A library for the playlist import tests: a temporary APPDATA with its database, tracks added
// by title, artist and duration, playlists made by hand, and a dump of the three playlist tables
// that shows whether a failed import left the database exactly as it was.
#include "application/import/playlist_import.h"
#include "providers/platform/credentials.h"
#include "providers/platform/fake.h"
#include "storage/db.h"
#include "support/temp_appdata.h"

#include <QString>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvalen::test {

class ImportLibrary {
 public:
  ImportLibrary();

  const TempAppData& appdata() const { return appdata_; }
  const std::filesystem::path& db() const { return db_; }
  std::unique_ptr<storage::Connection> connect() const;

  // A library track under <APPDATA>/music (no file is written); returns its id.
  int64_t add_track(const QString& title, const QString& artist, int64_t duration_ms = 0);
  // A playlist row of any source type; returns its id.
  int64_t add_playlist(const QString& name, const QString& source_type = QStringLiteral("local"),
                       const std::optional<QString>& external_id = std::nullopt);
  // Runs one statement (a trigger that makes a write fail, a deletion).
  void exec(const std::string& sql) const;

  // Every row of playlists, playlist_entries and playlist_tracks in rowid order, with types.
  std::string dump() const;
  // The number of rows of a table.
  int64_t rows(const char* table) const;

 private:
  TempAppData appdata_;
  std::filesystem::path db_;
  int tracks_ = 0;
};

// A track of a fake platform.
providers::platform::TrackMeta fake_track(const QString& id, const QString& title, const QString& artist = {},
                                          long long duration_ms = 0);
// A fake provider posing as `platform_id` with one playlist holding `tracks`.
std::shared_ptr<providers::platform::FakeProvider> fake_platform(
    const QString& platform_id, const providers::platform::PlaylistMeta& playlist,
    const std::vector<providers::platform::TrackMeta>& tracks);

// A NetEase account logged in (its credential saved in the APPDATA in use); the credential.
providers::platform::PlatformCredential save_netease_login();
// A fake provider posing as NetEase, without playlists, whose account is logged in and allowed to
// read its playlists in the APPDATA in use: an import dialog over it lists at once.
std::shared_ptr<providers::platform::FakeProvider> consenting_netease();

// A downloader that writes tagged audio files for the tracks it is given (title and artist of the
// track) and reports them as downloaded, or does what `run` says instead.
class FakeSongDownloader : public application::SongDownloader {
 public:
  using Run = std::function<application::DownloadSummary(const std::vector<providers::platform::TrackMeta>&,
                                                         const Progress&, const application::CheckCancelled&)>;
  explicit FakeSongDownloader(std::filesystem::path dest) : SongDownloader(std::move(dest)) {}

  Run run{};
  std::vector<std::vector<providers::platform::TrackMeta>> calls;

  application::DownloadSummary download(const std::vector<providers::platform::TrackMeta>& tracks,
                                        const Progress& on_progress = {},
                                        const application::CheckCancelled& check_cancelled = {}) override;
  // Writes one tagged file for the track; its path.
  std::filesystem::path write(const providers::platform::TrackMeta& track) const;
};

}  // namespace corvalen::test
