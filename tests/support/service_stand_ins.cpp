#include "support/service_stand_ins.h"
#include "support/build_paths.h"

#include "providers/platform/service_launch.h"
#include "util/fs.h"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <fstream>
#include <thread>
#include <stdexcept>

namespace corvalen::test {

namespace stdfs = std::filesystem;

namespace {

// The entry is one JavaScript statement that passes the settings path and the identity to the
// shared script. Json::dump quotes and escapes each string, so a path with a quote or backslash in
// it remains a valid literal.
void write_entry(const stdfs::path& entry, const stdfs::path& settings, const std::string& identity) {
  stdfs::create_directories(entry.parent_path());
  const std::string script = test_data_dir() + "/service_stand_in/stand_in.js";
  fs::write_file_atomic(entry, "require(" + Json(script).dump() + ")(" + Json(settings.string()).dump() + ", " +
                                   Json(identity).dump() + ");\n");
}

}  // namespace

ServiceStandIns::ServiceStandIns() {
  if (!dir_.isValid()) throw std::runtime_error("cannot create the fixture package root");
  stdfs::create_directories(root() / "records");
  settings_["record_dir"] = (root() / "records").string();
  write_settings();
  write_entry(netease_entry(), root() / "stand-in.json", "netease");
  write_entry(qq_entry(), root() / "stand-in.json", "qq");
  // The lookup holds its own copy of the root path, not a reference to this object. It is replaced
  // last, so a constructor that throws earlier leaves the lookup as it was.
  auto previous = providers::platform::detail::set_runtime_locations([r = root()] {
    return providers::platform::RuntimeLocations{r, std::nullopt};
  });
  restore_ = [previous] { providers::platform::detail::set_runtime_locations(previous); };
}

ServiceStandIns::~ServiceStandIns() {
  restore_();
  // The records are still readable here, because dir_ removes the folder only after the
  // destructor's body has run.
  for (const char* identity : {"netease", "qq"}) {
    for (const Json& r : records(identity)) {
      const int pid = r.value("pid", 0);
      // A record without a pid reads as 0, and kill with 0 would signal the test's own process
      // group.
      if (pid > 0 && process_alive(pid)) ::kill(pid, SIGKILL);
    }
  }
}

stdfs::path ServiceStandIns::root() const { return fs::to_path(dir_.path()); }

stdfs::path ServiceStandIns::netease_entry() const { return root() / providers::platform::NETEASE_PACKAGE_ENTRY; }

stdfs::path ServiceStandIns::qq_entry() const {
  return root() / providers::platform::QQ_PACKAGE_MODULES / "@stand-in" / providers::platform::QQ_ENTRY_IN_SCOPE;
}

void ServiceStandIns::set(const std::string& identity, const StandInMode& mode) {
  // The new entry replaces the earlier one instead of merging with it, so a default StandInMode
  // clears an exit_code set before. Only values that differ from the defaults are written.
  Json m = Json::object();
  if (mode.ready_after_ms) m["ready_after_ms"] = *mode.ready_after_ms;
  if (mode.exit_code) m["exit_code"] = *mode.exit_code;
  if (!mode.listen) m["listen"] = false;
  if (mode.ignore_sigterm) m["ignore_sigterm"] = true;
  if (!mode.answer_as.empty()) m["answer_as"] = mode.answer_as;
  settings_[identity] = std::move(m);
  write_settings();
}

void ServiceStandIns::write_settings() const { fs::write_file_atomic(root() / "stand-in.json", settings_.dump()); }

std::vector<Json> ServiceStandIns::records(const std::string& identity) const {
  std::vector<std::pair<stdfs::file_time_type, Json>> found;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(root() / "records", ec)) {
    const std::string name = e.path().filename().string();
    // The length is checked before the suffix is cut, since size() - 5 would wrap round on a
    // shorter name. The prefix test also leaves out the mute- files kept in the same folder.
    if (name.rfind(identity + "-", 0) != 0 || name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    // A file that has vanished or does not parse is left out rather than failing the test.
    const std::optional<Json> doc = try_parse_json(fs::read_file_if_exists(e.path()).value_or(""));
    if (doc) found.emplace_back(stdfs::last_write_time(e.path(), ec), *doc);
  }
  // Only the file times are compared, so records with equal times come in no fixed order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

void ServiceStandIns::mute(int pid) const {
  fs::write_file_atomic(root() / "records" / ("mute-" + std::to_string(pid)), "");
}

stdfs::path ServiceStandIns::install_program() const {
  const stdfs::path target = root() / "corvalen";
  std::error_code ec;
  stdfs::create_hard_link(built_program_path(), target, ec);  // same file system: no 80 MB copy
  if (ec) stdfs::copy_file(built_program_path(), target, stdfs::copy_options::overwrite_existing);
  return target;
}

bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter follows the program name, which is in parentheses and may itself hold spaces
  // or parentheses. In "42 (a) b) S 1" the last ')' is the one that counts, and the state S stands
  // two places after it.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

bool wait_until_gone(int pid, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  // The process is looked at before the clock, so even a time-out of 0 gives one real check. An
  // ended child that was not yet waited for is a zombie and counts as gone.
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<int> wait_for_server_records(const stdfs::path& data_dir, const std::string& log_name, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    std::vector<int> pids;
    std::error_code ec;
    // Until the folder exists the error code makes this an empty listing, and the next round tries
    // again.
    for (const auto& e : stdfs::directory_iterator(data_dir / "service-run", ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(log_name + "-", 0) != 0 || e.path().extension() != ".json") continue;
      const std::optional<Json> doc = try_parse_json(fs::read_file_if_exists(e.path()).value_or(""));
      if (doc && doc->contains("pid")) pids.push_back((*doc)["pid"].get<int>());
    }
    if (!pids.empty() || std::chrono::steady_clock::now() > deadline) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<int> open_descriptors(int pid) {
  std::vector<int> out;
  std::error_code ec;
  // A process that does not exist gives an empty list. For the caller's own id, the list includes
  // the descriptor this listing itself has open.
  for (const auto& e : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out.push_back(std::stoi(e.path().filename().string()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvalen::test
