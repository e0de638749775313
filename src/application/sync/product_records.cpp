#include "application/sync/product_records.h"

#include "base/logging_setup.h"
#include "providers/local.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <unordered_map>

namespace corvalen::application::product_records {

namespace stdfs = std::filesystem;

namespace {

// Logs of this many folders stay parsed; more are read again when they are needed (a run that
// makes products in many folders takes them one folder after another).
constexpr size_t KEPT_FOLDERS = 16;
// A log is written anew, a line per live record, once its dead lines outnumber its live ones by
// this many (a small folder is not written anew for a few lines).
constexpr int64_t DEAD_LINES_BEFORE_COMPACTING = 256;
// A log this large is written anew at its next read by whoever may, unless every line is live.
constexpr int64_t READ_LIMIT_BYTES = int64_t(64) << 20;
// A log is read this much at a time, so that one of any size costs no more memory than its live
// records; a line longer than MAX_LINE_BYTES is no line of ours (it counts as dead), wherever it
// falls among the reads.
constexpr size_t READ_CHUNK_BYTES = size_t(1) << 20;
constexpr size_t MAX_LINE_BYTES = size_t(1) << 20;

Logger& logger() { return get_log("orchestrator"); }

// The lock file's first byte stands for the whole log; each product's lock lies at a place of its
// name's own past it (two names that meet there only take turns for nothing).
off_t lock_offset(const std::string& name) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (const unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return static_cast<off_t>(1 + (h & ((uint64_t(1) << 62) - 1)));
}

// Opened without O_CREAT while the file is there: a creating open takes the folder's lock.
fs::UniqueFd open_lock_file(const std::string& file) {
  fs::UniqueFd fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT) fd = fs::UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) throw_fs_error("open", file, errno);
  return fd;
}

enum class Locked { YES, BUSY, UNSUPPORTED };

// A write lock of [start, start + len) (len 0: to the end and beyond) on the open file description,
// without waiting.
Locked try_lock(int fd, off_t start, off_t len, const std::string& shown) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return Locked::BUSY;
    // A file system without byte-range locks: products there are made as before, unlocked.
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return Locked::UNSUPPORTED;
    throw_fs_error("lock", shown, errno);
  }
  return Locked::YES;
}

struct FolderLog {
  bool present = false;  // the log file was there when it was last looked at
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t parsed_to = 0;  // bytes of whole lines read
  // Bytes looked at: past parsed_to lies a last line without its end (one being written, or one a
  // writer that died left cut short), which is not read again while the file stays this size.
  int64_t read_to = 0;
  bool cut_too_long = false;                        // that line is already longer than any of ours
  int64_t mtime_ns = 0;                             // the file's when it was last read to read_to
  int64_t lines = 0;                                // whole lines read, damaged ones included
  int64_t live = 0;                                 // products in `last` with a record
  std::unordered_map<std::string, RecordRef> last;  // by product file name; null: withdrawn
  uint64_t used = 0;
};

// The product's last line says `record` (null: withdrawn).
void set_last(FolderLog& log, const std::string& name, RecordRef record) {
  auto [it, added] = log.last.try_emplace(name);
  if (!added && it->second) --log.live;
  if (record) ++log.live;
  it->second = std::move(record);
}

struct Logs {
  std::mutex mutex;
  std::unordered_map<std::string, FolderLog> by_folder;
  uint64_t clock = 0;
};

Logs& logs() {
  static Logs l;
  return l;
}

struct Where {
  std::string folder;  // the product folder
  std::string name;    // the product's file name
  std::string log;     // the folder's record log
  std::string lock;    // the folder's lock file
};

// By the text alone: product paths are made by joining a folder and a name, and this runs a few
// times per product.
Where where_of(const QString& product) {
  std::string p = text::to_utf8(product);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  Where w;
  if (slash == std::string::npos) {
    w.folder = ".";
    w.name = p;
  } else {
    w.folder = slash == 0 ? "/" : p.substr(0, slash);
    w.name = p.substr(slash + 1);
  }
  const std::string in = w.folder == "/" ? "/" : w.folder + "/";
  w.log = in + text::to_utf8(RECORDS_LOG);
  w.lock = in + text::to_utf8(RECORDS_LOCK);
  return w;
}

// The folder's parsed log; one not seen for longest is forgotten when too many are kept.
FolderLog& folder_log(Logs& l, const std::string& folder) {
  auto it = l.by_folder.find(folder);
  if (it == l.by_folder.end()) {
    if (l.by_folder.size() >= KEPT_FOLDERS) {
      auto oldest = l.by_folder.begin();
      for (auto i = l.by_folder.begin(); i != l.by_folder.end(); ++i)
        if (i->second.used < oldest->second.used) oldest = i;
      l.by_folder.erase(oldest);
    }
    it = l.by_folder.emplace(folder, FolderLog{}).first;
  }
  it->second.used = ++l.clock;
  return it->second;
}

// One line of the log into `log`; false for a line that says nothing (cut short, damaged).
bool take_line(FolderLog& log, std::string_view line) {
  std::optional<Json> j = try_parse_json(line);
  if (!j || !j->is_object()) return false;
  const auto product = j->find("product");
  const auto record = j->find("record");
  if (product == j->end() || !product->is_string() || record == j->end()) return false;
  if (!record->is_object() && !record->is_null()) return false;
  RecordRef value;
  if (record->is_object()) value = std::make_shared<const Json>(std::move(*record));
  set_last(log, product->get<std::string>(), std::move(value));
  return true;
}

int64_t mtime_of(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// The state of a log not read yet, keeping when it was last used.
FolderLog unread(const FolderLog& old) {
  FolderLog log;
  log.used = old.used;
  return log;
}

// The lock files whose whole-file lock (FolderLock) a run of this process holds: while one is
// held, nobody else makes or records a product of its folder, so this process may write the
// folder's log anew (its own appends wait for the log's mutex meanwhile).
struct HeldFolders {
  std::mutex mutex;
  std::map<FileIdentity, int> count;
};

HeldFolders& held_folders() {
  static HeldFolders h;
  return h;
}

bool held_here(const FileIdentity& id) {
  HeldFolders& h = held_folders();
  const std::lock_guard lock(h.mutex);
  return h.count.contains(id);
}

// Whether the log is due to be written anew: its dead lines outweigh its live ones, or it has
// passed the read limit with anything dead in it. A last line without its end counts as dead.
bool due_for_compacting(const FolderLog& log, int64_t size) {
  const int64_t dead = log.lines - log.live + (log.read_to > log.parsed_to ? 1 : 0);
  return dead > log.live + DEAD_LINES_BEFORE_COMPACTING || (size > READ_LIMIT_BYTES && dead > 0);
}

// Writes the log anew with one line per live record; a failure leaves the log as it was. Only
// while no product of the folder is being made, by this process or another (their appends would
// go to the file being replaced): by this process while a run of it holds the folder's lock, or
// when nobody holds any part of the lock file; otherwise the log stays as it is for now.
void compact(FolderLog& log, const Where& w) {
  fs::UniqueFd lock;
  try {
    lock = open_lock_file(w.lock);
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0) return;
    if (!held_here(FileIdentity{st.st_dev, st.st_ino}) && try_lock(lock.get(), 0, 0, w.lock) == Locked::BUSY) return;
  } catch (const stdfs::filesystem_error&) {
    return;
  }
  // In the order of the names, so that one folder's log is always written anew alike.
  std::vector<const std::pair<const std::string, RecordRef>*> live;
  live.reserve(static_cast<size_t>(log.live));
  for (const auto& entry : log.last)
    if (entry.second) live.push_back(&entry);
  std::sort(live.begin(), live.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string bytes;
  for (const auto* entry : live) {
    Json line = Json::object();
    line["product"] = entry->first;
    line["record"] = *entry->second;
    bytes += line.dump();
    bytes += '\n';
  }
  try {
    fs::write_file_atomic(fs::to_path(QString::fromStdString(w.log)), bytes);
  } catch (const stdfs::filesystem_error& e) {
    logger().debug("后处理记录整理失败: %s %s", text::from_utf8(w.log), error_message(e));
    return;
  }
  struct stat st {};
  if (::stat(w.log.c_str(), &st) != 0 || st.st_size != static_cast<off_t>(bytes.size())) {
    log = unread(log);  // written to meanwhile: read from the start next time
    return;
  }
  for (auto it = log.last.begin(); it != log.last.end();) it = it->second ? std::next(it) : log.last.erase(it);
  log.present = true;
  log.dev = st.st_dev;
  log.ino = st.st_ino;
  log.parsed_to = log.read_to = st.st_size;
  log.cut_too_long = false;
  log.mtime_ns = mtime_of(st);
  log.lines = log.live;
}

// Reads the lines of [from, to) of the open log into `log`, a chunk at a time, and moves its
// parsed_to, read_to and cut_too_long on: `from` is where a line starts, or, with cut_too_long,
// read_to inside a line already too long to be one of ours. A last line without its end is kept
// apart (read_to past parsed_to): it is still being written, or was cut short.
void read_lines(FolderLog& log, int fd, int64_t from, int64_t to) {
  // No larger than what is to be read: most reads take the few lines another run added.
  std::string chunk(static_cast<size_t>(std::clamp<int64_t>(to - from, 1, int64_t(READ_CHUNK_BYTES))), '\0');
  std::string pending;               // the start of a line that began in an earlier chunk
  bool too_long = log.cut_too_long;  // inside a line longer than any of ours
  int64_t at = from;
  while (at < to) {
    const ssize_t n =
        ::pread(fd, chunk.data(), static_cast<size_t>(std::min<int64_t>(to - at, int64_t(chunk.size()))), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view got(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = got.find('\n', start)) != std::string_view::npos; start = end + 1) {
      const std::string_view piece = got.substr(start, end - start);
      if (!too_long && pending.size() + piece.size() <= MAX_LINE_BYTES) {
        if (pending.empty()) {
          take_line(log, piece);
        } else {
          pending.append(piece);
          take_line(log, pending);
        }
      }
      pending.clear();
      too_long = false;
      ++log.lines;
      log.parsed_to = at + static_cast<int64_t>(end) + 1;
    }
    const std::string_view rest = got.substr(start);
    if (!too_long && pending.size() + rest.size() > MAX_LINE_BYTES) {
      pending.clear();
      too_long = true;
    }
    if (!too_long) pending.append(rest);
    at += n;
  }
  log.read_to = at;
  log.cut_too_long = too_long && at > log.parsed_to;
}

// The byte at `offset` of the open file; none when it cannot be read.
std::optional<char> byte_at(int fd, off_t offset) {
  char c = 0;
  ssize_t n;
  while ((n = ::pread(fd, &c, 1, offset)) < 0 && errno == EINTR) {
  }
  return n == 1 ? std::optional<char>(c) : std::nullopt;
}

bool unchanged(const FolderLog& log, const struct stat& st) {
  return log.present && st.st_dev == log.dev && st.st_ino == log.ino && st.st_size == log.read_to &&
         mtime_of(st) == log.mtime_ns;
}

// Brings `log` up to what the file holds now: nothing is read while the file is as it was read,
// only the lines added since while it grew (a cut last line too long to be ours is not read
// again), all of it when it is another file; then writes it anew when that is due. `looked` is the
// file's status as the caller took it just before (outside the lock of the logs, so that threads
// do not wait on one another's look-ups); absent when it could not be taken.
void catch_up(FolderLog& log, const Where& w, const std::optional<struct stat>& looked) {
  if (!looked || !S_ISREG(looked->st_mode)) {
    log = unread(log);
    return;
  }
  if (unchanged(log, *looked)) return;
  const fs::UniqueFd fd(::open(w.log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat now {};
  if (!fd || ::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode)) {
    log = unread(log);
    return;
  }
  // A thread of this process appended to it, or wrote it anew, since the look.
  if (unchanged(log, now)) return;
  // A file of the same number but written anew (the folder was removed and made again) is only
  // taken for the one parsed while it ends a line where the parsed part ended.
  bool grown =
      log.present && log.parsed_to > 0 && now.st_dev == log.dev && now.st_ino == log.ino && now.st_size > log.read_to;
  if (grown) grown = byte_at(fd.get(), log.parsed_to - 1) == '\n';
  if (!grown) {
    log = unread(log);
    log.present = true;
    log.dev = now.st_dev;
    log.ino = now.st_ino;
  }
  read_lines(log, fd.get(), log.cut_too_long ? log.read_to : log.parsed_to, now.st_size);
  log.mtime_ns = mtime_of(now);
  if (due_for_compacting(log, now.st_size)) compact(log, w);
}

// Whether the open log's last byte ends a line (an empty log ends none and needs none; one whose
// last byte cannot be read is taken as ended).
bool ends_a_line(int fd, off_t size) { return size == 0 || byte_at(fd, size - 1).value_or('\n') == '\n'; }

void append(FolderLog& log, const std::string& file, const std::string& name, const RecordRef& record) {
  Json line = Json::object();
  line["product"] = name;
  line["record"] = record ? *record : Json(nullptr);
  std::string bytes = line.dump() + '\n';
  // Opened without O_CREAT while the log is there: a creating open takes the folder's lock.
  fs::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT)
    fd = fs::UniqueFd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) throw_fs_error("open", file, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_fs_error("stat", file, errno);
  if (!S_ISREG(st.st_mode)) throw_fs_error("open", file, EINVAL);
  // What the log held before this line is what was read (an absent log was an empty one).
  const bool caught_up = log.present ? unchanged(log, st) : st.st_size == 0 && log.read_to == 0;
  // A last line that a writer left without its end (it died while writing) is ended first, so
  // that it does not swallow this one. Every writer writes a line with one call, so a line
  // without its end is never one still being written by the time this one's write runs.
  const bool cut = caught_up ? log.read_to > log.parsed_to : !ends_a_line(fd.get(), st.st_size);
  if (cut) bytes.insert(bytes.begin(), '\n');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_fs_error("write", file, errno);
    done += static_cast<size_t>(n);
  }
  // Nobody wrote between the log as read and this line when the file ends right after it;
  // otherwise the log is read again from its start when it is next needed.
  struct stat after {};
  if (caught_up && ::fstat(fd.get(), &after) == 0 && after.st_size == st.st_size + int64_t(bytes.size())) {
    log.present = true;
    log.dev = after.st_dev;
    log.ino = after.st_ino;
    set_last(log, name, record);
    log.parsed_to = log.read_to = after.st_size;
    log.cut_too_long = false;
    log.mtime_ns = mtime_of(after);
    log.lines += cut ? 2 : 1;
  } else {
    log = unread(log);
  }
}

}  // namespace

QString log_path(const QString& product) { return text::from_utf8(where_of(product).log); }

bool has_log(const QString& folder) {
  struct stat st {};
  return ::lstat(where_of(fs::join(folder, RECORDS_LOG)).log.c_str(), &st) == 0;
}

RecordRef look_up(const QString& product) {
  const Where w = where_of(product);
  std::optional<struct stat> looked{std::in_place};
  if (::stat(w.log.c_str(), &*looked) != 0) looked.reset();
  Logs& l = logs();
  const std::lock_guard lock(l.mutex);
  FolderLog& log = folder_log(l, w.folder);
  catch_up(log, w, looked);
  if (auto it = log.last.find(w.name); it != log.last.end()) return it->second;
  return nullptr;
}

std::optional<Json> find(const QString& product) {
  if (const RecordRef record = look_up(product)) return *record;
  return std::nullopt;
}

void put(const QString& product, const std::optional<Json>& record) {
  const Where w = where_of(product);
  const RecordRef value = record ? std::make_shared<const Json>(*record) : nullptr;
  Logs& l = logs();
  const std::lock_guard lock(l.mutex);
  append(folder_log(l, w.folder), w.log, w.name, value);
}

QString waiting_line(const QString& product_folder) {
  const stdfs::path p = fs::to_path(product_folder);
  const QString shown =
      fs::from_path(p.filename()) == providers::POSTPROCESS_DIRNAME ? fs::from_path(p.parent_path()) : product_folder;
  return QStringLiteral("另一个任务正在此文件夹生成后处理产物，等待其完成: ") + shown;
}

namespace {

// Takes a write lock of [start, start + len) on `fd`, a file opened for this lock alone, so that
// it keeps apart from every other lock of the file, this process's own included; waits while
// another holds what it overlaps, and says so once when that takes long.
fs::UniqueFd take_lock(fs::UniqueFd fd, const std::string& file, off_t start, off_t len, const QString& folder,
                       const std::function<void()>& check_cancelled, const WaitNotice& on_wait) {
  const auto began = std::chrono::steady_clock::now();
  bool told = false;
  auto wait = std::chrono::milliseconds(1);
  for (;;) {
    if (try_lock(fd.get(), start, len, file) != Locked::BUSY) return fd;
    // Another run makes products there; a product takes milliseconds.
    if (check_cancelled) check_cancelled();
    if (on_wait && !told &&
        std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(WAIT_NOTICE_AFTER_MS)) {
      told = true;
      on_wait(waiting_line(folder));
    }
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds(20));
  }
}

FileIdentity identity_of(int fd, const std::string& file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_fs_error("stat", file, errno);
  return FileIdentity{st.st_dev, st.st_ino};
}

std::string lock_file_of(const QString& folder) { return where_of(fs::join(folder, RECORDS_LOG)).lock; }

}  // namespace

ProductLock::ProductLock(const QString& product, const std::function<void()>& check_cancelled,
                         const WaitNotice& on_wait) {
  const Where w = where_of(product);
  fd_ = take_lock(open_lock_file(w.lock), w.lock, lock_offset(w.name), 1, text::from_utf8(w.folder), check_cancelled,
                  on_wait);
}

FolderLock::FolderLock(const QString& folder, const std::function<void()>& check_cancelled, const WaitNotice& on_wait)
    : FolderLock(open_lock_file(lock_file_of(folder)), folder, check_cancelled, on_wait) {}

FolderLock::FolderLock(fs::UniqueFd fd, const QString& folder, const std::function<void()>& check_cancelled,
                       const WaitNotice& on_wait)
    : fd_(take_lock(std::move(fd), lock_file_of(folder), 0, 0, folder, check_cancelled, on_wait)),
      id_(identity_of(fd_.get(), lock_file_of(folder))) {
  HeldFolders& h = held_folders();
  const std::lock_guard lock(h.mutex);
  ++h.count[id_];
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::move(other.fd_)), id_(other.id_) {}

FolderLock::~FolderLock() {
  if (!fd_) return;
  // Known as not held here before it goes, so that this process never writes the log anew while
  // another run may already be making products there.
  HeldFolders& h = held_folders();
  const std::lock_guard lock(h.mutex);
  if (auto it = h.count.find(id_); it != h.count.end() && --it->second == 0) h.count.erase(it);
}

FolderLocks::FolderLocks(const QStringList& folders, const std::function<void()>& check_cancelled,
                         const WaitNotice& on_wait) {
  struct LockFile {
    FileIdentity id;
    fs::UniqueFd fd;
    QStringList folders;  // the texts that reach it, the first one opened it
  };
  std::vector<LockFile> files;
  for (const QString& folder : folders) {
    try {
      stdfs::create_directories(fs::to_path(folder));
      const std::string file = lock_file_of(folder);
      fs::UniqueFd fd = open_lock_file(file);
      const FileIdentity id = identity_of(fd.get(), file);
      const auto same = std::find_if(files.begin(), files.end(), [&](const LockFile& f) { return f.id == id; });
      if (same != files.end())
        same->folders << folder;
      else
        files.push_back(LockFile{id, std::move(fd), {folder}});
    } catch (const stdfs::filesystem_error& e) {
      logger().debug("后处理目录未加锁: %s %s", folder, error_message(e));
    }
  }
  std::sort(files.begin(), files.end(), [](const LockFile& a, const LockFile& b) { return a.id < b.id; });
  held_.reserve(files.size());
  for (LockFile& f : files) {
    try {
      held_.push_back(FolderLock(std::move(f.fd), f.folders.front(), check_cancelled, on_wait));
      for (const QString& folder : f.folders) covered_.insert(folder);
    } catch (const stdfs::filesystem_error& e) {
      logger().debug("后处理目录未加锁: %s %s", f.folders.front(), error_message(e));
    }
  }
}

}  // namespace corvalen::application::product_records
