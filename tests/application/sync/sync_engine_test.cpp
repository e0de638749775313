/*
 * Checks the building blocks of a copy apart from a whole run: the percentage of a progress value,
 * the rate meter, the copy into a part, and the comparison of a file with an expected digest and
 * size. The meter tests pass in a clock they move by hand, so the expected rates follow from plain
 * arithmetic without waiting. The copy tests use real files in a temporary folder, giving the
 * source as a path and reaching the part through a handle of its folder.
 */
#include "application/sync/sync_engine.h"

#include "support/log_capture.h"
#include "util/beneath.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace corvalen;
using namespace corvalen::application;
namespace stdfs = std::filesystem;

namespace {

TransferProgress progress(int64_t done, int64_t total) { return {1, 2, done, total, 0.0, QStringLiteral("a.mp3")}; }

// A clock the test moves by hand.
struct FakeClock {
  double now = 0.0;
  // The returned function reads this object by address, so the clock must outlive the meter; the
  // tests declare it first.
  MonotonicClock fn() {
    return [this] { return now; };
  }
};

void write_bytes(const stdfs::path& p, size_t n, char fill = 'x') { fs::write_file_atomic(p, std::string(n, fill)); }

}  // namespace

// A total of zero or less counts as complete. Otherwise the share is held within 0 to 100: 25 of
// 20 would be 125 and gives 100, -4 of 20 would be -20 and gives 0.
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
  // The meter reads its start time here, at construction: 1000 bytes by 12.0 are 1000 / 2 s = 500.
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
  // The start no longer counts once there are samples: from 0.5 s to 1.5 s the count grows by 300
  // in 1 s, while from the start it would be 400 / 1.5, about 267.
  EXPECT_DOUBLE_EQ(meter.rate(400), 300.0) << "oldest to newest inside the window";

  clock.now = 6.0;
  // The window now begins at 4.0, yet the sample at 1.5 stays because a rate needs two: (1300 -
  // 400) / 4.5 s = 200.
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
  // The sample at 1.0 must be out of the window by now: from 2.0 the count falls by 800 in 1.5 s,
  // but from 1.0 it would rise by 200 and the rate would be positive.
  EXPECT_LT(meter.rate(200), 0.0) << "a retried file starts again from zero; the meter does not clamp";
}

TEST(SyncEngineRateMeter, QueueHoldsOnlyTheWindowPlusOneOlderSample) {
  FakeClock clock;
  detail::RateMeter meter(2.0, clock.fn());
  for (int i = 1; i <= 1000; ++i) {
    clock.now = i * 0.1;
    meter.rate(i * 10);
  }
  // At 0.1 s apart, a 2 s window holds 21 samples with both ends counted; one older sample makes
  // 22.
  EXPECT_LE(meter.sample_count(), 22u);
  clock.now = 100.1;
  EXPECT_NEAR(meter.rate(10010), 100.0, 1e-6);
}

TEST(SyncEngineCopy, CopiesThroughAFreshPartAndHashesTheSource) {
  QTemporaryDir tmp;
  const stdfs::path root = fs::to_path(tmp.path());
  const auto src = root / "src.bin", part = root / "dst.bin.part";
  // One byte over a chunk takes two reads with data and a third that finds the end, which shows
  // that the callback gets running totals, not chunk sizes.
  write_bytes(src, hash::FILE_CHUNK + 1, 'z');
  write_bytes(root / "elsewhere", 3, 'y');
  stdfs::create_symlink(root / "elsewhere", part);  // a leftover link is replaced, never followed
  std::vector<int64_t> seen;
  int checks = 0;
  const fs::Beneath device(root);
  const CopyOutcome r = copy_to_part(
      device.folder(root), src, part.filename().string(), [&](int64_t n) { seen.push_back(n); }, [&] { ++checks; });
  const int64_t n = static_cast<int64_t>(hash::FILE_CHUNK) + 1;
  EXPECT_EQ(r.copied, n);
  EXPECT_EQ(seen, (std::vector<int64_t>{static_cast<int64_t>(hash::FILE_CHUNK), n}));
  EXPECT_EQ(checks, 3) << "before every read, the last one finding the end";
  EXPECT_EQ(r.source_sha, QString::fromStdString(hash::sha256_file(src)));
  EXPECT_FALSE(stdfs::is_symlink(part));
  EXPECT_EQ(fs::read_file(part), fs::read_file(src));
  EXPECT_EQ(fs::read_file(root / "elsewhere"), "yyy");
  EXPECT_EQ(medium_sha(device.open_read(part).get(), part), r.source_sha);
  EXPECT_TRUE(holds(device, part, r.source_sha, n));
  // A matching digest does not make up for a wrong size.
  EXPECT_FALSE(holds(device, part, r.source_sha, n + 1));
  EXPECT_TRUE(holds(device, part, QString(), n)) << "no digest: the size alone";
}

TEST(SyncEngineCopy, FailingByteCallbackIsLoggedAndIgnoredButCancellationStops) {
  QTemporaryDir tmp;
  const stdfs::path root = fs::to_path(tmp.path());
  write_bytes(root / "src.bin", 2 * hash::FILE_CHUNK + 5);
  test::LogCapture logs;
  int calls = 0;
  auto raising = [&](int64_t) {
    ++calls;
    throw std::runtime_error("listener gone");
  };
  const fs::Beneath device(root);
  EXPECT_EQ(copy_to_part(device.folder(root), root / "src.bin", "dst.part", raising).copied,
            static_cast<int64_t>(2 * hash::FILE_CHUNK + 5));
  // Two chunks and 5 bytes make three calls: a callback that threw is still called for the next
  // chunk, and each failure is logged.
  EXPECT_EQ(calls, 3);
  const auto warnings = logs.of(QStringLiteral("corvalen.application.sync_engine"), WARNING);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].message, QStringLiteral("传输进度回调失败（忽略）"));
  EXPECT_TRUE(warnings[0].traceback.contains(QStringLiteral("listener gone"))) << warnings[0].traceback.toStdString();

  // Cancellation comes through the same callback, so this one exception type must pass where
  // others are swallowed.
  auto cancelling = [](int64_t) { throw CancelledError("任务已取消"); };
  EXPECT_THROW(copy_to_part(device.folder(root), root / "src.bin", "dst.part", cancelling), CancelledError);
}

TEST(SyncEngineCopy, FileSystemErrorsPropagate) {
  QTemporaryDir tmp;
  const stdfs::path root = fs::to_path(tmp.path());
  write_bytes(root / "src.bin", 3);
  const fs::Beneath device(root);
  EXPECT_THROW(copy_to_part(device.folder(root), root / "missing", "dst.part"), stdfs::filesystem_error);
  EXPECT_THROW(copy_to_part(device.folder(root / "no"), root / "src.bin", "dst.part"), stdfs::filesystem_error);
  stdfs::create_directory(root / "dir");
  EXPECT_THROW(copy_to_part(device.folder(root), root / "dir", "dst.part"), stdfs::filesystem_error)
      << "reading a folder fails";
  // Asserted because without the FIFO the source would merely be missing, and the next check would
  // pass for that reason.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  EXPECT_THROW(copy_to_part(device.folder(root), root / "fifo", "dst.part"), stdfs::filesystem_error)
      << "a FIFO in a track's place fails at once, never waits";
  // A missing file is an error here, not a mismatch: holds throws instead of returning false.
  EXPECT_THROW(holds(device, root / "missing", QString(), 1), stdfs::filesystem_error);
  // The part lies in a folder reached through a link: refused, nothing written there.
  stdfs::create_directory(root / "outside");
  stdfs::create_directory_symlink(root / "outside", root / "linked");
  EXPECT_THROW(copy_to_part(device.folder(root / "linked"), root / "src.bin", "dst.part"), stdfs::filesystem_error);
  // The exception alone would not show whether a part had been created through the link before the
  // refusal.
  EXPECT_TRUE(stdfs::is_empty(root / "outside"));
}
