/*
 * Runs TaskHost with real worker threads and checks which callbacks and signals arrive, in what
 * order and how often, from the start of a task until the host has drained. Where timing matters,
 * the operation blocks on a Latch, so the test decides whether the owner dies or the close request
 * comes while the worker is still running. Deliveries need the event loop, so the tests wait with
 * wait_until() rather than sleep. The registry behind active_hosts() is shared by the whole
 * process, which is why the fixture waits for it to empty after each test.
 */
#include "ui/tasks/task_host.h"

#include "support/log_capture.h"
#include "ui/ui_test_support.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QSignalSpy>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace corvalen::ui {
namespace {

using test::Latch;
using test::pump_events;
using test::ui_app;
using test::wait_until;

// An operation that blocks on the latch, ignoring cancellation (as input/output that cannot be
// interrupted does), then returns `value`.
Operation blocking(Latch& latch, int value = 1, std::atomic<int>* started = nullptr) {
  // The latch is captured by reference and must outlive the worker. `started` is raised before the
  // wait, so a count seen by the test means that the thread is inside the operation.
  return Operation{QStringLiteral("blocking"), [&latch, value, started](TaskCall&) {
                     if (started) ++*started;
                     latch.wait();
                     return QVariant(value);
                   }};
}

bool listed(const std::shared_ptr<TaskHost>& host) {
  const auto hosts = active_hosts();
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

class TaskHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ui_app(); }
  void TearDown() override {
    // Every host of a test has drained before the next test starts.
    EXPECT_TRUE(wait_until([] { return active_hosts().empty(); }));
  }
};

TEST_F(TaskHostTest, DeliversResultThenFinishedThenDrained) {
  QObject owner;
  auto host = TaskHost::create(&owner);
  QStringList events;
  QObject::connect(host.get(), &TaskHost::drained, [&] { events << QStringLiteral("drained"); });
  RunOptions options;
  // Asks for the progress hook that the operation calls below.
  options.inject_progress = true;
  options.callbacks.on_progress = [&](const QString& p, int d, int t, const QString&) {
    events << QStringLiteral("progress %1 %2/%3").arg(p).arg(d).arg(t);
  };
  options.callbacks.on_done = [&](const QVariant& r) { events << QStringLiteral("done ") + r.toString(); };
  options.callbacks.on_finished = [&] {
    // The worker has left the task map already, while the host is still registered.
    events << QStringLiteral("finished busy=%1 listed=%2").arg(host->is_busy()).arg(listed(host));
  };
  FuncWorker* w = host->run(QStringLiteral("读取"),
                            Operation{QStringLiteral("op"),
                                      [](TaskCall& call) {
                                        // The form with three values names no phase. The hook
                                        // fills in 进度, hence "progress 进度 1/2" in the expected
                                        // list.
                                        call.on_progress()(1, 2, QString());
                                        return QVariant(QStringLiteral("r"));
                                      }},
                            options);
  ASSERT_NE(w, nullptr);
  // No events have been handled since run(), so even a worker that has already returned still
  // counts as busy here.
  EXPECT_TRUE(host->is_busy());
  EXPECT_TRUE(listed(host));
  ASSERT_TRUE(wait_until([&] { return events.contains(QStringLiteral("drained")); }));
  EXPECT_EQ(events, (QStringList{"progress 进度 1/2", "done r", "finished busy=0 listed=1", "drained"}));
  EXPECT_FALSE(listed(host));
  // A finished worker leaves the task map but stays reachable through this list, as the same
  // object.
  EXPECT_EQ(host->retired_workers(), std::vector<FuncWorker*>{w});
}

TEST_F(TaskHostTest, OwnerDestroyedWhileWorkerBlocksGetsNoCallback) {
  test::LogCapture logs(QStringLiteral("corvalen.tasks"));
  Latch latch;
  auto owner = std::make_unique<QObject>();
  // A weak reference lets the test watch the host without keeping it alive, so what holds it after
  // the block is the registry alone.
  std::weak_ptr<TaskHost> weak;
  int callbacks = 0;
  int drained = 0;
  {
    auto host = TaskHost::create(owner.get());
    weak = host;
    QObject::connect(host.get(), &TaskHost::drained, [&] { ++drained; });
    RunOptions options;
    options.callbacks.on_done = [&](const QVariant&) { ++callbacks; };
    options.callbacks.on_finished = [&] { ++callbacks; };
    options.callbacks.on_cancelled = [&] { ++callbacks; };
    ASSERT_NE(host->run(QStringLiteral("读取歌单"), blocking(latch), options), nullptr);
  }  // the owner's reference goes first: the registry keeps the busy host
  ASSERT_FALSE(weak.expired());
  // The raw pointer stays valid for the checks below because the worker is still blocked on the
  // latch and therefore still tracked.
  FuncWorker* worker = weak.lock()->tracked_workers().front();
  // Destroying the owner cancels the worker and closes the host, but the thread goes on until the
  // latch opens.
  owner.reset();
  EXPECT_TRUE(worker->is_cancelled());
  EXPECT_TRUE(weak.lock()->closing());
  EXPECT_FALSE(weak.lock()->owner_alive());
  EXPECT_FALSE(active_hosts().empty());
  latch.release();
  ASSERT_TRUE(wait_until([&] { return drained == 1; }));
  // Keeps handling events a little longer, so that a second drained signal or a late callback
  // would be counted.
  pump_events(50);
  EXPECT_EQ(drained, 1);
  EXPECT_EQ(callbacks, 0);
  EXPECT_TRUE(active_hosts().empty());
  EXPECT_TRUE(logs.lines().contains(QStringLiteral("INFO 任务收尾: 读取歌单")));
}

TEST_F(TaskHostTest, CloseRequestWithTwoWorkersDrainsOnceAfterBoth) {
  QObject owner;
  auto host = TaskHost::create(&owner);
  QSignalSpy drained(host.get(), &TaskHost::drained);
  Latch first;
  Latch second;
  int done = 0;
  int finished = 0;
  RunOptions options;
  options.callbacks.on_done = [&](const QVariant&) { ++done; };
  options.callbacks.on_finished = [&] { ++finished; };
  std::atomic<int> started{0};
  FuncWorker* a = host->run(QStringLiteral("a"), blocking(first, 1, &started), options);
  FuncWorker* b = host->run(QStringLiteral("b"), blocking(second, 1, &started), options);
  // Both operations must be running before the close request. A worker cancelled before it starts
  // never enters its operation, and the latches would then hold nothing back.
  ASSERT_TRUE(wait_until([&] { return started.load() == 2; }));
  // False means that workers are still running and the caller has to wait for drained.
  EXPECT_FALSE(host->close_request());
  EXPECT_TRUE(a->is_cancelled() && b->is_cancelled());
  // A closing host takes no new task: run() returns null.
  EXPECT_EQ(host->run(QStringLiteral("c"), blocking(first)), nullptr);
  first.release();
  ASSERT_TRUE(wait_until([&] { return finished == 1; }));
  // Only `a` has ended. `b` still holds the host, so drained must not have come.
  EXPECT_TRUE(host->is_busy());
  EXPECT_EQ(drained.count(), 0);
  second.release();
  ASSERT_TRUE(wait_until([&] { return drained.count() == 1; }));
  pump_events(30);
  EXPECT_EQ(drained.count(), 1);
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(done, 0);  // results after close_request are dropped
  // With no worker left, the same request now answers true.
  EXPECT_TRUE(host->close_request());
}

TEST_F(TaskHostTest, FailingCallbackIsLoggedAndFinishedStillRuns) {
  test::LogCapture logs(QStringLiteral("corvalen.tasks"));
  QObject owner;
  auto host = TaskHost::create(&owner);
  bool finished = false;
  RunOptions options;
  options.callbacks.on_done = [](const QVariant&) { throw std::runtime_error("坏回调"); };
  options.callbacks.on_finished = [&] { finished = true; };
  // on_done throws on its first call. The host has to catch that, log it and still go on to
  // on_finished.
  host->run(QStringLiteral("任务"), plain_operation(QStringLiteral("op"), [] { return QVariant(1); }), options);
  ASSERT_TRUE(wait_until([&] { return finished; }));
  const auto records = logs.records();
  // The message joins the task's name and the callback's, here 任务 and done. The exception's own
  // text goes into the traceback.
  const auto it = std::find_if(records.begin(), records.end(), [](const LogRecord& r) {
    return r.message == QStringLiteral("任务回调失败: 任务 / done");
  });
  ASSERT_NE(it, records.end()) << logs.lines().join('\n').toStdString();
  EXPECT_EQ(it->level, ERROR);
  EXPECT_TRUE(it->traceback.contains(QStringLiteral("坏回调")));
}

TEST_F(TaskHostTest, TrackOnClosingHostCancelsAtOnceAndTakesTheWorkerFromItsParent) {
  test::LogCapture logs(QStringLiteral("corvalen.tasks"));
  QObject owner;
  QObject former_parent;
  auto host = TaskHost::create(&owner);
  // An idle host closes at once and answers true, so the worker below meets a host that is already
  // closing.
  EXPECT_TRUE(host->close_request());
  int cancel_calls = 0;
  WorkerOptions wo;
  // Gives the worker a parent, so the test can see track() remove it. A parent that died first
  // would delete the worker with it.
  wo.parent = &former_parent;
  auto* worker = new FuncWorker(plain_operation(QStringLiteral("op"), [] { return QVariant(); }), {}, wo);
  TrackOptions options;
  // Counts the call before throwing: the exception is logged, and track() still returns the
  // worker.
  options.cancel = [&] {
    ++cancel_calls;
    throw std::runtime_error("通知失败");
  };
  // The options carry no name, so the log lines below use 后台任务.
  EXPECT_EQ(host->track(worker, options), worker);
  EXPECT_EQ(worker->parent(), nullptr);
  EXPECT_TRUE(worker->is_cancelled());
  EXPECT_EQ(cancel_calls, 1);
  EXPECT_TRUE(host->is_busy());
  EXPECT_TRUE(logs.lines().contains(QStringLiteral("INFO 任务开始: 后台任务")));
  EXPECT_TRUE(logs.lines().contains(QStringLiteral("ERROR 任务取消通知失败: 后台任务")));
  host->close_request();  // a second request repeats the cancel callback
  EXPECT_EQ(cancel_calls, 2);
  QSignalSpy drained(host.get(), &TaskHost::drained);
  // Tracking does not start a worker. Until its thread has run and ended the host stays busy, and
  // TearDown would wait in vain for an empty registry.
  worker->start();
  ASSERT_TRUE(wait_until([&] { return drained.count() == 1; }));
}

}  // namespace
}  // namespace corvalen::ui
