/*
 * Keeps the devices it is given and reports a left press, Enter, Return or Space as one and the
 * same `clicked` signal.
 */
#include "ui/standins/device_chip.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace corvalen::ui {

DeviceChip::DeviceChip(const Theme&, QWidget* parent) : QWidget(parent) { setFocusPolicy(Qt::StrongFocus); }

void DeviceChip::set_devices(const std::vector<devices::DiscoveredDevice>& devices,
                             const std::optional<QString>& current_key) {
  devices_ = devices;
  current_key_ = current_key;
  // A delivered list, even an empty one, ends the detecting state.
  detecting_ = false;
}

void DeviceChip::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) Q_EMIT clicked();
  QWidget::mousePressEvent(event);
}

void DeviceChip::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Enter || key == Qt::Key_Return || key == Qt::Key_Space) {
    Q_EMIT clicked();
    // Returning without the base handler keeps the key accepted, so it does not travel on to the
    // parent.
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace corvalen::ui
