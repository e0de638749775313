#include "devices/letter_case.h"

#include "util/seam.h"
#include "util/text.h"

#include <dirent.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace corvalen::devices {

namespace stdfs = std::filesystem;

namespace {

using detail::EXFAT_MAGIC;
using detail::MSDOS_MAGIC;
// Entries of a folder asked about at most: the first names with letters decide.
constexpr size_t PROBED_ENTRIES = 4;

// How the type discovery read for the device compares names; absent for any other type.
std::optional<text::CaseRule> rule_of_type(const QString& filesystem) {
  const QString t = filesystem.trimmed().toLower();
  if (t == QLatin1String("exfat")) return text::CaseRule::UPCASE;
  if (t == QLatin1String("vfat") || t == QLatin1String("msdos") || t.startsWith(QLatin1String("fat")))
    return text::CaseRule::ASCII;
  return std::nullopt;
}

Seam<detail::MediumLookups>& lookups_seam() {
  static Seam<detail::MediumLookups> s;
  return s;
}

std::optional<std::vector<std::string>> list_folder(const stdfs::path& folder) {
  if (const auto list = lookups_seam().get().list) return list(folder);
  return detail::folder_entries(folder);
}

std::optional<unsigned long> kernel_type_of(const stdfs::path& p) {
  if (const auto type = lookups_seam().get().kernel_type) return type(p);
  struct statfs fs {};
  if (::statfs(p.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<unsigned long>(fs.f_type);
}

bool status_of(const stdfs::path& p, struct stat& st) {
  if (const auto status = lookups_seam().get().status) return status(p, st);
  return ::lstat(p.c_str(), &st) == 0;
}

// The name with the case of its ASCII letters swapped; empty when it has none.
std::string swapped_case(std::string name) {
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
  return letters ? name : std::string();
}

// Whether the folder's entries answer to their names in another case: a few of them are looked
// up with the case of their letters swapped. A spelling the folder lists is an entry of its own
// (a medium that keeps case); one it does not list that is reached all the same is the entry
// itself.
// Absent when the folder cannot be listed or holds no name with a letter.
std::optional<bool> entries_fold_case(const stdfs::path& folder) {
  const std::optional<std::vector<std::string>> names = list_folder(folder);
  if (!names) return std::nullopt;
  size_t probed = 0;
  for (const std::string& name : *names) {
    const std::string other = swapped_case(name);
    if (other.empty()) continue;
    if (std::find(names->begin(), names->end(), other) != names->end()) return false;
    struct stat st {};
    if (!status_of(folder / other, st)) return false;
    if (++probed >= PROBED_ENTRIES) break;
  }
  if (probed == 0) return std::nullopt;
  return true;
}

}  // namespace

text::CaseRule medium_folds_case(const stdfs::path& given, const QString& filesystem) {
  if (const std::optional<text::CaseRule> rule = rule_of_type(filesystem)) return *rule;
  const stdfs::path folder = given.has_filename() ? given : given.parent_path();
  for (const stdfs::path& p : {folder, folder.parent_path()}) {
    const std::optional<unsigned long> type = kernel_type_of(p);
    if (!type) continue;
    if (*type == MSDOS_MAGIC) return text::CaseRule::ASCII;
    if (*type == EXFAT_MAGIC) return text::CaseRule::UPCASE;
    break;
  }
  // A data folder not made yet, or one without a name to ask about: the folder that holds it is
  // on the same medium. The look-up tells that case is ignored, not by which rule.
  std::optional<bool> folds = entries_fold_case(folder);
  if (!folds) folds = entries_fold_case(folder.parent_path());
  return folds.value_or(false) ? text::CaseRule::UPCASE : text::CaseRule::EXACT;
}

QString medium_name_key(const QString& name, text::CaseRule folds_case) { return text::case_key(name, folds_case); }

namespace detail {

MediumLookups set_medium_lookups(MediumLookups lookups) { return lookups_seam().set(std::move(lookups)); }

std::optional<std::vector<std::string>> folder_entries(const stdfs::path& folder) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

}  // namespace detail

}  // namespace corvalen::devices
