#pragma once
// A device folder for the visibility tests: a temporary folder that counts as a mounted volume
// (so its data folder is created inside it), a fixed clock for the time stamps, a capture of the
// visibility logger and small file helpers. Everything is restored and removed at the end.
#include "application/scenes/visibility_parked.h"
#include "devices/layout.h"
#include "support/log_capture.h"
#include "util/beneath.h"
#include "util/fs.h"
#include "util/json.h"

#include <QDateTime>
#include <QStringList>
#include <QTemporaryDir>
#include <filesystem>
#include <string>

namespace corvalen::test {

class VisibilityDevice {
 public:
  VisibilityDevice() { open(devices::resolved(std::filesystem::path(tmp.path().toStdString()))); }
  // The device folder below `base` (a small file system of a test's own, say).
  explicit VisibilityDevice(const std::filesystem::path& base) { open(base); }
  ~VisibilityDevice() {
    devices::set_mount_points_source(prev_mounts_);
    application::detail::set_clock(prev_clock_);
  }
  VisibilityDevice(const VisibilityDevice&) = delete;
  VisibilityDevice& operator=(const VisibilityDevice&) = delete;

  // 2026-12-19 14:05:09 UTC, the local time of every stamp under TZ=UTC.
  static QDateTime fixed_time() { return QDateTime(QDate(2026, 12, 19), QTime(14, 5, 9), Qt::UTC); }
  static constexpr const char* STAMP = "2026-12-19T14:05:09+00:00";

  std::filesystem::path data() const { return root / ".corvalen"; }
  // The device as the scene code takes it: the music directly in the root, the data folder in it.
  devices::DeviceFolders folders() const { return {root, data()}; }
  // The handle the program writes this device through.
  fs::Beneath io() const { return fs::Beneath(root); }
  std::filesystem::path at(const std::string& rel) const { return root / rel; }
  std::filesystem::path write(const std::string& rel, const std::string& bytes) const {
    const std::filesystem::path p = root / rel;
    std::filesystem::create_directories(p.parent_path());
    fs::write_file_atomic(p, bytes);
    return p;
  }
  std::filesystem::path write_data(const std::string& rel, const std::string& bytes) const {
    return write(".corvalen/" + rel, bytes);
  }
  // A playlist backup "<file>.json" with the given id, name and device names.
  void backup(const std::string& file, const Json& id, const std::string& name, const QStringList& device_names) const {
    Json tracks = Json::array();
    for (const QString& n : device_names) tracks.push_back(Json{{"device_name", n.toStdString()}});
    Json doc = {{"schema", 1}, {"id", id}, {"name", name}, {"tracks", tracks}};
    write_data("playlists/" + file + ".json", dump_json(doc));
  }
  static std::string read(const std::filesystem::path& p) { return fs::read_file(p); }
  bool exists(const std::string& rel) const {
    return std::filesystem::exists(std::filesystem::symlink_status(root / rel));
  }

  // Messages of the visibility logger at one level, in order.
  QStringList messages(int level) const {
    QStringList out;
    for (const LogRecord& r : log.of(QStringLiteral("corvalen.application.visibility"), level)) out << r.message;
    return out;
  }

  QTemporaryDir tmp;
  std::filesystem::path root;
  LogCapture log;

 private:
  void open(const std::filesystem::path& base) {
    root = base / "dev";
    std::filesystem::create_directories(root);
    prev_mounts_ = devices::set_mount_points_source([this] { return std::vector<std::filesystem::path>{"/", root}; });
    prev_clock_ = application::detail::set_clock([] { return fixed_time(); });
  }

  devices::MountPointsSource prev_mounts_;
  application::detail::Clock prev_clock_;
};

// Lines joined with CR LF or LF, for golden bytes.
inline std::string join_lines(std::initializer_list<const char*> lines, const char* newline) {
  std::string out;
  for (const char* line : lines) {
    if (!out.empty()) out += newline;
    out += line;
  }
  return out;
}

}  // namespace corvalen::test
