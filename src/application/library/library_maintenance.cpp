#include "application/library/library_maintenance.h"

#include "base/logging_setup.h"
#include "domain/audio_formats.h"
#include "storage/db.h"
#include "storage/library_repo.h"
#include "application/library/folder_probe.h"
#include "util/drive_identity.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/text.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace corvalen::application {

namespace {

Logger& log() { return get_log("orchestrator"); }

// The folder scan lists only music extensions; rows of other files (added one by one into a
// music folder) are not in its list, so they count as present while their file is there.
bool unlisted_file_exists(const QString& path) {
  return !domain::is_audio_ext(text::extension_of(fs::file_name_of(path))) && fs::regular_file_exists(path);
}

// A scan's writer commits after this many rows or this long, whichever comes first.
constexpr int64_t SCAN_COMMIT_ROWS = 4000;
constexpr std::chrono::milliseconds SCAN_COMMIT_INTERVAL{2000};

// Writes the batches of one folder's scan on a thread of its own, so that the reading threads
// never wait on the database: a batch is handed over and the scan goes on. The writer's
// connection commits in large steps and without waiting for the disk's flush (synchronous =
// NORMAL under WAL): a crash may lose the last steps of a scan, which the next scan reads again,
// never the library's consistency. Whatever was handed over is committed when the writer is
// finished or destroyed, also after a failure or a cancellation of the scan.
class BatchWriter {
 public:
  BatchWriter(const QString& db_path, int64_t source_id, const QHash<QString, FileStamp>* known,
              const QHash<QString, std::vector<int64_t>>* same_paths)
      : db_path_(db_path), source_id_(source_id), known_(known), same_paths_(same_paths) {
    thread_ = std::thread([this] { run(); });
  }
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;
  ~BatchWriter() {
    try {
      finish();
    } catch (const std::exception& e) {
      log().warning("扫描落库失败: %s", error_message(e));
    }
  }

  // Rethrows the writer's failure, so that the scan stops at its next batch. `restamped` are rows
  // found again as they were, on another drive (see LibraryRepo::restamp_tracks).
  void add(std::vector<domain::Track> batch, std::vector<storage::Restamp> restamped = {}) {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    queue_.push_back({std::move(batch), std::move(restamped)});
    wake_.notify_one();
  }

  // Waits until every batch handed over is committed; rethrows the writer's failure.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      wake_.notify_one();
    }
    thread_.join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void run() {
    try {
      const std::unique_ptr<storage::Connection> conn = storage::connect(db_path_);
      conn->execute("PRAGMA synchronous = NORMAL");
      storage::LibraryRepo library(*conn);
      const storage::UpsertOptions write{.commit = false, .touch_unchanged = false, .same_paths = same_paths_};
      int64_t uncommitted = 0;
      auto last_commit = std::chrono::steady_clock::now();
      for (;;) {
        std::vector<domain::Track> batch;
        std::vector<storage::Restamp> restamped;
        {
          std::unique_lock lock(mutex_);
          const auto due = last_commit + SCAN_COMMIT_INTERVAL;
          wake_.wait_until(lock, due, [this] { return !queue_.empty() || closing_; });
          if (queue_.empty() && closing_) break;
          if (!queue_.empty()) {
            batch = std::move(queue_.front().first);
            restamped = std::move(queue_.front().second);
            queue_.pop_front();
          }
        }
        if (!batch.empty()) {
          library.upsert_tracks(source_id_, batch, known_, write);
          uncommitted += static_cast<int64_t>(batch.size());
        }
        if (!restamped.empty()) {
          library.restamp_tracks(restamped, same_paths_);
          uncommitted += static_cast<int64_t>(restamped.size());
        }
        if (uncommitted >= SCAN_COMMIT_ROWS || std::chrono::steady_clock::now() - last_commit >= SCAN_COMMIT_INTERVAL) {
          conn->commit();
          uncommitted = 0;
          last_commit = std::chrono::steady_clock::now();
        }
      }
      conn->commit();
    } catch (...) {
      std::lock_guard lock(mutex_);
      error_ = std::current_exception();
      queue_.clear();
    }
  }

  const QString db_path_;
  const int64_t source_id_;
  const QHash<QString, FileStamp>* known_;
  const QHash<QString, std::vector<int64_t>>* same_paths_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::vector<domain::Track>, std::vector<storage::Restamp>>> queue_;
  bool closing_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace

namespace {

// What one root's scan could not see (see providers::Unread) and which folders it listed whole on
// which drive, and the questions whether a path lies at or below what it could not see and on
// which drive the folder above it was seen.
class Unseen {
 public:
  explicit Unseen(const QString& root) : root_(root) {}

  void add(const QString& path, providers::Unread why) {
    switch (why) {
      case providers::Unread::FOLDER: folders_.insert(path); break;
      case providers::Unread::FILE: files_.insert(path); break;
      case providers::Unread::ENTRY: entries_.insert(path); break;
      case providers::Unread::EMPTY_ROOT: empty_root_ = true; break;
      case providers::Unread::RESERVED: reserved_.insert(path); break;
    }
  }
  void listed(const QString& folder, const mounts::DriveIdentity& drive) { listed_.insert(folder, drive); }
  bool empty_root() const { return empty_root_; }

  // The folder that keeps the path unseen (a folder not listed whole, the folder of a file not
  // read, a name of unknown kind), or a null text where the scan saw everything up to it.
  QString covering(const QString& path) const {
    if (files_.contains(path)) return fs::parent_of(path);
    if (entries_.contains(path)) return path;
    for (QString dir = fs::parent_of(path); dir.size() >= root_.size(); dir = fs::parent_of(dir)) {
      if (folders_.contains(dir) || entries_.contains(dir) || reserved_.contains(dir)) return dir;
      if (dir == root_ || dir == fs::parent_of(dir)) break;
    }
    return {};
  }
  // The nearest folder at or above the path's own that was listed whole, up to the root, and the
  // drive it was listed on; null where there is none.
  const mounts::DriveIdentity* listed_above(const QString& path, QString* folder) const {
    for (QString dir = fs::parent_of(path); dir.size() >= root_.size(); dir = fs::parent_of(dir)) {
      if (const auto it = listed_.constFind(dir); it != listed_.cend()) {
        *folder = dir;
        return &*it;
      }
      if (dir == root_ || dir == fs::parent_of(dir)) break;
    }
    return nullptr;
  }
  // Whether something it could not read may hold a song that it saw gone where it was: a folder
  // it could not list or an audio file it could not read.
  bool may_hold_songs() const { return !folders_.isEmpty() || !files_.isEmpty(); }
  const QSet<QString>& folders() const { return folders_; }
  const QSet<QString>& files() const { return files_; }

 private:
  QString root_;
  QSet<QString> folders_, files_, entries_, reserved_;
  QHash<QString, mounts::DriveIdentity> listed_;
  bool empty_root_ = false;
};

// Adds paths to one of the report's lists, kept in path order.
void add_paths(QStringList& list, const QSet<QString>& paths) {
  if (paths.isEmpty()) return;
  for (const QString& f : paths)
    if (!list.contains(f)) list.push_back(f);
  std::sort(list.begin(), list.end(), providers::detail::path_less);
}

// The files of the root seen gone whose content is new at exactly one other path of this scan,
// each with that path: (gone row, found row). Where two files could be one, nothing is paired.
std::vector<std::pair<int64_t, int64_t>> moved_files(storage::LibraryRepo& library, int64_t source_id,
                                                     const std::vector<std::pair<int64_t, QString>>& gone,
                                                     const std::vector<const domain::Track*>& new_files) {
  if (gone.empty() || new_files.empty()) return {};
  QHash<QString, std::vector<const domain::Track*>> new_by_digest;
  for (const domain::Track* t : new_files)
    if (!t->sha256.isEmpty()) new_by_digest[t->sha256].push_back(t);
  QSet<int64_t> gone_ids;
  gone_ids.reserve(static_cast<qsizetype>(gone.size()));
  for (const auto& g : gone) gone_ids.insert(g.first);
  const QHash<int64_t, QString> digests = library.stored_digests(source_id, gone_ids);
  QHash<QString, std::vector<const std::pair<int64_t, QString>*>> gone_by_digest;
  for (const auto& g : gone)
    if (const auto digest = digests.constFind(g.first); digest != digests.cend() && new_by_digest.contains(*digest))
      gone_by_digest[*digest].push_back(&g);
  std::vector<std::pair<int64_t, int64_t>> out;
  for (auto it = gone_by_digest.cbegin(); it != gone_by_digest.cend(); ++it) {
    const std::vector<const domain::Track*>& found = new_by_digest[it.key()];
    if (it->size() != 1 || found.size() != 1) continue;
    const auto& [track, old_path] = *it->front();
    if (const std::optional<int64_t> found_id = library.track_id(source_id, found.front()->path)) {
      log().info("扫描: 文件改名或移动，曲目保留: %s -> %s", old_path, found.front()->path);
      out.emplace_back(track, *found_id);
    }
  }
  return out;
}

// One line per path after its heading, none when there is no path.
void add_block(QStringList& lines, const QString& heading, const QStringList& paths, const QStringList& shown = {}) {
  QStringList block;
  for (const QString& p : paths)
    if (!shown.contains(p)) block << QStringLiteral("  - ") + p;
  if (block.isEmpty()) return;
  lines << heading << block;
}

// Whether nothing is at the path: it or a folder above it is not there (a file that is there but
// cannot be examined is not gone).
bool gone_from(const QString& path) {
  struct stat st {};
  if (::stat(text::to_utf8(path).c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// The deepest folder above all the paths, not above the music folder `root`.
QString deepest_folder(const QString& root, const std::vector<std::pair<int64_t, QString>>& paths) {
  QStringList common;
  bool first = true;
  for (const auto& [track, path] : paths) {
    const QStringList parts = fs::parent_of(path).split(QLatin1Char('/'));
    if (std::exchange(first, false)) {
      common = parts;
    } else {
      qsizetype n = 0;
      while (n < common.size() && n < parts.size() && common[n] == parts[n]) ++n;
      common = common.mid(0, n);
    }
  }
  const QString folder = common.join(QLatin1Char('/'));
  if (folder.size() < root.size() || !(folder == root || folder.startsWith(root + QLatin1Char('/')))) return root;
  return folder;
}

}  // namespace

QString unread_summary(const ScanLibraryReport& report) {
  QString out;
  if (!report.unread_folders.isEmpty())
    out += QStringLiteral("（%1 个文件夹无法读取，%2 首歌曲未能读取；库中已有的记录保持不变）")
               .arg(report.unread_folders.size())
               .arg(report.unread_songs);
  if (report.held_songs > 0) {
    const QString named = QStringLiteral("「") + report.holding_folders.value(0) + QStringLiteral("」");
    out += QStringLiteral("（因文件夹%1无法读取，%2 首已不在的歌曲暂时保留）")
               .arg(report.holding_folders.size() > 1
                        ? named + QStringLiteral("等 %1 个文件夹").arg(report.holding_folders.size())
                        : named)
               .arg(report.held_songs);
  }
  if (!report.detached_folders.isEmpty())
    out += QStringLiteral("（%1 首歌曲所在的磁盘未连接，库中记录保留）").arg(report.detached_songs);
  if (!report.empty_roots.isEmpty())
    out += QStringLiteral("（%1 个音乐文件夹是空的，其中的 %2 首歌曲保留）")
               .arg(report.empty_roots.size())
               .arg(report.empty_root_songs);
  if (!report.other_drive_files.isEmpty())
    out += QStringLiteral("（%1 个文件与另一磁盘上的歌曲同路径，未入库）").arg(report.other_drive_files.size());
  return out;
}

QStringList unread_lines(const ScanLibraryReport& report, const QStringList& shown) {
  QStringList lines;
  add_block(lines, QStringLiteral("无法读取的文件夹："), report.unread_folders, shown);
  add_block(lines,
            QStringLiteral("无法读取、其中可能有已不在的歌曲的文件夹（歌曲确已删除时，可用「文件 → "
                           "清理不可访问的扫描根」移除这些歌曲）："),
            report.holding_folders, shown);
  add_block(lines,
            QStringLiteral(
                "歌曲所在的磁盘未连接的文件夹（不再用那块磁盘时，可用「文件 → 清理不可访问的扫描根」移除这些歌曲）："),
            report.detached_folders, shown);
  add_block(lines, QStringLiteral("空的音乐文件夹（歌曲已不在时，可用「文件 → 清理不可访问的扫描根」移除）："),
            report.empty_roots, shown);
  add_block(lines, QStringLiteral("与另一磁盘上的歌曲同路径、未入库的文件："), report.other_drive_files);
  add_block(lines, QStringLiteral("未能读取的文件夹（其中没有库中的歌曲）："), report.noted_folders, shown);
  return lines;
}

QString copies_text(const ScanLibraryReport& report) {
  if (report.copies_dropped == 0) return {};
  return QStringLiteral("已过滤 %1 个重复副本").arg(report.copies_dropped);
}

RootsToPurge roots_to_purge(storage::Connection& conn, bool songs) {
  storage::LibraryRepo library(conn);
  const std::vector<storage::Source> sources = library.sources();
  QStringList paths;
  for (const storage::Source& s : sources) paths << s.root_path;
  const std::vector<FolderProbe> probes = probe_folders(paths);
  // Each reachable folder's songs by whether their drive is attached: the detached ones by drive.
  QSet<int64_t> attached_songs;
  QHash<int64_t, QHash<QString, std::vector<std::pair<int64_t, QString>>>> detached;
  // The folders whose songs' drives are asked: every reachable one with `songs`, else the empty
  // ones (an emptied folder is one whose songs were read from the drive there).
  QSet<int64_t> reachable, asked;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (probes[i].reachable()) reachable.insert(sources[i].id);
    if (probes[i].reachable() && (songs || probes[i].empty)) asked.insert(sources[i].id);
  }
  // The songs the last scan of each reachable folder held, and which of them are still not at
  // their paths, by folder.
  QHash<int64_t, storage::HeldSongs> held_by;
  QHash<int64_t, int64_t> held_source;
  if (songs)
    for (const int64_t source : reachable) {
      storage::HeldSongs held = library.held_songs(source);
      if (held.tracks.empty() || held.folders.isEmpty()) continue;
      for (const int64_t track : held.tracks) held_source.insert(track, source);
      held_by.insert(source, std::move(held));
    }
  QHash<int64_t, std::vector<std::pair<int64_t, QString>>> still_held;
  mounts::SongDrives drives;
  if (asked.isEmpty())
    for (const storage::Row& row : conn.query("SELECT DISTINCT source_id FROM tracks"))
      attached_songs.insert(row.at(0).to_int());
  else
    for (const storage::Row& row : conn.query("SELECT id, source_id, path, drive FROM tracks")) {
      const int64_t source = row.at(1).to_int(), track = row.at(0).to_int();
      if (!reachable.contains(source)) continue;
      const QString drive = row.at(3).to_text(), path = row.at(2).to_text();
      if (asked.contains(source) && !drive.isEmpty() && !drives.attached(drive, path)) {
        detached[source][drive].emplace_back(track, path);
        continue;
      }
      attached_songs.insert(source);
      // Back at its path (or there and not to be examined), it is the next scan's to judge.
      if (held_source.value(track, -1) == source && gone_from(path)) still_held[source].emplace_back(track, path);
    }
  RootsToPurge out;
  for (size_t i = 0; i < sources.size(); ++i) {
    const int64_t id = sources[i].id;
    if (!probes[i].reachable())
      out.unreachable << paths[static_cast<qsizetype>(i)];
    else if (probes[i].empty && attached_songs.contains(id))
      out.emptied << paths[static_cast<qsizetype>(i)];
  }
  if (!songs || (detached.isEmpty() && still_held.isEmpty())) return out;
  QHash<int64_t, int64_t> places;
  for (const storage::Row& row : conn.query("SELECT track_id, COUNT(*) FROM playlist_tracks GROUP BY track_id"))
    places.insert(row.at(0).to_int(), row.at(1).to_int());
  const auto kept = [&](const storage::Source& source, const QString& folder,
                        const std::vector<std::pair<int64_t, QString>>& tracks) {
    OfferedSongs k{.root = source.root_path, .folder = folder, .tracks = {}};
    for (const auto& [track, path] : tracks) {
      k.tracks.push_back(track);
      k.places += places.value(track);
    }
    return k;
  };
  // The folders that hold songs back and cannot be opened still: one that opens now, or is gone,
  // lets the next scan judge the songs.
  QStringList holding;
  for (auto it = still_held.cbegin(); it != still_held.cend(); ++it) holding << held_by[it.key()].folders;
  const std::vector<FolderProbe> holding_probes = probe_folders(holding);
  QSet<QString> unopened;
  for (qsizetype i = 0; i < holding.size(); ++i) {
    const FolderProbe& p = holding_probes[static_cast<size_t>(i)];
    if (!p.reachable() && p.error != ENOENT && p.error != ENOTDIR) unopened.insert(holding[i]);
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    const QString root = providers::detail::normalize_root(sources[i].root_path);
    std::vector<OfferedSongs> found;
    if (const auto of_root = detached.constFind(sources[i].id); of_root != detached.cend())
      for (auto it = of_root->cbegin(); it != of_root->cend(); ++it)
        found.push_back(kept(sources[i], deepest_folder(root, *it), *it));
    std::sort(found.begin(), found.end(), [](const OfferedSongs& a, const OfferedSongs& b) {
      return providers::detail::path_less(a.folder, b.folder);
    });
    for (OfferedSongs& d : found) out.detached.push_back(std::move(d));
    if (const auto of_root = still_held.constFind(sources[i].id); of_root != still_held.cend()) {
      QStringList folders;
      for (const QString& f : held_by[sources[i].id].folders)
        if (unopened.contains(f)) folders << f;
      if (!folders.isEmpty()) out.held.push_back(kept(sources[i], folders.join(QStringLiteral("、")), *of_root));
    }
  }
  return out;
}

QString offered_line(const OfferedSongs& songs) {
  QString line = songs.folder + QStringLiteral("（%1 首").arg(songs.tracks.size());
  if (songs.places > 0) line += QStringLiteral("，%1 个歌单位置").arg(songs.places);
  return line + QStringLiteral("）");
}

int64_t scan_library(const QString& db_path, const std::optional<QStringList>& roots,
                     const ScanLibraryOptions& options) {
  std::function<double()> clock = options.clock ? options.clock : providers::monotonic_seconds;
  const double started = clock();
  std::unique_ptr<storage::Connection> conn = storage::connect(db_path);
  storage::LibraryRepo library(*conn);

  QStringList scan_roots;
  if (roots && !roots->isEmpty()) {
    scan_roots = *roots;
  } else {
    for (const storage::Source& s : library.sources()) scan_roots.push_back(s.root_path);
  }
  if (scan_roots.isEmpty()) {
    log().warning("无扫描根：先添加音乐文件夹");
    return 0;
  }
  const int64_t existing = library.track_count();
  log().info("扫描开始: 扫描根=%d 库内现有=%d 首 根=%s", scan_roots.size(), existing, PyValue(scan_roots));

  ScanLibraryReport* const report = options.report;
  int64_t total = 0;
  for (const QString& root : scan_roots) {
    const int64_t source_id = library.add_source(QStringLiteral("local"), root);
    int64_t stored = 0;
    int batches = 0;
    bool skipped = false;
    // The rows as the scan finds them at its start: only these can be seen gone. What the last
    // scan stored with a stamp that is unchanged is not read again.
    const storage::SourceRows rows = library.source_rows(source_id);
    const QHash<QString, FileStamp>& known = rows.stamps;
    // Nearly always one drive of a lasting identity holds every row of a root: a track of that
    // drive needs no question.
    const QString one_drive = [&] {
      for (const QString& d : rows.drives)
        if (d != rows.drives.front()) return QString();
      return rows.drives.empty() || !mounts::lasting_identity(rows.drives.front()) ? QString() : rows.drives.front();
    }();
    const QString top = providers::detail::normalize_root(root);
    Unseen unseen(top);
    std::vector<std::pair<QString, QString>> copies;
    providers::ScanOptions scan;
    scan.on_progress = options.on_progress;
    scan.heartbeat_files = options.heartbeat_files;
    scan.heartbeat_seconds = options.heartbeat_seconds;
    scan.dedupe = options.dedupe;
    scan.batch_files = options.batch_files;
    scan.batch_seconds = options.batch_seconds;
    scan.check_cancelled = options.check_cancelled;
    scan.on_name_skipped = options.on_name_skipped;
    scan.read_threads = options.read_threads;
    scan.clock = options.clock;
    scan.known = &known;
    scan.on_root_skipped = [&](const QString&) { skipped = true; };
    scan.on_unread = [&](const QString& path, providers::Unread why) { unseen.add(path, why); };
    scan.on_listed = [&](const QString& folder, const mounts::DriveIdentity& drive) { unseen.listed(folder, drive); };
    scan.on_copy_dropped = [&](const QString& copy, const QString& kept) { copies.emplace_back(copy, kept); };
    scan.known_digest = [&](const QString& path) { return library.stored_digest(source_id, path).value_or(QString()); };
    // The index of the row of each path stored at the start, for the few questions that need it.
    std::optional<QHash<QString, size_t>> row_of;
    const auto stored_row = [&](const QString& path) -> std::optional<size_t> {
      if (!row_of) {
        row_of.emplace();
        row_of->reserve(static_cast<qsizetype>(rows.rows.size()));
        for (size_t i = 0; i < rows.rows.size(); ++i) row_of->insert(rows.rows[i].second, i);
      }
      const auto it = row_of->constFind(path);
      return it == row_of->cend() ? std::nullopt : std::optional<size_t>(*it);
    };
    const auto was_stored = [&](const QString& path) { return stored_row(path).has_value(); };
    // A drive is the songs' drive when it shows them: a file at the path of a song that records
    // another drive (or none, or one told by its number alone) is that song where it is the file
    // the song was read from, by its content (size and digest, read now because its stamp
    // changed) or by its unchanged stamp. Each such file tells that the drive there now holds
    // songs of the recorded one: `shown` has, for each (recorded drive, drive now), the folders at
    // and above the files that told it, up to the root.
    std::optional<QHash<int64_t, std::pair<int64_t, QString>>> contents;
    const auto is_the_song = [&](size_t i, const domain::Track& t) {
      if (t.sha256.isEmpty()) {
        // Confirmed by the stamp alone, which the scan does only for the stamp stored for it.
        const auto stamp = known.constFind(t.path);
        return t.stamp && stamp != known.cend() && *stamp == *t.stamp;
      }
      if (!contents) contents = library.source_contents(source_id);
      const auto stored = contents->constFind(rows.rows[i].first);
      return stored != contents->cend() && stored->first == t.size && !stored->second.isEmpty() &&
             stored->second == t.sha256;
    };
    QHash<QString, QSet<QString>> shown;
    const auto pair_key = [](const QString& recorded, const QString& now) { return recorded + QChar(u'\n') + now; };
    const auto show = [&](const QString& recorded, const QString& now, const QString& path) {
      QSet<QString>& folders = shown[pair_key(recorded, now)];
      // Every folder above one already there is there too.
      for (QString dir = fs::parent_of(path); dir.size() >= top.size() && !folders.contains(dir);
           dir = fs::parent_of(dir)) {
        folders.insert(dir);
        if (dir == top || dir == fs::parent_of(dir)) break;
      }
    };
    // Files at a path where a song of another drive is stored, the files there whose judgement
    // waits for the whole scan (another content than the song's: the song changed, if the drive
    // shows any song of its drive as it was), and the stored rows found on a drive they were not
    // recorded on (which now records it), by that drive.
    QSet<QString> other_drive;
    std::vector<domain::Track> waiting;
    QHash<QString, std::vector<int64_t>> found_on;
    // The rows whose file was read again on another drive and found as it was stored: only its
    // stamp and its drive are written.
    std::vector<storage::Restamp> restamped;
    // Whether a track read now is written as the stored row of its path, if there is one.
    const auto takes_its_row = [&](const domain::Track& t) {
      if (rows.rows.empty() || (!one_drive.isEmpty() && t.drive == one_drive)) return true;
      const std::optional<size_t> i = stored_row(t.path);
      if (!i || mounts::same_drive(rows.drives[*i], mounts::DriveIdentity{t.drive, 0})) return true;
      if (is_the_song(*i, t)) {
        show(rows.drives[*i], t.drive, t.path);
        if (t.sha256.isEmpty()) {
          // Confirmed by its stamp: not written, its drive aside.
          if (rows.drives[*i] != t.drive) found_on[t.drive].push_back(rows.rows[*i].first);
          return true;
        }
        // The same bytes hold the same tags: a copied drive costs its rows no more than that.
        if (t.stamp) {
          restamped.push_back({rows.rows[*i].first, t.path, *t.stamp, t.mtime, t.drive});
          return false;
        }
        return true;
      }
      waiting.push_back(t);
      return false;
    };
    // A file read now brings the rows of the same file under other folders up to date too.
    const QHash<QString, std::vector<int64_t>> same_paths = library.same_paths_elsewhere(source_id, root);
    const storage::UpsertOptions write{.commit = false, .touch_unchanged = false, .same_paths = &same_paths};
    std::vector<domain::Track> found;
    {
      BatchWriter writer(db_path, source_id, &known, &same_paths);
      scan.on_batch = [&](const std::vector<domain::Track>& batch, const QString& phase) {
        std::vector<domain::Track> taken;
        taken.reserve(batch.size());
        for (const domain::Track& t : batch)
          if (takes_its_row(t)) taken.push_back(t);
        const auto n = static_cast<int64_t>(taken.size() + restamped.size());
        writer.add(std::move(taken), std::exchange(restamped, {}));
        stored += n;
        ++batches;
        if (options.on_stored) options.on_stored(n);
        if (options.on_progress) options.on_progress(phase, stored, 0, root);
      };
      found = providers::scan_roots({root}, scan);
      writer.finish();
    }
    // The files that waited: a song changed on a drive that shows its drive's songs, read as such;
    // any other is another drive's file.
    std::vector<domain::Track> changed;
    for (domain::Track& t : waiting) {
      if (shown.contains(pair_key(rows.drives[*stored_row(t.path)], t.drive))) {
        changed.push_back(std::move(t));
      } else {
        log().warning("扫描: 文件所在的磁盘不是库中同路径歌曲的磁盘，未入库: %s", t.path);
        other_drive.insert(t.path);
      }
    }
    if (!changed.empty()) {
      library.upsert_tracks(source_id, changed, &known, write);
      const auto n = static_cast<int64_t>(changed.size());
      stored += n;
      if (options.on_stored) options.on_stored(n);
    }
    if (!other_drive.isEmpty())
      found.erase(std::remove_if(found.begin(), found.end(),
                                 [&](const domain::Track& t) { return other_drive.contains(t.path); }),
                  found.end());
    total += static_cast<int64_t>(found.size());
    for (auto it = found_on.cbegin(); it != found_on.cend(); ++it) library.set_drive(*it, it.key(), false);

    QSet<QString> present;
    present.reserve(static_cast<qsizetype>(found.size()));
    for (const domain::Track& t : found) present.insert(t.path);
    // A dropped copy leaves its places in playlists to the file kept, then goes.
    int pruned = 0;
    QSet<int64_t> merged;
    for (const auto& [copy, kept] : copies) {
      if (other_drive.contains(copy) || other_drive.contains(kept)) continue;
      const std::optional<int64_t> copy_id = library.track_id(source_id, copy);
      const std::optional<int64_t> kept_id = library.track_id(source_id, kept);
      if (!copy_id || !kept_id) continue;
      library.merge_track(*copy_id, *kept_id, false);
      merged.insert(*copy_id);
      ++pruned;
    }
    if (report) report->copies_dropped += static_cast<int64_t>(copies.size());

    if (skipped) {
      conn->commit();
      // Unplugged or unreadable: its list says nothing about its files, and pruning it would also
      // drop those tracks from every playlist.
      log().warning("扫描根不可用，保留库内曲目且不更新扫描时间: root=%s", root);
      const auto kept = std::count_if(rows.rows.begin(), rows.rows.end(),
                                      [&](const auto& row) { return !merged.contains(row.first); });
      if (report) {
        add_paths(report->unread_folders, {root});
        report->unread_songs += static_cast<int64_t>(kept);
      }
      continue;
    }

    // The stored songs the scan did not find, by what it saw of their folders.
    std::vector<std::pair<int64_t, QString>> gone;
    QSet<QString> unread_folders, detached_folders;
    int64_t kept_unseen = 0, detached = 0, in_empty_root = 0;
    // Songs kept for a drive that has no lasting identity (or none recorded), which no drive here
    // showed: that drive is lost (see mounts::lost_drive).
    QHash<QString, std::vector<int64_t>> lost;
    // Songs kept for want of their drive, by the drive recorded: each drive's are named by the
    // deepest folder that holds them all, as the clean-up offers them.
    QHash<QString, std::vector<std::pair<int64_t, QString>>> of_drive;
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      const auto& [id, path] = rows.rows[i];
      if (present.contains(path) || merged.contains(id)) continue;
      if (const QString folder = unseen.covering(path); !folder.isNull()) {
        unread_folders.insert(folder);
        ++kept_unseen;
        continue;
      }
      if (unlisted_file_exists(path)) continue;
      QString folder;
      const mounts::DriveIdentity* seen_on = unseen.listed_above(path, &folder);
      const QString& recorded = rows.drives[i];
      if (!seen_on) {
        // Nothing above it was listed whole (a row outside its root): nothing says it is gone.
        unread_folders.insert(fs::parent_of(path));
        ++kept_unseen;
      } else if (!other_drive.contains(path) &&
                 (mounts::same_drive(recorded, *seen_on) ||
                  // Its drive told by its number alone, that number's drive showing its songs.
                  (recorded == seen_on->id && shown.contains(pair_key(recorded, seen_on->id))) ||
                  // No drive recorded: the drive that shows the songs of its folder holds it.
                  (recorded.isEmpty() && shown.value(pair_key(recorded, seen_on->id)).contains(folder)))) {
        if (unseen.empty_root()) {
          // Nothing at all where its songs were: an emptied folder, or the mount point of a drive
          // that cannot be told from it. The user lets them go (「清理不可访问的扫描根」).
          ++in_empty_root;
        } else {
          gone.emplace_back(id, path);
        }
      } else {
        // Its drive is not the one there now: not attached, or another at its mount point.
        of_drive[recorded].emplace_back(id, path);
        ++detached;
        if (!mounts::lasting_identity(recorded) && !mounts::is_lost_drive(recorded)) lost[recorded].push_back(id);
      }
    }
    for (auto it = lost.cbegin(); it != lost.cend(); ++it) library.set_drive(*it, mounts::lost_drive(it.key()), false);
    for (auto it = of_drive.cbegin(); it != of_drive.cend(); ++it) detached_folders.insert(deepest_folder(top, *it));
    if (detached > 0) {
      log().warning("扫描: 歌曲所在的磁盘不在这里，保留: root=%s 文件夹=%d 保留=%d", root, detached_folders.size(),
                    detached);
      if (report) {
        add_paths(report->detached_folders, detached_folders);
        report->detached_songs += detached;
      }
    }
    if (report && !other_drive.isEmpty()) add_paths(report->other_drive_files, other_drive);
    if (in_empty_root > 0) {
      conn->commit();
      log().warning("扫描根是空的，保留库内曲目且不更新扫描时间: root=%s 保留=%d", root, in_empty_root);
      if (report) {
        add_paths(report->empty_roots, {root});
        report->empty_root_songs += in_empty_root;
      }
      continue;
    }
    // The files new to the root, which a file seen gone may have become.
    std::vector<const domain::Track*> fresh;
    if (!gone.empty())
      for (const domain::Track& t : found)
        if (!was_stored(t.path)) fresh.push_back(&t);
    QSet<int64_t> moved;
    for (const auto& [track, file] : moved_files(library, source_id, gone, fresh)) {
      library.move_track(track, file, false);
      moved.insert(track);
    }
    std::vector<int64_t> gone_ids;
    gone_ids.reserve(gone.size());
    for (const auto& g : gone)
      if (!moved.contains(g.first)) gone_ids.push_back(g.first);
    // What it could not read may hold them (moved into a folder it cannot list): they stay, among
    // what it could not read.
    // They are recorded with what may hold them (the folders it could not list, those of files it
    // could not read), so that the clean-up can offer them while that lasts.
    int64_t kept_gone = 0;
    storage::HeldSongs held;
    if (!gone_ids.empty() && unseen.may_hold_songs()) {
      kept_gone = static_cast<int64_t>(gone_ids.size());
      held.tracks = std::exchange(gone_ids, {});
      QSet<QString> folders = unseen.folders();
      for (const QString& f : unseen.files()) folders.insert(fs::parent_of(f));
      held.folders = QStringList(folders.cbegin(), folders.cend());
      std::sort(held.folders.begin(), held.folders.end(), providers::detail::path_less);
    }
    library.set_held_songs(source_id, held);
    library.delete_tracks(gone_ids, false);
    pruned += static_cast<int>(gone_ids.size());
    conn->commit();

    int64_t unread_new = 0;
    for (const QString& f : unseen.files()) {
      unread_folders.insert(fs::parent_of(f));
      if (!was_stored(f)) ++unread_new;
    }
    // A folder it could not list under which no song lies is a note, unless a song seen gone may
    // be in it: then it is named as what keeps those songs, with the folders of files it could
    // not read. A name of unknown kind that keeps no track (a dead link to a cover picture) is no
    // news.
    QSet<QString> noted;
    const QSet<QString> holding(held.folders.cbegin(), held.folders.cend());
    if (kept_gone == 0)
      for (const QString& f : unseen.folders())
        if (!unread_folders.contains(f)) noted.insert(f);
    if (!unread_folders.isEmpty() || kept_gone > 0) {
      log().warning("扫描未能读取部分内容，保留其中的曲目: root=%s 文件夹=%d 保留=%d 未读新文件=%d 已不在而暂留=%d",
                    root, unread_folders.size() + holding.size(), kept_unseen, unread_new, kept_gone);
      if (report) {
        add_paths(report->unread_folders, unread_folders);
        report->unread_songs += kept_unseen + unread_new;
        add_paths(report->holding_folders, holding);
        report->held_songs += kept_gone;
      }
    }
    if (report) add_paths(report->noted_folders, noted);
    library.touch_scan(source_id);
    log().info("扫描完成: root=%s 曲目=%d 落库批次=%d 清理消失=%d 耗时=%.2fs", root, found.size(), batches, pruned,
               clock() - started);
  }
  log().info("扫描总计: %d 曲目, %d 个扫描根, 总耗时 %.2fs", total, scan_roots.size(), clock() - started);
  return total;
}

QString scan_cancelled_text(int64_t stored) {
  return QStringLiteral("扫描已取消: 已入库 %1 首，未扫描到的曲目保持原样").arg(stored);
}

int64_t convert_pending_library(const QString& db_path, const ProgressFn& on_progress,
                                const PendingConverter& converter) {
  std::unique_ptr<storage::Connection> conn = storage::connect(db_path);
  storage::LibraryRepo library(*conn);

  std::vector<storage::Row> pending;
  for (storage::Row& row : library.tracks()) {
    if (domain::is_ncm(row["format"].to_text()) && row["convert_status"].to_text() != QStringLiteral("done"))
      pending.push_back(std::move(row));
  }
  if (pending.empty()) {
    log().info("NCM 转换: 无待处理");
    return 0;
  }
  const int64_t count = static_cast<int64_t>(pending.size());
  log().info("NCM 转换开始: 待处理 %d", count);
  int64_t converted = 0;
  int64_t index = 0;
  for (const storage::Row& row : pending) {
    ++index;
    const QString source = row["path"].to_text();
    const int64_t track_id = row["id"].to_int();
    conversion::ConversionResult result = converter ? converter(source) : conversion::convert_ncm(source);
    if (result.ok) {
      library.set_convert_status(track_id, QStringLiteral("done"), result.output);
      ++converted;
      log().info("NCM 转换成功: %s -> %s", fs::file_name_of(source), fs::file_name_of(result.output));
    } else {
      library.set_convert_status(track_id, QStringLiteral("failed"));
      log().error("NCM 转换失败: %s 原因: %s", source, result.error);
    }
    if (on_progress) on_progress(QStringLiteral("convert"), index, count, fs::file_name_of(source));
  }
  log().info("NCM 转换结束: 成功 %d / 共 %d", converted, count);
  return converted;
}

}  // namespace corvalen::application
