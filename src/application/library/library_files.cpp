#include "application/library/library_files.h"

#include "base/logging_setup.h"
#include "providers/local.h"
#include "storage/db.h"
#include "storage/device_claims.h"
#include "storage/library_repo.h"
#include "util/drive_identity.h"
#include "util/errors.h"
#include "util/file_stamp.h"
#include "util/fs.h"
#include "util/hash.h"

#include <string_view>
#include <system_error>
#include <utility>

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

Logger& log() {
  static Logger& l = get_log("application.library_files");
  return l;
}

// What a file on this computer is now, as far as a song kept there goes.
enum class Found {
  THERE,   // a regular file, `stamp` its stamp
  GONE,    // nothing of that name (its folder is there, on the drive asked for)
  UNSURE,  // it cannot be examined, or the drive that held it is not the one there now
};

struct FileNow {
  Found found = Found::UNSURE;
  FileStamp stamp{};
  bool own_drive = true;  // the folder lies on the drive recorded (a stamp means nothing elsewhere)
};

// The file at `path` as the library recorded it from the drive `drive` (empty: any drive). A file
// that is gone from a folder of another drive than the one recorded (a drive not attached, its
// mount point empty or another drive there) is not known gone; one that is there on another drive
// is the song only where it holds the song's content (the music copied to a new drive).
FileNow file_now(const QString& path, const QString& drive, mounts::SongDrives& drives) {
  const stdfs::path file = fs::to_path(path);
  std::error_code ec;
  const stdfs::file_status status = stdfs::symlink_status(file, ec);
  const bool absent = ec ? fs::is_absent_error(ec) : status.type() == stdfs::file_type::not_found;
  if (ec && !absent) return {};
  // The drive is judged as the library scan judges it: a song it could not prove on the drive
  // there is recorded as lost, so the one recorded and the one there now are compared as they are.
  const bool own_drive = drive.isEmpty() || drives.attached(drive, path);
  if (absent) return own_drive ? FileNow{Found::GONE} : FileNow{};
  const std::optional<FileStamp> stamp = file_stamp(path);
  if (!stamp) return {};
  return {Found::THERE, *stamp, own_drive};
}

// The file's content digest, read now; absent when it cannot be read (one WARNING).
std::optional<QString> digest_now(const QString& path) {
  try {
    return QString::fromStdString(hash::sha256_file(fs::to_path(path)));
  } catch (const std::system_error& e) {
    log().warning("读取电脑上的歌曲失败（无法确认电脑上是否还有）：%s (%s)", path, error_message(e));
    return std::nullopt;
  }
}

// "Yes" over "cannot tell" over "no".
void fold(std::optional<bool>& answer, const std::optional<bool>& one) {
  if (answer == true) return;
  if (one == true || !one)
    answer = one;
  else if (answer)
    answer = false;
}

// Whether the track of `row` keeps the song of `record`: its file is there on its drive with the
// content the row gives, and the copy is that content or a product of it that is there with the
// copy's content.
std::optional<bool> track_keeps(const storage::Row& row, const domain::DeviceFile& record, mounts::SongDrives& drives) {
  const QString path = row["path"].to_text();
  if (path.isEmpty() || in_products_folder(fs::to_path(path))) return false;
  const QString stored = row["sha256"].to_text().trimmed();
  const bool same_song = !stored.isEmpty() && storage::same_digest(stored, record.sha256.trimmed());
  const QString converted = row["converted_path"].to_text();
  const bool product = !same_song && ((!record.origin.isEmpty() && record.origin == path) ||
                                      (!converted.isEmpty() && record.source_path == converted));
  if (!same_song && !product) return false;

  const FileNow now = file_now(path, row["drive"].to_text(), drives);
  if (now.found == Found::GONE) return false;
  if (now.found == Found::UNSURE) return std::nullopt;
  // The content the row gives: trusted while the file has the stamp it was read with, read again
  // otherwise. A file rewritten since, even at its size, is another song than the row's.
  if (stored.isEmpty()) return false;
  if (now.stamp.size != row["size"].to_int()) return false;
  const std::optional<FileStamp> read_with = storage::stored_stamp(row);
  if (!now.own_drive || !read_with || *read_with != now.stamp) {
    const std::optional<QString> digest = digest_now(path);
    if (!digest) return std::nullopt;
    if (!storage::same_digest(*digest, stored)) return false;
  }
  if (same_song) return record.size == now.stamp.size;

  // The copy is the track's product: the product there now holds the copy's bytes.
  const FileNow made = file_now(record.source_path, QString(), drives);
  if (made.found == Found::GONE) return false;
  if (made.found == Found::UNSURE) return std::nullopt;
  if (made.stamp.size != record.size) return false;
  const std::optional<QString> digest = digest_now(record.source_path);
  if (!digest) return std::nullopt;
  return storage::same_digest(*digest, record.sha256.trimmed());
}

}  // namespace

bool in_products_folder(const stdfs::path& path) {
  return fs::from_path(path.parent_path().filename()) == providers::POSTPROCESS_DIRNAME;
}

// ---- KeptSongs ----

KeptSongs::KeptSongs(QString db_path) : db_path_(std::move(db_path)) {}

KeptSongs::~KeptSongs() = default;

std::optional<bool> KeptSongs::keeps(const domain::DeviceFile& record) {
  if (record.size <= 0 || record.sha256.trimmed().isEmpty()) return false;
  const QString key = record.sha256.trimmed().toLower() + QLatin1Char('\n') + QString::number(record.size) +
                      QLatin1Char('\n') + record.source_path + QLatin1Char('\n') + record.origin;
  if (const auto it = answers_.constFind(key); it != answers_.constEnd()) return *it;
  const std::optional<bool> kept = asked(record);
  answers_.insert(key, kept);
  return kept;
}

std::optional<bool> KeptSongs::asked(const domain::DeviceFile& record) {
  try {
    return look_up(record);
  } catch (const DatabaseError& e) {
    unreadable_ = true;
    log().warning("读取音乐库失败（无法确认电脑上是否还有这些歌）：%s", error_message(e));
  } catch (const storage::MissingDatabaseError& e) {
    unreadable_ = true;
    log().warning("读取音乐库失败（无法确认电脑上是否还有这些歌）：%s", error_message(e));
  }
  return std::nullopt;
}

std::optional<bool> KeptSongs::look_up(const domain::DeviceFile& record) {
  if (unreadable_) return std::nullopt;
  if (!conn_) conn_ = storage::connect_readonly(db_path_);
  const QString digest = record.sha256.trimmed();
  // The tracks of that content, wherever the library holds them now (digests are written in lower
  // case), and the track the copy was made from.
  constexpr std::string_view BY_SHA =
      "SELECT path, converted_path, sha256, size, mtime_ns, inode, ctime_ns, drive FROM tracks "
      "WHERE sha256 IN (?, ?)";
  constexpr std::string_view BY_PATH =
      "SELECT path, converted_path, sha256, size, mtime_ns, inode, ctime_ns, drive FROM tracks "
      "WHERE path = ? OR converted_path = ?";
  std::vector<storage::Row> rows = conn_->query(BY_SHA, {digest.toLower(), digest});
  for (const QString& source : {record.origin, record.source_path}) {
    if (source.isEmpty()) continue;
    for (storage::Row& row : conn_->query(BY_PATH, {source, source})) rows.push_back(std::move(row));
  }
  std::optional<bool> answer = false;
  for (const storage::Row& row : rows) {
    fold(answer, track_keeps(row, record, drives_));
    if (answer == true) break;
  }
  return answer;
}

// ---- LibraryFiles ----

LibraryFiles::LibraryFiles(const QString& db_path) : db_path_(db_path) {}

LibraryFiles::~LibraryFiles() = default;

bool LibraryFiles::in_a_playlist(const QString& path) {
  // A query that failed is not asked again for every record: each would fail and warn anew.
  if (playlists_unknown_) return true;  // not known to be held by none
  if (!playlist_files_) {
    try {
      if (!conn_) conn_ = storage::connect(db_path_);
      QSet<QString> files, folders;
      for (const storage::Row& r : conn_->query("SELECT DISTINCT t.path, t.converted_path FROM playlist_tracks pt "
                                                "JOIN tracks t ON t.id = pt.track_id")) {
        const stdfs::path file = fs::to_path(r["path"].to_text());
        files.insert(fs::from_path(file));
        folders.insert(fs::from_path(file.parent_path()));
        if (const QString converted = r["converted_path"].to_text(); !converted.isEmpty())
          files.insert(fs::from_path(fs::to_path(converted)));
      }
      playlist_files_ = std::move(files);
      playlist_folders_ = std::move(folders);
    } catch (const DatabaseError& e) {
      log().warning("音乐库歌单查询失败: %s", error_message(e));
      playlists_unknown_ = true;
      return true;
    } catch (const std::system_error& e) {
      log().warning("音乐库歌单查询失败: %s", error_message(e));
      playlists_unknown_ = true;
      return true;
    }
  }
  if (playlist_files_->contains(path)) return true;
  const stdfs::path file = fs::to_path(path);
  return in_products_folder(file) && playlist_folders_.contains(fs::from_path(file.parent_path().parent_path()));
}

bool LibraryFiles::holds(const QString& path) {
  try {
    if (!conn_) conn_ = storage::connect(db_path_);
    if (conn_->query_one("SELECT 1 FROM tracks WHERE path = ? OR converted_path = ? LIMIT 1", {path, path}))
      return true;
    const stdfs::path products = fs::to_path(path).parent_path();
    if (!in_products_folder(fs::to_path(path))) return false;
    const QString folder = fs::from_path(products.parent_path());
    if (const auto known = folders_.constFind(folder); known != folders_.cend()) return *known;
    // Every path below the folder sorts between "<folder>/" and "<folder>0" ("0" follows "/").
    const bool found = conn_
                           ->query_one("SELECT 1 FROM tracks WHERE path >= ? AND path < ? LIMIT 1",
                                       {folder + QLatin1Char('/'), folder + QLatin1Char('0')})
                           .has_value();
    folders_.insert(folder, found);
    return found;
  } catch (const DatabaseError& e) {
    log().warning("音乐库文件查询失败: %s", error_message(e));
  } catch (const std::system_error& e) {
    log().warning("音乐库文件查询失败: %s", error_message(e));
  }
  return false;  // not known to be ours
}

}  // namespace corvalen::application
