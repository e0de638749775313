#include "devices/letter_case.h"

#include "devices/layout_test_support.h"

#include <gtest/gtest.h>

using namespace corvalen;
using corvalen::test::DeviceTree;

// The type discovery read decides where it names FAT or exFAT; elsewhere the folder looked up under
// its name in the other case answers, which on a medium that keeps case is no folder or another.
TEST(LetterCase, FatAndExfatFoldCaseAndAFolderOfAnotherNameDoesNot) {
  DeviceTree t;
  const auto data = DeviceTree::dir(t.volume("vol") / ".corvalen");
  for (const char* type : {"vfat", "msdos", "exfat", " ExFAT "}) EXPECT_TRUE(devices::medium_folds_case(data, type));
  for (const char* type : {"", "ext4", "ntfs3", "fuseblk", "tmpfs"})
    EXPECT_FALSE(devices::medium_folds_case(data, type)) << type;
  DeviceTree::dir(t.root / "vol" / ".CORVALEN");
  EXPECT_FALSE(devices::medium_folds_case(data)) << "a second folder, not the same one";
  EXPECT_FALSE(devices::medium_folds_case(t.root / "missing" / ".corvalen"));
}
