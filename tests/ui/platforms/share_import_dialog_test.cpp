// The share import dialog over the NetEase stand-in and a small library: an import and its
// re-import, the inputs it refuses, a failing service or refused playlist, a dialog gone mid-run.
#include "support/http_stand_in.h"
#include "support/import_fixture.h"
#include "support/log_capture.h"
#include "support/platform_api_scripts.h"
#include "providers/platform/local_service.h"
#include "ui/platforms/share_import_dialog.h"
#include "ui/ui_test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace corvalen::ui {
namespace {

using test::HttpStandIn;
using test::StandInAnswer;
using test::wait_until;
namespace routes = test::netease_routes;

// A service manager whose answer is scripted; it may hold the caller until released.
class ScriptedService : public providers::platform::ApiService {
 public:
  // info has two roles, as in the pair ensure_running returns: the base address when ok is true,
  // and the reason for the failure when it is false.
  ScriptedService(bool ok, QString info) : ok_(ok), info_(std::move(info)) {}
  // Notes the address the dialog asked for, then blocks while held. The timeout argument is
  // ignored, so a held call ends only through release(). calls_ goes up after the wait and
  // therefore counts calls that got through.
  std::pair<bool, QString> ensure_running(const QString& preferred, double) override {
    preferred_ = preferred;
    std::unique_lock l(m_);
    // The wait gives up m_ while it sleeps, which lets release() take it. If nothing is held, it
    // returns at once.
    cv_.wait(l, [&] { return !hold_; });
    ++calls_;
    return {ok_, info_};
  }
  void stop() override {}
  bool running() override { return true; }
  QString base_url() const override { return info_; }
  // Takes no lock, so call it before the import starts its thread.
  void hold() { hold_ = true; }
  void release() {
    // Changing the flag under the lock keeps the wake-up from falling between the waiter's check
    // and its sleep.
    std::lock_guard l(m_);
    hold_ = false;
    cv_.notify_all();
  }
  // Atomic because the import's thread counts while the test's thread reads.
  std::atomic<int> calls_{0};
  QString preferred_;

 private:
  bool ok_;
  QString info_;
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
};

class ShareImport : public ::testing::Test {
 protected:
  // The playlist has two songs and the library holds a track for one of them, which is where "共 2
  // 首，匹配 1，未匹配 1" comes from.
  ShareImport() {
    routes::shared_playlist(server_, "夏日", routes::numbered_songs(2));
    lib_.add_track(QStringLiteral("歌1"), QStringLiteral("歌手1"), 200000);
  }
  QString base() const { return QString::fromStdString(server_.base_url()); }
  // Imports `text` and waits for the outcome; the playlist ids `imported` carried.
  QList<qint64> run(ShareImportDialog& d, const QString& text) {
    // The spy has to be connected before the click, or an early signal would be missed.
    QSignalSpy spy(&d, &ShareImportDialog::imported);
    d.set_text(text);
    d.findChild<QPushButton*>(QStringLiteral("shareImportButton"))->click();
    // The click only starts the import; status text and signals are complete once busy() is false
    // again.
    EXPECT_TRUE(wait_until([&] { return !d.busy(); }, 15000));
    QList<qint64> ids;
    // A failed import emits nothing, so the list stays empty and callers can test for that.
    for (const auto& args : spy) ids << args[0].toLongLong();
    return ids;
  }

  HttpStandIn server_;
  test::ImportLibrary lib_;
};

TEST_F(ShareImport, ImportsASharedPlaylistAndRefreshesItOnTheSecondRun) {
  auto service = std::make_shared<ScriptedService>(true, base());
  ShareImportDialog d(lib_.db(), QStringLiteral("http://127.0.0.1:1"), nullptr, service);
  EXPECT_EQ(d.status_text(), QStringLiteral("等待粘贴分享内容"));
  const QString text =
      QStringLiteral("分享歌单「夏日」https://music.163.com/playlist?id=42&userid=7 (来自@网易云音乐)");
  const auto first = run(d, text);
  EXPECT_EQ(d.status_text(), QStringLiteral("已导入《夏日》：共 2 首，匹配 1，未匹配 1"));
  EXPECT_EQ(service->preferred_, QStringLiteral("http://127.0.0.1:1"));
  ASSERT_EQ(first.size(), 1);
  const auto second = run(d, text);
  EXPECT_EQ(second, first);  // the same local playlist, updated
  // Two runs leave one row, so the second updated the playlist and did not add a copy.
  EXPECT_EQ(lib_.rows("playlists"), 1);
  EXPECT_TRUE(d.findChild<QPushButton*>(QStringLiteral("shareImportButton"))->isEnabled());
  EXPECT_EQ(d.findChild<QLineEdit*>(QStringLiteral("shareImportInput"))->text(), text);

  // A song of the playlist the platform no longer returns is named, not passed over.
  routes::shared_playlist(server_, "夏日", routes::numbered_songs(2), {99});
  run(d, text);
  EXPECT_EQ(d.status_text(),
            QStringLiteral("已导入《夏日》：共 2 首，匹配 1，未匹配 1，歌单另有 1 首平台未返回（可能已下架）"));
}

// Refusal happens inside on_import itself, before a thread starts, so the status can be checked
// right after the call without waiting. The QQ link is recognised as such and gets its own
// message, unlike the blank inputs.
TEST_F(ShareImport, RefusedInputsStartNothing) {
  ShareImportDialog d(lib_.db(), base());
  test::LogCapture logs;
  const std::pair<QString, QString> cases[] = {
      {"", "没有识别出歌单链接。请粘贴完整链接（music.163.com/playlist?id=…）或整段分享文本。"},
      {"   ", "没有识别出歌单链接。请粘贴完整链接（music.163.com/playlist?id=…）或整段分享文本。"},
      {"https://y.qq.com/n/ryqq/playlist/8052190267", "QQ 音乐歌单导入将在后续版本支持（本轮先支持网易云分享歌单）"},
  };
  for (const auto& [text, status] : cases) {
    d.set_text(text);
    d.on_import();
    EXPECT_FALSE(d.busy());
    EXPECT_EQ(d.status_text(), status);
  }
  // A paste that is logged is masked first.
  d.set_text(QStringLiteral("token=abc123 没有链接"));
  d.on_import();
  EXPECT_TRUE(logs.lines().join('\n').contains(QStringLiteral("分享歌单解析失败（未识别链接）: 'token=***")))
      << logs.lines().join('\n').toStdString();
  // Covers every input above, the masked paste included.
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(ShareImport, FailuresAreOneStatusText) {
  auto down = std::make_shared<ScriptedService>(false, QStringLiteral("缺少 Node.js 运行时"));
  ShareImportDialog broken(lib_.db(), base(), nullptr, down);
  EXPECT_TRUE(run(broken, QStringLiteral("music.163.com/playlist?id=42")).isEmpty());
  EXPECT_EQ(broken.status_text(), QStringLiteral("内置服务不可用：缺少 Node.js 运行时"));

  HttpStandIn refusing;
  refusing.set("/playlist/detail", StandInAnswer::json(R"({"code":404,"message":"歌单不存在"})"));
  ShareImportDialog d(lib_.db(), QString::fromStdString(refusing.base_url()));
  EXPECT_TRUE(run(d, QStringLiteral("https://music.163.com/#/playlist?id=9")).isEmpty());
  EXPECT_EQ(d.status_text(), QStringLiteral("导入失败：ValueError: 歌单读取失败（code=404）：歌单不存在"));
  // Neither failure so far may leave a half-made playlist behind.
  EXPECT_EQ(lib_.rows("playlists"), 0);

  // Offline, the local server answers 502: the raw text stays, and one line names the cause.
  HttpStandIn gateway;
  gateway.set("/playlist/detail", StandInAnswer::text("Bad Gateway", 502));
  ShareImportDialog offline(lib_.db(), QString::fromStdString(gateway.base_url()));
  EXPECT_TRUE(run(offline, QStringLiteral("music.163.com/playlist?id=42")).isEmpty());
  const QStringList lines = offline.status_text().split(QLatin1Char('\n'));
  // An assert, because the lines below index into the list.
  ASSERT_EQ(lines.size(), 2) << offline.status_text().toStdString();
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("导入失败：PlatformError: 服务返回错误状态 / HTTP 502 / url=") +
                                  QString::fromStdString(gateway.base_url())))
      << lines[0].toStdString();
  EXPECT_EQ(lines[1], QStringLiteral("可能是这台电脑连不上该平台：请检查网络连接后重试"));
}

// Holding the service keeps the import at a known point, so the busy state can be examined without
// a race.
TEST_F(ShareImport, BusyIgnoresTriggersAndADestroyedDialogIsSafe) {
  auto service = std::make_shared<ScriptedService>(true, base());
  service->hold();
  // Owned by a pointer so the test can destroy it mid-run. The service is shared and outlives the
  // dialog, which the waiting thread relies on.
  auto d = std::make_unique<ShareImportDialog>(lib_.db(), base(), nullptr, service);
  d->set_text(QStringLiteral("music.163.com/playlist?id=42"));
  d->on_import();
  ASSERT_TRUE(d->busy());
  EXPECT_EQ(d->status_text(), QStringLiteral("正在读取网易云歌单 42（首次会启动内置平台服务，约 5 秒）…"));
  EXPECT_FALSE(d->findChild<QPushButton*>(QStringLiteral("shareImportButton"))->isEnabled());
  test::LogCapture logs;
  // Return in the input is a second way to start an import. The disabled button does not block it,
  // so the busy check has to.
  QTest::keyClick(d->findChild<QLineEdit*>(QStringLiteral("shareImportInput")), Qt::Key_Return);
  EXPECT_TRUE(logs.lines().join('\n').contains(QStringLiteral("分享歌单导入已在进行中，忽略重复点击")));

  d.reset();  // the dialog goes while its thread waits for the service
  service->release();
  // The import itself completes; its report reaches nobody.
  ASSERT_TRUE(wait_until([&] { return server_.count("/song/detail") == 1 && lib_.rows("playlists") == 1; }, 15000));
  // Gives a late report time to be delivered, so that one aimed at the destroyed dialog would show
  // up here.
  test::pump_events(300);
  // One call in total: the Return key during the run did not start a second import.
  EXPECT_EQ(service->calls_.load(), 1);
}

}  // namespace
}  // namespace corvalen::ui
