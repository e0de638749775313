#pragma once
// The device commands: list the devices discovery finds, add and remove user-added device
// folders, and show, take stock of and migrate a device's data layout.
#include "cli/cli.h"
#include "devices/discovery.h"
#include "devices/layout.h"

#include <QString>

namespace corvalen::cli {

void register_device_commands(Parser& parser);

// Every subcommand of "device"; the layout subcommands are handed on to cmd_device_layout.
int cmd_device(const Args& args);
// 2 when nothing exists at the path; 0 for show and plan; migrate: 0 when the report is ok, else 1.
int cmd_device_layout(const Args& args);

// The options every command-line discovery runs with (the fixture drive source of
// devices/test_system_root applied when its variable is set).
devices::DiscoverOptions cli_discover_options();

namespace detail {

// "7.8GB" for 7,816,000,000 bytes; "?" for 0.
QString size_text(int64_t total_bytes);
// One line of "device list".
QString device_line(const devices::DiscoveredDevice& device);
// The device the layout subcommands work on for the typed path: the first discovered device at
// that folder, else a stand-in with the key "cli".
devices::DiscoveredDevice layout_device(const QString& typed, const std::vector<devices::DiscoveredDevice>& found);

}  // namespace detail

}  // namespace corvalen::cli
