#include "util/fs.h"

#include "util/errors.h"
#include "util/seam.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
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
  return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

std::string read_file(const stdfs::path& path) {
  auto r = read_file_if_exists(path);
  if (!r) throw_fs_error("open", path.string(), ENOENT);
  return *r;
}

std::optional<std::string> read_file_if_exists(const stdfs::path& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_fs_error("open", path.string(), errno);
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw_fs_error("read", path.string(), EISDIR);
  }
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    throw_fs_error("read", path.string(), EFBIG);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_fs_error("read", path.string(), err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) {
      ::close(fd);
      throw_fs_error("read", path.string(), EFBIG);
    }
  }
  ::close(fd);
  return out;
}

void fsync_dir(const stdfs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_fs_error("open folder", dir.string(), errno);
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    int err = errno;
    ::close(fd);
    throw_fs_error("fsync folder", dir.string(), err);
  }
  ::close(fd);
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

// Writes, fsyncs and closes `fd` (the temporary `tmp`), then renames it over `target`; on a
// failure the temporary is removed and the error thrown.
void finish_and_rename(int fd, const stdfs::path& tmp, const stdfs::path& target, std::string_view bytes) {
  auto fail = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw_fs_error(what, tmp.string(), err);
  };
  if (int err = write_all(fd, bytes)) fail("write", err);
  if (::fsync(fd) != 0 && errno != EINVAL) fail("fsync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_fs_error("close", tmp.string(), err);
  }
  const RenameFault fault = rename_fault().get();
  const int injected = fault ? fault(tmp, target) : 0;
  if (injected != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = injected != 0 ? injected : errno;
    ::unlink(tmp.c_str());
    throw_fs_error("rename", target.string(), err);
  }
}

}  // namespace

RenameFault set_atomic_rename_fault(RenameFault hook) { return rename_fault().set(std::move(hook)); }

void write_file_atomic(const stdfs::path& target, std::string_view bytes, const std::string& tmp_suffix,
                       std::optional<unsigned> mode) {
  stdfs::path tmp = target;
  tmp += tmp_suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode ? static_cast<mode_t>(*mode) : 0644);
  if (fd < 0) throw_fs_error("open", tmp.string(), errno);
  if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw_fs_error("chmod", tmp.string(), err);
  }
  finish_and_rename(fd, tmp, target, bytes);
  stdfs::path parent = target.parent_path();
  fsync_dir(parent.empty() ? stdfs::path(".") : parent);
}

void write_exclusive_file_atomic(const stdfs::path& target, std::string_view bytes,
                                 const ExclusiveWriteOptions& options) {
  const stdfs::path parent = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  int fd = -1;
  stdfs::path tmp;
  for (int attempt = 0; fd < 0; ++attempt) {
    unsigned char random[4] = {};
    if (::getrandom(random, sizeof random, 0) != sizeof random) throw_fs_error("getrandom", target.string(), errno);
    char suffix[64];
    if (options.hidden_temporary) {
      std::snprintf(suffix, sizeof suffix, ".%d-%02x%02x%02x%02x.tmp", static_cast<int>(::getpid()), random[0],
                    random[1], random[2], random[3]);
      tmp = parent / ("." + target.filename().string() + suffix);
    } else {
      std::snprintf(suffix, sizeof suffix, ".tmp-%d-%02x%02x%02x%02x", static_cast<int>(::getpid()), random[0],
                    random[1], random[2], random[3]);
      tmp = target;
      tmp += suffix;
    }
    // O_EXCL|O_NOFOLLOW: a name planted in the folder (a link to elsewhere) is never written through.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode & 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) throw_fs_error("open", tmp.string(), errno);
  }
  // The umask may have taken bits away, never added; the mode is set before anyone can see the name.
  if (::fchmod(fd, options.mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw_fs_error("chmod", tmp.string(), err);
  }
  finish_and_rename(fd, tmp, target, bytes);
  // The new content is in place: a folder that cannot be synced is no failure of the write.
  try {
    fsync_dir(parent);
  } catch (const stdfs::filesystem_error&) {
  }
}

void write_private_file_atomic(const stdfs::path& target, std::string_view bytes) {
  write_exclusive_file_atomic(target, bytes, {});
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
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    ec.clear();
    return true;
  }
  if (errno == EINVAL || errno == ENOSYS) {
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing target, and
    // where links are not supported either, a checked rename is the best left.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      ec.clear();
      return true;
    }
    if (errno == EEXIST) {
      ec = std::error_code(EEXIST, std::generic_category());
      return false;
    }
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
      ec = std::error_code(EEXIST, std::generic_category());
      return false;
    }
    if (::rename(from.c_str(), to.c_str()) == 0) {
      ec.clear();
      return true;
    }
  }
  ec = std::error_code(errno, std::generic_category());
  return false;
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

bool is_within(const stdfs::path& root, const stdfs::path& target) {
  std::error_code ec;
  stdfs::path r = stdfs::weakly_canonical(root, ec);
  if (ec) return false;
  stdfs::path t = stdfs::weakly_canonical(target, ec);
  if (ec) return false;
  auto ri = r.begin(), ti = t.begin();
  for (; ri != r.end(); ++ri, ++ti) {
    if (ri->empty() && std::next(ri) == r.end()) break;  // trailing separator of the root
    if (ti == t.end() || *ri != *ti) return false;
  }
  return true;
}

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
