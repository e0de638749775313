#pragma once
// Fixtures of the device tests: a fake drive source, a fixed clock and small file helpers.
#include "devices/discovery.h"
#include "support/qt_print.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvalen::test {

// Drives from a table; each removable root is normally a temporary folder.
class FakeDriveSource : public devices::DriveSource {
 public:
  std::vector<devices::DriveEntry> entries;
  std::map<QString, devices::DriveInfo> infos;
  bool fail = false;
  std::vector<devices::DriveEntry> drives() const override;
  devices::DriveInfo drive_info(const QString& root) const override;
};

// A fixed clock behind the user-added device store's stamps; the system clock comes back when
// the object goes.
class DevicesClock {
 public:
  explicit DevicesClock(QDateTime at);
  ~DevicesClock();
  void set(QDateTime at);

 private:
  std::shared_ptr<QDateTime> at_;
};

void devices_write(const std::filesystem::path& p, const std::string& bytes = "x");
// Every entry below `root`, relative, sorted (for "nothing left behind" checks).
QStringList devices_tree(const std::filesystem::path& root);

}  // namespace corvalen::test
