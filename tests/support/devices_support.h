#pragma once
// Fixtures of the device tests: a private APPDATA, a log capture, a fake drive source and
// small file helpers.
#include "devices/discovery.h"
#include "base/logging_setup.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvalen::test {

// Points APPDATA at a fresh temporary folder for the object's life.
class DevicesAppData {
 public:
  DevicesAppData();
  ~DevicesAppData();
  std::filesystem::path config() const;  // <APPDATA>/corvalen/config.json (folder created)
  std::string read_config() const;
  void write_config(const std::string& bytes) const;

 private:
  QTemporaryDir dir_;
  std::optional<QByteArray> old_;
};

// Collects the records of one logger (prefix match on the name) from DEBUG up.
class DevicesLogCapture {
 public:
  explicit DevicesLogCapture(QString logger = QStringLiteral("corvalen.device"));
  ~DevicesLogCapture();
  std::vector<LogRecord> records() const;
  // "LEVEL message" of every record, in order.
  QStringList lines() const;
  QStringList lines_at(int level) const;
  bool has(int level, const QString& message) const;
  void clear();

 private:
  struct Handler;
  std::shared_ptr<Handler> handler_;
  int old_level_;
};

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

#include <ostream>
// Readable QString values in test failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
