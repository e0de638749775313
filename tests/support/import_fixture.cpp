/*
 * Builds the database and the fake platform objects that playlist import tests run against. The
 * database methods each open a connection to the one file and drop it on return, so the file
 * itself is the state they share. The NetEase helpers work through credential and consent stores
 * that are given no path here, so the APPDATA they should land in has to be in place first.
 * FakeSongDownloader stands in for the download step and leaves real tagged files in its
 * destination folder.
 */
#include "support/import_fixture.h"

#include "providers/platform/consent.h"
#include "providers/platform/credentials.h"
#include "storage/library_repo.h"
#include "support/audio_fixtures.h"
#include "support/library_db_support.h"
#include "util/fs.h"

namespace corvalen::test {

// db_ is computed from appdata_, which works because appdata_ is declared first in the class;
// swapping the two members would read it before it is constructed. The connection is closed again
// at once.
ImportLibrary::ImportLibrary() : db_(appdata_.data_dir() / "corvalen.db") { connect(); }

std::unique_ptr<storage::Connection> ImportLibrary::connect() const { return storage::connect(db_); }

int64_t ImportLibrary::add_track(const QString& title, const QString& artist, int64_t duration_ms) {
  auto conn = connect();
  storage::LibraryRepo repo(*conn);
  const QString dir = fs::from_path(appdata_.root() / "music");
  const int64_t source = repo.add_source(QStringLiteral("local"), dir);
  const QString path = dir + QStringLiteral("/track-%1.mp3").arg(++tracks_);
  domain::Track t = library_track(path, title, artist);
  t.duration_ms = duration_ms;
  // With no artist the list stays as library_track left it, instead of holding one empty name.
  if (!artist.isEmpty()) t.artists = QStringList{artist};
  repo.upsert_tracks(source, {t});
  return conn->query_one("SELECT id FROM tracks WHERE path = ?", {path})->at(0).to_int();
}

int64_t ImportLibrary::add_playlist(const QString& name, const QString& source_type,
                                    const std::optional<QString>& external_id) {
  auto conn = connect();
  conn->execute("INSERT INTO playlists (name, source_type, external_id) VALUES (?, ?, ?)",
                {name, source_type, external_id});
  // SQLite keeps the last rowid per connection, so it has to be asked of the connection that did
  // the insert.
  const int64_t id = conn->last_insert_rowid();
  conn->commit();
  return id;
}

void ImportLibrary::exec(const std::string& sql) const {
  auto conn = connect();
  conn->execute_script(sql);
}

// The prefixes keep type changes visible: integer 1 prints as i:1 and text 1 as t:1, while a text
// that reads NULL prints as t:NULL and a real null as NULL. A row of 1, Mix and null becomes
// i:1|t:Mix|NULL| on its own line.
std::string ImportLibrary::dump() const {
  auto conn = connect();
  std::string out;
  for (const char* table : {"playlists", "playlist_entries", "playlist_tracks"}) {
    out += std::string("== ") + table + "\n";
    // Without the ORDER BY, SQLite promises no row order, and two dumps of the same data could
    // differ.
    for (const auto& row : conn->query(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
      for (const auto& v : row.values()) {
        if (v.is_null())
          out += "NULL";
        else if (v.is_int())
          out += "i:" + std::to_string(v.to_int());
        else
          out += "t:" + v.to_text().toStdString();
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

// The table name is joined into the SQL because a placeholder can stand only for a value. COUNT(*)
// yields one row even for an empty table, so the result is read without a check.
int64_t ImportLibrary::rows(const char* table) const {
  auto conn = connect();
  return conn->query_one(std::string("SELECT COUNT(*) FROM ") + table)->at(0).to_int();
}

providers::platform::TrackMeta fake_track(const QString& id, const QString& title, const QString& artist,
                                          long long duration_ms) {
  return providers::platform::TrackMeta{id, title, artist, QString(), duration_ms, QString()};
}

std::shared_ptr<providers::platform::FakeProvider> fake_platform(
    const QString& platform_id, const providers::platform::PlaylistMeta& playlist,
    const std::vector<providers::platform::TrackMeta>& tracks) {
  // The track table is keyed by the playlist's own id, which ties the tracks to the playlist
  // handed over beside it.
  auto p = std::make_shared<providers::platform::FakeProvider>(
      std::vector<providers::platform::PlaylistMeta>{playlist},
      providers::platform::FakeProvider::TrackTable{{playlist.id, tracks}});
  p->platform_id = platform_id;
  return p;
}

providers::platform::PlatformCredential save_netease_login() {
  providers::platform::PlatformCredential credential;
  credential.platform = QStringLiteral("netease");
  credential.cookie = QStringLiteral("MUSIC_U=abc");
  credential.user_id = QStringLiteral("42");
  providers::platform::CredentialStore().save(credential);
  return credential;
}

std::shared_ptr<providers::platform::FakeProvider> consenting_netease() {
  namespace platform = providers::platform;
  auto fake = std::make_shared<platform::FakeProvider>();
  fake->platform_id = QStringLiteral("netease");
  fake->display_name = QStringLiteral("网易云音乐");
  // The consent is recorded for the account of the credential that save_netease_login() returns;
  // as an argument it is evaluated first, so the login is saved before the consent.
  platform::ConsentStore().record(QStringLiteral("netease"),
                                  platform::account_ref_from_credential(save_netease_login()),
                                  contracts::ConsentState::GRANTED);
  return fake;
}

application::DownloadSummary FakeSongDownloader::download(const std::vector<providers::platform::TrackMeta>& tracks,
                                                          const Progress& on_progress,
                                                          const application::CheckCancelled& check_cancelled) {
  // Noted before anything else, so a `run` that throws still leaves its call on record.
  calls.push_back(tracks);
  // A `run` replaces the whole default: no file is written unless it calls write() itself.
  // Cancelling is also left to it, since the loop below does not consult check_cancelled.
  if (run) return run(tracks, on_progress, check_cancelled);
  application::DownloadSummary summary;
  summary.total = static_cast<int>(tracks.size());
  int done = 0;
  for (const auto& t : tracks) {
    write(t);
    ++summary.ok;
    // Progress follows the write, so the file exists when the callback runs. Three tracks report
    // 1, 2 and 3 of 3; an empty list reports nothing.
    if (on_progress) on_progress(++done, summary.total, t.title);
  }
  return summary;
}

// The file is named after the id, so equal titles do not collide: id 7 becomes 7.flac. The same id
// written twice goes to the same path.
std::filesystem::path FakeSongDownloader::write(const providers::platform::TrackMeta& track) const {
  const auto path = dest_dir / (track.id.toStdString() + ".flac");
  write_audio(path, AudioKind::FLAC,
              {{"TITLE", {track.title.toStdString()}}, {"ARTIST", {track.artist.toStdString()}}});
  return path;
}

}  // namespace corvalen::test
