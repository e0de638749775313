#pragma once
// The Linux drive source: mounts from <proc>/self/mountinfo, removability from sysfs, labels
// from <dev>/disk/by-label, sizes from statvfs. The three roots are parameters so that tests
// run on fixture trees.
#include "devices/discovery.h"
#include "util/mount_type.h"

#include <QString>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace corvalen::devices {

using MountEntry = mounts::MountEntry;

class LinuxDriveSource : public DriveSource {
 public:
  struct Roots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
  };
  LinuxDriveSource() = default;
  explicit LinuxDriveSource(Roots roots) : roots_(std::move(roots)) {}

  // The visible mounts, one per file system (bind mounts and over-mounted points dropped),
  // pseudo file systems left out, sorted by mount path. Throws when mountinfo can't be read.
  std::vector<MountEntry> mounts() const;
  std::vector<DriveEntry> drives() const override;
  DriveInfo drive_info(const QString& root) const override;

  // The drive type of one mount, or absent for a pseudo file system.
  std::optional<int> drive_type(const MountEntry& mount) const;

 private:
  QString block_name(const MountEntry& mount) const;
  QString label_of(const QString& block) const;
  Roots roots_;
};

// The mount that holds `folder` (an absolute path, links resolved): of the mounts in
// <proc>/self/mountinfo whose mount point is the folder itself or lies above it, the deepest, and
// of several on one point the last listed (the one on top). Absent when the table cannot be read
// or names no such mount (a process whose root is no mount point of its own).
std::optional<MountEntry> mount_of(const std::filesystem::path& folder,
                                   const std::filesystem::path& proc = std::filesystem::path("/proc"));
// The same from a table already read (the lines of one mountinfo, in their order).
std::optional<MountEntry> mount_of(const std::filesystem::path& folder, const std::vector<MountEntry>& table);

namespace detail {

// "\x20"-style escapes of udev link names decoded (UTF-8 bytes).
QString decode_label_escapes(std::string_view name);
}  // namespace detail

}  // namespace corvalen::devices
