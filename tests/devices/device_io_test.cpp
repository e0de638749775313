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
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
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
