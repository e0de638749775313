// Screenshot states of the platform views: the status icons (also at four times their size) and the
// data-access consent dialog.
#include "gallery.h"

#include "providers/platform/consent.h"
#include "providers/platform/credentials.h"
#include "ui/consent_dialog.h"
#include "ui/icon.h"
#include "ui/platform_status.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEnterEvent>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace corvalen::gallery {

namespace {

namespace platform = providers::platform;

// The program's pictures as the build put them beside the program, for the span
// of a build.
class BuildResources {
 public:
  BuildResources()
      : previous_(ui::set_resource_roots([] {
          return ui::ResourceRoots{std::nullopt, std::filesystem::path(CORVALEN_BUILD_DIR), std::nullopt};
        })) {}
  ~BuildResources() { ui::set_resource_roots(previous_); }

 private:
  std::function<ui::ResourceRoots()> previous_;
};

void hover(QWidget* widget) {
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(widget, &enter);
}

// The icon as it paints itself (on transparency), four times larger, pixels kept square.
QLabel* magnified(QWidget* source, const QString& name) {
  auto* label = new QLabel;
  label->setObjectName(name);
  QImage image(source->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  source->render(&image, {}, {}, QWidget::DrawChildren);
  label->setPixmap(QPixmap::fromImage(image.scaled(image.size() * 4, Qt::KeepAspectRatio, Qt::FastTransformation)));
  return label;
}

QWidget* status_icons(const ui::Theme& t) {
  BuildResources resources;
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
  bar->update_states({{"netease", netease}, {"qq", qq}}, {"qq"});
  auto* row = new QHBoxLayout;
  row->addWidget(bar);
  auto* fileless = new ui::PlatformStatusIcon(QStringLiteral("nofile"), t);
  fileless->setObjectName(QStringLiteral("fileless"));
  fileless->set_state(QStringLiteral("expired"));
  row->addSpacing(24);
  row->addWidget(fileless);
  row->addStretch();
  layout->addLayout(row);
  hover(bar->icon(QStringLiteral("xiaoyuzhou")));

  // Four times larger, each look once: colour, grey, expired, hover.
  auto* big = new QHBoxLayout;
  big->addWidget(magnified(bar->icon(QStringLiteral("netease")), QStringLiteral("bigColour")));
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
  shot.pixel(shot.find<QLabel>(QStringLiteral("bigHover")), {64, 8}, t.accent, QStringLiteral("4× hover ring"));
  shot.pixel(shot.find<QLabel>(QStringLiteral("bigExpired")), {94, 94}, t.warn_fg, QStringLiteral("4× expiry dot"));
}

QWidget* consent(const ui::Theme&) {
  return new ui::ConsentDialog(QStringLiteral("netease"), QStringLiteral("网易云音乐"), nullptr,
                               platform::CONSENT_TEXT_VERSION);
}

void check_consent(Shot& shot) {
  shot.pixel(&shot.window, {4, 4}, shot.theme.window_bg, QStringLiteral("window"));
  shot.expect(shot.find<QPlainTextEdit>(QStringLiteral("consentBody"))->toPlainText() ==
                  platform::consent_scope_text(QStringLiteral("网易云音乐")),
              QStringLiteral("consent body"));
}

const bool registered = add_state({"platform_status_icons", status_icons, check_status_icons}) &&
                        add_state({"consent_dialog", consent, check_consent});

}  // namespace

}  // namespace corvalen::gallery
