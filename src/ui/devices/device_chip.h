#pragma once
// The sync target selector of the top bar: one self-painted rounded block with the chosen
// device's title, its status when it is not plainly connected, the used-capacity percentage at
// the right and a fill that follows the used capacity; or one line while devices are detected or
// none is chosen. A left click, Enter, Return or Space emits `clicked`; the owner opens its device
// menu, sets the tooltip and feeds the chip its devices. No style sheet: theme tokens only.
#include "devices/discovery.h"
#include "ui/common/click_target.h"
#include "ui/common/theme.h"

#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <optional>
#include <vector>

namespace corvalen::ui {

class DeviceChip : public ClickTarget {
  Q_OBJECT

 public:
  explicit DeviceChip(const std::optional<Theme>& theme = std::nullopt, QWidget* parent = nullptr);

  // The record whose key is the current key; absent when none matches.
  std::optional<devices::DiscoveredDevice> current_device() const;
  void set_detecting(bool detecting);
  // Ends the detecting state. `current_reachable` false: the last read of the current device found
  // no folder at its mount path, and the chip shows it offline, as every command then treats it.
  void set_devices(const std::vector<devices::DiscoveredDevice>& devices, const std::optional<QString>& current_key,
                   bool current_reachable = true);
  void apply_theme(const Theme& theme);
  bool detecting() const { return _detecting; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  static QPainterPath _rounded_path(const QRectF& rect, double radius);

 Q_SIGNALS:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void activate() override;

 private:
  void _refresh_accessibility();
  // device_status of the current device, with the reachability its owner read.
  QString _status(const devices::DiscoveredDevice& device) const;

  Theme _theme;
  std::vector<devices::DiscoveredDevice> _devices;
  std::optional<QString> _current_key;
  bool _current_reachable = true;
  bool _detecting = false;
};

}  // namespace corvalen::ui
