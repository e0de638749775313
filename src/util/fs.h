#pragma once
// File-system helpers every layer shares: whole-file atomic writes (a unique temporary sibling,
// fsync, rename, folder fsync), renames that never replace, reads that open regular files only,
// names that fit the file system's limit, the durability steps routed through one recording
// seam, and the validator for names and paths read from devices and stored files.
#include <QString>
#include <QStringList>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

namespace corvalen::fs {

namespace stdfs = std::filesystem;

// The one conversion between a path text and a path: UTF-8 bytes both ways.
stdfs::path to_path(const QString& s);
QString from_path(const stdfs::path& p);

// Path texts for code that keeps paths as QString ("/" separates): the last component (empty for a
// text that ends in "/"), the folder that holds it ("." when there is none, "/" at the root), and
// a folder joined with a relative name (the name alone for an empty folder).
QString file_name_of(const QString& path);
QString parent_of(const QString& path);
QString join(const QString& dir, const QString& name);
// Whether a regular file (links followed) is at the path text; any failure answers false.
bool regular_file_exists(const QString& path);

// A file descriptor that is closed on every way out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The errno a read reports for something that is not a regular file (a FIFO, a device, a
// socket, a folder): such a file is never waited on.
inline constexpr int NOT_REGULAR = EINVAL;
// Throws the failure for a path that is not a regular file.
[[noreturn]] void throw_not_regular(const stdfs::path& path);
// Opens a regular file for reading without ever waiting: O_NONBLOCK (a FIFO answers at once),
// then fstat, and anything but a regular file is refused with NOT_REGULAR. Without `follow_links`
// a final link is refused as well (ELOOP). `size`, when given, gets the file's size as that fstat
// saw it. Throws std::filesystem::filesystem_error.
UniqueFd open_regular(const stdfs::path& path, bool follow_links = true, int64_t* size = nullptr);
// The same relative to an open folder (`name` is one component or a relative path).
UniqueFd open_regular_at(int dir_fd, const std::string& name, const stdfs::path& shown, bool follow_links = false,
                         int64_t* size = nullptr);

// Reads a whole regular file; throws std::filesystem::filesystem_error.
std::string read_file(const stdfs::path& path);
// Absent when the file does not exist; other failures throw, a FIFO or another special file
// among them (and, without `follow_links`, a final link: ELOOP). Files larger than `max_bytes`
// throw std::filesystem::filesystem_error with EFBIG.
std::optional<std::string> read_file_if_exists(const stdfs::path& path, size_t max_bytes = SIZE_MAX,
                                               bool follow_links = true);
// The rest of an open file, up to `max_bytes` (EFBIG beyond).
std::string read_all(int fd, const stdfs::path& shown, size_t max_bytes = SIZE_MAX);

// ---- names ----

// The longest file name, in bytes, Linux file systems take.
inline constexpr int NAME_MAX_BYTES = 255;
// `name` when its UTF-8 form with `room` more bytes fits NAME_MAX_BYTES; otherwise the name cut
// at a character boundary, followed by "~" and 8 hex digits of the SHA-256 of the whole name,
// then its extension (kept when it is short). The same name always gives the same result.
QString fit_name(const QString& name, int room = 0);

// ---- durability steps ----

// The steps that make a file survive an unplug. Every writer of the program routes them
// through one place, so that a test can record their order.
enum class IoStep { WRITE, FSYNC, READ_BACK, RENAME, SYNC_DIR };
struct IoEvent {
  IoStep step = IoStep::WRITE;
  std::string name;  // the file (or folder) the step is about: its last component
  std::string to{};  // RENAME: the new name
  bool operator==(const IoEvent&) const = default;
};
// Test seam: receives every step after it succeeded. Returns the previous recorder; an empty
// function records nothing.
using IoRecorder = std::function<void(const IoEvent&)>;
IoRecorder set_io_recorder(IoRecorder recorder);
void record_io(IoStep step, const stdfs::path& name, const stdfs::path& to = {});
// fsync of a file and of a folder (an open descriptor), recorded; a file system that cannot
// sync (EINVAL, EROFS) counts as done. The errno of a failure, else 0.
int fsync_fd(int fd, const stdfs::path& shown);
int fsync_dir_fd(int dir_fd, const stdfs::path& shown);
// Calls `fn` with the name of each entry of the folder open as `dir_fd` ("." and ".." among
// them), in the order the folder lists them, until it returns false. The listing goes through a
// handle of its own, so `dir_fd` and its offset stay as they are. The errno of a folder that
// cannot be listed, else 0.
int each_entry_name(int dir_fd, const std::function<bool(const char* name)>& fn);
// renameat2 relative to two open folders, recorded; `flags` 0 or RENAME_NOREPLACE. The errno
// of a failure, else 0. File systems without RENAME_NOREPLACE fall back to link-then-unlink.
int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags,
              const stdfs::path& shown_from, const stdfs::path& shown_to);

// ---- whole-file writes ----

// Writes a unique temporary sibling ("<name>.tmp-<pid>-<8 hex>", O_CREAT|O_EXCL|O_NOFOLLOW, so a
// name planted in the folder is never written through), flushes and fsyncs it, renames it over
// the target and fsyncs the folder. On failure the temporary file is removed and the target is
// untouched; throws std::filesystem::filesystem_error.
void write_file_atomic(const stdfs::path& target, std::string_view bytes);
// The same in the open folder `dir_fd` (O_RDONLY|O_DIRECTORY), for `name` (one component);
// `shown` is the target's full path for messages. `before_rename` runs right before the rename
// (and may throw). The file's mode is `mode` (less the umask). With `noreplace` an existing
// target stays and the answer is false (the temporary is removed). The folder is not synced.
bool write_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes, const stdfs::path& shown,
                          mode_t mode = 0644, const std::function<void()>& before_rename = {}, bool noreplace = false);
// Removes from the open folder `dir_fd` the temporaries an atomic write of any file left there
// ("<name>.tmp-<pid>-<8 hex>", regular files) whose process has ended (a crash, a power cut): no
// write of their file may come to clear them. A live process's temporary stays. Best effort.
void remove_dead_temporaries_in(int dir_fd);
// Test seam: called with the temporary file and the target just before an atomic write renames;
// a non-zero errno it returns fails that rename as the system would. Returns the previous hook;
// an empty function removes it.
using RenameFault = std::function<int(const stdfs::path& from, const stdfs::path& to)>;
RenameFault set_atomic_rename_fault(RenameFault hook);

// A new file at `target` for writing (O_CREAT|O_EXCL|O_NOFOLLOW): whatever holds the name (a file,
// a link) is removed first, never written through.
UniqueFd create_replacing(const stdfs::path& target, mode_t mode = 0644);

// For files that hold account data: as write_file_atomic, with mode 0600 set before anything is
// written; nothing after the rename fails (a folder that cannot be synced is no failure).
void write_private_file_atomic(const stdfs::path& target, std::string_view bytes);

// The same write with another final mode (set on the temporary before anything is written into
// it), and optionally a temporary named ".<name>.<pid>-<8 hex>.tmp", which no lookup by the
// name's prefix ever takes for the file itself.
struct ExclusiveWriteOptions {
  unsigned mode = 0600;
  bool hidden_temporary = false;
};
void write_exclusive_file_atomic(const stdfs::path& target, std::string_view bytes,
                                 const ExclusiveWriteOptions& options);

// A folder for account data: created with mode 0700 (missing parents as usual) when absent.
// With `tighten_existing`, an existing folder of ours loses its group and other bits as well.
void ensure_private_dir(const stdfs::path& dir, bool tighten_existing = false);

// One mutex per file (by absolute path) for read-change-write cycles inside the process.
std::mutex& file_mutex(const stdfs::path& path);

// fsync of a folder, so that a rename in it survives an unplug. Failures are ignored where the
// file system cannot sync folders (EINVAL); others throw.
void fsync_dir(const stdfs::path& dir);

// rename(2) that fails with EEXIST instead of replacing an existing target.
bool rename_noreplace(const stdfs::path& from, const stdfs::path& to, std::error_code& ec);
void rename_noreplace(const stdfs::path& from, const stdfs::path& to);

// The shared validator for names read from a device or a stored file: a non-empty relative name
// without NUL, without "." or ".." components, without empty components, without a drive
// ("C:") and not absolute; "/" and "\" both count as separators.
bool is_safe_relative_name(const QString& name);
// One safe path component (no separator at all), such as a playlist id that becomes a file name.
bool is_safe_component(const QString& name);

// True when `target`, with every existing symlink resolved, lies inside `root` (also resolved).
bool is_within(const stdfs::path& root, const stdfs::path& target);
// `root / name` when the name is safe and the result stays inside the root; absent otherwise.
std::optional<stdfs::path> safe_join(const stdfs::path& root, const QString& name);

// errno-style classification of a status query: "absent" is ENOENT, ENOTDIR, ENAMETOOLONG,
// ENOMEDIUM; anything else is a failure.
bool is_absent_error(const std::error_code& ec);

}  // namespace corvalen::fs
