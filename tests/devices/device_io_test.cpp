#include "devices/device_io.h"

#include "domain/device_data.h"
#include "support/device_io_support.h"
#include "support/waiting_work.h"
#include "util/errors.h"
#include "util/beneath.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corvalen::test {
namespace {

namespace stdfs = std::filesystem;
using devices::DeviceIo;
using devices::DeviceLock;

stdfs::path tmp_path(const QTemporaryDir& d) { return stdfs::canonical(fs::to_path(d.path())); }

void put(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  fs::write_file_atomic(p, bytes);
}

TEST(Beneath, ALinkOnTheWayIsRefusedAndNothingOutsideChanges) {
  QTemporaryDir dev_dir, outside_dir;
  const stdfs::path dev = tmp_path(dev_dir), outside = tmp_path(outside_dir);
  put(outside / "victim.json", "outside");
  put(outside / "inner" / "note", "outside note");
  stdfs::create_directory_symlink(outside, dev / "linked");
  stdfs::create_symlink(outside / "victim.json", dev / "file-link");
  const auto before = entry_listing(outside);
  const fs::Beneath io(dev);

  struct Case {
    const char* what;
    std::function<void()> run;
    int err;
  };
  const Case cases[] = {
      {"a write through a linked folder", [&] { io.write_atomic(dev / "linked" / "victim.json", "x"); }, ELOOP},
      {"a new file at a link", [&] { io.create_new(dev / "file-link"); }, EEXIST},
      {"folders made through a linked folder", [&] { io.make_dirs(dev / "linked" / "new"); }, ELOOP},
      {"a read through a linked folder", [&] { (void)io.read_if_exists(dev / "linked" / "victim.json"); }, ELOOP},
      {"a read of a link", [&] { (void)io.open_read(dev / "file-link"); }, ELOOP},
      {"a removal through a linked folder", [&] { io.remove(dev / "linked" / "victim.json"); }, ELOOP},
      {"a rename into a linked folder",
       [&] {
         put(dev / "mine", "mine");
         io.rename(dev / "mine", dev / "linked" / "mine");
       },
       ELOOP},
      {"a path that climbs out", [&] { io.write_atomic(dev / ".." / "escaped", "x"); }, EXDEV},
      {"a write over a link keeps the link's target", [&] { io.write_atomic(dev / "file-link", "x"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int got = 0;
    try {
      c.run();
    } catch (const stdfs::filesystem_error& e) {
      got = e.code().value();
    }
    EXPECT_EQ(got, c.err);
    EXPECT_EQ(entry_listing(outside), before);
  }
  // The link itself was replaced by the file, as a rename replaces any entry.
  EXPECT_FALSE(stdfs::is_symlink(dev / "file-link"));
  EXPECT_EQ(fs::read_file(dev / "file-link"), "x");
  EXPECT_FALSE(stdfs::exists(dev_dir.path().toStdString() + "/../escaped"));
}

TEST(Beneath, SpecialFilesAreRefusedWithoutWaiting) {
  QTemporaryDir dev_dir;
  const stdfs::path dev = tmp_path(dev_dir);
  ASSERT_EQ(::mkfifo((dev / "pipe").c_str(), 0644), 0);
  const fs::Beneath io(dev);
  for (const std::function<void()>& read : std::initializer_list<std::function<void()>>{
           [&] { (void)io.read_if_exists(dev / "pipe"); },
           [&] { (void)fs::read_file_if_exists(dev / "pipe"); },
           [&] { (void)fs::open_regular(dev / "pipe"); },
       }) {
    try {
      read();
      ADD_FAILURE() << "a FIFO was read";
    } catch (const stdfs::filesystem_error& e) {
      EXPECT_EQ(e.code().value(), fs::NOT_REGULAR);
    }
  }
}

TEST(DeviceIo, ARootThatWasReplacedOrRemovedEndsTheRun) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir) / "Swim";
  stdfs::create_directories(root);
  const auto io = DeviceIo::open(root);
  EXPECT_TRUE(io->reachable());
  io->make_dirs(root / ".corvalen");

  // Another folder now answers to the path (a stick re-plugged elsewhere, a bare mount point).
  stdfs::rename(root, tmp_path(dir) / "Swim-old");
  stdfs::create_directories(root);
  EXPECT_FALSE(io->reachable());
  try {
    io->write_atomic(root / ".corvalen" / "manifest.json", "{}");
    ADD_FAILURE();
  } catch (const devices::DeviceGoneError& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), devices::TEXT_DEVICE_GONE);
  }
  EXPECT_THROW(io->make_dirs(root / ".corvalen"), devices::DeviceGoneError);
  EXPECT_TRUE(stdfs::is_empty(root)) << "nothing is made in the folder that took the path";

  stdfs::remove(root);
  EXPECT_THROW(io->check(), devices::DeviceGoneError);
  EXPECT_FALSE(stdfs::exists(root));
  EXPECT_THROW((void)DeviceIo::open(root), devices::DeviceGoneError);
}

TEST(DeviceLock, ASecondWriterWaitsThenRefusesNamingTheDevice) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir);
  const stdfs::path data = root / ".corvalen";
  const ScopedLockWait short_wait(std::chrono::milliseconds(200));
  const auto io = DeviceIo::open(root);
  {
    const DeviceLock held(*io, data);
    const DeviceLock again(*io, data);  // the same thread takes it again
    EXPECT_FALSE(device_lock_free(root, data));
    std::string refused;
    std::thread([&] {
      try {
        const DeviceLock other(*DeviceIo::open(root), data);
      } catch (const devices::DeviceBusyError& e) {
        refused = e.what();
      }
    }).join();
    EXPECT_EQ(QString::fromStdString(refused), devices::busy_text(root));
  }
  EXPECT_TRUE(device_lock_free(root, data));
}

// A command that does not wait its turn still says that it waits, after about a second, and
// ends at once when it is cancelled; left alone it gives up at the lock wait's bound.
TEST(DeviceLock, ABoundedWaitIsSaidOnceAndEndsOnCancelOrAtItsBound) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir);
  const stdfs::path data = root / ".corvalen";
  const auto io = DeviceIo::open(root);
  const DeviceLock held(*io, data);
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "the bound");
    // Cancelled long before its bound; left alone, told well before it.
    const ScopedLockWait bound(std::chrono::milliseconds(cancel ? 600000 : 2500));
    std::atomic<bool> cancelled{false};
    std::atomic<int> told{0};
    WaitingWork work([&](const WaitingWork::Notice& on_wait) {
      const devices::DeviceLockWait wait = devices::bounded_wait(
          [&] {
            if (cancelled) throw CancelledError();
          },
          [&](const QString& line) {
            ++told;
            EXPECT_EQ(line, devices::waiting_text(root));
            on_wait(line);
          });
      const DeviceLock other(*DeviceIo::open(root), data, &wait);
    });
    if (cancel) {
      const bool waited = work.waits();
      cancelled = true;  // before any check: the work must end either way
      EXPECT_TRUE(waited);
    }
    try {
      work.finish();
      ADD_FAILURE() << "the lock was taken";
    } catch (const CancelledError&) {
      EXPECT_TRUE(cancel);
    } catch (const devices::DeviceBusyError& e) {
      EXPECT_FALSE(cancel);
      EXPECT_EQ(QString::fromUtf8(e.what()), devices::busy_text(root));
    }
    EXPECT_EQ(told.load(), 1);
  }
  EXPECT_FALSE(device_lock_free(root, data)) << "still held by its owner";
}

// The lock waits' clock, standing still at its start until the test moves it.
class ScopedLockClock {
 public:
  ScopedLockClock()
      : previous_(
            devices::detail::set_lock_clock([this] { return start_ + std::chrono::milliseconds(at_ms_.load()); })) {}
  ~ScopedLockClock() { devices::detail::set_lock_clock(previous_); }
  ScopedLockClock(const ScopedLockClock&) = delete;
  ScopedLockClock& operator=(const ScopedLockClock&) = delete;
  void set(std::chrono::milliseconds since_start) { at_ms_ = since_start.count(); }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<long long> at_ms_{0};
  devices::detail::LockClock previous_;  // last: the clock reads the members above
};

// A run that waits its turn for the device lock on a thread of its own: what it was told, and how
// often it asked whether it was cancelled (once a round of its wait, after it looked at the clock).
class LockWaiter {
 public:
  LockWaiter(const stdfs::path& root, const stdfs::path& data)
      : thread_([this, root, data] {
          devices::DeviceLockWait wait;
          wait.check_cancelled = [this] {
            const std::lock_guard lock(m_);
            ++asked_;
            cv_.notify_all();
          };
          wait.on_wait = [this](const QString& line) {
            const std::lock_guard lock(m_);
            told_ << line;
            cv_.notify_all();
          };
          try {
            const DeviceLock taken(*DeviceIo::open(root), data, &wait);
          } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
          }
        }) {}
  ~LockWaiter() {
    if (thread_.joinable()) thread_.join();
  }
  LockWaiter(const LockWaiter&) = delete;
  LockWaiter& operator=(const LockWaiter&) = delete;

  // Waits until the waiter has gone round twice more: the second of those rounds read the clock
  // after this call began, and had said what it would say by then.
  bool two_more_rounds() {
    std::unique_lock lock(m_);
    const int64_t until = asked_ + 2;
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return asked_ >= until; });
  }
  QStringList told_so_far() {
    const std::lock_guard lock(m_);
    return told_;
  }
  // Waits, at most 30 s, until the waiter was told something.
  bool told() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !told_.isEmpty(); });
  }
  // The lines it was told once it has the lock and let it go.
  QStringList finish() {
    if (thread_.joinable()) thread_.join();
    return told_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int64_t asked_ = 0;
  QStringList told_;
  std::thread thread_;  // last: it starts once the rest is there
};

// The wait for a device another run holds is said once it has lasted about a second: never at
// once, and not for a wait that ends after a fifth of a second. The lock wait reads the test's
// clock, which moves only while the waiter is seen going round; whoever holds the lock (another
// thread of this program, or another program's flock) makes no difference.
TEST(DeviceLock, AWaitIsSaidOnlyOnceItHasLastedAboutASecond) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir);
  const stdfs::path data = root / ".corvalen";
  stdfs::create_directories(data);
  using std::chrono::milliseconds;

  // Each holder takes the lock and gives back what lets it go.
  struct Holder {
    const char* what;
    std::function<std::function<void()>()> hold;
  };
  const Holder holders[] = {
      {"another thread",
       [&]() -> std::function<void()> {
         auto release = std::make_shared<std::promise<void>>();
         auto taken = std::make_shared<std::promise<void>>();
         auto thread = std::make_shared<std::thread>([&, release, taken] {
           const DeviceLock held(*DeviceIo::open(root), data);
           taken->set_value();
           release->get_future().wait();
         });
         taken->get_future().wait();
         return [release, thread] {
           release->set_value();
           thread->join();
         };
       }},
      {"another program",
       [&]() -> std::function<void()> {
         auto fd = std::make_shared<fs::UniqueFd>(
             ::open((data / domain::DEVICE_LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
         EXPECT_TRUE(*fd && ::flock(fd->get(), LOCK_EX) == 0);
         return [fd] { fd->reset(); };
       }},
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.what);
    for (const bool long_wait : {false, true}) {
      SCOPED_TRACE(long_wait ? "a long wait" : "a short wait");
      ScopedLockClock clock;
      std::function<void()> release = holder.hold();
      LockWaiter waiter(root, data);
      // The holder lets go however the case ends, before the waiter is joined.
      struct LetGo {
        std::function<void()> fn;
        void operator()() {
          if (fn) std::exchange(fn, nullptr)();
        }
        ~LetGo() { (*this)(); }
      } let_go{std::move(release)};
      for (const milliseconds at : {milliseconds(0), milliseconds(200), milliseconds(500)}) {
        clock.set(at);
        ASSERT_TRUE(waiter.two_more_rounds());
        EXPECT_TRUE(waiter.told_so_far().isEmpty()) << "said after " << at.count() << " ms";
      }
      if (long_wait) {
        clock.set(milliseconds(1200));
        EXPECT_TRUE(waiter.told());
        clock.set(milliseconds(4000));
        ASSERT_TRUE(waiter.two_more_rounds());
      }
      let_go();
      const QStringList told = waiter.finish();
      if (long_wait) {
        EXPECT_EQ(told, QStringList{devices::waiting_text(root)});
      } else {
        EXPECT_TRUE(told.isEmpty()) << told.join(QLatin1Char('\n')).toStdString();
      }
    }
  }
  EXPECT_TRUE(device_lock_free(root, data));
}

TEST(DeviceLock, AHolderThatDiesReleasesItAtOnce) {
  QTemporaryDir dir;
  const stdfs::path root = tmp_path(dir);
  const stdfs::path data = root / ".corvalen";
  stdfs::create_directories(data);
  const ScopedLockWait short_wait(std::chrono::milliseconds(300));

  // A process holding the lock is killed: the kernel drops its lock at once.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open((data / domain::DEVICE_LOCK_NAME).c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  while (device_lock_free(root, data)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(device_lock_free(root, data));
}

}  // namespace
}  // namespace corvalen::test
