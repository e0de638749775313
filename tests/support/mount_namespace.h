#pragma once
// Scenarios that mount and unmount file systems: each runs in a child process of its own (a death
// test, started afresh) inside a private mount namespace, so nothing it mounts is seen outside or
// outlives it. That needs root and a kernel that grants the namespace; elsewhere the test is
// skipped with the reason. In a chroot, whose "/" is no mount point, the temporary folder (TMPDIR)
// is made a private mount of the namespace's own, so a scenario mounts only below it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvalen::test {

// Why no private mount namespace can be had here; empty when one can (asked in a short-lived
// child, so the asking process keeps its own).
std::string mount_namespace_unavailable();

// Runs `step` (0 or an errno) in a short-lived child and gives its answer: a step that enters
// namespaces is tried without the asking process leaving its own. An errno text names the cause
// after `what`; a child that did not finish says so.
std::string failure_in_child(int (*step)(), const std::string& what);

// Enters a private mount namespace; throws std::runtime_error when it cannot.
void enter_mount_namespace();

// Runs the scenario and ends the process: 0 when it returned, 1 with its message on standard
// error when it threw.
[[noreturn]] void run_scenario(const std::function<void()>& scenario);

// What a scenario mounted, unmounted lazily (last first) when the object goes.
class Mounts {
 public:
  ~Mounts();
  // A tmpfs of `size` ("8m") on the folder.
  void tmpfs(const std::filesystem::path& at, const std::string& size = "16m");
  // The folder `from` bind-mounted at `at`: the device plugged in.
  void bind(const std::filesystem::path& from, const std::filesystem::path& at);
  // The mount at `at` detached, its mount point left behind: the device pulled out.
  static void unplug(const std::filesystem::path& at);

 private:
  std::vector<std::filesystem::path> points_;
};

}  // namespace corvalen::test

// A failed expectation inside a scenario: throws with the line, so run_scenario reports it.
#define NS_EXPECT(cond)                                                                                                \
  do {                                                                                                                 \
    if (!(cond)) throw std::runtime_error(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": expected " #cond); \
  } while (0)

// The test body's one statement: skips with the reason, or runs the scenario in its own child.
#define RUN_IN_MOUNT_NAMESPACE(scenario)                                                     \
  do {                                                                                       \
    const std::string why_unavailable = ::corvalen::test::mount_namespace_unavailable();     \
    if (!why_unavailable.empty()) GTEST_SKIP() << why_unavailable;                           \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                          \
    EXPECT_EXIT(::corvalen::test::run_scenario(scenario), ::testing::ExitedWithCode(0), ""); \
  } while (0)
