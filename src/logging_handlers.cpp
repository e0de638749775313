// Preliminary set-up: replaced by the full file handler with daily rotation.
#include "logging_setup.h"

#include <QFile>
#include <cstdlib>

namespace corvalen {
namespace {
// Set once the handler is registered, so that a repeated setup_logging does not add a second one
// and print each line twice.
bool g_configured = false;

class StderrHandler : public LogHandler {
 protected:
  // Runs under the handler's mutex, taken by dispatch, so records from several threads do not mix.
  void emit(const LogRecord& r) override {
    QByteArray b = (format_record(r) + '\n').toUtf8();
    std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stderr);
    std::fflush(stderr);
  }
};
}  // namespace

std::filesystem::path default_log_dir() {
  const char* appdata = std::getenv("APPDATA");
  std::filesystem::path base;
  if (appdata) base = appdata;
  else base = std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "") / "AppData" / "Roaming";
  return base / "corvalen" / LOG_DIR_NAME;
}

std::filesystem::path setup_logging(const SetupOptions& options) {
  auto dir = options.log_dir && !options.log_dir->empty() ? *options.log_dir : default_log_dir();
  std::filesystem::create_directories(dir);
  // A later call still creates and returns its folder, but leaves the level and the handler as
  // they are.
  if (g_configured) return dir;
  // The shared threshold is opened to DEBUG so that the handler's own level decides what is shown.
  set_root_level(DEBUG);
  auto h = std::make_shared<StderrHandler>();
  h->level = options.console_level;
  add_handler(h);
  g_configured = true;
  return dir;
}

void reset_logging() {
  // handlers() returns a copy, so removing entries does not disturb the loop.
  for (auto& h : handlers()) {
    remove_handler(h);
    h->close();
  }
  g_configured = false;
}

bool logging_configured() { return g_configured; }

QStringList recent_lines(const std::optional<std::filesystem::path>&, int, const QString&) { return {}; }
QString mark_milestone(const QString& msg, const std::vector<std::pair<QString, PyValue>>&) { return msg; }
int purge_old(const std::optional<std::filesystem::path>&) { return 0; }

}  // namespace corvalen
