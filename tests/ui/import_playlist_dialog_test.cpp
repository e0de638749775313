// The platform playlist import dialog over an in-memory platform: the consent asked before any
// playlist request, the list, the preview, the import with its marks and colours, the
// availability reasons, and closing while a task runs.
#include "support/import_fixture.h"
#include "support/log_capture.h"
#include "support/ui/qt_print.h"
#include "support/ui/scripted_dialogs.h"
#include "ui/consent_dialog.h"
#include "ui/import_playlist_dialog.h"
#include "ui/segmented.h"
#include "ui/theme.h"
#include "ui/ui_test_support.h"

#include "providers/platform/consent.h"
#include "providers/platform/credentials.h"
#include "providers/platform/errors.h"
#include "providers/platform/fake.h"
#include "providers/platform/netease.h"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

namespace platform = providers::platform;
using platform::LoginState;
using platform::PlaylistMeta;

// Drives the playlist import dialog against an in-memory provider. A test makes the dialog with
// open(), waits with idle() until the background task has ended, then reads its texts, rows and
// buttons or counts its Qt signals. The constructor leaves the fake logged in but records no
// consent, so tests about later steps call grant() first, because the dialog is already busy with
// its first task when open() returns. Failures are injected through the fake, and its recorded
// calls show whether a playlist request went out.
class ImportDialogTest : public ::testing::Test {
 protected:
  // The members exist before this body runs, so the library fixture is in place when the
  // credential is saved at the end. The QApplication has to exist before a test creates its first
  // widget.
  ImportDialogTest() {
    test::ui_app();
    // Title, artist and duration equal those of the remote track t1, while t2 and t3 have no
    // counterpart. Previews and imports therefore count 匹配 1 / 未匹配 2 out of 3.
    lib.add_track(QStringLiteral("晨曦"), QStringLiteral("甲"), 200000);
    fake = test::fake_platform(
        QStringLiteral("netease"), {QStringLiteral("p1"), QStringLiteral("晨泳"), 3},
        {test::fake_track(QStringLiteral("t1"), QStringLiteral("晨曦"), QStringLiteral("甲"), 200000),
         test::fake_track(QStringLiteral("t2"), QStringLiteral("远方"), QStringLiteral("乙"), 180000),
         test::fake_track(QStringLiteral("t3"), QStringLiteral("海风"), QStringLiteral("丙"), 150000)});
    fake->display_name = QStringLiteral("网易云音乐");
    platform::PlatformCredential credential;
    credential.platform = QStringLiteral("netease");
    credential.cookie = QStringLiteral("MUSIC_U=abc");
    credential.user_id = QStringLiteral("42");
    platform::CredentialStore().save(credential);
  }

  // Does not wait: the returned dialog is still busy. A spy connected straight after the call
  // still catches what the first task reports, and several tests rely on that.
  std::unique_ptr<ImportPlaylistDialog> open(ImportPlaylistDialog::Options options = {}) {
    auto dialog = std::make_unique<ImportPlaylistDialog>(lib.db(), fake, nullptr, std::move(options));
    return dialog;
  }
  // A false result means the dialog was still busy when the wait gave up, so callers assert on it
  // before they read any state.
  static bool idle(ImportPlaylistDialog& d) {
    return test::wait_until([&] { return !d.busy(); });
  }
  // Consent is recorded for the platform together with an account reference derived from the
  // stored credential. It therefore needs the credential saved by the constructor, and it must run
  // before open().
  void grant() {
    platform::ConsentStore().record(
        QStringLiteral("netease"),
        platform::account_ref_from_credential(platform::CredentialStore().load(QStringLiteral("netease"))),
        contracts::ConsentState::GRANTED);
  }
  // Compares only the first tuple element, the method name, so other calls recorded by the fake do
  // not count.
  int list_requests() const {
    int n = 0;
    for (const auto& call : fake->calls)
      if (std::get<0>(call) == QLatin1String("list_playlists")) ++n;
    return n;
  }

  // A dialog from open() is a local of the test body and is destroyed before these members, whose
  // database and provider it was given.
  test::ImportLibrary lib;
  std::shared_ptr<platform::FakeProvider> fake;
  test::DialogsScope boxes;
};

// The hook's second value has two meanings: on failure it is the message and comes back unchanged,
// on success it is an address that goes into the provider while the caller gets an empty string.
TEST(PrepareProvider, StartsTheBackEndAndPointsTheProviderAtIt) {
  test::ImportLibrary lib;  // a private APPDATA for the provider's store
  platform::NeteaseProvider netease(QStringLiteral("http://127.0.0.1:3000"));
  platform::FakeProvider other;
  // The rows share one netease provider, so their order matters: the first three must leave port
  // 3000 in place before the fourth moves it to 3017. In the failure row the text must not end up
  // as the address.
  const struct {
    const char* what;
    bool with_hook;
    std::pair<bool, QString> answer;
    platform::PlatformProvider* provider;
    std::pair<bool, QString> expected;
    QString base_after;
  } cases[] = {
      {"no hook", false, {}, &netease, {true, {}}, QStringLiteral("http://127.0.0.1:3000")},
      {"failure",
       true,
       {false, QStringLiteral("端口被占用")},
       &netease,
       {false, QStringLiteral("端口被占用")},
       QStringLiteral("http://127.0.0.1:3000")},
      {"empty address", true, {true, {}}, &netease, {true, {}}, QStringLiteral("http://127.0.0.1:3000")},
      {"new address",
       true,
       {true, QStringLiteral("http://127.0.0.1:3017")},
       &netease,
       {true, {}},
       QStringLiteral("http://127.0.0.1:3017")},
      {"no address setter", true, {true, QStringLiteral("http://127.0.0.1:3017")}, &other, {true, {}}, QString()},
  };
  for (const auto& c : cases) {
    std::vector<std::optional<QString>> calls;
    EnsureReady hook;
    // Without a hook the function object stays empty, and preparing the provider must then succeed
    // without calling anything.
    if (c.with_hook)
      hook = [&](const std::optional<QString>& p) {
        calls.push_back(p);
        return c.answer;
      };
    EXPECT_EQ(prepare_provider(*c.provider, hook, QStringLiteral("netease")), c.expected) << c.what;
    EXPECT_EQ(c.provider->base_url(), c.base_after) << c.what;
    // The hook runs exactly once per call, also when it fails.
    EXPECT_EQ(calls.size(), c.with_hook ? 1u : 0u) << c.what;
    if (!calls.empty()) {
      EXPECT_EQ(calls[0], QStringLiteral("netease")) << c.what;
    }
  }
  // With the platform argument left out, the hook receives an empty optional and not an empty
  // string.
  std::vector<std::optional<QString>> calls;
  prepare_provider(other, [&](const std::optional<QString>& p) {
    calls.push_back(p);
    return std::pair<bool, QString>(true, {});
  });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].has_value());
}

TEST_F(ImportDialogTest, LayoutFollowsThePlatform) {
  // The last row shows the fallback: an unknown platform id selects the netease tab, and both the
  // segmented control and platform() report that tab instead of the id passed in.
  const struct {
    QString platform;
    QString window_title, title, check, tab;
    bool limit_shown;
    QString suffix;
  } cases[] = {
      {QStringLiteral("xiaoyuzhou"), QStringLiteral("导入网易云音乐播客"), QStringLiteral("导入播客"),
       QStringLiteral("同时下载未匹配单集"), QStringLiteral("xiaoyuzhou"), true, QStringLiteral(" 集")},
      {QStringLiteral("qq"), QStringLiteral("导入平台歌单"), QStringLiteral("导入歌单"),
       QStringLiteral("同时下载未匹配歌曲"), QStringLiteral("qq"), false, QStringLiteral(" 首")},
      {QStringLiteral("nowhere"), QStringLiteral("导入平台歌单"), QStringLiteral("导入歌单"),
       QStringLiteral("同时下载未匹配歌曲"), QStringLiteral("netease"), false, QStringLiteral(" 首")},
  };
  fake->logout();
  for (const auto& c : cases) {
    ImportPlaylistDialog::Options options;
    options.platform = c.platform;
    auto d = open(std::move(options));
    // Everything down to the wait is read before the first task has reported, so the status still
    // shows the connecting text although the fake is logged out.
    EXPECT_TRUE(d->busy()) << c.platform.toStdString();
    EXPECT_EQ(d->windowTitle(), c.window_title) << c.platform.toStdString();
    EXPECT_EQ(d->findChild<QLabel*>("dialogTitle")->text(), c.title) << c.platform.toStdString();
    EXPECT_EQ(d->findChild<QCheckBox*>("importPlaylistDownloadCheck")->text(), c.check) << c.platform.toStdString();
    EXPECT_EQ(d->findChild<SegmentedControl*>("importPlaylistPlatform")->current_id(), c.tab) << c.platform.toStdString();
    EXPECT_EQ(d->platform(), c.tab) << c.platform.toStdString();
    auto* spin = d->findChild<QSpinBox*>("importPlaylistLimitSpin");
    // isHidden() reflects the explicit flag. The dialog is never shown here, so isVisible() would
    // be false for every platform.
    EXPECT_EQ(!spin->parentWidget()->isHidden(), c.limit_shown) << c.platform.toStdString();
    EXPECT_EQ(spin->suffix(), c.suffix) << c.platform.toStdString();
    EXPECT_EQ(spin->value(), 30);
    // The spin box holds 30 in all cases, but where its row is hidden the effective limit is 0.
    EXPECT_EQ(d->_limit_value(), c.limit_shown ? 30 : 0) << c.platform.toStdString();
    EXPECT_EQ(d->status_text(), QStringLiteral("正在连接网易云音乐…"));
    EXPECT_FALSE(d->findChild<QPushButton*>("importPlaylistImportButton")->isEnabled());
    EXPECT_EQ(d->playlist_count(), 0);
    EXPECT_TRUE(d->last_results().empty());
    // With an empty list the read accessors answer with empty values for row 0.
    // set_item_checked(), in contrast, throws for a row that does not exist.
    EXPECT_TRUE(d->item_text(0).isEmpty());
    EXPECT_FALSE(d->item_checked(0));
    EXPECT_TRUE(d->entry_cell(0, 0).isEmpty());
    EXPECT_TRUE(d->entry_row_color(0).isEmpty());
    // The task has to end before the dialog goes out of scope at the end of the iteration.
    ASSERT_TRUE(idle(*d));
  }
}

TEST_F(ImportDialogTest, ConsentComesBeforeAnyPlaylistRequestThenTheImportMarksAndColours) {
  test::LogCapture logs(QStringLiteral("corvalen.ui.import_playlist"));
  auto d = open();
  QSignalSpy recorded(d.get(), &ImportPlaylistDialog::consent_recorded);
  QSignalSpy imported(d.get(), &ImportPlaylistDialog::playlists_imported);
  QSignalSpy results(d.get(), &ImportPlaylistDialog::result_ready);
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->status_text(), QStringLiteral("网易云音乐 · 已登录"));
  // The first task ends with the consent dialog open and no list request made, although the
  // account is logged in.
  ASSERT_NE(d->consent_dialog(), nullptr);
  EXPECT_EQ(list_requests(), 0);
  EXPECT_TRUE(
      d->result_text().startsWith(QStringLiteral("网易云音乐账号已登录。首次读取歌单前需要你确认数据访问范围")));

  ConsentDialog* consent = d->consent_dialog();
  // The box is ticked before the accept button is clicked. The signal is expected as soon as
  // click() returns, without waiting for events.
  consent->findChild<QCheckBox*>("consentAgreeCheckbox")->setChecked(true);
  consent->findChild<QPushButton*>("consentAcceptButton")->click();
  ASSERT_EQ(recorded.size(), 1);
  EXPECT_EQ(recorded[0][1].toString(), QStringLiteral("granted"));
  // Accepting leads to the playlist load, so a second wait is needed before the requests and the
  // list are checked.
  ASSERT_TRUE(idle(*d));
  EXPECT_GT(list_requests(), 0);
  EXPECT_EQ(d->result_text(), QStringLiteral("平台歌单 1 个；勾选后点「导入所选」。"));
  ASSERT_EQ(d->playlist_count(), 1);
  EXPECT_EQ(d->item_text(0), QStringLiteral("晨泳（3 首）"));

  auto* list = d->findChild<QListWidget*>("importPlaylistList");
  // The click handler is called directly in place of a mouse click, then the row is made current.
  // Afterwards the row is ticked and a preview task fills the entry table without importing.
  d->_on_playlist_item_clicked(list->item(0));
  list->setCurrentRow(0);
  EXPECT_TRUE(d->item_checked(0));
  ASSERT_TRUE(idle(*d));
  EXPECT_TRUE(d->entry_text().startsWith(QStringLiteral("预览（未导入）：共 3 首（匹配 1 / 未匹配 2）；")))
      << d->entry_text().toStdString();
  EXPECT_EQ(d->entry_cell(0, 0), STATUS_MATCHED);
  EXPECT_EQ(d->entry_cell(1, 0), STATUS_UNMATCHED);
  // 200000 ms are 200 seconds, shown as 03:20.
  EXPECT_EQ(d->entry_cell(0, 4), QStringLiteral("03:20"));

  auto* import_button = d->findChild<QPushButton*>("importPlaylistImportButton");
  ASSERT_TRUE(import_button->isEnabled());
  EXPECT_EQ(import_button->toolTip(), QStringLiteral("导入勾选的 1 个歌单；导入过的会更新匹配"));
  import_button->click();
  ASSERT_TRUE(idle(*d));
  ASSERT_EQ(imported.size(), 1);
  ASSERT_EQ(results.size(), 1);
  EXPECT_EQ(results[0][0].toString(), QStringLiteral("导入完成：1 个歌单，共 3 首（匹配 1 / 未匹配 2）"));
  EXPECT_EQ(results[0][2].toString(), QStringLiteral("ok"));
  EXPECT_EQ(d->item_text(0), QStringLiteral("晨泳（3 首） · 已导入"));
  ASSERT_EQ(d->last_results().size(), 1u);
  EXPECT_TRUE(d->entry_text().startsWith(QStringLiteral("已导入条目：共 3 首（匹配 1 / 未匹配 2）")))
      << d->entry_text().toStdString();
  const Theme& t = current_theme(d.get());
  // Row 0 is the matched track and row 1 an unmatched one. name() yields #rrggbb, so the
  // comparison covers the colour without its alpha.
  EXPECT_EQ(d->entry_row_color(0), QColor(t.match_bg).name());
  EXPECT_EQ(d->entry_row_color(1, 4), QColor(t.mismatch_bg).name());

  auto copy = d->last_results();
  copy.clear();
  EXPECT_EQ(d->last_results().size(), 1u);
  // The list has one row, so index 5 is out of range. EXPECT_THROW checks the type only; the call
  // is repeated in a try block to read the message, which quotes the zero-based index.
  EXPECT_THROW(d->set_item_checked(5), std::invalid_argument);
  try {
    d->set_item_checked(5);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "歌单列表没有第 5 行");
  }
}

TEST_F(ImportDialogTest, ImportButtonSaysWhyItIsDisabled) {
  grant();
  // Added before open(), because the first task already reads the list.
  fake->playlists.push_back({QStringLiteral("p2"), QStringLiteral("夜跑"), 0});
  auto d = open();
  ASSERT_TRUE(idle(*d));
  ASSERT_EQ(d->playlist_count(), 2);
  auto* button = d->findChild<QPushButton*>("importPlaylistImportButton");
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->toolTip(), QStringLiteral("先勾选要导入的歌单"));
  d->set_item_checked(0);
  d->set_item_checked(1);
  EXPECT_EQ(d->_checked_metas().size(), 2u);
  EXPECT_EQ(button->toolTip(), QStringLiteral("导入勾选的 2 个歌单；导入过的会更新匹配"));
  // Sets the busy state without a real task. The busy reason replaces the count of ticked
  // playlists even though both rows stay ticked.
  d->_set_busy(true, QStringLiteral("x"));
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->toolTip(), QStringLiteral("任务进行中，完成后可导入"));
  d->_set_busy(false);

  // Logged out comes first; the list goes with the login.
  fake->logout();
  d->on_reload_playlists();
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->playlist_count(), 0);
  EXPECT_EQ(button->toolTip(), QStringLiteral("还没登录，先扫码登录音乐平台"));
  EXPECT_EQ(d->result_text(), QStringLiteral("还没登录，登录后就能选择歌单。"));
  // Each recorded box is one string of title and text joined by a bar, so this also proves that
  // exactly one box appeared.
  EXPECT_EQ(boxes->boxes(), QStringList{QStringLiteral("还没登录|先扫码登录音乐平台，登录后会自动回到这里。")});
}

TEST_F(ImportDialogTest, ProgressTexts) {
  grant();
  auto d = open();
  ASSERT_TRUE(idle(*d));
  // The rows run on one dialog and build on each other. A total of 1 drops the counter, while 2 of
  // 3 shows it. The last two rows, an unhandled phase and a total of 0, must leave the text of the
  // download row standing.
  const struct {
    const char* phase;
    int done, total;
    const char* detail;
    QString text;
  } cases[] = {
      {"import", 1, 1, "晨泳", QStringLiteral("正在导入「晨泳」…")},
      {"import", 2, 3, "晨泳", QStringLiteral("正在导入 2/3：晨泳")},
      {"download", 1, 4, "晨泳：远方", QStringLiteral("正在下载 1/4：晨泳：远方")},
      {"list", 1, 2, "x", QStringLiteral("正在下载 1/4：晨泳：远方")},
      {"import", 0, 0, "x", QStringLiteral("正在下载 1/4：晨泳：远方")},
  };
  for (const auto& c : cases) {
    d->_on_progress(QString::fromUtf8(c.phase), c.done, c.total, QString::fromUtf8(c.detail));
    EXPECT_EQ(d->result_text(), c.text) << c.phase << c.total;
  }
}

TEST_F(ImportDialogTest, AnExpiredLoginAsksForALoginOncePerExpiry) {
  grant();
  // Set before open(), so the first load already meets the expired login.
  fake->fail_always(QStringLiteral("login_status"), platform::PlatformAuthExpiredError(QStringLiteral("过期")));
  auto d = open();
  QSignalSpy asked(d.get(), &ImportPlaylistDialog::login_required);
  ASSERT_TRUE(idle(*d));
  // The second failed load belongs to the same expiry and must not ask again. Events are pumped
  // before counting so that a late signal would be seen.
  d->on_reload_playlists();
  ASSERT_TRUE(idle(*d));
  test::pump_events();
  EXPECT_EQ(asked.size(), 1);
  EXPECT_EQ(d->result_text(), QStringLiteral("登录已过期，正在打开扫码登录…"));
  // A successful load in between ends the expiry, so the next failure asks once more and the total
  // becomes 2.
  fake->clear_failures();
  d->on_reload_playlists();
  ASSERT_TRUE(idle(*d));
  fake->fail_always(QStringLiteral("login_status"), platform::PlatformAuthExpiredError(QStringLiteral("过期")));
  d->on_reload_playlists();
  ASSERT_TRUE(idle(*d));
  test::pump_events();
  EXPECT_EQ(asked.size(), 2);
}

// Unlike an expired login, a general platform error is reported as a result with level danger and
// in one message box.
TEST_F(ImportDialogTest, AFailedLoadSaysLoadingFailed) {
  grant();
  fake->fail(QStringLiteral("list_playlists"), platform::PlatformError(QStringLiteral("服务器开小差")));
  auto d = open();
  QSignalSpy results(d.get(), &ImportPlaylistDialog::result_ready);
  ASSERT_TRUE(idle(*d));
  ASSERT_EQ(results.size(), 1);
  EXPECT_EQ(results[0][0].toString(), QStringLiteral("加载歌单失败"));
  EXPECT_EQ(results[0][2].toString(), QStringLiteral("danger"));
  ASSERT_EQ(boxes->shown.size(), 1u);
  EXPECT_EQ(boxes->shown[0].title, QStringLiteral("加载歌单失败"));
}

TEST_F(ImportDialogTest, ClosingMidTaskHidesAtOnceAndFinishesAfterTheWorker) {
  grant();
  test::Latch latch;
  ImportPlaylistDialog::Options options;
  // The worker blocks in this hook until the latch is released, which keeps the dialog busy for as
  // long as the test needs. The latch is declared before the dialog and so outlives it.
  options.ensure_ready = [&](const std::optional<QString>&) {
    latch.wait();
    return std::pair<bool, QString>(true, QString());
  };
  auto d = open(std::move(options));
  QSignalSpy results(d.get(), &ImportPlaylistDialog::result_ready);
  QSignalSpy finished_tasks(d.get(), &ImportPlaylistDialog::task_finished);
  QSignalSpy finished(d.get(), &QDialog::finished);
  d->show();
  ASSERT_TRUE(d->busy());
  // Closing hides the window at once, but QDialog::finished is held back while the worker still
  // runs.
  d->close();
  EXPECT_FALSE(d->isVisible());
  EXPECT_EQ(finished.size(), 0);
  d->reject();  // a second request changes nothing
  latch.release();
  ASSERT_TRUE(test::wait_until([&] { return finished_tasks.size() == 1; }));
  // Gives a duplicate signal the chance to arrive before the counts are taken.
  test::pump_events();
  // The closed dialog drops the outcome: no result is reported and, despite the granted consent,
  // no playlists are requested.
  EXPECT_EQ(results.size(), 0);
  EXPECT_EQ(finished_tasks.size(), 1);
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished[0][0].toInt(), int(QDialog::Rejected));
  EXPECT_EQ(list_requests(), 0);
}

TEST_F(ImportDialogTest, ClosingWhileIdleFinishesAtOnce) {
  grant();
  auto d = open();
  ASSERT_TRUE(idle(*d));
  // Connected after the opening load has ended, so that load's task_finished is not counted and 0
  // means that closing started no task.
  QSignalSpy finished_tasks(d.get(), &ImportPlaylistDialog::task_finished);
  QSignalSpy finished(d.get(), &QDialog::finished);
  d->findChild<QPushButton*>("importPlaylistCloseButton")->click();
  EXPECT_EQ(finished.size(), 1);
  EXPECT_EQ(finished_tasks.size(), 0);
  // Closing again after the dialog has finished must not emit finished a second time.
  d->on_close();
  EXPECT_EQ(finished.size(), 1);
}

}  // namespace
}  // namespace corvalen::ui
