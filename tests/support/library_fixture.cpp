/*
 * Keeps a music folder and its database rows in step. add() writes the bytes and hands the path to
 * add_file(), which reads and digests the file and passes a record to add_track(), where the row
 * is stored and, unless told otherwise, joined to the playlist. The methods open their own
 * connections and share the two ids the constructor obtained.
 */
#include "support/library_fixture.h"

#include "storage/library_repo.h"
#include "storage/playlist_repo.h"
#include "util/fs.h"
#include "util/hash.h"
#include "util/text.h"

#include <stdexcept>

namespace corvalen::test {

namespace stdfs = std::filesystem;

LibraryFixture::LibraryFixture(stdfs::path db_file, stdfs::path music_dir, const QString& playlist)
    : db(std::move(db_file)), music(std::move(music_dir)) {
  // The parameters have been moved from by now, so the body works with the members.
  auto conn = open();
  source_id = storage::LibraryRepo(*conn).add_source(QStringLiteral("local"), fs::from_path(music));
  playlist_id = storage::PlaylistRepo(*conn).create(playlist);
}

std::unique_ptr<storage::Connection> LibraryFixture::open() const { return storage::connect(db); }

QString LibraryFixture::db_path() const { return fs::from_path(db); }

int64_t LibraryFixture::add(const std::string& name, const std::string& bytes, bool catalogue_only) const {
  const stdfs::path p = music / name;
  // `name` may hold subfolders: for a/b.mp3 the folder a is made first.
  stdfs::create_directories(p.parent_path());
  fs::write_file_atomic(p, bytes);
  return add_file(p, catalogue_only);
}

int64_t LibraryFixture::add_file(const stdfs::path& file, bool catalogue_only) const {
  // Stamped before the read, as the scan does, so the sync may take the row's digest for the file.
  const std::optional<FileStamp> stamp = file_stamp(fs::from_path(file));
  const std::string bytes = fs::read_file(file);
  // Size and digest both come from the bytes just read, so they describe the same content.
  return add_track(domain::Track{.path = fs::from_path(file),
                                 .size = static_cast<int64_t>(bytes.size()),
                                 .sha256 = QString::fromStdString(hash::sha256_hex(bytes)),
                                 .title = fs::from_path(file.stem()),
                                 .artist = QStringLiteral("歌手"),
                                 .ext = text::extension_of(fs::from_path(file.filename())),
                                 .stamp = stamp},
                   catalogue_only);
}

int64_t LibraryFixture::add_track(const domain::Track& track, bool catalogue_only) const {
  auto conn = open();
  storage::LibraryRepo(*conn).upsert_tracks(source_id, {track});
  // Looked up by path because an upsert may update an existing row, and then the last inserted
  // rowid would not be this track's.
  const auto row = conn->query_one("SELECT id FROM tracks WHERE path = ?", {track.path});
  // Stops the test here with the path named, before the empty row would be dereferenced.
  if (!row) throw std::runtime_error("track not catalogued: " + track.path.toStdString());
  const int64_t id = row->at(0).to_int();
  if (!catalogue_only) storage::PlaylistRepo(*conn).add_track(playlist_id, id);
  return id;
}

void LibraryFixture::remove(int64_t track_id) const {
  auto conn = open();
  storage::PlaylistRepo(*conn).remove_track(playlist_id, track_id);
}

}  // namespace corvalen::test
