#include "application/sync/product_records.h"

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
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvalen::application::product_records {

namespace stdfs = std::filesystem;

namespace {

// A log larger than this is no log of ours: it is not read (its products are made again).
constexpr int64_t MAX_LOG_BYTES = int64_t(64) << 20;
// Logs of this many folders stay parsed; more are read again when they are needed.
constexpr size_t KEPT_FOLDERS = 16;
// A log is written anew, a line per product, once it has this many more lines than twice that.
constexpr int64_t DEAD_LINES_BEFORE_COMPACTING = 256;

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
  int64_t mtime_ns = 0;   // the file's when it was last read to parsed_to
  int64_t lines = 0;
  std::unordered_map<std::string, std::optional<Json>> last;  // by product file name
  uint64_t used = 0;
};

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
  std::optional<Json> value;
  if (record->is_object()) value = std::move(*record);
  log.last[product->get<std::string>()] = std::move(value);
  return true;
}

int64_t mtime_of(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// The state of a log not read yet, keeping when it was last used.
FolderLog unread(const FolderLog& old) {
  FolderLog log;
  log.used = old.used;
  return log;
}

// Writes the log anew with one line per product (its last); a failure leaves the log as it was.
// Only while no product of the folder is being made, by this process or another (their appends
// would go to the file being replaced): otherwise the log stays as it is for now.
void compact(FolderLog& log, const std::string& file, const std::string& lock_file) {
  fs::UniqueFd lock;
  try {
    lock = open_lock_file(lock_file);
    if (try_lock(lock.get(), 0, 0, lock_file) == Locked::BUSY) return;
  } catch (const stdfs::filesystem_error&) {
    return;
  }
  std::string bytes;
  for (const auto& [name, record] : log.last) {
    Json line = Json::object();
    line["product"] = name;
    line["record"] = record ? *record : Json(nullptr);
    bytes += line.dump();
    bytes += '\n';
  }
  struct stat st {};
  try {
    fs::write_file_atomic(fs::to_path(QString::fromStdString(file)), bytes);
  } catch (const stdfs::filesystem_error&) {
    return;
  }
  if (::stat(file.c_str(), &st) != 0 || st.st_size != static_cast<off_t>(bytes.size())) {
    log = unread(log);  // written to meanwhile: read from the start next time
    return;
  }
  log.dev = st.st_dev;
  log.ino = st.st_ino;
  log.parsed_to = st.st_size;
  log.mtime_ns = mtime_of(st);
  log.lines = static_cast<int64_t>(log.last.size());
}

// Brings `log` up to what the file holds now: nothing is read while the file is as it was
// parsed, only the lines added since while it grew, all of it when it is another file.
// `looked` is the file's status as the caller took it just before (outside the lock of the logs,
// so that threads do not wait on one another's look-ups); absent when it could not be taken.
void catch_up(FolderLog& log, const Where& w, const std::optional<struct stat>& looked) {
  const std::string& file = w.log;
  if (!looked || !S_ISREG(looked->st_mode) || looked->st_size > MAX_LOG_BYTES) {
    log = unread(log);
    return;
  }
  const struct stat& st = *looked;
  bool same = log.present && st.st_dev == log.dev && st.st_ino == log.ino;
  if (same && st.st_size == log.parsed_to && mtime_of(st) == log.mtime_ns) return;
  // A file of the same number but written anew (the folder was removed and made again) is only
  // taken for the one parsed while it ends a line where the parsed part ended.
  if (same && (st.st_size <= log.parsed_to)) same = false;
  if (!same) {
    log = unread(log);
    log.present = true;
    log.dev = st.st_dev;
    log.ino = st.st_ino;
  }
  const fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    log = unread(log);
    return;
  }
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0 || now.st_dev != log.dev || now.st_ino != log.ino) return;  // replaced meanwhile
  // From the last byte parsed on (a line's end), so that a file written anew shows.
  const int64_t from = log.parsed_to > 0 ? log.parsed_to - 1 : 0;
  std::string bytes(static_cast<size_t>(std::max<int64_t>(0, now.st_size - from)), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, from + int64_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  if (log.parsed_to > 0) {
    if (bytes.empty() || bytes.front() != '\n') {
      log = unread(log);  // another file: read from its start next time
      return;
    }
    bytes.erase(0, 1);
  }
  log.mtime_ns = mtime_of(now);
  const bool from_start = log.parsed_to == 0;
  size_t start = 0;
  for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
    take_line(log, std::string_view(bytes).substr(start, end - start));
    ++log.lines;
  }
  // A last line without its end is still being written, or was cut short: it is read again.
  log.parsed_to += static_cast<int64_t>(start);
  if (from_start && log.lines > 2 * static_cast<int64_t>(log.last.size()) + DEAD_LINES_BEFORE_COMPACTING)
    compact(log, file, w.lock);
}

void append(FolderLog& log, const std::string& file, const std::string& name, const std::optional<Json>& record) {
  Json line = Json::object();
  line["product"] = name;
  line["record"] = record ? *record : Json(nullptr);
  const std::string bytes = line.dump() + '\n';
  // Opened without O_CREAT while the log is there: a creating open takes the folder's lock.
  fs::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT)
    fd = fs::UniqueFd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) throw_fs_error("open", file, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_fs_error("stat", file, errno);
  if (!S_ISREG(st.st_mode)) throw_fs_error("open", file, EINVAL);
  // What the log held before this line is what was parsed (an absent log was an empty one).
  const bool caught_up = log.present ? st.st_dev == log.dev && st.st_ino == log.ino && st.st_size == log.parsed_to &&
                                           mtime_of(st) == log.mtime_ns
                                     : st.st_size == 0 && log.parsed_to == 0;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_fs_error("write", file, errno);
    done += static_cast<size_t>(n);
  }
  // Nobody wrote between the log as parsed and this line when the file ends right after it;
  // otherwise the log is read again from its start when it is next needed.
  struct stat after {};
  if (caught_up && ::fstat(fd.get(), &after) == 0 && after.st_size == st.st_size + int64_t(bytes.size())) {
    log.present = true;
    log.dev = after.st_dev;
    log.ino = after.st_ino;
    log.last[name] = record;
    log.parsed_to = after.st_size;
    log.mtime_ns = mtime_of(after);
    ++log.lines;
  } else {
    log = unread(log);
  }
}

}  // namespace

QString log_path(const QString& product) { return text::from_utf8(where_of(product).log); }

std::optional<Json> find(const QString& product) {
  const Where w = where_of(product);
  std::optional<struct stat> looked{std::in_place};
  if (::stat(w.log.c_str(), &*looked) != 0) looked.reset();
  Logs& l = logs();
  const std::lock_guard lock(l.mutex);
  FolderLog& log = folder_log(l, w.folder);
  // A thread of this process appended since the look: the file is as that append left it.
  if (looked && log.present && looked->st_dev == log.dev && looked->st_ino == log.ino &&
      looked->st_size < log.parsed_to && ::stat(w.log.c_str(), &*looked) != 0)
    looked.reset();
  catch_up(log, w, looked);
  if (auto it = log.last.find(w.name); it != log.last.end()) return it->second;
  return std::nullopt;
}

void put(const QString& product, const std::optional<Json>& record) {
  const Where w = where_of(product);
  Logs& l = logs();
  const std::lock_guard lock(l.mutex);
  append(folder_log(l, w.folder), w.log, w.name, record);
}

namespace {

// Takes a write lock of [start, start + len) through a file opened for this lock alone, so that
// it keeps apart from every other lock of the file, this process's own included; waits while
// another holds what it overlaps.
fs::UniqueFd take_lock(const std::string& file, off_t start, off_t len, const std::function<void()>& check_cancelled) {
  fs::UniqueFd fd = open_lock_file(file);
  auto wait = std::chrono::milliseconds(1);
  for (;;) {
    if (try_lock(fd.get(), start, len, file) != Locked::BUSY) return fd;
    // Another run makes products there; a product takes milliseconds.
    if (check_cancelled) check_cancelled();
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

ProductLock::ProductLock(const QString& product, const std::function<void()>& check_cancelled) {
  const Where w = where_of(product);
  fd_ = take_lock(w.lock, lock_offset(w.name), 1, check_cancelled);
}

FolderLock::FolderLock(const QString& folder, const std::function<void()>& check_cancelled) {
  fd_ = take_lock(where_of(fs::join(folder, RECORDS_LOG)).lock, 0, 0, check_cancelled);
}

}  // namespace corvalen::application::product_records
