#pragma once
// Real folders seen as a medium that ignores letter case shows them through a user-space driver:
// a look-up of any spelling of an entry reaches it, and every look-up is given an inode number of
// its own (as FUSE drivers of FAT and exFAT number each looked-up name anew). Only the probe that
// tells whether a medium ignores case sees them this way; while one lives, every medium does.
#include "devices/letter_case.h"
#include "util/beneath.h"
#include "util/text.h"

#include <sys/types.h>

namespace corvalen::test {

class CaseBlindLookups {
 public:
  CaseBlindLookups();
  ~CaseBlindLookups();
  CaseBlindLookups(const CaseBlindLookups&) = delete;
  CaseBlindLookups& operator=(const CaseBlindLookups&) = delete;

 private:
  devices::detail::MediumLookups previous_;
  ino_t next_inode_ = 1000;
};

// While one lives, the folders of util/beneath compare names as a case-blind medium does, by
// `rule` (the exFAT up-case table unless told otherwise).
class CaseBlindFolders {
 public:
  explicit CaseBlindFolders(text::CaseRule rule = text::CaseRule::UPCASE)
      : previous_(fs::detail::set_case_blind_folders(rule)) {}
  ~CaseBlindFolders() { fs::detail::set_case_blind_folders(previous_); }
  CaseBlindFolders(const CaseBlindFolders&) = delete;
  CaseBlindFolders& operator=(const CaseBlindFolders&) = delete;

 private:
  text::CaseRule previous_;
};

}  // namespace corvalen::test
