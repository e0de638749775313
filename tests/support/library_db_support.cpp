#include "support/library_db_support.h"
#include "support/build_paths.h"

#include "util/fs.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QFile>
#include <stdexcept>

namespace corvalen::test {

void load_library_fixture(const std::filesystem::path& db, const QString& name, const QString& dir) {
  QFile f(QString::fromStdString(test_data_dir() + "/") + name);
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
