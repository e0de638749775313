// Screenshot states of the platform views: the status icons (also at four times their size), the
// data-access consent dialog, and the account dialog waiting for a scan, offering the manual
// refresh and showing a stored login.
#include "gallery.h"

#include "providers/platform/consent.h"
#include "providers/platform/credentials.h"
#include "providers/platform/errors.h"
#include "support/platform_account_fakes.h"
#include "support/qr_reader.h"
#include "ui/platforms/consent_dialog.h"
#include "ui/common/icon.h"
#include "ui/platforms/platform_account_dialog.h"
#include "ui/platforms/platform_status.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEnterEvent>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvalen::gallery {

namespace {

namespace platform = providers::platform;

// Builds the platform views in fixed states and checks the finished shots. Each state pairs a
// builder, which receives the theme and returns the window, with a check, which gets the same
// window and its grabbed image through a Shot; the pairs are handed to add_state at the end. The
// account states share account_dialog, which sets up a credential store and a fake provider before
// the dialog exists, so the dialog opens with its final inputs. Object names and sample
// coordinates link builders and checks, so both sides must change together.
void hover(QWidget* widget) {
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  // sendEvent delivers before it returns, so the event can live on the stack and the widget is
  // already in its hover look when the caller goes on.
  QCoreApplication::sendEvent(widget, &enter);
}

// The icon as it paints itself (on transparency), four times larger, pixels kept square.
QLabel* magnified(QWidget* source, const QString& name) {
  auto* label = new QLabel;
  label->setObjectName(name);
  QImage image(source->size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it must be cleared before an icon that leaves parts
  // unpainted is drawn on it.
  image.fill(Qt::transparent);
  // The flags leave out DrawWindowBackground, which render() would use by default; with it the
  // icon would stand on a filled square rather than on transparency.
  source->render(&image, {}, {}, QWidget::DrawChildren);
  // FastTransformation takes the nearest pixel, so each source pixel becomes a 4 × 4 block. Pixel
  // (23, 23) of the icon fills 92 to 95 in both directions, which is why the check can sample (94,
  // 94).
  label->setPixmap(QPixmap::fromImage(image.scaled(image.size() * 4, Qt::KeepAspectRatio, Qt::FastTransformation)));
  return label;
}

QWidget* status_icons(const ui::Theme& t) {
  // Runs before the first icon is built, so this state does not depend on what earlier states left
  // in the caches.
  ui::reset_platform_icon_caches();
  auto* window = new QDialog;
  window->setWindowTitle(QStringLiteral("平台状态"));
  window->setStyleSheet(ui::dialog_qss(t));
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(24, 20, 24, 20);
  auto* bar = new ui::PlatformStatusBar(&t);
  platform::PlatformCredential netease;
  netease.platform = QStringLiteral("netease");
  netease.nickname = QStringLiteral("小明");
  platform::PlatformCredential qq;
  qq.platform = QStringLiteral("qq");
  // The second argument lists the expired logins: netease shows as logged in and qq with the
  // expiry dot. xiaoyuzhou is in neither argument, so the hover look is shown on an icon without a
  // login.
  bar->update_states({{"netease", netease}, {"qq", qq}}, {"qq"});
  auto* row = new QHBoxLayout;
  row->addWidget(bar);
  // No platform has this key, so the icon has no picture to load; the check expects the plain
  // panel colour in its middle.
  auto* fileless = new ui::PlatformStatusIcon(QStringLiteral("nofile"), t);
  fileless->setObjectName(QStringLiteral("fileless"));
  fileless->set_state(QStringLiteral("expired"));
  row->addSpacing(24);
  row->addWidget(fileless);
  row->addStretch();
  layout->addLayout(row);
  // Must come before the enlarged copies are made, because bigHover is a picture of this icon at
  // that moment and does not follow later changes.
  hover(bar->icon(QStringLiteral("xiaoyuzhou")));

  // Four times larger, each look once: colour, grey, expired, hover.
  auto* big = new QHBoxLayout;
  big->addWidget(magnified(bar->icon(QStringLiteral("netease")), QStringLiteral("bigColour")));
  // The bar's own netease icon is in colour here, so the grey look needs a second icon that gets
  // no state. It is a child of the window but in no layout; without hide() it would appear in the
  // window's corner when the window is shown. render() can still draw it while hidden.
  auto* grey = new ui::PlatformStatusIcon(QStringLiteral("netease"), t, window);
  grey->hide();
  big->addWidget(magnified(grey, QStringLiteral("bigGrey")));
  big->addWidget(magnified(bar->icon(QStringLiteral("qq")), QStringLiteral("bigExpired")));
  big->addWidget(magnified(bar->icon(QStringLiteral("xiaoyuzhou")), QStringLiteral("bigHover")));
  big->addStretch();
  layout->addLayout(big);
  return window;
}

void check_status_icons(Shot& shot) {
  const ui::Theme& t = shot.theme;
  auto* bar = shot.find<ui::PlatformStatusBar>();
  shot.expect(bar->size() == QSize(104, 32), QStringLiteral("bar 104 × 32"));
  shot.pixel(bar->icon(QStringLiteral("xiaoyuzhou")), {16, 2}, t.accent, QStringLiteral("hover ring"));
  shot.pixel(bar->icon(QStringLiteral("qq")), {23, 23}, t.warn_fg, QStringLiteral("expiry dot"));
  shot.pixel(shot.find<ui::PlatformStatusIcon>(QStringLiteral("fileless")), {16, 16}, ui::panel_solid(t),
             QStringLiteral("fileless icon"));
  shot.expect(bar->icon(QStringLiteral("netease"))->icon_path().has_value(), QStringLiteral("icon file found"));
  // Four times the (16, 2) sampled on the icon itself, so both samples look at the same spot of
  // the ring.
  shot.pixel(shot.find<QLabel>(QStringLiteral("bigHover")), {64, 8}, t.accent, QStringLiteral("4× hover ring"));
  shot.pixel(shot.find<QLabel>(QStringLiteral("bigExpired")), {94, 94}, t.warn_fg, QStringLiteral("4× expiry dot"));
}

QWidget* consent(const ui::Theme&) {
  return new ui::ConsentDialog(QStringLiteral("netease"), QStringLiteral("网易云音乐"), nullptr,
                               platform::CONSENT_TEXT_VERSION);
}

void check_consent(Shot& shot) {
  shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, QStringLiteral("window"));
  // The expected text comes from the same function and platform name, so the wording can be edited
  // without touching this check; what it proves is that the dialog shows the text whole and
  // unchanged.
  shot.expect(shot.find<QPlainTextEdit>(QStringLiteral("consentBody"))->toPlainText() ==
                  platform::consent_scope_text(QStringLiteral("网易云音乐")),
              QStringLiteral("consent body"));
}

// Given to the fake provider as the challenge and compared with what is read back from the
// screenshot, so one constant serves both ends.
const QString QR_TEXT = QStringLiteral("https://login.example/qr?code=Gallery-42");

// A dialog on a provider handed in (so no service starts), its login already on screen.
ui::PlatformAccountDialog* account_dialog(const std::function<void(test::AccountFakeProvider&)>& arrange,
                                          bool logged_in) {
  platform::CredentialStore store;
  // Clears a login that an earlier state may have saved, so that the logged-out states do not
  // depend on the order in which states are built.
  store.clear(QStringLiteral("netease"));
  // The login is saved before the dialog is constructed, so the dialog can find it as it opens.
  if (logged_in) {
    platform::PlatformCredential c;
    c.platform = QStringLiteral("netease");
    c.nickname = QStringLiteral("小明");
    c.user_id = QStringLiteral("10086");
    c.cookie = QStringLiteral("MUSIC_U=gallery");
    store.save(c);
  }
  auto fake = std::make_shared<test::AccountFakeProvider>(store);
  fake->challenge.qr_text = QR_TEXT;
  // With 1000 waiting answers and ten minutes between polls (600000 ms), the dialog cannot leave
  // the waiting state while the shot is taken.
  fake->poll_script = std::deque<platform::LoginState>(1000, platform::LoginState::QR_WAITING);
  // Runs after the defaults are set, so a state can override them, and before the dialog receives
  // the provider.
  arrange(*fake);
  ui::PlatformAccountOptions options;
  options.provider = fake;
  options.poll_interval_ms = 600000;
  auto* dialog = new ui::PlatformAccountDialog(store, nullptr, options);
  // Starts the login directly, without a click. With a stored login it is skipped, since the state
  // is meant to show the account and not a new code.
  if (!logged_in) dialog->on_login();
  return dialog;
}

QImage qr_area(Shot& shot) {
  auto* qr = shot.find<QLabel>(QStringLiteral("platformQrCode"));
  // The label's corner is mapped to window coordinates because the image covers the whole window.
  // The cut is right only while one image pixel stands for one widget pixel.
  return shot.image.copy(QRect(qr->mapTo(&shot.window, QPoint(0, 0)), qr->size()));
}

void check_waiting(Shot& shot) {
  auto* qr = shot.find<QLabel>(QStringLiteral("platformQrCode"));
  shot.expect(qr->pixmap().size() == QSize(200, 200), QStringLiteral("QR picture 200 × 200"));
  // A 200 px picture set in by 10 px covers x from 10 to 209, so 11 and 208 lie just inside its
  // left and right edges, where the code's blank margin must be white.
  shot.pixel(qr, {11, 110}, QStringLiteral("#ffffff"), QStringLiteral("QR starts 10 px inside the frame"));
  shot.pixel(qr, {208, 110}, QStringLiteral("#ffffff"), QStringLiteral("QR ends 10 px inside the frame"));
  shot.expect(shot.find<QToolButton>(QStringLiteral("platformRefreshQrButton"))->isHidden(),
              QStringLiteral("no refresh button"));
  shot.expect(shot.find<QLabel>(QStringLiteral("platformQrStatus"))->text() == QStringLiteral("等待扫码"),
              QStringLiteral("status 等待扫码"));
  // The reader takes a file path, so the cut-out goes through a PNG. The folder is deleted when
  // this function returns, after the file has been read.
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("qr.png"));
  qr_area(shot).save(file);
  const std::optional<QString> read = test::read_qr_code(file);
  // An empty result is unequal to any text, so an unreadable code fails here too and the message
  // shows "-" in its place.
  shot.expect(read == QR_TEXT, QStringLiteral("the shown QR code decodes: ") + read.value_or(QStringLiteral("-")));
}

void check_manual_refresh(Shot& shot) {
  auto* button = shot.find<QToolButton>(QStringLiteral("platformRefreshQrButton"));
  shot.expect(button->isVisible() && button->pos() == QPoint(82, 82), QStringLiteral("round button at (82, 82)"));
  shot.expect(shot.find<QLabel>(QStringLiteral("platformQrStatus"))->text() ==
                  QStringLiteral("二维码获取失败: 服务未就绪（点中间刷新按钮重试）"),
              QStringLiteral("failure line"));
  // The round button's middle shows the overlay, darker than the label around it.
  const QImage area = qr_area(shot);
  // The two greys are compared with each other, not with fixed colours, so the check holds in
  // light and dark themes. (110, 86) lies inside the button that starts at (82, 82); (40, 40) lies
  // outside it.
  shot.expect(qGray(area.pixel(110, 86)) < qGray(area.pixel(40, 40)), QStringLiteral("overlay darker than the frame"));
}

// Offline: the local server answers 502, and the line under the failure names the network.
const QString OFFLINE_STATUS = QStringLiteral(
    "api-enhanced 服务端错误（HTTP 502） / HTTP 502 / url=http://127.0.0.1:40123/login/qr/key（点中间刷新按钮重试）\n"
    "可能是这台电脑连不上该平台：请检查网络连接后重试");

void check_offline(Shot& shot) {
  auto* status = shot.find<QLabel>(QStringLiteral("platformQrStatus"));
  shot.expect(status->text() == OFFLINE_STATUS, QStringLiteral("failure and cause lines"));
  shot.expect(status->geometry().right() < shot.window.width(), QStringLiteral("status inside the dialog"));
  shot.expect(shot.find<QToolButton>(QStringLiteral("platformRefreshQrButton"))->isVisible(),
              QStringLiteral("refresh button"));
}

void check_logged_in(Shot& shot) {
  shot.expect(shot.find<QLabel>(QStringLiteral("platformAccountStatus"))->text() ==
                  QStringLiteral("网易云音乐 · 已登录 · 小明"),
              QStringLiteral("account line"));
  shot.expect(shot.find<QLabel>(QStringLiteral("platformQrCode"))->text() == QStringLiteral("✓"),
              QStringLiteral("tick"));
}

QWidget* waiting(const ui::Theme&) {
  return account_dialog([](test::AccountFakeProvider&) {}, false);
}

QWidget* manual_refresh(const ui::Theme&) {
  return account_dialog(
      [](test::AccountFakeProvider& f) {
        // Each login_start fails, so no challenge ever arrives and the dialog ends up offering the
        // manual refresh. The error carries only a message, so the expected line is that message
        // plus the retry hint.
        f.fail_always(QStringLiteral("login_start"),
                      platform::PlatformError(QStringLiteral("二维码获取失败: 服务未就绪")));
      },
      false);
}

QWidget* offline(const ui::Theme&) {
  return account_dialog(
      [](test::AccountFakeProvider& f) {
        // Message, HTTP status and address come back joined by " / " in OFFLINE_STATUS, so a
        // change to one of them must be made there as well.
        f.fail_always(QStringLiteral("login_start"),
                      platform::PlatformError(QStringLiteral("api-enhanced 服务端错误（HTTP 502）"), 502,
                                              QStringLiteral("http://127.0.0.1:40123/login/qr/key")));
      },
      false);
}

QWidget* logged_in(const ui::Theme&) {
  return account_dialog([](test::AccountFakeProvider&) {}, true);
}

// Runs while static objects are initialised, before main. The && chain stops at the first
// add_state that returns false, so the states after it would not be registered.
const bool registered = add_state({"platform_status_icons", status_icons, check_status_icons}) &&
                        add_state({"consent_dialog", consent, check_consent}) &&
                        add_state({"platform_account_waiting", waiting, check_waiting}) &&
                        add_state({"platform_account_manual_refresh", manual_refresh, check_manual_refresh}) &&
                        add_state({"platform_account_offline", offline, check_offline}) &&
                        add_state({"platform_account_logged_in", logged_in, check_logged_in});

}  // namespace

}  // namespace corvalen::gallery
