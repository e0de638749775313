#pragma once
// The diagnostic commands: the exact build, the check of the built-in platform services, and the
// latest log lines at or above a level.
#include "cli/cli.h"

namespace corvalen::cli {

void register_diagnostic_commands(Parser& parser);

// Five lines: version, build id, build channel, platform, frozen.
int cmd_version(const Args& args);
inline constexpr double SERVICE_CHECK_TIMEOUT_S = 30.0;
// Starts and probes the NetEase and QQ Music services in turn: "[OK] <label>: <address>" or
// "[FAIL] <label>: <reason>" each, also into --out; 0 when both are available, else 1.
int cmd_service_check(const Args& args);
// "# <log file> (<count> 行 <level>+)" and the kept lines of the current log file.
int cmd_logs(const Args& args);

}  // namespace corvalen::cli
