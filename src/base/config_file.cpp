/*
 * Reads and rewrites the JSON settings file and turns its values into PyValue literals. A rewrite
 * goes through update_config, which takes a ConfigFileLock, reads the current map, hands it to the
 * callback, moves a damaged original aside and then replaces the file atomically. The lock pairs a
 * process-wide recursive mutex with an flock, and its thread-local depth and descriptor let nested
 * locks on one thread share what the outermost one acquired. A reader calling read_config on its
 * own takes no lock.
 */
#include "base/config_file.h"

#include "base/logging_setup.h"
#include "base/paths.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/seam.h"

#include <QDateTime>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace corvalen::config {

namespace stdfs = std::filesystem;

namespace {

Logger& log() { return get_log("config"); }

Seam<std::function<QDateTime()>>& clock_seam() {
  static Seam<std::function<QDateTime()>> s;
  return s;
}

QString stamp_now() {
  const auto clock = clock_seam().get();
  return (clock ? clock() : QDateTime::currentDateTime()).toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

// Moves a damaged config.json out of the way so that the next write does not silently drop the
// settings it held.
void keep_damaged_aside(const stdfs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as present and is
  // moved.
  if (!stdfs::exists(stdfs::symlink_status(path, ec))) return;
  const QString stamp = stamp_now();
  // A taken name gives EEXIST and the next suffix is tried: ".bad-<stamp>", then ".bad-<stamp>-2",
  // then "-3". Two damaged files within one second thus both survive.
  for (int n = 1;; ++n) {
    QString name = fs::from_path(path.filename()) + QStringLiteral(".bad-") + stamp;
    if (n > 1) name += QLatin1Char('-') + QString::number(n);
    const stdfs::path aside = path.parent_path() / fs::to_path(name);
    if (fs::rename_noreplace(path, aside, ec)) {
      log().warning("配置文件已损坏，原文件另存为 %s", fs::from_path(aside));
      return;
    }
    // Throwing here stops update_config before its write, so the damaged file keeps its place and
    // content.
    if (ec.value() != EEXIST) throw stdfs::filesystem_error("cannot keep damaged config aside", path, aside, ec);
  }
}

std::recursive_mutex g_config_mutex;
thread_local int t_lock_depth = 0;
thread_local int t_lock_fd = -1;

}  // namespace

ConfigFileLock::ConfigFileLock() : ConfigFileLock(paths::config_path()) {}

ConfigFileLock::ConfigFileLock(const stdfs::path& file) {
  g_config_mutex.lock();
  // A nested lock must stop here: flock on a second descriptor of the same file would wait for the
  // one this thread already holds.
  if (t_lock_depth++ > 0) return;
  try {
    stdfs::path lock_path = file;
    lock_path += ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Without a lock file, for instance in a read-only folder, only the mutex protects the cycle;
    // t_lock_fd stays -1 and the destructor skips the unlock.
    if (fd < 0) {
      log().debug("配置锁文件不可用: %s: %s", fs::from_path(lock_path), QString::fromUtf8(std::strerror(errno)));
      return;
    }
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    t_lock_fd = fd;
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the depth and the mutex are
    // undone by hand.
    --t_lock_depth;
    g_config_mutex.unlock();
    throw;
  }
}

ConfigFileLock::~ConfigFileLock() {
  if (--t_lock_depth == 0 && t_lock_fd >= 0) {
    ::flock(t_lock_fd, LOCK_UN);
    ::close(t_lock_fd);
    t_lock_fd = -1;
  }
  g_config_mutex.unlock();
}

ConfigRead read_config(const ReadOptions& options) {
  const stdfs::path path = options.path ? *options.path : paths::config_path();
  ConfigRead out;
  std::optional<std::string> bytes;
  try {
    bytes = fs::read_file_if_exists(path);
  } catch (const std::exception& e) {
    out.reason = error_message(e);
  }
  QString error;
  std::optional<Json> parsed;
  if (out.reason.isEmpty()) {
    // A missing file is not damage: the map is empty and nothing is logged.
    if (!bytes) return out;
    parsed = try_parse_json(*bytes, &error);
    if (!parsed) out.reason = error;
  }
  if (!out.reason.isEmpty()) {
    if (options.warn) log().warning("配置文件读取失败（按空处理）: %s: %s", fs::from_path(path), out.reason);
    out.damaged = true;
    return out;
  }
  // Valid JSON such as [1, 2] is marked damaged but leaves the reason empty, so neither the
  // warning nor report_damage fires.
  if (!parsed->is_object()) {
    out.damaged = true;
    return out;
  }
  out.map = std::move(*parsed);
  return out;
}

std::string config_bytes(const Json& map) {
  return dump_json(map, {.indent = 2, .ensure_ascii = false, .newline = "\r\n"}) + "\r\n";
}

void update_config(const std::function<void(Json& map)>& change, const std::optional<stdfs::path>& explicit_path,
                   const std::function<void(const stdfs::path& path, const QString& reason)>& report_damage) {
  const stdfs::path path = explicit_path ? *explicit_path : paths::config_path();
  // The lock file lies in this folder, which must exist before the lock is opened.
  if (explicit_path && !path.parent_path().empty()) stdfs::create_directories(path.parent_path());
  ConfigFileLock lock(path);
  ConfigRead current = read_config({.path = path, .warn = !report_damage});
  if (report_damage && !current.reason.isEmpty()) report_damage(path, current.reason);
  // If the callback throws, nothing has been renamed or written yet.
  change(current.map);
  if (!path.parent_path().empty()) stdfs::create_directories(path.parent_path());
  if (current.damaged) keep_damaged_aside(path);
  fs::write_file_atomic(path, config_bytes(current.map));
}

std::function<QDateTime()> set_clock(std::function<QDateTime()> clock) { return clock_seam().set(std::move(clock)); }

}  // namespace corvalen::config

namespace corvalen {

PyValue json_py_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return PyValue();
    case Json::value_t::boolean: return PyValue(v.get<bool>());
    case Json::value_t::number_integer: return PyValue(static_cast<long long>(v.get<int64_t>()));
    // Kept apart from the signed case: 18446744073709551615 cast to a signed 64-bit integer would
    // show as -1.
    case Json::value_t::number_unsigned: return PyValue(static_cast<unsigned long long>(v.get<uint64_t>()));
    case Json::value_t::number_float: return PyValue(v.get<double>());
    case Json::value_t::string: return PyValue(to_qstring(v));
    case Json::value_t::array: {
      PyValue::List items;
      for (const Json& e : v) items.push_back(json_py_value(e));
      return PyValue::list(std::move(items));
    }
    case Json::value_t::object: {
      PyValue::Dict items;
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(PyValue(it.key()), json_py_value(it.value()));
      return PyValue::dict(std::move(items));
    }
    default: return PyValue();
  }
}

}  // namespace corvalen
