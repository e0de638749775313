#pragma once
// Device folders for layout, manifest and backup tests: a temporary tree whose folders can be
// declared mount points, a switchable write check for volume roots, a log capture and small
// file helpers. Everything is restored and removed when the fixture ends.
#include "devices/layout.h"
#include "support/build_paths.h"
#include "support/log_capture.h"
#include "util/fs.h"

#include <QTemporaryDir>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace corvalen::test {

namespace stdfs = std::filesystem;

class DeviceTree {
 public:
  DeviceTree() {
    root = devices::resolved(stdfs::path(tmp.path().toStdString()));
    // Workers of a window read the mount points while the test declares more volumes.
    prev_mounts = devices::set_mount_points_source([this] {
      std::lock_guard lock(mounts_mutex_);
      return mounts_;
    });
    prev_check = devices::set_write_check([this](const stdfs::path& p) {
      for (const auto& ro : refused)
        if (ro == p) return false;
      return true;
    });
  }
  ~DeviceTree() {
    devices::set_mount_points_source(prev_mounts);
    devices::set_write_check(prev_check);
  }
  DeviceTree(const DeviceTree&) = delete;
  DeviceTree& operator=(const DeviceTree&) = delete;

  // A folder below the temporary root that counts as a mounted volume.
  stdfs::path volume(const std::string& name) {
    stdfs::path v = root / name;
    stdfs::create_directories(v);
    std::lock_guard lock(mounts_mutex_);
    mounts_.push_back(v);
    return v;
  }
  static stdfs::path dir(const stdfs::path& p) {
    stdfs::create_directories(p);
    return p;
  }
  static void write(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    fs::write_file_atomic(p, bytes);
  }
  static std::string read(const stdfs::path& p) { return fs::read_file(p); }
  // The names in a folder, sorted (an atomic write leaves only its target behind).
  static QStringList names(const stdfs::path& dir) {
    QStringList out;
    for (const auto& e : stdfs::directory_iterator(dir)) out << fs::from_path(e.path().filename());
    out.sort();
    return out;
  }
  static QString q(const stdfs::path& p) { return fs::from_path(p); }

  QTemporaryDir tmp;
  stdfs::path root;
  std::vector<stdfs::path> refused;  // folders the write check refuses
  LogCapture log;

 private:
  std::mutex mounts_mutex_;
  std::vector<stdfs::path> mounts_{stdfs::path("/")};
  devices::MountPointsSource prev_mounts;
  devices::WriteCheck prev_check;
};

// The bytes of a file below tests/data.
inline std::string layout_test_data(const std::string& name) {
  return fs::read_file(stdfs::path(test_data_dir()) / name);
}

}  // namespace corvalen::test
