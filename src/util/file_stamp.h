#pragma once
// The identity stamp of a file: size, modification time, inode and change time. Every write,
// truncation, replacement, rename over it or change of its times or permissions gives another
// stamp (the change time cannot be set back), so a fingerprint taken of a file is trusted while
// its stamp is the same and taken again as soon as it differs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace corvalen::fs {

struct FileStamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t inode = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st);
// The stamp of the regular file at `path` (links followed); absent when there is none, it is no
// regular file or its status cannot be read.
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path);

}  // namespace corvalen::fs
