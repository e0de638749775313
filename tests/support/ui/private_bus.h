#pragma once
// A D-Bus of the test's own and a stand-in desktop portal on it, so that the system-appearance
// probe is exercised over a real bus without the host's session bus or portal.
//
//   test::PrivateBus bus;                       // dbus-daemon with a config of ours: no service
//   ASSERT_TRUE(bus.ok()) << bus.error();       // activation, so nothing of the host starts
//   test::StandInPortal portal(bus.address(), {.scheme = 1});
//   ui::PortalAppearance probe(bus.address());  // reads 1: dark
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace corvalen::test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool ok() const { return !address_.isEmpty(); }
  QString address() const { return address_; }
  QString error() const { return error_; }

 private:
  QTemporaryDir dir_;
  QProcess daemon_;
  QString address_;
  QString error_;
};

// The stand-in portal (tests/ui/tools/stand_in_portal.cpp), a process of its own on the bus. It
// answers org.freedesktop.portal.Settings Read and ReadOne for the appearance's color-scheme
// with `scheme`, after `delay_ms`; SetScheme changes the value and emits SettingChanged.
class StandInPortal {
 public:
  struct Options {
    unsigned scheme = 0;
    int delay_ms = 0;
  };
  StandInPortal(const QString& bus_address, Options options);
  ~StandInPortal();
  StandInPortal(const StandInPortal&) = delete;
  StandInPortal& operator=(const StandInPortal&) = delete;
  bool ok() const { return ready_; }
  QString error() const { return error_; }
  // Changes the published value; the stand-in emits SettingChanged. True when it answered.
  bool set_scheme(unsigned scheme);

 private:
  QString address_;
  QProcess process_;
  bool ready_ = false;
  QString error_;
};

}  // namespace corvalen::test
