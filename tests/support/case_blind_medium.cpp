/*
 * Replaces the medium look-ups with ones that retry a missed name against its folder's entries,
 * ignoring case.
 */
#include "support/case_blind_medium.h"

#include <strings.h>
#include <sys/stat.h>

namespace corvalen::test {

namespace stdfs = std::filesystem;

CaseBlindLookups::CaseBlindLookups() {
  // The callback holds `this`, so the destructor must put the former look-ups back.
  previous_ = devices::detail::set_medium_lookups(
      {.list = devices::detail::folder_entries, .status = [this](const stdfs::path& p, struct stat& st) {
         bool found = ::lstat(p.c_str(), &st) == 0;
         if (!found) {
           for (const std::string& name :
                devices::detail::folder_entries(p.parent_path()).value_or(std::vector<std::string>{}))
             if (::strcasecmp(name.c_str(), p.filename().c_str()) == 0 &&
                 ::lstat((p.parent_path() / name).c_str(), &st) == 0) {
               found = true;
               break;
             }
         }
         // Counted up on each hit: looking up one file twice gives 1001, then 1002.
         if (found) st.st_ino = ++next_inode_;
         return found;
       }});
}

CaseBlindLookups::~CaseBlindLookups() { devices::detail::set_medium_lookups(previous_); }

}  // namespace corvalen::test
