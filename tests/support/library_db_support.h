#pragma once
// Helpers for the library database tests: a temporary APPDATA, captured log records, old-version
// fixture files and small track records.
#include "domain/models.h"
#include "base/logging_setup.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace corvalen::test {

// A temporary folder set as APPDATA for the life of the object.
class LibraryTempAppData {
 public:
  LibraryTempAppData();
  ~LibraryTempAppData();
  std::filesystem::path root() const;
  std::filesystem::path file(const QString& name) const { return root() / name.toStdString(); }

 private:
  QTemporaryDir dir_;
  std::optional<QByteArray> previous_;
};

// Captures every record of the loggers below `prefix` at INFO and above while it lives.
class LibraryLogCapture {
 public:
  explicit LibraryLogCapture(QString prefix = QStringLiteral("corvalen.storage.db"));
  ~LibraryLogCapture();
  std::vector<LogRecord> records() const;
  // "LEVEL message" per record, in order.
  QStringList lines() const;
  void clear();

 private:
  class Handler;
  std::shared_ptr<Handler> handler_;
  int previous_level_;
};

// Creates `db` from tests/data/<name>, with every "@DIR@" replaced by `dir`.
void load_library_fixture(const std::filesystem::path& db, const QString& name, const QString& dir);

// A track with the fields the repository writes; the rest at their defaults.
domain::Track library_track(const QString& path, const QString& title = QStringLiteral("t"), const QString& artist = {},
                            const QString& album = {});

}  // namespace corvalen::test
