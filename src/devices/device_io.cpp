#include "devices/device_io.h"

#include "base/logging_setup.h"
#include "devices/custom.h"
#include "devices/drives.h"
#include "domain/device_data.h"
#include "util/fs.h"
#include "util/seam.h"

#include <QByteArray>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace corvalen::devices {

namespace stdfs = std::filesystem;

namespace {

Logger& log() { return get_log("devices.device_io"); }

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool mount_point = false;
};

// The identity of what `path` (links followed) or, with an empty path, `fd` names.
std::optional<Identity> identity(int fd, const stdfs::path& path) {
  struct statx sx {};
  const bool by_fd = path.empty();
  if (::statx(by_fd ? fd : AT_FDCWD, by_fd ? "" : path.c_str(), by_fd ? AT_EMPTY_PATH : 0, STATX_INO | STATX_TYPE,
              &sx) != 0)
    return std::nullopt;
  Identity id{::makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino), false};
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
    id.mount_point = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else {
    // Kernels without the attribute: a folder on another device than its parent.
    struct stat parent {};
    const int ok = by_fd ? ::fstatat(fd, "..", &parent, 0) : ::stat((path / "..").c_str(), &parent);
    id.mount_point = ok == 0 && parent.st_dev != id.dev;
  }
  return id;
}

std::atomic<long long> g_lock_wait_ms{5000};

Seam<detail::LockClock>& lock_clock_seam() {
  static Seam<detail::LockClock> s;
  return s;
}

std::chrono::steady_clock::time_point lock_clock_now() {
  const detail::LockClock clock = lock_clock_seam().get();
  return clock ? clock() : std::chrono::steady_clock::now();
}

// The device locks this process holds, by the lock file's identity: which thread holds each and
// how often it took it.
struct Held {
  std::thread::id owner;
  int depth = 0;
  int fd = -1;  // -1 while the owner still waits for the flock
};
std::mutex g_mutex;
std::condition_variable g_released;
std::map<std::pair<dev_t, ino_t>, Held>& held() {
  static auto* map = new std::map<std::pair<dev_t, ino_t>, Held>();
  return *map;
}

double now_s() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The lock file an older version made for its migration: whether a live process of this
// computer still holds it. A file whose holder is gone (killed, or on another computer) or that is
// stale is removed, so that nothing waits on it again.
bool legacy_lock_held(const DeviceIo& io, const stdfs::path& data_root) {
  const stdfs::path lock = data_root / domain::LEGACY_LOCK_NAME;
  std::optional<fs::EntryStatus> st;
  std::optional<std::string> text;
  try {
    st = io.status(lock);
    if (!st) return false;
    if (st->regular()) text = io.read_if_exists(lock, 64);
  } catch (const std::exception&) {
    return false;
  }
  const double age = now_s() - static_cast<double>(st->mtime_ns) / 1e9;
  bool ok = false;
  const long long pid = text ? QByteArray::fromStdString(*text).trimmed().toLongLong(&ok) : 0;
  const bool alive = ok && pid > 0 && pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
  if (alive && age <= domain::LEGACY_LOCK_STALE_S) return true;
  try {
    if (st->regular() && io.remove(lock)) log().info("已清理失效的旧迁移锁: %s", fs::from_path(lock));
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

DeviceGoneError::DeviceGoneError(const QString& message) : std::runtime_error(message.toStdString()) {}

DeviceBusyError::DeviceBusyError(const QString& message) : std::runtime_error(message.toStdString()) {}

QString busy_text(const stdfs::path& root) {
  return QStringLiteral("设备正被另一个任务使用（同步、整理、场景切换或删除）：") + fs::from_path(root) +
         QStringLiteral("，请等它完成后再试");
}

QString waiting_text(const stdfs::path& root) {
  return QStringLiteral("设备正被另一个任务使用（同步、整理、场景切换或删除），等待其完成: ") + fs::from_path(root);
}

std::shared_ptr<DeviceIo> DeviceIo::open(const stdfs::path& root) {
  // A user-added device off its mount is refused before the folder is even opened: what lies
  // there now is the disk that held the mount point.
  ensure_connected(root);
  try {
    return std::make_shared<DeviceIo>(root);
  } catch (const stdfs::filesystem_error& e) {
    log().warning("设备目录无法打开 %s: %s", fs::from_path(root), error_message(e));
    throw DeviceGoneError();
  }
}

DeviceIo::DeviceIo(const stdfs::path& root) : fs::Beneath(root) {
  const std::optional<Identity> id = identity(root_fd(), {});
  if (!id) throw_fs_error("stat", root.string(), errno);
  dev_ = id->dev;
  ino_ = id->ino;
  mount_point_ = id->mount_point;
}

bool DeviceIo::reachable() const {
  const std::optional<Identity> now = identity(-1, this->root());
  return now && now->dev == dev_ && now->ino == ino_ && (!mount_point_ || now->mount_point);
}

void DeviceIo::check() const {
  if (reachable()) return;
  log().error("设备目录已不是本次打开的目录（拔出或卸载）: %s", fs::from_path(root()));
  throw DeviceGoneError();
}

bool DeviceIo::is_root_of(const domain::RootIdentity& planned) const {
  const std::optional<domain::RootIdentity> now = root_identity(root());
  return now && now->dev == dev_ && now->ino == ino_ && *now == planned;
}

std::optional<domain::RootIdentity> root_identity(const stdfs::path& root) {
  const std::optional<Identity> folder = identity(-1, root);
  if (!folder) return std::nullopt;
  domain::RootIdentity out{static_cast<uint64_t>(folder->dev), static_cast<uint64_t>(folder->ino), 0, 0};
  std::error_code ec;
  const stdfs::path canonical = stdfs::canonical(root, ec);
  if (ec) return std::nullopt;
  if (const std::optional<MountEntry> mount = mount_of(canonical)) {
    if (const std::optional<Identity> top = identity(-1, fs::to_path(mount->mount_point))) {
      out.mount_dev = static_cast<uint64_t>(top->dev);
      out.mount_ino = static_cast<uint64_t>(top->ino);
    }
  }
  return out;
}

std::shared_ptr<DeviceIo> io_for(const std::shared_ptr<DeviceIo>& io, const stdfs::path& root) {
  if (io && io->contains(root)) return io;
  return DeviceIo::open(root);
}

DeviceLock::DeviceLock(const DeviceIo& io, const stdfs::path& data_root, const DeviceLockWait* wait) {
  io.make_dirs(data_root);
  const stdfs::path lock_path = data_root / domain::DEVICE_LOCK_NAME;
  io.check();
  fs::UniqueFd fd(io.open_at(io.relative(lock_path), O_RDWR | O_CREAT, 0644));
  if (!fd) fs::throw_beneath_error("open", lock_path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_fs_error("stat", lock_path.string(), errno);
  key_ = {st.st_dev, st.st_ino};

  const auto began = lock_clock_now();
  const auto deadline = began + std::chrono::milliseconds(g_lock_wait_ms.load());
  bool told = false;
  // Whether the wait is over for good: the bounded wait's time is up. A run with a
  // DeviceLockWait is told once and asked whether it was cancelled (what that throws ends the
  // wait).
  const auto give_up = [&] {
    const auto now = lock_clock_now();
    if (!wait) return now >= deadline;
    if (!told && now - began >= std::chrono::seconds(1)) {
      told = true;
      if (wait->on_wait) wait->on_wait(waiting_text(io.root()));
    }
    if (wait->check_cancelled) wait->check_cancelled();
    return wait->bounded && now >= deadline;
  };
  const auto me = std::this_thread::get_id();
  {
    std::unique_lock guard(g_mutex);
    auto it = held().find(key_);
    if (it != held().end() && it->second.owner == me) {
      ++it->second.depth;
      return;
    }
    for (;;) {
      if (g_released.wait_for(guard, std::chrono::milliseconds(20), [&] { return held().count(key_) == 0; })) break;
      guard.unlock();
      const bool over = give_up();  // called unlocked: the callbacks may take locks of their own
      guard.lock();
      if (over && held().count(key_) != 0) throw DeviceBusyError(busy_text(io.root()));
    }
    held()[key_] = Held{me, 1, -1};
  }
  // From here on this thread stands in the table: whatever ends the wait takes it out again.
  const auto leave = [&] {
    {
      std::lock_guard guard(g_mutex);
      held().erase(key_);
    }
    g_released.notify_all();
  };
  bool older_migration = false;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      older_migration = legacy_lock_held(io, data_root);
      if (!older_migration) break;
      ::flock(fd.get(), LOCK_UN);
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      leave();
      throw_fs_error("flock", lock_path.string(), err);
    }
    bool over = false;
    try {
      over = give_up();
    } catch (...) {
      leave();
      throw;
    }
    if (over) {
      leave();
      if (older_migration)
        throw DeviceBusyError(QStringLiteral("设备正在被另一个迁移任务占用: ") +
                              fs::from_path(data_root / domain::LEGACY_LOCK_NAME));
      throw DeviceBusyError(busy_text(io.root()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait ? 20 : 50));
  }
  std::lock_guard guard(g_mutex);
  held()[key_].fd = fd.release();
}

DeviceLock::~DeviceLock() {
  std::lock_guard guard(g_mutex);
  auto it = held().find(key_);
  if (it == held().end() || --it->second.depth > 0) return;
  if (it->second.fd >= 0) {
    ::flock(it->second.fd, LOCK_UN);
    ::close(it->second.fd);
  }
  held().erase(it);
  g_released.notify_all();
}

namespace detail {

std::chrono::milliseconds set_lock_wait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(g_lock_wait_ms.exchange(wait.count()));
}

LockClock set_lock_clock(LockClock clock) { return lock_clock_seam().set(std::move(clock)); }

}  // namespace detail

}  // namespace corvalen::devices
