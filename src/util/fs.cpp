#include "util/fs.h"

#include "util/errors.h"
#include "util/hash.h"
#include "util/resolved_root.h"
#include "util/seam.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvalen::fs {

stdfs::path to_path(const QString& s) {
  QByteArray b = s.toUtf8();
  return stdfs::path(std::string(b.constData(), static_cast<size_t>(b.size())));
}

QString from_path(const stdfs::path& p) { return QString::fromStdString(p.string()); }

QString file_name_of(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

QString parent_of(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  if (slash < 0) return QStringLiteral(".");
  if (slash == 0) return QStringLiteral("/");
  return path.left(slash);
}

bool regular_file_exists(const QString& path) {
  struct stat st {};
  return !path.isEmpty() && ::stat(path.toUtf8().constData(), &st) == 0 && S_ISREG(st.st_mode);
}

QString join(const QString& dir, const QString& name) {
  if (dir.isEmpty()) return name;
  // One allocation: a scan joins every file name it meets.
  const bool slash = dir.endsWith(QLatin1Char('/'));
  QString out;
  out.reserve(dir.size() + (slash ? 0 : 1) + name.size());
  out.append(dir);
  if (!slash) out.append(QLatin1Char('/'));
  out.append(name);
  return out;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void throw_not_regular(const stdfs::path& path) { throw_fs_error("不是普通文件", path.string(), NOT_REGULAR); }

namespace {

// Keeps a descriptor that open_regular made only when it names a regular file; clears
// O_NONBLOCK again (it only mattered for the open itself). Of the flags F_SETFL changes, the open
// set O_NONBLOCK alone, so none is what remains.
UniqueFd keep_if_regular(int raw, const stdfs::path& shown, int64_t* size) {
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_fs_error("stat", shown.string(), errno);
  if (!S_ISREG(st.st_mode)) throw_not_regular(shown);
  ::fcntl(fd.get(), F_SETFL, 0);
  if (size) *size = static_cast<int64_t>(st.st_size);
  return fd;
}

}  // namespace

UniqueFd open_regular(const stdfs::path& path, bool follow_links, int64_t* size) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (raw < 0) throw_fs_error("open", path.string(), errno);
  return keep_if_regular(raw, path, size);
}

UniqueFd open_regular_at(int dir_fd, const std::string& name, const stdfs::path& shown, bool follow_links,
                         int64_t* size) {
  const int raw = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (raw < 0) throw_fs_error("open", shown.string(), errno);
  return keep_if_regular(raw, shown, size);
}

std::string read_file(const stdfs::path& path) {
  auto r = read_file_if_exists(path);
  if (!r) throw_fs_error("open", path.string(), ENOENT);
  return *r;
}

std::string read_all(int fd, const stdfs::path& shown, size_t max_bytes) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw_fs_error("read", shown.string(), EISDIR);
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_bytes) throw_fs_error("read", shown.string(), EFBIG);
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_fs_error("read", shown.string(), errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) throw_fs_error("read", shown.string(), EFBIG);
  }
  return out;
}

std::optional<std::string> read_file_if_exists(const stdfs::path& path, size_t max_bytes, bool follow_links) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_fs_error("open", path.string(), errno);
  }
  UniqueFd probe(raw);
  struct stat st {};
  if (::fstat(raw, &st) == 0 && S_ISDIR(st.st_mode)) throw_fs_error("read", path.string(), EISDIR);
  UniqueFd fd = keep_if_regular(probe.release(), path, nullptr);
  return read_all(fd.get(), path, max_bytes);
}

// ---- names ----

QString fit_name(const QString& name, int room) {
  const QByteArray whole = name.toUtf8();
  const int limit = NAME_MAX_BYTES - std::max(room, 0);
  if (whole.size() <= limit) return name;
  const QString mark = QStringLiteral("~") + QString::fromStdString(hash::sha256_hex(whole.toStdString()).substr(0, 8));
  QString ext;
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot > 0 && name.size() - dot <= 16) ext = name.mid(dot);
  const QString stem = ext.isEmpty() ? name : name.left(dot);
  const int budget = limit - static_cast<int>(mark.toUtf8().size() + ext.toUtf8().size());
  QString cut;
  int used = 0;
  for (const char32_t cp : stem.toUcs4()) {
    const QString ch = QString::fromUcs4(&cp, 1);
    const int n = static_cast<int>(ch.toUtf8().size());
    if (used + n > budget) break;
    cut += ch;
    used += n;
  }
  return cut + mark + ext;
}

// ---- durability steps ----

namespace {

Seam<IoRecorder>& recorder_seam() {
  static Seam<IoRecorder> s;
  return s;
}

}  // namespace

IoRecorder set_io_recorder(IoRecorder recorder) { return recorder_seam().set(std::move(recorder)); }

void record_io(IoStep step, const stdfs::path& name, const stdfs::path& to) {
  if (const IoRecorder r = recorder_seam().get()) {
    // Steps of several threads reach the recorder one at a time.
    static std::mutex one_at_a_time;
    const std::lock_guard lock(one_at_a_time);
    r(IoEvent{step, name.filename().string(), to.filename().string()});
  }
}

int each_entry_name(int dir_fd, const std::function<bool(const char* name)>& fn) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      err = errno;
      break;
    }
    if (!fn(entry->d_name)) break;
  }
  ::closedir(dir);
  return err;
}

int fsync_fd(int fd, const stdfs::path& shown) {
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return errno;
  record_io(IoStep::FSYNC, shown);
  return 0;
}

int fsync_dir_fd(int dir_fd, const stdfs::path& shown) {
  if (::fsync(dir_fd) != 0 && errno != EINVAL && errno != EROFS) return errno;
  record_io(IoStep::SYNC_DIR, shown);
  return 0;
}

int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags,
              const stdfs::path& shown_from, const stdfs::path& shown_to) {
  int err = 0;
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) != 0) {
    err = errno;
    if ((err == EINVAL || err == ENOSYS) && (flags & RENAME_NOREPLACE)) {
      // File systems without RENAME_NOREPLACE: a hard link fails on an existing target, and
      // where links are not supported either, a checked rename is the best left.
      if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
        ::unlinkat(from_dir, from.c_str(), 0);
        err = 0;
      } else if (errno == EEXIST) {
        err = EEXIST;
      } else {
        struct stat st {};
        if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
          err = EEXIST;
        else
          err = ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
      }
    }
  }
  if (err == 0) record_io(IoStep::RENAME, shown_from, shown_to);
  return err;
}

void fsync_dir(const stdfs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_fs_error("open folder", dir.string(), errno);
  UniqueFd guard(fd);
  if (int err = fsync_dir_fd(fd, dir)) throw_fs_error("fsync folder", dir.string(), err);
}

namespace {

Seam<RenameFault>& rename_fault() {
  static Seam<RenameFault> s;
  return s;
}

// Writes all of `bytes`, retrying short writes; the errno of a failure, else 0.
int write_all(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

// A fresh temporary name for `name`: unique per process and call, and short enough for the
// file system however long the name is. The hidden form (".<name>.<pid>-<8 hex>.tmp") is never
// taken for the file by a lookup of the name's prefix.
std::string temp_name_for(const std::string& name, bool hidden) {
  unsigned char random[4] = {};
  if (::getrandom(random, sizeof random, 0) != sizeof random) throw_fs_error("getrandom", name, errno);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, hidden ? ".%d-%02x%02x%02x%02x.tmp" : ".tmp-%d-%02x%02x%02x%02x",
                static_cast<int>(::getpid()), random[0], random[1], random[2], random[3]);
  const int room = static_cast<int>(std::strlen(suffix)) + (hidden ? 1 : 0);
  const std::string base = fit_name(QString::fromStdString(name), room).toStdString();
  return (hidden ? "." : "") + base + suffix;
}

// The pid in the name of a temporary of `name` made by temp_name_for, in either form; absent
// for any other name.
std::optional<long> temp_owner_of(const std::string& entry, const std::string& name) {
  // "<pid>-<8 hex>"
  const auto pid_of = [](std::string_view tail) -> std::optional<long> {
    const size_t dash = tail.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 10 || tail.size() - dash - 1 != 8) return std::nullopt;
    for (size_t i = 0; i < tail.size(); ++i)
      if (i != dash && !(i < dash ? std::isdigit(static_cast<unsigned char>(tail[i]))
                                  : std::isxdigit(static_cast<unsigned char>(tail[i]))))
        return std::nullopt;
    return std::stol(std::string(tail.substr(0, dash)));
  };
  const std::string_view e(entry);
  std::string_view base, tail;
  size_t room = 0;
  if (e.size() > 5 && e.front() == '.' && e.ends_with(".tmp")) {
    const std::string_view inner = e.substr(1, e.size() - 5);
    const size_t dot = inner.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    base = inner.substr(0, dot);
    tail = inner.substr(dot + 1);
    room = tail.size() + 6;  // ".", ".tmp" and the leading "."
  } else {
    const size_t at = e.rfind(".tmp-");
    if (at == std::string_view::npos) return std::nullopt;
    base = e.substr(0, at);
    tail = e.substr(at + 5);
    room = tail.size() + 5;
  }
  const std::optional<long> pid = pid_of(tail);
  if (!pid || base != fit_name(QString::fromStdString(name), static_cast<int>(room)).toStdString()) return std::nullopt;
  return pid;
}

// Removes the temporaries of `name` (none: of any file, in the form "<name>.tmp-<pid>-<8 hex>")
// left in the folder by a copy of this program that has ended
// (a crash, a power cut): their pid is no longer alive. A live process's temporary, this one's
// included, is left alone, and so is anything that is not a regular file. Best effort: a
// failure here never fails the write that asked.
void remove_dead_temporaries(int dir_fd, const std::optional<std::string>& name) {
  std::vector<std::string> dead;
  const long self = static_cast<long>(::getpid());
  each_entry_name(dir_fd, [&](const char* entry) {
    std::optional<long> pid;
    if (name) {
      pid = temp_owner_of(entry, *name);
    } else if (const std::string_view e(entry); e.rfind(".tmp-") != std::string_view::npos) {
      // Any file's temporary: the name it was made for is what stands before its suffix.
      pid = temp_owner_of(entry, std::string(e.substr(0, e.rfind(".tmp-"))));
    }
    if (!pid || *pid == self || *pid <= 0) return true;
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) return true;
    struct stat st {};
    if (::fstatat(dir_fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return true;
    dead.emplace_back(entry);
    return true;
  });
  for (const std::string& leftover : dead) ::unlinkat(dir_fd, leftover.c_str(), 0);
}

}  // namespace

void remove_dead_temporaries_in(int dir_fd) { remove_dead_temporaries(dir_fd, std::nullopt); }

namespace {

struct AtomicWrite {
  mode_t mode = 0644;
  bool exact_mode = false;  // the mode as given, the umask not applied
  bool hidden = false;      // the hidden temporary name
  std::function<void()> before_rename{};
  bool noreplace = false;
  bool durable = true;  // fsync the temporary before the rename
};

bool write_atomic_in(int dir_fd, const std::string& name, std::string_view bytes, const stdfs::path& shown,
                     const AtomicWrite& how) {
  const stdfs::path folder = shown.parent_path();
  int raw = -1;
  std::string tmp;
  for (int attempt = 0; raw < 0; ++attempt) {
    tmp = temp_name_for(name, how.hidden);
    raw = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   how.exact_mode ? how.mode & 0600 : how.mode);
    if (raw < 0 && (errno != EEXIST || attempt >= 16)) throw_fs_error("open", (folder / tmp).string(), errno);
  }
  UniqueFd fd(raw);
  const stdfs::path tmp_shown = folder / tmp;
  const auto fail = [&](const char* what, int err) {
    fd.reset();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    throw_fs_error(what, tmp_shown.string(), err);
  };
  // An exact mode: the file is made for its owner only, and gets its mode (the umask may take
  // bits away, never add) before anyone can read a byte of it.
  if (how.exact_mode && ::fchmod(fd.get(), how.mode) != 0) fail("chmod", errno);
  if (int err = write_all(fd.get(), bytes)) fail("write", err);
  record_io(IoStep::WRITE, tmp_shown);
  if (how.durable)
    if (int err = fsync_fd(fd.get(), tmp_shown)) fail("fsync", err);
  if (::close(fd.release()) != 0) fail("close", errno);
  try {
    if (how.before_rename) how.before_rename();
  } catch (...) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    throw;
  }
  const RenameFault fault = rename_fault().get();
  int err = fault ? fault(tmp_shown, shown) : 0;
  if (err == 0) err = rename_at(dir_fd, tmp, dir_fd, name, how.noreplace ? RENAME_NOREPLACE : 0u, tmp_shown, shown);
  if (err != 0) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    if (how.noreplace && err == EEXIST) return false;
    throw_fs_error("rename", shown.string(), err);
  }
  // A crash leaves its temporary under a name no later write picks again: the write that
  // follows it clears such leftovers of the same file away.
  try {
    remove_dead_temporaries(dir_fd, name);
  } catch (...) {
    // A sweep that could not run leaves the leftovers for the next write.
  }
  return true;
}

}  // namespace

RenameFault set_atomic_rename_fault(RenameFault hook) { return rename_fault().set(std::move(hook)); }

bool write_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes, const stdfs::path& shown,
                          mode_t mode, const std::function<void()>& before_rename, bool noreplace) {
  return write_atomic_in(dir_fd, name, bytes, shown,
                         {.mode = mode, .before_rename = before_rename, .noreplace = noreplace});
}

namespace {

UniqueFd open_parent_folder(const stdfs::path& target) {
  const stdfs::path parent = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_fs_error("open folder", parent.string(), errno);
  return UniqueFd(fd);
}

}  // namespace

void write_file_atomic(const stdfs::path& target, std::string_view bytes) {
  const UniqueFd dir = open_parent_folder(target);
  write_file_atomic_at(dir.get(), target.filename().string(), bytes, target);
  if (int err = fsync_dir_fd(dir.get(), target.parent_path()))
    throw_fs_error("fsync folder", target.parent_path().string(), err);
}

UniqueFd create_replacing(const stdfs::path& target, mode_t mode) {
  // The name is removed only when something holds it: a removal takes the folder's lock like a
  // creation does, and most names are new.
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return fd;
    if (errno != EEXIST || attempt == 3) throw_fs_error("open", target.string(), errno);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) throw_fs_error("unlink", target.string(), errno);
  }
}

void write_private_file_atomic(const stdfs::path& target, std::string_view bytes) {
  write_exclusive_file_atomic(target, bytes, {});
}

void write_exclusive_file_atomic(const stdfs::path& target, std::string_view bytes,
                                 const ExclusiveWriteOptions& options) {
  const UniqueFd dir = open_parent_folder(target);
  write_atomic_in(dir.get(), target.filename().string(), bytes, target,
                  {.mode = static_cast<mode_t>(options.mode), .exact_mode = true, .hidden = options.hidden_temporary});
  // The new content is in place: a folder that cannot be synced is no failure of the write.
  fsync_dir_fd(dir.get(), target.parent_path());
}

void ensure_private_dir(const stdfs::path& dir, bool tighten_existing) {
  std::error_code ec;
  const bool existed = stdfs::is_directory(dir, ec);
  if (!existed) {
    if (!dir.parent_path().empty() && dir.parent_path() != dir) stdfs::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_fs_error("mkdir", dir.string(), errno);
  }
  if (!existed || tighten_existing) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw_fs_error("stat", dir.string(), errno);
    if (!S_ISDIR(st.st_mode)) throw_fs_error("mkdir", dir.string(), ENOTDIR);
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
      throw_fs_error("chmod", dir.string(), errno);
  }
}

std::mutex& file_mutex(const stdfs::path& path) {
  static std::mutex guard;
  // Never destroyed: a store may still write while static objects are torn down at exit.
  static auto* mutexes = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::error_code ec;
  stdfs::path key = stdfs::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard lock(guard);
  auto& slot = (*mutexes)[key.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool rename_noreplace(const stdfs::path& from, const stdfs::path& to, std::error_code& ec) {
  const int err = rename_at(AT_FDCWD, from.string(), AT_FDCWD, to.string(), RENAME_NOREPLACE, from, to);
  ec = err ? std::error_code(err, std::generic_category()) : std::error_code();
  return err == 0;
}

void rename_noreplace(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  if (!rename_noreplace(from, to, ec)) throw stdfs::filesystem_error("rename", from, to, ec);
}

bool is_safe_relative_name(const QString& name) {
  if (name.isEmpty() || name.contains(QChar(0))) return false;
  if (name.startsWith('/') || name.startsWith('\\')) return false;
  if (name.size() >= 2 && name[1] == ':' && name[0].isLetter()) return false;
  QString unified = name;
  unified.replace('\\', '/');
  const QStringList parts = unified.split('/');
  for (const QString& part : parts) {
    if (part.isEmpty() || part == "." || part == "..") return false;
    if (part.contains(':')) return false;  // drive or alternate data stream forms
  }
  return true;
}

bool is_safe_component(const QString& name) {
  return is_safe_relative_name(name) && !name.contains('/') && !name.contains('\\');
}

bool is_within(const stdfs::path& root, const stdfs::path& target) { return ResolvedRoot(root).contains(target); }

std::optional<stdfs::path> safe_join(const stdfs::path& root, const QString& name) {
  if (!is_safe_relative_name(name)) return std::nullopt;
  stdfs::path p = root / to_path(name);
  if (!is_within(root, p)) return std::nullopt;
  return p;
}

bool is_absent_error(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
  int v = ec.value();
  return v == ENOENT || v == ENOTDIR || v == ENAMETOOLONG || v == ENOMEDIUM;
}

}  // namespace corvalen::fs
