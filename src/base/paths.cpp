#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace corvalen::paths {
namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home);
  // No HOME: the account's home folder from the user database.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return {};
}

}  // namespace

std::filesystem::path data_base() {
  if (const char* appdata = std::getenv("APPDATA")) return std::filesystem::path(appdata);
  return home_dir() / "AppData" / "Roaming";
}

std::filesystem::path data_dir_path() { return data_base() / DATA_DIR_NAME; }

std::filesystem::path data_dir() {
  std::filesystem::path dir = data_dir_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Another process may have created it a moment ago: only a folder that still is missing fails.
  if (ec && !std::filesystem::is_directory(dir)) {
    throw std::filesystem::filesystem_error("cannot create the data folder", dir, ec);
  }
  if (!ec && !std::filesystem::is_directory(dir)) {
    throw std::filesystem::filesystem_error("cannot create the data folder", dir,
                                            std::make_error_code(std::errc::not_a_directory));
  }
  return dir;
}

std::filesystem::path db_path() { return data_dir() / DB_FILE_NAME; }
std::filesystem::path config_path() { return data_dir() / CONFIG_FILE_NAME; }

}  // namespace corvalen::paths
