#pragma once
// Records of the servers this program started, so that one left behind by an earlier run (its
// program killed before it could stop it) is recognised and stopped rather than taken for a
// server of the user's. One file per server, "<log name>-<pid>.json" in <data folder>/service-run,
// names the server's process id and start time and those of the program that started it; a
// process id alone could by now belong to any other process.
#include <QString>

#include <optional>

namespace corvalen::providers::platform {

// The start time of a process in clock ticks since boot (/proc/<pid>/stat); absent when there is
// no such process or it has ended (a zombie).
std::optional<unsigned long long> process_start_ticks(int pid);

// Notes the server `pid` on `port` as started by this program. A failure is a WARNING only.
void write_server_record(const QString& log_name, int pid, int port);
// Forgets the record of `pid`.
void remove_server_record(const QString& log_name, int pid);
// Stops every server of `log_name` whose program is gone (SIGTERM to its group, SIGKILL after
// `grace_s`) and removes its record; a record whose server has ended is removed too. Records of a
// program still running (another window, a command line) are left alone. The number stopped.
int stop_orphan_servers(const QString& log_name, double grace_s);

}  // namespace corvalen::providers::platform
