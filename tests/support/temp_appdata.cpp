/*
 * Points APPDATA at a temporary folder and builds the paths under it; asking for the config path
 * also creates its folder. The variable is process-wide, so nested objects must end in reverse
 * order.
 */
#include "support/temp_appdata.h"

#include "base/paths.h"
#include "util/fs.h"

#include <fstream>
#include <stdexcept>

namespace corvalen::test {

namespace stdfs = std::filesystem;

TempAppData::TempAppData() {
  if (!dir_.isValid()) throw std::runtime_error("cannot create a temporary APPDATA folder");
  // Set but empty is kept apart from unset, so the destructor knows whether to put a value back or
  // remove the variable.
  if (qEnvironmentVariableIsSet("APPDATA")) old_ = qgetenv("APPDATA");
  qputenv("APPDATA", dir_.path().toUtf8());
}

TempAppData::~TempAppData() {
  if (old_)
    qputenv("APPDATA", *old_);
  else
    qunsetenv("APPDATA");
}

stdfs::path TempAppData::root() const { return fs::to_path(dir_.path()); }

stdfs::path TempAppData::data_dir() const {
  const stdfs::path dir = root() / paths::DATA_DIR_NAME;
  stdfs::create_directories(dir);
  return dir;
}

stdfs::path TempAppData::config() const { return data_dir() / paths::CONFIG_FILE_NAME; }

std::string TempAppData::read_config() const { return fs::read_file_if_exists(config()).value_or(std::string()); }

// A plain write, not the program's temporary-and-rename: tests place a config even where they
// have blocked the program's own temporary name.
void TempAppData::write_config(const std::string& bytes) const {
  std::ofstream out(config(), std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed open, write or flush leaves the stream in error and shows here; the stream's
  // destructor would hide it.
  if (!out.flush()) throw std::runtime_error("cannot write " + config().string());
}

stdfs::path TempAppData::file(const QString& name) const { return root() / fs::to_path(name); }

}  // namespace corvalen::test
