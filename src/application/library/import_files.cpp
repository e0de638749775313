#include "application/library/import_files.h"

#include "base/logging_setup.h"
#include "domain/audio_formats.h"
#include "storage/playlist_repo.h"
#include "util/drive_identity.h"
#include "util/fs.h"
#include "util/text.h"

#include <QDir>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

Logger& log() { return get_log("corvalen.application.import_files"); }

// The name shown for a chosen path: its last component, or the whole text when it ends in "/".
QString shown_name(const QString& path) {
  const QString name = fs::file_name_of(path);
  return name.isEmpty() ? path : name;
}

QString expand_home(const QString& path) {
  if (path == QStringLiteral("~")) return QDir::homePath();
  if (path.startsWith(QStringLiteral("~/"))) return QDir::homePath() + path.mid(1);
  return path;
}

// Absolute, links followed; throws std::filesystem::filesystem_error.
stdfs::path resolved(const QString& path) { return stdfs::canonical(stdfs::absolute(fs::to_path(expand_home(path)))); }

bool is_permission(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// The reason for a read failure of the table's kinds; absent for kinds that are not I/O.
QString read_failure_reason(const QString& path, const std::system_error& e) {
  const std::error_code& ec = e.code();
  if (is_permission(ec)) return QStringLiteral("无访问权限");
  if (fs::is_absent_error(ec)) return QStringLiteral("文件不存在");
  if (ec == std::errc::timed_out) return QStringLiteral("读取超时（>%1s）").arg(static_cast<int>(HASH_TIMEOUT_S));
  log().warning("读取文件失败 %s: %s", path, QString::fromUtf8(e.what()));
  return QStringLiteral("读取失败");
}

struct OneFile {
  std::optional<int64_t> track_id;
  bool is_new = false;
  std::optional<QString> failure{};  // why the file was not read or stored
};

OneFile failed(const QString& reason) { return {.track_id = std::nullopt, .is_new = false, .failure = reason}; }

// The run's failures in the order the files were given: a membership refused when the pending
// members are written lands before the failures of files read after it.
class Failures {
 public:
  explicit Failures(ImportFilesResult& result) : result_(result) {}

  void add(int64_t index, const QString& name, const QString& reason) {
    const auto at = std::upper_bound(index_.begin(), index_.end(), index);
    const auto offset = at - index_.begin();
    index_.insert(at, index);
    result_.failed.insert(result_.failed.begin() + offset, {name, reason});
  }

 private:
  ImportFilesResult& result_;
  std::vector<int64_t> index_;  // the file number of each entry of result_.failed
};

// The playlist's members as the run writes them: files wait until the next write, which adds
// them in one batch (one position query, one commit). A file counts as added or as a duplicate
// only once the membership it relies on is written.
class Members {
 public:
  Members(storage::PlaylistRepo& playlists, int64_t playlist_id, ImportFilesResult& result, Failures& failures)
      : playlists_(playlists), playlist_id_(playlist_id), result_(result), failures_(failures) {
    for (const int64_t id : playlists_.track_ids(playlist_id_)) written_.insert(id);
  }

  void add(int64_t index, int64_t track_id, const QString& path) {
    if (written_.contains(track_id)) {
      ++result_.skipped_duplicate;
      return;
    }
    pending_.push_back({index, track_id, path});
  }

  void write() {
    if (pending_.empty()) return;
    std::vector<int64_t> ids;
    QSet<int64_t> batch;
    for (const Pending& p : pending_) {
      if (batch.contains(p.track_id)) continue;
      batch.insert(p.track_id);
      ids.push_back(p.track_id);
    }
    try {
      playlists_.add_tracks(playlist_id_, ids);
      written_.unite(batch);
      result_.added += static_cast<int>(ids.size());
      result_.skipped_duplicate += static_cast<int>(pending_.size() - ids.size());
    } catch (const DatabaseError&) {
      one_by_one();
    }
    pending_.clear();
  }

 private:
  struct Pending {
    int64_t index;
    int64_t track_id;
    QString path;
  };

  // After a refused batch, as with an add per file: each file in order gets its own outcome, the
  // batch's adds before the refused one stand, and a duplicate of a refused file is tried again.
  void one_by_one() {
    QSet<int64_t> members;
    try {
      for (const int64_t id : playlists_.track_ids(playlist_id_)) members.insert(id);
    } catch (const DatabaseError&) {
      // unknown: every file of the batch is added again, which keeps their order
    }
    for (const Pending& p : pending_) {
      if (written_.contains(p.track_id)) {
        ++result_.skipped_duplicate;
        continue;
      }
      if (!members.contains(p.track_id)) {
        try {
          playlists_.add_track(playlist_id_, p.track_id);
        } catch (const DatabaseError&) {
          log().exception("添加歌曲失败: %s", p.path);
          failures_.add(p.index, shown_name(p.path), QStringLiteral("读取或入库失败"));
          continue;
        }
      }
      written_.insert(p.track_id);
      ++result_.added;
    }
  }

  storage::PlaylistRepo& playlists_;
  const int64_t playlist_id_;
  ImportFilesResult& result_;
  Failures& failures_;
  QSet<int64_t> written_;  // members the database holds
  std::vector<Pending> pending_;
};

OneFile import_one(storage::LibraryRepo& library, const QString& path, const QString& name,
                   const detail::LocalSources& local_sources, const ImportFilesOptions& options) {
  if (auto reason = detail::format_reason(name)) return failed(*reason);

  domain::Track track;
  try {
    struct stat st {};
    if (::stat(text::to_utf8(path).c_str(), &st) != 0) {
      int err = errno;
      throw std::system_error(err, std::generic_category(), text::to_utf8(path));
    }
    if (!S_ISREG(st.st_mode)) return failed(QStringLiteral("文件不存在"));
    track = options.reader ? options.reader(path, HASH_TIMEOUT_S) : providers::scan_file(path, HASH_TIMEOUT_S);
  } catch (const std::system_error& e) {
    return failed(read_failure_reason(path, e));
  }

  // The row is stored under the path text the folder scan gives this file, so that a later scan
  // of the folder updates it instead of adding a second row and pruning this one.
  std::optional<detail::FolderPlace> place = detail::source_for_path(local_sources, path);
  const QString stored_path = place ? place->scan_path : path;

  std::vector<storage::Row> rows = library.find_by_sha(track.sha256);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const storage::Row& a, const storage::Row& b) { return a["id"].to_int() < b["id"].to_int(); });
  const storage::Row* chosen = nullptr;
  for (const storage::Row& row : rows) {
    QString p = row["path"].to_text();
    if (p == stored_path || p == path) {
      chosen = &row;
      break;
    }
  }
  if (!chosen) {
    for (const storage::Row& row : rows) {
      if (fs::regular_file_exists(row["path"].to_text())) {
        chosen = &row;
        break;
      }
    }
  }
  // Rows whose files are all gone are no track to reuse: the chosen file is written as its own
  // row instead of putting a missing file into the playlist.
  if (chosen) return {(*chosen)["id"].to_int(), false};

  const int64_t source_id = place ? place->source_id : library.add_source(QStringLiteral("manual"), MANUAL_ROOT);
  track.path = stored_path;
  // The drive it was read from, as a scan of its folder records it: a later scan judges it as any
  // other song of that drive.
  track.drive = mounts::drive_identity(fs::parent_of(path)).id;
  library.upsert_tracks(source_id, {track});
  const std::optional<int64_t> id = library.track_id(source_id, stored_path);
  if (!id) throw DatabaseError(text::to_utf8(QStringLiteral("入库后找不到曲目: ") + stored_path));
  return {*id, true};
}

}  // namespace

QString ImportFilesResult::summary(const QString& playlist_name) const {
  QStringList parts{QStringLiteral("已添加 %1 首到「%2」").arg(added).arg(playlist_name)};
  if (imported) parts.push_back(QStringLiteral("新入库 %1 首").arg(imported));
  if (skipped_duplicate) parts.push_back(QStringLiteral("跳过 %1 首重复").arg(skipped_duplicate));
  if (!failed.empty()) parts.push_back(QStringLiteral("失败 %1 个").arg(failed.size()));
  return parts.join(QStringLiteral("，"));
}

namespace detail {

std::optional<QString> format_reason(const QString& file_name) {
  // The part from the last dot; none for no dot, a leading dot alone, or a final dot.
  qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
  QString ext = (dot <= 0 || dot == file_name.size() - 1) ? QString() : file_name.mid(dot);
  if (!ext.isEmpty() && domain::IMPORT_EXTS.contains(text::lower(ext))) return std::nullopt;
  return QStringLiteral("不支持的格式（%1）").arg(ext.isEmpty() ? QStringLiteral("无扩展名") : ext);
}

std::optional<FolderPlace> source_for_path(const LocalSources& local_sources, const QString& path) {
  stdfs::path file;
  try {
    file = resolved(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const auto& [source_id, folder_text] : local_sources) {
    stdfs::path folder;
    try {
      folder = resolved(folder_text);
    } catch (const std::exception&) {
      continue;
    }
    if (folder == file || !fs::is_within(folder, file)) continue;
    stdfs::path rel = file.lexically_relative(folder);
    if (rel.empty()) continue;
    return FolderPlace{source_id,
                       fs::join(providers::detail::normalize_root(folder_text), fs::from_path(rel.generic_string()))};
  }
  return std::nullopt;
}

}  // namespace detail

ImportFilesResult import_files(const QString& db_path, const QStringList& paths, int64_t playlist_id,
                               const ImportFilesOptions& options) {
  std::function<double()> clock = options.clock ? options.clock : providers::monotonic_seconds;
  ImportFilesResult result;
  const int64_t total = paths.size();
  const double started = clock();
  double last_beat = started;
  log().info("添加歌曲开始: playlist=%s 文件=%d", playlist_id, total);

  std::unique_ptr<storage::Connection> conn = storage::connect(db_path);
  storage::LibraryRepo library(*conn);
  storage::PlaylistRepo playlists(*conn);
  detail::LocalSources local_sources;
  for (const storage::Source& s : library.sources(QStringLiteral("local")))
    local_sources.emplace_back(s.id, expand_home(s.root_path));
  Failures failures(result);
  Members members(playlists, playlist_id, result, failures);
  double last_write = started;

  int64_t index = 0;
  try {
    for (const QString& p : paths) {
      ++index;
      std::exception_ptr unhandled;
      const QString name = shown_name(p);
      try {
        OneFile one = import_one(library, p, name, local_sources, options);
        if (one.failure) failures.add(index, name, *one.failure);
        if (one.track_id) {
          if (one.is_new) ++result.imported;
          members.add(index, *one.track_id, p);
        }
      } catch (const DatabaseError&) {
        log().exception("添加歌曲失败: %s", p);
        failures.add(index, name, QStringLiteral("读取或入库失败"));
      } catch (const std::system_error&) {
        log().exception("添加歌曲失败: %s", p);
        failures.add(index, name, QStringLiteral("读取或入库失败"));
      } catch (...) {
        unhandled = std::current_exception();
      }
      if (options.on_progress) options.on_progress(QStringLiteral("已处理"), index, total, name);
      const double now = clock();
      if (now - last_beat >= HEARTBEAT_SECONDS) {
        log().info("添加歌曲心跳: 已处理 %d/%d 当前=%s", index, total, name);
        last_beat = now;
      }
      if (unhandled) std::rethrow_exception(unhandled);
      if (now - last_write >= MEMBERSHIP_WRITE_SECONDS) {
        members.write();
        last_write = now;
      }
    }
  } catch (...) {
    // A run that stops early keeps the memberships of the files it has read.
    try {
      members.write();
    } catch (...) {
      // the failure being reported is the one that stopped the run
    }
    throw;
  }
  members.write();
  conn.reset();
  log().info("添加歌曲完成: playlist=%s 文件=%d 新入库=%d 加入=%d 跳过=%d 失败=%d 耗时=%.2fs", playlist_id, total,
             result.imported, result.added, result.skipped_duplicate, result.failed.size(), clock() - started);
  return result;
}

}  // namespace corvalen::application
