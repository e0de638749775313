#pragma once
// A stand-in for a medium whose driver numbers its files anew at each mount, as FUSE drivers of
// exFAT do (a file numbered 6 comes back as 4, then as 75): the file system that holds the folder
// counts as `type` in the mount table, and each remount() shows every file on it under another
// number, as unplugging and plugging the medium in again does. The files and their times stay as
// they are. The mount table and the file numbers are as they were once the object goes.
#include "util/mount_type.h"

#include <QString>
#include <atomic>
#include <filesystem>
#include <memory>
#include <sys/types.h>

namespace corvalen::test {

class RenumberingMedium {
 public:
  explicit RenumberingMedium(const std::filesystem::path& folder, const QString& type = QStringLiteral("fuseblk"));
  ~RenumberingMedium();
  RenumberingMedium(const RenumberingMedium&) = delete;
  RenumberingMedium& operator=(const RenumberingMedium&) = delete;

  // The medium unplugged and plugged in again: its files have other numbers from now on.
  void remount();

 private:
  dev_t dev_ = 0;
  std::shared_ptr<std::atomic<int64_t>> mounts_ = std::make_shared<std::atomic<int64_t>>(0);
  mounts::detail::TypeSource previous_type_;
  mounts::detail::FileNumber previous_number_;
};

}  // namespace corvalen::test
