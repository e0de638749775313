/*
 * Gives runs of the built program a home of their own and lets a test prepare or inspect its
 * database from inside the test process. run() passes the home on through APPDATA, while open()
 * and add_tracks() go straight to the database file under that same folder.
 */
#include "support/library_cli_fixture.h"

#include "base/paths.h"
#include "util/fs.h"

namespace corvalen::test {

namespace stdfs = std::filesystem;

LibraryCliHome::LibraryCliHome() = default;

stdfs::path LibraryCliHome::appdata() const { return appdata_.root(); }
stdfs::path LibraryCliHome::db() const { return appdata() / paths::DATA_DIR_NAME / paths::DB_FILE_NAME; }
// canonical() resolves symlinks and throws when the folder does not exist, so valid() should be
// checked first.
stdfs::path LibraryCliHome::files() const { return stdfs::canonical(stdfs::path(files_.path().toStdString())); }

RunResult LibraryCliHome::run(std::vector<std::string> args,
                              std::vector<std::pair<std::string, std::string>> env) const {
  env.emplace_back("APPDATA", appdata().string());
  return run_corvalen(std::move(args), std::move(env));
}

std::unique_ptr<storage::Connection> LibraryCliHome::open() const { return storage::connect(db()); }

std::vector<int64_t> LibraryCliHome::add_tracks(const std::vector<LibraryRow>& rows) const {
  auto conn = open();
  conn->execute("INSERT OR IGNORE INTO music_sources (provider, root_path) VALUES ('local', '/music')");
  // The id is selected, not taken from the last insert, because on a second call the insert is
  // ignored and sets no new rowid.
  const int64_t source = (*conn->query_one("SELECT id FROM music_sources WHERE root_path = '/music'"))["id"].to_int();
  std::vector<int64_t> ids;
  for (const LibraryRow& r : rows) {
    // Left as a default Value when the row names no album artist, which keeps that case apart from
    // an empty name.
    storage::Value album_artist;
    if (r.album_artist) album_artist = QString::fromStdString(*r.album_artist);
    conn->execute(
        "INSERT INTO tracks (source_id, path, format, size, sha256, title, artist, duration_ms, artists_json, "
        "album_artist) VALUES (?, ?, ?, ?, '', ?, ?, ?, ?, ?)",
        {static_cast<long long>(source), QString::fromStdString(r.path), QString::fromStdString(r.format),
         static_cast<long long>(r.size), QString::fromStdString(r.title), QString::fromStdString(r.artist),
         static_cast<long long>(r.duration_ms), QString::fromStdString(r.artists_json), album_artist});
    ids.push_back(conn->last_insert_rowid());
  }
  conn->commit();
  return ids;
}

}  // namespace corvalen::test
