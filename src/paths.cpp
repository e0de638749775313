/*
 * Builds the paths of the program's own data from the environment, read anew at each call, with
 * both file paths going through data_dir.
 */
#include "paths.h"

#include <cstdlib>

namespace corvalen::paths {

std::filesystem::path data_base() {
  if (const char* appdata = std::getenv("APPDATA")) return std::filesystem::path(appdata);
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / "AppData" / "Roaming";
}

std::filesystem::path data_dir() {
  std::filesystem::path dir = data_base() / "corvalen";
  // An existing folder is no error; a failed creation throws.
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path db_path() { return data_dir() / "corvalen.db"; }
std::filesystem::path config_path() { return data_dir() / "config.json"; }

}  // namespace corvalen::paths
