#pragma once
// Handles for tests that write a device folder's files the way the program does (through the
// folder that holds the data folder), probes of the device lock, and listings of folders that
// must stay untouched.
#include "devices/device_io.h"
#include "util/beneath.h"
#include "util/fs.h"
#include "util/hash.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

namespace corvalen::test {

// Every entry below `dir` with the SHA-256 of its bytes (a link as its target, a folder as
// "<dir>"): an outside folder that a planted link leads to must read the same after a command.
inline std::map<std::string, std::string> entry_listing(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(e.path(), dir).generic_string();
    if (e.is_symlink())
      out[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[rel] = hash::sha256_hex(fs::read_file(e.path()));
    else
      out[rel] = "<dir>";
  }
  return out;
}

// The handle of the folder that holds `data_root`.
inline fs::Beneath device_of(const std::filesystem::path& data_root) { return fs::Beneath(data_root.parent_path()); }

// How long a command waits for the device lock, for the lifetime of the object.
class ScopedLockWait {
 public:
  explicit ScopedLockWait(std::chrono::milliseconds wait) : previous_(devices::detail::set_lock_wait(wait)) {}
  ~ScopedLockWait() { devices::detail::set_lock_wait(previous_); }
  ScopedLockWait(const ScopedLockWait&) = delete;
  ScopedLockWait& operator=(const ScopedLockWait&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// A medium whose driver goes on answering a name for `asks` look-ups after the unlink of its file
// (fs::detail::set_lingering_names), for the lifetime of the object.
class ScopedLingeringNames {
 public:
  explicit ScopedLingeringNames(int asks) : previous_(fs::detail::set_lingering_names(asks)) {}
  ~ScopedLingeringNames() { fs::detail::set_lingering_names(previous_); }
  ScopedLingeringNames(const ScopedLingeringNames&) = delete;
  ScopedLingeringNames& operator=(const ScopedLingeringNames&) = delete;

 private:
  int previous_;
};

// Whether another thread would get the device lock of `data_root` at once (so nobody holds it,
// this thread included).
inline bool device_lock_free(const std::filesystem::path& root, const std::filesystem::path& data_root) {
  bool free = false;
  std::thread([&] {
    const ScopedLockWait no_wait(std::chrono::milliseconds(0));
    try {
      const auto io = devices::DeviceIo::open(root);
      const devices::DeviceLock lock(*io, data_root);
      free = true;
    } catch (const devices::DeviceBusyError&) {
    }
  }).join();
  return free;
}

// A rename fault for fs::set_atomic_rename_fault: every atomic write of a file named `name`
// fails at its rename with `err`, as a failing medium would; other files are written.
inline fs::RenameFault fail_rename_of(std::string name, int err = EIO) {
  return [name = std::move(name), err](const std::filesystem::path&, const std::filesystem::path& to) {
    return to.filename() == name ? err : 0;
  };
}

// The same for the lifetime of the object.
class FailingWrite {
 public:
  explicit FailingWrite(std::string name, int err = EIO)
      : previous_(fs::set_atomic_rename_fault(fail_rename_of(std::move(name), err))) {}
  ~FailingWrite() { fs::set_atomic_rename_fault(previous_); }
  FailingWrite(const FailingWrite&) = delete;
  FailingWrite& operator=(const FailingWrite&) = delete;

 private:
  fs::RenameFault previous_;
};

}  // namespace corvalen::test
