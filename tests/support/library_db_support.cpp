/*
 * Supplies database tests with whole database files built from SQL scripts, and with track records
 * made in memory without a file behind them. The scripts run through SQLiteCpp directly and not
 * through storage::connect, so the schema stays as the script wrote it.
 */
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
  // The folder enters the script as plain text, with no quoting or escaping.
  sql.replace(QStringLiteral("@DIR@"), dir);
  SQLite::Database raw(db, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  raw.exec("PRAGMA journal_mode = WAL");  // as every file the program wrote
  raw.exec(sql.toStdString());
}

// The fields depend only on the number and `root`, so repeated calls agree. Number 41 lies in
// 歌手1/专辑6 and its digest ends in 29, its hex form.
std::vector<domain::Track> numbered_tracks(const QString& root, int from, int n) {
  std::vector<domain::Track> out;
  for (int i = from; i < from + n; ++i) {
    domain::Track t;
    t.path = QString("%1/歌手%2/专辑%3/%4 歌曲.mp3").arg(root).arg(i % 40).arg(i % 7).arg(i);
    t.size = 4000000 + i;
    t.sha256 = QString::number(i, 16).rightJustified(64, '0');
    t.title = QString("Title %1 abc%2").arg(i).arg(i % 97);
    // 7919 and 500 share no factor, so neighbours get scattered artists: 1 gives 419, 2 gives 338.
    t.artist = QString("Artist %1").arg((i * 7919) % 500);
    t.album = QString("Album %1").arg(i % 300);
    t.ext = i % 3 ? ".mp3" : ".flac";
    t.duration_ms = 120000 + (i * 104729) % 240000;
    t.mtime = 1.7e9 + i;
    out.push_back(t);
  }
  return out;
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
