#include "base/logging_setup.h"

#include "base/paths.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/text.h"

#include <QHash>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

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

// Set up from the first setup_logging until reset_logging; one flag for the whole process.
std::atomic<bool> g_configured{false};

std::filesystem::path dir_or_default(const std::optional<std::filesystem::path>& dir) {
  return dir && !dir->empty() ? *dir : default_log_dir();
}

// Splits at the line breaks a text's lines end with (LF, CR LF, CR and the Unicode line and
// record separators); the breaks are not part of the lines.
QStringList split_lines(const QString& s) {
  QStringList lines;
  qsizetype start = 0;
  const qsizetype n = s.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = s[i].unicode();
    const bool brk = c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
                     c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!brk) continue;
    lines.push_back(s.mid(start, i - start));
    if (c == u'\r' && i + 1 < n && s[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  if (start < n) lines.push_back(s.mid(start));
  return lines;
}

}  // namespace

void LogHandler::dispatch(const LogRecord& r) {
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
  line += level_name(r.level).leftJustified(7, ' ');
  line += QStringLiteral(" [") + r.logger + QStringLiteral("] ") + r.message;
  if (!r.traceback.isEmpty()) line += '\n' + r.traceback;
  return line;
}

bool Logger::is_enabled_for(int level) const { return level >= registry().level.load(std::memory_order_relaxed); }

void Logger::emit_record(int level, const QString& message, const QString& traceback) {
  LogRecord r{level, name_, message, traceback, QDateTime::currentDateTime()};
  std::vector<std::shared_ptr<LogHandler>> hs;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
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
  // A C++ failure carries no frames; its type and message are all there is to show, and a
  // frame-list header followed by nothing would only mislead.
  if (!e) return {};
  return failure_text(e);
}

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
  std::erase(hs, h);
}

std::vector<std::shared_ptr<LogHandler>> handlers() {
  std::lock_guard<std::mutex> lock(registry().mutex);
  return registry().handlers;
}

}  // namespace corvalen

namespace corvalen {

std::optional<int> level_number(const QString& name) {
  static const QHash<QString, int> table = {
      {QStringLiteral("CRITICAL"), CRITICAL}, {QStringLiteral("FATAL"), CRITICAL}, {QStringLiteral("ERROR"), ERROR},
      {QStringLiteral("WARNING"), WARNING},   {QStringLiteral("WARN"), WARNING},   {QStringLiteral("INFO"), INFO},
      {QStringLiteral("DEBUG"), DEBUG},       {QStringLiteral("NOTSET"), NOTSET},
  };
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return *it;
}

std::filesystem::path default_log_dir() { return paths::data_base() / paths::DATA_DIR_NAME / LOG_DIR_NAME; }

std::filesystem::path setup_logging(const SetupOptions& options) {
  const std::filesystem::path dir = dir_or_default(options.log_dir);
  std::filesystem::create_directories(dir);
  if (g_configured.load()) return dir;
  set_root_level(DEBUG);
  auto file = std::make_shared<RotatingFileHandler>(dir);  // throws before anything is attached
  file->level = DEBUG;
  auto console = std::make_shared<ConsoleHandler>();
  console->level = options.console_level;
  add_handler(file);
  add_handler(console);
  g_configured.store(true);
  root_logger().debug("日志初始化: dir=%s", dir);
  return dir;
}

void reset_logging() {
  for (auto& h : handlers()) {
    remove_handler(h);
    try {
      h->close();
    } catch (...) {
      // A handler that fails to close is detached all the same.
    }
  }
  g_configured.store(false);
}

bool logging_configured() { return g_configured.load(); }

QStringList recent_lines(const std::optional<std::filesystem::path>& log_dir, int n, const QString& level) {
  const std::filesystem::path file = dir_or_default(log_dir) / LOG_FILE_NAME;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const int wanted = level_number(text::upper(level)).value_or(ERROR);
  const QString content = QString::fromUtf8(QByteArray::fromStdString(fs::read_file(file)));
  QStringList kept;
  for (const QString& line : split_lines(content)) {
    // The third field split at single blanks is the level name in the log's line layout.
    int from = 0;
    int fields = 0;
    QString third;
    for (;;) {
      const int blank = line.indexOf(' ', from);
      if (fields == 2) {
        third = blank < 0 ? line.mid(from) : line.mid(from, blank - from);
        break;
      }
      if (blank < 0) break;
      from = blank + 1;
      ++fields;
    }
    if (level_number(third).value_or(NOTSET) >= wanted) kept.push_back(line);
  }
  // The last n kept lines; as with a slice from -n, zero keeps all and -k drops the first k.
  const qsizetype drop =
      n > 0 ? std::max<qsizetype>(0, kept.size() - n) : std::min<qsizetype>(kept.size(), -qsizetype(n));
  return kept.mid(drop);
}

QString mark_milestone(const QString& msg, const std::vector<std::pair<QString, PyValue>>& fields) {
  QStringList parts{QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), msg};
  for (const auto& [name, value] : fields) parts.push_back(name + '=' + value.str());
  return parts.join(QStringLiteral(" | "));
}

int purge_old(const std::optional<std::filesystem::path>& log_dir) {
  const std::filesystem::path dir = dir_or_default(log_dir);
  const QDateTime cutoff = QDateTime::currentDateTime().addDays(-KEEP_DAYS);
  const std::string prefix = std::string(LOG_FILE_NAME) + ".";
  int deleted = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path p = it->path();
    if (p.filename().string().rfind(prefix, 0) != 0) continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    if (QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec) >= cutoff) continue;
    if (::unlink(p.c_str()) == 0) ++deleted;
  }
  return deleted;
}

}  // namespace corvalen
