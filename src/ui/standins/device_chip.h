#pragma once
// Stand-in until the real sync target selector of the context bar lands: the interface the window uses, with no texts
// and no behaviour of its own. The real module replaces this file and keeps the names.
#include <QWidget>
#include <QString>
#include "devices/discovery.h"

#include <optional>
#include <vector>

namespace corvalen::ui {

struct Theme;

class DeviceChip : public QWidget {
  Q_OBJECT

 public:
  explicit DeviceChip(const Theme& theme, QWidget* parent = nullptr);
  void set_detecting(bool detecting) { detecting_ = detecting; }
  bool detecting() const { return detecting_; }
  void set_devices(const std::vector<devices::DiscoveredDevice>& devices, const std::optional<QString>& current_key);
  void apply_theme(const Theme&) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool detecting_ = false;
  std::vector<devices::DiscoveredDevice> devices_;
  std::optional<QString> current_key_;

 Q_SIGNALS:
  void clicked();
};

}  // namespace corvalen::ui
