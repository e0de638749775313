/*
 * Builds two small framed widgets that take their look from a theme: a strip with a text and a
 * button, and a bubble that paints its own body and arrow. Both constructors create the children
 * first and call apply_theme last. The theme is kept as a pointer, not copied, and the bubble
 * reads it again on every paint. It must therefore outlive the widget or be replaced through
 * apply_theme before it goes.
 */
#include "ui/library/add_songs_guidance.h"

#include "ui/common/elided_label.h"
#include "ui/common/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvalen::ui {

PickBanner::PickBanner(const Theme& theme, QWidget* parent) : QFrame(parent), theme_(&theme) {
  setObjectName(QStringLiteral("pickBanner"));
  setFixedHeight(40);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(theme.space_md, 0, theme.space_sm, 0);
  layout->setSpacing(theme.space_sm);
  // The children are made without a parent; adding them to the layout installed on this frame
  // makes the frame their owner.
  auto* icon = new QLabel(QStringLiteral("＋"));
  icon->setObjectName(QStringLiteral("pickBannerIcon"));
  icon->setAlignment(Qt::AlignCenter);
  layout->addWidget(icon);
  text_ = new ElidedLabel;  // the playlist's name is outside text, of any length
  text_->setObjectName(QStringLiteral("pickBannerText"));
  // Only the text has a stretch, so it takes the width that the icon and the button leave.
  layout->addWidget(text_, 1);
  done_ = new QPushButton(QStringLiteral("完成"));
  done_->setObjectName(QStringLiteral("pickBannerDone"));
  done_->setCursor(Qt::PointingHandCursor);
  done_->setFixedHeight(28);
  connect(done_, &QPushButton::clicked, this, &PickBanner::done_requested);
  layout->addWidget(done_);
  apply_theme(theme);
}

void PickBanner::set_playlist_name(const QString& name) {
  text_->set_text(QStringLiteral("为「") + name + QStringLiteral("」选歌 · 双击歌曲即可加入"));
}

// Renews the style sheet only: margins and spacing were read from the theme in the constructor and
// stay as they are.
void PickBanner::apply_theme(const Theme& theme) {
  theme_ = &theme;
  setStyleSheet(pick_banner_qss(theme));
}

CoachBubble::CoachBubble(const Theme& theme, QWidget* parent) : QFrame(parent), theme_(&theme) {
  setObjectName(QStringLiteral("coachBubble"));
  setFixedWidth(260);
  auto* layout = new QVBoxLayout(this);
  // The top margin includes the arrow band, so no child is laid out over the arrow. With a
  // space_sm of 8 the text would start at y 16.
  layout->setContentsMargins(theme.space_md, POINTER_H + theme.space_sm, theme.space_md, theme.space_md);
  layout->setSpacing(theme.space_sm);
  text_ = new QLabel(QStringLiteral("双击电脑音乐里的歌曲，就能加进这个歌单"));
  text_->setObjectName(QStringLiteral("coachBubbleText"));
  text_->setWordWrap(true);
  layout->addWidget(text_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  ok_ = new QPushButton(QStringLiteral("知道了"));
  ok_->setObjectName(QStringLiteral("coachBubbleDone"));
  ok_->setCursor(Qt::PointingHandCursor);
  ok_->setFixedHeight(28);
  connect(ok_, &QPushButton::clicked, this, &CoachBubble::dismiss);
  row->addWidget(ok_);
  layout->addLayout(row);
  shadow_ = new QGraphicsDropShadowEffect(this);
  shadow_->setBlurRadius(18);
  shadow_->setOffset(0, 4);
  setGraphicsEffect(shadow_);
  apply_theme(theme);
}

void CoachBubble::set_pointer(int x) {
  pointer_x_ = x;
  update();
}

// Hides before it emits, so a slot finds the bubble gone and a second call from there returns at
// once. isVisible() is also false while a parent is hidden: then the bubble is neither hidden nor
// reported as dismissed.
void CoachBubble::dismiss() {
  if (!isVisible()) return;
  hide();
  Q_EMIT dismissed();
}

// Writes to shadow_, text_ and ok_, so all three must exist before the first call.
void CoachBubble::apply_theme(const Theme& theme) {
  theme_ = &theme;
  // The theme's colour reader: a shadow token it cannot read is an error, not a grey.
  const Rgba shadow = parse_color(theme.shadow);
  shadow_->setColor(QColor(int(shadow.r), int(shadow.g), int(shadow.b), int(shadow.a)));
  text_->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3; background: transparent;")
                           .arg(theme.text)
                           .arg(theme.font_body)
                           .arg(theme.weight_medium));
  ok_->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; "
                                    "border-radius: 4px; padding: 2px 8px; font-size: %2px; font-weight: %3; }\n"
                                    "QPushButton:hover { background: %4; }\n"
                                    "QPushButton:pressed { background: %5; }")
                         .arg(theme.accent_soft_fg)
                         .arg(theme.font_small)
                         .arg(theme.weight_medium)
                         .arg(theme.hover_bg, theme.selection_bg));
  // The body and the arrow are painted from theme_, not from a style sheet, so a new theme needs a
  // repaint of its own.
  update();
}

void CoachBubble::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  // Starts below the arrow band and gives up one pixel at the right and the bottom, so that the 1
  // px border stays inside the widget.
  const QRectF body = QRectF(rect().adjusted(0, POINTER_H, -1, -1));
  QPainterPath path;
  path.addRoundedRect(body, 8, 8);
  const QColor fill(panel_solid(*theme_));
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawPath(path);

  // Keeps the arrow off the rounded corners. At a width of 260 the centre stays within 16 and 244:
  // 24 is kept, 5 becomes 16 and 300 becomes 244. The arrow reaches 7 to each side, so its base
  // starts at 9 or later, past the corner radius of 8.
  const int px = std::max(16, std::min(pointer_x_, width() - 16));
  const int top = POINTER_H;
  // The base lies one pixel inside the body, so the two fills overlap without a gap.
  const QPoint left(px - 7, top + 1), right(px + 7, top + 1), apex(px, 0);
  const QPoint triangle[3] = {left, right, apex};
  painter.drawPolygon(triangle, 3);

  const Rgba border = parse_color(theme_->accent_soft_border);
  painter.setPen(QPen(QColor(int(border.r), int(border.g), int(border.b), int(border.a)), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(path);
  painter.drawLine(left, apex);
  painter.drawLine(apex, right);
}

}  // namespace corvalen::ui
