#include "application/library/kept_songs.h"

#include "base/logging_setup.h"
#include "storage/db.h"
#include "storage/device_claims.h"
#include "storage/library_repo.h"
#include "util/errors.h"
#include "util/file_stamp.h"
#include "util/fs.h"
#include "util/hash.h"

#include <optional>
#include <system_error>
#include <utility>

namespace corvalen::application {

namespace {

Logger& log() {
  static Logger& l = get_log("application.kept_songs");
  return l;
}

// Whether the file at `path` holds the recorded size and content. `trusted`: the stamp a track's
// stored digest (the record's) was read with; while the file still has it, it is not read again.
bool content_there(const QString& path, const domain::DeviceFile& record, const std::optional<FileStamp>& trusted) {
  if (path.isEmpty()) return false;
  const std::optional<FileStamp> stamp = file_stamp(path);
  if (!stamp || stamp->size != record.size) return false;
  if (trusted && *trusted == *stamp) return true;
  try {
    return storage::same_digest(QString::fromStdString(hash::sha256_file(fs::to_path(path))), record.sha256);
  } catch (const std::system_error& e) {
    log().warning("读取电脑上的歌曲失败（按电脑上没有处理）：%s (%s)", path, error_message(e));
    return false;
  }
}

}  // namespace

KeptSongs::KeptSongs(QString db_path) : db_path_(std::move(db_path)) {}

KeptSongs::~KeptSongs() = default;

bool KeptSongs::keeps(const domain::DeviceFile& record) {
  if (record.size <= 0 || record.sha256.trimmed().isEmpty()) return false;
  const QString key = record.sha256.trimmed().toLower() + QLatin1Char('\n') + QString::number(record.size) +
                      QLatin1Char('\n') + record.source_path + QLatin1Char('\n') + record.origin;
  if (const auto it = answers_.constFind(key); it != answers_.constEnd()) return *it;
  bool kept = false;
  try {
    kept = look_up(record);
  } catch (const DatabaseError& e) {
    unreadable_ = true;
    log().warning("读取音乐库失败（按电脑上没有这些歌处理）：%s", error_message(e));
  } catch (const storage::MissingDatabaseError& e) {
    unreadable_ = true;
    log().warning("读取音乐库失败（按电脑上没有这些歌处理）：%s", error_message(e));
  }
  answers_.insert(key, kept);
  return kept;
}

bool KeptSongs::look_up(const domain::DeviceFile& record) {
  if (unreadable_) return false;
  if (!conn_) conn_ = storage::connect_readonly(db_path_);
  storage::LibraryRepo repo(*conn_);
  const QString digest = record.sha256.trimmed();
  // A track of that content, wherever the library holds it now; digests are written in lower case.
  QStringList asked{digest.toLower()};
  if (digest != asked.front()) asked << digest;
  for (const QString& sha : asked)
    for (const storage::Row& row : repo.find_by_sha(sha))
      if (content_there(row["path"].to_text(), record, storage::stored_stamp(row))) return true;
  // The track the copy was made from (a product of it, or its converted file): the file copied is
  // still there with the recorded content.
  const bool held = (!record.origin.isEmpty() && repo.track_id_by_path(record.origin)) ||
                    (!record.source_path.isEmpty() && (repo.track_id_by_path(record.source_path) ||
                                                       repo.track_id_by_converted_path(record.source_path)));
  return held && content_there(record.source_path, record, std::nullopt);
}

}  // namespace corvalen::application
