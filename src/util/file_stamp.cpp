#include "util/file_stamp.h"

namespace corvalen::fs {

namespace {

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{.size = static_cast<int64_t>(st.st_size),
                   .mtime_ns = ns_of(st.st_mtim),
                   .inode = static_cast<int64_t>(st.st_ino),
                   .ctime_ns = ns_of(st.st_ctim)};
}

std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

}  // namespace corvalen::fs
