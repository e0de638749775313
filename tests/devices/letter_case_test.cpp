#include "devices/letter_case.h"

#include "devices/layout_test_support.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <map>

using namespace corvalen;
using corvalen::test::DeviceTree;

// The type discovery read decides where it names FAT or exFAT; elsewhere an entry looked up under
// its name in the other case answers, which on a medium that keeps case is no entry or another.
TEST(LetterCase, FatAndExfatFoldCaseAndAFolderOfAnotherNameDoesNot) {
  DeviceTree t;
  const auto data = DeviceTree::dir(t.volume("vol") / ".corvalen");
  for (const char* type : {"vfat", "msdos", "exfat", " ExFAT "}) EXPECT_TRUE(devices::medium_folds_case(data, type));
  for (const char* type : {"", "ext4", "ntfs3", "fuseblk", "tmpfs"})
    EXPECT_FALSE(devices::medium_folds_case(data, type)) << type;
  DeviceTree::dir(t.root / "vol" / ".CORVALEN");
  EXPECT_FALSE(devices::medium_folds_case(data)) << "a second folder, not the same one";
  DeviceTree::write(data / "Manifest.json", "{}");
  DeviceTree::write(data / "MANIFEST.JSON", "{}");
  EXPECT_FALSE(devices::medium_folds_case(data)) << "two files of their own";
  EXPECT_FALSE(devices::medium_folds_case(t.root / "missing" / ".corvalen"));
}

namespace {

// A medium whose driver ignores letter case and, as user-space drivers of FAT and exFAT do, gives
// every spelling it is asked for an inode number of its own: the folders hold the names they were
// given, and a look-up of any spelling reaches the entry.
class CaseBlindMedium {
 public:
  explicit CaseBlindMedium(std::map<std::string, std::vector<std::string>> folders) : folders_(std::move(folders)) {
    previous_ = devices::detail::set_medium_lookups(
        {.list = [this](const std::filesystem::path& folder) -> std::optional<std::vector<std::string>> {
           const auto it = folders_.find(folder.string());
           if (it == folders_.end()) return std::nullopt;
           return it->second;
         },
         .status =
             [this](const std::filesystem::path& p, struct stat& st) {
               const auto it = folders_.find(p.parent_path().string());
               if (it == folders_.end()) return folders_.count(p.string()) > 0 && numbered(st);
               for (const std::string& name : it->second)
                 if (::strcasecmp(name.c_str(), p.filename().c_str()) == 0) return numbered(st);
               return false;
             }});
  }
  ~CaseBlindMedium() { devices::detail::set_medium_lookups(previous_); }

 private:
  bool numbered(struct stat& st) {
    st = {};
    st.st_dev = 77;
    st.st_ino = ++next_inode_;  // a new number for every look-up
    return true;
  }
  std::map<std::string, std::vector<std::string>> folders_;
  ino_t next_inode_ = 1;
  devices::detail::MediumLookups previous_;
};

}  // namespace

TEST(LetterCase, AUserSpaceDriverThatNumbersEveryNameAnewStillFoldsCase) {
  struct Case {
    const char* what;
    std::map<std::string, std::vector<std::string>> folders;
    const char* asked;
    bool folds;
  };
  const std::vector<Case> cases = {
      {"a data folder with files", {{"/m/.corvalen", {"manifest.json", "playlists"}}}, "/m/.corvalen", true},
      {"a data folder not made yet", {{"/m", {"Music", "song.mp3"}}}, "/m/.corvalen", true},
      {"an empty data folder", {{"/m", {".corvalen", "x.mp3"}}, {"/m/.corvalen", {}}}, "/m/.corvalen", true},
      {"names without letters", {{"/m", {"01", "02"}}}, "/m/.corvalen", false},
      {"a medium that cannot be listed", {}, "/m/.corvalen", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CaseBlindMedium medium(c.folders);
    EXPECT_EQ(devices::medium_folds_case(c.asked, QStringLiteral("fuseblk")), c.folds);
  }
}
