#include "application/sync/track_preparation.h"

#include "application/sync/product_records.h"
#include "application/sync/sync_postprocess.h"
#include "base/logging_setup.h"
#include "domain/audio_formats.h"
#include "domain/filenames.h"
#include "storage/library_repo.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/seam.h"
#include "util/text.h"

#include <QHash>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <cerrno>
#include <sys/stat.h>
#include <thread>

#include <cstring>
#include <sys/stat.h>

namespace corvalen::application {

namespace stdfs = std::filesystem;
using domain::PreviewAction;
using domain::PreviewItem;
using domain::Track;

namespace {

Logger& log() { return get_log("orchestrator"); }

// Below this many rows the products are made on the calling thread: threads would not pay off.
constexpr size_t PARALLEL_FROM_ROWS = 32;
// Products of one folder are made in one product folder, and every file made there takes that
// folder's lock: beyond a few threads they only wait for one another (and spin while they wait).
constexpr unsigned MAX_PRODUCT_THREADS = 6;

// The row's Track for the file a transfer copies (a product, or the row's own file), with the
// size and fingerprint the transfer verifies it by.
Track product_track(const TrackRow& row, const Product& product) {
  Track t;
  t.title = row.title;
  t.artist = row.artist;
  t.album = row.album;
  t.track_number = row.track_number;
  t.year = row.year;
  t.path = product.path;
  t.size = product.size;
  t.sha256 = product.sha256;
  t.ext = text::extension_of(fs::file_name_of(product.path));
  if (product.path != row.path) t.origin = row.path;
  return t;
}

// How the row's product is made: with the row's tags and duration for the output checks, and the
// library's digest of the source, which stands for it while the file keeps the stamp it had when
// it was scanned (then the source is not read again).
ProcessTrackOptions product_options(const TrackRow& row, const CancelCheck& check_cancelled,
                                    const WaitNotice& on_wait) {
  TrackMetadata meta{row.title, row.artist, row.album, std::nullopt};
  if (row.duration_ms && *row.duration_ms != 0) meta.duration_ms = *row.duration_ms;
  std::optional<SourceFingerprint> known_source;
  if (row.stamp && !row.sha256.isEmpty()) known_source = SourceFingerprint{row.sha256, *row.stamp};
  return {.metadata = meta,
          .check_cancelled = check_cancelled,
          .known_source = known_source,
          .reuse_ready = true,
          .on_wait = on_wait};
}

Seam<detail::SourceOpener>& source_opener_seam() {
  static Seam<detail::SourceOpener> s;
  return s;
}

// 0 when the file opens for reading as a regular file (never waiting on a FIFO), else the errno.
int open_error(const QString& path) {
  if (const detail::SourceOpener opener = source_opener_seam().get()) return opener(path);
  try {
    fs::open_regular(fs::to_path(path));
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

// 0 when a regular file is at the path (links followed), else the errno (NOT_REGULAR for anything
// else): a look that opens nothing.
int status_error(const QString& path) {
  struct stat st {};
  if (::stat(text::to_utf8(path).c_str(), &st) != 0) return errno;
  return S_ISREG(st.st_mode) ? 0 : fs::NOT_REGULAR;
}

// Why the file cannot be read, in the user's words.
QString open_error_cause(int err) {
  if (fs::is_absent_error(std::error_code(err, std::generic_category())))
    return QStringLiteral("文件不存在或所在磁盘未连接");
  if (err == EACCES || err == EPERM) return QStringLiteral("无访问权限");
  if (err == fs::NOT_REGULAR) return QStringLiteral("不是普通文件");
  return QStringLiteral("读取失败: ") + QString::fromLocal8Bit(std::strerror(err));
}

}  // namespace

detail::SourceOpener detail::set_source_opener(SourceOpener opener) {
  return source_opener_seam().set(std::move(opener));
}

namespace {

QString unreadable_text(int err, const QString& path, bool device_copy) {
  return QStringLiteral("源文件无法读取（") + open_error_cause(err) +
         (device_copy ? QStringLiteral("），未复制，设备上已有的副本保留: ") : QStringLiteral("），未复制: ")) + path;
}

}  // namespace

std::optional<QString> unreadable_reason(const QString& path, bool device_copy) {
  const int err = open_error(path);
  if (err == 0) return std::nullopt;
  return unreadable_text(err, path, device_copy);
}

QString detached_reason(const QString& path, bool device_copy) {
  return QStringLiteral("歌曲所在的磁盘未连接（此路径上现在不是它的磁盘），") +
         (device_copy ? QStringLiteral("未复制，设备上已有的副本保留: ") : QStringLiteral("未复制: ")) + path;
}

std::optional<PreviewItem> unreadable_row(const TrackRow& row) {
  // An NCM row's sync copies its earlier product while that is there; the container is read only
  // to make one. A product is taken without reading its source while it is the source's (an
  // unchanged re-sync opens no source), and one made anew reads the source and fails there: what
  // is looked for here, opening nothing, is a file that is not there (a drive not attached).
  const bool ncm = domain::is_ncm(row.format);
  if (ncm && !row.converted_path.isEmpty() && status_error(row.converted_path) == 0) return std::nullopt;
  const int err = ncm ? open_error(row.path) : status_error(row.path);
  if (err == 0) return std::nullopt;
  return PreviewItem{.action = PreviewAction::FAILED,
                     .track = row_to_track(row),
                     .device_name = domain::device_safe_name(fs::file_name_of(row.path)),
                     .reason = unreadable_text(err, row.path, true)};
}

std::pair<std::optional<QString>, QString> ensure_converted(const TrackRow& row,
                                                            const ConvertStatusWriter& set_convert_status,
                                                            const NcmConverter& convert) {
  const QString& src = row.path;
  if (!row.converted_path.isEmpty()) {
    std::error_code ec;
    if (stdfs::is_regular_file(fs::to_path(row.converted_path), ec)) return {row.converted_path, QString()};
  }
  log().info("同步前 NCM 转换中: %s", src);
  const conversion::ConversionResult result = convert ? convert(src) : conversion::convert_ncm(src);
  if (!result.ok) {
    set_convert_status(row.id, QStringLiteral("failed"), std::nullopt);
    log().error("同步前 NCM 转换失败: %s 原因: %s", src, result.error);
    return {std::nullopt, result.error};
  }
  set_convert_status(row.id, QStringLiteral("done"), result.output);
  log().info("同步前 NCM 转换成功: %s -> %s", fs::file_name_of(src), fs::file_name_of(result.output));
  return {result.output, QString()};
}

std::pair<std::optional<QString>, QString> ensure_converted(storage::Connection& conn, const TrackRow& row,
                                                            const NcmConverter& convert) {
  storage::LibraryRepo repo(conn);
  return ensure_converted(
      row,
      [&repo](int64_t id, const QString& status, const std::optional<QString>& path) {
        repo.set_convert_status(id, status, path);
      },
      convert);
}

TrackRow track_row_from(const storage::Row& row) {
  TrackRow r;
  r.id = row["id"].to_int();
  r.path = row["path"].to_text();
  r.format = row["format"].to_text();
  r.size = row["size"].to_int();
  r.sha256 = row["sha256"].to_text();
  r.title = row["title"].to_text();
  r.artist = row["artist"].to_text();
  r.album = row["album"].to_text();
  r.track_number = static_cast<int>(row["track_number"].to_int());
  if (std::optional<int64_t> year = row["year"].to_optional_int()) r.year = static_cast<int>(*year);
  const storage::Value& duration = row["duration_ms"];
  if (!duration.is_null() && !(duration.is_text() && duration.to_text().isEmpty())) r.duration_ms = duration.to_int();
  r.converted_path = row["converted_path"].to_text();
  r.stamp = storage::stored_stamp(row);
  return r;
}

std::optional<Track> postprocess_row(const TrackRow& row, FailedItemSink& failed_item_sink,
                                     std::optional<int> row_index, const CancelCheck& check_cancelled,
                                     const WaitNotice& on_wait, const RowRun& run) {
  const int index = row_index.value_or(static_cast<int>(failed_item_sink.size()));
  try {
    return postprocess_track_impl(row, check_cancelled, on_wait, run);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    // A failure that says it is a cancellation is one, whoever raised it.
    if (detail::cancelled_message(e)) throw;
    // One track's failure (a refused source, a name the file system refuses, an unreadable
    // file) is that track's item, never the whole plan's.
    const auto* gate = dynamic_cast<const PostprocessGateError*>(&e);
    PreviewItem item;
    item.action = PreviewAction::FAILED;
    item.track = row_to_track(row);
    // Named after its source file, as an NCM track that failed is: a line without a name
    // would not say which track failed.
    item.device_name = domain::device_safe_name(fs::file_name_of(item.track->path));
    item.reason = QStringLiteral("音频后处理失败: ") + (gate ? gate->message() : error_message(e));
    failed_item_sink.emplace_back(index, std::move(item));
    return std::nullopt;
  }
}

namespace {

// What a file or folder is, whatever path reaches it: "#<device>:<inode>"; the text itself when it
// cannot be looked at.
QString identity_text(const QString& path) {
  struct stat st {};
  if (::stat(fs::to_path(path).c_str(), &st) != 0) return path;
  return QStringLiteral("#%1:%2").arg(st.st_dev).arg(st.st_ino);
}

}  // namespace

std::vector<PostprocessedRow> postprocess_rows(const std::vector<TrackRow>& rows, const std::vector<size_t>& indices,
                                               const CancelCheck& check_cancelled, const WaitNotice& on_wait) {
  std::vector<PostprocessedRow> out(indices.size());
  // The product folders are locked for the whole run, before anything in them is looked at: what
  // they hold then stays what this run leaves, for one lock per folder instead of one per product.
  // (In a steady order, so that a folder reached by two texts is always named by the same one.)
  QSet<QString> folders;
  for (const size_t i : indices) folders.insert(outputs_dir(rows[i].path));
  QStringList ordered(folders.begin(), folders.end());
  std::sort(ordered.begin(), ordered.end(), text::code_point_less);
  const product_records::FolderLocks locks(ordered, check_cancelled, on_wait);
  // A first sync finds no products: their folders are listed once instead of each product looked
  // up (a look-up of a name not there waits for the folder while other threads add files to it).
  fs::FolderNames product_folders;
  // Nor do their record logs: the rows of a products folder that had none when it was locked are
  // named up front, on this thread, rather than each looking up a log the others are writing.
  std::vector<std::optional<PlannedProduct>> named(indices.size());

  // Rows whose products may take one name, whatever texts reach their products folder (one song
  // in the playlist twice, through its folder and through a link to it, or songs of one name in
  // two folders that share their products folder through a link), are taken in row order by one
  // thread: each names its product once the rows before it have made theirs, so that one file is
  // made once, and never takes a name another file took in this run, so that two files never make
  // one product. Only the first of them asks the folder's listing, taken before any of them made
  // anything. The groups are taken folder by folder, so that each folder's record log is read once
  // however many folders the rows come from.
  struct Group {
    QString folder;  // the products folder's identity
    std::vector<size_t> rows;
  };
  std::vector<Group> groups;
  {
    struct Folder {
      QString identity;
      bool logged = true;  // it holds a record log
    };
    QHash<QString, Folder> seen;      // products folder text -> what it is
    QHash<QString, size_t> group_of;  // identity / name family -> group
    for (size_t k = 0; k < indices.size(); ++k) {
      const QString& source = rows[indices[k]].path;
      const QString folder = outputs_dir(source);
      auto f = seen.constFind(folder);
      if (f == seen.constEnd())
        f = seen.insert(folder, Folder{identity_text(folder), product_records::has_log(folder)});
      const QString key = f->identity + QLatin1Char('/') + product_name_family(source);
      auto it = group_of.constFind(key);
      if (it == group_of.constEnd()) {
        it = group_of.insert(key, groups.size());
        groups.push_back(Group{f->identity, {}});
        if (!f->logged && locks.holds(folder)) {
          try {
            named[k] = plan_product(source);
          } catch (const std::exception&) {
            // Named again when it is made, and fails there with its own text.
          }
        }
      }
      groups[*it].rows.push_back(k);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.folder < b.folder; });
  }

  std::atomic<int64_t> reused{0};
  const auto one = [&](size_t k, fs::FolderNames* listing, const QStringList& taken) {
    if (check_cancelled) check_cancelled();
    const size_t i = indices[k];
    const RowRun run{.product_folders = listing,
                     .folder_locked = locks.holds(outputs_dir(rows[i].path)),
                     .taken = taken,
                     .product = std::move(named[k]),
                     .reused = &reused};
    out[k].track = postprocess_row(rows[i], out[k].failed, static_cast<int>(i), check_cancelled, on_wait, run);
  };
  const auto group = [&](size_t g) {
    const std::vector<size_t>& ks = groups[g].rows;
    if (ks.size() == 1) return one(ks.front(), &product_folders, {});
    std::vector<std::pair<QString, QString>> made;  // (source file, product name) of the rows before
    bool several_files = false;
    for (size_t n = 0; n < ks.size(); ++n) {
      const QString source = identity_text(rows[indices[ks[n]]].path);
      QStringList taken;
      for (const auto& [file, name] : made)
        if (file != source) taken << name;
      several_files = several_files || !taken.isEmpty();
      one(ks[n], n == 0 ? &product_folders : nullptr, taken);
      if (out[ks[n]].track) made.emplace_back(source, fs::file_name_of(out[ks[n]].track->path));
    }
    // Records that name a file but not its folder would let each of these files take another's
    // product when it is synced without the others.
    if (several_files)
      for (const size_t k : ks)
        if (out[k].track) state_source_folder(out[k].track->path, rows[indices[k]].path);
  };
  // One line for the run: a line per product would fill the log with each re-sync.
  const auto tell_reused = [&reused] {
    if (const int64_t n = reused.load(); n > 0) log().debug("复用有效后处理产物: %d 个", n);
  };
  const unsigned threads = std::min(MAX_PRODUCT_THREADS, std::max(1u, std::thread::hardware_concurrency()));
  if (indices.size() < PARALLEL_FROM_ROWS || threads < 2) {
    for (size_t g = 0; g < groups.size(); ++g) group(g);
    tell_reused();
    return out;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  const auto work = [&] {
    while (!stop) {
      const size_t g = next++;
      if (g >= groups.size()) return;
      try {
        group(g);
      } catch (...) {
        const std::lock_guard lock(error_mutex);
        if (!error) error = std::current_exception();
        stop = true;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  tell_reused();
  return out;
}

Track postprocess_track_impl(const TrackRow& row, const CancelCheck& check_cancelled, const WaitNotice& on_wait,
                             const RowRun& run) {
  const QString& src = row.path;
  std::optional<Product> product;
  std::optional<PlannedProduct> planned = run.product;
  bool may_be_there = true;
  try {
    // The row's product is named once, with its record, for the readiness check and the making.
    if (!planned) planned = plan_product(src, std::nullopt, run.taken);
    if (run.product_folders) {
      const stdfs::path path = fs::to_path(planned->path);
      may_be_there = run.product_folders->may_hold(path.parent_path(), fs::from_path(path.filename()));
    }
  } catch (const std::exception&) {
    // Looked up as before; a source whose product has no path fails there with its own text.
    planned.reset();
    may_be_there = true;
  }
  ProcessTrackOptions options = product_options(row, check_cancelled, on_wait);
  if (planned) options.product = planned->path;
  if (may_be_there)
    product = planned ? reuse_product_at(*planned, src, options.known_source)
                      : reuse_product(src, std::nullopt, options.known_source);
  if (product) {
    std::error_code ec;
    // The product may vanish after the check; then it is made again.
    if (!stdfs::is_regular_file(fs::to_path(product->path), ec))
      product.reset();
    else if (run.reused)
      ++*run.reused;
  }
  if (!product) {
    ProcessTrackOptions making = options;
    making.product_absent = !may_be_there;
    making.folder_locked = run.folder_locked;
    // Under the folder's lock nobody made it since the look above.
    making.reuse_ready = !run.folder_locked;
    product = make_product(src, making);
  }
  return product_track(row, *product);
}

std::optional<Track> remake_product_track(const std::vector<TrackRow>& rows, const domain::Track& stale,
                                          const CancelCheck& check_cancelled, const WaitNotice& on_wait) {
  // Rows share a product path only when they name the same source file.
  for (const TrackRow& row : rows) {
    if (!domain::SYNC_AUDIO_EXTS.contains(row.format) || planned_output_path(row.path) != stale.path) continue;
    log().warning("后处理产物与记录不符，重新生成: %s", fs::file_name_of(stale.path));
    ProcessTrackOptions options = product_options(row, check_cancelled, on_wait);
    // What another run made meanwhile serves; the product whose bytes were found wrong does not.
    options.stale_sha256 = stale.sha256;
    return product_track(row, make_product(row.path, options));
  }
  return std::nullopt;
}

Track row_to_track(const TrackRow& row, const std::optional<QString>& product) {
  if (domain::is_ncm(row.format) && product) return product_track(row, read_product(*product));
  return product_track(row, Product{row.path, row.size, row.sha256});
}

}  // namespace corvalen::application
