/*
 * Gives tests a table of drives, a clock they can move, and helpers that write a file and list a
 * tree. Both installed clock callbacks share one time through a pointer, so a single set() moves
 * both.
 */
#include "base/config_file.h"
#include "support/devices_support.h"

#include "devices/custom.h"
#include "util/fs.h"

#include <QDir>
#include <fstream>
#include <stdexcept>

namespace corvalen::test {

namespace stdfs = std::filesystem;

std::vector<devices::DriveEntry> FakeDriveSource::drives() const {
  if (fail) throw std::runtime_error("drive list unavailable");
  return entries;
}

devices::DriveInfo FakeDriveSource::drive_info(const QString& root) const {
  auto it = infos.find(root);
  // An unknown root gets a default DriveInfo, not an error.
  return it == infos.end() ? devices::DriveInfo{} : it->second;
}

DevicesClock::DevicesClock(QDateTime at) : at_(std::make_shared<QDateTime>(std::move(at))) {
  devices::detail::set_clock([at = at_] { return *at; });
  config::set_clock([at = at_] { return *at; });
}

DevicesClock::~DevicesClock() {
  // Clears the clocks rather than restoring earlier ones, so these objects must not be nested.
  devices::detail::set_clock({});
  config::set_clock({});
}

void DevicesClock::set(QDateTime at) { *at_ = std::move(at); }

void devices_write(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

QStringList devices_tree(const stdfs::path& root) {
  QStringList out;
  std::error_code ec;
  // Errors end the walk instead of throwing; a missing root gives an empty list.
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::from_path(it->path().lexically_relative(root)));
  out.sort();
  return out;
}

}  // namespace corvalen::test
