// The platform playlist import dialog over an in-memory platform: the consent asked before any
// playlist request, the list, the preview, the import with its marks and colours, the
// availability reasons, and closing while a task runs.
#include "application/import/platform_covers.h"
#include "application/import/download_session.h"
#include "application/operation_error_text.h"
#include "base/config_file.h"
#include "base/paths.h"
#include "support/http_stand_in.h"
#include "support/import_fixture.h"
#include "support/platform_api_scripts.h"
#include "support/log_capture.h"
#include "support/ui/qt_print.h"
#include "support/ui/scripted_dialogs.h"
#include "ui/platforms/consent_dialog.h"
#include "ui/platforms/import_playlist_dialog.h"
#include "ui/playlists/playlist_row.h"
#include "ui/common/segmented.h"
#include "ui/common/theme.h"
#include "ui/ui_test_support.h"

#include "providers/platform/consent.h"
#include "providers/platform/credentials.h"
#include "providers/platform/errors.h"
#include "providers/platform/fake.h"
#include "providers/platform/netease.h"
#include "providers/platform/registry.h"
#include "providers/platform/settings.h"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <atomic>
#include <set>
#include <utility>
#include <gtest/gtest.h>

namespace corvalen::ui {
namespace {

namespace platform = providers::platform;
using platform::LoginState;
using platform::PlaylistMeta;

// The in-memory platform with an optional session cookie (downloads need one) and an optional
// gate at which every track listing waits until it opens.
class GatedPlatform : public platform::FakeProvider {
 public:
  using FakeProvider::FakeProvider;

  // Empty means no session, which makes an import with downloads skip the download.
  QString cookie;
  // Set and cleared by the test while the dialog's worker may be using it, so the worker takes its
  // own reference before it waits.
  std::shared_ptr<test::Latch> gate;
  // Counts the listings that reached a closed or open gate and is not lowered when they pass. It
  // is atomic because the worker raises it while the test polls it; a test that reuses the fake
  // has to set it back to 0.
  std::atomic<int> waiting{0};

  QString session_cookie() override { return cookie; }
  std::vector<platform::TrackMeta> list_tracks(const QString& playlist_id, int offset, int limit,
                                               const std::optional<PlaylistMeta>& meta) override {
    // The local copy keeps the latch alive when the test resets the member during the wait.
    // Raising the counter before waiting lets the test know that the listing has got this far.
    if (auto g = gate) {
      ++waiting;
      g->wait();
    }
    return FakeProvider::list_tracks(playlist_id, offset, limit, meta);
  }
};

class ImportDialogTest : public ::testing::Test {
 protected:
  // The library holds one song with the title, artist and length of t1. Importing p1 therefore
  // gives one match and two unmatched songs, the counts most tests below expect.
  ImportDialogTest() {
    test::ui_app();
    lib.add_track(QStringLiteral("晨曦"), QStringLiteral("甲"), 200000);
    fake = std::make_shared<GatedPlatform>(
        std::vector<PlaylistMeta>{{QStringLiteral("p1"), QStringLiteral("晨泳"), 3}},
        platform::FakeProvider::TrackTable{
            {QStringLiteral("p1"),
             {test::fake_track(QStringLiteral("t1"), QStringLiteral("晨曦"), QStringLiteral("甲"), 200000),
              test::fake_track(QStringLiteral("t2"), QStringLiteral("远方"), QStringLiteral("乙"), 180000),
              test::fake_track(QStringLiteral("t3"), QStringLiteral("海风"), QStringLiteral("丙"), 150000)}}});
    // The fake takes the id of a real platform, so the stored login and the consent recorded under
    // "netease" apply to it.
    fake->platform_id = QStringLiteral("netease");
    fake->display_name = QStringLiteral("网易云音乐");
    test::save_netease_login();
  }

  // Constructing the dialog already starts the first load, so it is busy when this returns. A test
  // that wants a gate or a consent in place for that load has to set it up before calling this.
  std::unique_ptr<ImportPlaylistDialog> open(ImportPlaylistDialog::Options options = {}) {
    auto dialog = std::make_unique<ImportPlaylistDialog>(lib.db(), fake, nullptr, std::move(options));
    return dialog;
  }
  // Waits for the running task to end. The result is false on a timeout, so callers assert it
  // before reading anything the task produces.
  static bool idle(ImportPlaylistDialog& d) {
    return test::wait_until([&] { return !d.busy(); });
  }
  // Records the consent under the account reference derived from the stored login. The dialog
  // looks it up for that account; under another reference it would ask again and load no list.
  void grant() {
    platform::ConsentStore().record(
        QStringLiteral("netease"),
        platform::account_ref_from_credential(platform::CredentialStore().load(QStringLiteral("netease"))),
        contracts::ConsentState::GRANTED);
  }
  // Counts the recorded calls by name. Zero is the proof that no playlist was requested before the
  // consent was given.
  int list_requests() const {
    int n = 0;
    for (const auto& call : fake->calls)
      if (std::get<0>(call) == QLatin1String("list_playlists")) ++n;
    return n;
  }

  // Declared first, so the library is built before the fake and the dialog scope and is destroyed
  // after them. The dialogs are locals of the tests and are gone before all three.
  test::ImportLibrary lib;
  std::shared_ptr<GatedPlatform> fake;
  // Answers message boxes from a script and records them, so none waits for a user.
  test::DialogsScope boxes;
};

TEST(PrepareProvider, StartsTheBackEndAndPointsTheProviderAtIt) {
  test::ImportLibrary lib;  // a private APPDATA for the provider's store
  platform::NeteaseProvider netease(QStringLiteral("http://127.0.0.1:3000"));
  platform::FakeProvider other;
  // The netease provider is shared by the cases. The one that moves it to port 3017 has to come
  // after those that expect the old address to be unchanged.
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
    // Stays empty in the "no hook" case, where preparing must succeed and leave the address alone.
    EnsureReady hook;
    if (c.with_hook)
      hook = [&](const std::optional<QString>& p) {
        calls.push_back(p);
        return c.answer;
      };
    EXPECT_EQ(prepare_provider(*c.provider, hook, QStringLiteral("netease")), c.expected) << c.what;
    EXPECT_EQ(c.provider->base_url(), c.base_after) << c.what;
    // Counts the calls as well as the answer: the service is to be started once per preparation,
    // and not again after a failure.
    EXPECT_EQ(calls.size(), c.with_hook ? 1u : 0u) << c.what;
    if (!calls.empty()) {
      EXPECT_EQ(calls[0], QStringLiteral("netease")) << c.what;
    }
  }
  // Without the platform argument the hook must receive an empty optional, not an empty string.
  std::vector<std::optional<QString>> calls;
  prepare_provider(other, [&](const std::optional<QString>& p) {
    calls.push_back(p);
    return std::pair<bool, QString>(true, {});
  });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].has_value());
}

TEST_F(ImportDialogTest, LayoutFollowsThePlatform) {
  // The titles mix two sources: the podcast wording follows the chosen platform, while the name
  // comes from the provider, here the fake's "网易云音乐". An unknown id falls back to the netease tab
  // with the playlist wording.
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
  // Logged out, the load ends without a consent window and without a list, which leaves just the
  // layout to look at.
  fake->logout();
  for (const auto& c : cases) {
    ImportPlaylistDialog::Options options;
    options.platform = c.platform;
    auto d = open(std::move(options));
    // The checks up to idle() describe the dialog during its first load. Nothing in between
    // handles events, so the load's result cannot arrive and change the texts.
    EXPECT_TRUE(d->busy()) << c.platform.toStdString();
    EXPECT_EQ(d->windowTitle(), c.window_title) << c.platform.toStdString();
    EXPECT_EQ(d->findChild<QLabel*>("dialogTitle")->text(), c.title) << c.platform.toStdString();
    EXPECT_EQ(d->findChild<QCheckBox*>("importPlaylistDownloadCheck")->text(), c.check) << c.platform.toStdString();
    EXPECT_EQ(d->findChild<SegmentedControl*>("importPlaylistPlatform")->current_id(), c.tab)
        << c.platform.toStdString();
    EXPECT_EQ(d->platform(), c.tab) << c.platform.toStdString();
    auto* spin = d->findChild<QSpinBox*>("importPlaylistLimitSpin");
    // Looks at the parent because the spin box is hidden together with the widget around it.
    // isHidden() is used since the dialog itself is not shown, which would make isVisible() false
    // in every case.
    EXPECT_EQ(!spin->parentWidget()->isHidden(), c.limit_shown) << c.platform.toStdString();
    EXPECT_EQ(spin->suffix(), c.suffix) << c.platform.toStdString();
    EXPECT_EQ(spin->value(), 30);
    // The spin box holds 30 even while hidden, but the value used is then 0, so a limit the user
    // cannot see does not apply.
    EXPECT_EQ(d->_limit_value(), c.limit_shown ? 30 : 0) << c.platform.toStdString();
    EXPECT_EQ(d->status_text(), QStringLiteral("正在连接网易云音乐…"));
    EXPECT_FALSE(d->findChild<QPushButton*>("importPlaylistImportButton")->isEnabled());
    EXPECT_EQ(d->playlist_count(), 0);
    EXPECT_TRUE(d->last_results().empty());
    // With no rows the accessors answer with empty values or false; they do not throw, unlike
    // set_item_checked().
    EXPECT_TRUE(d->item_text(0).isEmpty());
    EXPECT_FALSE(d->item_checked(0));
    EXPECT_TRUE(d->entry_cell(0, 0).isEmpty());
    EXPECT_TRUE(d->entry_row_color(0).isEmpty());
    ASSERT_TRUE(idle(*d));
  }
}

TEST_F(ImportDialogTest, ConsentComesBeforeAnyPlaylistRequestThenTheImportMarksAndColours) {
  test::LogCapture logs(QStringLiteral("corvalen.ui.import_playlist"));
  auto d = open();
  // The spies are attached before any event is handled, so signals sent at the end of the first
  // load are caught too.
  QSignalSpy recorded(d.get(), &ImportPlaylistDialog::consent_recorded);
  QSignalSpy imported(d.get(), &ImportPlaylistDialog::playlists_imported);
  QSignalSpy results(d.get(), &ImportPlaylistDialog::result_ready);
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->status_text(), QStringLiteral("网易云音乐 · 已登录"));
  ASSERT_NE(d->consent_dialog(), nullptr);
  // The login state has been read by now, but the playlists must wait for the user's choice.
  EXPECT_EQ(list_requests(), 0);
  EXPECT_TRUE(
      d->result_text().startsWith(QStringLiteral("网易云音乐账号已登录。首次读取歌单前需要你确认数据访问范围")));

  ConsentDialog* consent = d->consent_dialog();
  consent->findChild<QCheckBox*>("consentAgreeCheckbox")->setChecked(true);
  // Accepting records the consent and starts the list load by itself; the test does not press
  // reload.
  consent->findChild<QPushButton*>("consentAcceptButton")->click();
  ASSERT_EQ(recorded.size(), 1);
  EXPECT_EQ(recorded[0][1].toString(), QStringLiteral("granted"));
  ASSERT_TRUE(idle(*d));
  EXPECT_GT(list_requests(), 0);
  EXPECT_EQ(d->result_text(), QStringLiteral("平台歌单 1 个；勾选后点「导入所选」。"));
  ASSERT_EQ(d->playlist_count(), 1);
  EXPECT_EQ(d->item_text(0), QStringLiteral("晨泳（3 首）"));

  auto* list = d->findChild<QListWidget*>("importPlaylistList");
  // Two separate steps: the click handler ticks the item, and changing the current row starts the
  // preview. The tick is visible at once, the preview only after the task.
  d->_on_playlist_item_clicked(list->item(0));
  list->setCurrentRow(0);
  EXPECT_TRUE(d->item_checked(0));
  ASSERT_TRUE(idle(*d));
  EXPECT_TRUE(d->entry_text().startsWith(QStringLiteral("预览（未导入）：共 3 首（匹配 1 / 未匹配 2）；")))
      << d->entry_text().toStdString();
  EXPECT_EQ(d->entry_cell(0, 0), STATUS_MATCHED);
  EXPECT_EQ(d->entry_cell(1, 0), STATUS_UNMATCHED);
  // The length of 200000 ms is 200 seconds, shown as 03:20.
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
  // The row widget covers the item's text, so it shows the mark too.
  EXPECT_EQ(qobject_cast<PlaylistRow*>(list->itemWidget(list->item(0)))->meta_text(), QStringLiteral("3 首 · 已导入"));
  ASSERT_EQ(d->last_results().size(), 1u);
  EXPECT_TRUE(d->entry_text().startsWith(QStringLiteral("已导入条目：共 3 首（匹配 1 / 未匹配 2）")))
      << d->entry_text().toStdString();
  // The colours belong to the theme in force for this dialog, so they are read from it and not
  // written out here. The match colour marks row 0; the second check reads column 4 of an
  // unmatched row, since the colour covers the whole row.
  const Theme& t = current_theme(d.get());
  EXPECT_EQ(d->entry_row_color(0), QColor(t.match_bg).name());
  EXPECT_EQ(d->entry_row_color(1, 4), QColor(t.mismatch_bg).name());

  auto copy = d->last_results();
  copy.clear();
  EXPECT_EQ(d->last_results().size(), 1u);
  EXPECT_THROW(d->set_item_checked(5), std::invalid_argument);
  try {
    // The message names the row exactly as the caller passed it, counted from 0.
    d->set_item_checked(5);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "歌单列表没有第 5 行");
  }
}

// A playlist the platform sends short of its own count is imported as it came, and the result says
// how many it counts and how many arrived, as a warning.
TEST_F(ImportDialogTest, AShortListSaysWhatIsMissing) {
  grant();
  // The list says five songs while the track table still holds three. The import keeps the three,
  // and the tone of its result turns from "ok" to "warn".
  fake->playlists[0].track_count = 5;  // three tracks come
  auto d = open();
  QSignalSpy results(d.get(), &ImportPlaylistDialog::result_ready);
  ASSERT_TRUE(idle(*d));
  d->set_item_checked(0);
  d->findChild<QPushButton*>("importPlaylistImportButton")->click();
  ASSERT_TRUE(idle(*d));
  ASSERT_EQ(results.size(), 1);
  EXPECT_TRUE(results[0][1].toString().contains(QStringLiteral("平台记有 5 首，只收到 3 首")))
      << results[0][1].toString().toStdString();
  EXPECT_EQ(results[0][2].toString(), QStringLiteral("warn"));
}

TEST_F(ImportDialogTest, AMouseClickAnywhereOnARowTicksIt) {
  grant();
  // Stores a playlist with the platform id of row 0, which makes that row count as imported before
  // the dialog opens.
  lib.add_playlist(QStringLiteral("晨泳"), QStringLiteral("netease"), QStringLiteral("p1"));
  fake->playlists.push_back({QStringLiteral("p2"), QStringLiteral("夜跑"), 0});
  // Row 0 is imported (a click shows its stored entries), row 1 is not (a click starts a
  // preview, which makes the dialog busy while the button is still down).
  const struct {
    const char* what;
    int row;
    bool on_circle;
  } cases[] = {
      {"imported row, middle", 0, false},
      {"imported row, on the circle", 0, true},
      {"other row, middle", 1, false},
      {"other row, on the circle", 1, true},
  };
  for (const auto& c : cases) {
    auto d = open();
    d->show();
    // The row positions used below need a laid-out window, so the click waits until it is exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d.get()));
    ASSERT_TRUE(idle(*d));
    ASSERT_EQ(d->playlist_count(), 2) << c.what;
    auto* list = d->findChild<QListWidget*>("importPlaylistList");
    const QRect rect = list->visualItemRect(list->item(c.row));
    // The circle's centre lies half its size to the right of the row's padding. Clicking there and
    // in the middle of the row must have the same single effect; if the circle and the row both
    // toggled the tick, it would cancel itself.
    const QPoint at = c.on_circle
                          ? rect.topLeft() + QPoint(ROW_PADDING + PlaylistRow::CHECK_SIZE / 2, rect.height() / 2)
                          : rect.center();
    // The rectangle of an item is given in viewport coordinates, so the click goes to the viewport
    // and not to the list.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    EXPECT_TRUE(d->item_checked(c.row)) << c.what;
    auto* row = qobject_cast<PlaylistRow*>(list->itemWidget(list->item(c.row)));
    // The tick is kept by the item and drawn by the row widget, and the two must agree.
    EXPECT_TRUE(row->checked()) << c.what;
    ASSERT_TRUE(idle(*d)) << c.what;
    // The row is already the current one now, so this click changes no selection. Unticking must
    // therefore come from the click itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    EXPECT_FALSE(d->item_checked(c.row)) << c.what << ": a second click unticks";
  }
}

TEST_F(ImportDialogTest, ImportButtonSaysWhyItIsDisabled) {
  grant();
  fake->playlists.push_back({QStringLiteral("p2"), QStringLiteral("夜跑"), 0});
  auto d = open();
  ASSERT_TRUE(idle(*d));
  ASSERT_EQ(d->playlist_count(), 2);
  auto* list = d->findChild<QListWidget*>("importPlaylistList");
  const QString names[] = {QStringLiteral("晨泳"), QStringLiteral("夜跑")};
  for (int row = 0; row < 2; ++row)  // each item carries the row of its own playlist
    EXPECT_EQ(qobject_cast<PlaylistRow*>(list->itemWidget(list->item(row)))->playlist().name, names[row]);
  auto* button = d->findChild<QPushButton*>("importPlaylistImportButton");
  // The button gives the reason that applies at the moment. The test moves through them in turn:
  // nothing ticked, ready, busy, logged out.
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->toolTip(), QStringLiteral("先勾选要导入的歌单"));
  d->set_item_checked(0);
  d->set_item_checked(1);
  EXPECT_EQ(d->_checked_metas().size(), 2u);
  EXPECT_EQ(button->toolTip(), QStringLiteral("导入勾选的 2 个歌单；导入过的会更新匹配"));
  // Switches the busy state by hand, without a task. The two playlists remain ticked, so the
  // changed tooltip shows that being busy takes precedence over being ready.
  d->_set_busy(true, QStringLiteral("x"));
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->toolTip(), QStringLiteral("任务进行中，完成后可导入"));
  d->_set_busy(false);

  // Logged out comes first; the list goes with the login.
  fake->logout();
  // Reloading while logged out empties the list and explains itself in one box. The tooltip asks
  // for a login, not for a tick, although nothing is ticked either.
  d->on_reload_playlists();
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->playlist_count(), 0);
  EXPECT_EQ(button->toolTip(), QStringLiteral("还没登录，先扫码登录音乐平台"));
  EXPECT_EQ(d->result_text(), QStringLiteral("还没登录，登录后就能选择歌单。"));
  EXPECT_EQ(boxes->boxes(), QStringList{QStringLiteral("还没登录|先扫码登录音乐平台，登录后会自动回到这里。")});
}

TEST_F(ImportDialogTest, ThePageSizesGivenReachThePlatformRequests) {
  grant();
  ImportPlaylistDialog::Options options;
  // Both sizes are smaller than a usual page and differ from each other, so swapped options would
  // be noticed. Three tracks at two per page need more than one request, and all three must still
  // arrive.
  options.track_page_size = 2;
  options.playlist_page_size = 1;
  auto d = open(std::move(options));
  ASSERT_TRUE(idle(*d));
  ASSERT_EQ(d->playlist_count(), 1);
  d->findChild<QListWidget*>("importPlaylistList")->setCurrentRow(0);
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->entry_row_count(), 3);
  std::set<std::pair<QString, int>> limits;
  // The set drops the offsets and the repeats. What remains is one pair per kind of request, and a
  // request with any other limit would add a third.
  for (const auto& [op, offset, limit] : fake->calls) limits.insert({op, limit});
  const std::set<std::pair<QString, int>> expected{{QStringLiteral("list_playlists"), 1},
                                                   {QStringLiteral("list_tracks"), 2}};
  EXPECT_EQ(limits, expected);
}

TEST_F(ImportDialogTest, ProgressTexts) {
  grant();
  auto d = open();
  ASSERT_TRUE(idle(*d));
  // The cases build on each other: the last two, an unknown phase and a total of 0, must leave the
  // text of the download case standing. A single item is announced without a counter.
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
  // Fails every status check until cleared, so the reload below meets the same expiry as the first
  // load.
  fake->fail_always(QStringLiteral("login_status"), platform::PlatformAuthExpiredError(QStringLiteral("过期")));
  auto d = open();
  QSignalSpy asked(d.get(), &ImportPlaylistDialog::login_required);
  ASSERT_TRUE(idle(*d));
  d->on_reload_playlists();
  ASSERT_TRUE(idle(*d));
  // Handles what is still queued, so a second request for a login would be counted here.
  test::pump_events();
  EXPECT_EQ(asked.size(), 1);
  EXPECT_EQ(d->result_text(), QStringLiteral("登录已过期，正在打开扫码登录…"));
  fake->clear_failures();
  // A successful load in between ends the expiry. The next failure is a new one and may ask again,
  // which brings the count to 2.
  d->on_reload_playlists();
  ASSERT_TRUE(idle(*d));
  fake->fail_always(QStringLiteral("login_status"), platform::PlatformAuthExpiredError(QStringLiteral("过期")));
  d->on_reload_playlists();
  ASSERT_TRUE(idle(*d));
  test::pump_events();
  EXPECT_EQ(asked.size(), 2);
}

TEST_F(ImportDialogTest, AFailedLoadSaysLoadingFailed) {
  grant();
  // Set up before the dialog opens, because its first load is the one that has to fail.
  fake->fail(QStringLiteral("list_playlists"), platform::PlatformError(QStringLiteral("服务器开小差")));
  auto d = open();
  QSignalSpy results(d.get(), &ImportPlaylistDialog::result_ready);
  ASSERT_TRUE(idle(*d));
  ASSERT_EQ(results.size(), 1);
  // The arguments of result_ready are a title, the details and a tone; a failed load uses the same
  // title for its message box.
  EXPECT_EQ(results[0][0].toString(), QStringLiteral("加载歌单失败"));
  EXPECT_EQ(results[0][2].toString(), QStringLiteral("danger"));
  ASSERT_EQ(boxes->shown.size(), 1u);
  EXPECT_EQ(boxes->shown[0].title, QStringLiteral("加载歌单失败"));
}

TEST_F(ImportDialogTest, APreviewThatCannotRunOrFailsSaysSo) {
  grant();
  fake->playlists.push_back({QStringLiteral("p2"), QStringLiteral("夜跑"), 0});
  test::LogCapture logs(QStringLiteral("corvalen.ui.import_playlist"));
  auto d = open();
  QSignalSpy results(d.get(), &ImportPlaylistDialog::result_ready);
  ASSERT_TRUE(idle(*d));
  ASSERT_EQ(d->playlist_count(), 2);
  auto* list = d->findChild<QListWidget*>("importPlaylistList");

  // Busy: a row chosen while a preview runs starts no second one.
  auto gate = std::make_shared<test::Latch>();
  fake->gate = gate;
  list->setCurrentRow(0);
  // From here on the preview is known to be waiting at the gate, so the next row change surely
  // meets a busy dialog.
  ASSERT_TRUE(test::wait_until([&] { return fake->waiting.load() == 1; }));
  EXPECT_TRUE(d->busy());
  list->setCurrentRow(1);
  EXPECT_TRUE(logs.has(INFO, QStringLiteral("导入平台歌单: 忙，暂不预览 夜跑")));
  // The member is cleared first, so later listings pass without waiting; the local pointer then
  // frees the one that waits.
  fake->gate.reset();
  gate->release();
  ASSERT_TRUE(idle(*d));
  // Still 1: the second row did not reach the platform while the gate was in place, and it was not
  // queued for later either, as the table shows.
  EXPECT_EQ(fake->waiting.load(), 1);
  EXPECT_EQ(d->entry_row_count(), 3);  // still the first playlist's preview

  // A playlist without tracks: an empty table and zero counts.
  d->_on_playlist_row_changed(1);
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->entry_row_count(), 0);
  EXPECT_TRUE(d->entry_text().startsWith(QStringLiteral("预览（未导入）：共 0 首（匹配 0 / 未匹配 0）；")))
      << d->entry_text().toStdString();
  // A preview that succeeds, even an empty one, sends no result_ready; the signal is left to
  // failures and imports.
  EXPECT_TRUE(results.isEmpty());

  // The platform read fails: the result line, one box and one danger result name the preview.
  fake->fail(QStringLiteral("list_tracks"), platform::PlatformError(QStringLiteral("服务器开小差")));
  d->_on_playlist_row_changed(0);
  ASSERT_TRUE(idle(*d));
  // Builds the expected text with the same function that words errors elsewhere, and then checks
  // its start, so an empty or unrelated wording cannot pass.
  const QString message = application::describe_error_text(QStringLiteral("PlatformError: 服务器开小差"));
  EXPECT_TRUE(message.startsWith(QStringLiteral("操作失败：PlatformError: 服务器开小差"))) << message.toStdString();
  EXPECT_EQ(d->result_text(), QStringLiteral("失败：") + message);
  ASSERT_EQ(boxes->shown.size(), 1u);
  EXPECT_EQ(boxes->shown[0].title, QStringLiteral("预览失败"));
  EXPECT_EQ(boxes->shown[0].text, message);
  ASSERT_EQ(results.size(), 1);
  EXPECT_EQ(results[0][0].toString(), QStringLiteral("预览失败"));
  EXPECT_EQ(results[0][1].toString(), message);
  EXPECT_EQ(results[0][2].toString(), QStringLiteral("danger"));
}

// A playlist's name from the platform shows as written in the dialog's lines, and one without a
// blank wraps there: the dialog keeps to the screen.
TEST_F(ImportDialogTest, APlaylistNameShowsAsWrittenAndTheDialogStaysOnTheScreen) {
  grant();
  // The first name has a tag and an entity that rich text would swallow. The second has 305
  // characters and no blank, so a label that breaks lines only between words would stretch the
  // dialog.
  for (const QString& name :
       {QStringLiteral("<b>晨泳</b> &amp;"), QStringLiteral("SWIM_") + QString(300, QLatin1Char('W'))}) {
    SCOPED_TRACE(name.left(12).toStdString());
    fake->playlists = {{QStringLiteral("p1"), name, 3}};
    // The counter keeps its value from the previous name. Without the reset, the wait for 1 below
    // would succeed before this preview had started.
    fake->waiting = 0;
    auto d = open();
    ASSERT_TRUE(idle(*d));
    auto gate = std::make_shared<test::Latch>();
    // Installed after the list load, so that the preview is what stops at the gate and its text
    // stays on show.
    fake->gate = gate;
    d->findChild<QListWidget*>("importPlaylistList")->setCurrentRow(0);
    ASSERT_TRUE(test::wait_until([&] { return fake->waiting.load() == 1; }));  // the preview runs
    d->show();
    EXPECT_EQ(d->result_text(), QStringLiteral("正在预览「") + name + QStringLiteral("」的曲目与匹配情况…"));
    EXPECT_EQ(d->findChild<QLabel*>("importPlaylistResult")->textFormat(), Qt::PlainText);
    // Measures the width with the frame, while the long name is on display.
    EXPECT_LE(d->frameGeometry().width(), d->screen()->availableGeometry().width());
    fake->gate.reset();
    gate->release();
    ASSERT_TRUE(idle(*d));
  }
}

TEST_F(ImportDialogTest, APreviewCountsInThePlatformsUnit) {
  fake->logout();  // nothing is loaded: only the preview's texts are under test
  // A library id marks an entry as matched: the first entry has one and the second has none, which
  // gives the counts 1 and 1.
  std::vector<application::PreviewEntry> entries(2);
  entries[0].title = QStringLiteral("第一集");
  entries[0].track_id = 7;
  entries[1].title = QStringLiteral("第二集");
  for (const auto& [platform_id, unit] : {std::pair{QStringLiteral("xiaoyuzhou"), QStringLiteral("集")},
                                          std::pair{QStringLiteral("netease"), QStringLiteral("首")}}) {
    ImportPlaylistDialog::Options options;
    options.platform = platform_id;
    auto d = open(std::move(options));
    ASSERT_TRUE(idle(*d));
    // Hands the entries to the handler as a finished preview would, wrapped in a QVariant, so no
    // platform or worker takes part.
    d->_on_preview_loaded(QVariant::fromValue(entries));
    EXPECT_TRUE(d->entry_text().startsWith(QStringLiteral("预览（未导入）：共 2 ") + unit +
                                           QStringLiteral("（匹配 1 / 未匹配 1）；")))
        << d->entry_text().toStdString();
    EXPECT_EQ(d->entry_cell(0, 0), STATUS_MATCHED);
    EXPECT_EQ(d->entry_cell(1, 1), QStringLiteral("第二集"));
  }
}

TEST_F(ImportDialogTest, ClosingMidTaskHidesAtOnceAndFinishesAfterTheWorker) {
  grant();
  // Declared before the dialog, because the hook refers to it from the worker; it has to outlive
  // both.
  test::Latch latch;
  ImportPlaylistDialog::Options options;
  // Holds the first load inside the service start, a point the test can keep busy for as long as
  // it likes.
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
  d->close();
  // The window goes at once, but finished() waits for the worker. An owner that deletes the dialog
  // on finished() would otherwise destroy it under a running task.
  EXPECT_FALSE(d->isVisible());
  EXPECT_EQ(finished.size(), 0);
  d->reject();  // a second request changes nothing
  latch.release();
  ASSERT_TRUE(test::wait_until([&] { return finished_tasks.size() == 1; }));
  // Gives late or doubled signals the chance to arrive before they are counted.
  test::pump_events();
  EXPECT_EQ(results.size(), 0);
  EXPECT_EQ(finished_tasks.size(), 1);
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished[0][0].toInt(), int(QDialog::Rejected));
  // The service start was released and reported success, yet the closed dialog must not go on to
  // ask for playlists.
  EXPECT_EQ(list_requests(), 0);
}

TEST_F(ImportDialogTest, ClosingWhileIdleFinishesAtOnce) {
  grant();
  auto d = open();
  ASSERT_TRUE(idle(*d));
  QSignalSpy finished_tasks(d.get(), &ImportPlaylistDialog::task_finished);
  QSignalSpy finished(d.get(), &QDialog::finished);
  d->findChild<QPushButton*>("importPlaylistCloseButton")->click();
  EXPECT_EQ(finished.size(), 1);
  // No task was running, so closing ends the dialog directly and announces no finished task.
  EXPECT_EQ(finished_tasks.size(), 0);
  // A further close after the end must not send finished() again.
  d->on_close();
  EXPECT_EQ(finished.size(), 1);
}

TEST_F(ImportDialogTest, APlatformChosenWhileBusyWaitsForTheTaskAndOnlyTheLastChoiceCounts) {
  grant();
  const struct {
    const char* what;
    bool factory;
    QStringList choices;  // made while the first load runs
    bool close;           // the dialog is closed before that load ends
    QString applied;      // the platform afterwards; the factory was asked for it alone
  } cases[] = {
      {"two choices", true, {QStringLiteral("qq"), QStringLiteral("xiaoyuzhou")}, false, QStringLiteral("xiaoyuzhou")},
      {"away and back", true, {QStringLiteral("qq"), QStringLiteral("netease")}, false, QStringLiteral("netease")},
      {"closed meanwhile", true, {QStringLiteral("qq")}, true, QStringLiteral("netease")},
      {"no factory", false, {QStringLiteral("qq")}, false, QStringLiteral("netease")},
  };
  for (const auto& c : cases) {
    auto gate = std::make_shared<test::Latch>();
    QStringList made;
    ImportPlaylistDialog::Options options;
    // The gate is captured by value, so each dialog's hook keeps the latch of its own case alive
    // for its worker.
    options.ensure_ready = [gate](const std::optional<QString>&) {
      gate->wait();
      return std::pair<bool, QString>(true, QString());
    };
    if (c.factory)
      options.provider_factory = [&made](const QString& id) {
        made << id;
        // The new provider is logged out, so the load that follows the switch ends without a
        // consent window or a list.
        auto p =
            std::make_shared<platform::FakeProvider>(std::vector<PlaylistMeta>{}, platform::FakeProvider::TrackTable{},
                                                     platform::FakeProviderOptions{.logged_in = false});
        p->platform_id = id;
        p->display_name = platform::platform_label(id);
        return p;
      };
    auto d = open(std::move(options));
    QSignalSpy tasks(d.get(), &ImportPlaylistDialog::task_finished);
    QSignalSpy finished(d.get(), &QDialog::finished);
    d->show();
    auto* tabs = d->findChild<SegmentedControl*>("importPlaylistPlatform");
    ASSERT_TRUE(d->busy()) << c.what;
    for (const QString& id : c.choices) tabs->select(id);
    EXPECT_EQ(d->platform(), QStringLiteral("netease")) << c.what;
    // The tabs show the choice at once; without a factory they spring back.
    EXPECT_EQ(tabs->current_id(), c.factory ? c.choices.back() : QStringLiteral("netease")) << c.what;
    if (c.close) d->close();
    gate->release();
    // Waits for the three signs together, since after a switch the first finished task is followed
    // by a load for the new platform. The busy state alone could be caught between the two.
    ASSERT_TRUE(test::wait_until([&] { return !tasks.isEmpty() && !d->busy() && d->platform() == c.applied; }))
        << c.what;
    test::pump_events();
    EXPECT_FALSE(d->busy()) << c.what;
    // The skipped choices must not appear here: making a provider for every click would start work
    // that nobody wants any more.
    EXPECT_EQ(made, c.applied == QLatin1String("netease") ? QStringList() : QStringList{c.applied}) << c.what;
    EXPECT_EQ(d->platform(), c.applied) << c.what;
    if (c.close) {
      EXPECT_EQ(finished.size(), 1) << c.what;
      continue;
    }
    EXPECT_EQ(tabs->current_id(), c.applied) << c.what;
    EXPECT_EQ(finished.size(), 0) << c.what;
    if (c.applied == QLatin1String("xiaoyuzhou")) {
      // The title now names the platform, because the provider made by the factory carries its own
      // display name. In the layout test the same tab shows the fixture's name.
      EXPECT_EQ(d->windowTitle(), QStringLiteral("导入小宇宙播客"));
      EXPECT_EQ(d->status_text(), QStringLiteral("小宇宙 · 未登录"));
      EXPECT_EQ(d->result_text(), QStringLiteral("还没登录，登录后就能选择播客。"));
      EXPECT_FALSE(d->findChild<QSpinBox*>("importPlaylistLimitSpin")->parentWidget()->isHidden());
    }
  }
}

TEST_F(ImportDialogTest, CoversArriveAndAStaleOrLateOneIsNeverAnnounced) {
  test::HttpStandIn server;
  // Covers from a loopback address are fetched only from the configured local server.
  config::update_config([&](Json& map) { map[platform::CONFIG_KEY] = server.base_url(); });
  grant();
  const std::string png = test::tiny_png();
  // Each address hangs at its first request while its gate is closed; the answer is a picture.
  std::map<std::string, std::shared_ptr<test::Latch>> gates;
  // Registers an address and returns its full URL. The handler owns a reference to its gate, so
  // the answer waits correctly even while the map changes; with hang false the gate is open from
  // the start.
  auto serve = [&](const std::string& path, bool hang) {
    auto gate = std::make_shared<test::Latch>();
    if (!hang) gate->release();
    gates[path] = gate;
    server.handle(path, [gate, png](const test::RecordedRequest&) {
      gate->wait();
      test::StandInAnswer a;
      a.headers = {{"Content-Type", "image/png"}};
      a.body = png;
      return a;
    });
    return QString::fromStdString(server.url(path));
  };
  const auto covers_dir = paths::data_dir() / "covers";
  // Looks for the cover on disk. This shows that a fetch has ended even when the dialog announces
  // nothing, which is exactly the case to be proved below.
  auto cached = [&](const QString& url) { return application::covers::cached_cover(covers_dir, url).has_value(); };
  // Looks the row up anew on each call, because a rebuild replaces the row widgets and an earlier
  // pointer would dangle.
  auto row_of = [](ImportPlaylistDialog& d) {
    auto* list = d.findChild<QListWidget*>("importPlaylistList");
    return qobject_cast<PlaylistRow*>(list->itemWidget(list->item(0)));
  };

  // The first list's cover hangs; a rebuild meanwhile lists the playlist with another cover.
  const QString first = serve("/first.png", true);
  // The leading blanks must be trimmed before the request; otherwise the wait for /first.png below
  // would not be met.
  fake->playlists[0].cover_url = QStringLiteral("  ") + first;
  auto d = open();
  QSignalSpy covers(d.get(), &ImportPlaylistDialog::cover_ready);
  ASSERT_TRUE(idle(*d));
  // The request has reached the server and hangs there, so the reload below surely overtakes a
  // running fetch.
  ASSERT_TRUE(server.wait_for_requests("/first.png", 1));
  EXPECT_EQ(row_of(*d)->playlist().cover_kind, QStringLiteral("auto"));
  fake->playlists[0].cover_url = serve("/second.png", false);
  d->on_reload_playlists();
  ASSERT_TRUE(idle(*d));
  ASSERT_TRUE(test::wait_until([&] { return covers.size() == 1; }));
  EXPECT_EQ(covers[0][0].toString(), QStringLiteral("p1"));
  EXPECT_EQ(row_of(*d)->playlist().cover_kind, QStringLiteral("image"));
  EXPECT_EQ(row_of(*d)->playlist().cover_value, covers[0][1].toString());
  // Lets the outdated fetch end after its successor. The picture is still stored, but it must
  // neither be announced nor replace the newer cover in the row.
  gates["/first.png"]->release();
  ASSERT_TRUE(test::wait_until([&] { return cached(first); }));
  // The stored file proves the end of the fetch, not of its announcement, so events are handled
  // for a while before the count is taken.
  test::pump_events(150);
  EXPECT_EQ(covers.size(), 1) << "the stale list's cover was announced";
  EXPECT_EQ(row_of(*d)->playlist().cover_value, covers[0][1].toString());

  // The rebuild, the close or the deletion comes after a cover was fetched (its announcement
  // already on its way to the interface thread, or its fetch still running): the cover is
  // never announced and nothing breaks.
  PlaylistLoadResult without_cover;
  without_cover.state = LoginState::LOGGED_IN;
  // The replacement list has no cover address, so the rebuild starts no fetch of its own and any
  // announcement would be a late one.
  without_cover.metas = {{QStringLiteral("p1"), QStringLiteral("晨泳"), 3}};
  // Three actions, each with the fetch finished or still hanging, make six runs. Each has its own
  // path, because a cover cached by an earlier run would not be requested again.
  for (const char* action : {"rebuild", "close", "delete"}) {
    for (const bool fetched : {true, false}) {
      const std::string path = std::string("/") + action + (fetched ? "-fetched.png" : "-hanging.png");
      const QString url = serve(path, true);
      fake->playlists[0].cover_url = url;
      auto late = open();
      QSignalSpy late_covers(late.get(), &ImportPlaylistDialog::cover_ready);
      ASSERT_TRUE(idle(*late));
      ASSERT_TRUE(server.wait_for_requests(path, 1));
      if (fetched) {
        // Saved while the interface thread handles no event.
        gates[path]->release();
        // Sleeps instead of pumping events, for 5 seconds at most. An announcement sent meanwhile
        // stays in the queue and reaches the dialog only after the action.
        for (int i = 0; i < 500 && !cached(url); ++i) QThread::msleep(10);
        QThread::msleep(100);
      }
      if (action == std::string("rebuild"))
        late->_on_playlists_loaded(QVariant::fromValue(without_cover));
      else
        late->close();
      // Deletes the dialog while its announcement is queued or its fetch is running. The rest of
      // the pass then checks that neither one reaches for the deleted object.
      if (action == std::string("delete")) late.reset();
      // Frees the fetch that still hangs. In the fetched runs the gate is open already.
      gates[path]->release();
      ASSERT_TRUE(test::wait_until([&] { return cached(url); })) << path;
      test::pump_events(150);
      if (late) {
        EXPECT_EQ(late_covers.size(), 0) << path;
        EXPECT_EQ(row_of(*late) ? row_of(*late)->playlist().cover_kind : QStringLiteral("auto"), QStringLiteral("auto"))
            << path;
      }
    }
  }
}

TEST_F(ImportDialogTest, ARefusedOrDismissedConsentRequestsNoPlaylist) {
  const QString label = QStringLiteral("网易云音乐");
  const struct {
    const char* what;
    bool refuse;  // "拒绝"; otherwise the window is closed without a choice
    QStringList recorded;
    QString text;
  } cases[] = {
      {"refused",
       true,
       {QStringLiteral("denied")},
       label + QStringLiteral("：未同意读取歌单；本地曲库和设备同步不受影响。要重新确认，点「重新加载」。")},
      {"dismissed", false, {}, QStringLiteral("未同意数据访问，暂时不能拉取歌单；点「重新加载」可重新确认。")},
  };
  platform::ConsentStore consents;
  for (const auto& c : cases) {
    // Removes the record of the previous case, since a stored refusal would keep the next dialog
    // from opening its consent window.
    consents.clear();
    auto d = open();
    QSignalSpy recorded(d.get(), &ImportPlaylistDialog::consent_recorded);
    ASSERT_TRUE(idle(*d));
    // The guarded pointer turns null if the dialog deletes the window after the choice, so it can
    // be compared later without pointing at freed memory.
    QPointer<ConsentDialog> window = d->consent_dialog();
    ASSERT_TRUE(window) << c.what;
    EXPECT_TRUE(window->isVisible()) << c.what;
    if (c.refuse)
      window->findChild<QPushButton*>("consentRejectButton")->click();
    else
      window->close();
    QStringList states;
    for (const auto& args : recorded) states << args[1].toString();
    EXPECT_EQ(states, c.recorded) << c.what;
    EXPECT_EQ(d->result_text(), c.text) << c.what;
    EXPECT_EQ(d->consent_dialog(), nullptr) << c.what;
    const auto stored = consents.consent_for(
        QStringLiteral("netease"),
        platform::account_ref_from_credential(platform::CredentialStore().load(QStringLiteral("netease"))));
    // Only a refusal is stored. Closing the window is no decision and must leave no record,
    // neither granted nor denied.
    EXPECT_EQ(consents.has_any(QStringLiteral("netease")), c.refuse) << c.what;
    if (c.refuse) {
      ASSERT_TRUE(stored) << c.what;
      EXPECT_EQ(stored->state, contracts::ConsentState::DENIED) << c.what;
    }
    EXPECT_FALSE(d->busy()) << c.what;
    EXPECT_FALSE(d->findChild<QPushButton*>("importPlaylistImportButton")->isEnabled()) << c.what;

    // "重新加载" asks again in a new window.
    d->on_reload_playlists();
    // Pressing reload asks again even after a stored refusal, since the user wants the list.
    // Opening the new window records nothing by itself, so the count of records stays as it was.
    ASSERT_TRUE(idle(*d));
    ASSERT_NE(d->consent_dialog(), nullptr) << c.what;
    EXPECT_NE(d->consent_dialog(), window.data()) << c.what;
    EXPECT_EQ(recorded.size(), c.recorded.size()) << c.what;
    EXPECT_EQ(list_requests(), 0) << c.what;
  }

  // A refusal stored earlier: the text first, no window; the window at the next reload.
  consents.record(QStringLiteral("netease"),
                  platform::account_ref_from_credential(platform::CredentialStore().load(QStringLiteral("netease"))),
                  contracts::ConsentState::DENIED);
  // Opened with a refusal on record, the dialog does not press the user again; compare the first
  // case above, where nothing was stored and the window came by itself.
  auto d = open();
  ASSERT_TRUE(idle(*d));
  EXPECT_EQ(d->consent_dialog(), nullptr);
  EXPECT_EQ(d->result_text(),
            label + QStringLiteral("的歌单数据访问未同意，暂时不能拉取歌单；点「重新加载」可重新确认。"));
  d->on_reload_playlists();
  ASSERT_TRUE(idle(*d));
  EXPECT_NE(d->consent_dialog(), nullptr);
  EXPECT_EQ(list_requests(), 0);
}

TEST_F(ImportDialogTest, AnImportWithDownloadFetchesTheMissingSongsOrSaysWhyNot) {
  grant();
  std::vector<std::vector<platform::TrackMeta>> fetched;
  // Replaces the factory for all download sessions and keeps the one that was there. The fake
  // downloader writes its files locally and reports them as successes, so no song is fetched from
  // a network.
  const auto previous = application::DownloadSession::downloader_factory().set(
      [&fetched](const QString&, const QString&, const std::filesystem::path& dest, const QString&,
                 std::shared_ptr<platform::PlatformProvider>,
                 const QString&) -> std::unique_ptr<application::SongDownloader> {
        auto downloader = std::make_unique<test::FakeSongDownloader>(dest);
        // The function is stored inside the downloader it uses, so it takes a plain pointer; the
        // object lives at least as long as its own function.
        downloader->run = [&fetched, raw = downloader.get()](const std::vector<platform::TrackMeta>& tracks,
                                                             const application::SongDownloader::Progress& progress,
                                                             const application::CheckCancelled&) {
          fetched.push_back(tracks);
          application::DownloadSummary summary;
          summary.total = int(tracks.size());
          for (const auto& t : tracks) {
            raw->write(t);
            ++summary.ok;
            if (progress) progress(summary.ok, summary.total, t.title);
          }
          return summary;
        };
        return downloader;
      });
  // Puts the factory back when the test is left, also by a failed ASSERT. The replacement refers
  // to a local vector and must not remain installed after it is gone.
  struct Restore {
    application::DownloadSession::DownloaderFactory f;
    ~Restore() { application::DownloadSession::downloader_factory().set(f); }
  } restore{previous};

  const struct {
    const char* what;
    QString cookie;
    std::pair<bool, QString> service;  // the answer to the download's service start
    QString line;                      // the download line of the details
    QString tone;
    int matched_after;
  } cases[] = {
      {"no service",
       QStringLiteral("MUSIC_U=abc"),
       {false, QStringLiteral("端口被占用")},
       QStringLiteral("缺歌下载：内置服务不可用：端口被占用"),
       QStringLiteral("warn"),
       1},
      {"no session",
       QString(),
       {true, QString()},
       QStringLiteral("缺歌下载：未登录，跳过下载（先在「平台账号」扫码登录）"),
       QStringLiteral("warn"),
       1},
      // Last: the songs it fetches join the library and would match in a later case.
      {"downloaded",
       QStringLiteral("MUSIC_U=abc"),
       {true, QString()},
       QStringLiteral("缺歌下载：成功 2 首"),
       QStringLiteral("ok"),
       3},
  };
  // The files the fake downloader writes last a moment: songs without a length match them.
  for (auto& track : fake->tracks[QStringLiteral("p1")])
    if (track.id != QLatin1String("t1")) track.duration_ms = 0;
  for (const auto& c : cases) {
    // Removes the playlists of the previous case but keeps the songs, so every case imports the
    // list as new against the same library.
    lib.exec("DELETE FROM playlist_entries; DELETE FROM playlist_tracks; DELETE FROM playlists;");
    fetched.clear();
    fake->cookie = c.cookie;
    // Tells the two service starts of a case apart: the first belongs to the list load, the second
    // to the download.
    int starts = 0;
    ImportPlaylistDialog::Options options;
    // The list load's start succeeds; the download's start answers as the case says.
    options.ensure_ready = [&starts, &c](const std::optional<QString>&) {
      return ++starts == 1 ? std::pair<bool, QString>(true, QString()) : c.service;
    };
    auto d = open(std::move(options));
    QSignalSpy results(d.get(), &ImportPlaylistDialog::result_ready);
    ASSERT_TRUE(idle(*d));
    d->set_item_checked(0);
    d->findChild<QCheckBox*>("importPlaylistDownloadCheck")->setChecked(true);
    d->on_import_selected();
    ASSERT_TRUE(idle(*d)) << c.what;
    ASSERT_EQ(results.size(), 1) << c.what;
    // The headline counts the matches at import time and so stays at 1 and 2 even when the songs
    // are then downloaded; only the entries shown afterwards reach 3.
    EXPECT_EQ(results[0][0].toString(), QStringLiteral("导入完成：1 个歌单，共 3 首（匹配 1 / 未匹配 2）")) << c.what;
    // Compares a complete line of the details, so extra words before or after the expected text
    // would not pass.
    EXPECT_TRUE(results[0][1].toString().split(QLatin1Char('\n')).contains(c.line))
        << c.what << ": " << results[0][1].toString().toStdString();
    EXPECT_EQ(results[0][2].toString(), c.tone) << c.what;
    // Two starts in the case without a session as well: the service is prepared before the login
    // is checked.
    EXPECT_EQ(starts, 2) << c.what;
    const bool downloaded = c.matched_after == 3;
    ASSERT_EQ(fetched.size(), downloaded ? 1u : 0u) << c.what;
    if (downloaded) {
      QStringList ids;
      for (const auto& t : fetched[0]) ids << t.id;
      // The matched song t1 is left out, and the two missing ones come in one batch in playlist
      // order.
      EXPECT_EQ(ids, (QStringList{QStringLiteral("t2"), QStringLiteral("t3")}));
    }
    // The stored entries shown afterwards carry the match after the download.
    EXPECT_EQ(
        d->entry_text(),
        QStringLiteral("已导入条目：共 3 首（匹配 %1 / 未匹配 %2）").arg(c.matched_after).arg(3 - c.matched_after))
        << c.what;
    const Theme& t = current_theme(d.get());
    // Matched rows come first in this playlist, so a row below matched_after has the match colour:
    // row 0 alone with 1 match, all three rows with 3.
    for (int row = 0; row < 3; ++row)
      EXPECT_EQ(d->entry_row_color(row), QColor(row < c.matched_after ? t.match_bg : t.mismatch_bg).name())
          << c.what << " row " << row;
  }
}

TEST_F(ImportDialogTest, ClosingMidImportEndsTheRunQuietlyAfterItsWorker) {
  grant();
  auto d = open();
  ASSERT_TRUE(idle(*d));
  QSignalSpy results(d.get(), &ImportPlaylistDialog::result_ready);
  QSignalSpy imported(d.get(), &ImportPlaylistDialog::playlists_imported);
  // Both signals write into one list, because their order counts here and two separate spies would
  // not show it.
  QStringList order;
  QObject::connect(d.get(), &ImportPlaylistDialog::task_finished, [&] { order << QStringLiteral("task_finished"); });
  QObject::connect(d.get(), &QDialog::finished, [&](int r) { order << QStringLiteral("finished %1").arg(r); });
  d->show();
  d->set_item_checked(0);
  // Set after the list load, so the import's track listing is what waits.
  fake->gate = std::make_shared<test::Latch>();
  d->on_import_selected();
  ASSERT_TRUE(test::wait_until([&] { return fake->waiting.load() == 1; }));
  // Remembers the progress text at the moment of closing; the end of the run must not overwrite
  // it.
  const QString shown = d->result_text();
  d->close();
  EXPECT_FALSE(d->isVisible());
  // Hidden but still busy: the worker exists until its listing returns, and no signal may claim an
  // end before that.
  EXPECT_TRUE(d->busy());
  ASSERT_NE(d->worker(), nullptr);
  test::pump_events();
  EXPECT_TRUE(order.isEmpty());
  fake->gate->release();
  ASSERT_TRUE(test::wait_until([&] { return !order.isEmpty(); }));
  test::pump_events();
  // The dialog finishes first and the task is announced after it. A listener for task_finished can
  // thus rely on the dialog's result being set.
  EXPECT_EQ(order,
            (QStringList{QStringLiteral("finished %1").arg(int(QDialog::Rejected)), QStringLiteral("task_finished")}));
  EXPECT_EQ(d->worker(), nullptr);
  // The closed dialog reports nothing about the import, neither as a result, nor as imported
  // playlists, nor in a message box.
  EXPECT_EQ(results.size(), 0);
  EXPECT_EQ(imported.size(), 0);
  EXPECT_EQ(d->result_text(), shown);
  EXPECT_TRUE(boxes->shown.empty());
  // The playlist whose import was under way when the close came is stored all the same.
  EXPECT_EQ(lib.rows("playlists"), 1);
}

}  // namespace
}  // namespace corvalen::ui
