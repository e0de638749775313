#pragma once
// The sync engine's file work: the copy of one source through its ".part" file (chunked, hashed
// as it is read, flushed to the medium), the verification of what the medium holds, the file hash
// that planning and execution share, and byte progress with its speed meter.
#include "util/beneath.h"

#include <QString>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <utility>

namespace corvalen {
class Logger;
}

namespace corvalen::application {

// The engine's logger, "corvalen.application.sync_engine".
Logger& sync_engine_log();

// Live byte progress of a transfer. Immutable once built, so a receiver may keep it or hand it
// to another thread.
struct TransferProgress {
  int64_t done_files = 0;
  int64_t total_files = 0;
  int64_t done_bytes = 0;
  int64_t total_bytes = 0;
  double bytes_per_sec = 0.0;
  QString current_name{};

  // 0.0 .. 100.0; 100.0 when there are no bytes to move at all.
  double percent() const;
  bool operator==(const TransferProgress&) const = default;
};
using TransferCb = std::function<void(const TransferProgress&)>;

// Seconds on a monotonic clock.
using MonotonicClock = std::function<double()>;
double monotonic_seconds();

// What one copy read and wrote: the bytes copied and the SHA-256 of the source as it was read.
struct CopyOutcome {
  int64_t copied = 0;
  QString source_sha;
};

// Something else holds a part's name: on a file system that ignores letter case, another file
// answers to it (a user's "x.mp3.PART" for "x.mp3.part"). It is not ours to replace or remove, so
// nothing is written under that name and nothing there is discarded.
class PartNameTaken : public std::filesystem::filesystem_error {
 public:
  using std::filesystem::filesystem_error::filesystem_error;
};

// Copies `src` (a regular file of the library; a FIFO or a device fails at once) to the entry
// `part` of a device folder in chunks, hashing the source as it goes, then flushes the file to the
// medium. The part is created exclusively, never through a link; a leftover file or link of an
// interrupted run under exactly its name is removed first, anything else there throws
// PartNameTaken. `check` runs before every chunk (it throws to cancel); `on_bytes`
// gets the cumulative count after every chunk, its failures other than cancellation are logged
// and ignored. File-system errors propagate; a partly written part stays for the caller to
// remove.
CopyOutcome copy_to_part(const fs::Beneath::Folder& folder, const std::filesystem::path& src, const std::string& part,
                         const std::function<void(int64_t)>& on_bytes = {}, const std::function<void()>& check = {});

// A part written and read back: what the copy read of the source, and the size and SHA-256 of
// the part as the medium holds it.
struct WrittenPart {
  CopyOutcome copy;
  int64_t on_disk = 0;
  QString medium_sha;
};

// copy_to_part, then `after_write` (when given) with the part's path, then the part opened again
// by its name, so that what is checked is what a rename moves, and read back from the medium.
// The part stays for the caller to rename or remove, also when this throws.
WrittenPart write_part(const fs::Beneath::Folder& folder, const std::filesystem::path& src, const std::string& part,
                       const std::function<void(int64_t)>& on_bytes = {}, const std::function<void()>& check = {},
                       const std::function<void(const std::filesystem::path&)>& after_write = {});

// SHA-256 of an open device file as the medium holds it: its clean cached pages are dropped
// first, so that what a copy wrote and flushed is read back from the medium.
QString medium_sha(int fd, const std::filesystem::path& shown);

// Whether the device file holds `sha` (and `size`, when not negative); an empty `sha` checks the
// size alone. Only a regular file counts, never through a link. Throws
// std::filesystem::filesystem_error when the file cannot be read.
bool holds(const fs::Beneath::Folder& folder, const std::string& name, const QString& sha, int64_t size);
bool holds(const fs::Beneath& device, const std::filesystem::path& p, const QString& sha, int64_t size);

namespace detail {

// The file hash the plan and the execution use; replaceable so tests can count reads of file
// content. Returns the previous function; an empty function restores hash::sha256_file.
using FileHasher = std::function<QString(const std::filesystem::path&)>;
FileHasher set_file_hasher(FileHasher hasher);
QString hash_file(const std::filesystem::path& path);
// The same over an open file (the installed hasher, when there is one, gets `shown`).
QString hash_fd(int fd, const std::filesystem::path& shown);

// Transfer speed over a sliding time window. One run on one thread; not thread-safe.
// The result is not clamped: a cumulative count that falls (a retried file starting again from
// zero) gives a negative rate until the larger samples leave the window.
class RateMeter {
 public:
  explicit RateMeter(double window_s = 2.0, MonotonicClock clock = monotonic_seconds);
  // Adds the sample (now, max(0, done_bytes)) and returns bytes per second.
  double rate(int64_t done_bytes);
  size_t sample_count() const { return samples_.size(); }

 private:
  double window_s_;
  MonotonicClock clock_;
  std::deque<std::pair<double, int64_t>> samples_;
  double start_;
};

}  // namespace detail

}  // namespace corvalen::application
