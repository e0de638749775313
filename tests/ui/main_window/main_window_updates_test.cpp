// The window's update checks with an injected check function.
#include "ui/main_window/main_window.h"

#include "ui/main_window_access.h"
#include "ui/common/message_feedback.h"
#include "ui/library/library_view.h"
#include "ui/updates/update_dialog.h"

#include <QPushButton>
#include <QTimer>

namespace corvalen::ui {
namespace {

using test::wait_until;

// Either variable is enough to switch the checks off. The first is trimmed and compared without
// case, so " On " counts; the second must be exactly "offscreen", so "Offscreen" and " offscreen"
// do not.
TEST(UpdateSwitch, EnvironmentTurnsOffOnlyAutomaticChecks) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {" On ", "", true},      {"TRUE", "", true},       {"yes", "", true},         {"1", "xcb", true},
      {"0", "", false},        {"no", "", false},        {"off", "", false},        {"", "", false},
      {"", "offscreen", true}, {"", "Offscreen", false}, {"", " offscreen", false},
  };
  for (const auto& [disable, qpa, off] : cases)
    EXPECT_EQ(automatic_update_checks_off(disable, qpa), off) << '[' << disable << "] [" << qpa << ']';
}

// The fixture replaces the check function and answers from result_, which a test fills beforehand.
// The base SetUp switches automatic checks off, so the checks that run are those a test asks for.
class Updates : public test::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // set() hands back the previous function, which is kept for TearDown. The replacement captures
    // this, so it must not stay installed longer than the fixture lives.
    old_ = MainWindowSeams::update_check().set([this](const QString& current, const QString& platform) {
      ++checks_;
      seen_platform_ = platform;
      UpdateCheck r = result_;
      // The version is filled in from what the window passes, so the "0.9.9" in the dialog text
      // comes from the window and not from the test.
      r.current = current;
      return r;
    });
  }
  void TearDown() override {
    MainWindowSeams::update_check().set(std::move(old_));
    WindowTest::TearDown();
  }
  void check(bool manual) {
    MainWindow& w = window();
    w._check_updates(manual);
    // The check runs on a worker and is over when the pointer is cleared. Only then may a test
    // change result_ for the next one, since the worker reads it.
    ASSERT_TRUE(wait_until([&] { return !A::updates(w).update_worker; }));
  }
  // Reads the file anew on each call, so the tests see what was really written to disk.
  UpdateState saved() { return UpdateState::load(appdata_.data_dir() / "update_state.json"); }

  UpdateCheck result_;
  int checks_ = 0;
  QString seen_platform_;
  std::function<UpdateCheck(const QString&, const QString&)> old_;
};

TEST_F(Updates, AutomaticHitShowsOnlyTheButton) {
  result_.manifest = Manifest{QStringLiteral("1.2.0")};
  result_.source = QStringLiteral("主站");
  check(false);
  MainWindow& w = window();
  EXPECT_EQ(seen_platform_, QStringLiteral("linux-x86_64"));
  // isHidden() tells whether the button itself was hidden. isVisible() would be false here in both
  // cases because the window is never shown.
  EXPECT_FALSE(A::ui(w).btn_update->isHidden());
  EXPECT_EQ(A::ui(w).btn_update->text(), QStringLiteral("新版本 1.2.0 · 查看"));
  EXPECT_TRUE(dialogs_->shown.empty());
  EXPECT_FALSE(A::updates(w).update_dialog);
  EXPECT_EQ(saved().last_result, QStringLiteral("发现新版本 1.2.0（来源 主站）"));
  EXPECT_EQ(saved().source, QStringLiteral("主站"));
  EXPECT_FALSE(saved().last_check_at.isEmpty());

  // The button opens the dialog; a second click while it is visible opens no second one.
  w.on_open_update();
  // A QPointer turns null if the dialog is deleted, so the comparison below cannot pass on a stale
  // address.
  QPointer<UpdateDialog> first = A::updates(w).update_dialog;
  ASSERT_TRUE(first);
  w.on_open_update();
  EXPECT_EQ(A::updates(w).update_dialog, first);

  // Skipping that version: saved, the button goes, the status says so.
  Q_EMIT first->skipped(QStringLiteral("1.2.0"));
  EXPECT_EQ(saved().skipped_version, QStringLiteral("1.2.0"));
  EXPECT_TRUE(A::ui(w).btn_update->isHidden());
  EXPECT_EQ(A::feedback(w)->currentMessage(), QStringLiteral("已跳过版本 1.2.0，下个版本仍会提示"));

  // The next automatic check stays silent for the skipped version.
  check(false);
  EXPECT_TRUE(A::ui(w).btn_update->isHidden());
}

TEST_F(Updates, ManualCheckReportsInABoxAndEndsTheStatusLineOnTheResult) {
  MessageFeedback* status = A::feedback(window());
  // result_ is still empty: no manifest and no errors means up to date.
  check(true);  // nothing new, no errors
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("检查更新|已是最新版本 0.9.9。")});
  EXPECT_EQ(status->currentMessage(), QStringLiteral("已是最新版本"));

  dialogs_->shown.clear();
  result_.errors = {UPDATES_NOT_CONFIGURED};  // not attempted: information, not a warning, said once
  check(true);
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  EXPECT_EQ(dialogs_->shown[0].icon, BoxIcon::Information);
  EXPECT_EQ(dialogs_->shown[0].text, QStringLiteral("本构建未配置在线更新"));
  EXPECT_EQ(status->currentMessage(), QStringLiteral("本构建未配置在线更新"));

  dialogs_->shown.clear();
  result_.errors = {QStringLiteral("主站: 连接超时"), QStringLiteral("镜像: 网络错误")};
  // The number of attempts separates the two error cases. With errors but no attempt the box is
  // information; with two attempts it is a warning that lists each source's error.
  result_.attempted = 2;
  check(true);
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  EXPECT_EQ(dialogs_->shown[0].icon, BoxIcon::Warning);
  EXPECT_EQ(dialogs_->boxes(),
            QStringList{QStringLiteral("检查更新失败|检查更新失败\n\n· 主站: 连接超时\n· 镜像: 网络错误")});
  EXPECT_EQ(status->currentMessage(), QStringLiteral("检查更新失败"));

  // The run's history: each check's request and its result, once.
  const QStringList expected = {QStringLiteral("正在检查更新…"), QStringLiteral("已是最新版本"),
                                QStringLiteral("正在检查更新…"), QStringLiteral("本构建未配置在线更新"),
                                QStringLiteral("正在检查更新…"), QStringLiteral("检查更新失败")};
  // Compares only the last six entries, because the window may have written others before the
  // first check.
  EXPECT_EQ(status->history().mid(status->history().size() - expected.size()), expected);
}

TEST_F(Updates, AManualRequestDuringARunningCheckIsAnsweredByIt) {
  test::Latch gate;
  MainWindowSeams::update_check().set([&](const QString& current, const QString&) {
    // Holds the first check open, so the manual request is sure to arrive while it is running.
    gate.wait();
    UpdateCheck r;
    r.current = current;
    r.errors = {UPDATES_NOT_CONFIGURED};
    return r;
  });
  MainWindow& w = window();
  w._check_updates(false);  // the automatic check is running
  // No second check is started. The request turns the running one into a manual one, which is why
  // its result appears in a box, and in just one.
  w.on_check_updates();
  EXPECT_EQ(A::feedback(w)->currentMessage(), QStringLiteral("正在检查更新，请稍候…"));
  gate.release();
  ASSERT_TRUE(wait_until([&] { return !A::updates(w).update_worker; }));
  EXPECT_EQ(A::feedback(w)->currentMessage(), QStringLiteral("本构建未配置在线更新"));
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("检查更新|本构建未配置在线更新")});
}

TEST_F(Updates, ThisBuildReportsThatUpdatesAreNotConfigured) {
  // An empty function stands for no replacement, so the build's own check runs. The variable is
  // removed as well, since it would switch that check off; the base SetUp sets it again for the
  // next test.
  MainWindowSeams::update_check().set({});  // the build's own check, not switched off
  qunsetenv("CORVALEN_UPDATE_DISABLE");
  check(true);
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("检查更新|本构建未配置在线更新")});
  EXPECT_EQ(A::feedback(window())->currentMessage(), QStringLiteral("本构建未配置在线更新"));
  EXPECT_EQ(saved().last_result, QStringLiteral("本构建未配置在线更新"));
  dialogs_->shown.clear();
  check(false);  // an automatic one shows nothing
  EXPECT_TRUE(dialogs_->shown.empty());
}

// An exception in the check is handled like a result: it is stored in both modes, but only the
// manual one opens a box with the error text.
TEST_F(Updates, FailedCheckIsStoredAndShownOnlyWhenManual) {
  MainWindowSeams::update_check().set(
      [](const QString&, const QString&) -> UpdateCheck { throw std::runtime_error("坏了"); });
  check(false);
  EXPECT_TRUE(dialogs_->shown.empty());
  EXPECT_EQ(saved().last_result, QStringLiteral("检查更新失败"));
  check(true);
  EXPECT_EQ(dialogs_->boxes(), QStringList{QStringLiteral("检查更新失败|检查更新失败：\nRuntimeError: 坏了")});
  EXPECT_EQ(A::feedback(window())->currentMessage(), QStringLiteral("检查更新失败"));
}

TEST_F(Updates, NoAutomaticChecksWhenSwitchedOff) {
  MainWindow& w = window();
  EXPECT_EQ(A::updates(w).update_timer, nullptr);
  // Gives a check queued at construction the chance to run, so that the count of 0 means
  // something.
  test::pump_events(20);
  EXPECT_EQ(checks_, 0);
  w.on_check_updates();  // a manual check still runs
  // Waits for the count as well: the null pointer alone would also be true if no check had
  // started.
  ASSERT_TRUE(wait_until([&] { return checks_ == 1 && !A::updates(w).update_worker; }));
}

}  // namespace
}  // namespace corvalen::ui
