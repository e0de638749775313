/*
 * Exercises CancellationToken by polling it, raising through check, blocking in wait and running
 * callbacks, first from one thread and then from several. A request moves a token one way, from
 * open to cancelled, and the tests pin what the calls do before, after and during that step. The
 * last test covers the matcher that recognises a cancellation by its message text.
 */
#include "application/cancellation.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace corvalen::application {
namespace {

using namespace std::chrono;

TEST(CancellationToken, NewTokenIsNotCancelled) {
  CancellationToken t;
  EXPECT_FALSE(t.is_cancelled());
  EXPECT_NO_THROW(t.check());
  const auto start = steady_clock::now();
  EXPECT_FALSE(t.wait(0.1));
  // The timeout is in seconds: 0.1 means 100 ms, and the bound leaves 5 ms for clock rounding.
  EXPECT_GE(steady_clock::now() - start, milliseconds(95));
  EXPECT_FALSE(t.wait(0));
  EXPECT_FALSE(t.wait(-1));
}

TEST(CancellationToken, RequestIsFinalAndChecksRaiseEveryTime) {
  CancellationToken t;
  t.request_cancel();
  EXPECT_TRUE(t.is_cancelled());
  // Two passes, because raising must not use up the request.
  for (int i = 0; i < 2; ++i) {
    try {
      t.check();
      ADD_FAILURE() << "check returned after a request";
    } catch (const CancelledError& e) {
      EXPECT_STREQ(e.what(), "任务已取消");
    }
  }
  // One clock spans all three waits, so a 10 s wait that overlooked the earlier request would
  // break the 1 s limit.
  const auto start = steady_clock::now();
  EXPECT_TRUE(t.wait(10));
  EXPECT_TRUE(t.wait());
  EXPECT_TRUE(t.wait(0));
  EXPECT_LT(steady_clock::now() - start, seconds(1));
}

TEST(CancellationToken, CallbacksRunOnceInRegistrationOrder) {
  CancellationToken t;
  std::vector<int> order;
  auto first = [&] { order.push_back(1); };
  t.on_cancelled(first);
  t.on_cancelled([&] { order.push_back(2); });
  t.on_cancelled(first);  // a duplicate runs again
  EXPECT_TRUE(order.empty());
  t.request_cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1}));
  t.request_cancel();  // a second request runs nothing
  EXPECT_EQ(order.size(), 3u);
  // Registered after the request: runs at once, on this thread, and is not kept.
  const auto me = std::this_thread::get_id();
  // A default id stands for no thread, so the comparison below also fails if the callback never
  // ran.
  std::thread::id ran_on;
  t.on_cancelled([&] {
    order.push_back(3);
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(order.back(), 3);
  EXPECT_EQ(ran_on, me);
  // Four entries remain: three from the first request and the late one. A fifth would mean the
  // late callback had been stored.
  t.request_cancel();
  EXPECT_EQ(order.size(), 4u);
}

TEST(CancellationToken, AFailingCallbackIsLoggedAndTheOthersStillRun) {
  test::LogCapture log;
  CancellationToken t;
  bool after = false;
  t.on_cancelled([] { throw std::runtime_error("boom"); });
  // The cancellation type gets no special treatment inside a callback: it is logged like any other
  // exception and does not stop the run.
  t.on_cancelled([] { throw CancelledError(); });
  t.on_cancelled([&] { after = true; });
  EXPECT_NO_THROW(t.request_cancel());
  EXPECT_TRUE(after);
  ASSERT_EQ(log.records().size(), 2u);
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.level, ERROR);
    EXPECT_EQ(r.logger, "corvalen.tasks");
    EXPECT_EQ(r.message, "取消通知失败（继续收尾）");
  }
  EXPECT_TRUE(log.records()[0].traceback.contains(QStringLiteral("RuntimeError: boom")));
  EXPECT_TRUE(log.records()[1].traceback.contains(QStringLiteral("CancelledError: 任务已取消")));
}

TEST(CancellationToken, CallbacksMayCallBackIntoTheirToken) {
  CancellationToken t;
  bool nested_ran = false;
  // This body runs inside request_cancel, so each call re-enters the token. Holding a
  // non-recursive lock while running callbacks would hang here.
  t.on_cancelled([&] {
    t.request_cancel();                          // returns at once
    t.on_cancelled([&] { nested_ran = true; });  // runs at once
    EXPECT_TRUE(t.wait(1));
    EXPECT_THROW(t.check(), CancelledError);
  });
  std::thread worker([&] { t.request_cancel(); });
  worker.join();  // a deadlock would hang here
  EXPECT_TRUE(nested_ran);
}

TEST(CancellationToken, WaitersWakeWhenAnotherThreadRequests) {
  CancellationToken t;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, i] {
      if (i % 2 ? t.wait() : t.wait(30)) ++woke;
    });
  }
  // Gives the waiters time to block. One that arrives late finds the token cancelled and still
  // returns true, so the count is 8 either way.
  std::this_thread::sleep_for(milliseconds(20));
  const auto start = steady_clock::now();
  t.request_cancel();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woke.load(), 8);
  // The limit lies below the 30 s timeout, so it also catches a waiter that only its timeout
  // released.
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}

TEST(CancellationToken, RacingRegistrationsRunExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    CancellationToken t;
    constexpr int kRegistrars = 4, kEach = 25;
    std::vector<std::atomic<int>> runs(kRegistrars * kEach);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < kRegistrars; ++r) {
      threads.emplace_back([&, r] {
        while (!go.load()) std::this_thread::yield();
        // Each callback owns one counter: r = 2 and k = 3 give 2 * 25 + 3 = 53.
        for (int k = 0; k < kEach; ++k) t.on_cancelled([&runs, idx = r * kEach + k] { ++runs[idx]; });
      });
    }
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      t.request_cancel();
    });
    go.store(true);
    for (auto& th : threads) th.join();
    // A 0 would be a callback lost between registration and request, a 2 one run by both sides.
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "round " << round << " callback " << i;
  }
}

// Surrounding blanks and letter case are ignored, but the whole text must match, so a longer
// sentence that begins with "cancelled" does not count.
TEST(CancelledMessages, OnlyExactMessagesCount) {
  EXPECT_EQ(CANCELLED_MESSAGES().size(), 4);
  const std::pair<const char*, bool> cases[] = {
      {"cancelled", true}, {"  Cancelled ", true},
      {"CANCELED", true},  {"已取消", true},
      {"取消", true},      {"cancelled due to disk full", false},
      {"取消导入", false}, {"", false},
  };
  for (const auto& [msg, expected] : cases) EXPECT_EQ(is_cancelled_message(QString::fromUtf8(msg)), expected) << msg;
}

}  // namespace
}  // namespace corvalen::application
