#pragma once
// A file's modification time in nanoseconds, read and set, for tests that change a file while
// keeping (or moving) its time.
#include <cstdint>
#include <filesystem>

namespace corvalen::test {

int64_t mtime_ns(const std::filesystem::path& path);
// Sets the modification time (the access time is left alone).
void set_mtime_ns(const std::filesystem::path& path, int64_t ns);

}  // namespace corvalen::test
