/*
 * Runs FuncWorker threads and compares what reaches the interface thread: progress, then one
 * outcome (succeeded, failed or cancelled), then the thread's finished signal. A Recorder connects
 * to these signals through a context object on the interface thread, so each delivery is queued
 * and arrives only while the test handles events. QThread::wait() handles none, and some tests use
 * that to act between the end of a thread and the delivery of its result. A table covers the
 * outcomes of a single worker, and the tests after it cover logging, named values, shared tokens,
 * late cancellation and when_ended().
 */
#include "ui/tasks/workers.h"

#include "support/log_capture.h"
#include "ui/ui_test_support.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace corvalen::ui {
namespace {

using test::Latch;
using test::ui_app;
using test::wait_until;

// Every delivery of one worker, in order, and whether each ran on the interface thread.
struct Recorder {
  // The receiver of every connection: its thread is where the lambdas run. When the recorder is
  // destroyed the connections go with it, so no lambda can touch a dead recorder.
  QObject context;
  // Progress and outcomes only. The end of the thread is kept in `finished`, so the expected lists
  // need not name it.
  QStringList events;
  bool all_on_interface_thread = true;
  bool finished = false;

  // Has to run before the signals it is to record, since a signal sent earlier is not repeated.
  void attach(FuncWorker& w) {
    auto here = [this] {
      if (QThread::currentThread() != context.thread()) all_on_interface_thread = false;
    };
    QObject::connect(&w, &FuncWorker::progress, &context,
                     [this, here](const QString& p, int d, int t, const QString& x) {
                       here();
                       // The brackets make an empty detail visible, as in "progress scan 4 10 []".
                       events << QStringLiteral("progress %1 %2 %3 [%4]").arg(p).arg(d).arg(t).arg(x);
                     });
    QObject::connect(&w, &FuncWorker::succeeded, &context, [this, here](const QVariant& r) {
      here();
      events << QStringLiteral("succeeded ") + r.toString();
    });
    QObject::connect(&w, &FuncWorker::failed, &context, [this, here](const QString& e) {
      here();
      events << QStringLiteral("failed ") + e;
    });
    QObject::connect(&w, &FuncWorker::cancelled, &context, [this, here] {
      here();
      events << QStringLiteral("cancelled");
    });
    QObject::connect(&w, &QThread::finished, &context, [this, here] {
      here();
      finished = true;
    });
  }
};

struct OutcomeCase {
  const char* name;
  // The second argument is a reference to the test's pointer to the worker, for bodies that cancel
  // their own worker.
  std::function<QVariant(TaskCall&, FuncWorker*&)> body;
  bool inject_progress = false;
  bool inject_cancel = false;
  bool cancel_before_start = false;
  // Must not be empty, because the test reads its last entry.
  QStringList expected;
  // False where the operation must never be entered.
  bool body_runs = true;
};

// GoogleTest finds this by its name and prints the case's name in a failure rather than the bytes
// of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class WorkerOutcome : public ::testing::TestWithParam<OutcomeCase> {
 protected:
  void SetUp() override { ui_app(); }
};

TEST_P(WorkerOutcome, DeliversOneOutcomeOnTheInterfaceThread) {
  const OutcomeCase& c = GetParam();
  test::LogCapture logs(QStringLiteral("corvalen.ui"));
  // Written on the worker's thread and read on the interface thread, hence atomic.
  std::atomic<bool> ran{false};
  // The operation is built before the worker it may want to cancel. It captures this pointer by
  // reference, and the pointer is set before start(), so the body sees the finished value.
  FuncWorker* self = nullptr;
  Operation op{QStringLiteral("op"), [&](TaskCall& call) {
                 ran = true;
                 return c.body(call, self);
               }};
  WorkerOptions options;
  options.inject_progress = c.inject_progress;
  options.inject_cancel = c.inject_cancel;
  FuncWorker worker(op, {}, options);
  self = &worker;
  Recorder rec;
  rec.attach(worker);
  // The thread is started all the same: it skips the operation, but still delivers cancelled and
  // finished.
  if (c.cancel_before_start) worker.cancel();
  worker.start();
  ASSERT_TRUE(wait_until([&] { return rec.finished; }));
  // The finished signal goes out shortly before the thread has really ended, and destroying a
  // QThread that still runs is fatal.
  worker.wait();
  EXPECT_EQ(rec.events, c.expected);
  EXPECT_EQ(ran.load(), c.body_runs);
  EXPECT_TRUE(rec.all_on_interface_thread);
  if (c.expected.last() == QLatin1String("cancelled")) {
    EXPECT_TRUE(logs.lines().contains(QStringLiteral("INFO 后台任务已取消")));
  }
}

// The values are given by position: name, body, inject_progress, inject_cancel,
// cancel_before_start, expected, body_runs. In a failure, the word before the colon follows the
// exception's class: std::runtime_error gives RuntimeError and std::invalid_argument gives
// ValueError. An empty message still leaves the colon and the blank.
const OutcomeCase OUTCOME_CASES[] = {
    {"result", [](TaskCall&, FuncWorker*&) { return QVariant(7); }, false, false, false, {"succeeded 7"}},
    {"cancel_before_start",
     [](TaskCall&, FuncWorker*&) { return QVariant(1); },
     false,
     false,
     true,
     {"cancelled"},
     false},
    {"ignored_cancel",
     [](TaskCall&, FuncWorker*& w) {
       w->cancel();  // a request the operation never looks at
       return QVariant(1);
     },
     false,
     false,
     false,
     {"cancelled"}},
    {"own_cancelled_error",
     [](TaskCall&, FuncWorker*&) -> QVariant { throw CancelledError(); },
     false,
     false,
     false,
     {"cancelled"}},
    {"empty_message",
     [](TaskCall&, FuncWorker*&) -> QVariant { throw std::runtime_error(""); },
     false,
     false,
     false,
     {"failed RuntimeError: "}},
    {"value_error",
     [](TaskCall&, FuncWorker*&) -> QVariant { throw std::invalid_argument("坏值"); },
     false,
     false,
     false,
     {"failed ValueError: 坏值"}},
    {"three_and_four_values",
     [](TaskCall& call, FuncWorker*&) {
       const ProgressHook p = call.on_progress();
       // Three values: the phase is left out and becomes 进度.
       p(1, 3, QStringLiteral("a.mp3"));
       // Fractions are cut toward zero, not rounded: 4.9 becomes 4, 10.2 becomes 10, and -1.5 in
       // the next call becomes -1.
       p(QStringLiteral("scan"), 4.9, 10.2, QString());
       // The form that takes a list of variants. An invalid QVariant as the detail arrives as
       // empty text.
       p.call({QStringLiteral("x"), -1.5, 0, QVariant()});
       return QVariant(QStringLiteral("ok"));
     },
     true,
     false,
     false,
     {"progress 进度 1 3 [a.mp3]", "progress scan 4 10 []", "progress x -1 0 []", "succeeded ok"}},
    {"silent_after_cancel",
     [](TaskCall& call, FuncWorker*& w) {
       // Sent before the cancellation, so it is delivered although the worker ends as cancelled.
       call.on_progress()(1, 2, QStringLiteral("before"));
       w->cancel();
       // After a cancellation the hook drops its values without an error.
       call.on_progress()(2, 2, QStringLiteral("after"));
       call.on_progress().call({1});  // not even the count is looked at
       // The first pair of parentheses fetches the check, the second runs it.
       call.check_cancelled()();
       return QVariant(1);
     },
     true,
     true,
     false,
     {"progress 进度 1 2 [before]", "cancelled"}},
    {"wrong_value_count",
     [](TaskCall& call, FuncWorker*&) {
       // Two values are too few. The hook throws inside the operation, so the error ends the task
       // as a failure.
       call.on_progress().call({1, 2});
       return QVariant(1);
     },
     true,
     false,
     false,
     {"failed ValueError: on_progress 需要 3 或 4 个参数，收到 2 个"}},
};

// The names become part of the test names, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WorkerOutcome, ::testing::ValuesIn(OUTCOME_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FuncWorker, FailureIsLoggedWithTheOperationNameBeforeTheSignal) {
  ui_app();
  test::LogCapture logs(QStringLiteral("corvalen.ui"));
  FuncWorker worker(
      Operation{QStringLiteral("scan_roots"), [](TaskCall&) -> QVariant { throw std::runtime_error("x"); }});
  Recorder rec;
  bool logged_first = false;
  // Looks at the log from inside the handler. Afterwards both the log line and the signal would be
  // there, and their order could no longer be told.
  QObject::connect(&worker, &FuncWorker::failed, &rec.context,
                   [&] { logged_first = logs.lines().contains(QStringLiteral("ERROR 后台任务失败: scan_roots")); });
  worker.start();
  rec.attach(worker);
  ASSERT_TRUE(wait_until([&] { return worker.isFinished(); }));
  // isFinished() can turn true while the failed signal is still queued, so events are handled for
  // up to one more second.
  wait_until([&] { return logged_first; }, 1000);
  EXPECT_TRUE(logged_first);
  const auto records = logs.records();
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records.back().traceback.contains(QStringLiteral("x")));
}

// Which named values reach the operation, with and without the injection flags.
TEST(FuncWorker, HooksReachTheOperationOnlyWhenAsked) {
  ui_app();
  struct Case {
    bool inject_progress;
    bool inject_cancel;
    bool own_hook_kept;  // the caller's own "on_progress" value reaches the operation
  };
  // The second case is the one where the caller's text "mine" is replaced by the worker's own
  // hook. Without inject_progress the text passes through untouched.
  for (const Case c : {Case{false, false, true}, Case{true, false, false}, Case{false, true, true}}) {
    QVariantMap seen;
    // `parent`, `inject_progress` and `cancellation_token` name settings of the worker itself.
    // They must not reach the operation, even when they are passed as named values.
    QVariantMap kwargs{{QStringLiteral("on_progress"), QStringLiteral("mine")},
                       {QStringLiteral("quiet"), true},
                       {QStringLiteral("parent"), QVariant::fromValue<QObject*>(nullptr)},
                       {QStringLiteral("inject_progress"), false},
                       {QStringLiteral("cancellation_token"), QVariant()}};
    WorkerOptions options;
    options.inject_progress = c.inject_progress;
    options.inject_cancel = c.inject_cancel;
    FuncWorker worker(Operation{QStringLiteral("op"),
                                [&](TaskCall& call) {
                                  seen = call.kwargs;
                                  return QVariant();
                                }},
                      {}, options, kwargs);
    worker.start();
    // `seen` is written on the worker's thread, so it may be read only after this wait.
    ASSERT_TRUE(worker.wait(5000));
    QStringList keys = seen.keys();
    keys.sort();
    QStringList expected{QStringLiteral("on_progress"), QStringLiteral("quiet")};
    // Put in front to match the sorted keys: check_cancelled, on_progress, quiet.
    if (c.inject_cancel) expected.prepend(QStringLiteral("check_cancelled"));
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(seen.value(QStringLiteral("on_progress")).toString() == QLatin1String("mine"), c.own_hook_kept);
    EXPECT_EQ(seen.value(QStringLiteral("on_progress")).canConvert<ProgressHook>(), c.inject_progress);
  }
}

// The option is switched off on purpose: CancellableFuncWorker must pass the check regardless.
TEST(FuncWorker, CancellableWorkerAlwaysPassesTheCheck) {
  ui_app();
  bool has_check = false;
  WorkerOptions options;
  options.inject_cancel = false;
  CancellableFuncWorker worker(Operation{QStringLiteral("op"),
                                         [&](TaskCall& call) {
                                           has_check = bool(call.check_cancelled());
                                           return QVariant();
                                         }},
                               {}, options);
  worker.start();
  ASSERT_TRUE(worker.wait(5000));
  EXPECT_TRUE(has_check);
}

TEST(FuncWorker, SharedTokenCancelsEveryHolder) {
  ui_app();
  auto token = std::make_shared<CancellationToken>();
  Latch latch;
  std::atomic<int> calls{0};
  auto op = Operation{QStringLiteral("op"), [&](TaskCall&) {
                        ++calls;
                        latch.wait();
                        return QVariant(1);
                      }};
  WorkerOptions options;
  options.cancellation_token = token;
  FuncWorker a(op, {}, options);
  FuncWorker b(op, {}, options);
  Recorder ra;
  Recorder rb;
  ra.attach(a);
  rb.attach(b);
  a.start();
  // `a` has to be inside the operation before the cancellation, otherwise it would never run and
  // the count below would be 0.
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
  // The request goes to `b` but lands in the shared token, so `a` is cancelled as well.
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(b.is_cancelled());
  b.start();  // the token is cancelled already: never runs
  latch.release();
  // `b` finishes too: its thread starts and ends without entering the operation, which is why the
  // count stays at 1.
  ASSERT_TRUE(wait_until([&] { return ra.finished && rb.finished; }));
  a.wait();
  b.wait();
  EXPECT_EQ(ra.events, QStringList{QStringLiteral("cancelled")});
  EXPECT_EQ(rb.events, QStringList{QStringLiteral("cancelled")});
  EXPECT_EQ(calls.load(), 1);
}

TEST(FuncWorker, CancelAfterTheOperationReturnedStillDeliversTheResult) {
  ui_app();
  FuncWorker worker(plain_operation(QStringLiteral("op"), [] { return QVariant(5); }));
  Recorder rec;
  rec.attach(worker);
  worker.start();
  // Waits without handling events. The operation has returned and its result is queued, but
  // nothing has been delivered when cancel() follows.
  ASSERT_TRUE(worker.wait(5000));
  worker.cancel();
  ASSERT_TRUE(wait_until([&] { return rec.finished; }));
  EXPECT_EQ(rec.events, QStringList{QStringLiteral("succeeded 5")});
}

TEST(FuncWorker, NeverStartedEmitsNothing) {
  ui_app();
  FuncWorker worker(plain_operation(QStringLiteral("op"), [] { return QVariant(); }));
  Recorder rec;
  rec.attach(worker);
  // Without a thread the request only marks the token. No cancelled signal follows, because
  // outcomes come from the run itself.
  worker.cancel();
  test::pump_events(30);
  EXPECT_TRUE(rec.events.isEmpty());
  EXPECT_FALSE(rec.finished);
}

// A close that looks at a worker and then waits for its end must not miss a thread that ends in
// between: the call comes once, after the earlier receivers of finished, either way.
TEST(WhenEnded, RunsOnceAfterTheEarlierReceiversAlsoForAThreadThatHasJustEnded) {
  ui_app();
  // In the first round the thread is held by the latch and is surely running at the when_ended()
  // call. In the second it has ended, but its finished signal has not been delivered yet.
  for (const bool ended_before : {false, true}) {
    SCOPED_TRACE(ended_before ? "ended before the call" : "running at the call");
    Latch latch;
    FuncWorker worker(plain_operation(QStringLiteral("op"), [&] {
      latch.wait();
      return QVariant();
    }));
    QObject context;
    QStringList calls;
    // Connected before when_ended(), so it has to come first in both rounds.
    QObject::connect(&worker, &QThread::finished, &context, [&] { calls << QStringLiteral("earlier receiver"); });
    worker.start();
    if (ended_before) {
      latch.release();
      ASSERT_TRUE(worker.wait(20000));  // finished has gone out; its delivery is still queued
    }
    when_ended(&worker, &context, [&] { calls << QStringLiteral("ended"); });
    // Lets the running thread end. In the second round the latch is open already and this changes
    // nothing.
    latch.release();
    ASSERT_TRUE(wait_until([&] { return calls.contains(QStringLiteral("ended")); }));
    // A second call would already be queued: once a marker posted now has run, it has come.
    bool marker = false;
    QMetaObject::invokeMethod(
        &context, [&] { marker = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(wait_until([&] { return marker; }));
    EXPECT_EQ(calls, (QStringList{QStringLiteral("earlier receiver"), QStringLiteral("ended")}));
  }
}

TEST(ProgressForwarder, ForwardsFourValuesUnchanged) {
  QStringList got;
  ProgressForwarder f([&](const QString& p, int d, int t, const QString& x) {
    got << QStringLiteral("%1 %2 %3 %4").arg(p).arg(d).arg(t).arg(x);
  });
  // The callback runs within the call, so the result can be checked at once without an event loop.
  // The -1 passes as it is: the forwarder does not clamp the total.
  f(QStringLiteral("list"), 2, -1, QStringLiteral("d"));
  EXPECT_EQ(got, QStringList{QStringLiteral("list 2 -1 d")});
}

}  // namespace
}  // namespace corvalen::ui
