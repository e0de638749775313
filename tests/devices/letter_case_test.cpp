#include "devices/letter_case.h"

#include "devices/layout_test_support.h"
#include "util/text.h"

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
  for (const char* type : {"vfat", "msdos", "fat32", " VFAT "})
    EXPECT_EQ(devices::medium_folds_case(data, type), text::CaseRule::ASCII) << type;
  for (const char* type : {"exfat", " ExFAT "})
    EXPECT_EQ(devices::medium_folds_case(data, type), text::CaseRule::UPCASE) << type;
  for (const char* type : {"", "ext4", "ntfs3", "fuseblk", "tmpfs"})
    EXPECT_FALSE(devices::medium_folds_case(data, type)) << type;
  // Where discovery read no type, the kernel's decides: Linux's FAT driver folds the ASCII letters
  // alone, so "Ä" and "ä" are two names there.
  for (const auto& [magic, rule] : {std::pair{devices::detail::MSDOS_MAGIC, text::CaseRule::ASCII},
                                    std::pair{devices::detail::EXFAT_MAGIC, text::CaseRule::UPCASE}}) {
    const auto previous = devices::detail::set_medium_lookups(
        {.kernel_type = [magic](const std::filesystem::path&) -> std::optional<unsigned long> { return magic; }});
    EXPECT_EQ(devices::medium_folds_case(data), rule) << magic;
    EXPECT_EQ(devices::medium_name_key(QStringLiteral("Ä.ogg"), devices::medium_folds_case(data)) ==
                  devices::medium_name_key(QStringLiteral("ä.ogg"), devices::medium_folds_case(data)),
              rule == text::CaseRule::UPCASE)
        << magic;
    devices::detail::set_medium_lookups(previous);
  }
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

// A medium that ignores letter case compares names by its own rule, one character to one. exFAT
// upcases by its table (the standard table, which leaves the dotless i, the long s, the micro sign
// and the Georgian letters as they are); Linux's FAT driver folds the ASCII letters alone, so
// "Ä" and "ä" are two names there. Pairs that only a fuller folding takes for one (a letter whose
// upper case is two letters, a ligature, a sign that folds to a letter, a letter outside the
// 16-bit range) stay two names on both, where the full case folding of the library's search would
// join them. On a medium that keeps case, names compare exactly.
TEST(LetterCase, AMediumFoldsByItsOwnRuleForEachCharacter) {
  struct Case {
    const char* a;
    const char* b;
    bool on_exfat;   // one name there
    bool on_fat;     // one name there
    bool full_fold;  // full case folding joins them
  };
  for (const Case& c :
       {Case{"Die Straße.mp3", "Die Strasse.mp3", false, false, true}, Case{"straße", "STRASSE", false, false, true},
        Case{"ß", "ẞ", false, false, true}, Case{"ﬁle.ogg", "file.ogg", false, false, true},
        Case{"\u212A.ogg", "k.ogg", false, false, true},  // the Kelvin sign
        Case{"\U00010428.ogg", "\U00010400.ogg", false, false, true}, Case{"Song.ogg", "SONG.OGG", true, true, true},
        Case{"Ä.mp3", "ä.mp3", true, false, true}, Case{"Ärger.ogg", "äRGER.ogg", true, false, true},
        Case{"Ärger.ogg", "ÄRGER.OGG", true, true, true}, Case{"σας", "ΣΑΣ", true, false, true},
        Case{"ǆ", "Ǆ", true, false, true}, Case{"Song.ogg", "Song .ogg", false, false, false},
        // The Turkish i's: four names on exFAT and on FAT, which upcase only i to I.
        Case{"istanbul", "Istanbul", true, true, true}, Case{"ıstanbul", "Istanbul", false, false, false},
        Case{"İstanbul", "istanbul", false, false, false}, Case{"ıstanbul", "İstanbul", false, false, false},
        // Letters whose simple upper case the exFAT table leaves as they are.
        Case{"ſong", "Song", false, false, true}, Case{"µ.ogg", "Μ.ogg", false, false, true},
        Case{"ǅ", "ǆ", false, false, true}, Case{"\u10D0.ogg", "\u1C90.ogg", false, false, true}}) {
    const QString a = QString::fromUtf8(c.a), b = QString::fromUtf8(c.b);
    SCOPED_TRACE(a.toStdString() + " / " + b.toStdString());
    const auto one_name = [&](text::CaseRule rule) {
      return devices::medium_name_key(a, rule) == devices::medium_name_key(b, rule);
    };
    EXPECT_EQ(one_name(text::CaseRule::UPCASE), c.on_exfat);
    EXPECT_EQ(one_name(true), c.on_exfat) << "true stands for the up-case table";
    EXPECT_EQ(one_name(text::CaseRule::ASCII), c.on_fat);
    EXPECT_FALSE(one_name(text::CaseRule::EXACT));
    EXPECT_EQ(text::casefold(a) == text::casefold(b), c.full_fold);
  }
  EXPECT_EQ(devices::medium_name_key(QStringLiteral("Mix-2.mp3"), false), QStringLiteral("Mix-2.mp3"));
  EXPECT_EQ(devices::medium_name_key(QStringLiteral("Mix-2.mp3"), true), QStringLiteral("MIX-2.MP3"));
  EXPECT_EQ(devices::medium_name_key(QStringLiteral("Mäx-2.mp3"), text::CaseRule::ASCII), QStringLiteral("MäX-2.MP3"));
}
