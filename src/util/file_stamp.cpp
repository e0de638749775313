/*
 * Builds stamps from stat results; the path overload runs stat itself and hands a regular file's
 * status to stamp_of.
 */
#include "util/file_stamp.h"

#include "util/mount_type.h"
#include "util/text.h"

#include <sys/stat.h>

namespace corvalen {

namespace {

// Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give 2,000,000,005.
int64_t nanoseconds(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + int64_t(t.tv_nsec); }

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{int64_t(st.st_size), nanoseconds(st.st_mtim), mounts::lasting_file_number(st),
                   nanoseconds(st.st_ctim)};
}

FileStamp stamp_of(const struct stat& st, mounts::FileNumbers& numbers) {
  return FileStamp{int64_t(st.st_size), nanoseconds(st.st_mtim), numbers.of(st), nanoseconds(st.st_ctim)};
}

std::optional<FileStamp> file_stamp(const QString& path) {
  struct stat st {};
  if (::stat(text::to_utf8(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

}  // namespace corvalen
