#pragma once
// The environment report: build, runtime, paths, components, device discovery and the latest
// error lines of the log.
#include "cli/cli.h"

namespace corvalen::cli {

void register_doctor_commands(Parser& parser);

int cmd_doctor(const Args& args);

}  // namespace corvalen::cli
