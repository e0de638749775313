#pragma once
// config.json, the one settings file in the data folder. Each key belongs to one owner, which
// reads it tolerantly and rewrites only its own keys; every owner writes the file in one layout
// (indent 2, non-ASCII kept, CR LF, final CR LF) through update_config, under ConfigFileLock.
#include "util/json.h"
#include "util/repr.h"

#include <QDateTime>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>

namespace corvalen::config {

// Serialises read-modify-write cycles of config.json: a lock inside the process and flock on
// "config.json.lock" beside the file between processes. Re-entrant on one thread. Every writer
// of config.json takes it around its read and its write.
class ConfigFileLock {
 public:
  ConfigFileLock();
  // The lock of a settings file at another place ("<file>.lock" beside it).
  explicit ConfigFileLock(const std::filesystem::path& file);
  ~ConfigFileLock();
  ConfigFileLock(const ConfigFileLock&) = delete;
  ConfigFileLock& operator=(const ConfigFileLock&) = delete;
};

struct ConfigRead {
  Json map = Json::object();
  bool damaged = false;  // the file exists but was unreadable, not JSON or not an object
  QString reason;        // why it could not be read or parsed; empty for a value that is not an object
};

struct ReadOptions {
  std::optional<std::filesystem::path> path;  // absent: the default config.json (paths::config_path)
  bool warn = true;                           // false: the caller reports a failure in its own words
};

// The whole configuration map. A missing file gives an empty map; an unreadable or damaged one
// gives an empty map marked damaged, with one WARNING "配置文件读取失败（按空处理）: <path>: <reason>".
ConfigRead read_config(const ReadOptions& options = {});

// The file's bytes for a map, in the one layout every owner writes.
std::string config_bytes(const Json& map);

// One read-modify-write under the lock: reads the map, lets `change` edit it, and writes it back
// atomically. A damaged file is first renamed aside as "config.json.bad-<stamp>" (never replaced).
// Throws std::system_error (or std::filesystem::filesystem_error) when the write fails; the file
// keeps its old bytes then.
// `path` names another settings file; its folder is created when missing. `report_damage`, when
// given, reports a file that could not be read or parsed (with the reason) in the owner's own words,
// in place of the WARNING above.
void update_config(
    const std::function<void(Json& map)>& change, const std::optional<std::filesystem::path>& path = std::nullopt,
    const std::function<void(const std::filesystem::path& path, const QString& reason)>& report_damage = {});

// Replaces the clock that stamps the name of a damaged file kept aside (tests); returns the
// previous one; an empty function restores the system clock.
std::function<QDateTime()> set_clock(std::function<QDateTime()> clock);

}  // namespace corvalen::config

namespace corvalen {
using config::ConfigFileLock;
// A stored JSON value as the literal warnings show (None, True, 'text', [..], {..}).
PyValue json_py_value(const Json& v);
}  // namespace corvalen
