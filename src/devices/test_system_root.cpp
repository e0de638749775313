/*
 * Builds the fixture's drive source and redirects mount point lookup to the same tree, both inside
 * one call_once, so drives and mounts come from one root.
 */
#include "devices/test_system_root.h"

#include "devices/layout.h"
#include "util/fs.h"

#include <QByteArray>

#include <memory>
#include <mutex>

namespace corvalen::devices {

namespace stdfs = std::filesystem;

const DriveSource* test_system_drive_source() {
  static std::once_flag once;
  static std::unique_ptr<LinuxDriveSource> source;
  std::call_once(once, [] {
    const QByteArray root = qgetenv(SYSTEM_ROOT_ENV);
    // Returning here still uses up the once flag, so setting the variable later in the process has
    // no effect.
    if (root.isEmpty()) return;
    const stdfs::path base = fs::to_path(QString::fromUtf8(root));
    source = std::make_unique<LinuxDriveSource>(LinuxDriveSource::Roots{base / "proc", base / "sys", base / "dev"});
    const stdfs::path mountinfo = base / "proc" / "self" / "mountinfo";
    set_mount_points_source([mountinfo] {
      auto text = fs::read_file_if_exists(mountinfo);
      return text ? detail::mount_points_from(*text) : std::vector<stdfs::path>{};
    });
  });
  return source.get();
}

}  // namespace corvalen::devices
