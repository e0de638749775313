#pragma once
// A file's identity stamp: what changes whenever its bytes may have changed (size, modification
// and change times in nanoseconds, inode). A fingerprint taken of a file stays trusted while its
// stamp is the same; writing in place moves the modification and change times, replacing the file
// gives another inode, and resetting the modification time by hand still moves the change time.
#include <QString>
#include <cstdint>
#include <optional>

struct stat;

namespace corvalen {

struct FileStamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t inode = 0;  // stored as the signed 64-bit form of ino_t
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a status read.
FileStamp stamp_of(const struct stat& st);

// The stamp of the file at `path` (links followed); absent when it cannot be examined or is no
// regular file.
std::optional<FileStamp> file_stamp(const QString& path);

}  // namespace corvalen
