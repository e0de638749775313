#pragma once
// Real folders seen as a medium that ignores letter case shows them through a user-space driver:
// a look-up of any spelling of an entry reaches it, and every look-up is given an inode number of
// its own (as FUSE drivers of FAT and exFAT number each looked-up name anew). Only the probe that
// tells whether a medium ignores case sees them this way; while one lives, every medium does.
#include "devices/letter_case.h"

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

}  // namespace corvalen::test
