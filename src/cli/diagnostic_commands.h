#pragma once
// The diagnostic commands: the exact build, and the latest log lines at or above a level.
#include "cli/cli.h"

namespace corvalen::cli {

void register_diagnostic_commands(Parser& parser);

// Five lines: version, build id, build channel, platform, frozen.
int cmd_version(const Args& args);
// "# <log file> (<count> 行 <level>+)" and the kept lines of the current log file.
int cmd_logs(const Args& args);

}  // namespace corvalen::cli
