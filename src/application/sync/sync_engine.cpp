#include "application/sync/sync_engine.h"

#include "base/logging_setup.h"
#include "util/errors.h"
#include "util/hash.h"
#include "util/seam.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

// Closes a descriptor on every path.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Seam<detail::FileHasher>& hasher_seam() {
  static Seam<detail::FileHasher> s;
  return s;
}

}  // namespace

Logger& sync_engine_log() {
  static Logger& log = get_log("application.sync_engine");
  return log;
}

double TransferProgress::percent() const {
  if (total_bytes <= 0) return 100.0;
  double p = 100.0 * static_cast<double>(done_bytes) / static_cast<double>(total_bytes);
  return std::clamp(p, 0.0, 100.0);
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

CopyOutcome copy_to_part(const stdfs::path& src, const stdfs::path& part, const std::function<void(int64_t)>& on_bytes,
                         const std::function<void()>& check) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw_fs_error("open", src.string(), errno);
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) throw_fs_error("unlink", part.string(), errno);
  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.fd < 0) throw_fs_error("open", part.string(), errno);
  ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  hash::Digest digest;
  std::unique_ptr<char[]> buf(new char[hash::FILE_CHUNK]);
  CopyOutcome r;
  for (;;) {
    if (check) check();
    ssize_t n = ::read(in.fd, buf.get(), hash::FILE_CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_fs_error("read", src.string(), errno);
    }
    if (n == 0) break;
    digest.update(buf.get(), static_cast<size_t>(n));
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf.get() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_fs_error("write", part.string(), errno);
      }
      off += w;
    }
    r.copied += n;
    if (on_bytes) {
      try {
        on_bytes(r.copied);
      } catch (const CancelledError&) {
        throw;
      } catch (...) {
        sync_engine_log().log_failure(WARNING, std::current_exception(), "传输进度回调失败（忽略）");
      }
    }
  }
  if (::fsync(out.fd) != 0) throw_fs_error("fsync", part.string(), errno);
  ::posix_fadvise(out.fd, 0, 0, POSIX_FADV_DONTNEED);
  if (::close(out.release()) != 0) throw_fs_error("close", part.string(), errno);
  r.source_sha = QString::fromStdString(digest.hex());
  return r;
}

QString medium_sha(const stdfs::path& p) {
  {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.fd < 0) throw_fs_error("open", p.string(), errno);
    ::posix_fadvise(fd.fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  return detail::hash_file(p);
}

bool holds(const stdfs::path& p, const QString& sha, int64_t size) {
  std::error_code ec;
  const auto s = stdfs::file_size(p, ec);
  if (ec) throw stdfs::filesystem_error("file_size", p, ec);
  if (size >= 0 && static_cast<int64_t>(s) != size) return false;
  if (sha.isEmpty()) return true;
  return detail::hash_file(p) == sha;
}

namespace detail {

FileHasher set_file_hasher(FileHasher hasher) { return hasher_seam().set(std::move(hasher)); }

QString hash_file(const stdfs::path& path) {
  if (const FileHasher hasher = hasher_seam().get()) return hasher(path);
  return QString::fromStdString(hash::sha256_file(path));
}

RateMeter::RateMeter(double window_s, MonotonicClock clock)
    : window_s_(window_s), clock_(std::move(clock)), start_(clock_()) {}

double RateMeter::rate(int64_t done_bytes) {
  const double now = clock_();
  const int64_t b = std::max<int64_t>(0, done_bytes);
  samples_.emplace_back(now, b);
  while (samples_.size() > 2 && now - samples_.front().first > window_s_) samples_.pop_front();
  if (samples_.size() < 2) return static_cast<double>(b) / std::max(now - start_, 0.000001);
  const auto& [t0, b0] = samples_.front();
  const auto& [t1, b1] = samples_.back();
  const double dt = t1 - t0;
  if (dt > 0.000000001) return static_cast<double>(b1 - b0) / dt;
  return 0.0;
}

}  // namespace detail

}  // namespace corvalen::application
