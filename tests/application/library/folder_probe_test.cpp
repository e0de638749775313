#include "application/library/folder_probe.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvalen::application {
namespace {

using namespace std::chrono_literals;

TEST(FolderProbe, OpensRealFoldersAndNamesTheFailure) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath(QStringLiteral("f.mp3"));
  QFile(file).open(QIODevice::WriteOnly);
  const auto probes = probe_folders({dir.path(), dir.filePath(QStringLiteral("missing")), file});
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_TRUE(probes[0].reachable());
  EXPECT_EQ(probes[1].error, ENOENT);
  EXPECT_EQ(probes[1].text(QStringLiteral("/x")), QStringLiteral("[Errno 2] No such file or directory: '/x'"));
  EXPECT_EQ(probes[2].error, ENOTDIR);
  EXPECT_TRUE(probe_folders({}).empty());
}

// A folder that never answers counts as unreachable once the limit has passed, and the caller
// does not wait for its probe.
TEST(FolderProbe, AStuckFolderIsNotWaitedFor) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto old = folder_opener().set([gate](const QString& path) {
    if (path != QLatin1String("/stuck")) return 0;
    std::unique_lock lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->open; });
    return 0;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto probes = probe_folders({QStringLiteral("/ok"), QStringLiteral("/stuck")}, 100ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(probes[0].reachable());
  EXPECT_FALSE(probes[1].answered);
  EXPECT_FALSE(probes[1].reachable());
  EXPECT_LT(waited, 2s);
  {
    std::lock_guard lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  folder_opener().set(std::move(old));
}

}  // namespace
}  // namespace corvalen::application
