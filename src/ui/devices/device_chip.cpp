/*
 * Draws the chosen device as one rounded block and keeps its accessible name in step. The owner
 * pushes state in through set_detecting and set_devices; both store it, rebuild the name and ask
 * for a repaint. No device record is cached apart from the list: the name and the painting look it
 * up again by its key. Both rank the cases alike: detecting first, then no device, then the device
 * itself.
 */
#include "ui/devices/device_chip.h"

#include "ui/devices/device_info.h"

#include <QColor>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

namespace corvalen::ui {

namespace {

const QString DETECTING_TEXT = QStringLiteral("正在探测设备…");
const QString CHOOSE_TEXT = QStringLiteral("请选择设备");
const QString NONE_TEXT = QStringLiteral("未发现设备");
const QString UNKNOWN_CAPACITY = QStringLiteral("容量未知");

// A missing percentage gives the unknown-capacity text, which keeps it apart from a real 0, shown
// as "0%".
QString percent_text(const std::optional<int>& percent) {
  return percent ? QString::number(*percent) + QLatin1Char('%') : UNKNOWN_CAPACITY;
}

}  // namespace

DeviceChip::DeviceChip(const std::optional<Theme>& theme, QWidget* parent)
    : ClickTarget(parent), _theme(theme ? *theme : current_theme(parent)) {
  setObjectName(QStringLiteral("deviceChip"));
  setFixedHeight(_theme.control_height);
  setMinimumWidth(210);
  setMaximumWidth(250);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAccessibleName(QStringLiteral("同步目标设备"));
}

// Returns a copy, so the result stays valid after the next set_devices. If keys repeat, the first
// record wins; a key that matches no record counts as no choice.
std::optional<devices::DiscoveredDevice> DeviceChip::current_device() const {
  if (!_current_key) return std::nullopt;
  for (const devices::DiscoveredDevice& d : _devices)
    if (d.device_key == *_current_key) return d;
  return std::nullopt;
}

void DeviceChip::set_detecting(bool detecting) {
  _detecting = detecting;
  _refresh_accessibility();
  update();
}

void DeviceChip::set_devices(const std::vector<devices::DiscoveredDevice>& devices,
                             const std::optional<QString>& current_key, bool current_reachable) {
  _devices = devices;
  _current_key = current_key;
  _current_reachable = current_reachable;
  _detecting = false;
  // Reads the four fields set above, so it must come after them; called earlier, it would announce
  // the previous device or the detecting state.
  _refresh_accessibility();
  updateGeometry();
  update();
}

void DeviceChip::apply_theme(const Theme& theme) {
  _theme = theme;
  update();
}

QSize DeviceChip::sizeHint() const { return {230, _theme.control_height}; }
QSize DeviceChip::minimumSizeHint() const { return {210, _theme.control_height}; }

QPainterPath DeviceChip::_rounded_path(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

QString DeviceChip::_status(const devices::DiscoveredDevice& device) const {
  return device_status(device, _current_reachable);
}

void DeviceChip::_refresh_accessibility() {
  QString name;
  const std::optional<devices::DiscoveredDevice> device = current_device();
  if (_detecting) {
    name = QStringLiteral("同步目标设备：正在探测");
  } else if (!device) {
    name = _devices.empty() ? QStringLiteral("同步目标设备：未发现设备")
                            : QStringLiteral("同步目标设备：未选择（共 %1 台）").arg(_devices.size());
  } else {
    name = QStringLiteral("同步目标设备：") + device_title(*device) + QStringLiteral("，") +
           status_label(_status(*device)) + QStringLiteral("，") + percent_text(used_percent(*device));
  }
  setAccessibleName(name);
}

void DeviceChip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Set before the first drawing call, so a disabled chip is dimmed as a whole: background, fill,
  // outline and text.
  if (!isEnabled()) painter.setOpacity(0.55);
  // The half-pixel inset centres the one-pixel outline on whole pixels: a chip 230 wide gets a
  // rect from 0.5 to 229.5.
  const QRectF rect(0.5, 0.5, width() - 1.0, height() - 1.0);
  const double radius = _theme.radius;

  const std::optional<devices::DiscoveredDevice> device = current_device();
  const std::optional<QString> status = device ? std::optional(_status(*device)) : std::nullopt;
  // An empty optional never equals a value, so without a device this is false and the normal
  // background is used.
  const bool offline = status == STATUS_OFFLINE;

  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(flatten(offline ? _theme.neutral_bg : _theme.control_bg, _theme.window_bg)));
  painter.drawRoundedRect(rect, radius, radius);

  const std::optional<int> percent = device ? used_percent(*device) : std::nullopt;
  const QColor accent(_theme.accent);
  // Does not ask for _detecting, so a known device keeps its fill behind the detecting text.
  if (device && percent && !offline) {
    // The clamp keeps a figure above 100 inside the block. At 40 percent and a rect 229 wide, the
    // fill is 91.6 wide.
    const double ratio = std::clamp(*percent / 100.0, 0.0, 1.0);
    QColor fill = accent;
    fill.setAlpha(_theme.dark ? 64 : 52);
    // The clip stops the square-edged fills at the rounded corners; restore() lifts it again
    // before the outline and the text are drawn.
    painter.save();
    painter.setClipPath(_rounded_path(rect, radius));
    painter.fillRect(QRectF(rect.left(), rect.top(), rect.width() * ratio, rect.height()), fill);
    painter.fillRect(QRectF(rect.left() + 1, rect.bottom() - 2, (rect.width() - 2) * ratio, 2), accent);
    painter.restore();
  }

  if (hovered() || hasFocus()) {
    painter.setPen(QPen(accent, 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(rect, radius, radius);
  }

  const QRectF text_rect = rect.adjusted(_theme.space_md, 0, -_theme.space_md, 0);
  QFont font = this->font();
  font.setPixelSize(_theme.font_body);
  font.setWeight(QFont::Medium);
  painter.setFont(font);
  painter.setPen(QColor(_theme.text));
  const Qt::Alignment left = Qt::AlignLeft | Qt::AlignVCenter;

  if (_detecting) {
    painter.drawText(text_rect, left, DETECTING_TEXT);
    return;
  }
  if (!device) {
    painter.drawText(text_rect, left, _devices.empty() ? NONE_TEXT : CHOOSE_TEXT);
    return;
  }

  const QString name = device_title(*device);
  // `status` is set whenever `device` is, and the return above has ruled out a missing device, so
  // the dereference holds.
  const QString suffix = *status != STATUS_CONNECTED ? QStringLiteral(" · ") + status_label(*status) : QString();
  const QString pct = offline ? QString() : percent_text(percent);

  QFont pct_font = font;
  pct_font.setWeight(QFont::DemiBold);
  const QFontMetrics metrics(font);
  // Measured in the heavier font it is drawn with, plus 10 pixels of gap before it.
  const int pct_width = QFontMetrics(pct_font).horizontalAdvance(pct) + 10;
  const int suffix_width = metrics.horizontalAdvance(suffix);
  // Only the name is elided, so the status suffix stays whole. With 200 pixels of text, 40 for the
  // percentage and 50 for the suffix, the name gets 110; it is never given less than 40.
  const int name_width = std::max(40, static_cast<int>(text_rect.width() - pct_width - suffix_width));

  painter.drawText(text_rect, left, metrics.elidedText(name, Qt::ElideRight, name_width) + suffix);
  painter.setFont(pct_font);
  painter.setPen(QColor(_theme.accent_soft_fg));
  painter.drawText(QRectF(text_rect.right() - pct_width, text_rect.top(), pct_width, text_rect.height()),
                   Qt::AlignRight | Qt::AlignVCenter, pct);
}

void DeviceChip::activate() { Q_EMIT clicked(); }

}  // namespace corvalen::ui
