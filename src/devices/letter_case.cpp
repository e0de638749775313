#include "devices/letter_case.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cctype>
#include <string>

namespace corvalen::devices {

namespace stdfs = std::filesystem;

namespace {

// The kernel's types of FAT (msdos, vfat) and exFAT.
constexpr unsigned long MSDOS_MAGIC = 0x4d44;
constexpr unsigned long EXFAT_MAGIC = 0x2011BAB0;

bool fat_type(const QString& filesystem) {
  const QString t = filesystem.trimmed().toLower();
  return t == QLatin1String("vfat") || t == QLatin1String("msdos") || t == QLatin1String("fat") ||
         t == QLatin1String("fat32") || t == QLatin1String("exfat");
}

}  // namespace

bool medium_folds_case(const stdfs::path& given, const QString& filesystem) {
  if (fat_type(filesystem)) return true;
  const stdfs::path folder = given.has_filename() ? given : given.parent_path();
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (type == MSDOS_MAGIC || type == EXFAT_MAGIC) return true;
  // Another type may still ignore case (a FAT medium through a user-space driver): the folder under
  // its name with the letters' case swapped is the folder itself there.
  std::string name = folder.filename().string();
  bool letters = false;
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (std::islower(u)) {
      c = static_cast<char>(std::toupper(u));
      letters = true;
    } else if (std::isupper(u)) {
      c = static_cast<char>(std::tolower(u));
      letters = true;
    }
  }
  if (!letters) return false;
  struct stat as_named {
  }, swapped{};
  if (::stat(folder.c_str(), &as_named) != 0 || ::stat((folder.parent_path() / name).c_str(), &swapped) != 0)
    return false;
  return as_named.st_dev == swapped.st_dev && as_named.st_ino == swapped.st_ino;
}

}  // namespace corvalen::devices
