#include "support/library_db_support.h"

#include "util/fs.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QFile>
#include <stdexcept>

namespace corvalen::test {

LibraryTempAppData::LibraryTempAppData() {
  if (qEnvironmentVariableIsSet("APPDATA")) previous_ = qgetenv("APPDATA");
  qputenv("APPDATA", dir_.path().toUtf8());
}

LibraryTempAppData::~LibraryTempAppData() {
  if (previous_) {
    qputenv("APPDATA", *previous_);
  } else {
    qunsetenv("APPDATA");
  }
}

std::filesystem::path LibraryTempAppData::root() const { return fs::to_path(dir_.path()); }

class LibraryLogCapture::Handler : public LogHandler {
 public:
  explicit Handler(QString prefix) : prefix_(std::move(prefix)) {}
  std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  void emit(const LogRecord& r) override {
    if (!r.logger.startsWith(prefix_)) return;
    std::lock_guard lock(mutex_);
    records_.push_back(r);
  }

 private:
  QString prefix_;
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

LibraryLogCapture::LibraryLogCapture(QString prefix)
    : handler_(std::make_shared<Handler>(std::move(prefix))), previous_level_(root_level()) {
  set_root_level(INFO);
  add_handler(handler_);
}

LibraryLogCapture::~LibraryLogCapture() {
  remove_handler(handler_);
  set_root_level(previous_level_);
}

std::vector<LogRecord> LibraryLogCapture::records() const { return handler_->records(); }

QStringList LibraryLogCapture::lines() const {
  QStringList out;
  for (const auto& r : records()) out.append(level_name(r.level) + QStringLiteral(" ") + r.message);
  return out;
}

void LibraryLogCapture::clear() { handler_->clear(); }

void load_library_fixture(const std::filesystem::path& db, const QString& name, const QString& dir) {
  QFile f(QStringLiteral(CORVALEN_TEST_DATA_DIR "/") + name);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("missing fixture " + name.toStdString());
  QString sql = QString::fromUtf8(f.readAll());
  sql.replace(QStringLiteral("@DIR@"), dir);
  SQLite::Database raw(db, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  raw.exec("PRAGMA journal_mode = WAL");  // as every file the program wrote
  raw.exec(sql.toStdString());
}

domain::Track library_track(const QString& path, const QString& title, const QString& artist, const QString& album) {
  domain::Track t;
  t.path = path;
  t.size = 100;
  t.sha256 = QStringLiteral("0").repeated(64);
  t.title = title;
  t.artist = artist;
  t.album = album;
  t.ext = QStringLiteral(".mp3");
  return t;
}

}  // namespace corvalen::test
