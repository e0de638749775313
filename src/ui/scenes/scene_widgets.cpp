/*
 * Paints and drives three controls from a copied theme each: a two-state mode switch, a check
 * circle and a timed hint window. On the switch, a click, an Enter press and `set_mode` all end in
 * the button's checked state, whose toggled signal refreshes the label and then reports the new
 * mode. The circle reports presses without changing itself, so its owner has to call `set_checked`
 * for the tick to move. The hint window starts its countdown when shown, and its button and its
 * timer share one dismissal path.
 */
#include "ui/scenes/scene_widgets.h"

#include <QFont>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QVBoxLayout>

namespace corvalen::ui {

// ---- SceneModeToggle ---------------------------------------------------------------------------

SceneModeToggle::SceneModeToggle(const Theme& theme, QWidget* parent) : QAbstractButton(parent), theme_(theme) {
  setObjectName(QStringLiteral("sceneModeToggle"));
  setFixedSize(WIDTH, HEIGHT);
  setCheckable(true);
  setChecked(false);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::toggled, this, [this](bool) { _on_toggled(); });
  // Setting a fresh button to unchecked is no change and fires no toggled signal, so the first
  // label is set by hand.
  _sync_label();
}

QString SceneModeToggle::current_mode() const { return isChecked() ? MODE_SCENE : MODE_NORMAL; }

// The checked state holds the mode, so setting the mode already in force fires no toggled signal
// and hence no `changed`. From normal, `set_mode("scene", false)` checks the button with its
// signals blocked, and only the direct label call below updates the text.
void SceneModeToggle::set_mode(const QString& mode, bool emit) {
  if (mode != MODE_NORMAL && mode != MODE_SCENE) return;
  const bool was_blocked = signalsBlocked();
  blockSignals(!emit);
  // The guard puts back the caller's blocking state, not simply "unblocked", on leaving the
  // function. It runs after `setChecked`, so slots of `changed` still run with signals open when
  // `emit` is true.
  const auto restore = qScopeGuard([this, was_blocked] { blockSignals(was_blocked); });
  setChecked(mode == MODE_SCENE);
  // Blocked, the toggled handler never ran: the label follows here (a second run is harmless).
  _sync_label();
}

void SceneModeToggle::apply_theme(const Theme& theme) {
  theme_ = theme;
  update();
}

void SceneModeToggle::_sync_label() {
  const QString label = isChecked() ? QStringLiteral("场景") : QStringLiteral("常规");
  setText(label);
  setAccessibleName(QStringLiteral("设备歌单模式：") + label);
  update();
}

void SceneModeToggle::_on_toggled() {
  // The label is refreshed before the signal, so a slot of `changed` already sees the text of the
  // new mode.
  _sync_label();
  Q_EMIT changed(current_mode());
}

void SceneModeToggle::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Accepted either way: a held key flips once, and the key never reaches a dialog's default.
    if (!event->isAutoRepeat()) click();
    event->accept();
    return;
  }
  // Other keys, Space included, keep the standard button handling.
  QAbstractButton::keyPressEvent(event);
}

void SceneModeToggle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) p.setOpacity(0.45);
  p.setPen(Qt::NoPen);
  const bool on = isChecked();
  p.setBrush(token_color(on ? theme_.accent_button_bg : theme_.switch_track_off));
  p.drawRoundedRect(QRectF(0, 0, WIDTH, HEIGHT), HEIGHT / 2.0, HEIGHT / 2.0);
  p.setBrush(token_color(theme_.switch_handle));
  // The handle keeps the same inset at both ends: its left edge is at 2 when off and at 64 - 2 -
  // 20 = 42 when on.
  const double handle_x = on ? WIDTH - INSET - HANDLE_SIZE : INSET;
  p.drawEllipse(QRectF(handle_x, INSET, HANDLE_SIZE, HANDLE_SIZE));
  QFont f = p.font();
  f.setPixelSize(theme_.font_small);
  f.setWeight(static_cast<QFont::Weight>(theme_.weight_medium));
  p.setFont(f);
  p.setPen(token_color(on ? theme_.accent_fg : theme_.switch_label_off));
  // The text gets the part the handle leaves free: 64 - 20 - 8 = 36 pixels, from 4 to 40 when on
  // (handle from 42) and from 24 to 60 when off (handle up to 22).
  const int text_w = WIDTH - HANDLE_SIZE - 8;
  const QRect text_rect(on ? 4 : HANDLE_SIZE + 4, 0, text_w, HEIGHT);
  p.drawText(text_rect, Qt::AlignCenter, text());
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(token_color(theme_.accent), 2));
    // The 2-pixel pen is centred on its outline, so insetting by 1 keeps the focus ring inside the
    // widget; the radius shrinks with it from 12 to 11.
    p.drawRoundedRect(QRectF(1, 1, WIDTH - 2, HEIGHT - 2), 11, 11);
  }
}

// ---- SceneCheckCircle --------------------------------------------------------------------------

SceneCheckCircle::SceneCheckCircle(bool checked, const Theme& theme, QWidget* parent)
    : QWidget(parent), checked_(checked), theme_(theme) {
  setObjectName(QStringLiteral("sceneCheckCircle"));
  setFixedSize(SIZE, SIZE);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void SceneCheckCircle::set_checked(bool checked) {
  if (checked == checked_) return;
  checked_ = checked;
  update();
}

void SceneCheckCircle::apply_theme(const Theme& theme) {
  theme_ = theme;
  update();
}

void SceneCheckCircle::set_over_overlay(bool over) {
  if (over == over_overlay_) return;
  over_overlay_ = over;
  update();
}

void SceneCheckCircle::mousePressEvent(QMouseEvent* event) {
  // The base handler would ignore the event and hand it to the row; it stays accepted here
  // whatever the button. A double click arrives here a second time through the base handler.
  if (event->button() == Qt::LeftButton) Q_EMIT clicked();
}

void SceneCheckCircle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half the stroke falls outside the outline, so the ring is inset by 0.75. That leaves a
  // 19.5-pixel circle whose outer edge just touches the 21-pixel widget.
  const double margin = STROKE / 2;
  const QRectF r(margin, margin, SIZE - 2 * margin, SIZE - 2 * margin);
  // The disc is filled first, so that the ring and the tick are drawn on top of it.
  if (over_overlay_) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(panel_solid(theme_)));
    p.drawEllipse(r);
  }
  QPen ring(token_color(checked_ ? theme_.accent : theme_.text_muted), STROKE);
  ring.setCapStyle(Qt::RoundCap);
  p.setPen(ring);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(r);
  if (!checked_) return;
  QPen tick(token_color(theme_.accent), STROKE);
  tick.setCapStyle(Qt::RoundCap);
  tick.setJoinStyle(Qt::RoundJoin);
  p.setPen(tick);
  // The tick is placed relative to the ring, so it scales with SIZE. With centre 10.5 and radius
  // 9.75 it runs from about (7.1, 11.0) down to (9.7, 13.2) and up to (14.2, 7.8).
  const double cx = r.center().x();
  const double cy = r.center().y();
  const double radius = r.width() / 2;
  const QPointF p1(cx - 0.35 * radius, cy + 0.05 * radius);
  const QPointF p2(cx - 0.08 * radius, cy + 0.28 * radius);
  const QPointF p3(cx + 0.38 * radius, cy - 0.28 * radius);
  p.drawLine(p1, p2);
  p.drawLine(p2, p3);
}

// ---- SceneGuideBubble --------------------------------------------------------------------------

SceneGuideBubble::SceneGuideBubble(const Theme& theme, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("sceneGuideBubble"));
  // The tool-tip flag makes this a window of its own even with a parent, which is why `show_at`
  // takes global coordinates. The parent still owns it.
  setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
  // Showing the hint must not take the activation from the window the user is working in.
  setAttribute(Qt::WA_ShowWithoutActivating);
  // Needed for the rounded shape: the corners outside the painted path stay see-through.
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedWidth(WIDTH);
  theme_ = theme;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(theme.space_md, theme.space_sm + 2, theme.space_md, theme.space_sm);
  layout->setSpacing(theme.space_sm);

  label_ = new QLabel(TEXT, this);
  label_->setObjectName(QStringLiteral("sceneGuideText"));
  label_->setWordWrap(true);
  label_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  layout->addWidget(label_);

  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  ack_ = new QPushButton(ACK_TEXT, this);
  ack_->setObjectName(QStringLiteral("sceneGuideAck"));
  ack_->setCursor(Qt::PointingHandCursor);
  connect(ack_, &QPushButton::clicked, this, [this] { dismiss(); });
  row->addWidget(ack_);
  layout->addLayout(row);

  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  timer_->setInterval(AUTO_HIDE_MS);
  connect(timer_, &QTimer::timeout, this, [this] { dismiss(); });

  // Comes last, since it styles the label and the button by object name and fits the size to the
  // finished layout.
  _apply_style();
}

QString SceneGuideBubble::text() const { return label_->text(); }

void SceneGuideBubble::show_at(const QPoint& anchor) {
  // The size is settled before the position, because the top edge depends on the height. With a
  // height of 90, an anchor at y = 200 gives 200 - 90 - 8 = 102, while one at y = 60 gives -38,
  // which becomes 0.
  adjustSize();
  const int h = sizeHint().height();
  int y = anchor.y() - h - ANCHOR_GAP;
  if (y <= 0) y = 0;
  move(anchor.x(), y);
  show();
  raise();
  // Starting a running timer restarts it, so a repeated call grants the full time again.
  timer_->start();
}

// Stopping the timer first means that a click on the button is not followed by a second dismissal
// from the countdown.
void SceneGuideBubble::dismiss() {
  timer_->stop();
  if (isVisible()) hide();
  Q_EMIT dismissed();
}

void SceneGuideBubble::stop_timer() { timer_->stop(); }

void SceneGuideBubble::apply_theme(const Theme& theme) {
  theme_ = theme;
  _apply_style();
}

QColor SceneGuideBubble::_fill_color() const {
  const QColor fill = token_color(theme_.header_bg);
  if (fill.alpha() == 255) return fill;
  // flatten mixes with the colour's own alpha and rounds halves to even.
  return token_color(flatten(theme_.header_bg, theme_.window_bg));
}

void SceneGuideBubble::paintEvent(QPaintEvent*) {
  // The body is painted opaque here rather than by a style-sheet background: a translucent
  // tool-tip window would otherwise let the desktop show through on some platforms.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset centres the 1-pixel border on the pixels: at width 320 the outline runs
  // from 0.5 to 319.5 and the stroke covers 0 to 320.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(r, theme_.radius, theme_.radius);
  p.fillPath(path, _fill_color());
  p.setPen(QPen(token_color(theme_.panel_border), 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

void SceneGuideBubble::_apply_style() {
  const Theme& t = theme_;
  // Each `arg` call fills the lowest-numbered markers left, so the calls must keep the order of
  // the numbers; the call with three strings fills %4 to %6 together. The selectors match the
  // object names set in the constructor.
  const QString sheet =
      QStringLiteral(
          "QFrame#sceneGuideBubble { background: transparent; border: none; }\n"
          "QLabel#sceneGuideText { color: %1; font-size: %2px; font-weight: %3; background: transparent; }\n"
          "QPushButton#sceneGuideAck { background: %4; color: %5; border: 1px solid %6; border-radius: %7px; "
          "padding: 0px 10px; min-height: 24px; max-height: 24px; font-size: %8px; font-weight: %9; }\n"
          "QPushButton#sceneGuideAck:hover { background: %10; }")
          .arg(t.text)
          .arg(t.font_body)
          .arg(t.weight_body)
          .arg(t.accent_soft_bg, t.accent_soft_fg, t.accent_soft_border)
          .arg(t.badge_radius)
          .arg(t.font_small)
          .arg(t.weight_medium)
          .arg(t.accent_soft_hover_bg);
  setStyleSheet(sheet);
  // New font sizes can change the height needed, so the window is fitted again.
  adjustSize();
}

}  // namespace corvalen::ui
