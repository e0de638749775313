#pragma once
// Test seam, not a user feature: when CORVALEN_TEST_SYSTEM_ROOT names a folder, discovery reads
// drives and mount points from the fixture tree under it (<root>/proc/self/mountinfo, <root>/sys,
// <root>/dev) instead of the host's, so that end-to-end runs of the command line and the window
// see only user-added folders and never touch the machine's real drives.
#include "devices/drives.h"

namespace corvalen::devices {

inline constexpr const char* SYSTEM_ROOT_ENV = "CORVALEN_TEST_SYSTEM_ROOT";

// The fixture's drive source, made on the first call of the process (which also installs the
// fixture's mount table as the mount points source); null when the variable is unset or empty.
const DriveSource* test_system_drive_source();

}  // namespace corvalen::devices
