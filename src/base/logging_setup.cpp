#include "base/logging_setup.h"

#include "base/paths.h"
#include "util/errors.h"
#include "util/fs.h"
#include "util/text.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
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

// The level of a log line: its third field split at single blanks when that is a level name.
int line_level(const QString& line) {
  int from = 0;
  for (int fields = 0; fields < 2; ++fields) {
    const int blank = line.indexOf(' ', from);
    if (blank < 0) return NOTSET;
    from = blank + 1;
  }
  const int blank = line.indexOf(' ', from);
  return level_number(blank < 0 ? line.mid(from) : line.mid(from, blank - from)).value_or(NOTSET);
}

// The last `n` lines at or above `wanted`, oldest first, reading the file backwards in growing
// blocks until they are found, so that a large log costs only its end. A block's first line may
// be cut (and may start inside a multi-byte character) and is only counted once the block before
// it has been read; line breaks are ASCII bytes or whole characters, so decoding from a cut point
// never hides one.
QStringList last_qualifying_lines(const std::filesystem::path& file, int n, int wanted,
                                  std::optional<int64_t> tail_bytes) {
  QFile in(QString::fromStdString(file.string()));
  if (!in.open(QIODevice::ReadOnly)) {
    throw std::filesystem::filesystem_error("cannot read log file", file,
                                            std::error_code(errno ? errno : EACCES, std::generic_category()));
  }
  const qint64 size = in.size();
  const qint64 floor = tail_bytes ? std::max<qint64>(0, size - std::max<int64_t>(0, *tail_bytes)) : 0;
  qint64 start = size;
  qint64 block = 64 * 1024;
  QByteArray tail;
  for (;;) {
    const qint64 from = std::max<qint64>(floor, start - block);
    if (!in.seek(from)) break;
    QByteArray chunk = in.read(start - from);
    if (chunk.size() != start - from) {
      throw std::filesystem::filesystem_error("cannot read log file", file,
                                              std::error_code(EIO, std::generic_category()));
    }
    tail.prepend(chunk);
    start = from;
    QStringList lines = split_lines(QString::fromUtf8(tail));
    if (start > 0 && !lines.isEmpty()) lines.removeFirst();  // cut off mid-line
    QStringList kept;
    for (qsizetype i = lines.size() - 1; i >= 0 && kept.size() < n; --i)
      if (line_level(lines[i]) >= wanted) kept.push_back(lines[i]);
    if (kept.size() >= n || start == floor) {
      std::reverse(kept.begin(), kept.end());
      return kept;
    }
    block *= 2;
  }
  return {};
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

namespace {

// `text` with line breaks, tabs and other control characters (C0, DEL, C1, U+2028, U+2029) and
// the direction controls (embeddings and overrides U+202A..U+202E, isolates U+2066..U+2069, the
// marks U+200E, U+200F and U+061C) written as "\n", "\r", "\t", "\xNN" or "\uNNNN": no text from
// outside ends a log line, forges another one or reorders how a line reads. The formatter is the
// one place every line passes.
QString escape_log_text(const QString& text) {
  const auto plain = [](char16_t c) {
    return !(c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
             (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C);
  };
  if (std::all_of(text.begin(), text.end(), [&](QChar c) { return plain(c.unicode()); })) return text;
  QString out;
  out.reserve(text.size() + 8);
  for (const QChar ch : text) {
    const char16_t c = ch.unicode();
    if (plain(c)) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n': out += QLatin1String("\\n"); break;
      case '\r': out += QLatin1String("\\r"); break;
      case '\t': out += QLatin1String("\\t"); break;
      default:
        out += c < 0x100 ? QStringLiteral("\\x%1").arg(unsigned(c), 2, 16, QLatin1Char('0'))
                         : QStringLiteral("\\u%1").arg(unsigned(c), 4, 16, QLatin1Char('0'));
    }
  }
  return out;
}

}  // namespace

QString format_record(const LogRecord& r) {
  QString line = r.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
  line += ' ';
  line += level_name(r.level).leftJustified(7, ' ');
  line += QStringLiteral(" [") + r.logger + QStringLiteral("] ") + escape_log_text(r.message);
  if (!r.traceback.isEmpty()) line += '\n' + escape_log_text(r.traceback);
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
      QByteArray b = (escape_log_text(message) + '\n').toUtf8();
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

QStringList recent_lines(const std::optional<std::filesystem::path>& log_dir, int n, const QString& level,
                         std::optional<int64_t> tail_bytes) {
  const std::filesystem::path file = dir_or_default(log_dir) / LOG_FILE_NAME;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const int wanted = level_number(text::upper(level)).value_or(ERROR);
  if (n > 0) return last_qualifying_lines(file, n, wanted, tail_bytes);
  const QString content = QString::fromUtf8(QByteArray::fromStdString(fs::read_file(file)));
  QStringList kept;
  for (const QString& line : split_lines(content))
    if (line_level(line) >= wanted) kept.push_back(line);
  // As with a slice from -n, zero keeps all and -k drops the first k.
  return kept.mid(std::min<qsizetype>(kept.size(), -qsizetype(n)));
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
