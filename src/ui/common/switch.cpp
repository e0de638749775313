/*
 * Paints a check box as a track, a knob and a label, working out the geometry from the class
 * constants on each paint. Checked, enabled and focus state are read from QCheckBox at that
 * moment, so no copy of them can go stale; the only state held here is a pointer to the token set.
 */
#include "ui/common/switch.h"

#include "ui/common/theme.h"

#include <QColor>
#include <QPainter>

namespace corvalen::ui {

SwitchCheckBox::SwitchCheckBox(const QString& text, const Theme& theme, QWidget* parent)
    : QCheckBox(text, parent), theme_(&theme) {
  setObjectName(QStringLiteral("switchCheckBox"));
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(HEIGHT);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
}

void SwitchCheckBox::apply_theme(const Theme& theme) {
  theme_ = &theme;
  update();
}

QSize SwitchCheckBox::sizeHint() const {
  // A label 50 px wide gives 34 + 8 + 50 + 2 = 94.
  return QSize(TRACK_WIDTH + GAP + fontMetrics().horizontalAdvance(text()) + 2, HEIGHT);
}

// Equal to the size hint, so a layout does not squeeze the label.
QSize SwitchCheckBox::minimumSizeHint() const { return sizeHint(); }

void SwitchCheckBox::paintEvent(QPaintEvent*) {
  const Theme& t = *theme_;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Applies to everything painted below, the label included.
  if (!isEnabled()) p.setOpacity(0.45);
  const double top = (height() - TRACK_HEIGHT) / 2.0;
  const QRectF track(0, top, TRACK_WIDTH, TRACK_HEIGHT);
  const bool on = isChecked();
  p.setPen(Qt::NoPen);
  // The translucent border colour over the solid panel: a painter fill takes no alpha here.
  const QString off_track = flatten(t.control_border, panel_solid(t));
  p.setBrush(QColor(on ? t.accent_button_bg : off_track));
  p.drawRoundedRect(track, TRACK_HEIGHT / 2.0, TRACK_HEIGHT / 2.0);
  // The knob's left edge is at 34 - 2 - 16 = 16 when on and at 2 when off.
  const double handle_x = on ? track.x() + track.width() - INSET - HANDLE_SIZE : track.x() + INSET;
  p.setBrush(QColor(t.switch_handle));
  p.drawEllipse(QRectF(handle_x, track.top() + INSET, HANDLE_SIZE, HANDLE_SIZE));
  const QRectF text_rect(TRACK_WIDTH + GAP, 0, width() - TRACK_WIDTH - GAP, height());
  p.setPen(QColor(isEnabled() ? t.text : t.text_disabled));
  p.setFont(font());
  p.drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft, text());
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(t.accent), 1.5));
    p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), TRACK_HEIGHT / 2.0 + 2, TRACK_HEIGHT / 2.0 + 2);
  }
}

}  // namespace corvalen::ui
