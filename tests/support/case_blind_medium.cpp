#include "support/case_blind_medium.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <memory>

namespace corvalen::test {

namespace stdfs = std::filesystem;

namespace {

std::optional<std::vector<std::string>> listed(const stdfs::path& folder) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

}  // namespace

CaseBlindLookups::CaseBlindLookups() {
  previous_ = devices::detail::set_medium_lookups(
      {.list = listed, .status = [this](const stdfs::path& p, struct stat& st) {
         bool found = ::lstat(p.c_str(), &st) == 0;
         if (!found) {
           for (const std::string& name : listed(p.parent_path()).value_or(std::vector<std::string>{}))
             if (::strcasecmp(name.c_str(), p.filename().c_str()) == 0 &&
                 ::lstat((p.parent_path() / name).c_str(), &st) == 0) {
               found = true;
               break;
             }
         }
         if (found) st.st_ino = ++next_inode_;
         return found;
       }});
}

CaseBlindLookups::~CaseBlindLookups() { devices::detail::set_medium_lookups(previous_); }

}  // namespace corvalen::test
