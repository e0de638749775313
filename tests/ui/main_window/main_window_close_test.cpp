// Window events and shutdown, and the diagnostic page.
#include "ui/main_window/main_window.h"

#include "base/logging_setup.h"
#include "support/log_capture.h"
#include "support/platform_account_fakes.h"
#include "ui/main_window_access.h"
#include "ui/common/message_feedback.h"
#include "ui/library/library_view.h"
#include "ui/tasks/task_host.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QStackedWidget>
#include <atomic>
#include <fstream>

namespace corvalen::ui {
namespace {

using test::Latch;
using test::wait_until;

// Adds a reader for the current status text to the shared window fixture. The tests open their
// window through window(), except the login test, which needs its own options and fills window_
// itself.
class Close : public test::WindowTest {
 protected:
  QString message() { return A::feedback(window())->currentMessage(); }
};

// The test asks for the close once. The later hiding of the window therefore shows that the window
// repeats the close by itself after the task has ended.
TEST_F(Close, RunningTaskDefersTheCloseUntilItEnds) {
  MainWindow& w = window();
  w.show();
  Latch latch;
  Operation op{QStringLiteral("sync"),
               [&](TaskCall&) {
                 latch.wait();
                 return QVariant();
               },
               QStringList{QStringLiteral("check_cancelled")}};
  ASSERT_TRUE(w._run_async(QStringLiteral("同步中..."), op));
  EXPECT_FALSE(w.close());
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(message(), QStringLiteral("正在收尾后台任务，请稍候…"));
  // The cancel request is set at once, but this operation does not look at it, so the task runs
  // until the latch is released.
  EXPECT_TRUE(A::tasks(w).worker->is_cancelled());
  latch.release();
  ASSERT_TRUE(wait_until([&] { return !w.isVisible(); }));
  EXPECT_FALSE(A::tasks(w).busy);  // the task's own epilogue ran before the retry
}

// Runs `fn` on the thread that logs `message`, at that moment.
class AtLogLine : public LogHandler {
 public:
  AtLogLine(QString message, std::function<void()> fn) : message_(std::move(message)), fn_(std::move(fn)) {}

 protected:
  // The whole message must match. If the window's wording changes, fn_ does not run, the latch
  // below stays shut and the test fails on the worker that has not finished.
  void emit(const LogRecord& r) override {
    if (r.message == message_) fn_();
  }

 private:
  QString message_;
  std::function<void()> fn_;
};

// The task ends after the close has seen it running but before the close waits for it (the log
// line comes in between): the close still goes through once the task has ended.
TEST_F(Close, ATaskEndingAsTheCloseLooksAtItStillLetsTheCloseThrough) {
  MainWindow& w = window();
  w.show();
  Latch latch;
  ASSERT_TRUE(w._run_async(QStringLiteral("同步中..."), plain_operation(QStringLiteral("sync"), [&] {
                             latch.wait();
                             return QVariant();
                           })));
  test::LogCapture logs;  // lets INFO records reach the handlers
  // The handler runs inside close(), on the thread that logs. Waiting for the worker there holds
  // the close at its log line until the worker's thread is over. The lambda refers to locals of
  // the test, so the handler is removed again right after the close.
  auto ends_now = std::make_shared<AtLogLine>(QStringLiteral("关闭窗口: 请求取消当前任务，等待自然收尾"), [&] {
    latch.release();
    A::tasks(w).worker->wait();
  });
  add_handler(ends_now);
  // The close is still refused: it had already counted the task as running when it wrote the line,
  // although the worker's thread has ended by the time close() returns.
  EXPECT_FALSE(w.close());
  remove_handler(ends_now);
  EXPECT_TRUE(A::tasks(w).worker->isFinished());
  ASSERT_TRUE(wait_until([&] { return !w.isVisible(); }));
  EXPECT_FALSE(A::tasks(w).busy);
}

TEST_F(Close, BackgroundPollIsWaitedForNotCancelled) {
  Latch latch;
  std::atomic<bool> polling{false};
  MainWindow& w = window();
  w.show();
  // Just the quiet discovery, the one the poll makes, stops at the latch. Any other discovery
  // returns an empty list at once and cannot block the window.
  MainWindowSeams::discover().set([&](bool quiet) {
    if (quiet) {
      polling = true;
      latch.wait();
    }
    return std::vector<DiscoveredDevice>{};
  });
  w._poll_devices();
  // The close must find the poll inside discover(). Without this wait it could come before the
  // worker gets there, and the test would not cover the deferral.
  ASSERT_TRUE(wait_until([&] { return polling.load(); }));
  EXPECT_FALSE(w.close());
  EXPECT_EQ(message(), QStringLiteral("正在结束后台扫描，请稍候…"));
  EXPECT_FALSE(A::devices(w).poll_worker->is_cancelled());
  // The timer is stopped as well, so no further poll starts while the close waits for this one.
  EXPECT_FALSE(A::devices(w).poll_timer->isActive());
  latch.release();
  ASSERT_TRUE(wait_until([&] { return !w.isVisible(); }));
}

TEST_F(Close, DialogTaskHostIsClosedAndDrained) {
  MainWindow& w = window();
  w.show();
  auto* dialog = new QDialog(&w);
  dialog->show();
  auto host = TaskHost::create(dialog);
  Latch latch;
  host->run(QStringLiteral("读取"), Operation{QStringLiteral("op"), [&](TaskCall&) {
                                                latch.wait();
                                                return QVariant();
                                              }});
  EXPECT_FALSE(w.close());
  EXPECT_EQ(message(), QStringLiteral("正在安全结束后台任务，请稍候…"));
  // The dialog disappears at once, although its operation still waits at the latch. The main
  // window stays until the host's task is over.
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(host->closing());
  latch.release();
  ASSERT_TRUE(wait_until([&] { return !w.isVisible(); }));
}

TEST_F(Close, LoginCheckIsScheduledOnceAfterTheFirstShow) {
  providers::platform::PlatformCredential account;
  account.cookie = QStringLiteral("MUSIC_U=x");
  // The account is stored before the window is built, so that the window starts with a login it
  // can check.
  providers::platform::CredentialStore().save(account);
  auto provider = std::make_shared<test::AccountFakeProvider>(providers::platform::CredentialStore());
  std::atomic<int> probes{0};
  // The comparison adds 1 for a login_status call and 0 for any other, so other provider calls do
  // not disturb the count.
  provider->on_call = [&](const QString& op) { probes += op == QLatin1String("login_status"); };
  MainWindowOptions options;
  options.platform_provider = provider;
  options.platform_service = std::make_shared<test::LatchService>();
  window_ = std::make_unique<MainWindow>(appdata_.data_dir() / "corvalen.db", options);
  EXPECT_TRUE(test::discovery_settled(*window_));
  MainWindow& w = *window_;
  w.show();
  // Hiding and showing again gives the window a second show event, which must not schedule a
  // second check.
  w.hide();
  w.show();
  test::pump_events(2700);
  ASSERT_TRUE(wait_until([&] { return probes.load() == 1 && !A::platforms(w).platform_status_worker; }));
  // The extra 50 ms give a wrongly scheduled second check the time to appear before the count is
  // read again.
  test::pump_events(50);
  EXPECT_EQ(probes.load(), 1);
}

// A second close request by the user while the close waits ends the process at once.
TEST_F(Close, SecondUserCloseWhileATaskBlocksEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process opens its own window and starts a task whose latch nobody releases. The
  // first close is deferred and the second must end the process with code 0. If it returned
  // instead, the child would reach std::exit(3) and the expectation would fail.
  EXPECT_EXIT(
      {
        MainWindow& w = window();
        w.show();
        static Latch never;
        w._run_async(QStringLiteral("同步中..."), Operation{QStringLiteral("sync"), [](TaskCall&) {
                                                              never.wait();
                                                              return QVariant();
                                                            }});
        w.close();
        w.close();
        std::fprintf(stderr, "still running\n");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the diagnostic page ----

TEST_F(Close, DiagnosticPageShowsRecentInfoLinesAndCopiesTheEnd) {
  std::filesystem::create_directories(appdata_.data_dir() / "logs");
  {
    std::ofstream log(appdata_.data_dir() / "logs" / "corvalen.log");
    const char* levels[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    for (int i = 0; i < 240; ++i)
      log << "2026-12-15 10:00:00.000 " << levels[i % 4] << " [corvalen.ui] line " << i << "\n";
  }
  MainWindow& w = window();
  w.show();
  // Before any fill, the copy takes nothing.
  w.on_copy_latest_feedback();
  EXPECT_EQ(message(), QStringLiteral("已复制最新 0 行日志与提示"));

  A::feedback(w)->showMessage(QStringLiteral("提示 Cookie: a=secret"));
  w.on_show_logs();
  EXPECT_TRUE(A::ui(w).btn_logs->isChecked());
  EXPECT_EQ(A::ui(w).btn_logs->text(), QStringLiteral("> 收起日志与提示"));
  EXPECT_EQ(A::ui(w).page_stack->currentIndex(), 1);
  EXPECT_TRUE(A::ui(w).btn_copy_logs->isVisible());
  const QString page = A::ui(w).feedback_page->text()->toPlainText();
  EXPECT_FALSE(page.contains(QStringLiteral("secret")));
  EXPECT_FALSE(page.contains(QStringLiteral("DEBUG")));
  // Without DEBUG 180 of the written lines remain, and the page keeps the newest 100. The pattern
  // includes "line " so that records the window itself logs are not counted.
  EXPECT_EQ(page.count(QStringLiteral("[corvalen.ui] line ")), 100);
  EXPECT_TRUE(page.contains(QStringLiteral("line 239")));

  w.on_copy_latest_feedback();
  const QStringList copied = QGuiApplication::clipboard()->text().split('\n');
  // The copy takes the last 50 lines of what the page shows, not the whole page.
  EXPECT_EQ(copied.size(), 50);
  EXPECT_TRUE(copied.last().endsWith(QStringLiteral("line 239")));
  EXPECT_EQ(message(), QStringLiteral("已复制最新 50 行日志与提示"));

  A::ui(w).btn_logs->click();  // back to the workspace
  EXPECT_EQ(A::ui(w).page_stack->currentIndex(), 0);
  EXPECT_FALSE(A::ui(w).btn_copy_logs->isVisible());
  EXPECT_EQ(A::ui(w).btn_logs->text(), QStringLiteral("< 展开日志与提示"));
}

}  // namespace
}  // namespace corvalen::ui
