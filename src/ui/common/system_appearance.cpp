#include "ui/common/system_appearance.h"

#include "ui/common/theme.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QEvent>
#include <QFileInfo>
#include <QTimer>
#include <QUuid>
#include <QVariant>

namespace corvalen::ui {

namespace {

const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString SETTINGS_INTERFACE = QStringLiteral("org.freedesktop.portal.Settings");
const QString APPEARANCE_NAMESPACE = QStringLiteral("org.freedesktop.appearance");
const QString COLOR_SCHEME_KEY = QStringLiteral("color-scheme");

// Whether a session bus is announced at all. Without one, libdbus would try to autolaunch a bus,
// which starts a process; the answer is then simply "none".
bool session_bus_announced() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

}  // namespace

Appearance appearance_of_color_scheme(const QVariant& value) {
  // The portal's Read wraps the value in a variant inside a variant; ReadOne and the signal in one.
  QVariant v = value;
  for (int depth = 0; depth < 4 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>();
       ++depth) {
    v = v.value<QDBusVariant>().variant();
  }
  bool ok = false;
  const uint scheme = v.toUInt(&ok);
  if (!ok || v.userType() == QMetaType::QString) return Appearance::none;
  if (scheme == 1) return Appearance::dark;
  if (scheme == 2) return Appearance::light;
  return Appearance::none;
}

PortalAppearance::PortalAppearance(std::optional<QString> bus_address, int timeout_ms, QObject* parent)
    : SystemAppearance(parent), address_(std::move(bus_address)), timeout_ms_(timeout_ms) {}

PortalAppearance::~PortalAppearance() {
  if (!connection_name_.isEmpty()) QDBusConnection::disconnectFromBus(connection_name_);
}

void PortalAppearance::connect_bus() {
  if (connected_) return;
  if (address_) {
    connection_name_ = QStringLiteral("corvalen-appearance-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QDBusConnection bus = QDBusConnection::connectToBus(*address_, connection_name_);
    connected_ = bus.isConnected();
  } else if (session_bus_announced()) {
    connected_ = QDBusConnection::sessionBus().isConnected();
  }
  if (!connected_) return;
  QDBusConnection bus = address_ ? QDBusConnection(connection_name_) : QDBusConnection::sessionBus();
  // Subscribe before reading, so that a change between the two is not lost. (A slot taking the
  // message: Qt 6.4 refuses the typed slot (QString, QString, QDBusVariant) for this signal.)
  bus.connect(PORTAL_SERVICE, PORTAL_PATH, SETTINGS_INTERFACE, QStringLiteral("SettingChanged"), this,
              SLOT(on_setting_changed(QDBusMessage)));
}

Appearance PortalAppearance::read() {
  if (asked_) return value_;
  asked_ = true;
  connect_bus();
  if (!connected_) return value_;
  QDBusConnection bus = address_ ? QDBusConnection(connection_name_) : QDBusConnection::sessionBus();
  QDBusMessage call =
      QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, SETTINGS_INTERFACE, QStringLiteral("Read"));
  call << APPEARANCE_NAMESPACE << COLOR_SCHEME_KEY;
  call.setAutoStartService(false);
  const QDBusMessage reply = bus.call(call, QDBus::Block, timeout_ms_);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    value_ = appearance_of_color_scheme(reply.arguments().constFirst());
  }
  return value_;
}

void PortalAppearance::on_setting_changed(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  if (args.size() < 3 || args[0].toString() != APPEARANCE_NAMESPACE || args[1].toString() != COLOR_SCHEME_KEY) return;
  asked_ = true;
  value_ = appearance_of_color_scheme(args[2]);
  Q_EMIT changed();
}

AppearanceWatcher::AppearanceWatcher(QObject* parent) : QObject(parent), last_dark_(detect_dark()) {
  if (SystemAppearance* source = system_appearance()) {
    connect(source, &SystemAppearance::changed, this, &AppearanceWatcher::schedule);
  }
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

AppearanceWatcher::~AppearanceWatcher() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool AppearanceWatcher::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::ThemeChange ||
      (type == QEvent::ApplicationPaletteChange && watched == QCoreApplication::instance())) {
    schedule();
  }
  return QObject::eventFilter(watched, event);
}

// A theme change reaches every widget: they are all answered by one look at the system.
void AppearanceWatcher::schedule() {
  if (pending_) return;
  pending_ = true;
  QTimer::singleShot(0, this, &AppearanceWatcher::notify);
}

void AppearanceWatcher::notify() {
  pending_ = false;
  invalidate_system_theme_cache();
  const bool dark = detect_dark();
  if (dark == last_dark_) return;
  last_dark_ = dark;
  Q_EMIT changed();
}

}  // namespace corvalen::ui
