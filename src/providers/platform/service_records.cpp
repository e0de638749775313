/*
 * Leaves a small JSON file on disk for each started server and, on a later run, uses those files
 * to stop servers whose starting program is gone. A process is identified by its pid together with
 * its start time from /proc, for the server and its owner alike. write_server_record stores both
 * pairs, remove_server_record forgets them, and stop_orphan_servers compares them with the
 * processes now running.
 */
#include "providers/platform/service_records.h"

#include "base/logging_setup.h"
#include "base/paths.h"
#include "providers/platform/service_launch.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/json.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace corvalen::providers::platform {

namespace stdfs = std::filesystem;

namespace {

Logger& log() { return get_log("platform"); }

stdfs::path records_dir() { return paths::data_dir() / SERVICE_RUN_DIR; }

stdfs::path record_path(const QString& log_name, int pid) {
  return records_dir() / (log_name.toStdString() + "-" + std::to_string(pid) + ".json");
}

// The record's number `key` when it is a whole number.
std::optional<long long> number(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// Whether `pid` is the process that started at `ticks`.
bool same_process(std::optional<long long> pid, std::optional<long long> ticks) {
  // Pid 1 and below are refused because stop_group negates the number: kill(-1) would signal every
  // process this user may signal, kill(0) the caller's own group. The upper bound makes the cast
  // to int exact.
  if (!pid || !ticks || *pid <= 1 || *pid > INT32_MAX) return false;
  const auto now = process_start_ticks(static_cast<int>(*pid));
  return now && static_cast<long long>(*now) == *ticks;
}

// The negative pid addresses a process group, so the server must have been started as the leader
// of its own. The wait ends as soon as the leader is gone, checked every 50 ms; SIGKILL follows
// only if it outlives `grace_s`.
void stop_group(int pid, double grace_s) {
  ::kill(-pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_s);
  while (process_start_ticks(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (process_start_ticks(pid)) ::kill(-pid, SIGKILL);
}

}  // namespace

std::optional<unsigned long long> process_start_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name in parentheses may itself hold spaces and brackets, so the last ")" is the one that
  // ends it: "(a) b) S 1" leaves " S 1".
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state (field 3) ... starttime (field 22).
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  fields >> state;
  // A zombie keeps its stat entry with the start time; counting it as running would make
  // stop_group wait out the whole grace time.
  if (state == "Z" || state == "X") return std::nullopt;
  std::string skip;
  for (int field = 4; field < 22; ++field) fields >> skip;
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

void write_server_record(const QString& log_name, int pid, int port) {
  try {
    const auto start = process_start_ticks(pid);
    const auto owner_start = process_start_ticks(static_cast<int>(::getpid()));
    if (!start || !owner_start) return;  // the server ended already: nothing to find later
    Json record = Json::object();
    record["pid"] = pid;
    record["start_ticks"] = static_cast<long long>(*start);
    record["port"] = port;
    record["owner_pid"] = static_cast<long long>(::getpid());
    record["owner_start_ticks"] = static_cast<long long>(*owner_start);
    fs::ensure_private_dir(records_dir(), true);
    fs::write_private_file_atomic(record_path(log_name, pid), dump_json(record));
  } catch (const std::exception& e) {
    log().warning("平台服务: 运行记录写入失败: %s", error_message(e));
  }
}

void remove_server_record(const QString& log_name, int pid) { ::unlink(record_path(log_name, pid).c_str()); }

int stop_orphan_servers(const QString& log_name, double grace_s) {
  const std::string prefix = log_name.toStdString() + "-";
  std::vector<stdfs::path> files;
  std::error_code ec;
  // Paths are collected first, so the unlinking below does not change a folder still being read. A
  // missing folder sets `ec` and the result is 0.
  for (stdfs::directory_iterator it(records_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && it->path().extension() == ".json") files.push_back(it->path());
  }
  int stopped = 0;
  for (const stdfs::path& file : files) {
    std::optional<Json> record;
    try {
      if (const auto bytes = fs::read_file_if_exists(file, 4096, false)) record = try_parse_json(*bytes);
    } catch (const std::exception&) {
      // An unreadable record names nothing that could be stopped safely.
    }
    if (record && record->is_object() &&
        same_process(number(*record, "owner_pid"), number(*record, "owner_start_ticks")))
      continue;  // its program still runs and stops it itself
    // A pid now used by another process has a different start time: nothing is signalled then, and
    // only the file goes. The same holds for an unreadable record.
    const std::optional<long long> pid = record ? number(*record, "pid") : std::nullopt;
    if (record && same_process(pid, number(*record, "start_ticks"))) {
      log().warning("平台服务: 停止上次运行遗留的内置服务 pid=%s port=%s", *pid, number(*record, "port").value_or(0));
      stop_group(static_cast<int>(*pid), grace_s);
      ++stopped;
    }
    ::unlink(file.c_str());
  }
  return stopped;
}

}  // namespace corvalen::providers::platform
