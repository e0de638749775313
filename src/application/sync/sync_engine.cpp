#include "application/sync/sync_engine.h"

#include "base/logging_setup.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/text.h"

#include <QDir>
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
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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

namespace detail {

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

int64_t copy_with_progress(const QString& src, const QString& dst, const std::function<void(int64_t)>& on_bytes) {
  const std::string src_s = fs::to_path(src).string();
  const std::string dst_s = fs::to_path(dst).string();
  Fd in{::open(src_s.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw_fs_error("open", src_s, errno);
  Fd out{::open(dst_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) throw_fs_error("open", dst_s, errno);

  std::vector<char> chunk(static_cast<size_t>(COPY_CHUNK));
  int64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in.fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_fs_error("read", src_s, errno);
    }
    if (n == 0) break;
    const char* p = chunk.data();
    ssize_t left = n;
    while (left > 0) {
      ssize_t w = ::write(out.fd, p, static_cast<size_t>(left));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_fs_error("write", dst_s, errno);
      }
      p += w;
      left -= w;
    }
    copied += n;
    if (on_bytes) {
      try {
        on_bytes(copied);
      } catch (...) {
        sync_engine_log().log_failure(WARNING, std::current_exception(), "传输进度回调失败（忽略）");
      }
    }
  }
  const int out_fd = out.fd;
  out.fd = -1;
  if (::close(out_fd) != 0 && errno != EINTR) throw_fs_error("close", dst_s, errno);
  return copied;
}

}  // namespace detail

namespace {

// The last component of the folder's path; empty for "/".
QString label_of(const QString& root) {
  const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(root));
  const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? clean : clean.mid(slash + 1);
}

void write_probe(const stdfs::path& dir) {
  const stdfs::path probe = dir / fs::to_path(WRITE_PROBE_NAME);
  const std::string probe_s = probe.string();
  Fd f{::open(probe_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) throw_fs_error("open", probe_s, errno);
  static constexpr char OK[] = "ok";
  int err = 0;
  errno = 0;
  if (::write(f.fd, OK, 2) != 2) err = errno == 0 ? ENOSPC : errno;
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // A full or failing medium: do not leave the half-written probe behind.
    std::error_code ignored;
    stdfs::remove(probe, ignored);
    throw_fs_error("write", probe_s, err);
  }
  stdfs::remove(probe);  // throws filesystem_error; the folder then counts as not writable
}

}  // namespace

std::optional<DeviceInfo> probe_directory(const QString& root) {
  const stdfs::path dir = fs::to_path(root);
  std::error_code ec;
  if (root.isEmpty() || !stdfs::is_directory(dir, ec)) return std::nullopt;

  stdfs::space_info usage{};
  bool writable = false;
  try {
    usage = stdfs::space(dir);
    write_probe(dir);
    writable = true;
  } catch (const stdfs::filesystem_error&) {
    writable = false;
    usage = stdfs::space(dir);
  }
  DeviceInfo info;
  info.root = root;
  info.label = label_of(root);
  info.total = static_cast<int64_t>(usage.capacity);
  info.free = static_cast<int64_t>(usage.available);
  info.writable = writable;
  return info;
}

}  // namespace corvalen::application
