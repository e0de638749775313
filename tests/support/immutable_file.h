#pragma once
// Marks a file immutable (chattr +i) for the object's life, so that renaming over it or deleting
// it fails even for root, where mode bits do not. active() is false where the file system or the
// privileges do not allow the flag; tests then skip.
#include <filesystem>

namespace corvalen::test {

class ImmutableFile {
 public:
  explicit ImmutableFile(std::filesystem::path path);
  ~ImmutableFile();
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool active() const { return active_; }

 private:
  std::filesystem::path path_;
  bool active_ = false;
};

}  // namespace corvalen::test
