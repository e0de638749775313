/*
 * Copies a file into a part file on the device and proves what arrived there. The source is hashed
 * while its bytes are written, the part is synced and closed, and write_part then reopens it and
 * hashes it again from the medium. Both digests go back to the caller, since nothing here compares
 * them or renames the part. The hash of a whole file or descriptor passes through a replaceable
 * hasher shared by the process, while the digest taken during the copy does not. Progress
 * percentage and a sliding-window transfer rate are computed here too.
 */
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
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace corvalen::application {

namespace stdfs = std::filesystem;

namespace {

Seam<detail::FileHasher>& hasher_seam() {
  static Seam<detail::FileHasher> s;
  return s;
}

}  // namespace

Logger& sync_engine_log() {
  static Logger& log = get_log("application.sync_engine");
  return log;
}

// A total of zero or less counts as finished, which also avoids dividing by zero. 50 of 200 bytes
// gives 25, and a count beyond the total stays at 100.
double TransferProgress::percent() const {
  if (total_bytes <= 0) return 100.0;
  double p = 100.0 * static_cast<double>(done_bytes) / static_cast<double>(total_bytes);
  return std::clamp(p, 0.0, 100.0);
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// The part, created exclusively; a leftover of an interrupted run under exactly its name (a file
// or a link) is removed first.
fs::UniqueFd create_part(const fs::Beneath::Folder& folder, const std::string& part) {
  try {
    return folder.create_new(part);
  } catch (const stdfs::filesystem_error& e) {
    if (e.code().value() != EEXIST) throw;
  }
  // The name is taken, yet the folder does not list it in this exact spelling, as can happen where
  // letter case is ignored. Removing it would delete a different entry, so this throws instead.
  if (!folder.lists(part))
    throw PartNameTaken("create", folder.path_of(part), std::error_code(EEXIST, std::generic_category()));
  folder.remove(part);
  return folder.create_new(part);
}

}  // namespace

// On a throw the part stays in the folder half written; the next create_part under the same name
// removes it.
CopyOutcome copy_to_part(const fs::Beneath::Folder& folder, const stdfs::path& src, const std::string& part,
                         const std::function<void(int64_t)>& on_bytes, const std::function<void()>& check) {
  int64_t size = 0;
  const fs::UniqueFd in = fs::open_regular(src, true, &size);
  fs::UniqueFd out = create_part(folder, part);
  const stdfs::path shown = folder.path_of(part);
  // Read-ahead only helps a file that takes more than one read.
  if (size > static_cast<int64_t>(hash::FILE_CHUNK)) ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  hash::Digest digest;
  std::unique_ptr<char[]> buf(new char[hash::FILE_CHUNK]);
  CopyOutcome r;
  for (;;) {
    // Asked before every read, so even an empty source can be cancelled once.
    if (check) check();
    ssize_t n = ::read(in.get(), buf.get(), hash::FILE_CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_fs_error("read", src.string(), errno);
    }
    if (n == 0) break;
    digest.update(buf.get(), static_cast<size_t>(n));
    // One write may take fewer bytes than asked: of 1000 bytes, if 600 are accepted, the next pass
    // writes the remaining 400 from offset 600.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf.get() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_fs_error("write", shown.string(), errno);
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
  fs::record_io(fs::IoStep::WRITE, shown);
  if (int err = fs::fsync_fd(out.get(), shown)) throw_fs_error("fsync", shown.string(), err);
  // Released first so that the descriptor is not closed a second time by its owner, and closed by
  // hand because close can still report a write error.
  if (::close(out.release()) != 0) throw_fs_error("close", shown.string(), errno);
  r.source_sha = QString::fromStdString(digest.hex());
  return r;
}

WrittenPart write_part(const fs::Beneath::Folder& folder, const stdfs::path& src, const std::string& part,
                       const std::function<void(int64_t)>& on_bytes, const std::function<void()>& check,
                       const std::function<void(const stdfs::path&)>& after_write) {
  WrittenPart w{.copy = copy_to_part(folder, src, part, on_bytes, check), .on_disk = 0, .medium_sha = {}};
  // Runs once the part is synced and closed but before it is read back, so whatever it does to the
  // file shows in on_disk and medium_sha.
  if (after_write) after_write(folder.path_of(part));
  const fs::UniqueFd back = folder.open_read(part, &w.on_disk);
  w.medium_sha = medium_sha(back.get(), folder.path_of(part));
  return w;
}

// Drops the file's cached pages first, so that the hash tends to come from the medium rather than
// memory. Dirty pages are not dropped, which is why the part must be synced beforehand.
QString medium_sha(int fd, const stdfs::path& shown) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  const QString sha = detail::hash_fd(fd, shown);
  fs::record_io(fs::IoStep::READ_BACK, shown);
  return sha;
}

bool holds(const fs::Beneath::Folder& folder, const std::string& name, const QString& sha, int64_t size) {
  int64_t on_disk = 0;
  const fs::UniqueFd fd = folder.open_read(name, &on_disk);
  // A negative size skips this test; a mismatch answers without hashing the file.
  if (size >= 0 && on_disk != size) return false;
  // With no digest to compare, a file that opens and has the right size is enough.
  if (sha.isEmpty()) return true;
  return detail::hash_fd(fd.get(), folder.path_of(name)) == sha;
}

bool holds(const fs::Beneath& device, const stdfs::path& p, const QString& sha, int64_t size) {
  return holds(device.folder(p.parent_path()), p.filename().string(), sha, size);
}

namespace detail {

FileHasher set_file_hasher(FileHasher hasher) { return hasher_seam().set(std::move(hasher)); }

QString hash_file(const stdfs::path& path) {
  if (const FileHasher hasher = hasher_seam().get()) return hasher(path);
  return QString::fromStdString(hash::sha256_file(path));
}

QString hash_fd(int fd, const stdfs::path& shown) {
  // A replaced hasher receives the path, not the descriptor, so it does not read through the open
  // file.
  if (const FileHasher hasher = hasher_seam().get()) return hasher(shown);
  return QString::fromStdString(hash::sha256_fd(fd, shown));
}

RateMeter::RateMeter(double window_s, MonotonicClock clock)
    : window_s_(window_s), clock_(std::move(clock)), start_(clock_()) {}

// Averages between the oldest and newest samples kept. With a 3 s window and calls at 0, 2 and 4
// s, the first is dropped at 4 s and the rate is the bytes gained since 2 s, divided by 2. At
// least two samples stay, so a long stall still yields a rate.
double RateMeter::rate(int64_t done_bytes) {
  const double now = clock_();
  const int64_t b = std::max<int64_t>(0, done_bytes);
  samples_.emplace_back(now, b);
  while (samples_.size() > 2 && now - samples_.front().first > window_s_) samples_.pop_front();
  // The first call has no earlier sample, so it measures from construction, with a floor on the
  // elapsed time to avoid dividing by zero.
  if (samples_.size() < 2) return static_cast<double>(b) / std::max(now - start_, 0.000001);
  const auto& [t0, b0] = samples_.front();
  const auto& [t1, b1] = samples_.back();
  const double dt = t1 - t0;
  if (dt > 0.000000001) return static_cast<double>(b1 - b0) / dt;
  return 0.0;
}

}  // namespace detail

}  // namespace corvalen::application
