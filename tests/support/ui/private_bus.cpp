/*
 * Runs two child processes for a test: a D-Bus daemon on a generated config, then a portal program
 * connected to its address. Both constructors block until the child prints what shows it is
 * usable, and record an error text instead of throwing, so callers check ok() first. The portal
 * needs the bus running, so it is created after it and destroyed before it.
 */
#include "support/ui/private_bus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QUuid>

namespace corvalen::test {

namespace {

constexpr int START_TIMEOUT_MS = 10000;

// Asks politely, then kills after 3 seconds, so teardown waits about 6 seconds at worst; a child
// that did not start returns at once.
void stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(3000)) {
    process.kill();
    process.waitForFinished(3000);
  }
}

}  // namespace

PrivateBus::PrivateBus() {
  if (!dir_.isValid()) {
    error_ = QStringLiteral("no temporary folder");
    return;
  }
  const QString config = dir_.filePath(QStringLiteral("bus.conf"));
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly)) {
    error_ = QStringLiteral("cannot write ") + config;
    return;
  }
  // With unix:dir the daemon picks its own socket name inside the temporary folder, which is why
  // the address has to be read back from its output.
  file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                 .arg(dir_.path())
                 .toUtf8());
  file.close();
  daemon_.setProcessChannelMode(QProcess::SeparateChannels);
  // Without forking, the daemon stays this object's child, so stop() can end it; descriptor 1
  // sends the address to the pipe read below.
  daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                                                QStringLiteral("--print-address=1")});
  if (!daemon_.waitForStarted(START_TIMEOUT_MS)) {
    error_ = QStringLiteral("dbus-daemon did not start: ") + daemon_.errorString();
    return;
  }
  // Output may arrive in pieces, so reading goes on until the newline that ends the address; the
  // timeout applies to one wait, not to the whole loop.
  QByteArray out;
  while (!out.contains('\n') && daemon_.waitForReadyRead(START_TIMEOUT_MS)) out += daemon_.readAllStandardOutput();
  const QString address = QString::fromUtf8(out).trimmed();
  if (address.isEmpty()) {
    error_ = QStringLiteral("dbus-daemon printed no address: ") + QString::fromUtf8(daemon_.readAllStandardError());
    return;
  }
  // Set last because ok() judges by this field: the early returns leave it empty.
  address_ = address;
}

PrivateBus::~PrivateBus() { stop(daemon_); }

StandInPortal::StandInPortal(const QString& bus_address, Options options) : address_(bus_address) {
  process_.setProcessChannelMode(QProcess::SeparateChannels);
  process_.start(QStringLiteral(CORVALEN_STAND_IN_PORTAL),
                 {QStringLiteral("--address"), bus_address, QStringLiteral("--scheme"), QString::number(options.scheme),
                  QStringLiteral("--delay-ms"), QString::number(options.delay_ms)});
  if (!process_.waitForStarted(START_TIMEOUT_MS)) {
    error_ = QStringLiteral("the stand-in portal did not start: ") + process_.errorString();
    return;
  }
  QByteArray out;
  // A started process is not yet a ready one, so this waits for its line. An exit or 10 seconds
  // without output ends the wait.
  while (!out.contains("ready\n") && process_.waitForReadyRead(START_TIMEOUT_MS))
    out += process_.readAllStandardOutput();
  ready_ = out.contains("ready\n");
  if (!ready_)
    error_ = QStringLiteral("the stand-in portal failed: ") + QString::fromUtf8(process_.readAllStandardError());
}

StandInPortal::~StandInPortal() { stop(process_); }

bool StandInPortal::set_scheme(unsigned scheme) {
  // connectToBus hands back an existing connection when the name is already known, so a fresh UUID
  // gives this call its own.
  const QString name = QStringLiteral("stand-in-control-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  bool answered = false;
  {
    // The inner block destroys this handle before disconnectFromBus drops the connection by name.
    QDBusConnection bus = QDBusConnection::connectToBus(address_, name);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.corvalen.StandInPortal"), QStringLiteral("SetScheme"));
    call << scheme;
    // An error reply, a failed connection or 5 seconds of silence gives another message type,
    // hence false.
    answered = bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
  }
  QDBusConnection::disconnectFromBus(name);
  return answered;
}

}  // namespace corvalen::test
