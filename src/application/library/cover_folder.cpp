/*
 * Prepares the folder on every call, not just the first: directories are created, the path is
 * confirmed to be a directory, and only then are its permissions replaced, dropping any group or
 * other access.
 */
#include "application/library/cover_folder.h"

#include "base/paths.h"

#include <cerrno>
#include <system_error>

namespace corvalen::application {

namespace stdfs = std::filesystem;

stdfs::path covers_dir(const std::optional<stdfs::path>& base) {
  const stdfs::path dir = base ? *base : paths::data_dir() / "covers";
  stdfs::create_directories(dir);
  if (!stdfs::is_directory(dir))
    throw stdfs::filesystem_error("covers_dir", dir, std::make_error_code(std::errc::not_a_directory));
  std::error_code ignored;
  stdfs::permissions(dir, stdfs::perms::owner_all, stdfs::perm_options::replace, ignored);
  return dir;
}

}  // namespace corvalen::application
