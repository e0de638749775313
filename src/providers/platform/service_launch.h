#pragma once
// Running the local API servers as child processes: where the shipped runtime is (the Node.js
// executable and each server's entry script), how a server is started (directly, its own process
// group, standard input from the null device, output into its service log, no other descriptor),
// and the service logs themselves (place, rotation, the header of each start).
#include "util/process.h"

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvalen::providers::platform {

// The folder below the data folder with what a running server of ours leaves: its record and the
// watch script.
inline constexpr const char* SERVICE_RUN_DIR = "service-run";

// A service log larger than this is rotated when its service is next started.
inline constexpr long long LOG_ROTATE_BYTES = 5242880;

inline constexpr const char* NODE_CANDIDATES[] = {"runtime/node/node.exe", "runtime/node/bin/node",
                                                  "runtime/node/node"};
inline constexpr const char* NETEASE_PACKAGE_ENTRY =
    "runtime/api-enhanced/node_modules/@neteasecloudmusicapienhanced/api/app.js";
inline constexpr const char* NETEASE_VENDOR_ENTRY =
    "vendor/api-enhanced/node_modules/@neteasecloudmusicapienhanced/api/app.js";
// Below "<root>/node_modules/": a scope folder ("@..."), then this.
inline constexpr const char* QQ_ENTRY_IN_SCOPE = "qq-music-api/dist/src/app.js";
inline constexpr const char* QQ_PACKAGE_MODULES = "runtime/qq-api/node_modules";
inline constexpr const char* QQ_VENDOR_MODULES = "vendor/qq-api/node_modules";

// Where the shipped runtime may lie: the running executable's folder and, in a development build,
// the checkout it was built from. Never every ancestor folder: a "runtime" folder planted higher
// up would be run.
struct RuntimeLocations {
  std::filesystem::path executable_dir;
  std::optional<std::filesystem::path> checkout;
};
RuntimeLocations runtime_locations();

// The first location that holds a folder "runtime"; absent when none does.
std::optional<std::filesystem::path> package_root();
// The shipped Node.js executable, else "node" on the search path; absent when there is neither.
std::optional<std::filesystem::path> find_node();
// The first existing regular file of <package root>/<package_rel> and <checkout>/<vendor_rel>.
std::optional<std::filesystem::path> find_entry(const std::string& package_rel, const std::string& vendor_rel);
std::optional<std::filesystem::path> find_app();
// The QQ Music server's entry below any scope folder of its node_modules (scopes in name order).
std::optional<std::filesystem::path> find_qq_app();

// The open service log a running server writes into. The program writes only the header.
class ServiceLog {
 public:
  explicit ServiceLog(int fd) : fd_(fd) {}
  ~ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The log file of a service: "<log_name>.log" in <data folder>/logs, or where
// CORVALEN_PLATFORM_LOG points (a folder: the file in it; anything else: that file).
std::filesystem::path service_log_path(const QString& log_name);
// Opens the log for appending (mode 0600, a missing folder made 0700), rotating it first when it
// is larger than LOG_ROTATE_BYTES, and writes the header of this start ("\n=== <local time>
// <label>服务启动 ===\n"). Never throws: a failure logs a WARNING and gives none, and the server
// then writes to the null device.
std::shared_ptr<ServiceLog> open_service_log(const QString& log_name, const QString& label);

// One start combination: its label and where each stream goes.
struct StartCombination {
  QString label;
  process::Stdio in, out, err;
};
// The combinations to try for an output destination (a log descriptor, or -1 for the null
// device). On Linux there is one, "默认".
std::vector<StartCombination> popen_attempts(int stream_fd);
// One line describing this process's own standard streams and executable.
QString stdio_diag();
// Starts the server through the combinations in order; throws the last attempt's
// std::system_error when every one failed. `stdin_fd` >= 0 becomes the child's standard input
// instead of the null device.
std::shared_ptr<process::ChildProcess> spawn_service(const std::vector<std::string>& argv,
                                                     const std::filesystem::path& cwd,
                                                     const std::vector<std::string>& env, int stream_fd,
                                                     int stdin_fd = -1);

// A pipe that ties a server to this program's life: its read end is the server's standard input,
// its write end is held here only (close-on-exec, never given to a child). However this program
// ends, even by SIGKILL, the kernel closes the write end; the server's watch script (below) sees
// its input end and exits at once.
class LifeLine {
 public:
  LifeLine();  // throws std::system_error when no pipe can be made
  ~LifeLine();
  LifeLine(const LifeLine&) = delete;
  LifeLine& operator=(const LifeLine&) = delete;
  // The end for the child's standard input; closed here once the child holds it.
  int child_end() const { return read_fd_; }
  void child_started();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// The watch script every server of ours runs first ("node --require <it> <entry>"): it ends the
// server when its standard input ends. Written (0600) into <data folder>/service-run.
std::filesystem::path life_watch_script();

namespace detail {
// Replaces where the runtime is looked for (tests); an empty function restores the real places.
std::function<RuntimeLocations()> set_runtime_locations(std::function<RuntimeLocations()> locations);
}  // namespace detail

}  // namespace corvalen::providers::platform
