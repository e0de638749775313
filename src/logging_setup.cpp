/*
 * Hands out loggers by name and passes their records to the registered handlers. Loggers, handlers
 * and the threshold live in one process-wide registry, whose mutex guards the two containers while
 * the level is atomic. emit_record does not test the threshold itself; is_enabled_for answers
 * that. Each handler then applies its own level and writes under its own lock.
 */
#include "logging_setup.h"

#include "util/errors.h"

#include <QHash>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace corvalen {
namespace {

struct Registry {
  std::mutex mutex;
  QHash<QString, Logger*> loggers;
  std::vector<std::shared_ptr<LogHandler>> handlers;
  std::atomic<int> level{WARNING};
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static destructors
  return *r;
}

const QString& root_name() {
  static const QString n = QStringLiteral("corvalen");
  return n;
}

}  // namespace

void LogHandler::dispatch(const LogRecord& r) {
  // Tested before locking, so a record that is filtered out never waits for a writer.
  if (r.level < level) return;
  std::lock_guard<std::mutex> lock(mutex_);
  emit(r);
}

QString level_name(int level) {
  switch (level) {
    case DEBUG: return QStringLiteral("DEBUG");
    case INFO: return QStringLiteral("INFO");
    case WARNING: return QStringLiteral("WARNING");
    case ERROR: return QStringLiteral("ERROR");
    case CRITICAL: return QStringLiteral("CRITICAL");
    case NOTSET: return QStringLiteral("NOTSET");
    default: return QStringLiteral("Level %1").arg(level);
  }
}

QString format_record(const LogRecord& r) {
  QString line = r.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
  line += ' ';
  // Padded to the width of "WARNING"; the longer "CRITICAL" is not cut and shifts the rest by one
  // column.
  line += level_name(r.level).leftJustified(7, ' ');
  line += QStringLiteral(" [") + r.logger + QStringLiteral("] ") + r.message;
  if (!r.traceback.isEmpty()) line += '\n' + r.traceback;
  return line;
}

// Relaxed order is enough, as no other data depends on the level being seen.
bool Logger::is_enabled_for(int level) const { return level >= registry().level.load(std::memory_order_relaxed); }

void Logger::emit_record(int level, const QString& message, const QString& traceback) {
  LogRecord r{level, name_, message, traceback, QDateTime::currentDateTime()};
  std::vector<std::shared_ptr<LogHandler>> hs;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    // Copied so that the registry is unlocked during output: a handler that calls get_log would
    // otherwise wait for a lock its own thread holds. The shared pointers keep a handler alive if
    // it is removed meanwhile, and it may still receive this record.
    hs = registry().handlers;
  }
  if (hs.empty()) {
    // Nothing configured: warnings and worse still reach standard error, as the bare message.
    if (level >= WARNING) {
      QByteArray b = (message + '\n').toUtf8();
      std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stderr);
      std::fflush(stderr);
    }
    return;
  }
  for (auto& h : hs) h->dispatch(r);
}

QString Logger::trace_of(const std::exception_ptr& e) {
  if (!e) return {};
  return QStringLiteral("Traceback (most recent call last):\n") + failure_text(e);
}

// "x" and "corvalen.x" give the same logger, "corvalen.x". Names made here always carry the dot,
// so the root logger comes only from root_logger.
Logger& get_log(const QString& name) {
  static const QString prefix = QStringLiteral("corvalen.");
  QString rest = name;
  if (rest.startsWith(prefix)) rest = rest.mid(prefix.size());
  if (rest.startsWith(prefix)) rest = rest.mid(prefix.size());
  QString full = prefix + rest;
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto it = reg.loggers.find(full);
  if (it != reg.loggers.end()) return **it;
  // Created under the lock, so threads asking at once share one object. Loggers are never deleted,
  // which keeps returned references valid.
  auto* l = new Logger(full);
  reg.loggers.insert(full, l);
  return *l;
}

Logger& root_logger() {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto it = reg.loggers.find(root_name());
  if (it != reg.loggers.end()) return **it;
  auto* l = new Logger(root_name());
  reg.loggers.insert(root_name(), l);
  return *l;
}

int root_level() { return registry().level.load(); }
void set_root_level(int level) { registry().level.store(level); }

void add_handler(std::shared_ptr<LogHandler> h) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().handlers.push_back(std::move(h));
}

void remove_handler(const std::shared_ptr<LogHandler>& h) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  auto& hs = registry().handlers;
  // Removes every entry with this pointer; an unregistered handler changes nothing.
  std::erase(hs, h);
}

std::vector<std::shared_ptr<LogHandler>> handlers() {
  std::lock_guard<std::mutex> lock(registry().mutex);
  return registry().handlers;
}

}  // namespace corvalen
