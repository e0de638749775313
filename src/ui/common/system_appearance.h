#pragma once
// The desktop's light or dark setting. On Linux the desktop portal publishes it as the setting
// "color-scheme" of the namespace "org.freedesktop.appearance" (1 dark, 2 light, 0 no preference).
// The portal is read once, with a short time-out, and followed through its SettingChanged signal
// afterwards, so that no paint ever waits on the bus.
#include <QObject>
#include <QString>
#include <optional>

#include <QDBusMessage>

namespace corvalen::ui {

enum class Appearance { none, dark, light };

// A source of the system appearance; `changed` fires when the source learns of a new value.
class SystemAppearance : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // The system's answer now: none when it cannot tell.
  virtual Appearance read() = 0;
 Q_SIGNALS:
  void changed();
};

// The portal's color-scheme value as an appearance (1 dark, 2 light, anything else none).
Appearance appearance_of_color_scheme(const QVariant& value);

// The desktop portal over D-Bus. Without an address it uses the session bus, and only when one is
// announced (DBUS_SESSION_BUS_ADDRESS, or the bus socket in XDG_RUNTIME_DIR): no bus, no answer.
class PortalAppearance : public SystemAppearance {
  Q_OBJECT
 public:
  static constexpr int DEFAULT_TIMEOUT_MS = 200;
  explicit PortalAppearance(std::optional<QString> bus_address = std::nullopt, int timeout_ms = DEFAULT_TIMEOUT_MS,
                            QObject* parent = nullptr);
  ~PortalAppearance() override;
  // The first call asks the portal (at most the time-out); later calls give the last known value.
  Appearance read() override;

 private Q_SLOTS:
  void on_setting_changed(const QDBusMessage& message);

 private:
  void connect_bus();
  std::optional<QString> address_;
  int timeout_ms_;
  QString connection_name_;
  bool connected_ = false;
  bool asked_ = false;
  Appearance value_ = Appearance::none;
};

// Tells the window when the system turned light or dark: it listens to the source's `changed` and
// to the application's theme and palette change events, forgets the cached system answer, and
// emits `changed` once when detect_dark() now answers otherwise than before. A restyle in a slot
// of `changed` thus already sees the new value, and a restyle that itself changes palettes
// cannot start another one.
class AppearanceWatcher : public QObject {
  Q_OBJECT
 public:
  explicit AppearanceWatcher(QObject* parent = nullptr);
  ~AppearanceWatcher() override;
 Q_SIGNALS:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void schedule();
  void notify();
  bool pending_ = false;
  bool last_dark_ = false;
};

}  // namespace corvalen::ui
