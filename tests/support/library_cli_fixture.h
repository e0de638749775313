#pragma once
// A temporary APPDATA for runs of the built program against its library database, with rows
// written straight into that database, and a scratch folder beside it.
#include "storage/db.h"
#include "support/run_program.h"
#include "support/temp_appdata.h"

#include <QTemporaryDir>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvalen::test {

struct LibraryRow {
  std::string path;
  std::string title;
  std::string artist;
  std::string artists_json = "[]";
  std::optional<std::string> album_artist{};
  int64_t duration_ms = 0;
  std::string format = ".mp3";
  int64_t size = 100;
};

class LibraryCliHome {
 public:
  LibraryCliHome();
  bool valid() const { return files_.isValid(); }

  std::filesystem::path appdata() const;
  std::filesystem::path db() const;     // <appdata>/corvalen/corvalen.db
  std::filesystem::path files() const;  // a scratch folder for music folders and scripts

  RunResult run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) const;
  std::unique_ptr<storage::Connection> open() const;
  // Inserts the tracks under one music folder; returns their ids in order.
  std::vector<int64_t> add_tracks(const std::vector<LibraryRow>& rows) const;

 private:
  TempAppData appdata_;
  QTemporaryDir files_;
};

}  // namespace corvalen::test
