#pragma once
// File-system helpers every layer shares: whole-file atomic writes (named temporary sibling,
// fsync, rename, folder fsync), renames that never replace, and the validator for names and
// paths read from devices and stored files.
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// Reads a whole file; throws std::filesystem::filesystem_error.
std::string read_file(const stdfs::path& path);
// Absent when the file does not exist; other failures throw. Files larger than `max_bytes`
// throw std::filesystem::filesystem_error with EFBIG.
std::optional<std::string> read_file_if_exists(const stdfs::path& path, size_t max_bytes = SIZE_MAX);

// Writes `<target><tmp_suffix>` (default "<name>.tmp"), flushes and fsyncs it, renames it over
// the target and fsyncs the folder. On failure the temporary file is removed and the target is
// untouched; throws std::filesystem::filesystem_error. With `mode`, the temporary file has exactly
// that mode from its creation on (a stale one is brought to it before anything is written).
void write_file_atomic(const stdfs::path& target, std::string_view bytes, const std::string& tmp_suffix = ".tmp",
                       std::optional<unsigned> mode = std::nullopt);
// Test seam: called with the temporary file and the target just before write_file_atomic renames;
// a non-zero errno it returns fails that rename as the system would. Returns the previous hook;
// an empty function removes it.
using RenameFault = std::function<int(const stdfs::path& from, const stdfs::path& to)>;
RenameFault set_atomic_rename_fault(RenameFault hook);

// For files that hold account data: a unique exclusive temporary sibling
// ("<name>.tmp-<pid>-<8 hex>", O_EXCL|O_NOFOLLOW, mode 0600 before anything is written), flushed
// and fsynced, renamed over the target, then the folder fsynced. A failure before the rename
// removes the temporary and leaves the target untouched; nothing after the rename fails.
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
