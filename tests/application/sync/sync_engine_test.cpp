#include "application/sync/sync_engine.h"

#include "support/log_capture.h"
#include "util/fs.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

using namespace corvalen;
using namespace corvalen::application;
namespace stdfs = std::filesystem;

namespace {

TransferProgress progress(int64_t done, int64_t total) { return {1, 2, done, total, 0.0, QStringLiteral("a.mp3")}; }

// A clock the test moves by hand.
struct FakeClock {
  double now = 0.0;
  MonotonicClock fn() {
    return [this] { return now; };
  }
};

void write_bytes(const stdfs::path& p, size_t n, char fill = 'x') { fs::write_file_atomic(p, std::string(n, fill)); }

}  // namespace

TEST(SyncEngineTransferProgress, PercentIsClampedAndNeverDividesByZero) {
  struct Case {
    int64_t done, total;
    double percent;
  };
  for (auto c : std::vector<Case>{{0, 0, 100.0},
                                  {5, 0, 100.0},
                                  {3, -1, 100.0},
                                  {25, 20, 100.0},
                                  {-4, 20, 0.0},
                                  {5, 20, 25.0},
                                  {0, 20, 0.0},
                                  {20, 20, 100.0}}) {
    EXPECT_DOUBLE_EQ(progress(c.done, c.total).percent(), c.percent) << c.done << "/" << c.total;
  }
}

TEST(SyncEngineRateMeter, FirstCallAveragesSinceStart) {
  FakeClock clock{10.0};
  detail::RateMeter meter(2.0, clock.fn());
  clock.now = 12.0;
  EXPECT_DOUBLE_EQ(meter.rate(1000), 500.0);

  FakeClock still{3.0};
  detail::RateMeter fresh(2.0, still.fn());
  EXPECT_DOUBLE_EQ(fresh.rate(0), 0.0);
  EXPECT_DOUBLE_EQ(fresh.rate(4096), 0.0) << "two samples at the same instant";
}

TEST(SyncEngineRateMeter, SpeedOverWindowOrAcrossTheLastTwoCalls) {
  FakeClock clock;
  detail::RateMeter meter(2.0, clock.fn());
  clock.now = 0.5;
  meter.rate(100);
  clock.now = 1.0;
  meter.rate(200);
  clock.now = 1.5;
  EXPECT_DOUBLE_EQ(meter.rate(400), 300.0) << "oldest to newest inside the window";

  clock.now = 6.0;
  EXPECT_DOUBLE_EQ(meter.rate(1300), 200.0) << "older samples pruned, the last two calls remain";
  EXPECT_EQ(meter.sample_count(), 2u);
  clock.now = 20.0;
  EXPECT_DOUBLE_EQ(meter.rate(2700), 100.0);
}

TEST(SyncEngineRateMeter, NegativeCountsAreZeroAndFallingCountsGiveNegativeRates) {
  FakeClock clock;
  detail::RateMeter meter(2.0, clock.fn());
  clock.now = 1.0;
  EXPECT_DOUBLE_EQ(meter.rate(-50), 0.0);
  clock.now = 2.0;
  EXPECT_DOUBLE_EQ(meter.rate(1000), 1000.0);
  clock.now = 3.5;
  EXPECT_LT(meter.rate(200), 0.0) << "a retried file starts again from zero; the meter does not clamp";
}

TEST(SyncEngineRateMeter, QueueHoldsOnlyTheWindowPlusOneOlderSample) {
  FakeClock clock;
  detail::RateMeter meter(2.0, clock.fn());
  for (int i = 1; i <= 1000; ++i) {
    clock.now = i * 0.1;
    meter.rate(i * 10);
  }
  EXPECT_LE(meter.sample_count(), 22u);
  clock.now = 100.1;
  EXPECT_NEAR(meter.rate(10010), 100.0, 1e-6);
}

TEST(SyncEngineCopy, ReportsCumulativeBytesPerChunk) {
  QTemporaryDir tmp;
  const stdfs::path root = fs::to_path(tmp.path());
  const auto src = root / "src.bin", dst = root / "dst.bin";

  write_bytes(src, 0);
  write_bytes(dst, 10, 'y');
  std::vector<int64_t> seen;
  auto record = [&](int64_t n) { seen.push_back(n); };
  EXPECT_EQ(detail::copy_with_progress(fs::from_path(src), fs::from_path(dst), record), 0);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(stdfs::file_size(dst), 0u) << "an existing target is truncated";

  write_bytes(src, COPY_CHUNK + 1, 'z');
  EXPECT_EQ(detail::copy_with_progress(fs::from_path(src), fs::from_path(dst), record), COPY_CHUNK + 1);
  EXPECT_EQ(seen, (std::vector<int64_t>{COPY_CHUNK, COPY_CHUNK + 1}));
  EXPECT_EQ(fs::read_file(dst), fs::read_file(src));
  EXPECT_EQ(detail::copy_with_progress(fs::from_path(src), fs::from_path(root / "plain.bin")), COPY_CHUNK + 1);
}

TEST(SyncEngineCopy, FailingByteCallbackIsLoggedAndIgnored) {
  QTemporaryDir tmp;
  const stdfs::path root = fs::to_path(tmp.path());
  write_bytes(root / "src.bin", 2 * COPY_CHUNK + 5);
  test::LogCapture logs;
  int calls = 0;
  auto raising = [&](int64_t) {
    ++calls;
    throw std::runtime_error("listener gone");
  };
  EXPECT_EQ(detail::copy_with_progress(fs::from_path(root / "src.bin"), fs::from_path(root / "dst.bin"), raising),
            2 * COPY_CHUNK + 5);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(stdfs::file_size(root / "dst.bin"), static_cast<uintmax_t>(2 * COPY_CHUNK + 5));
  const auto warnings = logs.of(QStringLiteral("corvalen.application.sync_engine"), WARNING);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].message, QStringLiteral("传输进度回调失败（忽略）"));
  EXPECT_TRUE(warnings[0].traceback.contains(QStringLiteral("listener gone"))) << warnings[0].traceback.toStdString();
}

TEST(SyncEngineCopy, FileSystemErrorsPropagate) {
  QTemporaryDir tmp;
  const stdfs::path root = fs::to_path(tmp.path());
  write_bytes(root / "src.bin", 3);
  EXPECT_THROW(detail::copy_with_progress(fs::from_path(root / "missing"), fs::from_path(root / "dst")),
               stdfs::filesystem_error);
  EXPECT_THROW(detail::copy_with_progress(fs::from_path(root / "src.bin"), fs::from_path(root / "no" / "dst")),
               stdfs::filesystem_error);
  stdfs::create_directory(root / "dir");
  EXPECT_THROW(detail::copy_with_progress(fs::from_path(root / "dir"), fs::from_path(root / "dst")),
               stdfs::filesystem_error)
      << "reading a folder fails";
}

TEST(SyncEngineProbe, NoFolderGivesNothing) {
  QTemporaryDir tmp;
  const stdfs::path root = fs::to_path(tmp.path());
  write_bytes(root / "file", 1);
  EXPECT_FALSE(probe_directory(fs::from_path(root / "missing")).has_value());
  EXPECT_FALSE(probe_directory(fs::from_path(root / "file")).has_value());
  EXPECT_FALSE(probe_directory(QString()).has_value());
}

TEST(SyncEngineProbe, WritableFolderLeavesNoProbeFile) {
  QTemporaryDir tmp;
  const QString dir = tmp.path() + QStringLiteral("/我的耳机");
  ASSERT_TRUE(QDir().mkpath(dir));
  const auto info = probe_directory(dir + QStringLiteral("/"));
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->writable);
  EXPECT_EQ(info->label, QStringLiteral("我的耳机"));
  EXPECT_EQ(info->root, dir + QStringLiteral("/"));
  EXPECT_GT(info->total, 0);
  EXPECT_LE(info->free, info->total);
  EXPECT_TRUE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST(SyncEngineProbe, FolderThatRefusesTheProbeFileIsNotWritable) {
  QTemporaryDir tmp;
  // A folder standing where the probe file must go makes the write fail even for root.
  ASSERT_TRUE(QDir(tmp.path()).mkdir(WRITE_PROBE_NAME));
  const auto info = probe_directory(tmp.path());
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->writable);
  EXPECT_GT(info->total, 0);
  EXPECT_TRUE(QFileInfo(tmp.path() + "/" + WRITE_PROBE_NAME).isDir())
      << "the probe never removes what it did not write";
}
