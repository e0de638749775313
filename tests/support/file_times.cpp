/*
 * Reads and sets modification times as one nanosecond count; a failed system call fails the test
 * without stopping it.
 */
#include "support/file_times.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace corvalen::test {

int64_t mtime_ns(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void set_mtime_ns(const std::filesystem::path& path, int64_t ns) {
  // Split into seconds and remainder: 1'500'000'000 becomes 1 and 500'000'000.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace corvalen::test
