// A stand-in for the desktop portal's settings interface, for the system-appearance tests: it
// owns org.freedesktop.portal.Desktop on the bus it is given and publishes one color-scheme
// value of the namespace org.freedesktop.appearance.
//
//   stand_in_portal --address <bus> --scheme <n> [--delay-ms <ms>]
//
// Read answers a variant inside a variant, as the real portal does; ReadOne answers the variant.
// --delay-ms holds every answer back (a portal that is too slow). SetScheme(u) of the interface
// org.corvalen.StandInPortal changes the value and emits SettingChanged. Prints "ready" once it
// owns the name.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <cstdio>

namespace {

// Answers D-Bus calls for one appearance setting from a single in-memory number. main connects to
// the given bus, attaches a Portal object to the settings path, claims the service name and then
// stays in the event loop, where QtDBus hands calls to handleMessage. SetScheme overwrites the
// number that later reads return and announces it by signal, so a test can follow both the polled
// and the pushed value.
const QString SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString SETTINGS = QStringLiteral("org.freedesktop.portal.Settings");
const QString CONTROL = QStringLiteral("org.corvalen.StandInPortal");
const QString NAMESPACE = QStringLiteral("org.freedesktop.appearance");
const QString KEY = QStringLiteral("color-scheme");

class Portal : public QDBusVirtualObject {
 public:
  Portal(QDBusConnection bus, uint scheme, int delay_ms) : bus_(bus), scheme_(scheme), delay_ms_(delay_ms) {}

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.freedesktop.portal.Settings\">"
        "<method name=\"Read\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"v\" direction=\"out\"/></method>"
        "<method name=\"ReadOne\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"v\" direction=\"out\"/></method>"
        "<signal name=\"SettingChanged\"><arg type=\"s\"/><arg type=\"s\"/><arg type=\"v\"/></signal>"
        "</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // Handled before the delay below, so only Read and ReadOne, their not-found errors included,
    // are held back. A call without an argument sets 0, because value(0) of an empty list is an
    // invalid variant.
    if (message.interface() == CONTROL && message.member() == QLatin1String("SetScheme")) {
      scheme_ = message.arguments().value(0).toUInt();
      connection.send(message.createReply());
      QDBusMessage signal = QDBusMessage::createSignal(PATH, SETTINGS, QStringLiteral("SettingChanged"));
      // The QDBusVariant wrapper makes the third argument a D-Bus variant (v), as the
      // introspection declares; a bare uint would go out as type u.
      signal << NAMESPACE << KEY << QVariant::fromValue(QDBusVariant(QVariant(scheme_)));
      bus_.send(signal);
      return true;
    }
    // Returning false tells QtDBus that the message was not handled here.
    if (message.interface() != SETTINGS) return false;
    const bool read = message.member() == QLatin1String("Read");
    const bool read_one = message.member() == QLatin1String("ReadOne");
    if (!read && !read_one) return false;
    // Blocks the handling thread, so further calls handled there wait as well. Zero, a negative
    // number or unparsable text (toInt gives 0) means no delay.
    if (delay_ms_ > 0) QThread::msleep(static_cast<unsigned long>(delay_ms_));
    // Missing arguments become empty strings, fail the comparison and get the NotFound error
    // instead of an out-of-range access.
    const QStringList args{message.arguments().value(0).toString(), message.arguments().value(1).toString()};
    if (args != QStringList{NAMESPACE, KEY}) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                               QStringLiteral("Requested setting not found")));
      return true;
    }
    const QVariant value = QVariant::fromValue(QDBusVariant(QVariant(scheme_)));
    // With scheme 1, ReadOne sends v(u 1) and Read sends v(v(u 1)).
    connection.send(message.createReply(read ? QVariant::fromValue(QDBusVariant(value)) : value));
    return true;
  }

 private:
  QDBusConnection bus_;
  uint scheme_;
  int delay_ms_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addOption({QStringLiteral("address"), QStringLiteral("bus address"), QStringLiteral("address")});
  parser.addOption(
      {QStringLiteral("scheme"), QStringLiteral("color-scheme value"), QStringLiteral("n"), QStringLiteral("0")});
  parser.addOption(
      {QStringLiteral("delay-ms"), QStringLiteral("answer delay"), QStringLiteral("ms"), QStringLiteral("0")});
  parser.process(app);

  QDBusConnection bus =
      QDBusConnection::connectToBus(parser.value(QStringLiteral("address")), QStringLiteral("portal"));
  if (!bus.isConnected()) {
    std::fprintf(stderr, "stand-in portal: cannot connect: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  Portal portal(bus, parser.value(QStringLiteral("scheme")).toUInt(), parser.value(QStringLiteral("delay-ms")).toInt());
  // The object is registered before the name is claimed, so a client that sees the name appear
  // already finds something answering at the path. The short circuit leaves the name unclaimed if
  // the object cannot be registered.
  if (!bus.registerVirtualObject(PATH, &portal) || !bus.registerService(SERVICE)) {
    std::fprintf(stderr, "stand-in portal: cannot register: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::fputs("ready\n", stdout);
  // Standard output to a pipe is buffered in full, so without the flush a waiting parent process
  // would not see the line while the event loop runs.
  std::fflush(stdout);
  return app.exec();
}
