#pragma once
// A fresh temporary folder set as APPDATA for the object's life; the previous value (or its
// absence) comes back and the folder is removed when the object goes.
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <filesystem>
#include <optional>
#include <string>

namespace corvalen::test {

class TempAppData {
 public:
  TempAppData();
  ~TempAppData();
  TempAppData(const TempAppData&) = delete;
  TempAppData& operator=(const TempAppData&) = delete;

  // The folder APPDATA names.
  std::filesystem::path root() const;
  QString path() const { return dir_.path(); }
  // <APPDATA>/corvalen, created.
  std::filesystem::path data_dir() const;
  // <APPDATA>/corvalen/config.json (the folder is created, the file is not).
  std::filesystem::path config() const;
  // The bytes of config.json; empty when there is none.
  std::string read_config() const;
  void write_config(const std::string& bytes) const;
  // <APPDATA>/<name>.
  std::filesystem::path file(const QString& name) const;

 private:
  QTemporaryDir dir_;
  std::optional<QByteArray> old_;
};

}  // namespace corvalen::test
