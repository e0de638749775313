#pragma once
// A file's identity stamp: what changes whenever its bytes may have changed (size, modification
// and change times in nanoseconds, inode). A fingerprint taken of a file stays trusted while its
// stamp is the same; writing in place moves the modification and change times, replacing the file
// gives another inode, and resetting the modification time by hand still moves the change time.
// Where the medium's driver numbers files anew at each mount (mounts::keeps_file_numbers: FUSE,
// FAT, exFAT) the inode says nothing about a file once the medium was mounted again; there a
// stamp holds 0 in its place, so that it survives a remount, and rests on the size and the times.
#include <QString>
#include <cstdint>
#include <optional>

struct stat;

namespace corvalen {

namespace mounts {
class FileNumbers;
}

struct FileStamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t inode = 0;  // the signed 64-bit form of ino_t; 0 where the medium renumbers files
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a status read.
FileStamp stamp_of(const struct stat& st);
// The same, with the file number as `numbers` gives it (see mounts::FileNumbers).
FileStamp stamp_of(const struct stat& st, mounts::FileNumbers& numbers);

// The stamp of the file at `path` (links followed); absent when it cannot be examined or is no
// regular file.
std::optional<FileStamp> file_stamp(const QString& path);

}  // namespace corvalen
