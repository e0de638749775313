/*
 * Serves folder snapshots and track rows from memory while the library version, read afresh on
 * each request, stays equal to the one they were cached under. A snapshot request tries memory,
 * then the JSON file, then a rebuild from the repository that also rewrites the file. Row lists
 * sit in a small least-recently-used store bounded by count and estimated bytes, and either kind
 * of request drops them once the version moves. The epoch is part of the version in memory but not
 * in the file, so invalidating has to delete the file as well. Trouble with the file is logged and
 * handled as a miss, never passed on to the caller.
 */
#include "application/library/library_cache.h"

#include "base/logging_setup.h"
#include "storage/library_repo.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>
#include <variant>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <sys/stat.h>

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

Logger& log() { return get_log("corvalen.application.library_cache"); }

double now_ms() {
  using namespace std::chrono;
  // The steady clock has an arbitrary origin, so only the difference of two readings means
  // anything.
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The loader reads through Qt's JSON parser, several times faster than the writer's library on
// files of a hundred thousand paths; the same conversions apply.
[[noreturn]] void not_convertible(const char* what, const QJsonValue& v) {
  // QJsonDocument holds only an array or an object at its top, so the value is wrapped in a
  // one-element array; a bad value true shows as [true] in the message.
  throw std::invalid_argument(std::string(what) + ": " +
                              QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString());
}

// Lenient conversion: 2.7 gives 2, -2.7 gives -2, true gives 1 and the string " 12 " gives 12.
// Null, arrays, objects and strings that are not whole decimal numbers throw, which load_disk
// turns into a miss.
int64_t to_int(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Double: {
      double d = v.toDouble();
      if (!std::isfinite(d)) not_convertible("不是整数", v);
      // toInteger keeps integers above 2^53 exact, where going through the double would round
      // them. The bound keeps the cast of the fallback argument inside the 64-bit range.
      if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return v.toInteger(static_cast<qint64>(d));
      return static_cast<int64_t>(std::trunc(d));
    }
    case QJsonValue::Bool: return v.toBool() ? 1 : 0;
    case QJsonValue::String: {
      bool ok = false;
      qlonglong n = text::strip(v.toString()).toLongLong(&ok, 10);
      if (ok) return n;
      break;
    }
    default: break;
  }
  not_convertible("不是整数", v);
}

// Converts recursively for text and log output. Whole numbers become integers, so 3.0 prints like
// 3, and an object becomes its compact JSON text.
PyValue to_py(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::String: return PyValue(v.toString());
    case QJsonValue::Bool: return PyValue(v.toBool());
    case QJsonValue::Double: {
      double d = v.toDouble();
      if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return PyValue(static_cast<long long>(v.toInteger()));
      return PyValue(d);
    }
    case QJsonValue::Null: return PyValue();
    case QJsonValue::Array: {
      PyValue::List items;
      for (const QJsonValue& e : v.toArray()) items.push_back(to_py(e));
      return PyValue::list(std::move(items));
    }
    default: return PyValue(QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact)));
  }
}

QString to_text(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (v.isUndefined()) not_convertible("缺少值", v);
  return to_py(v).str();
}

// Only an absent key throws here. A key present with null passes through, and the conversion
// applied by the caller decides about it.
const QJsonValue key(const QJsonObject& doc, const char* name) {
  QJsonValue v = doc.value(QLatin1String(name));
  if (v.isUndefined()) throw std::invalid_argument(std::string("缺少键 '") + name + "'");
  return v;
}

QJsonArray array_of(const QJsonValue& v, const char* what) {
  if (!v.isArray()) throw std::invalid_argument(std::string(what) + " 不是列表");
  return v.toArray();
}

QJsonArray pair_of(const QJsonValue& entry) {
  if (!entry.isArray() || entry.toArray().size() != 2) not_convertible("不是二元组", entry);
  return entry.toArray();
}

// Compares the stored array with the current version position by position; another length or type
// is a mismatch, not an error. The conversion marks are not compared, so a file stays valid after
// a run that changed only them: it holds roots, paths and folder groups, not conversion state.
bool same_version(const QJsonValue& stored, const VersionBase& b) {
  if (!stored.isArray()) return false;
  const QJsonArray s = stored.toArray();
  // The order must stay the same as in version_json, because the file carries no field names for
  // these values.
  const std::vector<std::variant<int64_t, QString>> current = {b.tracks, b.max_track_id, b.last_scan,
                                                               b.roots,  b.max_root_id,  b.active_roots};
  if (s.size() != static_cast<qsizetype>(current.size())) return false;
  for (size_t i = 0; i < current.size(); ++i) {
    const QJsonValue e = s.at(static_cast<qsizetype>(i));
    if (const QString* text = std::get_if<QString>(&current[i])) {
      if (!e.isString() || e.toString() != *text) return false;
    } else {
      int64_t want = std::get<int64_t>(current[i]);
      // A stored true equals 1 and false equals 0. Numbers are compared as doubles first and then
      // as integers, since above 2^53 neighbours share one double: 9007199254740993 and
      // 9007199254740992 are told apart only by the second test.
      if (e.isBool()) {
        if ((e.toBool() ? 1 : 0) != want) return false;
      } else if (!e.isDouble() || e.toDouble() != static_cast<double>(want) ||
                 (e.toDouble() == std::trunc(e.toDouble()) && e.toInteger() != want)) {
        return false;
      }
    }
  }
  return true;
}

// Used for the mismatch log line. A stored version that is not an array is shown as a one-element
// tuple instead of failing.
PyValue stored_tuple(const QJsonValue& stored) {
  PyValue::List items;
  if (stored.isArray())
    for (const QJsonValue& e : stored.toArray()) items.push_back(to_py(e));
  else
    items.push_back(to_py(stored));
  return PyValue::tuple(std::move(items));
}

Json version_json(const VersionBase& b) {
  return Json::array({b.tracks, b.max_track_id, text::to_utf8(b.last_scan), b.roots, b.max_root_id, b.active_roots});
}

// QString counts UTF-16 units, so a character outside the basic plane takes two. Leaving out the
// low surrogates counts it once: a letter followed by one emoji has size 3 and gives 2.
int64_t code_points(const QString& s) {
  int64_t n = s.size();
  for (QChar c : s)
    if (c.isLowSurrogate()) --n;
  return n;
}

}  // namespace

PyValue VersionBase::tuple() const {
  return PyValue::tuple({tracks, max_track_id, last_scan, roots, max_root_id, active_roots});
}

PyValue LibraryVersion::tuple() const {
  return PyValue::tuple(
      {epoch, base.tracks, base.max_track_id, base.last_scan, base.roots, base.max_root_id, base.active_roots});
}

storage::Value PathRow::operator[](const QString& key) const {
  if (key == QStringLiteral("source_id")) return storage::Value(static_cast<long long>(source_id));
  if (key == QStringLiteral("path")) return storage::Value(path);
  throw std::out_of_range(text::to_utf8(key));
}

int64_t LibrarySnapshot::node_count() const {
  int64_t n = 0;
  for (const RootGroup& g : groups) n += static_cast<int64_t>(g.nodes.size());
  return n;
}

VersionBase read_library_version(storage::Connection& conn) {
  const storage::LibraryStamp s = storage::LibraryRepo(conn).stamp();
  VersionBase v;
  v.tracks = s.tracks;
  v.max_track_id = s.max_track_id;
  v.last_scan = s.last_scan;
  v.done_mark = s.done_mark;
  v.failed_mark = s.failed_mark;
  v.roots = s.roots;
  v.max_root_id = s.max_root_id;
  v.active_roots = s.active_roots;
  return v;
}

std::vector<RootGroup> build_groups_from_paths(const RootMap& roots, const std::vector<PathRow>& paths) {
  std::vector<GroupRow> rows;
  rows.reserve(paths.size());
  // The explicit qint64 picks one QVariant constructor; where int64_t is long, the plain value
  // would be ambiguous.
  for (const PathRow& p : paths) rows.push_back({QVariant(static_cast<qint64>(p.source_id)), QVariant(p.path)});
  return build_folder_groups(roots, rows);
}

// Extrapolates from the first rows instead of walking the whole list, so the result is approximate
// and depends on which rows sort first. Text counts one byte per code point, blobs their size, and
// other values 8.
int64_t estimate_rows_bytes(const std::vector<storage::Row>& rows) {
  if (rows.empty()) return 0;
  // At least 1, because the empty list has already returned; the division below relies on it.
  const size_t sample = std::min(rows.size(), static_cast<size_t>(BYTES_SAMPLE_ROWS));
  int64_t payload = 0;
  for (size_t i = 0; i < sample; ++i) {
    for (const storage::Value& v : rows[i].values()) {
      if (v.is_text())
        payload += code_points(v.to_text());
      else if (v.is_blob())
        payload += v.to_blob().size();
      else
        payload += 8;
    }
  }
  // The fixed part: the row object and one value slot per column.
  const double fixed = static_cast<double>(sizeof(storage::Row) + rows[0].values().size() * sizeof(storage::Value));
  // With 200 rows and 6400 payload bytes in the 64 sampled, a row costs 100 bytes plus the fixed
  // part, and the result is 200 times that.
  const double per_row = static_cast<double>(payload) / static_cast<double>(sample) + fixed;
  return static_cast<int64_t>(per_row * static_cast<double>(rows.size()));
}

// An empty function in the options selects the default reader or builder. The limits are clamped
// to at least one entry and zero bytes; with zero bytes, store still keeps the newest list.
LibraryCache::LibraryCache(LibraryCacheOptions options)
    : build_groups_(options.group_builder ? std::move(options.group_builder) : build_groups_from_paths),
      read_version_(options.version_reader ? std::move(options.version_reader) : read_library_version),
      max_entries_(std::max<int64_t>(1, options.max_entries)),
      max_bytes_(std::max<int64_t>(0, options.max_bytes)) {
  if (options.cache_dir) cache_dir_ = fs::to_path(*options.cache_dir);
}

LibraryVersion LibraryCache::version(storage::Connection& conn) { return {epoch_, read_version_(conn)}; }

void LibraryCache::drop_rows() {
  rows_.clear();
  rows_bytes_ = 0;
  rows_version_.reset();
}

SnapshotPtr LibraryCache::snapshot(storage::Connection& conn) {
  // Read before the contents. If the library changes in between, the snapshot carries the older
  // version, and the next call sees the difference and does not reuse it.
  const LibraryVersion v = version(conn);
  if (snapshot_ && snapshot_->version == v) {
    ++snapshot_hits;
    return snapshot_;
  }
  const VersionBase& base = v.base;
  if (SnapshotPtr restored = load_disk(base, v)) {
    snapshot_ = restored;
    // Rows that rows() already cached for this same version survive; an unset rows_version_ counts
    // as different.
    if (rows_version_ != v) drop_rows();
    rows_version_ = v;
    ++disk_hits;
    log().info("曲库磁盘缓存命中: 版本=%s 曲目=%d 目录节点=%d", base.tuple(), restored->total, restored->node_count());
    return restored;
  }

  const double started = now_ms();
  storage::LibraryRepo library(conn);
  auto built = std::make_shared<LibrarySnapshot>();
  built->version = v;
  for (const storage::Source& s : library.sources()) built->roots.emplace_back(s.id, s.root_path);
  std::vector<storage::Row> rows = library.paths();
  built->paths.reserve(rows.size());
  for (const storage::Row& r : rows) built->paths.push_back({r["source_id"].to_int(), r["path"].to_text()});
  built->groups = build_groups_(built->roots, built->paths);
  built->total = static_cast<int64_t>(built->paths.size());

  // Kept in memory before the file is written, so a failed write costs only the restart benefit.
  snapshot_ = built;
  if (rows_version_ != v) drop_rows();
  rows_version_ = v;
  ++snapshot_rebuilds;
  log().info("曲库快照重建: 曲目=%d 扫描根=%d 目录节点=%d 耗时=%.0fms", built->total, built->roots.size(),
             built->node_count(), now_ms() - started);
  write_disk(base, *built);
  return built;
}

RowsPtr LibraryCache::rows(storage::Connection& conn, const RowsQuery& query) {
  const LibraryVersion v = version(conn);
  if (rows_version_ != v) {
    // Releases the outdated snapshot early; callers still holding its pointer keep their copy
    // alive.
    if (snapshot_ && snapshot_->version != v) snapshot_.reset();
    drop_rows();
    rows_version_ = v;
  }
  Key key{query.order_by, query.descending, query.path_prefixes, query.exact_dirs, std::nullopt};
  // The search text is normalised before the lookup: " abc " and "abc" share one entry, and a
  // blank search equals no search.
  if (query.search) {
    QString s = text::strip(*query.search);
    if (!s.isEmpty()) key.search = s;
  }
  for (auto it = rows_.begin(); it != rows_.end(); ++it) {
    if (it->key == key) {
      // Moves the hit to the back, the most recently used end, without copying the entry.
      rows_.splice(rows_.end(), rows_, it);
      ++row_hits;
      return rows_.back().rows;
    }
  }
  storage::TrackQuery q;
  q.order_by = query.order_by;
  q.descending = query.descending;
  q.path_prefixes = query.path_prefixes;
  q.exact_dirs = query.exact_dirs;
  q.search = key.search;
  // A query that throws leaves the cache and the miss counter untouched. The search comes from the
  // key, so the key may be moved away only after this.
  auto result = std::make_shared<const std::vector<storage::Row>>(storage::LibraryRepo(conn).tracks(q));
  ++row_misses;
  store(std::move(key), result);
  return result;
}

void LibraryCache::store(Key key, RowsPtr rows) {
  const int64_t size = estimate_rows_bytes(*rows);
  // Evicts from the front until the new list fits both limits. With a limit of 8 and 8 entries
  // held, one goes. A list larger than the byte limit empties the store and is then kept alone.
  while (!rows_.empty() && (static_cast<int64_t>(rows_.size()) + 1 > max_entries_ || rows_bytes_ + size > max_bytes_)) {
    rows_bytes_ -= rows_.front().size;
    rows_.pop_front();
  }
  rows_.push_back({std::move(key), std::move(rows), size});
  rows_bytes_ += size;
}

void LibraryCache::invalidate() {
  // Makes later versions unequal to earlier ones even when the database values are unchanged.
  ++epoch_;
  snapshot_.reset();
  drop_rows();
  // The file knows nothing of the epoch, so if it stayed, the next snapshot() could restore the
  // contents just forgotten.
  remove_disk();
}

QString LibraryCache::stats() const {
  QString disk = cache_dir_ ? pyfmt("磁盘 命中%d/未命中%d/写入%d", disk_hits, disk_misses, disk_writes)
                            : QStringLiteral("磁盘 关");
  // The last number is the entry limit, not the count of lists held.
  return pyfmt("快照 命中%d/重建%d，行缓存 命中%d/未命中%d，%s，占用 %.1fMB/%d组", snapshot_hits, snapshot_rebuilds,
               row_hits, row_misses, disk, static_cast<double>(rows_bytes_) / 1024.0 / 1024.0, max_entries_);
}

std::optional<stdfs::path> LibraryCache::disk_path() const {
  if (!cache_dir_) return std::nullopt;
  return *cache_dir_ / fs::to_path(DISK_CACHE_NAME);
}

SnapshotPtr LibraryCache::load_disk(const VersionBase& base_version, const LibraryVersion& version) {
  std::optional<stdfs::path> path = disk_path();
  if (!path) return nullptr;
  struct stat st {};
  // A missing file, or a path that is not a regular file, returns without counting a disk miss.
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  try {
    const std::string bytes = fs::read_file(*path);
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) throw std::invalid_argument("文件以字节序标记开头");
    if (!text::is_valid_utf8(bytes)) throw std::invalid_argument("不是有效的 UTF-8");
    QJsonParseError error{};
    // fromRawData does not copy, so bytes must stay alive and unchanged while the parser runs.
    const QJsonDocument parsed =
        QJsonDocument::fromJson(QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())), &error);
    if (error.error != QJsonParseError::NoError)
      throw std::invalid_argument(
          pyfmt("JSON 解析失败: %s（位置 %d）", error.errorString(), error.offset).toStdString());
    if (!parsed.isObject()) throw std::invalid_argument("顶层不是对象");
    const QJsonObject doc = parsed.object();
    const QJsonValue format = key(doc, "format");
    if (to_int(format) != DISK_CACHE_FORMAT)
      throw std::invalid_argument(text::to_utf8(pyfmt("格式版本 %r != %d", to_py(format), DISK_CACHE_FORMAT)));
    const QJsonValue stored = key(doc, "version");
    // Checked before the contents are converted, so an outdated file costs no more than reading
    // and parsing.
    if (!same_version(stored, base_version)) {
      ++disk_misses;
      log().info("曲库磁盘缓存版本不匹配（忽略重建）: 文件=%s 当前=%s", stored_tuple(stored), base_version.tuple());
      return nullptr;
    }
    auto snap = std::make_shared<LibrarySnapshot>();
    // Takes the caller's version, not the stored one: the epoch and conversion marks are absent
    // from the file, and snapshot() compares them on its next call.
    snap->version = version;
    for (const QJsonValue& entry : array_of(key(doc, "roots"), "roots")) {
      const QJsonArray p = pair_of(entry);
      snap->roots.emplace_back(to_int(p[0]), to_text(p[1]));
    }
    const QJsonArray paths = array_of(key(doc, "paths"), "paths");
    snap->paths.reserve(size_t(paths.size()));
    for (const QJsonValue& entry : paths) {
      const QJsonArray p = pair_of(entry);
      snap->paths.push_back({to_int(p[0]), to_text(p[1])});
    }
    for (const QJsonValue& g : array_of(key(doc, "groups"), "groups")) {
      if (!g.isObject()) not_convertible("目录组不是对象", g);
      const QJsonObject group_doc = g.toObject();
      RootGroup group;
      group.root_path = to_text(key(group_doc, "root"));
      for (const QJsonValue& n : array_of(key(group_doc, "nodes"), "nodes")) {
        // Further elements after the fourth are ignored, unlike the pairs above, which must have
        // exactly two.
        if (!n.isArray() || n.toArray().size() < 4) not_convertible("目录节点不完整", n);
        const QJsonArray node = n.toArray();
        group.nodes.push_back({to_text(node[0]), to_text(node[1]), to_text(node[2]), to_int(node[3])});
      }
      snap->groups.push_back(std::move(group));
    }
    const QJsonValue total = doc.value(QLatin1String("total"));
    // The total is optional; without it the number of paths stands in.
    snap->total = total.isUndefined() ? static_cast<int64_t>(snap->paths.size()) : to_int(total);
    return snap;
  } catch (const std::exception& e) {
    // One bad entry rejects the whole file; the partly filled snapshot is discarded, and
    // snapshot() goes on to rebuild.
    ++disk_misses;
    log().warning("曲库磁盘缓存不可用（按未命中处理）: %s (%s)", fs::from_path(*path), QString::fromUtf8(e.what()));
    return nullptr;
  }
}

void LibraryCache::write_disk(const VersionBase& base_version, const LibrarySnapshot& snapshot) {
  if (std::optional<stdfs::path> path = disk_path()) write_disk_file(*path, base_version, snapshot);
}

void LibraryCache::write_disk_file(const stdfs::path& path, const VersionBase& base_version,
                                   const LibrarySnapshot& snapshot) {
  const double started = now_ms();
  Json doc = Json::object();
  doc["format"] = DISK_CACHE_FORMAT;
  // Stores the base without epoch or conversion marks, in the layout same_version expects.
  doc["version"] = version_json(base_version);
  Json roots = Json::array();
  for (const auto& [id, root] : snapshot.roots) roots.push_back(Json::array({id, text::to_utf8(root)}));
  doc["roots"] = std::move(roots);
  Json paths = Json::array();
  for (const PathRow& p : snapshot.paths) paths.push_back(Json::array({p.source_id, text::to_utf8(p.path)}));
  doc["paths"] = std::move(paths);
  Json groups = Json::array();
  for (const RootGroup& g : snapshot.groups) {
    Json nodes = Json::array();
    for (const FolderNode& n : g.nodes)
      nodes.push_back(Json::array({text::to_utf8(n.path), text::to_utf8(n.label), text::to_utf8(n.kind), n.count}));
    Json group = Json::object();
    group["root"] = text::to_utf8(g.root_path);
    group["nodes"] = std::move(nodes);
    groups.push_back(std::move(group));
  }
  doc["groups"] = std::move(groups);
  doc["total"] = snapshot.total;
  try {
    // The directory is created on demand, and failures from here on are only logged.
    stdfs::create_directories(path.parent_path());
    const std::string bytes = doc.dump();
    fs::write_file_atomic(path, bytes);
    ++disk_writes;
    log().info("曲库磁盘缓存写入: %s（曲目=%d，%.1fKB，%.0fms）", fs::from_path(path), snapshot.total,
               static_cast<double>(bytes.size()) / 1024.0, now_ms() - started);
  } catch (const std::exception& e) {
    log().warning("曲库磁盘缓存写入失败（不影响本次刷新）: %s (%s)", fs::from_path(path), QString::fromUtf8(e.what()));
  }
}

void LibraryCache::remove_disk() {
  std::optional<stdfs::path> path = disk_path();
  if (!path) return;
  std::error_code ec;
  stdfs::remove(*path, ec);
  // A file that is already absent is not reported; other errors are logged and do not stop the
  // caller.
  if (ec && !fs::is_absent_error(ec))
    log().warning("删除曲库磁盘缓存失败: %s (%s)", fs::from_path(*path), QString::fromStdString(ec.message()));
}

}  // namespace corvalen::application
