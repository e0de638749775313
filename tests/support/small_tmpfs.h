#pragma once
// A tmpfs of a few hundred KiB mounted on a temporary folder for the object's life, so that a
// write really fails with ENOSPC. Mounting needs root (as in CI); active() is false otherwise and
// the test skips with reason().
#include <QTemporaryDir>

#include <cstddef>
#include <filesystem>
#include <string>

namespace corvalen::test {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::size_t bytes = 256 * 1024);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool active() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  std::filesystem::path root() const;

 private:
  QTemporaryDir dir_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace corvalen::test
