/*
 * Checks the scripted FakeProvider that stands in for a real platform: paging, argument checks,
 * injected failures, and the login states it walks through. Most tests construct a provider with
 * lists and options, drive it through its interface, and then read its public call list and
 * counters. What is not counted matters as much as what is: rejected arguments and injected
 * failures leave no trace in them. Failure texts are compared through message_of(), which turns an
 * exception into one string.
 */
#include "providers/platform/fake.h"

#include "providers/platform/errors.h"
#include "support/log_capture.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

using namespace corvalen;
using namespace corvalen::providers::platform;

namespace {

// The ids run from "1" to "5" in list order, so a page that is lost, repeated or out of order
// shows in a comparison.
std::vector<PlaylistMeta> five_playlists() {
  std::vector<PlaylistMeta> out;
  for (int i = 1; i <= 5; ++i) out.push_back({.id = QString::number(i), .name = QStringLiteral("歌单%1").arg(i)});
  return out;
}

// Runs the call and returns its failure as text. The PlatformError handler has to come first, or
// the std::exception one would catch those too and the type name would be lost. A call that does
// not throw yields "<no error>", so a missing exception fails the comparison instead of going
// unnoticed.
template <class Fn>
QString message_of(Fn&& fn) {
  try {
    fn();
  } catch (const PlatformError& e) {
    return QString::fromUtf8(e.type_name()) + ": " + e.describe();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return QStringLiteral("<no error>");
}

TEST(FakeProvider, DefaultsAndPaging) {
  FakeProvider empty;
  EXPECT_EQ(empty.platform_id, "fake");
  EXPECT_EQ(empty.display_name, QStringLiteral("假平台"));
  EXPECT_EQ(empty.login_status(), LoginState::LOGGED_IN);
  EXPECT_TRUE(empty.list_playlists().empty());
  // Without arguments the call is recorded with offset 0 and limit 50.
  EXPECT_EQ(empty.calls, (std::vector<FakeProvider::Call>{{"list_playlists", 0, 50}}));
  EXPECT_FALSE(empty.session_ready());

  FakeProvider capped(five_playlists(), {}, {.page_size = 2});
  // The page size caps the request: 50 are asked for, 2 come back.
  EXPECT_EQ(capped.list_playlists(0, 50).size(), 2u);
  capped.calls.clear();
  EXPECT_EQ(capped.all_playlists(), five_playlists());
  // The offset grows by the number received: pages of 2, 2 and 1 lead to offsets 0, 2, 4 and 5.
  // The short third page does not end the loop; the empty page at offset 5 does.
  EXPECT_EQ(
      capped.calls,
      (std::vector<FakeProvider::Call>{
          {"list_playlists", 0, 2}, {"list_playlists", 2, 2}, {"list_playlists", 4, 2}, {"list_playlists", 5, 2}}));

  // The constructor itself rejects the option, so the construction is what gets wrapped here.
  for (int bad : {0, -1})
    EXPECT_EQ(message_of([&] { FakeProvider p({}, {}, {.page_size = bad}); }), "page_size 必须为正整数");
  FakeProvider uncapped(five_playlists());
  EXPECT_EQ(uncapped.list_playlists(1, 3).size(), 3u);
  // An offset past the end is an empty page, not an error.
  EXPECT_TRUE(uncapped.list_playlists(9, 3).empty());
}

TEST(FakeProvider, TracksAndArgumentChecks) {
  std::vector<TrackMeta> tracks(7);
  for (int i = 0; i < 7; ++i) tracks[i].id = QString::number(i);
  FakeProvider p({}, {{"7", tracks}}, {.page_size = 3});
  EXPECT_TRUE(p.list_tracks("unknown").empty());
  // Asks for 100 at a time but receives at most 3, so all seven tracks need several pages.
  EXPECT_EQ(p.all_tracks("7", 100), tracks);
  // The last argument limits the total. 4 lies above one page of 3, so the cut falls inside the
  // second page.
  EXPECT_EQ(p.all_tracks("7", 100, 4).size(), 4u);

  p.calls.clear();
  EXPECT_EQ(message_of([&] { p.list_playlists(-1); }), "offset 不能为负");
  EXPECT_EQ(message_of([&] { p.list_tracks("7", 0, 0); }), "limit 必须为正整数");
  // Arguments are checked before the call is recorded, so neither rejected call appears.
  EXPECT_TRUE(p.calls.empty());
}

TEST(FakeProvider, InjectedFailures) {
  FakeProvider p(five_playlists());
  // The count is used up by two calls and the third succeeds. It is also the only one recorded,
  // because an injected failure strikes before the recording.
  p.fail("list_playlists", PlatformRateLimitError(), 2);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(message_of([&] { p.list_playlists(); }),
              "PlatformRateLimitError: 请求过于频繁（429 限流），请稍后重试 / HTTP 429");
  EXPECT_EQ(p.list_playlists().size(), 5u);
  EXPECT_EQ(p.calls.size(), 1u);

  p.fail("list_tracks", PlatformTimeoutError());
  // The permanent failure hides the single one set just before: the timeout does not appear in any
  // of the three calls.
  p.fail_always("list_tracks", PlatformNetworkError());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(message_of([&] { p.list_tracks("1"); }), "PlatformNetworkError: 平台网络错误");
  p.clear_failures();
  EXPECT_NO_THROW(p.list_tracks("1"));

  p.fail("login_status", PlatformAuthExpiredError(QStringLiteral("会话失效")));
  // check_login() asks login_status(), so a failure planted there comes out of it unchanged.
  EXPECT_EQ(message_of([&] { p.check_login(); }), "PlatformAuthExpiredError: 会话失效 / HTTP 401");

  const QString allowed =
      "；允许: ['list_playlists', 'list_tracks', 'login_poll', 'login_start', 'login_status', 'logout']";
  EXPECT_EQ(message_of([&] { p.fail("cancel_login", PlatformError()); }), "未知操作 'cancel_login'" + allowed);
  EXPECT_EQ(message_of([&] { p.fail_always("x", PlatformError()); }), "未知操作 'x'" + allowed);
  EXPECT_EQ(message_of([&] { p.fail("list_tracks", PlatformError(), 0); }), "times 必须为正整数");
  // Both arguments are wrong; the complaint about the name shows that it is checked before the
  // count.
  EXPECT_EQ(message_of([&] { p.fail("nope", PlatformError(), 0); }), "未知操作 'nope'" + allowed);
}

TEST(FakeProvider, ExpiryAndLoggedOut) {
  test::LogCapture log(QStringLiteral("corvalen.providers.platform.fake"));
  FakeProvider p(five_playlists());
  p.expire();
  EXPECT_EQ(p.login_status(), LoginState::EXPIRED);
  EXPECT_EQ(message_of([&] { p.list_playlists(); }), "PlatformAuthExpiredError: 登录状态已过期（fake） / HTTP 401");
  // An expired session gets a fresh QR challenge, not "already_logged_in". The first poll then
  // reports the scan and the second the login.
  EXPECT_EQ(p.login_start().kind, "qr");
  p.login_poll();
  EXPECT_EQ(p.login_poll(), LoginState::LOGGED_IN);
  EXPECT_EQ(p.list_playlists().size(), 5u);
  EXPECT_EQ(log.lines(), (QStringList{"INFO 平台会话过期（fake，测试注入）", "INFO 平台登录开始（fake）: platform=fake",
                                      "INFO 平台登录成功（fake）: user=测试用户"}));

  FakeProvider out(five_playlists(), {{"1", {}}}, {.logged_in = false});
  EXPECT_EQ(message_of([&] { out.list_playlists(); }), "PlatformNotLoggedInError: 尚未登录平台账号 / HTTP 401");
  EXPECT_EQ(message_of([&] { out.list_tracks("1"); }), "PlatformNotLoggedInError: 尚未登录平台账号 / HTTP 401");
  // Polling without a started login reports the current state and does not move it.
  EXPECT_EQ(out.login_poll(), LoginState::LOGGED_OUT);
}

TEST(FakeProvider, ScriptedQrLogin) {
  struct Case {
    int scans;
    std::optional<int> expire_after;
    std::vector<LoginState> polls;
  };
  using S = LoginState;
  // scans is the number of polls that answer QR_SCANNED before LOGGED_IN. expire_after is the
  // number of the poll from which EXPIRED is given, and it wins over the scan: with 1 the very
  // first poll expires, with 2 one scan is still seen. Both end states repeat on further polls.
  const Case cases[] = {
      {1, std::nullopt, {S::QR_SCANNED, S::LOGGED_IN, S::LOGGED_IN}},
      {0, std::nullopt, {S::LOGGED_IN}},
      {1, 1, {S::EXPIRED, S::EXPIRED}},
      {1, 2, {S::QR_SCANNED, S::EXPIRED}},
  };
  for (const Case& c : cases) {
    FakeProvider p({}, {},
                   {.logged_in = false, .login_scans_required = c.scans, .login_expire_after_polls = c.expire_after});
    const LoginChallenge ch = p.login_start();
    EXPECT_EQ(ch, (LoginChallenge{
                      .kind = "qr", .url = "fake://login/qr", .message = QStringLiteral("请使用手机扫码（fake）")}));
    std::vector<LoginState> seen;
    for (size_t i = 0; i < c.polls.size(); ++i) seen.push_back(p.login_poll());
    EXPECT_EQ(seen, c.polls) << c.scans;
  }

  FakeProvider in;
  EXPECT_EQ(in.login_start(), (LoginChallenge{.kind = "already_logged_in", .message = QStringLiteral("已登录")}));
  // A start that finds the session already logged in is not counted, whereas login_qr(true) below
  // forces a new QR login and is.
  EXPECT_EQ(in.login_start_count, 0);
  EXPECT_EQ(in.login_qr(true).kind, "qr");
  EXPECT_EQ(in.login_start_count, 1);
  in.cancel_login();
  // Cancelling the forced login does not bring back the session that existed before it.
  EXPECT_EQ(in.login_status(), LoginState::LOGGED_OUT);
  in.cancel_login();  // nothing pending: counted all the same
  EXPECT_EQ(in.cancel_login_count, 2);
  in.logout();
  in.logout();
  EXPECT_EQ(in.logout_count, 2);
  in.fail("logout", PlatformNetworkError());
  EXPECT_THROW(in.logout(), PlatformNetworkError);
  // The failed logout is not counted, so the number stays at 2.
  EXPECT_EQ(in.logout_count, 2);
}

}  // namespace
