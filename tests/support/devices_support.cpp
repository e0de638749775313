#include "base/config_file.h"
#include "support/devices_support.h"

#include "devices/custom.h"
#include "util/fs.h"

#include <QDir>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace corvalen::test {

namespace stdfs = std::filesystem;

DevicesAppData::DevicesAppData() {
  if (qEnvironmentVariableIsSet("APPDATA")) old_ = qgetenv("APPDATA");
  qputenv("APPDATA", dir_.path().toUtf8());
}

DevicesAppData::~DevicesAppData() {
  if (old_)
    qputenv("APPDATA", *old_);
  else
    qunsetenv("APPDATA");
}

stdfs::path DevicesAppData::config() const {
  const stdfs::path dir = fs::to_path(dir_.path()) / "corvalen";
  stdfs::create_directories(dir);
  return dir / "config.json";
}

std::string DevicesAppData::read_config() const { return fs::read_file_if_exists(config()).value_or(std::string()); }

void DevicesAppData::write_config(const std::string& bytes) const { devices_write(config(), bytes); }

struct DevicesLogCapture::Handler : LogHandler {
  QString prefix;
  mutable std::mutex m;
  std::vector<LogRecord> got;
  void emit(const LogRecord& r) override {
    if (!r.logger.startsWith(prefix)) return;
    std::lock_guard lock(m);
    got.push_back(r);
  }
};

DevicesLogCapture::DevicesLogCapture(QString logger) : handler_(std::make_shared<Handler>()), old_level_(root_level()) {
  handler_->prefix = std::move(logger);
  set_root_level(DEBUG);
  add_handler(handler_);
}

DevicesLogCapture::~DevicesLogCapture() {
  remove_handler(handler_);
  set_root_level(old_level_);
}

std::vector<LogRecord> DevicesLogCapture::records() const {
  std::lock_guard lock(handler_->m);
  return handler_->got;
}

QStringList DevicesLogCapture::lines() const {
  QStringList out;
  for (const LogRecord& r : records()) out.push_back(level_name(r.level) + QLatin1Char(' ') + r.message);
  return out;
}

QStringList DevicesLogCapture::lines_at(int level) const {
  QStringList out;
  for (const LogRecord& r : records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

bool DevicesLogCapture::has(int level, const QString& message) const { return lines_at(level).contains(message); }

void DevicesLogCapture::clear() {
  std::lock_guard lock(handler_->m);
  handler_->got.clear();
}

std::vector<devices::DriveEntry> FakeDriveSource::drives() const {
  if (fail) throw std::runtime_error("drive list unavailable");
  return entries;
}

devices::DriveInfo FakeDriveSource::drive_info(const QString& root) const {
  auto it = infos.find(root);
  return it == infos.end() ? devices::DriveInfo{} : it->second;
}

DevicesClock::DevicesClock(QDateTime at) : at_(std::make_shared<QDateTime>(std::move(at))) {
  devices::detail::set_clock([at = at_] { return *at; });
  config::set_clock([at = at_] { return *at; });
}

DevicesClock::~DevicesClock() {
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
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::from_path(it->path().lexically_relative(root)));
  out.sort();
  return out;
}

}  // namespace corvalen::test
