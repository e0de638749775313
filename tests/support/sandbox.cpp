/*
 * Creates a temporary folder tree and points the process's environment at it, so the object has to
 * exist before other code reads those variables.
 */
#include "support/sandbox.h"

#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace corvalen::test {

namespace stdfs = std::filesystem;

// tempPath() is read before TMPDIR is changed below, so a child program that inherits this
// environment puts its sandbox under this one's tmp.
TestSandbox::TestSandbox() : dir_(QDir::tempPath() + QStringLiteral("/corvalen-tests-XXXXXX")) {
  if (!dir_.isValid()) {
    std::fprintf(stderr, "cannot create the tests' scratch folder in %s: %s\n", qPrintable(QDir::tempPath()),
                 qPrintable(dir_.errorString()));
    std::exit(1);
  }
  const stdfs::path r = root();
  for (const char* name : {"tmp", "home", "appdata", "runtime"}) stdfs::create_directory(r / name);
  // Open as /tmp is, for the tests that run a program as another user (nobody) on their files.
  ::chmod(r.c_str(), 0755);
  ::chmod((r / "tmp").c_str(), 01777);
  ::chmod((r / "runtime").c_str(), 0700);
  qputenv("TMPDIR", QByteArray((r / "tmp").c_str()));
  qputenv("HOME", QByteArray((r / "home").c_str()));
  qputenv("APPDATA", QByteArray((r / "appdata").c_str()));
  qputenv("XDG_RUNTIME_DIR", QByteArray((r / "runtime").c_str()));
  // An inherited value of one of these would take precedence over the default folder below HOME.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) qunsetenv(name);
}

stdfs::path TestSandbox::root() const { return stdfs::path(dir_.path().toStdString()); }

}  // namespace corvalen::test
