// The window's single foreground task: start, progress display, abort, ends, failure headline.
#include "ui/main_window/main_window.h"

#include "support/log_capture.h"
#include "ui/main_window_access.h"
#include "ui/common/display_settings.h"
#include "ui/common/message_feedback.h"
#include "ui/common/theme.h"
#include "ui/library/library_view.h"

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <stdexcept>

namespace corvalen::ui {
namespace {

using test::Latch;
using test::wait_until;

// An operation that waits at the latch; it declares the cancellation check when `abortable`.
Operation waiting(Latch& latch, bool abortable, std::atomic<bool>* started = nullptr) {
  // Both captures are references or pointers into the test's own frame, so a test has to release
  // the latch and wait for the task to settle before they leave scope. The flag is raised before
  // the wait: once a test sees it true, the body is running and stays in it until the release.
  Operation op{QStringLiteral("waiting"), [&latch, started](TaskCall&) {
                 if (started) *started = true;
                 latch.wait();
                 return QVariant(1);
               }};
  // The abort button goes by this declaration, not by what the body does. The body never looks at
  // the cancellation flag, so even an abortable operation ends only when its latch is released.
  if (abortable) op.declared = QStringList{QStringLiteral("check_cancelled")};
  return op;
}

// The tests start tasks with _run_async or call the window's handlers directly, then read the
// outcome through these two helpers and the access struct. Results arrive through the event loop,
// so a test has to wait for settled() before it checks how a task ended.
class ForegroundTask : public test::WindowTest {
 protected:
  // This can hold more than the status line shows. After a failure it is the headline, a line
  // break and the error text, while line()->text() is the headline alone.
  QString message() { return A::feedback(window())->currentMessage(); }
  // A task counts as over in two states: the worker pointer is already cleared, or it is still set
  // but its end has been handled. Waiting for the null pointer alone would miss the second state.
  bool settled() { return !A::tasks(window()).worker || A::tasks(window()).worker_settled; }
};

// Halves go to the even digit, as printf does for exact ties: 2560 / 1024 = 2.5 gives "2 KB/s"
// while 1536 / 1024 = 1.5 also gives "2 KB/s", and 1310720 bytes = 1.25 MB gives "1.2 MB/s". A
// negative speed is shown as zero.
TEST(FormatSpeed, ReadableTextWithPrintfRounding) {
  const std::pair<double, const char*> cases[] = {
      {0, "0 B/s"},          {1023, "1023 B/s"},    {1024, "1 KB/s"}, {2560, "2 KB/s"},
      {1048576, "1.0 MB/s"}, {1310720, "1.2 MB/s"}, {-5, "0 B/s"},    {1536, "2 KB/s"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(_format_speed(value), QString::fromLatin1(text)) << value;
}

// The error text is looked at together with the label. The vanished-root text changes the headline
// only under a scan label; under "同步中..." the same text gets the general headline. A
// DeviceGoneError gives the unplug headline under both labels tried here. The scan label is still
// recognised with a leading space and trailing punctuation.
TEST(FailureHeadline, FollowsTheTaskLabelAVanishedScanRootAndAnUnplug) {
  const QString vanished = QStringLiteral("OSError: 扫描根在扫描期间消失或失联: /music/A");
  const struct {
    const char* label;
    QString failure;
    const char* headline;
  } cases[] = {
      {"扫描中...", QStringLiteral("PermissionError: 拒绝访问"), "扫描失败，请检查扫描根权限后重试"},
      {" 扫描音乐库…。", QString(), "扫描失败，请检查扫描根权限后重试"},
      {"扫描中...", vanished, "扫描失败，扫描根在扫描期间消失或失联，请确认文件夹仍在后重试"},
      {"添加文件夹", QString(), "添加文件夹失败，请检查目录权限后重试"},
      {"同步中...", vanished, "任务失败，请检查设备/网络后重试"},
      // A device pulled out is said as such, not as a question of the network.
      {"同步中...", QStringLiteral("DeviceGoneError: 设备目录不可访问（可能已拔出），重新插好后再试"),
       "任务中断：设备已断开（可能已拔出），重新插好后再试"},
      {"删除设备歌单...", QStringLiteral("DeviceGoneError: 设备未连接：/media/SWIM 现在不是它的挂载点（可能已拔出）"),
       "任务中断：设备已断开（可能已拔出），重新插好后再试"},
      {"", QString(), "任务失败，请检查设备/网络后重试"},
  };
  // The label is streamed into the message so that a failing row can be told from the others.
  for (const auto& c : cases)
    EXPECT_EQ(failure_headline(QString::fromUtf8(c.label), c.failure), QString::fromUtf8(c.headline)) << c.label;
}

// Without a callback the adapter itself is empty, so code that tests it before calling reports
// nothing. With one, the adapter takes three arguments and puts "download" in front as the phase.
TEST(DownloadProgress, AdaptsToThePhaseDownload) {
  EXPECT_FALSE(_download_progress({}));
  QString got;
  auto adapter = _download_progress([&](const QString& p, int d, int t, const QString& x) {
    got = QStringLiteral("%1 %2 %3 %4").arg(p).arg(d).arg(t).arg(x);
  });
  adapter(1, 2, QStringLiteral("a"));
  EXPECT_EQ(got, QStringLiteral("download 1 2 a"));
}

// What one progress event shows, starting from the bar's indeterminate state at a task's start.
TEST_F(ForegroundTask, ProgressEventsShowTheirPhase) {
  struct Case {
    const char* phase;
    int done;
    int total;
    const char* detail;
    const char* message;
    int max;  // bar range (0, max); 0: still indeterminate
    int value;
    const char* mood;
  };
  // A transfer of 0/0 still makes the bar determinate, with range (0, 1) and value 0. At 7 of 5
  // the text keeps the raw numbers but the bar stops at 5. Visibility 2 of 5 is shown as 40%. A
  // download without a total leaves the bar indeterminate and counts scanned songs instead.
  // Download and list details are cut to the file name, but the wait text is kept whole although
  // it contains slashes.
  const Case cases[] = {
      {"transfer", 0, 0, "1 KB/s · a.mp3", "同步 0/0 · 1 KB/s · a.mp3", 1, 0, "idle"},
      {"transfer", 7, 5, "x", "同步 7/5 · x", 5, 5, "idle"},
      {"visibility", 2, 5, "", "正在更新设备可见性 40% · 2/5", 5, 2, "idle"},
      {"download", 3, 0, "/music/a b.flac", "下载 已扫描 3 首 a b.flac", 0, 0, "run"},
      {"download", 1, 4, "/music/x.mp3", "下载 1/4 x.mp3", 4, 1, "run"},
      {"扫描", 2, 10, "", "扫描 2/10 ", 10, 2, "idle"},
      {"list", 1, 4, "x/y.json", "拉取 1/4 y.json", 4, 1, "idle"},
      {"wait", 0, 0, "另一个任务正在此文件夹生成后处理产物，等待其完成: /music/a/b",
       "另一个任务正在此文件夹生成后处理产物，等待其完成: /music/a/b", 0, 0, "idle"},
  };
  MainWindow& w = window();
  QProgressBar* bar = A::ui(w).progress;
  for (const Case& c : cases) {
    // One bar serves the whole table, so its range has to be put back before each event. Otherwise
    // the download row with total 0 would find the maximum 5 left by the visibility row instead of
    // 0.
    bar->setRange(0, 0);
    w._on_progress_event(QString::fromUtf8(c.phase), c.done, c.total, QString::fromUtf8(c.detail));
    EXPECT_EQ(message(), QString::fromUtf8(c.message)) << c.phase;
    EXPECT_EQ(bar->maximum(), c.max) << c.phase;
    // For an indeterminate bar the value is compared with itself, which always passes: only the
    // range matters there.
    EXPECT_EQ(bar->value(), c.max == 0 ? bar->value() : c.value) << c.phase;
    EXPECT_EQ(A::ui(w).flash_label->mood(), QString::fromLatin1(c.mood)) << c.phase;
  }
}

// The two runs differ in what is left on the status line. A run that reports nothing ends on "就绪";
// the second one, started with the fourth argument true, keeps its last progress text after it has
// ended.
TEST_F(ForegroundTask, SilentTaskEndsOnReadyAndKeepsTheLastProgressMessage) {
  MainWindow& w = window();
  ASSERT_TRUE(w._run_async(QStringLiteral("整理中"), plain_operation(QStringLiteral("op"), [] { return QVariant(); })));
  // Busy is already set when _run_async returns, before the event loop has delivered anything from
  // the worker.
  EXPECT_TRUE(A::tasks(w).busy);
  ASSERT_TRUE(wait_until([&] { return settled(); }));
  EXPECT_EQ(message(), QStringLiteral("就绪"));
  EXPECT_FALSE(A::tasks(w).busy);
  EXPECT_FALSE(A::ui(w).progress->isVisible());

  Operation reporting{QStringLiteral("op"), [](TaskCall& call) {
                        // The phase key "import" is shown as "导入" and the path is cut to its last
                        // part, which gives "导入 2/3 list.json".
                        call.on_progress()(QStringLiteral("import"), 2, 3, QStringLiteral("p/list.json"));
                        return QVariant();
                      }};
  ASSERT_TRUE(w._run_async(QStringLiteral("导入中"), reporting, {}, true));
  ASSERT_TRUE(wait_until([&] { return settled(); }));
  EXPECT_EQ(message(), QStringLiteral("导入 2/3 list.json"));
}

TEST_F(ForegroundTask, AbortIsOfferedOnlyToOperationsThatDeclareTheCheck) {
  MainWindow& w = window();
  // isVisible() is false for a child of a window that is not shown, so without this the abortable
  // pass would fail and the other would prove nothing.
  w.show();
  for (const bool abortable : {false, true}) {
    Latch latch;
    std::atomic<bool> started{false};
    Operation op = waiting(latch, abortable, &started);
    // The button's text is taken from the operation's name, so it has to be set before the task
    // starts.
    op.name = QStringLiteral("sync");
    ASSERT_TRUE(w._run_async(QStringLiteral("同步中..."), op, {}, true));
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    QPushButton* abort = A::ui(w).btn_abort;
    // The event is handed straight to the window on the test's thread, while the worker is held at
    // the latch. Its effect can be checked at once, without pumping events.
    w._on_progress_event(QStringLiteral("transfer"), 1, 3, QStringLiteral("x"));
    EXPECT_EQ(abort->isVisible(), abortable);
    // The button names the task, whatever phase it is in: the sync's scan of its downloads is
    // still the sync that the button stops.
    w._on_progress_event(QStringLiteral("扫描"), 1, 3, QString());
    EXPECT_EQ(abort->text(), QStringLiteral("中止同步"));
    if (abortable) {
      // One click has three effects: it disables the button, changes its text and raises the
      // worker's cancellation flag. The worker pointer is still valid here because the latch keeps
      // the task alive.
      abort->click();
      EXPECT_FALSE(abort->isEnabled());
      EXPECT_EQ(abort->text(), QStringLiteral("正在中止…"));
      EXPECT_TRUE(A::tasks(w).worker->is_cancelled());
      // Progress that arrives after the request is still shown, but behind the "正在中止…" prefix, and
      // it must not turn the button's text back.
      w._on_progress_event(QStringLiteral("transfer"), 2, 3, QStringLiteral("y"));
      EXPECT_EQ(message(), QStringLiteral("正在中止… · 同步 2/3 · y"));
      w._on_progress_event(QStringLiteral("扫描"), 2, 3, QString());
      EXPECT_TRUE(message().startsWith(QStringLiteral("正在中止… · ")));
      EXPECT_EQ(abort->text(), QStringLiteral("正在中止…"));
    }
    // Needed in both passes: the click alone does not end the body, which would otherwise wait on.
    latch.release();
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    EXPECT_FALSE(abort->isVisible());
    // The text goes back to the task's name at the end, although the button is hidden by then, so
    // "正在中止…" is not carried into the next task.
    EXPECT_EQ(abort->text(), QStringLiteral("中止同步"));
    // The operation ignored the request and returned: the task still ends as cancelled.
    if (abortable) {
      EXPECT_EQ(message(), QStringLiteral("已中止，已完成的文件保留"));
    }
  }
}

// The button names the task it stops; its tooltip says what stopping keeps in words that hold for
// every task (a deletion or a scene change is no transfer, and what it finished is no file kept).
TEST_F(ForegroundTask, TheAbortButtonNamesItsTaskUnderOneTooltipForAll) {
  MainWindow& w = window();
  w.show();
  const QString tooltip = QStringLiteral("停止当前任务；已完成的部分保留，未完成的不会写坏");
  EXPECT_EQ(A::ui(w).btn_abort->toolTip(), tooltip);
  // Enter in a field of the window must never press abort; the bar beside it keeps its room.
  EXPECT_FALSE(A::ui(w).btn_abort->autoDefault());
  EXPECT_EQ(A::ui(w).progress->maximumWidth(), 260);
  // Each operation name has its own button text. Every run below uses the same task label "任务", so
  // only the name can account for the difference.
  const std::pair<const char*, const char*> tasks[] = {
      {"sync", "中止同步"},
      {"scan_library", "中止扫描"},
      {"delete_device_playlist", "中止删除"},
      {"apply_visibility", "中止场景切换"},
  };
  for (const auto& [name, label] : tasks) {
    SCOPED_TRACE(name);
    Latch latch;
    std::atomic<bool> started{false};
    Operation op = waiting(latch, true, &started);
    op.name = QString::fromLatin1(name);
    ASSERT_TRUE(w._run_async(QStringLiteral("任务"), op));
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    QPushButton* abort = A::ui(w).btn_abort;
    EXPECT_TRUE(abort->isVisible());
    EXPECT_EQ(abort->text(), QString::fromUtf8(label));
    EXPECT_EQ(abort->toolTip(), tooltip);
    latch.release();
    // The latch and the flag belong to this pass of the loop, and the next start would be refused
    // while a task runs. The pass therefore ends only when its task has settled.
    ASSERT_TRUE(wait_until([&] { return settled(); }));
  }
}

// One failure is followed to each place that shows it: status line, message, mood, dialog, the
// caller's error handler, log and history. The exception text carries a token, which must be
// absent from the dialog, the log lines and the history.
TEST_F(ForegroundTask, FailureShowsTheHeadlineInTheDangerColourAndTheBox) {
  MainWindow& w = window();
  // The capture has to exist before the task starts, or lines logged during the failure would be
  // missed.
  test::LogCapture logs(QStringLiteral("corvalen.ui"));
  QString caller_saw;
  auto fails = plain_operation(QStringLiteral("scan"),
                               []() -> QVariant { throw std::runtime_error("无法读取 /music token=abc123"); });
  // The error handler is the fifth argument. It runs while the failure is delivered, so caller_saw
  // is filled by the time the task has settled.
  ASSERT_TRUE(
      w._run_async(QStringLiteral("扫描中..."), fails, {}, false, [&](const QString& err) { caller_saw = err; }));
  ASSERT_TRUE(wait_until([&] { return settled(); }));
  EXPECT_EQ(A::feedback(w)->line()->text(), QStringLiteral("扫描失败，请检查扫描根权限后重试"));
  EXPECT_TRUE(message().startsWith(QStringLiteral("扫描失败，请检查扫描根权限后重试\nRuntimeError: ")));
  EXPECT_EQ(A::feedback(w)->line()->styleSheet(),
            QStringLiteral("color: ") + A::shell(w).theme->danger_fg + QStringLiteral(";"));
  EXPECT_EQ(A::ui(w).flash_label->mood(), QStringLiteral("error"));
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  EXPECT_EQ(dialogs_->shown[0].icon, BoxIcon::Critical);
  EXPECT_EQ(dialogs_->shown[0].title, QStringLiteral("错误"));
  EXPECT_FALSE(dialogs_->shown[0].text.contains(QStringLiteral("abc123")));
  // A std::runtime_error is reported with the prefix "RuntimeError: ", and the part of its text
  // before the token is kept.
  EXPECT_TRUE(dialogs_->shown[0].text.startsWith(QStringLiteral("RuntimeError: 无法读取 /music")));
  EXPECT_TRUE(caller_saw.startsWith(QStringLiteral("RuntimeError: ")));
  for (const QString& line : logs.lines()) EXPECT_FALSE(line.contains(QStringLiteral("abc123"))) << line.toStdString();
  EXPECT_FALSE(A::feedback(w)->history().join('\n').contains(QStringLiteral("abc123")));
}

TEST_F(ForegroundTask, ResultHandlerFailureKeepsTheWindowUsable) {
  MainWindow& w = window();
  auto ok = plain_operation(QStringLiteral("op"), [] { return QVariant(3); });
  // The operation succeeds and the handler throws. The exception must be caught around the handler
  // and reported as a failed result, not under the headline of a failed task, and the busy state
  // still has to be cleared.
  ASSERT_TRUE(w._run_async(QStringLiteral("处理"), ok, [](const QVariant&) { throw std::runtime_error("坏结果"); }));
  ASSERT_TRUE(wait_until([&] { return settled(); }));
  EXPECT_EQ(message(), QStringLiteral("结果处理失败: 坏结果"));
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("错误|结果处理失败：坏结果")});
  EXPECT_FALSE(A::tasks(w).busy);
}

// A refused start returns false and tells the user in a box. It must leave the first task's label,
// message and busy state untouched.
TEST_F(ForegroundTask, SecondStartIsRefusedWhileTheFirstRuns) {
  MainWindow& w = window();
  Latch latch;
  ASSERT_TRUE(w._run_async(QStringLiteral("同步中..."), waiting(latch, true)));
  bool second_ran = false;
  EXPECT_FALSE(w._run_async(QStringLiteral("扫描中..."), plain_operation(QStringLiteral("op"), [&] {
                              second_ran = true;
                              return QVariant();
                            })));
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("忙|有任务进行中，请稍候")});
  EXPECT_EQ(A::tasks(w).task_label, QStringLiteral("同步中..."));
  EXPECT_EQ(message(), QStringLiteral("同步中..."));
  EXPECT_TRUE(A::tasks(w).busy);
  latch.release();
  ASSERT_TRUE(wait_until([&] { return settled(); }));
  // Checked after the first task has ended: the refused operation is dropped, not kept to run at
  // that point.
  EXPECT_FALSE(second_ran);
}

// A task started after the previous worker's thread ended but before its finished signal was
// delivered keeps its busy state, bar and abort button when that late epilogue arrives.
TEST_F(ForegroundTask, LateEpilogueOfTheLastTaskLeavesANewTaskAlone) {
  MainWindow& w = window();
  w.show();
  bool first_result = false;
  ASSERT_TRUE(w._run_async(QStringLiteral("第一"), plain_operation(QStringLiteral("a"), [] { return QVariant(1); }),
                           [&](const QVariant&) { first_result = true; }));
  FuncWorker* first = A::tasks(w).worker;
  // wait() blocks until the thread has ended but runs no event loop. That produces the state under
  // test: the first worker is done while the window still holds its busy state.
  ASSERT_TRUE(first->wait(5000));  // its deliveries are still queued
  Latch latch;
  ASSERT_TRUE(w._run_async(QStringLiteral("第二"), waiting(latch, true)));
  // Delivers what the first worker left behind. The check of first_result below proves that this
  // really arrived, so the checks after it are made when the late epilogue has had its chance to
  // do harm.
  test::pump_events(50);
  EXPECT_TRUE(first_result);
  EXPECT_TRUE(A::tasks(w).busy);
  EXPECT_TRUE(A::ui(w).progress->isVisible());
  EXPECT_TRUE(A::ui(w).btn_abort->isVisible());
  EXPECT_EQ(message(), QStringLiteral("第二"));
  latch.release();
  ASSERT_TRUE(wait_until([&] { return settled(); }));
  EXPECT_EQ(message(), QStringLiteral("就绪"));
}

// A result handler that chains a task hands it to _after_task: it starts after the epilogue.
TEST_F(ForegroundTask, FollowUpTaskStartsAfterTheEpilogue) {
  MainWindow& w = window();
  bool second_started = false;
  // The latch is declared out here because the chained start runs after the result handler has
  // returned and still refers to it.
  Latch latch;
  auto first = plain_operation(QStringLiteral("a"), [] { return QVariant(1); });
  ASSERT_TRUE(w._run_async(QStringLiteral("第一"), first, [&](const QVariant&) {
    w._after_task([&] { second_started = w._run_async(QStringLiteral("第二"), waiting(latch, false)); });
  }));
  // Waits for the second start rather than for settled(), which could already be true between the
  // two tasks.
  ASSERT_TRUE(wait_until([&] { return second_started; }));
  // An empty list means the second start was not answered with the "忙" box, as it would be if the
  // first still counted as running.
  EXPECT_TRUE(dialogs_->boxes().isEmpty());
  EXPECT_TRUE(A::tasks(w).busy);
  EXPECT_EQ(message(), QStringLiteral("第二"));
  latch.release();
  ASSERT_TRUE(wait_until([&] { return settled(); }));
}

TEST_F(ForegroundTask, StructuredResultColoursOnlyKnownTones) {
  MainWindow& w = window();
  const Theme& t = *A::shell(w).theme;
  // The colour and the mood follow different rules. Four tones have a colour of their own and an
  // unknown one such as "accent" falls back to the muted text colour, but only "ok" gives the
  // happy mood; even "neutral" gives "error".
  const std::tuple<const char*, QString, const char*> cases[] = {
      {"ok", t.ok_fg, "happy"},           {"warn", t.warn_fg, "error"},      {"danger", t.danger_fg, "error"},
      {"neutral", t.neutral_fg, "error"}, {"accent", t.text_muted, "error"},
  };
  for (const auto& [tone, color, mood] : cases) {
    w._show_sync_result(QStringLiteral("完成"), QStringLiteral("细节"), QString::fromLatin1(tone));
    EXPECT_EQ(A::feedback(w)->line()->styleSheet(), QStringLiteral("color: ") + color + QStringLiteral(";")) << tone;
    EXPECT_EQ(A::ui(w).flash_label->mood(), QString::fromLatin1(mood)) << tone;
  }
  // The line shows the headline alone, while the message joins headline and detail with a line
  // break.
  EXPECT_EQ(A::feedback(w)->line()->text(), QStringLiteral("完成"));
  EXPECT_EQ(message(), QStringLiteral("完成\n细节"));

  // A theme switch re-colours the line that is showing, in the new theme's tokens, and back.
  w._show_sync_result(QStringLiteral("完成"), {}, QStringLiteral("ok"));
  for (const auto& [mode, theme] : {std::pair{THEME_DARK, &DARK}, std::pair{THEME_LIGHT, &LIGHT}}) {
    // Setting the mode does not repaint the window by itself here; _sync_theme() applies it and
    // returns true when it did. The tone has to be remembered with the message, since the new
    // colour is looked up from it.
    set_theme_mode(mode);
    ASSERT_TRUE(w._sync_theme()) << mode.toStdString();
    EXPECT_EQ(A::feedback(w)->line()->styleSheet(), QStringLiteral("color: ") + theme->ok_fg + QStringLiteral(";"));
  }
}

}  // namespace
}  // namespace corvalen::ui
