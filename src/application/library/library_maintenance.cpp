#include "application/library/library_maintenance.h"

#include "base/logging_setup.h"
#include "domain/audio_formats.h"
#include "storage/db.h"
#include "storage/library_repo.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/text.h"

#include <QHash>
#include <QSet>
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

  // Rethrows the writer's failure, so that the scan stops at its next batch.
  void add(std::vector<domain::Track> batch) {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    queue_.push_back(std::move(batch));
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
        {
          std::unique_lock lock(mutex_);
          const auto due = last_commit + SCAN_COMMIT_INTERVAL;
          wake_.wait_until(lock, due, [this] { return !queue_.empty() || closing_; });
          if (queue_.empty() && closing_) break;
          if (!queue_.empty()) {
            batch = std::move(queue_.front());
            queue_.pop_front();
          }
        }
        if (!batch.empty()) {
          library.upsert_tracks(source_id_, batch, known_, write);
          uncommitted += static_cast<int64_t>(batch.size());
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
  std::deque<std::vector<domain::Track>> queue_;
  bool closing_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace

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

  int64_t total = 0;
  for (const QString& root : scan_roots) {
    const int64_t source_id = library.add_source(QStringLiteral("local"), root);
    int64_t stored = 0;
    int batches = 0;
    bool skipped = false;
    // What the last scan of this folder stored: files whose stamp is unchanged are not read again.
    const QHash<QString, FileStamp> known = library.file_stamps(source_id);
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
    // A file read now brings the rows of the same file under other folders up to date too.
    const QHash<QString, std::vector<int64_t>> same_paths = library.same_paths_elsewhere(source_id, root);
    std::vector<domain::Track> found;
    {
      BatchWriter writer(db_path, source_id, &known, &same_paths);
      scan.on_batch = [&](const std::vector<domain::Track>& batch, const QString& phase) {
        writer.add(batch);
        stored += static_cast<int64_t>(batch.size());
        ++batches;
        if (options.on_stored) options.on_stored(static_cast<int64_t>(batch.size()));
        if (options.on_progress) options.on_progress(phase, stored, 0, root);
      };
      found = providers::scan_roots({root}, scan);
      writer.finish();
    }

    if (skipped) {
      // Unplugged or unreadable: its empty list says nothing about its files, and pruning it
      // would also drop those tracks from every playlist.
      log().warning("扫描根不可用，保留库内曲目且不更新扫描时间: root=%s", root);
      continue;
    }
    QSet<QString> present;
    present.reserve(static_cast<qsizetype>(found.size()));
    for (const domain::Track& t : found) present.insert(t.path);
    // Every file found has its row now (written or confirmed): a folder with as many rows as that
    // has none to prune, and the usual rescan spares itself a pass over every row.
    const int pruned = library.track_count(source_id) == present.size()
                           ? 0
                           : library.prune_missing(source_id, present, unlisted_file_exists);
    library.touch_scan(source_id);
    total += static_cast<int64_t>(found.size());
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
