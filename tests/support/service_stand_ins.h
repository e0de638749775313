#pragma once
// A fixture package root for the local service managers: both server entries are stand-ins of
// ours (tests/data/service_stand_in/stand_in.js, run by the system Node.js) that listen where PORT
// and HOST say, record their argument list, working folder and environment, and misbehave on
// request. While the object lives, the managers look for the runtime in this root only.
#include "util/json.h"

#include <QTemporaryDir>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvalen::test {

struct StandInMode {
  std::optional<int> ready_after_ms{};  // answers 503 until then
  std::optional<int> exit_code{};       // exits at once with this code
  bool listen = true;                   // false: runs without listening
  bool ignore_sigterm = false;
  std::string answer_as{};  // "netease", "qq" or "none" (404 everywhere); empty: its own identity
};

class ServiceStandIns {
 public:
  ServiceStandIns();
  ~ServiceStandIns();  // restores the runtime places; kills a recorded stand-in still alive
  ServiceStandIns(const ServiceStandIns&) = delete;
  ServiceStandIns& operator=(const ServiceStandIns&) = delete;

  std::filesystem::path root() const;
  std::filesystem::path netease_entry() const;
  std::filesystem::path qq_entry() const;
  // The behaviour of "netease" or "qq" at its next start.
  void set(const std::string& identity, const StandInMode& mode);
  // What each started stand-in recorded, oldest first.
  std::vector<Json> records(const std::string& identity) const;
  // From now on the running stand-in with this id answers 404 to everything.
  void mute(int pid) const;
  // Copies the built program into the root, so that a run of the copy finds this runtime beside it.
  std::filesystem::path install_program() const;

 private:
  void write_settings() const;

  QTemporaryDir dir_;
  Json settings_ = Json::object();
  std::function<void()> restore_;
};

// Whether a process with this id exists and has not ended (a zombie counts as ended).
bool process_alive(int pid);
// Waits up to `timeout_s` until no process has this id any more; whether it is gone.
bool wait_until_gone(int pid, double timeout_s);
// The server ids in the run records of `log_name` ("netease-service") below `data_dir`, once at
// least one is there; empty after `timeout_s`.
std::vector<int> wait_for_server_records(const std::filesystem::path& data_dir, const std::string& log_name,
                                         double timeout_s);
// The descriptors a process holds open, from /proc/<pid>/fd.
std::vector<int> open_descriptors(int pid);

}  // namespace corvalen::test
