#pragma once
// A mount namespace of the test's own, with every mount in it private, so that what the test
// mounts there shows nowhere else. That needs root, and / must be a mount point (in a chroot it is
// not); a test that needs one skips elsewhere, with the reason.
#include <string>

namespace corvalen::test {

// Moves the calling process (call it in a child of its own, such as a death test's) into a new
// mount namespace and makes every mount there private. false, with errno set, when either fails.
bool enter_private_mount_namespace();

// Empty when enter_private_mount_namespace() works here (tried in a child process, which leaves
// the test's own namespace as it was); otherwise why not, for GTEST_SKIP().
std::string private_mount_namespace_unavailable();

}  // namespace corvalen::test
