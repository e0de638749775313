// Screenshot state of the main window after its login check: NetEase logged in, the QQ Music
// login found expired, Xiaoyuzhou not logged in. Providers and service managers are fakes; the
// accounts live in a store of this state's own, so no other state sees them.
#include "gallery.h"

#include "base/paths.h"
#include "providers/platform/fake.h"
#include "providers/platform/local_service.h"
#include "ui/common/icon.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window_access.h"
#include "ui/common/message_feedback.h"
#include "ui/platforms/platform_status.h"

#include <algorithm>

namespace corvalen::gallery {
namespace {

namespace platform = providers::platform;
using A = ui::MainWindowAccess;

class AnsweringProvider : public platform::FakeProvider {
 public:
  explicit AnsweringProvider(platform::LoginState state) : state_(state) {}
  platform::LoginState login_status() override { return state_; }

 private:
  platform::LoginState state_;
};

// The largest chroma (max - min of the channels) over an icon: high in colour; when greyed only
// the panel behind the rounded corners has any.
int chroma_of(Shot& shot, ui::PlatformStatusIcon* icon) {
  const QPoint origin = icon->mapTo(&shot.window, QPoint(0, 0));
  const int p = ui::PlatformStatusIcon::PADDING;
  int best = 0;
  for (int y = p; y < p + ui::PlatformStatusIcon::ICON_SIZE; ++y)
    for (int x = p; x < p + ui::PlatformStatusIcon::ICON_SIZE; ++x) {
      const QColor c = shot.image.pixelColor(origin + QPoint(x, y));
      best = std::max(best, std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}));
    }
  return best;
}

QWidget* checked_window(const ui::Theme&) {
  auto store = std::make_shared<platform::CredentialStore>(paths::data_dir_path() / "shot-platform-credentials.json");
  store->clear();
  for (const char* id : {"netease", "qq"}) {
    platform::PlatformCredential account;
    account.platform = QString::fromLatin1(id);
    account.cookie = QStringLiteral("c");
    account.nickname = QStringLiteral("晨泳");
    store->save(account);
  }
  ui::MainWindowOptions options;
  options.platform_store = store;
  options.platform_provider = std::make_shared<AnsweringProvider>(platform::LoginState::LOGGED_IN);
  options.platform_service = std::make_shared<platform::NoopApiService>();
  options.provider_factory = [](const QString&, const QString&, const platform::CredentialStore&) {
    return std::make_shared<AnsweringProvider>(platform::LoginState::EXPIRED);
  };
  options.service_factory = [](const QString&) { return std::make_shared<platform::NoopApiService>(); };
  auto* w = new ui::MainWindow(ui::_db_path(), options);
  w->_check_platform_logins();
  test::wait_until([w] { return !A::platforms(*w).platform_status_worker; }, test::SHOWN_BOUND_MS);
  return w;
}

void check_window(Shot& shot) {
  auto& w = static_cast<ui::MainWindow&>(shot.window);
  ui::PlatformStatusBar* bar = A::ui(w).platform_status_bar;
  shot.expect(bar->icon(QStringLiteral("netease"))->state() == QLatin1String("logged_in"),
              QStringLiteral("NetEase logged in"));
  shot.expect(bar->icon(QStringLiteral("qq"))->state() == QLatin1String("expired"), QStringLiteral("QQ Music expired"));
  shot.expect(bar->icon(QStringLiteral("xiaoyuzhou"))->state() == QLatin1String("logged_out"),
              QStringLiteral("Xiaoyuzhou logged out"));
  shot.pixel(bar->icon(QStringLiteral("qq")), {23, 23}, shot.theme.warn_fg, QStringLiteral("expiry dot"));
  // The pictures themselves: NetEase in colour, Xiaoyuzhou greyed (QQ Music's amber dot would
  // count as colour).
  const int netease = chroma_of(shot, bar->icon(QStringLiteral("netease")));
  const int xiaoyuzhou = chroma_of(shot, bar->icon(QStringLiteral("xiaoyuzhou")));
  shot.expect(netease > 100, QStringLiteral("NetEase picture in colour (chroma %1)").arg(netease));
  shot.expect(xiaoyuzhou < 40, QStringLiteral("Xiaoyuzhou picture greyed (chroma %1)").arg(xiaoyuzhou));
  shot.expect(A::feedback(w)->currentMessage() == QStringLiteral("QQ音乐登录已过期，点「平台账号」重新扫码"),
              QStringLiteral("status names the expired login"));
  shot.expect(A::platforms(w).platform_logged_in, QStringLiteral("logged-in flag"));
}

const bool registered =
    add_state({.name = "main_window_platform_logins", .build = checked_window, .check = check_window});

}  // namespace
}  // namespace corvalen::gallery
