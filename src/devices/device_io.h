#pragma once
// The one way the program changes a device. A command opens the device root once as a handle
// (DeviceIo, a fs::Beneath): below it nothing is reached through a link and nothing is ever made
// at or above it. The root's identity (device and inode numbers, and that it is still a mount
// point when it was one) is taken at the opening and checked before every change made by path,
// and by the work in a folder handle where it begins and before it commits (a sync: once where a
// file begins, once before its rename), so that a device unplugged or unmounted mid-run ends the
// run with one clear text instead of filling the bare mount point. The device lock (DeviceLock, flock on one file in
// the data folder) keeps two writers of one device apart, across processes and threads; the kernel drops it when its
// holder dies.
#include "domain/models.h"
#include "util/beneath.h"
#include "util/errors.h"

#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/types.h>
#include <utility>

namespace corvalen::devices {

inline const QString TEXT_DEVICE_GONE = QStringLiteral("设备目录不可访问（可能已拔出），重新插好后再试");

// The device root vanished, or its path leads elsewhere now (unmounted, unplugged, replaced).
// The message is TEXT_DEVICE_GONE, or the text that says more (a user-added device found off its
// mount before anything was written).
class DeviceGoneError : public std::runtime_error, public NamedError {
 public:
  explicit DeviceGoneError(const QString& message = TEXT_DEVICE_GONE);
  const char* type_name() const noexcept override { return "DeviceGoneError"; }
};

// Another command holds the device lock beyond the wait.
class DeviceBusyError : public std::runtime_error, public NamedError {
 public:
  explicit DeviceBusyError(const QString& message);
  const char* type_name() const noexcept override { return "DeviceBusyError"; }
};

class DeviceIo final : public fs::Beneath {
 public:
  // Opens the device root once for a command. A root that cannot be opened is DeviceGoneError.
  static std::shared_ptr<DeviceIo> open(const std::filesystem::path& root);
  explicit DeviceIo(const std::filesystem::path& root);

  // DeviceGoneError when the root's path no longer leads to the folder that was opened, or the
  // folder is no mount point any more when it was one.
  void check() const override;
  // The same as an answer.
  bool reachable() const;
  bool was_mount_point() const { return mount_point_; }
  // Whether the folder this handle opened is the root a plan was made on (its device and inode
  // numbers, and those of the mount that held it then).
  bool is_root_of(const domain::RootIdentity& planned) const;

 private:
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool mount_point_ = false;
};

// The identity of the folder and of the mount that holds it now; absent when the folder cannot be
// reached. A plan keeps it, so that its execution writes only to the root it was made on.
std::optional<domain::RootIdentity> root_identity(const std::filesystem::path& root);

// The handle of `root` when `io` is absent or opened on another root; `io` otherwise.
std::shared_ptr<DeviceIo> io_for(const std::shared_ptr<DeviceIo>& io, const std::filesystem::path& root);

// How a run waits for a device another run holds: telling the user once after about a second
// (`on_wait`, with waiting_text) and asking `check_cancelled` every few milliseconds, whose throw
// ends the wait at once. A run that waits its turn (a sync) waits as long as the other holds the
// device; a bounded wait gives up after the lock wait, as a lock taken without a DeviceLockWait.
struct DeviceLockWait {
  std::function<void()> check_cancelled{};
  std::function<void(const QString& line)> on_wait{};
  bool bounded = false;
};

// The bounded wait of the commands that do not wait their turn (the layout migration, the scene
// changes, the clean-up of parked files, the deletion of a device playlist), said and cancellable.
inline DeviceLockWait bounded_wait(std::function<void()> check_cancelled = {},
                                   std::function<void(const QString& line)> on_wait = {}) {
  return {std::move(check_cancelled), std::move(on_wait), true};
}

// The device lock: an exclusive flock on "device.lock" in the data folder (made when missing),
// held for the lifetime of the object. Re-entrant on one thread; another thread or process
// waits up to the lock wait (a few seconds), then DeviceBusyError names the device; with a
// `wait` it waits as DeviceLockWait says instead (said, cancellable, bounded or not). A lock
// file an older version made for its migration (".migrate.lock") is honoured while the process
// that made it lives; a dead holder's file is removed.
class DeviceLock {
 public:
  DeviceLock(const DeviceIo& io, const std::filesystem::path& data_root, const DeviceLockWait* wait = nullptr);
  ~DeviceLock();
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

 private:
  std::pair<dev_t, ino_t> key_{};
};

// "设备正被另一个任务使用（同步、整理、场景切换或删除）：<root>，请等它完成后再试"
QString busy_text(const std::filesystem::path& root);
// "设备正被另一个任务使用（同步、整理、场景切换或删除），等待其完成: <root>"
QString waiting_text(const std::filesystem::path& root);

namespace detail {
// How long a command waits for the device lock (5 s); returns the previous wait.
std::chrono::milliseconds set_lock_wait(std::chrono::milliseconds wait);
// The clock a wait for the device lock reads to know how long it has waited; returns the
// previous one, {} restores the steady clock.
using LockClock = std::function<std::chrono::steady_clock::time_point()>;
LockClock set_lock_clock(LockClock clock);
}  // namespace detail

}  // namespace corvalen::devices
