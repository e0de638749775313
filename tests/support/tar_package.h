#pragma once
// A gzip-compressed tar archive written from a list of entries, for the update package tests:
// folders, regular files, and the entries a safe package must not hold (links, special files,
// unsafe modes).
#include <archive_entry.h>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvalen::test {

struct TarEntry {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string content{};
  std::string link{};  // symlink target or hard link source
};

// Throws std::runtime_error when the archive cannot be written.
void make_tar(const std::filesystem::path& path, const std::vector<TarEntry>& entries);

}  // namespace corvalen::test
